// Volume records: each table row with the real mount state of its mount
// point, the order by number, the choice of locations, brick volumes, and
// the failures of the enumeration.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "test_support.h"
#include "volume_support.h"

namespace {

// The log sources of the volume code. Most tests expect nothing logged from these when the table
// is valid.
const std::vector<std::string> kVolumeSources = {
    "volume_table_enum", "volume_path_parse", "volume_internal_lib", "volume_mount_vol_info_enum",
    "volume_mount_vol_all_enum"};

// "num/type" of every record.
std::string Nums(const VolumeInfo *v) {
    std::string s;
    // The entries are joined by single spaces with no leading one. An empty list gives "", as the
    // 0x10 selection expects.
    for (; v != nullptr; v = v->pNext) {
        s += (s.empty() ? "" : " ") + std::to_string(v->num) + "/" + std::to_string(v->type);
    }
    return s;
}

// One record: its fields, "sizes" when they are what statfs gives for the
// full mount point, and the size in KiB unless the file system is ext4.
std::string Describe(const VolumeInfo *v, const std::string &fullPath) {
    char b[256];
    // Prints num, type, container, fsType, device, mounted flag, mount point and writable flag, in
    // that order.
    snprintf(b, sizeof(b), "%d %d %d %d %s %d %s %d", v->num, v->type, v->container, v->fsType,
             v->szDevice, v->blMounted, v->szMountPoint, v->blWritable);
    std::string s = b;
    struct statfs st;
    // For an unmounted volume the raw sizes are printed. The expectations want 0/0.
    if (!v->blMounted) {
        return s + " " + std::to_string(v->ullAvail) + "/" + std::to_string(v->ullTotal);
    }
    // The sizes must be the byte counts of statfs on the full path: blocks times f_bsize. The cast
    // to uint64_t keeps each product from overflowing a narrower field type.
    bool sizes = statfs(fullPath.c_str(), &st) == 0 &&
                 v->ullAvail == static_cast<uint64_t>(st.f_bavail) * st.f_bsize &&
                 v->ullTotal == static_cast<uint64_t>(st.f_blocks) * st.f_bsize;
    s += sizes ? " sizes" : " wrong-sizes";
    // For tmpfs the KiB total equals the size the fixture mounted with, for example 8192 for
    // /volume1. The ext4 image's total is left out of the line.
    if (v->fsType != FS_KIND_EXT4) {
        s += " " + std::to_string(v->ullTotal / 1024);
    }
    return s;
}

// 49 characters, longer than the record keeps. The expectations show only its first 31 bytes in
// szMountPoint, so callers map a 31-byte mount point back to this path before running statfs.
const std::string kLongMount = "/volume6/" + std::string(40, 'l');
// Longer than 31 bytes as well, so its record's device is expected to be cut to 31 bytes.
const std::string kLongDevice = "/dev/disk/by-id/usb-Maker_Stick_0123456789-0:0-part1";

// Real mounts of every kind of volume, in a table whose order is not theirs.
class MountedVolumes : public testing::Test {
  protected:
    // Five internal tmpfs volumes, one image, and one bare directory, plus USB and eSATA shares.
    // The table rows are scrambled, yet the expected internal records come out sorted by number.
    // The external records come out in file order: usb2, sata1, then the long-device USB1.
    MountedVolumes() {
        sb.Tmpfs("/volume1", 8192);
        // The expected line omits this volume's KiB total, so its record carries FS_KIND_EXT4.
        sb.VolumeImage(16, "/volume2", "md3");
        sb.Tmpfs("/volume3", 4096);
        // Only a directory with nothing mounted on it. Its record has blMounted 0, fsType -1 and
        // zero sizes.
        sb.Mkdir("/volume4");
        // Mounted read-only: the record's writable flag is 0, like the crashed /volume3.
        sb.Tmpfs("/volume5", 2048, true);
        sb.Tmpfs(kLongMount, 1024);
        sb.Tmpfs("/volumeUSB1/usbshare", 1024);
        sb.Tmpfs("/volumeUSB2/usbshare", 1024, true);
        sb.Tmpfs("/volumeSATA1/satashare", 1024);
        sb.Write(KESTVolumeTableFile,
                 "/dev/md4 /volume3 crashed none loc-internal cnr-internal\n"
                 "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
                 "/dev/usb2 /volumeUSB2/usbshare normal none loc-usb cnr-cross\n"
                 "/dev/md3 /volume2 normal building loc-internal cnr-internal\n"
                 "/dev/sata1 /volumeSATA1/satashare normal none loc-esata other\n"
                 "/dev/md5 /volume5 normal none loc-internal cnr-internal\n" +
                     kLongDevice + " /volumeUSB1/usbshare normal none loc-usb cnr-cross\n" +
                     "/dev/md6 /volume4 normal none loc-internal cnr-internal\n" + "/dev/md7 " +
                     kLongMount + " normal none loc-eunit cnr-eunit\n");
    }
    Sandbox sb;
};

TEST_F(MountedVolumes, RecordsCarryTheRealMountState) {
    SandboxResult r = sb.RunFn([] {
        // blSingle 0 and locMask 15 select every location.
        VolumeInfo *list = KESTVolumeMountVolAllEnum(0, 15, 0);
        for (const VolumeInfo *v = list; v != nullptr; v = v->pNext) {
            // A 31-byte mount point can only be the truncated kLongMount. statfs needs the full
            // path.
            std::string full = strlen(v->szMountPoint) == 31 ? kLongMount : v->szMountPoint;
            printf("%s\n", Describe(v, full).c_str());
        }
        KESTVolumeInfoListFree(list);
        return 0;
    });
    EXPECT_EQ(r.out,
              "1 1 2 1 /dev/md2 1 /volume1 1 sizes 8192\n"
              "2 1 2 2 /dev/md3 1 /volume2 1 sizes\n"
              "3 1 2 1 /dev/md4 1 /volume3 0 sizes 4096\n"  // crashed
              "4 1 2 -1 /dev/md6 0 /volume4 0 0/0\n"        // not mounted
              "5 1 2 1 /dev/md5 1 /volume5 0 sizes 2048\n"  // read-only
              "6 1 4 1 /dev/md7 1 " +
                  kLongMount.substr(0, 31) +
                  " 1 sizes 1024\n"
                  "2 4 1 1 /dev/usb2 1 /volumeUSB2/usbshare 0 sizes 1024\n"
                  "1 8 8 1 /dev/sata1 1 /volumeSATA1/satashare 1 sizes 1024\n"
                  "1 4 1 1 " +
                  kLongDevice.substr(0, 31) + " 1 /volumeUSB1/usbshare 1 sizes 1024\n")
        << r.Describe();
    EXPECT_EQ(LoggedWithPriority(r, kVolumeSources), std::vector<std::string>{}) << r.Describe();
}

struct Selection {
    int blSingle;
    int locMask;
    const char *want;
    // The code, file and line of the error record left after the call, or "(null):0" when the call
    // left none. The expectations show a zero-code record whenever the internal group is
    // enumerated.
    const char *errFile;  // of the record after the call
};

TEST_F(MountedVolumes, LocationsAndSingleRecords) {
    // From the expectations: a mask of 0, bit 0 or bit 1 each gives the internal records (type 1).
    // Bit 2 gives USB (type 4) and bit 3 gives eSATA (type 8). 0x10 gives nothing. Mask 12 lists
    // USB2, SATA1, then USB1, which shows that the USB and eSATA rows share one group in file
    // order.
    const Selection kSelections[] = {
        {0, 3, "1/1 2/1 3/1 4/1 5/1 6/1", "volume_mount_vol_info_enum:29"},
        {0, 0, "1/1 2/1 3/1 4/1 5/1 6/1", "volume_mount_vol_info_enum:29"},
        {0, 1, "1/1 2/1 3/1 4/1 5/1 6/1", "volume_mount_vol_info_enum:29"},
        {0, 2, "1/1 2/1 3/1 4/1 5/1 6/1", "volume_mount_vol_info_enum:29"},
        {0, 4, "2/4 1/4", "(null):0"},
        {0, 8, "1/8", "(null):0"},
        {0, 12, "2/4 1/8 1/4", "(null):0"},
        {0, 15, "1/1 2/1 3/1 4/1 5/1 6/1 2/4 1/8 1/4", "volume_mount_vol_info_enum:29"},
        {0, 0x10, "", "(null):0"},
        // One of each group: the last row of the file that belongs to it.
        {1, 15, "6/1 1/4", "volume_mount_vol_info_enum:29"},
        {1, 3, "6/1", "volume_mount_vol_info_enum:29"},
        {1, 8, "1/8", "(null):0"},
    };
    SandboxResult r = sb.RunFn([&] {
        for (const Selection &s : kSelections) {
            ResetErr();
            VolumeInfo *list = KESTVolumeMountVolAllEnum(s.blSingle, s.locMask, 0);
            ErrRecord e = LastErr();
            printf("%s|0x%04X %s:%d\n", Nums(list).c_str(), e.code, e.file.c_str(), e.line);
            KESTVolumeInfoListFree(list);
        }
        ResetErr();
        // With (0, 0) the info enumeration returns the same internal list as mask 3.
        VolumeInfo *list = KESTVolumeMountVolInfoEnum(0, 0);
        printf("%s\n", Nums(list).c_str());
        PrintErr("info");
        KESTVolumeInfoListFree(list);
        return 0;
    });
    std::string want;
    for (const Selection &s : kSelections) {
        want += std::string(s.want) + "|0x0000 " + s.errFile + "\n";
    }
    want += "1/1 2/1 3/1 4/1 5/1 6/1\ninfo 0x0000 volume_mount_vol_info_enum:29\n";
    EXPECT_EQ(r.out, want) << r.Describe();
    EXPECT_EQ(LoggedWithPriority(r, kVolumeSources), std::vector<std::string>{}) << r.Describe();
}

// A missing table is a successful empty result: a null list, a zero-code record, and nothing
// logged from any source. The same holds with the brick argument set to 1.
TEST(VolumeEnum, NoTableIsAnEmptySuccess) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        ResetErr();
        VolumeInfo *list = KESTVolumeMountVolAllEnum(0, 3, 0);
        printf("%s\n", list ? "list" : "null");
        PrintErr("internal");
        list = KESTVolumeMountVolAllEnum(0, 15, 1);
        printf("%s\n", list ? "list" : "null");
        return 0;
    });
    EXPECT_EQ(r.out, "null\ninternal 0x0000 volume_mount_vol_info_enum:29\nnull\n") << r.Describe();
    EXPECT_EQ(LoggedWithPriority(r), std::vector<std::string>{}) << r.Describe();
}

