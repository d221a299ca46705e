// The disk health log collector, run for real in the appliance sandbox against
// a prepared machine: disks under /sys/block, logs under /var/log/healthtest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>

#include "../seams/syscall_seam.h"
#include "kestcore.h"
#include "machine.h"
#include "test_support.h"

namespace {

constexpr const char kProgram[] = "/usr/kest/bin/hdlogpack";
constexpr const char kSendTime[] = "/var/log/.dhm_udc_send_time";
constexpr const char kUpdateFailed[] = "hdlogpack:60 Failed to update /var/log/.dhm_udc_send_time";

struct Entry {
    std::string log;  // Base64 as printed
    std::string serial;
};

// The array exactly as the compact writer prints it: objects with "log" before
// "serial", nothing between the tokens, a newline at the end.
std::vector<Entry> Objects(const std::string &out) {
    std::vector<Entry> v;
    size_t p = 0;
    auto expect = [&](std::string_view s) {
        if (out.compare(p, s.size(), s) != 0) {
            throw std::runtime_error("output differs at " + std::to_string(p) + " (expected \"" +
                                     std::string(s) + "\"): " + out.substr(0, 200));
        }
        p += s.size();
    };
    auto text = [&] {
        size_t q = out.find_first_of("\"\\", p);
        if (q == std::string::npos) {
            throw std::runtime_error("unterminated string");
        }
        std::string s = out.substr(p, q - p);
        p = q;
        return s;
    };
    expect("[");
    while (out.compare(p, 1, "]") != 0) {
        if (!v.empty()) {
            expect(",");
        }
        Entry e;
        expect("{\"log\":\"");
        e.log = text();
        expect("\",\"serial\":\"");
        e.serial = text();
        expect("\"}");
        v.push_back(std::move(e));
    }
    expect("]\n");
    if (p != out.size()) {
        throw std::runtime_error("text after the array");
    }
    return v;
}

// Strict Base64 (padded, no line breaks).
std::optional<std::string> Decode(const std::string &b64) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (b64.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(b64.size() / 4 * 3);
    for (size_t i = 0; i < b64.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (size_t j = 0; j < 4; j++) {
            char c = b64[i + j];
            size_t k = kAlphabet.find(c);
            bool last = i + 4 == b64.size();
            if (c == '=' && last && j >= 2 && (j == 3 || b64[i + 3] == '=')) {
                pad++;
                k = 0;
            } else if (k == std::string_view::npos || pad > 0) {
                return std::nullopt;
            }
            v = v << 6 | static_cast<unsigned>(k);
        }
        out.push_back(static_cast<char>(v >> 16));
        if (pad < 2) {
            out.push_back(static_cast<char>(v >> 8));
        }
        if (pad < 1) {
            out.push_back(static_cast<char>(v));
        }
    }
    return out;
}

time_t Utc(int year, int mon, int day, int hour, int min, int sec) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return timegm(&tm);
}

// The build output, laid out as installed.
void BindCollector(Sandbox &box) {
    box.Bind(TOVA_HDLOGPACK_BIN, kProgram);
    box.Bind(TOVA_STANDIN_LIB_DIR, "/usr/kest/lib");
}

// The collector and one disk, "S1", with this log.
void OneDisk(Sandbox &box, std::string_view log) {
    BindCollector(box);
    AddDisk(box, "sda", "S1\n");
    box.Write(LogPath("S1"), log);
}

// A run with these NAME=VALUE words added to its environment.
SandboxResult RunWith(Sandbox &box, std::vector<std::string> env) {
    env.insert(env.begin(), "/usr/bin/env");
    env.push_back(kProgram);
    return box.Run(env);
}

class Hdlogpack : public testing::Test {
  protected:
    Hdlogpack() { BindCollector(sb); }

    void Disk(const std::string &dev, const std::string &serial, Attach at = Attach::Internal) {
        AddDisk(sb, dev, serial + "\n", at);
    }
    void Log(const std::string &serial, std::string_view data) { sb.Write(LogPath(serial), data); }

    SandboxResult Collect() { return sb.Run({kProgram}); }

    // A run whose clock shows `now`, in the time zone tz (POSIX form) if given.
    SandboxResult CollectAt(time_t now, const std::string &tz = "") {
        const char *asan = getenv("ASAN_OPTIONS");
        std::vector<std::string> env = {
            "LD_PRELOAD=/usr/kest/lib/libfixedclock.so",
            "FIXED_CLOCK_NOW=" + std::to_string(now),
            // The preloaded clock comes before the sanitizer's runtime.
            "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                ":verify_asan_link_order=0",
        };
        if (!tz.empty()) {
            env.push_back("TZ=" + tz);
        }
        return CollectWith(env);
    }

    SandboxResult CollectWith(const std::vector<std::string> &env) { return RunWith(sb, env); }

    // Every system-log line is the collector's own, at LOG_ERR.
    std::vector<std::string> Messages(const SandboxResult &r) {
        for (const auto &rec : r.syslog) {
            EXPECT_EQ(rec.priority, LOG_USER | LOG_ERR) << rec.raw;
            EXPECT_EQ(rec.tag, "hdlogpack") << rec.raw;
        }
        return r.Messages();
    }

