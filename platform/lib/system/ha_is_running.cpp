// High availability: the markers decide, else the configuration; read anew
// on every call.
#include <sys/stat.h>

#include "lib_log.h"
#include "platform_conf.h"
#include "platform_file.h"
#include "platform_flags.h"

namespace {
constexpr const char kSrc[] = "ha_is_running";
constexpr const char kRunning[] = "/tmp/.ha.running";
constexpr const char kNotRunning[] = "/tmp/.ha.not.running";
constexpr const char kRoleActive[] = "/tmp/ha_role_active";

// The markers are made by the high-availability programs, which run as
// root, in /tmp, where every user may make a file of that name: only a
// regular file of root's own (not a link, one name only) is one of them.
// Anything else there is ignored; what a user made, or a second name of a
// file, is logged.
bool MarkerIs(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        return false;
    }
    if (S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1) {
        return true;
    }
    if (st.st_uid != 0 || S_ISREG(st.st_mode)) {
        VLIBC_LOG(kSrc, "[%s] is not a regular file of root's own, ignored", path);
    }
    return false;
}
}  // namespace

int KESTHAIsRunning(void) {
    if (MarkerIs(kRunning)) {
        return 1;
    }
    if (MarkerIs(kNotRunning)) {
        return 0;
    }
    if (VLIBCFileCheckKeyValue(KESTDefaultsConfFile, "support_ha", "yes", 0) == 1 &&
        VLIBCFileCheckKeyValue(KESTSystemConfFile, "runha", "yes", 0) == 1) {
        return 1;
    }
    VLIBCFileTouch(kNotRunning);
    return 0;
}

int KESTHAIsRoleActive(void) {
    return KESTHAIsRunning() == 1 && MarkerIs(kRoleActive) ? 1 : 0;
}
