// The record of an update run in progress, on the system's root where only
// root writes: which volume holds the backup of the boot images, every image
// saved there and every image installed (size and SHA-256), what stood
// staged before, and the package with its identity. It is written whole and
// synced, and read back strictly; nothing found on a volume is ever taken
// for an instruction, a volume's files are used only when they hash to the
// record. Also the strict reading of the files this program wrote, and the
// hashing copy that verifies what a volume gives back.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------- files of this program's own

// Writes all of the bytes (a short write is carried on): false when the
// descriptor takes no more.
bool UPDTWriteAll(int fd, std::string_view data);
// The file system holding the path, written to its device: true when done.
bool UPDTSyncFileSystem(const char *szPath);
// A directory's entries (names made, renamed or removed) on the device.
bool UPDTSyncDirectory(const char *szDir);

// A folder opened once without following a link at its last name (a
// package's, a share, a backup on a volume): what is made, moved or read in
// it is named relative to the descriptor, so that nothing planted on the
// way redirects it. The descriptor, or -1 with errno.
int UPDTOpenFolder(const char *szDir);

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
// Writes the text as the file szName in the directory through the name
// szNew beside it (made exclusively), both synced: true when it stands whole.
bool UPDTWriteWholeAt(int fdDir, const char *szName, const char *szNew, std::string_view text);

// ---------------------------------------------------------------- SHA-256 of what a file holds

inline constexpr size_t UPDT_SHA256_BYTES = 32;
// A file by its size and the SHA-256 of its bytes.
struct UPDTFileSum {
    int64_t size = -1;
    unsigned char sha[UPDT_SHA256_BYTES] = {};
};
bool UPDTSameSum(const UPDTFileSum &a, const UPDTFileSum &b);
// The sum of what the descriptor reads up to its end: false on a read error.
bool UPDTSumFd(int fd, UPDTFileSum *pSum);
// Opens the name relative to the directory (AT_FDCWD: a path) without
// following a link and without blocking, a regular file only: the
// descriptor, or -1 (*pszWhy says why; errno ENOENT when nothing is there).
int UPDTOpenRegularAt(int fdDir, const char *szName, const char **pszWhy = nullptr);
// The sum of the regular file at the name (as UPDTOpenRegularAt opens it).
bool UPDTSumFileAt(int fdDir, const char *szName, UPDTFileSum *pSum, const char **pszWhy = nullptr);
// Copies what fdIn reads up to its end into fdOut (none: -1), hashing it as
// it goes where pSum is given: false when a read or a write fails.
bool UPDTCopyHashing(int fdIn, int fdOut, UPDTFileSum *pSum);

// ---------------------------------------------------------------- volumes

// The one normal path of a volume as given ("/volumeUSB1/usbshare/" and
// "//volumeUSB1//usbshare" are "/volumeUSB1/usbshare"): false when it is
// not an absolute path without "." or "..", or longer than cbMax.
bool UPDTNormalVolumePath(std::string_view path, size_t cbMax, std::string *pNormal);
// The file system a path lies on, as far as it can be told apart from
// another after a remount or a reboot: its type, its id and its size.
struct UPDTFsIdentity {
    uint64_t type = 0;
    uint64_t id = 0;
    uint64_t blocks = 0;
};
bool UPDTFsIdentityOf(const char *szPath, UPDTFsIdentity *pId);
bool UPDTSameFs(const UPDTFsIdentity &a, const UPDTFsIdentity &b);

// ---------------------------------------------------------------- the record

// "/.kest/kestb@ckup.record" on the system's root.
inline constexpr const char RecordDir[] = "/.kest";
inline constexpr const char RecordName[] = "kestb@ckup.record";
// What a record may weigh, and how many runs it holds at most.
inline constexpr size_t RECORD_MAX_BYTES = 16384;
inline constexpr size_t RECORD_MAX_RUNS = 8;
// The format this program writes, named on the record's first line
// ("format 2"): a package carries its own updater, so the reader of a
// record is often another build than its writer. A record without that
// line is of the format before (1), which moved what the stage took out of
// a package on another file system, and may hold entries held for such a
// package: those runs are not taken.
inline constexpr int RECORD_FORMAT = 2;
// A record that is not taken is set aside under this name and a number,
// never thrown away; while one is, no backup folder on a volume is removed
// before a backup is made there (it is set aside as BootKeptBackupPrefix
// and a unique end instead): that record may name it.
inline constexpr const char RecordAsidePrefix[] = "kestb@ckup.record.untaken-";

