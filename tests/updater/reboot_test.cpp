// The updater in place of the reboot command, in the sandbox: a /sbin of
// its own with stand-in reboot, poweroff and halt that record being run,
// the BIOS device's requests through the test seam, and a power-off daemon
// that ends, stays or is someone else.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bios_run.h"
#include "test_support.h"
#include "updater.h"
#include "updater_reboot.h"

namespace {

// The command's file content, read once when the program starts; State() prints any file with
// exactly this content as "=real", and the tests compare sb.Read results against it.
const std::string kPowerCommand =
    SandboxReadFile(std::string(TOVA_SOURCE_DIR) + "/stand-ins/bin/power-command");
// The content given to the updater's own file; State() prints a file holding exactly this as
// "=updater", which is how the tests see that the updater was copied over /sbin/reboot.
constexpr const char kUpdaterCopy[] = "#!/bin/sh\n# the updater\n";
// The power command appends each command line it was run with to this file, e.g. "/sbin/poweroff
// -p\n/sbin/halt\n" after two runs.
constexpr const char kRecorded[] = "/tmp/power-commands";

// Only the syslog messages of the source "updater_reboot"; callers compare the whole vector, so
// any extra message from that source fails a test.
std::vector<std::string> Logged(const SandboxResult &r) {
    return SourceLogged(r, "updater_reboot");
}

class RebootTest : public testing::Test {
  protected:
    // A case of a running system puts "/initrd" back.
    void SetUp() override {
        // Clears answers queued by an earlier test; with /initrd removed, the case without it is
        // the default, and tests that want it call Initrd().
        BiosSeamReset();
        sb.Remove("/initrd");
    }

    // /sbin as a directory of the appliance's own: the stand-in as reboot,
    // poweroff and halt as links to it, as the appliance has them.
    void Sbin(bool reboot = true, bool poweroff = true, bool halt = true) {
        // Removing first keeps entries from an earlier call out of the new /sbin. The links point
        // at the relative "reboot", so State() shows them as "halt->reboot"; with reboot false
        // they are left dangling.
        sb.Remove("/sbin");
        sb.Mkdir("/sbin");
        if (reboot) {
            sb.Write("/sbin/reboot", kPowerCommand, 0755);
        }
        if (poweroff) {
            sb.Symlink("reboot", "/sbin/poweroff");
        }
        if (halt) {
            sb.Symlink("reboot", "/sbin/halt");
        }
    }
    void Initrd() { sb.Mkdir("/initrd"); }
    // The updater's own file in the working directory of the calls.
    void UpdaterFile() { sb.Write("/work/updater", kUpdaterCopy, 0755); }

    // What /sbin holds: "name=real" (the stand-in), "name=updater", or
    // "name->target" for a link.
    std::string State() {
        // Builds the entries into one string joined by single spaces, e.g. "halt->reboot
        // poweroff->reboot reboot=real", so a whole layout is checked in one comparison.
        std::string s;
        for (const std::string &name : DirEntries(sb.Path("/sbin"))) {
            std::string p = sb.Path("/sbin/" + name);
            char target[256];
            // readlink succeeds on any link, dangling or not, so a link is always printed as
            // "name->target" and never followed; one byte of the buffer stays spare.
            ssize_t n = readlink(p.c_str(), target, sizeof(target) - 1);
            if (!s.empty()) {
                s += " ";
            }
            if (n >= 0) {
                s += name + "->" + std::string(target, static_cast<size_t>(n));
                continue;
            }
            struct stat st;
            // A directory prints as "name/" followed by each of its entries and a slash, e.g.
            // "halt/keep/" for a directory halt that holds keep.
            if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                s += name + "/";
                for (const std::string &entry : DirEntries(p)) {
                    s += entry + "/";
                }
                continue;
            }
            std::string content = SandboxReadFile(p);
            s += name + "=" +
                 (content == kPowerCommand  ? "real"
                  : content == kUpdaterCopy ? "updater"
                                            : content);
        }
        return s;
    }

