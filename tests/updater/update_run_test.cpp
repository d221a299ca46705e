// Whole update runs on a throw-away appliance: both boot partitions, the
// system partition "/dev/md0" and "/volume1" are real file systems, the
// package lies in "upd@te" on the volume and its own updater, the real
// static program, is started by its path there. After every run the
// partitions and the volume are read back. The runs that show the progress
// trail, which the progress file keeps only the last line of, run the
// updater's entry in this program (its pauses skipped, its progress lines
// recorded).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "ccc_tools.h"
#include "cutoff_support.h"
#include "flash_support.h"
#include "package_builder.h"
#include "progress_seam.h"
#include "test_support.h"
#include "updater.h"
#include "updater_analyze.h"
#include "updater_ccc.h"
#include "updater_dispatch.h"
#include "updater_run.h"
#include "updater_stages.h"
#include "updater_support.h"
#include "updater_version.h"

namespace {

using Lines = std::vector<std::string>;

constexpr const char *kPatchDir = UpdateAppliance::kPatchDir;
constexpr const char *kSelf = UpdateAppliance::kSelf;
constexpr char kFullTrail[] = "A:10 P:0 P:10 P:30 P:40 P:60 P:70 P:80 P:100 ";
constexpr char kStagingTrail[] = "C:0 (C:\\d+ )*C:70 C:100 ";

// A shell line that fills "/volume1" up to that many KiB before the rest.
std::string FillVolume(unsigned leaveKiB) {
    std::string spare = "/volume1/.spare";
    return "dd if=/dev/zero of=" + spare + " bs=1024 count=" + std::to_string(leaveKiB) +
           " 2>/dev/null; dd if=/dev/zero of=/volume1/.fill bs=1M 2>/dev/null; rm -f " + spare +
           "; sync; ";
}

// The shared appliance, and the updater's entry in this program.
struct Appliance : UpdateAppliance {
    // The updater's entry in this program, started as kSelf: prints its
    // result and the progress trail.
    SandboxResult InProcess(const Lines &args = {}) {
        Lines argv = {kSelf};
        argv.insert(argv.end(), args.begin(), args.end());
        return sb.RunFn([argv] {
            Lines copy = argv;
            std::vector<char *> p;
            for (std::string &a : copy) {
                p.push_back(a.data());
            }
            p.push_back(nullptr);
            int rc = UPDTMain(static_cast<int>(copy.size()), p.data());
            printf("rc=%d\ntrail=%s\n", rc, ProgressTrail().c_str());
            return 0;
        });
    }
};

// "C:70" and the like: the stage and value the progress file holds.
std::string Trail(const SandboxResult &r) {
    std::smatch m;
    return std::regex_search(r.out, m, std::regex("trail=(.*)\n")) ? m[1].str() : "<none>";
}

bool StagedAny(const std::vector<std::string> &entries) {
    for (const StagedUpgradeFile &f : StagedUpgradeFiles) {
        if (std::find(entries.begin(), entries.end(), f.name) != entries.end()) {
            return true;
        }
    }
    return false;
}

// The volume after a full run: the archive decompressed with its checksum
// line and the companions beside it, the backup gone.
void ExpectStaged(Appliance &a) {
    Files got = a.Volume();
    ASSERT_EQ(got.count("checksum.kest"), 1u) << Summary(got);
    std::string out;
    ASSERT_EQ(SandboxHostRun({"xz", "-cd", a.pkg + "/hda1.tgz"}, &out), 0);
    EXPECT_EQ(got["KestUpgrade.tar"], out);
    EXPECT_EQ(got["KestUpgradeIndexdb.txz"], a.PkgFile("indexdb.txz"));
    EXPECT_EQ(got["KestUpgradeKesthdpackImg.txz"], a.PkgFile("kesthdpack_img.txz"));
    EXPECT_EQ(ReadFiles(a.volume + "/KestUpgradePackages"),
              (Files{{"Sample.spk", "sample add-on package\n"}}));
    std::vector<std::string> entries = DirEntries(a.volume);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "kestb@ckup"), 0) << Joined(entries);
    SandboxResult v = a.sb.RunFn([] { return KESTChecksumVerify("/volume1") == 0 ? 0 : 1; });
    EXPECT_EQ(v.ExitCode(), 0) << v.Describe();
}

// ---------------------------------------------------------------- success

TEST(UpdateRun, AFullUpdateOfTheRunningAppliance) {
    Appliance a;
    a.first = {};  // an older loader: the factory step renews it
    a.Build();
    SandboxResult r = a.Updater();
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
    // Written twice; the longer texts before it leave their blanks.
    EXPECT_EQ(a.sb.Read(UpdateProgressFile), "R:0:        ");
    EXPECT_TREE(a.Second(), InstalledImages(a.before2, a.pkg));
    EXPECT_TREE(a.First(), RenewedLoader(a.before1, a.pkg));
    ExpectStaged(a);
    EXPECT_EQ(
        a.UpdateLog(),
        (Lines{"Start of the update...", "Upgrade from version 6.2.3.25426 to version 7.0.26000",
               "Congratulations!! The update has been completed!! Do configupdate when next "
               "bootup."}));
    Lines lines = SourceLines(r, "updater");
    EXPECT_TRUE(InOrder(
        lines,
        {"Start of the updater...", "orgBuildNumber = 25426, newBuildNumber=26000",
         "==== Start flash update ====", "==== Finish flash update ====",
         "successfully backup image for System Migration in path (/tmpRoot/.kest/patch).",
         "Decompress hda1.tgz to KestUpgrade.tar",
         "checksum of /volume1/KestUpgrade.tar is written", "==== Finish updater post-action ====",
         "Congratulations!! The update has been completed!! Do configupdate when next bootup."}))
        << Joined(lines);
    EXPECT_EQ(
        lines.back(),
        "Congratulations!! The update has been completed!! Do configupdate when next bootup.");

    // The recovery copy on the system partition verifies; once changed, no more.
    const std::string mount = "mkdir -p /disk && mount /dev/md0 /disk && ";
    SandboxResult ok = a.Command({"/bin/sh", "-c", mount + "exec " + kSelf + " -a /disk"});
    EXPECT_EQ(ok.ExitCode(), 0) << ok.Describe();
    SandboxResult bad =
        a.Command({"/bin/sh", "-c",
                   mount + "echo x >> /disk/.kest/patch/zImage; exec " + kSelf + " -a /disk"});
    EXPECT_EQ(bad.ExitCode(), 255) << bad.Describe();
    EXPECT_TRUE(
        InOrder(SourceLines(bad, "updater"), {"fail to verify recover patch at /disk/.kest/patch"}))
        << bad.Describe();
}

TEST(UpdateRun, TheProgressTrailOfAFullUpdate) {
    Appliance a;
    a.smallUpdater = true;
    a.Build();
    SandboxResult r = a.InProcess();
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.Describe();
    EXPECT_TRUE(std::regex_match(Trail(r),
                                 std::regex(std::string(kFullTrail) + kStagingTrail + "R:0 R:0 ")))
        << r.out;
    EXPECT_TREE(a.Second(), InstalledImages(a.before2, a.pkg));
}

TEST(UpdateRun, WithSTheRunEndsWithStageS) {
    Appliance a;
    a.smallUpdater = true;
    a.Build();
    SandboxResult r = a.InProcess({"-s"});
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.Describe();
    EXPECT_TRUE(std::regex_match(Trail(r),
                                 std::regex(std::string(kFullTrail) + kStagingTrail + "S:0 S:0 ")))
        << r.out;
    EXPECT_EQ(a.sb.Read(UpdateProgressFile), "S:0:        ");
    EXPECT_EQ(
        a.UpdateLog().back(),
        "Congratulations!! The update has been completed!! Do configupdate when next bootup.");
}

// The package's own tool runs before the boot media with the patch
// directory and the volume; how it ends is only logged.
TEST(UpdateRun, ThePackagesOwnToolRunsFirst) {
    for (const char *then : {"", "exit 1\n"}) {
        Appliance a;
        a.smallUpdater = true;
        a.spec.files = {{"updater_manutil", ApplianceCommandScript(), 0755}};
        a.sb.Write("/tmp/updater_manutil.then", then);
        a.Build();
        SandboxResult r = a.InProcess();
        EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.Describe();
        EXPECT_EQ(FileLines(a.sb, ApplianceCommandsFile),
                  Lines{"/volume1/upd@te/updater_manutil /volume1/upd@te /volume1"});
        Lines want = {"updater_manutil exist, execute updater_manutil"};
        if (*then != '\0') {
            want.push_back("Fail to execute /volume1/upd@te/updater_manutil");
        }
        want.push_back("==== Start flash update ====");
        Lines lines = SourceLines(r, "updater");
        EXPECT_TRUE(InOrder(lines, want)) << Joined(lines);
    }
}

