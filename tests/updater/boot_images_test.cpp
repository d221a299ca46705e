// Boot images on a real second boot partition: the table the package
// fills, the backup on the volume, the installation with its checksum file,
// the verification, the restore and the removal of single files. Every case
// reads the partition back and compares it file by file.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "package_builder.h"
#include "syscall_seam.h"
#include "test_support.h"
#include "updater.h"
#include "updater_boot.h"
#include "updater_support.h"

namespace {

// Drives the boot-partition update calls inside a sandboxed appliance and checks what they leave
// behind. Each test builds a package on the host, copies it to the patch directory, attaches a
// boot partition image as device 2, and runs the updater calls in a sandboxed function. It then
// compares the printed return codes, the updater's logged lines and the partition dumped
// afterwards. The calls run in the order mount, init (fills PatchTable), backup, install, optional
// verify on a fresh mount, restore and unmount, and the later calls read the rows init filled. The
// last two suites call single-file removal and checksum-line selection directly.
constexpr const char kPatchDir[] = "/volume1/upd@te";

// fneedupdate of each row, as "part:flag".
std::string NeedFlags() {
    // Builds one space-separated word per table row, e.g. "zImage:1 rd.gz:1 vendor:0 ...", so a
    // single string comparison checks every row's flag in table order.
    std::string s;
    for (int i = 0; i < PatchTableCount; i++) {
        // The separator depends on s already holding text, so the first entry gets no leading
        // space.
        s += std::string(s.empty() ? "" : " ") + PatchTable[i].part + ":" +
             std::to_string(PatchTable[i].fneedupdate);
    }
    return s;
}

std::string Squash(const std::string &s) {
    // Turns multi-line sandbox output into one line so it reads cleanly as the extra message of a
    // failed EXPECT.
    return std::regex_replace(s, std::regex("\n"), " | ");
}

// Fills the table and backs up, with the partition mounted: "init backup".
SandboxResult InitAndBackup(Sandbox &box, const char *patchDir, const char *volume) {
    // patchDir and volume are captured by value, so the lambda holds the pointers themselves; the
    // caller passes literals. The lambda returns 0 whatever happens, so the test judges the calls
    // only by the printed "init backup" pair.
    return box.RunFn([patchDir, volume] {
        Settings(patchDir, volume);
        KESTBootMountPart2();
        int init = KESTBootInitPatch(PatchTable, 8);
        int backup = KESTBootBackupPatch(PatchTable, 8);
        KESTBootUmountPart2();
        printf("%d %d\n", init, backup);
        return 0;
    });
}

class BootImages : public testing::Test {
  protected:
    // Every BootImages test starts from the demo appliance tree copied to the sandbox root, so the
    // updater calls find the appliance files they read.
    BootImages() { sb.CopyTree(std::string(TOVA_SOURCE_DIR) + "/demo/appliance", "/"); }

    // The package, copied to the patch directory of the appliance.
    void Package(const PackageSpec &spec, const char *patchDir = kPatchDir) {
        // The package is built on the host first, so PkgFile can later read the exact bytes that
        // should land on the partition.
        MakePackage(pkg, spec);
        sb.CopyTree(pkg, patchDir);
    }
    // The partition before the update.
    void Partition(const BootPartitionSpec &spec) {
        MakeBootPartition(part, spec);
        // The snapshot comes from the host image before the sandbox attaches it. It is the
        // baseline that restore tests expect back byte for byte.
        before = ReadFiles(part);
        sb.BootPartition(2, part);
    }
    // The partition is read by dumping the kestboot2 device, so only what reached the device
    // counts, not a view from a mount left open.
    Files After() { return ReadFiles(sb.DumpDevice("kestboot2")); }
    std::string PkgFile(const std::string &name) { return SandboxReadFile(pkg + "/" + name); }
    // Fills the table and installs once: "init install".
    SandboxResult InitAndInstall(int blSmallUpdate) {
        // blSmallUpdate goes straight to KESTBootDoPatch. The lambda prints "init rc", so "0 0"
        // means both calls succeeded.
        return sb.RunFn([blSmallUpdate] {
            Settings(kPatchDir);
            KESTBootMountPart2();
            int init = KESTBootInitPatch(PatchTable, 8);
            int rc = KESTBootDoPatch(PatchTable, 8, blSmallUpdate);
            KESTBootUmountPart2();
            printf("%d %d\n", init, rc);
            return 0;
        });
    }
    // The partition's checksum file that a full update writes.
    std::string InstalledChecksum(bool withHda1 = false) {
        // withHda1 is true only when the root archive row was installed too, as in the eMMC test,
        // so the expected checksum file also lists hda1.tgz.
        return InstalledBootChecksum(pkg, withHda1);
    }