    SandboxResult Call(int (*op)()) {
        sb.Mkdir("/work");
        // Runs op from /work so the updater finds its own file there. The & 0xff turns a return of
        // -1 into exit code 255, which the failure cases expect; a failed chdir gives 99, which no
        // case expects.
        return sb.RunFn([op] { return chdir("/work") == 0 ? op() & 0xff : 99; });
    }

    // A fresh sandbox for each test, shared by SetUp, the helpers and the test body.
    Sandbox sb;
};

// ---------------------------------------------------------------- replacing the command

TEST_F(RebootTest, ReplacedAndRestoredWithoutInitrd) {
    // Without /initrd the replacement leaves poweroff and halt as links to the relative "reboot",
    // now the updater, and keeps the real command as reboot.bak; the restore brings back exactly
    // the earlier layout.
    Sbin();
    UpdaterFile();
    const std::string before = State();
    SandboxResult r = Call(UPDTReplaceReboot);
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(r.syslog.empty()) << r.Describe();
    EXPECT_EQ(State(), "halt->reboot poweroff->reboot reboot=updater reboot.bak=real");

    r = Call(UPDTRestoreReboot);
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(State(), before);
}

TEST_F(RebootTest, WithInitrdPoweroffAndHaltRunTheSavedCommand) {
    Sbin();
    UpdaterFile();
    // With /initrd, poweroff and halt become copies of the real command, so they still work while
    // reboot is the updater.
    Initrd();
    SandboxResult r = Call(UPDTReplaceReboot);
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(State(), "halt=real poweroff=real reboot=updater reboot.bak=real");
    // Through &&, halt runs only if poweroff exited 0, so both lines in the record show both ran
    // successfully and with their arguments.
    r = sb.Run({"/bin/sh", "-c", "/sbin/poweroff -p && /sbin/halt"});
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(sb.Read(kRecorded), "/sbin/poweroff -p\n/sbin/halt\n");

    r = Call(UPDTRestoreReboot);
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(r.syslog.empty()) << r.Describe();
    // After the restore the links are absolute "/sbin/reboot", not the relative ones Sbin() made,
    // and halt still reaches the real command.
    EXPECT_EQ(State(), "halt->/sbin/reboot poweroff->/sbin/reboot reboot=real");
    sb.Remove(kRecorded);
    r = sb.Run({"/sbin/halt"});
    EXPECT_EQ(sb.Read(kRecorded), "/sbin/halt\n");
}

// The flags say which of /initrd, /sbin/reboot, the poweroff and halt links and /work/updater
// exist before the call; rc is the exit code after Call() masks it, and message is the only syslog
// line expected.
struct FailureCase {
    const char *name;
    bool initrd, reboot, poweroff, halt, updater;
    int (*op)();
    int rc;
    std::string message;
};

void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.name;
}

// Inherits the fixture, so SetUp and the helpers apply to every parameter.
class RebootFailure : public RebootTest, public testing::WithParamInterface<FailureCase> {};

// Every failure leaves /sbin as it was.
TEST_P(RebootFailure, LeavesTheCommandsAsTheyWere) {
    // Comparing the state from before with the one after shows that each failing step undid what
    // earlier steps had done.
    const FailureCase &c = GetParam();
    Sbin(c.reboot, c.poweroff, c.halt);
    if (c.initrd) {
        Initrd();
    }
    if (c.updater) {
        UpdaterFile();
    }
    const std::string before = State();
    SandboxResult r = Call(c.op);
    EXPECT_EQ(r.ExitCode(), c.rc) << r.Describe();
    EXPECT_EQ(Logged(r), std::vector<std::string>{c.message});
    EXPECT_EQ(State(), before);
}

