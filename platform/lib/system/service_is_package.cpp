// Whether a service belongs to an installed package.
#include <cstring>

#include "lib_log.h"
#include "platform_service.h"

namespace {
constexpr const char kSrc[] = "service_is_package";
constexpr int kValueSize = 32;
}  // namespace

int KESTServiceIsPackage(const char *szService) {
    if (szService == nullptr) {
        VLIBCRefuseArgument(kSrc, __LINE__, "((void *)0) != szService");
        return 0;
    }
    char value[kValueSize] = {};
    // Any result other than 1 from the getter counts as not a package, just as a NULL name does.
    if (KESTServiceCfgStringValueGet(szService, "is_package", value, sizeof(value)) != 1) {
        return 0;
    }
    // The match is exact: "Yes" gives 0.
    return strcmp(value, "yes") == 0 ? 1 : 0;
}
