// The images of the second boot partition: which of them the package
// brings, their backup on the volume, the installation with a fresh checksum
// file, the verification, the restore, and the removal of single files.
// They work in the current directory, the patch directory, with the
// partition mounted at "/tmp/bootmnt" (KESTBootRemoveFile mounts it itself).
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string_view>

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

// The mark of a partition that is being changed, in the backup directory:
// one line a row that the run replaces, "saved <part>" or "absent <part>"
// (whether the backup holds the partition's copy). Written whole, after
// the backup is synced and before the first image is written (and again
// before a rollback puts the images back); removed once the partition holds
// a whole set again: the new one verified, or the old one back. While it
// stands, the backup is the only whole copy of the old images: nothing
// removes it, and a run that finds it puts them back first.
inline constexpr const char BootRestoreMark[] = ".restore";
// Marks the rows of the table that the package replaces: true, or false
// (logged) when the mark could not be written and synced.
bool UPDTBootMarkInstall(const PatchInfo *rows, int count);
// Removes the mark, synced: true when it is gone (also when there was none).
bool UPDTBootClearInstallMark(void);
bool UPDTBootInstallMarked(void);
// True (after logging it) when the backup directory must stay because the
// mark stands.
bool UPDTBootKeepMarkedBackup(void);
// Whether every replaced row is back on the partition: the backup's bytes,
// or no file where the backup has none.
bool UPDTBootRowsAreBack(const PatchInfo *rows, int count);
// KESTBootRestorePatch under the mark: written first, removed once every
// row is back (the partition synced). Returns the restore's result.
int UPDTBootRestoreMarked(PatchInfo *rows, int count);
// With the second boot partition mounted: when an earlier run was cut off
// while the mark stood, its rows are put back from the backup and both logs
// say so. 0 (also when nothing was marked), or -1 (logged) when they could
// not all be put back: the mark and the backup stay.
int UPDTBootRecoverInterrupted(void);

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