TEST(UpdateRun, AProgramPathWithoutDirectoryTakesThePackageOfTheVolume) {
    Appliance a;
    a.Build();
    SandboxResult r =
        a.Command({"/bin/bash", "-c", std::string("cd /tmp && exec -a updater ") + kSelf});
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TREE(a.Second(), InstalledImages(a.before2, a.pkg));
}

// A run that fails after an earlier run staged its system and before the
// appliance rebooted: the boot partition goes back to that run's images, and
// that run's staged files, which go with them, stay.
TEST(UpdateRun, AFailedRunKeepsWhatAnEarlierRunStaged) {
    Appliance a;
    a.smallUpdater = true;
    a.systemFs = "none";  // no migration copy: fatal on a dual-head system only
    a.Build();
    SandboxResult first = a.InProcess();
    ASSERT_NE(first.out.find("rc=0\n"), std::string::npos) << first.Describe();
    Files staged = a.Volume();
    Files installed = a.Second();
    a.sb.Remove("/tmp/.not.dualhead");
    a.sb.Write("/tmp/.dualhead", "");
    SandboxResult second = a.InProcess();
    EXPECT_NE(second.out.find("rc=61\n"), std::string::npos) << second.Describe();
    EXPECT_TREE(a.Second(), installed);
    Files now = a.Volume();
    for (const char *name : {"KestUpgrade.tar", "KestUpgradeIndexdb.txz",
                             "KestUpgradeKesthdpackImg.txz", "checksum.kest"}) {
        EXPECT_EQ(now[name], staged[name]) << name;
    }
    EXPECT_TRUE(InOrder(SourceLines(second, "updater"),
                        {"keep /volume1/KestUpgrade.tar, staged before this update",
                         "keep /volume1/KestUpgradePackages, staged before this update"}))
        << second.Describe();
}

// The same, when the second run fails in its own stage: the earlier run's
// archive and checksum file, which its stage set aside, are back.
TEST(UpdateRun, AFailedStageGivesBackWhatAnEarlierRunStaged) {
    Appliance a;
    a.smallUpdater = true;
    a.systemFs = "none";
    a.Build();
    SandboxResult first = a.InProcess();
    ASSERT_NE(first.out.find("rc=0\n"), std::string::npos) << first.Describe();
    Files staged = a.Volume();
    Files installed = a.Second();
    a.sb.Bind(a.host.Write("xz", "#!/bin/sh\nhead -c 3000 /dev/zero\nexit 1\n", 0755),
              "/usr/bin/xz");
    SandboxResult second = a.InProcess();
    EXPECT_NE(second.out.find("rc=26\n"), std::string::npos) << second.Describe();
    EXPECT_TREE(a.Second(), installed);
    EXPECT_FILES(a.Volume(), staged);
    EXPECT_EQ(ReadFiles(a.volume + "/KestUpgradePackages"),
              (Files{{"Sample.spk", "sample add-on package\n"}}));
    SandboxResult v = a.sb.RunFn([] { return KESTChecksumVerify("/volume1") == 0 ? 0 : 1; });
    EXPECT_EQ(v.ExitCode(), 0) << v.Describe();
}

// ---------------------------------------------------------------- one update staged, whole

// A package whose companions cannot all be staged: the run fails with 26 in
// its staging, the boot partition holds what it held, the package (on a
// plugged-in disk, "/volumeUSB1/usbshare/upd@te", staged onto /volume1) is
// whole, and /volume1 holds what it held, an earlier update's staged set
// included. A failed copy is only logged no more.
struct CompanionCase {
    const char *name;
    bool earlier;  // another build's update staged before, no reboot since
    std::function<void(UpdateAppliance &)> make;      // before the package is built
    std::function<void(const std::string &)> change;  // the package's folder, once built
    const char *logged;                               // before the Part's line
};

void PrintTo(const CompanionCase &c, std::ostream *os) {
    *os << c.name;
}

constexpr char kDiskPackageDir[] = "/volumeUSB1/usbshare/upd@te";

// The package of the appliance on a plugged-in disk of diskMiB, changed by
// change (given) before the disk is made; with earlier, another build's
// package in "/volume1/upd@te-e".
void BuildWithThePackageOnADisk(UpdateAppliance &a, unsigned diskMiB, bool earlier,
                                const std::function<void(const std::string &)> &change = {}) {
    const std::string disk = a.host / "disk";
    SandboxHostRun({"mkdir", "-p", disk + "/usbshare", a.volumeSeed});
    a.pkg = disk + "/usbshare/upd@te";
    if (earlier) {
        PackageSpec spec;
        spec.version.build = 25900;
        spec.packages = {{"Earlier.spk", "an earlier add-on package\n"}};
        MakePackage(a.volumeSeed + "/upd@te-e", spec);
    }
    a.Build();
    if (change) {
        change(a.pkg);
    }
    a.sb.VolumeImage(diskMiB, "/volumeUSB1", "usb1", disk);
}

class UpdateRunWithACompanionThatCannotBeStaged : public testing::TestWithParam<CompanionCase> {};

TEST_P(UpdateRunWithACompanionThatCannotBeStaged, FailsAndLeavesAllAsItWas) {
    const CompanionCase &c = GetParam();
    UpdateAppliance a;
    a.volumeMiB = 24;
    if (c.make) {
        c.make(a);
    }
    BuildWithThePackageOnADisk(a, 64, c.earlier, c.change);
    if (c.earlier) {
        ASSERT_EQ(a.sb.Run({"/volume1/upd@te-e/updater"}).ExitCode(), 0);
    }
    const Files part = a.Second();
    const Files staged = StagedSetOf(a.sb.DumpDevice("md2"));
    const Files package = ReadTree(a.sb.DumpDevice("usb1") + "/usbshare/upd@te");
    SandboxResult r = a.sb.Run({std::string(kDiskPackageDir) + "/updater", "-v", "/volume1"});
    EXPECT_EQ(r.ExitCode(), UPDT_ERR_STAGING) << r.Describe();
    EXPECT_TRUE(InOrder(SourceLines(r, "updater"),
                        {c.logged, "mv packages to /volume1/KestUpgradePackages fail.",
                         "Fail to move/extract hda1 and packages!!"}))
        << r.Describe();
    EXPECT_TREE(a.Second(), part);
    EXPECT_TREE(ReadTree(a.sb.DumpDevice("usb1") + "/usbshare/upd@te"), package);
    const std::string volume = a.sb.DumpDevice("md2");
    EXPECT_TREE(StagedSetOf(volume), staged);
    for (const std::string &name : DirEntries(volume)) {
        EXPECT_FALSE(name.ends_with(".prev") || name.ends_with(".copy") || name == "kestb@ckup")
            << name;
    }
}

const CompanionCase kCompanionCases[] = {
    // Add-on packages larger than the volume has room for.
    {"NoRoomOnTheVolume", false,
     [](UpdateAppliance &a) {
         a.spec.packages = {{"Large.spk", std::string(32u << 20, 'p')}};
         a.spec.version.packageextractsize = 1;
     },
     nullptr,
     "fail to copy /volumeUSB1/usbshare/upd@te/packages to /volume1/KestUpgradePackages [No space "
     "left on device]"},
    {"ALink", false, nullptr,
     [](const std::string &pkg) {
         SandboxHostRun({"rm", "-rf", pkg + "/packages"});
         ASSERT_EQ(symlink("/etc", (pkg + "/packages").c_str()), 0);
     },
     "/volumeUSB1/usbshare/upd@te/packages is not a folder: it is not staged"},
    {"ALinkAfterAnEarlierUpdate", true, nullptr,
     [](const std::string &pkg) {
         SandboxHostRun({"rm", "-rf", pkg + "/packages"});
         ASSERT_EQ(symlink("/etc", (pkg + "/packages").c_str()), 0);
     },
     "/volumeUSB1/usbshare/upd@te/packages is not a folder: it is not staged"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateRunWithACompanionThatCannotBeStaged,
                         testing::ValuesIn(kCompanionCases), CaseName());

// A package on a plugged-in disk whose add-on packages lie deep (a chain of
// 40 folders), or whose staging finds what a copy that was cut off left at
// "KestUpgradePackages.copy" as deep: the run stages it whole, and what a
// copy left goes whatever its depth.
TEST(UpdateRunFromAPackageOnADisk, StagesDeepFoldersWholeAndRemovesDeepLeftovers) {
    for (bool leftover : {false, true}) {
        SCOPED_TRACE(leftover ? "a deep leftover" : "deep add-on packages");
        UpdateAppliance a;
        a.volumeMiB = 24;
        std::string chain;
        for (int i = 0; i < 40; i++) {
            chain += "d/";
        }
        if (!leftover) {
            a.spec.packages = {{chain + "Deep.spk", "a deep add-on package\n"}};
        }
        if (leftover) {
            SandboxWriteFile(a.volumeSeed + "/KestUpgradePackages.copy/KestUpgradePackages/" +
                                 chain + "Left.spk",
                             "left by a cut-off copy\n");
        }
        BuildWithThePackageOnADisk(a, 64, false);
        const Files companions = CompanionsOfPackage(a.pkg);
        SandboxResult r = a.sb.Run({std::string(kDiskPackageDir) + "/updater", "-v", "/volume1"});
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
        const std::string volume = a.sb.DumpDevice("md2");
        EXPECT_TREE(CompanionsOfStaged(StagedSetOf(volume)), companions);
        const Lines entries = DirEntries(volume);
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "KestUpgradePackages.copy"), 0)
            << Joined(entries);
    }
}

