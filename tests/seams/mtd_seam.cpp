// The test programs' KESTMTDIoctl: see mtd_seam.h.
#include "mtd_seam.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform_sysinfo.h"
#include "seam_support.h"

namespace {
// Once set, KESTMTDIoctl hands every request here instead of to the kernel.
MtdSeamHandler gHandler = nullptr;
MtdSeamFlash gFlash;
// Cleared only when MtdSeamStandInFlash installs a new flash.
std::vector<MtdSeamCall> gCalls;

// The msys flash driver's own numbers.
constexpr unsigned long kMsysFormat = _IOW('M', 24, uint32_t);
constexpr unsigned long kMsysPartition = _IOW('M', 25, uint64_t);
constexpr unsigned long kMsysLayout = _IOR('M', 26, uint64_t);
constexpr uint32_t kMsysUnit = 16384;

int FlashRequest(int fd, unsigned long request, void *pArg) {
    // F_GETFL both turns away a closed descriptor and gives the access mode that is recorded.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    MtdSeamCall call;
    call.request = request;
    call.device = SeamDeviceOf(fd);
    int mode = flags & O_ACCMODE;
    call.mode = mode == O_RDONLY ? "r" : mode == O_WRONLY ? "w" : "rw";
    if (request == kMsysFormat) {
        // A format's unit count is the pointer value itself, not something it points to.
        call.arg = std::to_string(reinterpret_cast<uintptr_t>(pArg));
    } else if (request == kMsysPartition) {
        const auto *units = static_cast<const uint32_t *>(pArg);
        for (int i = 0; i < 8; i++) {
            call.arg += (i == 0 ? "" : ",") + std::to_string(units[i]);
        }
    }
    gCalls.push_back(call);
    // The failing request is recorded before it fails, so a case can check that it was tried.
    if (request == gFlash.failing) {
        errno = EIO;
        return -1;
    }
    if (request == MEMGETINFO) {
        auto *info = static_cast<struct mtd_info_user *>(pArg);
        info->type = MTD_NORFLASH;
        info->size = gFlash.size;
        info->erasesize = gFlash.eraseSize;
        info->writesize = 1;
        return 0;
    }
    if (request == kMsysFormat) {
        // A format leaves nothing in any partition.
        for (int k = 0; k < 8; k++) {
            // Missing partition files are skipped; any other truncate error fails the format with
            // truncate's errno.
            if (truncate(("/dev/mtd" + std::to_string(k)).c_str(), 0) != 0 && errno != ENOENT) {
                return -1;
            }
        }
        return 0;
    }
    if (request == kMsysPartition) {
        const auto *units = static_cast<const uint32_t *>(pArg);
        for (int i = 0; i < 8; i++) {
            // Sizes are kept in bytes: 2 units give 2 * 16384 = 32768, with a data length of 0.
            gFlash.layout[i][0] = static_cast<int32_t>(units[i] * kMsysUnit);
            gFlash.layout[i][1] = 0;
        }
        return 0;
    }
    if (request == kMsysLayout) {
        // The whole table is copied, 8 rows of two int32, 64 bytes.
        memcpy(pArg, gFlash.layout, sizeof(gFlash.layout));
        return 0;
    }
    errno = ENOTTY;
    return -1;
}
}  // namespace

void MtdSeamStandIn(MtdSeamHandler handler) {
    gHandler = handler;
}

// Installing a flash clears the earlier calls and sends requests to FlashRequest.
void MtdSeamStandInFlash(const MtdSeamFlash &flash) {
    gFlash = flash;
    gCalls.clear();
    gHandler = FlashRequest;
}

const std::vector<MtdSeamCall> &MtdSeamCalls() {
    return gCalls;
}

std::string MtdSeamCallsText() {
    std::string s;
    for (const MtdSeamCall &c : gCalls) {
        char head[32];
        snprintf(head, sizeof(head), "0x%08lx ", c.request);
        // The mode is always written; the argument only when there is one.
        s += head + (c.device.empty() ? "-" : c.device) + " " + c.mode;
        s += (c.arg.empty() ? "" : " " + c.arg) + "\n";
    }
    return s;
}

int KESTMTDIoctl(int fd, unsigned long request, void *pArg) {
    if (gHandler != nullptr) {
        return gHandler(fd, request, pArg);
    }
    // With no handler the real ioctl runs, so a node that is no MTD device fails as it would when
    // shipped.
    return ioctl(fd, request, pArg);
}
