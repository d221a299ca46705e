// The factory partition's boot loader on a real first boot partition: when
// it is renewed and from which file, the checksum file that comes with it,
// the version file, the verification and the attempts. Every case reads the
// partition back and compares it file by file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "package_builder.h"
#include "test_support.h"
#include "updater.h"
#include "updater_firmware.h"
#include "updater_support.h"

namespace {

// The patch directory inside the sandbox: the package is copied here, the child changes into it,
// and the updater binary is run from it.
constexpr const char kPatchDir[] = "/volume1/upd@te";
// Paths relative to the partition's root; they are also the keys of the loader and its checksum
// file in the Files maps that are compared.
constexpr const char kLoader[] = "EFI/boot/KestBootLoader.efi";
constexpr const char kEfiChecksum[] = "EFI/boot/checksum.kest";

// In the child: the updater works in the patch directory.
void EnterPatchDir() {
    // gPatchDir is set before the chdir, so the updater's own setting and the working directory
    // agree.
    snprintf(gPatchDir, sizeof(gPatchDir), "%s", kPatchDir);
    // A failed chdir exits with 99 through _exit, which skips the parent's atexit handlers and
    // stdio flushing, so a case sees a code no updater result uses instead of running in the wrong
    // directory.
    if (chdir(kPatchDir) != 0) {
        perror("chdir");
        _exit(99);
    }
}

class Factory : public testing::Test {
  protected:
    // Every case starts from the demo appliance tree copied onto the sandbox's root.
    Factory() { sb.CopyTree(std::string(TOVA_SOURCE_DIR) + "/demo/appliance", "/"); }

    // The running system's build; 0: its VERSION has no "buildnumber".
    void RunningBuild(int build) {
        std::string text =
            SandboxReadFile(std::string(TOVA_SOURCE_DIR) + "/demo/appliance/etc.defaults/VERSION");
        // Only the exact line buildnumber="25426" of the demo VERSION is replaced: build 7172
        // gives buildnumber="7172", and build 0 drops the line, so the updater cannot read a build
        // number.
        text =
            std::regex_replace(text, std::regex("buildnumber=\"25426\"\n"),
                               build == 0 ? "" : "buildnumber=\"" + std::to_string(build) + "\"\n");
        sb.Write("/etc.defaults/VERSION", text);
    }
    void Package(const PackageSpec &spec) {
        // The package is built on the host first, then copied into the patch directory, so cases
        // can read its files through pkg.
        MakePackage(pkg, spec);
        sb.CopyTree(pkg, kPatchDir);
    }
    void Partition(const FactoryPartitionSpec &spec) {
        MakeFactoryPartition(part, spec);
        // The tree is read from the host directory before it is attached as boot partition 1, so
        // After() can be compared with the partition exactly as built.
        before = ReadTree(part);
        sb.BootPartition(1, part);
    }
    // Dumps the device kestboot1 as the updater left it and reads it back file by file.
    Files After() { return ReadTree(sb.DumpDevice("kestboot1")); }
    std::string PkgFile(const std::string &name) { return SandboxReadFile(pkg + "/" + name); }

    // The partition's checksum file for the loader installed from source.
    std::string LoaderLines(const std::string &source) {
        // The lines are renamed because the partition's file is always KestBootLoader.efi, even
        // when it was installed from grub.oldmodel.
        return Renamed(ChecksumLinesOf(pkg, source), source, "KestBootLoader.efi");
    }
    // The partition as it was, with the package's loader from source.
    Files Renewed(const std::string &source) {
        // Only the loader and its checksum file change; GRUB_VER stays as it was, and callers set
        // it themselves when the package's version is adopted.
        Files f = before;
        f[kLoader] = PkgFile(source);
        f[kEfiChecksum] = LoaderLines(source);
        return f;
    }

