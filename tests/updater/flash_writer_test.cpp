// The flash image writer in the sandbox: lookups of partitions and devices,
// the planning of PatchTable against a RedBoot directory (the geometry
// through the MTD seam, the boot loader compared with its partition by the
// real cksum), raw backups with the real dd from "/dev/mtdN" files, and the
// chunked copy and compare.
#include <gtest/gtest.h>

#include <fcntl.h>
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

std::vector<std::string> Logged(const SandboxResult &r) {
    return PrefixLogged(r, "updater");
}

// Length and a hash of bytes, for comparing contents in one line.
std::string Digest(const std::string &bytes) {
    // Digest is the 64-bit FNV-1a hash: it starts from the offset basis, then XORs each byte in
    // and multiplies by the FNV prime. Two strings compare equal when both the length and the hash
    // match.
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h = (h ^ c) * 1099511628211ull;
    }
    // 48 bytes is enough: at most 20 digits of length, the colon, 16 hex digits and the
    // terminating NUL come to 38.
    char s[48];
    snprintf(s, sizeof(s), "%zu:%016llx", bytes.size(), static_cast<unsigned long long>(h));
    return s;
}

// ---------------------------------------------------------------- lookups

TEST(FlashLookup, NamesAreFoundIgnoringCaseWithinTheirField) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        // The third name fills its field: the lookup must stop at 16 bytes.
        std::vector<FisDirEntry> e = {Fis("RedBoot", 0, 0, 0), Fis("FIS Directory", 0, 0, 0),
                                      Fis("ABCDEFGHIJKLMNOP", 0, 0, 0), Fis("redboot", 0, 0, 0)};
        // GetIdxByName takes the count as an int, so it is narrowed once here and passed to every
        // call.
        const int n = static_cast<int>(e.size());
        // In this order, for the lines they log.
        const int found[] = {GetIdxByName("REDBOOT", e.data(), n),
                             GetIdxByName("fis directory", e.data(), n),
                             GetIdxByName("abcdefghijklmnop", e.data(), n),
                             GetIdxByName("ABCDEFGHIJKLMNOPQ", e.data(), n),
                             GetIdxByName("RedBoo", e.data(), n),
                             GetIdxByName("RedBoot", e.data(), 0),
                             GetIdxByName(nullptr, e.data(), n),
                             GetIdxByName("RedBoot", nullptr, n)};
        for (int idx : found) {
            printf("%d ", idx);
        }
        // As shipped the map is empty.
        const char *none = SzUPDTGetDeviceByName("RedBoot");
        // Filling two slots of the global map makes the upper-case "KERNEL" and lower-case
        // "redboot" lookups find their devices. A null name is still refused with a parameter
        // error.
        MtdDeviceMap[0] = {"RedBoot", "/dev/mtd0"};
        MtdDeviceMap[1] = {"Kernel", "/dev/mtd1"};
        const char *devices[] = {none, SzUPDTGetDeviceByName("KERNEL"),
                                 SzUPDTGetDeviceByName("redboot"), SzUPDTGetDeviceByName(nullptr)};
        printf("\n");
        for (const char *d : devices) {
            // printf is never handed a null pointer for %s; a missing device is printed as the
            // word NULL.
            printf("%s ", d != nullptr ? d : "NULL");
        }
        printf("\n");
        return 0;
    });
    EXPECT_EQ(r.out, "0 1 2 -1 -1 -1 -1 -1 \nNULL /dev/mtd1 /dev/mtd0 NULL \n") << r.Describe();
    EXPECT_EQ(Logged(r), (std::vector<std::string>{
                             "GetIdxByName: unknown partition name [ABCDEFGHIJKLMNOPQ]",
                             "GetIdxByName: unknown partition name [RedBoo]",
                             "GetIdxByName: unknown partition name [RedBoot]",
                             "GetIdxByName: parameter error",
                             "GetIdxByName: parameter error",
                             "SzUPDTGetDeviceByName: unknown partition name [RedBoot]",
                             "SzUPDTGetDeviceByName: parameter error",
                         }));
}

// ---------------------------------------------------------------- planning

struct PlanCase {
    // Used only to name the test instance.
    const char *name;
    // Erase block size given to the MTD seam. The plan counts every length in blocks of this size.
    uint32_t erase;
    // The RedBoot directory entries handed to UPDTInitPatchInfo. A partition's flash size and kept
    // data length come from these.
    std::vector<FisDirEntry> entries;
    // Patch table rows of partition name and image file, planned in order.
    std::vector<FlashRow> rows;
    // Each file is created with the given number of bytes. A row whose file is absent keeps its
    // partition.
    std::vector<std::pair<const char *, size_t>> files;  // in the patch directory
    // Expected return of UPDTInitPatchInfo and the expected TableText after it.
    int rc;
    std::string table;
    // Expected log lines, in order.
    std::vector<std::string> log;
    // When false, "FIS Directory" has no device, so the geometry is never read.
    bool withMap = true;
};

