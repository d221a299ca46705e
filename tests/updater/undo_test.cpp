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
#include "cutoff_support.h"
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

// ---------------------------------------------------------------- what is taken for a record

// Something planted at (or instead of) "/.kest/kestb@ckup.record".
struct PlantedRecord {
    const char *name;
    std::function<void(Sandbox &)> plant;
    int read;                  // UPDTReadRecord: 1 taken, -1 not
    std::string line;          // what the refusal logs (its start), after the record's path
    std::string written = "";  // what a record taken is written back as, where not as it was
};

void PrintTo(const PlantedRecord &c, std::ostream *os) {
    *os << c.name;
}

constexpr char kRecord[] = "/.kest/kestb@ckup.record";
const std::string kSum = "12 " + std::string(64, 'a');
const std::string kGoodRecord =
    "format 2\nrun /volumeUSB1/usbshare\nvolume-fs ef53 1a2b 1024\nsaved zImage " + kSum +
    "\ninstalls zImage " + kSum +
    "\nabsent vendor\nstaged KestUpgrade.tar\n"
    "package /volume1/upd@te\npackage-fs ef53 3c 2048\n"
    "package-checksum none\nrun /volume1\nvolume-fs ef53 3c 2048\n";
// As the format before wrote it: no format line, and what the stage took
// from the package named ("has") after it.
const std::string kEarlierRecord =
    "run /volume1\nvolume-fs ef53 3c 2048\nsaved zImage " + kSum +
    "\npackage /volume2/upd@te\npackage-fs ef53 4d 2048\npackage-checksum none\n"
    "has hda1.tgz\nhas packages\n";
const std::string kRun = "run /volume1\nvolume-fs ef53 3c 2048\n";

void Chown(Sandbox &sb, const std::string &inside, uid_t uid) {
    ASSERT_EQ(lchown(sb.Path(inside).c_str(), uid, uid), 0) << inside;
}

std::function<void(Sandbox &)> Recorded(std::string text) {
    return [text](Sandbox &sb) { sb.Write(kRecord, text); };
}

const PlantedRecord kPlanted[] = {
    {"AsWritten", Recorded(kGoodRecord), 1, ""},
    {"OfTheFormatBefore", Recorded(kEarlierRecord), 1, "",
     "format 2\nrun /volume1\nvolume-fs ef53 3c 2048\nsaved zImage " + kSum +
         "\npackage /volume2/upd@te\npackage-fs ef53 4d 2048\npackage-checksum none\n"
         "moved-across\n"},
    {"OfAFormatToCome", Recorded("format 3\n" + kRun), -1,
     " is not taken for a record: a format this program does not know \"format 3\""},
    {"OfTheFormatBeforeWithEntriesHeld",
     Recorded(kRun + "absent zImage\npackage /volume2/upd@te\npackage-fs 1 2 3\n"
                     "package-checksum none\nhas packages\nheld KestUpgrade.tar.gz\n"),
     -1,
     " is not taken for a record: a run that holds entries for a package that was away \"held "
     "KestUpgrade.tar.gz\""},
    {"AnEntryOfThePackageInThisFormat",
     Recorded("format 2\n" + kRun +
              "absent zImage\npackage /volume2/upd@te\npackage-fs 1 2 3\n"
              "package-checksum none\nhas packages\n"),
     -1, " is not taken for a record: a line that is not one of a record \"has packages\""},
    {"InAUsersDirectory",
     [](Sandbox &sb) {
         Recorded(kGoodRecord)(sb);
         Chown(sb, "/.kest", 1000);
     },
     -1, " is not taken for a record: not a directory of root's own"},
    {"AFifo",
     [](Sandbox &sb) {
         sb.Mkdir("/.kest");
         ASSERT_EQ(mkfifo(sb.Path(kRecord).c_str(), 0644), 0);
     },
     -1, " is not taken for a record: not a regular file of root's own"},
    {"ALink",
     [](Sandbox &sb) {
         sb.Write("/volume1/elsewhere", kGoodRecord);
         sb.Mkdir("/.kest");
         sb.Symlink("/volume1/elsewhere", kRecord);
     },
     -1, " is not taken for a record: a link"},
    {"AUsersFile",
     [](Sandbox &sb) {
         Recorded(kGoodRecord)(sb);
         Chown(sb, kRecord, 1000);
     },
     -1, " is not taken for a record: not a regular file of root's own"},
    {"LargerThanARecord",
     Recorded(kGoodRecord + "staged " + std::string(RECORD_MAX_BYTES, 'x') + "\n"), -1,
     " is not taken for a record: larger than a file of its kind"},
    {"AGarbledLine", Recorded(kRun + "saved zImage\n"), -1,
     " is not taken for a record: a line that is not one of a record \"saved zImage\""},
    {"ACutLine", Recorded(kRun + "absent ven"), -1,
     " is not taken for a record: it does not end with a whole line"},
    {"ARowTwice", Recorded(kRun + "absent zImage\nabsent zImage\n"), -1,
     " is not taken for a record: a line that is not one of a record \"absent zImage\""},
    {"AVolumeWithATrailingSlash", Recorded("run /volumeUSB1/usbshare/\nvolume-fs 1 2 3\n"), -1,
     " is not taken for a record: a line that is not one of a record \"run "
     "/volumeUSB1/usbshare/\""},
    {"APackageAboveTheVolume",
     Recorded(kRun + "absent zImage\npackage /volume1/../etc\npackage-fs 1 2 3\n"
                     "package-checksum none\n"),
     -1,
     " is not taken for a record: a line that is not one of a record \"package "
     "/volume1/../etc\""},
    {"AStagedPath", Recorded(kRun + "absent zImage\nstaged ../etc/passwd\n"), -1,
     " is not taken for a record: a line that is not one of a record \"staged ../etc/passwd\""},
    {"AHashCut", Recorded(kRun + "saved zImage 12 00ab\n"), -1,
     " is not taken for a record: a line that is not one of a record \"saved zImage 12 00ab\""},
    {"AHashInCapitals", Recorded(kRun + "saved zImage 12 " + std::string(64, 'A') + "\n"), -1,
     " is not taken for a record: a line that is not one of a record \"saved zImage 12 AAAA"},
    {"AnImageAfterItsStagedSet", Recorded(kRun + "staged KestUpgrade.tar\nabsent zImage\n"), -1,
     " is not taken for a record: a line that is not one of a record \"absent zImage\""},
    {"APackageWithoutItsIdentity", Recorded(kRun + "absent zImage\npackage /volume1/upd@te\n"), -1,
     " is not taken for a record: a run that is not whole"},
    {"AHeldEntryOfNoPackage", Recorded(kRun + "held KestUpgrade.tar.gz\n"), -1,
     " is not taken for a record: a line that is not one of a record \"held "
     "KestUpgrade.tar.gz\""},
    {"AnEntryOfThePackageOfNoPackage", Recorded(kRun + "absent zImage\nhas packages\n"), -1,
     " is not taken for a record: a line that is not one of a record \"has packages\""},
    {"ALineBeforeAnyRun", Recorded("absent zImage\n" + kRun), -1,
     " is not taken for a record: a line that is not one of a record \"absent zImage\""},
};