// An update staged (no reboot since), then another build's package that
// brings no index database: the earlier update's goes with the rest of its
// set, and only the new package's companions stand beside its archive.
// The same package run again (it no longer holds the companions its first
// run moved out) keeps them.
TEST(UpdateRun, StagesOneUpdateWhole) {
    UpdateAppliance a;
    a.smallUpdater = false;
    PackageSpec next;
    next.version.build = 26100;
    next.leaveOut = {"indexdb.txz"};
    next.packages = {{"Next.spk", "the next add-on package\n"}};
    a.Build();
    MakePackage(a.host / "next", next);
    const Files nextCompanions = CompanionsOfPackage(a.host / "next");
    a.sb.Bind(a.host / "next", "/.sandbox/next");
    const Files companions = CompanionsOfPackage(a.pkg);
    SandboxResult r = a.Updater();
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
    r = a.Updater();
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(InOrder(SourceLines(r, "updater"),
                        {"keep /volume1/KestUpgradePackages: staged from this update before"}))
        << r.Describe();
    EXPECT_TREE(CompanionsOfStaged(StagedSetOf(a.sb.DumpDevice("md2"))), companions);
    ASSERT_EQ(a.sb.Run({"/bin/sh", "-c", "cp -a /.sandbox/next /volume1/next"}).ExitCode(), 0);
    r = a.sb.Run({"/volume1/next/updater"});
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    const Files staged = StagedSetOf(a.sb.DumpDevice("md2"));
    EXPECT_TREE(CompanionsOfStaged(staged), nextCompanions);
    EXPECT_EQ(staged.count("KestUpgradeIndexdb.txz"), 0u);
}

// ---------------------------------------------------------------- variants

TEST(UpdateRun, AGroupUpdateChecksNothingStagesNothingAndCopiesToTheFirstPartition) {
    Appliance a;
    a.smallUpdater = true;
    // Not newer than the system: a group update does not ask.
    a.spec.version.build = 25426;
    a.spec.files = {{".update_kestboot1", ""}, {"grub.conf", "set default=0\n"}};
    a.Build();
    SandboxResult r = a.InProcess({"-g"});
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.Describe();
    EXPECT_EQ(Trail(r), std::string(kFullTrail) + "C:0 C:100 R:0 R:0 ");
    EXPECT_TREE(a.Second(), InstalledImages(a.before2, a.pkg));
    Files first = a.before1;
    first["rd.gz"] = a.PkgFile("rd.gz");
    first["zImage"] = a.PkgFile("zImage");
    first["EFI/boot/grub.conf"] = "set default=0\n";
    EXPECT_TREE(a.First(), first);
    std::vector<std::string> entries = a.VolumeEntries();
    EXPECT_EQ(entries, (std::vector<std::string>{"lost+found", "upd@te"}));
    // No system-migration copy either.
    EXPECT_FALSE(InOrder(SourceLines(r, "updater"), {"fail to mount root partition at /tmpRoot"}));
    EXPECT_TRUE(DirEntries(a.sb.DumpDevice("md0")) == std::vector<std::string>{"lost+found"});
}

TEST(UpdateRun, AGroupUpdateRestoresNothing) {
    Appliance a;
    a.smallUpdater = true;
    a.spec.bios = true;
    a.spec.flashExit = 1;
    a.Build();
    SandboxResult r = a.InProcess({"-g"});
    EXPECT_NE(r.out.find("rc=21\n"), std::string::npos) << r.Describe();
    EXPECT_EQ(Trail(r), "A:10 P:0 P:10 P:30 P:40 P:60 P:70 P:80 P:-21 ");
    EXPECT_TREE(a.Second(), InstalledImages(a.before2, a.pkg));
    EXPECT_FALSE(InOrder(SourceLines(r, "updater"), {"Restoring [zImage]"}));
}

TEST(UpdateRun, APackageWithoutBootMediaStartsAtStageC) {
    Appliance a;
    a.smallUpdater = true;
    a.spec.files = {{"noflashupdate", ""}};
    a.Build();
    SandboxResult r = a.InProcess();
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.Describe();
    EXPECT_TRUE(std::regex_match(Trail(r), std::regex(std::string(kStagingTrail) + "R:0 R:0 ")))
        << r.out;
    EXPECT_TRUE(InOrder(SourceLines(r, "updater"), {"==== Skip flash update ===="}));
    EXPECT_TREE(a.Second(), a.before2);
    ExpectStaged(a);
}

TEST(UpdateRun, APackageWithoutBootMediaHasNothingToRestore) {
    Appliance a;
    a.smallUpdater = true;
    a.spec.files = {{"noflashupdate", ""}};
    a.systemFs = "none";
    a.sb.Remove("/tmp/.not.dualhead");
    a.sb.Write("/tmp/.dualhead", "");
    a.Build();
    SandboxResult r = a.InProcess();
    EXPECT_NE(r.out.find("rc=61\n"), std::string::npos) << r.Describe();
    EXPECT_EQ(Trail(r), "C:0 C:-61 ");
    Lines lines = SourceLines(r, "updater");
    EXPECT_FALSE(InOrder(lines, {"Restoring [zImage]"})) << Joined(lines);
    EXPECT_TREE(a.Second(), a.before2);
    EXPECT_FALSE(StagedAny(a.VolumeEntries()));
}

// -r: the model identity is all that is checked, the images go in unverified
// and without the partition's new checksum file, nothing is staged; the
// system-migration copy only with -i.
TEST(UpdateRun, ASmallUpdate) {
    for (bool withCopy : {false, true}) {
        Appliance a;
        a.smallUpdater = true;
        a.spec.version.build = 25426;  // not newer: not asked
        a.Build();
        Lines args = {"-r", "/volume1"};
        if (withCopy) {
            args.push_back("-i");
        }
        SandboxResult r = a.InProcess(args);
        EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.Describe();
        EXPECT_EQ(Trail(r), std::string(kFullTrail) + "C:0 C:100 R:0 R:0 ");
        EXPECT_TREE(a.Second(), InstalledImages(a.before2, a.pkg, false));
        std::vector<std::string> entries = a.VolumeEntries();
        EXPECT_EQ(entries, (std::vector<std::string>{"lost+found", "upd@te"})) << withCopy;
        std::vector<std::string> kest = DirEntries(a.sb.DumpDevice("md0") + "/.kest/patch");
        EXPECT_EQ(std::count(kest.begin(), kest.end(), "checksum.kest"), withCopy ? 1 : 0)
            << Joined(kest);
    }
}

TEST(UpdateRun, ASmallUpdateForAnotherModel) {
    Appliance a;
    a.smallUpdater = true;
    a.spec.version.unique = "kest_x86_64_ks2020";
    a.Build();
    SandboxResult r = a.InProcess({"-r", "/volume1"});
    EXPECT_NE(r.out.find("rc=12\n"), std::string::npos) << r.Describe();
    EXPECT_EQ(Trail(r), "A:-12 ");
    EXPECT_TRUE(InOrder(
        SourceLines(r, "updater"),
        {"Org Unique = [kest_x86_64_ks1019p], New Unique=[kest_x86_64_ks2020]",
         "fail to analyze smallupdate Unique", "Failed to accomplish the update! (errno = 12)"}));
    EXPECT_TREE(a.Second(), a.before2);
}

