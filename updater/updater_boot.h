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
// One line each, every line ended by a newline:
//   saved|absent <part> [<size> <hash>]  a row the run replaces; whether the
//                                        backup holds the partition's copy,
//                                        and the image the run puts there
//   staged <name>                        an entry staged on the volume
//                                        before the run
//   package <dir>                        the run's patch directory
//   package-checksum <size> <hash>|none  the identity of that package: its
//                                        checksum file
// Marks of older runs lack the last line (and the two before it).
inline constexpr const char BootRestoreMark[] = ".restore";
// What a mark may weigh: more is not one this program wrote.
inline constexpr size_t BOOT_MARK_MAX_BYTES = 16384;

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
    // The package's checksum file by size and hash; packageSize -1 when the
    // package had none. Unknown in the marks of older runs.
    bool knowsPackage;
    int64_t packageSize;
    uint64_t packageHash;
};

// Size and hash of a file's bytes (a link is not followed): false when it
// cannot be read.
bool UPDTFileIdentity(const char *szPath, int64_t *pSize, uint64_t *pHash);

// Files this program wrote and reads back later are read only as what it
// wrote: a directory of root's own that is not a link, a regular file of
// root's own in it, opened without following a link and without blocking,
// of bounded size. The directory's descriptor, or -1 (*pszWhy says why;
// errno ENOENT when nothing stands there).
int UPDTOpenOwnDir(const char *szDir, const char **pszWhy);
// The file's bytes into *pText: 1; 0 when it does not exist; -1 when it is
// not one this program wrote (*pszWhy says why). *pSt (when given): the file.
int UPDTReadOwnFileAt(int fdDir, const char *szName, size_t cbMax, std::string *pText,
                      const char **pszWhy, struct stat *pSt = nullptr);
// A regular file of root's own stands at the name in the directory.
bool UPDTOwnFileAt(int fdDir, const char *szName);

// The text of a mark, as written; and a mark's text read back, strictly
// (every line as written, each row and name once): false, with why in
// *pszWhy and the line that is not one of a mark (where it is a line) in
// *pLine.
std::string UPDTBootMarkText(const UPDTBootMark &mark);
bool UPDTBootParseMark(std::string_view text, UPDTBootMark *pMark, const char **pszWhy = nullptr,
                       std::string_view *pLine = nullptr);

// Marks the rows of the table that the package replaces (the package's
// images are those of the current directory), with the entries staged on
// the volume before the run and the run's patch directory with the identity
// of its checksum file (the pointer to the volume stands since the backup
// was made). true, or false (logged) when the mark could not be written
// and synced.
bool UPDTBootMarkInstall(const PatchInfo *rows, int count,
                         const std::vector<std::string> &stagedBefore = {});
// Removes the mark, synced: true when it is gone (also when there was
// none). The pointer stays until the backup goes.
bool UPDTBootClearInstallMark(void);
// A mark of gVolume's backup stands that is one this program wrote (a path
// that cannot be named counts, as it cannot be ruled out).
bool UPDTBootInstallMarked(void);
// True (after logging it) when the backup directory must stay because the
// mark stands.
bool UPDTBootKeepMarkedBackup(void);
// Removes the backup directory of gVolume ("rm -rf"), unless its mark
// stands, and then, that synced, the pointer where it names gVolume; a
// failure is only logged.
void UPDTBootRemoveBackup(void);
// Reads the mark of the volume's backup, judged as a file of this
// program's own and read strictly, its saved copies borne out by the
// backup: 1; 0 when there is none; -1 when what stands there is not taken
// for a mark (logged with blLog): it must never be acted on. *pSt (when
// given): the mark's file.
int UPDTBootReadMarkOf(const char *szVolume, UPDTBootMark *pMark, bool blLog,
                       struct stat *pSt = nullptr);
// The same for gVolume.
int UPDTBootReadMark(UPDTBootMark *pMark, bool blLog = true);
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
// The line both logs carry when a run undid one that was cut off.
inline constexpr const char BootCutOffPutBack[] =
    "An earlier update was cut off: the boot images it replaced were put back.";

// Where the volume of the backup is named while a backup may stand,
// whichever volume it is on (a share too): a file of root's own on the
// system's root, written and synced before the backup is made, removed
// once the backup is gone.
inline constexpr const char BootMarkPointerDir[] = "/.kest";
inline constexpr const char BootMarkPointerName[] = "kestb@ckup.volume";
// The pointer names gVolume, synced, before its backup is made: true, or
// false (logged).
bool UPDTBootPointAtBackup(void);
// The volume the pointer names: 1; 0 when there is none; -1 when what
// stands there is not one this program wrote (logged).
int UPDTBootReadPointer(std::string *pVolume);
// The volumes whose backup carries a mark this program wrote: gVolume
// first, then the one the pointer names, then every other one at
// "/volume*". A mark that is not taken is logged and left alone. A pointer
// that names no marked volume is removed, unless a backup without any mark
// stands there: on another volume than gVolume that backup goes, and the
// pointer with it; on gVolume both stay for the run's own backup step.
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