class RecordJudgement : public testing::TestWithParam<PlantedRecord> {};

TEST_P(RecordJudgement, OnlyWhatThisProgramWroteIsTakenForARecord) {
    const PlantedRecord &c = GetParam();
    Sandbox sb;
    c.plant(sb);
    SandboxResult r = sb.RunFn([] {
        UPDTRecord record;
        int read = UPDTReadRecord(&record);
        printf("read=%d\n", read);
        if (read == 1) {
            // What was read is what the record says, word for word.
            printf("text=%s", UPDTRecordText(record).c_str());
        }
        return 0;
    });
    ASSERT_TRUE(r.Exited()) << r.Describe();
    EXPECT_NE(r.out.find("read=" + std::to_string(c.read) + "\n"), std::string::npos)
        << r.Describe();
    Lines lines = SourceLines(r, "updater");
    if (c.read == 1) {
        EXPECT_TRUE(lines.empty()) << Joined(lines);
        const std::string written = c.written.empty() ? sb.Read(kRecord) : c.written;
        EXPECT_NE(r.out.find("text=" + written), std::string::npos) << r.out;
    } else {
        ASSERT_EQ(lines.size(), 1u) << r.Describe();
        EXPECT_EQ(lines[0].rfind(std::string(kRecord) + c.line, 0), 0u) << r.Describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordJudgement, testing::ValuesIn(kPlanted), CaseName());

// The record is written whole through a name of its own and read back as
// written; without runs it is gone.
TEST(Record, IsWrittenWholeAndGoesWithItsLastRun) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        UPDTRecord record;
        if (!UPDTParseRecord(kGoodRecord, &record) || !UPDTWriteRecord(record)) {
            return 1;
        }
        UPDTRecord back;
        if (UPDTReadRecord(&back) != 1 || UPDTRecordText(back) != kGoodRecord) {
            return 2;
        }
        return UPDTWriteRecord(UPDTRecord{}) && UPDTReadRecord(&back) == 0 ? 0 : 3;
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(DirEntries(sb.Path("/.kest")), Lines{});
}

// A volume is one normal path however it is named.
TEST(Record, AVolumeIsOneNormalPath) {
    for (const char *named :
         {"/volumeUSB1/usbshare", "/volumeUSB1/usbshare/", "//volumeUSB1//usbshare//"}) {
        std::string normal;
        EXPECT_TRUE(UPDTNormalVolumePath(named, 31, &normal)) << named;
        EXPECT_EQ(normal, "/volumeUSB1/usbshare") << named;
    }
    std::string normal;
    EXPECT_FALSE(UPDTNormalVolumePath("/volume1/../etc", 31, &normal));
    EXPECT_FALSE(UPDTNormalVolumePath("volume1", 31, &normal));
}

// ---------------------------------------------------------------- whole runs

constexpr uid_t kUser = 1000;