// Each case takes away one piece the call needs; 255 is a return of -1 after the mask.
const FailureCase kFailureCases[] = {
    {"NoRebootToSave", true, false, true, true, true, UPDTReplaceReboot, 255,
     "failed to backup reboot binary."},
    {"NoPoweroffToRemove", true, true, false, true, true, UPDTReplaceReboot, 255,
     "failed to remove original poweroff."},
    {"NoHaltToRemove", true, true, true, false, true, UPDTReplaceReboot, 255,
     "failed to remove original halt."},
    // cp's own exit status.
    {"NoUpdaterToInstall", true, true, true, true, false, UPDTReplaceReboot, 1,
     "failed to create new reboot."},
    {"NoUpdaterToInstallWithoutInitrd", false, true, true, true, false, UPDTReplaceReboot, 1,
     "failed to create new reboot."},
    {"NothingToRestore", true, true, true, true, true, UPDTRestoreReboot, 255,
     "backup file does not exist."},
};

INSTANTIATE_TEST_SUITE_P(Cases, RebootFailure, testing::ValuesIn(kFailureCases), CaseName());

// The second replacement finds reboot.bak already present and fails without touching anything; the
// restore then gives back the real command, so the first backup was not overwritten by the
// updater's copy.
TEST_F(RebootTest, ASecondReplacementKeepsTheSavedCommand) {
    Sbin();
    UpdaterFile();
    ASSERT_EQ(Call(UPDTReplaceReboot).ExitCode(), 0);
    const std::string replaced = State();
    SandboxResult r = Call(UPDTReplaceReboot);
    EXPECT_EQ(r.ExitCode(), 255) << r.Describe();
    EXPECT_EQ(Logged(r), std::vector<std::string>{"failed to backup reboot binary."});
    EXPECT_EQ(State(), replaced);
    EXPECT_EQ(Call(UPDTRestoreReboot).ExitCode(), 0);
    EXPECT_EQ(sb.Read("/sbin/reboot"), kPowerCommand);
}

// The restore puts the real reboot back before it reaches poweroff, and stops there without
// undoing it: reboot.bak is gone and halt is still the copy.
TEST_F(RebootTest, RestoreStopsWhereAReplacedCommandIsMissing) {
    Sbin();
    UpdaterFile();
    Initrd();
    ASSERT_EQ(Call(UPDTReplaceReboot).ExitCode(), 0);
    sb.Remove("/sbin/poweroff");
    SandboxResult r = Call(UPDTRestoreReboot);
    EXPECT_EQ(r.ExitCode(), 255) << r.Describe();
    EXPECT_EQ(Logged(r), std::vector<std::string>{"failed to remove replaced poweroff."});
    EXPECT_EQ(State(), "halt=real reboot=real");
}

// What a run that was cut off left in /sbin, and what the next call makes of
// it: a set-aside beside the command it stood for is stale and goes; where
// the command is missing, the set-aside is the command.
struct LeftoverCase {
    // The name printed for the case by PrintTo.
    const char *name;
    bool initrd;
    std::vector<std::pair<std::string, std::string>> left;  // file and its content
    std::vector<std::string> missing;                       // commands gone
    int (*op)();
    std::string state;  // of /sbin afterwards
};

void PrintTo(const LeftoverCase &c, std::ostream *os) {
    *os << c.name;
}

class RebootLeftover : public RebootTest, public testing::WithParamInterface<LeftoverCase> {};

TEST_P(RebootLeftover, IsDealtWith) {
    const LeftoverCase &c = GetParam();
    Sbin();
    UpdaterFile();
    if (c.initrd) {
        Initrd();
    }
    // Replaced first for a restore.
    if (c.op == UPDTRestoreReboot) {
        ASSERT_EQ(Call(UPDTReplaceReboot).ExitCode(), 0);
    }
    for (const auto &[file, content] : c.left) {
        // Content "real" writes the command itself; any other value writes the updater's copy.
        sb.Write(file, content == "real" ? kPowerCommand : kUpdaterCopy, 0755);
    }
    for (const std::string &file : c.missing) {
        sb.Remove(file);
    }
    SandboxResult r = Call(c.op);
    // Every leftover case succeeds with no syslog message, so leftovers are handled without being
    // reported.
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_TRUE(r.syslog.empty()) << r.Describe();
    EXPECT_EQ(State(), c.state);
}

