// Stand-in of the appliance's disk library: the disks are the block devices
// that Linux shows under /sys/block, so that a prepared machine (or a fixture
// tree in the sandbox) decides what the callers see.
//
//   /sys/block/<name>/device         present for every real disk
//   /sys/block/<name>/device/type    SCSI device type; anything but 0 is no disk
//   /sys/block/<name>/device/serial  serial number
//   /sys/block/<name>/device/firmware_rev or .../rev   firmware revision
//   /sys/block/<name>/device/model   model
//   /sys/block/<name>/size           size in 512-byte sectors
//
// The kind follows the device's place in the device tree (where /sys/block/<name>
// leads): through a USB port it is a USB disk, behind a SAS expander a disk of
// an expansion unit, anywhere else an internal disk.
//
// When DEVPROBE_CALL_LOG names a file, every call of the three functions
// appends the function's name and a newline to it, so that a test can count
// and order the calls a program made.
#include "devprobe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char kSysBlock[] = "/sys/block/";

struct Disk {
    int kind;
    std::string name;
    std::string model;
    unsigned long long sizeBytes;
};

// The first line of a sysfs attribute without the blanks around it.
bool ReadAttr(const std::string &path, std::string *value) {
    FILE *fp = fopen(path.c_str(), "re");
    if (fp == nullptr) {
        return false;
    }
    char buf[4096];
    size_t n = fread(buf, 1, sizeof(buf), fp);
    bool failed = ferror(fp) != 0;
    fclose(fp);
    if (failed) {
        return false;
    }
    std::string s(buf, n);
    s.erase(std::min(s.find('\n'), s.size()));
    size_t begin = s.find_first_not_of(" \t\r");
    size_t end = s.find_last_not_of(" \t\r");
    *value = begin == std::string::npos ? std::string() : s.substr(begin, end - begin + 1);
    return true;
}

// A kernel device name: one path component that fits the record.
bool IsDeviceName(const char *name) {
    size_t len = strnlen(name, sizeof(DISK_INFO::szDevName));
    return len > 0 && len < sizeof(DISK_INFO::szDevName) && strchr(name, '/') == nullptr &&
           strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

bool IsDisk(const std::string &base) {
    struct stat st;
    if (stat((base + "/device").c_str(), &st) != 0) {
        return false;  // loop, md, dm and the like have no device
    }
    std::string type;
    return !ReadAttr(base + "/device/type", &type) || type == "0";
}

int KindOf(const std::string &base) {
    char real[PATH_MAX];
    std::string where = realpath(base.c_str(), real) != nullptr ? real : "";
    if (where.find("/usb") != std::string::npos) {
        return DISK_KIND_USB;
    }
    if (where.find("/expander-") != std::string::npos) {
        return DISK_KIND_EUNIT;
    }
    return DISK_KIND_INTERNAL;
}

bool ListDisks(int select, std::vector<Disk> *disks) {
    DIR *dir = opendir(kSysBlock);
    if (dir == nullptr) {
        return false;
    }
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.' || !IsDeviceName(e->d_name)) {
            continue;
        }
        std::string base = std::string(kSysBlock) + e->d_name;
        if (!IsDisk(base)) {
            continue;
        }
        Disk d{KindOf(base), e->d_name, "", 0};
        if ((d.kind & select) == 0) {
            continue;
        }
        ReadAttr(base + "/device/model", &d.model);
        std::string sectors;
        if (ReadAttr(base + "/size", &sectors)) {
            d.sizeBytes = strtoull(sectors.c_str(), nullptr, 10) * 512;
        }
        disks->push_back(std::move(d));
    }
    closedir(dir);
    std::sort(disks->begin(), disks->end(), [](const Disk &a, const Disk &b) {
        if (a.kind != b.kind) {
            return a.kind < b.kind;
        }
        if (a.name.size() != b.name.size()) {
            return a.name.size() < b.name.size();
        }
        return a.name < b.name;
    });
    return true;
}

void NoteCall(const char *name) {
    const char *path = getenv("DEVPROBE_CALL_LOG");
    if (path == nullptr || *path == '\0') {
        return;
    }
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char line[64];
        int n = snprintf(line, sizeof(line), "%s\n", name);
        if (n > 0 && write(fd, line, static_cast<size_t>(n)) != n) {
            // nothing to be done: the test sees the line missing
        }
        close(fd);
    }
}

void FreeList(DISK_INFO_NODE *pHead) {
    while (pHead != nullptr) {
        DISK_INFO_NODE *next = pHead->pNext;
        free(pHead->pDisk);
        free(pHead);
        pHead = next;
    }
}

template <size_t N>
void CopyCut(char (&dst)[N], const std::string &src) {
    size_t len = std::min(src.size(), N - 1);
    memcpy(dst, src.data(), len);
    dst[len] = '\0';
}

bool Fits(const std::string &text, int cb) {
    return cb > 0 && text.size() < static_cast<size_t>(cb);
}

}  // namespace

extern "C" int DiskInfoEnum(int **ppiSelect, DISK_INFO_NODE **ppHead) {
    NoteCall("DiskInfoEnum");
    if (ppiSelect == nullptr || *ppiSelect == nullptr || ppHead == nullptr || *ppHead != nullptr) {
        return -1;
    }
    try {
        std::vector<Disk> disks;
        if (!ListDisks(**ppiSelect, &disks)) {
            return -1;
        }
        DISK_INFO_NODE *head = nullptr;
        DISK_INFO_NODE **tail = &head;
        int index = 0;
        for (const Disk &d : disks) {
            auto *node = static_cast<DISK_INFO_NODE *>(calloc(1, sizeof(DISK_INFO_NODE)));
            auto *info = static_cast<DISK_INFO *>(calloc(1, sizeof(DISK_INFO)));
            if (node == nullptr || info == nullptr) {
                free(node);
                free(info);
                FreeList(head);
                return -1;
            }
            info->iKind = d.kind;
            info->iIndex = index++;
            CopyCut(info->szModel, d.model);
            CopyCut(info->szDevName, d.name);
            info->ullSizeBytes = d.sizeBytes;
            node->pDisk = info;
            *tail = node;
            tail = &node->pNext;
        }
        *ppHead = head;
        return index;
    } catch (...) {
        return -1;
    }
}

extern "C" void DiskInfoEnumFree(DISK_INFO_NODE *pHead) {
    NoteCall(pHead == nullptr ? "DiskInfoEnumFree NULL" : "DiskInfoEnumFree");
    FreeList(pHead);
}

extern "C" int SmartFirmAndSerialRead(const char *szDevName, char *szFirm, int cbFirm,
                                      char *szSerial, int cbSerial) {
    NoteCall("SmartFirmAndSerialRead");
    if (szDevName == nullptr || szFirm == nullptr || szSerial == nullptr ||
        !IsDeviceName(szDevName)) {
        return -1;
    }
    try {
        std::string base = std::string(kSysBlock) + szDevName;
        if (!IsDisk(base)) {
            return -1;
        }
        std::string serial, firm;
        if (!ReadAttr(base + "/device/serial", &serial) || serial.empty()) {
            return -1;
        }
        if (!ReadAttr(base + "/device/firmware_rev", &firm)) {
            ReadAttr(base + "/device/rev", &firm);
        }
        if (!Fits(serial, cbSerial) || !Fits(firm, cbFirm)) {
            return -1;
        }
        memcpy(szSerial, serial.c_str(), serial.size() + 1);
        memcpy(szFirm, firm.c_str(), firm.size() + 1);
        return 0;
    } catch (...) {
        return -1;
    }
}
