// Whole runs of the real static updater on a throw-away appliance that try
// the staging of one update whole, packages on disks that go away, records
// of the build before, deep add-on folders, copies and removals cut off
// part-way and what users plant on a share, each beside a run that goes as
// it should.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "crash_support.h"
#include "cutoff_support.h"
#include "package_builder.h"
#include "syscall_seam.h"
#include "test_support.h"
#include "updater_boot.h"
#include "updater_dispatch.h"
#include "updater_stages.h"
#include "updater_support.h"

namespace {

using Lines = std::vector<std::string>;

constexpr const char *kPatchDir = UpdateAppliance::kPatchDir;

// ---------------------------------------------------------------- the same update staged again

// An appliance with the real updater beside the sandbox; the package on
// "/volume1/upd@te", or on a plugged-in disk ("/volumeUSB1/usbshare/upd@te")
// staged onto /volume1.
struct Again {
    explicit Again(bool disked, const std::map<std::string, std::string> &packages = {})
        : onADisk(disked) {
        a.smallUpdater = true;
        a.volumeMiB = 24;
        if (!packages.empty()) {
            a.spec.packages = packages;
        }
        if (onADisk) {
            SandboxHostRun({"mkdir", "-p", disk.Path() + "/usbshare"});
            a.pkg = disk.Path() + "/usbshare/upd@te";
        }
        a.Build();
        if (onADisk) {
            a.sb.VolumeImage(24, "/volumeUSB1", "usb1", disk.Path());
        }
        a.sb.Bind(TOVA_UPDATER_BIN, CrashAppliance::kUpdater);
    }
    std::string Dir() const { return onADisk ? CrashAppliance::kDiskPackageDir : kPatchDir; }
    SandboxResult Run() { return a.sb.Run(UpdaterOf(Dir(), onADisk ? "-v /volume1" : "")); }