// The same layouts that WithInitrdPoweroffAndHaltRunTheSavedCommand reaches after a clean
// replacement and restore.
const char kReplacedWithInitrd[] = "halt=real poweroff=real reboot=updater reboot.bak=real";
const char kRestoredWithInitrd[] = "halt->/sbin/reboot poweroff->/sbin/reboot reboot=real";

// In the last case the saved reboot.bak and poweroff.aside stand in for the missing reboot and
// poweroff, and the replacement still ends in the full replaced layout.
const LeftoverCase kLeftoverCases[] = {
    // A restore cut off after it put the real command back.
    {"StaleRebootAside",
     false,
     {{"/sbin/reboot.aside", "updater"}},
     {},
     UPDTRestoreReboot,
     "halt->reboot poweroff->reboot reboot=real"},
    // A restore cut off before it put the real command back.
    {"RebootAsideWithoutReboot",
     false,
     {{"/sbin/reboot.aside", "updater"}},
     {"/sbin/reboot"},
     UPDTRestoreReboot,
     "halt->reboot poweroff->reboot reboot=real"},
    // Poweroff and halt of a restore cut off after their links were made.
    {"StalePoweroffAndHaltAsideOnRestore",
     true,
     {{"/sbin/poweroff.aside", "real"}, {"/sbin/halt.aside", "real"}},
     {},
     UPDTRestoreReboot,
     kRestoredWithInitrd},
    // The same, before.
    {"PoweroffAndHaltAsideWithoutThem",
     true,
     {{"/sbin/poweroff.aside", "real"}, {"/sbin/halt.aside", "real"}},
     {"/sbin/poweroff", "/sbin/halt"},
     UPDTRestoreReboot,
     kRestoredWithInitrd},
    // A replacement cut off after the copies were made, and before.
    {"StalePoweroffAndHaltAsideOnReplace",
     true,
     {{"/sbin/poweroff.aside", "real"}, {"/sbin/halt.aside", "real"}},
     {},
     UPDTReplaceReboot,
     kReplacedWithInitrd},
    {"SavedRebootWithoutRebootOnReplace",
     true,
     {{"/sbin/reboot.bak", "real"}, {"/sbin/poweroff.aside", "real"}},
     {"/sbin/reboot", "/sbin/poweroff"},
     UPDTReplaceReboot,
     kReplacedWithInitrd},
};

INSTANTIATE_TEST_SUITE_P(Cases, RebootLeftover, testing::ValuesIn(kLeftoverCases), CaseName());

// An original that cannot be removed fails the call, and everything goes
// back as it was.
TEST_F(RebootTest, AnOriginalThatCannotBeRemovedFails) {
    Sbin();
    UpdaterFile();
    Initrd();
    sb.Remove("/sbin/poweroff");
    // Writing a file below /sbin/poweroff makes poweroff a directory holding keep, which the call
    // cannot remove as it would a file or link.
    sb.Write("/sbin/poweroff/keep", "a folder's file");
    const std::string before = State();
    SandboxResult r = Call(UPDTReplaceReboot);
    EXPECT_EQ(r.ExitCode(), 255) << r.Describe();
    EXPECT_EQ(Logged(r), std::vector<std::string>{"failed to remove original poweroff."});
    EXPECT_EQ(State(), before);

    sb.Remove("/sbin/poweroff");
    // The relative link Sbin() makes, so the replacement can succeed before halt is broken in the
    // same way.
    sb.Symlink("reboot", "/sbin/poweroff");
    ASSERT_EQ(Call(UPDTReplaceReboot).ExitCode(), 0);
    sb.Remove("/sbin/halt");
    sb.Write("/sbin/halt/keep", "a folder's file");
    r = Call(UPDTRestoreReboot);
    EXPECT_EQ(r.ExitCode(), 255) << r.Describe();
    EXPECT_EQ(Logged(r), std::vector<std::string>{"failed to remove replaced halt."});
    // poweroff's original is gone, as the restore's order has it.
    EXPECT_EQ(State(), "halt/keep/ poweroff->/sbin/reboot reboot=real");
}

