// Re-partitioning of the msys flash: the balancing of erase blocks as a
// table of cases, the driver's layout, format and partition requests
// through the MTD seam (which stands in for the flash and empties its
// partitions on a format), and the writing and the rollback with the real
// dd between "/dev/mtdN" files, the package and the partition backups.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash_support.h"
#include "mtd_seam.h"
#include "test_support.h"
#include "updater.h"
#include "updater_boot.h"
#include "updater_flash.h"

namespace {

// Only lines logged with the "updater" prefix are compared.
std::vector<std::string> Logged(const SandboxResult &r) {
    return PrefixLogged(r, "updater");
}

// Every start and size in the cases is a multiple of one erase block, which the tables print as
// 0x4000 (16384 bytes).
constexpr uint32_t kUnit = MSYS_ERASE_BLOCK;

// The whole name must match, ignoring case: "vendor2", "vendo" and "RedBoot" do not count, and
// neither do an empty name or a null one.
TEST(MsysReserved, NamesIgnoringCase) {
    for (const char *name : {"vendor", "VENDOR", "RedBoot Config", "redboot config",
                             "FIS Directory", "fis DIRECTORY"}) {
        EXPECT_EQ(UPDTIsReservedPartition(name), 1) << name;
    }
    for (const char *name : {"vendor2", "vendo", "RedBoot", "RedBoot.msys", "", "FIS"}) {
        EXPECT_EQ(UPDTIsReservedPartition(name), 0) << name;
    }
    EXPECT_EQ(UPDTIsReservedPartition(nullptr), 0);
}

// ---------------------------------------------------------------- balancing

// A row at start with size, both in blocks, and a balance.
PatchInfo Row(const char *part, uint32_t startBlocks, uint32_t sizeBlocks, int32_t balance,
              int32_t blockdelta = 0) {
    // The row starts zeroed, so datalen, need and the rest print as 0 unless the adjustment sets
    // them. The partition name doubles as the file name.
    PatchInfo row{};
    row.part = part;
    row.file = part;
    row.start = startBlocks * kUnit;
    row.size = sizeBlocks * kUnit;
    row.balance = balance;
    row.blockdelta = blockdelta;
    return row;
}

// count is passed as the number of rows to adjust, and rows beyond it are left as given. table is
// the text of every row afterwards. erase is stored in gEraseBlockSize before the call, and
// defaults to one unit.
struct AdjustCase {
    const char *name;
    std::vector<PatchInfo> rows;
    int count;
    int rc;
    std::string table;
    std::vector<std::string> log;
    uint32_t erase = kUnit;
};

// First case traced: kernel lacks 2 blocks. vendor has the most to spare (9) but is reserved, so
// ramdisk gives one block in each of two rounds: its balance goes 5, 4, 3 and its delta ends at
// -2. kernel grows to 18 blocks (0x48000), and ramdisk starts 2 blocks later, at 22 blocks
// (0x58000), with 30 blocks (0x78000). vendor keeps its start, 52 blocks (0xd0000). Only kernel
// and ramdisk are marked as needing a write.
const std::vector<AdjustCase> kAdjustCases = {
    {"TwoRoundsFromTheRowWithMostToSpare",
     {Row("RedBoot", 0, 4, 1), Row("kernel", 4, 16, -2), Row("ramdisk", 20, 32, 5),
      Row("vendor", 52, 16, 9)},
     4,
     0,
     "RedBoot: start=0 size=0x10000 datalen=0 balance=1 delta=0 need=0\n"
     "kernel: start=0x10000 size=0x48000 datalen=0 balance=0 delta=2 need=1\n"
     "ramdisk: start=0x58000 size=0x78000 datalen=0 balance=3 delta=-2 need=1\n"
     "vendor: start=0xd0000 size=0x40000 datalen=0 balance=9 delta=0 need=0\n",
     {}},
    {"EqualBalancesTheEarlierGives",
     {Row("a", 0, 4, -1), Row("b", 4, 4, 3), Row("c", 8, 4, 3)},
     3,
     0,
     "a: start=0 size=0x14000 datalen=0 balance=0 delta=1 need=1\n"
     "b: start=0x14000 size=0xc000 datalen=0 balance=2 delta=-1 need=1\n"
     "c: start=0x20000 size=0x10000 datalen=0 balance=3 delta=0 need=0\n",
     {}},
    // Its size unchanged, a row after a grown one moves and is written.
    {"RowAfterAGrownOneMoves",
     {Row("a", 0, 4, -1), Row("b", 4, 4, 0), Row("c", 8, 4, 2)},
     3,
     0,
     "a: start=0 size=0x14000 datalen=0 balance=0 delta=1 need=1\n"
     "b: start=0x14000 size=0x10000 datalen=0 balance=0 delta=0 need=1\n"
     "c: start=0x24000 size=0xc000 datalen=0 balance=1 delta=-1 need=1\n",
     {}},
    {"NoRowWithBlocksToSpare",
     {Row("a", 0, 4, 0), Row("b", 4, 4, -1), Row("vendor", 8, 4, 5)},
     3,
     -1,
     "a: start=0 size=0x10000 datalen=0 balance=0 delta=0 need=0\n"
     "b: start=0x10000 size=0x10000 datalen=0 balance=-1 delta=0 need=0\n"
     "vendor: start=0x20000 size=0x10000 datalen=0 balance=5 delta=0 need=0\n",
     {"ErrUPDTAdjustPartitionSize: negative balance"}},
    {"BootLoaderImageNeverGives",
     {Row("RedBoot.msys", 0, 8, 5), Row("kernel", 8, 4, -1)},
     2,
     -1,
     "RedBoot.msys: start=0 size=0x20000 datalen=0 balance=5 delta=0 need=0\n"
     "kernel: start=0x20000 size=0x10000 datalen=0 balance=-1 delta=0 need=0\n",
     {"ErrUPDTAdjustPartitionSize: negative balance"}},
    // A reserved partition never receives blocks, although a row could give.
    {"ReservedRowNeverReceives",
     {Row("FIS Directory", 0, 1, -1), Row("user", 1, 8, 4)},
     2,
     -1,
     "FIS Directory: start=0 size=0x4000 datalen=0 balance=-1 delta=0 need=0\n"
     "user: start=0x4000 size=0x20000 datalen=0 balance=4 delta=0 need=0\n",
     {"ErrUPDTAdjustPartitionSize: negative balance"}},
    // Nor does it move: a block from behind it cannot reach a row before it.
    {"ReservedRowNeverMoves",
     {Row("a", 0, 4, -1), Row("vendor", 4, 2, 0), Row("b", 6, 4, 3)},
     3,
     -1,
     "a: start=0 size=0x10000 datalen=0 balance=0 delta=1 need=0\n"
     "vendor: start=0x10000 size=0x8000 datalen=0 balance=0 delta=0 need=0\n"
     "b: start=0x18000 size=0x10000 datalen=0 balance=2 delta=-1 need=0\n",
     {"ErrUPDTAdjustPartitionSize: reserved partition [vendor] cannot be moved"}},
    // Rows past the count are neither donors nor moved.
    {"WalkStopsAtTheCount",
     {Row("a", 0, 4, 0, 1), Row("b", 4, 4, 6)},
     1,
     0,
     "a: start=0 size=0x14000 datalen=0 balance=0 delta=1 need=1\n"
     "b: start=0x10000 size=0x10000 datalen=0 balance=6 delta=0 need=0\n",
     {}},
    {"EraseSizeZero",
     {Row("a", 0, 4, -1), Row("b", 4, 4, 3)},
     2,
     -1,
     "a: start=0 size=0x10000 datalen=0 balance=-1 delta=0 need=0\n"
     "b: start=0x10000 size=0x10000 datalen=0 balance=3 delta=0 need=0\n",
     {"ErrUPDTAdjustPartitionSize: gEraseBlockSize == 0"},
     0},
};

class MsysAdjust : public testing::TestWithParam<AdjustCase> {};

// A failed adjustment may leave changed balances and deltas behind: in ReservedRowNeverMoves, a
// and b show the traded block, but no row is marked as needing a write.
TEST_P(MsysAdjust, BalancesAndLayout) {
    const AdjustCase &c = GetParam();
    Sandbox sb;
    SandboxResult r = sb.RunFn([&c] {
        // The erase-block size is a global read by the adjustment, so each case sets it inside its
        // own sandboxed function.
        gEraseBlockSize = c.erase;
        // The adjustment rewrites the rows in place, so it works on a copy of the case's const
        // rows.
        std::vector<PatchInfo> rows = c.rows;
        int rc = ErrUPDTAdjustPartitionSize(rows.data(), c.count);
        printf("rc=%d\n", rc);
        for (const PatchInfo &row : rows) {
            printf("%s: %s\n", row.part, RowText(row).c_str());
        }
        return 0;
    });
    EXPECT_EQ(r.out, "rc=" + std::to_string(c.rc) + "\n" + c.table) << r.Describe();
    EXPECT_EQ(Logged(r), c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, MsysAdjust, testing::ValuesIn(kAdjustCases), CaseName());

// ---------------------------------------------------------------- the flash

// The msys flash of the cases: 967 units in eight partitions, with the data
// each holds.
struct Partition {
    const char *name;
    const char *file;
    uint32_t units;
    uint32_t dataUnits;
};
constexpr Partition kPartitions[MSYS_PARTITIONS] = {
    {"RedBoot", "RedBoot.msys", 4, 2},  {"kernel", "zImage", 200, 100},
    {"ramdisk", "rd.gz", 300, 100},     {"user", "user.img", 447, 1},
    {"vendor", "vendor.img", 8, 8},     {"spare", "spare.img", 4, 0},
    {"RedBoot Config", "rbconf", 2, 1}, {"FIS Directory", "fis.img", 2, 1},
};

// The entries lie end to end from offset 0, with each base the sum of the sizes before it. For
// example, user begins after 4+200+300 = 504 blocks, at 0x7e0000.
std::vector<FisDirEntry> Layout() {
    std::vector<FisDirEntry> layout;
    uint32_t base = 0;
    for (const Partition &p : kPartitions) {
        layout.push_back(Fis(p.name, base, p.units * kUnit, p.dataUnits * kUnit));
        base += p.units * kUnit;
    }
    return layout;
}

// Rows follow the order of kPartitions, so row k and layout entry k describe the same partition.
void TableFromPartitions() {
    std::vector<FlashRow> rows;
    for (const Partition &p : kPartitions) {
        rows.push_back({p.name, p.file});
    }
    SetPatchTable(rows);
}

// A file of that many bytes in the patch directory; holes after its first bytes.
void PatchFile(const char *name, off_t bytes) {
    // Only the first bytes, at most 3000, are written with the pattern. truncate then extends the
    // file with a hole to exactly that size, so files of hundreds of blocks cost no disk space.
    SandboxWriteFile(name, SandboxBytes(static_cast<size_t>(std::min<off_t>(bytes, 3000)), 77));
    if (truncate(name, bytes) != 0) {
        perror("truncate");
        // A setup failure leaves the child with 99, which shows in the result.
        _exit(99);
    }
}

// The package directory is where the updater binary is bound, and backups go to its b@ckup
// subdirectory.
constexpr const char kPatchDir[] = "/volume1/upd@te";

TEST(MsysLayout, PartitionsFromTheDriver) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        SandboxWriteFile("/dev/mtd0", "");
        MtdSeamFlash flash;
        for (int k = 0; k < MSYS_PARTITIONS; k++) {
            // Adding k to each data length makes every entry's value distinct, so a row read from
            // the wrong slot would show.
            flash.layout[k][0] = static_cast<int32_t>(kPartitions[k].units * kUnit);
            flash.layout[k][1] = static_cast<int32_t>(kPartitions[k].dataUnits * kUnit + k);
        }
        MtdSeamStandInFlash(flash);
        TableFromPartitions();
        std::vector<FisDirEntry> out(MSYS_PARTITIONS, Fis("", 0, 0, 0));
        printf("rc=%d\n", UPDTMSysGetPartitionInfo(out.data()));
        for (const FisDirEntry &e : out) {
            // The fields the layout does not give are left as they were.
            printf("[%s] %#x %#x %#x rest=%d\n", e.name, e.flash_base, e.size, e.data_length,
                   e.mem_base == 0xa5a5a5a5 && e.entry_point == 0xa5a5a5a5 && e.rest[0] == 0xa5);
        }
        printf("%s", MtdSeamCallsText().c_str());
        return 0;
    });
    std::string want = "rc=8\n";
    uint32_t base = 0;
    for (int k = 0; k < MSYS_PARTITIONS; k++) {
        char line[128];
        snprintf(line, sizeof(line), "[%s] %#x %#x %#x rest=1\n", kPartitions[k].name, base,
                 kPartitions[k].units * kUnit, kPartitions[k].dataUnits * kUnit + k);
        want += line;
        base += kPartitions[k].units * kUnit;
    }
    // Exactly one request reaches the device: the layout request on /dev/mtd0, opened read-write.
    EXPECT_EQ(r.out, want + "0x80084d1a /dev/mtd0 rw\n") << r.Describe();
    EXPECT_EQ(Logged(r), std::vector<std::string>{});
}

