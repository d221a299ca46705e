// The BIOS update: the flash tool's modules and device nodes, the flash
// itself, and the removal of the modules afterwards.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater.h"
#include "updater_exec.h"
#include "updater_firmware.h"

#define UPDT_SOURCE "updater"

namespace {

constexpr int kModuleCount = static_cast<int>(sizeof(BiosModules) / sizeof(BiosModules[0]));

template <size_t N, typename... Args>
bool Format(char (&dst)[N], const char *szFmt, Args... args) {
    int n = snprintf(dst, N, szFmt, args...);
    return n >= 0 && static_cast<size_t>(n) < N;
}

// Puts the package's copy of every module that "/lib/modules/" lacks in
// place; a module already there is used as it is. false (logged) on failure.
bool PlaceModules(char (&paths)[kModuleCount][1024], const char *cwd, const struct utsname &name) {
    bool missing = false;
    for (const char *szPath : paths) {
        missing = missing || access(szPath, F_OK) != 0;
    }
    if (!missing) {
        return true;
    }
    bool kernel3240 = strstr(name.release, BiosKernel3240) != nullptr;
    if (!kernel3240) {
        UPDT_LOG("Can't find correct isfl and lfdd driver, insert current isfl and lfdd");
    }
    for (int i = 0; i < kModuleCount; i++) {
        if (access(paths[i], F_OK) == 0) {
            continue;
        }
        const BiosModule &m = BiosModules[i];
        char szSource[4096 + 64];
        if (!Format(szSource, "%s/%s", cwd, kernel3240 ? m.szFile3240 : m.szFile) ||
            VLIBCExec(CopyProgram, szSource, paths[i], nullptr, nullptr) != 0) {
            UPDT_LOG("driver module copy fail");
            return false;
        }
    }
    return true;
}

// The device nodes of the flash tool; nodes already there are taken as
// they are. false (logged) on failure.
bool MakeDeviceNodes(void) {
    for (const BiosDeviceNode &node : BiosDeviceNodes) {
        if (mknod(node.szPath, S_IFCHR | BIOS_NODE_MODE, makedev(node.major, node.minor)) == 0) {
            // Whatever the umask took away.
            chmod(node.szPath, BIOS_NODE_MODE);
        } else if (errno != EEXIST) {
            UPDT_LOG("fail to mknod %s, errno=%d", node.szPath, errno);
            return false;
        }
    }
    return true;
}

bool IsFlashSuccess(int code) {
    for (int ok : BiosFlashSuccessCodes) {
        if (code == ok) {
            return true;
        }
    }
    return false;
}

// Everything up to and including the flash: 0 or -1.
int Flash(void) {
    if (access(BiosImageFile, F_OK) != 0) {
        UPDT_LOG("No image provided, skip BIOS updating. System updating sequence continue...\n");
        return 0;
    }
    struct utsname name;
    if (UPDTUname(&name) != 0) {
        UPDT_LOG("fail to get architecture type");
        return -1;
    }
    // The programs run by VLIBCExec start in "/": the package's modules are
    // named from the patch directory.
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        UPDT_LOG("fail to get current directory, errno=%d", errno);
        return -1;
    }
    char paths[kModuleCount][1024];
    for (int i = 0; i < kModuleCount; i++) {
        Format(paths[i], BiosModuleDirFormat, BiosModules[i].szFile);
    }
    if (!PlaceModules(paths, cwd, name)) {
        return -1;
    }
    const char *needed[] = {BiosFlashConfig, BiosFlashTool, paths[0], paths[1]};
    for (const char *szNeeded : needed) {
        if (access(szNeeded, F_OK) != 0) {
            UPDT_LOG("Bios upgrade needed file is not exist");
            return -1;
        }
    }
    if (!MakeDeviceNodes()) {
        return -1;
    }
    for (const char *szPath : paths) {
        if (VLIBCExec(InsmodProgram, szPath, nullptr, nullptr, nullptr) != 0) {
            UPDT_LOG("insert module failed!");
            return -1;
        }
    }
    char szCmd[4096];
    int code = UPDTFormatCommand(szCmd, sizeof(szCmd), BiosFlashCommandFormat, BiosFlashTool,
                                 BiosImageFile) == 0
                   ? UPDTSystemExitCode(system(szCmd))
                   : UPDTSystemExitCode(-1);
    if (IsFlashSuccess(code)) {
        return 0;
    }
    VLIBCErrSet(VLIBC_ERR_CHILD, BiosErrSource, BIOS_ERR_LINE);
    UPDT_LOG("%s failed!", szCmd);
    return -1;
}

}  // namespace

int UPDTBiosUpdate(void) {
    int result = Flash();
    for (const BiosModule &m : BiosModules) {
        VLIBCExec(RmmodProgram, m.szName, nullptr, nullptr, nullptr);
    }
    return result;
}
