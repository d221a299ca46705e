// The boot-media stage on real boot partitions: its order, its attempts and
// pauses, the progress trail, the codes, letters and endings of its
// failures. After every case both partitions are read back and compared
// with what the case expects; a case that ends through the rollback step
// also takes that step, as the update run does, and shows what it restores.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "package_builder.h"
#include "pause_seam.h"
#include "progress_seam.h"
#include "syscall_seam.h"
#include "test_support.h"
#include "updater.h"
#include "updater_boot.h"
#include "updater_stages.h"
#include "updater_support.h"
#include "updater_undo.h"

namespace {

constexpr const char kPatchDir[] = "/volume1/upd@te";
constexpr const char kFullTrail[] = "A:10 P:0 P:10 P:30 P:40 P:60 P:70 P:80 P:100 ";

// What the case does in the child before the stage.
using Before = std::function<void()>;

// The directory a descriptor refers to, or "closed".
std::string FdPath(int fd) {
    if (fcntl(fd, F_GETFD) < 0) {
        return "closed";
    }
    char link[64];
    char path[256] = {};
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    return readlink(link, path, sizeof(path) - 1) > 0 ? path : "?";
}

// The stage in the child, as the update run calls it: in the patch
// directory, with the run's saved descriptor of "/". Prints its result, the
// small-update flag, the pauses, the progress trail and what became of the
// saved directory; then, for an ending through the rollback step, takes
// that step as the run does (restore unless the flag is set or in a group
// update) and prints its results.
int FlashInChild(int blSmallUpdate, int group, const Before &before) {
    Settings(kPatchDir);
    gGroupUpdate = group;
    int saved = open("/", O_RDONLY);
    int oldSaved = saved;
    if (before) {
        before();
    }
    int small = blSmallUpdate;
    UPDTFlashResult res = UPDTFlashUpdate(&small, &saved);
    printf("code=%d stage=%c ending=%d small=%d pauses=%u/%us\n", res.code, res.stage, res.ending,
           small, PauseSeamCount(), PauseSeamSeconds());
    printf("trail=%s\n", ProgressTrail().c_str());
    printf("saved: old=%s new=%s gPatchDir=%s\n", FdPath(oldSaved).c_str(),
           saved == oldSaved ? "same" : FdPath(saved).c_str(), gPatchDir);
    if (res.code != 0 && res.ending == UPDT_ENDING_ROLLBACK && !small && !gGroupUpdate) {
        signal(SIGCHLD, SIG_DFL);
        int mount = KESTBootMountPart2();
        int restore = mount == 0 ? KESTBootRestorePatch(PatchTable, BOOT_IMAGE_COUNT) : -1;
        if (mount == 0) {
            KESTBootUmountPart2();
        }
        printf("rollback: mount=%d restore=%d\n", mount, restore);
    }
    return 0;
}

// "code=21 stage=P ending=1 small=0": the result line's start.
std::string Result(int code, char stage, int ending, int small = 0) {
    return "code=" + std::to_string(code) + " stage=" + std::string(1, stage) +
           " ending=" + std::to_string(ending) + " small=" + std::to_string(small) + " ";
}

bool Has(const SandboxResult &r, const std::string &text) {
    return r.out.find(text) != std::string::npos;
}

// The stage's own lines (source "updater", the boot images' and the
// loader's among them) in order, with "function(line)" shown as
// "function(N)"; lines of other sources are left out.
std::vector<std::string> StageLines(const SandboxResult &r) {
    std::vector<std::string> lines;
    static const std::regex prefix(R"(^updater:\d+ (.*))");
    for (const SyslogRecord &rec : r.syslog) {
        std::smatch m;
        if (std::regex_match(rec.message, m, prefix)) {
            std::string level = (rec.priority & 7) == LOG_INFO ? "info " : "";
            lines.push_back(level +
                            std::regex_replace(std::string(m[1]), std::regex(R"(\(\d+\))"), "(N)"));
        }
    }
    return lines;
}

#define EXPECT_IN_ORDER(r, ...)                                                                \
    do {                                                                                       \
        std::vector<std::string> lines_ = StageLines(r);                                       \
        EXPECT_TRUE(InOrder(lines_, std::vector<std::string>{__VA_ARGS__})) << Joined(lines_); \
    } while (0)

class FlashUpdate : public testing::Test {
  protected:
    FlashUpdate() {
        sb.CopyTree(std::string(TOVA_SOURCE_DIR) + "/demo/appliance", "/");
        // The BIOS step removes the flash tool's modules in every case.
        ModuleStandIns(sb);
    }

