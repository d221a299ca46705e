// Staging of the new root file system on the volume: the root archive
// decompressed (or moved) beside the package's companions, with a checksum
// line for the archive; and the removal of the staged files.
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "updater.h"
#include "updater_codes.h"
#include "updater_exec.h"
#include "updater_path.h"
#include "updater_stages.h"
#include "updater_version.h"

#define UPDT_SOURCE "updater"

namespace {

constexpr size_t kCmdBytes = 4096;

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

struct FileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};

// A stream of VLIBCProcPopen, closed (and its child reaped) with the
// library's close unless the caller closed it already.
struct ProcStream {
    FILE *fp = nullptr;
    ~ProcStream() {
        if (fp != nullptr) {
            VLIBCProcPclose(fp);
        }
    }
    int Close() {
        int status = VLIBCProcPclose(fp);
        fp = nullptr;
        return status;
    }
};

// Returns to the remembered directory when the writer ends on a failure.
struct CwdReturn {
    const char *szDir = nullptr;
    ~CwdReturn() {
        if (szDir != nullptr && chdir(szDir) != 0) {
            UPDT_LOG("Failed to chdir back to %s [%m]", szDir);
        }
    }
};

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// a + b, held at INT64_MAX or INT64_MIN instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return a > 0 ? INT64_MAX : INT64_MIN;
    }
    return sum;
}

// Removes a staged entry: "rm -rf" for a directory, unlink otherwise. true
// when it is gone.
bool RemoveStagedEntry(const char *szPath, bool blDirectory) {
    if (blDirectory) {
        if (VLIBCExec("/bin/rm", "-rf", szPath, nullptr, nullptr) != 0) {
            UPDT_LOG("remove %s fail [%m]", szPath);
            return false;
        }
    } else if (unlink(szPath) != 0 && errno != ENOENT) {
        UPDT_LOG("unlink %s fail [%m]", szPath);
        return false;
    }
    return true;
}

// The two directories lie on one file system.
bool OnOneFileSystem(const char *szA, const char *szB) {
    struct stat a;
    struct stat b;
    return stat(szA, &a) == 0 && stat(szB, &b) == 0 && a.st_dev == b.st_dev;
}

// A file system written to its device: false (logged) when it could not be.
bool SyncFileSystemOf(const char *szPath) {
    if (!UPDTSyncFileSystem(szPath)) {
        UPDT_LOG("Failed to sync %s [%m]", szPath);
        return false;
    }
    return true;
}

// "/bin/mv -f from/name to/name" through the command runner: true when it
// succeeded. szCmd receives the command line for the log. Between two file
// systems mv copies and then removes the source with nothing written out
// between, so that a power cut can find the entry on neither: there the
// copy reaches the device first and only then does the source go. With
// blWholeName the copy takes the name in one step (a name of its own
// beside it first), for a place where whatever stands at the name counts
// as whole.
bool MoveEntry(const char *szFromDir, const char *szFromName, const char *szToDir,
               const char *szToName, char (&szCmd)[kCmdBytes], bool blWholeName = false) {
    if (OnOneFileSystem(szFromDir, szToDir)) {
        return UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/mv -f %s/%s %s/%s", szFromDir,
                                 szFromName, szToDir, szToName) == 0 &&
               UPDTExecute(szCmd) == 0;
    }
    char szFrom[4096];
    char szTo[4096];
    char szCopy[4096];
    if (!UPDTJoinPath(szFrom, szFromDir, szFromName) || !UPDTJoinPath(szTo, szToDir, szToName) ||
        !UPDTFormatPath(szCopy, sizeof(szCopy), "%s%s", szTo,
                        blWholeName ? StagedCopySuffix : "")) {
        szCmd[0] = '\0';
        return false;
    }
    struct stat st;
    const bool directory = lstat(szFrom, &st) == 0 && S_ISDIR(st.st_mode);
    // What a copy that was cut off left under the name of its own.
    if (blWholeName && UPDTPathExists(szCopy) && !RemoveStagedEntry(szCopy, true)) {
        return false;
    }
    if (UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/cp -afT %s %s", szFrom, szCopy) != 0 ||
        UPDTExecute(szCmd) != 0 || !SyncFileSystemOf(szToDir)) {
        return false;
    }
    if (blWholeName && (rename(szCopy, szTo) != 0 || !SyncFileSystemOf(szToDir))) {
        UPDT_LOG("failed to put %s in place [%m]", szTo);
        return false;
    }
    return RemoveStagedEntry(szFrom, directory);
}

