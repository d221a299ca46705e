// Requests to MTD devices. Alone in its file, so that a test program can
// link its own in its place.
#include <sys/ioctl.h>

#include "platform_sysinfo.h"

int KESTMTDIoctl(int fd, unsigned long request, void *pArg) {
    return ioctl(fd, request, pArg);
}
