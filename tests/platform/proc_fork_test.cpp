// fork with start flags, exec and wait: child settings seen from inside the
// child, exit statuses and signals, SIGCHLD actions, the fork handlers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <string>

#include "child_report.h"
#include "platform.h"
#include "test_support.h"

namespace {

// ------------------------------------------------------------ VLIBCProcFork

// What a forked child finds itself with, written to /tmp/report (renamed
// into place, as a daemon's grandchild is no child to wait for).
void ReportSelf(pid_t caller, const char *callerPath) {
    // Builds one line of space-separated key=value fields; the field order must match the expected
    // strings in kForkCases, because the test compares whole lines.
    std::string s;
    char cwd[256] = "?";
    s += "cwd=" + std::string(getcwd(cwd, sizeof(cwd)) ? cwd : "?");
    const char *path = getenv("PATH");
    // An environment with no entries at all gives env=empty, which is what a cleared environment
    // looks like when the caller had no PATH to keep.
    if (environ == nullptr || environ[0] == nullptr) {
        s += " env=empty";
    } else if (environ[1] == nullptr && path != nullptr && callerPath != nullptr &&
               strcmp(path, callerPath) == 0) {
        // Reached only when the sole variable is a PATH equal to the caller's; a null callerPath
        // can never match, so a caller without PATH never yields PATH-only.
        s += " env=PATH-only";
    } else {
        // The caller always sets EXTRA before forking, so its presence shows the environment was
        // inherited; any other environment is reported as other.
        s += getenv("EXTRA") ? " env=kept" : " env=other";
    }
    s += " stdio=";
    // One letter per descriptor 0 to 2: "n" when it is open on character device 1,3 (/dev/null on
    // Linux), "-" otherwise, so "nnn" means all three were redirected there.
    for (int fd = 0; fd < 3; fd++) {
        struct stat st;
        bool null = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
        s += null ? "n" : "-";
    }
    // A process that has called setsid leads its own session, so the session id equals its own
    // pid.
    s += getsid(0) == getpid() ? " session=own" : " session=inherited";
    // The caller runs at nice 5, so 0 here shows the child reset its priority.
    s += " nice=" + std::to_string(getpriority(PRIO_PROCESS, 0));
    // Descriptor 40 is the caller's duplicate of /tmp/in; F_GETFD returns -1 only when it is not
    // open, which is how the closing of inherited descriptors shows.
    s += fcntl(40, F_GETFD) != -1 ? " fd40=open" : " fd40=closed";
    // A daemon's report comes from a grandchild, so its parent is not the caller and the field
    // reads parent=other.
    s += getppid() == caller ? " parent=caller" : " parent=other";
    s += "\n";
    // Written under a temporary name and renamed, so WaitForReport never opens a half-written
    // file; rename replaces /tmp/report in one step.
    FILE *fp = fopen("/tmp/report.new", "w");
    if (fp != nullptr) {
        fputs(s.c_str(), fp);
        fclose(fp);
        rename("/tmp/report.new", "/tmp/report");
    }
}

// Polls up to 500 times, 10 ms apart (about 5 seconds), because a daemon's grandchild cannot be
// waited for; returns the first line and deletes the file so the next case starts without it.
std::string WaitForReport() {
    for (int i = 0; i < 500; i++) {
        if (FILE *fp = fopen("/tmp/report", "r")) {
            char buf[512] = "";
            // If fgets reads nothing, the buffer is set to empty, so the function returns an empty
            // string rather than stale content.
            if (fgets(buf, sizeof(buf), fp) == nullptr) {
                buf[0] = '\0';
            }
            fclose(fp);
            unlink("/tmp/report");
            return buf;
        }
        usleep(10000);
    }
    // Returned on timeout, so the comparison fails with a readable value instead of the test
    // hanging.
    return "no report\n";
}

// One row of the parameterized fork test: the flags for VLIBCProcFork, whether PATH is removed
// first, the expected kind of return and the exact line the child reports.
struct ForkCase {
    const char *name;
    int flags;
    bool unsetPath;
    // With 1 the call itself must return 1 and the test prints "1"; with 0 it must return a pid
    // above 1, printed as "pid".
    int result;  // 0: the child's pid
    const char *report;
};

// Lets gtest print the case name in test names and failure messages instead of the struct's raw
// bytes.
void PrintTo(const ForkCase &c, std::ostream *os) {
    *os << c.name;
}

// The caller's own settings seen unchanged in the child: cwd /tmp, EXTRA kept, stdio not
// redirected, no new session, nice 5, fd 40 open.
constexpr const char kPlain[] =
    "cwd=/tmp env=kept stdio=--- session=inherited nice=5 fd40=open parent=caller\n";

// 0xbb, 0xab and 0xff are raw flag combinations; their expected lines show which child settings
// each changes, and the two rows expecting result 1 and parent=other are the daemon cases.
const ForkCase kForkCases[] = {
    {"NoFlags", 0, false, 0, kPlain},
    {"NullStdio", VLIBC_FORK_NULL_STDIO, false, 0,
     "cwd=/tmp env=kept stdio=nnn session=inherited nice=5 fd40=open parent=caller\n"},
    {"CloseLocks", VLIBC_FORK_CLOSE_LOCKS, false, 0, kPlain},
    {"CloseFds", VLIBC_FORK_CLOSE_FDS, false, 0,
     "cwd=/tmp env=kept stdio=--- session=inherited nice=5 fd40=closed parent=caller\n"},
    {"ClearEnv", VLIBC_FORK_CLEAR_ENV, false, 0,
     "cwd=/tmp env=PATH-only stdio=--- session=inherited nice=5 fd40=open parent=caller\n"},
    {"ClearEnvWithoutPath", VLIBC_FORK_CLEAR_ENV, true, 0,
     "cwd=/tmp env=empty stdio=--- session=inherited nice=5 fd40=open parent=caller\n"},
    {"ChdirRoot", VLIBC_FORK_CHDIR_ROOT, false, 0,
     "cwd=/ env=kept stdio=--- session=inherited nice=5 fd40=open parent=caller\n"},
    {"Setsid", VLIBC_FORK_SETSID, false, 0,
     "cwd=/tmp env=kept stdio=--- session=own nice=5 fd40=open parent=caller\n"},
    {"Nice0", VLIBC_FORK_NICE0, false, 0,
     "cwd=/tmp env=kept stdio=--- session=inherited nice=0 fd40=open parent=caller\n"},
    {"Daemon", VLIBC_FORK_DAEMON, false, 1,
     "cwd=/tmp env=kept stdio=--- session=inherited nice=5 fd40=open parent=other\n"},
    {"ExecFlags0xbb", 0xbb, false, 0,
     "cwd=/ env=PATH-only stdio=nnn session=own nice=0 fd40=open parent=caller\n"},
    {"CopyFlags0xab", 0xab, false, 0,
     "cwd=/tmp env=PATH-only stdio=nnn session=own nice=0 fd40=open parent=caller\n"},
    {"Everything", 0xff, false, 1,
     "cwd=/ env=PATH-only stdio=nnn session=own nice=0 fd40=closed parent=other\n"},
};

class ProcFork : public testing::TestWithParam<ForkCase> {};

TEST_P(ProcFork, ChildSetsItselfUp) {
    const ForkCase &c = GetParam();
    // Each case runs in its own sandbox, so the chdir, setenv and rlimit calls below cannot leak
    // between cases.
    Sandbox sb;
    sb.Write("/tmp/in", "input\n");
    SandboxResult r = sb.RunFn([&] {
        // A caller whose settings differ from every flag's.
        setpriority(PRIO_PROCESS, 0, 5);
        setenv("EXTRA", "1", 1);
        if (c.unsetPath) {
            // Without PATH a cleared environment keeps nothing, which the ClearEnvWithoutPath row
            // expects as env=empty.
            unsetenv("PATH");
        }
        chdir("/tmp");
        int in = open("/tmp/in", O_RDONLY);
        dup2(in, 0);
        // A descriptor well above the standard three shows whether descriptor closing reaches past
        // stdio.
        dup2(in, 40);
        struct rlimit nofile = {256, 256};  // keeps the close loop short
        setrlimit(RLIMIT_NOFILE, &nofile);
        // Taken before the fork, so the child can tell whether its parent is the caller.
        pid_t caller = getpid();
        const char *path = getenv("PATH");
        // Copied, so the caller's value is still available after the child's environment has been
        // changed.
        std::string callerPath = path ? path : "";

        // Clears the record, so the err= line shows only what this fork recorded.
        ResetErr();
        pid_t pid = VLIBCProcFork(c.flags);
        if (pid == 0) {
            // A null callerPath tells ReportSelf the caller had no PATH, so PATH-only cannot be
            // reported.
            ReportSelf(caller, path ? callerPath.c_str() : nullptr);
            // _exit skips atexit handlers and stdio flushing, so the child cannot print the
            // caller's buffered output a second time.
            _exit(0);
        }
        int status = -1;
        // Only a real child pid is waited for; a return of 1 (daemon) or -1 leaves nothing to reap
        // here.
        if (pid > 1) {
            waitpid(pid, &status, 0);
        }
        // The return is printed as "1", "pid" or "-1" rather than as a number, so the output is
        // identical on every run.
        printf("%s %s", pid == 1 ? "1" : pid > 1 ? "pid" : "-1", WaitForReport().c_str());
        printf("err=0x%04X\n", VLIBCErrGet());
        return 0;
    });
    // Every case expects the error record to stay at zero.
    std::string want = (c.result == 1 ? "1 " : "pid ") + std::string(c.report) + "err=0x0000\n";
    EXPECT_EQ(r.out, want) << r.Describe();
}

INSTANTIATE_TEST_SUITE_P(Flags, ProcFork, testing::ValuesIn(kForkCases), CaseName());

TEST(ProcForkDaemon, MiddleChildKilledIsAFailureAndEchildASuccess) {
    Sandbox sb;
    // Static so the capture-less atfork lambda below can read it.
    static std::atomic<bool> killChild{false};
    SandboxResult r = sb.RunFn([] {
        // The middle child dies by a signal before it can start the daemon.
        pthread_atfork(nullptr, nullptr, [] {
            if (killChild) {
                raise(SIGKILL);
            }
        });
        killChild = true;
        // Expected to return -1, since a middle child killed by a signal counts as a failure.
        int killed = VLIBCProcFork(VLIBC_FORK_DAEMON);
        // Cleared before the second call, so its middle child lives.
        killChild = false;
        // With SIGCHLD ignored the middle child leaves no status: the wait's
        // ECHILD counts as success.
        signal(SIGCHLD, SIG_IGN);
        int ignored = VLIBCProcFork(VLIBC_FORK_DAEMON);
        // The daemon child returns 0 from this call and must leave at once without printing.
        if (ignored == 0) {
            _exit(0);
        }
        printf("%d %d\n", killed, ignored);
        return 0;
    });
    // killed is -1 (signal death), ignored is 1 (ECHILD treated as success).
    EXPECT_EQ(r.out, "-1 1\n") << r.Describe();
}

TEST(ProcForkErrors, ForkFailureIsRecordedPerFunction) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        // No process may be added for this user.
        struct rlimit none = {0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0) {
            // 100 marks a setup failure, distinct from any result line.
            return 100;
        }
        ResetErr();
        int fork = VLIBCProcFork(VLIBC_FORK_DAEMON);
        // Each record is read right after its call, because the next call overwrites it.
        ErrRecord forkErr = LastErr();
        int execl = VLIBCProcExecl("/bin/true", 0, nullptr);
        ErrRecord execlErr = LastErr();
        FILE *fp = VLIBCProcPopen("/bin/true", "r", nullptr);
        ErrRecord popenErr = LastErr();
        // Reset, so the final LastErr shows whether VLIBCProcForkCloseIO records anything.
        ResetErr();
        int closeIo = VLIBCProcForkCloseIO();
        std::cout << fork << " " << forkErr << " " << execl << " " << execlErr << " "
                  << (fp == nullptr) << " " << popenErr << " " << closeIo << " " << LastErr()
                  << "\n";
        return 0;
    });
    // Fork and popen record the same code, each with its own function and line; execl records a
    // different code; the close-IO fork returns -1, records nothing and only logs the errno text.
    EXPECT_EQ(r.out,
              "-1 [0x9700 proc_fork:29] -1 [0x2A00 proc_execl:96] 1 [0x9700 proc_popen:202] -1 "
              "[0x0000 (null):0]\n")
        << r.Describe();
    EXPECT_EQ(r.Messages(), (std::vector<std::string>{
                                "proc_fork_close_io:16 fork error, errno=Resource temporarily "
                                "unavailable"}))
        << r.Describe();
}

