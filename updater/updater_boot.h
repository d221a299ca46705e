// The images of the second boot partition: which of them the package
// brings, their backup on the volume, the installation with a fresh checksum
// file, the verification, the restore, and the removal of single files.
// They work in the current directory, the patch directory, with the
// partition mounted at "/tmp/bootmnt" (KESTBootRemoveFile mounts it itself).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "updater_record.h"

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
// Where a backup is kept aside rather than removed (a record that was not
// taken may name it): volume/kestb@ckup.kept-XXXXXX/kestb@ckup.
inline constexpr const char BootKeptBackupPrefix[] = "kestb@ckup.kept-";
// Keeps the backup folder of the volume aside, in a folder of its own made
// there: true, also when none stands; false (logged) otherwise.
bool UPDTBootKeepBackupAside(const char *szVolume);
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

// The record of the running update (updater_record.h) stands on the
// system's root from before its backup is made until the backup is gone;
// it is marked (every image the run replaces, the SHA-256 of the copy
// saved and of the image it installs, what stood staged before, the
// package and its identity) once the backup is on the device and before
// the first image is written, and unmarked once the run has nothing left
// to roll back (its staging complete and on the device, or the old images
// back after a failure). While it is marked, the backup is the only whole
// copy of the old images: nothing removes it. A backup is used only where
// its bytes hash to the record.

// The sums of the backup this run made (row by row), and the record of the
// run as this program holds it.
const UPDTRunRecord &UPDTBootRunRecord(void);
// Records the rows of the table that the package replaces (the package's
// images are those of the current directory), with the entries staged on
// the volume before the run and the run's patch directory with the
// identity of its checksum file: true, or false (logged) when the record could not be written and
// synced.
bool UPDTBootMarkInstall(const PatchInfo *rows, int count,
                         const std::vector<std::string> &stagedBefore = {});
// The run's record unmarked, synced: true when done (also when it was not
// marked). The record of the backup stays until the backup goes.
bool UPDTBootClearInstallMark(void);
// The run's record is marked.
bool UPDTBootInstallMarked(void);
// True (after logging it) when the backup directory must stay because the
// run's record is marked.
bool UPDTBootKeepMarkedBackup(void);
// Removes the backup directory of gVolume ("rm -rf"), unless the record is
// marked, and then, that synced, the run's record; a failure is only logged.
void UPDTBootRemoveBackup(void);
// Runs of earlier updates held in the record (their volume not reachable,
// or their backup not matching, when this run began) go: this run made a
// whole new set and staged it. Logged; a failure to write is only logged.
void UPDTBootRetireHeldRuns(void);
// With the second boot partition mounted: true when it holds a whole set
// (it verifies against its checksum file) with an image that is neither
// the backup's nor the one the recorded run installs. A later update
// changed the partition: nothing must be put back.
bool UPDTBootRunIsStale(const UPDTRunRecord &run);
// Whether every image of the run is back on the partition: the bytes of the
// saved copy (by its sum), or no file where the backup has none.
bool UPDTBootImagesAreBack(const UPDTRunRecord &run);
// Puts the run's images back from its backup on its volume, each one
// copied from the backup directory (opened once, no link followed) under a
// temporary name on the partition, hashing as it goes, and installed under
// its name only when it hashes to the record; an image the partition did
// not have is removed. 0, or -1 when a row failed (all rows are tried).
int UPDTBootRestoreRun(const UPDTRunRecord &run);
// Whether every saved copy of the run's backup is there and hashes to the
// record: true; false with why in *pszWhy (and the part in *pPart).
bool UPDTBootBackupMatches(const UPDTRunRecord &run, const char **pszWhy, std::string *pPart);
// KESTBootRestorePatch under the record, which is marked first where it is
// not. Returns the restore's result; *pblBack (when given): every row is
// back and on the device. The mark stays for the caller to remove.
int UPDTBootRestoreMarked(PatchInfo *rows, int count, bool *pblBack = nullptr);
// The line both logs carry when a run undid one that was cut off.
inline constexpr const char BootCutOffPutBack[] =
    "An earlier update was cut off: the boot images it replaced were put back.";
// Removes the backup directory of a volume ("rm -rf"), synced: true when
// gone, false (logged) otherwise.
bool UPDTBootRemoveBackupOf(const char *szVolume);

// Lines of a package's checksum file in their own scratch file. The
// scratch file in /tmp is made afresh (what stood there is removed, a link
// is never followed), with the mode given: its descriptor, or -1.
int UPDTCreateScratchFile(const char *szPath, mode_t mode = 0644);
// Appends to fdOut the lines of the checksum file whose name field is
// szName, with the name field written as szAsName: the number of lines, or
// -1 when the file cannot be read or the lines not written.
int UPDTSelectChecksumLines(const char *szChecksumFile, const char *szName, const char *szAsName,
                            int fdOut);
