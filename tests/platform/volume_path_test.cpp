// Volume paths: the number and kind of a volume path, the root of the volume
// or share a path lies on, and the brick test on that root. The two parsers
// read numbers differently on purpose.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"
#include "test_support.h"
#include "volume_support.h"

namespace {

// ---------------------------------------------------------------- KESTVolumePathParse

struct ParseCase {
    std::string path;
    int rc;
    int num;
    int type;
    int line;  // of the "NOT supported" message; 0: none
};

const ParseCase kParseCases[] = {
    {"/volume12", 1, 12, 1, 0},
    {"/volume1/share", 1, 1, 1, 0},
    {"/volume", 1, 0, 1, 0},
    {"/volume/share", 1, 0, 1, 0},
    {"/volume01", 1, 1, 1, 0},  // digits, whatever they begin with
    {"/volume1a", 0, 0, 0, 60},
    {"/volumes", 0, 0, 0, 60},
    {"/volume-1", 0, 0, 0, 60},
    {"/volume 1", 0, 0, 0, 60},
    {"/volumeX", 1, 0, 2, 0},
    {"/volumeX3/x", 1, 3, 2, 0},
    {"/volumeX3b", 0, 0, 0, 60},
    {"/volumeUSB2x", 1, 2, 4, 0},  // no test after the other prefixes
    {"/volumeUSB-3", 1, -3, 4, 0},
    {"/volumeUSB", 1, 0, 4, 0},
    {"/volumeSATA1/satashare", 1, 1, 8, 0},
    {"/volumeGluster3", 1, 3, 0x40, 0},
    // Beyond int: its bound, never a small number wrapped round.
    {"/volume4294967297", 1, INT_MAX, 1, 0},
    {"/volumeUSB-99999999999", 1, INT_MIN, 4, 0},
    {"/other", 0, 0, 0, 51},
    {"/Volume1", 0, 0, 0, 51},
    {"volume1", 0, 0, 0, 51},
    {"", 0, 0, 0, 51},
};

// Each path is parsed into an info preset to -7/-7. A line reads "rc num type", with zeros for num
// and type unless rc is 1, followed by "written" if a failed parse changed the info. The expected
// output never holds "written", so a parse that fails must leave the info as it was.
TEST(VolumePathParse, NumberAndKindByPrefix) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        for (const ParseCase &c : kParseCases) {
            // -7 matches no expected number or kind, so any write during a failed parse shows.
            VolumePathInfo info = {-7, -7};
            int rc = KESTVolumePathParse(c.path.c_str(), &info);
            // Printing zeros on failure keeps each expected line independent of what the info
            // holds when the parse fails.
            printf("%d %d %d\n", rc, rc == 1 ? info.num : 0, rc == 1 ? info.type : 0);
            if (rc != 1 && (info.num != -7 || info.type != -7)) {
                printf("written\n");
            }
        }
        // Resetting before each null-argument call makes each record belong to that call alone.
        ResetErr();
        VolumePathInfo info;
        int noPath = KESTVolumePathParse(nullptr, &info);
        ErrRecord e1 = LastErr();
        ResetErr();
        int noInfo = KESTVolumePathParse("/volume1", nullptr);
        ErrRecord e2 = LastErr();
        printf("%d 0x%04X %s:%d %d 0x%04X %s:%d\n", noPath, e1.code, e1.file.c_str(), e1.line,
               noInfo, e2.code, e2.file.c_str(), e2.line);
        return 0;
    });
    // The expected output and log are built from the same table. Debug messages come only from
    // rows with a nonzero line, and they appear in table order.
    std::string want;
    std::vector<std::string> logged;
    for (const ParseCase &c : kParseCases) {
        want += std::to_string(c.rc) + " " + std::to_string(c.num) + " " + std::to_string(c.type) +
                "\n";
        if (c.line != 0) {
            logged.push_back("debug: volume_path_parse:" + std::to_string(c.line) +
                             " NOT supported volume path: " + c.path);
        }
    }
    // A null path and a null info both return -1 and record 0x0D00 at volume_path_parse:20.
    want += "-1 0x0D00 volume_path_parse:20 -1 0x0D00 volume_path_parse:20\n";
    EXPECT_EQ(r.out, want) << r.Describe();
    // No sources are named, so every syslog message of the run is compared. Successful parses and
    // the null-argument calls must therefore log nothing.
    EXPECT_EQ(LoggedWithPriority(r), logged);
}

