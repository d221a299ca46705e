// Preparation of the virtual-machine cluster for an update, and its rollback.
#pragma once

#include <sys/types.h>
#include <cstdint>

// Files of the cluster component.
inline constexpr char CccInfoFile[] = "/usr/kest/etc/ccc/cccinfo.conf";
inline constexpr char CccIncompatibleUpgradingFile[] = "/usr/kest/etc/ccc/incompatible.upgrading";
inline constexpr char CccForceIncompatibleFile[] = "/tmp/.ccc.force.incompatible.upgrade";
// Replaces the compiled-in compatibility threshold (keys "vernum_compatible"
// and "critnum_compatible").
inline constexpr char CccCompatOverrideFile[] = "/tmp/ccc.compatibility.record.overwrite.qc";

// The cluster tools of the virtual-machine package.
inline constexpr char CccUpgradePrepareTool[] = "/usr/kest/bin/kestcccupgradeprepare";
inline constexpr char CccPkgUpgradePrepareTool[] =
    "/var/packages/Tesmaran/target/bin/kestcccupgradeprepare";
inline constexpr char CccTool[] = "/var/packages/Tesmaran/target/bin/kestccctool";
inline constexpr char CccGuestTool[] = "/var/packages/Tesmaran/target/bin/kestcccguest";

// Compiled-in compatibility threshold.
inline constexpr int CccDefaultVernum = 15126;
inline constexpr int CccDefaultCritnum = 0;

// Results of UPDTCccCheckCompatible.
enum : int {
    CCC_COMPATIBLE = 0,
    CCC_CHECK_FAILED = 1,
    CCC_INCOMPATIBLE = 2,
};

// Updater exit code of a result of UPDTCccUpgradePrepare from 0 to 3; every
// other result gives UPDT_ERR_CCC_PREPARE.
extern const int32_t CccPrepareErrMap[4];
int CccPrepareErrMapGet(int result);

int UPDTCccIsRunning(void);
int UPDTCccIsIncompatibleUpgrading(void);
int UPDTCccGetBuildNumber(int *pBuild, int *pSmallFix);
int UPDTCccGetCompatibleVersion(int *pVernum, int *pCritnum);
int UPDTCccCheckCompatible(void);
int UPDTCccUpgradePrepare(void);
int UPDTCccUpgradePrepareRollback(void);
// The preparation's result as an exit code (0, 56, 57 or 58).
int UPDTCccPrepareErr(void);

// The effective ids raised to 0 around one file test, and put back after it,
// for a caller that runs with lowered effective ids. The outcome is left in
// errno: 0, or 1 when an id could not be changed; the statement between the
// two runs in every case. Lines go to the authorisation facility.
struct CccCriticalIds {
    uid_t euid;
    gid_t egid;
};
void CccCriticalEnter(CccCriticalIds *pIds, int line);
void CccCriticalLeave(const CccCriticalIds *pIds, int line);
#define ENTERCriticalSection      \
    CccCriticalIds cccCritIds_{}; \
    CccCriticalEnter(&cccCritIds_, __LINE__)
#define LEAVECriticalSection CccCriticalLeave(&cccCritIds_, __LINE__)
