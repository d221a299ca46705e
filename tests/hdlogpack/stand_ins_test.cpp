// The stand-ins of the appliance's libraries keep the contract that the
// collector relies on; the collector's own tests are only as good as that.
#include <gtest/gtest.h>

#include <cstring>

#include "devprobe.h"
#include "kestcore.h"
#include "machine.h"
#include "test_support.h"

namespace {

// The encoder fails, and leaves the buffer alone, whenever the text and its
// terminator do not fit.
TEST(KestcoreStandIn, Base64NeedsFourCharactersPerThreeBytesAndATerminator) {
    using namespace std::literals;
    // One encoding case: the raw bytes and their expected text. Embedded NULs count because the
    // data is a string_view, so "\xff\xfe\x00" is three bytes, encoded as "//4A".
    struct Case {
        std::string_view data;
        const char *text;
    } const cases[] = {
        {""sv, ""},
        {"f"sv, "Zg=="},
        {"fo"sv, "Zm8="},
        {"foo"sv, "Zm9v"},
        {"foob"sv, "Zm9vYg=="},
        {"fooba"sv, "Zm9vYmE="},
        {"foobar"sv, "Zm9vYmFy"},
        {"\xff\xfe\x00"sv, "//4A"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int len = static_cast<int>(c.data.size());
        // Room needed is the text plus its terminator, for example 9 bytes for "foob", whose text
        // "Zm9vYg==" has 8 characters.
        long need = static_cast<long>(strlen(c.text)) + 1;
        char buf[32];
        memset(buf, '#', sizeof(buf));
        // One byte too few must fail, and must leave the '#' fill in place. For empty data the
        // capacity here is 0.
        EXPECT_EQ(VLIBCBase64SzEncodeFull(c.data.data(), len, buf, need - 1, 0), 0);
        EXPECT_EQ(buf[0], '#');
        EXPECT_NE(VLIBCBase64SzEncodeFull(c.data.data(), len, buf, need, 0), 0);
        EXPECT_STREQ(buf, c.text);
        // The byte just past the capacity must still hold the fill, so the encoder wrote at most
        // need bytes.
        EXPECT_EQ(buf[need], '#') << "wrote past the capacity";
    }
    char buf[8];
    EXPECT_EQ(VLIBCBase64SzEncodeFull("abc", 3, buf, sizeof(buf), 1), 0) << "unknown flags";
    // A negative length, a null source and a null destination each make the call fail.
    EXPECT_EQ(VLIBCBase64SzEncodeFull("abc", -1, buf, sizeof(buf), 0), 0);
    EXPECT_EQ(VLIBCBase64SzEncodeFull(nullptr, 3, buf, sizeof(buf), 0), 0);
    EXPECT_EQ(VLIBCBase64SzEncodeFull("abc", 3, nullptr, sizeof(buf), 0), 0);
}

// Lists the disks of a selection as "name:kind:index" and reads one serial.
std::string Enumerate(int select) {
    int *pSelect = &select;
    DISK_INFO_NODE *head = nullptr;
    // The selection is passed through a pointer to a pointer. The return value is the count of
    // listed disks, and the list is built at head and given back to DiskInfoEnumFree.
    int n = DiskInfoEnum(&pSelect, &head);
    std::string out = std::to_string(n);
    for (DISK_INFO_NODE *p = head; p != nullptr; p = p->pNext) {
        out += " " + std::string(reinterpret_cast<const char *>(p->pDisk) + 36) + ":" +
               std::to_string(p->pDisk->iKind) + ":" + std::to_string(p->pDisk->iIndex);
    }
    DiskInfoEnumFree(head);
    return out;
}

TEST(DevprobeStandIn, EnumeratesTheBlockDevicesOfASelection) {
    Sandbox sb;
    // Internal disks get only a device directory. The expansion-unit and USB disks are symlinks
    // into their device trees, and it is the tree that decides their kind.
    AddDisk(sb, "sdb", "S-B\n");
    AddDisk(sb, "sdaa", "S-AA\n");
    AddDisk(sb, "sda", "S-A\n", Attach::ExpansionUnit);
    AddDisk(sb, "sdc", "S-C\n", Attach::Usb);
    AddDisk(sb, "nvme0n1", "S-N\n");
    // loop0 and md0 have no device directory and must not be listed. sr0 reports device type 5 and
    // is left out too, while sdb's explicit type 0 keeps it.
    sb.Mkdir("/sys/block/loop0");  // no device: virtual
    sb.Mkdir("/sys/block/md0");
    AddDisk(sb, "sr0", "");
    sb.Write("/sys/block/sr0/device/type", "5\n");  // optical drive
    sb.Write("/sys/block/sdb/device/type", "0\n");
    SandboxResult r = sb.RunFn([] {
        // Selections are bit masks of kinds: 1 internal, 2 expansion unit, 4 USB. A mask of 3 or 7
        // joins those kinds, and 0 selects nothing.
        for (int select : {3, 1, 2, 4, 7, 0}) {
            printf("%d: %s\n", select, Enumerate(select).c_str());
        }
        return 0;
    });
    // Internal disks come before expansion-unit and USB ones, and the index counts positions
    // across the whole list, so sda is 3 when it follows three internal disks but 0 when it is
    // alone.
    EXPECT_EQ(r.out,
              "3: 4 sdb:1:0 sdaa:1:1 nvme0n1:1:2 sda:2:3\n"
              "1: 3 sdb:1:0 sdaa:1:1 nvme0n1:1:2\n"
              "2: 1 sda:2:0\n"
              "4: 1 sdc:4:0\n"
              "7: 5 sdb:1:0 sdaa:1:1 nvme0n1:1:2 sda:2:3 sdc:4:4\n"
              "0: 0\n")
        << r.Describe();
}

TEST(DevprobeStandIn, EnumerationFailsWithoutBlockDevicesOrArguments) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        int select = 3;
        int *pSelect = &select;
        int *pNone = nullptr;
        DISK_INFO_NODE *head = nullptr;
        // An empty sandbox has no /sys/block, so enumeration gives -1 and head stays null.
        printf("%d %d", DiskInfoEnum(&pSelect, &head), head == nullptr);
        // Both a null outer pointer and a null selection pointer must fail with -1, and freeing a
        // null list must be harmless.
        printf(" %d %d", DiskInfoEnum(nullptr, &head), DiskInfoEnum(&pNone, &head));
        DiskInfoEnumFree(nullptr);
        return 0;
    });
    EXPECT_EQ(r.out, "-1 1 -1 -1") << r.Describe();
}