TEST(MsysLayout, Failures) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        FisDirEntry out[MSYS_PARTITIONS];
        TableFromPartitions();
        printf("%d ", UPDTMSysGetPartitionInfo(out));  // no device
        SandboxWriteFile("/dev/mtd0", "");
        printf("%d ", UPDTMSysGetPartitionInfo(out));  // a file knows no request
        MtdSeamFlash flash;
        flash.failing = MSYS_REQ_LAYOUT;
        MtdSeamStandInFlash(flash);
        printf("%d ", UPDTMSysGetPartitionInfo(out));
        // Refused before the device is opened.
        PatchTable[5].part = "ABCDEFGHIJKLMNOP";
        printf("%d ", UPDTMSysGetPartitionInfo(out));
        PatchTable[5].part = "spare";
        PatchTable[7].part = nullptr;
        printf("%d ", UPDTMSysGetPartitionInfo(out));
        printf("%d\n%s", UPDTMSysGetPartitionInfo(nullptr), MtdSeamCallsText().c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "-1 -1 -1 -1 -1 -1\n0x80084d1a /dev/mtd0 rw\n") << r.Describe();
    EXPECT_EQ(Logged(r), (std::vector<std::string>{
                             "UPDTMSysGetPartitionInfo: fail to open /dev/mtd0, errno = 2",
                             "UPDTMSysGetPartitionInfo: fail to get partition information, "
                             "errno = 25",
                             "UPDTMSysGetPartitionInfo: fail to get partition information, "
                             "errno = 5",
                             "UPDTMSysGetPartitionInfo: the name of partition 5 "
                             "[ABCDEFGHIJKLMNOP] does not fit",
                             "UPDTMSysGetPartitionInfo: partition 7 has no name",
                             "UPDTMSysGetPartitionInfo: parameter error",
                         }));
}