// The decompression, in the child: exits with 0 when the command succeeded.
[[noreturn]] void DecompressInChild(const char *szArchive, const char *szStaged) {
    char szCmd[kCmdBytes];
    if (UPDTFormatCommand(szCmd, sizeof(szCmd), "/usr/bin/xz -cd %s > %s", szArchive, szStaged) !=
        0) {
        UPDT_LOG("UPDTExecute(%s) fail.", szArchive);
        _exit(1);
    }
    if (UPDTExecute(szCmd) != 0) {
        UPDT_LOG("UPDTExecute(%s) fail.", szCmd);
        _exit(1);
    }
    _exit(0);
}

// A descriptor that becomes readable when the child ends, or -1.
int PidFdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Waits up to a second, waking at once when the child ends.
void WaitASecond(int pidfd) {
    if (pidfd >= 0) {
        struct pollfd p = {pidfd, POLLIN, 0};
        if (poll(&p, 1, 1000) >= 0) {
            return;
        }
    }
    sleep(1);
}

bool AsidePaths(const char *szName, char (&szPath)[4096], char (&szAside)[4096]) {
    return UPDTJoinPath(szPath, gVolume, szName) &&
           UPDTFormatPath(szAside, sizeof(szAside), "%s%s", szPath, StagedAsideSuffix);
}

// Whether anything stands set aside.
bool AnyAside() {
    for (const StagedEntry &e : StagedEntries) {
        char szPath[4096];
        char szAside[4096];
        if (AsidePaths(e.name, szPath, szAside) && UPDTPathExists(szAside)) {
            return true;
        }
    }
    return false;
}

// The name field of a checksum file's first line, "" when there is none.
std::string NamedInChecksum(const char *szChecksum) {
    std::unique_ptr<FILE, FileCloser> fp(fopen(szChecksum, "re"));
    char szLine[512];
    char szName[256];
    if (!fp || fgets(szLine, sizeof(szLine), fp.get()) == nullptr ||
        sscanf(szLine, "%*s %*s %255s", szName) != 1) {
        return "";
    }
    return szName;
}

// One of the archive's files (StagedArchiveFiles).
bool IsArchiveFile(const char *szName) {
    for (const char *name : StagedArchiveFiles) {
        if (strcmp(name, szName) == 0) {
            return true;
        }
    }
    return false;
}

// Puts what is set aside back under its names, the checksum file last
// (a companion's only where nothing took its name; else the copy set aside
// is stale). blDropOthers: an archive name with nothing set aside that the
// set-aside checksum file does not name is what a stage that was cut off
// was making: removed.
void PutBackAside(bool blDropOthers) {
    char szChecksum[4096];
    char szChecksumAside[4096];
    if (!AsidePaths(StagedChecksumFile, szChecksum, szChecksumAside)) {
        return;
    }
    const std::string named = NamedInChecksum(szChecksumAside);
    for (const StagedEntry &e : StagedEntries) {
        char szPath[4096];
        char szAside[4096];
        const bool archive = IsArchiveFile(e.name);
        if (strcmp(e.name, StagedChecksumFile) == 0 || !AsidePaths(e.name, szPath, szAside)) {
            continue;
        }
        if (UPDTPathExists(szAside)) {
            if (!archive && UPDTPathExists(szPath)) {
                RemoveStagedEntry(szAside, e.directory);
            } else if (rename(szAside, szPath) != 0) {
                UPDT_LOG("failed to put %s back [%m]", szPath);
            }
        } else if (blDropOthers && archive && named != e.name && UPDTPathExists(szPath) &&
                   unlink(szPath) != 0) {
            UPDT_LOG("unlink %s fail [%m]", szPath);
        }
    }
    if (UPDTPathExists(szChecksumAside) && rename(szChecksumAside, szChecksum) != 0) {
        UPDT_LOG("failed to put %s back [%m]", szChecksum);
    }
}

