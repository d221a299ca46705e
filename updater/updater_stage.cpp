// Staging of the new root file system on the volume: the root archive
// decompressed (or moved) beside the package's companions, with a checksum
// line for the archive; and the removal of the staged files.
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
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
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"
#include "updater.h"
#include "updater_codes.h"
#include "updater_exec.h"
#include "updater_path.h"
#include "updater_record.h"
#include "updater_stages.h"
#include "updater_tree.h"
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

// Removes what stands at the path by what it is, a folder with all in it
// (a user may make a folder at a file's name on a share): true when gone.
bool RemoveWhatStands(const char *szPath) {
    struct stat st;
    if (lstat(szPath, &st) != 0) {
        return errno == ENOENT;
    }
    return RemoveStagedEntry(szPath, S_ISDIR(st.st_mode));
}

// A file system written to its device: false (logged) when it could not be.
bool SyncFileSystemOf(const char *szPath) {
    if (!UPDTSyncFileSystem(szPath)) {
        UPDT_LOG("Failed to sync %s [%m]", szPath);
        return false;
    }
    return true;
}

// A member of the package that the stage takes stands as its kind: a
// folder for a folder, a regular file for a file, never a link, a FIFO or
// a device (judged without opening it). Logged when it does not.
bool PackageMemberOfItsKind(const char *szName, bool blFolder) {
    char szPath[4096];
    struct stat st;
    if (!UPDTJoinPath(szPath, gPatchDir, szName)) {
        UPDT_LOG("Path %s/%s is too long", gPatchDir, szName);
        return false;
    }
    if (lstat(szPath, &st) != 0) {
        UPDT_LOG("fail to look at %s [%m]", szPath);
        return false;
    }
    if (blFolder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) {
        return true;
    }
    UPDT_LOG("%s is not a %s: it is not staged", szPath, blFolder ? "folder" : "regular file");
    return false;
}

// Stages a package's entry on the volume: "/bin/mv -f from/name to/name"
// through the command runner within one file system, with -T after its
// operands so that a folder or a link to one planted at the target is
// replaced or refused, never moved into. Between two file systems it is
// copied, and the package keeps it until the run has succeeded (its name
// goes into *pTaken, for the stage to remove once it has): a run cut off or
// failing leaves that package whole, whether or not its disk is there at
// the next run. true when it succeeded. szCmd receives the command line for
// the log ("" when there was none).
bool StageEntry(const char *szFromName, const char *szToName, bool blFolder,
                std::vector<std::string> *pTaken, char (&szCmd)[kCmdBytes]) {
    if (UPDTOnOneFileSystem(gPatchDir, gVolume)) {
        if (UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/mv -f %s/%s %s/%s -T", gPatchDir,
                              szFromName, gVolume, szToName) != 0 ||
            UPDTExecute(szCmd) != 0) {
            return false;
        }
        // mv renames whatever stood there when it ran: a user may have
        // swapped the member since it was judged.
        char szTo[4096];
        struct stat st;
        if (!UPDTJoinPath(szTo, gVolume, szToName) || lstat(szTo, &st) != 0 ||
            !(blFolder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
            UPDT_LOG("%s is not a %s: it is not staged", szTo,
                     blFolder ? "folder" : "regular file");
            szCmd[0] = '\0';
            return false;
        }
        return true;
    }
    szCmd[0] = '\0';
    if (!UPDTCopyAcross(gPatchDir, szFromName, gVolume, szToName)) {
        return false;
    }
    pTaken->push_back(szFromName);
    return true;
}

// What the stage copied out of a package on another file system leaves the
// package once the run has succeeded, as a move would have left it: each
// entry goes in one step into a folder of root's own beside it
// ("<name>.copy", what a copy that was cut off leaves too), the package's
// folder synced, and only then is it removed, so that a cut leaves the
// package with the whole entry or without it, never a part of it. The
// next run from the package removes what a cut left there. A failure only
// logs: the run has succeeded.
void RemoveTakenEntries(const std::vector<std::string> &taken) {
    if (taken.empty()) {
        return;
    }
    UniqueFd package{UPDTOpenFolder(gPatchDir)};
    for (const std::string &name : taken) {
        char szOwn[NAME_MAX + 1];
        if (package.get() < 0 ||
            !UPDTFormatPath(szOwn, sizeof(szOwn), "%s%s", name.c_str(), StagedCopySuffix)) {
            UPDT_LOG("remove %s/%s fail: the package's folder cannot be opened", gPatchDir,
                     name.c_str());
            continue;
        }
        UniqueFd own{UPDTMakeOwnFolderAt(package.get(), szOwn)};
        if (own.get() < 0 || renameat(package.get(), name.c_str(), own.get(), name.c_str()) != 0 ||
            fsync(package.get()) != 0 || !UPDTRemoveAt(package.get(), szOwn)) {
            UPDT_LOG("remove %s/%s fail [%m]", gPatchDir, name.c_str());
        }
    }
    SyncFileSystemOf(gPatchDir);
}

