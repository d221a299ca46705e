// Reads the process id in a pid file.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

#include "platform_file.h"
#include "platform_proc.h"

namespace {
struct FileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};

bool IsBlank(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

int VLIBCPidFileRead(const char *szPath) {
    if (szPath == nullptr) {
        return -1;
    }
    std::unique_ptr<FILE, FileCloser> fp(VLIBCFileOpenRegularStream(szPath, 0));
    if (!fp) {
        // A directory opens and holds no number.
        return errno == EISDIR ? 0 : -1;
    }
    // What "%u" takes: blanks, an optional sign, digits. A number that is no
    // pid (negative, or above INT_MAX) counts as none, never as a negative
    // pid that kill would take for a process group.
    int c;
    while (IsBlank(c = getc(fp.get()))) {
    }
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = getc(fp.get());
    }
    bool digits = false;
    long long value = 0;
    for (; c >= '0' && c <= '9'; c = getc(fp.get())) {
        digits = true;
        if (value <= INT_MAX) {
            value = value * 10 + (c - '0');
        }
    }
    if (!digits || value > INT_MAX || (negative && value != 0)) {
        return 0;
    }
    return static_cast<int>(value);
}