    // host must be declared before pkg and part: members are initialised in declaration order, and
    // both paths are built from host.
    TestDir host;
    std::string pkg = host / "pkg";
    std::string part = host / "part";
    Files before;
    Sandbox sb;
};

TEST_F(BootImages, FullUpdateBacksUpInstallsAndVerifies) {
    PackageSpec spec;
    // Lines that name other files, or name the image only in passing.
    spec.extraChecksumLines = {"1 1 rdXgz 1 1\n", "1 1 rd.gz.old 1 1\n", "1 1 RD.GZ 1 1\n",
                               "1 1 VENDOR 1 1\n", "1 1 zImage.vender 1 1\n"};
    // Besides the extra lines, the spec is left at its defaults, so every image and the root
    // archive are in the package.
    Package(spec);
    BootPartitionSpec old;
    old.files = {{"updater", "old updater\n", 0755},
                 {"VERSION", "buildnumber=25426\n"},
                 {"keep.txt", "not an image\n"}};
    // Only keep.txt is outside the table. It should survive the update and stay out of the backup.
    Partition(old);
    // What an earlier update left in the backup directory.
    sb.Write("/volume1/kestb@ckup/hda1.tgz", "an older root archive");
    sb.Write("/volume1/kestb@ckup/stale", "stale");
    // The row indices used below follow the table order that the init line prints: 0 is zImage, 2
    // is vendor and 4 is hda1.tgz.
    SandboxResult r = sb.RunFn([] {
        Settings(kPatchDir);
        printf("mount=%d\n", KESTBootMountPart2());
        int init = KESTBootInitPatch(PatchTable, 8);
        printf("init=%d %s\n", init, NeedFlags().c_str());
        // Lengths are printed as comparisons (0 or 1), so the expected output does not depend on
        // the exact sizes of the generated images.
        printf("datalen zImage=%d hda1=%d\n", PatchTable[0].datalen >= 3000,
               PatchTable[4].datalen > 0);
        printf("backup=%d\n", KESTBootBackupPatch(PatchTable, 8));
        printf("install=%d\n", KESTBootDoPatch(PatchTable, 8, 0));
        // Verify runs on a new mount at /tmp/bootmnt, so it checks what the install wrote to the
        // partition rather than state left by the install's own mount.
        KESTBootUmountPart2();
        KESTBootMountPart2();
        printf("verify=%d\n", KESTBootVerifyPatch("/tmp/bootmnt"));
        KESTBootUmountPart2();
        return 0;
    });
    // Every row is flagged 1 here because the package carries every file, and all five steps
    // return 0.
    EXPECT_EQ(r.out,
              "mount=0\n"
              "init=0 zImage:1 rd.gz:1 vendor:1 grub_cksum.kest:1 hda1.tgz:1 updater:1 "
              "VERSION:1 checksum.kest:1\n"
              "datalen zImage=1 hda1=1\nbackup=0\ninstall=0\nverify=0\n")
        << r.Describe();

    // The partition should end as before, minus the removal rows and with the new images. The
    // package file "vender" is installed under the partition name "vendor".
    Files want = before;
    want.erase("updater");
    want.erase("VERSION");
    want["zImage"] = PkgFile("zImage");
    want["rd.gz"] = PkgFile("rd.gz");
    want["vendor"] = PkgFile("vender");
    want["grub_cksum.kest"] = PkgFile("grub_cksum.kest");
    want["checksum.kest"] = InstalledChecksum();
    EXPECT_FILES(After(), want);
    // After a full update the scratch checksum file stays in /tmp and equals the installed one;
    // the small-update test expects the opposite.
    EXPECT_EQ(sb.Read("/tmp/checksum.kest.tmp"), InstalledChecksum());

    // The backup holds what the partition had of the images, and only that.
    Files saved = before;
    saved.erase("keep.txt");
    // The backup equals the old partition minus keep.txt. updater and VERSION are saved because
    // they are table rows, while the older hda1.tgz and stale files are gone from the backup
    // directory.
    EXPECT_FILES(ReadFiles(sb.Path("/volume1/kestb@ckup")), saved);

    // The log follows table order: each of the four images gets its checksum line, then it is
    // copied. Then each removal row is removed, including hda1.tgz, which the partition never had.
    // Last, the checksum file is copied into place.
    EXPECT_EQ(SourceLogged(r, "updater"),
              (std::vector<std::string>{
                  "checksum generated by [name zImage in checksum.kest]",
                  "file [zImage] is being copied to [/tmp/bootmnt]",
                  "file [/tmp/bootmnt/zImage] process done.",
                  "checksum generated by [name rd.gz in checksum.kest]",
                  "file [rd.gz] is being copied to [/tmp/bootmnt]",
                  "file [/tmp/bootmnt/rd.gz] process done.",
                  "checksum generated by [name vender in checksum.kest, as vendor]",
                  "file [vender] is being copied to [/tmp/bootmnt]",
                  "file [/tmp/bootmnt/vendor] process done.",
                  "checksum generated by [name grub_cksum.kest in checksum.kest]",
                  "file [grub_cksum.kest] is being copied to [/tmp/bootmnt]",
                  "file [/tmp/bootmnt/grub_cksum.kest] process done.",
                  "file [/tmp/bootmnt/hda1.tgz] is being removed",
                  "file [/tmp/bootmnt/hda1.tgz] process done.",
                  "file [/tmp/bootmnt/updater] is being removed",
                  "file [/tmp/bootmnt/updater] process done.",
                  "file [/tmp/bootmnt/VERSION] is being removed",
                  "file [/tmp/bootmnt/VERSION] process done.",
                  "checksum file updated by [/bin/cp -f /tmp/checksum.kest.tmp "
                  "/tmp/bootmnt/checksum.kest]",
              }));
}

TEST_F(BootImages, InstallingTwiceWritesTheSameChecksumFile) {
    Package({});
    Partition({});
    SandboxResult r = sb.RunFn([] {
        Settings(kPatchDir);
        KESTBootMountPart2();
        int init = KESTBootInitPatch(PatchTable, 8);
        // A second full install over an installed partition must give the same result and the same
        // checksum file, with no lines added twice.
        int first = KESTBootDoPatch(PatchTable, 8, 0);
        int second = KESTBootDoPatch(PatchTable, 8, 0);
        KESTBootUmountPart2();
        printf("%d %d %d\n", init, first, second);
        return 0;
    });
    EXPECT_EQ(r.out, "0 0 0\n") << r.Describe();
    EXPECT_EQ(After().at("checksum.kest"), InstalledChecksum());
}

TEST_F(BootImages, SmallUpdateCopiesAndRemovesButKeepsTheChecksumFile) {
    Package({});
    BootPartitionSpec old;
    old.files = {{"updater", "old updater\n", 0755}};
    Partition(old);
    // A leftover scratch file from an earlier run, which the small update must delete.
    sb.Write("/tmp/checksum.kest.tmp", "left by an earlier run\n");
    // The argument 1 selects the small update. Per the expected files, it copies the images and
    // removes the updater but writes no checksum.kest.
    SandboxResult r = InitAndInstall(1);
    EXPECT_EQ(r.out, "0 0\n") << r.Describe();
    Files want = before;
    want.erase("updater");
    want["zImage"] = PkgFile("zImage");
    want["rd.gz"] = PkgFile("rd.gz");
    want["vendor"] = PkgFile("vender");
    want["grub_cksum.kest"] = PkgFile("grub_cksum.kest");
    EXPECT_FILES(After(), want);
    EXPECT_FALSE(sb.Exists("/tmp/checksum.kest.tmp"));
}

TEST_F(BootImages, EmmcBootInstallsTheRootArchiveOnThePartition) {
    Package({});
    BootPartitionSpec old;
    old.files = {{"hda1.tgz", "old root archive"}};
    Partition(old);
    SandboxResult r = sb.RunFn([] {
        // The third Settings argument makes this an eMMC boot, per the test name. The hda1.tgz row
        // is then installed from the package instead of removed.
        Settings(kPatchDir, "/volume1", 1);
        KESTBootMountPart2();
        int init = KESTBootInitPatch(PatchTable, 8);
        int rc = KESTBootDoPatch(PatchTable, 8, 0);
        KESTBootUmountPart2();
        KESTBootMountPart2();
        int verify = KESTBootVerifyPatch("/tmp/bootmnt");
        KESTBootUmountPart2();
        printf("%d %d %d\n", init, rc, verify);
        return 0;
    });
    EXPECT_EQ(r.out, "0 0 0\n") << r.Describe();
    Files want = before;
    want["zImage"] = PkgFile("zImage");
    want["rd.gz"] = PkgFile("rd.gz");
    want["vendor"] = PkgFile("vender");
    want["grub_cksum.kest"] = PkgFile("grub_cksum.kest");
    want["hda1.tgz"] = PkgFile("hda1.tgz");
    // The expected checksum file includes the root archive's line because hda1.tgz was installed.
    want["checksum.kest"] = InstalledChecksum(true);
    EXPECT_FILES(After(), want);
}

TEST_F(BootImages, PackageWithoutVenderLeavesThatImageAlone) {
    PackageSpec spec;
    // The package lacks "vender", so init clears the vendor row's flag (vendor:0 below) while the
    // other rows keep theirs.
    spec.leaveOut = {"vender"};
    Package(spec);
    Partition({});
    SandboxResult r = sb.RunFn([] {
        Settings(kPatchDir);
        KESTBootMountPart2();
        int init = KESTBootInitPatch(PatchTable, 8);
        printf("init=%d %s\n", init, NeedFlags().c_str());
        // The vendor row still carries a length, printed as a comparison so the exact size does
        // not matter.
        printf("vendor datalen=%d\n", PatchTable[2].datalen >= 2500);
        int backup = KESTBootBackupPatch(PatchTable, 8);
        int install = KESTBootDoPatch(PatchTable, 8, 0);
        printf("backup=%d install=%d\n", backup, install);
        // Restore returns -1 because the removal rows hda1.tgz, updater and VERSION cannot be put
        // back or removed; their log lines appear below.
        printf("restore=%d\n", KESTBootRestorePatch(PatchTable, 8));
        KESTBootUmountPart2();
        return 0;
    });
    EXPECT_EQ(r.out,
              "init=0 zImage:1 rd.gz:1 vendor:0 grub_cksum.kest:1 hda1.tgz:1 updater:1 "
              "VERSION:1 checksum.kest:1\n"
              "vendor datalen=1\nbackup=0 install=0\nrestore=-1\n")
        << r.Describe();
    // With its flag cleared, the vendor image was not saved to the backup.
    EXPECT_EQ(sb.Exists("/volume1/kestb@ckup/vendor"), false);
    // Restored: everything as before; the removal rows had nothing to put
    // back and nothing to remove.
    EXPECT_FILES(After(), before);
    std::vector<std::string> logged = SourceLogged(r, "updater");
    // The log from the first restore line onward. If that line were missing, first would be the
    // end iterator and the vector would be empty, so the comparison fails rather than crashes.
    auto first = std::find(logged.begin(), logged.end(), "Restoring [zImage]");
    std::vector<std::string> restore(first, logged.end());
    EXPECT_EQ(restore, (std::vector<std::string>{
                           "Restoring [zImage]",
                           "Copying file [/volume1/kestb@ckup/zImage] as [/tmp/bootmnt/zImage], "
                           "result[0]",
                           "Restoring [rd.gz]",
                           "Copying file [/volume1/kestb@ckup/rd.gz] as [/tmp/bootmnt/rd.gz], "
                           "result[0]",
                           "Skip restoring [vendor]",
                           "Restoring [grub_cksum.kest]",
                           "Copying file [/volume1/kestb@ckup/grub_cksum.kest] as "
                           "[/tmp/bootmnt/grub_cksum.kest], result[0]",
                           "Restoring [hda1.tgz]",
                           "Removing file [/tmp/bootmnt/hda1.tgz], result[-1]",
                           "Restore [hda1.tgz] fail, remove it from kestboot",
                           "Restoring [updater]",
                           "Removing file [/tmp/bootmnt/updater], result[-1]",
                           "Restore [updater] fail, remove it from kestboot",
                           "Restoring [VERSION]",
                           "Removing file [/tmp/bootmnt/VERSION], result[-1]",
                           "Restore [VERSION] fail, remove it from kestboot",
                           "Restoring [checksum.kest]",
                           "Copying file [/volume1/kestb@ckup/checksum.kest] as "
                           "[/tmp/bootmnt/checksum.kest], result[0]",
                       }));
}

TEST_F(BootImages, RequiredImageMissingStopsTheTable) {
    // Each of the three required images is left out in turn. Init must return -1 and log one line
    // naming it.
    for (const char *missing : {"zImage", "rd.gz", "grub_cksum.kest"}) {
        SCOPED_TRACE(missing);
        // A fresh directory and sandbox per case keep one case's package and partition from
        // leaking into the next.
        TestDir dir;
        PackageSpec spec;
        spec.leaveOut = {missing};
        MakePackage(dir / "pkg", spec);
        Sandbox box;
        box.CopyTree(dir / "pkg", kPatchDir);
        // The partition is attached without an image of the test's own, since init fails before
        // the partition contents matter.
        box.BootPartition(2);
        SandboxResult r = box.RunFn([] {
            Settings(kPatchDir);
            KESTBootMountPart2();
            printf("%d\n", KESTBootInitPatch(PatchTable, 8));
            KESTBootUmountPart2();
            return 0;
        });
        EXPECT_EQ(r.out, "-1\n") << r.Describe();
        EXPECT_EQ(SourceLogged(r, "updater"),
                  std::vector<std::string>{std::string("Lake of ") + missing + " for upgrade"});
    }
}

// A failed installation or verification, then the restore: the partition is
// as it was, byte for byte.
struct FailedCase {
    // Shown as the case name through PrintTo.
    const char *name;
    // Changes the default package spec to provoke this case's failure.
    std::function<void(PackageSpec &)> spoil;
    const char *result;   // "install=.. verify=.."
    const char *failure;  // the log line of the failure
    const char *vendor;   // the restore's line for the image the partition lacked
};

// Without this, gtest would print the struct as raw bytes in failure messages and parameter names.
void PrintTo(const FailedCase &c, std::ostream *os) {
    *os << c.name;
}

const FailedCase kFailedCases[] = {
    // Stops after zImage, rd.gz and vendor were copied.
    {"NoChecksumLine", [](PackageSpec &s) { s.noChecksumLine = {"grub_cksum.kest"}; }, "install=-1",
     "Fail to get checksum. [name grub_cksum.kest in checksum.kest]",
     "Removing file [/tmp/bootmnt/vendor], result[0]"},
    // Only a line that names the image in passing.
    {"OnlyAnInexactLine",
     [](PackageSpec &s) {
         // The only line for rd.gz has "rd.gz.old" in its name field. Only an exact name match
         // counts, so the lookup fails at rd.gz, before vendor is copied.
         s.noChecksumLine = {"rd.gz"};
         s.extraChecksumLines = {"1 1 rd.gz.old 1 1\n"};
     },
     "install=-1", "Fail to get checksum. [name rd.gz in checksum.kest]",
     // Stopped before it: nothing to remove, and the row is reported.
     "Removing file [/tmp/bootmnt/vendor], result[-1]"},
    {"CorruptImage", [](PackageSpec &s) { s.corruptAfterChecksum = {"rd.gz"}; },
     "install=0 verify=-1", "unprefixed: KESTBootVerifyPatch(N): fail to copy checksum file.",
     "Removing file [/tmp/bootmnt/vendor], result[0]"},
};

// Reuses the BootImages fixture, so each case gets the appliance tree, host directory and sandbox.
class BootImagesRestore : public BootImages, public testing::WithParamInterface<FailedCase> {};

TEST_P(BootImagesRestore, PutsThePartitionBackAsItWas) {
    const FailedCase &c = GetParam();
    PackageSpec spec;
    c.spoil(spec);
    Package(spec);
    // Without "vendor": the installed one is removed again.
    BootPartitionSpec old;
    // The image list leaves out vendor, so the vendor file the install copies in has nothing in
    // the backup and must be removed by the restore.
    old.images = {"zImage", "rd.gz", "grub_cksum.kest"};
    old.files = {{"updater", "old updater\n", 0755}, {"hda1.tgz", "old root archive"}};
    Partition(old);
    SandboxResult r = sb.RunFn([] {
        Settings(kPatchDir);
        KESTBootMountPart2();
        int init = KESTBootInitPatch(PatchTable, 8);
        int backup = KESTBootBackupPatch(PatchTable, 8);
        int install = KESTBootDoPatch(PatchTable, 8, 0);
        printf("init=%d backup=%d install=%d", init, backup, install);
        // Verify runs only after a successful install. For failed installs the output line ends
        // after install, matching the result strings in the table.
        if (install == 0) {
            KESTBootUmountPart2();
            KESTBootMountPart2();
            printf(" verify=%d", KESTBootVerifyPatch("/tmp/bootmnt"));
        }
        printf("\nrestore=%d\n", KESTBootRestorePatch(PatchTable, 8));
        KESTBootUmountPart2();
        return 0;
    });
    EXPECT_EQ(
        r.out,
        std::string("init=0 backup=0 ") + c.result + "\nrestore=-1\n")  // VERSION was never there
        << r.Describe();
    EXPECT_FILES(After(), before);
    std::vector<std::string> logged;
    for (const std::string &m : SourceLogged(r, "updater")) {
        // Numbers in parentheses, such as a line number in the verify message, become "(N)", so
        // the table's failure text matches however the number changes.
        logged.push_back(std::regex_replace(m, std::regex(R"(\(\d+\))"), "(N)"));
    }
    // Squash(r.out) puts the sandbox output on one line in the failure message.
    EXPECT_NE(std::find(logged.begin(), logged.end(), c.failure), logged.end()) << Squash(r.out);
    EXPECT_NE(std::find(logged.begin(), logged.end(), c.vendor), logged.end()) << Squash(r.out);
    EXPECT_NE(
        std::find(logged.begin(), logged.end(), "Restore [VERSION] fail, remove it from kestboot"),
        logged.end());
}

INSTANTIATE_TEST_SUITE_P(Cases, BootImagesRestore, testing::ValuesIn(kFailedCases), CaseName());

TEST_F(BootImages, VolumeAndPathsAreShellWords) {
    Package({});
    Partition({});
    // The volume path has a space, a semicolon, a quote and a command substitution. If any call
    // pasted it into a shell command unquoted, /tmp/pwned would be created or a call would fail.
    static const char kVolume[] = "/tmp/v 1;$(touch /tmp/pwned)'";
    sb.Mkdir(kVolume);
    SandboxResult r = sb.RunFn([] {
        Settings(kPatchDir, kVolume);
        KESTBootMountPart2();
        int init = KESTBootInitPatch(PatchTable, 8);
        int backup = KESTBootBackupPatch(PatchTable, 8);
        int install = KESTBootDoPatch(PatchTable, 8, 0);
        // Restore returns -1 only because of the removal rows the default partition never had, as
        // the comment below says.
        int restore = KESTBootRestorePatch(PatchTable, 8);
        KESTBootUmountPart2();
        printf("%d %d %d %d\n", init, backup, install, restore);
        return 0;
    });
    // The restore reports the removal rows the partition never had.
    EXPECT_EQ(r.out, "0 0 0 -1\n") << r.Describe();
    EXPECT_FALSE(sb.Exists("/tmp/pwned"));
    Files saved = before;
    // The backup directory under the odd path holds exactly the old partition, so every copy
    // reached the right place.
    EXPECT_FILES(ReadFiles(sb.Path(std::string(kVolume) + "/kestb@ckup")), saved);
    EXPECT_FILES(After(), before);
}

// A backup that cannot save an image that the partition has fails, whether
// the image is required or not, before anything is installed.
TEST_F(BootImages, BackupFailsOnAFullVolume) {
    // Tried once with a required image (zImage) and once with vendor. Both must make the backup
    // fail.
    for (const char *big : {"zImage", "vendor"}) {
        SCOPED_TRACE(big);
        TestDir dir;
        MakePackage(dir / "pkg", {});
        BootPartitionSpec old;
        // 12 << 20 bytes is 12 MiB of image, which the small volume image cannot take.
        old.contents[big] = PackageImage(big, 1, 12 << 20);
        MakeBootPartition(dir / "part", old);
        Sandbox box;
        box.CopyTree(std::string(TOVA_SOURCE_DIR) + "/demo/appliance", "/");
        // The package goes under /tmp so that it does not use space on the small volume the backup
        // writes to.
        box.CopyTree(dir / "pkg", "/tmp/upd@te");
        box.BootPartition(2, dir / "part", 32);
        box.VolumeImage(8);
        SandboxResult r = InitAndBackup(box, "/tmp/upd@te", "/volume1");
        // Init succeeds and backup returns -1. The last log line names the cp that failed, for the
        // image that was too big.
        EXPECT_EQ(r.out, "0 -1\n") << r.Describe();
        std::vector<std::string> logged = SourceLogged(r, "updater");
        ASSERT_FALSE(logged.empty()) << r.Describe();
        EXPECT_EQ(logged.back(), std::string("fail to backup images. cp -f /tmp/bootmnt/") + big +
                                     " /volume1/kestb@ckup");
    }
}

// While the run's record is marked, the backup holds the only whole copy of
// the old images: a backup never removes or overwrites it.
TEST_F(BootImages, ABackupUnderAMarkIsNeverReplaced) {
    Package({});
    Partition({});
    SandboxResult r = sb.RunFn([] {
        Settings(kPatchDir, "/volume1");
        KESTBootMountPart2();
        int init = KESTBootInitPatch(PatchTable, 8);
        int backup = KESTBootBackupPatch(PatchTable, 8);
        // Marks the run's record, as an install does. From here on the backup directory is the
        // only whole copy of the old images.
        bool marked = UPDTBootMarkInstall(PatchTable, 8);
        // Stands in for an old kernel that a cut-off update left only in the backup.
        SandboxWriteFile("/volume1/kestb@ckup/zImage", "the only whole old kernel");
        // The second backup must refuse (-1), log why, and leave the marked record and the file
        // untouched.
        int again = KESTBootBackupPatch(PatchTable, 8);
        KESTBootUmountPart2();
        printf("%d %d %d %d\n", init, backup, marked, again);
        return 0;
    });
    EXPECT_EQ(r.out, "0 0 1 -1\n") << r.Describe();
    EXPECT_EQ(SourceLogged(r, "updater"),
              std::vector<std::string>{"keep /volume1/kestb@ckup: it holds the boot images of an "
                                       "update that was cut off"});
    EXPECT_EQ(sb.Read("/volume1/kestb@ckup/zImage"), "the only whole old kernel");
    EXPECT_TRUE(RecordMarked(RecordOf(sb)));
}

// A user's link at "kestb@ckup" planted while the backup is made (its
// folder renamed aside once it was made afresh): the copies go into the
// folder the backup made, never where the link leads.
TEST_F(BootImages, ALinkPlantedDuringTheBackupRedirectsNothing) {
    Package({});
    Partition({});
    sb.Mkdir("/volume1/u");
    SandboxResult r = sb.RunFn([] {
        Settings(kPatchDir, "/volume1");
        KESTBootMountPart2();
        int init = KESTBootInitPatch(PatchTable, 8);
        bool planted = false;
        // -2 is outside the call's results, so if the call never ran or never returned the output
        // cannot match.
        int backup = -2;
        {
            // The first lstat or fstatat on a path under /tmp/bootmnt/ means the backup has made
            // its directory and begun on the images. At that moment the directory is moved to
            // "aside" and a link to "u" takes its place. lstat carries the path in args[0], and
            // newfstatat carries it in args[1] after the directory descriptor.
            SyscallWatch watch({SYS_lstat, SYS_newfstatat}, [&planted](const seccomp_data &call) {
                const char *path = reinterpret_cast<const char *>(
                    call.nr == SYS_lstat ? call.args[0] : call.args[1]);
                if (!planted && path != nullptr &&
                    std::string_view(path).starts_with("/tmp/bootmnt/")) {
                    planted = rename("/volume1/kestb@ckup", "/volume1/aside") == 0 &&
                              symlink("u", "/volume1/kestb@ckup") == 0;
                }
                return 0;
            });
            // The watch's scope ends right after this call, so the unmount and printf run without
            // interference.
            backup = KESTBootBackupPatch(PatchTable, 8);
        }
        KESTBootUmountPart2();
        printf("%d %d %d\n", init, backup, planted);
        return 0;
    });
    // planted = 1 shows the swap really happened during the backup; u must stay empty and "aside"
    // must hold all the copies.
    EXPECT_EQ(r.out, "0 0 1\n") << r.Describe();
    EXPECT_EQ(DirEntries(sb.Path("/volume1/u")), std::vector<std::string>{});
    EXPECT_EQ(ReadFiles(sb.Path("/volume1/aside")), before);
}

TEST_F(BootImages, BackupDirectoryThatCannotBeMade) {
    Package({});
    Partition({});
    // The volume path is a regular file, so the backup directory cannot be made under it.
    sb.Write("/tmp/notadir", "a file");
    SandboxResult r = InitAndBackup(sb, kPatchDir, "/tmp/notadir");
    EXPECT_EQ(r.out, "0 -1\n") << r.Describe();
    EXPECT_EQ(SourceLogged(r, "updater"), std::vector<std::string>{"fail to create kestb@ckup."});
}

TEST_F(BootImages, VersionRecordsMustBeReadable) {
    PackageSpec spec;
    // The package's version record has a buildnumber key with no readable value.
    spec.version.keys = {{"buildnumber", std::nullopt}};
    Package(spec);
    Partition({});
    SandboxResult r = sb.RunFn([] {
        Settings(kPatchDir);
        KESTBootMountPart2();
        KESTBootInitPatch(PatchTable, 8);
        // Fails on the package's version record, with the patch-info log line.
        int patch = KESTBootDoPatch(PatchTable, 8, 0);
        // With the system record gone too, the call returns a different code. Both records are now
        // unreadable, so the system record is checked first.
        unlink("/etc.defaults/kestinfo.conf");
        int sys = KESTBootDoPatch(PatchTable, 8, 0);
        KESTBootUmountPart2();
        printf("%d %d\n", patch, sys);
        return 0;
    });
    EXPECT_EQ(r.out, "7 8\n") << r.Describe();
    // Neither failed call changed the partition.
    EXPECT_FILES(After(), before);
    std::vector<std::string> logged = SourceLogged(r, "updater");
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Failed to get patch (/volume1/upd@te) info"),
              logged.end());
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Failed to get sys (/) info"), logged.end());
}