// Caps the address space at what the process maps now plus headroom: larger
// allocations fail from here on.
bool CapAddressSpace(size_t headroom) {
    long pages = 0;
    // The first field of /proc/self/statm is the total program size in pages.
    FILE *fp = fopen("/proc/self/statm", "r");
    if (fp == nullptr || fscanf(fp, "%ld", &pages) != 1) {
        return false;
    }
    fclose(fp);
    // The soft limit is the current size in bytes plus headroom: 2000 pages of 4096 bytes plus 4
    // MiB gives 8,192,000 + 4,194,304 = 12,386,304 bytes. The hard limit stays infinite, so it can
    // be raised again.
    struct rlimit lim = {
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom,
        RLIM_INFINITY};
    return setrlimit(RLIMIT_AS, &lim) == 0;
}

void UncapAddressSpace() {
    struct rlimit lim = {RLIM_INFINITY, RLIM_INFINITY};
    // Allowed without privilege because the hard limit was never lowered.
    setrlimit(RLIMIT_AS, &lim);
}

int gForks;  // forks of this process, counted by a prepare handler

// What the child needs is made before the fork; when it cannot be made, the
// call fails in the caller and no child is started.
TEST(ProcForkErrors, NoMemoryForTheChildsNeedsFailsBeforeForking) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' allocator does not return NULL";
#endif
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        // A prepare handler runs in the caller before each fork, so forks=0 proves no fork was
        // even attempted.
        pthread_atfork([] { gForks++; }, nullptr, nullptr);
        // The PATH kept for a cleared environment cannot be copied.
        std::string path(16 << 20, 'p');
        setenv("PATH", path.c_str(), 1);
        if (!CapAddressSpace(4 << 20)) {
            return 100;
        }
        ResetErr();
        int fork = VLIBCProcFork(VLIBC_FORK_CLEAR_ENV);
        // Reached only if a fork happened anyway; that child must not go on to print.
        if (fork == 0) {
            _exit(0);
        }
        // Lifted before printing, so the stream output can allocate.
        UncapAddressSpace();
        std::cout << fork << " " << LastErr() << " forks=" << gForks << "\n";

        // The argument vector cannot be allocated: every small block is taken.
        struct Block {
            Block *next;
            char pad[8];
        };
        Block *held = nullptr;
        // No headroom at all, so malloc runs dry after using whatever the heap already holds.
        if (!CapAddressSpace(0)) {
            return 101;
        }
        // Takes every block malloc can still give, so the next small allocation, the argument
        // vector, fails.
        while (auto *b = static_cast<Block *>(malloc(sizeof(Block)))) {
            b->next = held;
            held = b;
        }
        ResetErr();
        int execl = VLIBCProcExecl("/bin/true", 0, "x", static_cast<const char *>(nullptr));
        // The error fields are copied out while the blocks are still held.
        int code = VLIBCErrGet();
        int line = VLIBCErrGetLine();
        const char *file = VLIBCErrGetFile();
        // Frees the chain before printing.
        while (held != nullptr) {
            Block *next = held->next;
            free(held);
            held = next;
        }
        UncapAddressSpace();
        std::cout << execl << " " << ErrRecord{code, file ? file : "(null)", line}
                  << " forks=" << gForks << "\n";
        return 0;
    });
    // Both calls fail in the caller with their own records, and the counter shows no fork in
    // either.
    EXPECT_EQ(r.out,
              "-1 [0x9700 proc_fork:29] forks=0\n"
              "-1 [0x2A00 proc_execl:96] forks=0\n")
        << r.Describe();
}

