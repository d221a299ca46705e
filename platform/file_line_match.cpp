// Matches a line against a pattern: prefix, suffix or substring, optionally
// without regard to case.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform_error.h"
#include "platform_file.h"
#include "platform_unicode.h"

namespace {
constexpr const char kSrc[] = "file_line_match";

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

// A copy of s, or with caseless its upper-case form in a buffer sized from
// the measured length (that form may be longer than s). NULL on failure,
// recorded under memLine for memory.
Text Prepare(const char *s, bool caseless, int memLine) {
    size_t n = strlen(s);
    if (caseless) {
        int upper = VLIBCUnicodeUtf8StrUpper(s, nullptr, 0);
        if (upper < 0) {
            return nullptr;
        }
        n = static_cast<size_t>(upper);
    }
    Text buf(static_cast<char *>(malloc(n + 1)));
    if (!buf) {
        VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, memLine);
        return nullptr;
    }
    if (!caseless) {
        memcpy(buf.get(), s, n + 1);
    } else if (n + 1 > static_cast<size_t>(INT_MAX) ||
               VLIBCUnicodeUtf8StrUpper(s, buf.get(), static_cast<int>(n + 1)) !=
                   static_cast<int>(n)) {
        return nullptr;
    }
    return buf;
}
}  // namespace

int VLIBCFileLineMatch(const char *line, const char *pattern, int flags) {
    if (pattern == nullptr || flags < 0 || line == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 19);
        return 0;
    }
    if (line[0] == ';' || line[0] == '#') {
        return 0;
    }
    const bool caseless = (flags & VLIBC_FILE_MATCH_CASELESS) != 0;
    Text l = Prepare(line, caseless, 27);
    if (!l) {
        return 0;
    }
    Text p = Prepare(pattern, caseless, 31);
    if (!p) {
        return 0;
    }
    const char *text = l.get();
    const char *pat = p.get();
    const size_t patLen = strlen(pat);
    if ((flags & VLIBC_FILE_MATCH_PREFIX) != 0) {
        return strncmp(text, pat, patLen) == 0 ? 1 : 0;
    }
    if ((flags & VLIBC_FILE_MATCH_SUFFIX) != 0) {
        const char *nl = strrchr(text, '\n');
        size_t len = nl != nullptr ? static_cast<size_t>(nl - text) : strlen(text);
        return len >= patLen && memcmp(text + len - patLen, pat, patLen) == 0 ? 1 : 0;
    }
    return strstr(text, pat) != nullptr ? 1 : 0;
}
