// Version hooks: rows run in children against the running build, and the
// cluster hooks through the real `updater -k pre` and `-k post`.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "ccc_tools.h"
#include "test_support.h"
#include "updater.h"
#include "updater_ccc.h"
#include "updater_hook.h"

namespace {

using Lines = std::vector<std::string>;

// A hook's return value becomes the child's exit status, so each of these shows how its number
// survives that exit: 0 stays 0, 7 stays 7, 256 reads as 0 and -1 reads as 255.
int Succeeds() {
    return 0;
}
int Returns7() {
    return 7;
}
int Returns256() {
    return 256;
}
int ReturnsMinus1() {
    return -1;
}
// The child ends on a signal before it can return, so it has no exit status; the runner reports -1
// for it.
int KillsItself() {
    raise(SIGKILL);
    return 0;
}

// One call of UPDTHookExecute: the row, the running build passed with it, the result the child
// prints, and the lines logged under "updater_hook". When blNoRow is set, a null row is passed and
// the row field is not used.
struct RowCase {
    const char *name;
    bool blNoRow;  // UPDTHookExecute(NULL)
    UpdateHook row;
    unsigned build;
    int result;
    Lines logged;
};

// gtest prints the parameter with this in failure messages and test names, so only the case name
// shows instead of the raw bytes of the struct.
void PrintTo(const RowCase &c, std::ostream *os) {
    *os << c.name;
}

class HookRow : public testing::TestWithParam<RowCase> {};

// The call runs inside the sandbox, so the fork the hook makes and a child killing itself stay out
// of the test process. The result reaches the test only as printed text.
TEST_P(HookRow, DueRowsRunInAChild) {
    const RowCase &c = GetParam();
    Sandbox sb;
    SandboxResult r = sb.RunFn([&] {
        printf("%d\n", UPDTHookExecute(c.blNoRow ? nullptr : &c.row, c.build));
        return 0;
    });
    EXPECT_EQ(r.out, std::to_string(c.result) + "\n") << r.Describe();
    // Only lines from the "updater_hook" source count, so an empty list means the hook logged
    // nothing at all.
    EXPECT_EQ(SourceLines(r, "updater_hook"), c.logged) << r.Describe();
}

// Worked rows: at build 15000 a row for 15000 runs, logs its version, returns 7 and logs the
// failure. At 15001 the same row is skipped and the result is 0. Version 0 runs at any build
// without the "execute" line. 0xffffffff is above 4000000000 only when compared unsigned, and it
// is logged as -1. A null row or a null function gives -1 with "bad parameter".
INSTANTIATE_TEST_SUITE_P(
    Cases, HookRow,
    testing::Values(
        RowCase{"AlwaysDue", false, {0, Returns7, 2}, 99999, 7, {"failed to execute action: 0"}},
        RowCase{"Succeeds", false, {0, Succeeds, 2}, 0, 0, {}},
        RowCase{"DueAtItsBuild",
                false,
                {15000, Returns7, 1},
                15000,
                7,
                {"execute hook action for version: 15000", "failed to execute action: 15000"}},
        RowCase{"DueBelowItsBuild",
                false,
                {15000, Succeeds, 1},
                14999,
                0,
                {"execute hook action for version: 15000"}},
        // Not run at all: its 7 never shows.
        RowCase{"NotDueAbove", false, {15000, Returns7, 2}, 15001, 0, {}},
        // Compared unsigned.
        RowCase{"HighestVersion",
                false,
                {0xffffffffu, Succeeds, 2},
                4000000000u,
                0,
                {"execute hook action for version: -1"}},
        // Only the low byte of the result is an exit status.
        RowCase{"Returns256", false, {0, Returns256, 2}, 0, 0, {}},
        RowCase{
            "ReturnsMinus1", false, {0, ReturnsMinus1, 2}, 0, 255, {"failed to execute action: 0"}},
        RowCase{"KilledChildHasFailed",
                false,
                {0, KillsItself, 2},
                0,
                -1,
                {"failed to execute action: 0"}},
        RowCase{"NoRow", true, {}, 0, -1, {"bad parameter"}},
        RowCase{"NoFunction",
                false,
                {0, nullptr, 2},
                0,
                -1,
                {"bad parameter", "failed to execute action: 0"}}),
    CaseName());

// With SIGCHLD ignored, the kernel reaps children itself and a wait cannot collect their status.
// The runner must still report 7 and -1, and must leave the caller's SIG_IGN in place afterwards.
TEST(HookChild, StatusSeenWhenTheCallerIgnoresChildren) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        signal(SIGCHLD, SIG_IGN);
        UpdateHookFn fn = Returns7;
        // The runner takes the address of a function pointer, so the same variable is reused for
        // the second call.
        int seven = UPDTHookRunInChild(&fn);
        fn = KillsItself;
        int killed = UPDTHookRunInChild(&fn);
        // signal returns the previous disposition, so the third number is 1 only if SIG_IGN was in
        // force again after both runs.
        printf("%d %d %d\n", seven, killed, signal(SIGCHLD, SIG_DFL) == SIG_IGN);
        return 0;
    });
    EXPECT_EQ(r.out, "7 -1 1\n") << r.Describe();
}