    bool onADisk;
    TestDir disk;
    UpdateAppliance a;
};

// The same package run twice, no reboot between: the first run decompresses
// the archive and takes the companions out of the package; by the second,
// a user's files have taken the room a second decompression needs, so it
// moves the archive instead. The companions the first run took are the
// package's only copies: they must stand beside the archive at the end.
void SecondRunKeepsTheCompanions(bool onADisk, bool userFillsTheVolume) {
    Again g(onADisk);
    const Files companions = CompanionsOfPackage(g.a.pkg);
    ASSERT_FALSE(companions.empty());
    SandboxResult r = g.Run();
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
    ASSERT_TRUE(AnyLineHas(SourceLines(r, "updater"), "Decompress hda1.tgz to KestUpgrade.tar"))
        << r.Describe();
    if (userFillsTheVolume) {
        // Leaves a few MiB: less than the package's sizes and the margin.
        Shell(g.a.sb,
              "dd if=/dev/zero of=/volume1/.spare bs=1024 count=3072 2>/dev/null; "
              "dd if=/dev/zero of=/volume1/users-data bs=1M 2>/dev/null; rm -f /volume1/.spare; "
              "sync");
    }
    r = g.Run();
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(AnyLineHas(SourceLines(r, "updater"),
                           userFillsTheVolume ? "Move hda1.tgz to KestUpgrade.tar.gz"
                                              : "Decompress hda1.tgz to KestUpgrade.tar"))
        << r.Describe();
    EXPECT_FALSE(AnyLineHas(SourceLines(r, "updater"), "the update staged now does not bring it"))
        << r.Describe();
    const std::string volume = g.a.sb.DumpDevice("md2");
    EXPECT_TREE(CompanionsOfStaged(StagedSetOf(volume)), companions);
    EXPECT_TRUE(StagedVerifies(g.a.sb, "/volume1"));
}

TEST(StagedAgain, AMoveAfterADecompressionKeepsThePackagesCompanions) {
    SecondRunKeepsTheCompanions(false, true);
}

TEST(StagedAgain, AMoveAfterADecompressionKeepsTheCompanionsOfAPackageOnADisk) {
    SecondRunKeepsTheCompanions(true, true);
}

// Control: the second run decompresses as the first did, and keeps them.
TEST(StagedAgain, ADecompressionAfterADecompressionKeepsThePackagesCompanions) {
    SecondRunKeepsTheCompanions(false, false);
}

// ---------------------------------------------------------------- a record of the build before

// The package on a plugged-in disk, staged onto /volume1, cut off once the
// archive stood on /volume1; the record and the package as the build before
// left them (it moved the archive out of the package; its record has no
// format line).
void CutOffAsTheBuildBeforeLeftIt(CrashAppliance &appliance, Files *pPackage) {
    Sandbox &sb = appliance.Box();
    *pPackage = ReadTree(sb.DumpDevice("usb1") + "/usbshare/upd@te");
    CutAt(sb, "cksum -o 3 KestUpgrade.tar.gz", false);
    RunCutOff(sb, UpdaterOf(CrashAppliance::kDiskPackageDir, "-v /volume1"));
    const std::string record = RecordOf(sb);
    ASSERT_EQ(record.rfind("format 2\n", 0), 0u) << record;
    sb.Write(kRecordPath, record.substr(9));
    Shell(sb, std::string("rm ") + CrashAppliance::kDiskPackageDir + "/hda1.tgz");
    ASSERT_EQ(ReadFiles(sb.DumpDevice("md2"))[StagedRootTarGz], pPackage->at("hda1.tgz"));
}

// With the disk there, the next run moves the archive back into the package.
TEST(RecordOfTheFormatBefore, APackageThereGetsItsArchiveBack) {
    CrashAppliance appliance(CrashRun::Move, false, false, CrashVariation::AbsentPackage);
    Files package;
    CutOffAsTheBuildBeforeLeftIt(appliance, &package);
    Sandbox &sb = appliance.Box();
    SandboxResult r = sb.Run(UpdaterOf(CrashAppliance::kCopyDir));
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    r = sb.Run(CrashAppliance::RerunCommand(RerunPackage::Fails));
    EXPECT_EQ(r.ExitCode(), UPDT_ERR_STAGING) << r.Describe();
    EXPECT_TREE(ReadTree(sb.DumpDevice("usb1") + "/usbshare/upd@te"), package);
}

// With the disk away, what the run of the build before moved out of its
// package is the package's only copy: the next run (succeeding, or failing
// on the same volume) puts the old images back, keeps that archive whole in
// a folder of its own on the volume with a note of its package, and goes
// on; nothing waits for the package, and the old images are what a failing
// run ends with.
TEST(RecordOfTheFormatBefore, APackageAwayLosesNothingAndBlocksNothing) {
    for (bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "a run that succeeds" : "a failing run");
        CrashAppliance appliance(CrashRun::Move, false, false, CrashVariation::AbsentPackage);
        Files package;
        CutOffAsTheBuildBeforeLeftIt(appliance, &package);
        Sandbox &sb = appliance.Box();
        sb.Unplug(CrashAppliance::kDisk);
        SandboxResult r = sb.Run(succeeds ? UpdaterOf(CrashAppliance::kCopyDir)
                                          : CrashAppliance::RerunCommand(RerunPackage::Fails));
        EXPECT_EQ(r.ExitCode(), succeeds ? 0 : UPDT_ERR_STAGING) << r.Describe();
        EXPECT_TRUE(InOrder(SourceLines(r, "updater"), {BootCutOffPutBack})) << r.Describe();
        EXPECT_TRUE(
            AnyLineHas(SourceLines(r, "updater"),
                       "/volumeUSB1/usbshare/upd@te is not mounted, and it is its only copy"))
            << r.Describe();
        EXPECT_STREQ(BootSetName(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2")))),
                     succeeds ? "new" : "old");
        const std::string volume = sb.DumpDevice("md2");
        const Lines kept = KeptFoldersOf(volume);
        ASSERT_EQ(kept.size(), 1u) << Joined(DirEntries(volume));
        EXPECT_FILES(ReadFiles(volume + "/" + kept[0]),
                     (Files{{StagedRootTarGz, package.at("hda1.tgz")},
                            {"package", "package /volumeUSB1/usbshare/upd@te\n"}}));
        EXPECT_EQ(RecordOf(sb), "");
    }
}

// ---------------------------------------------------------------- deep trees

// The real updater of the package in dir with at most files descriptors
// open, as the update interface may start it.
std::vector<std::string> UpdaterWithFiles(const std::string &dir, int files) {
    return {"/bin/bash", "-c",
            "ulimit -n " + std::to_string(files) + " && exec -a " + dir + "/updater " +
                CrashAppliance::kUpdater};
}

// A chain of depth folders "d" below the folder, a file at its bottom.
void MakeChainIn(Sandbox &sb, const std::string &inside, int depth) {
    SandboxResult r =
        sb.RunFn([inside, depth] { return MakeFolderChain(inside, depth, "Deep.spk") ? 0 : 1; });
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
}

// A package on /volume1 whose add-on folder is a chain deeper than the run
// has descriptors (the stage moves it whole, as mv moves any depth), cut
// off once that folder was moved onto the volume. The next two runs undo
// the cut-off run and update.
void ACutOffRunWithADeepAddOnFolder(int depth) {
    constexpr int kFiles = 512;
    CrashAppliance appliance(CrashRun::Move);
    Sandbox &sb = appliance.Box();
    MakeChainIn(sb, std::string(kPatchDir) + "/packages", depth);
    CutAt(sb, std::string("mv -f ") + kPatchDir + "/packages", true);
    RunCutOff(sb, UpdaterWithFiles(kPatchDir, kFiles));
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        SandboxResult r = sb.Run(UpdaterWithFiles(kPatchDir, kFiles));
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    }
    EXPECT_STREQ(BootSetName(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2")))), "new");
    EXPECT_TRUE(StagedVerifies(sb, "/volume1"));
    EXPECT_EQ(RecordOf(sb), "");
}

TEST(DeepAddOnFolder, ACutOffRunWithAnAddOnFolderDeeperThanTheDescriptorsIsUndone) {
    ACutOffRunWithADeepAddOnFolder(600);
}

// Control: a deep folder within the descriptors.
TEST(DeepAddOnFolder, ACutOffRunWithADeepAddOnFolderIsUndone) {
    ACutOffRunWithADeepAddOnFolder(300);
}

// ---------------------------------------------------------------- a copy cut off

// Kills every process of the updater at once, as a power cut or the update
// interface does.
void KillUpdaters() {
    DIR *proc = opendir("/proc");
    while (const struct dirent *e = proc != nullptr ? readdir(proc) : nullptr) {
        const std::string comm = "/proc/" + std::string(e->d_name) + "/comm";
        FILE *fp = fopen(comm.c_str(), "r");
        char name[32] = {};
        if (fp != nullptr && fgets(name, sizeof(name), fp) != nullptr &&
            std::string(name) == "updater\n") {
            kill(atoi(e->d_name), SIGKILL);
        }
        if (fp != nullptr) {
            fclose(fp);
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
}

// A full update onto a share of another disk than its package, cut off
// while it copies the add-on folder there (at the first read of a file in
// it: no program starts in a copy), then rebooted. The share holds what
// the copy made, in a folder of root's own that its user cannot remove.
void CutOffInACopyOntoAShare(CrashAppliance &appliance) {
    Sandbox &sb = appliance.Box();
    TestDir seed;
    SandboxHostRun({"mkdir", "-p", seed / "usbshare"});
    sb.VolumeImage(64, "/volumeUSB1", "md4", seed.Path());
    const std::vector<std::string> run = UpdaterOf(kPatchDir, "-v /volumeUSB1/usbshare");
    SandboxResult r = sb.RunFn([&run] {
        FirstReadHold hold(std::string(kPatchDir) + "/packages/Sample.spk", KillUpdaters);
        if (!hold.Ok()) {
            return 90;
        }
        int status = RunAndWait(run);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 91;
    });
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
    const Lines share = DirEntries(sb.DumpDevice("md4") + "/usbshare");
    ASSERT_EQ(std::count(share.begin(), share.end(), "KestUpgradePackages.copy"), 1)
        << Joined(share);
    sb.ClearTmp();
    sb.Write("/tmp/.not.dualhead", "");
}

// The next run is on /volume1: it undoes the cut-off run, and what its
// copy left on the share goes with the rest of it.
TEST(CopyCutOff, WhatItLeftOnAShareGoesWithARunOnAnotherVolume) {
    CrashAppliance appliance(CrashRun::Full);
    CutOffInACopyOntoAShare(appliance);
    Sandbox &sb = appliance.Box();
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        SandboxResult r = sb.Run(UpdaterOf(kPatchDir));
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    }
    EXPECT_EQ(DirEntries(sb.DumpDevice("md4") + "/usbshare"), Lines{});
    EXPECT_EQ(RecordOf(sb), "");
}

// Control: the next run is on the share again.
TEST(CopyCutOff, WhatItLeftOnAShareGoesWithARunOnTheShare) {
    CrashAppliance appliance(CrashRun::Full);
    CutOffInACopyOntoAShare(appliance);
    Sandbox &sb = appliance.Box();
    SandboxResult r = sb.Run(CrashAppliance::RerunCommand(RerunPackage::Fails));
    EXPECT_EQ(r.ExitCode(), UPDT_ERR_STAGING) << r.Describe();
    r = sb.Run(UpdaterOf(kPatchDir, "-v /volumeUSB1/usbshare"));
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    const Lines share = DirEntries(sb.DumpDevice("md4") + "/usbshare");
    EXPECT_EQ(std::count(share.begin(), share.end(), "KestUpgradePackages.copy"), 0)
        << Joined(share);
}

// ---------------------------------------------------------------- a package emptied part-way

// A package on a plugged-in disk with three add-on packages, staged onto
// /volume1 by the updater's entry in this process; the run succeeds and is
// killed while it removes from the package what it copied, once one add-on
// is gone (killAt: the removal of that many; 0: never). The same package is
// then run again, as the user does who saw no end: the volume must hold the
// package's whole add-on folder.
void RunAgainAfterTheRemovalWasCutOff(int killAt) {
    Again g(true, {{"A.spk", "a\n"}, {"B.spk", "b\n"}, {"C.spk", "c\n"}});
    const Files companions = CompanionsOfPackage(g.a.pkg);
    ASSERT_EQ(companions.count("KestUpgradePackages/C.spk"), 1u) << Describe(companions);
    SandboxResult r = g.a.sb.RunFn([killAt] {
        int removed = 0;
        SyscallWatch watch({SYS_unlinkat}, [&removed, killAt](const seccomp_data &call) {
            const char *name = SyscallSourcePath(call);
            if (name != nullptr && std::string(name).ends_with(".spk") && ++removed == killAt) {
                kill(getpid(), SIGKILL);
            }
            return 0;
        });
        if (!watch.Ok()) {
            return 90;
        }
        std::string self = std::string(CrashAppliance::kDiskPackageDir) + "/updater";
        std::string v = "-v";
        std::string volume = "/volume1";
        char *argv[] = {self.data(), v.data(), volume.data(), nullptr};
        return UPDTMain(3, argv);
    });
    if (killAt > 0) {
        ASSERT_TRUE(r.Signaled()) << r.Describe();
    } else {
        ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
    }
    r = g.Run();
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TREE(CompanionsOfStaged(StagedSetOf(g.a.sb.DumpDevice("md2"))), companions);
}

TEST(PackageEmptiedPartWay, ARunAgainStagesTheWholeAddOnFolder) {
    RunAgainAfterTheRemovalWasCutOff(2);
}

// Control: the removal went through; the run again keeps what the first
// one staged.
TEST(PackageEmptiedPartWay, ARunAgainAfterAWholeRemovalKeepsTheAddOnFolder) {
    RunAgainAfterTheRemovalWasCutOff(0);
}

// ---------------------------------------------------------------- what a user plants on a share

// The share "/volumeUSB1/usbshare", a user's folder, on a disk of its own.
void AddUsersShare(Sandbox &sb) {
    TestDir seed;
    SandboxHostRun({"mkdir", "-p", seed / "usbshare"});
    sb.VolumeImage(64, "/volumeUSB1", "md4", seed.Path());
    Shell(sb, "chown 1000:1000 /volumeUSB1/usbshare");
}

// A user plants something at the set-aside name of a staged file on the
// share that updates stage onto. Two updates onto the share, from two
// copies of the package, both end 0, each with its staged set whole.
void TwoRunsOntoAShareWithAPlantedAside(const std::string &plant) {
    CrashAppliance appliance(CrashRun::Full);
    Sandbox &sb = appliance.Box();
    AddUsersShare(sb);
    Shell(sb, "cp -a /volume1/upd@te /volume1/upd@te-c");
    Shell(sb, plant);
    for (const char *dir : {kPatchDir, CrashAppliance::kCopyDir}) {
        SCOPED_TRACE(dir);
        SandboxResult r = sb.Run(UpdaterOf(dir, "-v /volumeUSB1/usbshare"));
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
        EXPECT_STREQ(BootSetName(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2")))), "new");
        EXPECT_TRUE(StagedVerifies(sb, CrashAppliance::kShare));
    }
}

std::string AsTheUser(const std::string &line) {
    return "setpriv --reuid=1000 --regid=1000 --clear-groups sh -c '" + line + "'";
}

TEST(UsersShare, AFolderAtASetAsideNameBlocksNoLaterRun) {
    TwoRunsOntoAShareWithAPlantedAside(
        AsTheUser("mkdir /volumeUSB1/usbshare/KestUpgradeIndexdb.txz.prev && "
                  "echo notes > /volumeUSB1/usbshare/KestUpgradeIndexdb.txz.prev/notes"));
}

// Control: a FIFO there goes, and blocks nothing.
TEST(UsersShare, AFifoAtASetAsideNameBlocksNoLaterRun) {
    TwoRunsOntoAShareWithAPlantedAside(
        AsTheUser("mkfifo /volumeUSB1/usbshare/KestUpgradeIndexdb.txz.prev"));
}

}  // namespace