    void Package(const PackageSpec &spec) {
        MakeSmallPackage(host, pkg, spec);
        sb.CopyTree(pkg, kPatchDir);
    }
    // Both boot partitions of an appliance of the older build.
    void Partitions(const BootPartitionSpec &second = {}, const FactoryPartitionSpec &first = {}) {
        MakeBootPartition(part2, second);
        MakeFactoryPartition(part1, first);
        before2 = ReadTree(part2);
        before1 = ReadTree(part1);
        sb.BootPartition(2, part2);
        sb.BootPartition(1, part1);
    }
    SandboxResult Flash(int small = 0, int group = 0, Before before = {}) {
        return sb.RunFn([small, group, before] { return FlashInChild(small, group, before); });
    }
    Files Second() { return ReadTree(sb.DumpDevice("kestboot2")); }
    Files First() { return ReadTree(sb.DumpDevice("kestboot1")); }
    std::string PkgFile(const std::string &name) { return SandboxReadFile(pkg + "/" + name); }

    // The second partition after a full installation of the package.
    Files Installed(bool withChecksum = true) {
        return InstalledImages(before2, pkg, withChecksum);
    }
    // The first partition with the package's loader, verified.
    Files Renewed() { return RenewedLoader(before1, pkg); }
    static FactoryPartitionSpec Current() { return CurrentLoader(); }

    TestDir host;
    std::string pkg = host / "pkg";
    std::string part1 = host / "part1";
    std::string part2 = host / "part2";
    Files before1, before2;
    Sandbox sb;
};

TEST_F(FlashUpdate, InstallsVerifiesAndRenewsTheLoader) {
    Package({});
    Partitions();
    SandboxResult r = Flash();
    EXPECT_TRUE(Has(r, Result(0, 'P', 0) + "pauses=1/5s\n")) << r.Describe();
    EXPECT_TRUE(Has(r, std::string("trail=") + kFullTrail + "\n")) << r.out;
    // The run returns to the patch directory now; the descriptor it had is closed.
    EXPECT_TRUE(Has(r, "saved: old=closed new=/volume1/upd@te gPatchDir=/volume1/upd@te\n"))
        << r.out;
    EXPECT_TREE(Second(), Installed());
    EXPECT_TREE(First(), Renewed());
    // The backup of what the partition had, for a later rollback, marked
    // until the run has nothing left to roll back.
    Files saved = ReadFiles(sb.Path("/volume1/kestb@ckup"));
    EXPECT_TREE(saved, before2);
    EXPECT_TRUE(RecordMarked(RecordOf(sb)));
    EXPECT_IN_ORDER(
        r, "==== Start flash update ====", "This is X86 platform", "The KestBoot partitions exist.",
        "KESTRedBootUpdCheckAndApply(N): Skip bootloader update, no uboot_do_upd.sh "
        "exists",
        "file [/tmp/bootmnt/grub_cksum.kest] process done.", "==== Finish flash update ====");
    std::vector<std::string> lines = StageLines(r);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.find("retry") != l.npos; }),
              0);
}

TEST_F(FlashUpdate, EntersThePatchDirectoryTheRunResolved) {
    Package({});
    Partitions({}, Current());
    // The run's own path of the patch directory, not yet in its plain form;
    // the stage starts elsewhere.
    SandboxResult r = Flash(0, 0, [] {
        snprintf(gPatchDir, sizeof(gPatchDir), "%s", "/volume1/./upd@te/");
        if (chdir("/tmp") != 0) {
            _exit(98);
        }
    });
    EXPECT_TRUE(Has(r, Result(0, 'P', 0))) << r.Describe();
    EXPECT_TRUE(Has(r, "saved: old=closed new=/tmp gPatchDir=/volume1/upd@te\n")) << r.out;
    EXPECT_TREE(Second(), Installed());
}

TEST_F(FlashUpdate, SmallUpdateInstallsOnceWithoutVerifying) {
    Package({});
    Partitions({}, Current());
    SandboxResult r = Flash(1);
    EXPECT_TRUE(Has(r, Result(0, 'P', 0, 0) + "pauses=0/0s\n")) << r.Describe();
    EXPECT_TRUE(Has(r, std::string("trail=") + kFullTrail + "\n")) << r.out;
    // The images, without the partition's new checksum file.
    EXPECT_TREE(Second(), Installed(false));
    EXPECT_TREE(First(), before1);
}

