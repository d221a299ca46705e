// Block arithmetic shared by the list functions that place strings.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform_list.h"

inline constexpr int64_t kListSlot = static_cast<int64_t>(sizeof(char *));

// Sets up an empty list in a block of cbSize bytes (list_alloc).
void ListInitBlock(StrList *list, int cbSize, int mode);

inline char *ListBlockEnd(StrList *list) {
    return reinterpret_cast<char *>(list) + list->cbSize;
}

// Bytes a string of length n takes when stored next. The first string ends at
// the block's last byte, pEmpty; an empty one stored there would be told
// apart from a filler slot by nothing, so it goes one byte lower and leaves
// pEmpty to the fillers.
inline int64_t ListStringCost(StrList *list, size_t n) {
    bool onEmpty = n == 0 && list->pStrTop == ListBlockEnd(list);
    return static_cast<int64_t>(n) + 1 + (onEmpty ? 1 : 0);
}

// Copies s (length n) below pStrTop; the caller has made room for it.
inline char *ListStoreString(StrList *list, const char *s, size_t n) {
    list->pStrTop -= ListStringCost(list, n);
    memcpy(list->pStrTop, s, n + 1);
    return list->pStrTop;
}

inline bool ListIsFiller(const StrList *list, int idx) {
    return list->items[idx] == list->pEmpty;
}