// A flash of 64 blocks of 4096 bytes: boot loader, ramdisk, kernel, directory.
std::vector<FisDirEntry> SmallFlash() {
    // Start, size, then kept data length for each entry. The directory ends at 0x3f000 + 0x1000 =
    // 0x40000, which at 4096 bytes a block is the 64 blocks of the comment.
    return {Fis("RedBoot", 0, 0x10000, 0x8000), Fis("ramdisk", 0x10000, 0x8000, 0),
            Fis("kernel", 0x18000, 0x27000, 0x100), Fis("FIS Directory", 0x3f000, 0x1000, 0)};
}

// ImageNeedsWholeBlocks: 65537 bytes at 65536 a block round up to 2 blocks; the kernel's 0x40000
// holds 4, so the balance is 2. RedBoot has no file, so its kept 0x30000 (3 blocks) of 4 leaves a
// balance of 1. Its nblock stays 0. The flash size is 0x7f0000 + 0x10000 = 0x800000.
const std::vector<PlanCase> kPlanCases = {
    {"ImageNeedsWholeBlocks",
     65536,
     {Fis("RedBoot", 0, 0x40000, 0x30000), Fis("kernel", 0x40000, 0x40000, 0x10000),
      Fis("FIS Directory", 0x7f0000, 0x10000, 0)},
     {{"kernel", "zImage"}, {"RedBoot", "RedBoot.bin"}},
     {{"zImage", 65537}},
     0,
     "kernel: start=0x40000 size=0x40000 datalen=65537 balance=2 delta=0 need=1\n"
     "RedBoot: start=0 size=0x40000 datalen=196608 balance=1 delta=0 need=0\n",
     {"flashsize = 0x00800000, eraseblock = 0x00010000",
      "PATCHINFO: part[kernel] file[zImage] start = [0x00040000] size[0x262144] "
      "datalen=[0x00010001] nblock[2] balance[2] fneedupdate[1]",
      "UPDTInitPatchInfo: file [RedBoot.bin] not included in the patch package ",
      "PATCHINFO: part[RedBoot] file[RedBoot.bin] start = [0x00000000] size[0x262144] "
      "datalen=[0x00030000] nblock[0] balance[1] fneedupdate[0]"}},
    // The images fill the flash exactly; kept rows count nothing.
    {"KeptRowsAddNothing",
     4096,
     SmallFlash(),
     {{"kernel", "zImage"}, {"ramdisk", "rd.gz"}, {"RedBoot", "RedBoot.msys"}},
     {{"zImage", 262144}},
     0,
     "kernel: start=0x18000 size=0x27000 datalen=262144 balance=-25 delta=0 need=1\n"
     "ramdisk: start=0x10000 size=0x8000 datalen=0 balance=8 delta=0 need=0\n"
     "RedBoot: start=0 size=0x10000 datalen=32768 balance=8 delta=0 need=0\n",
     {"flashsize = 0x00040000, eraseblock = 0x00001000",
      "PATCHINFO: part[kernel] file[zImage] start = [0x00018000] size[0x159744] "
      "datalen=[0x00040000] nblock[64] balance[-25] fneedupdate[1]",
      "UPDTInitPatchInfo: file [rd.gz] not included in the patch package ",
      "PATCHINFO: part[ramdisk] file[rd.gz] start = [0x00010000] size[0x32768] "
      "datalen=[0x00000000] nblock[0] balance[8] fneedupdate[0]",
      "UPDTInitPatchInfo: file [RedBoot.msys] not included in the patch package ",
      "PATCHINFO: part[RedBoot] file[RedBoot.msys] start = [0x00000000] size[0x65536] "
      "datalen=[0x00008000] nblock[0] balance[8] fneedupdate[0]"}},
    {"ExceedsFlash",
     4096,
     SmallFlash(),
     {{"kernel", "zImage"}},
     {{"zImage", 262145}},
     -1,
     "kernel: start=0x18000 size=0x27000 datalen=262145 balance=-26 delta=0 need=1\n",
     {"flashsize = 0x00040000, eraseblock = 0x00001000",
      "PATCHINFO: part[kernel] file[zImage] start = [0x00018000] size[0x159744] "
      "datalen=[0x00040001] nblock[65] balance[-26] fneedupdate[1]",
      "UPDTInitPatchInfo: the binary size exceeds flash size limit(total = 65)"}},
    // The directory at the top of a 4 GiB flash: 32 bits would give 1 block.
    {"FlashSizeIn64Bits",
     0x10000,
     {Fis("RedBoot", 0, 0x10000, 0), Fis("kernel", 0x10000, 0x20000, 0),
      Fis("FIS Directory", 0xffff0000, 0x20000, 0)},
     {{"kernel", "zImage"}},
     {{"zImage", 0x20000}},
     0,
     "kernel: start=0x10000 size=0x20000 datalen=131072 balance=0 delta=0 need=1\n",
     {"flashsize = 0x100010000, eraseblock = 0x00010000",
      "PATCHINFO: part[kernel] file[zImage] start = [0x00010000] size[0x131072] "
      "datalen=[0x00020000] nblock[2] balance[0] fneedupdate[1]"}},
    // A later entry of the same name wins; partitions are found ignoring
    // case, while only "RedBoot.msys" itself is compared with its partition.
    {"LaterEntryAndLetterCase",
     4096,
     {Fis("FIS Directory", 0x1000, 0x1000, 0), Fis("RedBoot", 0, 0x10000, 0x8000),
      Fis("fis directory", 0x3f000, 0x1000, 0)},
     {{"REDBOOT", "redboot.msys"}},
     {{"redboot.msys", 100}},
     0,
     "REDBOOT: start=0 size=0x10000 datalen=100 balance=15 delta=0 need=1\n",
     {"flashsize = 0x00040000, eraseblock = 0x00001000",
      "PATCHINFO: part[REDBOOT] file[redboot.msys] start = [0x00000000] size[0x65536] "
      "datalen=[0x00000064] nblock[1] balance[15] fneedupdate[1]"}},
    // The rows planned before the unknown one keep their new values.
    {"UnknownPartition",
     4096,
     SmallFlash(),
     {{"kernel", "zImage"}, {"initrd", "initrd.gz"}, {"ramdisk", "rd.gz"}},
     {{"zImage", 4096}},
     -1,
     "kernel: start=0x18000 size=0x27000 datalen=4096 balance=38 delta=0 need=1\n"
     "initrd: start=0 size=0 datalen=0 balance=0 delta=0 need=0\n"
     "ramdisk: start=0 size=0 datalen=0 balance=0 delta=0 need=0\n",
     {"flashsize = 0x00040000, eraseblock = 0x00001000",
      "PATCHINFO: part[kernel] file[zImage] start = [0x00018000] size[0x159744] "
      "datalen=[0x00001000] nblock[1] balance[38] fneedupdate[1]",
      "GetIdxByName: unknown partition name [initrd]",
      "UPDTInitPatchInfo: get idx of partition 1 [initrd] fail"}},
    {"EmptyTable",
     4096,
     SmallFlash(),
     {},
     {},
     0,
     "",
     {"flashsize = 0x00040000, eraseblock = 0x00001000"}},
    {"EraseSizeZero",
     0,
     SmallFlash(),
     {{"kernel", "zImage"}},
     {},
     -1,
     "kernel: start=0 size=0 datalen=0 balance=0 delta=0 need=0\n",
     {"UPDTInitPatchInfo: gEraseBlockSize == 0"}},
    {"NoDirectory",
     4096,
     {Fis("RedBoot", 0, 0x10000, 0x8000)},
     {{"RedBoot", "RedBoot.msys"}},
     {},
     -1,
     "RedBoot: start=0 size=0 datalen=0 balance=0 delta=0 need=0\n",
     {"UPDTInitPatchInfo: ulAddrMtd7 = 0, ulAddrMtd0 = 0, ulSizeMtd7 = 0",
      "UPDTInitPatchInfo: flashsize == 0"}},
    {"DirectoryNotAboveBootLoader",
     4096,
     {Fis("RedBoot", 0x40000, 0x10000, 0x8000), Fis("FIS Directory", 0x40000, 0x1000, 0)},
     {},
     {},
     -1,
     "",
     {"UPDTInitPatchInfo: ulAddrMtd7 = 40000, ulAddrMtd0 = 40000, ulSizeMtd7 = 1000",
      "UPDTInitPatchInfo: flashsize == 0"}},
    // As shipped: no device for the directory.
    {"EmptyDeviceMap",
     4096,
     SmallFlash(),
     {},
     {},
     -1,
     "",
     {"SzUPDTGetDeviceByName: unknown partition name [FIS Directory]",
      "UPDTInitPatchInfo: fail to get device info"},
     false},
};