TEST_F(FlashUpdate, TheBootLoaderScriptRunsAndItsEndIsNotLookedAt) {
    PackageSpec spec;
    spec.files = {{"uboot_do_upd.sh", "pwd > /tmp/script-ran\nexit 1\n", 0755}};
    Package(spec);
    Partitions({}, Current());
    SandboxResult r = Flash();
    EXPECT_TRUE(Has(r, Result(0, 'P', 0))) << r.Describe();
    EXPECT_EQ(sb.Read("/tmp/script-ran"), "/volume1/upd@te\n");
    EXPECT_TREE(Second(), Installed());
}

TEST_F(FlashUpdate, AVerificationThatFailsTwiceThenPasses) {
    // The package's kernel does not match its line until the second pause,
    // when it gets its right bytes back: the third installation verifies.
    PackageSpec spec;
    spec.corruptAfterChecksum = {"zImage"};
    Package(spec);
    Partitions({}, Current());
    std::string good = PackageImage("zImage", spec.version.build, spec.imageBytes);
    SandboxResult r = Flash(0, 0, [good] {
        PauseSeamOnPause([good](unsigned n) {
            if (n == 2) {
                SandboxWriteFile(std::string(kPatchDir) + "/zImage", good);
            }
        });
    });
    EXPECT_TRUE(Has(r, Result(0, 'P', 0) + "pauses=3/15s\n")) << r.Describe();
    EXPECT_TRUE(Has(r, "trail=A:10 P:0 P:10 P:30 P:40 P:60 P:60 P:60 P:70 P:80 P:100 \n")) << r.out;
    EXPECT_IN_ORDER(r, "failed to verify images, retry 0", "failed to verify images, retry 1",
                    "==== Finish flash update ====");
    Files want = Installed();
    want["zImage"] = good;
    EXPECT_TREE(Second(), want);
}

TEST_F(FlashUpdate, TheseFiveFailedVerificationsEndThroughTheRollbackStep) {
    PackageSpec spec;
    spec.corruptAfterChecksum = {"zImage"};
    Package(spec);
    Partitions({}, Current());
    SandboxResult r = Flash();
    EXPECT_TRUE(Has(r, Result(21, 'P', 1) + "pauses=5/25s\n")) << r.Describe();
    EXPECT_TRUE(Has(r, "trail=A:10 P:0 P:10 P:30 P:40 P:60 P:60 P:60 P:60 P:60 \n")) << r.out;
    EXPECT_IN_ORDER(r, "failed to verify images, retry 0", "failed to verify images, retry 1",
                    "failed to verify images, retry 2", "failed to verify images, retry 3",
                    "failed to verify images, retry 4");
    EXPECT_TRUE(Has(r, "rollback: mount=0 ")) << r.out;
    EXPECT_TREE(Second(), before2);
    EXPECT_TREE(First(), before1);
}

