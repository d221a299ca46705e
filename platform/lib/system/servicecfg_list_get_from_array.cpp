// The strings of a JSON array member, added once each to a list.
#include "platform_error.h"
#include "platform_service.h"

namespace {
constexpr const char kSrc[] = "servicecfg_list_get_from_array";
}

int KESTServiceCfgListGetFromArray(json_object *pObj, const char *szKey, StrList **ppList) {
    if (pObj == nullptr || szKey == nullptr || ppList == nullptr || *ppList == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, __LINE__);
        return -1;
    }
    json_object *array = nullptr;
    // A missing member, or one that is not an array, gives 0 even when the list already holds
    // items.
    if (!json_object_object_get_ex(pObj, szKey, &array) ||
        !json_object_is_type(array, json_type_array)) {
        return 0;
    }
    for (size_t i = 0; i < json_object_array_length(array); i++) {
        json_object *item = json_object_array_get_idx(array, i);
        // Items that are not strings are skipped.
        if (!json_object_is_type(item, json_type_string)) {
            continue;
        }
        const char *s = json_object_get_string(item);
        // Duplicates are checked against the whole list, including items present before the call:
        // ["a","b","a"] added to ["b"] gives ["b","a"].
        if (VLIBCListFind(*ppList, s) < 0) {
            (void)VLIBCListAdd(ppList, s);
        }
    }
    // The total size of the list, not the number of items added.
    return (*ppList)->nItem;
}
