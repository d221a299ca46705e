// The run mode of a service from its "auto_start" and "pause".
#include <strings.h>

#include "platform_error.h"
#include "platform_service.h"

namespace {
constexpr const char kSrc[] = "servicecfg_service_runkey_get";
// Five characters of each value are compared.
constexpr int kValueSize = 6;
}  // namespace

int KESTServiceCfgServiceRunkeyGet(const char *szService, int *pRunkey) {
    if (szService == nullptr || pRunkey == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, __LINE__);
        return -1;
    }
    char autoStart[kValueSize] = {};
    if (KESTServiceCfgStringValueGet(szService, "auto_start", autoStart, sizeof(autoStart)) <= 0) {
        return -1;
    }
    // Zeroed: an absent "pause" leaves it untouched and reads as empty.
    char pause[kValueSize] = {};
    if (KESTServiceCfgStringValueGet(szService, "pause", pause, sizeof(pause)) < 0) {
        return -1;
    }
    int runkey;
    if (strcasecmp(autoStart, "yes") == 0) {
        runkey = strcasecmp(pause, "yes") == 0 ? SERVICE_RUNKEY_PAUSE : SERVICE_RUNKEY_START;
    } else if (strcasecmp(autoStart, "no") == 0) {
        runkey = SERVICE_RUNKEY_STOP;
    } else if (strcasecmp(autoStart, "pause") == 0) {
        runkey = SERVICE_RUNKEY_PAUSE;
    } else {
        VLIBCErrSet(VLIBC_ERR_BAD_CONFIG, kSrc, __LINE__);
        return -1;
    }
    *pRunkey = runkey;
    return 0;
}
