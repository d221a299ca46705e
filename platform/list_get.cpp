// Reading one item of a string list.
#include "platform_error.h"
#include "platform_list.h"

namespace {
constexpr const char kSrc[] = "list_get";
}

const char *VLIBCListGet(const StrList *list, int idx) {
    if (list == nullptr || idx < 0 || idx >= list->nItem) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 9);
        return nullptr;
    }
    return list->items[idx];
}
