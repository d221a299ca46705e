// The update run: its steps in order, its endings after a failure (plain,
// through the rollback step, or without changing back), the database dump of
// old systems and the reset of the upgrade reason on one build.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "updater.h"
#include "updater_analyze.h"
#include "updater_boot.h"
#include "updater_ccc.h"
#include "updater_codes.h"
#include "updater_options.h"
#include "updater_path.h"
#include "updater_run.h"
#include "updater_stages.h"
#include "updater_undo.h"
#include "updater_version.h"

#define UPDT_SOURCE "updater"

namespace {

constexpr char kCongratulations[] =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// What one run carries from step to step.
struct RunState {
    const UPDTMainOptions *pOpt;
    int fdSaved = -1;       // the directory the run returns to at its end
    int blSmallUpdate = 0;  // images without verification; no restore while set
    PatchVersionInfo patch = {};
    // What stood staged in gVolume when the run began: an earlier run's,
    // which goes with the boot images the rollback step puts back.
    StagedFileSet stagedBefore = {};
};

void CloseSaved(RunState &run) {
    if (run.fdSaved >= 0) {
        close(run.fdSaved);
        run.fdSaved = -1;
    }
}

// The failure tail of every failed run: the code, reported.
int FailureTail(int code, char letter) {
    char szBuild[16] = {};
    if (VLIBCFileGetKeyValue(RunningVersionFile, "buildnumber", szBuild, sizeof(szBuild), 0) <= 0) {
        UPDT_LOG_ERR_RECORD("Failed to get build number ");
    } else if (strcmp(szBuild, ResetReasonBuild) == 0) {
        UPDTResetUpgradeReason(szBuild);
    } else {
        UPDT_LOG("No need to reset reason for v.%s ", szBuild);
    }
    char szText[64];
    snprintf(szText, sizeof(szText), "Failed to accomplish the update! (errno = %d)", code);
    UPDT_LOG("%s", szText);
    UPDTLogWrite(szText);
    UPDTSetProgressResult(letter, -code);
    return code;
}

// Back to the saved directory (a failure there makes the code 2), then the
// failure tail.
int PlainEnd(RunState &run, int code, char letter) {
    if (fchdir(run.fdSaved) != 0) {
        code = UPDT_ERR_RESTORE_CWD;
    }
    CloseSaved(run);
    return FailureTail(code, letter);
}

// The rollback step: the boot partition put back from the backup and the
// staged files removed (unless nothing was installed to be put back), then
// the plain end. The backup stays while a row is not back, and with its
// mark while the package lacks an entry that the stage could not move back
// (the next run moves it back).
int RollbackEnd(RunState &run, int code, char letter) {
    bool back = true;
    bool packageWhole = true;
    if (!run.blSmallUpdate && !gGroupUpdate) {
        if (KESTBootMountPart2() != 0) {
            UPDT_LOG("fail to rollback flash (mount)");
            return PlainEnd(run, code, letter);
        }
        if (UPDTBootRestoreMarked(PatchTable, BOOT_IMAGE_COUNT, &back) != 0) {
            UPDT_LOG("fail to rollback flash (restore)");
        }
        if (KESTBootUmountPart2() != 0) {
            UPDT_LOG("fail to rollback flash (unmount)");
        }
        packageWhole = UPDTRemoveStagedFilesExcept(&run.stagedBefore);
        // Only then is the run undone whole.
        back = back && packageWhole && UPDTBootClearInstallMark();
    }
    if (!packageWhole) {
        UPDT_LOG("keep %s/%s: %s lacks what the stage could not move back", gVolume, BootBackupDir,
                 gPatchDir);
    } else if (!back) {
        UPDT_LOG("keep %s/%s: not every image was put back", gVolume, BootBackupDir);
    } else {
        UPDTBootRemoveBackup();
    }
    return PlainEnd(run, code, letter);
}

int End(RunState &run, int code, char letter, UPDTStageEnding ending) {
    switch (ending) {
        case UPDT_ENDING_ROLLBACK:
            return RollbackEnd(run, code, letter);
        case UPDT_ENDING_IN_PLACE:
            CloseSaved(run);
            return FailureTail(code, letter);
        case UPDT_ENDING_PLAIN:
        default:
            return PlainEnd(run, code, letter);
    }
}

// gPatchDir := the directory of the program path (no directory: "upd@te"
// on the volume), entered, and then its own name for itself. false (logged)
// when it cannot be entered; a path that does not fit is never cut.
bool EnterPatchDir(const char *szSelf) {
    memset(gPatchDir, 0, sizeof(gPatchDir));
    const char *szSlash = szSelf != nullptr ? strrchr(szSelf, '/') : nullptr;
    bool fits = szSlash != nullptr
                    ? static_cast<size_t>(szSlash - szSelf) < sizeof(gPatchDir)
                    : UPDTFormatPath(gPatchDir, sizeof(gPatchDir), PatchDirOnVolumeFormat, gVolume);
    if (szSlash != nullptr && fits) {
        memcpy(gPatchDir, szSelf, static_cast<size_t>(szSlash - szSelf));
    }
    int err = ENAMETOOLONG;
    if (fits && chdir(gPatchDir) == 0) {
        char szCwd[sizeof(gPatchDir)];
        if (getcwd(szCwd, sizeof(szCwd)) != nullptr) {
            memcpy(gPatchDir, szCwd, sizeof(gPatchDir));
            return true;
        }
    }
    if (fits) {
        err = errno;
    }
    UPDT_LOG("fail to chdir, errno = %d, %s", err, strerror(err));
    return false;
}

// The package's own pre-update tool, when it has one; its end only logs.
void RunManUtil(void) {
    char szPath[256];
    if (!UPDTJoinPath(szPath, gPatchDir, PatchManUtil) || access(szPath, F_OK) != 0) {
        return;
    }
    UPDT_LOG("%s exist, execute %s", PatchManUtil, PatchManUtil);
    if (VLIBCExec(szPath, gPatchDir, gVolume, nullptr, nullptr) != 0) {
        UPDT_LOG("Fail to execute %s", szPath);
    }
}

// The database dump of systems up to build 5873; nothing here fails the run.
void DumpDatabases(void) {
    char szBuild[256] = {};
    if (VLIBCFileGetKeyValue(RunningVersionFile, "buildnumber", szBuild, sizeof(szBuild), 0) <= 0) {
        UPDT_LOG("Failed to get build number");
        UPDT_LOG("Failed to dump pgsql database.");
    } else if (strtol(szBuild, nullptr, 10) <= PgDumpLastBuild) {
        UPDTDumpPgsql();
    }
    unlink(PgDumpScriptFile);
}

bool PatchFileExists(const char *szName) {
    char szPath[256];
    return UPDTJoinPath(szPath, gPatchDir, szName) && access(szPath, F_OK) == 0;
}

}  // namespace