    // A collection that printed exactly this text and logged nothing.
    void ExpectCollected(const SandboxResult &r, const std::string &out) {
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(Messages(r), std::vector<std::string>{});
    }

    // Decodes the printed logs and compares them with the files of the disks
    // given, in that order.
    void ExpectLogs(const SandboxResult &r, const std::vector<std::string> &serials) {
        std::vector<Entry> got = Objects(r.out);
        ASSERT_EQ(got.size(), serials.size()) << r.out.substr(0, 400);
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].serial, serials[i]);
            std::optional<std::string> data = Decode(got[i].log);
            ASSERT_TRUE(data.has_value()) << "not Base64: " << got[i].log.substr(0, 100);
            EXPECT_TRUE(*data == sb.Read(LogPath(serials[i])))
                << serials[i] << ": " << data->size() << " bytes decoded";
        }
    }

    Sandbox sb;
};

TEST_F(Hdlogpack, CollectsTheDisksLogsInEnumerationOrderAndStoresTheTime) {
    // Internal disks by name (shorter first), then the expansion unit's; the
    // USB disk is not selected.
    Disk("sdaa", "Z-INT-2");
    Disk("sdb", "Z-INT-1");
    Disk("sda", "Y-EUNIT", Attach::ExpansionUnit);
    Disk("sdc", "USB-1", Attach::Usb);
    Log("Z-INT-2", LogBytes(1000, 1));
    Log("Z-INT-1", LogBytes(4097, 2));
    Log("Y-EUNIT", LogBytes(65536, 3));
    Log("USB-1", "usb");
    time_t before = time(nullptr);
    SandboxResult r = Collect();
    time_t after = time(nullptr);
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
    ExpectLogs(r, {"Z-INT-1", "Z-INT-2", "Y-EUNIT"});
    EXPECT_EQ(Messages(r), std::vector<std::string>{});
    EXPECT_EQ(r.err, "");

    std::string stored = sb.Read(kSendTime);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.find_first_not_of("0123456789"), std::string::npos)
        << "decimal seconds without a newline: \"" << stored << "\"";
    long t = atol(stored.c_str());
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

// The exact text, on serials that the writer must escape and logs with every
// kind of byte.
TEST_F(Hdlogpack, PrintsTheCompactWritersTextByteForByte) {
    Disk("sda", "Q\"UO\\TE");
    Disk("sdb", "\xc3\x89-2");
    Disk("sdc", "C\x01TL");
    Disk("sdd", "TAB\tX");
    Disk("sde", "NOLOG");
    using namespace std::literals;
    Log("Q\"UO\\TE", "abc");
    Log("\xc3\x89-2", "\x00\xff\x10\x80z"sv);
    Log("C\x01TL", "xz\x00\x00log\n\r\x01"sv);
    Log("TAB\tX", "health");
    SandboxResult r = Collect();
    ExpectCollected(r,
                    "[{\"log\":\"YWJj\",\"serial\":\"Q\\\"UO\\\\TE\"},"
                    "{\"log\":\"AP8QgHo=\",\"serial\":\"\\u00c9-2\"},"
                    "{\"log\":\"eHoAAGxvZwoNAQ==\",\"serial\":\"C\\u0001TL\"},"
                    "{\"log\":\"aGVhbHRo\",\"serial\":\"TAB\\tX\"}]\n");
    EXPECT_EQ(r.err, "");
}

// Base64 of a log as the appliance's encoder gives it.
std::string Base64(std::string_view data) {
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    if (VLIBCBase64SzEncodeFull(data.data(), static_cast<int>(data.size()), text.data(),
                                static_cast<long>(text.size()), 0) == 0) {
        throw std::runtime_error("the encoder failed");
    }
    text.pop_back();
    return text;
}

