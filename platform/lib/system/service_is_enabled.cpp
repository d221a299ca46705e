// Whether a service starts (or is paused) rather than stays stopped.
#include "lib_log.h"
#include "platform_service.h"

namespace {
constexpr const char kSrc[] = "service_is_enabled";
}

int KESTServiceIsEnabled(const char *szService) {
    if (szService == nullptr) {
        VLIBCRefuseArgument(kSrc, __LINE__, "((void *)0) != szService");
        return 0;
    }
    int runkey = 0;
    if (KESTServiceCfgServiceRunkeyGet(szService, &runkey) != 0) {
        return 0;
    }
    return runkey == SERVICE_RUNKEY_START || runkey == SERVICE_RUNKEY_PAUSE ? 1 : 0;
}