TEST_F(FlashUpdate, AFailedRemountEndsThroughTheRollbackStep) {
    Package({});
    Partitions({}, Current());
    // The partition is away while the stage pauses, back for the rollback.
    SandboxResult r = Flash(0, 0, [] {
        PauseSeamOnPause([](unsigned) { rename("/dev/kestboot2", "/dev/kestboot2.away"); });
        atexit([] { rename("/dev/kestboot2.away", "/dev/kestboot2"); });
    });
    EXPECT_TRUE(Has(r, Result(21, 'P', 1) + "pauses=1/5s\n")) << r.Describe();
    EXPECT_TRUE(Has(r, "trail=A:10 P:0 P:10 P:30 P:40 P:60 \n")) << r.out;
    std::vector<std::string> lines = StageLines(r);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "fail to unlock boot partition");
    // The partition is away for the rest of this run: the rollback step
    // follows in the next.
    EXPECT_TRUE(Has(r, "rollback: mount=-1")) << r.out;
    r = sb.RunFn([] {
        Settings(kPatchDir);
        KESTBootMountPart2();
        KESTBootInitPatch(PatchTable, BOOT_IMAGE_COUNT);
        KESTBootRestorePatch(PatchTable, BOOT_IMAGE_COUNT);
        return KESTBootUmountPart2();
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TREE(Second(), before2);
}

TEST_F(FlashUpdate, AFailedInstallationIsRestoredAtOnce) {
    PackageSpec spec;
    spec.noChecksumLine = {"rd.gz"};
    Package(spec);
    Partitions({}, Current());
    SandboxResult r = Flash();
    EXPECT_TRUE(Has(r, Result(16, 'P', 0) + "pauses=0/0s\n")) << r.Describe();
    EXPECT_TRUE(Has(r, "trail=A:10 P:0 P:10 P:30 P:40 \n")) << r.out;
    EXPECT_IN_ORDER(r, "failed to install images");
    EXPECT_TREE(Second(), before2);
    EXPECT_TREE(First(), before1);
}

// ---------------------------------------------------------------- cut off

// The image lines of a record as the run carried it while the package's
// images went in: every row the package replaces, with the sum of the
// partition's copy the backup holds, and (with pkg) the sum of the image
// the run copies there.
std::string FullRecordImages(const Files &old, const std::string &pkg = "") {
    std::string text;
    for (const char *part : {"zImage", "rd.gz", "vendor", "grub_cksum.kest", "hda1.tgz", "updater",
                             "VERSION", "checksum.kest"}) {
        auto it = old.find(part);
        text += it != old.end() ? std::string("saved ") + part + " " + SumText(it->second) + "\n"
                                : std::string("absent ") + part + "\n";
        const std::string file = std::string(part) == "vendor" ? "vender" : part;
        if (!pkg.empty() && std::string(part) != "checksum.kest" &&
            (std::string(part) == "zImage" || std::string(part) == "rd.gz" ||
             std::string(part) == "vendor" || std::string(part) == "grub_cksum.kest")) {
            text += std::string("installs ") + part + " " +
                    SumText(SandboxReadFile(pkg + "/" + file)) + "\n";
        }
    }
    return text;
}

// The record of the run on /volume1 holding these lines, written in the
// child as the run writes it (the volume's identity is the child's to tell).
void PlantRecord(const std::string &lines) {
    UPDTFsIdentity id;
    UPDTFsIdentityOf("/volume1", &id);
    char szFs[128];
    snprintf(szFs, sizeof(szFs), "volume-fs %llx %llx %llu\n",
             static_cast<unsigned long long>(id.type), static_cast<unsigned long long>(id.id),
             static_cast<unsigned long long>(id.blocks));
    UPDTRecord record;
    if (!UPDTParseRecord("run /volume1\n" + std::string(szFs) + lines, &record) ||
        !UPDTWriteRecord(record)) {
        printf("no record\n");
    }
}

// The record of a full update of the package: the same rows, each image
// that is copied there with its sum, and the patch directory.
std::string FullRecordOf(const Files &old, const std::string &pkg) {
    return FullRecordImages(old, pkg) + "package /volume1/upd@te\n";
}

TEST_F(FlashUpdate, TheBackupIsRecordedWhileTheImagesChange) {
    Package({});
    Partitions({}, Current());
    SandboxResult r = Flash(0, 0, [] {
        PauseSeamOnPause(
            [](unsigned) { SandboxWriteFile("/tmp/record-seen", SandboxReadFile(kRecordPath)); });
    });
    EXPECT_TRUE(Has(r, Result(0, 'P', 0) + "pauses=1/5s\n")) << r.Describe();
    const std::string seen = sb.Read("/tmp/record-seen");
    EXPECT_EQ(seen.find("format 2\nrun /volume1\nvolume-fs "), 0u) << seen;
    EXPECT_NE(seen.find(FullRecordOf(before2, pkg)), std::string::npos) << seen;
    EXPECT_NE(
        seen.find("package-checksum " + SumText(SandboxReadFile(pkg + "/checksum.kest")) + "\n"),
        std::string::npos)
        << seen;
    // Still there once the new images verified: the run unmarks it when it
    // has nothing left to roll back. The backup is what it was.
    EXPECT_EQ(RecordOf(sb), seen);
    EXPECT_EQ(DirEntries(sb.Path("/volume1/kestb@ckup")),
              (std::vector<std::string>{"checksum.kest", "grub_cksum.kest", "rd.gz", "vendor",
                                        "zImage"}));
    EXPECT_TREE(Second(), Installed());
}

// A run cut off while it replaced the images left the partition half new
// and its record marked: the run undoes it before the stage (as the update
// run does at its start), so that the stage's backup saves a whole set.
class FlashUpdateCutOff : public FlashUpdate {
  protected:
    // The partition half replaced (the package's kernel and ramdisk, an
    // updater that the installation had not removed yet), the backup of
    // the old one.
    void CutOff() {
        old = host / "old";
        MakeBootPartition(old, {});
        oldFiles = ReadTree(old);
        BootPartitionSpec half;
        half.contents = {{"zImage", PkgFile("zImage")}, {"rd.gz", PkgFile("rd.gz")}};
        half.files = {{"updater", "an updater of an old package\n"}};
        MakeBootPartition(part2, half);
        half2 = ReadTree(part2);
        for (const auto &[name, content] : oldFiles) {
            sb.Write("/volume1/kestb@ckup/" + name, content);
        }
        MakeFactoryPartition(part1, Current());
        before1 = ReadTree(part1);
        sb.BootPartition(2, part2);
        sb.BootPartition(1, part1);
    }
    // The run's own undo of a cut-off run whose record holds the lines, in
    // the child before the stage.
    Before UndoFirst(const std::string &lines) {
        return [lines] {
            PlantRecord(lines);
            if (UPDTRecoverCutOffRuns() != 0) {
                printf("undo failed\n");
            }
        };
    }
    std::string old;
    Files oldFiles, half2;
};

TEST_F(FlashUpdateCutOff, PutsTheOldImagesBackBeforeTheBackup) {
    Package({});
    CutOff();
    SandboxResult r = Flash(0, 0, UndoFirst(FullRecordImages(oldFiles)));
    EXPECT_TRUE(Has(r, Result(0, 'P', 0) + "pauses=1/5s\n")) << r.Describe();
    EXPECT_TRUE(Has(r, std::string("trail=") + kFullTrail + "\n")) << r.out;
    EXPECT_IN_ORDER(r, "Restoring [zImage]", "Restoring [checksum.kest]",
                    "An earlier update was cut off: the boot images it replaced were put back.",
                    "file [/tmp/bootmnt/zImage] process done.", "==== Finish flash update ====");
    EXPECT_EQ(FileLines(sb, UpdateLogFile).size(), 1u);
    EXPECT_NE(sb.Read(UpdateLogFile)
                  .find("\tAn earlier update was cut off: the boot images it replaced were put "
                        "back.\n"),
              std::string::npos);
    // The old set, whole, is what the backup saved this time.
    Files saved = ReadFiles(sb.Path("/volume1/kestb@ckup"));
    EXPECT_TREE(saved, oldFiles);
    EXPECT_TREE(Second(), InstalledImages(oldFiles, pkg));
}

// A backup that does not match the record (a copy it says is saved is not
// there) is never used: nothing is put back, nothing stops at it, and the
// record of the cut-off run stays. The stage then makes its backup afresh.
TEST_F(FlashUpdateCutOff, ABackupThatDoesNotMatchTheRecordIsNeverUsed) {
    Package({});
    CutOff();
    sb.Remove("/volume1/kestb@ckup/vendor");
    SandboxResult r = Flash(0, 0, UndoFirst(FullRecordImages(oldFiles)));
    EXPECT_TRUE(Has(r, Result(0, 'P', 0) + "pauses=1/5s\n")) << r.Describe();
    EXPECT_FALSE(Has(r, "undo failed")) << r.out;
    std::vector<std::string> lines = StageLines(r);
    EXPECT_TRUE(
        InOrder(lines, {"/volume1/kestb@ckup/vendor does not match the record: No such file or "
                        "directory",
                        "==== Start flash update ====", "==== Finish flash update ===="}))
        << Joined(lines);
    for (const std::string &l : lines) {
        EXPECT_EQ(l.find("Restoring ["), std::string::npos) << l;
    }
    // What stood on the partition is what the stage saved.
    Files saved = ReadFiles(sb.Path("/volume1/kestb@ckup"));
    EXPECT_EQ(saved.at("zImage"), half2.at("zImage"));
    Files installed = InstalledImages(half2, pkg);
    installed.erase("updater");
    EXPECT_TREE(Second(), installed);
    // The cut-off run stays recorded before the stage's own.
    const std::string record = RecordOf(sb);
    EXPECT_EQ(record.find("format 2\nrun /volume1\n"), 0u) << record;
    EXPECT_NE(record.find("run /volume1\n", 10), std::string::npos) << record;
}

// The backup swapped for a user's folder (with a kernel of the user's)
// after the undo checked it against the record, before it puts the images
// back: nothing of the user's reaches the partition, the undo fails, and
// the record stays for another try.
TEST_F(FlashUpdateCutOff, ABackupSwappedAfterItsCheckPutsNothingBack) {
    Package({});
    CutOff();
    const std::string lines = FullRecordImages(oldFiles);
    SandboxResult r = sb.RunFn([lines] {
        Settings(kPatchDir);
        PlantRecord(lines);
        int opens = 0;
        int undo = 0;
        {
            SyscallWatch watch({SYS_open, SYS_openat}, [&opens](const seccomp_data &call) {
                const char *path = reinterpret_cast<const char *>(
                    call.nr == SYS_open ? call.args[0] : call.args[1]);
                if (path != nullptr && std::string_view(path) == "/volume1/kestb@ckup" &&
                    ++opens == 2) {
                    rename("/volume1/kestb@ckup", "/volume1/aside");
                    mkdir("/volume1/kestb@ckup", 0755);
                    SandboxWriteFile("/volume1/kestb@ckup/zImage", "a user's kernel\n");
                }
                return 0;
            });
            undo = UPDTRecoverCutOffRuns();
        }
        printf("opens=%d undo=%d\n", opens, undo);
        return 0;
    });
    EXPECT_TRUE(Has(r, "opens=2 undo=-1\n")) << r.Describe();
    EXPECT_IN_ORDER(r, "/volume1/kestb@ckup/zImage is not used: it does not match the record",
                    "fail to put back the boot images of an update that was cut off");
    EXPECT_NE(Second().at("zImage"), "a user's kernel\n");
    EXPECT_TRUE(RecordMarked(RecordOf(sb))) << RecordOf(sb);
}

// Failures of the steps before the images are installed: a plain end with
// the partitions as they were.
struct EarlyFailure {
    const char *name;
    std::function<void(Sandbox &)> setUp;  // on the sandbox, before the run
    Before before;                         // in the child
    std::string result;
    std::string trail;
    std::vector<std::string> lines;  // the stage's last lines
    bool savedReplaced;
};

void PrintTo(const EarlyFailure &c, std::ostream *os) {
    *os << c.name;
}

// Takes the checks of reading and searching directories from the process,
// so that "." of a closed directory cannot be opened.
void WithoutDacOverride() {
    __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    syscall(SYS_capget, &head, data);
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    syscall(SYS_capset, &head, data);
}

const EarlyFailure kEarlyFailures[] = {
    {"NoSecondPartition",
     {},
     [] { unlink("/dev/kestboot2"); },
     Result(21, 'A', 0),
     "",
     {"This is X86 platform", "Failed to mount boot partition"},
     false},
    {"CurrentDirectoryUnreadable",
     {},
     [] {
         chmod(kPatchDir, 0);
         WithoutDacOverride();
     },
     Result(1, 'A', 2),
     "",
     {"fail to open current directory. errno=13, Permission denied"},
     false},
    {"PatchDirectoryGone",
     {},
     [] { snprintf(gPatchDir, sizeof(gPatchDir), "%s", "/volume1/gone"); },
     Result(3, 'A', 0),
     "",
     {"fail to chdir, errno = 2, No such file or directory"},
     true},
    {"ScriptCannotBeRun",
     [](Sandbox &sb) { sb.Write(std::string(kPatchDir) + "/uboot_do_upd.sh", "exit 0\n", 0755); },
     // A shell whose end cannot be waited for: system() fails.
     [] { signal(SIGCHLD, SIG_IGN); },
     Result(19, 'P', 0),
     "A:10 P:0 ",
     {"KESTRedBootUpdCheckAndApply(N):Execute /bin/sh /volume1/upd@te/uboot_do_upd.sh Error",
      "fail to check if the uboot update is needed"},
     true},
    {"SecondPartitionGoneAfterTheScript",
     [](Sandbox &sb) {
         sb.Write(std::string(kPatchDir) + "/uboot_do_upd.sh", "rm -f /dev/kestboot2\n", 0755);
     },
     {},
     Result(21, 'P', 0),
     "A:10 P:0 ",
     {"fail to unlock boot partition"},
     true},
    {"RequiredImageMissing",
     [](Sandbox &sb) { sb.Remove(std::string(kPatchDir) + "/rd.gz"); },
     {},
     Result(19, 'P', 0),
     "A:10 P:0 P:10 ",
     {"Lake of rd.gz for upgrade", "fail to initialize patch info"},
     true},
    {"BackupImpossible",
     [](Sandbox &sb) { sb.Tmpfs("/ro", 64, true); },
     [] { snprintf(gVolume, sizeof(gVolume), "%s", "/ro"); },
     Result(15, 'P', 0),
     "A:10 P:0 P:10 P:30 ",
     {"fail to create kestb@ckup.", "failed to backup images"},
     true},
};

class FlashUpdateEarly : public FlashUpdate, public testing::WithParamInterface<EarlyFailure> {};

TEST_P(FlashUpdateEarly, EndsPlainlyWithThePartitionsAsTheyWere) {
    const EarlyFailure &c = GetParam();
    Package({});
    Partitions({}, Current());
    if (c.setUp) {
        c.setUp(sb);
    }
    SandboxResult r = Flash(0, 0, c.before);
    EXPECT_TRUE(Has(r, c.result + "pauses=0/0s\n")) << r.Describe();
    EXPECT_TRUE(Has(r, "trail=" + c.trail + "\n")) << r.out;
    EXPECT_TRUE(
        Has(r, c.savedReplaced ? "saved: old=closed new=/volume1/upd@te" : "saved: old=/ new=same"))
        << r.out;
    std::vector<std::string> lines = StageLines(r);
    ASSERT_GE(lines.size(), c.lines.size()) << r.Describe();
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - static_cast<long>(c.lines.size()), lines.end()),
        c.lines)
        << Joined(lines);
    EXPECT_TREE(Second(), before2);
    EXPECT_TREE(First(), before1);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashUpdateEarly, testing::ValuesIn(kEarlyFailures), CaseName());

