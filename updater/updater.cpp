// Entry of the updater, its run settings and its status reporting.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "updater.h"

#define UPDT_SOURCE "updater"

char gVolume[32] = "/volume1";
char gPatchDir[256];
char gLang[8] = "enu";
char gSelfPath[1024];
int gGroupUpdate;
int gNetInstall;
int gSupportEmmcBoot;

namespace {
constexpr int kBadOptionCode = 21;

// Copies an option's argument into its setting; false when it does not fit
// (a cut path would name another place).
template <size_t N>
bool SetSetting(char (&dst)[N], const char *src) {
    size_t len = strlen(src);
    if (len >= N) {
        return false;
    }
    memcpy(dst, src, len + 1);
    return true;
}

int RejectOption(int opt) {
    UPDT_LOG("updater: invalid option [%c]", opt);
    UPDTSetProgress(UPDATE_STAGE_ANALYSIS, -kBadOptionCode);
    return -1;
}

void PrintUsage(void) {
    puts("TOVA updater: applies an unpacked update package to this system.");
    puts("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
    puts(" -g: for group update");
    puts(" -v: specify an avaible volume for upgrade task.");
    puts(
        " -x: decompress hda1.tgz to KestUpgrade.tar, default to mv hda1.tgz to "
        "KestUpgrade.tar.gz");
    puts(" -d: specify an upd@ter path and check version of system on disk.");
    puts(" -a: check the recover patch is available or not.");
    puts(" -k: execute pre/post hook");
    puts(" -f: update factory partition.");
    puts(" -b: update bios.");
}
}  // namespace

int UPDTWriteStatusFile(const char *szPath, const char *szText, int blWait) {
    // The status files live in world-writable /tmp: never write through a
    // link planted at the path, nor into anything but a regular file with
    // no other name. Whatever else stands there is removed and the file
    // made afresh, so that the line is not lost. The text goes over the
    // first bytes of the file, which is not truncated.
    auto own = [](const struct stat &st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; };
    int fd = open(szPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 ? fstat(fd, &st) != 0 || !own(st) : errno != ENOENT) {
        bool foreign = fd >= 0 || (lstat(szPath, &st) == 0 && !own(st));
        if (fd >= 0) {
            close(fd);
        }
        if (!foreign) {
            return -1;  // a file of its own that cannot be opened
        }
        if (unlink(szPath) != 0 && (errno != EISDIR || rmdir(szPath) != 0) && errno != ENOENT) {
            return -1;
        }
        fd = -1;
        errno = ENOENT;
    }
    if (fd < 0 && errno == ENOENT) {
        fd = open(szPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        return -1;
    }
    FILE *fp = fdopen(fd, "r+");
    if (fp == nullptr) {
        close(fd);
        return -1;
    }
    bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    for (int retry = 0; !locked && blWait && retry < 20; retry++) {
        locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked) {
            usleep(337);
        }
    }
    if (!locked) {
        fclose(fp);
        return -2;
    }
    int result = fputs(szText, fp) < 0 ? -3 : 0;
    // Flushed while the lock is held, so that a reader holding the lock
    // never sees half a line.
    if (fflush(fp) != 0) {
        result = -3;
    }
    flock(fd, LOCK_UN);
    fclose(fp);
    return result;
}

void UPDTSetProgress(char stage, int value) {
    if (value > 100) {
        value = 100;
    }
    char text[32];
    snprintf(text, sizeof(text), "%c:%d:      ", stage, value);
    UPDTWriteStatusFile(UpdateProgressFile, text, 1);
}

int UPDTSetMessage(const char *szKey, const char *szValue) {
    char text[1024];
    snprintf(text, sizeof(text), "%s=\"%s\"", szKey, szValue);
    return UPDTWriteStatusFile(UpdateMessageFile, text, 1);
}

void UPDTLogWrite(const char *szMsg) {
    if (szMsg == nullptr) {
        return;
    }
    size_t cb = strlen(szMsg) + 24;
    char *line = static_cast<char *>(malloc(cb));
    if (line == nullptr) {
        return;
    }
    char stamp[64] = {};
    time_t now = time(nullptr);
    struct tm tmNow;
    if (localtime_r(&now, &tmNow) != nullptr) {
        strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tmNow);
    }
    snprintf(line, cb, "%s\t%s", stamp, szMsg);
    VLIBCErrorLogSet(UpdateLogFile, line);
    free(line);
}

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

