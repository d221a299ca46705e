// The images of the second boot partition: table, backup, installation,
// verification, restore and removal of single files.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform_proc.h"
#include "unique_fd.h"
#include "updater.h"
#include "updater_boot.h"
#include "updater_exec.h"
#include "updater_path.h"
#include "updater_tree.h"
#include "updater_version.h"

#define UPDT_SOURCE "updater"

PatchInfo PatchTable[PATCH_TABLE_ROWS];
int PatchTableCount;

namespace {

bool IsRemovalRow(const PatchInfo &row) {
    std::string_view file = row.file;
    return file == "updater" || file == "VERSION" || (file == "hda1.tgz" && !gSupportEmmcBoot);
}

struct FileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Start and end of the third blank-separated field of a line (ended by its
// newline or a NUL), or false when the line has fewer fields.
bool NameField(std::string_view line, size_t *pStart, size_t *pEnd) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t end = line.find_first_of(std::string_view("\n\0", 2));
    line = line.substr(0, end);
    size_t pos = 0;
    for (int field = 0; field < 3; field++) {
        while (pos < line.size() && blank(line[pos])) {
            pos++;
        }
        if (pos == line.size()) {
            return false;
        }
        size_t start = pos;
        while (pos < line.size() && !blank(line[pos])) {
            pos++;
        }
        if (field == 2) {
            *pStart = start;
            *pEnd = pos;
        }
    }
    return true;
}

// The package's file stands as a regular file, judged without opening it:
// false (logged) when it does not.
bool PackageFileIsRegular(const char *szFile) {
    struct stat st;
    if (lstat(szFile, &st) != 0) {
        UPDT_LOG("fail to look at %s/%s [%m]", gPatchDir, szFile);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        UPDT_LOG("%s/%s is not a regular file: it is not installed", gPatchDir, szFile);
        return false;
    }
    return true;
}

// Runs the copy command of the package's file szFile where that name is
// root's own: a link in a folder of root's own in /tmp to the file judged a
// regular file, held open and handed down to cp (the package's folder may
// be a user's, who could swap a FIFO in before cp opens the name). Nothing
// is written into the package: a cut leaves nothing there. false (logged)
// when it fails.
bool CopyUnderOwnName(const char *szFile, const char *szCmd) {
    UniqueFd file{UPDTOpenRegularAt(AT_FDCWD, szFile)};
    if (file.get() < 0) {
        if (errno == EINVAL || errno == ELOOP) {
            UPDT_LOG("%s/%s is not a regular file: it is not installed", gPatchDir, szFile);
        } else {
            UPDT_LOG("fail to look at %s/%s [%m]", gPatchDir, szFile);
        }
        return false;
    }
    // cp reaches the file through its own descriptor table: a descriptor
    // of this process's would need its pid in /proc.
    UniqueFd inherited{fcntl(file.get(), F_DUPFD, 3)};
    char szOwn[] = "/tmp/kestimage.XXXXXX";
    char szTarget[64];
    if (inherited.get() < 0 || mkdtemp(szOwn) == nullptr) {
        UPDT_LOG("fail to copy %s/%s under a name of its own [%m]", gPatchDir, szFile);
        return false;
    }
    snprintf(szTarget, sizeof(szTarget), "/proc/self/fd/%d", inherited.get());
    UniqueFd here{open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    UniqueFd own{UPDTOpenFolder(szOwn)};
    bool ok = here.get() >= 0 && own.get() >= 0 && symlinkat(szTarget, own.get(), szFile) == 0 &&
              fchdir(own.get()) == 0;
    if (!ok) {
        UPDT_LOG("fail to copy %s/%s under a name of its own [%m]", gPatchDir, szFile);
    } else {
        ok = system(szCmd) == 0;
        if (fchdir(here.get()) != 0) {
            UPDT_LOG("fail to chdir, errno = %d, %s", errno, strerror(errno));
            ok = false;
        }
    }
    if (own.get() >= 0) {
        unlinkat(own.get(), szFile, 0);
    }
    if (rmdir(szOwn) != 0) {
        UPDT_LOG("remove %s fail [%m]", szOwn);
    }
    return ok;
}

// Installs one row's image; false (logged) when it fails.
bool InstallRow(const PatchInfo &row, int blSmallUpdate, int fdCollect) {
    char szCmd[4096];
    int rc;
    if (IsRemovalRow(row)) {
        UPDT_LOG("file [%s/%s] is being removed", KestBootMountPoint, row.file);
        rc = UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/rm -f %s/%s", KestBootMountPoint,
                               row.file);
    } else {
        if (!blSmallUpdate) {
            // The lines that name the package's file, naming the image as
            // the partition holds it.
            char szWhat[512];
            if (strcmp(row.part, row.file) == 0) {
                snprintf(szWhat, sizeof(szWhat), "name %s in %s", row.file, ChecksumFileName);
            } else {
                snprintf(szWhat, sizeof(szWhat), "name %s in %s, as %s", row.file, ChecksumFileName,
                         row.part);
            }
            if (UPDTSelectChecksumLines(ChecksumFileName, row.file, row.part, fdCollect) <= 0) {
                UPDT_LOG("Fail to get checksum. [%s]", szWhat);
                return false;
            }
            UPDT_LOG("checksum generated by [%s]", szWhat);
        }
        UPDT_LOG("file [%s] is being copied to [%s]", row.file, KestBootMountPoint);
        rc = UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/cp -f %s %s/%s", row.file,
                               KestBootMountPoint, row.part);
        if (rc != 0 || !CopyUnderOwnName(row.file, szCmd)) {
            UPDT_LOG("fail to install patch.");
            return false;
        }
        UPDT_LOG("file [%s/%s] process done.", KestBootMountPoint, row.part);
        return true;
    }
    if (rc != 0 || system(szCmd) != 0) {
        UPDT_LOG("fail to install patch.");
        return false;
    }
    UPDT_LOG("file [%s/%s] process done.", KestBootMountPoint, row.part);
    return true;
}