// With reboot a directory, the restore fails at its first removal and leaves everything,
// reboot.bak included, so the saved command is not lost.
TEST_F(RebootTest, AReplacedRebootThatCannotBeRemovedStays) {
    Sbin();
    UpdaterFile();
    ASSERT_EQ(Call(UPDTReplaceReboot).ExitCode(), 0);
    sb.Remove("/sbin/reboot");
    sb.Write("/sbin/reboot/keep", "a folder's file");
    const std::string before = State();
    SandboxResult r = Call(UPDTRestoreReboot);
    EXPECT_EQ(r.ExitCode(), 255) << r.Describe();
    EXPECT_EQ(Logged(r), std::vector<std::string>{"failed to remove replaced reboot."});
    EXPECT_EQ(State(), before);
}

// ---------------------------------------------------------------- the power-on

TEST(PowerOnEntry, LeadAndCarryInEightBits) {
    // Each case gives a time, a lead and the expected entry; 10:20:29 with lead 1 gives 10:21 and
    // 10:20:30 gives 10:22, so seconds of 30 or more add one more minute. 10:58:45 with lead 2
    // carries into the hour as 11:01, and 23:58:30 with lead 1 wraps to 0:00.
    struct Case {
        int hours, minutes, seconds, lead;
        int hour, minute;
    } const cases[] = {
        {10, 58, 45, 2, 11, 1},  {23, 59, 10, 2, 0, 1}, {10, 20, 29, 1, 10, 21},
        {10, 20, 30, 1, 10, 22}, {23, 58, 30, 1, 0, 0}, {0, 0, 0, 2, 0, 2},
        {10, 255, 0, 1, 10, 0},  // the minute wraps in 8 bits
    };
    // Every entry carries the weekday mask 0x7f, whatever the time.
    for (const Case &c : cases) {
        AutoPowerOnEntry e =
            UPDTPowerOnEntry(static_cast<uint8_t>(c.hours), static_cast<uint8_t>(c.minutes),
                             static_cast<uint8_t>(c.seconds), static_cast<uint8_t>(c.lead));
        EXPECT_EQ(e.hour, c.hour) << c.hours << ":" << c.minutes << ":" << c.seconds;
        EXPECT_EQ(e.minute, c.minute) << c.hours << ":" << c.minutes << ":" << c.seconds;
        EXPECT_EQ(e.weekdays, 0x7f);
    }
}

// A schedule with one enabled entry and all else zeroed by = {}; its bytes are what the tests
// expect the schedule request to carry.
AutoPowerOnSchedule OneEntry(int hour, int minute) {
    AutoPowerOnSchedule s = {};
    s.count = 1;
    s.enabled = 1;
    // Braces follow the entry's field order: minute first, then hour, then the weekday mask.
    s.entry[0] = {static_cast<uint8_t>(minute), static_cast<uint8_t>(hour), 0x7f};
    return s;
}

// A command record zeroed except its cmd, as the bytes a command request is expected to carry.
std::string Command(int cmd) {
    BiosCommand rec = {};
    rec.cmd = cmd;
    return RecordBytes(rec);
}

// argv0 is passed to the handler; messages is the full syslog list expected; poweredOff means
// poweroff was run and three device requests were made.
struct HandlerCase {
    const char *name;
    const char *argv0;
    int rc;
    std::vector<std::string> messages;
    bool poweredOff;
};

void PrintTo(const HandlerCase &c, std::ostream *os) {
    *os << c.name;
}

class RebootHandlerName : public RebootTest, public testing::WithParamInterface<HandlerCase> {};

