// Reads a text file into a string list, piece by piece.
#include <cstdio>
#include <memory>

#include "platform_error.h"
#include "platform_file.h"

namespace {
constexpr const char kSrc[] = "file_read_lines";
}

int VLIBCFileReadLines(const char *file, StrList **pp) {
    if (file == nullptr || pp == nullptr || *pp == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 13);
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> fp(fopen(file, "r"), &fclose);
    if (!fp) {
        VLIBCErrSet(VLIBC_ERR_OPEN, kSrc, 18);
        return -1;
    }
    // A line of 1024 bytes or more comes in pieces of 1023.
    char piece[1024];
    while (fgets(piece, sizeof(piece), fp.get()) != nullptr) {
        if (VLIBCListAdd(pp, piece) < 0) {
            return -1;
        }
    }
    return feof(fp.get()) ? 0 : -1;
}