int UPDTRunUpdate(const UPDTMainOptions *pOpt, const char *szSelf) {
    constexpr char kA = UPDATE_STAGE_ANALYSIS;
    constexpr char kC = UPDATE_STAGE_STAGING;
    static const UPDTMainOptions kNone = {};
    RunState run{pOpt != nullptr ? pOpt : &kNone};
    const UPDTMainOptions &opt = *run.pOpt;

    run.fdSaved = open(".", O_RDONLY | O_CLOEXEC);
    if (run.fdSaved < 0) {
        int err = errno;
        UPDT_LOG("fail to open current directory. errno=%d, %s", err, strerror(err));
        return End(run, UPDT_ERR_OPEN_CWD, kA, UPDT_ENDING_IN_PLACE);
    }
    if (!EnterPatchDir(szSelf)) {
        return End(run, UPDT_ERR_PATCH_DIR, kA, UPDT_ENDING_PLAIN);
    }
    if (int code = UPDTCheckRunVolume(); code != UPDT_OK) {
        return End(run, code, kA, UPDT_ENDING_PLAIN);
    }
    // An update that was cut off is undone whole before anything else, so
    // that what stands is what stood before it.
    if (UPDTRecoverCutOffRuns() != 0) {
        return End(run, UPDT_ERR_BOOT_MEDIA, kA, UPDT_ENDING_PLAIN);
    }
    // What an earlier run staged is known only once what a stage that was
    // cut off left set aside is resolved.
    UPDTStageResolveInterrupted();
    run.stagedBefore = UPDTStagedFilesPresent();
    run.blSmallUpdate = opt.blSmallUpdate;

    if (opt.blSmallUpdate) {
        if (UPDTCheckSmallUpdateUnique() != 0) {
            return End(run, UPDT_ERR_OTHER_MODEL, kA, UPDT_ENDING_PLAIN);
        }
    } else if (!gGroupUpdate) {
        int code = UPDTAnalyzePatch(gNetInstall, &run.patch);
        if (code != 0) {
            UPDT_LOG("fail to analyze, error = %d, %s", code, strerror(errno));
            return End(run, code, kA, UPDT_ENDING_PLAIN);
        }
    }
    if (UPDTCccIsRunning()) {
        int code = UPDTCccPrepareErr();
        if (code != 0) {
            UPDT_LOG("fail to analyze ccc, error = %d", code);
            return End(run, code, kA, UPDT_ENDING_PLAIN);
        }
    }
    RunManUtil();

    const bool flashed = !PatchFileExists(NoFlashUpdateMarker);
    if (!flashed) {
        UPDT_LOG("==== Skip flash update ====");
        run.blSmallUpdate = 1;
    } else {
        UPDTFlashResult flash = UPDTFlashUpdate(&run.blSmallUpdate, &run.fdSaved);
        if (flash.code != UPDT_OK) {
            return End(run, flash.code, flash.stage, flash.ending);
        }
    }

    UPDTSetProgress(kC, 0);
    if (!gGroupUpdate) {
        if ((!opt.blSmallUpdate || opt.blMigrateInSmall) &&
            UPDTBackupRecoverPatch() == UPDT_ERR_MIGRATION_COPY) {
            return End(run, UPDT_ERR_MIGRATION_COPY, kC, UPDT_ENDING_ROLLBACK);
        }
        if (!opt.blSmallUpdate &&
            UPDTStageUpgradeFiles(&run.patch, opt.blNoSpaceTest) == UPDT_ERR_STAGING) {
            return End(run, UPDT_ERR_STAGING, kC, UPDT_ENDING_ROLLBACK);
        }
        // Nothing is left to roll back (the staging, where there is one,
        // removed the mark itself): from here on a later run keeps what this
        // one did.
        if (!UPDTBootClearInstallMark()) {
            return End(run, UPDT_ERR_BOOT_MEDIA, kC, UPDT_ENDING_ROLLBACK);
        }
        // A whole new set stands and is staged: updates cut off earlier
        // whose volume never came back are retired.
        if (flashed && !opt.blSmallUpdate) {
            UPDTBootRetireHeldRuns();
        }
    }
    UPDTSetProgress(kC, 100);
    UPDT_LOG("==== Finish updater post-action ====");

    DumpDatabases();

    const char kDone = opt.blFinalStageS ? UPDATE_STAGE_DONE_S : UPDATE_STAGE_DONE;
    UPDTSetProgressResult(kDone, 0);
    UPDT_LOG("%s", kCongratulations);
    UPDTLogWrite(kCongratulations);
    UPDTBootRemoveBackup();

    if (fchdir(run.fdSaved) != 0) {
        CloseSaved(run);
        return FailureTail(UPDT_ERR_RESTORE_CWD, kDone);
    }
    CloseSaved(run);
    UPDTSetProgressResult(kDone, 0);
    return UPDT_OK;
}

