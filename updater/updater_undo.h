// The undo of an update run that was cut off while its backup was marked:
// the boot images put back from the backup and the staging undone, each
// stage's own undo called in turn, above both.
#pragma once

#include "updater_boot.h"

// The package that the mark names still stands at its path: a directory
// reached through no link whose checksum file is the one the mark records
// (a mark of an older run records none: its path is taken).
bool UPDTUndoIsMarkedPackage(const UPDTBootMark &mark);

// With the second boot partition mounted: when the mark of gVolume stands,
// the run that wrote it is undone whole (unless the mark is stale): its
// rows put back from the backup, what it staged undone (what it moved out
// of its package goes back only into that package, and is removed where
// another stands at its path or none), and the mark removed; both logs say
// so. 0 (also when nothing is marked, or what stands there is not taken
// for a mark: it is left alone), or -1 (logged) when it could not be
// undone whole: the mark and the backup stay.
int UPDTUndoMarkedRun(void);

// Undoes every update that was cut off while the backup of its boot images
// was marked, whichever volume it used: gVolume's, the one the pointer on
// the system's root names, and those at "/volume*". A backup on another
// volume than gVolume goes once its run is undone. 0, or -1 (logged) when
// one could not be undone whole: its mark and backup stay.
int UPDTRecoverCutOffRuns(void);
