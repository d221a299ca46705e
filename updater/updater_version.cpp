// The version check of the package against the system, and the version a
// system too old for the package must be brought to first.
#include <cstdio>

#include "updater.h"
#include "updater_codes.h"
#include "updater_version.h"

#define UPDT_SOURCE "updater"

namespace {
// The version a system too old for the package must be brought to first:
// the first row whose limit the system's record does not exceed.
struct UpgradeStep {
    bool byBuild;  // the limit is a build number, else a combined version
    int limit;
    const char *szTarget;
};
constexpr UpgradeStep kUpgradePath[] = {
    {false, 200, "2.1"},
    {false, 402, "4.3"},
    {false, 499, "5.0"},
    {true, 5564, "5.2-5565"},
};
constexpr const char kLastTarget[] = "6.0-7321";
}  // namespace

const char *UPDTUpgradeTarget(const SysVersionInfo *pSys) {
    for (const UpgradeStep &row : kUpgradePath) {
        if ((row.byBuild ? pSys->build : pSys->version) <= row.limit) {
            return row.szTarget;
        }
    }
    return kLastTarget;
}

int UPDTCheckVersion(const SysVersionInfo *pSys, const PatchVersionInfo *pPatch, int blNetInstall,
                     int blAllowEqual, int *pErr) {
    if (pSys == nullptr || pPatch == nullptr || pErr == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    if (pSys->major <= 1 || pPatch->major <= 1) {
        UPDT_LOG("orgMajorVersion=%d, patch version: %d", pSys->major, pPatch->major);
        *pErr = UPDT_ERR_MAJOR_TOO_OLD;
        return -1;
    }
    // A network install may put any package onto a system of any age.
    if (!blNetInstall && pSys->build <= UPDTUpgradePathLastBuild) {
        UPDT_LOG("orgTOVAVersion=%d", pSys->version);
        char szAdvice[64];
        snprintf(szAdvice, sizeof(szAdvice), "Please upgrade to TOVA %s first.",
                 UPDTUpgradeTarget(pSys));
        UPDTSetExtraMsg(szAdvice);
        *pErr = UPDT_ERR_UPGRADE_PATH;
        return -1;
    }
    bool equalAllowed = blNetInstall || blAllowEqual;
    UPDT_LOG("orgBuildNumber = %d, newBuildNumber=%d", pSys->build, pPatch->build);
    if (equalAllowed ? pPatch->build < pSys->build : pPatch->build <= pSys->build) {
        *pErr = UPDT_ERR_BUILD_NOT_NEWER;
        return -1;
    }
    char szLine[1024];
    if (pSys->productversion[0] != '\0') {
        snprintf(szLine, sizeof(szLine), "Upgrade from version %s.%d to version %s.%d",
                 pSys->productversion, pSys->build, pPatch->productversion, pPatch->build);
    } else {
        snprintf(szLine, sizeof(szLine), "Upgrade from version %d.%d.%d.%d to version %s.%d",
                 pSys->major, pSys->minor, pSys->buildphase, pSys->build, pPatch->productversion,
                 pPatch->build);
    }
    UPDTLogWrite(szLine);
    return 0;
}
