// Paths in fixed buffers. A path that would be cut names another file, so
// it is an error, never a shorter path.
#pragma once

#include <sys/stat.h>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

// snprintf into the buffer: true when the whole text fit.
inline bool UPDTFormatPathV(char *szDst, size_t cbDst, const char *szFmt, va_list ap) {
    int n = vsnprintf(szDst, cbDst, szFmt, ap);
    return n >= 0 && static_cast<size_t>(n) < cbDst;
}

inline bool UPDTFormatPath(char *szDst, size_t cbDst, const char *szFmt, ...)
    __attribute__((format(printf, 3, 4)));
inline bool UPDTFormatPath(char *szDst, size_t cbDst, const char *szFmt, ...) {
    va_list ap;
    va_start(ap, szFmt);
    bool fits = UPDTFormatPathV(szDst, cbDst, szFmt, ap);
    va_end(ap);
    return fits;
}

// "%s/%s" of the directory and the name.
template <size_t N>
bool UPDTJoinPath(char (&szDst)[N], const char *szDir, const char *szName) {
    return UPDTFormatPath(szDst, N, "%s/%s", szDir, szName);
}

// Something stands at the path: a link counts, it is not followed.
inline bool UPDTPathExists(const char *szPath) {
    struct stat st;
    return lstat(szPath, &st) == 0;
}
