// The undo of an update run that was cut off, from the record: its boot
// images back from its backup where they hash to the record, its staging
// undone, its run dropped from the record.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform_boot.h"
#include "unique_fd.h"
#include "updater.h"
#include "updater_boot.h"
#include "updater_path.h"
#include "updater_stages.h"
#include "updater_undo.h"

#define UPDT_SOURCE "updater"

namespace {

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

// gVolume names another volume for as long as it stands.
class VolumeScope {
  public:
    explicit VolumeScope(const std::string &volume) {
        memcpy(saved_, gVolume, sizeof(saved_));
        ok_ = UPDTFormatPath(gVolume, sizeof(gVolume), "%s", volume.c_str());
        if (!ok_) {
            memcpy(gVolume, saved_, sizeof(saved_));
        }
    }
    ~VolumeScope() { memcpy(gVolume, saved_, sizeof(saved_)); }
    VolumeScope(const VolumeScope &) = delete;
    VolumeScope &operator=(const VolumeScope &) = delete;
    bool Ok() const { return ok_; }

  private:
    char saved_[sizeof(gVolume)];
    bool ok_;
};

// What became of one recorded run.
enum class Outcome {
    kUndone,   // nothing of it is left: it goes from the record
    kReduced,  // only what waits for its package is left: recorded as that
    kKept,     // out of reach now: it stays recorded as it is
    kFailed,   // it could not be undone whole: it stays, the run ends
};

// The file system the path lies on, or the one of the nearest folder above
// it that stands: a volume that is not mounted shows the root's.
bool FsAtOrAbove(std::string path, UPDTFsIdentity *pId) {
    for (;;) {
        if (UPDTFsIdentityOf(path.c_str(), pId)) {
            return true;
        }
        size_t slash = path.rfind('/');
        if (path.size() <= 1 || slash == std::string::npos) {
            return false;
        }
        path.resize(slash == 0 ? 1 : slash);
    }
}

bool VolumeIsHere(const UPDTRunRecord &run) {
    UPDTFsIdentity id;
    return UPDTFsIdentityOf(run.volume.c_str(), &id) && UPDTSameFs(id, run.volumeFs);
}

// "volume/kestb@held", when gVolume can name it.
bool HoldPath(const std::string &volume, std::string *pPath) {
    *pPath = volume + "/" + UndoHoldDir;
    return pPath->size() < sizeof(gVolume);
}

// What the cut-off run moved out of its package (standing in gVolume as it
// was staged) waits in the hold folder on the same volume, renamed there
// relative to folders opened once: true (the names in *pHeld), or false
// (logged) when something could not be held.
bool HoldMovedEntries(const UPDTRunRecord &run, std::vector<std::string> *pHeld) {
    std::string hold;
    const char *why = "";
    UniqueFd volume{UPDTOpenFolder(gVolume)};
    if (!HoldPath(gVolume, &hold) || volume.get() < 0 ||
        (mkdirat(volume.get(), UndoHoldDir, 0700) != 0 && errno != EEXIST)) {
        UPDT_LOG("fail to hold what was moved out of %s in %s [%m]", run.package.c_str(),
                 hold.c_str());
        return false;
    }
    UniqueFd held{UPDTOpenOwnDir(hold.c_str(), &why)};
    if (held.get() < 0) {
        UPDT_LOG("fail to hold what was moved out of %s in %s: %s", run.package.c_str(),
                 hold.c_str(), why);
        return false;
    }
    for (const StagedEntry &e : StagedEntries) {
        char szAside[512];
        struct stat st;
        const bool before =
            std::find(run.staged.begin(), run.staged.end(), e.name) != run.staged.end();
        if (e.source == nullptr || fstatat(volume.get(), e.name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !UPDTFormatPath(szAside, sizeof(szAside), "%s%s", e.name, StagedAsideSuffix)) {
            continue;
        }
        // What stood staged before the run, with nothing set aside for it,
        // is not the run's.
        if (before && fstatat(volume.get(), szAside, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        UPDT_LOG("hold %s/%s in %s until %s is back", gVolume, e.name, hold.c_str(),
                 run.package.c_str());
        if (renameat(volume.get(), e.name, held.get(), e.name) != 0) {
            UPDT_LOG("fail to hold %s/%s in %s [%m]", gVolume, e.name, hold.c_str());
            return false;
        }
        pHeld->push_back(e.name);
    }
    if (fsync(held.get()) != 0 || fsync(volume.get()) != 0) {
        UPDT_LOG("Failed to sync %s [%m]", gVolume);
        return false;
    }
    return true;
}

// The staging of the run undone on gVolume, judged by the package's state.
Outcome UndoStaging(const UPDTRunRecord &run, std::vector<std::string> *pHeld) {
    if (run.package.empty()) {
        return Outcome::kUndone;
    }
    const UPDTPackageState state = UPDTUndoPackageState(run);
    if (state == UPDT_PACKAGE_GONE) {
        UPDT_LOG("%s no longer holds the package of the update that was cut off",
                 run.package.c_str());
    } else if (state == UPDT_PACKAGE_AWAY) {
        UPDT_LOG("%s is not mounted: what the update that was cut off moved out of it waits on %s",
                 run.package.c_str(), gVolume);
        if (!HoldMovedEntries(run, pHeld)) {
            return Outcome::kFailed;
        }
    }
    if (!UPDTStageUndo(run.staged, state == UPDT_PACKAGE_HERE ? run.package.c_str() : nullptr,
                       true)) {
        return Outcome::kFailed;
    }
    return pHeld->empty() ? Outcome::kUndone : Outcome::kReduced;
}

// A run that only waits for its package: what it held goes back into the
// package once that is here, or away once the package is gone.
Outcome UndoHeld(const UPDTRunRecord &run) {
    const UPDTPackageState state = UPDTUndoPackageState(run);
    std::string hold;
    struct stat st;
    if (!HoldPath(run.volume, &hold)) {
        UPDT_LOG("fail to name %s/%s", run.volume.c_str(), UndoHoldDir);
        return Outcome::kKept;
    }
    // Nothing waits there any more (its volume is here to tell): nothing
    // is left of the run.
    if (lstat(hold.c_str(), &st) != 0 && errno == ENOENT) {
        return VolumeIsHere(run) ? Outcome::kUndone : Outcome::kKept;
    }
    if (state == UPDT_PACKAGE_AWAY) {
        return Outcome::kKept;
    }
    if (state == UPDT_PACKAGE_GONE) {
        UPDT_LOG("%s no longer holds the package of the update that was cut off",
                 run.package.c_str());
    }
    // Within the hold folder, as a stage's undo within its volume: nothing
    // stood there before.
    VolumeScope scope(hold);
    if (!scope.Ok() ||
        !UPDTStageUndo({}, state == UPDT_PACKAGE_HERE ? run.package.c_str() : nullptr, true)) {
        return Outcome::kFailed;
    }
    rmdir(hold.c_str());
    return Outcome::kUndone;
}

// A backup without a mark: cut off before its mark, or while it was removed
// at its run's end. It is of no use; it goes once its volume is here.
Outcome UndoBackupOnly(const UPDTRunRecord &run) {
    if (!VolumeIsHere(run)) {
        return Outcome::kKept;
    }
    char szDir[4096];
    struct stat st;
    if (UPDTFormatPath(szDir, sizeof(szDir), "%s/%s", run.volume.c_str(), BootBackupDir) &&
        lstat(szDir, &st) == 0) {
        UPDT_LOG("remove %s, a backup without a mark", szDir);
    }
    return UPDTBootRemoveBackupOf(run.volume.c_str()) ? Outcome::kUndone : Outcome::kKept;
}

// A marked run: its images back from its backup, where that is here and
// matches the record, then its staging.
Outcome UndoMarked(const UPDTRunRecord &run, std::vector<std::string> *pHeld) {
    VolumeScope scope(run.volume);
    if (!scope.Ok()) {
        UPDT_LOG("fail to put back the boot images of an update that was cut off");
        return Outcome::kKept;
    }
    if (KESTBootMountPart2() != 0) {
        UPDT_LOG("fail to put back the boot images of an update that was cut off");
        return Outcome::kFailed;
    }
    const char *why = "";
    std::string part;
    bool back = false;
    const bool stale = UPDTBootRunIsStale(run);
    if (stale) {
        UPDT_LOG("the record of %s/%s is stale: the boot partition holds another update since",
                 gVolume, BootBackupDir);
    } else if (!UPDTBootBackupMatches(run, &why, &part)) {
        KESTBootUmountPart2();
        if (!VolumeIsHere(run)) {
            UPDT_LOG(
                "%s is not mounted: the update that was cut off there is undone once it is "
                "back",
                gVolume);
        } else if (!part.empty()) {
            UPDT_LOG("%s/%s/%s does not match the record: %s", gVolume, BootBackupDir, part.c_str(),
                     why);
        } else {
            UPDT_LOG("%s/%s does not match the record: %s", gVolume, BootBackupDir, why);
        }
        return Outcome::kKept;
    } else {
        UPDTBootRestoreRun(run);
        back = UPDTSyncFileSystem(KestBootMountPoint) && UPDTBootImagesAreBack(run);
    }
    KESTBootUmountPart2();
    if (stale) {
        // Nothing of it is left to put back: its backup has no use.
        UPDTBootRemoveBackupOf(gVolume);
        return Outcome::kUndone;
    }
    const Outcome staging = back ? UndoStaging(run, pHeld) : Outcome::kFailed;
    if (staging == Outcome::kFailed) {
        UPDT_LOG("fail to put back the boot images of an update that was cut off");
        return Outcome::kFailed;
    }
    UPDT_LOG("%s", BootCutOffPutBack);
    UPDTLogWrite(BootCutOffPutBack);
    // The old images are back: the backup has no use left, and nothing
    // would name it once the run is dropped from the record.
    UPDTBootRemoveBackupOf(run.volume.c_str());
    return staging;
}

// A run kept for another time whose package is here but lacks what its
// stage moved out of it: that lies on the run's volume, which is away or
// gives no backup that matches. A run from this package would stage it
// without those entries, and one that succeeds would retire the record that
// knows where they are: nothing goes on until the volume is back or the
// package is whole again (or gone). true (logged) when it lacks one.
bool PackageWaitsForItsEntries(const UPDTRunRecord &run) {
    if (run.package.empty() || run.has.empty() || UPDTUndoPackageState(run) != UPDT_PACKAGE_HERE) {
        return false;
    }
    UniqueFd package{UPDTOpenFolder(run.package.c_str())};
    for (const std::string &name : run.has) {
        struct stat st;
        if (package.get() >= 0 &&
            fstatat(package.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            continue;
        }
        UPDT_LOG(
            "%s/%s stands on %s, moved there by the update that was cut off: the update waits "
            "until it can go back",
            run.package.c_str(), name.c_str(), run.volume.c_str());
        return true;
    }
    return false;
}

}  // namespace

UPDTPackageState UPDTUndoPackageState(const UPDTRunRecord &run) {
    // The name the directory gives itself: no link on the way.
    std::unique_ptr<char, FreeDeleter> real(realpath(run.package.c_str(), nullptr));
    struct stat st;
    if (real && run.package == real.get() && lstat(real.get(), &st) == 0 && S_ISDIR(st.st_mode) &&
        run.packageChecksum.size >= 0) {
        char szChecksum[PATH_MAX];
        UPDTFileSum sum;
        if (UPDTJoinPath(szChecksum, real.get(), ChecksumFileName) &&
            UPDTSumFileAt(AT_FDCWD, szChecksum, &sum) && UPDTSameSum(sum, run.packageChecksum)) {
            return UPDT_PACKAGE_HERE;
        }
    }
    // Not the package: gone only where its file system is here to tell.
    UPDTFsIdentity id;
    return FsAtOrAbove(run.package, &id) && UPDTSameFs(id, run.packageFs) ? UPDT_PACKAGE_GONE
                                                                          : UPDT_PACKAGE_AWAY;
}

int UPDTRecoverCutOffRuns(void) {
    UPDTRecord record;
    if (UPDTReadRecord(&record) != 1) {
        return 0;
    }
    // The latest first: an earlier run's images lie below it.
    int result = 0;
    for (size_t i = record.runs.size(); i-- > 0 && result == 0;) {
        UPDTRunRecord &run = record.runs[i];
        std::vector<std::string> held;
        Outcome outcome = Outcome::kKept;
        if (!run.images.empty()) {
            outcome = UndoMarked(run, &held);
        } else if (!run.held.empty()) {
            outcome = UndoHeld(run);
        } else {
            outcome = UndoBackupOnly(run);
        }
        if (outcome == Outcome::kFailed) {
            result = -1;
        } else if (outcome == Outcome::kUndone) {
            record.runs.erase(record.runs.begin() + static_cast<long>(i));
        } else if (outcome == Outcome::kReduced) {
            run.images.clear();
            run.staged.clear();
            run.has.clear();
            run.held = held;
        } else {
            if (PackageWaitsForItsEntries(run)) {
                result = -1;
            }
            continue;
        }
        if (!UPDTWriteRecord(record)) {
            result = -1;
        }
    }
    return result;
}
