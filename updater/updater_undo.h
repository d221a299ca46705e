// The undo of an update run that was cut off, from the record on the
// system's root alone: the boot images put back from the backup where its
// bytes hash to the record, and the staging undone, each stage's own undo
// called in turn, above both.
#pragma once

#include "updater_boot.h"

// Where the package of a recorded run stands now.
enum UPDTPackageState {
    UPDT_PACKAGE_HERE,  // a directory reached through no link, its checksum file the recorded one
    UPDT_PACKAGE_GONE,  // its file system is there, the package is not (or another one is)
    UPDT_PACKAGE_AWAY,  // its file system is not at its path now: nothing is known of it
};
// The checksum file is read without following a link and without blocking,
// a regular file only.
UPDTPackageState UPDTUndoPackageState(const UPDTRunRecord &run);

// Undoes every update that the record holds as cut off, the latest first:
// its images put back from its backup (only what hashes to the record),
// what it staged undone (what it moved out of its package goes back only
// into that package, and only where it is here; what it copied from a
// package on another file system is removed, that package being whole),
// its backup removed and its run dropped from the record. A run whose
// backup is not reachable or does not match stays recorded (logged) and
// blocks nothing. A record that is not taken is set aside, never thrown
// away. 0, or -1 (logged) when one could not be undone whole: it stays
// recorded, its backup too.
int UPDTRecoverCutOffRuns(void);
