// Pre-check: the hard tests (system too old, iSCSI LUNs on a nearly full
// volume, LDAP server on an old cluster system), each of which ends it with
// "can_continue" no, and the soft tests (packages the new version does not
// run, internal volume space), whose findings make one warning.
#include <libgen.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "updater.h"
#include "updater_analyze.h"
#include "updater_codes.h"
#include "updater_precheck.h"
#include "updater_version.h"

#define UPDT_SOURCE "updater_util"

namespace {

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

struct VolumeListDeleter {
    void operator()(VolumeInfo *p) const { KESTVolumeInfoListFree(p); }
};

// Formats a reason into the buffer, cut to its size as the reasons are.
__attribute__((format(printf, 3, 4))) void PrintCut(char *szOut, size_t cbOut, const char *szFmt,
                                                    ...) {
    va_list ap;
    va_start(ap, szFmt);
    vsnprintf(szOut, cbOut, szFmt, ap);
    va_end(ap);
}

// Formats a path, which must not be cut: false when it would be.
__attribute__((format(printf, 3, 4))) bool PrintFits(char *szOut, size_t cbOut, const char *szFmt,
                                                     ...) {
    va_list ap;
    va_start(ap, szFmt);
    int n = vsnprintf(szOut, cbOut, szFmt, ap);
    va_end(ap);
    return n >= 0 && static_cast<size_t>(n) < cbOut;
}

// A copy of the program path, for the directory of the package.
CString CopySelfPath(void) {
    CString copy(strdup(gSelfPath));
    if (!copy) {
        UPDT_LOG("Failed to strdup, err=%m");
    }
    return copy;
}

// One text of the package; empty when it is missing or too long.
template <size_t N>
void ReadText(const char *szStrings, const char *szKey, char (&text)[N]) {
    text[0] = '\0';
    if (VLIBCFileGetKeyValue(szStrings, szKey, text, static_cast<int>(N), 0) <= 0) {
        text[0] = '\0';
        UPDT_LOG_ERR_RECORD("Failed to find key ");
    }
}

void SetReasonKey(const char *szKey, const char *szValue) {
    if (VLIBCFileSetKeyValue(CustomizedReasonFile, szKey, szValue, nullptr) < 0) {
        UPDT_LOG_ERR_RECORD("Failed to set key value ");
    }
}

void SetVerdict(const char *szCanContinue, const char *szReason) {
    SetReasonKey("can_continue", szCanContinue);
    SetReasonKey("reason", szReason);
}

// Hard: a system that must go through the upgrade path first. 62 when it
// must (or its record cannot be read), else 0.
int CheckVersionEnough(const char *szStrings) {
    SysVersionInfo sys = {};
    int err = 0;
    if (UPDTGetSysInfo("/", &sys, &err) != 0) {
        UPDT_LOG("Failed to get system info, errorNum = %d", err);
        UPDT_LOG("Failed to parse version to update");
        return UPDT_ERR_PRECHECK;
    }
    if (sys.build > UPDTUpgradePathLastBuild) {
        return UPDT_OK;
    }
    UPDT_LOG("orgTOVAVersion=%d", sys.version);
    char text[PrecheckTextSize];
    ReadText(szStrings, "not_enough_version", text);
    char target[128];
    PrintCut(target, sizeof(target), "%s %s", sys.os_name, UPDTUpgradeTarget(&sys));
    char reason[8192];
    UPDTReplaceFirstString(reason, sizeof(reason), text, target);
    // Without its text the finding still blocks: the target says it.
    if (reason[0] == '\0') {
        snprintf(reason, sizeof(reason), "%s", target);
    }
    VLIBCFileSetKeyValue(CustomizedReasonFile, "can_continue", "no", nullptr);
    SetReasonKey("reason", reason);
    UPDT_LOG("Version not enough");
    return UPDT_ERR_PRECHECK;
}

// Whether the iSCSI configuration file has a section, each try with a fresh
// list. -1 when no list can be made.
int HasLunSection(const char *szFile) {
    StrListOwner sections(1024);
    if (sections.list == nullptr) {
        UPDT_LOG_ERR_RECORD("Failed to allocate memory for list. ");
        return -1;
    }
    return VLIBCFileIsRegular(szFile) == 1 && VLIBCFileEnumSection(szFile, &sections.list) >= 1 ? 1
                                                                                                : 0;
}

// 1 when the volume holds iSCSI LUNs, 0 when not, -1 on failure.
int HoldsLuns(const char *szMountPoint) {
    for (const char *szFormat : PrecheckIscsiLunFiles) {
        char szFile[1024];
        if (!PrintFits(szFile, sizeof(szFile), szFormat, szMountPoint)) {
            return -1;
        }
        int found = HasLunSection(szFile);
        if (found != 0) {
            return found;
        }
    }
    return 0;
}

// Hard: iSCSI LUNs on a nearly full internal or expansion-unit volume.
int CheckIscsiLunSpace(const char *szStrings) {
    std::unique_ptr<VolumeInfo, VolumeListDeleter> volumes(
        KESTVolumeMountVolAllEnum(0, VOLTAB_LOC_INTERNAL | VOLTAB_LOC_EUNIT, 0));
    bool failed = false;
    // No list with a code recorded: the table was there but could not be
    // read, and LUNs on its volumes would go unseen.
    if (!volumes && VLIBCErrGet() != VLIBC_ERR_SUCCESS) {
        UPDT_LOG_ERR_RECORD("Failed to enumerate volumes. ");
        failed = true;
    }
    for (const VolumeInfo *v = volumes.get(); v != nullptr && !failed; v = v->pNext) {
        // A mount point that fills its field may be the cut form of a longer
        // one, which would be measured and searched in its stead.
        if (strlen(v->szMountPoint) >= sizeof(v->szMountPoint) - 1) {
            UPDT_LOG("Mount point of volume %d may be cut short: [%s]", v->num, v->szMountPoint);
            failed = true;
            break;
        }
        if (KESTFSGetFSAvailSize(v->szMountPoint) > PrecheckFullVolumeBytes) {
            continue;
        }
        int found = HoldsLuns(v->szMountPoint);
        if (found < 0) {
            failed = true;
        } else if (found > 0) {
            UPDT_LOG("Out of free space for iSCSI LUN updater. root path: %s", v->szMountPoint);
            char text[PrecheckTextSize];
            ReadText(szStrings, "full_volume_desc", text);
            char reason[512];
            PrintCut(reason, sizeof(reason), "%s<br>[%s]", text, v->szMountPoint);
            SetVerdict("no", reason);
            failed = true;
        }
    }
    if (!failed) {
        return UPDT_OK;
    }
    volumes.reset();
    UPDT_LOG("Failed to pass free volume space hard check for iSCSI LUN updater.");
    return UPDT_ERR_PRECHECK;
}

// Hard: an LDAP server on a high-availability system of an old build.
int CheckLdapServer(const char *szStrings) {
    if (!KESTHAIsRunning()) {
        return UPDT_OK;
    }
    SysVersionInfo sys = {};
    int err = 0;
    if (UPDTGetSysInfo("/", &sys, &err) != 0) {
        UPDT_LOG("Failed to get system info, errorNum = %d", err);
    } else if (sys.build <= PrecheckLdapLastBuild && KESTServiceIsEnabled(PrecheckLdapService)) {
        char text[PrecheckTextSize];
        ReadText(szStrings, "ldap_with_sha_desc", text);
        char reason[512];
        PrintCut(reason, sizeof(reason), "%s<br>", text);
        SetVerdict("no", reason);
    } else {
        return UPDT_OK;
    }
    UPDT_LOG("Failed to check ldap server enable state.");
    return UPDT_ERR_PRECHECK;
}

// The items of the enabled packages of one list.
void ListEnabled(const PrecheckPackage *pPackages, size_t count, StrList **ppList) {
    for (size_t i = 0; i < count; i++) {
        char szFile[1024];
        snprintf(szFile, sizeof(szFile), PrecheckPackageEnabledFile, pPackages[i].szId);
        if (VLIBCFileIsRegular(szFile) != 1) {
            continue;
        }
        char szItem[1024];
        PrintCut(szItem, sizeof(szItem), PrecheckPackageItem, pPackages[i].szName);
        if (VLIBCListAdd(ppList, szItem) < 0) {
            UPDT_LOG("Failed to append %s to list", szItem);
        }
    }
}

// The heading and items of the packages found, as one HTML block.
void PackageReason(const char *szStrings, const StrList *pIncompatible, const StrList *pNever,
                   char *szReason, size_t cbReason) {
    szReason[0] = '\0';
    if (pIncompatible->nItem == 0 && pNever->nItem == 0) {
        return;
    }
    char incompatibleDesc[PrecheckTextSize];
    char neverDesc[PrecheckTextSize];
    ReadText(szStrings, "incompatible_desc", incompatibleDesc);
    ReadText(szStrings, "never_support_desc", neverDesc);
    char incompatible[2048] = {};
    char never[2048] = {};
    if (VLIBCListDump2Str(pIncompatible, "", incompatible, sizeof(incompatible)) < 0) {
        UPDT_LOG("Failed to dump incompatible list to string");
    }
    if (VLIBCListDump2Str(pNever, "", never, sizeof(never)) < 0) {
        UPDT_LOG("Failed to dump never_support list to string");
    }
    if (pIncompatible->nItem != 0 && pNever->nItem != 0) {
        PrintCut(szReason, cbReason, "%s%s<br>%s%s<br>", incompatibleDesc, incompatible, neverDesc,
                 never);
    } else if (pIncompatible->nItem != 0) {
        PrintCut(szReason, cbReason, "%s%s<br>", incompatibleDesc, incompatible);
    } else {
        PrintCut(szReason, cbReason, "%s%s<br>", neverDesc, never);
    }
}

// The soft tests: 0 or 62 after writing their verdict; 62 without one when
// they cannot be made.
int SoftChecks(const char *szStrings) {
    StrListOwner incompatible(512);
    StrListOwner never(512);
    char packageReason[8192] = {};
    char warning[512] = {};
    bool ok = incompatible.list != nullptr && never.list != nullptr;
    if (!ok) {
        UPDT_LOG("Failed to allocate list");
    } else {
        ListEnabled(PrecheckIncompatiblePackages, std::size(PrecheckIncompatiblePackages),
                    &incompatible.list);
        ListEnabled(PrecheckNeverSupportPackages, std::size(PrecheckNeverSupportPackages),
                    &never.list);
        PackageReason(szStrings, incompatible.list, never.list, packageReason,
                      sizeof(packageReason));
        ok = CheckPackageSizeFullVolume(szStrings, warning, sizeof(warning)) == 0;
    }
    if (!ok) {
        UPDT_LOG("soft check failed");
        return UPDT_ERR_PRECHECK;
    }
    char reason[8192] = {};
    PrintCut(reason, sizeof(reason), "%s%s", packageReason, warning);
    SetVerdict("yes", reason);
    if (reason[0] == '\0') {
        return UPDT_OK;
    }
    UPDT_LOG("Inform user or block update flow");
    return UPDT_ERR_PRECHECK;
}

}  // namespace

