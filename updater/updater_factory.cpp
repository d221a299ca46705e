// The EFI boot loader of the factory partition: when to renew it from the
// package, the renewal, and the verification against the partition's
// checksum files.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "updater.h"
#include "updater_boot.h"
#include "updater_codes.h"
#include "updater_exec.h"
#include "updater_firmware.h"
#include "updater_version.h"

#define UPDT_SOURCE "updater"

namespace {

// A version text as the loader's version: its base-10 value when valid.
int GrubVersionValue(const char *sz, int invalid) {
    long long v = strtoll(sz, nullptr, 10);
    return v >= GRUB_VERSION_MIN && v <= GRUB_VERSION_MAX ? static_cast<int>(v) : invalid;
}

// "GRUB_VERSION" of a version file: > 0 read, else not.
template <size_t N>
int ReadGrubVersion(const char *szFile, char (&value)[N]) {
    return VLIBCFileGetKeyValue(szFile, GrubVerKey, value, static_cast<int>(N), 0);
}

// Runs a command line from UPDTFormatCommand through the shell: its exit
// code (a command ended by a signal has not succeeded).
template <typename... Args>
int RunCommand(const char *szFmt, Args... args) {
    char szCmd[4096];
    if (UPDTFormatCommand(szCmd, sizeof(szCmd), szFmt, args...) != 0) {
        return UPDTSystemExitCode(-1);
    }
    return UPDTSystemExitCode(system(szCmd));
}

// The installed loader's version, read from the mounted partition. A
// partition without "GRUB_VER" takes the package's (*pAdopt set: the caller
// copies it there when no renewal follows; a renewal gets it once verified).
int InstalledGrubVersion(bool *pAdopt) {
    char szPath[128];
    snprintf(szPath, sizeof(szPath), "%s/%s", KestBootMountPoint, GrubVerFile);
    const char *szFrom = szPath;
    if (access(szPath, F_OK) != 0) {
        UPDT_LOG("GRUB version file %s does not exist", szPath);
        if (access(GrubVerFile, F_OK) != 0) {
            UPDT_LOG("new GRUB version file does not exist");
            return GRUB_VERSION_UNKNOWN;
        }
        *pAdopt = true;
        szFrom = GrubVerFile;
    }
    char value[1024] = {};
    if (ReadGrubVersion(szFrom, value) <= 0) {
        UPDT_LOG("Failed to get old GRUB version");
        return GRUB_VERSION_UNKNOWN;
    }
    return GrubVersionValue(value, GRUB_VERSION_UNKNOWN);
}

// The package's loader version.
int NewGrubVersion(void) {
    if (access(GrubVerFile, F_OK) != 0) {
        UPDT_LOG("GRUB version file does not exist");
        return GRUB_VERSION_NONE;
    }
    char value[1024] = {};
    if (ReadGrubVersion(GrubVerFile, value) <= 0) {
        UPDT_LOG("Failed to get build number");
        return GRUB_VERSION_NONE;
    }
    return GrubVersionValue(value, GRUB_VERSION_NONE);
}

// Collects the loader's lines of the package's checksum file, naming the
// file as the partition holds it: 0, or the exit code to report (1 no
// line, 2 the lines cannot be read or written).
int CollectLoaderLines(const GrubModelRule &rule) {
    int fd = UPDTCreateScratchFile(EfiChecksumFile);
    if (fd < 0) {
        return 2;
    }
    int lines = UPDTSelectChecksumLines(ChecksumFileName, rule.szSource, rule.szSource, fd);
    bool closed = close(fd) == 0;
    if (lines < 0 || !closed) {
        return 2;
    }
    return lines == 0 ? 1 : 0;
}

// Copies the package's loader and its checksum lines onto the mounted
// partition: 1, or -1 (logged).
int RenewLoader(const GrubModelRule &rule, bool blOldModel) {
    int rc = CollectLoaderLines(rule);
    if (rc != 0) {
        UPDT_LOG("Failed to get checksum, Error[%d]", rc);
        return -1;
    }
    if (blOldModel && VLIBCFileReplaceSubStr(EfiChecksumFile, "grub.oldmodel", EfiLoaderFile) < 0) {
        UPDT_LOG("Failed to get checksum at replace step, Error[%d]", UPDTSystemExitCode(-1));
        return -1;
    }
    RunCommand("/bin/mkdir -p %s/%s", KestBootMountPoint, EfiBootDir);
    rc = blOldModel
             ? RunCommand("/bin/cp -af %s %s/%s/%s", rule.szSource, KestBootMountPoint, EfiBootDir,
                          EfiLoaderFile)
             : RunCommand("/bin/cp -af %s %s/%s", rule.szSource, KestBootMountPoint, EfiBootDir);
    if (rc != 0) {
        UPDT_LOG("Failed to update GRUB, Error[%d]", rc);
        return -1;
    }
    rc = RunCommand("/bin/cp -af %s %s/%s%s", EfiChecksumFile, KestBootMountPoint, EfiBootDir,
                    ChecksumFileName);
    if (rc != 0) {
        UPDT_LOG("Failed to update checksum, Error[%d]", rc);
        return -1;
    }
    return 1;
}

// The package's version file onto the mounted partition (status ignored,
// as a missing one leaves nothing to copy).
void InstallGrubVerFile(const char *szFmt) {
    RunCommand(szFmt, GrubVerFile, KestBootMountPoint, GrubVerFile);
}

}  // namespace

