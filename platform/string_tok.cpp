// Splits a string into a list of its non-empty tokens.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform_conf.h"
#include "platform_error.h"
#include "platform_file.h"

namespace {
constexpr const char kSrc[] = "string_tok";
}

// Appends each non-empty token of s to the existing list *pp and returns how many it added; "a  b"
// with " " gives 2.
int VLIBCStringTok(const char *s, const char *delims, StrList **pp) {
    if (delims == nullptr || pp == nullptr || s == nullptr || *pp == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 17);
        return -1;
    }
    // The tokens are cut from a copy, so s stays untouched; the copy is freed on every return.
    std::unique_ptr<char, decltype(&free)> copy(strdup(s), &free);
    if (!copy) {
        VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, 22);
        return -1;
    }
    int count = 0;
    char *scan = copy.get();
    while (char *tok = VLIBCStrSepNonEmpty(&scan, delims)) {
        // The tokens already added stay in the list when a later add fails.
        if (VLIBCListAdd(pp, tok) < 0) {
            return -1;
        }
        count++;
    }
    return count;
}
