// Text-file and string utilities on top of the key=value format and the
// string list.
#pragma once

#include "platform_list.h"

// Flags of VLIBCFileLineMatch, handed on by VLIBCFileEnumDir.
enum : int {
    VLIBC_FILE_MATCH_PREFIX = 0x2,      // the text begins with the pattern
    VLIBC_FILE_MATCH_SUFFIX = 0x4,      // the text up to its last newline ends with it
    VLIBC_FILE_MATCH_CASELESS = 0x400,  // both texts upper-cased first
    VLIBC_FILE_ENUM_DIR = 0x40,         // VLIBCFileEnumDir: take directories
    VLIBC_FILE_ENUM_REG = 0x80,         // VLIBCFileEnumDir: take regular files
};

// Appends the name of every section header of the file to the list; the
// list's item count, or -1.
int VLIBCFileEnumSection(const char *file, StrList **pp);
// Replaces every occurrence of szOld by szNew: the number of replacements,
// 0 when there was none (the file untouched), -1 on failure.
int VLIBCFileReplaceSubStr(const char *file, const char *szOld, const char *szNew);
// 1 when the key's value equals value ignoring ASCII case, 0 when it differs
// or cannot be read, dflt when the key is absent.
int VLIBCFileCheckKeyValue(const char *file, const char *key, const char *value, int dflt);
// Makes sure a regular file is at path, creating a missing one empty: 0, or -1.
int VLIBCFileTouch(const char *path);
// Appends the names of the entries of dir that pass the flags and the pattern
// (NULL: every name); the list's item count, or -1.
int VLIBCFileEnumDir(const char *dir, const char *pattern, StrList **pp, int flags);
// 1 when line matches pattern, else 0.
int VLIBCFileLineMatch(const char *line, const char *pattern, int flags);
// Appends the file's text to the list in pieces of at most 1023 bytes: 0 at
// the end of the file, -1 on failure.
int VLIBCFileReadLines(const char *file, StrList **pp);
// Reads the file in the same pieces, each handed to pfn with the number of
// bytes read (a NUL byte among them does not end a piece): 0 at the end of
// the file, -1 on failure, or the first non-zero answer of pfn, which ends
// the reading.
int VLIBCFileReadPieces(const char *file, int (*pfn)(const char *piece, size_t cb, void *arg),
                        void *arg);
// rename that never replaces what stands at szTo (EEXIST): 0, or -1 with
// errno. Where the kernel or the file system lacks the flag, a second name
// and the removal of the first; for a directory there, a look first.
int VLIBCFileRenameNoReplace(const char *szFrom, const char *szTo);
// Appends every non-empty token of s to the list: the number of tokens, or -1.
int VLIBCStringTok(const char *s, const char *delims, StrList **pp);