// A format that fits makes two requests in order: a format with the total, then a partition with
// the list. Each failure stops where it happens.
TEST(MsysFormat, FormatThenPartition) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        SandboxWriteFile("/dev/mtd0", "");
        // One unit is moved from user (447) to kernel (201), and the sum stays 967.
        unsigned units[8] = {4, 201, 300, 446, 8, 4, 2, 2};
        MtdSeamStandInFlash({});
        printf("%d\n", UPDTMSysFormat(units, 8));
        printf("%s", MtdSeamCallsText().c_str());
        // Refused before the device is opened.
        MtdSeamStandInFlash({});
        unsigned short_[8] = {4, 201, 300, 445, 8, 4, 2, 2};
        // In 32 bits these would add up to 967.
        unsigned over[8] = {0x80000000u, 0x80000000u, 967, 0, 0, 0, 0, 0};
        printf("%d ", UPDTMSysFormat(units, 7));
        printf("%d ", UPDTMSysFormat(nullptr, 8));
        printf("%d ", UPDTMSysFormat(short_, 8));
        printf("%d", UPDTMSysFormat(over, 8));
        // calls=0 shows that the four bad inputs were refused before any request reached the
        // device.
        printf(" calls=%zu\n", MtdSeamCalls().size());
        MtdSeamFlash fails;
        fails.failing = MSYS_REQ_FORMAT;
        MtdSeamStandInFlash(fails);
        // A failed format returns -1 before the partition request is sent.
        printf("%d\n", UPDTMSysFormat(units, 8));
        printf("%s", MtdSeamCallsText().c_str());
        fails.failing = MSYS_REQ_PARTITION;
        MtdSeamStandInFlash(fails);
        // Here the format goes through and only the partition request fails, so both requests are
        // recorded.
        printf("%d\n", UPDTMSysFormat(units, 8));
        printf("%s", MtdSeamCallsText().c_str());
        // Without the device file, the open fails with errno 2 and no request is made.
        unlink("/dev/mtd0");
        printf("%d\n", UPDTMSysFormat(units, 8));
        return 0;
    });
    EXPECT_EQ(r.out,
              "0\n"
              "0x40044d18 /dev/mtd0 rw 967\n"
              "0x40084d19 /dev/mtd0 rw 4,201,300,446,8,4,2,2\n"
              "-1 -1 -1 -1 calls=0\n"
              "-1\n"
              "0x40044d18 /dev/mtd0 rw 967\n"
              "-1\n"
              "0x40044d18 /dev/mtd0 rw 967\n"
              "0x40084d19 /dev/mtd0 rw 4,201,300,446,8,4,2,2\n"
              "-1\n")
        << r.Describe();
    EXPECT_EQ(Logged(r),
              (std::vector<std::string>{
                  "UPDTMSysFormat: parameter error",
                  "UPDTMSysFormat: parameter error",
                  "UPDTMSysFormat: the partitions take 966 units, the flash has 967",
                  "UPDTMSysFormat: the partitions take 4294968263 units, the flash has 967",
                  "UPDTMSysFormat: failed to format, errno = 5",
                  "UPDTMSysFormat: failed to partition, errno = 5",
                  "UPDTMSysFormat: failed to open /dev/mtd0, errno = 2",
              }));
}

