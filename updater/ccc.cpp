// Cluster preparation: whether the cluster component runs, whether the new
// version is compatible with the cluster, and the cluster tools that prepare
// this host for the update or undo that preparation.
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "updater.h"
#include "updater_ccc.h"
#include "updater_codes.h"
#include "updater_version.h"

#define UPDT_SOURCE "ccc"

const int32_t CccPrepareErrMap[4] = {UPDT_OK, UPDT_OK, UPDT_ERR_CCC_PREPARE_2,
                                     UPDT_ERR_CCC_PREPARE_3};

int CccPrepareErrMapGet(int result) {
    if (result < 0 || result > 3) {
        return UPDT_ERR_CCC_PREPARE;
    }
    return CccPrepareErrMap[result];
}

namespace {

constexpr int kAuthError = LOG_AUTH | LOG_ERR;
constexpr int kAuthWarning = LOG_AUTH | LOG_INFO;
// errno after an id change that failed.
constexpr int kSectionFailed = 1;

// One setresgid or setresuid, logged: false when it failed. blWarn: the
// change leaves the id at 0.
bool SetIds(bool blGroup, int r, int e, int s, int line, bool blWarn) {
    const char *which = blGroup ? "resgid" : "resuid";
    int rc = blGroup
                 ? setresgid(static_cast<gid_t>(r), static_cast<gid_t>(e), static_cast<gid_t>(s))
                 : setresuid(static_cast<uid_t>(r), static_cast<uid_t>(e), static_cast<uid_t>(s));
    if (rc != 0) {
        char buf[256];
        const char *text = strerror_r(errno, buf, sizeof(buf));
        syslog(kAuthError, "%s:%d ERROR: set%s(%d, %d, %d) [%s]", UPDT_SOURCE, line, which, r, e, s,
               text);
        return false;
    }
    if (blWarn) {
        syslog(kAuthWarning, "%s:%d WARNING: set%s(%d, %d, %d)", UPDT_SOURCE, line, which, r, e, s);
    }
    return true;
}

void SectionFailed(const char *szWhere, int line) {
    syslog(kAuthError, "%s:%d ERROR: %s", UPDT_SOURCE, line, szWhere);
    errno = kSectionFailed;
}

}  // namespace

void CccCriticalEnter(CccCriticalIds *pIds, int line) {
    pIds->euid = geteuid();
    pIds->egid = getegid();
    // The group first: once the uid is no longer 0 it could not be raised.
    if (pIds->egid != 0 && !SetIds(true, -1, 0, -1, line, true)) {
        SectionFailed("ENTERCriticalSection", line);
        return;
    }
    if (pIds->euid != 0 && !SetIds(false, -1, 0, -1, line, true)) {
        SectionFailed("ENTERCriticalSection", line);
        return;
    }
    errno = 0;
}

void CccCriticalLeave(const CccCriticalIds *pIds, int line) {
    uid_t euid = geteuid();
    gid_t egid = getegid();
    // Root again first, so that the group can be put back.
    if (euid != pIds->euid && !SetIds(false, -1, 0, -1, line, true)) {
        SectionFailed("LEAVECriticalSection", line);
        return;
    }
    if (egid != pIds->egid &&
        !SetIds(true, -1, static_cast<int>(pIds->egid), -1, line, pIds->egid == 0)) {
        SectionFailed("LEAVECriticalSection", line);
        return;
    }
    if (euid != pIds->euid &&
        !SetIds(false, -1, static_cast<int>(pIds->euid), -1, line, pIds->euid == 0)) {
        SectionFailed("LEAVECriticalSection", line);
        return;
    }
    errno = 0;
}

int UPDTCccIsRunning(void) {
    int running;
    ENTERCriticalSection;
    running = VLIBCFileCheckKeyValue(CccInfoFile, "runccc", "yes", 0);
    LEAVECriticalSection;
    return running;
}

int UPDTCccIsIncompatibleUpgrading(void) {
    int upgrading;
    ENTERCriticalSection;
    upgrading = VLIBCFileIsRegular(CccIncompatibleUpgradingFile);
    LEAVECriticalSection;
    return upgrading;
}

