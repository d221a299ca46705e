// The boot-media stage of an update run: obsolete archives, the package's
// boot-loader script, the images of the second boot partition with backup
// and up to five install-and-verify attempts, the factory partition, the
// group copy to the first boot partition, and the BIOS.
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater.h"
#include "updater_boot.h"
#include "updater_codes.h"
#include "updater_exec.h"
#include "updater_firmware.h"
#include "updater_path.h"
#include "updater_stages.h"

#define UPDT_SOURCE "updater"

namespace {

constexpr UPDTFlashResult Result(int code, char stage, UPDTStageEnding ending) {
    return {code, stage, ending};
}

constexpr char kA = UPDATE_STAGE_ANALYSIS;
constexpr char kP = UPDATE_STAGE_BOOT_MEDIA;

// A failure that ends through the rollback step, which restores the
// backup only while the small-update flag is clear.
UPDTFlashResult RollbackEnding(int *pblSmallUpdate) {
    *pblSmallUpdate = 0;
    return Result(UPDT_ERR_BOOT_MEDIA, kP, UPDT_ENDING_ROLLBACK);
}

// One attempt of the group copy: true when all rows were copied.
bool GroupCopyAttempt() {
    if (KESTBootMountPart1() != 0) {
        UPDT_LOG("Failed to mount factory partition");
        return false;
    }
    bool copied = true;
    for (const GroupCopyRow &row : GroupCopyTable) {
        char szTarget[128];
        copied = UPDTFormatPath(szTarget, sizeof(szTarget), "%s/%s%s", KestBootMountPoint,
                                row.subdir, row.file) &&
                 VLIBCProcExecl("/bin/cp", UPDT_PROC_COPY_FLAGS, "-af", row.file, szTarget,
                                static_cast<const char *>(nullptr)) == 0;
        if (!copied) {
            UPDT_LOG("Failed to update %s on kestboot1", row.file);
            break;
        }
    }
    if (KESTBootUmountPart1() != 0) {
        UPDT_LOG("Failed to unlock factory partition");
    }
    return copied;
}

bool GroupCopy() {
    for (int n = 0; n < GROUP_COPY_ATTEMPTS; n++) {
        if (GroupCopyAttempt()) {
            return true;
        }
        UPDT_LOG_AT(LOG_INFO, "failed to specially update factory partition, retry %d", n);
    }
    return false;
}

// Up to five installations, each verified after a re-mount unless the
// update is small. The partition is mounted on entry; on success it still
// is, on failure the result says how the run ends (the partition is then
// unmounted, or could not be mounted again).
UPDTFlashResult InstallAndVerify(int *pblSmallUpdate) {
    for (int n = 0; n < FLASH_VERIFY_ATTEMPTS; n++) {
        if (KESTBootDoPatch(PatchTable, BOOT_IMAGE_COUNT, *pblSmallUpdate) != 0) {
            UPDT_LOG("failed to install images");
            bool back = false;
            if (!gGroupUpdate) {
                UPDTBootRestoreMarked(PatchTable, BOOT_IMAGE_COUNT, &back);
            }
            // The old set is whole again: nothing is left to put back.
            if (back) {
                UPDTBootClearInstallMark();
            }
            KESTBootUmountPart2();
            return Result(UPDT_ERR_NO_SPACE, kP, UPDT_ENDING_PLAIN);
        }
        UPDTSetProgress(kP, 60);
        // The mark stays until the run has nothing left to roll back.
        if (*pblSmallUpdate) {
            return Result(UPDT_OK, kP, UPDT_ENDING_PLAIN);
        }
        // Read back from the device, not from what the mount still caches.
        KESTBootUmountPart2();
        UPDTPause(FLASH_REMOUNT_PAUSE_SECONDS);
        if (KESTBootMountPart2() != 0) {
            // Unverified images must not stay: the rollback step mounts
            // again and restores.
            UPDT_LOG("fail to unlock boot partition");
            return RollbackEnding(pblSmallUpdate);
        }
        if (KESTBootVerifyPatch(KestBootMountPoint) == 0) {
            return Result(UPDT_OK, kP, UPDT_ENDING_PLAIN);
        }
        UPDT_LOG("failed to verify images, retry %d", n);
        if (gGroupUpdate) {
            KESTBootUmountPart2();
            return Result(UPDT_ERR_BOOT_MEDIA, kP, UPDT_ENDING_PLAIN);
        }
    }
    KESTBootUmountPart2();
    return RollbackEnding(pblSmallUpdate);
}

}  // namespace

int KESTRedBootUpdCheckAndApply(void) {
    char szScript[512];
    if (!UPDTJoinPath(szScript, gPatchDir, RedBootUpdScript) || access(szScript, F_OK) != 0) {
        UPDT_LOG("%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__,
                 RedBootUpdScript);
        return 0;
    }
    // What the script does and how it ends is the package's own; only a
    // shell that cannot be run fails the step.
    char szCmd[1024];
    if (UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/sh %s", szScript) != 0 ||
        system(szCmd) == -1) {
        UPDT_LOG("%s(%d):Execute %s Error", __func__, __LINE__, szCmd);
        return -1;
    }
    return 0;
}