TEST_F(FlashUpdate, FactoryPartitionFailureEndsThroughTheRollbackStep) {
    // The package's loader does not match its line: every renewal fails
    // its verification.
    PackageSpec spec;
    spec.corruptAfterChecksum = {"KestBootLoader.efi"};
    Package(spec);
    Partitions();
    SandboxResult r = Flash();
    EXPECT_TRUE(Has(r, Result(21, 'P', 1))) << r.Describe();
    EXPECT_TRUE(Has(r, "trail=A:10 P:0 P:10 P:30 P:40 P:60 P:70 P:80 \n")) << r.out;
    EXPECT_IN_ORDER(r, "fail to upgrade factory partition", "Restoring [zImage]");
    EXPECT_TRUE(Has(r, "rollback: mount=0 ")) << r.out;
    EXPECT_TREE(Second(), before2);
    // The loader that never verified is not claimed by the version file.
    EXPECT_EQ(First()["GRUB_VER"], before1["GRUB_VER"]);
}

TEST_F(FlashUpdate, BiosFailureEndsThroughTheRollbackStep) {
    PackageSpec spec;
    spec.bios = true;
    spec.flashExit = 1;
    Package(spec);
    Partitions({}, Current());
    SandboxResult r = Flash();
    EXPECT_TRUE(Has(r, Result(21, 'P', 1))) << r.Describe();
    EXPECT_TRUE(Has(r, "trail=A:10 P:0 P:10 P:30 P:40 P:60 P:70 P:80 \n")) << r.out;
    EXPECT_IN_ORDER(r, "fail to upgrade BIOS", "Restoring [zImage]");
    EXPECT_TRUE(Has(r, "rollback: mount=0 ")) << r.out;
    EXPECT_TREE(Second(), before2);
    EXPECT_TREE(First(), before1);
}

