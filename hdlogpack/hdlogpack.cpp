// Disk health log collector: at most once a calendar month it gathers the
// health test log of every internal and expansion-unit disk and prints them,
// Base64-encoded, as one JSON array on standard output.
#include "hdlogpack.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>

#include "devprobe.h"
#include "kestcore.h"
#include "platform_file.h"

namespace {

constexpr const char kSrc[] = "hdlogpack";
// Internal and expansion-unit disks.
constexpr int kDiskSelect = DISK_KIND_INTERNAL | DISK_KIND_EUNIT;
static_assert(kDiskSelect == 3);
constexpr size_t kTextSize = 1024;
// Blocks below this size come from the heap and stay there when freed: the
// most that the C library documents for its mmap threshold (32 MiB on 64-bit
// systems), which the tuning sets (main) and to which, without it, the
// library's own threshold moves up as large blocks are freed.
constexpr size_t kHeapBlockMax = sizeof(long) >= 8 ? 32u << 20 : 512u << 10;

#define HDLOG(line, fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, kSrc, line __VA_OPT__(, ) __VA_ARGS__)

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

struct FileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Hands the disk list back to the library when the walk is over, whatever the
// enumeration gave: an empty list (NULL) too.
struct DiskList {
    DISK_INFO_NODE *pHead = nullptr;
    DiskList() = default;
    DiskList(const DiskList &) = delete;
    DiskList &operator=(const DiskList &) = delete;
    ~DiskList() { DiskInfoEnumFree(pHead); }
};

// Faults in the pages of a block with one request: on a virtual machine the
// first touch of each fresh page is a fault of its own, and costs far more.
// Nothing changes where the kernel cannot do it (before Linux 5.14).
void Prefault(void *p, size_t cb) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = static_cast<uintptr_t>(getpagesize());
    uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + cb) & ~(page - 1);
    if (end > begin) {
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE);
    }
#else
    (void)p;
    (void)cb;
#endif
}

// Faults in the block that the next allocation of cb bytes takes: freed at
// once, on the heap, it is the one malloc hands out next.
void PrefaultNextBlock(size_t cb) {
    if (cb >= kHeapBlockMax) {
        return;  // its own mapping, made afresh
    }
    if (void *p = malloc(cb)) {
        Prefault(p, cb);
        free(p);
    }
}

// A buffer that serves one log after the other: it keeps its memory and grows
// only for a longer log, so that its pages are not faulted in afresh for every
// log. Not zeroed: what is used of it is always written first.
struct Scratch {
    Buffer data;
    size_t cb = 0;
};

// The scratch buffer with at least cb bytes; NULL when they cannot be had.
char *ScratchGet(Scratch *pScratch, size_t cb) {
    if (!pScratch->data || cb > pScratch->cb) {
        pScratch->data.reset();  // the old contents are not needed
        pScratch->cb = 0;
        pScratch->data.reset(static_cast<char *>(malloc(cb > 0 ? cb : 1)));
        if (!pScratch->data) {
            return nullptr;
        }
        Prefault(pScratch->data.get(), cb);
        pScratch->cb = cb;
    }
    return pScratch->data.get();
}

// Reads a whole file into the buffer; its length goes to *pcbData. false when
// it cannot (logged).
bool ReadLog(const char *szPath, Scratch *pBuf, long *pcbData) {
    File fp(OpenRegular(szPath, 0));
    if (!fp) {
        HDLOG(81, "Failed to open %s", szPath);
        return false;
    }
    long cbData = fseek(fp.get(), 0, SEEK_END) == 0 ? ftell(fp.get()) : -1;
    if (cbData > INT_MAX) {
        // The encoder takes the length as an int.
        errno = EFBIG;
        cbData = -1;
    }
    if (cbData < 0) {
        HDLOG(87, "Failed to get file size of %s. [%m]", szPath);
        return false;
    }
    rewind(fp.get());
    size_t cb = static_cast<size_t>(cbData);
    char *data = ScratchGet(pBuf, cb);
    if (data == nullptr) {
        HDLOG(93, "Failed to allocate memory");
        return false;
    }
    if (fread(data, 1, cb, fp.get()) < cb) {
        HDLOG(99, "Failed to read %s", szPath);
        return false;
    }
    *pcbData = cbData;
    return true;
}

// Base64 text of a log: 4 characters for every 3 bytes begun, and the
// terminator.
long Base64Capacity(long cbData) {
    return 4 * ((cbData + 2) / 3) + 1;
}

// Whether both times fall in the same month of the same year, in local time.
bool SameMonth(time_t last, time_t now) {
    struct tm tmLast = {};
    struct tm tmNow = {};
    localtime_r(&last, &tmLast);
    localtime_r(&now, &tmNow);
    return tmLast.tm_mon == tmNow.tm_mon && tmLast.tm_year == tmNow.tm_year;
}