    SandboxResult GrubUpdate() {
        // The child prints only the result and a newline, so r.out can be compared exactly, e.g.
        // "1\n".
        return sb.RunFn([] {
            EnterPatchDir();
            printf("%d\n", UPDTGrubUpdate());
            return 0;
        });
    }
    SandboxResult DoPatch(int group = 0) {
        return sb.RunFn([group] {
            EnterPatchDir();
            // gGroupUpdate is set in the child, after entering the patch directory and before the
            // call.
            gGroupUpdate = group;
            // The -7 sentinel makes the printed flag show the value UPDTFactoryDoPatch left there:
            // "0" in single runs, "1" in the group run.
            int flag = -7;
            int rc = UPDTFactoryDoPatch(&flag);
            printf("%d %d\n", rc, flag);
            return 0;
        });
    }

    // host must be declared before pkg and part, because members are initialized in declaration
    // order and both paths are built from it.
    TestDir host;
    std::string pkg = host / "pkg";
    std::string part = host / "part";
    Files before;
    Sandbox sb;
};

// One decision of UPDTGrubUpdate and what it leaves on the partition.
struct DecisionCase {
    const char *name;
    const char *hw;          // kest_hw_version; nullptr: absent
    int build;               // running build; 0: not in VERSION
    int installed;           // the partition's GRUB_VERSION; 0: no GRUB_VER
    const char *packageVer;  // the package's GRUB_VER; nullptr: none
    bool packageLoader;      // the package has KestBootLoader.efi
    // The value UPDTGrubUpdate is expected to print: 1 renewed, 0 left, -1 failed.
    int result;
    const char *renewedFrom;  // the package file installed; nullptr: loader untouched
    bool adoptsPackageVer;    // the partition receives the package's GRUB_VER
    // The expected lines of source "updater", in order; an empty list means none.
    std::vector<std::string> logs;
};

// A hardware version that is not the old model's; it takes the loader from KestBootLoader.efi.
constexpr const char kOther[] = "KST3617xs\n";
// The version the package carries in most rows; it is compared with the partition's installed
// version.
constexpr const char kVer4[] = "GRUB_VERSION=4\n";
constexpr const char kNoPartitionVer[] = "GRUB version file /tmp/bootmnt/GRUB_VER does not exist";
constexpr const char kNoLoader[] = "GRUB upgrade needed file KestBootLoader.efi does not exist";

// clang-format off
const DecisionCase kDecisions[] = {
    // name, hw, build, installed, package's GRUB_VER, package's loader,
    // result, renewed from, adopts the package's GRUB_VER, log lines
    {"OldModelBelowItsThresholdTakesTheOldModelLoader",
     "KM301+\n", 7172, 5, kVer4, true, 1, "grub.oldmodel", false, {}},
    {"OldModelAtItsThresholdWithTheSameVersionKeepsIt",
     "KM301+\n", 7173, 4, kVer4, true, 0, nullptr, false, {}},
    {"OldModelAtItsThresholdWithANewerVersion",
     "KR90417qe+-j2\n", 7173, 3, kVer4, true, 1, "grub.oldmodel", false, {}},
    {"OldModelWithoutLineEnd",
     "KM301+", 7000, 4, kVer4, true, 1, "grub.oldmodel", false, {}},
    {"ModelNamedOnlyInPartIsAnotherModel",
     "KM301\n", 7000, 4, kVer4, true, 0, nullptr, false, {}},
    {"OtherModelBelowItsThreshold",
     kOther, 5565, 4, kVer4, true, 1, "KestBootLoader.efi", false, {}},
    {"OtherModelAtItsThresholdWithTheSameVersionKeepsIt",
     kOther, 5566, 4, kVer4, true, 0, nullptr, false, {}},
    {"OtherModelWithAnOlderLoader",
     kOther, 25426, 3, kVer4, true, 1, "KestBootLoader.efi", false, {}},
    {"NewVersion100IsInvalid",
     kOther, 25426, 3, "GRUB_VERSION=100\n", true, 0, nullptr, false, {}},
    {"InstalledVersion100IsUnknown",
     kOther, 25426, 100, kVer4, true, 0, nullptr, false, {}},
    {"PackageWithoutVersionFile",
     kOther, 25426, 3, nullptr, true, 0, nullptr, false,
     {"GRUB version file does not exist"}},
    {"PackageVersionFileWithoutTheKey",
     kOther, 25426, 3, "OTHER=4\n", true, 0, nullptr, false,
     {"Failed to get build number"}},
    {"PartitionWithoutVersionFileTakesThePackages",
     kOther, 25426, 0, kVer4, true, 0, nullptr, true,
     {kNoPartitionVer}},
    {"PartitionWithoutVersionFileBelowTheThreshold",
     kOther, 5000, 0, kVer4, true, 1, "KestBootLoader.efi", false,
     {kNoPartitionVer}},
    {"NeitherHasAVersionFile",
     kOther, 25426, 0, nullptr, true, 0, nullptr, false,
     {kNoPartitionVer, "new GRUB version file does not exist", "GRUB version file does not exist"}},
    {"PackageWithoutLoaderNeverRenewsByVersion",
     kOther, 25426, 3, kVer4, false, 0, nullptr, false,
     {kNoLoader}},
    {"PackageWithoutLoaderBelowTheThresholdFails",
     kOther, 5000, 3, kVer4, false, -1, nullptr, false,
     {kNoLoader, "Failed to get checksum, Error[1]"}},
    {"OldModelPackageWithoutLoaderBelowTheThreshold",
     "KM301+\n", 7000, 3, kVer4, false, 1, "grub.oldmodel", false,
     {kNoLoader}},
    {"HardwareVersionUnreadable",
     nullptr, 5000, 3, kVer4, true, 0, nullptr, false,
     {"Failed to get HW version"}},
    {"BuildNumberUnreadable",
     kOther, 0, 3, kVer4, true, 0, nullptr, false,
     {"Failed to get build number"}},
};
// clang-format on

void PrintTo(const DecisionCase &c, std::ostream *os) {
    *os << c.name;
}

// One instance per row of kDecisions, each with a fresh Factory fixture.
class FactoryDecision : public Factory, public testing::WithParamInterface<DecisionCase> {};

TEST_P(FactoryDecision, RenewsExactlyWhenAsked) {
    const DecisionCase &c = GetParam();
    // With no hw, the kernel file is removed, so the hardware version cannot be read and nothing
    // is renewed.
    if (c.hw == nullptr) {
        sb.Remove("/proc/sys/kernel/kest_hw_version");
    } else {
        sb.KernelFile("kest_hw_version", c.hw);
    }
    RunningBuild(c.build);
    PackageSpec spec;
    // A nullptr package version leaves the file out entirely rather than writing an empty one.
    if (c.packageVer == nullptr) {
        spec.leaveOut.insert("GRUB_VER");
    } else {
        spec.contents["GRUB_VER"] = c.packageVer;
    }
    if (!c.packageLoader) {
        spec.leaveOut.insert("KestBootLoader.efi");
    }
    Package(spec);
    FactoryPartitionSpec fp;
    // 0 builds a partition with no GRUB_VER file at all.
    fp.grubVersion = c.installed;
    Partition(fp);

    SandboxResult r = GrubUpdate();
    EXPECT_EQ(r.out, std::to_string(c.result) + "\n") << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"), c.logs);
    // For example, OldModelBelowItsThresholdTakesTheOldModelLoader expects grub.oldmodel installed
    // with GRUB_VER left at 5.
    Files want = c.renewedFrom != nullptr ? Renewed(c.renewedFrom) : before;
    // Only the partition-without-version-file row above its threshold takes this: the loader
    // stays, yet the package's GRUB_VER is copied.
    if (c.adoptsPackageVer) {
        want["GRUB_VER"] = PkgFile("GRUB_VER");
    }
    EXPECT_TREE(After(), want);
    // The lines collected in /tmp must equal the checksum file that landed on the partition.
    if (c.renewedFrom != nullptr) {
        EXPECT_EQ(sb.Read("/tmp/checksum.kest.boot1"), want[kEfiChecksum]);
    }
}

// The rows' names become the test names through PrintTo and CaseName.
INSTANTIATE_TEST_SUITE_P(Decisions, FactoryDecision, testing::ValuesIn(kDecisions), CaseName());

TEST_F(Factory, WithoutThePartitionNothingIsTouched) {
    // No Partition call, so no boot partition 1 is attached: the result is -1 with two identical
    // mount failures.
    Package({});
    SandboxResult r = GrubUpdate();
    EXPECT_EQ(r.out, "-1\n") << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"), (std::vector<std::string>{
                                             "Failed to mount factory partition",
                                             "Failed to mount factory partition",
                                         }));
}