int UPDTCheckSmallUpdateUnique(void) {
    SysVersionInfo sys = {};
    int err = 0;
    char szPath[4096];
    char szUnique[129] = {};
    bool ok = false;
    if (UPDTGetSysInfo("/", &sys, &err) != 0) {
        // The reader has logged why.
    } else if (!UPDTJoinPath(szPath, gPatchDir, PatchVersionFile) ||
               !UPDTIsUsableVersionFile(szPath)) {
        UPDT_LOG("the file [%s] is not exist", szPath);
    } else if (VLIBCFileGetKeyValue(szPath, "unique", szUnique, sizeof(szUnique), 0) <= 0) {
        UPDT_LOG("Fail to Read Patch Unique");
    } else if (strncasecmp(sys.unique, szUnique, 128) != 0) {
        UPDT_LOG("Org Unique = [%s], New Unique=[%s]", sys.unique, szUnique);
    } else {
        ok = true;
    }
    if (!ok) {
        UPDT_LOG("fail to analyze smallupdate Unique");
        return UPDT_ERR_OTHER_MODEL;
    }
    return UPDT_OK;
}

void UPDTDumpPgsql(void) {
    // Root runs the script: it is made afresh where nothing else stands,
    // never through a link, and only root may read, change or run it.
    int fd = UPDTCreateScratchFile(PgDumpScriptFile, 0700);
    bool written = fd >= 0 && fchmod(fd, 0700) == 0 &&
                   UPDTWriteAll(fd, std::string_view(PgDumpScript, sizeof(PgDumpScript) - 1));
    if (fd >= 0 && close(fd) != 0) {
        written = false;
    }
    if (!written) {
        UPDT_LOG("failed to create script for upgrading PostgreSQL [%m]");
    } else if (access(PgDumpScriptFile, F_OK) != 0 ||
               VLIBCExec("/bin/sh", PgDumpScriptFile, nullptr, nullptr, nullptr) != 0) {
        UPDT_LOG_ERR_RECORD("failed to dump database");
    } else {
        return;
    }
    unlink(PgDumpScriptFile);
    UPDT_LOG("Failed to dump pgsql database.");
}

