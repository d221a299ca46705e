// The flash image writer: partition lookups, the planning against a RedBoot
// directory, raw partition backups, and the chunked copy and compare.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "updater.h"
#include "updater_boot.h"
#include "updater_exec.h"
#include "updater_flash.h"

// The source name that FLASH_LOG_IN prints in front of the line number and the function.
#define UPDT_SOURCE "updater"

// SzUPDTGetDeviceByName reads rows in order and stops at the first row whose part is null, or
// after MTD_DEVICE_MAP_ROWS rows.
MtdDeviceRow MtdDeviceMap[MTD_DEVICE_MAP_ROWS + 1];
// The erase-block size in bytes, taken from the device by UPDTInitPatchInfo. It stays 0 until a
// planner sets it, and the block arithmetic divides by it.
uint32_t gEraseBlockSize;
// Bytes copied or compared so far, added to by FlashProgress on every chunk, whether it is copied
// or compared.
uint64_t gFlashBytesDone;
// The byte count that the progress scale runs to. While it is 0, FlashProgress counts bytes but
// reports nothing.
uint64_t gFlashBytesTotal;

// Lines of the copy and compare: source name, line and function.
#define FLASH_LOG_IN(fn, fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, UPDT_SOURCE, __LINE__, fn __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Keeps null strings printable in log lines.
const char *Printable(const char *sz) {
    return sz != nullptr ? sz : "(null)";
}

// The entry's name equals name, ignoring case; the name field is read no
// further than its 16 bytes.
bool FisNameIs(const FisDirEntry &entry, const char *name) {
    // The bound matters because a name that fills all 16 bytes has no terminator. "RedBoot"
    // matches "redboot", but "RedBootX" does not, because the lengths differ.
    size_t len = strnlen(entry.name, FIS_NAME_SIZE);
    return strlen(name) == len && strncasecmp(entry.name, name, len) == 0;
}

// Clamps into the int range used for logging and balances: 5000000000 becomes INT32_MAX, and
// -5000000000 becomes INT32_MIN.
int32_t ToInt32(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// One word of the checksum program's output into buf: false when there is
// none, or when it does not fit (the buffer is then left as it was and the
// rest of the word is passed over, so that it never counts as the next one).
bool ReadWord(FILE *fp, char *buf, size_t cb) {
    // Skips the whitespace in front of the word.
    int c;
    while ((c = fgetc(fp)) != EOF && isspace(c)) {
    }
    // The word is collected locally, so a word that turns out too long never touches buf.
    char word[UPDT_CKSUM_WORD_SIZE];
    size_t len = 0;
    bool fits = true;
    for (; c != EOF && !isspace(c); c = fgetc(fp)) {
        // Room for the terminator is kept in both buffers. With cb = 8, at most 7 characters are
        // kept; a 9-character word sets fits to false, and the loop still reads on to the next
        // whitespace.
        if (len + 1 < sizeof(word) && len + 1 < cb) {
            word[len++] = static_cast<char>(c);
        } else {
            fits = false;
        }
    }
    // Returns false for an empty word at the end of the output as well as for one that was too
    // long.
    if (len == 0 || !fits) {
        return false;
    }
    word[len] = '\0';
    memcpy(buf, word, len + 1);
    return true;
}

// Closes its descriptor when it leaves scope. Setting fd to -1 hands the descriptor to something
// else, as is done once fdopen owns it.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Lets unique_ptr release malloc'd chunk buffers with free.
struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};

// What the planning does with a row.
enum class RowPlan { kKeep, kKeepSame, kWrite };

