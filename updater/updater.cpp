// The run settings of the updater, its status files and the update log:
// the bottom layer, which every other part of the updater reports through.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "updater.h"

#define UPDT_SOURCE "updater"

char gVolume[32] = "/volume1";
char gPatchDir[256];
char gLang[8] = "enu";
char gSelfPath[1024];
int gGroupUpdate;
int gNetInstall;
int gSupportEmmcBoot;

namespace {

// Attempts at a status file whose path changes while it is opened or written.
constexpr int kStatusFileAttempts = 5;

// What stands at the path and is no status file of its own goes, only while
// the path still holds what was judged (st): another writer may have put
// its own file there since. 0 gone; -1 not, *pblChanged set when the path
// holds something else by now.
int StatusFileClear(const char *szPath, const struct stat &st, bool *pblChanged) {
    if (S_ISDIR(st.st_mode)) {
        // rmdir takes nothing but a folder, and an empty one only.
        if (rmdir(szPath) == 0) {
            return 0;
        }
        *pblChanged = errno == ENOENT || errno == ENOTDIR;
        return -1;
    }
    char taken[PATH_MAX];
    switch (VLIBCFileTakeIfSame(szPath, st, nullptr, taken, sizeof(taken))) {
        case 1:
            // The path is free whatever becomes of the take.
            (void)VLIBCFileTakenRelease(taken, nullptr);
            return 0;
        case -1:
            return -1;
        default:
            *pblChanged = true;
            return -1;
    }
}

// The status file at the path, opened for writing: a regular file with no
// other name is taken as it is, anything else that stands there is removed
// and the file made afresh. -1 when it cannot be had; *pblChanged is then set
// when what stood at the path changed while it was looked at, so that a new
// attempt may succeed.
int StatusFileOpen(const char *szPath, bool *pblChanged) {
    auto own = [](const struct stat &st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; };
    *pblChanged = false;
    int fd = open(szPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int openErr = errno;
    struct stat st;
    if (fd >= 0 ? fstat(fd, &st) != 0 || !own(st) : openErr != ENOENT) {
        if (fd >= 0) {
            close(fd);
        } else if (lstat(szPath, &st) != 0) {
            *pblChanged = errno == ENOENT;  // gone before it was looked at
            return -1;
        } else if (own(st)) {
            // A file of its own that cannot be opened, unless it only came
            // in place of a link or a folder that the open met.
            *pblChanged = openErr == ELOOP || openErr == EISDIR;
            return -1;
        }
        if (StatusFileClear(szPath, st, pblChanged) != 0) {
            return -1;
        }
    } else if (fd >= 0) {
        return fd;
    }
    fd = open(szPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    *pblChanged = fd < 0 && errno == EEXIST;  // made by someone else meanwhile
    return fd;
}

// The file of fd is the one at the path.
bool StatusFileAtPath(int fd, const char *szPath) {
    struct stat mine;
    struct stat now;
    return fstat(fd, &mine) == 0 && lstat(szPath, &now) == 0 && mine.st_dev == now.st_dev &&
           mine.st_ino == now.st_ino;
}

// The text over the first bytes of the file, under its lock; the descriptor
// is closed. 0, -1, -2 when the lock cannot be had, -3 when the write fails;
// *pblGone set when the file was taken from the path before the text was in.
int StatusFileWrite(int fd, const char *szPath, const char *szText, int blWait, bool *pblGone) {
    *pblGone = false;
    FILE *fp = fdopen(fd, "r+");
    if (fp == nullptr) {
        close(fd);
        return -1;
    }
    bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    for (int retry = 0; !locked && blWait && retry < 20; retry++) {
        locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked) {
            usleep(337);
        }
    }
    if (!locked) {
        fclose(fp);
        return -2;
    }
    int result = fputs(szText, fp) < 0 ? -3 : 0;
    // Flushed while the lock is held, so that a reader holding the lock
    // never sees half a line.
    if (fflush(fp) != 0) {
        result = -3;
    }
    *pblGone = result == 0 && !StatusFileAtPath(fd, szPath);
    flock(fd, LOCK_UN);
    fclose(fp);
    return result;
}

}  // namespace

int UPDTWriteStatusFile(const char *szPath, const char *szText, int blWait) {
    // The status files live in world-writable /tmp: never write through a
    // link planted at the path, nor into anything but a regular file with
    // no other name. The text goes over the first bytes of the file, which
    // is not truncated. A file taken from the path while it was written (by
    // another writer, or a cleaner) gets the text no reader sees: it goes
    // again into the file at the path.
    for (int attempt = 0; attempt < kStatusFileAttempts; attempt++) {
        bool changed = false;
        const int fd = StatusFileOpen(szPath, &changed);
        if (fd < 0) {
            if (!changed) {
                return -1;
            }
            continue;
        }
        bool gone = false;
        const int result = StatusFileWrite(fd, szPath, szText, blWait, &gone);
        if (!gone) {
            return result;
        }
    }
    return -1;
}

void UPDTSetProgress(char stage, int value) {
    if (value > 100) {
        value = 100;
    }
    char text[32];
    snprintf(text, sizeof(text), "%c:%d:      ", stage, value);
    UPDTWriteStatusFile(UpdateProgressFile, text, 1);
}

int UPDTSetMessage(const char *szKey, const char *szValue) {
    char text[1024];
    snprintf(text, sizeof(text), "%s=\"%s\"", szKey, szValue);
    return UPDTWriteStatusFile(UpdateMessageFile, text, 1);
}

void UPDTLogWrite(const char *szMsg) {
    if (szMsg == nullptr) {
        return;
    }
    size_t cb = strlen(szMsg) + 24;
    char *line = static_cast<char *>(malloc(cb));
    if (line == nullptr) {
        return;
    }
    char stamp[64] = {};
    time_t now = time(nullptr);
    struct tm tmNow;
    if (localtime_r(&now, &tmNow) != nullptr) {
        strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tmNow);
    }
    snprintf(line, cb, "%s\t%s", stamp, szMsg);
    VLIBCErrorLogSet(UpdateLogFile, line);
    free(line);
}

void UPDTSetExtraMsg(const char *szAdvice) {
    if (VLIBCFileSetKeyValue(UpdateMessageFile, "extramsg", szAdvice, "%s=\"%s\"\n") < 0) {
        UPDT_LOG_ERR_RECORD("Failed to VLIBCFileSetKeyValue");
    }
}
