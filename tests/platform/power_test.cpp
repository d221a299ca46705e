// The power-on schedule (local times to UTC as of a given moment), the BIOS
// device's requests through the test seam, and the second serial line as a
// pseudo-terminal in the sandbox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bios_run.h"
#include "platform.h"
#include "test_support.h"

namespace {

// Source name the error record must carry when a schedule is refused before reaching the device;
// ScheduleFailures looks for it next to code 0D00.
constexpr const char kSrc[] = "external/external_auto_power_on_hw_set";

// TZ for the time of a test, the old value back afterwards.
class ZoneGuard {
  public:
    explicit ZoneGuard(const char *tz) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        // The old value is copied because setenv may invalidate the pointer getenv returned.
        old_ = had_ ? old : "";
        setenv("TZ", tz, 1);
        // tzset makes local-time conversions read the new TZ before the code under test runs; the
        // destructor repeats it after restoring or removing TZ.
        tzset();
    }
    ~ZoneGuard() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool had_;
    std::string old_;
};

struct Entry {
    // Kept hour first for reading; the record's entries hold minute, hour, weekdays in that order,
    // and Schedule and Entries swap between the two.
    int hour, minute, weekdays;
    bool operator==(const Entry &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Entry &e) {
    char s[32];
    snprintf(s, sizeof(s), "%02d:%02d/0x%02x", e.hour, e.minute, e.weekdays);
    return os << s;
}

// The record is zeroed first, so entries past the given ones are 0, which the tail comparison in
// AsOfTheMoment relies on; enabled defaults to 1.
AutoPowerOnSchedule Schedule(const std::vector<Entry> &entries, int enabled = 1) {
    AutoPowerOnSchedule s = {};
    s.count = static_cast<int32_t>(entries.size());
    s.enabled = enabled;
    for (size_t i = 0; i < entries.size(); i++) {
        s.entry[i] = {static_cast<uint8_t>(entries[i].minute),
                      static_cast<uint8_t>(entries[i].hour),
                      static_cast<uint8_t>(entries[i].weekdays)};
    }
    return s;
}

// Reads back only the first n entries and leaves the rest of the record to the byte comparison.
std::vector<Entry> Entries(const AutoPowerOnSchedule &s, int n) {
    std::vector<Entry> out;
    for (int i = 0; i < n; i++) {
        out.push_back({s.entry[i].hour, s.entry[i].minute, s.entry[i].weekdays});
    }
    return out;
}

// 2024-07-01 and 2024-01-15, 12:00 UTC.
constexpr time_t kSummer = 1719835200;
constexpr time_t kWinter = 1705320000;

struct ZoneCase {
    const char *name;
    const char *tz;
    time_t moment;
    // Expected KESTLocalTimeToUTCOffset result in seconds, UTC minus local: IST-5:30 is 5 h 30 min
    // ahead of UTC, giving -19800.
    long offset;
    std::vector<Entry> local;
    std::vector<Entry> utc;
};

void PrintTo(const ZoneCase &c, std::ostream *os) {
    *os << c.name;
}

// Each case subtracts the offset from the local time and moves the weekday bits with the day:
// 02:10 in IST-5:30 is 20:40 the day before, so 0x01 wraps round to 0x40; 22:30 in EST5 is 03:30
// the day after, so 0x40 wraps to 0x01; 0x41 moves as a whole to 0x03, and 0x7f stays 0x7f. At
// XXX-24:59 the offset is -(86400 + 3540) = -89940, so 12:00 becomes 11:01 the previous day.
const ZoneCase kZoneCases[] = {
    {"HalfHourEastSameDay", "IST-5:30", kSummer, -19800, {{8, 10, 0x01}}, {{2, 40, 0x01}}},
    {"HalfHourEastPreviousDay", "IST-5:30", kSummer, -19800, {{2, 10, 0x01}}, {{20, 40, 0x40}}},
    {"WestNextDay", "EST5", kWinter, 18000, {{22, 30, 0x40}}, {{3, 30, 0x01}}},
    {"EveryDayStaysEveryDay", "EST5", kWinter, 18000, {{22, 30, 0x7f}}, {{3, 30, 0x7f}}},
    {"DaylightTimeInEffect",
     "CET-1CEST,M3.5.0,M10.5.0/3",
     kSummer,
     -7200,
     {{14, 0, 0x01}},
     {{12, 0, 0x01}}},
    {"StandardTimeOfTheSameZone",
     "CET-1CEST,M3.5.0,M10.5.0/3",
     kWinter,
     -3600,
     {{14, 0, 0x01}},
     {{13, 0, 0x01}}},
    {"MinuteCarryIntoTheNextDay", "NST3:30", kWinter, 12600, {{23, 45, 0x40}}, {{3, 15, 0x01}}},
    {"MinuteBorrowIntoThePreviousDay",
     "NPT-5:45",
     kWinter,
     -20700,
     {{0, 30, 0x01}},
     {{18, 45, 0x40}}},
    {"SeveralDaysRotateTogether",
     "EST5",
     kWinter,
     18000,
     {{20, 0, 0x41}, {19, 0, 0x41}},
     {{1, 0, 0x03}, {0, 0, 0x03}}},
    {"Bit7IsDropped", "UTC0", kWinter, 0, {{5, 6, 0xff}}, {{5, 6, 0x7f}}},
    {"OffsetOfAlmostADay", "XXX-24:59", kWinter, -89940, {{12, 0, 0x01}}, {{11, 1, 0x40}}},
};

class ScheduleToUtc : public testing::TestWithParam<ZoneCase> {};

TEST_P(ScheduleToUtc, AsOfTheMoment) {
    const ZoneCase &c = GetParam();
    ZoneGuard zone(c.tz);
    EXPECT_EQ(KESTLocalTimeToUTCOffset(c.moment), c.offset);
    // enabled is set to 7 so the result shows the field copied as given.
    AutoPowerOnSchedule local = Schedule(c.local, 7);
    // What the caller left behind the entries in use is not carried over.
    local.entry[c.local.size()] = {1, 2, 3};
    local.entry[99] = {4, 5, 6};
    AutoPowerOnSchedule utc;
    // Filling the output with 0xee shows that every byte of it gets written, not only the entries
    // in use.
    memset(&utc, 0xee, sizeof(utc));
    ASSERT_EQ(KESTAutoPowerOnScheduleToUTC(&local, c.moment, &utc), 0);
    EXPECT_EQ(utc.count, local.count);
    EXPECT_EQ(utc.enabled, 7);
    EXPECT_EQ(Entries(utc, static_cast<int>(c.utc.size())), c.utc);
    AutoPowerOnSchedule rest = {};
    // Past the 8-byte head and 3 bytes per used entry the output must equal a zeroed record: the
    // junk at entry[count] and entry[99] and the 0xee fill must all be gone.
    EXPECT_EQ(RecordBytes(utc).substr(8 + 3 * c.utc.size()),
              RecordBytes(rest).substr(8 + 3 * c.utc.size()));
}

INSTANTIATE_TEST_SUITE_P(Zones, ScheduleToUtc, testing::ValuesIn(kZoneCases), CaseName());

TEST(ScheduleToUtcRefused, WhatDoesNotFitTheRecordOrTheDays) {
    ZoneGuard zone("UTC0");
    AutoPowerOnSchedule out = {};
    AutoPowerOnSchedule tooMany = Schedule({});
    // A count of 101 is refused, as is a null input or output record.
    tooMany.count = 101;
    EXPECT_EQ(KESTAutoPowerOnScheduleToUTC(&tooMany, kWinter, &out), -1);
    EXPECT_EQ(KESTAutoPowerOnScheduleToUTC(nullptr, kWinter, &out), -1);
    EXPECT_EQ(KESTAutoPowerOnScheduleToUTC(&tooMany, kWinter, nullptr), -1);
    for (const Entry &bad : {Entry{24, 0, 1}, Entry{0, 60, 1}, Entry{255, 255, 1}}) {
        AutoPowerOnSchedule s = Schedule({{1, 1, 1}, bad});
        EXPECT_EQ(KESTAutoPowerOnScheduleToUTC(&s, kWinter, &out), -1) << bad;
        s.count = 1;  // the entry is not in use
        EXPECT_EQ(KESTAutoPowerOnScheduleToUTC(&s, kWinter, &out), 0) << bad;
    }
    AutoPowerOnSchedule none = Schedule({});
    // A negative count is not refused: no entry is converted and the count is copied as -3.
    none.count = -3;
    EXPECT_EQ(KESTAutoPowerOnScheduleToUTC(&none, kWinter, &out), 0);
    EXPECT_EQ(out.count, -3);

    // An offset of a day or more would move a time two days.
    ZoneGuard east("XXX-24:59");
    AutoPowerOnSchedule midnight = Schedule({{0, 0, 1}});
    // 00:00 minus 24 h 59 min lands two days back, so the call fails; 23:59 in the western zone
    // would likewise reach the day after next.
    EXPECT_EQ(KESTAutoPowerOnScheduleToUTC(&midnight, kWinter, &out), -1);
    // Both guards live to the end of the test; west is destroyed first and puts the eastern TZ
    // back, then east restores UTC0.
    ZoneGuard west("XXX24:59");
    AutoPowerOnSchedule late = Schedule({{23, 59, 1}});
    EXPECT_EQ(KESTAutoPowerOnScheduleToUTC(&late, kWinter, &out), -1);
}

// ---------------------------------------------------------------- the serial line

// What the runs wrote to the line up to the mark the case wrote after them.
constexpr char kMark = '\xff';

// Each poll waits up to 30 s; the result is what came before the first mark, tagged "<no mark>" on
// a timeout, "<read failed>" on EOF or error, and "<after the mark>" if more bytes arrived with
// it.
std::string SerialUpToMark(int master) {
    std::string s;
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) {
            return s + "<no mark>";
        }
        char buf[256];
        ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0) {
            return s + "<read failed>";
        }
        s.append(buf, static_cast<size_t>(n));
        size_t at = s.find(kMark);
        if (at != std::string::npos) {
            return s.substr(0, at) + (at + 1 == s.size() ? "" : "<after the mark>");
        }
    }
}

