// Version records of a system and of an update package, and the check
// whether an update from the one to the other is allowed.
#pragma once

#include <cstdint>

#include "updater_codes.h"

// The running system (root "/") or one mounted under a root directory.
struct SysVersionInfo {
    int major;
    int minor;
    int version;  // major * 100 + minor % 100
    int build;
    int buildphase;
    char productversion[33];
    char unique[129];  // model identity
    char os_name[9];
};

// An update package, from the VERSION file in its directory.
struct PatchVersionInfo {
    char unique[129];
    char productversion[33];
    int major;
    int minor;
    int buildphase;
    int build;
    int version;                       // major * 100 + minor % 100
    int64_t extractsize;               // KB of "hda1.tgz" decompressed
    int64_t packageextractsize;        // KB of "packages"
    int64_t indexdbextractsize;        // KB of "indexdb.txz"
    int64_t kesthdpackimgextractsize;  // KB of "kesthdpack_img.txz"
};

// Files of a version record, joined to their root or directory with "%s/%s".
inline constexpr const char SystemVersionFile[] = "etc.defaults/VERSION";
// The running system's own.
inline constexpr const char RunningVersionFile[] = "/etc.defaults/VERSION";
inline constexpr const char SystemDefaultsFile[] = "etc.defaults/kestinfo.conf";
inline constexpr const char PatchVersionFile[] = "VERSION";

// Their error numbers are exit codes of the updater (updater_codes.h).

// A package's VERSION: a regular file (links followed), readable by its
// owner, not empty.
bool UPDTIsUsableVersionFile(const char *szPath);
// Each writes *pErr only when it fails with an error number.
int UPDTGetSysInfo(const char *szRoot, SysVersionInfo *pInfo, int *pErr);
int UPDTGetPatchInfo(const char *szPatchDir, PatchVersionInfo *pInfo, int *pErr);
int UPDTCheckVersion(const SysVersionInfo *pSys, const PatchVersionInfo *pPatch, int blNetInstall,
                     int blAllowEqual, int *pErr);
// Systems up to this build must go through intermediate versions first.
inline constexpr int UPDTUpgradePathLastBuild = 7320;
// The version such a system must be brought to first ("2.1" ... "6.0-7321").
const char *UPDTUpgradeTarget(const SysVersionInfo *pSys);
// 1, -1 or 0 as the dotted version texts compare ("alpha" < "beta" < "rc" < 0).
int UPDTCompareVersionString(const char *szFirst, const char *szSecond);
