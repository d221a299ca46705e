// The system-migration copy on a real system partition ("/dev/md0" on RAID
// systems, else "/dev/sda1") and the check of such a copy. Every case reads
// the partition back and compares the copy byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "package_builder.h"
#include "syscall_seam.h"
#include "test_support.h"
#include "updater.h"
#include "updater_stages.h"
#include "updater_support.h"

namespace {

constexpr const char kPatchDir[] = "/volume1/upd@te";

// True when something is mounted at the mount point.
bool Mounted(const char *mountPoint) {
    FILE *fp = fopen("/proc/mounts", "r");
    char line[512];
    bool mounted = false;
    std::string needle = std::string(" ") + mountPoint + " ";
    while (fp != nullptr && fgets(line, sizeof(line), fp) != nullptr) {
        mounted = mounted || strstr(line, needle.c_str()) != nullptr;
    }
    if (fp != nullptr) {
        fclose(fp);
    }
    return mounted;
}

// The copy in the child: the system files in listing order, the result, and
// whether the system partition is still mounted.
int CopyInChild() {
    Settings(kPatchDir);
    char names[32][KEST_SYSTEM_PATCH_NAME_SLOT] = {};
    int count = 0;
    KESTSystemPatchFileGet(".", names, sizeof(names), &count);
    printf("names=");
    for (int i = 0; i < count; i++) {
        printf("%s%s", i > 0 ? " " : "", names[i]);
    }
    int rc = UPDTBackupRecoverPatch();
    printf("\nrc=%d mounted=%d\n", rc, Mounted("/tmpRoot"));
    return 0;
}

// A path under "/tmpRoot/.kest" by its name there, others as they are.
std::string InKest(const char *path) {
    constexpr std::string_view kKest = "/tmpRoot/.kest/";
    std::string_view p = path != nullptr ? path : "?";
    return std::string(p.substr(0, kKest.size()) == kKest ? p.substr(kKest.size()) : p);
}

// The path that an lstat names: glibc asks for it with fstatat without
// following links.
const char *LstatPath(const seccomp_data &call) {
    if (call.nr == SYS_lstat) {
        return reinterpret_cast<const char *>(call.args[0]);
    }
    if (call.nr == SYS_newfstatat && (call.args[3] & AT_SYMLINK_NOFOLLOW) != 0) {
        return reinterpret_cast<const char *>(call.args[1]);
    }
    return nullptr;
}

std::vector<std::string> Words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

class RecoverCopy : public testing::Test {
  protected:
    RecoverCopy() { sb.CopyTree(std::string(TOVA_SOURCE_DIR) + "/demo/appliance", "/"); }

    void Package(const PackageSpec &spec) {
        MakeSmallPackage(host, pkg, spec);
        sb.CopyTree(pkg, kPatchDir);
    }
    void DualHead(bool yes) { sb.Write(yes ? "/tmp/.dualhead" : "/tmp/.not.dualhead", ""); }
    // The system partition, holding an earlier copy in that folder of it
    // (none when NULL).
    void SystemPartition(const char *device = "md0", const char *copyDir = ".kest/patch") {
        if (copyDir != nullptr) {
            seed.Write(std::string(copyDir) + "/zImage", "an older kernel");
            seed.Write(std::string(copyDir) + "/checksum.kest", "1 15 zImage 20 400\n");
            oldCopy = ReadFiles(seed / copyDir);
        }
        seed.Write("etc/motd", "the installed system\n");
        if (std::string(device) == "md0") {
            sb.BlockDevice("md0", seed.Path(), 48, "ext4");
        } else {
            sb.Disk("sda", {{48, "ext4", seed.Path()}});
        }
    }
    SandboxResult Copy() { return sb.RunFn(CopyInChild); }
    // The copy where the kernel or the file system refuses the exchange of
    // two names with that error.
    SandboxResult CopyWithoutExchange(int err) {
        return sb.RunFn(
            [err] { return SyscallsRefuse({SYS_renameat2}, err) ? CopyInChild() : 90; });
    }
    // The copy where the exchange of names is refused and every rename of
    // one of these names under "/tmpRoot/.kest" fails with EIO.
    SandboxResult CopyWithRenamesFailing(std::vector<std::string> from) {
        return sb.RunFn([from] {
            SyscallWatch watch(
                {SYS_renameat2, SYS_rename, SYS_renameat}, [&from](const seccomp_data &call) {
                    if (call.nr == SYS_renameat2) {
                        return ENOSYS;
                    }
                    const char *src = SyscallSourcePath(call);
                    return src != nullptr && std::count(from.begin(), from.end(), InKest(src)) > 0
                               ? EIO
                               : 0;
                });
            return watch.Ok() ? CopyInChild() : 90;
        });
    }
    // The copy where the file system cannot be written to its device.
    SandboxResult CopyWithoutSync() {
        return sb.RunFn([] { return SyscallsRefuse({SYS_syncfs}, EIO) ? CopyInChild() : 90; });
    }
    // The copy on the partition, and the other entries of "/.kest".
    Files Copied(const char *device = "md0") {
        partition = sb.DumpDevice(device);
        return ReadFiles(partition + "/.kest/patch");
    }
    std::vector<std::string> KestEntries() { return DirEntries(partition + "/.kest"); }
    // What a good copy holds for the listed names.
    Files Expected(const std::vector<std::string> &names) {
        Files want;
        std::string lines;
        for (const std::string &name : names) {
            want[name] = SandboxReadFile(pkg + "/" + name);
            lines += ChecksumLinesOf(pkg, name);
        }
        want["checksum.kest"] = lines;
        return want;
    }
    static std::vector<std::string> Names(const SandboxResult &r) {
        size_t at = r.out.find("names=");
        return at == std::string::npos ? std::vector<std::string>{}
                                       : Words(r.out.substr(at + 6, r.out.find('\n', at) - at - 6));
    }

