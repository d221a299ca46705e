// Growable lists of strings kept in one heap block.
#pragma once

#include <cstddef>

// One block of cbSize bytes: this header, the item pointers growing upward
// behind it, the free bytes, and the string bytes growing downward from the
// block's end. Growth replaces the block, so whatever may add to a list takes
// it by reference.
struct StrList {
    int cbSize;     // bytes of the whole block, at least 512
    int nItem;      // item slots in use
    int cbFree;     // bytes between the end of the items and pStrTop
    int mode;       // VLIBC_LIST_*; any other value behaves as unsorted
    char *pStrTop;  // lowest byte of the string area; the block's end when empty
    char *pEmpty;   // the block's last byte, always reading as ""; filler slots point here
    char *items[];  // nItem pointers into the string area (or at pEmpty)
};

// Sort modes, written into an empty list right after allocating it.
enum : int {
    VLIBC_LIST_UNSORTED = 0,
    VLIBC_LIST_SORTED = 1,              // byte order (strcmp)
    VLIBC_LIST_SORTED_CASELESS = 0x10,  // VLIBCUnicodeUtf8StrCaseCmp
};

inline constexpr int VLIBC_LIST_MIN_SIZE = 512;
inline constexpr int VLIBC_LIST_HEADER_SIZE = static_cast<int>(offsetof(StrList, items));

StrList *VLIBCListAlloc(int cbSize);
void VLIBCListFree(StrList *list);
void VLIBCListClear(StrList *list);
const char *VLIBCListGet(const StrList *list, int idx);
int VLIBCListInsert(StrList **pp, int idx, const char *s);
int VLIBCListAdd(StrList **pp, const char *s);
int VLIBCListAddHead(StrList **pp, const char *s);
const char *VLIBCListRemove(StrList *list, int idx);
const char *VLIBCListRemoveHead(StrList *list);
const char *VLIBCListRemoveTail(StrList *list);
int VLIBCListFind(const StrList *list, const char *s);
int VLIBCListDump2Str(const StrList *list, const char *sep, char *buf, int cb);
// Index of an item equal to s between lo and hi (inclusive), else the one's
// complement of the position s would be inserted at.
int ListBinarySearch(const StrList *list, int hi, int lo, const char *s, int blCaseless);
StrList *VLIBCListExpand(StrList *list);

// Owns a list for one scope; functions that may grow it take &owner.list.
struct StrListOwner {
    StrList *list;
    explicit StrListOwner(int cbSize) : list(VLIBCListAlloc(cbSize)) {}
    ~StrListOwner() { VLIBCListFree(list); }
    StrListOwner(const StrListOwner &) = delete;
    StrListOwner &operator=(const StrListOwner &) = delete;
};
