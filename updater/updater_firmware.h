// Firmware-level steps of the boot media: the EFI boot loader of the first
// boot partition (the factory partition) and the BIOS. Both work in the
// current directory, the patch directory, where the package's files lie.
#pragma once

#include <sys/utsname.h>

// The loader's version file, at the partition's root and in the package,
// with its one key (a decimal version; only 1 to 99 are valid).
inline constexpr const char GrubVerFile[] = "GRUB_VER";
inline constexpr const char GrubVerKey[] = "GRUB_VERSION";
inline constexpr int GRUB_VERSION_MIN = 1;
inline constexpr int GRUB_VERSION_MAX = 99;

// The partition's loader directory and the file it holds.
inline constexpr const char EfiBootDir[] = "EFI/boot/";
inline constexpr const char EfiLoaderFile[] = "KestBootLoader.efi";
// Where the loader's lines of the package's checksum file are collected
// before they become the partition's "EFI/boot/checksum.kest".
inline constexpr const char EfiChecksumFile[] = "/tmp/checksum.kest.boot1";

// Installed versions that never ask for a renewal.
inline constexpr int GRUB_VERSION_UNKNOWN = 9999;    // the partition's cannot be determined
inline constexpr int GRUB_VERSION_NO_LOADER = 5566;  // the package lacks the loader
// New version when the package's is missing, unreadable or invalid.
inline constexpr int GRUB_VERSION_NONE = -1;

// Loader source and build threshold by model: the first row whose hardware
// version matches, else the last row. Systems below the threshold always
// get the package's loader.
struct GrubModelRule {
    const char *szHwVersion;  // nullptr: every other model
    const char *szSource;     // the package file installed as the loader
    int threshold;
};
inline constexpr GrubModelRule GrubModelRules[] = {
    {"KM301+", "grub.oldmodel", 7173},
    {"KR90417qe+", "grub.oldmodel", 7173},
    {nullptr, EfiLoaderFile, 5566},
};
// The rule of a hardware version as KESTHwVersionGet reports it (a line
// end it kept is not part of the model).
const GrubModelRule *UPDTGrubModelRule(const char *szHwVersion);

// Renews the factory partition's loader when the running build is below
// the model's threshold or the package's loader version is newer: 1
// renewed, 0 nothing to do (or the hardware version or the build cannot be
// read), -1 a step failed. Mounts and unmounts the partition itself. The
// partition's "GRUB_VER" is left to UPDTFactoryDoPatch, which writes it
// once the renewed loader verified.
int UPDTGrubUpdate(void);
// With the first boot partition mounted: bit 0 verifies "EFI/boot/",
// flags above 1 the partition's root too. 0 when all requested pass, else
// -1 (also for flags 0).
int KESTFactoryVerifyPatch(int flags);
// Up to five attempts of renewal and verification: 0 done; 21 when the last
// attempt's mount or verification failed; -1 when its renewal failed. A
// group update stops at the first failed verification with 21 and
// *pGroupVerifyFailed set.
int UPDTFactoryDoPatch(int *pGroupVerifyFailed);

// The BIOS image, its flash tool and the tool's configuration in the patch
// directory.
inline constexpr const char BiosImageFile[] = "bios.ROM";
inline constexpr const char BiosFlashTool[] = "H2OFFT-Lx64";
inline constexpr const char BiosFlashConfig[] = "platform.ini";
inline constexpr const char BiosFlashCommandFormat[] = "./%s %s -BIOS -ALL -N";
// Exit codes of the flash tool that mean the BIOS was flashed.
inline constexpr int BiosFlashSuccessCodes[] = {0, 5, 7};
// What a failed flash stores in the error record.
inline constexpr const char BiosErrSource[] = "updater";
inline constexpr int BIOS_ERR_LINE = 1440;

// The tool's kernel modules: file in "/lib/modules/", the package's copy
// for "3.2.40" kernels, and the name they are removed by.
struct BiosModule {
    const char *szFile;
    const char *szFile3240;
    const char *szName;
};
inline constexpr BiosModule BiosModules[] = {
    {"isfl_drv_x64.ko", "isfl_drv_x64_3_2_40.ko", "isfl_drv"},
    {"lfdd_drv.ko", "lfdd_drv_3_2_40.ko", "lfdd_drv"},
};
inline constexpr const char BiosModuleDirFormat[] = "/lib/modules/%s";
inline constexpr const char BiosKernel3240[] = "3.2.40";
inline constexpr const char InsmodProgram[] = "/sbin/insmod";
inline constexpr const char RmmodProgram[] = "/sbin/rmmod";
inline constexpr const char CopyProgram[] = "/bin/cp";

// Device nodes the flash tool needs.
struct BiosDeviceNode {
    const char *szPath;
    unsigned major;
    unsigned minor;
};
inline constexpr BiosDeviceNode BiosDeviceNodes[] = {
    {"/dev/mem", 1, 1},
    {"/dev/isfl", 100, 0},
};
inline constexpr unsigned BIOS_NODE_MODE = 0640;

// Flashes "bios.ROM" with the package's flash tool: 0 flashed or no image,
// -1 on any failure. Removes the two modules from the kernel in every case.
int UPDTBiosUpdate(void);

// uname(2) for the updater. Alone in its file, so that the test programs
// can link their own in its place.
int UPDTUname(struct utsname *pName);