TEST(ProcForkCloseIO, ChildHasNullStdioAndNoCopyOfTheCallersBuffers) {
    Sandbox sb;
    sb.Write("/tmp/in", "input\n");
    SandboxResult r = sb.RunFn([] {
        // A caller at a nice value of its own, one above what the test runs
        // at (which needs no privilege).
        setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) + 1);
        setenv("EXTRA", "1", 1);
        chdir("/tmp");
        int in = open("/tmp/in", O_RDONLY);
        dup2(in, 0);
        dup2(in, 40);
        // An unflushed buffer: if the child held a copy and flushed it at exit, "buffered" would
        // reach the file twice.
        FILE *log = fopen("/tmp/log", "w");
        fputs("buffered\n", log);
        pid_t caller = getpid();
        pid_t pid = VLIBCProcForkCloseIO();
        if (pid == 0) {
            ReportSelf(caller, getenv("PATH"));
            exit(0);  // flushes every stream it holds
        }
        int status;
        waitpid(pid, &status, 0);
        // fclose flushes the caller's only copy, so the file should hold a single line.
        fclose(log);
        // The child keeps its caller's nice value, whatever the test runs at.
        printf("%d\n%s", getpriority(PRIO_PROCESS, 0), WaitForReport().c_str());
        return 0;
    });
    // The caller's nice value is taken from the first output line, because it depends on what the
    // test runs at.
    const std::string callerNice = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(r.out, callerNice + "\ncwd=/tmp env=kept stdio=nnn session=inherited nice=" +
                         callerNice + " fd40=open parent=caller\n")
        << r.Describe();
    // One line only, so the child held no copy of the caller's buffer.
    EXPECT_EQ(sb.Read("/tmp/log"), "buffered\n");
}