// The boot loader image against its partition "/dev/mtd<idx>": kKeepSame
// when the image, filled up with 0xff to the partition's length, has the
// partition's CRC (or the comparison cannot be made), else kWrite.
RowPlan CompareWithPartition(const char *file, int idx) {
    // The partition device by index: idx 3 gives "/dev/mtd3".
    char szDevice[32];
    snprintf(szDevice, sizeof(szDevice), "%s%d", "/dev/mtd", idx);
    char szCrcDev[UPDT_CKSUM_WORD_SIZE] = "";
    char szSizeDev[UPDT_CKSUM_WORD_SIZE] = "";
    // When the partition's checksum cannot be taken, the image is treated as the same and is not
    // written. A return of 0 can still leave szCrcDev empty, because UPDTGetCksum succeeds even
    // when no word was read.
    if (UPDTGetCksum(szDevice, szCrcDev, szSizeDev) != 0) {
        return RowPlan::kKeepSame;
    }
    // The copy goes into a fresh file of our own: a link planted in /tmp
    // is never followed.
    char szCmd[4096];
    // 255 stays in place when the scratch file or the command could not be made, so either case
    // counts as a failed copy.
    int code = 255;
    // The descriptor is closed at once, because cp writes to the file by its name.
    int fd = UPDTCreateScratchFile(FlashCompareFile);
    if (fd >= 0) {
        close(fd);
        if (UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/cp %s %s", file, FlashCompareFile) == 0) {
            code = UPDTSystemExitCode(system(szCmd));
        }
    }
    if (code != 0) {
        UPDT_LOG("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", file, code);
        unlink(FlashCompareFile);
        return RowPlan::kWrite;
    }
    // Reopened for appending with O_NOFOLLOW. If fdopen fails, FdCloser closes the descriptor.
    FdCloser append{open(FlashCompareFile, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)};
    FILE *fp = append.fd >= 0 ? fdopen(append.fd, "a") : nullptr;
    struct stat st;
    // fstat gives the length of the copy, which is where the padding starts.
    if (fp == nullptr || fstat(append.fd, &st) != 0) {
        if (fp != nullptr) {
            // fclose also closes the descriptor, so fd is reset to keep FdCloser from closing it a
            // second time.
            fclose(fp);
            append.fd = -1;
        }
        UPDT_LOG("fail to open %s", FlashCompareFile);
        // The scratch file is left in place here; the caller removes it on kKeepSame.
        return RowPlan::kKeepSame;
    }
    append.fd = -1;  // the stream closes it
    char *end = nullptr;
    errno = 0;
    // The size word must be entirely decimal digits. A leading non-digit, an overflow or trailing
    // characters such as "12k" give 0, and then no padding is done.
    uint64_t deviceSize = strtoull(szSizeDev, &end, 10);
    if (!isdigit(static_cast<unsigned char>(szSizeDev[0])) || errno != 0 || *end != '\0') {
        deviceSize = 0;
    }
    // Pads one byte at a time. An image of 100000 bytes on a partition of 131072 bytes gets 31072
    // bytes of 0xff. An image already as long as the partition gets none.
    for (uint64_t have = static_cast<uint64_t>(st.st_size); have < deviceSize; have++) {
        if (fputc(0xff, fp) == EOF) {
            break;
        }
    }
    fclose(fp);
    char szCrcCopy[UPDT_CKSUM_WORD_SIZE] = "";
    char szSizeCopy[UPDT_CKSUM_WORD_SIZE] = "";
    // The checksum of the padded copy, taken the same way as the partition's.
    if (UPDTGetCksum(FlashCompareFile, szCrcCopy, szSizeCopy) != 0) {
        return RowPlan::kKeepSame;
    }
    // A CRC that could not be read matches nothing.
    if (szCrcDev[0] != '\0' && strcmp(szCrcDev, szCrcCopy) == 0) {
        return RowPlan::kKeepSame;
    }
    // On a mismatch this function removes the copy itself; on a match the caller does.
    unlink(FlashCompareFile);
    return RowPlan::kWrite;
}

// Reads until n bytes are in or the file ends: the bytes read, or -1.
ssize_t ReadFull(int fd, char *buf, size_t n) {
    // The result is short only when the file ends early. A read interrupted by a signal is
    // retried.
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            break;
        }
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Maps the bytes done onto progress 60..100. With a total of 1000000 and 250000 done, the value is
// 60 + 10 = 70; anything past the total is held at 100.
void FlashProgress(size_t bytes) {
    gFlashBytesDone += bytes;
    if (gFlashBytesTotal == 0) {
        return;
    }
    uint64_t value = 60 + gFlashBytesDone * 40 / gFlashBytesTotal;
    UPDTSetProgress(UPDATE_STAGE_BOOT_MEDIA, value > 100 ? 100 : static_cast<int>(value));
}

