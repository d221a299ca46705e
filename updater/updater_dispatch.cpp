// The command line and what it selects: the requests served while the
// options are parsed (-b, -f), the network-install test, the one-shot
// requests and, when none was asked for, the update run.
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater.h"
#include "updater_analyze.h"
#include "updater_codes.h"
#include "updater_dispatch.h"
#include "updater_exec.h"
#include "updater_firmware.h"
#include "updater_hook.h"
#include "updater_options.h"
#include "updater_precheck.h"
#include "updater_run.h"
#include "updater_stages.h"

#define UPDT_SOURCE "updater"

namespace {
// Recorded negated, as -21, as the analysis stage's result in the progress file whenever an option
// is rejected; the process itself gets -1.
constexpr int kBadOptionCode = 21;

// Copies an option's argument into its setting; false when it does not fit
// (a cut path would name another place).
template <size_t N>
bool SetSetting(char (&dst)[N], const char *src) {
    size_t len = strlen(src);
    // The terminator needs one more byte, so with N of 16 a 15-character argument is kept and a
    // 16-character one is refused.
    if (len >= N) {
        return false;
    }
    // Copying len + 1 bytes carries the terminator, so dst always ends with a terminator when true
    // is returned.
    memcpy(dst, src, len + 1);
    return true;
}

// Logs the option letter, records the stage result and returns -1, the value of UPDT_ERR_GENERIC,
// which UPDTMain hands back as its exit code.
int RejectOption(int opt) {
    UPDT_LOG("updater: invalid option [%c]", opt);
    UPDTSetProgressResult(UPDATE_STAGE_ANALYSIS, -kBadOptionCode);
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

int UPDTMain(int argc, char **argv) {
    // The defaults are set before parsing so that later options can replace the volume and
    // language.
    gSupportEmmcBoot = KESTConfDefaultsKeyIsYes("support_emmc_boot");
    UPDT_LOG("Start of the updater...");
    UPDTLogWrite("Start of the update...");
    snprintf(gVolume, sizeof(gVolume), "%s", "/volume1");
    snprintf(gLang, sizeof(gLang), "%s", "enu");

    UPDTMainOptions opt = {};
    int c;
    // Options are handled left to right, so the last of -v, -r, -d or an eMMC -g decides gVolume;
    // a letter followed by ':' takes an argument.
    while ((c = getopt(argc, argv, "hgxspv:ir:d:a:f:b:k:l:")) != -1) {
        switch (c) {
            case 'h':
                PrintUsage();
                return 0;
            case 'g':
                gGroupUpdate = 1;
                // Only on eMMC-boot systems does -g also change the volume.
                if (gSupportEmmcBoot) {
                    snprintf(gVolume, sizeof(gVolume), "%s", EmmcGroupVolume);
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
                // argv[0] is kept as the updater's own path; a path that does not fit rejects -p.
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
                // -v, -r and -d all set the volume; -r also asks for a small update and -d for a
                // disk check.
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
                // -f and -b end parsing at once, so any later option is never read.
                return UPDTServeImmediateRequest(c, optarg);
            case 'k':
                if (strcmp(optarg, "pre") == 0) {
                    opt.blHookPre = 1;
                } else if (strcmp(optarg, "post") == 0) {
                    opt.blHookPost = 1;
                } else {
                    UPDT_LOG("updater: invalid option for -k [pre/post]");
                    UPDTSetProgressResult(UPDATE_STAGE_ANALYSIS, -kBadOptionCode);
                    return -1;
                }
                break;
            case 'l':
                // An empty -l argument keeps the default language "enu".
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
    // A null directory is reported with the same too-long message as an oversized one, and both
    // give UPDT_ERR_PATCH_DIR.
    if (szDir == nullptr || !SetSetting(gPatchDir, szDir)) {
        UPDT_LOG("fail to chdir, errno = %d, %s", ENAMETOOLONG, strerror(ENAMETOOLONG));
        return UPDT_ERR_PATCH_DIR;
    }
    if (chdir(gPatchDir) != 0) {
        int err = errno;
        UPDT_LOG("fail to chdir, errno = %d, %s", err, strerror(err));
        return UPDT_ERR_PATCH_DIR;
    }
    // Any request other than UPDT_REQUEST_BIOS is served as the factory-partition update.
    if (request == UPDT_REQUEST_BIOS) {
        if (UPDTBiosUpdate() == -1) {
            UPDT_LOG("fail to upgrade BIOS");
            return UPDT_ERR_BOOT_MEDIA;
        }
        return UPDT_OK;
    }
    int groupVerifyFailed = 0;
    // The group-verify flag filled by UPDTFactoryDoPatch is not examined; only its return value
    // reaches the caller.
    return UPDTFactoryDoPatch(&groupVerifyFailed);
}

int UPDTDispatch(const UPDTMainOptions *pOpt, char **argv) {
    static const UPDTMainOptions kNone = {};
    // A null options pointer acts as no options at all, which leads to the plain update run.
    const UPDTMainOptions &opt = pOpt != nullptr ? *pOpt : kNone;
    const char *szSelf = argv != nullptr ? argv[0] : nullptr;
    // A missing running-system marker forces network install; the flag is only ever raised here,
    // never cleared.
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
    // The disk check is only allowed during a network install.
    if (opt.blDiskCheck) {
        UPDT_LOG("Bad parameters: is network install: %d", gNetInstall);
        return UPDT_ERR_GENERIC;
    }
    // The first selected request in this order wins: recover check, pre-check, "pre" hook, "post"
    // hook, then the update.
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
    // The system partition's mount point is unmounted after the check, and the check's result is
    // returned unchanged.
    UPDTUmount(RootPartitionMountPoint);
    return result;
}