UPDTFlashResult UPDTFlashUpdate(int *pblSmallUpdate, int *pfdSavedCwd) {
    if (pblSmallUpdate == nullptr || pfdSavedCwd == nullptr) {
        return Result(UPDT_ERR_BOOT_MEDIA, kA, UPDT_ENDING_PLAIN);
    }
    UPDT_LOG("==== Start flash update ====");
    UPDT_LOG("This is X86 platform");
    for (const char *archive : ObsoleteBootArchives) {
        if (KESTBootRemoveFile(archive) < 0) {
            return Result(UPDT_ERR_BOOT_MEDIA, kA, UPDT_ENDING_PLAIN);
        }
    }
    UPDTPatchTableFromBootImages();
    UPDT_LOG("The KestBoot partitions exist.");

    // From here on the run returns to this directory at its end.
    int fd = open(".", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        UPDT_LOG("fail to open current directory. errno=%d, %s", errno, strerror(errno));
        return Result(UPDT_ERR_OPEN_CWD, kA, UPDT_ENDING_IN_PLACE);
    }
    if (*pfdSavedCwd >= 0) {
        close(*pfdSavedCwd);
    }
    *pfdSavedCwd = fd;

    // The patch directory that the run resolved, entered again.
    char szCwd[sizeof(gPatchDir)];
    if (chdir(gPatchDir) != 0 || getcwd(szCwd, sizeof(szCwd)) == nullptr) {
        UPDT_LOG("fail to chdir, errno = %d, %s", errno, strerror(errno));
        return Result(UPDT_ERR_PATCH_DIR, kA, UPDT_ENDING_PLAIN);
    }
    memcpy(gPatchDir, szCwd, sizeof(gPatchDir));

    UPDTSetProgress(kA, 10);
    UPDTSetProgress(kP, 0);
    if (KESTRedBootUpdCheckAndApply() != 0) {
        UPDT_LOG("fail to check if the uboot update is needed");
        return Result(UPDT_ERR_BOOT_SCRIPT, kP, UPDT_ENDING_PLAIN);
    }
    if (KESTBootMountPart2() != 0) {
        UPDT_LOG("fail to unlock boot partition");
        return Result(UPDT_ERR_BOOT_MEDIA, kP, UPDT_ENDING_PLAIN);
    }
    UPDTSetProgress(kP, 10);
    if (KESTBootInitPatch(PatchTable, BOOT_IMAGE_COUNT) != 0) {
        UPDT_LOG("fail to initialize patch info");
        KESTBootUmountPart2();
        return Result(UPDT_ERR_BOOT_SCRIPT, kP, UPDT_ENDING_PLAIN);
    }
    UPDTSetProgress(kP, 30);
    if (!gGroupUpdate &&
        (KESTBootBackupPatch(PatchTable, BOOT_IMAGE_COUNT) != 0 ||
         !UPDTBootMarkInstall(PatchTable, BOOT_IMAGE_COUNT, UPDTStagedEntriesPresent()))) {
        UPDT_LOG("failed to backup images");
        KESTBootUmountPart2();
        return Result(UPDT_ERR_BACKUP, kP, UPDT_ENDING_PLAIN);
    }
    UPDTSetProgress(kP, 40);
    UPDTFlashResult installed = InstallAndVerify(pblSmallUpdate);
    if (installed.code != UPDT_OK) {
        return installed;
    }
    UPDTSetProgress(kP, 70);
    if (KESTBootUmountPart2() != 0) {
        UPDT_LOG("fail to lock boot partition");
    }
    UPDTSetProgress(kP, 80);

    int groupVerifyFailed = 0;
    int rc = UPDTFactoryDoPatch(&groupVerifyFailed);
    if (groupVerifyFailed) {
        return Result(UPDT_ERR_BOOT_MEDIA, kP, UPDT_ENDING_PLAIN);
    }
    if (rc != 0) {
        UPDT_LOG("fail to upgrade factory partition");
        return RollbackEnding(pblSmallUpdate);
    }
    if (gGroupUpdate && access(GroupKestBoot1Marker, F_OK) == 0 && !GroupCopy()) {
        UPDT_LOG("fail to specially upgrade factory partition");
        return RollbackEnding(pblSmallUpdate);
    }
    if (UPDTBiosUpdate() != 0) {
        UPDT_LOG("fail to upgrade BIOS");
        return RollbackEnding(pblSmallUpdate);
    }
    UPDTSetProgress(kP, 100);
    UPDT_LOG("==== Finish flash update ====");
    *pblSmallUpdate = 0;
    return Result(UPDT_OK, kP, UPDT_ENDING_PLAIN);
}
