// The undo of an update run that was cut off: what is taken for a mark (and
// what never is), and whole runs of the real static updater on a throw-away
// appliance after a run that was cut off (every process killed at once, or
// the power cut), judged by what the devices and volumes hold afterwards:
// a mark that is not this program's, a package replaced or removed at its
// path, a package on another volume, a run cut off on a share, and the
// first recovery copy on the system partition.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "crash_support.h"
#include "package_builder.h"
#include "syscall_seam.h"
#include "test_support.h"
#include "updater.h"
#include "updater_boot.h"
#include "updater_stages.h"
#include "updater_support.h"
#include "updater_undo.h"

namespace {

using Lines = std::vector<std::string>;

bool AnyLineHas(const Lines &lines, const std::string &text) {
    for (const std::string &l : lines) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- what is taken for a mark

// Something planted at (or instead of) "/volume1/kestb@ckup/.restore".
struct PlantedMark {
    const char *name;
    std::function<void(Sandbox &)> plant;
    int read;          // UPDTBootReadMarkOf: 1 taken, -1 not
    const char *line;  // what the refusal logs, after the mark's path
};

void PrintTo(const PlantedMark &c, std::ostream *os) {
    *os << c.name;
}

constexpr char kDir[] = "/volume1/kestb@ckup";
constexpr char kMark[] = "/volume1/kestb@ckup/.restore";
constexpr char kGoodMark[] =
    "saved zImage\nabsent vendor\nstaged KestUpgrade.tar\npackage /volume1/upd@te\n"
    "package-checksum 12 00000000000000ab\n";

void Chown(Sandbox &sb, const std::string &inside, uid_t uid) {
    ASSERT_EQ(lchown(sb.Path(inside).c_str(), uid, uid), 0) << inside;
}

// A backup holding the kernel's copy and this mark.
std::function<void(Sandbox &)> Marked(std::string text) {
    return [text](Sandbox &sb) {
        sb.Write(std::string(kDir) + "/zImage", "the old kernel\n");
        sb.Write(kMark, text);
    };
}

const PlantedMark kPlanted[] = {
    {"AsWritten", Marked(kGoodMark), 1, ""},
    {"OfARunBeforeTheIdentity", Marked("saved zImage\npackage /volume1/upd@te\n"), 1, ""},
    {"InAUsersDirectory",
     [](Sandbox &sb) {
         Marked(kGoodMark)(sb);
         Chown(sb, kDir, 1000);
     },
     -1, " is not taken for a mark: not a directory of root's own"},
    {"ThroughALinkedDirectory",
     [](Sandbox &sb) {
         sb.Write("/volume1/homes/u/bk/zImage", "a user's kernel\n");
         sb.Write("/volume1/homes/u/bk/.restore", kGoodMark);
         sb.Symlink("homes/u/bk", kDir);
     },
     -1, " is not taken for a mark: a link"},
    {"AFifo",
     [](Sandbox &sb) {
         sb.Mkdir(kDir);
         ASSERT_EQ(mkfifo(sb.Path(kMark).c_str(), 0644), 0);
     },
     -1, " is not taken for a mark: not a regular file of root's own"},
    {"ALink",
     [](Sandbox &sb) {
         Marked(kGoodMark)(sb);
         sb.Remove(kMark);
         sb.Write("/volume1/elsewhere", kGoodMark);
         sb.Symlink("../elsewhere", kMark);
     },
     -1, " is not taken for a mark: a link"},
    {"AUsersFile",
     [](Sandbox &sb) {
         Marked(kGoodMark)(sb);
         Chown(sb, kMark, 1000);
     },
     -1, " is not taken for a mark: not a regular file of root's own"},
    {"LargerThanAMark",
     Marked(std::string(kGoodMark) + std::string(BOOT_MARK_MAX_BYTES, 'x') + "\n"), -1,
     " is not taken for a mark: larger than a file of its kind"},
    {"AGarbledLine", Marked("saved zImage\nsaved\n"), -1,
     " is not taken for a mark: a line that is not one of a mark \"saved\""},
    {"ACutLine", Marked("saved zImage\nabsent ven"), -1,
     " is not taken for a mark: it does not end with a whole line"},
    {"ARowTwice", Marked("saved zImage\nabsent zImage\n"), -1,
     " is not taken for a mark: a line that is not one of a mark \"absent zImage\""},
    {"ARelativePackage", Marked("saved zImage\npackage upd@te\n"), -1,
     " is not taken for a mark: a line that is not one of a mark \"package upd@te\""},
    {"APackageAboveTheVolume", Marked("saved zImage\npackage /volume1/../etc\n"), -1,
     " is not taken for a mark: a line that is not one of a mark \"package /volume1/../etc\""},
    {"AStagedPath", Marked("saved zImage\nstaged ../etc/passwd\n"), -1,
     " is not taken for a mark: a line that is not one of a mark \"staged ../etc/passwd\""},
    {"AHashCut", Marked("saved zImage 12 00ab\n"), -1,
     " is not taken for a mark: a line that is not one of a mark \"saved zImage 12 00ab\""},
    {"TheChecksumOfNoPackage", Marked("saved zImage\npackage-checksum none\n"), -1,
     " is not taken for a mark: it names the checksum file of no package"},
    {"NoImage", Marked("staged KestUpgrade.tar\n"), -1,
     " is not taken for a mark: it marks no image"},
    {"ACopyTheBackupLacks",
     [](Sandbox &sb) {
         Marked(kGoodMark)(sb);
         sb.Remove(std::string(kDir) + "/zImage");
     },
     -1, " does not match the backup: saved zImage"},
    {"ACopyThatIsALink",
     [](Sandbox &sb) {
         Marked(kGoodMark)(sb);
         sb.Remove(std::string(kDir) + "/zImage");
         sb.Write("/volume1/homes/u/zImage", "a user's kernel\n");
         sb.Symlink("../homes/u/zImage", std::string(kDir) + "/zImage");
     },
     -1, " does not match the backup: saved zImage"},
};

class MarkJudgement : public testing::TestWithParam<PlantedMark> {};

TEST_P(MarkJudgement, OnlyWhatThisProgramWroteIsTakenForAMark) {
    const PlantedMark &c = GetParam();
    Sandbox sb;
    c.plant(sb);
    SandboxResult r = sb.RunFn([] {
        UPDTBootMark mark;
        int read = UPDTBootReadMarkOf("/volume1", &mark, true);
        printf("read=%d\n", read);
        if (read == 1) {
            // What was read is what the mark says, word for word.
            printf("text=%s", UPDTBootMarkText(mark).c_str());
        }
        return 0;
    });
    ASSERT_TRUE(r.Exited()) << r.Describe();
    EXPECT_NE(r.out.find("read=" + std::to_string(c.read) + "\n"), std::string::npos)
        << r.Describe();
    Lines lines = SourceLines(r, "updater");
    if (c.read == 1) {
        EXPECT_TRUE(lines.empty()) << Joined(lines);
        EXPECT_NE(r.out.find(std::string("text=") + sb.Read(kMark)), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(lines, Lines{std::string(kMark) + c.line}) << r.Describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkJudgement, testing::ValuesIn(kPlanted), CaseName());

// A pointer to the marked volume that is not one this program wrote names
// nothing; one that names a volume without a mark goes.
TEST(MarkPointer, NamesOnlyAVolumeWithAMark) {
    Sandbox sb;
    sb.Write("/.kest/kestb@ckup.volume", "/volume2\n");
    Marked(kGoodMark)(sb);
    sb.Write("/volumeUSB1/usbshare/kestb@ckup/zImage", "the old kernel\n");
    sb.Write("/volumeUSB1/usbshare/kestb@ckup/.restore", kGoodMark);
    SandboxResult r = sb.RunFn([] {
        auto print = [](const char *what) {
            printf("%s:", what);
            for (const std::string &v : UPDTBootMarkedVolumes()) {
                printf(" %s", v.c_str());
            }
            printf("\n");
        };
        snprintf(gVolume, sizeof(gVolume), "/volume3");
        print("stale");  // the pointer names a volume without a mark
        SandboxWriteFile("/.kest/kestb@ckup.volume", "/volumeUSB1/usbshare\n");
        print("share");
        SandboxWriteFile("/.kest/kestb@ckup.volume", "/volumeUSB1/usbshare\n/volume1\n");
        print("garbled");
        return 0;
    });
    EXPECT_NE(r.out.find("stale: /volume1\n"), std::string::npos) << r.Describe();
    EXPECT_NE(r.out.find("share: /volumeUSB1/usbshare /volume1\n"), std::string::npos)
        << r.Describe();
    EXPECT_NE(r.out.find("garbled: /volume1\n"), std::string::npos) << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"),
              Lines{"/.kest/kestb@ckup.volume is not taken for a pointer: it does not name one "
                    "volume"});
    EXPECT_EQ(sb.Read("/.kest/kestb@ckup.volume"), "/volumeUSB1/usbshare\n/volume1\n");
}

// ---------------------------------------------------------------- whole runs

// A planted mark on the run's volume is never acted on and stops nothing:
// the update runs as it would without it, and what it names stays where it
// was.
struct PlantedRun {
    const char *name;
    std::function<void(UpdateAppliance &)> plant;  // on the volume's seed, before Build
    const char *logged;                            // the refusal, after the mark's path
};

void PrintTo(const PlantedRun &c, std::ostream *os) {
    *os << c.name;
}

constexpr uid_t kUser = 1000;

void HostChown(const std::string &path, uid_t uid) {
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

const PlantedRun kPlantedRuns[] = {
    // A user's folder of that name, with a "vendor" of theirs the mark says
    // is saved, and a package that brings no vendor image.
    {"AUsersBackupDirectory",
     [](UpdateAppliance &a) {
         a.spec.leaveOut = {"vender"};
         SandboxWriteFile(a.volumeSeed + "/kestb@ckup/.restore", "saved vendor\n");
         SandboxWriteFile(a.volumeSeed + "/kestb@ckup/vendor", "a user's vendor image\n");
         for (const char *p : {"", "/.restore", "/vendor"}) {
             HostChown(a.volumeSeed + "/kestb@ckup" + p, kUser);
         }
     },
     " is not taken for a mark: not a directory of root's own"},
    {"AFifoAtTheMark",
     [](UpdateAppliance &a) {
         SandboxHostRun({"mkdir", "-p", a.volumeSeed + "/kestb@ckup"});
         ASSERT_EQ(mkfifo((a.volumeSeed + "/kestb@ckup/.restore").c_str(), 0644), 0);
     },
     " is not taken for a mark: not a regular file of root's own"},
    // A linked backup whose mark names a user's folder as the package: an
    // earlier update's staged index must not go there.
    {"ALinkedBackupNamingAUsersFolder",
     [](UpdateAppliance &a) {
         const std::string user = a.volumeSeed + "/homes/u";
         SandboxWriteFile(user + "/bk/.restore", "saved zImage\npackage /volume1/homes/u\n");
         SandboxWriteFile(user + "/bk/zImage", "a user's kernel\n");
         SandboxWriteFile(a.volumeSeed + "/KestUpgradeIndexdb.txz", "an earlier index\n");
         SandboxHostRun({"chown", "-R", "1000:1000", user});
         ASSERT_EQ(symlink("homes/u/bk", (a.volumeSeed + "/kestb@ckup").c_str()), 0);
     },
     " is not taken for a mark: a link"},
    {"AGarbledMark",
     [](UpdateAppliance &a) {
         SandboxWriteFile(a.volumeSeed + "/kestb@ckup/.restore", "saved zImage\nsaved rd.gz x\n");
         SandboxWriteFile(a.volumeSeed + "/kestb@ckup/zImage", "an old kernel\n");
     },
     " is not taken for a mark: a line that is not one of a mark \"saved rd.gz x\""},
};

class UpdateRunWithAPlantedMark : public testing::TestWithParam<PlantedRun> {};

TEST_P(UpdateRunWithAPlantedMark, IsNeverActedOnAndStopsNothing) {
    const PlantedRun &c = GetParam();
    UpdateAppliance a;
    c.plant(a);
    a.Build();
    const Files user = ReadTree(a.volumeSeed + "/homes");
    SandboxResult r = a.sb.Run({UpdateAppliance::kSelf}, std::chrono::seconds(90));
    ASSERT_FALSE(r.timedOut) << r.Describe();
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    Lines lines = SourceLines(r, "updater");
    EXPECT_TRUE(InOrder(lines, {std::string(kMark) + c.logged, "==== Start flash update ===="}))
        << Joined(lines);
    EXPECT_FALSE(AnyLineHas(lines, "Restoring [")) << Joined(lines);
    Files want = a.before2;
    for (const char *image : {"zImage", "rd.gz", "grub_cksum.kest"}) {
        want[image] = a.PkgFile(image);
    }
    want["checksum.kest"] = ChecksumLinesOf(a.pkg, "zImage") + ChecksumLinesOf(a.pkg, "rd.gz");
    if (a.spec.leaveOut.count("vender") == 0) {
        want["vendor"] = a.PkgFile("vender");
        want["checksum.kest"] += Renamed(ChecksumLinesOf(a.pkg, "vender"), "vender", "vendor");
    }
    want["checksum.kest"] += ChecksumLinesOf(a.pkg, "grub_cksum.kest");
    EXPECT_TREE(a.Second(), want);
    a.Volume();
    EXPECT_TREE(ReadTree(a.volume + "/homes"), user);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateRunWithAPlantedMark, testing::ValuesIn(kPlantedRuns),
                         CaseName());

// ---------------------------------------------------------------- after a cut-off run

// The command line of the real updater run from the package in dir, with
// more arguments.
std::vector<std::string> UpdaterOf(const std::string &dir, const std::string &args = "") {
    return {"/bin/bash", "-c",
            "exec -a " + dir + "/updater " + CrashAppliance::kUpdater + (args.empty() ? "" : " ") +
                args};
}

// A shell line run on the appliance between two runs.
void Shell(Sandbox &sb, const std::string &line) {
    SandboxResult r = sb.Run({"/bin/sh", "-c", line});
    ASSERT_EQ(r.ExitCode(), 0) << line << "\n" << r.Describe();
}

// Cuts off the next run at the start whose record begins with match.
void CutAt(Sandbox &sb, const std::string &match, bool after, bool power = false) {
    Sandbox::CrashPoint point;
    point.match = match;
    point.after = after;
    point.power = power;
    sb.ArmCrash(point);
}

// The run is cut off where armed; then the appliance reboots.
void RunCutOff(Sandbox &sb, const std::vector<std::string> &command) {
    SandboxResult r = sb.Run(command);
    ASSERT_TRUE(r.Signaled()) << r.Describe();
    ASSERT_NE(sb.CrashStruck(), "") << r.Describe();
    sb.ClearTmp();
    sb.Write("/tmp/.not.dualhead", "");
}

// The second boot partition of an appliance before any update.
Files OriginalPartition() {
    TestDir dir;
    MakeBootPartition(dir / "p", {});
    return ReadTree(dir / "p");
}

bool StagedVerifies(Sandbox &sb, const char *volume) {
    SandboxResult v = sb.RunFn([volume] { return KESTChecksumVerify(volume) == 0 ? 0 : 1; });
    return v.ExitCode() == 0;
}

// A package replaced at its path (as the update interface unpacks the next
// one there) after the run that moved entries out of it was cut off: those
// entries are removed, never moved into the other package, and that
// package's run stages only what it brings.
struct ReplacedCase {
    const char *name;
    const char *cut;       // the move after which the run is cut off
    const char *lacks;     // what the replacing package lacks
    const char *stagedAs;  // the staged name it would have had
};

void PrintTo(const ReplacedCase &c, std::ostream *os) {
    *os << c.name;
}

class UpdateRunAfterACutOffReplaced : public testing::TestWithParam<ReplacedCase> {};

TEST_P(UpdateRunAfterACutOffReplaced, StagesOnlyWhatTheNewPackageBrings) {
    const ReplacedCase &c = GetParam();
    CrashAppliance appliance(CrashRun::Move);
    Sandbox &sb = appliance.Box();
    TestDir host;
    PackageSpec spec;
    spec.version.build = 26100;
    spec.leaveOut = {c.lacks};
    MakeSmallPackage(host, host / "pkg", spec);
    sb.Bind(host / "pkg", "/.sandbox/next");
    CutAt(sb, c.cut, true);
    RunCutOff(sb, CrashAppliance::RerunCommand(RerunPackage::Succeeds));
    Shell(sb, "rm -rf /volume1/upd@te && cp -a /.sandbox/next /volume1/upd@te");
    SandboxResult r = sb.Run(UpdaterOf(UpdateAppliance::kPatchDir));
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(InOrder(
        SourceLines(r, "updater"),
        {"/volume1/upd@te no longer holds the package of the update that was cut off",
         std::string("remove /volume1/") + c.stagedAs + ", staged by an update that was cut off",
         BootCutOffPutBack}))
        << r.Describe();
    EXPECT_TREE(ReadTree(sb.DumpDevice("kestboot2")),
                InstalledImages(OriginalPartition(), host / "pkg"));
    const std::string volume = sb.DumpDevice("md2");
    std::vector<std::string> entries = DirEntries(volume);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), c.stagedAs), 0) << Joined(entries);
    entries = DirEntries(volume + "/upd@te");
    EXPECT_EQ(std::count(entries.begin(), entries.end(), c.lacks), 0) << Joined(entries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRunAfterACutOffReplaced,
    testing::Values(ReplacedCase{"TheArchive", "mv -f /volume1/upd@te/hda1.tgz", "hda1.tgz",
                                 StagedRootTarGz},
                    ReplacedCase{"TheImageArchive", "mv -f /volume1/upd@te/kesthdpack_img.txz",
                                 "kesthdpack_img.txz", "KestUpgradeKesthdpackImg.txz"}),
    CaseName());

// The package of a cut-off run removed, a copy of it run from another
// folder: its entries are removed and the copy stages its own; nothing
// blocks the update.
TEST(UpdateRunAfterACutOff, ARemovedPackageBlocksNothing) {
    CrashAppliance appliance(CrashRun::Move);
    Sandbox &sb = appliance.Box();
    Shell(sb, "cp -a /volume1/upd@te /volume1/upd@te-c");
    CutAt(sb, "mv -f /volume1/upd@te/hda1.tgz", true);
    RunCutOff(sb, CrashAppliance::RerunCommand(RerunPackage::Succeeds));
    Shell(sb, "rm -rf /volume1/upd@te");
    SandboxResult r = sb.Run(UpdaterOf("/volume1/upd@te-c"));
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(
        InOrder(SourceLines(r, "updater"),
                {"/volume1/upd@te no longer holds the package of the update that was cut off",
                 BootCutOffPutBack, "Move hda1.tgz to KestUpgrade.tar.gz"}))
        << r.Describe();
    EXPECT_EQ(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2"))), BootSet::New);
    EXPECT_TRUE(StagedVerifies(sb, "/volume1"));
    Files backup = ReadFiles(sb.DumpDevice("md2") + "/kestb@ckup");
    EXPECT_EQ(backup.count(BootRestoreMark), 0u);
}

// The package on another volume than the one the run stages on: the undo
// moves the archive back there, and the package's volume holds it on the
// device before the mark goes: a power cut right after the undo finds the
// package whole.
TEST(UpdateRunAfterACutOff, WhatGoesBackToAnotherVolumeIsOnItsDeviceFirst) {
    CrashAppliance appliance(CrashRun::Move, false, true);
    Sandbox &sb = appliance.Box();
    sb.VolumeImage(24, "/volume2", "md3");
    Shell(sb, "cp -a /volume1/upd@te /volume2/upd@te && rm -rf /volume1/upd@te");
    const Files package = ReadFiles(sb.DumpDevice("md3") + "/upd@te");
    // Cut off once the archive stands on /volume1 alone.
    CutAt(sb, "cksum -o 3 KestUpgrade.tar.gz", false);
    RunCutOff(sb, UpdaterOf("/volume2/upd@te"));
    ASSERT_EQ(ReadFiles(sb.DumpDevice("md3") + "/upd@te").count(PatchRootArchive), 0u);
    // The undo done, the backup of the rerun about to be made: the power goes.
    CutAt(sb, "rm -rf /volume1/kestb@ckup", false, true);
    SandboxResult r = sb.Run(UpdaterOf("/volume2/upd@te"));
    ASSERT_TRUE(sb.PowerWasCut()) << r.Describe();
    EXPECT_TRUE(InOrder(SourceLines(r, "updater"),
                        {"move /volume1/KestUpgrade.tar.gz back to /volume2/upd@te/hda1.tgz, moved "
                         "there by a stage that was cut off",
                         BootCutOffPutBack}))
        << r.Describe();
    EXPECT_FILES(ReadFiles(sb.DumpDevice("md3") + "/upd@te"), package);
    Files volume = ReadFiles(sb.DumpDevice("md2"));
    EXPECT_EQ(volume.count(StagedRootTarGz), 0u) << Summary(volume);
}

// A user's package on another volume than the one the run staged on, the
// run cut off once the archive stood on that volume alone, and its set-id
// bit set there (a user's disk brings what it likes). While the next run
// copies the archive back into the package, the user takes away what the
// copy is being made in and plants, at that name, a link to a file of
// root's own. The archive goes back whole under its name, a file of the
// owner it had without the set-id bit, and the file the link names stays
// as it was.
TEST(UpdateRunAfterACutOff, WhatGoesBackIntoAUsersPackageFollowsNoLinkPlantedThere) {
    CrashAppliance appliance(CrashRun::Move);
    Sandbox &sb = appliance.Box();
    sb.VolumeImage(24, "/volume2", "md3");
    Shell(sb,
          "cp -a /volume1/upd@te /volume2/upd@te && rm -rf /volume1/upd@te && "
          "chown -R 1000:1000 /volume2/upd@te && echo root only > /volume1/secret && "
          "chmod 600 /volume1/secret");
    const Files package = ReadFiles(sb.DumpDevice("md3") + "/upd@te");
    CutAt(sb, "cksum -o 3 KestUpgrade.tar.gz", false);
    RunCutOff(sb, UpdaterOf("/volume2/upd@te"));
    Shell(sb, "chmod 6755 /volume1/KestUpgrade.tar.gz");
    const std::vector<std::string> failing = UpdaterOf(CrashAppliance::kFailingDir, "-x");
    SandboxResult r = sb.RunFn([&failing] {
        constexpr char kOwn[] = "/volume2/upd@te/hda1.tgz.copy";
        bool planted = false;
        FirstReadHold hold("/volume1/KestUpgrade.tar.gz", [&] {
            planted = AsUser(kUser, [&] {
                (void)!rename(kOwn, "/volume2/upd@te/taken");
                return symlink("/volume1/secret", kOwn) == 0;
            });
        });
        if (!hold.Ok()) {
            return 90;
        }
        int status = RunAndWait(failing);
        printf("holds=%d planted=%d\n", hold.Holds(), planted ? 1 : 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 91;
    });
    EXPECT_EQ(r.ExitCode(), UPDT_ERR_STAGING) << r.Describe();
    ASSERT_NE(r.out.find("planted=1"), std::string::npos) << r.Describe();
    EXPECT_TRUE(InOrder(SourceLines(r, "updater"),
                        {"move /volume1/KestUpgrade.tar.gz back to /volume2/upd@te/hda1.tgz, moved "
                         "there by a stage that was cut off",
                         BootCutOffPutBack}))
        << r.Describe();
    const std::string pkg = sb.DumpDevice("md3") + "/upd@te";
    EXPECT_FILES(ReadFiles(pkg), package);
    struct stat st = {};
    ASSERT_EQ(lstat((pkg + "/hda1.tgz").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_uid, kUser);
    const std::string volume = sb.DumpDevice("md2");
    EXPECT_EQ(SandboxReadFile(volume + "/secret"), "root only\n");
    Files staged = ReadFiles(volume);
    EXPECT_EQ(staged.count(StagedRootTarGz), 0u) << Summary(staged);
}

// A run whose stage fails after it moved the archive out of the package,
// and which cannot move it back (the package's folder made immutable in
// the meantime): the rollback removes nothing of it, and the backup and
// its mark stay, so that the package does not lose its archive while the
// run ends with its code. Once the folder takes changes again, the next
// run moves the archive back first, with no set-id bit, and goes on.
TEST(UpdateRunAfterAFailedStage, WhatCouldNotGoBackIntoThePackageStays) {
    UpdateAppliance a;
    // Beyond what the volume has room for beside the margin: moved.
    a.volumeMiB = 24;
    a.spec.version.extractsize = 15360;
    a.Build();
    TestDir scripts;
    // The archive's line fails, once, after the package's folder was made
    // immutable; every other sum is the appliance's.
    a.sb.StandIn("cksum", "/.sandbox/appliance-cksum");
    a.sb.Bind(scripts.Write("cksum",
                            "#!/bin/sh\n"
                            "if [ \"$3\" = KestUpgrade.tar.gz ] && [ ! -e /.failed-once ]; then\n"
                            "  touch /.failed-once\n"
                            "  chattr +i /volume1/upd@te || exit 2\n"
                            "  exit 1\n"
                            "fi\n"
                            "exec /.sandbox/appliance-cksum \"$@\"\n",
                            0755),
              "/usr/bin/cksum");
    const std::string archive = a.PkgFile(PatchRootArchive);
    SandboxResult r = a.Updater();
    EXPECT_EQ(r.ExitCode(), UPDT_ERR_STAGING) << r.Describe();
    EXPECT_TRUE(InOrder(
        SourceLines(r, "updater"),
        {"keep what /volume1/upd@te lacks on /volume1: it could not go back",
         "keep /volume1/KestUpgrade.tar.gz: /volume1/upd@te lacks it, and it is the only copy",
         "keep /volume1/kestb@ckup: /volume1/upd@te lacks what the stage could not move back"}))
        << r.Describe();
    Files volume = a.Volume();
    ASSERT_EQ(volume.count(StagedRootTarGz), 1u) << Summary(volume);
    EXPECT_EQ(volume[StagedRootTarGz], archive);
    EXPECT_EQ(ReadFiles(a.volume + "/kestb@ckup").count(BootRestoreMark), 1u);
    EXPECT_TREE(a.Second(), a.before2);

    Shell(a.sb, "chattr -i /volume1/upd@te && chmod 4755 /volume1/KestUpgrade.tar.gz");
    a.sb.ClearTmp();
    a.sb.Write("/tmp/.not.dualhead", "");
    r = a.Updater();
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(InOrder(SourceLines(r, "updater"),
                        {"move /volume1/KestUpgrade.tar.gz back to /volume1/upd@te/hda1.tgz, moved "
                         "there by a stage that was cut off",
                         BootCutOffPutBack, "Move hda1.tgz to KestUpgrade.tar.gz"}))
        << r.Describe();
    volume = a.Volume();
    EXPECT_EQ(volume[StagedRootTarGz], archive);
    EXPECT_TRUE(StagedVerifies(a.sb, "/volume1"));
    struct stat st = {};
    ASSERT_EQ(lstat((a.volume + "/" + StagedRootTarGz).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << std::oct << st.st_mode;
}

// What stands at a staged name after a cut-off run and is not of the kind
// the stage put there (a link a user made, a FIFO) is no part of the
// package: the undo removes it and never moves it into the package, whose
// archive it would pass for.
struct NotStagedKind {
    const char *name;
    std::function<void(const std::string &)> plant;  // at the staged archive's path, inside
};

void PrintTo(const NotStagedKind &c, std::ostream *os) {
    *os << c.name;
}

class StageUndoOfAnotherKind : public testing::TestWithParam<NotStagedKind> {};

TEST_P(StageUndoOfAnotherKind, IsRemovedNeverMovedIntoThePackage) {
    const NotStagedKind &c = GetParam();
    Sandbox sb;
    sb.Write("/etc/victim", "root's own\n", 0600);
    sb.Write("/volume1/upd@te/checksum.kest", "a package's lines\n");
    SandboxResult r = sb.RunFn([&c] {
        snprintf(gVolume, sizeof(gVolume), "/volume1");
        c.plant(std::string("/volume1/") + StagedRootTarGz);
        return UPDTStageUndo({}, "/volume1/upd@te", true) ? 0 : 1;
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"),
              Lines{"remove /volume1/KestUpgrade.tar.gz, staged by an update that was cut off"});
    EXPECT_EQ(DirEntries(sb.Path("/volume1/upd@te")), Lines{"checksum.kest"});
    EXPECT_FALSE(sb.Exists(std::string("/volume1/") + StagedRootTarGz));
    EXPECT_EQ(sb.Read("/etc/victim"), "root's own\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StageUndoOfAnotherKind,
    testing::Values(
        NotStagedKind{"ALink",
                      [](const std::string &path) { (void)!symlink("/etc/victim", path.c_str()); }},
        NotStagedKind{"AFifo", [](const std::string &path) { mkfifo(path.c_str(), 0644); }},
        NotStagedKind{"AFolder", [](const std::string &path) { mkdir(path.c_str(), 0755); }}),
    CaseName());

// A FIFO at the staged checksum file and at its set-aside name, as a user
// leaves them on a share: a run never blocks at them, and stages as usual.
TEST(UpdateRunWithAFifo, AtTheStagedChecksumFileBlocksNothing) {
    UpdateAppliance a;
    a.Build();
    Shell(a.sb, "mkfifo /volume1/checksum.kest /volume1/checksum.kest.prev");
    SandboxResult r = a.sb.Run({UpdateAppliance::kSelf}, std::chrono::seconds(90));
    ASSERT_FALSE(r.timedOut) << r.Describe();
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(StagedVerifies(a.sb, "/volume1"));
    const Lines entries = a.VolumeEntries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "checksum.kest.prev"), 0)
        << Joined(entries);
}

// A run cut off on a share is found by a run on any volume: a failing run
// on /volume1 puts back the images the cut-off run replaced, so that it
// ends with the old set, and the share keeps nothing of that run, its
// backup included where the run was cut off before it marked it.
struct ShareCase {
    const char *name;
    const char *cut;      // the start after which the run is cut off
    BootSet afterCut;     // the second boot partition then
    const char *undoLog;  // the line that tells what the rerun undid
};

void PrintTo(const ShareCase &c, std::ostream *os) {
    *os << c.name;
}

class UpdateRunAfterACutOffOnAShare : public testing::TestWithParam<ShareCase> {};

// The share "/volumeUSB1/usbshare" on a device of its own, "md4".
void AddShare(Sandbox &sb) {
    TestDir seed;
    SandboxHostRun({"mkdir", "-p", seed / "usbshare"});
    sb.VolumeImage(64, "/volumeUSB1", "md4", seed.Path());
}

TEST_P(UpdateRunAfterACutOffOnAShare, IsUndoneByARunOnAnyVolume) {
    const ShareCase &c = GetParam();
    CrashAppliance appliance(CrashRun::Full);
    Sandbox &sb = appliance.Box();
    AddShare(sb);
    CutAt(sb, c.cut, true);
    RunCutOff(sb, UpdaterOf(UpdateAppliance::kPatchDir, "-v /volumeUSB1/usbshare"));
    ASSERT_EQ(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2"))), c.afterCut);
    SandboxResult r = sb.Run(CrashAppliance::RerunCommand(RerunPackage::Fails));
    EXPECT_EQ(r.ExitCode(), UPDT_ERR_STAGING) << r.Describe();
    EXPECT_TRUE(InOrder(SourceLines(r, "updater"), {c.undoLog, "Restoring [zImage]"}))
        << r.Describe();
    EXPECT_EQ(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2"))), BootSet::Old);
    EXPECT_EQ(DirEntries(sb.DumpDevice("md4") + "/usbshare"), Lines{});
    EXPECT_FALSE(sb.Exists("/.kest/kestb@ckup.volume"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRunAfterACutOffOnAShare,
    testing::Values(ShareCase{"AfterAnImage", "cp -f zImage /tmp/bootmnt/zImage", BootSet::Mixed,
                              BootCutOffPutBack},
                    ShareCase{"WhileItsBackupIsMade",
                              "cp -f /tmp/bootmnt/rd.gz /volumeUSB1/usbshare", BootSet::Old,
                              "remove /volumeUSB1/usbshare/kestb@ckup, a backup without a mark"}),
    CaseName());

// A run on a share that was done, the power cut once its backup was
// removed but before that reached the device: the backup is back after the
// boot, without a mark, and the next run, on /volume1, removes it; the
// share keeps the staged set.
TEST(UpdateRunAfterACutOffOnAShare, ABackupWhoseRemovalWasLostGoesWithTheNextRun) {
    CrashAppliance appliance(CrashRun::Full, false, true);
    Sandbox &sb = appliance.Box();
    AddShare(sb);
    // The second removal: the first makes the backup afresh.
    Sandbox::CrashPoint point;
    point.match = "rm -rf /volumeUSB1/usbshare/kestb@ckup";
    point.nth = 2;
    point.after = true;
    point.power = true;
    sb.ArmCrash(point);
    SandboxResult r = sb.Run(UpdaterOf(UpdateAppliance::kPatchDir, "-v /volumeUSB1/usbshare"));
    ASSERT_TRUE(AnyLineHas(SourceLines(r, "updater"), "The update has been completed"))
        << r.Describe();
    ASSERT_TRUE(sb.PowerWasCut()) << r.Describe();
    Lines share = DirEntries(sb.DumpDevice("md4") + "/usbshare");
    ASSERT_EQ(std::count(share.begin(), share.end(), "kestb@ckup"), 1) << Joined(share);
    r = sb.Run(CrashAppliance::RerunCommand(RerunPackage::Succeeds));
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(AnyLineHas(SourceLines(r, "updater"),
                           "remove /volumeUSB1/usbshare/kestb@ckup, a backup without a mark"))
        << r.Describe();
    share = DirEntries(sb.DumpDevice("md4") + "/usbshare");
    EXPECT_EQ(std::count(share.begin(), share.end(), "kestb@ckup"), 0) << Joined(share);
    EXPECT_EQ(std::count(share.begin(), share.end(), StagedRootTar), 1) << Joined(share);
    EXPECT_FALSE(sb.Exists("/.kest/kestb@ckup.volume"));
}

// The first recovery copy on the system partition (none stood there) is
// on the device once the run reports it in place: a power cut right then
// leaves it at its name, whole.
TEST(UpdateRun, TheFirstRecoveryCopyIsOnTheDeviceOnceInPlace) {
    CrashAppliance appliance(CrashRun::Full, false, true);
    Sandbox &sb = appliance.Box();
    CutAt(sb, "umount -R /tmpRoot", true, true);
    SandboxResult r = sb.Run(appliance.FirstCommand());
    ASSERT_TRUE(sb.PowerWasCut()) << r.Describe();
    ASSERT_TRUE(AnyLineHas(SourceLines(r, "updater"),
                           "successfully backup image for System Migration in path "
                           "(/tmpRoot/.kest/patch)."))
        << r.Describe();
    const std::string system = sb.DumpDevice("md0");
    EXPECT_EQ(DirEntries(system + "/.kest"), Lines{"patch"});
    SandboxResult v =
        sb.RunFn([] { return UPDTCheckRecoverPatch(CrashAppliance::kRootFs) == 0 ? 0 : 1; });
    EXPECT_EQ(v.ExitCode(), 0) << v.Describe();
}

}  // namespace