// ---------------------------------------------------------------- group updates

TEST_F(FlashUpdate, GroupUpdateMakesNoBackupAndCopiesToTheFirstPartitionOnRequest) {
    PackageSpec spec;
    spec.files = {{".update_kestboot1", ""}, {"grub.conf", "set default=0\n"}};
    Package(spec);
    FactoryPartitionSpec first = Current();
    first.files = {{"EFI/boot/grub.conf", "the old configuration\n"}};
    Partitions({}, first);
    SandboxResult r = Flash(0, 1);
    EXPECT_TRUE(Has(r, Result(0, 'P', 0) + "pauses=1/5s\n")) << r.Describe();
    EXPECT_TRUE(Has(r, std::string("trail=") + kFullTrail + "\n")) << r.out;
    EXPECT_FALSE(sb.Exists("/volume1/kestb@ckup"));
    EXPECT_TREE(Second(), Installed());
    Files want = before1;
    want["rd.gz"] = PkgFile("rd.gz");
    want["zImage"] = PkgFile("zImage");
    want["EFI/boot/grub.conf"] = "set default=0\n";
    EXPECT_TREE(First(), want);
}

TEST_F(FlashUpdate, GroupUpdateWithoutTheMarkerCopiesNothing) {
    PackageSpec spec;
    spec.files = {{"grub.conf", "set default=0\n"}};
    Package(spec);
    Partitions({}, Current());
    SandboxResult r = Flash(0, 1);
    EXPECT_TRUE(Has(r, Result(0, 'P', 0))) << r.Describe();
    EXPECT_TREE(First(), before1);
}

