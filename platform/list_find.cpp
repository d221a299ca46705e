// Looking strings up in a string list, and the binary search of the sorted
// modes.
#include <cstring>

#include "list_block.h"
#include "platform_error.h"
#include "platform_list.h"
#include "platform_unicode.h"

namespace {
constexpr const char kSrc[] = "list_find";
}

// Searches items[lo..hi]. It returns the matching index, or ~ of the insertion point when there is
// no match. An empty list (hi -1) gives -1, which is ~0. For items {"b","d"} and "c": lo becomes
// 1, then hi becomes 0, and it returns ~1, that is -2.
int ListBinarySearch(const StrList *list, int hi, int lo, const char *s, int blCaseless) {
    if (list == nullptr || s == nullptr || hi == -1) {
        return -1;
    }
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int cmp;
        if (blCaseless) {
            cmp = VLIBCUnicodeUtf8StrCaseCmp(s, list->items[mid]);
            if (cmp == -2) {
                return ~lo;  // no order to go by: the lower bound reached so far
            }
        } else {
            cmp = strcmp(s, list->items[mid]);
        }
        if (cmp < 0) {
            hi = mid - 1;
        } else if (cmp == 0) {
            return mid;
        } else {
            lo = mid + 1;
        }
    }
    return ~lo;
}

int VLIBCListFind(const StrList *list, const char *s) {
    // Caseless sorted lists are refused here, so only the plain comparison is ever used.
    if (list == nullptr || s == nullptr || list->mode == VLIBC_LIST_SORTED_CASELESS) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 15);
        return -1;
    }
    if (list->mode == VLIBC_LIST_SORTED) {
        int r = ListBinarySearch(list, list->nItem - 1, 0, s, 0);
        return r >= 0 ? r : -1;
    }
    for (int i = 0; i < list->nItem; i++) {
        // Fillers are skipped, so searching for "" finds only an empty string that was actually
        // stored.
        if (!ListIsFiller(list, i) && strcmp(list->items[i], s) == 0) {
            return i;
        }
    }
    return -1;
}