// An earlier run's archive and checksum file are renamed aside rather than
// overwritten, so a stage that fails can give them back; a set-aside file
// is never replaced. false (logged, everything put back) when one cannot be.
bool SetAside() {
    for (const char *name : StagedArchiveFiles) {
        char szPath[4096];
        char szAside[4096];
        if (!AsidePaths(name, szPath, szAside)) {
            UPDT_LOG("Path %s/%s is too long", gVolume, name);
        } else if (!UPDTPathExists(szPath)) {
            continue;
        } else if (UPDTPathExists(szAside)) {
            errno = EEXIST;
            UPDT_LOG("failed to set %s aside [%m]", szPath);
        } else if (rename(szPath, szAside) == 0) {
            continue;
        } else {
            UPDT_LOG("failed to set %s aside [%m]", szPath);
        }
        PutBackAside(false);
        return false;
    }
    return true;
}

// Drops what is set aside, once what took its place is on the device.
void DropAside() {
    for (const StagedEntry &e : StagedEntries) {
        char szPath[4096];
        char szAside[4096];
        if (AsidePaths(e.name, szPath, szAside) && UPDTPathExists(szAside)) {
            RemoveStagedEntry(szAside, e.directory);
        }
    }
}

// The volume synced: false (logged) when it could not be.
bool SyncVolume() {
    return SyncFileSystemOf(gVolume);
}

// The staged archive and its checksum file in gVolume verify.
bool StagedArchiveVerifies() {
    char szChecksum[4096];
    return UPDTJoinPath(szChecksum, gVolume, StagedChecksumFile) && UPDTPathExists(szChecksum) &&
           KESTChecksumVerify(gVolume) == 0;
}

// The staged checksum file of the moved archive from the package's line of
// its root archive: true when written and the archive verifies against it,
// else nothing of it stays.
bool CompleteMovedArchive() {
    char szChecksum[4096];
    char szLines[4096];
    if (!UPDTJoinPath(szChecksum, gVolume, StagedChecksumFile) ||
        !UPDTJoinPath(szLines, gPatchDir, ChecksumFileName)) {
        return false;
    }
    bool written = false;
    if (FILE *fp = fopen(szChecksum, "w")) {
        written =
            UPDTSelectChecksumLines(szLines, PatchRootArchive, StagedRootTarGz, fileno(fp)) > 0 &&
            fsync(fileno(fp)) == 0;
        written = fclose(fp) == 0 && written;
    }
    if (written && KESTChecksumVerify(gVolume) == 0) {
        return true;
    }
    unlink(szChecksum);
    return false;
}

// A staged archive stands in gVolume.
bool StagedArchivePresent() {
    for (const char *name : {StagedRootTar, StagedRootTarGz}) {
        char szPath[4096];
        if (UPDTJoinPath(szPath, gVolume, name) && UPDTPathExists(szPath)) {
            return true;
        }
    }
    return false;
}

// Moves a companion of the package beside the staged archive. An earlier
// run's of the same name is set aside until the run has nothing left to
// roll back (mv would also put a directory inside an earlier one of the
// same name, where nothing looks for it). A failure is only logged.
void MoveCompanion(const StagedCompanion &c) {
    char szSource[4096];
    if (!UPDTJoinPath(szSource, gPatchDir, c.source) || access(szSource, F_OK) != 0) {
        return;
    }
    char szDest[4096];
    char szAside[4096];
    struct stat st;
    bool ok = AsidePaths(c.staged, szDest, szAside);
    bool setAside = false;
    if (ok && lstat(szDest, &st) == 0) {
        if (UPDTPathExists(szAside)) {
            errno = EEXIST;
            ok = false;
        } else {
            ok = setAside = rename(szDest, szAside) == 0;
        }
        if (!ok) {
            UPDT_LOG("failed to set %s aside [%m]", szDest);
        }
    }
    char szCmd[kCmdBytes];
    if (ok && MoveEntry(gPatchDir, c.source, gVolume, c.staged, szCmd)) {
        return;
    }
    UPDT_LOG("mv %s to %s/%s fail.", c.source, gVolume, c.staged);
    if (setAside) {
        if (lstat(szDest, &st) == 0) {
            RemoveStagedEntry(szDest, S_ISDIR(st.st_mode));
        }
        if (rename(szAside, szDest) != 0) {
            UPDT_LOG("failed to put %s back [%m]", szDest);
        }
    }
}

}  // namespace