const GrubModelRule *UPDTGrubModelRule(const char *szHwVersion) {
    std::string_view hw = szHwVersion != nullptr ? szHwVersion : "";
    while (!hw.empty() && (hw.back() == '\n' || hw.back() == '\r')) {
        hw.remove_suffix(1);
    }
    for (const GrubModelRule &rule : GrubModelRules) {
        if (rule.szHwVersion == nullptr || hw == rule.szHwVersion) {
            return &rule;
        }
    }
    return nullptr;
}

int UPDTGrubUpdate(void) {
    int installed = 0;
    bool haveInstalled = false;
    if (access(EfiLoaderFile, F_OK) != 0) {
        UPDT_LOG("GRUB upgrade needed file %s does not exist", EfiLoaderFile);
        installed = GRUB_VERSION_NO_LOADER;
        haveInstalled = true;
    }

    char hw[32] = {};
    if (KESTHwVersionGet(hw, sizeof(hw)) != 0) {
        UPDT_LOG("Failed to get HW version");
        return 0;
    }
    hw[sizeof(hw) - 1] = '\0';
    const GrubModelRule &rule = *UPDTGrubModelRule(hw);
    bool blOldModel = rule.szHwVersion != nullptr;

    char build[1024] = {};
    char szVersionFile[64];
    snprintf(szVersionFile, sizeof(szVersionFile), "/%s", SystemVersionFile);
    if (VLIBCFileGetKeyValue(szVersionFile, "buildnumber", build, sizeof(build), 0) <= 0) {
        UPDT_LOG("Failed to get build number");
        return 0;
    }

    bool adopt = false;
    if (!haveInstalled) {
        if (KESTBootMountPart1() != 0) {
            UPDT_LOG("Failed to mount factory partition");
            installed = GRUB_VERSION_UNKNOWN;
        } else {
            installed = InstalledGrubVersion(&adopt);
            KESTBootUmountPart1();
        }
    }
    int newVersion = NewGrubVersion();
    int32_t buildNumber = static_cast<int32_t>(strtoll(build, nullptr, 10));

    if (KESTBootMountPart1() != 0) {
        UPDT_LOG("Failed to mount factory partition");
        return -1;
    }
    int result = 0;
    if (buildNumber < rule.threshold || installed < newVersion) {
        result = RenewLoader(rule, blOldModel);
    } else if (adopt) {
        // The partition had no version file: the package's becomes the
        // installed one.
        InstallGrubVerFile("cp -af %s %s/%s");
    }
    KESTBootUmountPart1();
    return result;
}

int KESTFactoryVerifyPatch(int flags) {
    if (flags == 0) {
        syslog(LOG_ERR, "%s(%d): invalid parameters.", __func__, __LINE__);
        return -1;
    }
    if (flags & 1) {
        char szDir[128];
        snprintf(szDir, sizeof(szDir), "%s/%s", KestBootMountPoint, EfiBootDir);
        if (KESTChecksumVerify(szDir) != 0) {
            syslog(LOG_ERR, "%s(%d): fail to verify checksum.", __func__, __LINE__);
            return -1;
        }
    }
    if (flags > 1 && KESTChecksumVerify(KestBootMountPoint) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to verify checksum.", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int UPDTFactoryDoPatch(int *pGroupVerifyFailed) {
    if (pGroupVerifyFailed == nullptr) {
        UPDT_LOG("Error parameter");
        return UPDT_ERR_BOOT_MEDIA;
    }
    *pGroupVerifyFailed = 0;
    int result = 0;
    // Once an attempt renewed the loader, only a passed verification ends
    // the attempts with success, whatever later attempts find to do.
    bool renewed = false;
    for (int attempt = 0; attempt < 5; attempt++) {
        int r = UPDTGrubUpdate();
        if (r == 0 && !renewed) {
            return 0;
        }
        if (r < 0) {
            UPDT_LOG_AT(LOG_INFO, "failed to update factory partition, retry %d", attempt);
            result = r;
            continue;
        }
        renewed = true;
        if (KESTBootMountPart1() != 0) {
            UPDT_LOG("Failed to mount factory partition");
            result = UPDT_ERR_BOOT_MEDIA;
            continue;
        }
        bool passed = KESTFactoryVerifyPatch(r > 0 ? r : 1) == 0;
        if (passed) {
            // The version file claims the loader only now that it verified.
            InstallGrubVerFile("cp -f %s %s/%s");
        }
        KESTBootUmountPart1();
        if (passed) {
            return 0;
        }
        UPDT_LOG_AT(LOG_ERR, "failed to verify images, retry %d", attempt);
        result = UPDT_ERR_BOOT_MEDIA;
        if (gGroupUpdate) {
            *pGroupVerifyFailed = 1;
            return result;
        }
    }
    return result;
}