TEST_F(Factory, RenewalVerifiedThenVersionFileWritten) {
    Package({});
    Partition({});
    // A link planted where the loader's lines are collected is not followed.
    sb.Write("/etc/victim", "keep\n");
    // The symlink stands where the loader's lines are collected; the case expects /etc/victim to
    // keep its content.
    sb.Symlink("/etc/victim", "/tmp/checksum.kest.boot1");
    SandboxResult r = DoPatch();
    // The first number is the return code and the second the flag.
    EXPECT_EQ(r.out, "0 0\n") << r.Describe();
    EXPECT_EQ(LevelLines(r), std::vector<std::string>{});
    Files want = Renewed("KestBootLoader.efi");
    want["GRUB_VER"] = PkgFile("GRUB_VER");
    EXPECT_TREE(After(), want);
    EXPECT_EQ(sb.Read("/etc/victim"), "keep\n");

    // The next run finds the package's version installed: nothing to do.
    r = DoPatch();
    EXPECT_EQ(r.out, "0 0\n") << r.Describe();
    EXPECT_EQ(LevelLines(r), std::vector<std::string>{});
    EXPECT_TREE(After(), want);
}

TEST_F(Factory, OldModelRenewalNamesTheInstalledFile) {
    // Old model at build 7000 is below its threshold, so the loader comes from grub.oldmodel.
    sb.KernelFile("kest_hw_version", "KM301+\n");
    RunningBuild(7000);
    Package({});
    Partition({});
    SandboxResult r = DoPatch();
    EXPECT_EQ(r.out, "0 0\n") << r.Describe();
    Files want = Renewed("grub.oldmodel");
    want["GRUB_VER"] = PkgFile("GRUB_VER");
    EXPECT_TREE(After(), want);
    // The spaces around the name confirm that the line names the installed file, not
    // grub.oldmodel.
    EXPECT_NE(want[kEfiChecksum].find(" KestBootLoader.efi "), std::string::npos);
}

