// Package analysis on a real appliance: the system partition as a RAID
// device of an exact size or as the partition line of the disk's table, the
// version records of the running system, of the package and of the system
// on the disk in a network install, the free space of mounted volumes, and
// the advice left for the user.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "package_builder.h"
#include "test_support.h"
#include "updater.h"
#include "updater_analyze.h"
#include "updater_ccc.h"
#include "updater_exec.h"
#include "updater_support.h"
#include "updater_version.h"

namespace {

using Lines = std::vector<std::string>;

// The package is copied here, and Analyze hands the same path to the updater through gPatchDir.
constexpr const char kPatchDir[] = "/root/upd@te";
// Each run of the sfdisk script appends its argument line here; SfdiskCalls reads the lines back
// in call order.
constexpr const char kSfdiskCalls[] = "/tmp/sfdisk.calls";

// The appliance's partition-table tool as the analysis asks it: records its
// arguments and prints the case's line for partition 1 or 3 (none when the
// case gives none).
std::string SfdiskScript(const std::string &line1, const std::string &line3) {
    // An empty line becomes ':', a shell command that prints nothing, so the analysis gets no
    // partition line for that number.
    auto answer = [](const std::string &line) {
        return line.empty() ? std::string(":") : "printf '%s\\n' '" + line + "'";
    };
    // The analysis calls the tool as "-l -uS -N1 /dev/sda", so the third argument is the partition
    // option that picks the answer; any other number falls through the case and prints nothing.
    return "#!/bin/sh\necho \"$*\" >> " + std::string(kSfdiskCalls) + "\ncase \"$3\" in\n-N1) " +
           answer(line1) + " ;;\n-N3) " + answer(line3) + " ;;\nesac\n";
}

// 'supportraid' decides where the system partition is read: "yes" sends the analysis to /dev/md0,
// "no" to the disk's partition table through sfdisk; 'unique' is the model the package must match.
std::string DefaultsFile(const std::string &unique, bool raid) {
    return KeyValueLines({{"os_name", "TOVA"},
                          {"unique", unique},
                          {"supportraid", raid ? "yes" : "no"},
                          {"support_emmc_boot", "no"}});
}

// One appliance with a package in kPatchDir: the demo system (build 25426,
// RAID) unless the case changes it.
struct Appliance {
    // Every appliance starts from the demo tree; the set-up calls below overwrite single files of
    // it.
    Appliance() { sb.CopyTree(std::string(TOVA_SOURCE_DIR) + "/demo/appliance", "/"); }

