// High availability: the markers decide, else the configuration; read anew
// on every call.
#include "platform_conf.h"
#include "platform_file.h"
#include "platform_flags.h"

namespace {
constexpr const char kRunning[] = "/tmp/.ha.running";
constexpr const char kNotRunning[] = "/tmp/.ha.not.running";
}  // namespace

int KESTHAIsRunning(void) {
    if (VLIBCFileIsRegular(kRunning) == 1) {
        return 1;
    }
    if (VLIBCFileIsRegular(kNotRunning) == 1) {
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
    return KESTHAIsRunning() == 1 && VLIBCFileIsRegular("/tmp/ha_role_active") == 1 ? 1 : 0;
}
