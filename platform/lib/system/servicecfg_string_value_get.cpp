// A string member of a service's effective configuration.
#include <cstdio>

#include "platform_error.h"
#include "platform_service.h"

namespace {
constexpr const char kSrc[] = "servicecfg_string_value_get";
}

// Returns 1 with the value copied into szBuf, 0 when the key is absent or JSON null (szBuf
// untouched), and -1 for bad arguments, no merged configuration, or a value that is not a string.
int KESTServiceCfgStringValueGet(const char *szService, const char *szKey, char *szBuf, int cbBuf) {
    if (szService == nullptr || szKey == nullptr || szBuf == nullptr || cbBuf <= 0) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, __LINE__);
        return -1;
    }
    JsonObjectRef config(KESTServiceCfgMergedObjectGet(szService));
    if (!config) {
        return -1;
    }
    json_object *value = nullptr;
    if (!json_object_object_get_ex(config.get(), szKey, &value) || value == nullptr) {
        return 0;
    }
    if (!json_object_is_type(value, json_type_string)) {
        VLIBCErrSet(VLIBC_ERR_BAD_CONFIG, kSrc, __LINE__);
        return -1;
    }
    // The value is borrowed from config, so it is copied before config is released; a long value
    // is cut, e.g. cbBuf 6 keeps five characters.
    snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", json_object_get_string(value));
    return 1;
}
