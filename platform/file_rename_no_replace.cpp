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
constexpr int kMkstempSuffix = 6;  // the "XXXXXX" of mkstemp and mkdtemp
// Takes whose fresh folder a take-up removed before the file came in.
constexpr int kTakeAttempts = 3;

// The file of st at the name, unchanged since st was taken: a newer file
// that was given the same inode number has another change time.
bool SameFile(const struct stat &now, const struct stat &st) {
    return now.st_dev == st.st_dev && now.st_ino == st.st_ino && now.st_size == st.st_size &&
           now.st_ctim.tv_sec == st.st_ctim.tv_sec && now.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
}

// The six characters of mkstemp or mkdtemp, and nothing after them.
bool TakenSuffixIs(const char *s) {
    for (int i = 0; i < kMkstempSuffix; i++) {
        if (!isalnum(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return s[kMkstempSuffix] == '\0';
}

// The folder of a take goes once its file has left it; errno is kept.
void TakenFolderRemove(const char *szTaken) {
    const char *slash = strrchr(szTaken, '/');
    if (slash == nullptr) {
        return;
    }
    char folder[PATH_MAX];
    const int n =
        snprintf(folder, sizeof(folder), "%.*s", static_cast<int>(slash - szTaken), szTaken);
    if (n < 0 || n >= static_cast<int>(sizeof(folder))) {
        return;
    }
    const char *name = strrchr(folder, '/');
    if (VLIBCFileTakenFolderIs(name != nullptr ? name + 1 : folder) == 1) {
        const int saved = errno;
        rmdir(folder);
        errno = saved;
    }
}

// Answers of link for a file system, or a file, that takes no second name.
bool NoSecondName(int err) {
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK;
}

// The first name of a file that has its second one by now goes only while it
// still holds that file: a writer may have renamed its own file to it since.
// 0 gone; 1 another file holds it, which stays (EBUSY); -1 it cannot go.
int FirstNameRemove(const char *szFrom, const struct stat &linked) {
    char taken[PATH_MAX];
    switch (VLIBCFileTakeIfSame(szFrom, linked, nullptr, taken, sizeof(taken))) {
        case 1:
            return VLIBCFileTakenRelease(taken, nullptr) == 0 ? 0 : -1;
        case -1:
            return -1;
        default: {
            // A first name gone meanwhile leaves the file at the new one only.
            struct stat st;
            if (lstat(szFrom, &st) != 0 && errno == ENOENT) {
                return 0;
            }
            errno = EBUSY;
            return 1;
        }
    }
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
            return VLIBCFileTakenRelease(taken, nullptr) == 0 ? 0 : -1;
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
        struct stat linked;
        const int gone = lstat(szTo, &linked) == 0 ? FirstNameRemove(szFrom, linked) : -1;
        if (gone >= 0) {
            return gone == 0 ? 0 : -2;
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
    const char *slash = strrchr(szPath, '/');
    const char *name = slash != nullptr ? slash + 1 : szPath;
    if (*name == '\0') {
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
    // The take's folder has a short name of its own and the file keeps its
    // name in it: whatever name the file has, its take fits.
    const size_t cb = static_cast<size_t>(cbTaken);
    const int n =
        szDir != nullptr   ? snprintf(szTaken, cb, "%s/%sXXXXXX", szDir, VLIBCFileTakenInfix)
        : slash != nullptr ? snprintf(szTaken, cb, "%.*s/%sXXXXXX",
                                      static_cast<int>(slash - szPath), szPath, VLIBCFileTakenInfix)
                           : snprintf(szTaken, cb, "%sXXXXXX", VLIBCFileTakenInfix);
    if (n < 0 || static_cast<size_t>(n) + 1 + strlen(name) >= cb) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The rename takes whatever stands at the name by now; what it took is
    // looked at afterwards, so no writer's file can slip in between. The
    // rename gives the file a new change time: device, inode and size tell it
    // here, and the caller keeps it open, so that its number stays its own.
    // A take-up may remove the fresh folder while it is still empty: a new
    // one is made then.
    for (int attempt = 0;; attempt++) {
        memcpy(szTaken + n - kMkstempSuffix, "XXXXXX", kMkstempSuffix);
        szTaken[n] = '\0';
        if (mkdtemp(szTaken) == nullptr) {
            return -1;
        }
        snprintf(szTaken + n, cb - static_cast<size_t>(n), "/%s", name);
        if (rename(szPath, szTaken) == 0) {
            break;
        }
        const int saved = errno;
        TakenFolderRemove(szTaken);
        // Gone since the look: the name holds no file.
        if (saved == ENOENT && lstat(szPath, &now) != 0 && errno == ENOENT) {
            return 0;
        }
        errno = saved;
        if (saved != ENOENT || attempt + 1 >= kTakeAttempts) {
            return -1;
        }
    }
    struct stat took;
    if (lstat(szTaken, &took) == 0 && took.st_dev == st.st_dev && took.st_ino == st.st_ino &&
        took.st_size == st.st_size) {
        return 1;
    }
    return VLIBCFileTakenPutBack(szTaken, szPath) == 0 ? 0 : -2;
}

int VLIBCFileTakenPutBack(const char *szTaken, const char *szPath) {
    if (VLIBCFileRenameNoReplace(szTaken, szPath) != 0) {
        // Gone already: another reader has taken it up.
        struct stat st;
        const bool gone = errno == ENOENT && lstat(szTaken, &st) != 0 && errno == ENOENT;
        // A newer file has the name already, as its writer meant.
        if (!gone && (errno != EEXIST || (unlink(szTaken) != 0 && errno != ENOENT))) {
            return -1;
        }
    }
    TakenFolderRemove(szTaken);
    return 0;
}

int VLIBCFileTakenRelease(const char *szTaken, const char *szTo) {
    if (szTaken == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if ((szTo != nullptr ? rename(szTaken, szTo) : unlink(szTaken)) != 0) {
        return -1;
    }
    TakenFolderRemove(szTaken);
    return 0;
}

int VLIBCFileTakenFolderIs(const char *szEntry) {
    const size_t infix = sizeof(VLIBCFileTakenInfix) - 1;
    return szEntry != nullptr && strncmp(szEntry, VLIBCFileTakenInfix, infix) == 0 &&
                   TakenSuffixIs(szEntry + infix)
               ? 1
               : 0;
}

int VLIBCFileTakenNameLen(const char *szEntry) {
    if (szEntry == nullptr) {
        return -1;
    }
    const int len = static_cast<int>(strlen(szEntry));
    const int infix = static_cast<int>(sizeof(VLIBCFileTakenInfix) - 1);
    const int name = len - infix - kMkstempSuffix;
    if (name <= 0 || strncmp(szEntry + name, VLIBCFileTakenInfix, infix) != 0 ||
        !TakenSuffixIs(szEntry + len - kMkstempSuffix)) {
        return -1;
    }
    return name;
}
