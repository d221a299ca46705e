// The removal of the new files that runs cut off before their rename left
// beside a file they replace. It needs the C library alone: programs that do
// not link the platform library build it in too.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform_file.h"

namespace {
constexpr size_t kMkstempSuffix = 6;  // what mkstemp puts for "XXXXXX"

// Six characters of mkstemp's alphabet, and nothing after them.
bool MkstempSuffixIs(const char *s) {
    for (size_t i = 0; i < kMkstempSuffix; i++) {
        const char c = s[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return s[kMkstempSuffix] == '\0';
}

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
}  // namespace

int VLIBCFileLeftoversRemove(const char *szPath,
                             void (*pfnTell)(const char *szLeftover, int err, void *arg),
                             void *arg) {
    const char *slash = szPath != nullptr ? strrchr(szPath, '/') : nullptr;
    if (slash == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char dir[PATH_MAX];
    const int cchDir = slash == szPath ? snprintf(dir, sizeof(dir), "/")
                                       : snprintf(dir, sizeof(dir), "%.*s",
                                                  static_cast<int>(slash - szPath), szPath);
    if (cchDir < 0 || static_cast<size_t>(cchDir) >= sizeof(dir)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fdDir = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0) {
        return -1;
    }
    std::unique_ptr<DIR, DirCloser> d(fdopendir(fdDir));
    if (!d) {
        const int err = errno;
        close(fdDir);
        errno = err;
        return -1;
    }
    const char *base = slash + 1;
    const size_t cchBase = strlen(base);
    int removed = 0;
    errno = 0;
    while (const dirent *e = readdir(d.get())) {
        const char *name = e->d_name;
        if (strncmp(name, base, cchBase) != 0 || name[cchBase] != '.' ||
            !MkstempSuffixIs(name + cchBase + 1)) {
            continue;
        }
        // Only a regular file of the caller's own: a link, a folder or
        // another user's file at such a name is not what a run left.
        struct stat st;
        if (fstatat(fdDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid()) {
            errno = 0;
            continue;
        }
        char szLeftover[PATH_MAX];
        const int cch = snprintf(szLeftover, sizeof(szLeftover), "%s%s", szPath, name + cchBase);
        const int err = unlinkat(fdDir, name, 0) == 0 ? 0 : errno;
        removed += err == 0 ? 1 : 0;
        if (pfnTell != nullptr && cch > 0 && static_cast<size_t>(cch) < sizeof(szLeftover)) {
            pfnTell(szLeftover, err, arg);
        }
        errno = 0;
    }
    return errno != 0 ? -1 : removed;
}