TEST(DevprobeStandIn, SerialAndFirmwareComeFromTheDevice) {
    Sandbox sb;
    // Blanks around the serial and its newline are trimmed, as the expected "[WD-WX12]" shows.
    AddDisk(sb, "sda", "  WD-WX12 \n");
    sb.Write("/sys/block/sda/device/rev", "81.0\n");
    AddDisk(sb, "nvme0n1", "S4EWNX0R123456      \n");
    sb.Write("/sys/block/nvme0n1/device/firmware_rev", "2B2QEXM7\n");
    // With an empty serial AddDisk writes no serial file, so reading it fails.
    AddDisk(sb, "sdb", "");
    // Forty characters do not fit the 32-byte buffer, so the call fails instead of cutting the
    // serial.
    AddDisk(sb, "sdc", std::string(40, 'L') + "\n");
    SandboxResult r = sb.RunFn([] {
        // Unknown devices, names holding path parts and the empty name all fail. On every failure
        // both buffers keep their "?".
        for (const char *dev : {"sda", "nvme0n1", "sdb", "sdc", "sdz", "../block/sda", ""}) {
            char firm[16] = "?";
            char serial[32] = "?";
            int rc = SmartFirmAndSerialRead(dev, firm, sizeof(firm), serial, sizeof(serial));
            printf("%s=%d [%s] [%s]\n", dev, rc, firm, serial);
        }
        return 0;
    });
    EXPECT_EQ(r.out,
              "sda=0 [81.0] [WD-WX12]\n"
              "nvme0n1=0 [2B2QEXM7] [S4EWNX0R123456]\n"
              "sdb=-1 [?] [?]\n"
              "sdc=-1 [?] [?]\n"  // too long for the buffer: no cut serial
              "sdz=-1 [?] [?]\n"
              "../block/sda=-1 [?] [?]\n"
              "=-1 [?] [?]\n")
        << r.Describe();
}

}  // namespace
