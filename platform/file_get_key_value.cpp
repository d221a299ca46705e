// Reads one key of a key=value file.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "kv_line.h"
#include "platform_conf.h"
#include "platform_error.h"
#include "platform_file.h"

namespace {
constexpr const char kSrc[] = "file_get_key_value";

struct FileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};

// Compared as signed numbers: a negative buffer size holds nothing.
bool Fits(size_t size, int cbValue) {
    // For example, a value "abc" has size 4: cbValue 4 fits, 3 does not.
    return cbValue > 0 && size <= static_cast<size_t>(cbValue);
}
}  // namespace

int VLIBCFileGetKeyValue(const char *file, const char *key, char *value, int cbValue, int flags) {
    if (flags < 0 || file == nullptr || key == nullptr || (value == nullptr && cbValue != 0)) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 25);
        return -1;
    }
    // The stream is closed on every return.
    std::unique_ptr<FILE, FileCloser> fp(VLIBCFileOpenRegularStream(file, 0));
    if (!fp) {
        // A directory opens, and holds no line.
        if (errno == EISDIR) {
            VLIBCErrSet(VLIBC_ERR_NOT_FOUND, kSrc, 81);
            return 0;
        }
        VLIBCErrSet(VLIBC_ERR_OPEN, kSrc, 29);
        return -1;
    }
    const bool lastMatch = (flags & VLIBC_KV_LAST_MATCH) != 0;
    size_t size = 0;  // value length plus one of the deciding line; 0: none yet
    KVLineReader reader(fp.get());
    while (reader.Next()) {
        const char *line = reader.line;
        // Lines are tested against the key before the value is split off; reader.len bounds the
        // test.
        if (!KVLineMatches(line, static_cast<size_t>(reader.len), key)) {
            continue;
        }
        size_t begin, end;
        if (VLIBCLineKeyTextSpan(line, &begin, &end) != 1) {
            continue;  // a bare key has no value
        }
        // end is the index of the separator, so the value starts one byte after it; the rest ends
        // at the first newline.
        const char *rest = line + end + 1;
        size_t restLen = strcspn(rest, "\n");
        if (restLen == 0) {
            continue;  // "key=" has no value
        }
        // When the copy cannot be made, the line is skipped as if it did not match.
        KVBuffer trimmed(strndup(rest, restLen));
        if (!trimmed) {
            continue;
        }
        int n = VLIBCStringTrimSpace(trimmed.get(), nullptr);
        size = static_cast<size_t>(n) + 1;
        // With last-match, each later match overwrites the buffer. When a later value is too big,
        // the buffer keeps an earlier one while size holds the later, and the check below fails.
        if (value != nullptr && Fits(size, cbValue)) {
            memcpy(value, trimmed.get(), size);
        }
        if (!lastMatch) {
            break;
        }
    }
    if (size == 0) {
        VLIBCErrSet(VLIBC_ERR_NOT_FOUND, kSrc, 81);
        return 0;
    }
    // A null buffer skips this check, so the call returns the size needed.
    if (value != nullptr && !Fits(size, cbValue)) {
        VLIBCErrSet(VLIBC_ERR_BUFFER_TOO_SMALL, kSrc, 61);
        return -1;
    }
    if (size > INT_MAX) {
        VLIBCErrSet(VLIBC_ERR_BUFFER_TOO_SMALL, kSrc, 61);
        return -1;
    }
    // The result counts the terminating NUL: "abc" gives 4.
    return static_cast<int>(size);
}
