// Fuzzes the text-file readers and the string matchers: the first bytes
// choose a text to replace, its replacement and the match flags, the rest is
// the file.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform.h"

namespace {
std::string gDir;

struct ListHolder {
    StrList *list = VLIBCListAlloc(0);
    ~ListHolder() { VLIBCListFree(list); }
};

std::string Field(const uint8_t *data, size_t size, size_t *pos) {
    std::string s;
    while (*pos < size && data[*pos] != 0) {
        s.push_back(static_cast<char>(data[(*pos)++]));
    }
    (*pos)++;
    return s;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    gDir = FuzzTempDir("text-fuzz");
    atexit([] { rmdir(gDir.c_str()); });  // each run removes its file
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // flags-byte old NUL new NUL file-contents
    if (size == 0) {
        return 0;
    }
    const int flags = data[0] & (VLIBC_FILE_MATCH_PREFIX | VLIBC_FILE_MATCH_SUFFIX);
    const bool caseless = (data[0] & 1) != 0;
    size_t pos = 1;
    std::string szOld = Field(data, size, &pos);
    std::string szNew = Field(data, size, &pos);
    const uint8_t *body = pos < size ? data + pos : data + size;
    size_t bodySize = pos < size ? size - pos : 0;
    std::string text(reinterpret_cast<const char *>(body), bodySize);

    std::string path = gDir + "/conf";
    FuzzWriteFile(path, body, bodySize);

    {
        ListHolder l;
        int n = VLIBCFileEnumSection(path.c_str(), &l.list);
        if (n > 0 && n != l.list->nItem) {
            abort();
        }
    }
    {
        // The pieces put together give the file back (up to a NUL byte in a
        // line, where a piece ends as a string).
        ListHolder l;
        if (VLIBCFileReadLines(path.c_str(), &l.list) != 0) {
            abort();
        }
        std::string joined;
        for (int i = 0; i < l.list->nItem; i++) {
            const char *piece = VLIBCListGet(l.list, i);
            if (strlen(piece) > 1023) {
                abort();
            }
            joined += piece;
        }
        if (memchr(text.data(), '\0', text.size()) == nullptr && joined != text) {
            abort();
        }
    }
    {
        // The pieces with their bytes give the file back whole, NUL bytes
        // included; each ends at a newline, at 1023 bytes or at the end.
        std::string joined;
        auto take = [](const char *piece, size_t cb, void *arg) {
            const char *nl = static_cast<const char *>(memchr(piece, '\n', cb));
            if (cb == 0 || cb > 1023 || (nl != nullptr && nl != piece + cb - 1)) {
                abort();
            }
            static_cast<std::string *>(arg)->append(piece, cb);
            return 0;
        };
        if (VLIBCFileReadPieces(path.c_str(), take, &joined) != 0 || joined != text) {
            abort();
        }
    }
    {
        ListHolder l;
        int n = VLIBCStringTok(text.c_str(), szOld.c_str(), &l.list);
        if (n != l.list->nItem) {
            abort();
        }
        for (int i = 0; i < n; i++) {
            if (*VLIBCListGet(l.list, i) == '\0') {
                abort();
            }
        }
    }
    int m = VLIBCFileLineMatch(text.c_str(), szOld.c_str(),
                               flags | (caseless ? VLIBC_FILE_MATCH_CASELESS : 0));
    if (m != 0 && m != 1) {
        abort();
    }
    if (!caseless && flags == 0 && m != (strstr(text.c_str(), szOld.c_str()) != nullptr) &&
        text[0] != '#' && text[0] != ';') {
        abort();
    }

    int replaced = VLIBCFileReplaceSubStr(path.c_str(), szOld.c_str(), szNew.c_str());
    if (replaced < 0 && !szOld.empty()) {
        abort();
    }
    unlink(path.c_str());
    return 0;
}