// The PostgreSQL dump of old systems, after a small update (the analysis
// refuses systems that old): the script is written, run and removed.
struct DumpCase {
    const char *name;
    int build;
    bool dumped;
};

class DatabaseDump : public testing::TestWithParam<DumpCase> {};

TEST_P(DatabaseDump, OnSystemsUpToBuild5873) {
    const DumpCase &c = GetParam();
    Appliance a;
    a.smallUpdater = true;
    a.sb.Write(RunningVersionFile, SystemVersionText(5, 2, c.build));
    ApplianceCommand(a.sb, "/usr/bin/pg_dumpall");
    ApplianceCommand(a.sb, "/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh");
    a.sb.Symlink("/volume1/@database/pgsql", "/var/services/pgsql");
    SandboxHostRun({"mkdir", "-p", a.volumeSeed + "/@database/pgsql"});
    // What the script is while it runs.
    a.sb.Write("/tmp/pg_dumpall.then",
               "cp /tmp/.@DDPGDUMP.sh /tmp/script-seen; stat -c %a /tmp/.@DDPGDUMP.sh "
               ">/tmp/script-mode\n");
    a.sb.Write(PgDumpScriptFile, "left by someone\n", 0666);
    a.Build();
    SandboxResult r = a.InProcess({"-r", "/volume1"});
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.Describe();
    EXPECT_FALSE(a.sb.Exists(PgDumpScriptFile));
    if (!c.dumped) {
        EXPECT_EQ(FileLines(a.sb, ApplianceCommandsFile), Lines{});
        return;
    }
    EXPECT_EQ(FileLines(a.sb, ApplianceCommandsFile),
              (Lines{"/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh start",
                     "/usr/bin/pg_dumpall -U postgres --disable-triggers -f "
                     "/volume1/@database/pgsql/pgsql-32bit.sql",
                     "/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh stop"}));
    EXPECT_EQ(a.sb.Read("/tmp/script-seen"), PgDumpScript);
    EXPECT_EQ(a.sb.Read("/tmp/script-mode"), "700\n");
}

INSTANTIATE_TEST_SUITE_P(Builds, DatabaseDump,
                         testing::Values(DumpCase{"Build5873", 5873, true},
                                         DumpCase{"Build5874", 5874, false}),
                         CaseName());

// The dump script is root's: made afresh whatever stood at its path, and a
// failed dump removes it.
TEST(DatabaseDumpScript, NeverWrittenThroughWhatStoodThere) {
    struct Case {
        const char *name;
        std::function<void(Sandbox &)> plant;
        const char *then;  // how the stop script ends
        Lines lines;
    } const cases[] = {
        {"Link", [](Sandbox &sb) { sb.Symlink("/etc/kestinfo.conf", PgDumpScriptFile); }, "", {}},
        {"Directory",
         [](Sandbox &sb) { sb.Mkdir(PgDumpScriptFile); },
         "",
         {"failed to create script for upgrading PostgreSQL [Is a directory]",
          "Failed to dump pgsql database."}},
        {"StopFails",
         {},
         "exit 3\n",
         {"failed to dump database[0x0000 (null):0]", "Failed to dump pgsql database."}},
    };
    for (const Case &c : cases) {
        Sandbox sb;
        sb.Write("/etc/kestinfo.conf", "unique=\"kest_x86_64_ks1019p\"\n");
        ApplianceCommand(sb, "/usr/bin/pg_dumpall");
        ApplianceCommand(sb, "/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh");
        sb.Write("/tmp/pg_dumpall.then", "cp /tmp/.@DDPGDUMP.sh /tmp/script-seen\n");
        sb.Write("/tmp/S20pgsql.sh.then", c.then);
        if (c.plant) {
            c.plant(sb);
        }
        SandboxResult r = sb.RunFn([] {
            ResetErr();
            UPDTDumpPgsql();
            return 0;
        });
        EXPECT_EQ(SourceLines(r, "updater"), c.lines) << c.name;
        EXPECT_EQ(sb.Read("/etc/kestinfo.conf"), "unique=\"kest_x86_64_ks1019p\"\n") << c.name;
        if (c.lines.empty()) {
            EXPECT_EQ(sb.Read("/tmp/script-seen"), PgDumpScript) << c.name;
            EXPECT_EQ(sb.Read(PgDumpScriptFile), PgDumpScript) << c.name;
        } else if (std::string(c.name) == "StopFails") {
            EXPECT_EQ(sb.Read("/tmp/script-seen"), PgDumpScript) << c.name;
            EXPECT_FALSE(sb.Exists(PgDumpScriptFile)) << c.name;
        }
    }
}

// A failed run on build 7135 takes "tova-upgrade" off the "custom" list of
// every package service; any other build only says so.
TEST(UpdateRun, AFailedRunOnBuild7135ResetsTheUpgradeReason) {
    const std::string base = R"({"auto_start":"yes","init_job_map":{"upstart":["job"]})";
    for (const char *build : {"7135", "7136"}) {
        Appliance a;
        a.smallUpdater = true;
        a.sb.Write(RunningVersionFile, SystemVersionText(6, 0, std::stoi(build)));
        a.sb.Write("/usr/kest/etc/kestservice.d/pkgA.cfg", base + R"(,"is_package":"yes"})");
        a.sb.Write("/run/kestservice/service/pkgA.cfg", R"({"custom":["keep","tova-upgrade"]})");
        a.sb.Write("/usr/kest/etc/kestservice.d/pkgB.cfg", base + R"(,"is_package":"yes"})");
        a.sb.Write("/run/kestservice/service/pkgB.cfg", R"({"custom":["other"]})");
        a.sb.Write("/usr/kest/etc/kestservice.d/sysC.cfg", base + "}");
        a.sb.Write("/run/kestservice/service/sysC.cfg", R"({"custom":["tova-upgrade"]})");
        a.Build();
        SandboxResult r = a.InProcess();
        EXPECT_NE(r.out.find("rc=20\n"), std::string::npos) << r.Describe();
        Lines lines = SourceLines(r, "updater");
        std::string pkgA = a.sb.Read("/run/kestservice/service/pkgA.cfg");
        std::string pkgB = a.sb.Read("/run/kestservice/service/pkgB.cfg");
        std::string sysC = a.sb.Read("/run/kestservice/service/sysC.cfg");
        if (std::string(build) == "7135") {
            EXPECT_TRUE(InOrder(lines, {"Start reset reason for v.7135 ",
                                        "Failed to accomplish the update! (errno = 20)"}))
                << Joined(lines);
            EXPECT_EQ(std::regex_replace(pkgA, std::regex(R"(\s)"), ""), R"({"custom":["keep"]})");
        } else {
            EXPECT_TRUE(InOrder(lines, {"No need to reset reason for v.7136 "})) << Joined(lines);
            EXPECT_EQ(pkgA, R"({"custom":["keep","tova-upgrade"]})");
        }
        EXPECT_EQ(pkgB, R"({"custom":["other"]})");
        EXPECT_EQ(sysC, R"({"custom":["tova-upgrade"]})");
    }
}

// ---------------------------------------------------------------- failures

enum class Backup {
    None,  // never made
    Left,  // made, and left by a plain end (the rollback step removes it once
           // every row is back)
};

struct FailureCase {
    const char *name;
    std::function<void(Appliance &)> setUp;  // before Build()
    Lines argv;                              // the command; empty: the updater alone
    int code;
    const char *progress;
    Lines lines;  // the run's lines in this order; a trailing "*" matches a prefix
    Backup backup;
};

void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.name;
}

bool LineMatches(const std::string &line, const std::string &want) {
    return !want.empty() && want.back() == '*' ? line.starts_with(want.substr(0, want.size() - 1))
                                               : line == want;
}

bool InOrderPrefixed(const Lines &lines, const Lines &want) {
    auto at = lines.begin();
    for (const std::string &w : want) {
        at = std::find_if(at, lines.end(), [&](const std::string &l) { return LineMatches(l, w); });
        if (at == lines.end()) {
            return false;
        }
        ++at;
    }
    return true;
}

void Cluster(Appliance &a, int prepareExit) {
    CccRunning(a.sb);
    a.sb.Write(RunningVersionFile, SystemVersionText(7, 1, 15125));
    PlaceCccTool(a.sb, {CccUpgradePrepareTool, prepareExit});
}

