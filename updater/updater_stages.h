// The stages of an update run that change the appliance: the boot media
// (stage "P"), then the system-migration copy on the system partition and
// the staging of the new root file system on the volume (stage "C"); and
// the check of a recovery copy that the option -a asks for.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

#include "platform_proc.h"
#include "updater_boot.h"
#include "updater_tree.h"
#include "updater_version.h"

// Start flags of the updater's copies through VLIBCProcExecl: the child's
// standard streams on "/dev/null", its lock files closed, an environment of
// "PATH" only, a session of its own and priority 0; it keeps the working
// directory, where the package's files are named.
inline constexpr int UPDT_PROC_COPY_FLAGS = VLIBC_FORK_NULL_STDIO | VLIBC_FORK_CLOSE_LOCKS |
                                            VLIBC_FORK_CLEAR_ENV | VLIBC_FORK_SETSID |
                                            VLIBC_FORK_NICE0;
static_assert(UPDT_PROC_COPY_FLAGS == 0xab);

// ---- Boot-media stage

// How the update run ends after a failed stage.
enum UPDTStageEnding : int {
    // Back to the saved working directory, then the failure tail.
    UPDT_ENDING_PLAIN = 0,
    // The rollback step first (the boot images restored from the backup,
    // the staged files removed), then as plain.
    UPDT_ENDING_ROLLBACK = 1,
    // The failure tail without changing back ("." could not be opened; the
    // saved descriptor is still closed).
    UPDT_ENDING_IN_PLACE = 2,
};

// What the boot-media stage hands back to the update run.
struct UPDTFlashResult {
    int code;    // UPDT_OK, or the exit code of the run (updater_codes.h)
    char stage;  // letter of a failure: UPDATE_STAGE_ANALYSIS or UPDATE_STAGE_BOOT_MEDIA
    UPDTStageEnding ending;  // how a failure ends the run; UPDT_ENDING_PLAIN on success
};

// Writes the boot media, in the patch directory gPatchDir that the run has
// resolved and entered. *pblSmallUpdate is the run's small-update flag: the
// images are installed without the checksum file and not verified while it
// is set; it is cleared on success and by every failure that ends through
// the rollback step. *pfdSavedCwd is the run's saved working directory: the
// stage saves "." again and the run returns there at its end (the
// descriptor it replaces is closed).
UPDTFlashResult UPDTFlashUpdate(int *pblSmallUpdate, int *pfdSavedCwd);

// The package's boot-loader script, run with "/bin/sh" when the package has
// one: 0, or -1 when the shell cannot be run (the script's own exit status
// is not looked at).
int KESTRedBootUpdCheckAndApply(void);
inline constexpr const char RedBootUpdScript[] = "uboot_do_upd.sh";

// Tool archives that older packages left on the second boot partition.
inline constexpr const char *const ObsoleteBootArchives[] = {
    "i211Tools.tgz",
    "i211-tools.txz",
    "realtek-r8168-pg-tools.txz",
};

// Install-and-verify attempts, and the pause between the unmount and the
// re-mount of each verification.
inline constexpr int FLASH_VERIFY_ATTEMPTS = 5;
inline constexpr unsigned FLASH_REMOUNT_PAUSE_SECONDS = 5;

// A group update copies these to the first boot partition as well when the
// package holds the marker; attempts of the whole copy.
inline constexpr const char GroupKestBoot1Marker[] = ".update_kestboot1";
struct GroupCopyRow {
    const char *file;    // in the patch directory
    const char *subdir;  // on the partition, "" or ending with "/"
};
inline constexpr GroupCopyRow GroupCopyTable[] = {
    {"rd.gz", ""},
    {"zImage", ""},
    {"grub.conf", "EFI/boot/"},
};
inline constexpr int GROUP_COPY_ATTEMPTS = 5;

// The stage's pauses. Alone in its file, so that the test programs can link
// their own in its place.
void UPDTPause(unsigned seconds);

// ---- Staging stage

