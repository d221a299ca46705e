// The config-info lists: their table, and reading one from a service's
// effective configuration.
#include "platform_error.h"
#include "platform_service.h"

namespace {
constexpr const char kSrc[] = "servicecfg_config_info_get";
}

const ServiceCfgInfoDef *ServiceCfgInfoTableGet(void) {
    return ServiceCfgInfoTable;
}

// Scans up to the row whose key is NULL; the first row of the type wins, and NULL means the type
// is unknown.
const ServiceCfgInfoDef *ServiceCfgInfoFind(int type) {
    for (const ServiceCfgInfoDef *row = ServiceCfgInfoTableGet(); row->key != nullptr; row++) {
        if (row->type == type) {
            return row;
        }
    }
    return nullptr;
}

// The list must already exist, and the strings are appended to it.
int KESTServiceCfgConfigInfoGet(const char *szService, int type, StrList **ppList) {
    if (szService == nullptr || ppList == nullptr || *ppList == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, __LINE__);
        return -1;
    }
    const ServiceCfgInfoDef *row = ServiceCfgInfoFind(type);
    if (row == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, __LINE__);
        return -1;
    }
    // The effective configuration is the base layer with the override and runtime layers merged
    // over it; the reference is released on every return.
    JsonObjectRef config(KESTServiceCfgMergedObjectGet(szService));
    if (!config) {
        return -1;
    }
    if (!json_object_is_type(config.get(), json_type_object)) {
        VLIBCErrSet(VLIBC_ERR_BAD_CONFIG, kSrc, __LINE__);
        return -1;
    }
    // A parent member holding JSON null is as absent as it is to the rules.
    json_object *holder = config.get();
    // A missing parent leaves the list unchanged and is not an error.
    if (row->parent != nullptr &&
        (!json_object_object_get_ex(config.get(), row->parent, &holder) || holder == nullptr)) {
        return 0;
    }
    if (!json_object_is_type(holder, json_type_object)) {
        VLIBCErrSet(VLIBC_ERR_BAD_CONFIG, kSrc, __LINE__);
        return -1;
    }
    // Gives 0 on success, not the count of items.
    return KESTServiceCfgListGetFromArray(holder, row->key, ppList) < 0 ? -1 : 0;
}