void HostChown(const std::string &path, uid_t uid) {
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

// A backup forged on a user's disk at "/volumeUSB1" (files of root's own,
// as any disk formatted on its owner's machine has), or on the run's own
// volume, with a mark of the earlier form: nothing found on a volume is an
// instruction. The update runs as it would without it and ends with the
// package's images; the disk keeps what it holds.
struct ForgedRun {
    const char *name;
    std::function<void(UpdateAppliance &, const std::string &)> plant;  // seeds: volume1, disk
};

void PrintTo(const ForgedRun &c, std::ostream *os) {
    *os << c.name;
}

const ForgedRun kForgedRuns[] = {
    // The disk's own "vendor", a mark that says it is saved, a package that
    // brings no vendor image, and a notes file beside them.
    {"ADisksVendor",
     [](UpdateAppliance &a, const std::string &disk) {
         a.spec.leaveOut = {"vender"};
         SandboxWriteFile(disk + "/kestb@ckup/.restore", "saved vendor\n");
         SandboxWriteFile(disk + "/kestb@ckup/vendor", "a user's vendor image\n");
         SandboxWriteFile(disk + "/kestb@ckup/notes", "a user's notes\n");
     }},
    // A mark naming "/etc" as the package, and a set-uid program to move
    // "back" there.
    {"APackageInEtc",
     [](UpdateAppliance &, const std::string &disk) {
         SandboxWriteFile(disk + "/kestb@ckup/.restore", "absent updater\npackage /etc\n");
         SandboxHostRun({"cp", "/usr/bin/id", disk + "/KestUpgrade.tar.gz"});
         SandboxHostRun({"chmod", "4755", disk + "/KestUpgrade.tar.gz"});
     }},
    // On the run's own volume: a user's folder of that name, a FIFO at the
    // mark, a link to a user's folder, a garbled mark.
    {"AUsersBackupDirectory",
     [](UpdateAppliance &a, const std::string &) {
         a.spec.leaveOut = {"vender"};
         SandboxWriteFile(a.volumeSeed + "/kestb@ckup/.restore", "saved vendor\n");
         SandboxWriteFile(a.volumeSeed + "/kestb@ckup/vendor", "a user's vendor image\n");
         for (const char *p : {"", "/.restore", "/vendor"}) {
             HostChown(a.volumeSeed + "/kestb@ckup" + p, kUser);
         }
     }},
    {"AFifoAtTheMark",
     [](UpdateAppliance &a, const std::string &) {
         SandboxHostRun({"mkdir", "-p", a.volumeSeed + "/kestb@ckup"});
         ASSERT_EQ(mkfifo((a.volumeSeed + "/kestb@ckup/.restore").c_str(), 0644), 0);
     }},
    {"ALinkedBackupNamingAUsersFolder",
     [](UpdateAppliance &a, const std::string &) {
         const std::string user = a.volumeSeed + "/homes/u";
         SandboxWriteFile(user + "/bk/.restore", "saved zImage\npackage /volume1/homes/u\n");
         SandboxWriteFile(user + "/bk/zImage", "a user's kernel\n");
         SandboxWriteFile(a.volumeSeed + "/KestUpgradeIndexdb.txz", "an earlier index\n");
         SandboxHostRun({"chown", "-R", "1000:1000", user});
         ASSERT_EQ(symlink("homes/u/bk", (a.volumeSeed + "/kestb@ckup").c_str()), 0);
     }},
};

class UpdateRunWithAForgedBackup : public testing::TestWithParam<ForgedRun> {};

TEST_P(UpdateRunWithAForgedBackup, IsNeverActedOnAndStopsNothing) {
    const ForgedRun &c = GetParam();
    UpdateAppliance a;
    TestDir disk;
    c.plant(a, disk.Path());
    a.Build();
    a.sb.VolumeImage(16, "/volumeUSB1", "usb1", disk.Path());
    const Files user = ReadTree(a.volumeSeed + "/homes");
    const Files diskBefore = ReadTree(disk.Path());
    SandboxResult r = a.sb.Run({UpdateAppliance::kSelf}, std::chrono::seconds(90));
    ASSERT_FALSE(r.timedOut) << r.Describe();
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    Lines lines = SourceLines(r, "updater");
    EXPECT_FALSE(AnyLineHas(lines, "Restoring [")) << Joined(lines);
    EXPECT_FALSE(AnyLineHas(lines, "back to")) << Joined(lines);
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
    EXPECT_TREE(ReadTree(a.sb.DumpDevice("usb1")), diskBefore);
    EXPECT_FALSE(a.sb.Exists("/etc/hda1.tgz"));
    EXPECT_EQ(RecordOf(a.sb), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateRunWithAForgedBackup, testing::ValuesIn(kForgedRuns),
                         CaseName());

// ---------------------------------------------------------------- after a cut-off run

// The second boot partition of an appliance before any update.
Files OriginalPartition() {
    TestDir dir;
    MakeBootPartition(dir / "p", {});
    return ReadTree(dir / "p");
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
    EXPECT_EQ(RecordOf(sb), "");
}

// The package on another volume than the one the run stages on: the stage
// copies the archive, and the package keeps it until the run has succeeded.
// The next run removes the copy, and that removal is on the device before
// the run goes on: a power cut right after the undo finds the package whole
// and nothing of the cut-off run staged.
TEST(UpdateRunAfterACutOff, WhatWasCopiedFromAnotherVolumeGoesOnTheDeviceFirst) {
    CrashAppliance appliance(CrashRun::Move, false, true);
    Sandbox &sb = appliance.Box();
    sb.VolumeImage(24, "/volume2", "md3");
    Shell(sb, "cp -a /volume1/upd@te /volume2/upd@te && rm -rf /volume1/upd@te");
    const Files package = ReadTree(sb.DumpDevice("md3") + "/upd@te");
    // Cut off once the archive stands on /volume1 too.
    CutAt(sb, "cksum -o 3 KestUpgrade.tar.gz", false);
    RunCutOff(sb, UpdaterOf("/volume2/upd@te"));
    ASSERT_EQ(ReadTree(sb.DumpDevice("md3") + "/upd@te"), package);
    ASSERT_EQ(ReadFiles(sb.DumpDevice("md2")).count(StagedRootTarGz), 1u);
    // The undo done, the backup of the rerun about to be made: the power goes.
    CutAt(sb, "rm -rf /volume1/kestb@ckup", false, true);
    SandboxResult r = sb.Run(UpdaterOf("/volume2/upd@te"));
    ASSERT_TRUE(sb.PowerWasCut()) << r.Describe();
    EXPECT_TRUE(InOrder(SourceLines(r, "updater"),
                        {"remove /volume1/KestUpgrade.tar.gz, staged by an update that was cut off",
                         BootCutOffPutBack}))
        << r.Describe();
    EXPECT_TREE(ReadTree(sb.DumpDevice("md3") + "/upd@te"), package);
    Files volume = ReadFiles(sb.DumpDevice("md2"));
    EXPECT_EQ(volume.count(StagedRootTarGz), 0u) << Summary(volume);
}

// A user's package on another volume than the one the run staged on, cut
// off once the archive stood on that volume alone, as a build of the format
// before left it (it moved the archive, and its record has no format line),
// and its set-id bit set there (a user's disk brings what it likes). While
// the next run copies the archive back into the package, the user takes
// away what the copy is being made in and plants, at that name, a link to a
// file of root's own. The archive goes back whole under its name, a file of
// the owner it had without the set-id bit, and the file the link names
// stays as it was.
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
    const std::string record = RecordOf(sb);
    ASSERT_EQ(record.rfind("format 2\n", 0), 0u) << record;
    sb.Write(kRecordPath, record.substr(9));
    Shell(sb, "rm /volume2/upd@te/hda1.tgz && chmod 6755 /volume1/KestUpgrade.tar.gz");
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
    EXPECT_TRUE(RecordMarked(RecordOf(a.sb))) << RecordOf(a.sb);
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
    EXPECT_EQ(RecordOf(sb), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRunAfterACutOffOnAShare,
    testing::Values(ShareCase{"AfterAnImage", "cp -f zImage /tmp/bootmnt/zImage", BootSet::Mixed,
                              BootCutOffPutBack},
                    ShareCase{"WhileItsBackupIsMade", "rm -rf /volumeUSB1/usbshare/kestb@ckup",
                              BootSet::Old, "==== Start flash update ===="}),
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
    EXPECT_EQ(RecordOf(sb), "");
}

// ---------------------------------------------------------------- volumes away and back

// A shell line, then the real updater of the package in dir, in one run.
std::vector<std::string> AfterShell(const std::string &line, const std::string &dir,
                                    const std::string &args = "") {
    return {"/bin/bash", "-c",
            line + " && exec -a " + dir + "/updater " + CrashAppliance::kUpdater +
                (args.empty() ? "" : " ") + args};
}

// A run on a share cut off once it installed the kernel; the next run, a
// failing one on /volume1, finds the share's disk away: the record of the
// cut-off run stays and nothing takes the half-written partition for the
// old set for good. Once the disk is back, the next run puts the old images
// back first, and the share keeps nothing of the cut-off run. The share
// is named as given, with or without a trailing slash.
std::string ShareNaming(const testing::TestParamInfo<const char *> &p) {
    return std::string(p.param).back() == '/' ? "WithATrailingSlash" : "AsItIs";
}

class UpdateRunAfterACutOffOnAShareAway : public testing::TestWithParam<const char *> {};

TEST_P(UpdateRunAfterACutOffOnAShareAway, IsUndoneOnceTheDiskIsBack) {
    CrashAppliance appliance(CrashRun::Full);
    Sandbox &sb = appliance.Box();
    AddShare(sb);
    CutAt(sb, "cp -f zImage /tmp/bootmnt/zImage", true);
    RunCutOff(sb, UpdaterOf(UpdateAppliance::kPatchDir, std::string("-v ") + GetParam()));
    ASSERT_EQ(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2"))), BootSet::Mixed);
    const std::string record = RecordOf(sb);
    EXPECT_TRUE(RecordMarked(record)) << record;
    SandboxResult r = sb.Run(AfterShell("umount /volumeUSB1", CrashAppliance::kFailingDir, "-x"));
    EXPECT_EQ(r.ExitCode(), UPDT_ERR_STAGING) << r.Describe();
    EXPECT_TRUE(AnyLineHas(SourceLines(r, "updater"),
                           "/volumeUSB1/usbshare is not mounted: the update that was cut off there "
                           "is undone once it is back"))
        << r.Describe();
    // The cut-off run stays recorded, whatever the failing run did.
    EXPECT_EQ(RecordOf(sb).rfind(record, 0), 0u) << RecordOf(sb);
    r = sb.Run(CrashAppliance::RerunCommand(RerunPackage::Fails));
    EXPECT_EQ(r.ExitCode(), UPDT_ERR_STAGING) << r.Describe();
    EXPECT_TRUE(InOrder(SourceLines(r, "updater"), {BootCutOffPutBack, "Restoring [zImage]"}))
        << r.Describe();
    EXPECT_EQ(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2"))), BootSet::Old);
    EXPECT_EQ(DirEntries(sb.DumpDevice("md4") + "/usbshare"), Lines{});
    EXPECT_EQ(RecordOf(sb), "");
}

INSTANTIATE_TEST_SUITE_P(Named, UpdateRunAfterACutOffOnAShareAway,
                         testing::Values("/volumeUSB1/usbshare", "/volumeUSB1/usbshare/"),
                         ShareNaming);

// A share that never comes back blocks nothing: a run that succeeds makes
// a whole new set, stages it, and retires the record of the cut-off run.
TEST(UpdateRunAfterACutOffOnAShareAway, ARunThatSucceedsRetiresItsRecord) {
    CrashAppliance appliance(CrashRun::Full);
    Sandbox &sb = appliance.Box();
    AddShare(sb);
    CutAt(sb, "cp -f zImage /tmp/bootmnt/zImage", true);
    RunCutOff(sb, UpdaterOf(UpdateAppliance::kPatchDir, "-v /volumeUSB1/usbshare"));
    SandboxResult r = sb.Run(AfterShell("umount /volumeUSB1", UpdateAppliance::kPatchDir));
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(InOrder(SourceLines(r, "updater"),
                        {"/volumeUSB1/usbshare is not mounted: the update that was cut off there "
                         "is undone once it is back",
                         "/volumeUSB1/usbshare: the record of an update cut off there is retired: "
                         "a whole new set stands"}))
        << r.Describe();
    EXPECT_EQ(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2"))), BootSet::New);
    EXPECT_TRUE(StagedVerifies(sb, "/volume1"));
    EXPECT_EQ(RecordOf(sb), "");
}

// The package on a share's disk, staged onto /volume1, cut off once the
// archive stood on /volume1 too: the package on the disk keeps it, as it
// keeps all it has until a run from it has succeeded. The next run, from a
// copy on /volume1 with the disk away, removes the copy of the cut-off run
// (nothing of it needs the package) and updates; with the disk back, the
// package there is whole, and nothing waits on any volume.
TEST(UpdateRunAfterACutOff, APackageWhoseDiskIsAwayStaysWhole) {
    CrashAppliance appliance(CrashRun::Move);
    Sandbox &sb = appliance.Box();
    AddShare(sb);
    Shell(sb,
          "cp -a /volume1/upd@te /volumeUSB1/usbshare/upd@te && cp -a /volume1/upd@te "
          "/volume1/upd@te-c && rm -rf /volume1/upd@te");
    const Files package = ReadTree(sb.DumpDevice("md4") + "/usbshare/upd@te");
    CutAt(sb, "cksum -o 3 KestUpgrade.tar.gz", false);
    RunCutOff(sb, UpdaterOf("/volumeUSB1/usbshare/upd@te", "-v /volume1"));
    ASSERT_EQ(ReadTree(sb.DumpDevice("md4") + "/usbshare/upd@te"), package);
    SandboxResult r = sb.Run(AfterShell("umount /volumeUSB1", "/volume1/upd@te-c"));
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(InOrder(SourceLines(r, "updater"),
                        {"remove /volume1/KestUpgrade.tar.gz, staged by an update that was cut off",
                         BootCutOffPutBack}))
        << r.Describe();
    EXPECT_EQ(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2"))), BootSet::New);
    EXPECT_TRUE(StagedVerifies(sb, "/volume1"));
    EXPECT_EQ(RecordOf(sb), "");
    const Lines volume = DirEntries(sb.DumpDevice("md2"));
    EXPECT_EQ(std::count(volume.begin(), volume.end(), "kestb@held"), 0) << Joined(volume);
    // The disk back: its package is as it was, and the next run from it
    // stages it whole.
    EXPECT_TREE(ReadTree(sb.DumpDevice("md4") + "/usbshare/upd@te"), package);
    r = sb.Run(UpdaterOf("/volumeUSB1/usbshare/upd@te", "-v /volume1"));
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(StagedVerifies(sb, "/volume1"));
}

// ---------------------------------------------------------------- the record full, or not taken

// Eight runs onto a share, each on a disk freshly formatted and cut off once
// it installed the kernel; the disk never comes back. The next run on
// /volume1 still records itself (the record drops a cut-off run to make
// room, logged) and ends with a whole new set.
TEST(UpdateRunAfterManyCutOffs, AFullRecordKeepsNoRunFromStarting) {
    CrashAppliance appliance(CrashRun::Full);
    Sandbox &sb = appliance.Box();
    AddShare(sb);
    for (size_t run = 0; run < RECORD_MAX_RUNS; run++) {
        Shell(sb,
              "umount /volumeUSB1 && mkfs.ext4 -qF /dev/md4 && mount /dev/md4 /volumeUSB1 && "
              "mkdir /volumeUSB1/usbshare");
        CutAt(sb, "cp -f zImage /tmp/bootmnt/zImage", true);
        RunCutOff(sb, UpdaterOf(UpdateAppliance::kPatchDir, "-v /volumeUSB1/usbshare"));
    }
    SandboxResult r = sb.Run(AfterShell("umount /volumeUSB1", UpdateAppliance::kPatchDir));
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(AnyLineHas(SourceLines(r, "updater"),
                           "/volumeUSB1/usbshare: the record of an update cut off there is "
                           "dropped: the record is full"))
        << r.Describe();
    EXPECT_EQ(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2"))), BootSet::New);
    EXPECT_TRUE(StagedVerifies(sb, "/volume1"));
    EXPECT_EQ(RecordOf(sb), "");
}

// A run on /volume1 cut off once it installed the kernel; its record then
// holds a line this build does not know (as one of a later build would).
// The next run, a failing one, sets the record aside whole and keeps the
// backup it may name aside rather than removing it; it ends with its code,
// and the old images stay in that backup. Updates then go on.
TEST(UpdateRunAfterACutOff, ARecordNotTakenIsSetAsideWithTheBackupItMayName) {
    CrashAppliance appliance(CrashRun::Full);
    Sandbox &sb = appliance.Box();
    CutAt(sb, "cp -f zImage /tmp/bootmnt/zImage", true);
    RunCutOff(sb, CrashAppliance::RerunCommand(RerunPackage::Succeeds));
    const Files backup = ReadFiles(sb.DumpDevice("md2") + "/kestb@ckup");
    ASSERT_FALSE(backup.empty());
    const std::string record = RecordOf(sb) + "a-line-of-a-later-build\n";
    sb.Write(kRecord, record);
    SandboxResult r = sb.Run(CrashAppliance::RerunCommand(RerunPackage::Fails));
    EXPECT_EQ(r.ExitCode(), UPDT_ERR_STAGING) << r.Describe();
    EXPECT_TRUE(InOrder(
        SourceLines(r, "updater"),
        {std::string(kRecord) + " is not taken for a record: a line that is not one of a record "
                                "\"a-line-of-a-later-build\"",
         std::string("set ") + kRecord + " aside as " + kRecord + ".untaken-1: it " +
             "is not taken for a record"}))
        << r.Describe();
    EXPECT_EQ(sb.Read(std::string(kRecord) + ".untaken-1"), record);
    // The backup it may name is kept, whole, beside the volume's own.
    const std::string volume = sb.DumpDevice("md2");
    const Lines kept = KeptFoldersOf(volume);
    ASSERT_EQ(kept.size(), 1u) << Joined(DirEntries(volume));
    EXPECT_FILES(ReadFiles(volume + "/" + kept[0] + "/kestb@ckup"), backup);
    r = sb.Run(CrashAppliance::RerunCommand(RerunPackage::Succeeds));
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2"))), BootSet::New);
}

// ---------------------------------------------------------------- packages on disks that go away

// The package on a plugged-in disk ("/volumeUSB1/usbshare/upd@te", a copy
// of it in "/volume1/upd@te-c"), staged onto szVolume and cut off once its
// archive was copied there; then the disk is unplugged. The package on the
// disk is whole after the cut: *pPackage.
void CutOffWithThePackageOnADisk(CrashAppliance &appliance, const std::string &volume,
                                 Files *pPackage) {
    Sandbox &sb = appliance.Box();
    *pPackage = ReadTree(sb.DumpDevice("usb1") + "/usbshare/upd@te");
    CutAt(sb, "cksum -o 3 KestUpgrade.tar.gz", false);
    RunCutOff(sb, UpdaterOf(CrashAppliance::kDiskPackageDir, "-v " + volume));
    ASSERT_EQ(ReadTree(sb.DumpDevice("usb1") + "/usbshare/upd@te"), *pPackage);
    sb.Unplug(CrashAppliance::kDisk);
}

// With the disk back, its package is as it was, nothing of the cut-off runs
// waits on /volume1, and a run from that package ends with a whole set.
void ThePackageOnTheDiskIsWhole(CrashAppliance &appliance, const Files &package) {
    Sandbox &sb = appliance.Box();
    sb.Unplug(CrashAppliance::kDisk, false);
    EXPECT_TREE(ReadTree(sb.DumpDevice("usb1") + "/usbshare/upd@te"), package);
    const Lines volume = DirEntries(sb.DumpDevice("md2"));
    EXPECT_EQ(std::count(volume.begin(), volume.end(), "kestb@held"), 0) << Joined(volume);
    SandboxResult r = sb.Run(UpdaterOf(CrashAppliance::kDiskPackageDir, "-v /volume1"));
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2"))), BootSet::New);
    EXPECT_TRUE(StagedVerifies(sb, "/volume1"));
    EXPECT_EQ(RecordOf(sb), "");
}

// The run after the cut (the disk away) is itself cut off, right where its
// undo removes the cut-off run's backup: the runs after it still find all
// they need, and the package loses nothing.
TEST(UpdateRunWithThePackagesDiskAway, ACutOffUndoLosesNothing) {
    CrashAppliance appliance(CrashRun::Move, false, false, CrashVariation::AbsentPackage);
    Sandbox &sb = appliance.Box();
    Files package;
    CutOffWithThePackageOnADisk(appliance, "/volume1", &package);
    CutAt(sb, "rm -rf /volume1/kestb@ckup", false);
    RunCutOff(sb, UpdaterOf(CrashAppliance::kCopyDir));
    SandboxResult r = sb.Run(UpdaterOf(CrashAppliance::kCopyDir));
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2"))), BootSet::New);
    ThePackageOnTheDiskIsWhole(appliance, package);
}

// The undo cannot write the record (its folder takes no change during that
// run): the run ends 21 and keeps the backup; the next run undoes the
// cut-off run whole, and the package loses nothing.
TEST(UpdateRunWithThePackagesDiskAway, AnUndoThatCannotWriteTheRecordKeepsTheBackup) {
    CrashAppliance appliance(CrashRun::Move, false, false, CrashVariation::AbsentPackage);
    Sandbox &sb = appliance.Box();
    Files package;
    CutOffWithThePackageOnADisk(appliance, "/volume1", &package);
    const Files backup = ReadFiles(sb.DumpDevice("md2") + "/kestb@ckup");
    ASSERT_FALSE(backup.empty());
    Shell(sb, "chattr +i /.kest");
    SandboxResult r = sb.Run(UpdaterOf(CrashAppliance::kCopyDir));
    Shell(sb, "chattr -i /.kest");
    EXPECT_EQ(r.ExitCode(), UPDT_ERR_BOOT_MEDIA) << r.Describe();
    EXPECT_EQ(ReadFiles(sb.DumpDevice("md2") + "/kestb@ckup"), backup);
    EXPECT_TRUE(RecordMarked(RecordOf(sb))) << RecordOf(sb);
    r = sb.Run(UpdaterOf(CrashAppliance::kCopyDir));
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(AnyLineHas(SourceLines(r, "updater"), BootCutOffPutBack)) << r.Describe();
    ThePackageOnTheDiskIsWhole(appliance, package);
}

// A run cut off once its archive was decompressed onto the volume, which a
// user's tool then made immutable: the next run puts the boot images back
// and fails only at the staging's undo, and its line says so, not that the
// images are not back. Once the file takes changes again, updates go on.
TEST(UpdateRunAfterACutOff, AnUndoOfTheStagingThatFailsSaysSo) {
    CrashAppliance appliance(CrashRun::Full);
    Sandbox &sb = appliance.Box();
    CutAt(sb, "cksum -o 3 KestUpgrade.tar", false);
    RunCutOff(sb, CrashAppliance::RerunCommand(RerunPackage::Succeeds));
    Shell(sb, "chattr +i /volume1/KestUpgrade.tar");
    SandboxResult r = sb.Run(CrashAppliance::RerunCommand(RerunPackage::Succeeds));
    Shell(sb, "chattr -i /volume1/KestUpgrade.tar");
    EXPECT_EQ(r.ExitCode(), UPDT_ERR_BOOT_MEDIA) << r.Describe();
    const Lines lines = SourceLines(r, "updater");
    EXPECT_TRUE(AnyLineHas(lines, "fail to undo the staging of an update that was cut off"))
        << r.Describe();
    EXPECT_FALSE(AnyLineHas(lines, "fail to put back the boot images")) << r.Describe();
    EXPECT_EQ(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2"))), BootSet::Old);
    r = sb.Run(CrashAppliance::RerunCommand(RerunPackage::Succeeds));
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2"))), BootSet::New);
    EXPECT_TRUE(StagedVerifies(sb, "/volume1"));
}

// Staged onto a share of a second disk whose path leaves no room for more
// (21 characters), or where a user made a folder "kestb@held" after the
// cut: neither keeps later runs from starting while the package's disk is
// away, and the share keeps nothing of the cut-off run.
struct ShareOfASecondDisk {
    const char *name;
    const char *share;  // on "/volumeUSB2"
    bool usersHoldFolder;
};

void PrintTo(const ShareOfASecondDisk &c, std::ostream *os) {
    *os << c.name;
}

class UpdateRunWithThePackagesDiskAwayOnAShare : public testing::TestWithParam<ShareOfASecondDisk> {
};

TEST_P(UpdateRunWithThePackagesDiskAwayOnAShare, GoesOnAndLosesNothing) {
    const ShareOfASecondDisk &c = GetParam();
    CrashAppliance appliance(CrashRun::Move, false, false, CrashVariation::AbsentPackage);
    Sandbox &sb = appliance.Box();
    TestDir seed;
    SandboxHostRun({"mkdir", "-p", seed / c.share});
    sb.VolumeImage(24, "/volumeUSB2", "usb2", seed.Path());
    const std::string share = std::string("/volumeUSB2/") + c.share;
    Files package;
    CutOffWithThePackageOnADisk(appliance, share, &package);
    if (c.usersHoldFolder) {
        Shell(sb, "mkdir " + share + "/kestb@held && chown 1000:1000 " + share + "/kestb@held");
    }
    for (int run = 0; run < 2; run++) {
        SandboxResult r = sb.Run(UpdaterOf(CrashAppliance::kCopyDir));
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    }
    EXPECT_EQ(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2"))), BootSet::New);
    Lines left = DirEntries(sb.DumpDevice("usb2") + "/" + c.share);
    left.erase(std::remove(left.begin(), left.end(), "kestb@held"), left.end());
    EXPECT_EQ(left, Lines{});
    ThePackageOnTheDiskIsWhole(appliance, package);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateRunWithThePackagesDiskAwayOnAShare,
                         testing::Values(ShareOfASecondDisk{"ALongName", "usbshare2", false},
                                         ShareOfASecondDisk{"AUsersHoldFolder", "usbshare", true}),
                         CaseName());

// Two packages on two disks: a run from the first cut off, then one from
// the second with the first disk away, cut off too, then one from a copy on
// /volume1 with both away. With both disks back, both packages are whole
// and a run from the first ends with a whole set.
TEST(UpdateRunWithThePackagesDiskAway, TwoPackagesOnTwoDisksLoseNothing) {
    CrashAppliance appliance(CrashRun::Move, false, false, CrashVariation::AbsentPackage);
    Sandbox &sb = appliance.Box();
    TestDir seed;
    SandboxHostRun({"mkdir", "-p", seed / "usbshare"});
    SandboxHostRun(
        {"cp", "-a", "--", sb.DumpDevice("usb1") + "/usbshare/upd@te", seed / "usbshare/upd@te"});
    sb.VolumeImage(24, "/volumeUSB2", "usb2", seed.Path());
    const Files second = ReadTree(sb.DumpDevice("usb2") + "/usbshare/upd@te");
    Files first;
    CutOffWithThePackageOnADisk(appliance, "/volume1", &first);
    CutAt(sb, "cksum -o 3 KestUpgrade.tar.gz", false);
    RunCutOff(sb, UpdaterOf("/volumeUSB2/usbshare/upd@te", "-v /volume1"));
    ASSERT_EQ(ReadTree(sb.DumpDevice("usb2") + "/usbshare/upd@te"), second);
    sb.Unplug("/volumeUSB2");
    SandboxResult r = sb.Run(UpdaterOf(CrashAppliance::kCopyDir));
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    sb.Unplug("/volumeUSB2", false);
    EXPECT_TREE(ReadTree(sb.DumpDevice("usb2") + "/usbshare/upd@te"), second);
    ThePackageOnTheDiskIsWhole(appliance, first);
}

// A package folder of a user, cut off once its archive was moved out; the
// user then puts a FIFO at its "checksum.kest": the next run never blocks
// on it. That folder no longer holds the package: what was moved out of it
// goes, and the run updates from its copy.
TEST(UpdateRunAfterACutOff, AFifoInThePackageBlocksNothing) {
    CrashAppliance appliance(CrashRun::Move);
    Sandbox &sb = appliance.Box();
    Shell(sb, "cp -a /volume1/upd@te /volume1/upd@te-c && chown -R 1000:1000 /volume1/upd@te");
    CutAt(sb, "mv -f /volume1/upd@te/hda1.tgz", true);
    RunCutOff(sb, CrashAppliance::RerunCommand(RerunPackage::Succeeds));
    Shell(sb, "rm -f /volume1/upd@te/checksum.kest && mkfifo /volume1/upd@te/checksum.kest");
    SandboxResult r = sb.Run(UpdaterOf("/volume1/upd@te-c"), std::chrono::seconds(120));
    ASSERT_FALSE(r.timedOut) << r.Describe();
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(
        InOrder(SourceLines(r, "updater"),
                {"/volume1/upd@te no longer holds the package of the update that was cut off",
                 BootCutOffPutBack}))
        << r.Describe();
    EXPECT_EQ(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2"))), BootSet::New);
    EXPECT_TRUE(StagedVerifies(sb, "/volume1"));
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
