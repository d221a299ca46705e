// The test programs' KESTMTDIoctl: see mtd_seam.h.
#include "mtd_seam.h"

#include <sys/ioctl.h>

#include "platform_sysinfo.h"

namespace {
MtdSeamHandler gHandler = nullptr;
}

void MtdSeamStandIn(MtdSeamHandler handler) {
    gHandler = handler;
}

int KESTMTDIoctl(int fd, unsigned long request, void *pArg) {
    if (gHandler != nullptr) {
        return gHandler(fd, request, pArg);
    }
    return ioctl(fd, request, pArg);
}