void UPDTReplaceFirstString(char *szOut, size_t cbOut, const char *szText, const char *szArg) {
    if (szOut == nullptr || cbOut == 0) {
        return;
    }
    szOut[0] = '\0';
    if (szText == nullptr) {
        return;
    }
    const char *at = strstr(szText, "%s");
    if (at == nullptr || szArg == nullptr) {
        snprintf(szOut, cbOut, "%s", szText);
        return;
    }
    PrintCut(szOut, cbOut, "%.*s%s%s", static_cast<int>(at - szText), szText, szArg, at + 2);
}

int CheckPackageSizeFullVolume(const char *szStrings, char *szWarning, size_t cbWarning) {
    constexpr const char kStep[] = "CheckPackageSizeFullVolume";
    szWarning[0] = '\0';
    CString self = CopySelfPath();
    if (!self) {
        return -1;
    }
    PatchVersionInfo patch = {};
    int err = 0;
    if (UPDTGetPatchInfo(dirname(self.get()), &patch, &err) != 0) {
        UPDT_LOG("Failed to get patch info, errorNum = %d", err);
        return -1;
    }
    // Sizes come from the package: the product wraps as 64-bit numbers do.
    int64_t need = static_cast<int64_t>(static_cast<uint64_t>(UPDTVolumeSpaceFactor) *
                                        static_cast<uint64_t>(patch.packageextractsize));
    if (UPDTInternalVolumeSpace(UPDT_SOURCE, kStep, need) == UPDT_VOLUME_SPACE_ENOUGH) {
        UPDT_LOG("%s, err=%d", kStep, 0);
        return 0;
    }
    UPDT_LOG("%s, err=%d", kStep, -1);
    char text[PrecheckTextSize];
    ReadText(szStrings, "full_volume_desc", text);
    PrintCut(szWarning, cbWarning, "%s<br>", text);
    return 0;
}

int UPDTPreCheck(void) {
    // The passive node leaves the verdict to the active one.
    if (KESTHAIsRunning() && !KESTHAIsRoleActive()) {
        return UPDT_OK;
    }
    CString self = CopySelfPath();
    if (!self) {
        return UPDT_ERR_PRECHECK;
    }
    char szStrings[1024];
    bool fits =
        PrintFits(szStrings, sizeof(szStrings), PrecheckStringsFile, dirname(self.get()), gLang);
    unlink(CustomizedReasonFile);
    if (!fits) {
        UPDT_LOG("Failed to get strings! path too long: %s", szStrings);
        return UPDT_ERR_PRECHECK;
    }
    if (VLIBCFileIsRegular(szStrings) != 1) {
        UPDT_LOG_ERR_RECORD("Failed to get strings! %s", szStrings);
        return UPDT_ERR_PRECHECK;
    }
    int rc = CheckVersionEnough(szStrings);
    if (rc == UPDT_OK) {
        rc = CheckIscsiLunSpace(szStrings);
    }
    if (rc == UPDT_OK) {
        rc = CheckLdapServer(szStrings);
    }
    if (rc == UPDT_OK) {
        rc = SoftChecks(szStrings);
    }
    return rc;
}