void UPDTSetExtraMsg(const char *szAdvice) {
    if (VLIBCFileSetKeyValue(UpdateMessageFile, "extramsg", szAdvice, "%s=\"%s\"\n") < 0) {
        UPDT_LOG_ERR_RECORD("Failed to VLIBCFileSetKeyValue");
    }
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

int UPDTMain(int argc, char **argv) {
    gSupportEmmcBoot = KESTConfDefaultsKeyIsYes("support_emmc_boot");
    UPDT_LOG("Start of the updater...");
    UPDTLogWrite("Start of the update...");
    snprintf(gVolume, sizeof(gVolume), "%s", "/volume1");
    snprintf(gLang, sizeof(gLang), "%s", "enu");

    UPDTMainOptions opt = {};
    int c;
    while ((c = getopt(argc, argv, "hgxspv:ir:d:a:f:b:k:l:")) != -1) {
        switch (c) {
            case 'h':
                PrintUsage();
                return 0;
            case 'g':
                gGroupUpdate = 1;
                if (gSupportEmmcBoot) {
                    snprintf(gVolume, sizeof(gVolume), "%s", "/tmp");
                }
                break;
            case 'x':
                opt.blNoSpaceTest = 1;
                break;
            case 's':
                opt.blFinalStageS = 1;
                break;
            case 'p':
                opt.blPreCheck = 1;
                if (!SetSetting(gSelfPath, argv[0])) {
                    return RejectOption(c);
                }
                break;
            case 'i':
                opt.blMigrateInSmall = 1;
                break;
            case 'v':
            case 'r':
            case 'd':
                if (!SetSetting(gVolume, optarg)) {
                    return RejectOption(c);
                }
                if (c == 'r') {
                    opt.blSmallUpdate = 1;
                } else if (c == 'd') {
                    opt.blDiskCheck = 1;
                }
                break;
            case 'a':
                opt.blRecoverCheck = 1;
                if (!SetSetting(opt.szRecoverRoot, optarg)) {
                    return RejectOption(c);
                }
                break;
            case 'f':
            case 'b':
                return UPDTServeImmediateRequest(c, optarg);
            case 'k':
                if (strcmp(optarg, "pre") == 0) {
                    opt.blHookPre = 1;
                } else if (strcmp(optarg, "post") == 0) {
                    opt.blHookPost = 1;
                } else {
                    UPDT_LOG("updater: invalid option for -k [pre/post]");
                    UPDTSetProgress(UPDATE_STAGE_ANALYSIS, -kBadOptionCode);
                    return -1;
                }
                break;
            case 'l':
                if (optarg[0] != '\0') {
                    snprintf(gLang, sizeof(gLang), "%s", optarg);
                }
                break;
            default:
                return RejectOption(c);
        }
    }
    return UPDTDispatch(&opt, argv);
}

int UPDTServeImmediateRequest(int request, const char *szDir) {
    // A cut directory would name another place.
    memset(gPatchDir, 0, sizeof(gPatchDir));
    if (szDir == nullptr || !SetSetting(gPatchDir, szDir)) {
        UPDT_LOG("fail to chdir, errno = %d, %s", ENAMETOOLONG, strerror(ENAMETOOLONG));
        return UPDT_ERR_PATCH_DIR;
    }
    if (chdir(gPatchDir) != 0) {
        int err = errno;
        UPDT_LOG("fail to chdir, errno = %d, %s", err, strerror(err));
        return UPDT_ERR_PATCH_DIR;
    }
    if (request == UPDT_REQUEST_BIOS) {
        if (UPDTBiosUpdate() == -1) {
            UPDT_LOG("fail to upgrade BIOS");
            return UPDT_ERR_BOOT_MEDIA;
        }
        return UPDT_OK;
    }
    int groupVerifyFailed = 0;
    return UPDTFactoryDoPatch(&groupVerifyFailed);
}

int UPDTDispatch(const UPDTMainOptions *pOpt, char **argv) {
    static const UPDTMainOptions kNone = {};
    const UPDTMainOptions &opt = pOpt != nullptr ? *pOpt : kNone;
    const char *szSelf = argv != nullptr ? argv[0] : nullptr;
    if (access(RunningSystemMarker, F_OK) != 0) {
        gNetInstall = 1;
    }
    if (gNetInstall) {
        // The script's own end is its business; only success is noted.
        if (access(DisableNcqScript, F_OK) == 0 &&
            UPDTSystemExitCode(system(DisableNcqScript)) == 0) {
            UPDT_LOG("Disable NCQ done");
        }
        // The pre-check and the hooks are not for a network install.
        if (opt.blDiskCheck) {
            return UPDTCheckDiskVersion();
        }
        if (opt.blRecoverCheck) {
            return UPDTCheckRecoverPatch(opt.szRecoverRoot);
        }
        return UPDTRunUpdate(&opt, szSelf);
    }
    if (opt.blDiskCheck) {
        UPDT_LOG("Bad parameters: is network install: %d", gNetInstall);
        return UPDT_ERR_GENERIC;
    }
    if (opt.blRecoverCheck) {
        return UPDTCheckRecoverPatch(opt.szRecoverRoot);
    }
    if (opt.blPreCheck) {
        return UPDTPreCheck();
    }
    // "pre" wins over "post".
    if (opt.blHookPre) {
        return UPDTRunHooks(1);
    }
    if (opt.blHookPost) {
        return UPDTRunHooks(0);
    }
    return UPDTRunUpdate(&opt, szSelf);
}

int UPDTCheckDiskVersion(void) {
    int result = UPDTCheckAgainstDisk(gNetInstall, nullptr, gVolume);
    UPDTUmount(RootPartitionMountPoint);
    return result;
}
