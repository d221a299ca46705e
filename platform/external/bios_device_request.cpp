// The requests of the BIOS device. Alone in its file: the test programs put
// their own in its place, the shipped program issues the real request.
#include <sys/ioctl.h>

#include "platform_power.h"

int BiosDeviceRequest(int fd, unsigned long request, void *pRecord) {
    return ioctl(fd, request, pRecord) < 0 ? -1 : 0;
}