void WriteMark() {
    // O_NOCTTY keeps the sandboxed process from taking the line as controlling terminal; the mark
    // follows the runs, so everything before it on the master came from them.
    int fd = open(KestUart2Device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = write(fd, &kMark, 1);
        (void)n;
        close(fd);
    }
}

class PowerDevices : public testing::Test {
  protected:
    void SetUp() override { BiosSeamReset(); }
    void Uart2Model() { sb.Write("/etc.defaults/kestinfo.conf", "supportuart2=yes\n"); }

    Sandbox sb;
};

TEST(SerialPortSetup, NineThousandSixHundredEightNoneOneRaw) {
    // A negative descriptor gives -1 before any terminal settings are touched.
    EXPECT_EQ(SerialPortSetup(-1), -1);
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before = {};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // The slave is first set far from raw 9600 8N1 (38400, two stop bits, hardware flow control,
    // canonical echoing input, VMIN 3) so each check below shows a change made by the setup.
    before.c_cflag |= CSTOPB | CRTSCTS | HUPCL;
    before.c_cflag &= ~CLOCAL;
    before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    before.c_iflag = ICRNL | IXON;
    before.c_oflag = OPOST | ONLCR;
    before.c_cc[VMIN] = 3;
    cfsetspeed(&before, B38400);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);

    EXPECT_EQ(SerialPortSetup(slave), 0);
    struct termios after = {};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (CSTOPB | PARENB | CRTSCTS), 0u);
    EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL | HUPCL),
              static_cast<tcflag_t>(CREAD | CLOCAL | HUPCL));
    // Only the local modes are cleared whole; input and output flags and VMIN keep their earlier
    // values, and HUPCL, set beforehand, is still set.
    EXPECT_EQ(after.c_lflag, 0u);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cc[VMIN], 3);
    close(master);
    close(slave);

    // A descriptor that is no terminal: nothing to set, and no failure.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(SerialPortSetup(p[1]), 0);
    close(p[0]);
    close(p[1]);
}