void UPDTResetUpgradeReason(const char *szBuild) {
    UPDT_LOG("Start reset reason for v.%s ", szBuild);
    StrListOwner services(1024);
    StrListOwner items(1024);
    if (services.list == nullptr || items.list == nullptr) {
        UPDT_LOG_ERR_RECORD("Failed to alloc list ");
        return;
    }
    if (KESTServiceEnum(&services.list) < 0) {
        UPDT_LOG_ERR_RECORD("Failed to enum service ");
        return;
    }
    for (int i = 0; i < services.list->nItem; i++) {
        const char *szName = VLIBCListGet(services.list, i);
        if (szName == nullptr || !KESTServiceIsPackage(szName)) {
            continue;
        }
        VLIBCListClear(items.list);
        if (KESTServiceCfgConfigInfoGet(szName, SERVICECFG_INFO_CUSTOM, &items.list) < 0) {
            UPDT_LOG_ERR_RECORD("Failed to get info of %s ", szName);
            continue;
        }
        int idx = VLIBCListFind(items.list, UpgradeReasonItem);
        if (idx < 0) {
            continue;
        }
        // Written back only once the item is off the list.
        if (VLIBCListRemove(items.list, idx) == nullptr ||
            KESTServiceCfgConfigInfoSet(szName, SERVICECFG_INFO_CUSTOM, items.list) < 0) {
            UPDT_LOG_ERR_RECORD("Failed to reset %s ", szName);
        }
    }
}

int UPDTCheckRunVolume(void) {
    if (gGroupUpdate && gSupportEmmcBoot && strcmp(gVolume, EmmcGroupVolume) == 0) {
        return UPDT_OK;
    }
    // Followed as the run's own paths below it are: where its files would go.
    struct stat volume;
    struct stat root;
    const char *why = nullptr;
    if (stat(gVolume, &volume) != 0) {
        why = strerror(errno);
    } else if (!S_ISDIR(volume.st_mode)) {
        why = "not a folder";
    } else if (stat("/", &root) != 0) {
        why = "the system's root cannot be looked at";
    } else if (volume.st_dev == root.st_dev) {
        why = "it lies on the system's root file system, no volume is mounted there";
    } else {
        return UPDT_OK;
    }
    char szText[256];
    snprintf(szText, sizeof(szText), "volume %s cannot take the update: %s", gVolume, why);
    UPDT_LOG("%s", szText);
    UPDTLogWrite(szText);
    return UPDT_ERR_NO_SPACE;
}