// One unparsable internal row (/mnt/data) fails the whole internal group: a null list, a nonzero
// code, and three log lines tracing the failure from path parsing up to the enumeration.
TEST(VolumeEnum, UnparsableMountPointFailsItsGroup) {
    Sandbox sb;
    sb.Tmpfs("/volume1", 1024);
    sb.Write(KESTVolumeTableFile,
             "/dev/md2 /volume1 x y loc-internal cnr-internal\n"
             "/dev/md9 /mnt/data x y loc-eunit cnr-eunit\n");
    SandboxResult r = sb.RunFn([] {
        ResetErr();
        VolumeInfo *list = KESTVolumeMountVolInfoEnum(0, 0);
        printf("%s\n", list ? "list" : "null");
        PrintErr("internal");
        return 0;
    });
    EXPECT_EQ(r.out, "null\ninternal 0x8300 volume_mount_vol_info_enum:23\n") << r.Describe();
    EXPECT_EQ(LoggedWithPriority(r, kVolumeSources),
              (std::vector<std::string>{
                  "debug: volume_path_parse:51 NOT supported volume path: /mnt/data",
                  "err: volume_internal_lib:43 Failed to parse volume path: /mnt/data",
                  "err: volume_mount_vol_info_enum:22 Fail to get vol info list by vol tab list",
              }));
}