// What this run's backup holds, image by image (saved, with its sum, or
// absent from the partition), and the run as the record holds it; gOwnRun:
// the record on the root holds gRun as its last run.
std::vector<UPDTRecordImage> gSaved;
UPDTRunRecord gRun;
bool gOwnRun = false;

// The temporary name of an image being put back on the partition.
constexpr char kRestoringSuffix[] = ".restoring";

const UPDTRecordImage *SavedImage(std::string_view part) {
    for (const UPDTRecordImage &image : gSaved) {
        if (image.part == part) {
            return &image;
        }
    }
    return nullptr;
}

// gSaved := the images of the latest marked run of the record whose backup
// is on gVolume.
void LoadSavedFromRecord() {
    UPDTRecord record;
    std::string volume;
    if (UPDTReadRecord(&record, false) != 1 ||
        !UPDTNormalVolumePath(gVolume, sizeof(gVolume) - 1, &volume)) {
        return;
    }
    for (auto it = record.runs.rbegin(); it != record.runs.rend(); ++it) {
        if (it->volume == volume && !it->images.empty()) {
            gSaved = it->images;
            return;
        }
    }
}

// The record on the root with gRun as its last run (runs of earlier
// updates it holds stay before it): true, or false (logged).
bool WriteOwnRun() {
    UPDTRecord record;
    const int taken = UPDTTakeRecord(&record);
    if (taken < 0) {
        return false;
    }
    if (taken == 1 && gOwnRun && !record.runs.empty()) {
        record.runs.pop_back();
    }
    record.runs.push_back(gRun);
    // However many cut-off runs are kept, this one can record itself.
    UPDTRecordFit(&record);
    if (!UPDTWriteRecord(record)) {
        return false;
    }
    gOwnRun = true;
    return true;
}

// The record without this run: true, or false (logged).
bool DropOwnRun() {
    if (!gOwnRun) {
        return true;
    }
    UPDTRecord record;
    const int taken = UPDTTakeRecord(&record);
    if (taken < 0) {
        return false;
    }
    if (taken == 1 && !record.runs.empty()) {
        record.runs.pop_back();
    }
    if (!UPDTWriteRecord(record)) {
        return false;
    }
    gOwnRun = false;
    gRun = {};
    return true;
}

