// Feature flags: the configuration keys and markers that decide them, what a
// process keeps, and the markers a run leaves for the next.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "child_report.h"
#include "platform.h"
#include "test_support.h"

namespace {

// The factory defaults and the system file, both inside the sandbox; HA reads support_ha from the
// first and runha from the second.
constexpr const char kDefaults[] = "/etc.defaults/kestinfo.conf";
constexpr const char kSystem[] = "/etc/kestinfo.conf";
// This order fixes the order in which Markers prints them.
const char *const kMarkers[] = {"/tmp/.dualhead", "/tmp/.not.dualhead", "/tmp/.ha.running",
                                "/tmp/.ha.not.running", "/tmp/ha_role_active"};

// The markers present in the sandbox, "-" for none; a directory marked "/".
std::string Markers(Sandbox &sb) {
    std::string s;
    for (const char *m : kMarkers) {
        if (sb.Exists(m)) {
            struct stat st;
            bool dir = stat(sb.Path(m).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            // m + 5 skips the five bytes of "/tmp/", so "/tmp/.dualhead" prints as ".dualhead"; a
            // directory gets a trailing "/".
            s += (s.empty() ? "" : " ") + std::string(m + 5) + (dir ? "/" : "");
        }
    }
    return s.empty() ? "-" : s;
}

// The messages logged at LOG_ERR (missing files are logged for debugging).
std::vector<std::string> Errors(const SandboxResult &r) {
    std::vector<std::string> m;
    for (const SyslogRecord &rec : r.syslog) {
        // Only user-facility errors count, so the lower-priority lines about missing files do not
        // show up in the no-file cases.
        if (rec.priority == (LOG_USER | LOG_ERR)) {
            m.push_back(rec.message);
        }
    }
    return m;
}

// One row per run: the flag to call, the two configuration files, the markers seeded before, the
// expected answer and the markers expected after.
struct FlagCase {
    const char *name;
    int (*flag)();
    const char *defaults;            // nullptr: no defaults file
    const char *system;              // nullptr: no system file
    std::vector<std::string> files;  // markers present before, a trailing "/" for a directory
    int result;
    const char *markersAfter;
};

// Gives gtest the case name for failure messages and instance names.
void PrintTo(const FlagCase &c, std::ostream *os) {
    *os << c.name;
}

// Traced rules: usbnook and supportraid accept yes in any case and with quotes but not yesss;
// supportuart2 wants lowercase yes; supportraid in the system file alone does not count. A
// dual-head answer leaves its marker, an existing marker overrides the file, .dualhead wins over
// .not.dualhead and may be a directory. HA needs support_ha and runha; a negative answer leaves
// .ha.not.running, and .ha.running must not be a directory. The role flag needs HA running and a
// regular ha_role_active.
const FlagCase kFlagCases[] = {
    {"UsbnookCaseless", KESTConfIsUsbnook, "usbnook=YES\n", nullptr, {}, 1, "-"},
    {"UsbnookNo", KESTConfIsUsbnook, "usbnook=no\n", nullptr, {}, 0, "-"},
    {"UsbnookNoFile", KESTConfIsUsbnook, nullptr, nullptr, {}, 0, "-"},
    {"RaidQuoted", KESTConfSupportRaid, "supportraid=\"Yes\"\n", nullptr, {}, 1, "-"},
    {"RaidTooLongValue", KESTConfSupportRaid, "supportraid=yesss\n", nullptr, {}, 0, "-"},
    {"RaidOnlyFromDefaults", KESTConfSupportRaid, "", "supportraid=yes\n", {}, 0, "-"},
    {"Uart2Exact", KESTConfSupportUart2, "supportuart2=yes\n", nullptr, {}, 1, "-"},
    {"Uart2CaseCounts", KESTConfSupportUart2, "supportuart2=YES\n", nullptr, {}, 0, "-"},
    {"Uart2Absent", KESTConfSupportUart2, "other=yes\n", nullptr, {}, 0, "-"},

    {"DualHeadFromDefaultsLeavesMarker",
     KESTConfSupportDualHead,
     "support_dual_head=Yes\n",
     nullptr,
     {},
     1,
     ".dualhead"},
    {"NotDualHeadLeavesMarker",
     KESTConfSupportDualHead,
     "support_dual_head=no\n",
     nullptr,
     {},
     0,
     ".not.dualhead"},
    {"NotDualHeadWithoutFile", KESTConfSupportDualHead, nullptr, nullptr, {}, 0, ".not.dualhead"},
    {"DualHeadMarkerWins",
     KESTConfSupportDualHead,
     "support_dual_head=no\n",
     nullptr,
     {"/tmp/.dualhead", "/tmp/.not.dualhead"},
     1,
     ".dualhead .not.dualhead"},
    {"NotDualHeadMarkerWins",
     KESTConfSupportDualHead,
     "support_dual_head=yes\n",
     nullptr,
     {"/tmp/.not.dualhead"},
     0,
     ".not.dualhead"},
    {"DualHeadMarkerMayBeADirectory",
     KESTConfSupportDualHead,
     "support_dual_head=no\n",
     nullptr,
     {"/tmp/.dualhead/"},
     1,
     ".dualhead/"},

    {"HARunningFromConfiguration", KESTHAIsRunning, "support_ha=yes\n", "runha=YES\n", {}, 1, "-"},
    {"HANotRunLeavesMarker",
     KESTHAIsRunning,
     "support_ha=yes\n",
     "runha=no\n",
     {},
     0,
     ".ha.not.running"},
    {"HANotSupportedLeavesMarker",
     KESTHAIsRunning,
     "support_ha=no\n",
     "runha=yes\n",
     {},
     0,
     ".ha.not.running"},
    {"HANoFilesLeavesMarker", KESTHAIsRunning, nullptr, nullptr, {}, 0, ".ha.not.running"},
    {"HARunningMarkerWins",
     KESTHAIsRunning,
     nullptr,
     nullptr,
     {"/tmp/.ha.running", "/tmp/.ha.not.running"},
     1,
     ".ha.running .ha.not.running"},
    {"HANotRunningMarker",
     KESTHAIsRunning,
     "support_ha=yes\n",
     "runha=yes\n",
     {"/tmp/.ha.not.running"},
     0,
     ".ha.not.running"},
    {"HARunningDirectoryIsNoMarker",
     KESTHAIsRunning,
     nullptr,
     nullptr,
     {"/tmp/.ha.running/"},
     0,
     ".ha.running/ .ha.not.running"},

    {"RoleActive",
     KESTHAIsRoleActive,
     nullptr,
     nullptr,
     {"/tmp/.ha.running", "/tmp/ha_role_active"},
     1,
     ".ha.running ha_role_active"},
    {"RoleNotActive", KESTHAIsRoleActive, nullptr, nullptr, {"/tmp/.ha.running"}, 0, ".ha.running"},
    {"RoleActiveOnlyWhileHARuns",
     KESTHAIsRoleActive,
     "support_ha=yes\n",
     "runha=no\n",
     {"/tmp/ha_role_active"},
     0,
     ".ha.not.running ha_role_active"},
    {"RoleFileMustBeRegular",
     KESTHAIsRoleActive,
     nullptr,
     nullptr,
     {"/tmp/.ha.running", "/tmp/ha_role_active/"},
     0,
     ".ha.running ha_role_active/"},
};

// Seeds the configuration files and the markers of a case.
void Seed(Sandbox &sb, const char *defaults, const char *system,
          const std::vector<std::string> &files) {
    // nullptr leaves the file absent while "" writes an empty one; RaidOnlyFromDefaults depends on
    // that difference.
    if (defaults != nullptr) {
        sb.Write(kDefaults, defaults);
    }
    if (system != nullptr) {
        sb.Write(kSystem, system);
    }
    for (const std::string &f : files) {
        // A trailing slash asks for a directory of that name, with the slash dropped.
        if (f.back() == '/') {
            sb.Mkdir(f.substr(0, f.size() - 1));
        } else {
            sb.Write(f, "");
        }
    }
}

class Flag : public testing::TestWithParam<FlagCase> {};

TEST_P(Flag, AnswersFromItsSources) {
    const FlagCase &c = GetParam();
    // A fresh sandbox per case, so no marker or kept answer carries over from another case.
    Sandbox sb;
    Seed(sb, c.defaults, c.system, c.files);
    // The flag's 0 or 1 becomes the sandboxed process's exit code.
    SandboxResult r = sb.RunFn([&] { return c.flag(); });
    EXPECT_EQ(r.ExitCode(), c.result) << r.Describe();
    EXPECT_EQ(Errors(r), std::vector<std::string>{}) << r.Describe();
    // The marker set after the run includes any marker the flag itself created.
    EXPECT_EQ(Markers(sb), c.markersAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, Flag, testing::ValuesIn(kFlagCases), CaseName());

// The kept flags answer from what the first call read, however the file
// changes; the next process reads it anew.
TEST(CachedFlags, KeptForTheProcess) {
    Sandbox sb;
    // All four keys true at first; the rewrite inside the run keeps only usbnook, set to no.
    sb.Write(kDefaults, "usbnook=yes\nsupportraid=yes\nsupportuart2=yes\nsupport_dual_head=yes\n");
    auto run = [&] {
        return sb.RunFn([] {
            std::string first =
                std::to_string(KESTConfIsUsbnook()) + std::to_string(KESTConfSupportRaid()) +
                std::to_string(KESTConfSupportUart2()) + std::to_string(KESTConfSupportDualHead());
            // Changes the defaults mid-process; the second reading still prints 1111, so each flag
            // keeps its first answer.
            SandboxWriteFile(kDefaults, "usbnook=no\n");
            std::string again =
                std::to_string(KESTConfIsUsbnook()) + std::to_string(KESTConfSupportRaid()) +
                std::to_string(KESTConfSupportUart2()) + std::to_string(KESTConfSupportDualHead());
            printf("%s %s\n", first.c_str(), again.c_str());
            return 0;
        });
    };
    SandboxResult r = run();
    EXPECT_EQ(r.out, "1111 1111\n") << r.Describe();
    // The positive dual-head answer left its marker behind.
    EXPECT_EQ(Markers(sb), ".dualhead");
    // The dual-head marker answers for every later process.
    sb.Write(kDefaults, "support_dual_head=no\n");
    r = run();
    // A new process reads the file anew: the three other keys are now absent and answer 0, yet
    // dual head stays 1 because the marker from the first run outranks support_dual_head=no.
    EXPECT_EQ(r.out, "0001 0001\n") << r.Describe();
    EXPECT_EQ(Markers(sb), ".dualhead");
}

// High availability is read anew on every call: once its negative marker is
// left, it stays off until the marker goes.
TEST(HAIsRunning, MarkerOutlivesTheConfiguration) {
    Sandbox sb;
    // support_ha is yes but runha is no, so the first call answers 0 and leaves .ha.not.running.
    Seed(sb, "support_ha=yes\n", "runha=no\n", {});
    SandboxResult r = sb.RunFn([] {
        int first = KESTHAIsRunning();
        SandboxWriteFile(kSystem, "runha=yes\n");
        // runha is yes now, yet the marker keeps the answer at 0.
        int withMarker = KESTHAIsRunning();
        unlink("/tmp/.ha.not.running");
        // With the marker gone the configuration answers 1; a positive answer leaves no marker of
        // its own, as the final Markers check shows.
        int without = KESTHAIsRunning();
        // HA runs but ha_role_active does not exist yet, so 0; once it is written the later call
        // gives 1.
        int role = KESTHAIsRoleActive();
        SandboxWriteFile("/tmp/ha_role_active", "");
        printf("%d %d %d %d %d\n", first, withMarker, without, role, KESTHAIsRoleActive());
        return 0;
    });
    EXPECT_EQ(r.out, "0 0 1 0 1\n") << r.Describe();
    EXPECT_EQ(Markers(sb), "ha_role_active");
}

// A user's (uid 1000) file at the path.
void ByUser(Sandbox &sb, const char *inside) {
    // lchown, so a link planted at the path changes owner itself and its target keeps root's.
    ASSERT_EQ(lchown(sb.Path(inside).c_str(), 1000, 1000), 0);
}

// The markers of high availability are made by its programs, which run as
// root: only a regular file of root's own counts. A user's file, a link or a
// second name of another file does not; one a user made is logged.
TEST(HAMarkers, CountOnlyAsRootsOwnRegularFiles) {
    // Each row plants something at a marker path before a fresh run, with the expected answer and
    // the lines expected under ha_is_running.
    struct Case {
        const char *name;
        int (*flag)();
        void (*plant)(Sandbox &sb);
        int result;
        std::vector<std::string> logged;
    };
    // The one line expected whenever a user's file, a user's link or a second name is found.
    const std::string ignored = "[/tmp/.ha.running] is not a regular file of root's own, ignored";
    const Case cases[] = {
        {"RootsFile",
         KESTHAIsRunning,
         [](Sandbox &sb) { sb.Write("/tmp/.ha.running", ""); },
         1,
         {}},
        {"UsersFile",
         KESTHAIsRunning,
         [](Sandbox &sb) {
             sb.Write("/tmp/.ha.running", "", 0666);
             ByUser(sb, "/tmp/.ha.running");
         },
         0,
         {ignored}},
        {"LinkToRootsFile",
         KESTHAIsRunning,
         [](Sandbox &sb) {
             // A link owned by root does not count either, but unlike a user's link it is not
             // logged.
             sb.Write("/etc/ha-file", "");
             sb.Symlink("/etc/ha-file", "/tmp/.ha.running");
         },
         0,
         {}},
        {"UsersLinkToRootsFile",
         KESTHAIsRunning,
         [](Sandbox &sb) {
             sb.Write("/etc/ha-file", "");
             sb.Symlink("/etc/ha-file", "/tmp/.ha.running");
             ByUser(sb, "/tmp/.ha.running");
         },
         0,
         {ignored}},
        {"SecondNameOfRootsFile",
         KESTHAIsRunning,
         [](Sandbox &sb) {
             sb.Write("/etc/ha-file", "");
             // A hard link: a second name of a root-owned regular file, refused and logged like a
             // user's file.
             ASSERT_EQ(link(sb.Path("/etc/ha-file").c_str(), sb.Path("/tmp/.ha.running").c_str()),
                       0);
         },
         0,
         {ignored}},
        {"UsersRoleMarker",
         KESTHAIsRoleActive,
         [](Sandbox &sb) {
             sb.Write("/tmp/.ha.running", "");
             sb.Write("/tmp/ha_role_active", "", 0666);
             ByUser(sb, "/tmp/ha_role_active");
         },
         0,
         {"[/tmp/ha_role_active] is not a regular file of root's own, ignored"}},
        {"RootsRoleMarker",
         KESTHAIsRoleActive,
         [](Sandbox &sb) {
             sb.Write("/tmp/.ha.running", "");
             sb.Write("/tmp/ha_role_active", "");
         },
         1,
         {}},
    };
    // Each row gets its own sandbox, and SCOPED_TRACE names the row in failures.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        c.plant(sb);
        SandboxResult r = sb.RunFn([&c] { return c.flag(); });
        EXPECT_EQ(r.ExitCode(), c.result) << r.Describe();
        EXPECT_EQ(SourceLines(r, "ha_is_running"), c.logged) << r.Describe();
    }
}

// A marker path that holds a link planted in /tmp is neither followed nor
// replaced: the marker is not made, which is logged, and the answer stands.
TEST(MarkerLinks, AreNotFollowed) {
    // Each row places a dangling link to /etc/victim at a marker path the flag would create; the
    // answer must still come out, the logged lines are two for dual head and one for HA, and the
    // target must stay absent.
    struct Case {
        const char *link;
        const char *defaults;
        int (*flag)();
        int result;
        std::vector<std::string> messages;
    } const cases[] = {
        {"/tmp/.dualhead",
         "support_dual_head=yes\n",
         KESTConfSupportDualHead,
         1,
         {"file_touch:27 file exist: /tmp/.dualhead, errno=File exists",
          "conf_support_dual_head:23 Failed to touch '/tmp/.dualhead'"}},
        {"/tmp/.not.dualhead",
         "",
         KESTConfSupportDualHead,
         0,
         {"file_touch:27 file exist: /tmp/.not.dualhead, errno=File exists",
          "conf_support_dual_head:28 Failed to touch '/tmp/.not.dualhead'"}},
        {"/tmp/.ha.not.running",
         "",
         KESTHAIsRunning,
         0,
         {"file_touch:27 file exist: /tmp/.ha.not.running, errno=File exists"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.link);
        Sandbox sb;
        // An empty defaults file has neither support_dual_head nor support_ha, so those rows
        // answer 0 and try to make the negative marker.
        sb.Write(kDefaults, c.defaults);
        sb.Symlink("/etc/victim", c.link);
        SandboxResult r = sb.RunFn([&] { return c.flag(); });
        EXPECT_EQ(r.ExitCode(), c.result) << r.Describe();
        EXPECT_EQ(Errors(r), c.messages) << r.Describe();
        // The link was not followed: nothing was created at its target.
        EXPECT_FALSE(sb.Exists("/etc/victim"));
    }
}

// Threads that ask while the first caller is still deciding get the decided
// answer, never the not-yet-decided initial value. Each round is a fresh
// process whose threads all start together.
TEST(CachedFlags, NoCallerSeesAHalfMadeDecision) {
    Sandbox sb;
    sb.Write(kDefaults, "usbnook=yes\nsupportraid=yes\nsupportuart2=yes\nsupport_dual_head=yes\n");
    SandboxResult r = sb.RunFn([] {
        int (*const flags[])() = {KESTConfIsUsbnook, KESTConfSupportRaid, KESTConfSupportUart2,
                                  KESTConfSupportDualHead};
        std::string out;
        for (int (*flag)() : flags) {
            for (int round = 0; round < 20; round++) {
                // Each round forks a fresh child, so the flag starts undecided there; the child
                // reports nothing when all eight threads saw 1, else the count of those that did.
                out += InChild([flag] {
                    constexpr int kThreads = 8;
                    std::atomic<int> ready{0};
                    std::atomic<int> yes{0};
                    std::vector<std::thread> threads;
                    for (int i = 0; i < kThreads; i++) {
                        threads.emplace_back([&] {
                            // Every thread spins until all have started, so their calls overlap as
                            // closely as the scheduler allows.
                            ready++;
                            while (ready.load() < kThreads) {
                            }
                            yes += flag();
                        });
                    }
                    for (std::thread &t : threads) {
                        t.join();
                    }
                    return yes.load() == kThreads ? std::string() : std::to_string(yes.load());
                });
            }
            // One dot closes each flag's 20 rounds; any stray count would appear before it.
            out += ".";
        }
        printf("%s\n", out.c_str());
        return 0;
    });
    // "...." means every round of all four flags came out clean.
    EXPECT_EQ(r.out, "....\n") << r.Describe();
    EXPECT_EQ(r.Messages(), std::vector<std::string>{}) << r.Describe();
}

}  // namespace