    // The package is built on the host from spec and then copied in, so spec must be final before
    // this call.
    void Package() {
        MakePackage(host / "pkg", spec);
        sb.CopyTree(host / "pkg", kPatchDir);
    }
    void RunningSystem(int major, int minor, int build, bool raid = true,
                       const std::string &unique = "kest_x86_64_ks1019p") {
        // The running system's version and model records replace those of the demo tree.
        sb.Write("/etc.defaults/VERSION", SystemVersionText(major, minor, build));
        sb.Write("/etc.defaults/kestinfo.conf", DefaultsFile(unique, raid));
    }
    // The system partition of a RAID system: "/dev/md0" of that size,
    // holding the system of the disk when one is given.
    void RaidPartition(unsigned sizeMiB, int diskBuild = 0) {
        // Without a disk build the device is left unformatted ("none"), so a network install
        // cannot mount it (see DiskCannotBeMounted).
        if (diskBuild == 0) {
            sb.BlockDevice("md0", {}, sizeMiB, "none");
            return;
        }
        // The disk's system is version 6.2 with the given build and the running system's model, so
        // only the build differs from the package.
        std::string seed = host / "disk";
        SandboxWriteFile(seed + "/etc.defaults/VERSION", SystemVersionText(6, 2, diskBuild));
        SandboxWriteFile(seed + "/etc.defaults/kestinfo.conf",
                         DefaultsFile("kest_x86_64_ks1019p", true));
        sb.BlockDevice("md0", seed, sizeMiB, "ext4");
    }
    void Sfdisk(const std::string &line1, const std::string &line3 = {}) {
        sb.WritableUsr("sbin");
        // The script replaces /sbin/sfdisk and is written with mode 0755 so the analysis can run
        // it.
        sb.Write("/sbin/sfdisk", SfdiskScript(line1, line3), 0755);
    }
    Lines SfdiskCalls() const {
        Lines calls;
        // No file means the tool was never run, which gives an empty list.
        if (sb.Exists(kSfdiskCalls)) {
            std::string text = sb.Read(kSfdiskCalls);
            // Splits on newlines; each echo in the script ends its line, so every call yields
            // exactly one entry.
            for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos;
                 pos = nl + 1) {
                calls.push_back(text.substr(pos, nl - pos));
            }
        }
        return calls;
    }
    // The analysis with the network-install flag as the run sets it; prints
    // its result, the build and add-on size it read, and whether "/tmpRoot"
    // is mounted afterwards. premount: mount "/dev/md0" there first.
    SandboxResult Analyze(int net, bool premount = false) {
        // The lambda runs in the sandboxed child; only its stdout and the files it leaves reach
        // the test.
        return sb.RunFn([net, premount] {
            // Both globals are set because the analysis reads the patch path from gPatchDir, while
            // the flag is also passed to UPDTAnalyzePatch.
            snprintf(gPatchDir, sizeof(gPatchDir), "%s", kPatchDir);
            gNetInstall = net;
            if (premount) {
                // With premount the disk is mounted before the analysis; a failed mount returns 99
                // and prints no result line, so the case's expected output fails visibly.
                mkdir(RootPartitionMountPoint, 0755);
                if (mount("/dev/md0", RootPartitionMountPoint, "ext4", 0, nullptr) != 0) {
                    perror("mount");
                    return 99;
                }
            }
            PatchVersionInfo patch;
            // The record is filled with 0x5a bytes, so a printed build or size of 0 can only have
            // been written by the analysis itself.
            memset(&patch, 0x5a, sizeof(patch));
            int rc = UPDTAnalyzePatch(net, &patch);
            FS_INFO *fs = nullptr;
            // FSInfoGet's result is printed as tmpRoot: 1 means /tmpRoot was still mounted after
            // the analysis, 0 that it was not; fs is freed at once and only the result is kept.
            int mounted = FSInfoGet(RootPartitionMountPoint, &fs);
            FSInfoFree(fs);
            printf("rc=%d build=%d packages=%lld tmpRoot=%d\n", rc, patch.build,
                   static_cast<long long>(patch.packageextractsize), mounted);
            return 0;
        });
    }
    std::string ExtraMsg() const {
        return sb.Exists(UpdateMessageFile) ? sb.Read(UpdateMessageFile) : "<none>";
    }

    TestDir host;
    PackageSpec spec;
    Sandbox sb;
};

// The single line the message file holds after a refusal that gives advice.
std::string Advice(const std::string &text) {
    return "extramsg=\"" + text + "\"\n";
}

struct AnalysisCase {
    const char *name;
    // Runs on the host before Analyze, so it can write files into the sandbox and build the
    // package.
    std::function<void(Appliance &)> setup;
    // The network-install flag, set both in gNetInstall and as the argument of UPDTAnalyzePatch.
    int net;
    std::string out;  // the line the run printed
    Lines lines;      // of the source "updater"
    std::string message = "<none>";
    // Empty expects that sfdisk was never run, either because the system uses RAID or because the
    // tool is absent.
    Lines sfdisk = {};
};

// Lets gtest show the case by its name instead of its bytes.
void PrintTo(const AnalysisCase &c, std::ostream *os) {
    *os << c.name;
}

class Analysis : public testing::TestWithParam<AnalysisCase> {};

TEST_P(Analysis, ResultLinesAndAdvice) {
    const AnalysisCase &c = GetParam();
    Appliance a;
    c.setup(a);
    // No case premounts; only the unmount test below does.
    SandboxResult r = a.Analyze(c.net, false);
    EXPECT_EQ(r.out, c.out + "\n") << r.Describe();
    // Only log lines whose source is "updater" are compared, in the order they were written.
    EXPECT_EQ(SourceLines(r, "updater"), c.lines) << r.Describe();
    EXPECT_EQ(a.ExtraMsg(), c.message);
    EXPECT_EQ(a.SfdiskCalls(), c.sfdisk);
}

// The running demo build 25426 against the package's default build 26000, logged when the builds
// are compared.
const std::string kNewer = "orgBuildNumber = 25426, newBuildNumber=26000";
// The log adds "(available < needed)" in KB after this text.
const std::string kSizeLine = "System Partition is not sufficient. ";
// The partition-table check runs the tool for partition 1 and then for partition 3 of /dev/sda.
const Lines kBothCalls = {"-l -uS -N1 /dev/sda", "-l -uS -N3 /dev/sda"};
// Followed in the advice by the space needed in MB, e.g. "601.00 MB available.".
const std::string kMB =
    "Insufficient capacity for update. Please make sure the volume has at least ";