// With no fork possible, a pre run (argument 1) stops the update with -1, while a post run
// (argument 0) logs the same failure and still returns 0. No VERSION file exists here, so the
// build cannot be read, and the version 0 hook is still attempted.
TEST(HookChild, NoChildStopsAPreRun) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        // Not root, and no process more allowed: the fork fails.
        struct rlimit none = {0, 0};
        // The group is dropped before the user, because once the process is no longer root it may
        // not change its group. The process limit does not hold for root, so both drops are needed
        // before a limit of zero makes fork fail.
        if (setresgid(100, 100, 100) != 0 || setresuid(1025, 1025, 1025) != 0 ||
            setrlimit(RLIMIT_NPROC, &none) != 0) {
            // A setup failure exits with 100 and prints nothing, so the output check fails instead
            // of passing by chance.
            return 100;
        }
        int pre = UPDTRunHooks(1);
        int post = UPDTRunHooks(0);
        printf("%d %d\n", pre, post);
        return 0;
    });
    EXPECT_EQ(r.out, "-1 0\n") << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater_hook"),
              (Lines{"Failed to get buildnum from /etc.defaults/VERSION", "fork failed",
                     "failed to execute action: 0",
                     "upgrade flow is interruptted by hard type pre-hook, err=-1",
                     "Failed to get buildnum from /etc.defaults/VERSION", "fork failed",
                     "failed to execute action: 0", "post-hook of version 0 failed, err=-1"}))
        << r.Describe();
}

// One request of `updater -k` on a running system with the cluster tools.
struct RequestCase {
    const char *name;
    std::vector<std::string> args;
    const char *runccc;  // nullptr: no "cccinfo.conf"
    const char *build;   // nullptr: no "/etc.defaults/VERSION"
    std::vector<const char *> markers;
    std::vector<StandInTool> tools;
    int exitCode;
    Lines ran;
    Lines hookLines;  // of the runner
    Lines postLines;  // of the post-hook
};

void PrintTo(const RequestCase &c, std::ostream *os) {
    *os << c.name;
}

// The real updater binary is bound at this path in the sandbox and started from there.
constexpr const char kSelf[] = "/volume1/upd@te/updater";
const Lines kPre = {"-k", "pre"};
const Lines kPost = {"-k", "post"};
const std::string kPrepare = CccUpgradePrepareTool;
// A post run at build 15000 rolls back the preparation with this command line.
const std::string kRollback = std::string(CccTool) + " --tova-upgrade-prepare-rollback";
// At build 15126 a pre run runs these two commands instead of the preparation tool.
const Lines kCompatibleRuns = {std::string(CccGuestTool) + " -S",
                               std::string(CccTool) + " --bootup-init-flag-remove"};
const std::vector<StandInTool> kAllTools = {{CccGuestTool, 0}, {CccTool, 0}};

// The two runner lines of a failed hard pre-hook, with the error the updater then exits with.
Lines PreFailed(int err) {
    return {"failed to execute action: 0",
            "upgrade flow is interruptted by hard type pre-hook, err=" + std::to_string(err)};
}

class HookRequest : public testing::TestWithParam<RequestCase> {};

// Every request must log only its start line under "updater" and must not leave a progress file,
// so a hook request never looks like an update in progress.
TEST_P(HookRequest, ExitStatusAndLines) {
    const RequestCase &c = GetParam();
    Sandbox sb;
    sb.Bind(TOVA_UPDATER_BIN, kSelf);
    if (c.runccc != nullptr) {
        CccRunning(sb, c.runccc);
    }
    if (c.build != nullptr) {
        RunningBuild(sb, c.build);
    }
    for (const char *m : c.markers) {
        sb.Write(m, "");
    }
    PlaceCccTools(sb, c.tools);
    std::vector<std::string> argv = {kSelf};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // argv[0] is the bound path, so the updater sees itself where an installed one would be.
    SandboxResult r = sb.Run(argv);
    EXPECT_EQ(r.ExitCode(), c.exitCode) << r.Describe();
    EXPECT_EQ(CccToolRuns(sb), c.ran);
    EXPECT_EQ(SourceLines(r, "updater_hook"), c.hookLines) << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater_hook_post_lib"), c.postLines) << r.Describe();
    EXPECT_EQ(SourceLines(r, "updater"), Lines{"Start of the updater..."});
    EXPECT_FALSE(sb.Exists(UpdateProgressFile));
}