TEST_P(RebootHandlerName, OnlyRebootActs) {
    const HandlerCase &c = GetParam();
    Sbin();
    // With the clock at 10:20:29 and no /initrd, the entry is 10:21, which OneEntry(10, 21) below
    // expects.
    BiosSeamAnswerWith(KEST_BIOS_REQ_CLOCK, {0, std::string("\x1d\x14\x0a", 3)});  // 10:20:29
    BiosRun run = RunWithBios(sb, [&] { return UPDTRebootHandler(c.argv0); });
    EXPECT_EQ(run.rc, c.rc) << run.result.Describe();
    EXPECT_EQ(Logged(run.result), c.messages);
    EXPECT_EQ(sb.Exists(kRecorded) ? sb.Read(kRecorded) : "",
              c.poweredOff ? "/sbin/poweroff\n" : "");
    if (c.poweredOff) {
        ASSERT_EQ(run.requests.size(), 3u) << run.result.Describe();
        // The first request sends seven zero bytes and gets the clock back; the second carries the
        // schedule; the third is the command record.
        EXPECT_EQ(run.requests[0].request, 0xc0074b05ul);
        EXPECT_EQ(run.requests[0].bytes, std::string(7, '\0'));
        EXPECT_EQ(run.requests[1].request, 0xc1344b13ul);
        EXPECT_EQ(run.requests[1].bytes, RecordBytes(OneEntry(10, 21)));
        EXPECT_EQ(run.requests[2].bytes, Command(0x5700));
    } else {
        EXPECT_TRUE(run.requests.empty()) << run.result.Describe();
    }
}

// Only a name whose last part is exactly "reboot" acts; "reboot2", "rebootx", a trailing slash and
// "./updater" all return 1 with no request, and a null name returns -1 with a message.
const HandlerCase kHandlerCases[] = {
    {"Reboot", "reboot", 0, {}, true},
    {"RebootOnAPath", "/usr/bin/reboot", 0, {}, true},
    {"Reboot2", "reboot2", 1, {}, false},
    {"Rebootx", "/sbin/rebootx", 1, {}, false},
    {"TrailingSlash", "/sbin/reboot/", 1, {}, false},
    {"Updater", "./updater", 1, {}, false},
    {"Null", nullptr, -1, {"Invalid parameter."}, false},
};

INSTANTIATE_TEST_SUITE_P(Names, RebootHandlerName, testing::ValuesIn(kHandlerCases), CaseName());

// Each failure returns -1 before poweroff runs, and the request count shows how far the handler
// got: none without the device, one when the clock fails, two when the schedule is refused.
TEST_F(RebootTest, NoPowerOffWithoutAPowerOn) {
    struct Case {
        const char *name;
        bool device;
        int clockResult, scheduleResult;
        std::string message;
        size_t requests;
    } const cases[] = {
        {"NoDevice", false, 0, 0, "Failed to get device.", 0},
        {"NoClock", true, -1, 0, "Failed to get current time.", 1},
        {"ScheduleRefused", true, 0, -1, "Failed to set next power-on. please do it manually.", 2},
    };
    Sbin();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting in each round keeps the previous case's answers out of this one.
        BiosSeamReset();
        BiosSeamAnswerWith(KEST_BIOS_REQ_CLOCK, {c.clockResult, ""});
        BiosSeamAnswerWith(KEST_BIOS_REQ_AUTO_POWER_ON, {c.scheduleResult, ""});
        BiosRun run = RunWithBios(
            sb, [] { return UPDTRebootHandler("reboot"); }, c.device);
        EXPECT_EQ(run.rc, -1) << run.result.Describe();
        EXPECT_EQ(Logged(run.result), std::vector<std::string>{c.message});
        EXPECT_EQ(run.requests.size(), c.requests);
        EXPECT_FALSE(sb.Exists(kRecorded));
    }
}

TEST_F(RebootTest, BiosClockLeadIsOneMinuteAndItsSeconds) {
    // Called directly at 10:20:30 the entry is 10:22: one minute of lead plus one for the seconds.
    BiosSeamAnswerWith(KEST_BIOS_REQ_CLOCK, {0, std::string("\x1e\x14\x0a", 3)});  // 10:20:30
    BiosRun run = RunWithBios(sb, [] { return UPDTSchedulePowerOn(); });
    EXPECT_EQ(run.rc, 0) << run.result.Describe();
    ASSERT_EQ(run.requests.size(), 3u);
    EXPECT_EQ(run.requests[1].bytes, RecordBytes(OneEntry(10, 22)));
}

