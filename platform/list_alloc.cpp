// Allocation, release and emptying of string lists.
#include <cstdlib>

#include "list_block.h"
#include "platform_error.h"
#include "platform_list.h"

namespace {
constexpr const char kSrc[] = "list_alloc";
}

// Sets up an empty list in a block of cbSize bytes.
void ListInitBlock(StrList *list, int cbSize, int mode) {
    list->cbSize = cbSize;
    list->nItem = 0;
    // cbFree counts the bytes after the header that item slots, growing up, and strings, growing
    // down from the block's end, still share.
    list->cbFree = cbSize - VLIBC_LIST_HEADER_SIZE;
    list->mode = mode;
    list->pStrTop = ListBlockEnd(list);
    // The block's last byte is a NUL that every filler slot points at, so a filler reads as an
    // empty string.
    list->pEmpty = list->pStrTop - 1;
    *list->pEmpty = '\0';
}

StrList *VLIBCListAlloc(int cbSize) {
    // A request below the minimum, including zero or a negative size, is raised to it.
    if (cbSize < VLIBC_LIST_MIN_SIZE) {
        cbSize = VLIBC_LIST_MIN_SIZE;
    }
    auto *list = static_cast<StrList *>(malloc(static_cast<size_t>(cbSize)));
    if (list == nullptr) {
        VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, 19);
        return nullptr;
    }
    ListInitBlock(list, cbSize, VLIBC_LIST_UNSORTED);
    return list;
}

void VLIBCListFree(StrList *list) {
    free(list);
}

void VLIBCListClear(StrList *list) {
    if (list == nullptr) {
        return;
    }
    // Clearing keeps the size and mode. Strings handed out earlier still point into the block,
    // which the next insertions overwrite.
    ListInitBlock(list, list->cbSize, list->mode);
}