    TestDir host;
    TestDir seed;
    std::string pkg = host / "pkg";
    std::string partition;
    Files oldCopy;
    Sandbox sb;
};

TEST_F(RecoverCopy, ReplacesTheOldCopyWithTheSystemFilesAndTheirLines) {
    PackageSpec spec;
    // Lines that name the files only in passing, or in another case.
    spec.extraChecksumLines = {"1 1 zImage.old 1 1\n", "1 1 ZIMAGE 1 1\n", "1 1 rd.gz.bak 1 1\n"};
    Package(spec);
    SystemPartition();
    DualHead(true);
    sb.Symlink("/etc/victim", "/tmp/checksum.kest.recover");
    sb.Write("/etc/victim", "precious\n");
    SandboxResult r = Copy();
    std::vector<std::string> names = Names(r);
    ASSERT_GE(names.size(), 8u) << r.Describe();
    EXPECT_NE(r.out.find("rc=0 mounted=0\n"), std::string::npos) << r.Describe();
    EXPECT_FILES(Copied(), Expected(names));
    EXPECT_EQ(KestEntries(), std::vector<std::string>{"patch"});
    EXPECT_EQ(SandboxReadFile(partition + "/etc/motd"), "the installed system\n");
    for (const char *excluded : {"hda1.tgz", "indexdb.txz", "kesthdpack_img.txz"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), excluded), 0) << excluded;
    }

    // The scratch file: a fresh one of root's, never the file a link named.
    EXPECT_EQ(sb.Read("/etc/victim"), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat(sb.Path("/tmp/checksum.kest.recover").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(sb.Read("/tmp/checksum.kest.recover"), Expected(names)["checksum.kest"]);

    std::vector<std::string> logged = SourceLines(r, "updater");
    EXPECT_EQ(logged, std::vector<std::string>{"successfully backup image for System Migration "
                                               "in path (/tmpRoot/.kest/patch)."});
}

TEST_F(RecoverCopy, OnTheFirstDiskWithoutRaid) {
    Package({});
    sb.Write("/etc.defaults/kestinfo.conf", "unique=\"kest_x86_64_ks1019p\"\nsupportraid=\"no\"\n");
    SystemPartition("sda1");
    DualHead(false);
    SandboxResult r = Copy();
    EXPECT_NE(r.out.find("rc=0 mounted=0\n"), std::string::npos) << r.Describe();
    EXPECT_FILES(Copied("sda1"), Expected(Names(r)));
}

TEST_F(RecoverCopy, TheRecoveryCheckAcceptsTheCopyAndNothingElse) {
    Package({});
    SystemPartition();
    SandboxResult r = Copy();
    ASSERT_NE(r.out.find("rc=0 mounted=0\n"), std::string::npos) << r.Describe();
    r = sb.RunFn([] {
        if (system("mkdir -p /mnt/sys /mnt/empty") != 0 ||
            mount("/dev/md0", "/mnt/sys", "ext4", 0, nullptr) != 0) {
            return 90;
        }
        int good = UPDTCheckRecoverPatch("/mnt/sys");
        int missing = UPDTCheckRecoverPatch("/mnt/empty");
        // One byte of a copied image changed, its size kept.
        FILE *fp = fopen("/mnt/sys/.kest/patch/rd.gz", "r+");
        int c = fgetc(fp);
        fseek(fp, 0, SEEK_SET);
        fputc(c ^ 0x20, fp);
        fclose(fp);
        int tampered = UPDTCheckRecoverPatch("/mnt/sys");
        printf("%d %d %d mounted=%d\n", good, missing, tampered, Mounted("/tmpRoot"));
        return 0;
    });
    EXPECT_EQ(r.out, "0 -1 -1 mounted=0\n") << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"),
              (std::vector<std::string>{"fail to verify recover patch at /mnt/empty/.kest/patch",
                                        "fail to verify recover patch at /mnt/sys/.kest/patch"}));
}