// Copies src onto dst, or (compare) compares src with dst.
int CopyOrCompare(const char *fn, const char *src, const char *dst, long expected, size_t chunk,
                  bool compare) {
    // A zero expected length or chunk size is refused before anything is opened.
    if (src == nullptr || dst == nullptr || expected == 0 || chunk == 0) {
        return -1;
    }
    FdCloser in{open(src, O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        FLASH_LOG_IN(fn, "open [%s] error: (%d) %s.", src, errno, strerror(errno));
        return -1;
    }
    // Neither mode passes O_CREAT or O_TRUNC, so dst must already exist and is written over from
    // offset 0.
    FdCloser out{open(dst, (compare ? O_RDONLY : O_WRONLY) | O_CLOEXEC)};
    if (out.fd < 0) {
        FLASH_LOG_IN(fn, "open [%s] error: (%d) %s.", dst, errno, strerror(errno));
        return -1;
    }
    std::unique_ptr<char, FreeDeleter> buf(static_cast<char *>(malloc(chunk)));
    // The second buffer is needed only when comparing.
    std::unique_ptr<char, FreeDeleter> other(compare ? static_cast<char *>(malloc(chunk))
                                                     : nullptr);
    if (!buf || (compare && !other)) {
        FLASH_LOG_IN(fn, "malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(chunk), errno,
                     strerror(errno));
        return -1;
    }
    long count = 0;
    for (;;) {
        // errno is cleared so that the messages below report this round's error.
        errno = 0;
        // Reads src one chunk at a time; the last chunk may be short.
        ssize_t n = read(in.fd, buf.get(), chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            break;
        }
        if (n < 0) {
            FLASH_LOG_IN(fn, "read file [%s] error: (%d) %s.", src, errno, strerror(errno));
            return -1;
        }
        size_t len = static_cast<size_t>(n);
        if (!compare) {
            // A false result counts as a failed write, and nothing further is written.
            if (!UPDTWriteAll(out.fd, std::string_view(buf.get(), len))) {
                FLASH_LOG_IN(fn, "write file [%s] error: (%d) %s.", dst, errno, strerror(errno));
                return -1;
            }
        } else {
            // Reads exactly as many bytes from dst as came from src. If dst ends earlier, the
            // comparison fails.
            if (ReadFull(out.fd, other.get(), len) != n) {
                FLASH_LOG_IN(fn, "read file [%s] error: (%d) %s.", dst, errno, strerror(errno));
                return -1;
            }
            // The offset logged is count, which is the start of the chunk that differs, not the
            // exact byte.
            if (memcmp(buf.get(), other.get(), len) != 0) {
                FLASH_LOG_IN(fn, "compare file [%s] vs [%s] error at offset 0x%ld", src, dst,
                             count);
                return -1;
            }
        }
        // Counts the bytes of src, and advances the progress in both modes.
        count += n;
        FlashProgress(len);
    }
    // Fewer (or more) bytes than the caller counted on: not the image it meant.
    if (count != expected) {
        // In copy mode, the bytes are already on dst by the time this check fails.
        FLASH_LOG_IN(fn, "read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.", src, count,
                     expected, errno, strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

FisName UPDTFisName(const FisDirEntry &entry) {
    // Zero-initialized, so every byte after the copied name is 0.
    FisName name{};
    memcpy(name.sz, entry.name, strnlen(entry.name, FIS_NAME_SIZE));
    return name;
}

uint64_t UPDTFlashBlocks(uint64_t bytes, uint64_t eraseBlock) {
    // Rounds up: with 65536-byte blocks, 131072 bytes take 2 blocks, 131073 take 3 and 0 take 0.
    // eraseBlock must not be 0.
    return bytes / eraseBlock + (bytes % eraseBlock != 0 ? 1 : 0);
}

int UPDTFlashRowCount(void) {
    // Clamps PatchTableCount to 0..PATCH_TABLE_ROWS, so callers never index past PatchTable.
    return PatchTableCount < 0                  ? 0
           : PatchTableCount > PATCH_TABLE_ROWS ? PATCH_TABLE_ROWS
                                                : PatchTableCount;
}

// The first row whose part matches name, ignoring case, wins. Rows without a device are passed
// over. The pointer returned points into MtdDeviceMap.
const char *SzUPDTGetDeviceByName(const char *name) {
    if (name == nullptr) {
        UPDT_LOG_FN("parameter error");
        return nullptr;
    }
    for (int i = 0; i < MTD_DEVICE_MAP_ROWS && MtdDeviceMap[i].part != nullptr; i++) {
        if (MtdDeviceMap[i].device != nullptr && strcasecmp(MtdDeviceMap[i].part, name) == 0) {
            return MtdDeviceMap[i].device;
        }
    }
    UPDT_LOG_FN("unknown partition name [%s]", name);
    return nullptr;
}

// The index of the first entry named name, ignoring case, or -1 (also when count is not positive).
int GetIdxByName(const char *name, const FisDirEntry *entries, int count) {
    if (name == nullptr || entries == nullptr) {
        UPDT_LOG_FN("parameter error");
        return -1;
    }
    for (int i = 0; i < count; i++) {
        if (FisNameIs(entries[i], name)) {
            return i;
        }
    }
    UPDT_LOG_FN("unknown partition name [%s]", name);
    return -1;
}

// Runs CksumProgram on path through the shell. The first word of its output goes to szCrc and the
// second to szSize, and each buffer must hold UPDT_CKSUM_WORD_SIZE bytes. The result is 0 even
// when a word is missing; that buffer is then left as it was.
int UPDTGetCksum(const char *path, char *szCrc, char *szSize) {
    char szCmd[256];
    if (path == nullptr || szCrc == nullptr || szSize == nullptr ||
        UPDTFormatCommand(szCmd, sizeof(szCmd), "%s %s", CksumProgram, path) != 0) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", Printable(path));
        return -1;
    }
    // "e" is the glibc flag that opens the pipe close-on-exec.
    FILE *fp = popen(szCmd, "re");
    if (fp == nullptr) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", path);
        return -1;
    }
    if (!ReadWord(fp, szCrc, UPDT_CKSUM_WORD_SIZE)) {
        UPDT_LOG("Fail to get checksum, err=%m");
    }
    if (!ReadWord(fp, szSize, UPDT_CKSUM_WORD_SIZE)) {
        UPDT_LOG("Fail to get file size, err=%m");
    }
    pclose(fp);
    return 0;
}

// Fills every PatchTable row from the RedBoot directory entries and decides whether it is written.
// It fails when a row's partition is unknown, or when the blocks to be written exceed the flash.
int UPDTInitPatchInfo(const FisDirEntry *entries, int count) {
    if (entries == nullptr || count <= 0) {
        UPDT_LOG_FN("parameter error ");
        return -1;
    }
    // The erase-block size comes from the device that holds the FIS directory.
    const char *szDevice = SzUPDTGetDeviceByName(FisDirectoryName);
    struct mtd_info_user info;
    if (szDevice == nullptr || KESTMTDGetDeviceInfo(szDevice, &info, sizeof(info)) != 0) {
        UPDT_LOG_FN("fail to get device info");
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        UPDT_LOG_FN("gEraseBlockSize == 0");
        return -1;
    }
    uint64_t dirBase = 0, dirSize = 0, bootBase = 0;
    for (int i = 0; i < count; i++) {
        if (FisNameIs(entries[i], FisDirectoryName)) {
            dirBase = entries[i].flash_base;
            dirSize = entries[i].size;
        } else if (FisNameIs(entries[i], RedBootName)) {
            bootBase = entries[i].flash_base;
        }
    }
    // The flash runs from RedBoot's base to the end of the directory, so the directory must lie
    // above RedBoot. RedBoot at 0 with the directory at 0xFE0000 and size 0x20000 gives a
    // flashSize of 0x1000000.
    if (dirSize == 0 || dirBase <= bootBase) {
        UPDT_LOG_FN("ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx",
                    static_cast<unsigned long>(dirBase), static_cast<unsigned long>(bootBase),
                    static_cast<unsigned long>(dirSize));
        UPDT_LOG_FN("flashsize == 0");
        return -1;
    }
    // In 64 bits: a directory at the top of a 4 GiB flash must not wrap.
    const uint64_t flashSize = dirBase + dirSize - bootBase;
    const uint64_t erase = gEraseBlockSize;
    syslog(LOG_ERR, "flashsize = 0x%08" PRIX64 ", eraseblock = 0x%08X", flashSize, gEraseBlockSize);

    uint64_t total = 0;
    const int rows = UPDTFlashRowCount();
    for (int i = 0; i < rows; i++) {
        PatchInfo &row = PatchTable[i];
        int idx = GetIdxByName(row.part, entries, count);
        if (idx < 0) {
            UPDT_LOG_FN("get idx of partition %d [%s] fail", i, Printable(row.part));
            return -1;
        }
        const FisDirEntry &entry = entries[idx];
        struct stat st;
        RowPlan plan;
        // A row whose file is missing is kept. Any file other than RedBootMsysFile is always
        // written. Only the RedBoot image is compared with its partition.
        if (row.file == nullptr || stat(row.file, &st) != 0) {
            UPDT_LOG_FN("file [%s] not included in the patch package ", Printable(row.file));
            plan = RowPlan::kKeep;
        } else if (strcmp(row.file, RedBootMsysFile) != 0) {
            plan = RowPlan::kWrite;
        } else {
            plan = CompareWithPartition(row.file, idx);
        }
        uint64_t nblock = 0;
        // start and size always come from the directory entry, and blockdelta starts at 0 for the
        // balancing.
        row.start = entry.flash_base;
        row.size = entry.size;
        row.blockdelta = 0;
        if (plan == RowPlan::kWrite) {
            // The balance is the partition's blocks minus the image's blocks. A 0x40000 partition
            // with 0x10000 blocks has 4; a 0x28000 image needs 3, so the balance is 1. A negative
            // balance means the image does not fit.
            row.datalen = st.st_size;
            nblock = UPDTFlashBlocks(static_cast<uint64_t>(st.st_size), erase);
            row.fneedupdate = 1;
            row.balance =
                ToInt32(static_cast<int64_t>(entry.size / erase) - static_cast<int64_t>(nblock));
            // Only rows that are written count toward the total.
            total += nblock;
        } else {
            if (plan == RowPlan::kKeepSame) {
                // Removes the scratch copy that CompareWithPartition leaves behind on a match.
                unlink(FlashCompareFile);
                UPDT_LOG(
                    "Skipping %s due to the checksum matches the given MTD or one of white list "
                    "checksums",
                    row.file);
            }
            // A kept row's balance is measured against the data it already holds.
            row.datalen = entry.data_length;
            row.fneedupdate = 0;
            row.balance = ToInt32(static_cast<int64_t>(entry.size / erase) -
                                  static_cast<int64_t>(UPDTFlashBlocks(entry.data_length, erase)));
        }
        syslog(LOG_ERR,
               "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] "
               "nblock[%d] balance[%d] fneedupdate[%d]",
               row.part, Printable(row.file), row.start, static_cast<int>(row.size),
               static_cast<unsigned long>(row.datalen), ToInt32(static_cast<int64_t>(nblock)),
               row.balance, row.fneedupdate);
    }
    // Blocks to be written, against the blocks of the whole flash; kept rows are not counted.
    if (total > flashSize / erase) {
        UPDT_LOG_FN("the binary size exceeds flash size limit(total = %d)",
                    ToInt32(static_cast<int64_t>(total)));
        return -1;
    }
    return 0;
}

// Saves every directory entry's partition into mtd_<name> under the backup directory. The first
// failure stops the run, and earlier backups stay where they are.
int UPDTBackupOldPartition(const FisDirEntry *entries, int count) {
    if (entries == nullptr || count <= 0) {
        UPDT_LOG_FN("parameter error ");
        return -1;
    }
    char szCmd[256];
    // The directory is removed and made again, so no backup from an earlier run remains.
    if (UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/rm -rf %s/%s; /bin/mkdir -p %s/%s", gPatchDir,
                          FlashBackupDir, gPatchDir, FlashBackupDir) != 0) {
        UPDT_LOG_FN("the command for [%s/%s] does not fit", gPatchDir, FlashBackupDir);
        return -1;
    }
    syslog(LOG_ERR, "szCmd=[%s]", szCmd);
    if (UPDTExecute(szCmd) != 0) {
        return -1;
    }
    for (int i = 0; i < count; i++) {
        FisName name = UPDTFisName(entries[i]);
        // The device is looked up by the entry's name; a name missing from MtdDeviceMap stops the
        // backup.
        const char *szDevice = SzUPDTGetDeviceByName(name.sz);
        if (szDevice == nullptr) {
            UPDT_LOG_FN("fail to get device path");
            return -1;
        }
        char szDd[1024];
        if (UPDTFormatCommand(szDd, sizeof(szDd), "/bin/dd if=\"%s\" of=\"%s/%s/mtd_%s\" bs=16384",
                              szDevice, gPatchDir, FlashBackupDir, name.sz) != 0) {
            UPDT_LOG_FN("the command for [%s] does not fit", name.sz);
            return -1;
        }
        UPDT_LOG_FN("command=[%s]", szDd);
        if (UPDTExecute(szDd) != 0) {
            return -1;
        }
        // Progress 30 for the first entry, 35 for the second, and so on.
        UPDTSetProgress(UPDATE_STAGE_BOOT_MEDIA, 30 + 5 * i);
    }
    return 0;
}

int UPDTCopyFile(const char *src, const char *dst, long expected, size_t chunk) {
    // __func__ names the public entry point in the log lines.
    return CopyOrCompare(__func__, src, dst, expected, chunk, false);
}

int UPDTVerifyFile(const char *a, const char *b, long expected, size_t chunk) {
    return CopyOrCompare(__func__, a, b, expected, chunk, true);
}