// The package's checksum line does not match its loader: no attempt may
// pass without a verification that passed, and the version file never
// claims the loader that failed.
TEST_F(Factory, FailedVerificationIsRetriedAndNeverClaimed) {
    PackageSpec spec;
    // The loader's bytes change after its checksum line is made, so every verification fails.
    spec.corruptAfterChecksum = {"KestBootLoader.efi"};
    Package(spec);
    Partition({});
    SandboxResult r = DoPatch();
    EXPECT_EQ(r.out, "21 0\n") << r.Describe();
    std::vector<std::string> want;
    // Five attempts, each logging a failed verification and then its retry index, 0 through 4.
    for (int i = 0; i < 5; i++) {
        want.push_back("err KESTFactoryVerifyPatch(N): fail to verify checksum.");
        want.push_back("err failed to verify images, retry " + std::to_string(i));
    }
    EXPECT_EQ(LevelLines(r), want);
    // The unverified loader stays on the partition, but GRUB_VER keeps the partition's version.
    EXPECT_TREE(After(), Renewed("KestBootLoader.efi"));
    EXPECT_EQ(SandboxReadFile(sb.DumpDevice("kestboot1") + "/GRUB_VER"), "GRUB_VERSION=3\n");
}

TEST_F(Factory, GroupUpdateStopsAtTheFirstFailedVerification) {
    PackageSpec spec;
    spec.corruptAfterChecksum = {"KestBootLoader.efi"};
    Package(spec);
    Partition({});
    // With a group update there is a single attempt, and the flag comes back as 1.
    SandboxResult r = DoPatch(1);
    EXPECT_EQ(r.out, "21 1\n") << r.Describe();
    EXPECT_EQ(LevelLines(r), (std::vector<std::string>{
                                 "err KESTFactoryVerifyPatch(N): fail to verify checksum.",
                                 "err failed to verify images, retry 0",
                             }));
}