// A package whose add-on packages take 300 MB, for an installer system of
// build 7000 in a network install (its disk's system is older).
void Installer(Appliance &a) {
    // The running system and the system on its disk are both 6.0 build 7000, older than the
    // package's 26000.
    a.RunningSystem(6, 0, 7000);
    a.RaidPartition(32, 7000);
    // 300 × 1024 = 307200 KB, printed as packages=307200; twice that is 600 MB.
    a.spec.version.packageextractsize = 300 * 1024;
    a.Package();
}
// The build comparison logged before the volume check.
const Lines kInstallerLines = {"orgBuildNumber = 7000, newBuildNumber=26000"};
// The result line when the volume check passes.
const std::string kInstallerOut = "rc=0 build=26000 packages=307200 tmpRoot=0";

// clang-format off
const AnalysisCase kCases[] = {
    // RAID: the size of /dev/md0 (32 MiB) must hold extractsize + 10240 KB.
    {"RaidExactlyLargeEnough",
     [](Appliance &a) { a.RaidPartition(32); a.spec.version.extractsize = 32768 - 10240;
                        // 32 MiB are 32768 KB; 22528 + 10240 = 32768 fits exactly, so the check
                        // passes.
                        a.Package(); },
     0, "rc=0 build=26000 packages=1 tmpRoot=0", {kNewer}},
    {"RaidOneKBShort",
     [](Appliance &a) { a.RaidPartition(32); a.spec.version.extractsize = 32768 - 10240 + 1;
                        // 22529 + 10240 = 32769 KB is one more than the 32768 available: rc 16 and
                        // the system-partition advice.
                        a.Package(); },
     0, "rc=16 build=26000 packages=1 tmpRoot=0", {kSizeLine + "(32768 < 32769)"},
     Advice(SysPartitionAdvice)},
    {"RaidWithoutDevice", [](Appliance &a) { a.Package(); },
     0, "rc=16 build=26000 packages=1 tmpRoot=0", {"Failed to open [/dev/md0]"},
     Advice(SysPartitionAdvice)},
    // Not RAID: the first partition's line; 530082 or 273042 sectors with a
    // third partition after sector 1333331 count as 361431 KB.
    {"ResizableFirstPartition",
     [](Appliance &a) {
         // With supportraid "no", the size comes from the partition table instead of /dev/md0.
         a.RunningSystem(6, 2, 25426, false);
         // 530082 sectors of 512 bytes are 265041 KB, but with sda3 starting at 1333332, after
         // 1333331, the partition counts as 361431 KB.
         a.Sfdisk("/dev/sda1 2048 532129 530082 fd Linux raid autodetect",
                  "/dev/sda3 1333332 9999999 8666668 fd Linux raid autodetect");
         // 351191 + 10240 = 361431 fits exactly.
         a.spec.version.extractsize = 361431 - 10240;
         a.Package(); },
     0, "rc=0 build=26000 packages=1 tmpRoot=0", {kNewer}, "<none>", kBothCalls},
    {"ResizableFirstPartitionOneKBShort",
     [](Appliance &a) {
         a.RunningSystem(6, 2, 25426, false);
         // 273042 sectors are only 136521 KB, yet the same third partition still makes it count as
         // 361431 KB; the sda3 line is separated by tabs.
         a.Sfdisk("/dev/sda1 2048 275089 273042 fd Linux raid autodetect",
                  "/dev/sda3\t1333332\t9999999\t8666668\tfd\tLinux raid autodetect");
         // One KB over 361431 fails, and the log shows the resizable size.
         a.spec.version.extractsize = 361431 - 10240 + 1;
         a.Package(); },
     0, "rc=16 build=26000 packages=1 tmpRoot=0", {kSizeLine + "(361431 < 361432)"},
     Advice(SysPartitionAdvice), kBothCalls},
    {"ThirdPartitionNotAfterTheThreshold",
     [](Appliance &a) {
         a.RunningSystem(6, 2, 25426, false);
         // sda3 starts at 1333331, not after it: "not resizeable" is logged, and the size is the
         // line's own 530082 / 2 = 265041 KB.
         a.Sfdisk("/dev/sda1 2048 532129 530082 fd Linux raid autodetect",
                  "/dev/sda3 1333331 9999999 8666669 fd Linux raid autodetect");
         // 254801 + 10240 = 265041 fits exactly, so only the log line shows the difference.
         a.spec.version.extractsize = 265041 - 10240;
         a.Package(); },
     0, "rc=0 build=26000 packages=1 tmpRoot=0",
     {"System Partition is not resizeable. (1333331)", kNewer}, "<none>", kBothCalls},
    {"OtherFirstPartitionSizeIsHalved",
     [](Appliance &a) {
         a.RunningSystem(6, 2, 25426, false);
         // 530083 sectors: the odd count is halved with the remainder dropped, giving 265041 KB,
         // and this sector count is not resized even though sda3 starts after 1333331.
         a.Sfdisk("/dev/sda1 2048 532130 530083 fd Linux raid autodetect",
                  "/dev/sda3 1333332 9999999 8666668 fd Linux raid autodetect");
         // 254802 + 10240 = 265042, one KB over.
         a.spec.version.extractsize = 265041 - 10240 + 1;
         a.Package(); },
     0, "rc=16 build=26000 packages=1 tmpRoot=0", {kSizeLine + "(265041 < 265042)"},
     Advice(SysPartitionAdvice), kBothCalls},
    // 65 sectors are 32 KB; no third partition: not resizable. A negative
    // size from the package is taken as it is.
    {"SmallPartitionAndNegativeSize",
     [](Appliance &a) {
         a.RunningSystem(6, 2, 25426, false);
         // 65 sectors halve to 32 KB; the script has no sda3 line, so the "sda3 failed" line is
         // logged, and the analysis goes on with 32 KB.
         a.Sfdisk("/dev/sda1 63 127 65 fd Linux raid autodetect");
         // -10208 + 10240 = 32 fits exactly; the negative value from the package is not rejected.
         a.spec.version.keys = {{"extractsize", "-10208"}};
         a.Package(); },
     0, "rc=0 build=26000 packages=1 tmpRoot=0",
     {"RCPartitionConfigs(/dev/sda3) failed", kNewer}, "<none>", kBothCalls},
    {"SmallPartitionOneKBShort",
     [](Appliance &a) {
         a.RunningSystem(6, 2, 25426, false);
         a.Sfdisk("/dev/sda1 63 127 65 fd Linux raid autodetect");
         // -10207 + 10240 = 33 > 32.
         a.spec.version.keys = {{"extractsize", "-10207"}};
         a.Package(); },
     0, "rc=16 build=26000 packages=1 tmpRoot=0",
     {"RCPartitionConfigs(/dev/sda3) failed", kSizeLine + "(32 < 33)"},
     Advice(SysPartitionAdvice), kBothCalls},
    {"LineEndingAfterTheType",
     [](Appliance &a) {
         a.RunningSystem(6, 2, 25426, false);
         // The line ends right after the type, so parsing partition 1 fails; the check stops there
         // without asking for partition 3.
         a.Sfdisk("/dev/sda1 63 127 65 fd");
         a.Package(); },
     0, "rc=16 build=26000 packages=1 tmpRoot=0", {"RCPartitionConfigs(/dev/sda1) failed"},
     Advice(SysPartitionAdvice), {"-l -uS -N1 /dev/sda"}},
    {"NoPartitionTableTool",
     [](Appliance &a) { a.RunningSystem(6, 2, 25426, false); a.Package(); },
     0, "rc=16 build=26000 packages=1 tmpRoot=0", {"RCPartitionConfigs(/dev/sda1) failed"},
     Advice(SysPartitionAdvice)},
    // The version records and the model.
    {"PackageWithoutVersion",
     [](Appliance &a) { a.RaidPartition(32); a.spec.leaveOut = {"VERSION"}; a.Package(); },
     0, "rc=7 build=0 packages=0 tmpRoot=0", {}},
    {"PackageWithoutUnique",
     [](Appliance &a) { a.RaidPartition(32); a.spec.version.keys = {{"unique", std::nullopt}};
                        // A std::nullopt value leaves the key out of the package's record; rc 9
                        // comes with build and size printed as 0.
                        a.Package(); },
     0, "rc=9 build=0 packages=0 tmpRoot=0", {}},
    {"SystemWithoutUnique",
     [](Appliance &a) { a.RaidPartition(32); a.sb.Write("/etc.defaults/kestinfo.conf",
                                                         "supportraid=\"yes\"\n");
                        // The system's record has no unique key: rc 8, after the package's build
                        // and size were already read.
                        a.Package(); },
     0, "rc=8 build=26000 packages=1 tmpRoot=0", {}},
    {"MajorVersionOne",
     [](Appliance &a) { a.RaidPartition(32); a.spec.version.major = 1;
                        // Major version 1 is refused against the running major 6 with rc 13,
                        // before the builds are compared.
                        a.spec.version.minor = 50; a.Package(); },
     0, "rc=13 build=26000 packages=1 tmpRoot=0", {"orgMajorVersion=6, patch version: 1"}},
    {"UpgradePathFirst",
     [](Appliance &a) { a.RunningSystem(6, 0, 7320); a.RaidPartition(32); a.Package(); },
     0, "rc=20 build=26000 packages=1 tmpRoot=0", {"orgTOVAVersion=600"},
     Advice("Please upgrade to TOVA 6.0-7321 first.")},
    {"SameBuild",
     [](Appliance &a) { a.RaidPartition(32); a.spec.version.build = 25426; a.Package(); },
     0, "rc=10 build=25426 packages=1 tmpRoot=0",
     {"orgBuildNumber = 25426, newBuildNumber=25426"}},
    {"OtherModel",
     [](Appliance &a) { a.RaidPartition(32); a.spec.version.unique = "kest_x86_64_ks1019";
                        // The model differs only by its last letter: rc 12, logged after the build
                        // comparison.
                        a.Package(); },
     0, "rc=12 build=26000 packages=1 tmpRoot=0",
     {kNewer, "Org Unique = [kest_x86_64_ks1019p], New Unique=[kest_x86_64_ks1019]"}},
    {"ModelIgnoringCase",
     [](Appliance &a) { a.RaidPartition(32); a.spec.version.unique = "KEST_x86_64_KS1019P";
                        // The same model in other letter case is accepted.
                        a.Package(); },
     0, "rc=0 build=26000 packages=1 tmpRoot=0", {kNewer}},
    // Network install on an installer system: twice the add-on packages
    // (600 MB) must be free on an internal volume.
    {"SecondInternalVolumeHasTheSpace",
     [](Appliance &a) { Installer(a); a.sb.Tmpfs("/volume1", 500 * 1024);
                        // 500 MB on volume1 is too little, but 900 MB on volume2 is more than 600
                        // MB, so the check passes; the build comparison is logged again after it.
                        a.sb.Tmpfs("/volume2", 900 * 1024); },
     1, kInstallerOut,
     {kInstallerLines[0],
      "[CheckPackageSize] Find [2] internal volume, external volume count= [0]",
      "CheckPackageSize, err=0", "orgBuildNumber = 7000, newBuildNumber=26000"}},
    {"InternalVolumeShort",
     [](Appliance &a) { Installer(a); a.sb.Tmpfs("/volume1", 500 * 1024); },
     1, "rc=16 build=26000 packages=307200 tmpRoot=0",
     {kInstallerLines[0],
      "[CheckPackageSize] Find [1] internal volume, external volume count= [0]",
      "CheckPackageSize, err=-1"},
     Advice(kMB + "601.00 MB available.")},
    // Exactly 600 MB free is not more than the need.
    {"InternalVolumeOfExactlyTheNeed",
     [](Appliance &a) { Installer(a); a.sb.Tmpfs("/volumeUSB1", 1024);
                        // /volumeUSB1 is counted as external; volume3 holds exactly 600 MB, which
                        // fails because the free space must exceed the need.
                        a.sb.Tmpfs("/volume3", 600 * 1024); },
     1, "rc=16 build=26000 packages=307200 tmpRoot=0",
     {kInstallerLines[0],
      "[CheckPackageSize] Find [2] internal volume, external volume count= [1]",
      "CheckPackageSize, err=-1"},
     Advice(kMB + "601.00 MB available.")},
    {"OnlyExternalVolumes",
     [](Appliance &a) { Installer(a); a.sb.Tmpfs("/volumeUSB1", 1024);
                        // Neither volume is counted as internal, so no count is logged and the
                        // check passes.
                        a.sb.Tmpfs("/volumeX1", 1024); },
     1, kInstallerOut,
     {kInstallerLines[0], "CheckPackageSize, err=0",
      "orgBuildNumber = 7000, newBuildNumber=26000"}},
    // Read-only volumes are not counted at all.
    {"ReadOnlyVolumeIsNotListed",
     [](Appliance &a) { Installer(a); a.sb.Tmpfs("/volume1", 900 * 1024, true); },
     1, kInstallerOut,
     {kInstallerLines[0], "CheckPackageSize, err=0",
      "orgBuildNumber = 7000, newBuildNumber=26000"}},
    {"NegativeAddOnSizeFailsTheVolumeTest",
     [](Appliance &a) { Installer(a); a.spec.version.keys = {{"packageextractsize", "-1"}};
                        // packageextractsize -1 is printed as it is; even a 900 MB volume fails
                        // the check, and the advice asks for 1.00 MB.
                        a.Package(); a.sb.Tmpfs("/volume1", 900 * 1024); },
     1, "rc=16 build=26000 packages=-1 tmpRoot=0",
     {kInstallerLines[0],
      "[CheckPackageSize] Find [1] internal volume, external volume count= [0]",
      "CheckPackageSize, err=-1"},
     Advice(kMB + "1.00 MB available.")},
    // Network install of a newer system: no volume test; the disk's system.
    {"DiskSystemOlder",
     [](Appliance &a) { a.RaidPartition(32, 25000); a.Package(); },
     1, "rc=0 build=26000 packages=1 tmpRoot=0",
     {kNewer, "orgBuildNumber = 25000, newBuildNumber=26000"}},
    {"DiskSystemOfTheSameBuild",
     [](Appliance &a) { a.RaidPartition(32, 26000); a.Package(); },
     1, "rc=0 build=26000 packages=1 tmpRoot=0",
     {kNewer, "orgBuildNumber = 26000, newBuildNumber=26000"}},
    {"DiskSystemNewer",
     [](Appliance &a) { a.RaidPartition(32, 26001); a.Package(); },
     1, "rc=10 build=26000 packages=1 tmpRoot=0",
     {kNewer, "orgBuildNumber = 26001, newBuildNumber=26000"}},
    {"DiskWithoutSystem",
     [](Appliance &a) {
         // A formatted disk whose tree holds only /etc/motd: it mounts, but no system build is
         // found or logged, and the result is 0.
         std::string seed = a.host / "empty";
         SandboxWriteFile(seed + "/etc/motd", "no system\n");
         a.sb.BlockDevice("md0", seed, 32, "ext4");
         a.Package(); },
     1, "rc=0 build=26000 packages=1 tmpRoot=0", {kNewer}},
    {"DiskCannotBeMounted",
     [](Appliance &a) { a.RaidPartition(32); a.Package(); },
     1, "rc=5 build=26000 packages=1 tmpRoot=0",
     {kNewer, "fail to mount root partition at /tmpRoot"}},
    // Not RAID: the disk's system on its first partition.
    {"DiskSystemOnTheFirstPartition",
     [](Appliance &a) {
         // A non-RAID system whose disk sda carries the newer build 26001 on its first partition.
         a.RunningSystem(6, 2, 25426, false);
         std::string seed = a.host / "disk";
         SandboxWriteFile(seed + "/etc.defaults/VERSION", SystemVersionText(6, 2, 26001));
         SandboxWriteFile(seed + "/etc.defaults/kestinfo.conf",
                          DefaultsFile("kest_x86_64_ks1019p", false));
         // One 32 MiB ext4 partition seeded from the host tree becomes /dev/sda1.
         a.sb.Disk("sda", {{32, "ext4", seed}});
         // The table has no sda3 line, so "sda3 failed" is logged; the disk's build 26001 is newer
         // than the package's, giving rc 10.
         a.Sfdisk("/dev/sda1 2048 67583 65536 83 Linux");
         a.Package(); },
     1, "rc=10 build=26000 packages=1 tmpRoot=0",
     {"RCPartitionConfigs(/dev/sda3) failed", kNewer,
      "orgBuildNumber = 26001, newBuildNumber=26000"}, "<none>", kBothCalls},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, Analysis, testing::ValuesIn(kCases), CaseName());