// ---------------------------------------------------------------- KESTVolumePathRootGet

struct RootCase {
    std::string path;
    // A nullptr root also means the call must leave the VolumeRoot untouched.
    const char *root;  // nullptr: no root (-1)
    int type;
};

// "/volumeUSB1/usbshare" is 20 bytes, so this root is 220 bytes long, well past the 127 bytes that
// are kept of it.
const std::string kLongShare = "/volumeUSB1/usbshare" + std::string(200, 'a');

// The root keeps a plain number and drops any other trailing text, for example "/volume1abc" gives
// "/volume1". A ".snap_<digits>" suffix stays on the root. USB and SATA roots take in the share
// component. An unnumbered SATA volume falls back to a bare "satashare" when the share suffix does
// not match "<n>-<m>". A numbered SATA volume instead rejects such a suffix.
const RootCase kRootCases[] = {
    {"/volume1/share/dir", "/volume1", 1},
    {"/volume1", "/volume1", 1},
    {"/volume1abc", "/volume1", 1},
    {"/volume0/x", "/volume0", 1},
    {"/volume2147483647", "/volume2147483647", 1},
    {"/volume2.snap_5/x", "/volume2.snap_5", 1},
    {"/volume2.snap_x", "/volume2", 1},
    {"/volumeGluster4/b", "/volumeGluster4", 0x40},
    {"/volumeX1/a", "/volumeX1", 2},
    {"/volumeUSB1/usbshare1-2/photos", "/volumeUSB1/usbshare1-2", 4},
    {"/volumeUSB1/usbshare", "/volumeUSB1/usbshare", 4},
    {"/volumeUSB1/usbsharefoo/x", "/volumeUSB1/usbsharefoo", 4},
    {"/volumeUSB1/usbshare1--2/x", "/volumeUSB1/usbshare1--2", 4},  // as a plain share name
    {kLongShare + "/x", nullptr, 4},                                // cut: see below
    {"/volumeSATA1/satashare", "/volumeSATA1/satashare", 8},
    {"/volumeSATA1/satashare2-1/x", "/volumeSATA1/satashare2-1", 8},
    {"/volumeSATA/satashare3-1/x", "/volumeSATA/satashare3-1", 8},
    {"/volumeSATA/satashare", "/volumeSATA/satashare", 8},
    {"/volumeSATA/satashare3", "/volumeSATA/satashare", 8},
    {"/volumeSATA/satasharex", "/volumeSATA/satashare", 8},
    {"/volumeSATA1/satasharex", nullptr, 0},
    {"/volumeSATA1/other", nullptr, 0},
    {"/volumeUSB1/other", nullptr, 0},
    {"/volumeUSB1", nullptr, 0},
    {"/volumeX", nullptr, 0},
    {"/volume", nullptr, 0},
    {"/home", nullptr, 0},
    {"", nullptr, 0},
    // A number is plain digits: no sign, blank, leading zero or overflow.
    {"/volume01/x", nullptr, 0},
    {"/volume+1/x", nullptr, 0},
    {"/volume-1/x", nullptr, 0},
    {"/volume 1/x", nullptr, 0},
    {"/volume2147483648", nullptr, 0},
    {"/volumeUSB01/usbshare", nullptr, 0},
    {"/volumeUSB1/usbshare1-+2", "/volumeUSB1/usbshare1-+2", 4},
    {"/volumeSATA1/satashare1- 2", nullptr, 0},
    {"/volumeSATA/satashare01-1/x", "/volumeSATA/satashare", 8},
};

