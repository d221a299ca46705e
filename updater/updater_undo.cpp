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
#include "updater_record.h"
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
    kUndone,  // nothing of it is left: it goes from the record
    kKept,    // out of reach now: it stays recorded as it is
    kFailed,  // it could not be undone whole: it stays, the run ends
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

// Where the package lies on another file system than the volume, the stage
// copied what it took: the package is whole, and nothing goes back into it
// (a run of the format before moved it, which goes back as below).
bool StagedCopies(const UPDTRunRecord &run) {
    return !run.package.empty() && !UPDTSameFs(run.packageFs, run.volumeFs) && !run.movedAcross;
}

// A run of the format before whose stage moved entries out of a package on
// another file system that is away now: what it moved is that package's
// only copy.
bool MovedOutOfAPackageAway(const UPDTRunRecord &run, UPDTPackageState state) {
    return !run.package.empty() && run.movedAcross && !UPDTSameFs(run.packageFs, run.volumeFs) &&
           state == UPDT_PACKAGE_AWAY;
}

// What such a run moved out of its package (what stands on gVolume under a
// staged name of the package's, where nothing stood before or something was
// set aside for it) goes whole into a folder of its own on the volume, made
// afresh (BootKeptBackupPrefix) with a note of the package it came from,
// and is never removed: the undo goes on, and no later run waits for that
// package. false (logged) when it cannot be kept so.
bool KeepMovedEntriesAside(const UPDTRunRecord &run) {
    UniqueFd volume{UPDTOpenFolder(gVolume)};
    std::vector<const char *> moved;
    for (const StagedEntry &e : StagedEntries) {
        char szAside[NAME_MAX + 1];
        struct stat st;
        const bool before =
            std::find(run.staged.begin(), run.staged.end(), e.name) != run.staged.end();
        if (volume.get() >= 0 && e.source != nullptr &&
            fstatat(volume.get(), e.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (!before ||
             (UPDTFormatPath(szAside, sizeof(szAside), "%s%s", e.name, StagedAsideSuffix) &&
              fstatat(volume.get(), szAside, &st, AT_SYMLINK_NOFOLLOW) == 0))) {
            moved.push_back(e.name);
        }
    }
    if (moved.empty()) {
        return true;
    }
    char szKept[4096];
    if (!UPDTFormatPath(szKept, sizeof(szKept), "%s/%sXXXXXX", gVolume, BootKeptBackupPrefix) ||
        mkdtemp(szKept) == nullptr) {
        UPDT_LOG("fail to keep what was moved out of %s aside on %s [%m]", run.package.c_str(),
                 gVolume);
        return false;
    }
    UniqueFd kept{UPDTOpenFolder(szKept)};
    const std::string note = "package " + run.package + "\n";
    bool ok = kept.get() >= 0 && UPDTWriteWholeAt(kept.get(), "package", "package.new", note);
    for (const char *name : moved) {
        if (!ok || renameat(volume.get(), name, kept.get(), name) != 0) {
            ok = false;
            break;
        }
        UPDT_LOG("keep %s/%s aside in %s: %s is not mounted, and it is its only copy", gVolume,
                 name, szKept, run.package.c_str());
    }
    if (!ok || fsync(kept.get()) != 0 || fsync(volume.get()) != 0) {
        UPDT_LOG("fail to keep what was moved out of %s aside in %s [%m]", run.package.c_str(),
                 szKept);
        return false;
    }
    return true;
}

// The staging of the run undone on gVolume, judged by the package's state:
// true, or false when something could not be undone.
bool UndoStaging(const UPDTRunRecord &run) {
    if (run.package.empty()) {
        UPDTStageRemoveCutOffCopies(nullptr);
        return true;
    }
    const UPDTPackageState state = UPDTUndoPackageState(run);
    // What a copy that the run was making left on its volume (a share no
    // later run may stage onto) or in its package goes with it.
    UPDTStageRemoveCutOffCopies(state == UPDT_PACKAGE_HERE ? run.package.c_str() : nullptr);
    if (StagedCopies(run)) {
        return UPDTStageUndo(run.staged, nullptr, true);
    }
    if (MovedOutOfAPackageAway(run, state) && !KeepMovedEntriesAside(run)) {
        return false;
    }
    if (state == UPDT_PACKAGE_GONE) {
        UPDT_LOG("%s no longer holds the package of the update that was cut off",
                 run.package.c_str());
    }
    return UPDTStageUndo(run.staged, state == UPDT_PACKAGE_HERE ? run.package.c_str() : nullptr,
                         true);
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
// matches the record, then its staging. Undone: nothing of it is left but
// its backup, which has no use left.
Outcome UndoMarked(const UPDTRunRecord &run) {
    VolumeScope scope(run.volume);
    if (!scope.Ok()) {
        UPDT_LOG("fail to name %s: the update that was cut off there stays recorded",
                 run.volume.c_str());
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
        // Nothing of it is left to put back.
        return Outcome::kUndone;
    }
    if (!back) {
        UPDT_LOG("fail to put back the boot images of an update that was cut off");
        return Outcome::kFailed;
    }
    if (!UndoStaging(run)) {
        UPDT_LOG("fail to undo the staging of an update that was cut off");
        return Outcome::kFailed;
    }
    UPDT_LOG("%s", BootCutOffPutBack);
    UPDTLogWrite(BootCutOffPutBack);
    return Outcome::kUndone;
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
    if (UPDTTakeRecord(&record) != 1) {
        return 0;
    }
    // The latest first: an earlier run's images lie below it.
    int result = 0;
    for (size_t i = record.runs.size(); i-- > 0 && result == 0;) {
        UPDTRunRecord &run = record.runs[i];
        const bool marked = !run.images.empty();
        const Outcome outcome = marked ? UndoMarked(run) : UndoBackupOnly(run);
        if (outcome == Outcome::kFailed) {
            result = -1;
            continue;
        }
        if (outcome == Outcome::kKept) {
            continue;
        }
        if (marked) {
            // Nothing of the run is left but its backup: recorded as that
            // before the backup goes, so that a cut in between leaves a
            // backup that the next run removes, never one that nothing names.
            const std::string volume = run.volume;
            run.images.clear();
            run.staged.clear();
            run.package.clear();
            run.movedAcross = false;
            if (!UPDTWriteRecord(record)) {
                result = -1;
                continue;
            }
            if (!UPDTBootRemoveBackupOf(volume.c_str())) {
                continue;
            }
        }
        record.runs.erase(record.runs.begin() + static_cast<long>(i));
        if (!UPDTWriteRecord(record)) {
            result = -1;
        }
    }
    return result;
}
