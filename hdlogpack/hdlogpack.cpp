// Disk health log collector: at most once a calendar month it gathers the
// health test log of every internal and expansion-unit disk and prints them,
// Base64-encoded, as one JSON array on standard output.
#include "hdlogpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "devprobe.h"
#include "kestcore.h"

namespace {

constexpr const char kSrc[] = "hdlogpack";
// Internal and expansion-unit disks.
constexpr int kDiskSelect = DISK_KIND_INTERNAL | DISK_KIND_EUNIT;
static_assert(kDiskSelect == 3);
constexpr size_t kTextSize = 1024;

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

// Opens a log for reading. Only a regular file counts: a FIFO would block the
// run and a directory or device has no log to give.
FILE *OpenLog(const char *szPath) {
    int fd = open(szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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

// Reads a whole file into a fresh buffer; its length goes to *pcbData.
Buffer ReadLog(const char *szPath, long *pcbData) {
    File fp(OpenLog(szPath));
    if (!fp) {
        HDLOG(81, "Failed to open %s", szPath);
        return nullptr;
    }
    long cbData = fseek(fp.get(), 0, SEEK_END) == 0 ? ftell(fp.get()) : -1;
    if (cbData > INT_MAX) {
        // The encoder takes the length as an int.
        errno = EFBIG;
        cbData = -1;
    }
    if (cbData < 0) {
        HDLOG(87, "Failed to get file size of %s. [%m]", szPath);
        return nullptr;
    }
    rewind(fp.get());
    Buffer data(static_cast<char *>(calloc(cbData > 0 ? static_cast<size_t>(cbData) : 1, 1)));
    if (!data) {
        HDLOG(93, "Failed to allocate memory");
        return nullptr;
    }
    if (fread(data.get(), 1, static_cast<size_t>(cbData), fp.get()) < static_cast<size_t>(cbData)) {
        HDLOG(99, "Failed to read %s", szPath);
        return nullptr;
    }
    *pcbData = cbData;
    return data;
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

// Stores the time of a collection; false when the file cannot be written.
bool StoreSendTime(void) {
    File fp(fopen(DhmSendTimeFile, "w"));
    bool ok = fp && fprintf(fp.get(), "%ld", static_cast<long>(time(nullptr))) > 0;
    // The time is only stored once the stream has reached the file.
    if (fp && fclose(fp.release()) != 0) {
        ok = false;
    }
    if (!ok) {
        HDLOG(60, "Failed to update %s", DhmSendTimeFile);
    }
    return ok;
}

int Run(void) {
    Json::Value array(Json::arrayValue);
    Json::FastWriter writer;
    long lLastTime = 0;
    int result = 0;
    bool collect = true;

    if (File fp{fopen(DhmSendTimeFile, "r")}) {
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

    std::string text = writer.write(array);
    // The time is stored only once the logs are out: were it stored first, a
    // lost output would still gate the rest of the month.
    if (printf("%s", text.c_str()) < 0 || fflush(stdout) != 0) {
        return -1;
    }
    if (collect) {
        result = StoreSendTime() ? 0 : -1;
    }
    return result;
}

}  // namespace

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
        Json::Value disk;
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
            long cbData = 0;
            Buffer data = ReadLog(szPath, &cbData);
            if (!data) {
                HDLOG(157, "Failed to parse %s", szPath);
                continue;
            }
            // Twice the length would not hold the text of 0, 1, 2 or 4 bytes.
            long cbText = Base64Capacity(cbData);
            Buffer text(static_cast<char *>(calloc(static_cast<size_t>(cbText), 1)));
            if (!text || VLIBCBase64SzEncodeFull(data.get(), static_cast<int>(cbData), text.get(),
                                                 cbText, 0) == 0) {
                HDLOG(166, "Failed to encode base64 %s", szPath);
                continue;
            }
            data.reset();
            disk["serial"] = szSerial;
            disk["log"] = Json::Value(
                text.get(), text.get() + strnlen(text.get(), static_cast<size_t>(cbText)));
            text.reset();
            pArray->append(std::move(disk));
        }
    } catch (...) {
        return -1;  // out of memory: nothing is stored, the next run tries again
    }
    return 0;
}

int main() {
    try {
        return Run();
    } catch (...) {
        return -1;
    }
}