// Every way out of a network install unmounts "/tmpRoot", also when nothing
// was mounted by the analysis; without the flag nothing is unmounted.
TEST(AnalysisUnmount, NetworkInstallAlwaysUnmountsTheDisk) {
    // Both flag values run the same failing analysis with /tmpRoot mounted beforehand.
    for (int net : {1, 0}) {
        Appliance a;
        a.RaidPartition(32, 25000);
        // Without the package's VERSION the analysis ends early with rc 7.
        a.spec.leaveOut = {"VERSION"};
        a.Package();
        SandboxResult r = a.Analyze(net, true);
        // With net = 1 the disk is unmounted (tmpRoot=0); with net = 0 the premounted disk stays
        // mounted (tmpRoot=1).
        EXPECT_EQ(r.out, "rc=7 build=0 packages=0 tmpRoot=" + std::to_string(1 - net) + "\n")
            << r.Describe();
    }
}

// An advice left by an earlier refusal stays until a later one replaces it.
TEST(AnalysisAdvice, LaterRefusalReplacesTheAdvice) {
    Appliance a;
    // 5.2 build 5564 is refused on this path with rc 20; the advice names build 5565.
    a.RunningSystem(5, 2, 5564);
    a.RaidPartition(32);
    a.Package();
    // An earlier message file with two lines: the msg line must survive and the extramsg line must
    // be replaced.
    a.sb.Write(UpdateMessageFile, "msg=\"kept\"\nextramsg=\"older\"\n");
    SandboxResult r = a.Analyze(0);
    EXPECT_EQ(r.out, "rc=20 build=26000 packages=1 tmpRoot=0\n") << r.Describe();
    // msg keeps its place and value; only extramsg changes.
    EXPECT_EQ(a.ExtraMsg(), "msg=\"kept\"\nextramsg=\"Please upgrade to TOVA 5.2-5565 first.\"\n");
}