TEST_F(FlashUpdate, GroupCopyFailingFiveTimes) {
    // No "grub.conf" in the package: the third copy fails each time.
    PackageSpec spec;
    spec.files = {{".update_kestboot1", ""}};
    Package(spec);
    Partitions({}, Current());
    SandboxResult r = Flash(0, 1);
    EXPECT_TRUE(Has(r, Result(21, 'P', 1))) << r.Describe();
    EXPECT_TRUE(Has(r, "trail=A:10 P:0 P:10 P:30 P:40 P:60 P:70 P:80 \n")) << r.out;
    std::vector<std::string> want;
    for (int n = 0; n < 5; n++) {
        want.push_back("Failed to update grub.conf on kestboot1");
        want.push_back("info failed to specially update factory partition, retry " +
                       std::to_string(n));
    }
    want.push_back("fail to specially upgrade factory partition");
    std::vector<std::string> lines = StageLines(r);
    ASSERT_GE(lines.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(want.size()), lines.end()),
              want);
    // A group update is never rolled back: what was copied stays.
    EXPECT_FALSE(Has(r, "rollback:"));
    Files first = before1;
    first["rd.gz"] = PkgFile("rd.gz");
    first["zImage"] = PkgFile("zImage");
    EXPECT_TREE(First(), first);
    EXPECT_TREE(Second(), Installed());
}