// The collector prints its array one element at a time; the bytes are those
// of the compact writer's text of the whole array, for every kind of array.
TEST(HdlogpackOutput, IsTheWholeArrayWritersText) {
    using namespace std::literals;
    struct DiskLog {
        std::string serial;
        std::string log;
    };
    struct Case {
        const char *what;
        std::vector<DiskLog> disks;
    } const cases[] = {
        {"empty", {}},
        {"one element", {{"S1", "abc"}}},
        {"several, larger ones between smaller ones",
         {{"A1", LogBytes(300000, 1)},
          {"B2", ""},
          {"C3", LogBytes(5, 2)},
          {"D4", LogBytes((1u << 20) + 2, 3)},
          {"E5", "x"}}},
        {"quotes and backslashes",
         {{"Q\"UO\\TE", "q"}, {"\"", "qq"}, {"\\", "qqq"}, {"END\\\"", "qqqq"}}},
        {"control characters",
         {{"C\x01TL", "c"},
          {"TAB\tX", "t"},
          {"B\bF\fV\vE\x1b", "b"},
          {"D\x7f"
           "EL",
           "d"}}},
        {"non-ASCII serials",
         {{"\xc3\x89-2", "e"}, {"\xe6\xbc\xa2\xe5\xad\x97", "k"}, {"\xf0\x9f\x98\x80", "s"}}},
        {"logs with NUL and high bytes",
         {{"N1", "\x00"s},
          {"N2", "\xff\xfe\x00\x80"s},
          {"N3", "xz\x00\x00log\n\r\x01"s},
          {"N4", LogBytes(65537, 4)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        BindCollector(box);
        box.Mkdir("/sys/block");
        std::string fields;
        auto field = [&fields](std::string_view f) {
            fields += std::to_string(f.size()) + "\n";
            fields += f;
        };
        for (size_t i = 0; i < c.disks.size(); i++) {
            const DiskLog &d = c.disks[i];
            AddDisk(box, "sd" + std::string(1, static_cast<char>('a' + i)), d.serial + "\n");
            box.Write(LogPath(d.serial), d.log);
            field(Base64(d.log));
            field(d.serial);
        }
        TestDir dir;
        std::string whole;
        int st = SandboxHostRun({TOVA_WHOLE_ARRAY_WRITER, dir.Write("elements", fields)}, &whole);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << whole;

        SandboxResult r = box.Run({kProgram});
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe().substr(0, 2000);
        EXPECT_TRUE(r.out == whole) << r.out.size() << " bytes printed, the whole array's text "
                                    << whole.size() << ": " << r.out.substr(0, 300) << "\n"
                                    << whole.substr(0, 300);
        EXPECT_EQ(r.syslog.size(), 0u);
    }
}

// What a run of the collector used.
struct Usage {
    int exitCode = -1;
    long peakKiB = 0;
    long faults = 0;  // minor page faults
};

// A run with these NAME=VALUE words added to its environment, its output
// thrown away.
Usage Measure(Sandbox &box, const std::vector<std::string> &env) {
    SandboxResult r = box.RunFn([&env] {
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            for (const std::string &e : env) {
                putenv(const_cast<char *>(e.c_str()));
            }
            execl(kProgram, kProgram, static_cast<char *>(nullptr));
            _exit(127);
        }
        int st = 0;
        struct rusage ru = {};
        if (pid < 0 || wait4(pid, &st, 0, &ru) != pid || !WIFEXITED(st)) {
            return 1;
        }
        printf("%d %ld %ld\n", WEXITSTATUS(st), ru.ru_maxrss, ru.ru_minflt);
        return 0;
    });
    Usage u;
    EXPECT_EQ(sscanf(r.out.c_str(), "%d %ld %ld", &u.exitCode, &u.peakKiB, &u.faults), 3)
        << r.Describe();
    return u;
}

// The measured runs: this many disks with logs of this many bytes each.
constexpr size_t kMeasuredDisks = 12;
constexpr size_t kMeasuredLog = 4u << 20;

// What a collection used, and a run right after it, which the stored time
// gates: the same program holding no logs.
struct Measured {
    Usage collected;
    Usage gated;
};

Measured MeasureCollection(const std::vector<std::string> &env = {}) {
    Sandbox box;
    BindCollector(box);
    for (size_t i = 0; i < kMeasuredDisks; i++) {
        std::string serial = "MEM" + std::to_string(i);
        AddDisk(box, "sd" + std::string(1, static_cast<char>('a' + i)), serial + "\n");
        box.Write(LogPath(serial), LogBytes(kMeasuredLog, static_cast<unsigned>(i)));
    }
    Measured m = {Measure(box, env), Measure(box, env)};
    EXPECT_EQ(m.collected.exitCode, 0);
    EXPECT_EQ(m.gated.exitCode, 255);
    return m;
}

// Only one element's text at a time is held beside the array: the whole
// array's text and the writer's copy of it would hold every log twice more.
TEST(HdlogpackOutput, HoldsOneElementsTextBesideTheArray) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers keep freed memory in quarantine";
#endif
    Measured m = MeasureCollection();
    double logsKiB = kMeasuredDisks * kMeasuredLog / 1024.0;
    // The array's texts are 4/3 of the logs; the whole array's text and its
    // copy came to 4 times the logs.
    EXPECT_LT((m.collected.peakKiB - m.gated.peakKiB) / logsKiB, 2.5)
        << m.collected.peakKiB << " KiB at the peak, " << m.gated.peakKiB << " KiB for no logs";
}

// The heap tuning is taken whole or not at all: a C library that refuses the
// mmap threshold but takes the trim threshold maps and unmaps every large
// block afresh, and the block faulted in ahead is then never the one used.
TEST(HdlogpackOutput, PagesAreFaultedInOnceWhateverTheCLibraryTakes) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' allocator takes no tuning";
#endif
    constexpr char kRefusal[] = "LD_PRELOAD=/usr/kest/lib/libmalloptrefusal.so";
    struct Case {
        const char *what;
        std::vector<std::string> env;
    } const cases[] = {
        {"taken", {}},
        {"refused above the documented limit", {kRefusal, "MALLOPT_MMAP_THRESHOLD_MAX=33554432"}},
        {"refused", {kRefusal}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Measured m = MeasureCollection(c.env);
        // The array's texts are 4/3 pages a page of logs, about 7/4 with the
        // buffers that read and encode and the writer's texts; with every
        // large block mapped afresh it came to 7.
        double pages = kMeasuredDisks * kMeasuredLog / static_cast<double>(getpagesize());
        EXPECT_LT((m.collected.faults - m.gated.faults) / pages, 3.0)
            << m.collected.faults << " page faults, " << m.gated.faults << " for no logs";
    }
}

// The disk list is freed once, after the walk, whatever the enumeration gave:
// also an empty list (a NULL head) and after a failed enumeration.
TEST_F(Hdlogpack, DiskListIsFreedOnceInEveryCase) {
    constexpr const char kCalls[] = "/tmp/devprobe.calls";
    struct Case {
        const char *what;
        std::function<void(Sandbox &)> setUp;
        int exitCode;
        const char *calls;
    } const cases[] = {
        {"two disks, one without a serial",
         [](Sandbox &box) {
             AddDisk(box, "sda", "S1\n");
             AddDisk(box, "sdb", "");
             box.Write(LogPath("S1"), "abc");
         },
         0, "DiskInfoEnum\nSmartFirmAndSerialRead\nSmartFirmAndSerialRead\nDiskInfoEnumFree\n"},
        {"no disk", [](Sandbox &box) { box.Mkdir("/sys/block"); }, 0,
         "DiskInfoEnum\nDiskInfoEnumFree NULL\n"},
        {"enumeration fails", [](Sandbox &) {}, 255, "DiskInfoEnum\nDiskInfoEnumFree NULL\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        BindCollector(box);
        c.setUp(box);
        SandboxResult r = RunWith(box, {std::string("DEVPROBE_CALL_LOG=") + kCalls});
        EXPECT_EQ(r.ExitCode(), c.exitCode) << r.Describe();
        EXPECT_EQ(box.Read(kCalls), c.calls);
    }
    // Gated: the disk library is not called at all.
    Disk("sda", "S1");
    sb.Write(kSendTime, std::to_string(time(nullptr)));
    SandboxResult r = CollectWith({std::string("DEVPROBE_CALL_LOG=") + kCalls});
    EXPECT_EQ(r.ExitCode(), 255) << r.Describe();
    EXPECT_FALSE(sb.Exists(kCalls));
}

TEST_F(Hdlogpack, SecondRunOfTheMonthPrintsAnEmptyArrayWithoutLookingAtTheDisks) {
    Disk("sda", "S1");
    Log("S1", "log of S1");
    SandboxResult first = Collect();
    ASSERT_EQ(first.ExitCode(), 0) << first.Describe();
    ExpectLogs(first, {"S1"});
    std::string stored = sb.Read(kSendTime);

    // An enumeration now would fail and say so.
    sb.Remove("/sys/block");
    SandboxResult second = Collect();
    EXPECT_EQ(second.ExitCode(), 255) << second.Describe();
    EXPECT_EQ(second.out, "[]\n");
    EXPECT_EQ(Messages(second), std::vector<std::string>{});
    EXPECT_EQ(sb.Read(kSendTime), stored);
}

TEST_F(Hdlogpack, MonthGateComparesMonthAndYearInLocalTime) {
    struct Case {
        const char *what;
        time_t last;
        time_t now;
        const char *tz;
        bool collects;
    } const cases[] = {
        {"December, then January of the next year", Utc(2023, 12, 15, 12, 0, 0),
         Utc(2024, 1, 2, 8, 0, 0), "", true},
        {"last second of a month, then the first of the next", Utc(2024, 1, 31, 23, 59, 59),
         Utc(2024, 2, 1, 0, 0, 0), "", true},
        {"same month of the previous year", Utc(2023, 3, 10, 0, 0, 0), Utc(2024, 3, 10, 0, 0, 0),
         "", true},
        {"earlier in the same month", Utc(2024, 3, 1, 0, 0, 0), Utc(2024, 3, 31, 23, 59, 59), "",
         false},
        {"same second", Utc(2024, 7, 4, 10, 0, 0), Utc(2024, 7, 4, 10, 0, 0), "", false},
        {"a later month that is still running", Utc(2024, 9, 1, 0, 0, 0), Utc(2024, 8, 31, 0, 0, 0),
         "", true},
        // Local time one hour ahead of UTC: both in February there, January and
        // February in UTC; and the other way round.
        {"same local month", Utc(2024, 1, 31, 23, 30, 0), Utc(2024, 2, 1, 0, 10, 0), "XST-1",
         false},
        {"new local month", Utc(2024, 1, 31, 22, 30, 0), Utc(2024, 1, 31, 23, 10, 0), "XST-1",
         true},
    };
    Disk("sda", "S1");
    Log("S1", "abc");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string last = std::to_string(c.last);
        sb.Write(kSendTime, last);
        SandboxResult r = CollectAt(c.now, c.tz);
        if (c.collects) {
            EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
            EXPECT_EQ(r.out, "[{\"log\":\"YWJj\",\"serial\":\"S1\"}]\n");
            EXPECT_EQ(sb.Read(kSendTime), std::to_string(c.now));
        } else {
            EXPECT_EQ(r.ExitCode(), 255) << r.Describe();
            EXPECT_EQ(r.out, "[]\n");
            EXPECT_EQ(sb.Read(kSendTime), last);
        }
        EXPECT_EQ(Messages(r), std::vector<std::string>{});
    }
}

TEST_F(Hdlogpack, SendTimeWithoutANumberDoesNotGate) {
    struct Case {
        const char *content;
        std::vector<std::string> messages;
    } const cases[] = {
        {"", {"hdlogpack:33 fscanf failed. [Success]"}},  // nothing to scan
        {"last month", {}},                               // no number, no message
    };
    Disk("sda", "S1");
    Log("S1", "abc");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        sb.Write(kSendTime, c.content);
        SandboxResult r = Collect();
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
        EXPECT_EQ(r.out, "[{\"log\":\"YWJj\",\"serial\":\"S1\"}]\n");
        EXPECT_EQ(Messages(r), c.messages);
        EXPECT_NE(sb.Read(kSendTime), c.content);
    }
}