// The disk may be named with or without "/dev/": the same command; the
// pointers are written only for a line that parses.
TEST(PartitionTable, DiskNamedEitherWay) {
    Appliance a;
    // Only partition 1 has a line, so a call for partition 3 gets nothing back.
    a.Sfdisk("/dev/sda1 63 127 65 fd Linux raid autodetect");
    SandboxResult r = a.sb.RunFn([] {
        for (const char *disk : {"sda", "/dev/sda"}) {
            // Preset to 7 so the output shows whether a call wrote the pointers.
            uint64_t start = 7, type = 7;
            // "sda" and "/dev/sda" both give the call "-l -uS -N1 /dev/sda" and the same 65
            // sectors, start 63 and type 0xfd.
            long long n = RCPartitionConfigs(1, disk, &start, &type);
            printf("%lld %llu %llx\n", n, static_cast<unsigned long long>(start),
                   static_cast<unsigned long long>(type));
        }
        // Reset to 7 so the three failing calls can be seen leaving the pointers alone.
        uint64_t start = 7, type = 7;
        // The script prints no line for partition 3, so the call returns -1.
        long long third = RCPartitionConfigs(3, "sda", &start, &type);
        // Partition 0 returns -1 without running the tool: the call list holds only three entries.
        long long zero = RCPartitionConfigs(0, "sda", &start, &type);
        // A null disk name returns -1, also without running the tool.
        long long none = RCPartitionConfigs(1, nullptr, &start, &type);
        printf("%lld %lld %lld %llu %llu\n", third, zero, none,
               static_cast<unsigned long long>(start), static_cast<unsigned long long>(type));
        return 0;
    });
    // Both names print the same fields; the three failures print -1 and leave 7 and 7.
    EXPECT_EQ(r.out, "65 63 fd\n65 63 fd\n-1 -1 -1 7 7\n") << r.Describe();
    EXPECT_EQ(a.SfdiskCalls(),
              (Lines{"-l -uS -N1 /dev/sda", "-l -uS -N1 /dev/sda", "-l -uS -N3 /dev/sda"}));
}