TEST_F(FlashUpdate, GroupUpdateStopsAtTheFirstFailedVerification) {
    PackageSpec spec;
    spec.corruptAfterChecksum = {"zImage"};
    Package(spec);
    Partitions({}, Current());
    SandboxResult r = Flash(0, 1);
    EXPECT_TRUE(Has(r, Result(21, 'P', 0) + "pauses=1/5s\n")) << r.Describe();
    EXPECT_TRUE(Has(r, "trail=A:10 P:0 P:10 P:30 P:40 P:60 \n")) << r.out;
    std::vector<std::string> lines = StageLines(r);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "failed to verify images, retry 0");
    // Nothing restored, no backup made: the unverified images stay.
    EXPECT_FALSE(sb.Exists("/volume1/kestb@ckup"));
    EXPECT_TREE(Second(), Installed());
}

TEST_F(FlashUpdate, GroupUpdateFailedInstallationIsNotRestored) {
    PackageSpec spec;
    spec.noChecksumLine = {"rd.gz"};
    Package(spec);
    Partitions({}, Current());
    SandboxResult r = Flash(0, 1);
    EXPECT_TRUE(Has(r, Result(16, 'P', 0))) << r.Describe();
    // The kernel went in before the ramdisk's line was missed.
    Files want = before2;
    want["zImage"] = PkgFile("zImage");
    EXPECT_TREE(Second(), want);
}

TEST_F(FlashUpdate, GroupUpdateFactoryVerificationEndsPlainly) {
    PackageSpec spec;
    spec.corruptAfterChecksum = {"KestBootLoader.efi"};
    Package(spec);
    Partitions();
    SandboxResult r = Flash(0, 1);
    EXPECT_TRUE(Has(r, Result(21, 'P', 0))) << r.Describe();
    EXPECT_TRUE(Has(r, "trail=A:10 P:0 P:10 P:30 P:40 P:60 P:70 P:80 \n")) << r.out;
    EXPECT_TREE(Second(), Installed());
}

}  // namespace
