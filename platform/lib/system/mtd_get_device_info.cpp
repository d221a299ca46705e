// The geometry of an MTD flash device.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform_sysinfo.h"

int KESTMTDGetDeviceInfo(const char *szDevice, struct mtd_info_user *pInfo, unsigned cbInfo) {
    if (pInfo == nullptr || szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // Any larger buffer is zeroed in full, so the bytes beyond the struct read as zero.
    if (cbInfo < sizeof(struct mtd_info_user)) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    memset(pInfo, 0, cbInfo);
    int fd = open(szDevice, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    int result = 0;
    if (KESTMTDIoctl(fd, MEMGETINFO, pInfo) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", __func__, __LINE__, errno);
        result = -1;
    }
    // Closed on both outcomes and after the log call, so the logged errno is the request's own.
    close(fd);
    return result;
}
