// Update packages for tests and the demo: an unpacked package directory on
// the host, as the updater finds it in "upd@te" on a volume, and the second
// boot partition of an appliance that runs an older build.
//
// A package holds "VERSION", the boot images "zImage", "rd.gz", "vender"
// and "grub_cksum.kest", the factory loader "KestBootLoader.efi",
// "grub.oldmodel" and "GRUB_VER", the root archive "hda1.tgz" (an xz
// compressed tar), "packages/", "indexdb.txz", "kesthdpack_img.txz", its own
// "updater" and a "checksum.kest" with one line for each of its top-level
// files, made as the appliance's writers make them: the checksum program's
// CRC and byte count, the name, and the mark and sum of a sample at a random
// offset.
//
// Each member is one row of the member table in package_builder.cpp; a new
// member is a field here and a row there.
#pragma once

#include <sys/types.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The keys of a VERSION file.
struct PackageVersion {
    std::string unique = "kest_x86_64_ks1019p";
    int major = 7;
    int minor = 0;
    std::string productversion = "7.0";
    int buildphase = 0;
    int build = 26000;
    // KB once extracted; -1: what the package holds, rounded up.
    long long extractsize = -1;
    long long packageextractsize = -1;
    long long indexdbextractsize = -1;
    long long kesthdpackimgextractsize = -1;
    // Further keys, or other values for the keys above, in this order; no
    // value leaves the key out.
    std::vector<std::pair<std::string, std::optional<std::string>>> keys;
};

// A file of the package beyond the standard members (markers, scripts,
// translated texts); its name may hold directories.
struct PackageFile {
    std::string name;
    std::string content;
    mode_t mode = 0644;
};

struct PackageSpec {
    PackageVersion version;
    // Bytes of each image the builder makes ("zImage", "rd.gz", ...); their
    // contents tell the image's name and the build.
    size_t imageBytes = 3000;
    // A member's bytes instead of the builder's ("zImage", "GRUB_VER", ...).
    std::map<std::string, std::string> contents;
    // Files of the root file system in "hda1.tgz", by path.
    std::map<std::string, std::string> rootTree = {
        {"etc.defaults/VERSION", ""},  // empty: the package's version
        {"etc/motd", "TOVA\n"},
    };
    // Pseudo-random bytes in "usr/share/filler.bin" of the root archive, so
    // that it decompresses to a chosen size.
    size_t rootFillerBytes = 0;
    // Add-on packages in "packages/".
    std::map<std::string, std::string> packages = {{"Sample.spk", "sample add-on package\n"}};
    // Host path of the package's "updater"; empty: the one built beside the tests.
    std::string updaterProgram;
    // "GRUB_VERSION" of "GRUB_VER".
    int grubVersion = 4;
    // The BIOS image and what flashes it: "bios.ROM", "platform.ini", the
    // flash tool "H2OFFT-Lx64" (a stand-in) and the tool's spare modules
    // "isfl_drv_x64.ko", "lfdd_drv.ko", "isfl_drv_x64_3_2_40.ko" and
    // "lfdd_drv_3_2_40.ko".
    bool bios = false;
    // The stand-in flash tool appends one line a run to /tmp/flash-tool-runs
    // (FlashToolRun) and then exits with flashExit, or kills itself with
    // flashSignal when that is not 0.
    int flashExit = 0;
    int flashSignal = 0;
    std::vector<PackageFile> files;

    // Members that the package lacks (no file, no checksum line).
    std::set<std::string> leaveOut;
    // Members without their line in "checksum.kest".
    std::set<std::string> noChecksumLine;
    // Members whose bytes change after their line was written (same size).
    std::set<std::string> corruptAfterChecksum;
    // Members (files or folders) that a user replaced with a FIFO once the
    // checksum file was written.
    std::set<std::string> fifoAfterChecksum;
    // Lines added to "checksum.kest" as they are (each ends with a newline).
    std::vector<std::string> extraChecksumLines;
};

// Writes the package into dir (created; what is there already stays unless
// a member overwrites it). Throws std::runtime_error when it cannot.
void MakePackage(const std::string &dir, const PackageSpec &spec);

// The text of a VERSION file.
std::string PackageVersionText(const PackageVersion &version);

// The bytes of an image as the builder makes it for a build.
std::string PackageImage(const std::string &name, int build, size_t bytes);

// The second boot partition of an appliance: what an update replaces.
struct BootPartitionSpec {
    int build = 25426;
    size_t imageBytes = 2500;
    // On the partition under these names, with a "checksum.kest" for them.
    std::vector<std::string> images = {"zImage", "rd.gz", "vendor", "grub_cksum.kest"};
    std::map<std::string, std::string> contents;  // a file's bytes instead of the builder's
    std::vector<PackageFile> files;               // further files, without a checksum line
};
void MakeBootPartition(const std::string &dir, const BootPartitionSpec &spec);

// The first boot partition of an appliance (the factory partition): the EFI
// loader "EFI/boot/KestBootLoader.efi" of a build with its
// "EFI/boot/checksum.kest", and "GRUB_VER" at the root.
struct FactoryPartitionSpec {
    int build = 25426;
    size_t loaderBytes = 2500;
    int grubVersion = 3;                          // "GRUB_VERSION" of "GRUB_VER"; 0: no "GRUB_VER"
    std::map<std::string, std::string> contents;  // a file's bytes, by path
    std::vector<PackageFile> files;               // further files
};
void MakeFactoryPartition(const std::string &dir, const FactoryPartitionSpec &spec);

// The data line of a file in dir as a writer makes it ("crc size name mark
// sum\n"), with the name as given. Throws when the file cannot be read.
std::string ChecksumWriterLine(const std::string &dir, const std::string &name);
// The lines of dir's "checksum.kest" whose name field is name, in order.
std::string ChecksumLinesOf(const std::string &dir, const std::string &name);

// Where the stand-in flash tool records its runs, and the line of one run:
// its working directory, how it was started, and the module commands that
// had run by then (the lines of /tmp/module-commands, each ended by ";").
inline constexpr const char FlashToolRunsFile[] = "/tmp/flash-tool-runs";
std::string FlashToolRun(const std::string &cwd, const std::string &argv,
                         const std::string &moduleCommands);