// Each root is preset to "untouched"/77 so that a failing call visibly writes nothing. The error
// record must stay 0 for every path, including rejected ones.
TEST(VolumePathRootGet, RootAndKindOfEveryPattern) {
    for (const RootCase &c : kRootCases) {
        SCOPED_TRACE(c.path);
        VolumeRoot root = {"untouched", 77};
        ResetErr();
        int rc = KESTVolumePathRootGet(c.path.c_str(), &root);
        // This case is listed with a nullptr root only to reach this branch. The cut root still
        // counts as success, returning 0 with type 4.
        if (c.path == kLongShare + "/x") {
            // The share's root is written cut to 127 bytes.
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(std::string(root.szRoot), kLongShare.substr(0, 127));
            EXPECT_EQ(root.type, 4);
        } else if (c.root == nullptr) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(std::string(root.szRoot), "untouched");
            EXPECT_EQ(root.type, 77);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(std::string(root.szRoot), c.root);
            EXPECT_EQ(root.type, c.type);
        }
        EXPECT_EQ(LastErr().code, 0);
    }
    VolumeRoot root;
    ResetErr();
    EXPECT_EQ(KESTVolumePathRootGet(nullptr, &root), -1);
    // Only null arguments set the error record, with 0x0d00 at volume_path_parse:100.
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "volume_path_parse", 100}));
    ResetErr();
    EXPECT_EQ(KESTVolumePathRootGet("/volume1", nullptr), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "volume_path_parse", 100}));
}

// ---------------------------------------------------------------- KESTVolumeIsUsedByGlusterfs

struct BrickCase {
    const char *name;
    // "1" and "3" are the roles whose volume roots are listed. Roles "2" and "6" give 0.
    const char *role;    // the node's role; nullptr: not joined
    const char *marker;  // dual-head marker under /tmp; nullptr: none
    const char *path;
    // Links point at /tmp/target, which the test makes first, so a link entry resolves to a
    // directory.
    std::vector<std::string> entries;  // made first: "d:" directory, "f:" file, "l:" link to /tmp
    // 1 means a brick was found, 0 means none was found or the root does not count, and -1 means
    // an error.
    int result;
    std::vector<std::string> logged;
    // Written as DualHeadMarkers prints it, "-" for none.
    const char *markersAfter;
};

// Tells gtest to print a case by its name in failure messages.
void PrintTo(const BrickCase &c, std::ostream *os) {
    *os << c.name;
}

// An entry whose name contains "@brick" counts, whatever its kind. "NotAStorageNodeNeverLists"
// uses the unmade /volume9 yet still gets 0, so the role is checked before the root is listed. A
// /volumeX root counts only when /tmp/.dualhead exists; otherwise /tmp/.not.dualhead is left
// behind. USB shares and /volumeGluster roots give 0 even with .dualhead present.
const BrickCase kBrickCases[] = {
    {"BrickDirectoryAtTheRoot", "1", nullptr, "/volume1", {"d:/volume1/@brick1"}, 1, {}, "-"},
    {"BrickBelowTheGivenPath",
     "3",
     nullptr,
     "/volume1/share/dir",
     {"d:/volume1/@brick"},
     1,
     {},
     "-"},
    {"RegularFileWithThePatternInside",
     "1",
     nullptr,
     "/volume1",
     {"f:/volume1/a@brick.b"},
     1,
     {},
     "-"},
    {"LinkToADirectory", "1", nullptr, "/volume1", {"l:/volume1/x@brick"}, 1, {}, "-"},
    {"NoBrick", "1", nullptr, "/volume1", {"d:/volume1/brick", "f:/volume1/share"}, 0, {}, "-"},
    {"SnapshotRoot", "1", nullptr, "/volume2.snap_1/x", {"d:/volume2.snap_1/@brick"}, 1, {}, "-"},
    {"NotAStorageNode", "2", nullptr, "/volume1", {"d:/volume1/@brick1"}, 0, {}, "-"},
    // A root that cannot be listed tells whether it was listed.
    {"NotAStorageNodeNeverLists", "6", nullptr, "/volume9", {}, 0, {}, "-"},
    {"NotJoined", nullptr, nullptr, "/volume1", {"d:/volume1/@brick1"}, 0, {}, "-"},
    {"RootCannotBeListed", "1", nullptr, "/volume9", {}, -1, {}, "-"},
    {"NoVolumeRoot", "1", nullptr, "/home/x", {}, -1, {}, "-"},
    {"VolumeXNotDualHead",
     "1",
     nullptr,
     "/volumeX1",
     {"d:/volumeX1/@brick"},
     0,
     {},
     ".not.dualhead"},
    {"VolumeXDualHead", "1", ".dualhead", "/volumeX1", {"d:/volumeX1/@brick"}, 1, {}, ".dualhead"},
    {"UsbShareNotDualHead",
     "1",
     nullptr,
     "/volumeUSB1/usbshare",
     {"d:/volumeUSB1/usbshare/@brick"},
     0,
     {},
     ".not.dualhead"},
    {"UsbShareDualHead",
     "1",
     ".dualhead",
     "/volumeUSB1/usbshare",
     {"d:/volumeUSB1/usbshare/@brick"},
     0,
     {},
     ".dualhead"},
    {"ClusterVolumeDualHead",
     "1",
     ".dualhead",
     "/volumeGluster1",
     {"d:/volumeGluster1/@brick"},
     0,
     {},
     ".dualhead"},
    // The internal root is listed without asking about dual heads.
    {"InternalLeavesNoMarker", "1", nullptr, "/volume1", {}, 0, {}, "-"},
    {"RoleCannotBeRead",
     "12345678",
     nullptr,
     "/volume1",
     {"d:/volume1/@brick1"},
     -1,
     {"err: volume_is_used_by_glusterfs:61 Failed to check storage node of glusterservice."},
     "-"},
};

