// Growth of a string list: a copy in a block of twice the size. Only the
// strings of current items are copied, so growth also compacts.
#include <climits>
#include <cstdlib>

#include "list_block.h"
#include "platform_error.h"
#include "platform_list.h"

namespace {
constexpr const char kSrc[] = "list_expand";
}

StrList *VLIBCListExpand(StrList *list) {
    if (list == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 11);
        return nullptr;
    }
    int64_t size = 2 * static_cast<int64_t>(list->cbSize);
    StrList *grown = nullptr;
    if (size <= INT_MAX) {
        grown = static_cast<StrList *>(malloc(static_cast<size_t>(size)));
    }
    if (grown == nullptr) {
        VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, 15);
        return nullptr;
    }
    ListInitBlock(grown, static_cast<int>(size), list->mode);
    grown->nItem = list->nItem;
    int64_t used = list->nItem * kListSlot;
    for (int i = 0; i < list->nItem; i++) {
        if (ListIsFiller(list, i)) {
            grown->items[i] = grown->pEmpty;
            continue;
        }
        size_t n = strlen(list->items[i]);
        used += ListStringCost(grown, n);
        grown->items[i] = ListStoreString(grown, list->items[i], n);
    }
    // The live content never exceeds the old block, so it fits half the new one.
    grown->cbFree -= static_cast<int>(used);
    free(list);
    return grown;
}