// Mask 13 selects the internal group (bit 0), USB (bit 2) and eSATA (bit 3). The bad eSATA row
// fails the external group, so the valid USB row is dropped with it. The call still returns the
// internal list with a zero code.
TEST(VolumeEnum, FailedExternalGroupLeavesTheInternalList) {
    Sandbox sb;
    sb.Tmpfs("/volume1", 1024);
    sb.Tmpfs("/volumeUSB1/usbshare", 1024);
    sb.Write(KESTVolumeTableFile,
             "/dev/md2 /volume1 x y loc-internal cnr-internal\n"
             "/dev/sdq1 /volumeUSB1/usbshare x y loc-usb cnr-cross\n"
             "/dev/sdr1 /mnt/usb x y loc-esata cnr-cross\n");
    SandboxResult r = sb.RunFn([] {
        ResetErr();
        VolumeInfo *list = KESTVolumeMountVolAllEnum(0, 13, 0);
        printf("%s\n", Nums(list).c_str());
        PrintErr("all");
        KESTVolumeInfoListFree(list);
        return 0;
    });
    EXPECT_EQ(r.out, "1/1\nall 0x0000 volume_mount_vol_info_enum:29\n") << r.Describe();
    EXPECT_EQ(LoggedWithPriority(r, kVolumeSources),
              (std::vector<std::string>{
                  "debug: volume_path_parse:51 NOT supported volume path: /mnt/usb",
                  "err: volume_internal_lib:43 Failed to parse volume path: /mnt/usb",
                  "err: volume_mount_vol_all_enum:26 Fail to get vol info list by vol tab list",
                  "err: volume_mount_vol_all_enum:51 Fail to enum external volume",
              }));
}