const std::string kSh = "/bin/sh";

const FailureCase kFailures[] = {
    {"CurrentDirectoryUnreadable",
     {},
     {kSh, "-c",
      std::string("mkdir /x && cd /x && chmod 0 /x && exec setpriv "
                  "--bounding-set=-dac_override,-dac_read_search ") +
          kSelf},
     1,
     "A:-1",
     {"fail to open current directory. errno=13, Permission denied"},
     Backup::None},
    {"PatchDirectoryMissing",
     {},
     {"/bin/bash", "-c", std::string("exec -a updater ") + kSelf + " -v /volume9"},
     3,
     "A:-3",
     {"fail to chdir, errno = 2, No such file or directory"},
     Backup::None},
    {"SystemVersionInvalid",
     [](Appliance &a) {
         a.sb.Write(RunningVersionFile, KeyValueLines({{"majorversion", "6"}}));
     },
     {},
     6,
     "A:-6",
     {"fail to analyze, error = 6, *"},
     Backup::None},
    {"PackageVersionMissing",
     [](Appliance &a) { a.spec.leaveOut = {"VERSION"}; },
     {},
     7,
     "A:-7",
     {"fail to analyze, error = 7, *"},
     Backup::None},
    {"SystemUniqueMissing",
     [](Appliance &a) {
         a.sb.Write("/etc.defaults/kestinfo.conf", KeyValueLines({{"os_name", "TOVA"},
                                                                  {"supportraid", "yes"},
                                                                  {"support_emmc_boot", "no"}}));
     },
     {},
     8,
     "A:-8",
     {"fail to analyze, error = 8, *"},
     Backup::None},
    {"PackageUniqueMissing",
     [](Appliance &a) {
         a.spec.version.keys = {{"unique", std::nullopt}};
     },
     {},
     9,
     "A:-9",
     {"fail to analyze, error = 9, *"},
     Backup::None},
    {"BuildNotNewer",
     [](Appliance &a) { a.spec.version.build = 25426; },
     {},
     10,
     "A:-10",
     {"orgBuildNumber = 25426, newBuildNumber=25426", "fail to analyze, error = 10, *"},
     Backup::None},
    {"OtherModel",
     [](Appliance &a) { a.spec.version.unique = "kest_x86_64_ks2020"; },
     {},
     12,
     "A:-12",
     {"Org Unique = [kest_x86_64_ks1019p], New Unique=[kest_x86_64_ks2020]",
      "fail to analyze, error = 12, *"},
     Backup::None},
    {"MajorVersionOne",
     [](Appliance &a) { a.spec.version.major = 1; },
     {},
     13,
     "A:-13",
     {"orgMajorVersion=6, patch version: 1", "fail to analyze, error = 13, *"},
     Backup::None},
    {"ReadOnlyVolumeNoBackup",
     [](Appliance &a) { a.sb.Tmpfs("/volume2", 64, true); },
     {kSelf, "-v", "/volume2"},
     15,
     "P:-15",
     {"fail to create kestb@ckup.", "failed to backup images"},
     Backup::None},
    {"SystemPartitionTooSmall",
     [](Appliance &a) { a.spec.version.extractsize = 1000000; },
     {},
     16,
     "A:-16",
     {"System Partition is not sufficient. (65536 < 1010240)", "fail to analyze, error = 16, *"},
     Backup::None},
    {"ImagesCannotBeInstalled",
     [](Appliance &a) { a.spec.noChecksumLine = {"rd.gz"}; },
     {},
     16,
     "P:-16",
     {"failed to install images", "Restoring [zImage]"},
     Backup::Left},
    {"RequiredImageMissing",
     [](Appliance &a) { a.spec.leaveOut = {"zImage"}; },
     {},
     19,
     "P:-19",
     {"Lake of zImage for upgrade", "fail to initialize patch info"},
     Backup::None},
    // A member of the package that a user replaced with a FIFO: judged
    // before anything opens it, never a hang.
    {"AFifoAtTheKernel",
     [](Appliance &a) { a.spec.fifoAfterChecksum = {"zImage"}; },
     {},
     19,
     "P:-19",
     {"/volume1/upd@te/zImage is not a regular file: it is not installed",
      "fail to initialize patch info"},
     Backup::None},
    {"AFifoAtTheRootArchive",
     [](Appliance &a) { a.spec.fifoAfterChecksum = {"hda1.tgz"}; },
     {},
     19,
     "P:-19",
     {"/volume1/upd@te/hda1.tgz is not a regular file: it is not installed",
      "fail to initialize patch info"},
     Backup::None},
    {"AFifoAtTheIndexDatabase",
     [](Appliance &a) { a.spec.fifoAfterChecksum = {"indexdb.txz"}; },
     {},
     26,
     "C:-26",
     {"/volume1/upd@te/indexdb.txz is not a regular file: it is not staged",
      "mv indexdb.txz to /volume1/KestUpgradeIndexdb.txz fail.",
      "Fail to move/extract hda1 and packages!!", "Restoring [zImage]"},
     Backup::None},
    {"AFifoAtTheImageArchive",
     [](Appliance &a) { a.spec.fifoAfterChecksum = {"kesthdpack_img.txz"}; },
     {},
     26,
     "C:-26",
     {"/volume1/upd@te/kesthdpack_img.txz is not a regular file: it is not staged",
      "mv kesthdpack_img.txz to /volume1/KestUpgradeKesthdpackImg.txz fail.",
      "Fail to move/extract hda1 and packages!!", "Restoring [zImage]"},
     Backup::None},
    {"AFifoAtTheAddOnPackages",
     [](Appliance &a) { a.spec.fifoAfterChecksum = {"packages"}; },
     {},
     26,
     "C:-26",
     {"/volume1/upd@te/packages is not a folder: it is not staged",
      "mv packages to /volume1/KestUpgradePackages fail.",
      "Fail to move/extract hda1 and packages!!", "Restoring [zImage]"},
     Backup::None},
    {"SystemTooOld",
     [](Appliance &a) { a.sb.Write(RunningVersionFile, SystemVersionText(6, 0, 7000)); },
     {},
     20,
     "A:-20",
     {"orgTOVAVersion=600", "fail to analyze, error = 20, *",
      "No need to reset reason for v.7000 "},
     Backup::None},
    {"NoSecondBootPartition",
     [](Appliance &a) { a.secondPartition = false; },
     {},
     21,
     "A:-21",
     {"==== Start flash update ====", "Failed to mount boot partition"},
     Backup::None},
    // Planted in /tmp: the boot partition is never mounted through it.
    {"MountPointPlantedAsALink",
     [](Appliance &a) { a.sb.Symlink("/etc", "/tmp/bootmnt"); },
     {},
     21,
     "A:-21",
     {"==== Start flash update ====", "Failed to mount boot partition"},
     Backup::None},
    {"BiosFlashFails",
     [](Appliance &a) {
         a.spec.bios = true;
         a.spec.flashExit = 1;
     },
     {},
     21,
     "P:-21",
     {"fail to upgrade BIOS", "Restoring [zImage]", "fail to rollback flash (restore)"},
     Backup::None},
    {"VolumeFullWhileDecompressing",
     [](Appliance &a) { a.spec.rootFillerBytes = 3 << 20; },
     {kSh, "-c", FillVolume(1024) + "exec " + kSelf + " -x"},
     26,
     "C:-26",
     {"Decompress hda1.tgz to KestUpgrade.tar", "Fail to move/extract hda1 and packages!!",
      "Restoring [zImage]", "fail to rollback flash (restore)"},
     Backup::None},
    {"ClusterRefused2",
     [](Appliance &a) { Cluster(a, 2); },
     {},
     56,
     "A:-56",
     {"fail to analyze ccc, error = 56"},
     Backup::None},
    {"ClusterRefusedOther",
     [](Appliance &a) { Cluster(a, 9); },
     {},
     57,
     "A:-57",
     {"fail to analyze ccc, error = 57"},
     Backup::None},
    {"ClusterRefused3",
     [](Appliance &a) { Cluster(a, 3); },
     {},
     58,
     "A:-58",
     {"fail to analyze ccc, error = 58"},
     Backup::None},
    {"MigrationCopyOnDualHead",
     [](Appliance &a) {
         a.systemFs = "none";
         a.sb.Remove("/tmp/.not.dualhead");
         a.sb.Write("/tmp/.dualhead", "");
     },
     {},
     61,
     "C:-61",
     {"fail to mount root partition at /tmpRoot", "Failed to backup image", "Restoring [zImage]"},
     Backup::None},
};

