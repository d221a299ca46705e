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

// Room for why a line was lost.
constexpr size_t kWhySize = 160;

// A status file of the run's own: root's regular file with no other name.
bool StatusFileOwn(const struct stat &st) {
    return VLIBCFileIsOwn(&st) == 1;
}

// What stands at a status file's path instead of one of the run's own.
const char *StatusFileKind(const struct stat &st) {
    if (S_ISLNK(st.st_mode)) {
        return "a link";
    }
    if (S_ISDIR(st.st_mode)) {
        return "a folder";
    }
    if (S_ISFIFO(st.st_mode)) {
        return "a FIFO";
    }
    if (!S_ISREG(st.st_mode)) {
        return "no regular file";
    }
    return st.st_nlink != 1 ? "a file with another name" : "a file of another user";
}

// What stands at the path and is no status file of its own goes, only while
// the path still holds what was judged (st): another writer may have put
// its own file there since. A folder with something in it and a file
// (another user's, or a second name) are moved aside whole, into a take's
// folder that is then handed to their owner; a link or a FIFO only loses
// its name. 0 gone; -1 not, *pblChanged set when the path holds something else
// by now, else szWhy says why.
int StatusFileClear(const char *szPath, const struct stat &st, bool *pblChanged, char *szWhy) {
    const char *kind = StatusFileKind(st);
    if (S_ISDIR(st.st_mode)) {
        // rmdir takes nothing but a folder, and an empty one only.
        if (rmdir(szPath) == 0) {
            return 0;
        }
        if (errno == ENOENT || errno == ENOTDIR) {
            *pblChanged = true;
            return -1;
        }
    }
    char taken[PATH_MAX];
    switch (VLIBCFileSetAside(szPath, &st, taken, sizeof(taken))) {
        case 1:
            break;
        case 2:
            UPDT_LOG("%s was %s: removed", szPath, kind);
            return 0;
        case -1:
            snprintf(szWhy, kWhySize, "%s stands there and cannot be moved aside: %s", kind,
                     strerror(errno));
            return -1;
        default:
            *pblChanged = true;
            return -1;
    }
    // The take's folder is root's, made for this take alone: its owner gets
    // it, and with it what was moved aside.
    char *slash = strrchr(taken, '/');
    *slash = '\0';
    if (lchown(taken, st.st_uid, st.st_gid) != 0) {
        UPDT_LOG("fail to hand %s to uid %u [%m]", taken, static_cast<unsigned>(st.st_uid));
    }
    *slash = '/';
    UPDT_LOG("%s was %s: moved aside to %s", szPath, kind, taken);
    return 0;
}

