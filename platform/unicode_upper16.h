// The UTF-8 to upper-cased UTF-16 steps shared by the comparison and the
// UTF-8 upper-caser.
#pragma once

#include <unicode/ustring.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform_error.h"
#include "platform_unicode.h"

struct UnicodeFreeDeleter {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using UnicodeBuffer = std::unique_ptr<T, UnicodeFreeDeleter>;

// Heap buffer of 2 * n + 1 elements; NULL when that does not fit an ICU
// capacity or memory is short.
template <typename T>
T *UnicodeAllocDouble(size_t n, int32_t *pCap) {
    if (n > (INT32_MAX - 1) / 2) {
        return nullptr;
    }
    *pCap = static_cast<int32_t>(2 * n + 1);
    return static_cast<T *>(malloc(static_cast<size_t>(*pCap) * sizeof(T)));
}

// Source lines of the failures of UnicodeUpperUtf16 in its caller.
struct UnicodeUpperLines {
    int allocUtf16;
    int convert;
    int allocUpper;
};

// Converts UTF-8 src to UTF-16 and upper-cases it into *pUpper; the length in
// units, or -1 with the record set under the caller's source name.
inline int UnicodeUpperUtf16(const char *src, const char *srcName, const UnicodeUpperLines &lines,
                             UnicodeBuffer<UChar> *pUpper) {
    int32_t cap = 0;
    UnicodeBuffer<UChar> utf16(UnicodeAllocDouble<UChar>(strlen(src), &cap));
    if (!utf16) {
        VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, srcName, lines.allocUtf16);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(utf16.get(), cap, &len, src, -1, &status);
    if (U_FAILURE(status)) {
        VLIBCErrSet(VLIBC_ERR_UNICODE, srcName, lines.convert);
        return -1;
    }
    UChar *upper = UnicodeAllocDouble<UChar>(static_cast<size_t>(len), &cap);
    if (upper == nullptr) {
        VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, srcName, lines.allocUpper);
        return -1;
    }
    // The upper-caser may replace the buffer; either way it stays ours.
    int n = VLIBCUnicodeUtf16StrUpper(utf16.get(), &upper, cap);
    pUpper->reset(upper);
    return n;
}
