// System information: the system files of a package directory, the device
// of the system partition, the hardware version and the MTD geometry.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "mtd_seam.h"
#include "platform.h"
#include "test_support.h"

namespace {

// The system-log messages of a run, each without its "source:line " or
// "function(line): " prefix.
std::vector<std::string> Logged(const SandboxResult &r, const std::string &source) {
    // Takes the lines SourceLogged gives for the source. Those still in the form "unprefixed:
    // fn(12): text" become "fn: text", and all others pass unchanged.
    std::vector<std::string> m;
    for (const std::string &line : SourceLogged(r, source)) {
        std::smatch sm;
        static const std::regex fn(R"(unprefixed: (\w+)\(\d+\): (.*))");
        m.push_back(std::regex_match(line, sm, fn) ? sm[1].str() + ": " + sm[2].str() : line);
    }
    return m;
}

// ---------------------------------------------------------------- system files

constexpr const char kPatchDir[] = "/tmp/patch";
// The cases below treat a slot as 64 bytes: 2048 bytes give 32 slots, 128 give 2, and 63 give
// none.
constexpr int kSlot = KEST_SYSTEM_PATCH_NAME_SLOT;

// The names of the directory that a listing returns, in its order, that are
// in the set.
std::vector<std::string> InListingOrder(const char *dir, const std::set<std::string> &names) {
    // If the directory cannot be opened, the result is empty. Names outside the set, including "."
    // and "..", are dropped.
    std::vector<std::string> out;
    if (DIR *d = opendir(dir)) {
        while (struct dirent *e = readdir(d)) {
            if (names.count(e->d_name) != 0) {
                out.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    return out;
}

// One call with slots of cb bytes (a guard of 0x5a bytes behind them):
// "rc=.. count=.." and the names stored, or "guard overwritten".
std::string PatchFiles(const char *dir, int cb) {
    // Holds cb bytes for the call plus 64 guard bytes. Every byte starts as 0x5a so that any write
    // beyond the slots shows.
    std::vector<char> buf(static_cast<size_t>(cb) + 64, 0x5a);
    int count = -99;
    // The flat buffer is passed as an array of kSlot-byte rows.
    int rc = KESTSystemPatchFileGet(dir, reinterpret_cast<char(*)[kSlot]>(buf.data()), cb, &count);
    std::string s = "rc=" + std::to_string(rc) + " count=" + std::to_string(count);
    // count starts at -99, so if the call leaves it unset, no names are read back.
    for (int i = 0; i < count; i++) {
        s += " " + std::string(buf.data() + i * kSlot);
    }
    // The guard check starts at the end of the last whole slot, not at cb. For cb 130, checking
    // starts at byte 128, so the two spare bytes must also still be 0x5a.
    for (size_t i = static_cast<size_t>(cb / kSlot * kSlot); i < buf.size(); i++) {
        if (buf[i] != 0x5a) {
            return s + " guard overwritten";
        }
    }
    return s;
}

// Each name is preceded by one space, so no names give "" and the result can be appended straight
// after "count=N".
std::string Joined(const std::vector<std::string> &names) {
    std::string s;
    for (const std::string &n : names) {
        s += " " + n;
    }
    return s;
}

class SystemPatchFiles : public testing::Test {
  protected:
    void Files(const std::vector<std::string> &names) {
        sb.Mkdir(kPatchDir);
        for (const std::string &n : names) {
            // Each file holds its own name and a newline, so it is a non-empty regular file.
            sb.Write(std::string(kPatchDir) + "/" + n, n + "\n");
        }
    }
    Sandbox sb;
};

// The lines of a run's output.
std::vector<std::string> Lines(const std::string &out) {
    // Splits on '\n' and keeps a last piece that has no newline. "a\nb\n" gives {"a","b"}, with no
    // empty element at the end.
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < out.size();) {
        size_t nl = out.find('\n', pos);
        lines.push_back(out.substr(pos, nl - pos));
        pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    return lines;
}

TEST_F(SystemPatchFiles, EveryRegularFileButTheExactExcludedNames) {
    // The excluded names must match exactly. Of these 11 files, the upper-case HDA1.TGZ, the
    // suffixed checksum.kest.bak, a dot file, VERSION and zImage are the five expected.
    Files({"VERSION", "zImage", "hda1.tgz", "indexdb.txz", "kesthdpack_img.txz", "checksum.kest",
           "Norvalis.sig", "RedBoot.msys", "HDA1.TGZ", "checksum.kest.bak", ".hidden"});
    sb.Mkdir(std::string(kPatchDir) + "/packages");
    // A link to a regular file, a directory and (below) a FIFO are all expected to be left out.
    sb.Symlink("zImage", std::string(kPatchDir) + "/link");
    SandboxResult r = sb.RunFn([] {
        // The FIFO is made inside the run, because the sandbox's write helpers make only files,
        // directories and links.
        if (mkfifo("/tmp/patch/fifo", 0644) != 0) {
            return 1;
        }
        std::string want = Joined(InListingOrder(
            kPatchDir, {"VERSION", "zImage", "HDA1.TGZ", "checksum.kest.bak", ".hidden"}));
        // Prints what the call stored and what is expected in listing order; the test then
        // compares the two lines.
        printf("%s\nrc=0 count=5%s\n", PatchFiles(kPatchDir, 2048).c_str(), want.c_str());
        return 0;
    });
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.Describe();
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_EQ(Logged(r, "lib/system/system_patch_file_get"), std::vector<std::string>{});
}

struct SlotCase {
    const char *name;
    int files;
    int cb;
    const char *result;
    const char *message;  // nullptr: nothing logged
};

// Gives each parameterized case its name in test output.
void PrintTo(const SlotCase &c, std::ostream *os) {
    *os << c.name;
}

// Traced: 33 files in 2048 bytes store 32 names and return -7. 128 bytes hold 2 names. 63 bytes
// hold no slot, so even one file fails with count 0. An empty directory returns 0 with count 0.
const SlotCase kSlotCases[] = {
    {"ThirtyTwoSlotsHoldThirtyTwo", 32, 2048, "rc=0 count=32", nullptr},
    {"TheThirtyThirdFindsNoSlot", 33, 2048, "rc=-7 count=32",
     "not enough space for rgszPathInfo[][]"},
    {"TwoSlotsTwoFiles", 2, 128, "rc=0 count=2", nullptr},
    {"TwoSlotsThreeFiles", 3, 128, "rc=-7 count=2", "not enough space for rgszPathInfo[][]"},
    // 130 bytes hold two whole slots; the two bytes after them stay untouched.
    {"PartOfASlotIsNoSlot", 3, 130, "rc=-7 count=2", "not enough space for rgszPathInfo[][]"},
    {"LessThanASlot", 1, 63, "rc=-7 count=0", "not enough space for rgszPathInfo[][]"},
    {"Empty", 0, 2048, "rc=0 count=0", nullptr},
};

class SystemPatchSlots : public SystemPatchFiles, public testing::WithParamInterface<SlotCase> {};

TEST_P(SystemPatchSlots, NamesGoIntoWholeSlotsOnly) {
    const SlotCase &c = GetParam();
    std::vector<std::string> names;
    for (int i = 0; i < c.files; i++) {
        names.push_back("file" + std::to_string(i));
    }
    Files(names);
    int cb = c.cb;
    SandboxResult r = sb.RunFn([&] {
        std::string got = PatchFiles(kPatchDir, cb);
        // The names stored are different files of the directory, in the
        // order of its listing.
        std::vector<std::string> listed = InListingOrder(kPatchDir, {names.begin(), names.end()});
        // head is "rc=.. count=..": everything before the second space of got.
        std::string head = got.substr(0, got.find(' ', got.find(' ') + 1));
        int count = std::stoi(head.substr(head.rfind('=') + 1));
        // Keeps only the first count names of the listing, so the expected line lists exactly as
        // many names as were stored.
        listed.resize(std::min(listed.size(), static_cast<size_t>(count)));
        printf("%s\n%s\n", got.c_str(), (head + Joined(listed)).c_str());
        return 0;
    });
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.Describe();
    EXPECT_EQ(lines[0], lines[1]);
    // Both lines being equal is not enough on its own; the rc and count must also match the case.
    EXPECT_EQ(lines[0].substr(0, strlen(c.result)), c.result);
    std::vector<std::string> want;
    if (c.message != nullptr) {
        want.push_back(c.message);
    }
    EXPECT_EQ(Logged(r, "lib/system/system_patch_file_get"), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemPatchSlots, testing::ValuesIn(kSlotCases), CaseName());

TEST_F(SystemPatchFiles, ANameTooLongForItsSlotIsRefusedNotCut) {
    // 63 characters plus the terminator fill one 64-byte slot exactly; 64 characters do not fit.
    const std::string fits(63, 'a');
    const std::string tooLong(64, 'b');
    Files({fits});
    SandboxResult r1 = sb.RunFn([] {
        printf("%s\n", PatchFiles(kPatchDir, 2048).c_str());
        return 0;
    });
    EXPECT_EQ(r1.out, "rc=0 count=1 " + fits + "\n") << r1.Describe();
    sb.Write(std::string(kPatchDir) + "/" + tooLong, "x");
    SandboxResult r2 = sb.RunFn([] {
        char slots[32][kSlot] = {};
        int count = -1;
        int rc = KESTSystemPatchFileGet(kPatchDir, slots, sizeof(slots), &count);
        // Whatever came before it in the listing is kept; nothing is cut.
        bool cut = false;
        for (int i = 0; i < count; i++) {
            // Any stored name starting with "bbb" would be a truncated copy of the long name.
            cut = cut || strncmp(slots[i], "bbb", 3) == 0;
        }
        // Only the short name can have been stored, and only if the listing returned it before the
        // long one.
        printf("rc=%d count<=1:%d cut:%d\n", rc, count <= 1, cut);
        return 0;
    });
    // A name that does not fit gives the same -7 as running out of slots, with a log line of its
    // own.
    EXPECT_EQ(r2.out, "rc=-7 count<=1:1 cut:0\n") << r2.Describe();
    EXPECT_EQ(Logged(r2, "lib/system/system_patch_file_get"),
              std::vector<std::string>{"file name " + tooLong + " does not fit rgszPathInfo[][]"});
}

TEST_F(SystemPatchFiles, EntriesWithoutAReportedTypeAreExamined) {
    // ext2 without the "filetype" feature reports no type in its listings.
    TestDir seed;
    // The seed directory holds two files to report, an excluded checksum.kest, and a directory,
    // link and FIFO to skip.
    seed.Write("VERSION", "v");
    seed.Write("zImage", "k");
    seed.Write("checksum.kest", "c");
    ASSERT_EQ(mkdir((seed / "packages").c_str(), 0755), 0);
    ASSERT_EQ(symlink("zImage", (seed / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((seed / "fifo").c_str(), 0644), 0);
    std::string image = seed.Path() + ".img";
    std::string out;
    // Builds a 4 MiB ext2 image from the seed with the filetype feature turned off.
    ASSERT_EQ(
        SandboxHostRun({"mkfs.ext2", "-q", "-F", "-O", "^filetype", "-d", seed.Path(), image, "4M"},
                       &out),
        0)
        << out;
    sb.BlockDeviceFromImage("sdq", image);
    unlink(image.c_str());
    SandboxResult r = sb.RunFn([] {
        // Mounted inside the run. A failure returns 1, so the three-line check fails.
        if (mkdir(kPatchDir, 0755) != 0 || mount("/dev/sdq", kPatchDir, "ext2", 0, nullptr) != 0) {
            return 1;
        }
        int unknown = 0;
        int entries = 0;
        if (DIR *d = opendir(kPatchDir)) {
            while (struct dirent *e = readdir(d)) {
                // entries > 2 requires more than "." and ".."; all of them must report DT_UNKNOWN.
                unknown += e->d_type == DT_UNKNOWN;
                entries++;
            }
            closedir(d);
        }
        std::string want = Joined(InListingOrder(kPatchDir, {"VERSION", "zImage"}));
        // With no type in the listing, the call must still keep only the regular files VERSION and
        // zImage, and skip the directory, link and FIFO.
        printf("all without type: %d\n%s\nrc=0 count=2%s\n", entries > 2 && unknown == entries,
               PatchFiles(kPatchDir, 2048).c_str(), want.c_str());
        return 0;
    });
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.Describe();
    EXPECT_EQ(lines[0], "all without type: 1");
    EXPECT_EQ(lines[1], lines[2]);
}

TEST_F(SystemPatchFiles, MissingDirectoryAndMissingArguments) {
    SandboxResult r = sb.RunFn([] {
        char slots[2][kSlot] = {};
        int count = 42;
        // A missing directory returns -5. In every failing call count keeps its earlier 42.
        printf("%d %d\n", KESTSystemPatchFileGet("/tmp/nosuch", slots, 128, &count), count);
        printf("%d %d\n", KESTSystemPatchFileGet(nullptr, slots, 128, &count), count);
        printf("%d %d\n", KESTSystemPatchFileGet("/tmp", nullptr, 128, &count), count);
        printf("%d\n", KESTSystemPatchFileGet("/tmp", slots, 128, nullptr));
        // A zero size is refused like a null argument.
        printf("%d %d\n", KESTSystemPatchFileGet("/tmp", slots, 0, &count), count);
        return 0;
    });
    EXPECT_EQ(r.out, "-5 42\n-1 42\n-1 42\n-1\n-1 42\n") << r.Describe();
    // One log line per failing call, in call order.
    EXPECT_EQ(Logged(r, "lib/system/system_patch_file_get"),
              (std::vector<std::string>{"failed to open /tmp/nosuch directory",
                                        "parameter cannot be NULL", "parameter cannot be NULL",
                                        "parameter cannot be NULL", "parameter cannot be NULL"}));
}

// ---------------------------------------------------------------- system partition

struct DeviceCase {
    const char *name;
    const char *defaults;  // nullptr: no factory defaults
    int cb;
    const char *result;
};

void PrintTo(const DeviceCase &c, std::ostream *os) {
    *os << c.name;
}

// Traced: "yes", quoted or not, picks /dev/md0; "no" or no file picks /dev/sda1. Cut paths still
// return 0: cb 5 gives "/dev", 9 gives "/dev/sda", and 10 fits "/dev/sda1" (9 chars plus
// terminator). cb 0 or -1 returns -1.
const DeviceCase kDeviceCases[] = {
    {"Raid", "supportraid=\"yes\"\n", 32, "0 [/dev/md0] disk=raid"},
    {"NoRaid", "supportraid=no\n", 32, "0 [/dev/sda1] disk=first"},
    {"NoDefaults", nullptr, 32, "0 [/dev/sda1] disk=first"},
    {"RaidCutToTheBuffer", "supportraid=yes\n", 5, "0 [/dev]"},
    {"DiskFitsExactly", "supportraid=no\n", 10, "0 [/dev/sda1] disk=first"},
    {"DiskCutShorter", "supportraid=no\n", 9, "0 [/dev/sda]"},
    {"NoBuffer", "supportraid=yes\n", 0, "-1 []"},
    {"NegativeSize", "supportraid=yes\n", -1, "-1 []"},
};

class SysDevicePath : public testing::TestWithParam<DeviceCase> {};

// Each case in a process of its own: the RAID answer is kept per process.
TEST_P(SysDevicePath, RaidSystemsUseTheArray) {
    const DeviceCase &c = GetParam();
    TestDir raid, first;
    raid.Write("which", "raid");
    first.Write("which", "first");
    Sandbox sb;
    // md0 holds a marker file "raid". The first partition of sda holds "first", and the second
    // partition has no content.
    sb.BlockDevice("md0", raid.Path(), 8, "ext4");
    sb.Disk("sda", {{8, "ext4", first.Path()}, {8, "ext4", {}}});
    if (c.defaults != nullptr) {
        sb.Write("/etc.defaults/kestinfo.conf", c.defaults);
    }
    int cb = c.cb;
    SandboxResult r = sb.RunFn([cb] {
        char buf[32] = {};
        // A size of 0 or less passes a null buffer, and buf stays all zeros.
        int rc = KESTDiskSysDevicePathGet(cb > 0 ? buf : nullptr, cb);
        std::string which;
        // The device named is the one that holds the system partition here.
        if (rc == 0 && mkdir("/tmpRoot", 0755) == 0 &&
            mount(buf, "/tmpRoot", "ext4", MS_RDONLY, nullptr) == 0) {
            std::ifstream in("/tmpRoot/which");
            std::getline(in, which);
            which = " disk=" + which;
        }
        printf("%d [%s]%s\n", rc, buf, which.c_str());
        return 0;
    });
    EXPECT_EQ(r.out, std::string(c.result) + "\n") << r.Describe();
    std::vector<std::string> want;
    // Only the refused buffer logs; a cut path logs nothing.
    if (c.cb <= 0) {
        want.push_back("out put szDevPath can not be NULL and path length can't be zero");
    }
    EXPECT_EQ(Logged(r, "disk/disk_sys_device_path_get"), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, SysDevicePath, testing::ValuesIn(kDeviceCases), CaseName());

// ---------------------------------------------------------------- hardware version

struct HwCase {
    const char *name;
    const char *file;  // nullptr: the kernel has no such file
    int cb;
    const char *result;  // "rc [text]", the text's line end as "\n"
};

void PrintTo(const HwCase &c, std::ostream *os) {
    *os << c.name;
}

// Traced: text stops before the first "-j"; without one, the first line is kept with its '\n'. cb
// 4 keeps "KST" plus terminator. cb 6 keeps "KS-AB", and the "-j" at offset 5 never enters the
// buffer. An empty file returns -1 with the buffer cleared.
const HwCase kHwCases[] = {
    {"CutAtTheJ", "2.1-j3\n", 32, "0 [2.1]"},
    {"WithoutJKeepsTheLineEnd", "abc\n", 32, "0 [abc\\n]"},
    {"OnlyTheFirstLine", "KM301+\nKR90417qe+\n", 32, "0 [KM301+\\n]"},
    {"FirstJOnly", "a-jb-jc\n", 32, "0 [a]"},
    {"JAtTheStart", "-j\n", 32, "0 []"},
    {"NoLineEnd", "KR90417qe+", 32, "0 [KR90417qe+]"},
    {"CutToTheBuffer", "KST3617xs\n", 4, "0 [KST]"},
    // The "-j" lies beyond what the buffer holds.
    {"JBeyondTheBuffer", "KS-AB-j1\n", 6, "0 [KS-AB]"},
    {"Empty", "", 32, "-1 []"},
    {"Missing", nullptr, 32, "-1 [untouched]"},
    {"SizeZero", "abc\n", 0, "-1 [untouched]"},
    {"NegativeSize", "abc\n", -5, "-1 [untouched]"},
};

class HwVersion : public testing::TestWithParam<HwCase> {};

TEST_P(HwVersion, FirstLineOfTheKernelFile) {
    const HwCase &c = GetParam();
    Sandbox sb;
    if (c.file != nullptr) {
        sb.KernelFile("kest_hw_version", c.file);
    } else {
        // Removes the file from the sandbox so the call finds none.
        sb.Remove(KestHwVersionFile);
    }
    int cb = c.cb;
    SandboxResult r = sb.RunFn([cb] {
        char buf[64];
        // Zeroed first so that whatever the call writes is followed by a terminator within the 64
        // bytes.
        memset(buf, 0, sizeof(buf));
        strcpy(buf, "untouched");
        int rc = KESTHwVersionGet(buf, cb);
        std::string text;
        // Newlines are shown as "\n" so that a kept line end is visible on one output line.
        for (const char *p = buf; *p != '\0'; p++) {
            text += *p == '\n' ? std::string("\\n") : std::string(1, *p);
        }
        printf("%d [%s]\n", rc, text.c_str());
        return 0;
    });
    EXPECT_EQ(r.out, std::string(c.result) + "\n") << r.Describe();
    // No hardware-version case logs, not even the failures.
    EXPECT_EQ(r.syslog.size(), 0u) << r.Describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, HwVersion, testing::ValuesIn(kHwCases), CaseName());

TEST(HwVersionArgs, NullBuffer) {
    Sandbox sb;
    // The run exits 0 only if a null buffer returns -1.
    SandboxResult r = sb.RunFn([] { return KESTHwVersionGet(nullptr, 32) == -1 ? 0 : 1; });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(r.syslog.size(), 0u);
}

// ---------------------------------------------------------------- MTD geometry

// What the stand-in saw, for the test to check.
struct MtdSeen {
    int calls = 0;
    int fd = -1;
    unsigned long request = 0;
    int accessMode = -1;
    ino_t inode = 0;
};
// Filled by the request handlers within the run's process, and read back there by the test bodies.
MtdSeen gSeen;

int MtdGeometry(int fd, unsigned long request, void *pArg) {
    gSeen.calls++;
    gSeen.fd = fd;
    gSeen.request = request;
    // Records whether the descriptor handed to the request was opened read-only.
    gSeen.accessMode = fcntl(fd, F_GETFL) & O_ACCMODE;
    struct stat st;
    // The inode lets the test check that the descriptor belongs to the node named in the call.
    gSeen.inode = fstat(fd, &st) == 0 ? st.st_ino : 0;
    auto *info = static_cast<struct mtd_info_user *>(pArg);
    // Fills every field of the 32-byte Linux mtd_info_user record; MTD_NORFLASH prints as type 3.
    info->type = MTD_NORFLASH;
    info->flags = MTD_CAP_NORFLASH;
    info->size = 0x800000;
    info->erasesize = 0x10000;
    info->writesize = 1;
    info->oobsize = 0;
    return 0;
}

int MtdRefuses(int, unsigned long, void *) {
    gSeen.calls++;
    // The failing request sets EIO, which the library logs as "errno = 5".
    errno = EIO;
    return -1;
}

TEST(MtdDeviceInfo, FillsTheRecordThroughTheRequest) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        // The appliance's own /dev is made for the run.
        SandboxWriteFile("/dev/mtd0", "flash");
        // From here, the library's geometry request reaches MtdGeometry, as calls=1 confirms.
        MtdSeamStandIn(MtdGeometry);
        // A record larger than the library's: every byte of it is cleared.
        unsigned char rec[40];
        // Filled with 0xaa so the test can see which bytes the library clears.
        memset(rec, 0xaa, sizeof(rec));
        auto *info = reinterpret_cast<struct mtd_info_user *>(rec);
        int rc = KESTMTDGetDeviceInfo("/dev/mtd0", info, sizeof(rec));
        struct stat st;
        stat("/dev/mtd0", &st);
        bool tailCleared = true;
        // Bytes from 32 on lie past the Linux record, and they must come back as zero.
        for (size_t i = 32; i < sizeof(rec); i++) {
            tailCleared = tailCleared && rec[i] == 0;
        }
        // 0x80204d01 is the Linux MEMGETINFO request. closed checks that the descriptor the
        // handler saw is no longer valid after the call.
        printf("rc=%d calls=%d request=%#lx readonly=%d same=%d closed=%d\n", rc, gSeen.calls,
               gSeen.request, gSeen.accessMode == O_RDONLY, gSeen.inode == st.st_ino,
               fcntl(gSeen.fd, F_GETFD) == -1 && errno == EBADF);
        printf("type=%u size=%#x erasesize=%#x writesize=%u tail=%d\n", info->type, info->size,
               info->erasesize, info->writesize, tailCleared);
        return 0;
    });
    EXPECT_EQ(r.out,
              "rc=0 calls=1 request=0x80204d01 readonly=1 same=1 closed=1\n"
              "type=3 size=0x800000 erasesize=0x10000 writesize=1 tail=1\n")
        << r.Describe();
    EXPECT_EQ(r.syslog.size(), 0u) << r.Describe();
}

TEST(MtdDeviceInfo, Failures) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        SandboxWriteFile("/dev/mtd1", "flash");
        struct mtd_info_user info;
        // For real: no such node, and a device that knows no MTD request.
        printf("%d\n", KESTMTDGetDeviceInfo("/dev/mtd0", &info, sizeof(info)));
        // /dev/null does not support the request, so it fails with errno 25.
        printf("%d\n", KESTMTDGetDeviceInfo("/dev/null", &info, sizeof(info)));
        // Refused before the device is opened.
        printf("%d\n", KESTMTDGetDeviceInfo("/dev/mtd0", &info, 31));
        printf("%d\n", KESTMTDGetDeviceInfo(nullptr, &info, sizeof(info)));
        printf("%d\n", KESTMTDGetDeviceInfo("/dev/mtd1", nullptr, sizeof(info)));
        // The request fails: the device is closed all the same.
        MtdSeamStandIn(MtdRefuses);
        // Notes the lowest free descriptor number. If the library leaves its descriptor open, the
        // later open gets a different number.
        int before = open("/dev/null", O_RDONLY);
        close(before);
        int rc = KESTMTDGetDeviceInfo("/dev/mtd1", &info, sizeof(info));
        printf("%d calls=%d\n", rc, gSeen.calls);
        int after = open("/dev/null", O_RDONLY);
        printf("no descriptor left: %d\n", after == before);
        return 0;
    });
    EXPECT_EQ(r.out, "-1\n-1\n-1\n-1\n-1\n-1 calls=1\nno descriptor left: 1\n") << r.Describe();
    // Each failure logs one line in call order, with the open or request errno where one applies.
    EXPECT_EQ(Logged(r, "KESTMTDGetDeviceInfo"),
              (std::vector<std::string>{
                  "KESTMTDGetDeviceInfo: fail to open mtd device, errno = 2",
                  "KESTMTDGetDeviceInfo: fail to get mtd size, errno = 25",
                  "KESTMTDGetDeviceInfo: parameter error",
                  "KESTMTDGetDeviceInfo: parameter error",
                  "KESTMTDGetDeviceInfo: parameter error",
                  "KESTMTDGetDeviceInfo: fail to get mtd size, errno = 5",
              }));
}

}  // namespace
