// Interrupted reads and writes, the liveness probe and the pid-file reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <climits>
#include <cstring>
#include <thread>

#include "child_report.h"
#include "platform.h"
#include "test_support.h"

namespace {

// A stream whose first reads are interrupted.
struct Interrupted {
    // How many leading reads fail with EINTR.
    int interruptions;
    // Counts every read callback, to check how many attempts were made.
    int calls = 0;
};

ssize_t InterruptedRead(void *cookie, char *buf, size_t size) {
    auto *s = static_cast<Interrupted *>(cookie);
    // The first interruptions calls fail with EINTR; each later call returns "line\n", cut to
    // size.
    if (s->calls++ < s->interruptions) {
        errno = EINTR;
        return -1;
    }
    const char line[] = "line\n";
    size_t n = std::min(size, sizeof(line) - 1);
    memcpy(buf, line, n);
    return static_cast<ssize_t>(n);
}

TEST(ProcFgets, RetriesInterruptionsThreeCallsAtMost) {
    struct Case {
        int interruptions;
        bool read;
        int calls;
    } const cases[] = {{0, true, 1}, {1, true, 2}, {2, true, 3}, {3, false, 3}, {9, false, 3}};
    for (const Case &c : cases) {
        Interrupted state{c.interruptions};
        cookie_io_functions_t io = {InterruptedRead, nullptr, nullptr, nullptr};
        FILE *fp = fopencookie(&state, "r", io);
        ASSERT_NE(fp, nullptr);
        char buf[16] = "";
        // ENOTTY is a marker: errno must come back untouched, with no EINTR left from the retries.
        errno = ENOTTY;
        char *got = VLIBCProcFgets(buf, sizeof(buf), fp);
        EXPECT_EQ(errno, ENOTTY);
        EXPECT_EQ(got, c.read ? buf : nullptr) << c.interruptions;
        EXPECT_EQ(state.calls, c.calls) << c.interruptions;
        if (c.read) {
            EXPECT_STREQ(buf, "line\n");
        }
        fclose(fp);
    }
}

TEST(ProcFgets, EndOfFileAndBadArguments) {
    FILE *fp = fopen("/dev/null", "r");
    ASSERT_NE(fp, nullptr);
    char buf[8];
    // /dev/null is at end of file at once, so the result is null.
    EXPECT_EQ(VLIBCProcFgets(buf, sizeof(buf), fp), nullptr);
    // Zero and negative sizes are rejected, recording the error and leaving errno as it was.
    for (int size : {0, -1}) {
        ResetErr();
        errno = ENOTTY;
        EXPECT_EQ(VLIBCProcFgets(buf, size, fp), nullptr);
        EXPECT_EQ(errno, ENOTTY);
        EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "proc_fgets", 15}));
    }
    ResetErr();
    EXPECT_EQ(VLIBCProcFgets(nullptr, 8, fp), nullptr);
    EXPECT_EQ(VLIBCProcFgets(buf, 8, nullptr), nullptr);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "proc_fgets", 15}));
    fclose(fp);
}

// Does nothing; installed so SIGALRM interrupts a blocked write instead of ending the process.
void OnAlarm(int) {}