TEST_F(Hdlogpack, SendTimeThatCannotBeStoredStillPrintsTheArray) {
    TestDir dir;
    std::string old = dir.Write("old", "86400");  // January 1970
    enum class Kind { ReadOnly, Directory, FullDevice };
    struct Case {
        const char *what;
        Kind kind;
        std::vector<std::string> messages;
    } const cases[] = {
        {"read-only file", Kind::ReadOnly, {kUpdateFailed}},
        // No regular file: no earlier time, and nothing takes its place.
        {"directory", Kind::Directory, {kUpdateFailed}},
        {"device", Kind::FullDevice, {kUpdateFailed}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        OneDisk(box, "abcd");
        switch (c.kind) {
            case Kind::ReadOnly:
                box.Bind(old, kSendTime);
                break;
            case Kind::Directory:
                box.Mkdir(kSendTime);
                break;
            case Kind::FullDevice:
                box.Bind("/dev/full", kSendTime, false);
                break;
        }
        SandboxResult r = box.Run({kProgram});
        EXPECT_EQ(r.ExitCode(), 255) << r.Describe();
        EXPECT_EQ(r.out, "[{\"log\":\"YWJjZA==\",\"serial\":\"S1\"}]\n");
        EXPECT_EQ(Messages(r), c.messages);
    }
    EXPECT_EQ(dir.Read("old"), "86400");
}

// Anything but a regular file at the send time's path is neither read nor
// written through: the run ends by itself, collects as without an earlier
// time, and a regular file with the time takes the path.
TEST(HdlogpackSendTime, ThatIsNoRegularFileIsReplaced) {
    const std::string thisMonth = std::to_string(time(nullptr));
    struct Case {
        const char *what;
        std::function<void(Sandbox &)> plant;
    } const cases[] = {
        {"a FIFO", [](Sandbox &box) { ASSERT_EQ(mkfifo(box.Path(kSendTime).c_str(), 0644), 0); }},
        {"a link to this month's time",
         [&thisMonth](Sandbox &box) {
             box.Write("/etc/victim", thisMonth);
             box.Symlink("/etc/victim", kSendTime);
         }},
        {"a link to nothing", [](Sandbox &box) { box.Symlink("/etc/made", kSendTime); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        OneDisk(box, "abc");
        c.plant(box);
        time_t before = time(nullptr);
        SandboxResult r = box.Run({kProgram}, std::chrono::seconds(60));
        time_t after = time(nullptr);
        ASSERT_FALSE(r.timedOut) << r.Describe();
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
        EXPECT_EQ(r.out, "[{\"log\":\"YWJj\",\"serial\":\"S1\"}]\n");
        EXPECT_EQ(r.syslog.size(), 0u) << r.Describe();
        struct stat st;
        ASSERT_EQ(lstat(box.Path(kSendTime).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        long t = atol(box.Read(kSendTime).c_str());
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
        EXPECT_FALSE(box.Exists("/etc/made"));
        if (box.Exists("/etc/victim")) {
            EXPECT_EQ(box.Read("/etc/victim"), thisMonth);
        }
        // The new file took the path; nothing of it is left beside.
        for (const std::string &name : DirEntries(box.Path("/var/log"))) {
            EXPECT_FALSE(name.starts_with(".dhm_udc_send_time.")) << name;
        }
    }
}

std::string Joined(const std::vector<std::string> &names) {
    std::string s;
    for (const std::string &n : names) {
        s += n + "\n";
    }
    return s;
}

// The new files of a replacement of the send time, beside it.
std::vector<std::string> NewSendTimeFiles(const Sandbox &box) {
    return DirEntries(box.Path("/var/log"), ".dhm_udc_send_time.");
}

// A collection killed (as a shutdown or its caller's time limit kills it)
// once its new send-time file is written and before it takes the path, or
// not. The next collection removes the killed one's new file from
// "/var/log", which no restart empties: else every such kill leaves one more
// for good. A user's file at such a name stays.
TEST(HdlogpackSendTime, ANewFileOfARunKilledBeforeItsRenameGoesWithTheNextRun) {
    constexpr char kUsers[] = ".dhm_udc_send_time.User01";
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed before the rename" : "not killed");
        Sandbox box;
        OneDisk(box, "abcd");
        SandboxResult r = box.RunFn([kill] {
            fflush(nullptr);
            pid_t pid = fork();
            if (pid == 0) {
                if (kill &&
                    syscall_seam_detail::Install(
                        syscall_seam_detail::Program({SYS_rename, SYS_renameat, SYS_renameat2},
                                                     SECCOMP_RET_KILL_PROCESS),
                        0) != 0) {
                    _exit(90);
                }
                execl(kProgram, kProgram, static_cast<char *>(nullptr));
                _exit(91);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            printf("%s\n", WIFSIGNALED(status) ? "killed" : "ended");
            return 0;
        });
        ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
        ASSERT_NE(r.out.find(kill ? "killed\n" : "ended\n"), std::string::npos) << r.Describe();
        const std::vector<std::string> left = NewSendTimeFiles(box);
        ASSERT_EQ(left.size(), kill ? 1u : 0u) << Joined(DirEntries(box.Path("/var/log")));
        EXPECT_EQ(box.Exists(kSendTime), !kill);
        box.Write(std::string("/var/log/") + kUsers, "0");
        ASSERT_EQ(lchown(box.Path(std::string("/var/log/") + kUsers).c_str(), 1000, 1000), 0);
        // The next collection: a killed one stored no time, so this one collects.
        r = box.Run({kProgram}, std::chrono::seconds(60));
        EXPECT_EQ(r.ExitCode(), kill ? 0 : 255) << r.Describe();
        EXPECT_TRUE(box.Exists(kSendTime));
        EXPECT_EQ(NewSendTimeFiles(box), std::vector<std::string>{kUsers})
            << Joined(DirEntries(box.Path("/var/log")));
        std::vector<std::string> removed;
        for (const std::string &name : left) {
            removed.push_back("hdlogpack:56 Removed /var/log/" + name + ", left by an earlier run");
        }
        EXPECT_EQ(r.Messages(), removed);
    }
}

// A serial that is not UTF-8 cannot be written as it is: the writer gave a
// stray byte and the one after it as one character, so that two disks came
// out under one serial ("\ufffd1") or under another disk's ("\u00c11").
// Such a disk is left out with a message; every disk in the array has a
// serial of its own.
TEST_F(Hdlogpack, DisksWhoseSerialIsNotUtf8AreLeftOut) {
    struct DiskSerial {
        const char *dev;
        const char *serial;
        bool utf8;
    } const disks[] = {
        // Octal escapes: a hexadecimal one would take the letters after it.
        {"sda", "\200A1", false},            // a stray continuation byte
        {"sdb", "\200B1", false},            // another
        {"sdc", "\303A1", false},            // a lead byte without its continuation
        {"sdd", "\303\2011", true},          // what the writer made of the one before
        {"sde", "\355\240\200S", false},     // a surrogate
        {"sdf", "\364\220\200\200", false},  // above U+10FFFF
        {"sdg", "\301\277", false},          // an overlong form
        {"sdh", "CUT\346\274", false},       // a character cut short
        {"sdi", "\360\237\230\2004", true},  // four bytes
    };
    std::vector<std::string> messages;
    for (const DiskSerial &d : disks) {
        Disk(d.dev, d.serial);
        Log(d.serial, std::string("log of ") + d.dev);
        if (!d.utf8) {
            messages.push_back(std::string("hdlogpack:150 Error: SN of ") + d.dev +
                               " is not UTF-8, its log is left out");
        }
    }
    SandboxResult r = Collect();
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(r.out,
              "[{\"log\":\"bG9nIG9mIHNkZA==\",\"serial\":\"\\u00c11\"},"
              "{\"log\":\"bG9nIG9mIHNkaQ==\",\"serial\":\"\\ud83d\\ude004\"}]\n");
    EXPECT_EQ(Messages(r), messages);
}

// Two disks whose serials the disk library hands over as one text: all NUL
// bytes (firmware that tells none) read as "", and serials that differ only
// after a NUL byte read as what stands before it. Both name one log file.
// Every disk in the array must have a serial of its own, and an empty one is
// none: such a disk is left out with a message, the first disk with a
// serial keeps it. A disk beside them with a serial of its own is collected.
TEST(HdlogpackSerials, NoTwoDisksComeOutUnderOneSerial) {
    const struct {
        const char *what;
        std::string first;  // the serial files of two disks
        std::string second;
        std::vector<std::string> serials;  // as printed, S1 the third disk's
        std::vector<std::string> messages;
    } cases[] = {
        {"serials of their own", "A1\n", "B1\n", {"A1", "B1", "S1"}, {}},
        {"serials of NUL bytes",
         std::string("\0\0\0\0\n", 5),
         std::string("\0\0\0\0\0\0\n", 7),
         {"S1"},
         {"hdlogpack:151 Error: SN of sda is empty, its log is left out",
          "hdlogpack:151 Error: SN of sdb is empty, its log is left out"}},
        {"serials that differ after a NUL byte",
         std::string("T1\0A\n", 5),
         std::string("T1\0B\n", 5),
         {"T1", "S1"},
         {"hdlogpack:152 Error: SN of sdb is that of a disk before it, its log is left out"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        BindCollector(box);
        AddDisk(box, "sda", c.first);
        AddDisk(box, "sdb", c.second);
        AddDisk(box, "sdc", "S1\n");
        for (const char *serial : {"", "A1", "B1", "T1", "S1"}) {
            box.Write(LogPath(serial), std::string("the log named ") + serial);
        }
        SandboxResult r = box.Run({kProgram}, std::chrono::seconds(60));
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
        std::vector<std::string> serials;
        for (const Entry &e : Objects(r.out)) {
            serials.push_back(e.serial);
            EXPECT_EQ(Decode(e.log), "the log named " + e.serial);
        }
        EXPECT_EQ(serials, c.serials) << r.out;
        EXPECT_EQ(r.Messages(), c.messages);
    }
}

TEST_F(Hdlogpack, DisksWithoutLogOrSerialAreSkipped) {
    Disk("sda", "NOLOG");
    AddDisk(sb, "sdb", "");      // tells no serial number
    AddDisk(sb, "sdc", "  \n");  // only blanks
    Disk("sdd", "S4");
    Log("S4", "collected");
    Log("", "a log without a serial");
    SandboxResult r = Collect();
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    ExpectLogs(r, {"S4"});
    EXPECT_EQ(Messages(r), (std::vector<std::string>{
                               "hdlogpack:148 Error: Failed to get firmware and SN of sdb",
                               "hdlogpack:148 Error: Failed to get firmware and SN of sdc",
                           }));
    EXPECT_TRUE(sb.Exists(kSendTime));
}

TEST_F(Hdlogpack, EveryDiskSkippedStillCountsAsACollection) {
    struct Case {
        const char *what;
        bool disks;
    } const cases[] = {{"no disk at all", false}, {"no disk with a log", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sb.Remove(kSendTime);
        sb.Mkdir("/sys/block");
        if (c.disks) {
            Disk("sda", "NOLOG");
            Disk("sdb", "NOLOG2");
        }
        SandboxResult r = Collect();
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
        EXPECT_EQ(r.out, "[]\n");
        EXPECT_EQ(Messages(r), std::vector<std::string>{});
        EXPECT_TRUE(sb.Exists(kSendTime));
    }
}

TEST_F(Hdlogpack, FailedEnumerationLeavesTheSendTimeAlone) {
    // No /sys/block: the disks cannot be listed.
    for (const char *stored : {"", "86400"}) {
        SCOPED_TRACE(stored);
        if (*stored != '\0') {
            sb.Write(kSendTime, stored);
        }
        SandboxResult r = Collect();
        EXPECT_EQ(r.ExitCode(), 255) << r.Describe();
        EXPECT_EQ(r.out, "[]\n");
        EXPECT_EQ(Messages(r),
                  std::vector<std::string>{"hdlogpack:140 Error: Failed to enum internal and eunit "
                                           "disks."});
        if (*stored != '\0') {
            EXPECT_EQ(sb.Read(kSendTime), stored);
        } else {
            EXPECT_FALSE(sb.Exists(kSendTime));
        }
    }
}

// A buffer of twice the length does not hold the Base64 text of 0, 1, 2 or 4
// bytes; every length is collected.
TEST_F(Hdlogpack, LogsOfEveryLengthAreCollected) {
    const std::string data = "foobar!";
    std::vector<std::string> serials;
    for (size_t n = 0; n <= data.size(); n++) {
        std::string serial = "LEN" + std::to_string(n);
        Disk("sd" + std::string(1, static_cast<char>('a' + n)), serial);
        Log(serial, data.substr(0, n));
        serials.push_back(serial);
    }
    SandboxResult r = Collect();
    ExpectCollected(
        r,
        "[{\"log\":\"\",\"serial\":\"LEN0\"},{\"log\":\"Zg==\",\"serial\":\"LEN1\"},"
        "{\"log\":\"Zm8=\",\"serial\":\"LEN2\"},{\"log\":\"Zm9v\",\"serial\":\"LEN3\"},"
        "{\"log\":\"Zm9vYg==\",\"serial\":\"LEN4\"},{\"log\":\"Zm9vYmE=\",\"serial\":"
        "\"LEN5\"},{\"log\":\"Zm9vYmFy\",\"serial\":\"LEN6\"},{\"log\":\"Zm9vYmFyIQ==\","
        "\"serial\":\"LEN7\"}]\n");
    ExpectLogs(r, serials);
}

TEST_F(Hdlogpack, LargeLogsArriveWhole) {
    Disk("sda", "BIG");
    Disk("sdb", "SMALL");
    Log("BIG", LogBytes((40u << 20) + 1, 7));  // 40 MiB and one byte: padded text
    Log("SMALL", LogBytes(200, 8));
    SandboxResult r = Collect();
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe().substr(0, 2000);
    ExpectLogs(r, {"BIG", "SMALL"});
    EXPECT_EQ(Messages(r), std::vector<std::string>{});
}

TEST_F(Hdlogpack, LogsThatCannotBeReadSkipTheirDisk) {
    Disk("sda", "DIR");
    Disk("sdb", "FIFO");
    Disk("sdc", "HUGE");
    Disk("sdd", "GOOD");
    sb.Mkdir(LogPath("DIR"));
    sb.Mkdir("/var/log/healthtest");
    ASSERT_EQ(mkfifo(sb.Path(LogPath("FIFO")).c_str(), 0644), 0);
    {
        // Sparse: more bytes than the encoder's int length can count.
        int fd = open(sb.Path(LogPath("HUGE")).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t{1} << 31), 0);
        close(fd);
    }
    Log("GOOD", "good");
    SandboxResult r = sb.Run({kProgram}, std::chrono::seconds(60));
    ASSERT_FALSE(r.timedOut) << "blocked on the FIFO";
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    ExpectLogs(r, {"GOOD"});
    const std::string dir = "/var/log/healthtest//dhm_";
    EXPECT_EQ(Messages(r),
              (std::vector<std::string>{
                  "hdlogpack:81 Failed to open " + dir + "DIR.xz",
                  "hdlogpack:157 Failed to parse " + dir + "DIR.xz",
                  "hdlogpack:81 Failed to open " + dir + "FIFO.xz",
                  "hdlogpack:157 Failed to parse " + dir + "FIFO.xz",
                  "hdlogpack:87 Failed to get file size of " + dir + "HUGE.xz. [File too large]",
                  "hdlogpack:157 Failed to parse " + dir + "HUGE.xz",
              }));
}

// The time is stored only after the array went out: a lost output does not
// gate the rest of the month, wherever the writing stopped.
TEST(HdlogpackOutput, OutputThatCannotBeWrittenIsNoCollection) {
    struct Case {
        const char *what;
        size_t logBytes;
        const char *redirect;
    } const cases[] = {
        {"a short array, lost when it is flushed", 3, ">/dev/full"},
        {"lost in the middle of an element", 1u << 20, ">/dev/full"},
        {"no standard output at all", 3, ">&-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        BindCollector(box);
        AddDisk(box, "sda", "S1\n");
        AddDisk(box, "sdb", "S2\n");
        box.Write(LogPath("S1"), LogBytes(c.logBytes, 1));
        box.Write(LogPath("S2"), "abc");
        SandboxResult lost =
            box.Run({"/bin/sh", "-c", std::string("exec ") + kProgram + " " + c.redirect});
        EXPECT_EQ(lost.ExitCode(), 255) << lost.Describe();
        EXPECT_FALSE(box.Exists(kSendTime));
        SandboxResult again = box.Run({kProgram});
        EXPECT_EQ(again.ExitCode(), 0) << again.Describe().substr(0, 2000);
        EXPECT_TRUE(box.Exists(kSendTime));
    }
}

TEST_F(Hdlogpack, ArgumentsAreIgnored) {
    Disk("sda", "S1");
    Log("S1", "abc");
    SandboxResult r = sb.Run({kProgram, "-h", "--version", "x"});
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(r.out, "[{\"log\":\"YWJj\",\"serial\":\"S1\"}]\n");
}

// Installed, the program finds its libraries in ../lib.
TEST(HdlogpackInstall, InstalledLayoutRuns) {
    TestDir dest;
    std::string out;
    int st =
        SandboxHostRun({TOVA_CMAKE, "--install", TOVA_BINARY_DIR, "--prefix", dest.Path()}, &out);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    for (const char *f :
         {"bin/updater", "bin/hdlogpack", "lib/libdevprobe.so", "lib/libkestcore.so.6"}) {
        EXPECT_EQ(access((dest / f).c_str(), F_OK), 0) << f;
    }
    std::string dyn;
    SandboxHostRun({"readelf", "-d", dest / "bin/hdlogpack"}, &dyn);
    EXPECT_NE(dyn.find("[libdevprobe.so]"), std::string::npos) << dyn;
    EXPECT_NE(dyn.find("[libkestcore.so.6]"), std::string::npos) << dyn;
    EXPECT_NE(dyn.find("[$ORIGIN/lib:$ORIGIN/../lib]"), std::string::npos) << dyn;
    std::string soname;
    SandboxHostRun({"readelf", "-d", dest / "lib/libdevprobe.so"}, &soname);
    EXPECT_NE(soname.find("Library soname: [libdevprobe.so]"), std::string::npos) << soname;
    SandboxHostRun({"readelf", "-d", dest / "lib/libkestcore.so.6"}, &soname);
    EXPECT_NE(soname.find("Library soname: [libkestcore.so.6]"), std::string::npos) << soname;

    Sandbox sb;
    sb.Bind(dest / "bin/hdlogpack", kProgram);
    sb.Bind(dest / "lib", "/usr/kest/lib");
    AddDisk(sb, "sda", "S1\n");
    sb.Write(LogPath("S1"), "abc");
    SandboxResult r = sb.Run({kProgram});
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(r.out, "[{\"log\":\"YWJj\",\"serial\":\"S1\"}]\n");
}

}  // namespace