// ---------------------------------------------------------------- single files

class RemoveFile : public testing::Test {
  protected:
    RemoveFile() {
        // The partition gets one file to remove, one to be made immutable and one bystander.
        seed.Write("i211Tools.tgz", "obsolete tools");
        seed.Write("held.txz", "immutable");
        seed.Write("zImage", "kernel");
        sb.BootPartition(2, seed.Path());
    }
    Files After() { return ReadFiles(sb.DumpDevice("kestboot2")); }
    TestDir seed;
    Sandbox sb;
};

TEST_F(RemoveFile, AbsentRemovedAndRefused) {
    SandboxResult r = sb.RunFn([] {
        // An immutable file: the removal itself fails.
        if (mkdir("/tmp/m", 0755) != 0 || mount("/dev/kestboot2", "/tmp/m", "ext2", 0, nullptr) ||
            system("chattr +i /tmp/m/held.txz") != 0 || umount("/tmp/m") != 0) {
            return 1;
        }
        // A file that is not there counts as removed and returns 0.
        printf("absent=%d\n", KESTBootRemoveFile("realtek-r8168-pg-tools.txz"));
        printf("removed=%d\n", KESTBootRemoveFile("i211Tools.tgz"));
        // system() returns a wait status: rm exiting with 1 gives 1 << 8 = 256, while the log
        // shows the exit code 1.
        printf("refused=%d\n", KESTBootRemoveFile("held.txz"));
        // Every call unmounted the partition again.
        FILE *fp = fopen("/proc/mounts", "r");
        char line[512];
        int mounted = 0;
        // Counts the mount table lines that name /tmp/bootmnt as mount point. 0 means each call
        // unmounted again.
        while (fp != nullptr && fgets(line, sizeof(line), fp) != nullptr) {
            mounted += strstr(line, " /tmp/bootmnt ") != nullptr;
        }
        fclose(fp);
        printf("mounted=%d\n", mounted);
        // Clears the flag again before the sandbox ends.
        if (mount("/dev/kestboot2", "/tmp/m", "ext2", 0, nullptr) != 0 ||
            system("chattr -i /tmp/m/held.txz") != 0 || umount("/tmp/m") != 0) {
            return 2;
        }
        return 0;
    });
    EXPECT_EQ(r.out, "absent=0\nremoved=0\nrefused=256\nmounted=0\n") << r.Describe();
    EXPECT_EQ(SourceLogged(r, "updater"),
              std::vector<std::string>{"Failed to remove file:/tmp/bootmnt/held.txz, Err[1]"});
    // Only i211Tools.tgz is gone; the immutable file and zImage are untouched.
    EXPECT_FILES(After(), (Files{{"held.txz", "immutable"}, {"zImage", "kernel"}}));
}