int UPDTStageChooseDecompress(const PatchVersionInfo *pPatch, int blNoSpaceTest) {
    if (blNoSpaceTest) {
        return 1;
    }
    int64_t need = 0;
    if (pPatch != nullptr) {
        need = SaturatingAdd(
            SaturatingAdd(pPatch->extractsize, pPatch->packageextractsize),
            SaturatingAdd(pPatch->indexdbextractsize, pPatch->kesthdpackimgextractsize));
    }
    if (need < 1) {
        UPDT_LOG("Bad parameters %lld", static_cast<long long>(need));
        return 0;
    }
    struct statfs st;
    if (statfs(gVolume, &st) != 0) {
        UPDT_LOG("Failed to statfs %s [%m]", gVolume);
        return 0;
    }
    uint64_t avail = (static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize)) >> 10;
    uint64_t require = static_cast<uint64_t>(need) + STAGE_SPACE_MARGIN_KB;
    if (avail > require - 1) {
        return 1;
    }
    UPDT_LOG("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(require),
             static_cast<unsigned long long>(avail));
    return 0;
}

int UPDTStageProgress(int64_t cbWritten, int64_t extractsizeKB) {
    if (extractsizeKB <= 0) {
        return 0;
    }
    // Signed 64-bit divisions, the quotient cut to an int, then 70 percent.
    int64_t share = (cbWritten / 1024 * 100) / extractsizeKB;
    return static_cast<int>(static_cast<double>(static_cast<int>(share)) * 0.7);
}