// ---------------------------------------------------------------- planning

struct MsysPlanCase {
    // userBytes is the size of the package image for the user row; rc is the planning's result.
    const char *name;
    off_t userBytes;  // -1: no image for "user"
    int rc;
    std::string user;  // the row of "user" afterwards
    std::string last;  // the last line logged
};

// user has 447 blocks. An image of 755 blocks gives a balance of 447 - 755 = -308, and with the
// other rows' 212 it fills the 967 exactly. One byte more rounds up to 756 blocks, which gives
// -309 and 968 in total, so planning fails. Without an image, the row counts its 1 block of data,
// which gives a balance of 446.
const std::vector<MsysPlanCase> kMsysPlanCases = {
    // Rows without an image count the data their partition holds.
    {"MissingImagesCountTheirData", -1, 0,
     "start=0x7e0000 size=0x6fc000 datalen=16384 balance=446 delta=0 need=0",
     "PATCHINFO: partition[FIS Directory] file[fis.img] start = [0x00F14000] size[0x32768] "
     "datalen=[0x00004000] nblock[1] balance[1] fneedupdate[0]"},
    // 212 blocks of the others and 755 of the image fill the flash.
    {"AllUnitsPass", 755 * kUnit, 0,
     "start=0x7e0000 size=0x6fc000 datalen=12369920 balance=-308 delta=0 need=1",
     "PATCHINFO: partition[FIS Directory] file[fis.img] start = [0x00F14000] size[0x32768] "
     "datalen=[0x00004000] nblock[1] balance[1] fneedupdate[0]"},
    {"OneUnitTooMany", 755 * kUnit + 1, -1,
     "start=0x7e0000 size=0x6fc000 datalen=12369921 balance=-309 delta=0 need=1",
     "UPDTMSysInitPatchInfo: the binary size exceeds flash size limit(total = 968 blocks)"},
};

