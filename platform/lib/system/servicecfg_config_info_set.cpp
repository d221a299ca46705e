// Writing a config-info list into the layer that owns it.
#include "lib_log.h"
#include "platform_error.h"
#include "platform_service.h"

namespace {
constexpr const char kSrc[] = "servicecfg_config_info_set";
}

int KESTServiceCfgConfigInfoSet(const char *szService, int type, const StrList *pList) {
    if (szService == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, __LINE__);
        return -1;
    }
    // The table row names the layer that is written and the parent object that holds the key.
    const ServiceCfgInfoDef *row = ServiceCfgInfoFind(type);
    if (row == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, __LINE__);
        return -1;
    }
    // The layer alone: the merged view would write the other layers into it.
    JsonObjectRef layer(KESTServiceCfgRootObjectGet(szService, row->layer));
    if (!layer) {
        VLIBC_LOG(kSrc, "Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(layer.get(), json_type_object)) {
        VLIBCErrSet(VLIBC_ERR_BAD_CONFIG, kSrc, __LINE__);
        return -1;
    }
    // Without a parent, the key lives at the top of the layer.
    json_object *holder = layer.get();
    if (row->parent != nullptr) {
        if (!json_object_object_get_ex(layer.get(), row->parent, &holder) ||
            !json_object_is_type(holder, json_type_object)) {
            // A parent that is missing or not an object is replaced by an empty object, and its
            // old value is lost.
            json_object_object_del(layer.get(), row->parent);
            holder = json_object_new_object();
            if (holder == nullptr ||
                json_object_object_add(layer.get(), row->parent, holder) != 0) {
                // The new object is released when it could not be attached to the layer.
                json_object_put(holder);
                VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, __LINE__);
                return -1;
            }
        }
    }
    // Removed first, so an empty or NULL list leaves the key absent rather than holding an empty
    // array.
    json_object_object_del(holder, row->key);
    if (pList != nullptr && pList->nItem > 0) {
        JsonObjectRef array(json_object_new_array());
        bool built = array != nullptr;
        for (int i = 0; built && i < pList->nItem; i++) {
            json_object *s = json_object_new_string(VLIBCListGet(pList, i));
            built = s != nullptr && json_object_array_add(array.get(), s) == 0;
            if (!built) {
                // The array did not take this string, so it is released here; the loop then stops.
                json_object_put(s);
            }
        }
        // On failure, the array reference frees everything added so far.
        if (!built || json_object_object_add(holder, row->key, array.get()) != 0) {
            VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, __LINE__);
            return -1;
        }
        // Once attached, the holder owns the array, so the reference must not free it.
        array.release();
    }
    // Until this write, the changes exist only in memory.
    return KESTServiceCfgRootObjectSetByType(szService, layer.get(), row->layer) == 0 ? 0 : -1;
}