int UPDTStageWatchChild(pid_t pid, const char *szStaged, int64_t extractsizeKB) {
    // The descriptor becomes readable when the child ends, so the watch
    // does not sleep out the rest of a second after it.
    FdCloser pidfd{PidFdOpen(pid)};
    // The archive is written out while it grows, so that the sync that
    // makes it durable at the end has little left to do.
    FdCloser staged;
    int64_t size = 0;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            UPDT_LOG("failed to wait for the decompression [%m]");
            return -1;
        }
        if (r == pid) {
            if (WIFEXITED(status)) {
                return WEXITSTATUS(status) == 0 ? 0 : -1;
            }
            if (WIFSIGNALED(status)) {
                UPDT_LOG("the decompression was ended by signal %d", WTERMSIG(status));
                return -1;
            }
            continue;
        }
        struct stat st;
        if (stat(szStaged, &st) == 0) {
            size = st.st_size;
        } else if (errno != ENOENT) {
            UPDT_LOG("failed to stat %s, err=%m", szStaged);
        }
        UPDTSetProgress(UPDATE_STAGE_STAGING, UPDTStageProgress(size, extractsizeKB));
        if (staged.fd < 0) {
            staged.fd = open(szStaged, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }
        if (staged.fd >= 0) {
            sync_file_range(staged.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
        WaitASecond(pidfd.fd);
    }
}

int UPDTWriteStagedChecksum(const char *szPath) {
    if (szPath == nullptr) {
        return 0;
    }
    std::unique_ptr<char, FreeDeleter> cwd(getcwd(nullptr, 0));
    if (!cwd) {
        UPDT_LOG("Failed to getcwd [%m]");
        return 0;
    }
    char szDir[256];
    char szName[256];
    {
        std::unique_ptr<char, FreeDeleter> forDir(strdup(szPath));
        std::unique_ptr<char, FreeDeleter> forName(strdup(szPath));
        if (!forDir || !forName) {
            UPDT_LOG("Failed to strdup [%m]");
            return 0;
        }
        if (!UPDTFormatPath(szDir, sizeof(szDir), "%s", dirname(forDir.get())) ||
            !UPDTFormatPath(szName, sizeof(szName), "%s", basename(forName.get()))) {
            UPDT_LOG("Path %s is too long", szPath);
            return 0;
        }
    }
    if (chdir(szDir) != 0) {
        UPDT_LOG("Failed to chdir [%m]");
        return 0;
    }
    CwdReturn back{cwd.get()};
    if (!VLIBCFileIsRegular(szPath)) {
        UPDT_LOG("%s not exists!", szPath);
        return 0;
    }
    ProcStream cksum{VLIBCProcPopen(ChecksumProgram, "r", "-o", "3", szName,
                                    static_cast<const char *>(nullptr))};
    if (cksum.fp == nullptr) {
        UPDT_LOG("cksum popen failed!");
        return 0;
    }
    // The last line is the one of the file.
    std::unique_ptr<char, FreeDeleter> line;
    {
        char *buf = nullptr;
        size_t cb = 0;
        ssize_t n;
        while ((n = getdelim(&buf, &cb, '\n', cksum.fp)) > 0) {
            if (buf[n - 1] == '\n') {
                buf[n - 1] = '\0';
            }
            line.reset(strdup(buf));
            if (!line) {
                break;
            }
        }
        free(buf);
    }
    int status = cksum.Close();
    if (!line || line.get()[0] == '\0') {
        UPDT_LOG("cksum gave no line for %s", szPath);
        return 0;
    }
    if (status != 0) {
        UPDT_LOG("cksum failed for %s, status %d", szPath, status);
        return 0;
    }
    long mark = -1;
    long sum = 0;
    long size = 0;
    if (KESTChecksumFileSample(szPath, &mark, &sum, &size) != 0) {
        UPDT_LOG("Failed to calculate checksum of %s", szPath);
        return 0;
    }
    char szChecksum[512];
    if (!UPDTJoinPath(szChecksum, szDir, StagedChecksumFile)) {
        UPDT_LOG("Path %s is too long", szDir);
        return 0;
    }
    std::unique_ptr<FILE, FileCloser> fp(fopen(szChecksum, "w"));
    if (!fp) {
        UPDT_LOG("Failed to open file %s", szChecksum);
        return 0;
    }
    char szLine[256];
    if (!UPDTFormatPath(szLine, sizeof(szLine), "%s %ld %ld\n", line.get(), mark + size, sum)) {
        UPDT_LOG("Path %s is too long", line.get());
        return 0;
    }
    size_t cbLine = strlen(szLine);
    if (fwrite(szLine, 1, cbLine, fp.get()) != cbLine) {
        UPDT_LOG("writing unequal bytes to file");
        return 0;
    }
    // On the device before anything relies on it.
    if (fflush(fp.get()) != 0 || fsync(fileno(fp.get())) != 0 || fclose(fp.release()) != 0) {
        UPDT_LOG("Failed to close file %s [%m]", szChecksum);
        return 0;
    }
    back.szDir = nullptr;
    if (chdir(cwd.get()) != 0) {
        UPDT_LOG("Failed to chdir back to %s [%m]", cwd.get());
        return 0;
    }
    UPDT_LOG("checksum of %s is written", szPath);
    return 1;
}

StagedFileSet UPDTStagedFilesPresent(void) {
    StagedFileSet set = {};
    for (int i = 0; i < STAGED_UPGRADE_FILE_COUNT; i++) {
        char szPath[4096];
        set.rgblPresent[i] =
            UPDTJoinPath(szPath, gVolume, StagedUpgradeFiles[i].name) && access(szPath, F_OK) == 0;
    }
    return set;
}

void UPDTRemoveStagedFilesExcept(const StagedFileSet *pKeep) {
    for (int i = 0; i < STAGED_UPGRADE_FILE_COUNT; i++) {
        const StagedUpgradeFile &row = StagedUpgradeFiles[i];
        char szPath[4096];
        if (!UPDTJoinPath(szPath, gVolume, row.name) || access(szPath, F_OK) != 0) {
            continue;
        }
        if (pKeep != nullptr && pKeep->rgblPresent[i]) {
            UPDT_LOG("keep %s, staged before this update", szPath);
            continue;
        }
        RemoveStagedEntry(szPath, row.directory);
    }
}

void UPDTRemoveStagedFiles(void) {
    UPDTRemoveStagedFilesExcept(nullptr);
}

void UPDTStageResolveInterrupted(void) {
    char szArchive[4096];
    char szMoved[4096];
    char szChecksum[4096];
    if (!UPDTJoinPath(szArchive, gPatchDir, PatchRootArchive) ||
        !UPDTJoinPath(szMoved, gVolume, StagedRootTarGz) ||
        !UPDTJoinPath(szChecksum, gVolume, StagedChecksumFile)) {
        return;
    }
    const bool inPackage = UPDTPathExists(szArchive);
    // The archive moved out of the package by a stage that was cut off
    // before it wrote its line: nothing could stage it again. The package's
    // own line of the archive, which it must match, completes it.
    if (!inPackage && UPDTPathExists(szMoved) && !StagedArchiveVerifies()) {
        UPDT_LOG("complete %s, moved there by a stage that was cut off", szMoved);
        if (!CompleteMovedArchive()) {
            UPDT_LOG("fail to complete %s: it does not match the line of %s", szMoved, szArchive);
            return;
        }
    }
    if (AnyAside()) {
        const bool superseded = StagedArchiveVerifies();
        for (const StagedEntry &e : StagedEntries) {
            char szPath[4096];
            char szAside[4096];
            if (AsidePaths(e.name, szPath, szAside) && UPDTPathExists(szAside)) {
                UPDT_LOG("%s %s, left by a stage that was cut off",
                         superseded ? "drop" : "give back", szAside);
            }
        }
        if (superseded) {
            // What took their place reaches the device first.
            if (SyncVolume()) {
                DropAside();
            }
        } else {
            // The checksum file under its name is that stage's own.
            if (UPDTPathExists(szChecksum)) {
                RemoveStagedEntry(szChecksum, false);
            }
            PutBackAside(true);
        }
    }
    // An archive without any checksum file is one that a stage was still
    // making when it was cut off (it writes the line last), with nothing set
    // aside for it: it goes, so that the package stages it again where it
    // takes room that the run needs.
    if (inPackage && !UPDTPathExists(szChecksum)) {
        for (const char *name : {StagedRootTar, StagedRootTarGz}) {
            char szPath[4096];
            if (UPDTJoinPath(szPath, gVolume, name) && UPDTPathExists(szPath)) {
                UPDT_LOG("remove %s, left half made by a stage that was cut off", szPath);
                RemoveStagedEntry(szPath, false);
            }
        }
    }
}

std::vector<std::string> UPDTStagedEntriesPresent(void) {
    std::vector<std::string> names;
    for (const StagedEntry &e : StagedEntries) {
        char szPath[4096];
        if (UPDTJoinPath(szPath, gVolume, e.name) && UPDTPathExists(szPath)) {
            names.push_back(e.name);
        }
    }
    return names;
}

bool UPDTStageUndo(const std::vector<std::string> &stagedBefore, const char *szPackage,
                   bool blCutOff) {
    bool ok = true;
    bool movedBack = false;
    auto undo = [&](const StagedEntry &e) {
        char szPath[4096];
        char szAside[4096];
        if (!AsidePaths(e.name, szPath, szAside)) {
            ok = false;
            return;
        }
        const bool aside = UPDTPathExists(szAside);
        const bool before =
            std::find(stagedBefore.begin(), stagedBefore.end(), e.name) != stagedBefore.end();
        if (UPDTPathExists(szPath) && (aside || !before)) {
            char szSource[4096];
            char szCmd[kCmdBytes];
            if (e.source != nullptr && szPackage != nullptr && szPackage[0] != '\0' &&
                UPDTJoinPath(szSource, szPackage, e.source) && !UPDTPathExists(szSource)) {
                // The package stays whole.
                if (blCutOff) {
                    UPDT_LOG("move %s back to %s, moved there by a stage that was cut off", szPath,
                             szSource);
                }
                movedBack = true;
                if (!MoveEntry(gVolume, e.name, szPackage, e.source, szCmd, true)) {
                    UPDT_LOG("failed to move %s back to %s/%s", szPath, szPackage, e.source);
                    ok = false;
                    return;
                }
            } else {
                if (blCutOff) {
                    UPDT_LOG("remove %s, staged by an update that was cut off", szPath);
                }
                if (!RemoveStagedEntry(szPath, e.directory)) {
                    ok = false;
                    return;
                }
            }
        }
        if (aside) {
            if (blCutOff) {
                UPDT_LOG("give back %s, left by a stage that was cut off", szAside);
            }
            if (rename(szAside, szPath) != 0) {
                UPDT_LOG("failed to put %s back [%m]", szPath);
                ok = false;
            }
        }
    };
    // The checksum file comes back last: while its set-aside copy stands,
    // the archive it names is the earlier run's under either name.
    for (const StagedEntry &e : StagedEntries) {
        if (strcmp(e.name, StagedChecksumFile) != 0) {
            undo(e);
        }
    }
    for (const StagedEntry &e : StagedEntries) {
        if (strcmp(e.name, StagedChecksumFile) == 0) {
            undo(e);
        }
    }
    // Both file systems on the device before anything relies on the undo.
    const bool packageSynced = !movedBack || SyncFileSystemOf(szPackage);
    return SyncVolume() && packageSynced && ok;
}

int UPDTStageUpgradeFiles(const PatchVersionInfo *pPatch, int blNoSpaceTest) {
    const int64_t extractsize = pPatch != nullptr ? pPatch->extractsize : 0;
    char szArchive[4096];
    char szStaged[4096];
    bool ok = UPDTJoinPath(szArchive, gPatchDir, PatchRootArchive);

    UPDTStageResolveInterrupted();
    if (ok && access(szArchive, F_OK) != 0 && StagedArchivePresent() && !StagedArchiveVerifies()) {
        // Nothing to stage it again from: a staged archive without its line
        // would pass for the staged system.
        UPDT_LOG("%s holds a staged archive that its checksum file does not verify", gVolume);
        UPDT_LOG("Fail to move/extract hda1 and packages!!");
        return UPDT_ERR_STAGING;
    }
    // What a failed stage gives back.
    const std::vector<std::string> before = UPDTStagedEntriesPresent();
    if (ok && access(szArchive, F_OK) == 0) {
        const int blDecompress = UPDTStageChooseDecompress(pPatch, blNoSpaceTest);
        if (!SetAside()) {
            ok = false;
        } else if (!blDecompress) {
            UPDT_LOG("Move hda1.tgz to %s", StagedRootTarGz);
            char szCmd[kCmdBytes] = {};
            ok = UPDTJoinPath(szStaged, gVolume, StagedRootTarGz) &&
                 MoveEntry(gPatchDir, PatchRootArchive, gVolume, StagedRootTarGz, szCmd);
            if (!ok) {
                UPDT_LOG("UPDTExecute(%s) fail.", szCmd);
            }
        } else {
            UPDT_LOG("Decompress hda1.tgz to %s", StagedRootTar);
            ok = UPDTJoinPath(szStaged, gVolume, StagedRootTar);
            pid_t pid = ok ? VLIBCProcForkCloseIO() : -1;
            if (pid == 0) {
                DecompressInChild(szArchive, szStaged);
            }
            if (ok && pid < 0) {
                UPDT_LOG_ERR_RECORD("VLIBCProcFork fail");
                ok = false;
            }
            if (ok) {
                ok = UPDTStageWatchChild(pid, szStaged, extractsize) == 0;
            }
        }
        if (ok && !UPDTWriteStagedChecksum(szStaged)) {
            UPDT_LOG("Failed to write checksum of %s under %s", szStaged, gVolume);
            ok = false;
        }
    }
    if (ok) {
        UPDTSetProgress(UPDATE_STAGE_STAGING, 70);
        for (const StagedCompanion &c : StagedCompanions) {
            MoveCompanion(c);
        }
        // The staged system reaches the device before the run stops being
        // one that a later run undoes: then the earlier run's files go, and
        // the backup of the boot images may go with them. A package on
        // another file system had what was moved out of it removed there.
        ok = SyncVolume() && (OnOneFileSystem(gPatchDir, gVolume) || SyncFileSystemOf(gPatchDir)) &&
             UPDTBootClearInstallMark();
    }
    if (!ok) {
        // The package stays whole: what the stage moved out of it goes
        // back, only what it made goes away, and what it set aside returns.
        UPDTStageUndo(before, gPatchDir, false);
        UPDT_LOG("Fail to move/extract hda1 and packages!!");
        return UPDT_ERR_STAGING;
    }
    DropAside();
    return 0;
}
