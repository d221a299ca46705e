// Trimming of key texts and values.
#include <cstring>

#include "platform_conf.h"
#include "platform_error.h"

namespace {
constexpr const char kSrc[] = "string_trim_space";

bool IsTrimmed(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}
}  // namespace

int VLIBCStringTrimSpace(char *src, char *dst) {
    if (src == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 50);
        return -1;
    }
    size_t len = strlen(src);
    if (dst != nullptr && dst > src && dst <= src + len) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 58);
        return -1;
    }
    if (dst == nullptr) {
        dst = src;
    }
    size_t begin = 0;
    while (begin < len && IsTrimmed(src[begin])) {
        begin++;
    }
    size_t end = len;
    while (end > begin && IsTrimmed(src[end - 1])) {
        end--;
    }
    if (end - begin > 1 && src[begin] == '"' && src[end - 1] == '"') {
        begin++;
        end--;
    }
    size_t n = end - begin;
    // dst lies before src or at it, so a forward move never overwrites
    // bytes it still has to read.
    memmove(dst, src + begin, n);
    dst[n] = '\0';
    return static_cast<int>(n);
}