// Each PlanCase runs in its own Sandbox, so the global PatchTable, device map and gEraseBlockSize
// start over for every case.
class FlashPlanning : public testing::TestWithParam<PlanCase> {};

TEST_P(FlashPlanning, RowsAndLines) {
    const PlanCase &c = GetParam();
    Sandbox sb;
    SandboxResult r = sb.RunFn([&c] {
        // The directory's device must exist as a file for the seam to answer the geometry request
        // on it.
        SandboxWriteFile("/dev/mtd7", "directory");
        MtdSeamFlash flash;
        // The logged flash size is not this 0x40000: the plan derives it from the directory
        // entries, as the 0x800000 and 0x100010000 cases show.
        flash.size = 0x40000;
        flash.eraseSize = c.erase;
        MtdSeamStandInFlash(flash);
        if (c.withMap) {
            // Only the directory needs a device for planning; the partitions themselves are looked
            // up in the entries.
            MtdDeviceMap[0] = {"FIS Directory", "/dev/mtd7"};
        }
        // Files are written after entering the patch directory, so each plain file name lands in
        // it.
        EnterPatchDir("/volume1/upd@te");
        for (const auto &[file, size] : c.files) {
            SandboxWriteFile(file, std::string(size, 'i'));
        }
        SetPatchTable(c.rows);
        int rc = UPDTInitPatchInfo(c.entries.data(), static_cast<int>(c.entries.size()));
        // The seam's call record is printed after the table, which is why the expected output
        // appends the geometry line last.
        printf("rc=%d erase=%u\n%s%s", rc, gEraseBlockSize, TableText().c_str(),
               MtdSeamCallsText().c_str());
        return 0;
    });
    // With the map, the seam records exactly one geometry request on /dev/mtd7. Without it, no
    // device is opened and gEraseBlockSize stays 0, whatever the case's erase size.
    std::string geometry = c.withMap ? "0x80204d01 /dev/mtd7 r\n" : "";
    EXPECT_EQ(r.out, "rc=" + std::to_string(c.rc) + " erase=" +
                         std::to_string(c.withMap ? c.erase : 0) + "\n" + c.table + geometry)
        << r.Describe();
    EXPECT_EQ(Logged(r), c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashPlanning, testing::ValuesIn(kPlanCases), CaseName());

TEST(FlashPlanningArguments, RefusedBeforeTheDevice) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        FisDirEntry e = Fis("RedBoot", 0, 0x1000, 0);
        // A null array, a zero count and a negative count all fail with the same parameter error.
        // The log shows nothing after it, neither a device lookup nor a flash size.
        printf("%d %d %d\n", UPDTInitPatchInfo(nullptr, 1), UPDTInitPatchInfo(&e, 0),
               UPDTInitPatchInfo(&e, -1));
        return 0;
    });
    EXPECT_EQ(r.out, "-1 -1 -1\n") << r.Describe();
    EXPECT_EQ(Logged(r), std::vector<std::string>(3, "UPDTInitPatchInfo: parameter error "));
}