TEST_F(PowerDevices, CodesGoOutAsTheirBytesAlone) {
    Uart2Model();
    int master = sb.SerialLine();
    struct termios tio = {};
    ASSERT_EQ(tcgetattr(master, &tio), 0);
    // The settings are spoilt first; a pseudo-terminal's master reports the line's settings, so
    // the checks at the end show what the sends configured.
    tio.c_cflag |= CSTOPB | CRTSCTS;
    tio.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(master, TCSANOW, &tio), 0);

    struct Sent {
        int cmd;
        std::string bytes;
    };
    // 0x0700, 0x5208 and -1 each send a single NUL byte; the three LA codes are the only ones sent
    // as more than one byte.
    const std::vector<Sent> sent = {
        {0x4002, "4"},   {0x4003, "5"},       {0x5100, "B"},       {0x5101, "@"},   {0x5102, "A"},
        {0x5200, "8"},   {0x5201, ":"},       {0x5202, ";"},       {0x5203, "7"},   {0x5204, "9"},
        {0x5205, "LA1"}, {0x5206, "LA2"},     {0x5207, "LA3"},     {0x5301, "3"},   {0x5302, "2"},
        {0x5400, "1"},   {0x5500, "q"},       {0x5600, "p"},       {0x5700, "s"},   {0x5701, "r"},
        {0x5800, "u"},   {0x5801, "t"},       {0x0800, "8"},       {0x1000, "8"},   {0x0912, ";"},
        {0x1100, ";"},   {0x0700, {"\0", 1}}, {0x5208, {"\0", 1}}, {-1, {"\0", 1}},
    };
    std::string expected;
    for (const Sent &s : sent) {
        expected += s.bytes;
    }
    SandboxResult r = sb.RunFn([&] {
        int failed = 0;
        for (const Sent &s : sent) {
            // len and data do not go over the line.
            failed += KESTUart2CommandSend(s.cmd, 4, "data") != 0;
        }
        WriteMark();
        // Opened without taking the line as controlling terminal.
        int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
        printf("controlling terminal: %s\n", tty >= 0 ? "yes" : "no");
        return failed;
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(r.out, "controlling terminal: no\n");
    EXPECT_EQ(SerialUpToMark(master), expected);
    // A successful send logs nothing.
    EXPECT_TRUE(r.syslog.empty()) << r.Describe();

    struct termios after = {};
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(after.c_cflag & (CSIZE | CSTOPB | PARENB | CRTSCTS | CREAD | CLOCAL),
              static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(after.c_lflag, 0u);
}

TEST_F(PowerDevices, NothingSentForANegativeLength) {
    int master = sb.SerialLine();
    // The same calls run on a model with the serial line and, with the defaults file removed, on
    // one using the BIOS device; neither may send a byte or a request.
    for (bool uart2 : {true, false}) {
        SCOPED_TRACE(uart2 ? "serial line" : "BIOS device");
        if (uart2) {
            Uart2Model();
        } else {
            sb.Remove("/etc.defaults/kestinfo.conf");
        }
        BiosRun run = RunWithBios(sb, [] {
            // A negative length with data returns 0 yet sends nothing, while NULL data fails with
            // -1 for a negative and a positive length alike.
            int rc = KESTUart2CommandSend(0x5700, -1, "x") == 0 ? 0 : 1;
            rc |= KESTUart2CommandSend(0x5700, -1, nullptr) == -1 ? 0 : 2;
            rc |= KESTUart2CommandSend(0x5700, 1, nullptr) == -1 ? 0 : 4;
            WriteMark();
            return rc;
        });
        EXPECT_EQ(run.rc, 0) << run.result.Describe();
        EXPECT_TRUE(run.requests.empty());
        EXPECT_EQ(SerialUpToMark(master), "");
    }
}

TEST_F(PowerDevices, SerialLineFailuresAreLogged) {
    Uart2Model();
    // No SerialLine here, so opening the device fails with ENOENT; negating the result turns -1
    // into exit code 1, and one LOG_ERR message carries the errno text.
    SandboxResult missing = sb.RunFn([] { return -KESTUart2CommandSend(0x5700, 0, nullptr); });
    EXPECT_EQ(missing.ExitCode(), 1) << missing.Describe();
    EXPECT_EQ(missing.Messages(),
              std::vector<std::string>{"open uart2 error, error=(2)No such file or directory"});
    ASSERT_EQ(missing.syslog.size(), 1u);
    EXPECT_EQ(missing.syslog[0].priority, LOG_USER | LOG_ERR);

    // A line that takes no bytes.
    SandboxResult full = sb.RunFn([] {
        // /dev/full accepts the open but fails every write, so the logged failure comes from the
        // write step.
        symlink("/dev/full", KestUart2Device);
        return -KESTUart2CommandSend(0x5205, 0, nullptr);
    });
    EXPECT_EQ(full.ExitCode(), 1) << full.Describe();
    ASSERT_EQ(full.syslog.size(), 1u) << full.Describe();
    EXPECT_EQ(full.syslog[0].message.rfind("write to uart2 error, error=(", 0), 0u)
        << full.Describe();
}

TEST_F(PowerDevices, CommandRecordsOfTheBiosDevice) {
    struct Case {
        const char *name;
        int cmd;
        int len;
        std::string data;  // "" with len 0: NULL
        std::string copied;
    };
    const std::string longText(300, 'z');
    // len is stored as given even when data is cut (200 with 127 bytes copied); copying stops at a
    // NUL, at len or at 127 bytes, whichever comes first.
    const std::vector<Case> cases = {
        {"NoData", 0x5701, 0, "", ""},
        {"CutToLength", 0x5205, 3, "LA1xyz", "LA1"},
        {"StopsAtNul", 0x4002, 5, std::string("ab\0cd", 5), "ab"},
        {"AtMost127Bytes", 0x4003, 200, longText, longText.substr(0, 127)},
        {"NegativeCodeSignExtended", -2, 1, "q", "q"},
    };
    BiosRun run = RunWithBios(sb, [&] {
        int failed = 0;
        for (const Case &c : cases) {
            // An empty case string stands for NULL data, which with len 0 is accepted.
            failed += KESTUart2CommandSend(c.cmd, c.len, c.data.empty() ? nullptr : c.data.data());
        }
        return failed;
    });
    EXPECT_EQ(run.rc, 0) << run.result.Describe();
    ASSERT_EQ(run.requests.size(), cases.size()) << run.result.Describe();
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        BiosCommand rec = {};
        rec.cmd = cases[i].cmd;
        rec.len = cases[i].len;
        memcpy(rec.data, cases[i].copied.data(), cases[i].copied.size());
        EXPECT_EQ(run.requests[i].request, 0xc0904b01ul);
        EXPECT_EQ(run.requests[i].device, KestBiosDevice);
        EXPECT_EQ(run.requests[i].bytes, RecordBytes(rec));
    }
    // The code field is 8 bytes wide: -2 is sign-extended to fe followed by seven ff bytes, in
    // little-endian order.
    EXPECT_EQ(run.requests[4].bytes.substr(0, 8), std::string(8, '\xff').replace(0, 1, "\xfe"));
    // Even with 300 bytes offered, byte 143 of the record stays 0.
    EXPECT_EQ(run.requests[3].bytes[143], '\0');

    // A device answer of -1 to the command makes the call return -1 after its one request.
    BiosSeamAnswerWith(KEST_BIOS_REQ_COMMAND, {-1, ""});
    BiosRun refused = RunWithBios(sb, [] { return KESTUart2CommandSend(0x5700, 0, nullptr); });
    EXPECT_EQ(refused.rc, -1);
    EXPECT_EQ(refused.requests.size(), 1u);
    // Without the device no request is made and, unlike the serial line's open failure, nothing
    // goes to syslog.
    BiosRun noDevice = RunWithBios(
        sb, [] { return KESTUart2CommandSend(0x5700, 0, nullptr); }, false);
    EXPECT_EQ(noDevice.rc, -1);
    EXPECT_TRUE(noDevice.requests.empty());
    EXPECT_TRUE(noDevice.result.syslog.empty()) << noDevice.result.Describe();
}

// ---------------------------------------------------------------- storing a schedule

TEST_F(PowerDevices, DisabledScheduleGoesAsTheCallerGaveIt) {
    // The device writes into its record: the caller's stays as it was.
    BiosSeamAnswerWith(KEST_BIOS_REQ_AUTO_POWER_ON, {0, std::string(308, '\xaa')});
    // The schedule is disabled, left in local time and has junk in entry[50]: the first request
    // must carry these bytes unchanged, with no UTC conversion or zeroing, and the second is
    // command 0x5701.
    AutoPowerOnSchedule caller = Schedule({{8, 10, 0x01}, {2, 10, 0x01}}, 0);
    caller.entry[50] = {7, 7, 7};
    BiosRun run = RunWithBios(sb, [&] {
        setenv("TZ", "IST-5:30", 1);
        // The call gets a copy so the comparison shows whether the device's 0xaa answer reached
        // the record passed in.
        AutoPowerOnSchedule copy = caller;
        int rc = KESTExternalAutoPowerOnHWSet(&copy);
        printf("caller's record %s\n",
               memcmp(&copy, &caller, sizeof(copy)) == 0 ? "unchanged" : "written");
        return rc;
    });
    EXPECT_EQ(run.rc, 0) << run.result.Describe();
    EXPECT_NE(run.result.out.find("caller's record unchanged"), std::string::npos);
    ASSERT_EQ(run.requests.size(), 2u) << run.result.Describe();
    EXPECT_EQ(run.requests[0].request, 0xc1344b13ul);
    EXPECT_EQ(run.requests[0].device, KestBiosDevice);
    EXPECT_EQ(run.requests[0].bytes, RecordBytes(caller));
    BiosCommand off = {};
    off.cmd = 0x5701;
    EXPECT_EQ(run.requests[1].request, 0xc0904b01ul);
    EXPECT_EQ(run.requests[1].bytes, RecordBytes(off));
}

TEST_F(PowerDevices, EnabledScheduleGoesInUtcAndIsSwitchedOn) {
    AutoPowerOnSchedule caller = Schedule({{8, 10, 0x01}});
    // Entries past count hold hour 99 and 0xff days; they are neither checked nor sent, so the
    // request matches a schedule of 02:40 alone.
    for (int i = 1; i < 100; i++) {
        caller.entry[i] = {static_cast<uint8_t>(i), 99, 0xff};
    }
    BiosRun run = RunWithBios(sb, [&] {
        setenv("TZ", "IST-5:30", 1);
        return KESTExternalAutoPowerOnHWSet(&caller);
    });
    EXPECT_EQ(run.rc, 0) << run.result.Describe();
    ASSERT_EQ(run.requests.size(), 2u) << run.result.Describe();
    EXPECT_EQ(run.requests[0].request, 0xc1344b13ul);
    // 08:10 in IST-5:30 is 02:40 UTC on the same day, so the bit 0x01 stays.
    EXPECT_EQ(run.requests[0].bytes, RecordBytes(Schedule({{2, 40, 0x01}})));
    BiosCommand on = {};
    on.cmd = 0x5700;
    EXPECT_EQ(run.requests[1].bytes, RecordBytes(on));

    // On a model with uart2 the switch goes over the serial line.
    Uart2Model();
    int master = sb.SerialLine();
    BiosRun serial = RunWithBios(sb, [&] {
        int rc = KESTExternalAutoPowerOnHWSet(&caller);
        WriteMark();
        return rc;
    });
    EXPECT_EQ(serial.rc, 0) << serial.result.Describe();
    // Only the schedule goes to the BIOS device; 0x5700 leaves as "s" on the serial line.
    EXPECT_EQ(serial.requests.size(), 1u);
    EXPECT_EQ(SerialUpToMark(master), "s");
}

TEST_F(PowerDevices, ScheduleFailures) {
    struct Case {
        const char *name;
        bool device;
        int scheduleResult;
        int commandResult;
        AutoPowerOnSchedule schedule;
        size_t requests;
        bool recorded;  // 0x0d00 of the schedule's source
    };
    AutoPowerOnSchedule tooMany = Schedule({});
    tooMany.count = 101;
    // badHour is disabled yet still refused: entries are checked whether or not the schedule is
    // enabled.
    AutoPowerOnSchedule badHour = Schedule({{24, 0, 1}}, 0);
    AutoPowerOnSchedule badMinute = Schedule({{0, 60, 1}});
    // Request counts show where each run stopped: none without the device or on a bad record, one
    // when the schedule is refused so no switch follows, two when the switch is refused.
    const Case cases[] = {
        {"NoDevice", false, 0, 0, Schedule({{1, 0, 1}}), 0, false},
        {"ScheduleRefusedByTheDevice", true, -1, 0, Schedule({{1, 0, 1}}), 1, false},
        {"SwitchRefusedByTheDevice", true, 0, -1, Schedule({{1, 0, 1}}), 2, false},
        {"MoreThanAHundredEntries", true, 0, 0, tooMany, 0, true},
        {"HourAbove23", true, 0, 0, badHour, 0, true},
        {"MinuteAbove59", true, 0, 0, badMinute, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BiosSeamReset();
        BiosSeamAnswerWith(KEST_BIOS_REQ_AUTO_POWER_ON, {c.scheduleResult, ""});
        BiosSeamAnswerWith(KEST_BIOS_REQ_COMMAND, {c.commandResult, ""});
        BiosRun run = RunWithBios(
            sb,
            [&] {
                // The record is preset to 0x4242 so a 0D00 afterwards can only come from this
                // call.
                VLIBCErrSet(0x4242, "before", 1);
                int rc = KESTExternalAutoPowerOnHWSet(&c.schedule);
                printf("record %04X %s\n", VLIBCErrGet(), VLIBCErrGetFile());
                return rc;
            },
            c.device);
        EXPECT_EQ(run.rc, -1) << run.result.Describe();
        EXPECT_EQ(run.requests.size(), c.requests) << run.result.Describe();
        // Other failures leave the record to what failed inside (the key
        // reader of the model's defaults, say).
        std::string record = std::string("record 0D00 ") + kSrc + "\n";
        EXPECT_EQ(run.result.out.find(record) != std::string::npos, c.recorded) << run.result.out;
    }

    // NULL input fails before any request and sets the same record as a bad schedule.
    BiosRun null = RunWithBios(sb, [] {
        int rc = KESTExternalAutoPowerOnHWSet(nullptr);
        printf("record %04X %s\n", VLIBCErrGet(), VLIBCErrGetFile());
        return rc;
    });
    EXPECT_EQ(null.rc, -1);
    EXPECT_TRUE(null.requests.empty());
    EXPECT_NE(null.result.out.find(std::string("record 0D00 ") + kSrc + "\n"), std::string::npos);
}

}  // namespace
