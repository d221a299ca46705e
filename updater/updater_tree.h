// Trees copied, moved and removed in folders that users may write (a
// package's folder, a share used as the volume): every name is reached
// relative to a folder opened once, no link is ever followed, and nothing
// but regular files, folders and links is copied. Neither the copy nor the
// removal has a depth bound: their walks hold a descriptor or two whatever
// the depth, so whatever the copy makes, the removal reaches.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <string>
#include <vector>

// What is copied between two file systems is made in a folder of root's
// own, made afresh beside its target and named as the target with this
// suffix; it takes its name once it is whole and on the device. What a
// copy that was cut off left there goes with the next run.
inline constexpr const char StagedCopySuffix[] = ".copy";

// The names in an opened folder, "." and ".." left out: false (errno) when
// it cannot be read.
bool UPDTFolderNames(int fdDir, std::vector<std::string> *pNames);
// Removes what stands at the name in the folder, a folder with everything
// in it whatever its depth, never through a link: true when nothing stands
// there any more; false with errno set by the step that failed.
bool UPDTRemoveAt(int fdDir, const char *szName);
// A new file at the name in the folder, made exclusively where what stood
// there was removed (a link is removed, never followed): its descriptor,
// or -1 (errno). A folder at the name stays, and fails it.
int UPDTCreateAfreshAt(int fdDir, const char *szName, mode_t mode);
// Copies the regular file szFrom of fdFrom to the new name szTo in fdTo
// (made exclusively): its bytes, owner and times, its mode without set-id
// bits, no other attribute; synced. false (errno) otherwise: a source that
// is not a regular file is never opened for what it leads to and never
// blocks.
bool UPDTCopyFileAt(int fdFrom, const char *szFrom, int fdTo, const char *szTo);
// Copies what stands at szFrom in fdFrom to the new name szTo in fdTo: a
// regular file as UPDTCopyFileAt, a folder with what it holds (folders,
// regular files, links as links), never following a link; what is none of
// these (a device, a FIFO, a socket) is left out, logged. false (errno)
// otherwise.
bool UPDTCopyTreeAt(int fdFrom, const char *szFrom, int fdTo, const char *szTo);
// Takes the set-id bits off what stands at the name in the folder (and off
// everything below a folder there), never through a link: false when a
// file or folder could not be reached or changed.
bool UPDTStripSetIdAt(int fdDir, const char *szName);
// The file system of the descriptor keeps owners: not FAT or exFAT (in the
// kernel or served through FUSE), where every file reads as the mounter's
// and there are no links to plant.
bool UPDTKeepsOwners(int fd);
// A folder of root's own made afresh at the name in fdDir (what stood
// there removed first, a link never followed): its descriptor, or -1
// (errno).
int UPDTMakeOwnFolderAt(int fdDir, const char *szName);
// Renames szFrom of fdFrom to szTo of fdTo. What was planted at the new
// name in the meantime (the name was free when the move began) and that a
// rename cannot replace (a folder, or a file where a folder goes) is put
// into the folder fdAside under the name "planted" and the rename tried
// once more; fdAside -1: not.
bool UPDTRenameOver(int fdFrom, const char *szFrom, int fdTo, const char *szTo, int fdAside);
// The two paths lie on one file system.
bool UPDTOnOneFileSystem(const char *szA, const char *szB);

// Copies szFromDir/szFromName to szToDir/szToName between two file
// systems: made in the folder of root's own beside the target
// (StagedCopySuffix), relative to the target folder opened once, with no
// set-id bit; on the device, it takes its name in one step. The source
// stays. false (logged) when the copy is not at its name; a source that is
// neither a regular file nor a folder is not copied.
bool UPDTCopyAcross(const char *szFromDir, const char *szFromName, const char *szToDir,
                    const char *szToName);
// As UPDTCopyAcross, then the source removed: false (logged) when the
// entry is not at its new name, or the source could not be removed.
bool UPDTMoveAcross(const char *szFromDir, const char *szFromName, const char *szToDir,
                    const char *szToName);
// Moves szName of the folder szVolume back into the package szPackage as
// szSource, where the package lacks it: within one file system a rename
// relative to both folders, opened once (nothing planted at the package's
// name is followed or moved into); UPDTMoveAcross between two. What goes
// back carries no set-id bit. false (logged) when it is not back.
bool UPDTMoveBack(const char *szVolume, const char *szName, const char *szPackage,
                  const char *szSource);
// A name of root's own for a regular file in a folder that users may write,
// to hand to a program that opens it by name (cp, cksum): the file at
// szName in fdDir, opened without following a link or blocking and judged a
// regular file, is linked under the same name into a folder of root's own
// made afresh beside it (szName and StagedCopySuffix), which the program
// then runs in; a user who swaps the name meanwhile swaps nothing the
// program reads. The folder's descriptor (the caller removes the folder);
// where the file system takes no links (FAT, exFAT, which hold no FIFO or
// link either), a descriptor of fdDir itself; -1 (errno EINVAL when it is
// not a regular file) otherwise.
int UPDTPrivateLinkAt(int fdDir, const char *szName);
// What a copy (or a private name) that was cut off left beside szName in
// the folder szDir: the folder of root's own (or the file of a copy of an
// earlier version) at szName and StagedCopySuffix goes, whatever its depth,
// logged; what another user made there stays.
void UPDTRemoveCopyLeftover(const char *szDir, const char *szName);
// Removes the entry of a folder that users may write (a package's) by its
// path: the folder opened once, the entry removed relative to it, whatever
// it is. false (logged) when something of it stays.
bool UPDTRemoveEntryOf(const char *szDir, const char *szName);