TEST_F(Factory, FailedRenewalIsRetriedFiveTimes) {
    // Build 5000 is below the kOther threshold (5565 renews, 5566 keeps), so renewal is forced
    // with no loader in the package.
    RunningBuild(5000);
    PackageSpec spec;
    spec.leaveOut = {"KestBootLoader.efi"};
    Package(spec);
    Partition({});
    SandboxResult r = DoPatch();
    EXPECT_EQ(r.out, "-1 0\n") << r.Describe();
    std::vector<std::string> want;
    // Each of the five attempts logs three lines: missing loader, checksum failure and the retry.
    for (int i = 0; i < 5; i++) {
        want.push_back(std::string("err ") + kNoLoader);
        want.push_back("err Failed to get checksum, Error[1]");
        want.push_back("info failed to update factory partition, retry " + std::to_string(i));
    }
    EXPECT_EQ(LevelLines(r), want);
    // Every attempt failed before anything was written, so the partition is as built.
    EXPECT_TREE(After(), before);
}

TEST_F(Factory, LoaderCopyFailureEndsTheRenewal) {
    Package({});
    // A directory where the loader goes: the copy cannot replace it.
    MakeFactoryPartition(part, {});
    // The loader file is replaced by a directory with a file inside, so the copy cannot overwrite
    // it.
    unlink((part + "/" + kLoader).c_str());
    SandboxWriteFile(part + "/" + kLoader + "/inside", "x\n");
    // before is read again after the change, so the comparison expects the directory to survive.
    before = ReadTree(part);
    sb.BootPartition(1, part);
    SandboxResult r = GrubUpdate();
    EXPECT_EQ(r.out, "-1\n") << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"),
              std::vector<std::string>{"Failed to update GRUB, Error[1]"});
    EXPECT_TREE(After(), before);
}

TEST_F(Factory, NullFlagIsRefused) {
    Package({});
    SandboxResult r = sb.RunFn([] {
        EnterPatchDir();
        printf("%d\n", UPDTFactoryDoPatch(nullptr));
        return 0;
    });
    // A null flag is refused with 21 and one line, before any partition work.
    EXPECT_EQ(r.out, "21\n") << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"), std::vector<std::string>{"Error parameter"});
}

// Bit 0 verifies "EFI/boot/", flags above 1 the partition's root.
TEST_F(Factory, VerificationCoversWhatTheFlagsAsk) {
    struct Side {
        const char *name;
        bool goodEfi;
        bool goodRoot;
        // Space-separated results for flags 0 to 3, in that order.
        const char *results;  // flags 0, 1, 2, 3
    };
    for (const Side &side :
         {Side{"good both", true, true, "-1 0 0 0"}, Side{"bad root", true, false, "-1 0 -1 -1"},
          Side{"bad EFI", false, true, "-1 -1 0 -1"}}) {
        Sandbox box;
        TestDir dir;
        FactoryPartitionSpec fp;
        MakeFactoryPartition(dir.Path(), fp);
        // The root checksum file holds only GRUB_VER's line, taken from the partition as built, so
        // rewriting GRUB_VER later breaks it.
        SandboxWriteFile(dir / "checksum.kest", ChecksumWriterLine(dir.Path(), "GRUB_VER"));
        if (!side.goodEfi) {
            SandboxWriteFile(dir / kLoader, "changed\n");
        }
        if (!side.goodRoot) {
            SandboxWriteFile(dir / "GRUB_VER", "GRUB_VERSION=8\n");
        }
        box.BootPartition(1, dir.Path());
        SandboxResult r = box.RunFn([] {
            // The partition must be mounted for the verifications and is unmounted after them.
            KESTBootMountPart1();
            for (int flags = 0; flags <= 3; flags++) {
                printf(flags == 0 ? "%d" : " %d", KESTFactoryVerifyPatch(flags));
            }
            printf("\n");
            KESTBootUmountPart1();
            return 0;
        });
        EXPECT_EQ(r.out, std::string(side.results) + "\n") << side.name << r.Describe();
        // The first logged line comes from flag 0, which is always refused.
        EXPECT_EQ(LevelLines(r).front(), "err KESTFactoryVerifyPatch(N): invalid parameters.")
            << side.name;
    }
}

