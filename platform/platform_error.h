// Per-thread last-error record and the log-line append.
#pragma once

// One record per thread: the cause of the last failure of a library call.
struct VLIBCErrRecord {
    int code;          // multiple of 0x100 below 0x10000; 0 until something failed
    const char *file;  // base name of the library source that failed (a constant string)
    int line;          // line of the failure in that source
};

// Error codes of the whole system, printed as "0x%04X".
enum : int {
    VLIBC_ERR_SUCCESS = 0x0000,
    VLIBC_ERR_BUFFER_TOO_SMALL = 0x0100,
    VLIBC_ERR_OUT_OF_MEMORY = 0x0200,
    VLIBC_ERR_NOT_EXIST = 0x0700,
    VLIBC_ERR_NOT_DIRECTORY = 0x0800,
    VLIBC_ERR_OPEN = 0x0900,
    VLIBC_ERR_READ = 0x0a00,
    VLIBC_ERR_WRITE = 0x0b00,
    VLIBC_ERR_BAD_PARAMETER = 0x0d00,
    VLIBC_ERR_NOT_FOUND = 0x2000,
    VLIBC_ERR_SEEK = 0x2600,
    VLIBC_ERR_STAT = 0x2700,
    VLIBC_ERR_RENAME = 0x2800,
    VLIBC_ERR_CHILD = 0x2a00,
    VLIBC_ERR_NO_DIRECTORY = 0x3100,
    VLIBC_ERR_SAMPLE_OFFSET = 0x3200,
    VLIBC_ERR_CHECKSUM = 0x3800,
    VLIBC_ERR_MKDIR = 0x3c00,
    VLIBC_ERR_BAD_CONFIG = 0x4000,
    VLIBC_ERR_UNICODE = 0x8000,
    VLIBC_ERR_ACCESS = 0x8100,
    VLIBC_ERR_VOLUME_LIST = 0x8300,
    VLIBC_ERR_FORK = 0x9700,
    VLIBC_ERR_PATH_COMPONENT = 0xa100,
    VLIBC_ERR_TEXT_TOO_LONG = 0xbf00,
    VLIBC_ERR_NOT_LIBRARY_STREAM = 0xe300,
    VLIBC_ERR_VOLUME_TABLE = 0xf100,
};

int VLIBCErrGet(void);
const char *VLIBCErrGetFile(void);
int VLIBCErrGetLine(void);
void VLIBCErrSet(int code, const char *file, int line);

// Appends the text and a newline to the file and forces it to disk: 0, or -1.
int VLIBCErrorLogSet(const char *path, const char *line);