// A disk name that does not fit the device buffer is refused, not cut.
TEST(PartitionTable, LongDiskNameIsRefused) {
    Appliance a;
    a.Sfdisk("/dev/sda1 63 127 65 fd Linux");
    SandboxResult r = a.sb.RunFn([] {
        uint64_t start = 7, type = 7;
        // "/dev/" plus 58 characters is a 63-character device path, which is still accepted and
        // run.
        std::string fits(58, 'd');
        // One character more is refused with -1, and sfdisk is not run for it.
        std::string tooLong(59, 'd');
        printf("%lld %lld\n",
               static_cast<long long>(RCPartitionConfigs(1, fits.c_str(), &start, &type)),
               static_cast<long long>(RCPartitionConfigs(1, tooLong.c_str(), &start, &type)));
        return 0;
    });
    EXPECT_EQ(r.out, "65 -1\n") << r.Describe();
    // Only the accepted name reached the tool.
    EXPECT_EQ(a.SfdiskCalls(), Lines{"-l -uS -N1 /dev/" + std::string(58, 'd')});
}

struct LineCase {
    const char *name;
    const char *line;
    int rc;
    uint64_t start, type;
    // Signed, so a negative sector count in the line comes through as it is.
    int64_t sectors;
};

void PrintTo(const LineCase &c, std::ostream *os) {
    *os << c.name;
}