// ------------------------------------------- the boot loader against its partition

constexpr const char kVictim[] = "/etc/victim";

// The boot loader image in the package and its partition "/dev/mtd2" (the
// third entry), 32768 bytes.
class BootLoaderCompare : public testing::Test {
  protected:
    // 5000 bytes, one block and a remainder at 4096 a block, so a written image needs 2 blocks.
    // The kept entry's data length of 0x1000 is a single block.
    const std::string image = SandboxBytes(5000, 7);
    // Pads the image with 0xff to 0x8000, the RedBoot partition's size in the entries below.
    std::string Padded() const { return image + std::string(0x8000 - image.size(), '\xff'); }

    // Plans the one row: the output "need=.. datalen=.." and whether the
    // comparison copy was left behind.
    SandboxResult Plan(const std::string &device) {
        // Written from outside before the run, so every Plan call in a test sees the same image.
        sb.Write("/volume1/upd@te/RedBoot.msys", image);
        return sb.RunFn([&device] {
            SandboxWriteFile("/dev/mtd7", "directory");
            SandboxWriteFile("/dev/mtd2", device);
            MtdSeamFlash flash;
            flash.eraseSize = 4096;
            MtdSeamStandInFlash(flash);
            MtdDeviceMap[0] = {"FIS Directory", "/dev/mtd7"};
            EnterPatchDir("/volume1/upd@te");
            SetPatchTable({{"RedBoot", "RedBoot.msys"}});
            // RedBoot is the third entry, which is why its partition is read from /dev/mtd2.
            std::vector<FisDirEntry> e = {Fis("FIS Directory", 0x3f000, 0x1000, 0),
                                          Fis("kernel", 0x8000, 0x37000, 0),
                                          Fis("RedBoot", 0, 0x8000, 0x1000)};
            int rc = UPDTInitPatchInfo(e.data(), 3);
            struct stat st;
            printf("rc=%d need=%d datalen=%lld copy left=%d\n", rc, PatchTable[0].fneedupdate,
                   static_cast<long long>(PatchTable[0].datalen),
                   lstat(FlashCompareFile, &st) == 0);
            return 0;
        });
    }
    // A skip is shown only by this exact line; need and datalen are checked from the output.
    static bool Skipped(const SandboxResult &r) {
        for (const std::string &line : Logged(r)) {
            if (line ==
                "updater: Skipping RedBoot.msys due to the checksum matches the given MTD or one "
                "of white list checksums") {
                return true;
            }
        }
        return false;
    }

    Sandbox sb;
};

TEST_F(BootLoaderCompare, SameBytesFilledUpWith0xffKeepThePartition) {
    SandboxResult r = Plan(Padded());
    // Skipped: the row keeps the entry's 4096 kept bytes and needs no update, and the comparison
    // copy is removed.
    EXPECT_EQ(r.out, "rc=0 need=0 datalen=4096 copy left=0\n") << r.Describe();
    EXPECT_TRUE(Skipped(r)) << r.Describe();
}

TEST_F(BootLoaderCompare, AnyOtherByteWritesTheImage) {
    // Three near misses: the last padding byte changed, one byte beyond the partition, and an
    // empty device. Each must be written, with the data length set to the image's 5000 bytes.
    std::string last = Padded();
    last.back() = '\xfe';
    std::string longer = Padded() + "x";
    for (const std::string &device : {last, longer, std::string()}) {
        SandboxResult r = Plan(device);
        EXPECT_EQ(r.out, "rc=0 need=1 datalen=5000 copy left=0\n") << r.Describe();
        EXPECT_FALSE(Skipped(r));
    }
}

// A link planted at the comparison copy's path is replaced, not followed.
TEST_F(BootLoaderCompare, PlantedLinkIsNotFollowed) {
    sb.Write(kVictim, "victim\n");
    // The link points at the victim file, so following it would overwrite the victim with the
    // comparison copy.
    sb.Symlink(kVictim, FlashCompareFile);
    SandboxResult r = Plan(Padded());
    EXPECT_EQ(r.out, "rc=0 need=0 datalen=4096 copy left=0\n") << r.Describe();
    EXPECT_EQ(sb.Read(kVictim), "victim\n");
}

