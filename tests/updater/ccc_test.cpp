// Cluster preparation: the component's configuration, the compatibility
// verdict, the choice and results of the cluster tools, and the rollback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "../platform/child_report.h"
#include "ccc_tools.h"
#include "test_support.h"
#include "updater.h"
#include "updater_ccc.h"
#include "updater_version.h"

namespace {

using Lines = std::vector<std::string>;

constexpr const char *kPrepare = CccUpgradePrepareTool;
constexpr const char *kPkgPrepare = CccPkgUpgradePrepareTool;
constexpr const char *kTool = CccTool;
constexpr const char *kGuest = CccGuestTool;

std::string ToolRun(const char *tool, const char *args = nullptr) {
    return args ? std::string(tool) + " " + args : tool;
}

// Expected record of the flag-removal run that follows a successful preparation in the cases
// below, whenever that tool is present.
const std::string kFlagRemove = ToolRun(kTool, "--bootup-init-flag-remove");
const std::string kGuestsDown = ToolRun(kGuest, "-S");

// Only a runccc value equal to yes, in any case and quoted or not, counts as running. Another key,
// a longer value or no file at all gives 0.
TEST(CccComponent, RunsOnlyWhenConfiguredSo) {
    struct Case {
        const char *conf;  // nullptr: no file
        // Expected UPDTCccIsRunning result, 1 or 0.
        int running;
    } const cases[] = {
        {"runccc=\"yes\"\n", 1},        {"runccc=YES\n", 1},
        {"runccc=\"no\"\n", 0},         {"other=\"yes\"\n", 0},
        {"runccc=\"yes please\"\n", 0}, {nullptr, 0},
    };
    // A fresh sandbox per case, so the file written for one case is gone in the next, and the
    // nullptr case really has no file.
    for (const Case &c : cases) {
        Sandbox sb;
        if (c.conf != nullptr) {
            sb.Write(CccInfoFile, c.conf);
        }
        // The lambda's return value is checked as the run's exit code.
        SandboxResult r = sb.RunFn([] { return UPDTCccIsRunning(); });
        EXPECT_EQ(r.ExitCode(), c.running) << (c.conf ? c.conf : "no file") << r.Describe();
        // As root the ids need no change: nothing at the authorisation facility.
        EXPECT_EQ(SourceLines(r, "ccc"), Lines{}) << r.Describe();
    }
}

// The marker counts only as a regular file, or as a link that resolves to one. A directory at the
// same path gives 0.
TEST(CccComponent, IncompatibleUpgradeMarker) {
    struct Case {
        const char *name;
        int kind;  // 0 none, 1 regular file, 2 directory, 3 link to a regular file
        // Expected UPDTCccIsIncompatibleUpgrading result.
        int upgrading;
    } const cases[] = {{"none", 0, 0}, {"file", 1, 1}, {"directory", 2, 0}, {"link", 3, 1}};
    for (const Case &c : cases) {
        Sandbox sb;
        if (c.kind == 1) {
            sb.Write(CccIncompatibleUpgradingFile, "");
        } else if (c.kind == 2) {
            sb.Mkdir(CccIncompatibleUpgradingFile);
        } else if (c.kind == 3) {
            // The link target is relative, so it resolves in the marker's own directory. The
            // target file is therefore written there, under the name the link points to.
            sb.Write("/usr/kest/etc/ccc/target", "");
            sb.Symlink("target", CccIncompatibleUpgradingFile);
        }
        SandboxResult r = sb.RunFn([] { return UPDTCccIsIncompatibleUpgrading(); });
        EXPECT_EQ(r.ExitCode(), c.upgrading) << c.name << r.Describe();
    }
}

// The running system's numbers, the threshold and the verdict.
struct CompatCase {
    // Suffix of the generated test name, printed by PrintTo below.
    const char *name;
    std::string version;   // "/etc.defaults/VERSION"; empty: no file
    std::string override;  // the override file; empty: none; "/": a directory
    // Printed by the test as the return code, then the two outputs. -7 in an output shows that the
    // call left it untouched.
    const char *numbers;   // GetBuildNumber: "rc build smallfix" (untouched: -7)
    // Printed the same way from UPDTCccGetCompatibleVersion: return code, version number and
    // critical number.
    const char *threshold;
    // UPDTCccCheckCompatible's exit code. In the cases, 0 is at or above the threshold, 2 is below
    // it and 1 is unreadable numbers.
    int verdict;
    // Lines expected from the "ccc" source during the number reads, in order.
    Lines logged;
};

// Text of a version file with only the two keys the reads look for. The small fix defaults to "0",
// so most cases give just a build.
std::string Version(const std::string &build, const std::string &smallFix = "0") {
    return "buildnumber=\"" + build + "\"\nsmallfixnumber=\"" + smallFix + "\"\n";
}

// Writes only the keys given non-empty, so a case can leave out either half of the override.
std::string Override(const std::string &vernum, const std::string &critnum) {
    std::string s;
    if (!vernum.empty()) {
        s += "vernum_compatible=\"" + vernum + "\"\n";
    }
    if (!critnum.empty()) {
        s += "critnum_compatible=\"" + critnum + "\"\n";
    }
    return s;
}

// Zeros in front of a number, up to that many characters.
std::string Padded(const std::string &number, size_t chars) {
    // For example, Padded("15126", 63) is 58 zeros followed by 15126, 63 characters in all. The
    // cases use this to find how long a value may be and still be read.
    return std::string(chars - number.size(), '0') + number;
}

// An override that the cases expect to be taken, and the line logged each time it is.
const std::string kOver20000_3 = Override("20000", "3");
const std::string kUseOver20000_3 = "use compatibility.record.overwrite.qc 20000:3";

// Lets gtest print a failing case by its name instead of by the bytes of the struct.
void PrintTo(const CompatCase &c, std::ostream *os) {
    *os << c.name;
}

class CccCompatibility : public testing::TestWithParam<CompatCase> {};

// Both reads and the verdict run against the same sandbox files. Only the verdict needs a second
// run, since its result travels as the exit code.
TEST_P(CccCompatibility, VerdictFromBuildAndThreshold) {
    const CompatCase &c = GetParam();
    Sandbox sb;
    if (!c.version.empty()) {
        sb.Write(RunningVersionFile, c.version);
    }
    if (c.override == "/") {
        sb.Mkdir(CccCompatOverrideFile);
    } else if (!c.override.empty()) {
        sb.Write(CccCompatOverrideFile, c.override);
    }
    SandboxResult r = sb.RunFn([] {
        // Sentinels set before the calls. A failing read leaves them as they are, so the printed
        // numbers show which outputs were written.
        int build = -7, smallFix = -7, vernum = -7, critnum = -7;
        int rcBuild = UPDTCccGetBuildNumber(&build, &smallFix);
        int rcVer = UPDTCccGetCompatibleVersion(&vernum, &critnum);
        // Prints two lines, in the order numbers then threshold, to match the case's strings
        // joined by newlines.
        printf("%d %d %d\n%d %d %d\n", rcBuild, build, smallFix, rcVer, vernum, critnum);
        return 0;
    });
    EXPECT_EQ(r.out, std::string(c.numbers) + "\n" + c.threshold + "\n") << r.Describe();
    EXPECT_EQ(SourceLines(r, "ccc"), c.logged) << r.Describe();
    // A separate run, because the verdict's return value is checked as the exit code, while the
    // first run returns 0.
    r = sb.RunFn([] { return UPDTCccCheckCompatible(); });
    EXPECT_EQ(r.ExitCode(), c.verdict) << r.Describe();
}

// Without a usable override the threshold is 15126 0. The build is compared first, and the small
// fix only at an equal build: 15125 9 is below 15126 0 (2), and 20000 2 is below 20000 3 (2).
// Leading zeros are read, so a 63-character build or 15-character small fix parses, and one
// character more fails. A failing build gives -1, untouched outputs and verdict 1. A too-long
// small fix is read as 0 with return 0, while one beyond int fails like the build. The override is
// taken, and logged, only when both keys parse.
INSTANTIATE_TEST_SUITE_P(
    Cases, CccCompatibility,
    testing::Values(
        CompatCase{"AtTheThreshold", Version("15126"), "", "0 15126 0", "0 15126 0", 0, {}},
        CompatCase{"JustBelow", Version("15125", "9"), "", "0 15125 9", "0 15126 0", 2, {}},
        CompatCase{"Above", Version("15127"), "", "0 15127 0", "0 15126 0", 0, {}},
        CompatCase{"Negative", Version("-5"), "", "0 -5 0", "0 15126 0", 2, {}},
        CompatCase{"BuildAbsent", "smallfixnumber=\"3\"\n", "", "0 0 3", "0 15126 0", 2, {}},
        CompatCase{"NoVersionFile",
                   "",
                   "",
                   "-1 -7 -7",
                   "0 15126 0",
                   1,
                   {"Get buildnumber fail[0x0900 file_get_key_value:29]"}},
        CompatCase{
            "LongestBuild", Version(Padded("15126", 63)), "", "0 15126 0", "0 15126 0", 0, {}},
        CompatCase{"BuildTooLong",
                   Version(Padded("15126", 64)),
                   "",
                   "-1 -7 -7",
                   "0 15126 0",
                   1,
                   {"Get buildnumber fail[0x0100 file_get_key_value:61]"}},
        // 2^32 + 15126 would wrap to a compatible build.
        CompatCase{"BuildBeyondInt",
                   Version("4294982422"),
                   "",
                   "-1 -7 -7",
                   "0 15126 0",
                   1,
                   {"buildnumber out of range: 4294982422"}},
        CompatCase{"OverrideBelowCritnum",
                   Version("20000", "2"),
                   kOver20000_3,
                   "0 20000 2",
                   "0 20000 3",
                   2,
                   {kUseOver20000_3}},
        CompatCase{"OverrideAtCritnum",
                   Version("20000", "3"),
                   kOver20000_3,
                   "0 20000 3",
                   "0 20000 3",
                   0,
                   {kUseOver20000_3}},
        CompatCase{"LongestSmallFix",
                   Version("20000", Padded("3", 15)),
                   kOver20000_3,
                   "0 20000 3",
                   "0 20000 3",
                   0,
                   {kUseOver20000_3}},
        // Unreadable: taken as 0.
        CompatCase{"SmallFixTooLong",
                   Version("20000", Padded("3", 16)),
                   kOver20000_3,
                   "0 20000 0",
                   "0 20000 3",
                   2,
                   {"Get smallfixnumber fail[0x0100 file_get_key_value:61]", kUseOver20000_3}},
        // 2^32 + 3 would wrap to a small fix at the threshold.
        CompatCase{"SmallFixBeyondInt",
                   Version("20000", "4294967299"),
                   kOver20000_3,
                   "-1 -7 -7",
                   "0 20000 3",
                   1,
                   {"smallfixnumber out of range: 4294967299", kUseOver20000_3}},
        // An override is taken as a whole or not at all.
        CompatCase{"OverrideVernumOnly",
                   Version("15200"),
                   Override("20000", ""),
                   "0 15200 0",
                   "0 15126 0",
                   0,
                   {}},
        CompatCase{"OverrideCritnumOnly",
                   Version("15126"),
                   Override("", "3"),
                   "0 15126 0",
                   "0 15126 0",
                   0,
                   {}},
        CompatCase{"OverrideLongestValues",
                   Version("15200"),
                   Override(Padded("20000", 63), Padded("3", 15)),
                   "0 15200 0",
                   "0 20000 3",
                   2,
                   {kUseOver20000_3}},
        CompatCase{"OverrideVernumTooLong",
                   Version("15200"),
                   Override(Padded("20000", 64), "3"),
                   "0 15200 0",
                   "0 15126 0",
                   0,
                   {}},
        CompatCase{"OverrideCritnumTooLong",
                   Version("15200"),
                   Override("20000", Padded("3", 16)),
                   "0 15200 0",
                   "0 15126 0",
                   0,
                   {}},
        // 2^32 would wrap to 0, which every build passes.
        CompatCase{"OverrideBeyondInt",
                   Version("15000"),
                   Override("4294967296", "0"),
                   "0 15000 0",
                   "0 15126 0",
                   2,
                   {}},
        CompatCase{"OverrideNotAFile", Version("15200"), "/", "0 15200 0", "0 15126 0", 0, {}}),
    CaseName());

// A valid version file is present, so each -1 comes from the null pointer alone. Each refused call
// logs "error parameter" once, four in all.
TEST(CccNumbers, MissingArgumentsAreRefused) {
    Sandbox sb;
    RunningBuild(sb, "15126");
    SandboxResult r = sb.RunFn([] {
        int n = 0;
        printf("%d %d %d %d\n", UPDTCccGetBuildNumber(nullptr, &n),
               UPDTCccGetBuildNumber(&n, nullptr), UPDTCccGetCompatibleVersion(nullptr, &n),
               UPDTCccGetCompatibleVersion(&n, nullptr));
        return 0;
    });
    EXPECT_EQ(r.out, "-1 -1 -1 -1\n") << r.Describe();
    EXPECT_EQ(SourceLines(r, "ccc"), Lines(4, "error parameter"));
}

// Called directly, outside a sandbox. Results 0 and 1 both map to 0, 2 to 56 and 3 to 58. Every
// other value tried (4, 5, -1 and 255) maps to 57.
TEST(CccNumbers, ResultsMapToExitCodes) {
    struct Case {
        int result;
        int code;
    } const cases[] = {{0, 0}, {1, 0}, {2, 56}, {3, 58}, {4, 57}, {-1, 57}, {255, 57}, {5, 57}};
    for (const Case &c : cases) {
        EXPECT_EQ(CccPrepareErrMapGet(c.result), c.code) << c.result;
    }
}

// One preparation: the system, the markers and the tools present, and what
// came of it.
struct PrepareCase {
    const char *name;
    std::string version;  // empty: no "/etc.defaults/VERSION"
    // Files written empty before the run. Only their presence matters.
    std::vector<const char *> markers;
    // Only the tools listed are placed, so every other tool path is absent.
    std::vector<StandInTool> tools;
    // UPDTCccUpgradePrepare's return value, as printed.
    int result;
    Lines ran;
    Lines logged;  // after "CCC host upgrade preparing..."
};

// Build 15126 with small fix 0 sits exactly at the default threshold, and 15125 sits one below it.
const std::string kCompatible = Version("15126");
const std::string kIncompatible = Version("15125");
// Logged whenever the preparation takes the incompatible path, whether from the verdict or from
// the force marker.
const char *const kIncompatibleLine = "New version TOVA is INCOMPATIBLE";
// Logged on the compatible path, before the guest tool is run.
const Lines kGuestsLines = {"New version TOVA is compatible with current cluster",
                            "Start to shutdown guests before upgrading"};

// a is taken by value, so the shared expectations it extends stay unchanged.
Lines With(Lines a, const Lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void PrintTo(const PrepareCase &c, std::ostream *os) {
    *os << c.name;
}

class CccPrepare : public testing::TestWithParam<PrepareCase> {};

// Each case sets up the version file, the markers and the tools, runs one preparation, then checks
// the result, the tool runs and the log.
TEST_P(CccPrepare, ToolsAndResult) {
    const PrepareCase &c = GetParam();
    Sandbox sb;
    if (!c.version.empty()) {
        sb.Write(RunningVersionFile, c.version);
    }
    for (const char *m : c.markers) {
        sb.Write(m, "");
    }
    PlaceCccTools(sb, c.tools);
    // The result is printed instead of returned, because values such as -1 would not survive as an
    // exit status.
    SandboxResult r = sb.RunFn([] {
        int result = UPDTCccUpgradePrepare();
        printf("%d\n", result);
        return 0;
    });
    EXPECT_EQ(r.out, std::to_string(c.result) + "\n") << r.Describe();
    EXPECT_EQ(CccToolRuns(sb), c.ran);
    // Every preparation logs its opening line first, even when it stops at once.
    EXPECT_EQ(SourceLines(r, "ccc"), With({"CCC host upgrade preparing..."}, c.logged))
        << r.Describe();
}

// With the upgrading marker, the preparation returns 1 and runs nothing. On a compatible system it
// runs the guest tool with -S, ignoring its exit status but logging a kill, then the flag removal.
// Otherwise, or with the force marker, it runs the first present tool of kPrepare, kPkgPrepare and
// kTool --tova-upgrade-prepare. A directory at a path is skipped. Status 0 leads to the flag
// removal, whose own status is ignored. Another status is returned as is, with no removal. A kill,
// or no tool at all, gives 4. A missing version file gives -1 unless forced.
INSTANTIATE_TEST_SUITE_P(
    Cases, CccPrepare,
    testing::Values(PrepareCase{"AlreadyUpgrading",
                                kIncompatible,
                                {CccIncompatibleUpgradingFile, CccForceIncompatibleFile},
                                {{kPrepare, 0}, {kTool, 0}, {kGuest, 0}},
                                1,
                                {},
                                {"Cluster is already under incompatible upgrading..."}},
                    PrepareCase{"CompatibleShutsGuestsDown",
                                kCompatible,
                                {},
                                {{kPrepare, 0}, {kTool, 0}, {kGuest, 0}},
                                0,
                                {kGuestsDown, kFlagRemove},
                                kGuestsLines},
                    PrepareCase{
                        "CompatibleWithoutGuestTool",
                        kCompatible,
                        {},
                        {{kTool, 0}},
                        0,
                        {kFlagRemove},
                        With(kGuestsLines,
                             {"Failed to exec /var/packages/Tesmaran/target/bin/kestcccguest, file "
                              "not exist"})},
                    PrepareCase{"GuestToolFailing",
                                Version("15127"),
                                {},
                                {{kGuest, 9}},
                                0,
                                {kGuestsDown},
                                kGuestsLines},
                    PrepareCase{"GuestToolKilled",
                                Version("15200"),
                                {},
                                {{kGuest, kToolKilled}, {kTool, 0}},
                                0,
                                {kGuestsDown, kFlagRemove},
                                With(kGuestsLines, {"Failed to shutdown guests before upgrading"})},
                    PrepareCase{"FirstPrepareTool",
                                kIncompatible,
                                {},
                                {{kPrepare, 0}, {kPkgPrepare, 0}, {kTool, 0}, {kGuest, 0}},
                                0,
                                {kPrepare, kFlagRemove},
                                {kIncompatibleLine, "CCC upgrade prepare success"}},
                    PrepareCase{"SecondPrepareTool",
                                kIncompatible,
                                {},
                                {{kPrepare, kToolIsDirectory}, {kPkgPrepare, 0}, {kTool, 0}},
                                0,
                                {kPkgPrepare, kFlagRemove},
                                {kIncompatibleLine, "CCC upgrade prepare success"}},
                    PrepareCase{"ThirdPrepareTool",
                                kIncompatible,
                                {},
                                {{kTool, 0}, {kGuest, 0}},
                                0,
                                {ToolRun(kTool, "--tova-upgrade-prepare"), kFlagRemove},
                                {kIncompatibleLine, "CCC upgrade prepare success"}},
                    PrepareCase{"FlagRemovalFailing",
                                kIncompatible,
                                {},
                                {{kPkgPrepare, 0}, {kTool, 7}},
                                0,
                                {kPkgPrepare, kFlagRemove},
                                {kIncompatibleLine, "CCC upgrade prepare success"}},
                    PrepareCase{"ForcedOnCompatibleSystem",
                                kCompatible,
                                {CccForceIncompatibleFile},
                                {{kPrepare, 0}, {kTool, 0}, {kGuest, 0}},
                                0,
                                {kPrepare, kFlagRemove},
                                {kIncompatibleLine, "CCC upgrade prepare success"}},
                    PrepareCase{"BuildAbsentIsIncompatible",
                                "majorversion=\"7\"\n",
                                {},
                                {{kPrepare, 0}},
                                0,
                                {kPrepare},
                                {kIncompatibleLine, "CCC upgrade prepare success"}},
                    PrepareCase{"PrepareExits1",
                                kIncompatible,
                                {},
                                {{kPrepare, 1}, {kTool, 0}},
                                1,
                                {kPrepare},
                                {kIncompatibleLine, "CCC upgrade prepare result[1]"}},
                    PrepareCase{"PrepareExits2",
                                kIncompatible,
                                {},
                                {{kPrepare, 2}, {kTool, 0}},
                                2,
                                {kPrepare},
                                {kIncompatibleLine, "CCC upgrade prepare result[2]"}},
                    PrepareCase{"PrepareExits3",
                                kIncompatible,
                                {},
                                {{kPkgPrepare, 3}},
                                3,
                                {kPkgPrepare},
                                {kIncompatibleLine, "CCC upgrade prepare result[3]"}},
                    PrepareCase{"PrepareExits4",
                                kIncompatible,
                                {},
                                {{kPrepare, 4}},
                                4,
                                {kPrepare},
                                {kIncompatibleLine, "CCC upgrade prepare result[4]"}},
                    PrepareCase{"PrepareExits255",
                                kIncompatible,
                                {},
                                {{kTool, 255}},
                                255,
                                {ToolRun(kTool, "--tova-upgrade-prepare")},
                                {kIncompatibleLine, "CCC upgrade prepare result[255]"}},
                    PrepareCase{"PrepareKilled",
                                kIncompatible,
                                {},
                                {{kPrepare, kToolKilled}, {kTool, 0}},
                                4,
                                {kPrepare},
                                {kIncompatibleLine, "CCC upgrade prepare failed"}},
                    PrepareCase{"NoPrepareTool",
                                kIncompatible,
                                {},
                                {{kPrepare, kToolIsDirectory}, {kGuest, 0}},
                                4,
                                {},
                                {kIncompatibleLine, "Failed to find upgrade prepare binary",
                                 "CCC upgrade prepare failed"}},
                    PrepareCase{"NoVersionFile",
                                "",
                                {},
                                {{kPrepare, 0}, {kTool, 0}, {kGuest, 0}},
                                -1,
                                {},
                                {"Get buildnumber fail[0x0900 file_get_key_value:29]",
                                 "Failed to check compatible version"}},
                    PrepareCase{"NoVersionFileForced",
                                "",
                                {CccForceIncompatibleFile},
                                {{kPrepare, 0}, {kTool, 0}},
                                0,
                                {kPrepare, kFlagRemove},
                                {"Get buildnumber fail[0x0900 file_get_key_value:29]",
                                 kIncompatibleLine, "CCC upgrade prepare success"}},
                    PrepareCase{"BuildBeyondInt",
                                Version("4294982422"),
                                {},
                                {{kPrepare, 0}, {kTool, 0}, {kGuest, 0}},
                                -1,
                                {},
                                {"buildnumber out of range: 4294982422",
                                 "Failed to check compatible version"}}),
    CaseName());

// Rollback runs kTool with one argument. Only a missing tool or a kill gives -1.
TEST(CccRollback, ToolRunAndResult) {
    struct Case {
        const char *name;
        int end;  // of the tool; kToolIsDirectory: no tool
        int result;
        Lines ran;
        Lines logged;
    };
    // The only run line any case expects.
    const std::string rollback = ToolRun(kTool, "--tova-upgrade-prepare-rollback");
    // The tool's exit status 5 still gives result 0 and is logged as result[0], so only whether
    // the tool ran and ended normally is judged.
    const Case cases[] = {
        {"Missing",
         kToolIsDirectory,
         -1,
         {},
         {"Failed to exec /var/packages/Tesmaran/target/bin/kestccctool, file not exist"}},
        {"Succeeds", 0, 0, {rollback}, {"CCC upgrade prepare rollback result[0]"}},
        // The tool's own failure is not judged.
        {"Exits5", 5, 0, {rollback}, {"CCC upgrade prepare rollback result[0]"}},
        {"Killed", kToolKilled, -1, {rollback}, {"CCC upgrade prepare rollback failed"}},
    };
    for (const Case &c : cases) {
        Sandbox sb;
        // With kToolIsDirectory, a directory sits at the tool's path. The rollback reports this as
        // "file not exist" and records no run.
        PlaceCccTool(sb, {kTool, c.end});
        // Printed, because the -1 results would not survive as an exit status.
        SandboxResult r = sb.RunFn([] {
            printf("%d\n", UPDTCccUpgradePrepareRollback());
            return 0;
        });
        EXPECT_EQ(r.out, std::to_string(c.result) + "\n") << c.name << r.Describe();
        EXPECT_EQ(CccToolRuns(sb), c.ran) << c.name;
        EXPECT_EQ(SourceLines(r, "ccc"), c.logged) << c.name;
    }
}

// Lowers the ids of the calling process: effective ones only (the saved ids
// stay 0, so that root can be regained) or all of them.
bool Lower(uid_t uid, gid_t gid, bool blAll) {
    // With blAll false, the real and saved ids are set to 0 and only the effective ids take the
    // given values. This gives the "uid=0,1024,0" form seen in the outputs below.
    gid_t g = blAll ? gid : 0;
    uid_t u = blAll ? uid : 0;
    // The group is set before the user, since once the effective uid leaves 0 the process may no
    // longer set arbitrary group ids. The result is true only if both calls succeed.
    return setresgid(g, gid, g) == 0 && setresuid(u, uid, u) == 0;
}

// The critical section's lines: priority letter (I info, E error, at the
// authorisation facility; ? anything else), source line and message.
Lines SectionLines(const SandboxResult &r, std::vector<int> *pLines = nullptr) {
    // Capture group 1 of this pattern is the message text after the source prefix, which becomes
    // the second word of each returned line.
    const std::regex prefix = SourcePrefix("ccc");
    // Captures the source line number that follows "ccc:" in a record.
    const std::regex line(R"(ccc:(\d+) .*)");
    Lines m;
    for (const SyslogRecord &rec : r.syslog) {
        std::smatch sm, lm;
        // Records from other sources are skipped, so only this component's lines are compared.
        if (!std::regex_match(rec.message, sm, prefix)) {
            continue;
        }
        // The priority must match the facility and level exactly. For example, an info record at
        // another facility shows as '?', not 'I'.
        char p = rec.priority == (LOG_AUTH | LOG_INFO)  ? 'I'
                 : rec.priority == (LOG_AUTH | LOG_ERR) ? 'E'
                                                        : '?';
        m.push_back(std::string(1, p) + " " + sm[1].str());
        // A line number is collected only when pLines is given and the record matches the second
        // pattern.
        if (pLines != nullptr && std::regex_match(rec.message, lm, line)) {
            pLines->push_back(std::stoi(lm[1]));
        }
    }
    return m;
}

class CccCriticalSection : public testing::Test {
  protected:
    // Each test starts with runccc set to yes and the upgrading marker present, so both queries
    // return 1 whenever they can read the files.
    void SetUp() override {
        // Root's own: the component's files are reached only with root's ids.
        CccRunning(sb);
        sb.Write(CccIncompatibleUpgradingFile, "");
        // With the directory at 0700, a caller whose effective uid is not 0 cannot read inside it.
        // The 0 from VLIBCFileIsRegular below shows that the queries reach the files only by
        // raising their ids.
        ASSERT_EQ(chmod(sb.Path("/usr/kest/etc/ccc").c_str(), 0700), 0);
    }
    Sandbox sb;
};

// The info-level lines expected each time the section raises, or puts back, an id through the
// saved root id.
const char *const kRaiseGid = "I WARNING: setresgid(-1, 0, -1)";
const char *const kRaiseUid = "I WARNING: setresuid(-1, 0, -1)";

// First part: each query's enter raises the group and then the user, and its leave logs one uid
// line, giving G U U twice. Second part: the gid is already 0, so only U U appears. Third part:
// the uid is already 0, so enter raises the group alone and leave logs nothing.
TEST_F(CccCriticalSection, RaisesAndRestoresLoweredIds) {
    SandboxResult r = sb.RunFn([] {
        // Each part starts by lowering its own ids and returns what it saw as one string.
        printf("%s\n", InChild([] {
                           Lower(1024, 100, false);
                           // 0 here: with the effective uid lowered, the info file cannot be seen
                           // directly.
                           std::string s = std::to_string(VLIBCFileIsRegular(CccInfoFile));
                           // Creds is printed after each query to show the ids as real, effective
                           // and saved. The lowered effective ids are back after the call.
                           s += " " + std::to_string(UPDTCccIsRunning()) + " " + Creds();
                           s += " " + std::to_string(UPDTCccIsIncompatibleUpgrading()) + " " +
                                Creds();
                           return s;
                       }).c_str());
        printf("%s\n", InChild([] {
                           Lower(1024, 0, false);
                           return std::to_string(UPDTCccIsRunning()) + " " + Creds();
                       }).c_str());
        printf("%s\n", InChild([] {
                           Lower(0, 100, false);
                           return std::to_string(UPDTCccIsRunning()) + " " + Creds();
                       }).c_str());
        return 0;
    });
    // Each query returns 1 while the ids after it match those set by Lower.
    EXPECT_EQ(r.out,
              "0 1 uid=0,1024,0 gid=0,100,0 groups= 1 uid=0,1024,0 gid=0,100,0 groups=\n"
              "1 uid=0,1024,0 gid=0,0,0 groups=\n"
              "1 uid=0,0,0 gid=0,100,0 groups=\n")
        << r.Describe();
    // Raised: group, then user; put back: root first (a warning), then the
    // group and the user without one, as neither goes back to 0.
    EXPECT_EQ(SectionLines(r), (Lines{kRaiseGid, kRaiseUid, kRaiseUid, kRaiseGid, kRaiseUid,
                                      kRaiseUid, kRaiseUid, kRaiseUid, kRaiseGid}))
        << r.Describe();
}

TEST_F(CccCriticalSection, UnprivilegedCallerStillGetsTheTestsResult) {
    // The directory is opened to everyone, so a caller with no way back to root can still read the
    // files itself.
    ASSERT_EQ(chmod(sb.Path("/usr/kest/etc/ccc").c_str(), 0755), 0);
    SandboxResult r = sb.RunFn([] {
        printf("%s\n", InChild([] {
                           // Real, effective and saved ids are all lowered, so there is no saved 0
                           // to raise with.
                           Lower(1025, 100, true);
                           std::string s = std::to_string(UPDTCccIsRunning()) + " " + Creds();
                           return s + " " + std::to_string(UPDTCccIsIncompatibleUpgrading());
                       }).c_str());
        return 0;
    });
    // Both queries still return 1 and the ids stay lowered.
    EXPECT_EQ(r.out, "1 uid=1025,1025,1025 gid=100,100,100 groups= 1\n") << r.Describe();
    // The failed raise logs the errno text. Each query then logs one enter failure and no leave
    // line, four lines in all.
    const char *failed = "E ERROR: setresgid(-1, 0, -1) [Operation not permitted]";
    EXPECT_EQ(SectionLines(r), (Lines{failed, "E ERROR: ENTERCriticalSection", failed,
                                      "E ERROR: ENTERCriticalSection"}))
        << r.Describe();
}

// Three parts: a normal section, an enter with nothing to raise, and a leave after the saved ids
// are dropped inside the section.
TEST_F(CccCriticalSection, OutcomeInErrnoAndTheLinesOfTheCaller) {
    SandboxResult r = sb.RunFn([] {
        // Effective ids lowered, saved ids 0.
        printf("%s\n", InChild([] {
                           Lower(1024, 100, false);
                           // errno is set to a non-zero value first, so the 0 read inside shows
                           // that a successful enter clears it.
                           errno = 5;
                           ENTERCriticalSection;
                           // Read at once, before Creds can change errno.
                           int inside = errno;
                           std::string ids = Creds();
                           // Set again, so the 0 printed after the leave comes from the leave
                           // itself.
                           errno = 5;
                           LEAVECriticalSection;
                           return std::to_string(inside) + " " + ids + " " + std::to_string(errno) +
                                  " " + Creds();
                       }).c_str());
        // Nothing to raise with.
        printf("%s\n", InChild([] {
                           // With all ids lowered, enter fails with EPERM (1), logs two error
                           // lines, and the following leave logs nothing but still clears errno.
                           Lower(1025, 100, true);
                           ENTERCriticalSection;
                           int inside = errno;
                           errno = 5;
                           LEAVECriticalSection;
                           return std::to_string(inside) + " " + std::to_string(errno);
                       }).c_str());
        // The saved ids are gone by the time the section is left.
        printf("%s\n", InChild([] {
                           Lower(1024, 100, false);
                           ENTERCriticalSection;
                           // Drops every user id to 1025, so the leave has no saved 0 to raise the
                           // uid with. It fails with EPERM, and the group ids stay at 0,0,0.
                           setresuid(1025, 1025, 1025);
                           LEAVECriticalSection;
                           return std::to_string(errno) + " " + Creds();
                       }).c_str());
        // The printed line number lets the test find the caller's lines. The last
        // LEAVECriticalSection sits three lines above this printf.
        printf("%d\n", __LINE__);
        return 0;
    });
    // Compares all output but the final line. Since the output ends with a newline, rfind from
    // size - 2 finds the newline before the printed line number.
    EXPECT_EQ(r.out.substr(0, r.out.rfind('\n', r.out.size() - 2) + 1),
              "0 uid=0,0,0 gid=0,0,0 groups= 0 uid=0,1024,0 gid=0,100,0 groups=\n"
              "1 0\n"
              "1 uid=1025,1025,1025 gid=0,0,0 groups=\n")
        << r.Describe();
    // Receives one source line number per section line, in log order.
    std::vector<int> at;
    EXPECT_EQ(SectionLines(r, &at),
              (Lines{kRaiseGid, kRaiseUid, kRaiseUid,                            //
                     "E ERROR: setresgid(-1, 0, -1) [Operation not permitted]",  //
                     "E ERROR: ENTERCriticalSection",                            //
                     kRaiseGid, kRaiseUid,                                       //
                     "E ERROR: setresuid(-1, 0, -1) [Operation not permitted]",  //
                     "E ERROR: LEAVECriticalSection"}))
        << r.Describe();
    // Each line carries the line of the caller where the section was entered
    // or left; the test printed the line after its last section.
    int last = std::stoi(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1));
    // All nine lines match the line pattern, so each has a number.
    ASSERT_EQ(at.size(), 9u);
    // The two raises of one enter share its line. The first leave's line comes later, and the
    // second part's enter comes after that.
    EXPECT_EQ(at[0], at[1]);
    EXPECT_LT(at[1], at[2]);
    EXPECT_EQ(at[3], at[4]);
    EXPECT_LT(at[2], at[3]);
    EXPECT_EQ(at[5], at[6]);
    // In the third part, the enter's line precedes the leave's, and the leave's two error lines
    // share its line.
    EXPECT_LT(at[6], at[7]);
    EXPECT_EQ(at[7], at[8]);
    // The last leave was at the line three above the printed __LINE__, so at[8] must equal last -
    // 3.
    EXPECT_EQ(at[8], last - 3);
}

}  // namespace