// Worked rows: "no" runs nothing, and "YES" counts like "yes". At 15125 the preparation tool runs;
// its exit 0 or 1 passes, 2 gives 56, 3 gives 58, and 9 gives 57, as do a missing tool or VERSION
// file. The upgrading marker skips everything. A killed tool gives -1, which the updater exits
// with as 255. A post run always exits 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, HookRequest,
    testing::Values(
        RequestCase{"PreClusterNotRunning", kPre, "no", "15000", {}, kAllTools, 0, {}, {}, {}},
        RequestCase{"PostClusterNotRunning", kPost, nullptr, "15000", {}, kAllTools, 0, {}, {}, {}},
        RequestCase{
            "PreCompatible", kPre, "yes", "15126", {}, kAllTools, 0, kCompatibleRuns, {}, {}},
        RequestCase{"PrePrepared",
                    kPre,
                    "YES",
                    "15125",
                    {},
                    {{kPrepare.c_str(), 0}},
                    0,
                    {kPrepare},
                    {},
                    {}},
        RequestCase{"PreToolExits1",
                    kPre,
                    "yes",
                    "15125",
                    {},
                    {{kPrepare.c_str(), 1}},
                    0,
                    {kPrepare},
                    {},
                    {}},
        RequestCase{"PreToolExits2",
                    kPre,
                    "yes",
                    "15125",
                    {},
                    {{kPrepare.c_str(), 2}},
                    56,
                    {kPrepare},
                    PreFailed(56),
                    {}},
        RequestCase{"PreToolExits3",
                    kPre,
                    "yes",
                    "15125",
                    {},
                    {{kPrepare.c_str(), 3}},
                    58,
                    {kPrepare},
                    PreFailed(58),
                    {}},
        RequestCase{"PreToolExits9",
                    kPre,
                    "yes",
                    "15125",
                    {},
                    {{kPrepare.c_str(), 9}},
                    57,
                    {kPrepare},
                    PreFailed(57),
                    {}},
        RequestCase{"PreNoPrepareTool",
                    kPre,
                    "yes",
                    "15125",
                    {},
                    {{CccGuestTool, 0}},
                    57,
                    {},
                    PreFailed(57),
                    {}},
        RequestCase{"PreNoVersionFile",
                    kPre,
                    "yes",
                    nullptr,
                    {},
                    kAllTools,
                    57,
                    {},
                    {"Failed to get buildnum from /etc.defaults/VERSION", PreFailed(57)[0],
                     PreFailed(57)[1]},
                    {}},
        RequestCase{"PreAlreadyUpgrading",
                    kPre,
                    "yes",
                    "15125",
                    {CccIncompatibleUpgradingFile},
                    {{kPrepare.c_str(), 2}},
                    0,
                    {},
                    {},
                    {}},
        // A preparation that died halfway must not let the update go on.
        RequestCase{"PreHookKilled",
                    kPre,
                    "yes",
                    "15125",
                    {},
                    {{kPrepare.c_str(), kToolKillsCaller}},
                    255,
                    {kPrepare},
                    PreFailed(-1),
                    {}},
        RequestCase{"PreBeforePost",
                    {"-k", "pre", "-k", "post"},
                    "yes",
                    "15126",
                    {},
                    kAllTools,
                    0,
                    kCompatibleRuns,
                    {},
                    {}},
        RequestCase{
            "PostRolledBack", kPost, "yes", "15000", {}, {{CccTool, 0}}, 0, {kRollback}, {}, {}},
        RequestCase{
            "PostToolFailing", kPost, "yes", "15000", {}, {{CccTool, 4}}, 0, {kRollback}, {}, {}},
        RequestCase{"PostNoTool",
                    kPost,
                    "yes",
                    "15000",
                    {},
                    {{CccGuestTool, 0}},
                    0,
                    {},
                    {"failed to execute action: 0", "post-hook of version 0 failed, err=255"},
                    {"Failed to rollback upgrade prepare, ret: -1"}},
        RequestCase{"PostHookKilled",
                    kPost,
                    "yes",
                    "15000",
                    {},
                    {{CccTool, kToolKillsCaller}},
                    0,
                    {kRollback},
                    {"failed to execute action: 0", "post-hook of version 0 failed, err=-1"},
                    {}}),
    CaseName());

}  // namespace