// A checksum program that prints nothing: two unread CRCs are not equal.
TEST_F(BootLoaderCompare, UnreadChecksumsNeverMatch) {
    // true prints nothing, so neither CRC nor byte count can be read for either file.
    sb.Bind("/usr/bin/true", "/usr/bin/cksum");
    SandboxResult r = Plan(Padded());
    EXPECT_EQ(r.out, "rc=0 need=1 datalen=5000 copy left=0\n") << r.Describe();
    std::vector<std::string> failures;
    for (const std::string &line : Logged(r)) {
        // Only the text before the first comma is kept, dropping the error detail. Two files with
        // two words each give four failures.
        if (line.rfind("updater: Fail to get", 0) == 0) {
            failures.push_back(line.substr(0, line.find(',')));
        }
    }
    EXPECT_EQ(failures, (std::vector<std::string>{
                            "updater: Fail to get checksum", "updater: Fail to get file size",
                            "updater: Fail to get checksum", "updater: Fail to get file size"}));
}

// ---------------------------------------------------------------- cksum words

TEST(FlashChecksum, WordsOfThePathAsOneShellWord) {
    TestDir host;
    const std::string content = SandboxBytes(3000, 3);
    std::string want;
    SandboxHostRun({"cksum", host.Write("f", content)}, &want);
    // Keeps the first two words of cksum's output, the CRC and the byte count, and drops the file
    // name after them.
    want = want.substr(0, want.find(' ', want.find(' ') + 1));
    Sandbox sb;
    // A quote, double quotes, spaces and a command substitution. Read as more than one shell word,
    // this path would name the wrong file or run touch.
    const std::string odd = "/tmp/it's a \"file\" $(touch x)";
    sb.Write(odd, content);
    SandboxResult r = sb.RunFn([&odd] {
        // Both words are written into buffers of UPDT_CKSUM_WORD_SIZE; the output is expected to
        // match the host's cksum exactly.
        char crc[UPDT_CKSUM_WORD_SIZE] = "";
        char size[UPDT_CKSUM_WORD_SIZE] = "";
        int rc = UPDTGetCksum(odd.c_str(), crc, size);
        printf("%d %s %s\n", rc, crc, size);
        // The command would not fit its 256 bytes.
        std::string deep = "/tmp/" + std::string(240, 'd');
        printf("%d\n", UPDTGetCksum(deep.c_str(), crc, size));
        printf("%d\n", UPDTGetCksum(nullptr, crc, size));
        return 0;
    });
    EXPECT_EQ(r.out, "0 " + want + "\n-1\n-1\n") << r.Describe();
    // Confirms the substitution in the path never ran.
    EXPECT_FALSE(sb.Exists("/x"));
    std::vector<std::string> log = Logged(r);
    ASSERT_EQ(log.size(), 2u) << r.Describe();
    EXPECT_EQ(log[0], "Fail to get checksum of /tmp/" + std::string(240, 'd') + "\n");
    // A null path is logged as "(null)" and gives -1, like the command that does not fit.
    EXPECT_EQ(log[1], "Fail to get checksum of (null)\n");
}

TEST(FlashChecksum, WordsLongerThanTheirBuffersAreNotTaken) {
    TestDir host;
    Sandbox sb;
    // A CRC of 24 digits, then a byte count of 18.
    sb.Bind(host.Write("crc", "#!/bin/sh\necho '123456789012345678901234 42 x'\n", 0755),
            "/usr/bin/cksum");
    SandboxResult r1 = sb.RunFn([] {
        // Eight guard bytes past the nominal size are filled with 'g' to detect any write beyond
        // UPDT_CKSUM_WORD_SIZE.
        char crc[UPDT_CKSUM_WORD_SIZE + 8];
        char size[UPDT_CKSUM_WORD_SIZE + 8];
        memset(crc, 'g', sizeof(crc));
        memset(size, 'g', sizeof(size));
        // The 24-digit CRC is refused, so this text must survive unchanged. The call still returns
        // 0, and only the CRC failure is logged.
        strcpy(crc, "as before");
        int rc = UPDTGetCksum("/etc/passwd", crc, size);
        bool guard = crc[UPDT_CKSUM_WORD_SIZE] == 'g' && size[UPDT_CKSUM_WORD_SIZE] == 'g';
        // %.3s bounds the print of size in case it were left without a terminator; the expected
        // [42] shows it was terminated.
        printf("%d [%s] [%.3s] guard=%d\n", rc, crc, size, guard);
        return 0;
    });
    EXPECT_EQ(r1.out, "0 [as before] [42] guard=1\n") << r1.Describe();
    ASSERT_EQ(Logged(r1).size(), 1u) << r1.Describe();
    EXPECT_EQ(Logged(r1)[0].rfind("updater: Fail to get checksum, err=", 0), 0u);

    Sandbox sb2;
    sb2.Bind(host.Write("size", "#!/bin/sh\necho '4242 123456789012345678 x'\n", 0755),
             "/usr/bin/cksum");
    SandboxResult r2 = sb2.RunFn([] {
        char crc[UPDT_CKSUM_WORD_SIZE] = "";
        char size[UPDT_CKSUM_WORD_SIZE] = "";
        int rc = UPDTGetCksum("/etc/passwd", crc, size);
        printf("%d [%s] [%s]\n", rc, crc, size);
        return 0;
    });
    // Here the byte count is too long: the CRC is taken, size keeps its empty start, and the
    // return is still 0.
    EXPECT_EQ(r2.out, "0 [4242] []\n") << r2.Describe();
    ASSERT_EQ(Logged(r2).size(), 1u) << r2.Describe();
    EXPECT_EQ(Logged(r2)[0].rfind("updater: Fail to get file size, err=", 0), 0u);
}

