// The images of the second boot partition: which of them the package
// brings, their backup on the volume, the installation with a fresh checksum
// file, the verification, the restore, and the removal of single files.
// They work in the current directory, the patch directory, with the
// partition mounted at "/tmp/bootmnt" (KESTBootRemoveFile mounts it itself).
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One image of a boot or flash partition. The boot path uses part, file,
// datalen, fneedupdate and required; the flash image writer all of them.
struct PatchInfo {
    const char *part;     // name on the partition (flash: the partition's name)
    const char *file;     // name of its file in the patch directory
    uint32_t start;       // flash: start of the partition
    int64_t datalen;      // boot: bytes the file occupies (512 per block); flash: image length
    uint32_t size;        // flash: size of the partition
    int32_t balance;      // flash: erase blocks left after the image
    int32_t blockdelta;   // flash: erase blocks the partition grows by
    int32_t fneedupdate;  // 1: the package brings the image
    int32_t required;     // 1: the package must bring it
};

inline constexpr int BOOT_IMAGE_COUNT = 8;
// The images of the second boot partition, in the order they are handled.
// Row 3 is the only one whose names differ: the package's "vender" is
// installed as the partition's "vendor".
inline constexpr PatchInfo BootImageTable[BOOT_IMAGE_COUNT] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vender", 0, 0, 0, 0, 0, 0, 0},
    {"grub_cksum.kest", "grub_cksum.kest", 0, 0, 0, 0, 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0, 0, 0, 0, 0},            // installed only with eMMC boot
    {"updater", "updater", 0, 0, 0, 0, 0, 0, 0},              // removed from the partition
    {"VERSION", "VERSION", 0, 0, 0, 0, 0, 0, 0},              // removed from the partition
    {"checksum.kest", "checksum.kest", 0, 0, 0, 0, 0, 0, 0},  // rebuilt, never copied
};

// The working table of the run and its row count; rows after the last used
// one are empty (no part name).
inline constexpr int PATCH_TABLE_ROWS = 16;
extern PatchInfo PatchTable[PATCH_TABLE_ROWS];
extern int PatchTableCount;
// PatchTable := the rows of BootImageTable, count 8.
void UPDTPatchTableFromBootImages(void);

// The backup of the partition's images on the volume: volume/kestb@ckup/part.
inline constexpr const char BootBackupDir[] = "kestb@ckup";
// The partition's checksum file, and where its lines are collected first.
inline constexpr const char BootChecksumFile[] = "/tmp/bootmnt/checksum.kest";
inline constexpr const char BootChecksumCollectFile[] = "/tmp/checksum.kest.tmp";

// fneedupdate and datalen of every row: 0, or -1 when a required image is
// missing or a file cannot be examined.
int KESTBootInitPatch(PatchInfo *rows, int count);
// Copies the partition's images that the package replaces into a fresh
// backup directory: 0, or -1 when the directory cannot be made or an image
// on the partition cannot be copied.
int KESTBootBackupPatch(PatchInfo *rows, int count);
// Removes the obsolete images and installs the package's; in a full update
// also the partition's checksum file from the package's lines: 0, -1, or
// the version reader's error number (6, 8, 7, 9).
int KESTBootDoPatch(PatchInfo *rows, int count, int blSmallUpdate);
// 0 when dir matches its checksum file, else -1.
int KESTBootVerifyPatch(const char *dir);
// Puts every replaced image back from the backup, and removes the installed
// ones that the partition did not have: 0, or -1 when a row failed (all
// rows are tried).
int KESTBootRestorePatch(PatchInfo *rows, int count);
// Removes a file from the second boot partition (mounted and unmounted
// here): 0 when absent or removed, -1 when the partition cannot be mounted
// or the shell cannot be run, else the removal's status from system().
int KESTBootRemoveFile(const char *name);

// The mark of a partition that is being changed, in the backup directory.
// Written whole, after the backup is synced and before the first image is
// written; removed once the run has nothing left to roll back (its staging
// complete and on the device, or the old images back after a failure).
// While it stands, the backup is the only whole copy of the old images:
// nothing removes it, and a run that finds it undoes that run first.
// One line each:
//   saved|absent <part> [<size> <hash>]  a row the run replaces; whether the
//                                        backup holds the partition's copy,
//                                        and the image the run puts there
//   staged <name>                        an entry staged on the volume
//                                        before the run
//   package <dir>                        the run's patch directory
inline constexpr const char BootRestoreMark[] = ".restore";