TEST_F(RemoveFile, ARemovalEndedByASignalHasFailed) {
    // The shell that system() started is killed while it removes.
    std::string killer = seed.Write("rm", "#!/bin/sh\nkill -9 $PPID\n", 0755);
    sb.Bind(killer, "/usr/bin/rm");
    // The call returns 9, the raw wait status of a process killed by signal 9, while the log shows
    // 137.
    SandboxResult r = sb.RunFn([] { return KESTBootRemoveFile("i211Tools.tgz") == 9 ? 0 : 1; });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(
        SourceLogged(r, "updater"),
        std::vector<std::string>{"Failed to remove file:/tmp/bootmnt/i211Tools.tgz, Err[137]"});
    // The file stays, and the removal is reported as failed.
    EXPECT_EQ(After().count("i211Tools.tgz"), 1u);
}

TEST_F(BootImages, AnImageRemovalEndedByASignalFailsTheInstallation) {
    Package({});
    BootPartitionSpec old;
    old.files = {{"updater", "old updater\n", 0755}};
    Partition(old);
    // Unlike the test above, this rm kills itself ($$), not its parent.
    std::string killer = host.Write("rm", "#!/bin/sh\nkill -9 $$\n", 0755);
    sb.Bind(killer, "/usr/bin/rm");
    SandboxResult r = InitAndInstall(0);
    EXPECT_EQ(r.out, "0 -1\n") << r.Describe();
    std::vector<std::string> logged = SourceLogged(r, "updater");
    ASSERT_GE(logged.size(), 2u);
    // hda1.tgz is the first removal row, so the install stops there and logs its failure last.
    EXPECT_EQ(logged[logged.size() - 2], "file [/tmp/bootmnt/hda1.tgz] is being removed");
    EXPECT_EQ(logged.back(), "fail to install patch.");
}