// The time is printed before and after the call so the parent can rebuild the entry for each
// second in between.
TEST_F(RebootTest, WithInitrdTheSystemClockAndTwoMinutes) {
    Initrd();
    BiosRun run = RunWithBios(sb, [] {
        time_t before = time(nullptr);
        int rc = UPDTSchedulePowerOn();
        printf("clock %lld %lld\n", static_cast<long long>(before),
               static_cast<long long>(time(nullptr)));
        return rc;
    });
    EXPECT_EQ(run.rc, 0) << run.result.Describe();
    long long t0 = 0, t1 = 0;
    // sscanf must find both numbers in the sandbox's output, or the check below has no range to
    // test.
    ASSERT_EQ(sscanf(run.result.out.c_str(), "clock %lld %lld", &t0, &t1), 2) << run.result.out;
    // The sandbox's zone is UTC: no clock request, the entry as the system
    // clock had it at some moment of the call.
    ASSERT_EQ(run.requests.size(), 2u) << run.result.Describe();
    std::vector<std::string> expected;
    // A second may pass during the call, so each candidate second's entry is built, with lead 2,
    // and the request must match one of them.
    for (long long t = t0; t <= t1; t++) {
        time_t tt = static_cast<time_t>(t);
        struct tm tm = {};
        gmtime_r(&tt, &tm);
        AutoPowerOnEntry e =
            UPDTPowerOnEntry(static_cast<uint8_t>(tm.tm_hour), static_cast<uint8_t>(tm.tm_min),
                             static_cast<uint8_t>(tm.tm_sec), 2);
        expected.push_back(RecordBytes(OneEntry(e.hour, e.minute)));
    }
    EXPECT_NE(std::find(expected.begin(), expected.end(), run.requests[0].bytes), expected.end());
}

// ---------------------------------------------------------------- the power-off daemon

enum class Daemon { kNoPidFile, kEmptyPidFile, kGone, kEnds, kStays, kSomeoneElse };

// The cases pick which pid file, if any, the call finds, and what runs under that pid.
struct DaemonCase {
    const char *name;
    Daemon daemon;
    std::vector<std::string> messages;  // "Waiting..." lines only counted
    int waits;                          // -1: some, fewer than five
    const char *fate;                   // what became of the process
};

void PrintTo(const DaemonCase &c, std::ostream *os) {
    *os << c.name;
}

class PowerOffDaemon : public RebootTest, public testing::WithParamInterface<DaemonCase> {};

// A process named as given, for the pid file: a child of the caller, or
// (orphaned) of the sandbox's init, which reaps it when it ends.
pid_t StartProcess(const char *name, bool orphan, unsigned lifetime) {
    int p[2];
    if (pipe(p) != 0) {
        return -1;
    }
    pid_t child = fork();
    if (child == 0) {
        // The middle child exits at once and is reaped below, so the grandchild is left to the
        // sandbox's init.
        if (orphan && fork() != 0) {
            _exit(0);
        }
        prctl(PR_SET_NAME, name);
        pid_t self = getpid();
        ssize_t n = write(p[1], &self, sizeof(self));
        (void)n;
        close(p[1]);
        // A lifetime of 0 waits in pause until a signal ends the process; any other value ends it
        // after that many seconds.
        if (lifetime == 0) {
            for (;;) {
                pause();
            }
        }
        sleep(lifetime);
        _exit(0);
    }
    close(p[1]);
    pid_t pid = -1;
    // A short read gives -1, as does a failed pipe, so the caller writes no pid file for it.
    if (read(p[0], &pid, sizeof(pid)) != sizeof(pid)) {
        pid = -1;
    }
    close(p[0]);
    if (orphan) {
        waitpid(child, nullptr, 0);
    }
    return pid;
}