// The status file at the path, opened for writing: root's own regular file
// with no other name is taken as it is, anything else that stands there is
// cleared away and the file made afresh. -1 when it cannot be had;
// *pblChanged is then set when what stood at the path changed while it was
// looked at, so that a new attempt may succeed, else szWhy says why.
int StatusFileOpen(const char *szPath, bool *pblChanged, char *szWhy) {
    *pblChanged = false;
    int fd = open(szPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int openErr = errno;
    struct stat st;
    if (fd >= 0) {
        const bool judged = fstat(fd, &st) == 0;
        if (judged && StatusFileOwn(st)) {
            return fd;
        }
        const int lookErr = errno;
        close(fd);
        if (!judged) {
            snprintf(szWhy, kWhySize, "cannot be looked at: %s", strerror(lookErr));
            return -1;
        }
    } else if (openErr != ENOENT) {
        if (lstat(szPath, &st) != 0) {
            *pblChanged = errno == ENOENT;  // gone before it was looked at
            snprintf(szWhy, kWhySize, "cannot be looked at: %s", strerror(errno));
            return -1;
        }
        if (StatusFileOwn(st)) {
            // A file of its own that cannot be opened, unless it only came
            // in place of a link or a folder that the open met.
            *pblChanged = openErr == ELOOP || openErr == EISDIR;
            snprintf(szWhy, kWhySize, "cannot be opened: %s", strerror(openErr));
            return -1;
        }
    }
    if ((fd >= 0 || openErr != ENOENT) && StatusFileClear(szPath, st, pblChanged, szWhy) != 0) {
        return -1;
    }
    fd = open(szPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        *pblChanged = errno == EEXIST;  // made by someone else meanwhile
        snprintf(szWhy, kWhySize, "cannot be created: %s", strerror(errno));
    }
    return fd;
}

// The file of fd is the one at the path.
bool StatusFileAtPath(int fd, const char *szPath) {
    struct stat mine;
    struct stat now;
    return fstat(fd, &mine) == 0 && lstat(szPath, &now) == 0 && mine.st_dev == now.st_dev &&
           mine.st_ino == now.st_ino;
}

// A line of the run's result that the file at the path cannot take: it goes
// into a new file made exclusively beside it (never through a link) and
// renamed over the path. With fd, another process holds that file locked
// past the retries, and the rename is made only while the path still holds
// it: the lock holder keeps the old file, the interface's next read sees the
// new one. Without, what stands at the path kept changing through every
// attempt (a user's files renamed onto it): the rename takes it away in one
// step. 0, -2 when it cannot (szWhy says why); *pblGone set when the path
// holds another file than fd's by now.
int StatusFileReplace(int fd, const char *szPath, const char *szText, bool *pblGone, char *szWhy) {
    const char *cause =
        fd >= 0 ? "another process holds its lock" : "what stands at the path keeps changing";
    char szNew[PATH_MAX];
    const int cch = snprintf(szNew, sizeof(szNew), "%s.XXXXXX", szPath);
    if (cch < 0 || static_cast<size_t>(cch) >= sizeof(szNew)) {
        snprintf(szWhy, kWhySize, "%s; no name for a new file", cause);
        return -2;
    }
    const int fdNew = mkostemp(szNew, O_CLOEXEC);
    if (fdNew < 0) {
        snprintf(szWhy, kWhySize, "%s; no new file: %s", cause, strerror(errno));
        return -2;
    }
    const size_t cb = strlen(szText);
    bool ok = fchmod(fdNew, 0644) == 0;
    int err = errno;
    if (ok) {
        const ssize_t n = write(fdNew, szText, cb);
        ok = n == static_cast<ssize_t>(cb);
        // A short write sets no errno of its own.
        err = n < 0 ? errno : ENOSPC;
    }
    if (close(fdNew) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && fd >= 0 && !StatusFileAtPath(fd, szPath)) {
        unlink(szNew);
        *pblGone = true;
        return -2;
    }
    if (ok && rename(szNew, szPath) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(szNew);
        snprintf(szWhy, kWhySize, "%s; the new file failed: %s", cause, strerror(err));
        return -2;
    }
    UPDT_LOG("%s %s: a new file takes its place with \"%.64s\"", szPath,
             fd >= 0 ? "is locked by another process" : "keeps changing", szText);
    return 0;
}

// A line of the run's result that no new file can carry while another
// process holds the lock: it goes over the first bytes of the run's own file
// all the same (the lock is only advisory), where it needs no new room, in
// one write. 0, -3 when the write fails (szWhy, which says why the new file
// failed, says so too); *pblGone set when the file was taken from the path
// before the text was in.
int StatusFileWriteUnlocked(int fd, const char *szPath, const char *szText, bool *pblGone,
                            char *szWhy) {
    const size_t cb = strlen(szText);
    const ssize_t cbWritten = pwrite(fd, szText, cb, 0);
    if (cbWritten != static_cast<ssize_t>(cb)) {
        const size_t cchWhy = strlen(szWhy);
        snprintf(szWhy + cchWhy, kWhySize - cchWhy, "; the write failed: %s",
                 cbWritten < 0 ? strerror(errno) : "cut short");
        return -3;
    }
    *pblGone = !StatusFileAtPath(fd, szPath);
    if (!*pblGone) {
        UPDT_LOG("%s: \"%.64s\" goes into the locked file all the same: %s", szPath, szText, szWhy);
    }
    return 0;
}

// The text over the first bytes of the file, under its lock; the descriptor
// is closed. A line of the run's result whose lock cannot be had goes into a
// new file in its place, else over the old one all the same. 0, -1, -2 when
// the lock cannot be had, -3 when the write fails (szWhy says why);
// *pblGone set when the file was taken from the path before the text was in.
int StatusFileWrite(int fd, const char *szPath, const char *szText, int blWait, bool blResult,
                    bool *pblGone, char *szWhy) {
    *pblGone = false;
    FILE *fp = fdopen(fd, "r+");
    if (fp == nullptr) {
        snprintf(szWhy, kWhySize, "cannot be opened: %s", strerror(errno));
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
        int result = -2;
        if (!blResult) {
            snprintf(szWhy, kWhySize, "another process holds its lock");
        } else if (StatusFileReplace(fd, szPath, szText, pblGone, szWhy) == 0) {
            result = 0;
        } else if (!*pblGone) {
            result = StatusFileWriteUnlocked(fd, szPath, szText, pblGone, szWhy);
        }
        fclose(fp);
        return result;
    }
    int result = fputs(szText, fp) < 0 ? -3 : 0;
    // Flushed while the lock is held, so that a reader holding the lock
    // never sees half a line.
    if (fflush(fp) != 0) {
        result = -3;
    }
    if (result != 0) {
        snprintf(szWhy, kWhySize, "the write failed: %s", strerror(errno));
    }
    *pblGone = result == 0 && !StatusFileAtPath(fd, szPath);
    flock(fd, LOCK_UN);
    fclose(fp);
    return result;
}

// Lines lost in a row, by status file: the first of them is logged with
// why, the rest only counted until a line is written again.
struct StatusFileLosses {
    char path[64];
    int lost;
};
StatusFileLosses gStatusLosses[4];

StatusFileLosses *StatusLossesOf(const char *szPath, bool blAdd) {
    for (StatusFileLosses &l : gStatusLosses) {
        if (strcmp(l.path, szPath) == 0) {
            return &l;
        }
    }
    for (StatusFileLosses &l : gStatusLosses) {
        if (blAdd && l.path[0] == '\0' && strlen(szPath) < sizeof(l.path)) {
            memcpy(l.path, szPath, strlen(szPath) + 1);
            return &l;
        }
    }
    return nullptr;
}

void StatusFileReport(const char *szPath, const char *szText, int result, const char *szWhy) {
    StatusFileLosses *losses = StatusLossesOf(szPath, result != 0);
    if (result == 0) {
        if (losses != nullptr && losses->lost > 0) {
            UPDT_LOG("%s is written again: %d lines were lost", szPath, losses->lost);
            losses->lost = 0;
        }
        return;
    }
    // A path the table has no room for has every loss logged.
    if (losses == nullptr || losses->lost++ == 0) {
        UPDT_LOG("fail to write \"%.64s\" to %s, the line is lost: %s", szText, szPath, szWhy);
    }
}

int StatusFileWriteOnce(const char *szPath, const char *szText, int blWait, bool blResult,
                        char *szWhy) {
    // The status files live in world-writable /tmp: never write through a
    // link planted at the path, nor into anything but root's regular file
    // with no other name. The text goes over the first bytes of the file,
    // which is not truncated. A file taken from the path while it was
    // written (by another writer, or a cleaner) gets the text no reader
    // sees: it goes again into the file at the path.
    for (int attempt = 0; attempt < kStatusFileAttempts; attempt++) {
        bool changed = false;
        const int fd = StatusFileOpen(szPath, &changed, szWhy);
        if (fd < 0) {
            if (!changed) {
                return -1;
            }
            continue;
        }
        bool gone = false;
        const int result = StatusFileWrite(fd, szPath, szText, blWait, blResult, &gone, szWhy);
        if (!gone) {
            return result;
        }
    }
    // The run's result must not be left to whoever keeps taking the path.
    if (blResult) {
        bool gone = false;
        return StatusFileReplace(-1, szPath, szText, &gone, szWhy) == 0 ? 0 : -1;
    }
    snprintf(szWhy, kWhySize, "what stands at the path keeps changing");
    return -1;
}

void StatusLeftoverTell(const char *szLeftover, int err, void *) {
    if (err == 0) {
        UPDT_LOG("remove %s: an earlier run left it", szLeftover);
    } else {
        UPDT_LOG("fail to remove %s, which an earlier run left: %s", szLeftover, strerror(err));
    }
}

int StatusFileWriteReported(const char *szPath, const char *szText, int blWait, bool blResult) {
    char szWhy[kWhySize] = "";
    // The new files of runs killed before their rename would stay in "/tmp"
    // until the appliance restarts; they go before this run makes one.
    if (blResult && VLIBCFileLeftoversRemove(szPath, StatusLeftoverTell, nullptr) < 0) {
        UPDT_LOG("fail to look for what earlier runs left beside %s [%m]", szPath);
    }
    const int result = StatusFileWriteOnce(szPath, szText, blWait, blResult, szWhy);
    StatusFileReport(szPath, szText, result, szWhy);
    return result;
}

// The progress line as the interface reads it: the value capped at 100.
template <size_t N>
void ProgressText(char (&szText)[N], char stage, int value) {
    snprintf(szText, N, "%c:%d:      ", stage, value > 100 ? 100 : value);
}

}  // namespace

int UPDTWriteStatusFile(const char *szPath, const char *szText, int blWait) {
    return StatusFileWriteReported(szPath, szText, blWait, false);
}

int UPDTWriteStatusResult(const char *szPath, const char *szText) {
    return StatusFileWriteReported(szPath, szText, 1, true);
}

void UPDTSetProgress(char stage, int value) {
    char text[32];
    ProgressText(text, stage, value);
    UPDTWriteStatusFile(UpdateProgressFile, text, 1);
}

void UPDTSetProgressResult(char stage, int value) {
    char text[32];
    ProgressText(text, stage, value);
    UPDTWriteStatusResult(UpdateProgressFile, text);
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
