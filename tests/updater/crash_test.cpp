// Update runs cut off part-way, every process at once, and then run again:
// the real static updater on a throw-away appliance, killed at a start of
// one of the programs it runs (the backup, each image, the partition's
// checksum file, the verification, the factory loader, the migration copy,
// the decompression, the archive's line and move, the companions, the
// rollback of a failing run), with or without a reboot between, then run
// with a package that succeeds and with one that fails; also with the
// package on another volume, staged onto a share, or removed or replaced
// before the second run. Whatever the point,
// the second boot partition ends with the whole new set, verified, or the
// whole old one; a run that reports success has staged an archive that
// verifies; the second run ends with the code it would have had anyway.
// scripts/crash-matrix.sh runs every start of the programs the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crash_support.h"
#include "test_support.h"

namespace {

struct CrashRow {
    const char *name;
    CrashRun run;
    const char *match;  // the start: its record begins so
    int nth;
    bool after;            // once that program ended, else before it ran
    bool reboot;           // /tmp emptied and the namespaces new between the runs
    bool earlier = false;  // an earlier update staged before the run that is cut off
    bool done = false;     // the cut comes after that run completed its staging
    bool power = false;    // a power cut: what was not on the devices is lost
    CrashVariation variation = CrashVariation::Volume1;
};

const CrashRow kRows[] = {
    {"BackupBeingMade", CrashRun::Full, "rm -rf /volume1/kestb@ckup", 1, true, false},
    {"KernelInstalled", CrashRun::Full, "cp -f zImage /tmp/bootmnt/zImage", 1, true, true},
    {"RamdiskInstalled", CrashRun::Full, "cp -f rd.gz /tmp/bootmnt/rd.gz", 1, true, false},
    {"VendorInstalled", CrashRun::Full, "cp -f vender /tmp/bootmnt/vendor", 1, true, true},
    {"BeforeTheLoaderChecksums", CrashRun::Full, "cp -f grub_cksum.kest /tmp/bootmnt/", 1, false,
     false},
    {"OldUpdaterRemoved", CrashRun::Full, "rm -f /tmp/bootmnt/updater", 1, true, true},
    {"PartitionChecksumFile", CrashRun::Full,
     "cp -f /tmp/checksum.kest.tmp /tmp/bootmnt/checksum.kest", 1, true, false},
    {"Verification", CrashRun::Full, "cksum -o 3 /tmp/bootmnt/rd.gz", 1, false, false},
    {"FactoryLoader", CrashRun::Full, "cp -af KestBootLoader.efi /tmp/bootmnt/EFI/boot/", 1, true,
     false},
    {"MigrationCopy", CrashRun::Full, "cp -f -- zImage /tmpRoot/.kest/patch.new", 1, true, true},
    {"Decompression", CrashRun::Full, "xz -cd", 1, false, false},
    {"ArchiveWithoutItsLine", CrashRun::Full, "cksum -o 3 KestUpgrade.tar", 1, false, true},
    {"Companions", CrashRun::Full, "mv -f /volume1/upd@te/packages", 1, true, false},
    {"EndOfTheRun", CrashRun::Full, "rm -rf /volume1/kestb@ckup", 2, false, true, false, true},
    {"ArchiveMoved", CrashRun::Move, "mv -f /volume1/upd@te/hda1.tgz", 1, true, false},
    {"ArchiveMovedThenReboot", CrashRun::Move, "mv -f /volume1/upd@te/hda1.tgz", 1, true, true},
    {"FailedDecompression", CrashRun::Failing, "xz -cd", 1, true, false},
    // The rollback puts the images back in the program itself: cut off once
    // they are back, before the backup goes.
    {"RollbackImagesBack", CrashRun::Failing, "rm -rf /volume1/kestb@ckup", 2, false, false},
    {"RollbackImagesBackThenReboot", CrashRun::Failing, "rm -rf /volume1/kestb@ckup", 2, false,
     true},
    // What an earlier update staged, and its images, are what a failing run
    // must end with.
    {"EarlierThenKernel", CrashRun::Full, "cp -f zImage /tmp/bootmnt/zImage", 1, true, false, true},
    {"EarlierThenDecompression", CrashRun::Full, "xz -cd", 1, true, true, true},
    {"EarlierThenCompanions", CrashRun::Full, "mv -f /volume1/upd@te/indexdb.txz", 1, true, false,
     true},
    {"EarlierThenArchiveMoved", CrashRun::Move, "mv -f /volume1/upd@te/hda1.tgz", 1, true, true,
     true},
    {"EarlierThenTheirDrop", CrashRun::Full, "rm -rf /volume1/KestUpgradePackages.prev", 1, false,
     false, true, true},
    // The power cut: the run relies only on what reached the devices.
    {"PowerCutWhileInstalling", CrashRun::Full, "cp -f rd.gz /tmp/bootmnt/rd.gz", 1, true, true,
     false, false, true},
    {"PowerCutAfterTheMigrationCopy", CrashRun::Full, "umount -R /tmpRoot", 1, false, true, false,
     false, true},
    {"PowerCutAfterTheCompanions", CrashRun::Full, "mv -f /volume1/upd@te/kesthdpack_img.txz", 1,
     true, true, false, false, true},
    {"PowerCutAtTheEndOfTheRun", CrashRun::Full, "rm -rf /volume1/kestb@ckup", 2, false, true,
     false, true, true},
    {"PowerCutOverAnEarlierUpdate", CrashRun::Full, "mv -f /volume1/upd@te/indexdb.txz", 1, true,
     true, true, false, true},
    {"PowerCutInTheRollback", CrashRun::Failing, "rm -rf /volume1/kestb@ckup", 2, false, true,
     false, false, true},
    // The package on another volume, staged onto /volume1; the points do
    // not rest on how the archive crosses over.
    {"CrossVolumeArchiveStaged", CrashRun::Move, "cksum -o 3 KestUpgrade.tar.gz", 1, false, false,
     false, false, false, CrashVariation::Cross},
    {"PowerCutCrossVolume", CrashRun::Move, "cksum -o 3 KestUpgrade.tar.gz", 1, true, true, false,
     false, true, CrashVariation::Cross},
    // Staged onto a share; the runs after it on /volume1.
    {"ShareWhileInstalling", CrashRun::Full, "cp -f rd.gz /tmp/bootmnt/rd.gz", 1, true, false,
     false, false, false, CrashVariation::Share},
    {"PowerCutAtTheEndOfARunOnAShare", CrashRun::Full, "rm -rf /volumeUSB1/usbshare/kestb@ckup", 2,
     true, true, false, true, true, CrashVariation::Share},
    // The package gone, or another in its place, when the next run starts.
    {"PackageRemoved", CrashRun::Move, "mv -f /volume1/upd@te/packages", 1, true, false, false,
     false, false, CrashVariation::Removed},
    {"PackageReplaced", CrashRun::Move, "mv -f /volume1/upd@te/kesthdpack_img.txz", 1, true, true,
     false, false, false, CrashVariation::Replaced},
};

struct CrashParam {
    CrashRow row;
    RerunPackage rerun;
};

void PrintTo(const CrashParam &p, std::ostream *os) {
    *os << p.row.name << (p.rerun == RerunPackage::Succeeds ? " then succeeds" : " then fails");
}

std::string ParamName(const testing::TestParamInfo<CrashParam> &info) {
    return std::string(info.param.row.name) +
           (info.param.rerun == RerunPackage::Succeeds ? "ThenSucceeds" : "ThenFails");
}

std::vector<CrashParam> Params() {
    std::vector<CrashParam> params;
    for (const CrashRow &row : kRows) {
        for (RerunPackage rerun : {RerunPackage::Succeeds, RerunPackage::Fails}) {
            params.push_back({row, rerun});
        }
    }
    return params;
}

class CutOff : public testing::TestWithParam<CrashParam> {};

TEST_P(CutOff, TheNextRunEndsWithAWholeSet) {
    const CrashParam &p = GetParam();
    CrashAppliance appliance(p.row.run, p.row.earlier, p.row.power, p.row.variation);
    CrashCase c;
    c.run = p.row.run;
    c.point.match = p.row.match;
    c.point.nth = p.row.nth;
    c.point.after = p.row.after;
    c.reboot = p.row.reboot;
    c.rerun = p.rerun;
    c.done = p.row.done;
    c.power = p.row.power;
    CrashOutcome o = appliance.Run(c);
    ASSERT_NE(o.struck, "") << "the run was never cut off\n" << o.detail;
    EXPECT_EQ(o.exit, o.expectedExit) << o.struck << "\n" << o.detail;
    EXPECT_FALSE(o.OldImagesLost()) << o.struck << "\n" << o.detail;
    EXPECT_FALSE(o.Incoherent()) << o.struck << "\n" << o.detail;
    // Undone whole, or kept whole.
    if (p.rerun == RerunPackage::Succeeds || p.row.done) {
        EXPECT_EQ(o.end, o.whole) << o.detail;
        EXPECT_TRUE(o.stagedVerifies) << o.detail;
    } else {
        EXPECT_EQ(o.end, BootSet::Old) << o.detail;
        EXPECT_TRUE(o.stagedAsBefore) << o.detail;
    }
    EXPECT_FALSE(o.markLeft) << o.detail;
    EXPECT_FALSE(o.prevLeft) << o.detail;
    EXPECT_FALSE(o.packageLost) << o.detail;
    EXPECT_FALSE(o.shareLeft) << o.detail;
    EXPECT_FALSE(o.copyBroken) << o.detail;
}

// A run cut off while the second boot partition was mounted leaves it
// mounted until a reboot: no later run stops at it.
TEST(CutOffWhileMounted, EveryLaterRunSucceedsWithoutAReboot) {
    CrashAppliance appliance(CrashRun::Full);
    Sandbox &sb = appliance.Box();
    Sandbox::CrashPoint point;
    point.match = "cksum -o 3 /tmp/bootmnt/rd.gz";
    sb.ArmCrash(point);
    const std::vector<std::string> run = CrashAppliance::RerunCommand(RerunPackage::Succeeds);
    std::vector<SandboxResult> r = sb.RunSequence({run, run, run});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(r[0].Signaled()) << r[0].Describe();
    EXPECT_EQ(r[1].ExitCode(), 0) << r[1].Describe();
    EXPECT_EQ(r[2].ExitCode(), 0) << r[2].Describe();
    EXPECT_TRUE(std::any_of(r[1].syslog.begin(), r[1].syslog.end(), [](const SyslogRecord &rec) {
        return rec.message.ends_with("): unmounted /dev/kestboot2 left mounted at /tmp/bootmnt");
    })) << r[1].Describe();
    EXPECT_EQ(appliance.Classify(ReadTree(sb.DumpDevice("kestboot2"))), BootSet::New);
}

INSTANTIATE_TEST_SUITE_P(Points, CutOff, testing::ValuesIn(Params()), ParamName);

}  // namespace