TEST_P(PowerOffDaemon, WaitedForAndKilledOnlyAsItself) {
    const DaemonCase &c = GetParam();
    // Inside the sandbox: write the pid file the case asks for, call UPDTSchedulePowerOn, then
    // report the process's fate on stdout for the parent to check.
    BiosRun run = RunWithBios(sb, [&] {
        pid_t pid = -1;
        FILE *fp = nullptr;
        switch (c.daemon) {
            case Daemon::kNoPidFile:
                break;
            case Daemon::kEmptyPidFile:
                fp = fopen(TolvdPidFile, "w");
                break;
            case Daemon::kGone:
                // The child is already reaped when its pid goes into the file, so nothing answers
                // to it.
                pid = fork();
                if (pid == 0) {
                    _exit(0);
                }
                waitpid(pid, nullptr, 0);
                break;
            case Daemon::kEnds:
                pid = StartProcess(TolvdName, true, 2);
                break;
            case Daemon::kStays:
                pid = StartProcess(TolvdName, false, 0);
                break;
            case Daemon::kSomeoneElse:
                pid = StartProcess("sleeper", false, 0);
                break;
        }
        if (pid > 0) {
            fp = fopen(TolvdPidFile, "w");
            fprintf(fp, "%d\n", static_cast<int>(pid));
        }
        if (fp != nullptr) {
            fclose(fp);
        }
        int rc = UPDTSchedulePowerOn();
        const char *fate = "-";
        if (c.daemon == Daemon::kStays || c.daemon == Daemon::kSomeoneElse) {
            int status = 0;
            // WNOHANG shows whether the process outlived the call; one still alive is killed and
            // reaped so it does not outlast the test, and otherwise the status tells a SIGKILL
            // from a plain end.
            if (waitpid(pid, &status, WNOHANG) == 0) {
                fate = "alive";
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            } else {
                fate = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "killed" : "ended";
            }
        }
        printf("fate %s\n", fate);
        return rc;
    });
    EXPECT_EQ(run.rc, 0) << run.result.Describe();
    EXPECT_NE(run.result.out.find(std::string("fate ") + c.fate + "\n"), std::string::npos)
        << run.result.out;
    std::vector<std::string> waits, others;
    for (const std::string &m : Logged(run.result)) {
        (m.rfind("Waiting for tolvd terminatation --- ", 0) == 0 ? waits : others).push_back(m);
    }
    if (c.waits >= 0) {
        ASSERT_EQ(waits.size(), static_cast<size_t>(c.waits)) << run.result.Describe();
    } else {
        EXPECT_GE(waits.size(), 1u);
        EXPECT_LT(waits.size(), 5u);
    }
    for (size_t i = 0; i < waits.size(); i++) {
        // The waits count down from 5: the first line ends in "5", the next in "4", and so on.
        EXPECT_EQ(waits[i], "Waiting for tolvd terminatation --- " + std::to_string(5 - i));
    }
    if (c.daemon == Daemon::kSomeoneElse) {
        ASSERT_EQ(others.size(), 1u);
        // Only the "pid " start of that message is checked; the rest is not.
        EXPECT_EQ(others[0].rfind("pid ", 0), 0u) << others[0];
    } else {
        EXPECT_EQ(others, c.messages);
    }
}

// A process named TolvdName that stays is waited for five times and then killed; one named
// otherwise gets five waits and one "pid" message and is left alive; one that ends in two seconds
// is seen one to four times.
const DaemonCase kDaemonCases[] = {
    {"NoPidFile", Daemon::kNoPidFile, {}, 0, "-"},
    {"EmptyPidFile", Daemon::kEmptyPidFile, {}, 0, "-"},
    {"AlreadyGone", Daemon::kGone, {}, 0, "-"},
    {"EndsWhileWaitedFor", Daemon::kEnds, {}, -1, "-"},
    {"StaysAndIsKilled", Daemon::kStays, {"Send SIGKILL to Tolvd"}, 5, "killed"},
    {"PidNowOfAnotherProcess", Daemon::kSomeoneElse, {}, 5, "alive"},
};

INSTANTIATE_TEST_SUITE_P(Daemons, PowerOffDaemon, testing::ValuesIn(kDaemonCases), CaseName());

}  // namespace
