// Adding strings to a string list, growing its block as needed.
#include <climits>
#include <cstring>

#include "list_block.h"
#include "platform_error.h"
#include "platform_list.h"

namespace {
constexpr const char kSrc[] = "list_insert";

// Whether doubling can ever make room for a string of length n taking slots
// item slots: the block that would hold the compacted items and the new
// string must stay below 2 GiB. Worked out in 64 bits before anything is
// allocated, so that an insertion that cannot fit leaves the list as it was.
bool GrowthCanFit(StrList *list, size_t n, int64_t slots) {
    int64_t live = list->nItem * kListSlot;
    bool stringsLeft = false;
    for (int i = 0; i < list->nItem; i++) {
        if (ListIsFiller(list, i)) {
            continue;
        }
        int64_t len = static_cast<int64_t>(strlen(list->items[i]));
        live += len + 1 + (len == 0 && !stringsLeft ? 1 : 0);
        stringsLeft = true;
    }
    int64_t need = VLIBC_LIST_HEADER_SIZE + live + slots * kListSlot + static_cast<int64_t>(n) + 1 +
                   (n == 0 && !stringsLeft ? 1 : 0);
    int64_t size = list->cbSize;
    do {
        size *= 2;
    } while (size < need && size <= INT_MAX);
    return size <= INT_MAX;
}

int SortedPosition(const StrList *list, const char *s) {
    int r = ListBinarySearch(list, list->nItem - 1, 0, s,
                             list->mode == VLIBC_LIST_SORTED_CASELESS ? 1 : 0);
    return r >= 0 ? r : ~r;
}
}  // namespace

int VLIBCListInsert(StrList **pp, int idx, const char *s) {
    if (pp == nullptr || *pp == nullptr || s == nullptr || idx < 0) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 15);
        return -1;
    }
    StrList *list = *pp;
    int pos = idx;
    if (list->mode == VLIBC_LIST_SORTED || list->mode == VLIBC_LIST_SORTED_CASELESS) {
        pos = SortedPosition(list, s);
    }
    size_t n = strlen(s);
    int64_t slots = pos < list->nItem ? 1 : static_cast<int64_t>(pos) - list->nItem + 1;
    if (n >= static_cast<size_t>(INT_MAX)) {
        VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, 42);
        return -1;
    }
    auto cost = [&] { return ListStringCost(list, n) + slots * kListSlot; };
    if (list->cbFree < cost()) {
        if (!GrowthCanFit(list, n, slots)) {
            VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, 42);
            return -1;
        }
        while (list->cbFree < cost()) {
            StrList *grown = VLIBCListExpand(list);
            if (grown == nullptr) {
                VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, 42);
                return -1;
            }
            *pp = list = grown;
        }
    }
    int64_t spent = cost();
    char *stored = ListStoreString(list, s, n);
    if (pos < list->nItem) {
        memmove(&list->items[pos + 1], &list->items[pos],
                static_cast<size_t>(list->nItem - pos) * sizeof(char *));
        list->nItem++;
    } else {
        for (int i = list->nItem; i < pos; i++) {
            list->items[i] = list->pEmpty;
        }
        list->nItem = pos + 1;
    }
    list->items[pos] = stored;
    list->cbFree -= static_cast<int>(spent);
    return pos;
}

int VLIBCListAdd(StrList **pp, const char *s) {
    if (pp == nullptr || *pp == nullptr || s == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 74);
        return -1;
    }
    return VLIBCListInsert(pp, (*pp)->nItem, s);
}

int VLIBCListAddHead(StrList **pp, const char *s) {
    if (pp == nullptr || *pp == nullptr || s == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 85);
        return -1;
    }
    return VLIBCListInsert(pp, 0, s);
}