class MsysPlanning : public testing::TestWithParam<MsysPlanCase> {};

TEST_P(MsysPlanning, AgainstTheLayout) {
    const MsysPlanCase &c = GetParam();
    Sandbox sb;
    SandboxResult r = sb.RunFn([&c] {
        // Planning looks for the package files here, so the image must be written after entering
        // the directory.
        EnterPatchDir(kPatchDir);
        if (c.userBytes >= 0) {
            PatchFile("user.img", c.userBytes);
        }
        TableFromPartitions();
        std::vector<FisDirEntry> layout = Layout();
        int rc = UPDTMSysInitPatchInfo(layout.data(), MSYS_PARTITIONS);
        // The planning sets gEraseBlockSize itself, which is why 16384 is printed without the test
        // setting it. Row 3 is user.
        printf("rc=%d erase=%u\n%s\n", rc, gEraseBlockSize, RowText(PatchTable[3]).c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "rc=" + std::to_string(c.rc) + " erase=16384\n" + c.user + "\n")
        << r.Describe();
    std::vector<std::string> log = Logged(r);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "Available flash units = 967 blocks, eraseblock = 16384 bytes");
    EXPECT_EQ(log.back(), c.last);
    // zImage is never placed in the package, so its absence must be logged once and must not fail
    // the planning.
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "UPDTMSysInitPatchInfo: file [zImage] not included in the patch package "),
              1);
}

INSTANTIATE_TEST_SUITE_P(Cases, MsysPlanning, testing::ValuesIn(kMsysPlanCases), CaseName());

// ---------------------------------------------------------------- writing and rollback

// A flash with a partition backup of every partition, and a package.
class MsysPatch : public testing::Test {
  protected:
    // Each device gets its own size and fill byte, so the old content of any device can be told
    // apart from every other device.
    static std::string Device(int k) { return SandboxBytes(5000 + 700 * k, 40 + k); }
    static std::string Backup(int k) {
        return std::string(kPatchDir) + "/b@ckup/mtd_" + kPartitions[k].name;
    }

    // In the child: the devices, their backups (the real dd), the table
    // planned against the layout, and a kernel of that many bytes.
    static void Prepare(off_t kernelBytes) {
        // Each row is mapped to its own device file. The backups are taken with the real dd before
        // the kernel image exists. The planning then runs against the same layout, and a failure
        // exits with 98 or 97.
        static const char *devices[MSYS_PARTITIONS] = {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2",
                                                       "/dev/mtd3", "/dev/mtd4", "/dev/mtd5",
                                                       "/dev/mtd6", "/dev/mtd7"};
        for (int k = 0; k < MSYS_PARTITIONS; k++) {
            SandboxWriteFile(devices[k], Device(k));
            MtdDeviceMap[k] = {kPartitions[k].name, devices[k]};
        }
        MtdSeamStandInFlash({});
        EnterPatchDir(kPatchDir);
        std::vector<FisDirEntry> layout = Layout();
        if (UPDTBackupOldPartition(layout.data(), MSYS_PARTITIONS) != 0) {
            _exit(98);
        }
        PatchFile("zImage", kernelBytes);
        TableFromPartitions();
        if (UPDTMSysInitPatchInfo(layout.data(), MSYS_PARTITIONS) != 0) {
            _exit(97);
        }
    }
    // What each device holds: "old" (as before), "new" (the kernel image),
    // "empty", or its size.
    static std::string Devices() {
        // A device holding the same bytes as another device's old content, or any other bytes,
        // shows as "?".
        std::string kernel = SandboxReadFile(std::string(kPatchDir) + "/zImage");
        std::string s;
        for (int k = 0; k < MSYS_PARTITIONS; k++) {
            std::string d = SandboxReadFile("/dev/mtd" + std::to_string(k));
            s += d == Device(k) ? "old" : d == kernel ? "new" : d.empty() ? "empty" : "?";
            s += k + 1 < MSYS_PARTITIONS ? " " : "\n";
        }
        return s;
    }
    static std::string Requests() { return MtdSeamCallsText(); }

