// The copy of the package's system files on the system partition that a
// later system migration relies on, and the check of such a copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "updater.h"
#include "updater_boot.h"
#include "updater_codes.h"
#include "updater_exec.h"
#include "updater_path.h"
#include "updater_stages.h"

#define UPDT_SOURCE "updater"

namespace {

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// A command of the format with one path through system(): its exit code.
int RunOnPath(const char *szFmt, const char *szPath) {
    char szCmd[1024];
    if (UPDTFormatCommand(szCmd, sizeof(szCmd), szFmt, szPath) != 0) {
        return UPDTSystemExitCode(-1);
    }
    return UPDTSystemExitCode(system(szCmd));
}

// Removes a directory tree; a failure is logged.
void ClearFolder(const char *szPath) {
    int rc = RunOnPath("/bin/rm -rf %s", szPath);
    if (rc != 0) {
        UPDT_LOG("fail to clear kest boot folder (%s). WEXITSTATUS()=%d", szPath, rc);
    }
}

// The estimate of the room left on the system partition after the copy,
// for the log only; false when the partition's statistics cannot be read.
bool EstimateSpace(const char (*names)[KEST_SYSTEM_PATCH_NAME_SLOT], int count) {
    struct statfs sfs;
    if (statfs(RootPartitionMountPoint, &sfs) != 0) {
        UPDT_LOG("failed to statfs %s", RootPartitionMountPoint);
        UPDT_LOG("not enough space for backup kest image.");
        return false;
    }
    int64_t estimate = static_cast<int64_t>(sfs.f_bavail) * static_cast<int64_t>(sfs.f_bsize);
    for (int i = 0; i < count; i++) {
        struct stat st;
        if (stat(names[i], &st) != 0) {
            UPDT_LOG("can't stat file %s", names[i]);
            return true;
        }
        estimate -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (estimate < 0) {
        UPDT_LOG("not enough space.");
    }
    return true;
}

// Whether something stands at the copy's name; errno tells why not.
bool CopyStands(const char *szDir) {
    struct stat st;
    return lstat(szDir, &st) == 0;
}

// The system partition on its device: it is the running root file system,
// which unmounting /tmpRoot does not write out. Logged when it fails.
bool SyncRootPartition() {
    if (UPDTSyncFileSystem(RootPartitionMountPoint)) {
        return true;
    }
    UPDT_LOG("Failed to sync %s [%m]", RootPartitionMountPoint);
    return false;
}

// The first copy takes its name where none stood, and the name reaches the
// device before the run relies on the copy.
bool TakeTheName(const char *szBuilt, const char *szDir) {
    return rename(szBuilt, szDir) == 0 && SyncRootPartition();
}

// The old copy at szAside goes once the names that replaced it are on the
// device; else it stays for the next run, which drops it.
void DropReplaced(const char *szAside) {
    if (SyncRootPartition()) {
        ClearFolder(szAside);
    }
}

// The old copy goes aside, the new one takes its name, then the old one is
// removed: at no time is anything but a whole copy at the name. A failure
// puts the old copy back.
bool ReplaceInTurn(const char *szBuilt, const char *szDir, const char *szOld) {
    if (!CopyStands(szDir)) {
        return errno == ENOENT && TakeTheName(szBuilt, szDir);
    }
    // What stands aside now is older than the whole copy at the name.
    ClearFolder(szOld);
    if (rename(szDir, szOld) != 0) {
        return false;
    }
    if (rename(szBuilt, szDir) != 0) {
        int saved = errno;
        if (rename(szOld, szDir) != 0) {
            UPDT_LOG("failed to put %s back [%m]", szDir);
        }
        errno = saved;
        return false;
    }
    DropReplaced(szOld);
    return true;
}

// Puts the finished copy in place of the old one, in one step where the
// kernel and the file system can exchange the two; the old copy is removed
// afterwards. false when the new copy is not in place.
bool SwapIn(const char *szBuilt, const char *szDir, const char *szOld) {
    if (renameat2(AT_FDCWD, szBuilt, AT_FDCWD, szDir, RENAME_EXCHANGE) == 0) {
        DropReplaced(szBuilt);
        return true;
    }
    if (errno == ENOSYS || errno == EINVAL) {
        return ReplaceInTurn(szBuilt, szDir, szOld);
    }
    return errno == ENOENT && TakeTheName(szBuilt, szDir);
}

// A run cut off while it replaced the copy in turn left the old copy aside:
// it goes back to its name when no copy is there, and is stale only when
// one is known to be: else it may be the only copy.
void RecoverOldCopy(const char *szDir, const char *szOld) {
    if (!CopyStands(szOld)) {
        return;
    }
    if (CopyStands(szDir)) {
        ClearFolder(szOld);
    } else if (errno != ENOENT) {
        UPDT_LOG("can't stat %s, %s kept [%m]", szDir, szOld);
    } else if (rename(szOld, szDir) != 0) {
        UPDT_LOG("failed to put %s back [%m]", szDir);
    }
}

// The copy itself, with the system partition mounted here: true when the
// new copy is in place.
bool MakeRecoverCopy(const char *szDir, const char *szBuilt, const char *szOld) {
    char names[RECOVER_PATCH_MAX_FILES][KEST_SYSTEM_PATCH_NAME_SLOT] = {};
    int count = 0;
    if (KESTSystemPatchFileGet(".", names, sizeof(names), &count) < 0) {
        UPDT_LOG("fail to get system patch file names");
        return false;
    }
    char szDevice[32] = {};
    KESTDiskSysDevicePathGet(szDevice, sizeof(szDevice));
    if (UPDTMountRootPartition(szDevice) != 0) {
        UPDT_LOG("fail to mount root partition at %s", RootPartitionMountPoint);
        return false;
    }
    RecoverOldCopy(szDir, szOld);
    if (!EstimateSpace(names, count)) {
        return false;
    }

    // The new copy grows beside the old one, which stays as it is until the
    // new one is complete.
    ClearFolder(szBuilt);
    errno = 0;
    int rc = RunOnPath("/bin/mkdir -p %s", szBuilt);
    if (rc != 0 && errno != EEXIST) {
        UPDT_LOG("fail to create kest boot folder (%s). WEXITSTATUS()=%d", szBuilt, rc);
        UPDT_LOG("fail to make kest boot folder (%s).", szBuilt);
        return false;
    }
    bool ok = false;
    unlink(RecoverChecksumScratch);
    FdCloser scratch;
    for (int i = 0; i < count; i++) {
        const char *name = names[i];
        if (VLIBCProcExecl("/bin/cp", UPDT_PROC_COPY_FLAGS, "-f", "--", name, szBuilt,
                           static_cast<const char *>(nullptr)) != 0) {
            UPDT_LOG("fail to backup image files. file(%s), to path(%s)", name, szDir);
            UPDT_LOG("fail to back up image to %s", szDir);
            ClearFolder(szBuilt);
            return false;
        }
        // The lines whose name field is the file's; as grep, 1 when there
        // is none and 2 when they cannot be read or written.
        if (scratch.fd < 0) {
            scratch.fd = UPDTCreateScratchFile(RecoverChecksumScratch, 0600);
        }
        int lines =
            scratch.fd < 0 ? -1 : UPDTSelectChecksumLines(ChecksumFileName, name, name, scratch.fd);
        if (lines <= 0) {
            UPDT_LOG("failed to get checksum, file(%s), Error[%d]", name, lines == 0 ? 1 : 2);
            UPDT_LOG("fail to back up image to %s", szDir);
            ClearFolder(szBuilt);
            return false;
        }
    }

    // No file has no scratch file, and nothing to verify a copy with.
    char szChecksum[1024];
    if (scratch.fd >= 0 && close(scratch.fd) == 0 &&
        UPDTJoinPath(szChecksum, szBuilt, ChecksumFileName)) {
        ok = VLIBCProcExecl("/bin/cp", UPDT_PROC_COPY_FLAGS, "-af", RecoverChecksumScratch,
                            szChecksum, static_cast<const char *>(nullptr)) == 0;
    }
    scratch.fd = -1;
    if (!ok) {
        UPDT_LOG("failed to update recover patch checksum");
        UPDT_LOG("fail to back up image to %s", szDir);
        ClearFolder(szBuilt);
        return false;
    }
    // The new copy on the device before it takes the old one's place.
    bool synced = SyncRootPartition();
    if (!synced || !SwapIn(szBuilt, szDir, szOld)) {
        if (synced) {
            UPDT_LOG("fail to put the copy in place at %s [%m]", szDir);
        }
        UPDT_LOG("fail to back up image to %s", szDir);
        // Without a copy at the name the new one may be the only whole
        // copy: it stays, and the next run sorts out what stands aside.
        if (CopyStands(szDir)) {
            ClearFolder(szBuilt);
        }
        return false;
    }
    UPDT_LOG("successfully backup image for System Migration in path (%s).", szDir);
    return true;
}

}  // namespace

int UPDTBackupRecoverPatch(void) {
    if (KESTConfIsUsbnook()) {
        return 0;
    }
    char szDir[1024];
    char szBuilt[1024];
    char szOld[1024];
    bool ok =
        UPDTFormatPath(szDir, sizeof(szDir), "%s%s", RootPartitionMountPoint, RecoverPatchDir) &&
        UPDTFormatPath(szBuilt, sizeof(szBuilt), "%s%s", RootPartitionMountPoint,
                       RecoverPatchBuildDir) &&
        UPDTFormatPath(szOld, sizeof(szOld), "%s%s", RootPartitionMountPoint, RecoverPatchOldDir) &&
        MakeRecoverCopy(szDir, szBuilt, szOld);
    UPDTUmount(RootPartitionMountPoint);
    if (ok) {
        return 0;
    }
    if (KESTConfSupportDualHead()) {
        UPDT_LOG("Failed to backup image");
        return UPDT_ERR_MIGRATION_COPY;
    }
    return 0;
}

int UPDTCheckRecoverPatch(const char *szRoot) {
    char szPath[1024];
    if (szRoot == nullptr ||
        !UPDTFormatPath(szPath, sizeof(szPath), "%s%s", szRoot, RecoverPatchDir)) {
        UPDT_LOG("fail to verify recover patch at %s%s", szRoot != nullptr ? szRoot : "(null)",
                 RecoverPatchDir);
        return -1;
    }
    if (KESTBootVerifyPatch(szPath) != 0) {
        UPDT_LOG("fail to verify recover patch at %s", szPath);
        return -1;
    }
    return 0;
}
