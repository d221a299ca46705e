// Appends one line to a log file and forces it to disk.
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "platform_error.h"

namespace {
constexpr const char kSrc[] = "error_log_set";
}

int VLIBCErrorLogSet(const char *path, const char *line) {
    if (path == nullptr || line == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 12);
        return -1;
    }
    FILE *fp = fopen(path, "a+");
    if (fp == nullptr) {
        VLIBCErrSet(VLIBC_ERR_OPEN, kSrc, 17);
        return -1;
    }
    bool ok = fprintf(fp, "%s", line) >= 0 && fprintf(fp, "\n") >= 0;
    // The line is only written once it reached the file: a failed flush or
    // close loses it just like a failed write. A sync refused by the kind of
    // file (EINVAL, a pipe or a special file) is no failure.
    if (ok && fflush(fp) != 0) {
        ok = false;
    }
    if (ok && fsync(fileno(fp)) != 0 && errno != EINVAL) {
        ok = false;
    }
    if (fclose(fp) != 0) {
        ok = false;
    }
    if (!ok) {
        VLIBCErrSet(VLIBC_ERR_WRITE, kSrc, 31);
        return -1;
    }
    return 0;
}