// A pipe with no room left.
void FillPipe(int fds[2]) {
    ASSERT_EQ(pipe(fds), 0);
    // Nonblocking only while filling, so the loop ends when write fails with EAGAIN; blocking mode
    // is then restored, so later writes block.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    char block[4096] = {};
    while (write(fds[1], block, sizeof(block)) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
}

TEST(ProcWrite, RetriesInterruptionsThenGivesUp) {
    // Runs in a child, so the handler and timers never reach the test process.
    std::string got = InChild([] {
        struct sigaction act = {};
        act.sa_handler = OnAlarm;  // no SA_RESTART: a blocked write fails with EINTR
        sigaction(SIGALRM, &act, nullptr);
        int fds[2];
        FillPipe(fds);
        // Interrupted every 20 ms, for good.
        struct itimerval every = {{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &every, nullptr);
        errno = ENOTTY;
        // Expected -1 with errno restored: every retry is interrupted, so the write gives up.
        ssize_t always = VLIBCProcWrite(fds[1], "x", 1);
        int errnoAfter = errno;
        // Interrupted once; then a reader makes room.
        struct itimerval once = {{0, 0}, {0, 20000}};
        setitimer(ITIMER_REAL, &once, nullptr);
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        // SIGALRM is blocked while the thread starts, so the thread inherits the block and the
        // alarm lands on the writing thread.
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        std::thread reader([&] {
            // Waits 300 ms, well past the 20 ms alarm, then drains the pipe so the retried write
            // can finish.
            usleep(300000);
            char buf[8192];
            read(fds[0], buf, sizeof(buf));
        });
        pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
        ssize_t later = VLIBCProcWrite(fds[1], "x", 1);
        reader.join();
        return std::to_string(always) + " " + std::to_string(errnoAfter == ENOTTY) + " " +
               std::to_string(later);
    });
    EXPECT_EQ(got, "-1 1 1");
}

TEST(ProcWrite, ShortCountAndBadArguments) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Pipe capacity set to one page, so the short count is exactly 4096.
    ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::string big(10000, 'b');
    // A nonblocking write into 4096 bytes of room returns that short count.
    EXPECT_EQ(VLIBCProcWrite(fds[1], big.data(), big.size()), 4096);
    errno = ENOTTY;
    EXPECT_EQ(VLIBCProcWrite(fds[1], "x", 1), -1);  // full: EAGAIN, not retried
    EXPECT_EQ(errno, ENOTTY);
    struct Case {
        int fd;
        const void *buf;
        size_t len;
    } const bad[] = {{fds[1], nullptr, 1}, {fds[1], "x", 0}, {-1, "x", 1}};
    for (const Case &c : bad) {
        ResetErr();
        EXPECT_EQ(VLIBCProcWrite(c.fd, c.buf, c.len), -1);
        EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "proc_write", 15}));
        EXPECT_EQ(errno, ENOTTY);
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(ProcAlive, ExistingProcessesOnly) {
    EXPECT_EQ(VLIBCProcAlive(getpid()), 1);
    // A child reaped here leaves a pid that no longer exists.
    pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    waitpid(gone, nullptr, 0);
    EXPECT_EQ(VLIBCProcAlive(gone), 0);
    // 0 and below would ask about process groups or every process.
    EXPECT_EQ(VLIBCProcAlive(0), 0);
    EXPECT_EQ(VLIBCProcAlive(-1), 0);
    EXPECT_EQ(VLIBCProcAlive(-getpgrp()), 0);
    // A process of another user is alive too.
    std::string got = InChild([] {
        pid_t parent = getppid();
        if (setresuid(65534, 65534, 65534) != 0) {
            return std::string("setresuid");
        }
        return std::to_string(VLIBCProcAlive(parent));
    });
    EXPECT_EQ(got, "1");
}

struct PidCase {
    const char *name;
    const char *content;
    int result;
};

void PrintTo(const PidCase &c, std::ostream *os) {
    *os << c.name;
}

// 0 means no usable pid: values past INT_MAX and any sign of minus give 0, never a wrapped or
// negative number.
const PidCase kPidCases[] = {
    {"Number", "123\n", 123},
    {"NoNewline", "123", 123},
    {"Empty", "", 0},
    {"Text", "abc\n", 0},
    {"LeadingBlanks", " \t\n 42\n", 42},
    {"TrailingText", "77abc", 77},
    {"Plus", "+7\n", 7},
    {"Zero", "0\n", 0},
    {"IntMax", "2147483647\n", INT_MAX},
    // Never a negative pid, which kill would take for a process group.
    {"AboveIntMax", "2147483648\n", 0},
    {"UintMax", "4294967295\n", 0},
    {"Huge", "99999999999999999999999\n", 0},
    {"Negative", "-5\n", 0},
    {"MinusOne", "-1\n", 0},
    {"MinusZero", "-0\n", 0},
};

class PidFileRead : public testing::TestWithParam<PidCase> {};

TEST_P(PidFileRead, Reads) {
    TestDir dir;
    std::string f = dir.Write("pid", GetParam().content);
    EXPECT_EQ(VLIBCPidFileRead(f.c_str()), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Cases, PidFileRead, testing::ValuesIn(kPidCases), CaseName());

TEST(PidFileReadErrors, MissingFileOrNoPath) {
    TestDir dir;
    ResetErr();
    EXPECT_EQ(VLIBCPidFileRead((dir / "missing").c_str()), -1);
    EXPECT_EQ(VLIBCPidFileRead(nullptr), -1);
    // A directory opens but holds no number, so the result is 0 and no error is recorded.
    EXPECT_EQ(VLIBCPidFileRead(dir.Path().c_str()), 0);  // opens, holds no number
    EXPECT_EQ(VLIBCErrGet(), 0);
}

}  // namespace