// The record names gVolume as the volume of this run's backup, synced,
// before the backup is made: true, or false (logged).
bool RecordOwnBackup() {
    gRun = {};
    gSaved.clear();
    if (!UPDTNormalVolumePath(gVolume, sizeof(gVolume) - 1, &gRun.volume)) {
        UPDT_LOG("fail to name %s in %s/%s: not a volume's path", gVolume, RecordDir, RecordName);
        return false;
    }
    if (!UPDTFsIdentityOf(gVolume, &gRun.volumeFs)) {
        UPDT_LOG("fail to name %s in %s/%s [%m]", gVolume, RecordDir, RecordName);
        return false;
    }
    // The writer has logged why it could not write.
    if (!WriteOwnRun()) {
        UPDT_LOG("fail to name %s in %s/%s", gVolume, RecordDir, RecordName);
        return false;
    }
    return true;
}

// Copies the saved copy of the image from the backup directory under a
// temporary name on the partition, hashing it, and gives it its name only
// when it hashes to the record: true, or false (logged) with nothing of it
// installed.
bool CopyVerified(int fdBackup, const char *szVolume, const UPDTRecordImage &image,
                  const char *szTarget) {
    char szTemp[1024];
    if (!UPDTFormatPath(szTemp, sizeof(szTemp), "%s%s", szTarget, kRestoringSuffix)) {
        return false;
    }
    const char *why = "no backup directory";
    FdCloser in{fdBackup >= 0 ? UPDTOpenRegularAt(fdBackup, image.part.c_str(), &why) : -1};
    if (in.fd < 0) {
        UPDT_LOG("%s/%s/%s is not used: %s", szVolume, BootBackupDir, image.part.c_str(), why);
        return false;
    }
    UPDTFileSum sum;
    for (int attempt = 0; attempt < 2; attempt++) {
        unlink(szTemp);
        FdCloser out{open(szTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
        if (out.fd >= 0 && UPDTCopyHashing(in.fd, out.fd, &sum) && fsync(out.fd) == 0) {
            break;
        }
        const int err = errno;
        unlink(szTemp);
        // A partition without room for both copies: the image being
        // replaced makes room.
        if (attempt > 0 || err != ENOSPC || unlink(szTarget) != 0 ||
            lseek(in.fd, 0, SEEK_SET) != 0) {
            errno = err;
            UPDT_LOG("fail to copy %s/%s/%s [%m]", szVolume, BootBackupDir, image.part.c_str());
            return false;
        }
    }
    if (!UPDTSameSum(sum, image.old)) {
        unlink(szTemp);
        UPDT_LOG("%s/%s/%s is not used: it does not match the record", szVolume, BootBackupDir,
                 image.part.c_str());
        return false;
    }
    if (rename(szTemp, szTarget) != 0) {
        UPDT_LOG("fail to copy %s/%s/%s [%m]", szVolume, BootBackupDir, image.part.c_str());
        unlink(szTemp);
        return false;
    }
    return true;
}

// Puts one image back from the backup directory (fdBackup, -1 when it
// cannot be opened): 0, or -1. Logged as the restore always was.
int RestoreImage(int fdBackup, const char *szVolume, const UPDTRecordImage &image) {
    char szBackup[1024];
    char szTarget[1024];
    int rc = -1;
    if (!UPDTFormatPath(szBackup, sizeof(szBackup), "%s/%s/%s", szVolume, BootBackupDir,
                        image.part.c_str()) ||
        !UPDTJoinPath(szTarget, KestBootMountPoint, image.part.c_str())) {
        // Nothing to act on: a cut path names another file.
    } else if (image.saved) {
        rc = CopyVerified(fdBackup, szVolume, image, szTarget) ? 0 : -1;
        UPDT_LOG("Copying file [%s] as [%s], result[%d]", szBackup, szTarget, rc);
    } else {
        rc = unlink(szTarget);
        UPDT_LOG("Removing file [%s], result[%d]", szTarget, rc);
    }
    return rc;
}

// The partition's copy of the image is the saved one: the same sum, or no
// file where the backup has none.
bool ImageIsBack(const UPDTRecordImage &image) {
    char szTarget[1024];
    struct stat st;
    UPDTFileSum sum;
    if (!UPDTJoinPath(szTarget, KestBootMountPoint, image.part.c_str())) {
        return false;
    }
    if (!image.saved) {
        return lstat(szTarget, &st) != 0 && errno == ENOENT;
    }
    return UPDTSumFileAt(AT_FDCWD, szTarget, &sum) && UPDTSameSum(sum, image.old);
}

}  // namespace

void UPDTPatchTableFromBootImages(void) {
    memset(PatchTable, 0, sizeof(PatchTable));
    memcpy(PatchTable, BootImageTable, sizeof(BootImageTable));
    PatchTableCount = BOOT_IMAGE_COUNT;
}

int UPDTCreateScratchFile(const char *szPath, mode_t mode) {
    if (szPath == nullptr || (unlink(szPath) != 0 && errno != ENOENT)) {
        return -1;
    }
    return open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int UPDTSelectChecksumLines(const char *szChecksumFile, const char *szName, const char *szAsName,
                            int fdOut) {
    if (szChecksumFile == nullptr || szName == nullptr || szAsName == nullptr || fdOut < 0) {
        return -1;
    }
    // The package's folder may be a user's: a FIFO swapped in after the
    // verification must not hold the run.
    std::unique_ptr<FILE, FileCloser> fp(VLIBCFileOpenRegularStream(szChecksumFile, 0));
    if (!fp) {
        return -1;
    }
    int lines = 0;
    char *buf = nullptr;
    size_t cb = 0;
    ssize_t n;
    while ((n = getline(&buf, &cb, fp.get())) > 0) {
        std::string_view line(buf, static_cast<size_t>(n));
        size_t start = 0, end = 0;
        if (line[0] == '#' || !NameField(line, &start, &end) ||
            line.substr(start, end - start) != szName) {
            continue;
        }
        std::string out(line.substr(0, start));
        out += szAsName;
        out += line.substr(end);
        if (out.back() != '\n') {
            out += '\n';
        }
        if (!UPDTWriteAll(fdOut, out)) {
            free(buf);
            return -1;
        }
        lines++;
    }
    bool failed = ferror(fp.get()) != 0;
    free(buf);
    return failed ? -1 : lines;
}

int KESTBootInitPatch(PatchInfo *rows, int count) {
    if (rows == nullptr || count < 0) {
        return -1;
    }
    for (int i = 0; i < count; i++) {
        PatchInfo &row = rows[i];
        struct stat st;
        if (lstat(row.file, &st) == 0 || errno != ENOENT) {
            // The package's folder may be a user's: a FIFO there would hold
            // the copy for good, a link would install what it leads to.
            if (!PackageFileIsRegular(row.file)) {
                return -1;
            }
            if (stat(row.file, &st) != 0) {
                syslog(LOG_ERR, "%s(%d): failed to stat file %s", __func__, __LINE__, row.file);
                return -1;
            }
            row.fneedupdate = 1;
            row.datalen = 512 * static_cast<int64_t>(st.st_blocks);
            continue;
        }
        row.fneedupdate = 0;
        if (row.required) {
            UPDT_LOG("Lake of %s for upgrade", row.file);
            return -1;
        }
        // The image as the partition holds it.
        char szPath[1024];
        if (!UPDTJoinPath(szPath, KestBootMountPoint, row.part)) {
            UPDT_LOG("Failed to stat file %s", row.part);
            return -1;
        }
        if (stat(szPath, &st) == 0) {
            row.datalen = 512 * static_cast<int64_t>(st.st_blocks);
        } else if (errno == ENOENT) {
            row.datalen = 0;
        } else {
            UPDT_LOG("Failed to stat file %s", szPath);
            return -1;
        }
    }
    return 0;
}

bool UPDTBootKeepBackupAside(const char *szVolume) {
    char szKept[4096];
    FdCloser volume{UPDTOpenFolder(szVolume)};
    struct stat st;
    if (volume.fd < 0) {
        UPDT_LOG("fail to keep %s/%s aside [%m]", szVolume, BootBackupDir);
        return false;
    }
    if (fstatat(volume.fd, BootBackupDir, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        UPDT_LOG("fail to keep %s/%s aside [%m]", szVolume, BootBackupDir);
        return false;
    }
    // A name of its own, made exclusively: a user's share may hold any.
    if (!UPDTFormatPath(szKept, sizeof(szKept), "%s/%sXXXXXX", szVolume, BootKeptBackupPrefix)) {
        UPDT_LOG("fail to keep %s/%s aside: the path is too long", szVolume, BootBackupDir);
        return false;
    }
    if (mkdtemp(szKept) == nullptr) {
        UPDT_LOG("fail to keep %s/%s aside [%m]", szVolume, BootBackupDir);
        return false;
    }
    const char *szName = strrchr(szKept, '/') + 1;
    FdCloser kept{openat(volume.fd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (kept.fd < 0 || renameat(volume.fd, BootBackupDir, kept.fd, BootBackupDir) != 0 ||
        fsync(kept.fd) != 0 || fsync(volume.fd) != 0) {
        UPDT_LOG("fail to keep %s/%s aside [%m]", szVolume, BootBackupDir);
        return false;
    }
    UPDT_LOG("keep %s/%s aside in %s: a record that is not taken may name it", szVolume,
             BootBackupDir, szKept);
    return true;
}

int KESTBootBackupPatch(PatchInfo *rows, int count) {
    // Whatever volume the backup is made on, the record names it before a
    // cut can leave anything of it there.
    // A record that was not taken may name the backup that stands here, the
    // only copy of images it replaced: it is kept, not removed, before this
    // run's record names the volume (a later run removes a backup its
    // record names).
    if (rows == nullptr || count < 0 || UPDTBootKeepMarkedBackup() ||
        (UPDTAnyRecordSetAside() && !UPDTBootKeepBackupAside(gVolume)) || !RecordOwnBackup()) {
        return -1;
    }
    // A fresh directory: a restore must never put back an image that an
    // earlier update saved. Made here and opened once; what a user plants
    // at its name in between fails the backup.
    char szCmd[4096];
    char szDir[1024];
    FdCloser dir{-1};
    struct stat st;
    if (UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/rm -rf %s/%s", gVolume, BootBackupDir) != 0 ||
        system(szCmd) != 0 || !UPDTJoinPath(szDir, gVolume, BootBackupDir) ||
        mkdir(szDir, 0755) != 0 || (dir.fd = UPDTOpenFolder(szDir)) < 0 ||
        fstat(dir.fd, &st) != 0 || st.st_uid != geteuid()) {
        UPDT_LOG("fail to create %s.", BootBackupDir);
        return -1;
    }
    gSaved.clear();
    for (int i = 0; i < count; i++) {
        const PatchInfo &row = rows[i];
        if (row.fneedupdate != 1 || row.part == nullptr) {
            continue;
        }
        UPDTRecordImage image;
        image.part = row.part;
        // What the partition lacks has nothing to save; what it has must be
        // saved, or a restore would remove it.
        char szPath[1024];
        if (UPDTJoinPath(szPath, KestBootMountPoint, row.part) && lstat(szPath, &st) != 0 &&
            errno == ENOENT) {
            gSaved.push_back(image);
            continue;
        }
        image.saved = true;
        UPDTFormatCommand(szCmd, sizeof(szCmd), "cp -f %s/%s %s/%s", KestBootMountPoint, row.part,
                          gVolume, BootBackupDir);
        FdCloser in{UPDTOpenRegularAt(AT_FDCWD, szPath)};
        FdCloser out{in.fd < 0
                         ? -1
                         : openat(dir.fd, row.part,
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
        if (out.fd < 0 || !UPDTCopyHashing(in.fd, out.fd, &image.old) || fsync(out.fd) != 0) {
            UPDT_LOG("fail to backup images. %s", szCmd);
            return -1;
        }
        gSaved.push_back(image);
    }
    if (fsync(dir.fd) != 0) {
        UPDT_LOG("fail to backup images. %s", szDir);
        return -1;
    }
    return 0;
}

int KESTBootDoPatch(PatchInfo *rows, int count, int blSmallUpdate) {
    if (rows == nullptr || count < 0) {
        return -1;
    }
    SysVersionInfo sys;
    PatchVersionInfo patch;
    int err = -1;
    if (UPDTGetSysInfo("/", &sys, &err) != 0) {
        UPDT_LOG("Failed to get sys (/) info");
        return err;
    }
    err = -1;
    if (UPDTGetPatchInfo(gPatchDir, &patch, &err) != 0) {
        UPDT_LOG("Failed to get patch (%s) info", gPatchDir);
        return err;
    }

    // Every call collects its lines afresh.
    FdCloser collect{-1};
    if (blSmallUpdate) {
        unlink(BootChecksumCollectFile);
    } else if ((collect.fd = UPDTCreateScratchFile(BootChecksumCollectFile)) < 0) {
        UPDT_LOG("Fail to get checksum. [%s]", BootChecksumCollectFile);
        return -1;
    }
    for (int i = 0; i < count; i++) {
        const PatchInfo &row = rows[i];
        if (row.fneedupdate != 1 || strcmp(row.part, ChecksumFileName) == 0) {
            continue;
        }
        if (!InstallRow(row, blSmallUpdate, collect.fd)) {
            return -1;
        }
    }

    char szCmd[4096];
    if (!blSmallUpdate) {
        close(collect.fd);
        collect.fd = -1;
        UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/cp -f %s %s", BootChecksumCollectFile,
                          BootChecksumFile);
        int rc = UPDTExecute(szCmd);
        if (rc != 0) {
            UPDT_LOG("Cmd [%s] fail, ret = %d [%m]", szCmd, rc);
            return -1;
        }
        UPDT_LOG("checksum file updated by [%s]", szCmd);
    }
    int status = system("/bin/sync");
    if (status != 0) {
        UPDT_LOG("Cmd [%s] fail, ret = %d", "/bin/sync", status);
        return -1;
    }
    return 0;
}

int KESTBootVerifyPatch(const char *dir) {
    if (KESTChecksumVerify(dir) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int KESTBootRestorePatch(PatchInfo *rows, int count) {
    if (rows == nullptr || count < 0) {
        return -1;
    }
    // A backup this process did not make is known from the record alone.
    if (gSaved.empty()) {
        LoadSavedFromRecord();
    }
    char szDir[1024];
    FdCloser dir{UPDTJoinPath(szDir, gVolume, BootBackupDir) ? UPDTOpenFolder(szDir) : -1};
    int result = 0;
    for (int i = 0; i < count; i++) {
        const PatchInfo &row = rows[i];
        if (row.fneedupdate != 1) {
            UPDT_LOG("Skip restoring [%s]", row.part);
            continue;
        }
        UPDT_LOG("Restoring [%s]", row.part);
        // Only what this run saved, known by its sum, is put back.
        const UPDTRecordImage *image = SavedImage(row.part);
        if (image == nullptr || RestoreImage(dir.fd, gVolume, *image) != 0) {
            UPDT_LOG("Restore [%s] fail, remove it from kestboot", row.part);
            result = -1;
        }
    }
    return result;
}

int KESTBootRemoveFile(const char *name) {
    if (name == nullptr) {
        return -1;
    }
    if (KESTBootMountPart2() != 0) {
        UPDT_LOG("Failed to mount boot partition");
        return -1;
    }
    int result = 0;
    char szPath[1024];
    char szCmd[4096];
    if (!UPDTJoinPath(szPath, KestBootMountPoint, name)) {
        UPDT_LOG("Failed to remove file:%s, Err[%d]", name, UPDTSystemExitCode(-1));
        result = -1;
    } else if (access(szPath, F_OK) == 0) {
        int status = UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/rm -f %s", szPath) == 0
                         ? system(szCmd)
                         : -1;
        // A removal ended by a signal has not removed anything for sure.
        int code = UPDTSystemExitCode(status);
        if (code != 0) {
            UPDT_LOG("Failed to remove file:%s, Err[%d]", szPath, code);
            result = status;
        }
    }
    KESTBootUmountPart2();
    return result;
}

const UPDTRunRecord &UPDTBootRunRecord(void) {
    return gRun;
}

bool UPDTBootMarkInstall(const PatchInfo *rows, int count,
                         const std::vector<std::string> &stagedBefore) {
    char szChecksum[1024];
    std::string package;
    if (rows == nullptr || count < 0 || count > BOOT_IMAGE_COUNT || !gOwnRun ||
        !UPDTJoinPath(szChecksum, gPatchDir, ChecksumFileName) ||
        !UPDTNormalVolumePath(gPatchDir, sizeof(gPatchDir) - 1, &package)) {
        UPDT_LOG("fail to mark %s/%s", gVolume, BootBackupDir);
        return false;
    }
    UPDTRunRecord run = gRun;
    run.images.clear();
    for (int i = 0; i < count; i++) {
        const PatchInfo &row = rows[i];
        if (row.fneedupdate != 1 || row.part == nullptr) {
            continue;
        }
        const UPDTRecordImage *saved = SavedImage(row.part);
        if (saved == nullptr) {
            UPDT_LOG("fail to mark %s/%s: %s", gVolume, BootBackupDir, "not saved");
            return false;
        }
        UPDTRecordImage image = *saved;
        // The image the run copies there, so that a later run tells it
        // from one that another update put there since.
        image.knowsNew = !IsRemovalRow(row) && strcmp(row.part, ChecksumFileName) != 0 &&
                         UPDTSumFileAt(AT_FDCWD, row.file, &image.installed);
        run.images.push_back(std::move(image));
    }
    if (run.images.empty()) {
        return true;
    }
    run.staged = stagedBefore;
    // The package, by what it is: another one may take its path, and its
    // volume may be away at the next run.
    run.package = package;
    if (!UPDTFsIdentityOf(gPatchDir, &run.packageFs)) {
        UPDT_LOG("fail to mark %s/%s [%m]", gVolume, BootBackupDir);
        return false;
    }
    if (!UPDTSumFileAt(AT_FDCWD, szChecksum, &run.packageChecksum)) {
        run.packageChecksum = UPDTFileSum{};
    }
    const UPDTRunRecord before = gRun;
    gRun = run;
    if (!WriteOwnRun()) {
        gRun = before;
        UPDT_LOG("fail to mark %s/%s: the record is not written", gVolume, BootBackupDir);
        return false;
    }
    return true;
}

bool UPDTBootClearInstallMark(void) {
    if (!UPDTBootInstallMarked()) {
        return true;
    }
    const UPDTRunRecord before = gRun;
    gRun.images.clear();
    gRun.staged.clear();
    gRun.package.clear();
    gRun.movedAcross = false;
    gRun.packageFs = {};
    gRun.packageChecksum = {};
    if (!WriteOwnRun()) {
        gRun = before;
        return false;
    }
    return true;
}

bool UPDTBootInstallMarked(void) {
    return gOwnRun && !gRun.images.empty();
}

bool UPDTBootKeepMarkedBackup(void) {
    if (!UPDTBootInstallMarked()) {
        return false;
    }
    UPDT_LOG("keep %s/%s: it holds the boot images of an update that was cut off", gVolume,
             BootBackupDir);
    return true;
}

bool UPDTBootRemoveBackupOf(const char *szVolume) {
    char szBackup[4096];
    if (!UPDTJoinPath(szBackup, szVolume, BootBackupDir)) {
        UPDT_LOG("fail to remove %s/%s [%d]", szVolume, BootBackupDir, -1);
        return false;
    }
    int rc = VLIBCExec("/bin/rm", "-rf", szBackup, nullptr, nullptr);
    if (rc != 0) {
        UPDT_LOG("fail to remove %s [%d]", szBackup, rc);
        return false;
    }
    if (!UPDTSyncFileSystem(szVolume)) {
        UPDT_LOG("Failed to sync %s [%m]", szVolume);
        return false;
    }
    return true;
}

void UPDTBootRemoveBackup(void) {
    // Once the backup's removal is on the device, the record of it goes.
    if (!UPDTBootKeepMarkedBackup() && UPDTBootRemoveBackupOf(gVolume)) {
        DropOwnRun();
    }
}

void UPDTBootRetireHeldRuns(void) {
    UPDTRecord record;
    if (UPDTTakeRecord(&record) != 1) {
        return;
    }
    const size_t own = gOwnRun ? 1 : 0;
    if (record.runs.size() <= own) {
        return;
    }
    for (size_t i = 0; i + own < record.runs.size(); i++) {
        UPDT_LOG("%s: the record of an update cut off there is retired: a whole new set stands",
                 record.runs[i].volume.c_str());
    }
    record.runs.erase(record.runs.begin(), record.runs.end() - static_cast<long>(own));
    UPDTWriteRecord(record);
}

bool UPDTBootRunIsStale(const UPDTRunRecord &run) {
    bool foreign = false;
    for (const UPDTRecordImage &image : run.images) {
        char szTarget[1024];
        UPDTFileSum sum;
        if (!image.knowsNew || ImageIsBack(image)) {
            continue;
        }
        foreign = !UPDTJoinPath(szTarget, KestBootMountPoint, image.part.c_str()) ||
                  !UPDTSumFileAt(AT_FDCWD, szTarget, &sum) || !UPDTSameSum(sum, image.installed);
        if (foreign) {
            break;
        }
    }
    // A half-made image is foreign too, but a run that was cut off never
    // leaves a set that verifies around it.
    return foreign && KESTChecksumVerify(KestBootMountPoint) == 0;
}

bool UPDTBootImagesAreBack(const UPDTRunRecord &run) {
    for (const UPDTRecordImage &image : run.images) {
        if (!ImageIsBack(image)) {
            return false;
        }
    }
    return true;
}

bool UPDTBootBackupMatches(const UPDTRunRecord &run, const char **pszWhy, std::string *pPart) {
    char szDir[4096];
    const char *why = "";
    bool ok = UPDTFormatPath(szDir, sizeof(szDir), "%s/%s", run.volume.c_str(), BootBackupDir);
    FdCloser dir{ok ? UPDTOpenFolder(szDir) : -1};
    if (dir.fd < 0) {
        why = ok ? strerror(errno) : strerror(ENAMETOOLONG);
        ok = false;
    }
    for (size_t i = 0; ok && i < run.images.size(); i++) {
        const UPDTRecordImage &image = run.images[i];
        UPDTFileSum sum;
        if (!image.saved) {
            continue;
        }
        if (!UPDTSumFileAt(dir.fd, image.part.c_str(), &sum, &why)) {
            ok = false;
        } else if (!UPDTSameSum(sum, image.old)) {
            why = "it does not match the record";
            ok = false;
        }
        if (!ok && pPart != nullptr) {
            *pPart = image.part;
        }
    }
    if (pszWhy != nullptr) {
        *pszWhy = why;
    }
    return ok;
}

int UPDTBootRestoreRun(const UPDTRunRecord &run) {
    char szDir[4096];
    FdCloser dir{UPDTFormatPath(szDir, sizeof(szDir), "%s/%s", run.volume.c_str(), BootBackupDir)
                     ? UPDTOpenFolder(szDir)
                     : -1};
    int result = 0;
    for (const UPDTRecordImage &image : run.images) {
        UPDT_LOG("Restoring [%s]", image.part.c_str());
        if (RestoreImage(dir.fd, run.volume.c_str(), image) != 0) {
            UPDT_LOG("Restore [%s] fail, remove it from kestboot", image.part.c_str());
            result = -1;
        }
    }
    return result;
}

int UPDTBootRestoreMarked(PatchInfo *rows, int count, bool *pblBack) {
    // Without the mark the restore still goes ahead, as it always did.
    if (!UPDTBootInstallMarked()) {
        UPDTBootMarkInstall(rows, count);
    }
    int rc = KESTBootRestorePatch(rows, count);
    if (pblBack != nullptr) {
        bool back = UPDTSyncFileSystem(KestBootMountPoint) && rows != nullptr;
        for (int i = 0; back && i < count; i++) {
            const UPDTRecordImage *image =
                rows[i].fneedupdate == 1 ? SavedImage(rows[i].part) : nullptr;
            back = rows[i].fneedupdate != 1 || (image != nullptr && ImageIsBack(*image));
        }
        *pblBack = back;
    }
    return rc;
}