void LeftoverTell(const char *szLeftover, int err, void *) {
    if (err == 0) {
        HDLOG(56, "Removed %s, left by an earlier run", szLeftover);
    } else {
        HDLOG(57, "Failed to remove %s, left by an earlier run: %s", szLeftover, strerror(err));
    }
}

// Stores the time of a collection; false when the file cannot be written.
// A new file made exclusively beside it takes the path by a rename, so that
// whatever stood there (a link, a FIFO) is replaced, never written through,
// and a reader sees the old time or the new one.
bool StoreSendTime(void) {
    // "/var/log" outlives restarts: a new file of a run killed before its
    // rename would stay for good.
    if (VLIBCFileLeftoversRemove(DhmSendTimeFile, LeftoverTell, nullptr) < 0) {
        HDLOG(58, "Failed to look for what earlier runs left beside %s. [%m]", DhmSendTimeFile);
    }
    char szNew[PATH_MAX];
    char szTime[32];
    const int cchNew = snprintf(szNew, sizeof(szNew), "%s.XXXXXX", DhmSendTimeFile);
    const int cchTime = snprintf(szTime, sizeof(szTime), "%ld", static_cast<long>(time(nullptr)));
    int fd = -1;
    if (cchNew > 0 && static_cast<size_t>(cchNew) < sizeof(szNew)) {
        fd = mkostemp(szNew, O_CLOEXEC);
    }
    bool ok = fd >= 0 && fchmod(fd, 0644) == 0 &&
              write(fd, szTime, static_cast<size_t>(cchTime)) == cchTime && fsync(fd) == 0;
    if (fd >= 0) {
        ok = close(fd) == 0 && ok && rename(szNew, DhmSendTimeFile) == 0;
        if (!ok) {
            unlink(szNew);
        }
    }
    // The new name on the device too: a power cut must not bring back the
    // time before and a second collection in the month.
    if (ok) {
        char szDir[PATH_MAX];
        snprintf(szDir, sizeof(szDir), "%s", DhmSendTimeFile);
        char *slash = strrchr(szDir, '/');
        if (slash != nullptr) {
            *slash = '\0';
        }
        int fdDir = open(slash != nullptr ? szDir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = fdDir >= 0 && fsync(fdDir) == 0;
        if (fdDir >= 0) {
            close(fdDir);
        }
    }
    if (!ok) {
        HDLOG(60, "Failed to update %s", DhmSendTimeFile);
    }
    return ok;
}

// Large blocks from the heap, and freed ones kept there: the writer's copies
// of one element then take the memory of the element before instead of fresh
// pages, each of which costs a fault. All or nothing: a trim threshold alone
// would turn off the C library's own moving mmap threshold, and every large
// block would be mapped and unmapped afresh.
void HeapTune(void) {
    if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockMax)) == 1) {
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kHeapBlockMax));
    }
}

// Prints the array as the compact writer's text of the whole array would be,
// "[", the elements' texts with commas between, "]" and the newline, but
// writes one element at a time: the whole text would hold every log twice
// more beside the array. Each element is moved out of the array before it is
// written and released right after, so no more than one element's text is
// ever held beside what is left of the array. false when the output cannot be
// written.
bool PrintArray(Json::Value *pArray, FILE *out) {
    Json::FastWriter writer;
    writer.omitEndingLineFeed();  // the newline follows the whole array
    bool ok = fputc('[', out) != EOF;
    for (Json::ArrayIndex i = 0; ok && i < pArray->size(); i++) {
        std::string text;
        {
            Json::Value element = std::move((*pArray)[i]);
            text = writer.write(element);
        }
        ok = (i == 0 || fputc(',', out) != EOF) &&
             fwrite(text.data(), 1, text.size(), out) == text.size();
    }
    return ok && fputs("]\n", out) != EOF && fflush(out) == 0;
}

int Run(void) {
    Json::Value array(Json::arrayValue);
    long lLastTime = 0;
    int result = 0;
    bool collect = true;

    // Anything but a regular file there (a FIFO would block the run for
    // good, a link leads elsewhere) is no earlier time.
    if (File fp{OpenRegular(DhmSendTimeFile, O_NOFOLLOW)}) {
        errno = 0;
        if (fscanf(fp.get(), "%ld", &lLastTime) < 0) {
            HDLOG(33, "fscanf failed. [%m]");
            lLastTime = 0;
        }
        if (SameMonth(static_cast<time_t>(lLastTime), time(nullptr))) {
            result = -1;
            collect = false;
        }
    }
    if (collect && DiskTestLogCollect(&array) < 0) {
        result = -1;
        collect = false;
    }

    // The time is stored only once the logs are out: were it stored first, a
    // lost output would still gate the rest of the month. The writer escapes
    // control characters, so the text holds no NUL: writing its length is
    // printing it with "%s", without a scan for its end.
    if (!PrintArray(&array, stdout)) {
        return -1;
    }
    if (collect) {
        result = StoreSendTime() ? 0 : -1;
    }
    return result;
}

}  // namespace

