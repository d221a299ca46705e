#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "platform_file.h"

int VLIBCFileRenameNoReplace(const char *szFrom, const char *szTo) {
    if (szFrom == nullptr || szTo == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (renameat2(AT_FDCWD, szFrom, AT_FDCWD, szTo, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    // Without the flag (an older kernel, a file system without it): a second
    // name, which link never puts over a file, then the first one removed.
    if (link(szFrom, szTo) == 0) {
        if (unlink(szFrom) == 0) {
            return 0;
        }
        // One file under both names would be written through either.
        const int saved = errno;
        unlink(szTo);
        errno = saved;
        return -1;
    }
    if (errno != EPERM) {
        return -1;
    }
    // A directory, or a file system without second names: the new name is
    // looked at first, which is the most that is left.
    struct stat st;
    if (lstat(szTo, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(szFrom, szTo);
}