// Kernels before 3.15 lack the exchange of two names, and some file systems
// refuse it: the old copy goes aside while the new one takes its name.
struct NoExchange {
    const char *name;
    int err;
    bool dualHead;
    const char *oldCopyDir;  // where the partition holds an earlier copy, or NULL
};

void PrintTo(const NoExchange &c, std::ostream *os) {
    *os << c.name;
}

class RecoverCopyNoExchange : public RecoverCopy, public testing::WithParamInterface<NoExchange> {};

TEST_P(RecoverCopyNoExchange, TheNewCopyTakesTheOldOnesPlace) {
    const NoExchange &c = GetParam();
    Package({});
    SystemPartition("md0", c.oldCopyDir);
    DualHead(c.dualHead);
    SandboxResult r = CopyWithoutExchange(c.err);
    EXPECT_NE(r.out.find("rc=0 mounted=0\n"), std::string::npos) << r.Describe();
    EXPECT_FILES(Copied(), Expected(Names(r)));
    EXPECT_EQ(KestEntries(), std::vector<std::string>{"patch"});
    EXPECT_EQ(SourceLines(r, "updater"),
              std::vector<std::string>{"successfully backup image for System Migration "
                                       "in path (/tmpRoot/.kest/patch)."});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoverCopyNoExchange,
    testing::Values(NoExchange{"OldKernelDualHead", ENOSYS, true, ".kest/patch"},
                    NoExchange{"OldKernelSingleHead", ENOSYS, false, ".kest/patch"},
                    NoExchange{"FileSystemRefusesDualHead", EINVAL, true, ".kest/patch"},
                    NoExchange{"FileSystemRefusesSingleHead", EINVAL, false, ".kest/patch"},
                    NoExchange{"OldKernelNoEarlierCopy", ENOSYS, true, nullptr},
                    // A run cut off after the new copy took the name left
                    // the old one aside.
                    NoExchange{"OldKernelAfterACutOffRun", ENOSYS, true, ".kest/patch.old"}),
    CaseName());

// The same cut-off run on a kernel with the exchange: the leftover goes too.
TEST_F(RecoverCopy, ACopyLeftAsideByACutOffRunIsRemoved) {
    Package({});
    seed.Write(".kest/patch.old/zImage", "a stale kernel");
    SystemPartition();
    SandboxResult r = Copy();
    EXPECT_NE(r.out.find("rc=0 mounted=0\n"), std::string::npos) << r.Describe();
    EXPECT_FILES(Copied(), Expected(Names(r)));
    EXPECT_EQ(KestEntries(), std::vector<std::string>{"patch"});
}

// The system partition is the running root file system, which no unmount
// writes out: the new copy is on the device before it takes the old one's
// place, and the new names are before the old copy goes. Each syncfs and
// rename of the copy, with what "/.kest" holds at that moment.
struct SyncOrder {
    const char *name;
    bool exchange;           // else refused, as on an old kernel
    const char *oldCopyDir;  // where the partition holds an earlier copy, or NULL
    int failingSync;         // the syncfs that fails with EIO (from 1), 0: none
    std::vector<std::string> trail;
    std::vector<std::string> entries;  // of "/.kest" at the end
    std::vector<std::string> lines;
};