TEST(RemoveFileWithoutPartition, CannotMount) {
    Sandbox sb;
    // No boot partition is attached, so the mount fails and the call returns -1.
    SandboxResult r = sb.RunFn([] { return KESTBootRemoveFile("i211Tools.tgz") == -1 ? 0 : 1; });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    std::vector<std::string> logged = SourceLogged(r, "updater");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), "Failed to mount boot partition");
}

// ---------------------------------------------------------------- line selection

TEST(ChecksumLines, ExactNameFieldAndItsNewName) {
    TestDir dir;
    // Only the third field counts and must equal the old name exactly. Tabs and repeated spaces
    // are fine, while "vender.old", "VENDER", a comment and a short line do not match. The final
    // line has no line end and still matches.
    dir.Write("checksum.kest",
              "1 2 vender 3 4\n"
              "\t5  6\tvender  7 8 extra\n"
              "9 9 vender.old 9 9\n"
              "9 9 VENDER 9 9\n"
              "# vender\n"
              "9 9\n"
              "10 11 vender 12 13");  // no line end
    int fd = UPDTCreateScratchFile((dir / "out").c_str());
    ASSERT_GE(fd, 0);
    // Three lines match. Each is written with its name field replaced by the new name, the rest of
    // the line kept as it was, and a line end added to the last.
    EXPECT_EQ(UPDTSelectChecksumLines((dir / "checksum.kest").c_str(), "vender", "vendor", fd), 3);
    // No line matches, so 0 is returned and nothing is appended.
    EXPECT_EQ(UPDTSelectChecksumLines((dir / "checksum.kest").c_str(), "zImage", "zImage", fd), 0);
    // A missing checksum file gives -1.
    EXPECT_EQ(UPDTSelectChecksumLines((dir / "nosuch").c_str(), "vender", "vendor", fd), -1);
    close(fd);
    EXPECT_EQ(dir.Read("out"), "1 2 vendor 3 4\n\t5  6\tvendor  7 8 extra\n10 11 vendor 12 13\n");
}