// One image of the second boot partition that a run changes.
struct UPDTRecordImage {
    std::string part;
    bool saved = false;     // the backup holds the partition's copy: old
    UPDTFileSum old;        // that copy, as saved
    bool knowsNew = false;  // the run installs an image of its own: installed
    UPDTFileSum installed;
};

// One run: a backup on its volume, and, once marked, what its undo needs.
struct UPDTRunRecord {
    std::string volume;  // normal path
    UPDTFsIdentity volumeFs;
    std::vector<UPDTRecordImage> images;  // none: not marked, the backup alone
    std::vector<std::string> staged;      // staged on the volume before the run
    std::string package;                  // its patch directory, "" when none
    UPDTFsIdentity packageFs;
    UPDTFileSum packageChecksum;  // its checksum file; size -1: none
    // Written by a build of the format before: what its stage took out of a
    // package on another file system than the volume was moved, not copied.
    bool movedAcross = false;
};

// Every run that may still need undoing, the oldest first; the last one is
// the running update's once it wrote its own.
struct UPDTRecord {
    int format = RECORD_FORMAT;  // as read; always written as RECORD_FORMAT
    std::vector<UPDTRunRecord> runs;
};

// One line each, every line ended by a newline, the first naming the
// format, a run beginning with its "run" line:
//   format 2
//   run <volume>
//   volume-fs <type> <id> <blocks>                     (hex, hex, decimal)
//   saved <part> <size> <sha256> | absent <part>      an image it replaces
//   installs <part> <size> <sha256>                   the image it puts there
//   staged <name>                                      staged before the run
//   package <dir>
//   package-fs <type> <id> <blocks>
//   package-checksum <size> <sha256> | none
//   moved-across            the run's stage moved out of a package on another
//                           file system (a run of the format before)
// The format before had no "format" line and no "moved-across", and may
// have "has <name>" lines (taken, not kept) and "held <name>" lines (the
// record is not taken) after "package-checksum".
std::string UPDTRecordText(const UPDTRecord &record);
// A record's text read back strictly (every line as written, each part and
// name once): false, with why in *pszWhy and the line that is not one of a
// record (where it is a line) in *pLine.
bool UPDTParseRecord(std::string_view text, UPDTRecord *pRecord, const char **pszWhy = nullptr,
                     std::string_view *pLine = nullptr);
// Reads the record: 1; 0 when there is none; -1 when what stands there is
// not one this program takes (logged with blLog): it is never acted on.
int UPDTReadRecord(UPDTRecord *pRecord, bool blLog = true);
// Reads the record to change it: as UPDTReadRecord, but what is not taken
// is set aside first (logged), so that no write throws it away: 1, or 0
// when there is none (now). -1 when what stands there could not be set
// aside: nothing may write the record.
int UPDTTakeRecord(UPDTRecord *pRecord);
// A record that was not taken stands set aside in RecordDir.
bool UPDTAnyRecordSetAside(void);
// Makes the record fit (RECORD_MAX_RUNS, RECORD_MAX_BYTES) with its last
// run, the running update's: earlier runs are dropped, logged, those that
// put back nothing (a backup alone) first, then marked ones but the oldest
// marked (its backup holds the last whole set of old images), the latest
// first, and that one last.
void UPDTRecordFit(UPDTRecord *pRecord);
// Writes the record whole and synced (one without runs is removed, synced):
// true, or false (logged).
bool UPDTWriteRecord(const UPDTRecord &record);

// ---------------------------------------------------------------- what stands staged

// Which package's update stands staged on a volume, once a stage of a whole
// set succeeded there: the package by the SHA-256 of its checksum file. A
// later stage of the same package keeps the companions that one moved out
// of it; another package's staged set goes whole. In RecordDir, one line a
// volume after the format line:
//   format 2
//   staged-from <volume> <size> <sha256>
inline constexpr const char StagedFromName[] = "kestb@ckup.staged";
inline constexpr size_t STAGED_FROM_MAX_LINES = 8;
struct UPDTStagedFrom {
    std::string volume;  // normal path
    UPDTFileSum package;
};
// The lines as written, latest last: false (logged) when the file is there
// but is not one this program wrote; nothing is known then.
bool UPDTReadStagedFrom(std::vector<UPDTStagedFrom> *pLines);
// The volume's line set to the package (a sum of size -1: the line goes),
// the others kept, the latest STAGED_FROM_MAX_LINES; written whole and
// synced: true, or false (logged).
bool UPDTWriteStagedFrom(const std::string &volume, const UPDTFileSum &package);
