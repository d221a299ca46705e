// The undo of an update run that was cut off: its boot images back from the
// marked backup, its staging undone, its mark removed.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform_boot.h"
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

// Undoes the run whose mark stands on the volume: true when it is undone
// (or the mark was stale, or is not taken) and the mark is gone.
bool UndoCutOffRun(const std::string &volume, const char *szRunVolume) {
    VolumeScope scope(volume);
    if (!scope.Ok() || KESTBootMountPart2() != 0) {
        UPDT_LOG("fail to put back the boot images of an update that was cut off");
        return false;
    }
    const bool undone = UPDTUndoMarkedRun() == 0;
    KESTBootUmountPart2();
    // The old images are back: a backup on another volume than the run's
    // has no use left (the run's own backup replaces the one on its own).
    if (undone && strcmp(gVolume, szRunVolume) != 0) {
        UPDTBootRemoveBackup();
    }
    return undone;
}

}  // namespace

bool UPDTUndoIsMarkedPackage(const UPDTBootMark &mark) {
    if (mark.package.empty()) {
        return false;
    }
    // The name the directory gives itself: no link on the way.
    std::unique_ptr<char, FreeDeleter> real(realpath(mark.package.c_str(), nullptr));
    struct stat st;
    if (!real || mark.package != real.get() || lstat(real.get(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        return false;
    }
    if (!mark.knowsPackage) {
        return true;
    }
    char szChecksum[PATH_MAX];
    int64_t size = 0;
    uint64_t hash = 0;
    return mark.packageSize >= 0 && UPDTJoinPath(szChecksum, real.get(), ChecksumFileName) &&
           UPDTFileIdentity(szChecksum, &size, &hash) && size == mark.packageSize &&
           hash == mark.packageHash;
}

int UPDTUndoMarkedRun(void) {
    UPDTBootMark mark;
    if (UPDTBootReadMark(&mark) != 1) {
        return 0;
    }
    if (UPDTBootMarkIsStale(mark)) {
        UPDT_LOG("%s/%s/%s is stale: the boot partition holds another update since", gVolume,
                 BootBackupDir, BootRestoreMark);
        return UPDTBootClearInstallMark() ? 0 : -1;
    }
    bool undone = false;
    UPDTBootRestoreMarked(mark.rows, BOOT_IMAGE_COUNT, &undone);
    // A mark that names no package is of a run that marked only while it
    // replaced the images: it staged nothing to undo.
    if (undone && !mark.package.empty()) {
        const bool same = UPDTUndoIsMarkedPackage(mark);
        if (!same) {
            UPDT_LOG("%s no longer holds the package of the update that was cut off",
                     mark.package.c_str());
        }
        undone = UPDTStageUndo(mark.staged, same ? mark.package.c_str() : nullptr, true);
    }
    if (!undone || !UPDTBootClearInstallMark()) {
        UPDT_LOG("fail to put back the boot images of an update that was cut off");
        return -1;
    }
    UPDT_LOG("%s", BootCutOffPutBack);
    UPDTLogWrite(BootCutOffPutBack);
    return 0;
}

int UPDTRecoverCutOffRuns(void) {
    const std::string runVolume = gVolume;
    for (const std::string &volume : UPDTBootMarkedVolumes()) {
        if (!UndoCutOffRun(volume, runVolume.c_str())) {
            return -1;
        }
    }
    return 0;
}