void PrintTo(const SyncOrder &c, std::ostream *os) {
    *os << c.name;
}

const std::string kCopied =
    "successfully backup image for System Migration in path "
    "(/tmpRoot/.kest/patch).";
const std::string kSyncFailed = "Failed to sync /tmpRoot [Input/output error]";

const SyncOrder kSyncOrders[] = {
    {"Exchange",
     true,
     ".kest/patch",
     0,
     {"syncfs /tmpRoot [patch patch.new]", "exchange patch.new patch [patch patch.new]",
      "syncfs /tmpRoot [patch patch.new]"},
     {"patch"},
     {kCopied}},
    {"InTurn",
     false,
     ".kest/patch",
     0,
     {"syncfs /tmpRoot [patch patch.new]", "rename patch patch.old [patch patch.new]",
      "rename patch.new patch [patch.new patch.old]", "syncfs /tmpRoot [patch patch.old]"},
     {"patch"},
     {kCopied}},
    // The first copy's name reaches the device before the run relies on it.
    {"InTurnNoEarlierCopy",
     false,
     nullptr,
     0,
     {"syncfs /tmpRoot [patch.new]", "rename patch.new patch [patch.new]",
      "syncfs /tmpRoot [patch]"},
     {"patch"},
     {kCopied}},
    {"ExchangeNoEarlierCopy",
     true,
     nullptr,
     0,
     {"syncfs /tmpRoot [patch.new]", "exchange patch.new patch [patch.new]",
      "rename patch.new patch [patch.new]", "syncfs /tmpRoot [patch]"},
     {"patch"},
     {kCopied}},
    // The new copy is in place, its name may not be yet: the old copy stays
    // aside, for the next run to drop.
    {"ExchangedNamesNotWritten",
     true,
     ".kest/patch",
     2,
     {"syncfs /tmpRoot [patch patch.new]", "exchange patch.new patch [patch patch.new]",
      "syncfs /tmpRoot [patch patch.new]"},
     {"patch", "patch.new"},
     {kSyncFailed, kCopied}},
    {"NamesInTurnNotWritten",
     false,
     ".kest/patch",
     2,
     {"syncfs /tmpRoot [patch patch.new]", "rename patch patch.old [patch patch.new]",
      "rename patch.new patch [patch.new patch.old]", "syncfs /tmpRoot [patch patch.old]"},
     {"patch", "patch.old"},
     {kSyncFailed, kCopied}},
};

// One call of the copy in the trail; the answer to it.
int RecordCall(const SyncOrder &c, const seccomp_data &call, int &syncs,
               std::vector<std::string> &trail) {
    std::string now;
    for (const std::string &entry : DirEntries("/tmpRoot/.kest")) {
        now += (now.empty() ? "" : " ") + entry;
    }
    now = " [" + now + "]";
    if (call.nr == SYS_syncfs) {
        struct stat fs, kest;
        bool copies = fstat(static_cast<int>(call.args[0]), &fs) == 0 &&
                      stat("/tmpRoot/.kest", &kest) == 0 && fs.st_dev == kest.st_dev;
        trail.push_back(std::string("syncfs ") + (copies ? "/tmpRoot" : "another") + now);
        return ++syncs == c.failingSync ? EIO : 0;
    }
    std::string names = InKest(SyscallSourcePath(call)) + " " + InKest(SyscallTargetPath(call));
    if (call.nr == SYS_renameat2 && (call.args[4] & RENAME_EXCHANGE) != 0) {
        if (!c.exchange) {
            return ENOSYS;
        }
        trail.push_back("exchange " + names + now);
        return 0;
    }
    trail.push_back("rename " + names + now);
    return 0;
}

class RecoverCopySync : public RecoverCopy, public testing::WithParamInterface<SyncOrder> {};