// Mode 0600 plus dropping to nobody makes the table unreadable. The log shows that the
// all-enumeration reads the table twice, once for the internal group and once for the external
// one. That is why the open failure appears three times over the two calls.
TEST(VolumeEnum, UnreadableTable) {
    Sandbox sb;
    sb.Write(KESTVolumeTableFile, "/dev/md2 /volume1 x y loc-internal cnr-internal\n", 0600);
    SandboxResult r = sb.RunFn([] {
        // Returning 1 leaves the output empty, so the comparison below fails instead of running as
        // root.
        if (!BecomeNobody()) {
            return 1;
        }
        ResetErr();
        VolumeInfo *list = KESTVolumeMountVolInfoEnum(0, 0);
        printf("%s\n", list ? "list" : "null");
        PrintErr("internal");
        list = KESTVolumeMountVolAllEnum(0, 15, 0);
        printf("%s\n", list ? "list" : "null");
        return 0;
    });
    EXPECT_EQ(r.out, "null\ninternal 0xF100 volume_mount_vol_info_enum:17\nnull\n") << r.Describe();
    const std::string open =
        "debug: volume_table_enum:108 Fail to open [/run/keststorage/volumetab]";
    EXPECT_EQ(LoggedWithPriority(r, kVolumeSources),
              (std::vector<std::string>{
                  open,
                  "err: volume_mount_vol_info_enum:16 Fail to enum volume table",
                  open,
                  "err: volume_mount_vol_info_enum:16 Fail to enum volume table",
                  open,
                  "err: volume_mount_vol_all_enum:21 Fail to enum volume table",
                  "err: volume_mount_vol_all_enum:51 Fail to enum external volume",
              }));
}

// Without /proc/mounts the mount state cannot be read. The record counts as not mounted, with
// fsType -1 and zero sizes, and only one error is logged.
TEST(VolumeEnum, UnknownMountStateCountsAsNotMounted) {
    Sandbox sb;
    sb.MountTable("/dev/md2 /volume1 ext4 rw 0 0\n");
    sb.Write(KESTVolumeTableFile, "/dev/md2 /volume1 x y loc-internal cnr-internal\n");
    SandboxResult r = sb.RunFn([] {
        if (unlink("/proc/mounts") != 0) {
            return 1;
        }
        VolumeInfo *list = KESTVolumeMountVolInfoEnum(0, 0);
        printf("%s\n", list ? Describe(list, "/volume1").c_str() : "null");
        KESTVolumeInfoListFree(list);
        return 0;
    });
    EXPECT_EQ(r.out, "1 1 2 -1 /dev/md2 0 /volume1 0 0/0\n") << r.Describe();
    EXPECT_EQ(LoggedWithPriority(r, {"volume_internal_lib"}),
              std::vector<std::string>{
                  "err: volume_internal_lib:50 Failed to get file system information: /volume1"});
}

