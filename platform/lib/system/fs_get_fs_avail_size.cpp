// Bytes an unprivileged user may still write on the file system of a path.
#include <sys/statfs.h>
#include <syslog.h>

#include "platform_fs.h"

uint64_t KESTFSGetFSAvailSize(const char *szPath) {
    if (szPath == nullptr) {
        syslog(LOG_ERR, "%s(%d)bad parameter", "fs_get_fs_avail_size", 37);
        return 0;
    }
    struct statfs st;
    if (statfs(szPath, &st) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}