class PartitionLine : public testing::TestWithParam<LineCase> {};

TEST_P(PartitionLine, Fields) {
    const LineCase &c = GetParam();
    // Preset to 1 so a failing parse can be seen writing none of the three outputs.
    uint64_t start = 1, type = 1;
    int64_t sectors = 1;
    EXPECT_EQ(RCPartitionLineParse(c.line, &start, &type, &sectors), c.rc);
    if (c.rc == 0) {
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(sectors, c.sectors);
    } else {
        // A refused line leaves every output untouched.
        EXPECT_EQ(start, 1u);
        EXPECT_EQ(type, 1u);
        EXPECT_EQ(sectors, 1);
    }
}

// Fields are split at spaces and tabs, not newlines; numbers stop at the first other character,
// the type is read as hexadecimal, and a blank plus more text must follow the type.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionLine,
    testing::Values(LineCase{"TypeNameOfThreeWords",
                             "/dev/sda1 63 127 65 fd Linux raid autodetect\n", 0, 63, 0xfd, 65},
                    LineCase{"BlankAfterTheType", "/dev/sda1 63 127 65 83 ", 0, 63, 0x83, 65},
                    LineCase{"TabsAndRuns", "/dev/sda1\t 2048 \t4982527   4980480\tfd\tx", 0, 2048,
                             0xfd, 4980480},
                    LineCase{"NoDeviceField", "   63 127 65 fd x", 0, 63, 0xfd, 65},
                    LineCase{"NumbersStopAtOtherCharacters", "d 63x 1 65y 0xfdz n", 0, 63, 0xfd,
                             65},
                    LineCase{"FieldsWithoutDigits", "d s e n t n", 0, 0, 0, 0},
                    LineCase{"NegativeCount", "d 5 1 -7 83 n", 0, 5, 0x83, -7},
                    LineCase{"EndsAfterTheType", "/dev/sda1 63 127 65 fd\n", -1, 0, 0, 0},
                    LineCase{"EndsRightAfterTheType", "/dev/sda1 63 127 65 fd", -1, 0, 0, 0},
                    LineCase{"TypeMissing", "/dev/sda1 63 127 65 ", -1, 0, 0, 0},
                    LineCase{"OnlyTheDevice", "/dev/sda1", -1, 0, 0, 0},
                    LineCase{"Empty", "", -1, 0, 0, 0},
                    LineCase{"NewlineIsNoBlank", "/dev/sda1 63\n127 65 fd x", -1, 0, 0, 0}),
    CaseName());

