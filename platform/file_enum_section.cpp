// Lists the section names of a key=value file.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kv_line.h"
#include "platform_conf.h"
#include "platform_error.h"
#include "platform_file.h"

namespace {
constexpr const char kSrc[] = "file_enum_section";
}

int VLIBCFileEnumSection(const char *file, StrList **pp) {
    if (pp == nullptr || *pp == nullptr || file == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 22);
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> fp(VLIBCFileOpenRegularStream(file, 0), &fclose);
    if (!fp) {
        // A directory opens, and fails as it is read: nothing recorded.
        if (errno != EISDIR) {
            VLIBCErrSet(VLIBC_ERR_OPEN, kSrc, 26);
        }
        return -1;
    }
    KVLineReader reader(fp.get());
    while (reader.Next()) {
        if (reader.len > INT_MAX) {
            // Too long for the header test; would be too long a header too.
            if (reader.line[0] == '[') {
                return -1;
            }
            continue;
        }
        if (!IsSectionHeaderLine(reader.line, static_cast<int>(reader.len))) {
            continue;
        }
        char header[1024] = {};
        if (reader.len >= static_cast<ssize_t>(sizeof(header))) {
            return -1;
        }
        memcpy(header, reader.line, static_cast<size_t>(reader.len));
        VLIBCStringTrimSpace(header, nullptr);
        // The bracket that closes the header lies behind a NUL byte of the
        // line when there is none in what a string reads: no header then.
        char *close = strrchr(header, ']');
        if (close == nullptr) {
            continue;
        }
        *close = '\0';
        if (VLIBCListAdd(pp, header + 1) < 0) {
            return -1;
        }
    }
    // A list cut short by a read error is no list of the file's sections.
    if (!feof(fp.get())) {
        return -1;
    }
    return (*pp)->nItem;
}