// The third argument filters brick volumes. Values 0 and 2 drop /volume1, which holds @brick1 on
// its mount. Values 1 and 3 keep it. With blSingle 1 and mask 3, value 0 leaves 2/1, while value 1
// gives 1/1, the last internal row. The loc-eunit row still counts as internal.
TEST(VolumeEnum, BrickVolumesOfAStorageNode) {
    Sandbox sb;
    JoinCluster(sb);
    sb.Tmpfs("/volume1", 1024);
    sb.Tmpfs("/volume2", 1024);
    sb.Tmpfs("/volumeUSB1/usbshare", 1024);
    sb.Write(KESTVolumeTableFile,
             "/dev/md3 /volume2 x y loc-internal cnr-internal\n"
             "/dev/md2 /volume1 x y loc-eunit cnr-internal\n"
             "/dev/sdq1 /volumeUSB1/usbshare x y loc-usb cnr-cross\n");
    SandboxResult r = sb.RunFn([] {
        // On the mounted file systems, not on the directories beneath them.
        if (mkdir("/volume1/@brick1", 0755) != 0 || mkdir("/volumeUSB1/usbshare/@brick", 0755)) {
            return 1;
        }
        // Each triple is blSingle, locMask and the brick argument, in that order.
        const int cases[][3] = {{0, 15, 0}, {0, 15, 1}, {0, 15, 2}, {0, 15, 3},
                                {1, 3, 0},  {1, 3, 1},  {1, 4, 0}};
        for (const auto &c : cases) {
            VolumeInfo *list = KESTVolumeMountVolAllEnum(c[0], c[1], c[2]);
            printf("%s\n", Nums(list).c_str());
            KESTVolumeInfoListFree(list);
        }
        return 0;
    });
    // Only bit 0 keeps brick volumes; a USB volume is never tested.
    EXPECT_EQ(r.out, "2/1 1/4\n1/1 2/1 1/4\n2/1 1/4\n1/1 2/1 1/4\n2/1\n1/1\n1/4\n") << r.Describe();
    EXPECT_EQ(LoggedWithPriority(r, kVolumeSources), std::vector<std::string>{}) << r.Describe();
    // The enumeration must leave no such file behind in the sandbox.
    EXPECT_FALSE(sb.Exists("/tmp/.not.dualhead"));
}

// ---------------------------------------------------------------- KESTVolumeInfoListBuild

VolTabRow Row(const char *mountPoint, VolTabRow *next = nullptr) {
    // A standalone table row: device "/dev/x", status and task 1, internal container, USB
    // location. next chains rows as a list.
    VolTabRow row = {};
    snprintf(row.szDevice, sizeof(row.szDevice), "/dev/x");
    snprintf(row.szMountPoint, sizeof(row.szMountPoint), "%s", mountPoint);
    row.status = row.task = 1;
    row.container = VOLTAB_CNR_INTERNAL;
    row.location = VOLTAB_LOC_USB;
    row.pNext = next;
    return row;
}