TEST(ChecksumLines, AFifoOrAFolderAtTheChecksumFileGivesNoLinesAndNeverBlocks) {
    TestDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    int fd = UPDTCreateScratchFile((dir / "out").c_str());
    ASSERT_GE(fd, 0);
    // SIGALRM's default action ends the process, so a blocking open fails the test after 10
    // seconds instead of hanging it.
    alarm(10);  // a blocking open ends the test here instead of hanging it
    EXPECT_EQ(UPDTSelectChecksumLines((dir / "fifo").c_str(), "vender", "vendor", fd), -1);
    EXPECT_EQ(UPDTSelectChecksumLines((dir / "folder").c_str(), "vender", "vendor", fd), -1);
    alarm(0);
    close(fd);
    // Neither the fifo nor the folder added anything to the output.
    EXPECT_EQ(dir.Read("out"), "");
}

TEST(ChecksumLines, ScratchFileNeverFollowsALink) {
    TestDir dir;
    dir.Write("target", "precious\n");
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "scratch").c_str()), 0);
    // The scratch path is a link to "target"; creating the scratch file must not write through it.
    int fd = UPDTCreateScratchFile((dir / "scratch").c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    EXPECT_EQ(dir.Read("target"), "precious\n");
    // scratch now reads "x" while target keeps its text, so the link was replaced by a file of its
    // own.
    EXPECT_EQ(dir.Read("scratch"), "x");
}

}  // namespace