// ------------------------------------------------- VLIBCProcExecl, VLIBCExec

struct ExitCase {
    const char *name;
    const char *path;
    const char *script;  // for /bin/sh -c; nullptr: no arguments
    // The expected return value: an exit status, -1 for death by a signal, 255 for a program that
    // cannot be started.
    int result;
    bool recorded;  // 0x2a00 (proc_execl, 96)
};

void PrintTo(const ExitCase &c, std::ostream *os) {
    *os << c.name;
}

const ExitCase kExitCases[] = {
    {"Success", "/bin/true", nullptr, 0, false},
    {"ExitStatus", "/bin/sh", "exit 3", 3, false},
    {"HighExitStatus", "/bin/sh", "exit 254", 254, false},
    {"KilledBySignal", "/bin/sh", "kill -9 $$", -1, true},
    {"TerminatedBySignal", "/bin/sh", "kill -TERM $$", -1, true},
    {"MissingProgram", "/nonexistent/program", nullptr, 255, false},
    {"NotExecutable", "/etc/passwd", nullptr, 255, false},
    {"RelativePathIsNotSearched", "true", nullptr, 255, false},
};

class ProcExeclStatus : public testing::TestWithParam<ExitCase> {};

TEST_P(ProcExeclStatus, IsJudged) {
    const ExitCase &c = GetParam();
    // A prior record, so rows that should record nothing can show it unchanged.
    VLIBCErrSet(0x0d00, "before", 1);
    int rc = c.script ? VLIBCProcExecl(c.path, 0, "-c", c.script, nullptr)
                      : VLIBCProcExecl(c.path, 0, nullptr);
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(LastErr(), c.recorded ? (ErrRecord{0x2a00, "proc_execl", 96})
                                    : (ErrRecord{0x0d00, "before", 1}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcExeclStatus, testing::ValuesIn(kExitCases), CaseName());

// A program that reports what it was started with into /tmp/report.
constexpr const char kProbe[] =
    "#!/bin/sh\n"
    "fd() { readlink /proc/$$/fd/$1; }\n"
    "stdio=\"$(fd 0) $(fd 1) $(fd 2)\"\n"
    "read -r pid comm state ppid pgrp session tty tpgid flags x1 x2 x3 x4 x5 x6 x7 x8 prio nice "
    "rest < /proc/$$/stat\n"
    "{\n"
    "  printf 'argv='; printf '%s|' \"$0\" \"$@\"; echo\n"
    "  printf 'env='; tr '\\0' ' ' < /proc/$$/environ; echo\n"
    "  echo \"cwd=$(pwd)\"\n"
    "  echo \"stdio=$stdio\"\n"
    "  [ \"$session\" = \"$$\" ] && echo session=own || echo session=inherited\n"
    "  echo nice=$nice\n"
    "} > /tmp/report\n";

// Writes the probe as an executable and an input file into each test's sandbox before the test
// runs.
class ProcExec : public testing::Test {
  protected:
    void SetUp() override {
        sb.Write("/tmp/probe", kProbe, 0755);
        sb.Write("/tmp/in", "x\n");
    }
    Sandbox sb;
};

TEST_F(ProcExec, ExecRunsWithFixedChildSettings) {
    SandboxResult r = sb.RunFn([] {
        setpriority(PRIO_PROCESS, 0, 5);
        setenv("EXTRA", "1", 1);
        chdir("/tmp");
        int in = open("/tmp/in", O_RDONLY);
        dup2(in, 0);
        // The argument list ends at the first NULL.
        printf("%d\n", VLIBCExec("/tmp/probe", "a b", nullptr, "c", nullptr));
        return 0;
    });
    EXPECT_EQ(r.out, "0\n") << r.Describe();
    // The fixed search path the exec sets up; it must be the only variable in the child's
    // environment.
    std::string path = "/usr/kest/sbin:/usr/kest/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    // Argv stops before "c", only PATH is set, cwd is /, all stdio is /dev/null, the session is
    // new and nice is 0: none of the caller's settings reach the program.
    EXPECT_EQ(sb.Read("/tmp/report"), "argv=/tmp/probe|a b|\nenv=PATH=" + path +
                                          " \ncwd=/\nstdio=/dev/null /dev/null /dev/null\n"
                                          "session=own\nnice=0\n");
}

TEST_F(ProcExec, CopyFlagsKeepTheWorkingDirectory) {
    SandboxResult r = sb.RunFn([] {
        chdir("/tmp");
        // 0xab: relative program and arguments resolve in the caller's
        // directory; 0xbb (VLIBCExec) against "/".
        int a = VLIBCProcExecl("/bin/mkdir", 0xab, "-p", "rel/a", nullptr);
        int b = VLIBCExec("/bin/mkdir", "-p", "rel/b", nullptr, nullptr);
        int c = VLIBCProcExecl("probe", 0xab, "x", nullptr);
        // VLIBCExec resolves "probe" against "/", where none exists, so it returns 255.
        int d = VLIBCExec("probe", "x", nullptr, nullptr, nullptr);
        printf("%d %d %d %d\n", a, b, c, d);
        return 0;
    });
    EXPECT_EQ(r.out, "0 0 0 255\n") << r.Describe();
    EXPECT_TRUE(sb.Exists("/tmp/rel/a"));
    // VLIBCExec ran mkdir in "/", so its relative path lands at /rel/b.
    EXPECT_TRUE(sb.Exists("/rel/b"));
    EXPECT_FALSE(sb.Exists("/tmp/rel/b"));
    // Only the prefix is compared: the report came from the probe started by the 0xab call, and
    // the rest of the PATH is not checked.
    EXPECT_EQ(sb.Read("/tmp/report").substr(0, 33), "argv=probe|x|\nenv=PATH=/usr/kest/");
}

TEST_F(ProcExec, AsOwnerTakesTheProgramFileOwnersCredentials) {
    // The real id program is copied into each owned file, so each run prints the credentials it
    // received.
    std::string id = SandboxReadFile("/usr/bin/id");
    struct Owned {
        const char *path;
        uid_t uid;
        gid_t gid;
    } const files[] = {
        {"/tmp/id-g1", 1024, 1}, {"/tmp/id-g0", 1024, 0}, {"/tmp/id-orphan", 4242, 0}};
    for (const Owned &f : files) {
        sb.Write(f.path, id, 0755);
        ASSERT_EQ(chown(sb.Path(f.path).c_str(), f.uid, f.gid), 0);
    }
    SandboxResult r = sb.RunFn([] {
        for (const char *p : {"/tmp/id-g1", "/tmp/id-g0", "/tmp/id-orphan"}) {
            // Flushed before each exec, so the program's output follows the previous return value
            // in order.
            fflush(stdout);
            printf("%d\n", VLIBCProcExecl(p, VLIBC_EXEC_AS_OWNER, nullptr));
        }
        return 0;
    });
    // The group-1 file runs with only the effective ids switched, the group-0 file with the real
    // ids too, each taking the group from the owner's account; the orphan returns 255.
    EXPECT_EQ(r.out,
              "uid=0(root) gid=0(root) euid=1024(admin) egid=100(users) "
              "groups=100(users),101(administrators)\n0\n"
              "uid=1024(admin) gid=100(users) groups=100(users),101(administrators)\n0\n255\n")
        << r.Describe();
    // The unknown owner is logged once and its program is not run.
    EXPECT_EQ(r.Messages(), (std::vector<std::string>{"ERROR: getpwuid(4242) [UID not found]"}))
        << r.Describe();
}

// ---------------------------------------------------------------- SIGCHLD

std::string ChildAction() {
    struct sigaction act;
    sigaction(SIGCHLD, nullptr, &act);
    // Reduces the SIGCHLD action to its kind plus the SA_NOCLDWAIT flag, for comparison after the
    // call.
    std::string s = act.sa_handler == SIG_DFL   ? "default"
                    : act.sa_handler == SIG_IGN ? "ignore"
                                                : "handler";
    if ((act.sa_flags & SA_NOCLDWAIT) != 0) {
        s += "+nocldwait";
    }
    return s;
}

void SetChildAction(void (*handler)(int), int flags) {
    // Zero-initialized, so no stray flags carry over into the new action.
    struct sigaction act = {};
    act.sa_handler = handler;
    act.sa_flags = flags;
    sigemptyset(&act.sa_mask);
    sigaction(SIGCHLD, &act, nullptr);
}

void LaterHandler(int) {}
// Installs another handler while the caller waits: that one must survive.
void SwappingHandler(int) {
    SetChildAction(LaterHandler, 0);
}

TEST(ProcExeclSigchld, RealStatusWhateverTheCallersAction) {
    struct Case {
        void (*handler)(int);
        int flags;
        const char *script;
        const char *want;
    } const cases[] = {
        {SIG_DFL, SA_NOCLDWAIT, "exit 3", "3 default+nocldwait"},
        {SwappingHandler, SA_NOCLDWAIT, "exit 3", "3 handler+nocldwait later"},
        {SIG_IGN, 0, "exit 3", "3 ignore"},
        {SIG_IGN, 0, "kill -9 $$", "-1 ignore"},
        {SIG_IGN, SA_NOCLDWAIT, "exit 4", "4 ignore+nocldwait"},
        {SIG_DFL, 0, "exit 5", "5 default"},
    };
    for (const Case &c : cases) {
        // Each case runs in a separate child, so changing SIGCHLD leaves the test runner alone.
        std::string got = InChild([&] {
            SetChildAction(c.handler, c.flags);
            int rc = VLIBCProcExecl("/bin/sh", 0, "-c", c.script, nullptr);
            struct sigaction act;
            sigaction(SIGCHLD, nullptr, &act);
            // " later" shows SwappingHandler ran during the call and the handler it installed was
            // kept, not overwritten.
            return std::to_string(rc) + " " + ChildAction() +
                   (act.sa_handler == LaterHandler ? " later" : "");
        });
        EXPECT_EQ(got, c.want) << c.script;
    }
}

TEST(ProcExeclSigchld, ProgramStartsWithTheCallersAction) {
    // grep finds the SIGCHLD bit among the ignored signals: 0, else 1.
    auto programIgnores = [](void (*handler)(int), int flags) {
        return InChild([=] {
            SetChildAction(handler, flags);
            // SigIgn is a hex mask; SIGCHLD is signal 17, bit 16, the lowest bit of the fifth hex
            // digit from the right, so that digit is odd exactly when SIGCHLD is ignored.
            return std::to_string(VLIBCProcExecl("/bin/grep", 0, "-qE",
                                                 "^SigIgn:.*[13579bdf][0-9a-f]{4}$",
                                                 "/proc/self/status", nullptr));
        });
    };
    // An ignored SIGCHLD passes to the program; SA_NOCLDWAIT with the default action does not.
    EXPECT_EQ(programIgnores(SIG_IGN, 0), "0");
    EXPECT_EQ(programIgnores(SIG_DFL, SA_NOCLDWAIT), "1");
    EXPECT_EQ(programIgnores(SIG_DFL, 0), "1");
}

// ------------------------------------------------------------ fork handlers

std::atomic<int> gLockSeenByClose{-1};

// Returning 0 reports end of file at once.
ssize_t NoRead(void *, char *, size_t) {
    return 0;
}
// Records gPopenListLock at the moment the stream is closed.
int NoteLockOnClose(void *) {
    // atomic_ref gives an atomic read of the plain int.
    gLockSeenByClose = std::atomic_ref<int>(gPopenListLock).load();
    return 0;
}

TEST(ProcForkHandlers, LockFilesCloseBeforeTheStreamLockIsFreed) {
    // A lock file that notes, when the child closes it, whether the stream
    // lock is still held, i.e. the lock's fork handler has not run yet.
    std::string got = InChild([] {
        LockEntry *table = VLIBCFileLockTableGet();
        cookie_io_functions_t io = {NoRead, nullptr, nullptr, NoteLockOnClose};
        // Puts the cookie stream in slot 3 of the lock table, so closing lock files in the child
        // calls NoteLockOnClose.
        table[3].fp = fopencookie(nullptr, "r", io);
        // Held across the inner fork, so the child starts with the lock taken (value 1).
        PopenListLock();
        // In this inner child the fork handlers close lock files and free the stream lock; the
        // reply shows both values.
        return InChild([] {
            return "seen=" + std::to_string(gLockSeenByClose.load()) +
                   " now=" + std::to_string(std::atomic_ref<int>(gPopenListLock).load());
        });
    });
    // seen=1: the lock was still held when the file closed; now=0: it was freed afterwards.
    EXPECT_EQ(got, "seen=1 now=0");
}

}  // namespace