class UpdateFailure : public testing::TestWithParam<FailureCase> {};

// Each failure: its code as the exit status and in the progress file, the
// failure line in both logs, and what the run leaves: the second boot
// partition as it was, nothing staged, the backup as the ending says.
TEST_P(UpdateFailure, EndsWithItsCodeAndTheApplianceAsItWas) {
    const FailureCase &c = GetParam();
    Appliance a;
    if (c.setUp) {
        c.setUp(a);
    }
    a.Build();
    SandboxResult r = c.argv.empty() ? a.Updater() : a.Command(c.argv);
    EXPECT_EQ(r.ExitCode(), c.code) << r.Describe();
    EXPECT_EQ(Progress(a.sb), c.progress);
    std::string failed =
        "Failed to accomplish the update! (errno = " + std::to_string(c.code) + ")";
    Lines log = a.UpdateLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), failed);
    Lines lines = SourceLines(r, "updater");
    ASSERT_FALSE(lines.empty()) << r.Describe();
    EXPECT_EQ(lines.back(), failed);
    EXPECT_TRUE(InOrderPrefixed(lines, c.lines)) << Joined(lines);

    if (a.secondPartition) {
        EXPECT_TREE(a.Second(), a.before2);
    }
    EXPECT_TREE(a.First(), a.before1);
    std::vector<std::string> entries = a.VolumeEntries();
    EXPECT_FALSE(StagedAny(entries)) << Joined(entries);
    bool backup = std::find(entries.begin(), entries.end(), "kestb@ckup") != entries.end();
    EXPECT_EQ(backup, c.backup != Backup::None) << Joined(entries);
    // The package stays whole for another try.
    EXPECT_EQ(ReadFiles(a.volume + "/upd@te"), ReadFiles(a.pkg));
}

INSTANTIATE_TEST_SUITE_P(Codes, UpdateFailure, testing::ValuesIn(kFailures), CaseName());

// The flash tool makes the backup's copy of an image unusable: the rollback
// cannot put that row back, so the backup stays, marked.
TEST(UpdateRollback, KeepsTheBackupWhileARowIsNotBack) {
    Appliance a;
    a.spec.bios = true;
    a.spec.contents["H2OFFT-Lx64"] =
        "#!/bin/sh\nrm -f /volume1/kestb@ckup/vendor\nmkdir /volume1/kestb@ckup/vendor\nexit 1\n";
    a.Build();
    SandboxResult r = a.Updater();
    EXPECT_EQ(r.ExitCode(), 21) << r.Describe();
    EXPECT_TRUE(
        InOrderPrefixed(SourceLines(r, "updater"),
                        {"fail to upgrade BIOS", "Restore [vendor] fail, remove it from kestboot",
                         "fail to rollback flash (restore)",
                         "keep /volume1/kestb@ckup: not every image was put back"}))
        << r.Describe();
    Files part = a.Second();
    EXPECT_EQ(part.at("zImage"), a.before2.at("zImage"));
    EXPECT_NE(part.at("vendor"), a.before2.at("vendor"));
    a.Volume();
    EXPECT_TRUE(RecordMarked(RecordOf(a.sb))) << RecordOf(a.sb);
}

// ---------------------------------------------------------------- the volume

// A volume that is not mounted (its mount point an empty folder on the
// system's root, as when it failed to mount) or that is not there at all:
// the run stops before anything else, and nothing lands on the system's
// root file system, where the next boot would mount the volume over it.
struct UnmountedCase {
    const char *name;
    const char *volume;
    bool folder;      // an empty folder stands at the mount point
    const char *why;  // the refusal, after the volume
};

void PrintTo(const UnmountedCase &c, std::ostream *os) {
    *os << c.name;
}

class UpdateOnAVolume : public testing::TestWithParam<UnmountedCase> {};

TEST_P(UpdateOnAVolume, ThatIsNotMountedIsRefused) {
    const UnmountedCase &c = GetParam();
    Appliance a;
    if (c.folder) {
        a.sb.Mkdir(c.volume);
    }
    a.Build();
    const std::vector<std::string> root = DirEntries(a.sb.Path("/"));
    SandboxResult r = a.Command({kSelf, "-v", c.volume});
    ASSERT_FALSE(r.timedOut) << r.Describe();
    EXPECT_EQ(r.ExitCode(), 16) << r.Describe();
    EXPECT_EQ(a.sb.Read(UpdateProgressFile), "A:-16:      ");
    const std::string refused =
        std::string("volume ") + c.volume + " cannot take the update: " + c.why;
    const std::string failed = "Failed to accomplish the update! (errno = 16)";
    EXPECT_EQ(a.UpdateLog(), (Lines{"Start of the update...", refused, failed}));
    Lines lines = SourceLines(r, "updater");
    EXPECT_TRUE(InOrder(lines, {"Start of the updater...", refused, failed})) << Joined(lines);
    EXPECT_FALSE(InOrder(lines, {"==== Start flash update ===="})) << Joined(lines);
    // Both boot partitions as they were, nothing on the system's root.
    EXPECT_TREE(a.Second(), a.before2);
    EXPECT_TREE(a.First(), a.before1);
    EXPECT_EQ(DirEntries(a.sb.Path("/")), root);
    EXPECT_EQ(a.sb.Exists(c.volume), c.folder);
    if (c.folder) {
        EXPECT_EQ(DirEntries(a.sb.Path(c.volume)), std::vector<std::string>{});
    }
    EXPECT_FALSE(a.sb.Exists(std::string(RecordDir) + "/" + RecordName));
    // The volume that holds the package is left alone too.
    EXPECT_EQ(a.VolumeEntries(), (std::vector<std::string>{"lost+found", "upd@te"}));
    EXPECT_EQ(ReadFiles(a.volume + "/upd@te"), ReadFiles(a.pkg));
}

