// Full upper-casing of UTF-16 text.
#include <unicode/ustring.h>
#include <climits>
#include <cstdlib>

#include "platform_error.h"
#include "platform_unicode.h"

namespace {
constexpr const char kSrc[] = "unicode_utf16str_upper";
}

int VLIBCUnicodeUtf16StrUpper(const UChar *src, UChar **ppDst, int cchDst) {
    if (ppDst == nullptr || cchDst <= 0 || src == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 28);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strToUpper(*ppDst, cchDst, src, -1, "", &status);
    // A result that fills the buffer exactly has no terminator: it does not
    // fit either, as the collator and the UTF-8 conversion read up to one.
    if (U_SUCCESS(status) && len < cchDst) {
        return len;
    }
    if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR && len < cchDst) {
        VLIBCErrSet(VLIBC_ERR_UNICODE, kSrc, 41);
        return -1;
    }
    UChar *grown = nullptr;
    if (len < INT32_MAX) {
        grown =
            static_cast<UChar *>(realloc(*ppDst, (static_cast<size_t>(len) + 1) * sizeof(UChar)));
    }
    if (grown == nullptr) {
        VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, 53);
        return -1;
    }
    *ppDst = grown;
    status = U_ZERO_ERROR;
    int32_t again = u_strToUpper(grown, len + 1, src, -1, "", &status);
    if (U_FAILURE(status) || again > len) {
        VLIBCErrSet(VLIBC_ERR_UNICODE, kSrc, 64);
        return -1;
    }
    return again;
}