// Only a regular file counts: a FIFO would block the run and a directory or
// device has nothing to give.
FILE *OpenRegular(const char *szPath, int flags) {
    int fd = open(szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    FILE *fp = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : nullptr;
    if (fp == nullptr) {
        close(fd);
    }
    return fp;
}

bool SerialIsUtf8(const char *szSerial) {
    const auto *p = reinterpret_cast<const unsigned char *>(szSerial);
    while (*p != 0) {
        const unsigned lead = *p++;
        if (lead < 0x80) {
            continue;
        }
        // The continuation bytes and the range of the first of them, which
        // rules out overlong forms, surrogates and what lies above U+10FFFF.
        int follow = 0;
        unsigned lo = 0x80;
        unsigned hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            follow = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            follow = 2;
            lo = lead == 0xE0 ? 0xA0 : lo;
            hi = lead == 0xED ? 0x9F : hi;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            follow = 3;
            lo = lead == 0xF0 ? 0x90 : lo;
            hi = lead == 0xF4 ? 0x8F : hi;
        } else {
            return false;
        }
        for (; follow > 0; follow--, p++, lo = 0x80, hi = 0xBF) {
            if (*p < lo || *p > hi) {
                return false;  // the terminator too: a character cut short
            }
        }
    }
    return true;
}

int DiskTestLogCollect(Json::Value *pArray) {
    char szFirm[kTextSize] = {};
    char szSerial[kTextSize] = {};
    char szPath[kTextSize] = {};
    int iSelect = kDiskSelect;
    int *piSelect = &iSelect;
    DiskList list;

    if (DiskInfoEnum(&piSelect, &list.pHead) < 0) {
        HDLOG(140, "Error: Failed to enum internal and eunit disks.");
        return -1;
    }
    try {
        Scratch data;
        Scratch text;
        Json::Value disk;
        std::set<std::string> serials;  // of the disks taken so far
        for (const DISK_INFO_NODE *pNode = list.pHead; pNode != nullptr; pNode = pNode->pNext) {
            disk.clear();
            if (pNode->pDisk == nullptr) {
                continue;
            }
            const char *szDevName = pNode->pDisk->szDevName;
            if (SmartFirmAndSerialRead(szDevName, szFirm, sizeof(szFirm), szSerial,
                                       sizeof(szSerial)) != 0) {
                HDLOG(148, "Error: Failed to get firmware and SN of %s", szDevName);
                continue;
            }
            int n = snprintf(szPath, sizeof(szPath), "%s/dhm_%s.xz", DhmLogDir, szSerial);
            if (n < 0 || static_cast<size_t>(n) >= sizeof(szPath)) {
                continue;  // a cut path would name another file
            }
            struct stat st;
            if (stat(szPath, &st) != 0) {
                continue;  // no log for this disk
            }
            // The writer would give such a serial another disk's text, or one
            // text to several. No escape keeps every UTF-8 serial as it is and
            // still tells the others apart, except lone surrogates, which
            // strict readers refuse, and with them the whole array: the disk
            // is left out.
            if (!SerialIsUtf8(szSerial)) {
                HDLOG(150, "Error: SN of %s is not UTF-8, its log is left out", szDevName);
                continue;
            }
            // A serial ends at its first NUL byte: firmware that tells none
            // gives "", two that differ only after one give the same text.
            // Either names a log that is no one disk's own; the first disk
            // with a serial keeps it.
            if (szSerial[0] == '\0') {
                HDLOG(151, "Error: SN of %s is empty, its log is left out", szDevName);
                continue;
            }
            if (!serials.insert(szSerial).second) {
                HDLOG(152, "Error: SN of %s is that of a disk before it, its log is left out",
                      szDevName);
                continue;
            }
            long cbData = 0;
            if (!ReadLog(szPath, &data, &cbData)) {
                HDLOG(157, "Failed to parse %s", szPath);
                continue;
            }
            // Twice the length would not hold the text of 0, 1, 2 or 4 bytes.
            long cbText = Base64Capacity(cbData);
            char *szText = ScratchGet(&text, static_cast<size_t>(cbText));
            if (szText == nullptr ||
                VLIBCBase64SzEncodeFull(data.data.get(), static_cast<int>(cbData), szText, cbText,
                                        0) == 0) {
                HDLOG(166, "Failed to encode base64 %s", szPath);
                continue;
            }
            size_t cchText = strnlen(szText, static_cast<size_t>(cbText));
            disk["serial"] = szSerial;
            // The array's copy: the text with its length before it and a
            // terminator.
            PrefaultNextBlock(cchText + sizeof(unsigned) + 1);
            disk["log"] = Json::Value(szText, szText + cchText);
            pArray->append(std::move(disk));
        }
    } catch (...) {
        return -1;  // out of memory: nothing is stored, the next run tries again
    }
    return 0;
}

int main() {
    HeapTune();
    try {
        return Run();
    } catch (...) {
        return -1;
    }
}