// The package's root archive, and what the stage leaves in gVolume.
inline constexpr const char PatchRootArchive[] = "hda1.tgz";
inline constexpr const char StagedRootTar[] = "KestUpgrade.tar";
inline constexpr const char StagedRootTarGz[] = "KestUpgrade.tar.gz";
// The staged archive's checksum file, beside it.
inline constexpr const char StagedChecksumFile[] = "checksum.kest";

// The package's companions of the root archive, moved beside it in this order.
struct StagedCompanion {
    const char *source;  // in the patch directory
    const char *staged;  // in gVolume
};
inline constexpr StagedCompanion StagedCompanions[] = {
    {"packages", "KestUpgradePackages"},
    {"indexdb.txz", "KestUpgradeIndexdb.txz"},
    {"kesthdpack_img.txz", "KestUpgradeKesthdpackImg.txz"},
};

// The staged files in gVolume that UPDTRemoveStagedFiles deletes, in order
// (the checksum file stays).
struct StagedUpgradeFile {
    const char *name;
    bool directory;  // removed with "rm -rf"
};
inline constexpr StagedUpgradeFile StagedUpgradeFiles[] = {
    {StagedRootTar, false},
    {StagedRootTarGz, false},
    {"KestUpgradePackages", true},
    {"KestUpgradeIndexdb.txz", false},
    {"KestUpgradeKesthdpackImg.txz", false},
};

// What an earlier run staged of the root archive: set aside under its name
// and the suffix while this run stages its own, put back when the stage
// fails (it goes with the boot images the rollback puts back), dropped when
// the stage succeeds (once the new files are on the device). The checksum
// file goes aside first and comes back last: while its set-aside copy
// stands, the archive it names is the earlier run's under either name.
inline constexpr const char *StagedArchiveFiles[] = {StagedChecksumFile, StagedRootTar,
                                                     StagedRootTarGz};
inline constexpr const char StagedAsideSuffix[] = ".prev";
// Every entry a stage leaves in gVolume, in the order of the archive's
// files and then the companions: what it takes from the package (NULL for
// what it makes). The companions of an earlier run are set aside too while
// the package stages its set, and dropped with the archive's once the run
// has nothing left to roll back.
struct StagedEntry {
    const char *name;
    const char *source;  // in the patch directory
    bool directory;      // removed with "rm -rf"
};
inline constexpr StagedEntry StagedEntries[] = {
    {StagedChecksumFile, nullptr, false},
    {StagedRootTar, nullptr, false},
    {StagedRootTarGz, PatchRootArchive, false},
    {"KestUpgradePackages", "packages", true},
    {"KestUpgradeIndexdb.txz", "indexdb.txz", false},
    {"KestUpgradeKesthdpackImg.txz", "kesthdpack_img.txz", false},
};
// The names of StagedEntries that stand in gVolume.
std::vector<std::string> UPDTStagedEntriesPresent(void);
// Undoes a stage: what it moved out of the package szPackage goes back
// there (where the package lacks it), what else stands under a staged name
// that was not in stagedBefore, or that has a set-aside copy, is removed
// (also what it moved out of a package when szPackage is NULL: that package
// is no more), and the set-aside copies are given back; then gVolume and
// the package's file system are synced. With blCutOff the stage was another
// run's, cut off, and each step is logged. What goes back into the package
// goes through no link or folder planted there and carries no set-id bit;
// what could not go back stays where it is. false (logged) when something
// could not be undone: then nothing may take that entry's only copy away.
bool UPDTStageUndo(const std::vector<std::string> &stagedBefore, const char *szPackage,
                   bool blCutOff);
// What a stage that was cut off left: the archive it moved out of the
// package without writing its line gets the line; what it set aside is
// dropped when the staged files verify against their checksum file (they
// took its place), else given back, and the archive that stage was making
// removed. Set-aside files are never overwritten.
void UPDTStageResolveInterrupted(void);
// What a copy between two file systems that was cut off left (the folder
// of root's own beside its target, or the file of a copy of an earlier
// version) in gVolume and in the package szPackage (NULL: none) goes,
// whatever its depth; logged.
void UPDTStageRemoveCutOffCopies(const char *szPackage);

