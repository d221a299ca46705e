// The rename that never replaces, and the taking of a file away from its name
// only while the name still holds that file.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform_file.h"

namespace {
constexpr int kMkstempSuffix = 6;  // the "XXXXXX" of mkstemp

// The file of st at the name, unchanged since st was taken: a newer file
// that was given the same inode number has another change time.
bool SameFile(const struct stat &now, const struct stat &st) {
    return now.st_dev == st.st_dev && now.st_ino == st.st_ino && now.st_size == st.st_size &&
           now.st_ctim.tv_sec == st.st_ctim.tv_sec && now.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
}

// Answers of link for a file system, or a file, that takes no second name.
bool NoSecondName(int err) {
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK;
}

// The second name of a link whose first name could not go is taken back,
// unless a writer has renamed its own file there since: 0, or -1.
int TakeBack(const char *szFrom, const char *szTo) {
    struct stat linked;
    if (lstat(szFrom, &linked) != 0) {
        return -1;
    }
    char taken[PATH_MAX];
    switch (VLIBCFileTakeIfSame(szTo, linked, nullptr, taken, sizeof(taken))) {
        case 1:
            return unlink(taken) == 0 ? 0 : -1;
        case 0:
            return 0;
        default:
            return -1;
    }
}
}  // namespace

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
        // A first name gone meanwhile leaves the file at the new one only.
        if (unlink(szFrom) == 0 || errno == ENOENT) {
            return 0;
        }
        // One file under both names would be written through either.
        const int saved = errno;
        const int back = TakeBack(szFrom, szTo);
        errno = saved;
        return back == 0 ? -1 : -2;
    }
    if (!NoSecondName(errno)) {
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

int VLIBCFileTakeIfSame(const char *szPath, const struct stat &st, const char *szDir, char *szTaken,
                        int cbTaken) {
    if (szPath == nullptr || szTaken == nullptr || cbTaken <= 0) {
        errno = EINVAL;
        return -1;
    }
    // A file that is not at the name, or not as it was, is left alone.
    struct stat now;
    if (lstat(szPath, &now) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (!SameFile(now, st)) {
        return 0;
    }
    const char *slash = strrchr(szPath, '/');
    const int n = szDir == nullptr
                      ? snprintf(szTaken, static_cast<size_t>(cbTaken), "%s%sXXXXXX", szPath,
                                 VLIBCFileTakenInfix)
                      : snprintf(szTaken, static_cast<size_t>(cbTaken), "%s/%s%sXXXXXX", szDir,
                                 slash != nullptr ? slash + 1 : szPath, VLIBCFileTakenInfix);
    if (n < 0 || n >= cbTaken) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = mkstemp(szTaken);
    if (fd < 0) {
        return -1;
    }
    close(fd);
    // The rename takes whatever stands at the name by now; what it took is
    // looked at afterwards, so no writer's file can slip in between. The
    // rename gives the file a new change time: device, inode and size tell it
    // here, and the caller keeps it open, so that its number stays its own.
    if (rename(szPath, szTaken) != 0) {
        const int saved = errno;
        unlink(szTaken);
        errno = saved;
        return -1;
    }
    struct stat took;
    if (lstat(szTaken, &took) == 0 && took.st_dev == st.st_dev && took.st_ino == st.st_ino &&
        took.st_size == st.st_size) {
        return 1;
    }
    return VLIBCFileTakenPutBack(szTaken, szPath) == 0 ? 0 : -2;
}

int VLIBCFileTakenPutBack(const char *szTaken, const char *szPath) {
    if (VLIBCFileRenameNoReplace(szTaken, szPath) == 0) {
        return 0;
    }
    // Gone already: another reader has taken it up.
    struct stat st;
    if (errno == ENOENT && lstat(szTaken, &st) != 0 && errno == ENOENT) {
        return 0;
    }
    if (errno != EEXIST) {
        return -1;
    }
    // A newer file has the name already, as its writer meant.
    return unlink(szTaken) == 0 || errno == ENOENT ? 0 : -1;
}

int VLIBCFileTakenNameLen(const char *szEntry) {
    if (szEntry == nullptr) {
        return -1;
    }
    const int len = static_cast<int>(strlen(szEntry));
    const int infix = static_cast<int>(sizeof(VLIBCFileTakenInfix) - 1);
    const int name = len - infix - kMkstempSuffix;
    if (name <= 0 || strncmp(szEntry + name, VLIBCFileTakenInfix, infix) != 0) {
        return -1;
    }
    for (int i = len - kMkstempSuffix; i < len; i++) {
        if (!isalnum(static_cast<unsigned char>(szEntry[i]))) {
            return -1;
        }
    }
    return name;
}