// -f serves the factory partition alone and exits with its result; no
// progress is written.
TEST_F(Factory, CommandLineServesTheFactoryPartition) {
    PackageSpec spec;
    spec.corruptAfterChecksum = {"KestBootLoader.efi"};
    Package(spec);
    Partition({});
    std::string updater = std::string(kPatchDir) + "/updater";
    // With -g the run stops after the first failed verification, as the group case does, and the
    // process exits with the result 21.
    SandboxResult r = sb.Run({updater, "-g", "-f", kPatchDir});
    EXPECT_EQ(r.ExitCode(), 21) << r.Describe();
    EXPECT_EQ(LevelLines(r), (std::vector<std::string>{
                                 "err Start of the updater...",
                                 "err KESTFactoryVerifyPatch(N): fail to verify checksum.",
                                 "err failed to verify images, retry 0",
                             }));

    // The rebuilt package overwrites the corrupted one in the patch directory.
    Package({});
    r = sb.Run({updater, "-f", kPatchDir});
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    Files want = Renewed("KestBootLoader.efi");
    want["GRUB_VER"] = PkgFile("GRUB_VER");
    EXPECT_TREE(After(), want);

    // A failed renewal: the result as it is.
    RunningBuild(5000);
    sb.Remove(std::string(kPatchDir) + "/KestBootLoader.efi");
    r = sb.Run({updater, "-f", kPatchDir});
    // The result -1 leaves the process as exit status 255, its low eight bits.
    EXPECT_EQ(r.ExitCode(), 255) << r.Describe();
    EXPECT_FALSE(sb.Exists("/tmp/update.progress"));
}

// -b and -f enter their directory first; one that cannot be entered, or
// that does not fit the setting, ends with 3.
TEST_F(Factory, RequestDirectoryThatCannotBeEntered) {
    Package({});
    std::string updater = std::string(kPatchDir) + "/updater";
    // The path is 9 + 250 = 259 characters; the directory is made, but -b and -f both report errno
    // 36 for it.
    std::string tooLong = "/volume1/" + std::string(250, 'd');
    sb.Mkdir(tooLong);
    struct Case {
        const char *option;
        std::string dir;
        const char *message;
    };
    for (const Case &c :
         {Case{"-f", "/volume1/none", "fail to chdir, errno = 2, No such file or directory"},
          Case{"-b", "/volume1/none", "fail to chdir, errno = 2, No such file or directory"},
          Case{"-b", tooLong, "fail to chdir, errno = 36, File name too long"},
          Case{"-f", tooLong, "fail to chdir, errno = 36, File name too long"}}) {
        SandboxResult r = sb.Run({updater, c.option, c.dir});
        // Every case ends with 3 and exactly two updater lines.
        EXPECT_EQ(r.ExitCode(), 3) << c.option << " " << c.dir << r.Describe();
        EXPECT_EQ(SourceLines(r, "updater"),
                  (std::vector<std::string>{"Start of the updater...", c.message}))
            << c.option << " " << c.dir;
    }
    // None of the four runs wrote a progress file.
    EXPECT_FALSE(sb.Exists("/tmp/update.progress"));
}

}  // namespace