// ---------------------------------------------------------------- backups

class FlashBackup : public testing::Test {
  protected:
    // The partitions and their devices "/dev/mtd0" to "/dev/mtd3".
    static constexpr const char *kNames[] = {"RedBoot", "FIS Directory", "RedBoot Config",
                                             "a$(id>x)\"b`c"};
    // Each device has a different length and seed, so a backup written under the wrong name would
    // be caught.
    std::string Device(int k) const { return SandboxBytes(20000 + 1000 * k, 10 + k); }

    SandboxResult Backup(const std::string &patchDir, bool withMap = true,
                         bool withDevices = true) {
        return sb.RunFn([&, this] {
            std::vector<FisDirEntry> e;
            for (int k = 0; k < 4; k++) {
                // Entries sit 0x10000 apart. Their addresses and sizes do not decide what dd
                // copies; it reads whole device files.
                e.push_back(Fis(kNames[k], 0x10000 * k, 0x10000, 0));
                // With withDevices false, only /dev/mtd0 and /dev/mtd1 exist, so the third dd
                // fails.
                if (withDevices || k < 2) {
                    SandboxWriteFile("/dev/mtd" + std::to_string(k), Device(k));
                }
            }
            // Static because the map keeps these pointers.
            static const char *devices[] = {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2", "/dev/mtd3"};
            for (int k = 0; withMap && k < 4; k++) {
                MtdDeviceMap[k] = {kNames[k], devices[k]};
            }
            EnterPatchDir(patchDir.c_str());
            printf("rc=%d\n", UPDTBackupOldPartition(e.data(), 4));
            return 0;
        });
    }

    Sandbox sb;
};

TEST_F(FlashBackup, EveryPartitionIntoAFreshDirectory) {
    // The stale file must be gone: the backup directory is removed with rm -rf before it is made
    // again.
    sb.Write("/volume1/upd@te/b@ckup/stale", "from an earlier update");
    SandboxResult r = Backup("/volume1/upd@te");
    EXPECT_EQ(r.out, "rc=0\n") << r.Describe();
    EXPECT_EQ(DirEntries(sb.Path("/volume1/upd@te/b@ckup")),
              (std::vector<std::string>{"mtd_FIS Directory", "mtd_RedBoot", "mtd_RedBoot Config",
                                        "mtd_a$(id>x)\"b`c"}));
    for (int k = 0; k < 4; k++) {
        EXPECT_TRUE(sb.Read("/volume1/upd@te/b@ckup/mtd_" + std::string(kNames[k])) == Device(k))
            << kNames[k];
    }
    EXPECT_FALSE(sb.Exists("/volume1/upd@te/x"));
    // Four saved partitions leave the progress at P:45; the failed run below, with two saved,
    // leaves P:35.
    EXPECT_EQ(Progress(sb), "P:45");
    EXPECT_EQ(
        Logged(r),
        (std::vector<std::string>{
            "szCmd=[/bin/rm -rf /volume1/upd@te/b@ckup; /bin/mkdir -p /volume1/upd@te/b@ckup]",
            "UPDTBackupOldPartition: command=[/bin/dd if=\"/dev/mtd0\" "
            "of=\"/volume1/upd@te/b@ckup/mtd_RedBoot\" bs=16384]",
            "UPDTBackupOldPartition: command=[/bin/dd if=\"/dev/mtd1\" "
            "of=\"/volume1/upd@te/b@ckup/mtd_FIS Directory\" bs=16384]",
            "UPDTBackupOldPartition: command=[/bin/dd if=\"/dev/mtd2\" "
            "of=\"/volume1/upd@te/b@ckup/mtd_RedBoot Config\" bs=16384]",
            "UPDTBackupOldPartition: command=[/bin/dd if=\"/dev/mtd3\" "
            "of=\"/volume1/upd@te/b@ckup/mtd_a\\$(id>x)\\\"b\\`c\" bs=16384]",
        }));
}

TEST_F(FlashBackup, PatchDirectoryIsQuoted) {
    // A single quote plus a semicolon: unquoted, the rest would run touch y as a second command.
    const std::string dir = "/tmp/it's; touch y";
    sb.Write(dir + "/b@ckup/stale", "stale");
    SandboxResult r = Backup(dir);
    EXPECT_EQ(r.out, "rc=0\n") << r.Describe();
    EXPECT_EQ(DirEntries(sb.Path(dir + "/b@ckup")).size(), 4u);
    EXPECT_TRUE(sb.Read(dir + "/b@ckup/mtd_RedBoot") == Device(0));
    EXPECT_FALSE(sb.Exists(dir + "/y"));
    EXPECT_FALSE(sb.Exists("/y"));
    EXPECT_EQ(Logged(r)[0],
              "szCmd=[/bin/rm -rf '/tmp/it'\\''s; touch y'/b@ckup; /bin/mkdir -p '/tmp/it'\\''s; "
              "touch y'/b@ckup]");
}

// As shipped: the directory is made afresh, then the first entry has no device.
TEST_F(FlashBackup, EmptyDeviceMapFailsOnTheFirstEntry) {
    sb.Write("/volume1/upd@te/b@ckup/stale", "stale");
    SandboxResult r = Backup("/volume1/upd@te", false);
    EXPECT_EQ(r.out, "rc=-1\n") << r.Describe();
    // The rm and mkdir ran before the first lookup failed, so the directory exists but is empty.
    EXPECT_EQ(DirEntries(sb.Path("/volume1/upd@te/b@ckup")), std::vector<std::string>{});
    EXPECT_EQ(
        Logged(r),
        (std::vector<std::string>{
            "szCmd=[/bin/rm -rf /volume1/upd@te/b@ckup; /bin/mkdir -p /volume1/upd@te/b@ckup]",
            "SzUPDTGetDeviceByName: unknown partition name [RedBoot]",
            "UPDTBackupOldPartition: fail to get device path"}));
}

// The backups made before a failed dd stay.
TEST_F(FlashBackup, FailedCopyStopsAfterWhatWasSaved) {
    SandboxResult r = Backup("/volume1/upd@te", true, false);
    EXPECT_EQ(r.out, "rc=-1\n") << r.Describe();
    EXPECT_EQ(DirEntries(sb.Path("/volume1/upd@te/b@ckup")),
              (std::vector<std::string>{"mtd_FIS Directory", "mtd_RedBoot"}));
    EXPECT_EQ(Progress(sb), "P:35");
    std::vector<std::string> log = Logged(r);
    ASSERT_FALSE(log.empty());
    // Only the end of the last line is matched, since the error text after the command can vary.
    EXPECT_NE(log.back().find("failed to execute cmd=[/bin/dd if=\"/dev/mtd2\""), std::string::npos)
        << log.back();
}

// A patch directory that does not leave room in the 256 bytes of the command.
TEST_F(FlashBackup, CommandThatDoesNotFitIsNotRun) {
    // The directory with "/b@ckup" is 126 bytes. The rm and mkdir command needs 12 + 126 + 16 +
    // 126 = 280 bytes, more than 256.
    const std::string dir = "/volume1/" + std::string(110, 'p');
    sb.Write(dir + "/b@ckup/stale", "stale");
    SandboxResult r = Backup(dir);
    EXPECT_EQ(r.out, "rc=-1\n") << r.Describe();
    // The stale file survives, which shows that not even the rm ran.
    EXPECT_TRUE(sb.Exists(dir + "/b@ckup/stale"));
    EXPECT_EQ(Logged(r), (std::vector<std::string>{"UPDTBackupOldPartition: the command for [" +
                                                   dir + "/b@ckup] does not fit"}));
    SandboxResult none = sb.RunFn([] {
        FisDirEntry e = Fis("RedBoot", 0, 0, 0);
        // A null array and a zero count are both refused with a parameter error and no command.
        printf("%d %d\n", UPDTBackupOldPartition(nullptr, 1), UPDTBackupOldPartition(&e, 0));
        return 0;
    });
    EXPECT_EQ(none.out, "-1 -1\n");
    EXPECT_EQ(Logged(none),
              std::vector<std::string>(2, "UPDTBackupOldPartition: parameter error "));
}

// ---------------------------------------------------------------- copy and compare

class FlashCopy : public testing::Test {
  protected:
    // Runs the code after the files were made: a is 10000 bytes, b a copy,
    // c differs from a in byte 9000 (third chunk of 4096), d holds 12000
    // bytes of 'd', e is 10 bytes.
    SandboxResult Run(const std::function<void()> &code) {
        // The files are recreated at the start of every run, so each test sees the same starting
        // contents.
        return sb.RunFn([&code, this] {
            SandboxWriteFile("/tmp/a", a);
            SandboxWriteFile("/tmp/b", a);
            std::string c = a;
            // Byte 9000 falls in the chunk of 4096 that starts at 8192, where the compare reports
            // the mismatch.
            c[9000] ^= 1;
            SandboxWriteFile("/tmp/c", c);
            // 12000 bytes, longer than the 10000 copied, so the 2000 bytes left over show whether
            // the device was truncated.
            SandboxWriteFile("/dev/mtd5", std::string(12000, 'd'));
            SandboxWriteFile("/tmp/e", "ten bytes!");
            code();
            return 0;
        });
    }
    const std::string a = SandboxBytes(10000, 5);
    Sandbox sb;
};

TEST_F(FlashCopy, OntoTheDeviceAndCompareWithProgress) {
    SandboxResult r = Run([] {
        // The copy adds its 10000 bytes to gFlashBytesDone and the verify adds another 10000,
        // reaching the total. The verify uses chunks of 3000, which do not divide 10000 evenly.
        gFlashBytesTotal = 20000;
        printf("copy=%d\n", UPDTCopyFile("/tmp/a", "/dev/mtd5", 10000, 4096));
        printf("done=%llu\n", static_cast<unsigned long long>(gFlashBytesDone));
        printf("verify=%d\n", UPDTVerifyFile("/tmp/a", "/dev/mtd5", 10000, 3000));
        printf("done=%llu\n", static_cast<unsigned long long>(gFlashBytesDone));
        printf("device=%s\n", Digest(SandboxReadFile("/dev/mtd5")).c_str());
    });
    // The device is neither truncated nor grown.
    EXPECT_EQ(r.out, "copy=0\ndone=10000\nverify=0\ndone=20000\ndevice=" +
                         Digest(a + std::string(2000, 'd')) + "\n")
        << r.Describe();
    EXPECT_EQ(Progress(sb), "P:100");
    EXPECT_EQ(Logged(r), std::vector<std::string>{});
}

TEST_F(FlashCopy, ProgressStopsShortOfTheTotal) {
    SandboxResult r = Run([] {
        // 10000 copied of a 40000 total leaves the progress at P:70, short of P:100.
        gFlashBytesTotal = 40000;
        printf("%d\n", UPDTCopyFile("/tmp/a", "/dev/mtd5", 10000, 4096));
    });
    EXPECT_EQ(r.out, "0\n") << r.Describe();
    EXPECT_EQ(Progress(sb), "P:70");
}

// Nothing sets the total: no progress is written, and nothing divides by it.
TEST_F(FlashCopy, NoTotalNoProgress) {
    SandboxResult r = Run([] {
        printf("%d %d\n", UPDTCopyFile("/tmp/a", "/dev/mtd5", 10000, 4096),
               UPDTVerifyFile("/tmp/a", "/tmp/b", 10000, 4096));
    });
    EXPECT_EQ(r.out, "0 0\n") << r.Describe();
    EXPECT_EQ(Progress(sb), "");
}

TEST_F(FlashCopy, Failures) {
    SandboxResult r = Run([] {
        // Twelve bytes are asked of a ten-byte file. The output shows the ten bytes read were
        // still written to the device before the failure.
        printf("%d ", UPDTCopyFile("/tmp/e", "/dev/mtd5", 12, 4096));
        printf("%d ", UPDTVerifyFile("/tmp/a", "/tmp/c", 10000, 4096));
        printf("%d ", UPDTVerifyFile("/tmp/a", "/tmp/e", 10000, 4096));
        // /tmp/b is longer than the 9999 bytes asked, and that also fails: the file must end at
        // the given length.
        printf("%d ", UPDTVerifyFile("/tmp/b", "/tmp/a", 9999, 4096));
        // /dev/mtd6 does not exist and is not created, as created=0 confirms.
        printf("%d ", UPDTCopyFile("/tmp/a", "/dev/mtd6", 10000, 4096));
        printf("%d\n", UPDTVerifyFile("/tmp/none", "/tmp/a", 10000, 4096));
        struct stat st;
        // stat reports whether the failed copy created /dev/mtd6; it must not.
        printf("created=%d\n", stat("/dev/mtd6", &st) == 0);
        printf("%s\n", SandboxReadFile("/dev/mtd5").substr(0, 12).c_str());
        // Refused before anything is opened, and nothing logged.
        printf("%d %d %d %d %d\n", UPDTCopyFile(nullptr, "/tmp/b", 1, 1),
               UPDTCopyFile("/tmp/a", nullptr, 1, 1), UPDTVerifyFile("/tmp/a", "/tmp/b", 0, 1),
               UPDTVerifyFile("/tmp/a", "/tmp/b", 1, 0), UPDTVerifyFile(nullptr, nullptr, 1, 1));
    });
    EXPECT_EQ(r.out, "-1 -1 -1 -1 -1 -1\ncreated=0\nten bytes!dd\n-1 -1 -1 -1 -1\n")
        << r.Describe();
    EXPECT_EQ(Logged(r),
              (std::vector<std::string>{
                  "UPDTCopyFile: read file [/tmp/e] only 10 bytes, 12 bytes needed: (0) Success.",
                  "UPDTVerifyFile: compare file [/tmp/a] vs [/tmp/c] error at offset 0x8192",
                  "UPDTVerifyFile: read file [/tmp/e] error: (0) Success.",
                  "UPDTVerifyFile: read file [/tmp/b] only 10000 bytes, 9999 bytes needed: (0) "
                  "Success.",
                  "UPDTCopyFile: open [/dev/mtd6] error: (2) No such file or directory.",
                  "UPDTVerifyFile: open [/tmp/none] error: (2) No such file or directory.",
              }));
}

// With standard input closed, the first file opened gets descriptor 0.
TEST_F(FlashCopy, DescriptorZeroIsADescriptor) {
    SandboxResult r = Run([] {
        // With standard input closed, open can return 0, and both calls must treat that 0 as an
        // open file, not as an error.
        close(0);
        printf("%d\n", UPDTCopyFile("/tmp/a", "/dev/mtd5", 10000, 4096));
        printf("%d\n", UPDTVerifyFile("/tmp/a", "/dev/mtd5", 10000, 4096));
    });
    EXPECT_EQ(r.out, "0\n0\n") << r.Describe();
    EXPECT_EQ(Logged(r), std::vector<std::string>{});
}

}  // namespace
