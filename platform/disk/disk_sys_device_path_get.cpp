// The block device that holds the system partition.
#include <syslog.h>
#include <cstdio>

#include "platform_flags.h"
#include "platform_sysinfo.h"

namespace {
constexpr const char kSrc[] = "disk/disk_sys_device_path_get";
}

int KESTDiskSysDevicePathGet(char *szDevPath, int cbDevPath) {
    // Support for RAID is queried before the arguments are checked.
    const bool raid = KESTConfSupportRaid() == 1;
    if (szDevPath == nullptr || cbDevPath <= 0) {
        syslog(LOG_ERR, "%s:%d out put szDevPath can not be NULL and path length can't be zero",
               kSrc, __LINE__);
        return -1;
    }
    const size_t cb = static_cast<size_t>(cbDevPath);
    // With RAID the system partition is the array /dev/md0; otherwise it is the first partition of
    // the first disk, /dev/sda1. A shorter buffer holds a cut path, and the result is still 0.
    if (raid) {
        snprintf(szDevPath, cb, "%s", "/dev/md0");
    } else {
        snprintf(szDevPath, cb, "%s/%sa1", "/dev", "sd");
    }
    return 0;
}
