// Reads a text file into a string list, piece by piece.
#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform_error.h"
#include "platform_file.h"

namespace {
constexpr const char kSrc[] = "file_read_lines";
// A line of 1024 bytes or more comes in pieces of 1023.
constexpr size_t kPieceMax = 1023;

int AddPiece(const char *piece, size_t, void *arg) {
    return VLIBCListAdd(static_cast<StrList **>(arg), piece) < 0 ? -1 : 0;
}
}  // namespace

int VLIBCFileReadPieces(const char *file, int (*pfn)(const char *piece, size_t cb, void *arg),
                        void *arg) {
    if (file == nullptr || pfn == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 13);
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> fp(VLIBCFileOpenRegularStream(file, 0), &fclose);
    if (!fp) {
        // A directory opens, and fails as it is read: nothing recorded.
        if (errno != EISDIR) {
            VLIBCErrSet(VLIBC_ERR_OPEN, kSrc, 18);
        }
        return -1;
    }
    // As fgets reads, but counting the bytes.
    char piece[kPieceMax + 1];
    for (;;) {
        size_t cb = 0;
        int c = 0;
        while (cb < kPieceMax && (c = getc(fp.get())) != EOF) {
            piece[cb++] = static_cast<char>(c);
            if (c == '\n') {
                break;
            }
        }
        if (cb == 0) {
            break;
        }
        piece[cb] = '\0';
        if (int rc = pfn(piece, cb, arg); rc != 0) {
            return rc;
        }
    }
    return feof(fp.get()) ? 0 : -1;
}

int VLIBCFileReadLines(const char *file, StrList **pp) {
    if (file == nullptr || pp == nullptr || *pp == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 13);
        return -1;
    }
    return VLIBCFileReadPieces(file, AddPiece, pp);
}