const UnmountedCase kUnmounted[] = {
    {"AnEmptyMountPoint", "/volume2", true,
     "it lies on the system's root file system, no volume is mounted there"},
    {"AVolumeThatIsNotThere", "/volume3", false, "No such file or directory"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateOnAVolume, testing::ValuesIn(kUnmounted), CaseName());

// A FIFO that a user made at the message file before a run whose analysis
// leaves advice there: the run is not held by it, ends by itself, and the
// advice reaches a regular file at that path.
TEST(UpdateRun, AFifoAtTheMessageFileDoesNotHoldTheRun) {
    Appliance a;
    a.spec.version.extractsize = 1000000;  // too much for the system partition
    a.Build();
    SandboxResult r = a.sb.Run({kSh, "-c",
                                "setpriv --reuid=1000 --regid=1000 --clear-groups mkfifo -m 0666 " +
                                    std::string(UpdateMessageFile) + " && exec " + kSelf},
                               std::chrono::seconds(30));
    ASSERT_FALSE(r.timedOut) << r.Describe();
    EXPECT_EQ(r.ExitCode(), 16) << r.Describe();
    EXPECT_EQ(Progress(a.sb), "A:-16");
    struct stat st;
    ASSERT_EQ(lstat(a.sb.Path(UpdateMessageFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(a.sb.Read(UpdateMessageFile),
              std::string("extramsg=\"") + SysPartitionAdvice + "\"\n");
}

// A user's process holds the lock of the run's own progress file (every user
// may open it to read) through the whole run. Lines before the run's result
// may be lost to it; the result never is: it reaches a file of root's own at
// the path, which the update interface reads next, and the run ends by
// itself.
struct LockedProgressCase {
    const char *name;
    std::function<void(Appliance &)> setUp;  // before Build()
    const char *earlier;                     // the file's text from an earlier run
    std::string command;                     // the updater's command line
    int code;
    const char *result;  // the file's text after the run
};

void PrintTo(const LockedProgressCase &c, std::ostream *os) {
    *os << c.name;
}

class UpdateRunWithTheProgressFileLocked : public testing::TestWithParam<LockedProgressCase> {};

TEST_P(UpdateRunWithTheProgressFileLocked, TheResultReachesTheFile) {
    const LockedProgressCase &c = GetParam();
    Appliance a;
    if (c.setUp) {
        c.setUp(a);
    }
    a.Build();
    a.sb.Write(UpdateProgressFile, c.earlier);
    const std::string shell =
        std::string("setpriv --reuid=1000 --regid=1000 --clear-groups flock -x ") +
        UpdateProgressFile +
        " sh -c 'touch /tmp/held; exec sleep 600' &\n"
        "holder=$!\nwhile [ ! -e /tmp/held ]; do sleep 0.05; done\nrm -f /tmp/held\n" +
        c.command + "\nrc=$?\nkill $holder\nexit $rc\n";
    SandboxResult r = a.sb.Run({kSh, "-c", shell}, std::chrono::seconds(180));
    ASSERT_FALSE(r.timedOut) << r.Describe();
    EXPECT_EQ(r.ExitCode(), c.code) << r.Describe();
    EXPECT_EQ(a.sb.Read(UpdateProgressFile), c.result);
    struct stat st;
    ASSERT_EQ(lstat(a.sb.Path(UpdateProgressFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_nlink, 1u);
    const std::string replaced =
        std::string(UpdateProgressFile) +
        " is locked by another process: a new file takes its place with \"" + c.result + "\"";
    Lines lines = SourceLines(r, "updater");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), replaced), 1) << Joined(lines);
    // The new file took the path; nothing of it is left beside.
    for (const std::string &name : DirEntries(a.sb.Path("/tmp"))) {
        EXPECT_FALSE(name.starts_with("update.progress.")) << name;
    }
}

const LockedProgressCase kLockedProgress[] = {
    {"ARunTheAnalysisRefuses",
     [](Appliance &a) { a.spec.version.extractsize = 1000000; },  // too much for md0
     "R:0:      ", kSelf, 16, "A:-16:      "},
    {"ARunWithABadOption", {}, "R:0:      ", std::string(kSelf) + " -z", 255, "A:-21:      "},
    {"AWholeUpdate", {}, "A:-16:      ", kSelf, 0, "R:0:      "},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateRunWithTheProgressFileLocked,
                         testing::ValuesIn(kLockedProgress), CaseName());

// The "/tmp" that -g takes with eMMC boot is no volume and stays the place
// of such a group update's backup.
TEST(UpdateRun, AGroupUpdateWithEmmcBootWorksInTmp) {
    Appliance a;
    a.smallUpdater = true;
    a.spec.version.build = 25426;
    a.sb.Write("/etc.defaults/kestinfo.conf", KeyValueLines({{"os_name", "TOVA"},
                                                             {"unique", "kest_x86_64_ks1019p"},
                                                             {"supportraid", "yes"},
                                                             {"support_emmc_boot", "yes"}}));
    a.Build();
    SandboxResult r = a.InProcess({"-g"});
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.Describe();
    EXPECT_EQ(Trail(r), std::string(kFullTrail) + "C:0 C:100 R:0 R:0 ");
    // With eMMC boot the root archive goes onto the partition too.
    Files want = InstalledImages(a.before2, a.pkg);
    want["hda1.tgz"] = a.PkgFile("hda1.tgz");
    want["checksum.kest"] = InstalledBootChecksum(a.pkg, true);
    EXPECT_TREE(a.Second(), want);
    EXPECT_EQ(a.VolumeEntries(), (std::vector<std::string>{"lost+found", "upd@te"}));
}

// The backup swapped for a user's own during the run (after it was made
// and recorded): the rollback puts back nothing that does not hash to the
// record, through a link or not. The images stay what the run installed,
// and the record stays marked for a run that finds the real backup.
struct SwapCase {
    const char *name;
    const char *swap;  // shell lines, /volume1/kestb@ckup moved aside before
};

void PrintTo(const SwapCase &c, std::ostream *os) {
    *os << c.name;
}

class UpdateRollbackOfASwappedBackup : public testing::TestWithParam<SwapCase> {};

TEST_P(UpdateRollbackOfASwappedBackup, PutsBackNothingOfTheUsers) {
    const SwapCase &c = GetParam();
    Appliance a;
    a.spec.bios = true;
    a.spec.contents["H2OFFT-Lx64"] =
        std::string(
            "#!/bin/sh\nmv /volume1/kestb@ckup /volume1/aside\nmkdir -p /volume1/u\n"
            "for f in /volume1/aside/*; do echo \"a user's image\" > /volume1/u/${f##*/}; "
            "done\n") +
        c.swap + "\nexit 1\n";
    a.Build();
    SandboxResult r = a.Updater();
    EXPECT_EQ(r.ExitCode(), 21) << r.Describe();
    Lines lines = SourceLines(r, "updater");
    EXPECT_TRUE(
        InOrderPrefixed(lines, {"fail to upgrade BIOS", "/volume1/kestb@ckup/zImage is not used*",
                                "Restore [zImage] fail, remove it from kestboot",
                                "keep /volume1/kestb@ckup: not every image was put back"}))
        << r.Describe();
    for (const auto &[name, content] : a.Second()) {
        EXPECT_NE(content, "a user's image\n") << name;
    }
    EXPECT_TRUE(RecordMarked(RecordOf(a.sb))) << RecordOf(a.sb);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateRollbackOfASwappedBackup,
                         testing::Values(SwapCase{"ForAFolder",
                                                  "mv /volume1/u /volume1/kestb@ckup"},
                                         SwapCase{"ForALink", "ln -s u /volume1/kestb@ckup"}),
                         CaseName());

// ---------------------------------------------------------------- after a cut-off run

// A run cut off at a start of a program it runs (every process killed at
// once): the real updater of the package on /volume1.
void CutOffAt(Appliance &a, const std::string &match, bool after) {
    a.sb.CrashPoints();
    Sandbox::CrashPoint point;
    point.match = match;
    point.after = after;
    a.sb.ArmCrash(point);
    SandboxResult cut = a.Updater();
    ASSERT_TRUE(cut.Signaled()) << cut.Describe();
    ASSERT_NE(a.sb.CrashStruck(), "");
    a.sb.ClearTmp();
    a.sb.Write("/tmp/.not.dualhead", "");
}

// A run on another volume undoes the run that was cut off on /volume1
// before anything else: the old images back from that volume's backup,
// what that run staged there removed or moved back into its package, its
// mark and backup gone. Then it updates as usual, on its own volume.
TEST(UpdateRunAfterACutOff, AMarkOnAnotherVolumeIsUndoneFirst) {
    Appliance a;
    a.Build();
    std::string seed2 = a.host / "volume2";
    SandboxHostRun({"mkdir", "-p", seed2});
    SandboxHostRun({"cp", "-a", "--", a.pkg, seed2 + "/upd@te"});
    a.sb.VolumeImage(96, "/volume2", "md3", seed2);
    std::vector<std::string> before = a.VolumeEntries();
    CutOffAt(a, "mv -f /volume1/upd@te/packages", true);
    SandboxResult r = a.Command({"/volume2/upd@te/updater", "-v", "/volume2"});
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(InOrder(
        SourceLines(r, "updater"),
        {"remove /volume1/KestUpgrade.tar, staged by an update that was cut off",
         "move /volume1/KestUpgradePackages back to /volume1/upd@te/packages, moved there by a "
         "stage that was cut off",
         "remove /volume1/checksum.kest, staged by an update that was cut off", BootCutOffPutBack,
         "==== Start flash update ====", "Decompress hda1.tgz to KestUpgrade.tar"}))
        << r.Describe();
    EXPECT_EQ(a.VolumeEntries(), before);
    EXPECT_EQ(ReadFiles(a.volume + "/upd@te"), ReadFiles(a.pkg));
    EXPECT_EQ(ReadTree(a.volume + "/upd@te/packages"), ReadTree(a.pkg + "/packages"));
    EXPECT_TREE(a.Second(), InstalledImages(a.before2, a.pkg));
    Files volume2 = ReadFiles(a.sb.DumpDevice("md3"));
    EXPECT_EQ(volume2.count("KestUpgrade.tar"), 1u) << Summary(volume2);
}

// The mark of a run that was cut off once its images verified puts the
// old images back; but not where an update that did not see the mark has
// since put a whole set of its own there: the mark is dropped and nothing
// is put back. The run then stops at once (the cluster refuses), so that
// what undoing the cut-off run did is all there is to see.
struct MarkCase {
    const char *name;
    bool laterUpdate;  // another build's images, verified, on the partition since
};

void PrintTo(const MarkCase &c, std::ostream *os) {
    *os << c.name;
}

class UpdateRunAfterACutOffMark : public testing::TestWithParam<MarkCase> {};

TEST_P(UpdateRunAfterACutOffMark, PutsBackOnlyWhatTheCutOffRunChanged) {
    const MarkCase &c = GetParam();
    Appliance a;
    TestDir later;
    PackageSpec spec;
    spec.version.build = 26100;
    MakeSmallPackage(later, later / "pkg", spec);
    a.Build();
    const Files laterSet = InstalledImages(a.before2, later / "pkg");
    for (const auto &[name, content] : laterSet) {
        SandboxWriteFile(later / "set" + "/" + name, content);
    }
    a.sb.Bind(later / "set", "/later");
    CutOffAt(a, "xz -cd", false);
    if (c.laterUpdate) {
        SandboxResult put = a.sb.RunFn([] {
            if (KESTBootMountPart2() != 0) {
                return 1;
            }
            int rc = system("cp -f /later/* /tmp/bootmnt/ && sync");
            KESTBootUmountPart2();
            return rc == 0 ? 0 : 2;
        });
        ASSERT_EQ(put.ExitCode(), 0) << put.Describe();
    }
    Cluster(a, 2);
    SandboxResult r = a.Updater();
    EXPECT_EQ(r.ExitCode(), 56) << r.Describe();
    EXPECT_TREE(a.Second(), c.laterUpdate ? laterSet : a.before2);
    const std::string line =
        c.laterUpdate
            ? "the record of /volume1/kestb@ckup is stale: the boot partition holds another update "
              "since"
            : BootCutOffPutBack;
    EXPECT_TRUE(InOrder(SourceLines(r, "updater"), {line, "fail to analyze ccc, error = 56"}))
        << r.Describe();
    EXPECT_FALSE(RecordMarked(RecordOf(a.sb))) << RecordOf(a.sb);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateRunAfterACutOffMark,
                         testing::Values(MarkCase{"CutOffRunsImages", false},
                                         MarkCase{"LaterUpdatesImages", true}),
                         CaseName());

// A record of rows only (a run that had not reached its staging) puts its
// images back, and what an earlier update staged on the volume stays.
TEST(UpdateRunAfterACutOff, ARecordOfRowsOnlyLeavesTheStagedSetAlone) {
    Appliance a;
    const std::string earlier = "the indexes of an earlier update\n";
    SandboxWriteFile(a.volumeSeed + "/KestUpgradeIndexdb.txz", earlier);
    // The backup holds the partition's images; the cut-off run had begun
    // to replace the kernel.
    MakeBootPartition(a.host / "old", a.second);
    const Files old = ReadTree(a.host / "old");
    std::string record = "run /volume1\nvolume-fs 0 0 0\n";
    for (const std::string &name : Appliance::kReplaced) {
        SandboxWriteFile(a.volumeSeed + "/kestb@ckup/" + name, old.at(name));
        record += "saved " + name + " " + SumText(old.at(name)) + "\n";
    }
    a.second.contents["zImage"] = "a kernel half written by the cut-off run\n";
    a.Build();
    a.sb.Write(kRecordPath, record);
    Cluster(a, 2);
    SandboxResult r = a.Updater();
    EXPECT_EQ(r.ExitCode(), 56) << r.Describe();
    Lines lines = SourceLines(r, "updater");
    EXPECT_TRUE(InOrder(lines, {BootCutOffPutBack, "fail to analyze ccc, error = 56"}))
        << r.Describe();
    for (const std::string &l : lines) {
        EXPECT_EQ(l.find("staged by an update that was cut off"), std::string::npos) << l;
    }
    EXPECT_TREE(a.Second(), old);
    Files volume = a.Volume();
    EXPECT_EQ(volume["KestUpgradeIndexdb.txz"], earlier);
    EXPECT_EQ(RecordOf(a.sb), "");
}

// ---------------------------------------------------------------- requests

// -d: the system on the disk against the package, in a network install
// only; none of the requests writes the progress file.
struct DiskCase {
    const char *name;
    int diskBuild;  // of the system on "/dev/md0"; 0: an empty file system; -1: none at all
    bool packageVersion;
    bool netInstall;
    int code;
    Lines lines;
};

void PrintTo(const DiskCase &c, std::ostream *os) {
    *os << c.name;
}

class DiskVersion : public testing::TestWithParam<DiskCase> {};

TEST_P(DiskVersion, ChecksTheSystemOnTheDisk) {
    const DiskCase &c = GetParam();
    Appliance a;
    if (!c.packageVersion) {
        a.spec.leaveOut = {"VERSION"};
    }
    if (c.diskBuild > 0) {
        a.systemSeed = a.host / "disk";
        SandboxWriteFile(a.systemSeed + "/etc.defaults/VERSION",
                         SystemVersionText(6, 2, c.diskBuild));
        SandboxWriteFile(a.systemSeed + "/etc.defaults/kestinfo.conf",
                         KeyValueLines({{"unique", "kest_x86_64_ks1019p"}}));
    } else if (c.diskBuild < 0) {
        a.systemFs = "none";
    }
    if (c.netInstall) {
        a.sb.Remove(RunningSystemMarker);
    }
    a.Build();
    SandboxResult r = a.Updater({"-d", kPatchDir});
    EXPECT_EQ(r.ExitCode(), c.code & 0xff) << r.Describe();
    Lines lines = SourceLines(r, "updater");
    EXPECT_TRUE(InOrderPrefixed(lines, c.lines)) << Joined(lines);
    EXPECT_FALSE(a.sb.Exists(UpdateProgressFile));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskVersion,
    testing::Values(
        DiskCase{
            "RunningSystem", 25426, true, false, -1, {"Bad parameters: is network install: 0"}},
        DiskCase{"OlderSystemOnDisk", 25426, true, true, 0, {}},
        DiskCase{"SameBuildOnDisk", 26000, true, true, 0, {}},
        DiskCase{"NewerSystemOnDisk", 27000, true, true, 10, {}},
        // The disk's system is read first: unreadable, it passes any package.
        DiskCase{"UnreadableSystemOnDisk", 0, false, true, 0, {}},
        DiskCase{
            "NoFileSystemOnDisk", -1, true, true, 5, {"fail to mount root partition at /tmpRoot"}},
        DiskCase{"PackageVersionMissing", 25426, false, true, 7, {}}),
    CaseName());

// A network install runs the appliance's script first (its end is only
// looked at for the log line).
TEST(NetworkInstall, RunsTheDisableNcqScriptFirst) {
    for (const char *then : {"", "exit 3\n"}) {
        Appliance a;
        a.sb.Remove(RunningSystemMarker);
        ApplianceCommand(a.sb, DisableNcqScript);
        a.sb.Write("/tmp/J30DisableNCQ.sh.then", then);
        a.Build();
        SandboxResult r = a.Updater({"-d", kPatchDir});
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
        EXPECT_EQ(FileLines(a.sb, ApplianceCommandsFile), Lines{DisableNcqScript});
        Lines lines = SourceLines(r, "updater");
        EXPECT_EQ(InOrder(lines, {"Disable NCQ done"}), *then == '\0') << Joined(lines);
    }
}

// In a network install -p and -k start an update run, which here stops at
// the package of another model: no pre-check, no cluster tool.
TEST(NetworkInstall, PreCheckAndHooksStartAnUpdateRun) {
    for (Lines args : {Lines{"-p"}, Lines{"-k", "pre"}, Lines{"-k", "post"}}) {
        Appliance a;
        a.spec.version.unique = "kest_x86_64_ks2020";
        a.sb.Remove(RunningSystemMarker);
        CccRunning(a.sb);
        PlaceCccTools(a.sb, {{CccGuestTool, 0}, {CccTool, 0}});
        a.Build();
        SandboxResult r = a.Updater(args);
        EXPECT_EQ(r.ExitCode(), 12) << args[0] << r.Describe();
        EXPECT_EQ(Progress(a.sb), "A:-12");
        EXPECT_FALSE(a.sb.Exists(CustomizedReasonFile));
        EXPECT_EQ(CccToolRuns(a.sb), Lines{});
    }
}

// -a verifies the recovery copy under a root, on a running system and in a
// network install alike.
TEST(RecoveryCheck, AMissingCopyDoesNotVerify) {
    for (bool net : {false, true}) {
        Appliance a;
        if (net) {
            a.sb.Remove(RunningSystemMarker);
        }
        a.Build();
        SandboxResult r = a.Updater({"-a", "/nowhere"});
        EXPECT_EQ(r.ExitCode(), 255) << r.Describe();
        EXPECT_EQ(SourceLines(r, "updater"),
                  (Lines{"Start of the updater...",
                         "fail to verify recover patch at /nowhere/.kest/patch"}));
        EXPECT_FALSE(a.sb.Exists(UpdateProgressFile));
    }
}

}  // namespace