TEST_P(RecoverCopySync, TheCopyIsOnTheDeviceBeforeItReplacesTheOldOne) {
    const SyncOrder &c = GetParam();
    Package({});
    SystemPartition("md0", c.oldCopyDir);
    DualHead(true);
    SandboxResult r = sb.RunFn([&c] {
        std::vector<std::string> trail;
        int syncs = 0;
        {
            SyscallWatch watch(
                {SYS_syncfs, SYS_renameat2, SYS_rename, SYS_renameat},
                [&](const seccomp_data &call) { return RecordCall(c, call, syncs, trail); });
            if (!watch.Ok()) {
                return 90;
            }
            CopyInChild();
        }
        for (const std::string &t : trail) {
            printf("trail: %s\n", t.c_str());
        }
        return 0;
    });
    EXPECT_NE(r.out.find("rc=0 mounted=0\n"), std::string::npos) << r.Describe();
    std::vector<std::string> trail;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
        if (line.rfind("trail: ", 0) == 0) {
            trail.push_back(line.substr(7));
        }
    }
    EXPECT_EQ(trail, c.trail);
    EXPECT_FILES(Copied(), Expected(Names(r)));
    EXPECT_EQ(KestEntries(), c.entries);
    EXPECT_EQ(SourceLines(r, "updater"), c.lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecoverCopySync, testing::ValuesIn(kSyncOrders), CaseName());

// A copy that fails leaves the earlier copy as it was and no part of the new
// one; only a dual-head system fails the run.
struct FailedCopy {
    const char *name;
    bool dualHead;
    int rc;
};

void PrintTo(const FailedCopy &c, std::ostream *os) {
    *os << c.name;
}

class RecoverCopyFailure : public RecoverCopy, public testing::WithParamInterface<FailedCopy> {
  protected:
    // The result of a failed copy, the copies that "/.kest" then holds by
    // their names there (the partition is not read when there are none), and
    // the lines logged.
    void ExpectFailedCopyLeaving(const SandboxResult &r, std::vector<std::string> lines,
                                 const std::map<std::string, Files> &kest) {
        EXPECT_NE(r.out.find("rc=" + std::to_string(GetParam().rc) + " mounted=0\n"),
                  std::string::npos)
            << r.Describe();
        if (!kest.empty()) {
            Copied();
            std::vector<std::string> names;
            for (const auto &[name, files] : kest) {
                names.push_back(name);
                EXPECT_FILES(ReadFiles(partition + "/.kest/" + name), files);
            }
            EXPECT_EQ(KestEntries(), names);
        }
        if (GetParam().dualHead) {
            lines.push_back("Failed to backup image");
        }
        EXPECT_EQ(SourceLines(r, "updater"), lines);
    }
    // The earlier copy as it was (when there is a partition) and nothing of
    // the new one.
    void ExpectFailedCopy(const SandboxResult &r, std::vector<std::string> lines,
                          bool hasPartition = true) {
        ExpectFailedCopyLeaving(r, std::move(lines),
                                hasPartition ? std::map<std::string, Files>{{"patch", oldCopy}}
                                             : std::map<std::string, Files>{});
    }
};

TEST_P(RecoverCopyFailure, AFileWithoutItsChecksumLine) {
    PackageSpec spec;
    spec.noChecksumLine = {"rd.gz"};
    Package(spec);
    SystemPartition();
    DualHead(GetParam().dualHead);
    ExpectFailedCopy(Copy(), {"failed to get checksum, file(rd.gz), Error[1]",
                              "fail to back up image to /tmpRoot/.kest/patch"});
}

TEST_P(RecoverCopyFailure, NoSystemFiles) {
    // Only members that are no system files.
    sb.Write(std::string(kPatchDir) + "/hda1.tgz", "root archive");
    sb.Write(std::string(kPatchDir) + "/checksum.kest", "1 12 hda1.tgz 13 400\n");
    SystemPartition();
    DualHead(GetParam().dualHead);
    SandboxResult r = Copy();
    EXPECT_TRUE(Names(r).empty()) << r.out;
    ExpectFailedCopy(r, {"failed to update recover patch checksum",
                         "fail to back up image to /tmpRoot/.kest/patch"});
}

TEST_P(RecoverCopyFailure, NoSystemPartition) {
    Package({});
    DualHead(GetParam().dualHead);
    ExpectFailedCopy(Copy(), {"fail to mount root partition at /tmpRoot"}, false);
}

// Without the exchange, a new copy that cannot take the name puts the old
// one back.
TEST_P(RecoverCopyFailure, TheNewCopyCannotTakeTheName) {
    Package({});
    SystemPartition();
    DualHead(GetParam().dualHead);
    ExpectFailedCopy(CopyWithRenamesFailing({"patch.new"}),
                     {"fail to put the copy in place at /tmpRoot/.kest/patch [Input/output error]",
                      "fail to back up image to /tmpRoot/.kest/patch"});
}

