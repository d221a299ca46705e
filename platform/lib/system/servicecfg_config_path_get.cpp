// The path of a layer file of a service.
#include <cstdio>

#include "lib_log.h"
#include "platform_error.h"
#include "platform_service.h"

namespace {
constexpr const char kSrc[] = "servicecfg_config_path_get";
}

int KESTServiceCfgConfigPathGet(int layer, const char *szServ, char *szPath, int cbPath) {
    if (szServ == nullptr) {
        return VLIBCRefuseArgument(kSrc, __LINE__, "((void *)0) != szServ");
    }
    if (szPath == nullptr) {
        return VLIBCRefuseArgument(kSrc, __LINE__, "((void *)0) != szPath");
    }
    if (cbPath <= 0) {
        return VLIBCRefuseArgument(kSrc, __LINE__, "0 < cbPath");
    }
    if (layer < SERVICECFG_LAYER_BASE || layer > SERVICECFG_LAYER_RUNTIME) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, __LINE__);
        return -1;
    }
    // A cut path would name another file, which a caller would then read,
    // delete or overwrite.
    int n = snprintf(szPath, static_cast<size_t>(cbPath), ServiceCfgPathFormat[layer], szServ);
    if (n < 0 || n >= cbPath) {
        VLIBCErrSet(VLIBC_ERR_BUFFER_TOO_SMALL, kSrc, __LINE__);
        return -1;
    }
    return 0;
}
