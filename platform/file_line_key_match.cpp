// Does a key=value line hold a given key?
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform_conf.h"
#include "platform_error.h"

namespace {
constexpr const char kSrc[] = "file_line_key_match";
}

int VLIBCFileLineKeyMatch(char *line, const char *key) {
    if (line == nullptr || key == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 15);
        return 0;
    }
    // Sized from the whole line plus its NUL, which is the room VLIBCStringTrimSpace gets for the
    // key text taken from that line.
    std::unique_ptr<char, decltype(&free)> buf(static_cast<char *>(malloc(strlen(line) + 1)),
                                               &free);
    if (!buf) {
        return 0;
    }
    if (line[0] == ';' || line[0] == '#') {
        return 0;
    }
    char *scan = line;
    char *keyText = VLIBCStrSepNonEmpty(&scan, "=");
    if (keyText == nullptr) {
        return 0;
    }
    VLIBCStringTrimSpace(keyText, buf.get());
    return strcmp(buf.get(), key) == 0 ? 1 : 0;
}

// The key span starts after any leading '=' and runs to the next '=' or the end. "==ab=c" gives 2
// and 4 and returns 1, while "key" gives 0 and 3 and returns 0. An empty or all-'=' line returns
// -1 and leaves both outputs unset.
int VLIBCLineKeyTextSpan(const char *line, size_t *pBegin, size_t *pEnd) {
    size_t begin = strspn(line, "=");
    if (line[begin] == '\0') {
        return -1;
    }
    size_t end = begin + strcspn(line + begin, "=");
    *pBegin = begin;
    *pEnd = end;
    return line[end] == '=' ? 1 : 0;
}

int IsSectionHeaderLine(const char *line, int len) {
    if (line == nullptr || line[0] != '[') {
        return 0;
    }
    for (int i = len - 1; i > 0; i--) {
        // strchr also matches the set's terminating NUL, so a NUL byte is tested apart to stop the
        // scan there.
        if (strchr(" \t\n\v\f\r", line[i]) == nullptr || line[i] == '\0') {
            return line[i] == ']' ? 1 : 0;
        }
    }
    return 0;
}
