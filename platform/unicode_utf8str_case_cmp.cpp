// Caseless comparison of UTF-8 strings: their upper-case forms in the order
// of the root collator.
#include "platform_error.h"
#include "platform_unicode.h"
#include "unicode_upper16.h"

namespace {
constexpr const char kSrc[] = "unicode_utf8str_case_cmp";
}

int VLIBCUnicodeUtf8StrCaseCmp(const char *s1, const char *s2) {
    if (s1 == nullptr || s2 == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 32);
        // -2 lies outside the -1, 0 and 1 of a comparison, so a caller can tell an error from an
        // order.
        return -2;
    }
    UCollator *coll = VLIBCUnicodeOpenCollator();
    if (coll == nullptr) {
        return -2;
    }
    UnicodeBuffer<UChar> upper1, upper2;
    // Each triple gives the lines recorded for that string's failures (first allocation,
    // conversion, second allocation); when s1 fails, s2 is never converted, and both buffers are
    // freed on every return.
    if (UnicodeUpperUtf16(s1, kSrc, {50, 58, 65}, &upper1) < 0 ||
        UnicodeUpperUtf16(s2, kSrc, {78, 86, 93}, &upper2) < 0) {
        return -2;
    }
    // The upper forms are compared, so "straße" and "STRASSE" both become "STRASSE" and give 0;
    // UCOL_GREATER falls to the default.
    switch (ucol_strcoll(coll, upper1.get(), -1, upper2.get(), -1)) {
        case UCOL_LESS:
            return -1;
        case UCOL_EQUAL:
            return 0;
        default:
            return 1;
    }
}
