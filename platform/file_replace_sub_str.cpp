// Replaces every occurrence of a text in a file: the file is rewritten into
// a temporary file beside it, which then replaces it by rename.
#include <sys/stat.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kv_line.h"
#include "kv_temp_file.h"
#include "platform_error.h"
#include "platform_file.h"

namespace {
constexpr const char kSrc[] = "file_replace_sub_str";
constexpr KVTempLines kTempLines = {36, 40, 46, 50, 101, 107, 112, 117};

bool Put(FILE *fp, const char *p, size_t n) {
    return fwrite(p, 1, n, fp) == n;
}

// Copies the file with the replacements made; the error line or 0. Lines are
// searched byte by byte, NUL bytes included, so that nothing of the file is
// lost on the way.
int CopyReplacing(FILE *in, FILE *out, const char *szOld, const char *szNew, int64_t *pCount) {
    const size_t oldLen = strlen(szOld);
    const size_t newLen = strlen(szNew);
    KVLineReader reader(in);
    while (reader.Next()) {
        const char *p = reader.line;
        const char *end = reader.line + reader.len;
        const char *hit = static_cast<const char *>(memmem(p, end - p, szOld, oldLen));
        if (hit == nullptr) {
            if (!Put(out, p, end - p)) {
                return 85;
            }
            continue;
        }
        while (hit != nullptr) {
            if (!Put(out, p, hit - p)) {
                return 67;
            }
            if (!Put(out, szNew, newLen)) {
                return 72;
            }
            ++*pCount;
            p = hit + oldLen;
            hit = static_cast<const char *>(memmem(p, end - p, szOld, oldLen));
        }
        if (!Put(out, p, end - p)) {
            return 80;
        }
    }
    return 0;
}
}  // namespace

int VLIBCFileReplaceSubStr(const char *file, const char *szOld, const char *szNew) {
    if (szOld == nullptr || szNew == nullptr || file == nullptr || szOld[0] == '\0') {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 28);
        return -1;
    }
    // Rewritten under its owner: in a folder others write, only a file of
    // its own, read from what was judged.
    std::unique_ptr<FILE, int (*)(FILE *)> in(VLIBCFileOpenRegularStream(file, 1), &fclose);
    if (!in) {
        VLIBCErrSet(VLIBC_ERR_OPEN, kSrc, errno == EISDIR ? 40 : 32);
        return -1;
    }
    KVTempFile tmp;
    KVTempStep step = tmp.Begin(in.get(), file);
    if (step != KVTempStep::kOk) {
        KVTempRecord(step, kSrc, kTempLines);
        return -1;
    }
    int64_t count = 0;
    int line = CopyReplacing(in.get(), tmp.fp, szOld, szNew, &count);
    if (line != 0) {
        VLIBCErrSet(VLIBC_ERR_WRITE, kSrc, line);
        return -1;
    }
    // A read error before the first occurrence is a read error too, not a
    // file without occurrences.
    if (!feof(in.get())) {
        VLIBCErrSet(VLIBC_ERR_READ, kSrc, 97);
        return -1;
    }
    if (count == 0) {
        VLIBCErrSet(VLIBC_ERR_NOT_FOUND, kSrc, 91);
        return 0;
    }
    step = tmp.Commit(file);
    if (step != KVTempStep::kOk) {
        KVTempRecord(step, kSrc, kTempLines);
        return -1;
    }
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}