// The dual-head markers left under /tmp, "-" for none.
std::string DualHeadMarkers(Sandbox &sb) {
    std::string s;
    // The markers are checked in a fixed order, so the string can be compared exactly.
    for (const char *m : {".dualhead", ".not.dualhead"}) {
        if (sb.Exists(std::string("/tmp/") + m)) {
            s += (s.empty() ? "" : " ") + std::string(m);
        }
    }
    return s.empty() ? "-" : s;
}

class Brick : public testing::TestWithParam<BrickCase> {};

// The setup order is: join with the case's role, place the marker, make the link target, make the
// entries, then make /volume1. /volume9 is never made, so it stands for a root that cannot be
// listed.
TEST_P(Brick, OnlyAStorageNodesVolumeRootsCount) {
    const BrickCase &c = GetParam();
    Sandbox sb;
    if (c.role != nullptr) {
        JoinCluster(sb, c.role);
    }
    if (c.marker != nullptr) {
        sb.Write(std::string("/tmp/") + c.marker, "");
    }
    sb.Mkdir("/tmp/target");
    for (const std::string &e : c.entries) {
        std::string path = e.substr(2);
        if (e[0] == 'd') {
            sb.Mkdir(path);
        } else if (e[0] == 'f') {
            sb.Write(path, "");
        } else {
            // The link's parent directory is made before the link is placed in it.
            sb.Mkdir(path.substr(0, path.rfind('/')));
            sb.Symlink("/tmp/target", path);
        }
    }
    sb.Mkdir("/volume1");
    // Adding 1 maps -1, 0 and 1 to exit codes 0, 1 and 2, so -1 does not turn into a large exit
    // status.
    SandboxResult r = sb.RunFn([&] { return KESTVolumeIsUsedByGlusterfs(c.path) + 1; });
    EXPECT_EQ(r.ExitCode(), c.result + 1) << r.Describe();
    // Only these two sources are compared, so messages from the other calls the run makes do not
    // count.
    EXPECT_EQ(LoggedWithPriority(r, {"volume_is_used_by_glusterfs", "kestglusterfs_int"}), c.logged)
        << r.Describe();
    EXPECT_EQ(DualHeadMarkers(sb), c.markersAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, Brick, testing::ValuesIn(kBrickCases), CaseName());

TEST(BrickTest, NullPath) {
    Sandbox sb;
    JoinCluster(sb);
    SandboxResult r = sb.RunFn([] { return KESTVolumeIsUsedByGlusterfs(nullptr) + 1; });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(LoggedWithPriority(r),
              std::vector<std::string>{"err: volume_is_used_by_glusterfs:57 Bad Parameter."});
}

}  // namespace
