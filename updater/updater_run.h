// The update run: the package checked, the cluster prepared, the boot media
// written, the system-migration copy kept and the new system staged, the
// databases of old systems dumped; on failure the boot partition rolled back
// where the failure calls for it.
#pragma once

#include "updater_options.h"

// The patch directory on the volume when the program path has no directory.
inline constexpr char PatchDirOnVolumeFormat[] = "%s/upd@te";
// The package's own pre-update tool, and its marker for skipping the boot media.
inline constexpr char PatchManUtil[] = "updater_manutil";
inline constexpr char NoFlashUpdateMarker[] = "noflashupdate";

// Systems up to this build get their PostgreSQL databases dumped.
inline constexpr int PgDumpLastBuild = 5873;
inline constexpr char PgDumpScriptFile[] = "/tmp/.@DDPGDUMP.sh";
inline constexpr char PgDumpScript[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/kest/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/kest/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";
static_assert(sizeof(PgDumpScript) - 1 == 431);

// A failed run on this build takes the item off the "custom" list of every
// package service.
inline constexpr char ResetReasonBuild[] = "7135";
inline constexpr char UpgradeReasonItem[] = "tova-upgrade";

// Applies the package beside szSelf (the program path, argv[0]) with the
// options of the command line: 0, or the exit code of the failure
// (updater_codes.h), whose stage letter and negated code the progress file
// then holds.
int UPDTRunUpdate(const UPDTMainOptions *pOpt, const char *szSelf);
// -r: the package's "unique" against the running system's: 0 or 12.
int UPDTCheckSmallUpdateUnique(void);
// Writes the dump script and runs it; a failure is only logged.
void UPDTDumpPgsql(void);
// Takes "tova-upgrade" off the "custom" list of every package service.
void UPDTResetUpgradeReason(const char *szBuild);
// gVolume lies on a file system of its own (a mounted volume, or a folder of
// one), not on the system's root, where the next boot would mount the volume
// over what a run staged: 0, or 16 (logged, also in the update log). The
// "/tmp" of a group update with eMMC boot is taken as it is.
int UPDTCheckRunVolume(void);
