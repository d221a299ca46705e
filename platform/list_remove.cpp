// Taking items out of a string list; their bytes stay in the block until it
// is cleared or grown.
#include <cstring>

#include "list_block.h"
#include "platform_error.h"
#include "platform_list.h"

namespace {
constexpr const char kSrc[] = "list_remove";
}

const char *VLIBCListRemove(StrList *list, int idx) {
    if (list == nullptr || idx < 0 || idx >= list->nItem || list->nItem == 0) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 13);
        return nullptr;
    }
    const char *item = list->items[idx];
    // Only the pointer slots shift down. The string's bytes stay below pStrTop, and only one
    // slot's worth is credited back to cbFree.
    memmove(&list->items[idx], &list->items[idx + 1],
            static_cast<size_t>(list->nItem - idx - 1) * sizeof(char *));
    list->nItem--;
    list->cbFree += static_cast<int>(kListSlot);
    // The pointer stays valid until the list is cleared, grown or freed.
    return item;
}

const char *VLIBCListRemoveHead(StrList *list) {
    if (list == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 31);
        return nullptr;
    }
    return VLIBCListRemove(list, 0);
}

const char *VLIBCListRemoveTail(StrList *list) {
    if (list == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 41);
        return nullptr;
    }
    // On an empty list the index is -1, which VLIBCListRemove refuses as a bad parameter.
    return VLIBCListRemove(list, list->nItem - 1);
}