TEST(PartitionLine, NullArgumentsAreRefused) {
    uint64_t start = 0, type = 0;
    int64_t sectors = 0;
    // A null line or a null output pointer is refused with -1.
    EXPECT_EQ(RCPartitionLineParse(nullptr, &start, &type, &sectors), -1);
    EXPECT_EQ(RCPartitionLineParse("d 1 2 3 4 n", nullptr, &type, &sectors), -1);
}

// The cluster preparation's result as an exit code.
TEST(CccPrepareErr, MapsThePreparationResult) {
    struct Case {
        const char *name;
        // -1 writes no tool at all.
        int toolEnd;  // exit status of the prepare tool; -1: no tool
        bool upgrading;
        int want;
    };
    // Exit statuses 2 and 3 map to 56 and 58; 4, 9 and a missing tool all map to 57; 0 maps to 0
    // with or without the upgrading file.
    const Case cases[] = {
        {"AlreadyUpgrading", 0, true, 0}, {"Prepared", 0, false, 0}, {"Result2", 2, false, 56},
        {"Result3", 3, false, 58},        {"Result4", 4, false, 57}, {"Result9", 9, false, 57},
        {"NoTool", -1, false, 57},
    };
    for (const Case &c : cases) {
        Sandbox sb;
        // The force file is written in every case, so every case goes through the preparation.
        sb.Write(CccForceIncompatibleFile, "");
        if (c.upgrading) {
            sb.Write(CccIncompatibleUpgradingFile, "");
        }
        if (c.toolEnd >= 0) {
            // The prepare tool is a script that only exits with the case's status.
            sb.Write(CccUpgradePrepareTool, "#!/bin/sh\nexit " + std::to_string(c.toolEnd) + "\n",
                     0755);
        }
        // RunFn's return value becomes the child's exit code, so UPDTCccPrepareErr's result is
        // read with ExitCode.
        SandboxResult r = sb.RunFn([] { return UPDTCccPrepareErr(); });
        EXPECT_EQ(r.ExitCode(), c.want) << c.name << r.Describe();
    }
}

}  // namespace
