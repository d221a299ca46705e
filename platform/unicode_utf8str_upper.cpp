// Full upper-casing of UTF-8 text.
#include <unicode/ustring.h>
#include <climits>
#include <cstring>

#include "platform_error.h"
#include "platform_unicode.h"
#include "unicode_upper16.h"

namespace {
constexpr const char kSrc[] = "unicode_utf8str_upper";
}

int VLIBCUnicodeUtf8StrUpper(const char *src, char *dst, int cbDst) {
    // dst may be null only with cbDst 0; then only the length is computed and nothing is written.
    if (src == nullptr || cbDst < 0 || (cbDst > 0 && dst == nullptr)) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 34);
        return -1;
    }
    // Empty text returns before any allocation.
    if (src[0] == '\0') {
        if (cbDst != 0) {
            dst[0] = '\0';
        }
        return 0;
    }
    UnicodeBuffer<UChar> upper;
    int k = UnicodeUpperUtf16(src, kSrc, {56, 64, 71}, &upper);
    if (k < 0) {
        return -1;
    }
    // Six bytes per unit: more than UTF-8 ever takes for one.
    UnicodeBuffer<char> utf8;
    int32_t cap = 0;
    // Computed in 64 bits so that k * 6 + 1 cannot overflow; a k too large leaves utf8 null and is
    // reported as out of memory.
    if (static_cast<int64_t>(k) * 6 + 1 <= INT32_MAX) {
        cap = k * 6 + 1;
        utf8.reset(static_cast<char *>(malloc(static_cast<size_t>(cap))));
    }
    if (!utf8) {
        VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, 87);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToUTF8(utf8.get(), cap, &len, upper.get(), -1, &status);
    if (U_FAILURE(status)) {
        VLIBCErrSet(VLIBC_ERR_UNICODE, kSrc, 95);
        return -1;
    }
    if (cbDst != 0) {
        // len counts no terminator, so len + 1 bytes are needed; "é" upper-cases to "É", len 2, so
        // a cbDst of 2 gets an empty string.
        if (len >= cbDst) {
            dst[0] = '\0';
        } else {
            memcpy(dst, utf8.get(), static_cast<size_t>(len) + 1);
        }
    }
    // The full length is returned even when nothing was copied, so a result not below cbDst tells
    // the caller the text was cut.
    return len;
}