    // The lines of the writing and the rollback (the backup's are left out).
    static std::vector<std::string> Lines(const SandboxResult &r) {
        // Everything before the "---" mark, meaning the backup and planning lines, is dropped, and
        // so is the mark itself.
        std::vector<std::string> out;
        bool started = false;
        for (const std::string &line : Logged(r)) {
            started = started || line == "---";
            if (started && line != "---") {
                out.push_back(line);
            }
        }
        return out;
    }
    static void Mark() { syslog(LOG_ERR, "---"); }

    Sandbox sb;
};

// 50000 bytes take 4 erase blocks, well within the kernel's 200, so no re-partitioning is needed.
constexpr off_t kSmallKernel = 50000;
// One unit more than the kernel's partition holds.
constexpr off_t kLargeKernel = 201 * kUnit - 100;

// Only the row whose image is in the package is written with dd, and the others are skipped. No
// request reaches the flash, and the flag reports that no re-partitioning was done.
TEST_F(MsysPatch, WritesOnlyTheNewImagesWhenTheyFit) {
    SandboxResult r = sb.RunFn([] {
        Prepare(kSmallKernel);
        Mark();
        int flag = 1;  // whatever the caller had: set afresh
        int rc = UPDTMSysDoPatch(Layout().data(), MSYS_PARTITIONS, &flag);
        printf("rc=%d flag=%d\n%s%s", rc, flag, Devices().c_str(), Requests().c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "rc=0 flag=0\nold new old old old old old old\n") << r.Describe();
    EXPECT_EQ(Progress(sb), "P:70");
    EXPECT_EQ(Lines(r), (std::vector<std::string>{
                            "UPDTMSysDoPatch: skip updating [RedBoot]",
                            "szCmd=[/bin/dd if=\"/volume1/upd@te/zImage\" of=\"/dev/mtd1\" "
                            "bs=16384]",
                            "UPDTMSysDoPatch: Finish updating [kernel]",
                            "UPDTMSysDoPatch: skip updating [ramdisk]",
                            "UPDTMSysDoPatch: skip updating [user]",
                            "UPDTMSysDoPatch: skip updating [vendor]",
                            "UPDTMSysDoPatch: skip updating [spare]",
                            "UPDTMSysDoPatch: skip updating [RedBoot Config]",
                            "UPDTMSysDoPatch: skip updating [FIS Directory]",
                        }));
}

// A kernel of 201 blocks takes one from user: the format is followed by a partition request of
// 4,201,300,446,…. Every partition is rewritten, the kernel from the package and the rest from
// their backups, because the format empties them. With flag 1, the rollback partitions back to
// 4,200,300,447,… and rewrites every backup.
TEST_F(MsysPatch, RepartitionsWritesEverythingAndRollsBack) {
    SandboxResult r = sb.RunFn([] {
        Prepare(kLargeKernel);
        Mark();
        int flag = 0;
        int rc = UPDTMSysDoPatch(Layout().data(), MSYS_PARTITIONS, &flag);
        printf("rc=%d flag=%d\n%s%s", rc, flag, Devices().c_str(), Requests().c_str());
        printf("user: %s\n", RowText(PatchTable[3]).c_str());
        MtdSeamStandInFlash({});
        rc = UPDTMSysRollBack(Layout().data(), MSYS_PARTITIONS, flag);
        printf("rc=%d\n%s%s", rc, Devices().c_str(), Requests().c_str());
        return 0;
    });
    EXPECT_EQ(r.out,
              "rc=0 flag=1\n"
              "old new old old old old old old\n"
              "0x40044d18 /dev/mtd0 rw 967\n"
              "0x40084d19 /dev/mtd0 rw 4,201,300,446,8,4,2,2\n"
              "user: start=0x7e4000 size=0x6f8000 datalen=16384 balance=445 delta=-1 need=1\n"
              "rc=0\n"
              "old old old old old old old old\n"
              "0x40044d18 /dev/mtd0 rw 967\n"
              "0x40084d19 /dev/mtd0 rw 4,200,300,447,8,4,2,2\n")
        << r.Describe();
    EXPECT_EQ(Progress(sb), "P:100");
    std::vector<std::string> lines = Lines(r);
    // One re-partition line, then two lines for each of the 8 partitions while writing and two
    // more for each while rolling back.
    ASSERT_EQ(lines.size(), 1u + 2 * 8 + 2 * 8) << r.Describe();
    EXPECT_EQ(lines[0], "UPDTMSysDoPatch: NEED RE-PARTITION!!");
    EXPECT_EQ(lines[1],
              "szCmd=[/bin/dd if=\"/volume1/upd@te/b@ckup/mtd_RedBoot\" of=\"/dev/mtd0\" "
              "bs=16384]");
    EXPECT_EQ(lines[3], "szCmd=[/bin/dd if=\"/volume1/upd@te/zImage\" of=\"/dev/mtd1\" bs=16384]");
    EXPECT_EQ(lines[15],
              "szCmd=[/bin/dd if=\"/volume1/upd@te/b@ckup/mtd_FIS Directory\" of=\"/dev/mtd7\" "
              "bs=16384]");
    EXPECT_EQ(lines[17],
              "UPDTMSysRollBack: command=[/bin/dd if=\"/volume1/upd@te/b@ckup/mtd_RedBoot\" "
              "of=\"/dev/mtd0\" bs=16384]");
    EXPECT_EQ(lines[32], "UPDTMSysRollBack: Finish updating [FIS Directory]");
}

// A format would empty every partition: nothing is formatted while the
// image of one of them is missing.
TEST_F(MsysPatch, EverySourceIsThereBeforeTheFormat) {
    // Both the patch and the rollback check every source before any request, so no device is
    // emptied and no request is recorded.
    SandboxResult r = sb.RunFn([] {
        Prepare(kLargeKernel);
        unlink(Backup(5).c_str());
        Mark();
        int flag = 0;
        int rc = UPDTMSysDoPatch(Layout().data(), MSYS_PARTITIONS, &flag);
        printf("rc=%d flag=%d\n%s%s", rc, flag, Devices().c_str(), Requests().c_str());
        // The rollback to the old layout likewise.
        rc = UPDTMSysRollBack(Layout().data(), MSYS_PARTITIONS, 1);
        printf("rc=%d\n%s%s", rc, Devices().c_str(), Requests().c_str());
        return 0;
    });
    EXPECT_EQ(r.out,
              "rc=-1 flag=0\nold old old old old old old old\n"
              "rc=-1\nold old old old old old old old\n")
        << r.Describe();
    EXPECT_EQ(Lines(r), (std::vector<std::string>{
                            "UPDTMSysDoPatch: NEED RE-PARTITION!!",
                            "UPDTMSysDoPatch: failed to update. [/volume1/upd@te/b@ckup/mtd_spare] "
                            "does not exist",
                            "UPDTMSysRollBack: failed to update. "
                            "[/volume1/upd@te/b@ckup/mtd_spare] does not exist",
                        }));
}

TEST_F(MsysPatch, GroupUpdateNeedsEveryImage) {
    SandboxResult r = sb.RunFn([] {
        Prepare(kLargeKernel);
        // With a group update, every row needs its image in the package; the first missing one,
        // RedBoot.msys, stops the patch before the format.
        gGroupUpdate = 1;
        Mark();
        int flag = 0;
        int rc = UPDTMSysDoPatch(Layout().data(), MSYS_PARTITIONS, &flag);
        printf("rc=%d flag=%d\n%s%s", rc, flag, Devices().c_str(), Requests().c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "rc=-1 flag=0\nold old old old old old old old\n") << r.Describe();
    EXPECT_EQ(Lines(r), (std::vector<std::string>{
                            "UPDTMSysDoPatch: NEED RE-PARTITION!!",
                            "UPDTMSysDoPatch: failed to update. [RedBoot.msys] does not exist",
                        }));
}

// Once the format was asked for, the flag tells the rollback to partition
// the flash back.
TEST_F(MsysPatch, FailedPartitionIsRolledBack) {
    // The format has already emptied every device when the partition request fails, so the flag is
    // 1. The rollback then formats and partitions back to the old layout and refills each device
    // from its backup.
    SandboxResult r = sb.RunFn([] {
        Prepare(kLargeKernel);
        MtdSeamFlash flash;
        flash.failing = MSYS_REQ_PARTITION;
        MtdSeamStandInFlash(flash);
        Mark();
        int flag = 0;
        int rc = UPDTMSysDoPatch(Layout().data(), MSYS_PARTITIONS, &flag);
        printf("rc=%d flag=%d\n%s", rc, flag, Devices().c_str());
        MtdSeamStandInFlash({});
        rc = UPDTMSysRollBack(Layout().data(), MSYS_PARTITIONS, flag);
        printf("rc=%d\n%s%s", rc, Devices().c_str(), Requests().c_str());
        return 0;
    });
    EXPECT_EQ(r.out,
              "rc=-1 flag=1\nempty empty empty empty empty empty empty empty\n"
              "rc=0\nold old old old old old old old\n"
              "0x40044d18 /dev/mtd0 rw 967\n"
              "0x40084d19 /dev/mtd0 rw 4,200,300,447,8,4,2,2\n")
        << r.Describe();
    std::vector<std::string> lines = Lines(r);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "UPDTMSysFormat: failed to partition, errno = 5");
    EXPECT_EQ(lines[2], "UPDTMSysDoPatch: fail to resize");
}

// Without the re-partitioning every partition is put back as it was.
TEST_F(MsysPatch, RollBackWithoutRepartitioning) {
    // With flag 0 the rollback writes each partition back from its backup and sends no request to
    // the flash.
    SandboxResult r = sb.RunFn([] {
        Prepare(kSmallKernel);
        int flag = 0;
        UPDTMSysDoPatch(Layout().data(), MSYS_PARTITIONS, &flag);
        printf("%s", Devices().c_str());
        int rc = UPDTMSysRollBack(Layout().data(), MSYS_PARTITIONS, flag);
        printf("rc=%d\n%s%s", rc, Devices().c_str(), Requests().c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "old new old old old old old old\nrc=0\nold old old old old old old old\n")
        << r.Describe();
}

// Every refusal returns -1 with the devices untouched. The erase-size check comes after the
// re-partitioning is decided, which is why "NEED RE-PARTITION!!" is logged first. flag starts at 7
// and is 0 afterwards.
TEST_F(MsysPatch, RefusedBeforeTheFlash) {
    SandboxResult r = sb.RunFn([] {
        Prepare(kLargeKernel);
        Mark();
        int flag = 7;
        std::vector<FisDirEntry> layout = Layout();
        printf("%d ", UPDTMSysDoPatch(layout.data(), MSYS_PARTITIONS, nullptr));
        printf("%d ", UPDTMSysDoPatch(nullptr, MSYS_PARTITIONS, &flag));
        printf("%d ", UPDTMSysDoPatch(layout.data(), 0, &flag));
        // A layout without an entry for every row.
        printf("%d ", UPDTMSysDoPatch(layout.data(), 7, &flag));
        printf("%d ", UPDTMSysRollBack(layout.data(), 7, 0));
        // The erase-block size was never set.
        gEraseBlockSize = 0;
        printf("%d ", UPDTMSysDoPatch(layout.data(), MSYS_PARTITIONS, &flag));
        printf("%d ", UPDTMSysRollBack(layout.data(), MSYS_PARTITIONS, 1));
        // A ninth row would be written to another device.
        gEraseBlockSize = kUnit;
        // The layout gets a matching ninth entry, so the rows and the layout agree at 9 and the
        // refusal does not come from a mismatch.
        PatchTable[8] = PatchTable[7];
        PatchTableCount = 9;
        layout.push_back(layout[7]);
        printf("%d ", UPDTMSysDoPatch(layout.data(), 9, &flag));
        printf("%d flag=%d\n%s%s", UPDTMSysRollBack(layout.data(), 9, 1), flag, Devices().c_str(),
               Requests().c_str());
        // An empty table has nothing to write.
        PatchTableCount = 0;
        // With no rows, nothing is written and the patch returns 0 with the flag at 0.
        printf("%d flag=%d\n", UPDTMSysDoPatch(layout.data(), 1, &flag), flag);
        return 0;
    });
    EXPECT_EQ(r.out,
              "-1 -1 -1 -1 -1 -1 -1 -1 -1 flag=0\nold old old old old old old old\n0 flag=0\n")
        << r.Describe();
    EXPECT_EQ(Lines(r), (std::vector<std::string>{
                            "UPDTMSysDoPatch: parameter error ",
                            "UPDTMSysDoPatch: parameter error ",
                            "UPDTMSysDoPatch: parameter error ",
                            "UPDTMSysDoPatch: parameter error (rows = 8, layout = 7)",
                            "UPDTMSysRollBack: parameter error (rows = 8, layout = 7)",
                            "UPDTMSysDoPatch: NEED RE-PARTITION!!",
                            "UPDTMSysDoPatch: gEraseBlockSize == 0",
                            "UPDTMSysRollBack: gEraseBlockSize == 0",
                            "UPDTMSysDoPatch: parameter error (rows = 9, layout = 9)",
                            "UPDTMSysRollBack: parameter error (rows = 9, layout = 9)",
                        }));
}

}  // namespace