// Nor can the old one go back: both whole copies stay aside, and the next
// run puts the old one back before it copies, also when that copy fails.
TEST_P(RecoverCopyFailure, NeitherCopyCanTakeTheName) {
    Package({});
    SystemPartition();
    DualHead(GetParam().dualHead);
    SandboxResult r = CopyWithRenamesFailing({"patch.new", "patch.old"});
    ExpectFailedCopyLeaving(
        r,
        {"failed to put /tmpRoot/.kest/patch back [Input/output error]",
         "fail to put the copy in place at /tmpRoot/.kest/patch [Input/output error]",
         "fail to back up image to /tmpRoot/.kest/patch"},
        {{"patch.new", Expected(Names(r))}, {"patch.old", oldCopy}});

    ExpectFailedCopy(CopyWithoutSync(), {"Failed to sync /tmpRoot [Input/output error]",
                                         "fail to back up image to /tmpRoot/.kest/patch"});
}

// A copy that cannot be written to the device does not replace the old one.
TEST_P(RecoverCopyFailure, TheCopyCannotReachTheDevice) {
    Package({});
    SystemPartition();
    DualHead(GetParam().dualHead);
    ExpectFailedCopy(CopyWithoutSync(), {"Failed to sync /tmpRoot [Input/output error]",
                                         "fail to back up image to /tmpRoot/.kest/patch"});
}

// A run cut off between the two steps left the old copy aside and none in
// place: the next run puts it back before it copies, also when that copy
// fails.
TEST_P(RecoverCopyFailure, ACopyLeftAsideByACutOffRunGoesBack) {
    PackageSpec spec;
    spec.noChecksumLine = {"rd.gz"};
    Package(spec);
    seed.Write(".kest/patch.new/zImage", "half of a copy");
    SystemPartition("md0", ".kest/patch.old");
    DualHead(GetParam().dualHead);
    ExpectFailedCopy(Copy(), {"failed to get checksum, file(rd.gz), Error[1]",
                              "fail to back up image to /tmpRoot/.kest/patch"});
}

// While the name of the copy cannot be looked at, a copy left aside may be
// the only one: it stays for the next run.
TEST_P(RecoverCopyFailure, ACopyLeftAsideStaysWhileTheNameCannotBeLookedAt) {
    PackageSpec spec;
    spec.noChecksumLine = {"rd.gz"};
    Package(spec);
    SystemPartition("md0", ".kest/patch.old");
    DualHead(GetParam().dualHead);
    SandboxResult r = sb.RunFn([] {
        SyscallWatch watch({SYS_lstat, SYS_newfstatat},
                           [looked = false](const seccomp_data &call) mutable {
                               const char *path = LstatPath(call);
                               if (looked || path == nullptr || InKest(path) != "patch") {
                                   return 0;
                               }
                               looked = true;
                               return EIO;
                           });
        return watch.Ok() ? CopyInChild() : 90;
    });
    ExpectFailedCopyLeaving(
        r,
        {"can't stat /tmpRoot/.kest/patch, /tmpRoot/.kest/patch.old kept [Input/output error]",
         "failed to get checksum, file(rd.gz), Error[1]",
         "fail to back up image to /tmpRoot/.kest/patch"},
        {{"patch.old", oldCopy}});

    ExpectFailedCopy(Copy(), {"failed to get checksum, file(rd.gz), Error[1]",
                              "fail to back up image to /tmpRoot/.kest/patch"});
}

INSTANTIATE_TEST_SUITE_P(Cases, RecoverCopyFailure,
                         testing::Values(FailedCopy{"DualHead", true, 61},
                                         FailedCopy{"SingleHead", false, 0}),
                         CaseName());

TEST_F(RecoverCopy, UsbnookCopiesNothing) {
    Package({});
    sb.Write("/etc.defaults/kestinfo.conf",
             "unique=\"kest_x86_64_ks1019p\"\nsupportraid=\"yes\"\nusbnook=\"yes\"\n");
    SystemPartition();
    DualHead(true);
    SandboxResult r = Copy();
    EXPECT_NE(r.out.find("rc=0 mounted=0\n"), std::string::npos) << r.Describe();
    EXPECT_FILES(Copied(), oldCopy);
    EXPECT_EQ(SourceLines(r, "updater"), std::vector<std::string>{});
    EXPECT_FALSE(sb.Exists("/tmpRoot"));
}

}  // namespace