namespace {

// A decimal value (empty: 0) as an int; false when it lies outside the int
// range, where a wrapped number could turn the verdict around.
bool ParseInt(const char *sz, int *pValue) {
    errno = 0;
    long v = strtol(sz, nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    *pValue = static_cast<int>(v);
    return true;
}

template <size_t N>
int ReadKey(const char *szFile, const char *szKey, char (&value)[N]) {
    return VLIBCFileGetKeyValue(szFile, szKey, value, static_cast<int>(N), 0);
}

// A prepare tool and its one argument (NULL: none), in the order of choice.
struct CccPrepareTool {
    const char *szPath;
    const char *szArg;
};
constexpr CccPrepareTool kPrepareTools[] = {
    {CccUpgradePrepareTool, nullptr},
    {CccPkgUpgradePrepareTool, nullptr},
    {CccTool, "--tova-upgrade-prepare"},
};

// One number of the running system's version record: false (the failure
// logged, the buffer empty) when it cannot be read; an absent key is empty.
template <size_t N>
bool ReadVersionNumber(const char *szKey, char (&value)[N]) {
    if (ReadKey(RunningVersionFile, szKey, value) >= 0) {
        return true;
    }
    UPDT_LOG_ERR_RECORD("Get %s fail", szKey);
    value[0] = '\0';
    return false;
}

int RunTool(const char *szPath, const char *szArg) {
    return VLIBCExec(szPath, szArg, nullptr, nullptr, nullptr);
}

}  // namespace

int UPDTCccGetBuildNumber(int *pBuild, int *pSmallFix) {
    if (pBuild == nullptr || pSmallFix == nullptr) {
        UPDT_LOG("error parameter");
        return -1;
    }
    char build[64] = {};
    if (!ReadVersionNumber("buildnumber", build)) {
        return -1;
    }
    // An unreadable small-fix number counts as none.
    char smallFix[16] = {};
    ReadVersionNumber("smallfixnumber", smallFix);
    int nBuild, nSmallFix;
    if (!ParseInt(build, &nBuild)) {
        UPDT_LOG("buildnumber out of range: %s", build);
        return -1;
    }
    if (!ParseInt(smallFix, &nSmallFix)) {
        UPDT_LOG("smallfixnumber out of range: %s", smallFix);
        return -1;
    }
    *pBuild = nBuild;
    *pSmallFix = nSmallFix;
    return 0;
}

int UPDTCccGetCompatibleVersion(int *pVernum, int *pCritnum) {
    if (pVernum == nullptr || pCritnum == nullptr) {
        UPDT_LOG("error parameter");
        return -1;
    }
    if (VLIBCFileIsRegular(CccCompatOverrideFile)) {
        char vernum[64] = {};
        char critnum[16] = {};
        int nVernum, nCritnum;
        // Taken only as a whole: both keys, each fitting its buffer and an int.
        if (ReadKey(CccCompatOverrideFile, "vernum_compatible", vernum) > 0 &&
            ReadKey(CccCompatOverrideFile, "critnum_compatible", critnum) > 0 &&
            ParseInt(vernum, &nVernum) && ParseInt(critnum, &nCritnum)) {
            *pVernum = nVernum;
            *pCritnum = nCritnum;
            UPDT_LOG("use compatibility.record.overwrite.qc %d:%d", nVernum, nCritnum);
            return 0;
        }
    }
    *pVernum = CccDefaultVernum;
    *pCritnum = CccDefaultCritnum;
    return 0;
}

int UPDTCccCheckCompatible(void) {
    int build = 0, smallFix = 0, vernum = 0, critnum = 0;
    if (UPDTCccGetBuildNumber(&build, &smallFix) < 0) {
        return CCC_CHECK_FAILED;
    }
    if (UPDTCccGetCompatibleVersion(&vernum, &critnum) < 0) {
        return CCC_CHECK_FAILED;
    }
    if (build < vernum) {
        return CCC_INCOMPATIBLE;
    }
    if (build > vernum) {
        return CCC_COMPATIBLE;
    }
    return smallFix < critnum ? CCC_INCOMPATIBLE : CCC_COMPATIBLE;
}

int UPDTCccUpgradePrepare(void) {
    UPDT_LOG("CCC host upgrade preparing...");
    if (UPDTCccIsIncompatibleUpgrading()) {
        UPDT_LOG("Cluster is already under incompatible upgrading...");
        return 1;
    }
    int compat = UPDTCccCheckCompatible();
    if (VLIBCFileIsRegular(CccForceIncompatibleFile) || compat == CCC_INCOMPATIBLE) {
        UPDT_LOG("New version TOVA is INCOMPATIBLE");
        const CccPrepareTool *tool = nullptr;
        for (const CccPrepareTool &t : kPrepareTools) {
            if (VLIBCFileIsRegular(t.szPath)) {
                tool = &t;
                break;
            }
        }
        if (tool == nullptr) {
            UPDT_LOG("Failed to find upgrade prepare binary");
            UPDT_LOG("CCC upgrade prepare failed");
            return 4;
        }
        int r = RunTool(tool->szPath, tool->szArg);
        if (r < 0) {
            UPDT_LOG("CCC upgrade prepare failed");
            return 4;
        }
        if (r > 0) {
            UPDT_LOG("CCC upgrade prepare result[%d]", r);
            return r;
        }
        UPDT_LOG("CCC upgrade prepare success");
    } else if (compat == CCC_COMPATIBLE) {
        UPDT_LOG("New version TOVA is compatible with current cluster");
        UPDT_LOG("Start to shutdown guests before upgrading");
        // The guests' own state is the tool's business: only a tool that
        // could not run at all is worth a line.
        if (!VLIBCFileIsRegular(CccGuestTool)) {
            UPDT_LOG("Failed to exec %s, file not exist", CccGuestTool);
        } else if (RunTool(CccGuestTool, "-S") < 0) {
            UPDT_LOG("Failed to shutdown guests before upgrading");
        }
    } else {
        UPDT_LOG("Failed to check compatible version");
        return -1;
    }
    if (VLIBCFileIsRegular(CccTool)) {
        RunTool(CccTool, "--bootup-init-flag-remove");
    }
    return 0;
}

int UPDTCccUpgradePrepareRollback(void) {
    if (!VLIBCFileIsRegular(CccTool)) {
        UPDT_LOG("Failed to exec %s, file not exist", CccTool);
        return -1;
    }
    if (RunTool(CccTool, "--tova-upgrade-prepare-rollback") < 0) {
        UPDT_LOG("CCC upgrade prepare rollback failed");
        return -1;
    }
    // The tool's own exit status is not judged here.
    int ret = 0;
    UPDT_LOG("CCC upgrade prepare rollback result[%d]", ret);
    return ret;
}

int UPDTCccPrepareErr(void) {
    return CccPrepareErrMapGet(UPDTCccUpgradePrepare());
}