// The expectations show how the build works. It appends to *list, starting the list when it is
// null, and a null row list adds nothing. Each build reverses its rows: 1→2→3 gives 3/4 2/4 1/4.
// With blSingle 1 only the head row is added, giving 2/4. A failing build returns -1 and leaves
// the list unchanged. A null list pointer is rejected with -1, a parameter record and a "Bad
// parameters" log line.
TEST(VolumeInfoListBuild, AppendsToTheCallersListOrLeavesItAlone) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        VolTabRow third = Row("/volumeUSB3/usbshare");
        VolTabRow second = Row("/volumeUSB2/usbshare", &third);
        VolTabRow first = Row("/volumeUSB1/usbshare", &second);
        VolumeInfo *list = nullptr;
        int a = KESTVolumeInfoListBuild(&list, &first, 0, 0);
        int b = KESTVolumeInfoListBuild(&list, &third, 0, 0);
        int c = KESTVolumeInfoListBuild(&list, nullptr, 0, 0);
        int d = KESTVolumeInfoListBuild(&list, &second, 1, 0);
        printf("%d %d %d %d %s\n", a, b, c, d, Nums(list).c_str());
        // One bad row fails the whole build; the list stays as it was.
        VolTabRow bad = Row("/mnt/x");
        VolTabRow good = Row("/volumeUSB4/usbshare", &bad);
        int e = KESTVolumeInfoListBuild(&list, &good, 0, 0);
        printf("%d %s\n", e, Nums(list).c_str());
        KESTVolumeInfoListFree(list);
        ResetErr();
        int f = KESTVolumeInfoListBuild(nullptr, &first, 0, 0);
        printf("%d\n", f);
        PrintErr("null");
        return 0;
    });
    // The row list comes last row of the file first: each build turns it round.
    EXPECT_EQ(r.out,
              "0 0 0 0 3/4 2/4 1/4 3/4 2/4\n-1 3/4 2/4 1/4 3/4 2/4\n-1\n"
              "null 0x0D00 volume_internal_lib:21\n")
        << r.Describe();
    EXPECT_EQ(LoggedWithPriority(r, {"volume_internal_lib"}),
              (std::vector<std::string>{
                  "err: volume_internal_lib:43 Failed to parse volume path: /mnt/x",
                  "err: volume_internal_lib:20 Bad parameters",
              }));
}

// ---------------------------------------------------------------- VolumeInfoListSort

struct SortCase {
    // The name shown by SCOPED_TRACE.
    const char *name;
    std::vector<int> nums;
    std::vector<int> order;  // input positions in the sorted list
};

// Entries with equal numbers end up in reverse input order: {2, 2, 1} gives 2, 1, 0, and {2, 1, 2,
// 1} gives 1, 3, 2, 0.
const SortCase kSortCases[] = {
    {"Empty", {}, {}},
    {"One", {5}, {0}},
    {"TwoOne", {2, 1}, {1, 0}},
    {"ThreeOneTwo", {3, 1, 2}, {1, 2, 0}},
    {"EqualNumbersTradePlaces", {2, 2, 1}, {2, 1, 0}},
    {"Sorted", {1, 2, 3}, {0, 1, 2}},
    {"Reversed", {5, 4, 3, 2, 1}, {4, 3, 2, 1, 0}},
    {"TwoPairs", {2, 1, 2, 1}, {1, 3, 2, 0}},
};

// The sort relinks the nodes in place and returns the new head. Since the nodes sit in one vector,
// each node's input position is its pointer minus data(). The size bound stops the walk one node
// past the expected length, so a cycle in the relinked list cannot hang the test.
TEST(VolumeInfoListSort, SelectionSortRelinksTheNodes) {
    for (const SortCase &c : kSortCases) {
        SCOPED_TRACE(c.name);
        std::vector<VolumeInfo> nodes(c.nums.size());
        for (size_t i = 0; i < nodes.size(); i++) {
            nodes[i] = {};
            nodes[i].num = c.nums[i];
            // The chain follows vector order, and the last node's pNext is null.
            nodes[i].pNext = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        }
        // The empty case passes a null head and must get a null head back.
        VolumeInfo *head = VolumeInfoListSort(nodes.empty() ? nullptr : &nodes[0]);
        std::vector<int> order;
        for (const VolumeInfo *v = head; v != nullptr && order.size() <= nodes.size();
             v = v->pNext) {
            order.push_back(static_cast<int>(v - nodes.data()));
        }
        EXPECT_EQ(order, c.order);
    }
}

}  // namespace
