// Opening a file that may lie in a folder others write (/tmp, a volume), and
// moving aside what stands at such a path and is no file to use.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform_file.h"

namespace {

// The status of what stands at the path: not followed in a shared folder,
// where a link is what a user planted.
int StatAt(const char *szPath, bool shared, struct stat *pSt) {
    return shared ? lstat(szPath, pSt) : stat(szPath, pSt);
}

// 0 when st may be used as the file; else the errno that tells why not.
int Judge(const struct stat &st, bool shared, int blOwn) {
    if (S_ISDIR(st.st_mode)) {
        return EISDIR;
    }
    if (!S_ISREG(st.st_mode)) {
        return EINVAL;
    }
    if (blOwn && shared && VLIBCFileIsOwn(&st) != 1) {
        return EPERM;
    }
    return 0;
}
}  // namespace

int VLIBCFileFolderIsShared(const char *szPath) {
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const char *slash = strrchr(szPath, '/');
    char dir[PATH_MAX];
    int n = slash == nullptr ? snprintf(dir, sizeof(dir), ".")
            : slash == szPath
                ? snprintf(dir, sizeof(dir), "/")
                : snprintf(dir, sizeof(dir), "%.*s", static_cast<int>(slash - szPath), szPath);
    if (n < 0 || n >= static_cast<int>(sizeof(dir))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st;
    if (stat(dir, &st) != 0) {
        return -1;
    }
    const uid_t me = geteuid();
    const bool othersWrite =
        (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
    return othersWrite || (st.st_uid != 0 && st.st_uid != me) ? 1 : 0;
}

int VLIBCFileIsOwn(const struct stat *pSt) {
    if (pSt == nullptr) {
        return 0;
    }
    // A second name could be a user's of a file that is not theirs.
    return S_ISREG(pSt->st_mode) && pSt->st_nlink == 1 &&
                   (pSt->st_uid == 0 || pSt->st_uid == geteuid())
               ? 1
               : 0;
}

int VLIBCFileOpenRegular(const char *szPath, int blOwn, struct stat *pSt) {
    struct stat local;
    struct stat *st = pSt != nullptr ? pSt : &local;
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A folder that cannot be looked at is taken as one that others write.
    const bool shared = VLIBCFileFolderIsShared(szPath) != 0;
    // Judged before it is opened: a FIFO or a device is never opened at all.
    if (StatAt(szPath, shared, st) != 0) {
        return -1;
    }
    if (const int why = Judge(*st, shared, blOwn); why != 0) {
        errno = why;
        return -1;
    }
    const int fd =
        open(szPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0));
    if (fd < 0) {
        if (errno == ELOOP && shared) {
            // A link took the file's place since the look.
            (void)lstat(szPath, st);
            errno = EINVAL;
        }
        return -1;
    }
    // What was opened is judged once more: something else may have taken
    // the name in between.
    int why = fstat(fd, st) != 0 ? errno : Judge(*st, shared, blOwn);
    const int fl = why == 0 ? fcntl(fd, F_GETFL) : -1;
    if (why == 0 && (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)) {
        why = errno;
    }
    if (why != 0) {
        close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

int VLIBCFileSetAside(const char *szPath, const struct stat *pSt, char *szAside, int cbAside) {
    if (szPath == nullptr || pSt == nullptr || szAside == nullptr || cbAside <= 0) {
        errno = EINVAL;
        return -1;
    }
    szAside[0] = '\0';
    switch (VLIBCFileTakeIfSame(szPath, *pSt, nullptr, szAside, cbAside)) {
        case 1:
            break;
        case 0:
            szAside[0] = '\0';
            return 0;
        default:
            return -1;
    }
    // A link, a FIFO, a socket or a device node holds nothing of its own: it
    // goes. A file or a folder, which may hold someone's data, stays aside.
    if (!S_ISREG(pSt->st_mode) && !S_ISDIR(pSt->st_mode) &&
        VLIBCFileTakenRelease(szAside, nullptr) == 0) {
        szAside[0] = '\0';
        return 2;
    }
    return 1;
}

FILE *VLIBCFileOpenRegularStream(const char *szPath, int blOwn) {
    const int fd = VLIBCFileOpenRegular(szPath, blOwn, nullptr);
    if (fd < 0) {
        return nullptr;
    }
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return fp;
}