// The decompression, in the child: exits with 0 when the command succeeded.
// Its output goes to fdStaged, the staged archive that the stage made
// afresh: the shell never opens the staged name, where a link planted on a
// share would lead its output elsewhere. Its input is the package's archive
// opened here without following a link or blocking and judged a regular
// file: the package's folder may be a user's, who could swap a FIFO in
// for xz to wait on. The log names the command as it stands for that.
[[noreturn]] void DecompressInChild(const char *szArchive, const char *szStaged, int fdStaged) {
    char szLogged[kCmdBytes];
    if (UPDTFormatCommand(szLogged, sizeof(szLogged), "/usr/bin/xz -cd %s > %s", szArchive,
                          szStaged) != 0) {
        UPDT_LOG("UPDTExecute(%s) fail.", szArchive);
        _exit(1);
    }
    const char *why = "";
    int fdArchive = UPDTOpenRegularAt(AT_FDCWD, szArchive, &why);
    if (fdArchive < 0) {
        UPDT_LOG("%s is not taken: %s", szArchive, why);
        UPDT_LOG("UPDTExecute(%s) fail.", szLogged);
        _exit(1);
    }
    const int flags = fcntl(fdArchive, F_GETFL);
    if (flags < 0 || fcntl(fdArchive, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        dup2(fdArchive, STDIN_FILENO) < 0 || dup2(fdStaged, STDOUT_FILENO) < 0 ||
        UPDTExecute("/usr/bin/xz -cd") != 0) {
        UPDT_LOG("UPDTExecute(%s) fail.", szLogged);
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
    // A file of the volume: never a FIFO that blocks, nor what a link leads to.
    std::unique_ptr<FILE, FileCloser> fp(VLIBCFileOpenRegularStream(szChecksum, 0));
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
                RemoveWhatStands(szAside);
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
// overwritten, so a stage that fails can give them back; with blWholeSet
// its companions too, as the package stages a whole new set (what it does
// not bring must not stay beside it). A set-aside file is never replaced.
// false (logged, everything put back) when one cannot be.
bool SetAside(bool blWholeSet) {
    for (const StagedEntry &e : StagedEntries) {
        char szPath[4096];
        char szAside[4096];
        if (!blWholeSet && !IsArchiveFile(e.name)) {
            continue;
        }
        if (!AsidePaths(e.name, szPath, szAside)) {
            UPDT_LOG("Path %s/%s is too long", gVolume, e.name);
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
            RemoveWhatStands(szAside);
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
    char szPackageLines[4096];
    char szLines[64];
    if (!UPDTJoinPath(szPackageLines, gPatchDir, ChecksumFileName)) {
        return false;
    }
    // The package's checksum file (a user's folder may hold a FIFO there)
    // read only as the regular file opened here, through its descriptor.
    std::unique_ptr<FILE, FileCloser> lines(VLIBCFileOpenRegularStream(szPackageLines, 0));
    if (!lines ||
        !UPDTFormatPath(szLines, sizeof(szLines), "/proc/self/fd/%d", fileno(lines.get()))) {
        return false;
    }
    bool written = false;
    FdCloser volume{UPDTOpenFolder(gVolume)};
    FdCloser fd{volume.fd >= 0 ? UPDTCreateAfreshAt(volume.fd, StagedChecksumFile, 0644) : -1};
    if (FILE *fp = fd.fd >= 0 ? fdopen(fd.fd, "w") : nullptr) {
        fd.fd = -1;
        written =
            UPDTSelectChecksumLines(szLines, PatchRootArchive, StagedRootTarGz, fileno(fp)) > 0 &&
            fsync(fileno(fp)) == 0;
        written = fclose(fp) == 0 && written;
    }
    if (written && KESTChecksumVerify(gVolume) == 0) {
        return true;
    }
    if (volume.fd >= 0) {
        unlinkat(volume.fd, StagedChecksumFile, 0);
    }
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

// The name in the folder still holds the file open as fd.
bool SameFileAt(int fdDir, const char *szName, int fd) {
    struct stat a;
    struct stat b;
    return fdDir >= 0 && fstatat(fdDir, szName, &a, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A staged entry that a stage moved out of the package gPatchDir while the
// package lacks it: the package's only copy.
bool IsPackagesOnlyCopy(const char *szName) {
    for (const StagedEntry &e : StagedEntries) {
        char szSource[4096];
        if (e.source != nullptr && strcmp(e.name, szName) == 0 && gPatchDir[0] != '\0' &&
            UPDTJoinPath(szSource, gPatchDir, e.source) && !UPDTPathExists(szSource)) {
            return true;
        }
    }
    return false;
}

// Stages a companion of the package beside the staged archive, where the
// package holds it. An earlier run's of the same name is set aside until
// the run has nothing left to roll back (mv would also put a directory
// inside an earlier one of the same name, where nothing looks for it).
// false (logged) when it is not staged whole: the stage fails, and its undo
// gives back what was set aside.
bool StageCompanion(const StagedCompanion &c, std::vector<std::string> *pTaken) {
    char szSource[4096];
    struct stat st;
    if (!UPDTJoinPath(szSource, gPatchDir, c.source)) {
        UPDT_LOG("Path %s/%s is too long", gPatchDir, c.source);
        return false;
    }
    if (lstat(szSource, &st) != 0 && errno == ENOENT) {
        return true;
    }
    char szDest[4096];
    char szAside[4096];
    const bool folder = strcmp(c.source, "packages") == 0;
    bool ok = PackageMemberOfItsKind(c.source, folder) && AsidePaths(c.staged, szDest, szAside);
    if (ok && lstat(szDest, &st) == 0) {
        if (UPDTPathExists(szAside)) {
            errno = EEXIST;
            ok = false;
        } else {
            ok = rename(szDest, szAside) == 0;
        }
        if (!ok) {
            UPDT_LOG("failed to set %s aside [%m]", szDest);
        }
    }
    char szCmd[kCmdBytes] = {};
    if (ok && StageEntry(c.source, c.staged, folder, pTaken, szCmd)) {
        return true;
    }
    if (szCmd[0] != '\0') {
        UPDT_LOG("UPDTExecute(%s) fail.", szCmd);
    }
    UPDT_LOG("mv %s to %s/%s fail.", c.source, gVolume, c.staged);
    return false;
}

// The package of gPatchDir by the SHA-256 of its checksum file (size -1
// when it has none to read).
UPDTFileSum PackageIdentity() {
    char szChecksum[4096];
    UPDTFileSum sum;
    if (!UPDTJoinPath(szChecksum, gPatchDir, ChecksumFileName) ||
        !UPDTSumFileAt(AT_FDCWD, szChecksum, &sum)) {
        sum = UPDTFileSum{};
    }
    return sum;
}

// What stands staged in gVolume was staged from this very package: the
// record of what stands staged says so.
bool StagedFromThisPackage(const UPDTFileSum &package) {
    std::string volume;
    std::vector<UPDTStagedFrom> lines;
    if (package.size < 0 || !UPDTNormalVolumePath(gVolume, sizeof(gVolume) - 1, &volume) ||
        !UPDTReadStagedFrom(&lines)) {
        return false;
    }
    for (const UPDTStagedFrom &l : lines) {
        if (l.volume == volume) {
            return UPDTSameSum(l.package, package);
        }
    }
    return false;
}

// Companions that an earlier stage of this very package moved out of it (a
// run that succeeded, without a reboot since) stay with the set it stages
// again: the package no longer holds them. Any other earlier companion that
// the package does not bring stays aside, to go with the rest of the
// earlier set. false (logged) when one could not be given back.
bool KeepOwnCompanions(bool blSamePackage) {
    for (const StagedCompanion &c : StagedCompanions) {
        char szSource[4096];
        char szDest[4096];
        char szAside[4096];
        struct stat st;
        if (!UPDTJoinPath(szSource, gPatchDir, c.source) || lstat(szSource, &st) == 0 ||
            !AsidePaths(c.staged, szDest, szAside) || !UPDTPathExists(szAside) ||
            UPDTPathExists(szDest)) {
            continue;
        }
        if (!blSamePackage) {
            UPDT_LOG("drop %s: the update staged now does not bring it", szDest);
            continue;
        }
        UPDT_LOG("keep %s: staged from this update before", szDest);
        if (rename(szAside, szDest) != 0) {
            UPDT_LOG("failed to put %s back [%m]", szDest);
            return false;
        }
    }
    return true;
}

// What stands staged in gVolume is this package's now, on the device
// before the run stops being one that a later run undoes.
bool RecordStagedFrom(const UPDTFileSum &package) {
    std::string volume;
    return UPDTNormalVolumePath(gVolume, sizeof(gVolume) - 1, &volume) &&
           UPDTWriteStagedFrom(volume, package);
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
    // The staged archive itself, not what a link at its name leads to.
    struct stat st;
    if (!VLIBCFileIsRegular(szPath) || lstat(szPath, &st) != 0 || !S_ISREG(st.st_mode)) {
        UPDT_LOG("%s not exists!", szPath);
        return 0;
    }
    // cksum opens the name: it runs where the name is root's own link to the
    // archive judged a regular file (a share is a user's, who could swap a
    // FIFO in for cksum to wait on). That folder goes in every case.
    FdCloser here{UPDTOpenFolder(".")};
    struct OwnName {
        int fdDir;
        char szOwn[NAME_MAX + 1];
        ~OwnName() {
            if (fdDir >= 0 && szOwn[0] != '\0' && !UPDTRemoveAt(fdDir, szOwn)) {
                UPDT_LOG("remove %s fail [%m]", szOwn);
            }
        }
    } ownName{here.fd, {}};
    FdCloser own{here.fd >= 0 ? UPDTPrivateLinkAt(here.fd, szName) : -1};
    if (own.fd < 0 || fchdir(own.fd) != 0 ||
        !UPDTFormatPath(ownName.szOwn, sizeof(ownName.szOwn), "%s%s", szName, StagedCopySuffix)) {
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
    if (KESTChecksumFileSample(szName, &mark, &sum, &size) != 0) {
        UPDT_LOG("Failed to calculate checksum of %s", szPath);
        return 0;
    }
    char szChecksum[512];
    if (!UPDTJoinPath(szChecksum, szDir, StagedChecksumFile)) {
        UPDT_LOG("Path %s is too long", szDir);
        return 0;
    }
    // Made afresh in the folder opened once: a link planted at the name
    // while the archive was made (a share is a user's) is removed, never
    // written through.
    FdCloser dir{UPDTOpenFolder(szDir)};
    FdCloser fd{dir.fd >= 0 ? UPDTCreateAfreshAt(dir.fd, StagedChecksumFile, 0644) : -1};
    std::unique_ptr<FILE, FileCloser> fp(fd.fd >= 0 ? fdopen(fd.fd, "w") : nullptr);
    if (!fp) {
        UPDT_LOG("Failed to open file %s", szChecksum);
        return 0;
    }
    fd.fd = -1;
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

bool UPDTRemoveStagedFilesExcept(const StagedFileSet *pKeep) {
    bool packageWhole = true;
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
        if (IsPackagesOnlyCopy(row.name)) {
            UPDT_LOG("keep %s: %s lacks it, and it is the only copy", szPath, gPatchDir);
            packageWhole = false;
            continue;
        }
        RemoveStagedEntry(szPath, row.directory);
    }
    return packageWhole;
}

void UPDTRemoveStagedFiles(void) {
    UPDTRemoveStagedFilesExcept(nullptr);
}

void UPDTStageRemoveCutOffCopies(const char *szPackage) {
    for (const StagedEntry &e : StagedEntries) {
        UPDTRemoveCopyLeftover(gVolume, e.name);
        if (e.source != nullptr && szPackage != nullptr && szPackage[0] != '\0') {
            UPDTRemoveCopyLeftover(szPackage, e.source);
        }
    }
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
    UPDTStageRemoveCutOffCopies(gPatchDir);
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
            // Only what the stage can have moved there goes back: a file as
            // a regular file, a folder as a folder. Anything else at the
            // name (a link, a FIFO a user put on a share) is no part of
            // the package and goes with the rest.
            struct stat st;
            const bool exists = lstat(szPath, &st) == 0;
            const bool kind = exists && (e.directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
            if (kind && e.source != nullptr && szPackage != nullptr && szPackage[0] != '\0' &&
                UPDTJoinPath(szSource, szPackage, e.source) && !UPDTPathExists(szSource)) {
                // The package stays whole.
                if (blCutOff) {
                    UPDT_LOG("move %s back to %s, moved there by a stage that was cut off", szPath,
                             szSource);
                }
                movedBack = true;
                if (!UPDTMoveBack(gVolume, e.name, szPackage, e.source)) {
                    UPDT_LOG("failed to move %s back to %s/%s", szPath, szPackage, e.source);
                    ok = false;
                    return;
                }
            } else {
                if (blCutOff) {
                    UPDT_LOG("remove %s, staged by an update that was cut off", szPath);
                }
                // A folder planted at a file's name goes too: it must not
                // block every later undo.
                if (!RemoveStagedEntry(szPath, e.directory || (exists && S_ISDIR(st.st_mode)))) {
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
    const char *szStagedName = nullptr;
    bool ok = UPDTJoinPath(szArchive, gPatchDir, PatchRootArchive);
    struct stat st;
    const bool archive = ok && (lstat(szArchive, &st) == 0 || errno != ENOENT);

    UPDTStageResolveInterrupted();
    if (ok && !archive && StagedArchivePresent() && !StagedArchiveVerifies()) {
        // Nothing to stage it again from: a staged archive without its line
        // would pass for the staged system.
        UPDT_LOG("%s holds a staged archive that its checksum file does not verify", gVolume);
        UPDT_LOG("Fail to move/extract hda1 and packages!!");
        return UPDT_ERR_STAGING;
    }
    // What a failed stage gives back.
    const std::vector<std::string> before = UPDTStagedEntriesPresent();
    // What was copied out of a package on another file system: it leaves
    // the package once the run has succeeded.
    std::vector<std::string> taken;
    const UPDTFileSum package = PackageIdentity();
    if (archive) {
        const int blDecompress = UPDTStageChooseDecompress(pPatch, blNoSpaceTest);
        if (!PackageMemberOfItsKind(PatchRootArchive, false) || !SetAside(true)) {
            ok = false;
        } else if (!blDecompress) {
            UPDT_LOG("Move hda1.tgz to %s", StagedRootTarGz);
            char szCmd[kCmdBytes] = {};
            szStagedName = StagedRootTarGz;
            ok = UPDTJoinPath(szStaged, gVolume, StagedRootTarGz) &&
                 StageEntry(PatchRootArchive, StagedRootTarGz, false, &taken, szCmd);
            if (!ok && szCmd[0] != '\0') {
                UPDT_LOG("UPDTExecute(%s) fail.", szCmd);
            }
        } else {
            UPDT_LOG("Decompress hda1.tgz to %s", StagedRootTar);
            szStagedName = StagedRootTar;
            ok = UPDTJoinPath(szStaged, gVolume, StagedRootTar);
            // The staged archive made afresh in the volume's folder, opened
            // once; the decompression writes to it.
            FdCloser volume{ok ? UPDTOpenFolder(gVolume) : -1};
            FdCloser staged{volume.fd >= 0 ? UPDTCreateAfreshAt(volume.fd, StagedRootTar, 0644)
                                           : -1};
            if (ok && staged.fd < 0) {
                UPDT_LOG("Failed to open file %s [%m]", szStaged);
                ok = false;
            }
            pid_t pid = ok ? VLIBCProcForkCloseIO() : -1;
            if (pid == 0) {
                DecompressInChild(szArchive, szStaged, staged.fd);
            }
            if (ok && pid < 0) {
                UPDT_LOG_ERR_RECORD("VLIBCProcFork fail");
                ok = false;
            }
            if (ok) {
                ok = UPDTStageWatchChild(pid, szStaged, extractsize) == 0;
            }
            if (ok && !SameFileAt(volume.fd, StagedRootTar, staged.fd)) {
                UPDT_LOG("%s no longer holds the archive written there", szStaged);
                ok = false;
            }
        }
        if (ok && !UPDTWriteStagedChecksum(szStaged)) {
            UPDT_LOG("Failed to write checksum of %s under %s", szStaged, gVolume);
            ok = false;
        }
    }
    if (ok) {
        UPDTSetProgress(UPDATE_STAGE_STAGING, 70);
        // A staged set is one update: a companion that cannot be staged
        // whole fails the stage.
        for (const StagedCompanion &c : StagedCompanions) {
            if (!StageCompanion(c, &taken)) {
                ok = false;
                break;
            }
        }
        const bool wholeSet = szStagedName != nullptr;
        ok = ok && (!wholeSet || KeepOwnCompanions(StagedFromThisPackage(package)));
        // The staged system reaches the device before the run stops being
        // one that a later run undoes: then the earlier run's files go, and
        // the backup of the boot images may go with them.
        ok = ok && SyncVolume() && (!wholeSet || RecordStagedFrom(package)) &&
             UPDTBootClearInstallMark();
    }
    if (!ok) {
        // The package stays whole: what the stage moved out of it goes
        // back, only what it made goes away, and what it set aside returns.
        // What could not go back stays where it is, the package's only copy:
        // the rollback step removes none of it, and the mark stays for the
        // next run to move it back.
        if (!UPDTStageUndo(before, gPatchDir, false)) {
            UPDT_LOG("keep what %s lacks on %s: it could not go back", gPatchDir, gVolume);
        }
        UPDT_LOG("Fail to move/extract hda1 and packages!!");
        return UPDT_ERR_STAGING;
    }
    DropAside();
    RemoveTakenEntries(taken);
    return 0;
}