// What a mark holds.
struct UPDTBootMark {
    // BootImageTable, with fneedupdate 1 for each marked row.
    PatchInfo rows[BOOT_IMAGE_COUNT];
    bool saved[BOOT_IMAGE_COUNT];     // the backup holds the partition's copy
    bool knowsNew[BOOT_IMAGE_COUNT];  // the run's image is known by size and hash
    int64_t newSize[BOOT_IMAGE_COUNT];
    uint64_t newHash[BOOT_IMAGE_COUNT];
    std::vector<std::string> staged;  // staged on the volume before the run
    std::string package;              // the run's patch directory, "" when unknown
};

// Size and hash of a file's bytes: false when it cannot be read.
bool UPDTFileIdentity(const char *szPath, int64_t *pSize, uint64_t *pHash);
// Marks the rows of the table that the package replaces (the package's
// images are those of the current directory), with the entries staged on
// the volume before the run and the run's patch directory: true, or false
// (logged) when the mark could not be written and synced.
bool UPDTBootMarkInstall(const PatchInfo *rows, int count,
                         const std::vector<std::string> &stagedBefore = {});
// Removes the mark, synced: true when it is gone (also when there was none).
bool UPDTBootClearInstallMark(void);
bool UPDTBootInstallMarked(void);
// True (after logging it) when the backup directory must stay because the
// mark stands.
bool UPDTBootKeepMarkedBackup(void);
// Reads the mark of gVolume's backup: false (logged) when it cannot be read
// or names a copy that the backup does not hold.
bool UPDTBootReadMark(UPDTBootMark *pMark);
// With the second boot partition mounted: true when it holds a whole set
// (it verifies against its checksum file) with an image that is neither
// the backup's nor the one the marked run installs. A later update changed
// the partition: the mark must put nothing back.
bool UPDTBootMarkIsStale(const UPDTBootMark &mark);
// Whether every replaced row is back on the partition: the backup's bytes,
// or no file where the backup has none.
bool UPDTBootRowsAreBack(const PatchInfo *rows, int count);
// KESTBootRestorePatch under the mark, which is written first where none
// stands. Returns the restore's result; *pblBack (when given): every row is
// back and on the device. The mark stays for the caller to remove.
int UPDTBootRestoreMarked(PatchInfo *rows, int count, bool *pblBack = nullptr);
// With the second boot partition mounted: when a run was cut off while the
// mark of gVolume stood, that run is undone whole (unless the mark is
// stale): its rows put back from the backup, what it staged undone
// (UPDTStageUndo) and the mark removed; both logs say so. 0 (also when
// nothing was marked), or -1 (logged) when it could not be undone whole:
// the mark and the backup stay.
int UPDTBootRecoverInterrupted(void);
// The line both logs carry when a run undid one that was cut off.
inline constexpr const char BootCutOffPutBack[] =
    "An earlier update was cut off: the boot images it replaced were put back.";
// The volumes whose backup carries a mark of root's own: gVolume first,
// then every other one at "/volume*".
std::vector<std::string> UPDTBootMarkedVolumes(void);

// Writes all of the bytes (a short write is carried on): false when the
// descriptor takes no more.
bool UPDTWriteAll(int fd, std::string_view data);
// The file system holding the path, written to its device: true when done.
bool UPDTSyncFileSystem(const char *szPath);
// A directory's entries (names made, renamed or removed) on the device.
bool UPDTSyncDirectory(const char *szDir);

// Lines of a package's checksum file in their own scratch file. The
// scratch file in /tmp is made afresh (what stood there is removed, a link
// is never followed), with the mode given: its descriptor, or -1.
int UPDTCreateScratchFile(const char *szPath, mode_t mode = 0644);
// Appends to fdOut the lines of the checksum file whose name field is
// szName, with the name field written as szAsName: the number of lines, or
// -1 when the file cannot be read or the lines not written.
int UPDTSelectChecksumLines(const char *szChecksumFile, const char *szName, const char *szAsName,
                            int fdOut);