// KB the volume must have beyond the package's sizes for the archive to be
// decompressed there.
inline constexpr uint64_t STAGE_SPACE_MARGIN_KB = 10240;

// Stages the package of gPatchDir in gVolume: 0, or 26 (UPDT_ERR_STAGING).
// blNoSpaceTest (-x): decompress whatever the sizes and the free space. A
// package that brings its root archive stages a whole new set: what an
// earlier run staged is set aside, and the earlier companions the package
// does not bring go with it on success (those of this very update, moved
// out of the package by an earlier stage of it, excepted). A companion that
// cannot be staged whole, or a member that is not of its kind (a link, a
// FIFO), fails the stage. Within one file system the package's entries are
// moved; between two they are copied, and removed from the package only
// once the run has succeeded. A failed stage undoes what it did: what it
// moved goes back into the package, what it created is removed, what it
// set aside returns.
int UPDTStageUpgradeFiles(const PatchVersionInfo *pPatch, int blNoSpaceTest);
// The checksum file beside the staged archive, with the archive's line: 1
// written, 0 failed.
int UPDTWriteStagedChecksum(const char *szPath);
// Deletes the staged files that exist.
void UPDTRemoveStagedFiles(void);
inline constexpr int STAGED_UPGRADE_FILE_COUNT =
    static_cast<int>(sizeof(StagedUpgradeFiles) / sizeof(StagedUpgradeFiles[0]));
// Which of StagedUpgradeFiles stand in gVolume, row by row.
struct StagedFileSet {
    bool rgblPresent[STAGED_UPGRADE_FILE_COUNT];
};
StagedFileSet UPDTStagedFilesPresent(void);
// Deletes the staged files that exist, except those of *pKeep (logged);
// NULL keeps none. An entry that a stage moved out of the package gPatchDir
// while the package lacks it (the stage could not move it back) is its only
// copy: it stays, logged. false when one stayed so: the run is not undone.
bool UPDTRemoveStagedFilesExcept(const StagedFileSet *pKeep);

// The steps of the stage.
// 1: the root archive is decompressed on the volume, 0: it is moved there.
int UPDTStageChooseDecompress(const PatchVersionInfo *pPatch, int blNoSpaceTest);
// Progress value while decompressing: 70 percent of the share of the
// extracted size written so far; 0 for an extracted size of 0 or less.
int UPDTStageProgress(int64_t cbWritten, int64_t extractsizeKB);
// Watches the decompressing child until it ends, writing the progress once
// a second: 0 when it exited with 0, else -1 (its exit value, its signal, or
// a failed wait; the child is gone or reaped in every case).
int UPDTStageWatchChild(pid_t pid, const char *szStaged, int64_t extractsizeKB);

// ---- System-migration copy and recovery check

// The copy of the package's system files on the system partition, as seen
// while the partition is mounted at "/tmpRoot"; a new copy is built beside
// it, written to the device and then swapped in, so that the old copy stays
// whole until the new one is. A copy aside is removed only while one stands
// at the name.
inline constexpr const char RecoverPatchDir[] = "/.kest/patch";
inline constexpr const char RecoverPatchBuildDir[] = "/.kest/patch.new";
// Where the old copy waits while the new one takes its name, where the
// exchange of the two is refused (kernels before 3.15, some file systems).
inline constexpr const char RecoverPatchOldDir[] = "/.kest/patch.old";
// The package's checksum lines of the copied files, gathered here first.
inline constexpr const char RecoverChecksumScratch[] = "/tmp/checksum.kest.recover";
inline constexpr int RECOVER_PATCH_MAX_FILES = 32;

// Copies the system files of the patch directory (the current directory)
// to the system partition: 0, or 61 (UPDT_ERR_MIGRATION_COPY) when the copy
// failed on a dual-head system (elsewhere a failed copy gives 0).
int UPDTBackupRecoverPatch(void);
// 0 when the recovery copy under the root matches its checksum file, else -1.
int UPDTCheckRecoverPatch(const char *szRoot);
