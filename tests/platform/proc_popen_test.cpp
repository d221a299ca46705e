// Pipe streams: modes, the stream list, the raw status of VLIBCProcPclose.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>

#include "child_report.h"
#include "platform.h"
#include "test_support.h"

namespace {

// Joins every chunk VLIBCProcFgets hands back until it returns null, so the expected texts below
// can be compared whole, newlines included.
std::string ReadAll(FILE *fp) {
    std::string s;
    char buf[256];
    while (VLIBCProcFgets(buf, sizeof(buf), fp) != nullptr) {
        s += buf;
    }
    return s;
}

// Writes on both outputs and tells where its standard descriptors lead.
constexpr const char kBothOutputs[] =
    "echo out; echo err >&2; "
    "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && echo in-null; "
    "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] && echo err-null; exit 7";

// Pairs a mode string for VLIBCProcPopen with the exact text the caller should read back when the
// child runs kBothOutputs under that mode.
struct ModeCase {
    const char *mode;
    const char *output;
};

// Lets GoogleTest show a case by its mode string instead of dumping the struct's bytes.
void PrintTo(const ModeCase &c, std::ostream *os) {
    *os << c.mode;
}

// Plain "r" pipes only standard output and puts standard input and error on /dev/null. "B" also
// pipes standard error. "E" pipes standard error alone, so the stdout lines, "in-null" included,
// are lost. The letters may come in any order ("Br"), and "e" changes nothing the child sees.
const ModeCase kReadModes[] = {
    {"r", "out\nin-null\nerr-null\n"},
    {"rB", "out\nerr\nin-null\n"},
    {"rE", "err\n"},
    {"Br", "out\nerr\nin-null\n"},
    {"rEB", "out\nerr\nin-null\n"},  // the last of B and E counts
    {"rBE", "err\n"},
    {"re", "out\nin-null\nerr-null\n"},
};

class PopenRead : public testing::TestWithParam<ModeCase> {};

// The child writes "out" and "err", reports which of its descriptors lead to /dev/null, and exits
// 7. The raw status 0x700 is exit code 7 in the second byte of the wait status.
TEST_P(PopenRead, ChildOutputsGoWhereTheModeSays) {
    const ModeCase &c = GetParam();
    FILE *fp = VLIBCProcPopen("/bin/sh", c.mode, "-c", kBothOutputs, nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), c.output);
    EXPECT_EQ(VLIBCProcPclose(fp), 0x700);
}

// Each instance is named after its mode string, e.g. ".../rEB", so a failure points at the mode.
INSTANTIATE_TEST_SUITE_P(Modes, PopenRead, testing::ValuesIn(kReadModes),
                         [](const auto &tc) { return std::string(tc.param.mode); });

// In "w" mode the extra argument becomes $0 of the -c script. The script copies its standard input
// into that file, then appends where its standard output and error lead; both must be /dev/null.
TEST(Popen, WriteModeFeedsStandardInput) {
    TestDir dir;
    std::string out = dir / "got";
    FILE *fp = VLIBCProcPopen("/bin/sh", "w", "-c",
                              "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2); "
                              "cat > \"$0\"; echo \"$o $e\" >> \"$0\"",
                              out.c_str(), nullptr);
    ASSERT_NE(fp, nullptr);
    // fputs may only buffer the text. That "hello" reaches the file shows the close delivers it
    // and ends the child's input before waiting for it.
    fputs("hello\n", fp);
    EXPECT_EQ(VLIBCProcPclose(fp), 0);
    EXPECT_EQ(dir.Read("got"), "hello\n/dev/null /dev/null\n");
}

TEST(Popen, ArgumentVectors) {
    // VLIBCProcPopen: the path is argument 0 and the list ends at the first NULL.
    FILE *fp = VLIBCProcPopen("/bin/sh", "r", "-c", "echo \"$0|$*\"", "a", nullptr, "b", nullptr);
    ASSERT_NE(fp, nullptr);
    // $0 is "a" and $* is empty: the list stopped at the first nullptr, so "b" was never passed.
    EXPECT_EQ(ReadAll(fp), "a|\n");
    EXPECT_EQ(VLIBCProcPclose(fp), 0);
    fp = VLIBCProcPopen("/bin/sh", "r", "-c", "echo \"$0\"", nullptr);
    ASSERT_NE(fp, nullptr);
    // With no arguments after the script, argument 0 is the program path itself.
    EXPECT_EQ(ReadAll(fp), "/bin/sh\n");
    EXPECT_EQ(VLIBCProcPclose(fp), 0);
    // VLIBCProcPopenV: the vector as it is.
    const char *const argv[] = {"custom", "-c", "echo \"$0\"", nullptr};
    // VLIBCProcPopenV passes the vector unchanged, so argument 0 is "custom" while the path still
    // picks the program run.
    fp = VLIBCProcPopenV("/bin/sh", "r", argv);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), "custom\n");
    EXPECT_EQ(VLIBCProcPclose(fp), 0);
}

// Every refused call must return null and leave one record with code 0x0d00 under "proc_popen".
// The last field is the number that record carries. It groups the cases: a mode without one
// direction ("rw", "", "B"); a mode with an unknown or extra character; a null path or mode in
// VLIBCProcPopen; any null argument of VLIBCProcPopenV.
TEST(Popen, RefusedArguments) {
    struct Case {
        const char *path;
        const char *mode;
        bool vector;
        // The number the error record is expected to carry for this case.
        int line;
    } const cases[] = {
        {"/bin/true", "rw", false, 110}, {"/bin/true", "", false, 110},
        {"/bin/true", "B", false, 110},  {"/bin/true", "x", false, 104},
        {"/bin/true", "r ", false, 104}, {"/bin/true", "wq", false, 104},
        {nullptr, "r", false, 238},      {"/bin/true", nullptr, false, 238},
        {nullptr, "r", true, 77},        {"/bin/true", nullptr, true, 77},
    };
    const char *const argv[] = {"/bin/true", nullptr};
    for (const Case &c : cases) {
        ResetErr();
        // The vector flag sends the null path and mode through both entry points, since each
        // checks them on its own.
        FILE *fp = c.vector ? VLIBCProcPopenV(c.path, c.mode, argv)
                            : VLIBCProcPopen(c.path, c.mode, nullptr);
        EXPECT_EQ(fp, nullptr) << c.mode;
        EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "proc_popen", c.line})) << (c.mode ? c.mode : "");
    }
    // A null argument vector is refused with the same record as a null path or mode in the vector
    // form.
    EXPECT_EQ(VLIBCProcPopenV("/bin/true", "r", nullptr), nullptr);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "proc_popen", 77}));
    // No refused call may leave an entry on the stream list.
    EXPECT_EQ(gPopenList, nullptr);
}

// "e" sets FD_CLOEXEC on the caller's end of the pipe and plain "r" leaves it clear. So only
// streams opened with "e" stay out of programs the caller later executes.
TEST(Popen, CloseOnExecOfTheCallersEnd) {
    FILE *keep = VLIBCProcPopen("/bin/true", "re", nullptr);
    FILE *plain = VLIBCProcPopen("/bin/true", "r", nullptr);
    ASSERT_NE(keep, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(fcntl(fileno(keep), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(fcntl(fileno(plain), F_GETFD) & FD_CLOEXEC, 0);
    // The list holds the newest first.
    ASSERT_NE(gPopenList, nullptr);
    // New streams are pushed at the head of the singly linked list, so the later open is first.
    EXPECT_EQ(gPopenList->fp, plain);
    ASSERT_NE(gPopenList->next, nullptr);
    EXPECT_EQ(gPopenList->next->fp, keep);
    // Closing the older stream first removes the tail, then the head; the list must end empty
    // either way.
    EXPECT_EQ(VLIBCProcPclose(keep), 0);
    EXPECT_EQ(VLIBCProcPclose(plain), 0);
    EXPECT_EQ(gPopenList, nullptr);
}

// VLIBCProcPclose returns the wait status undecoded. Exit code n comes back as n<<8 (3 gives
// 0x300, 255 gives 0xff00). A death by signal comes back as the bare signal number.
TEST(Pclose, RawStatus) {
    struct Case {
        const char *script;
        int status;
    } const cases[] = {
        {"exit 0", 0},
        {"exit 3", 0x300},
        {"exit 255", 0xff00},
        {"kill -TERM $$", SIGTERM},
        {"kill -KILL $$", SIGKILL},
    };
    for (const Case &c : cases) {
        FILE *fp = VLIBCProcPopen("/bin/sh", "r", "-c", c.script, nullptr);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(VLIBCProcPclose(fp), c.status) << c.script;
    }
    // A program that cannot be run: the child's 127.
    FILE *fp = VLIBCProcPopen("/nonexistent", "r", nullptr);
    ASSERT_NE(fp, nullptr);
    // The failed program writes nothing, and its exit 127 comes back as 0x7f00.
    EXPECT_EQ(ReadAll(fp), "");
    EXPECT_EQ(VLIBCProcPclose(fp), 0x7f00);
}

// A stream VLIBCProcPopen never opened is not on the list. The close must fail with -1 and code
// 0xe300 and leave the stream open, which fcntl and the later fclose confirm.
TEST(Pclose, StreamNotFromTheLibraryStaysOpen) {
    FILE *fp = fopen("/dev/null", "r");
    ASSERT_NE(fp, nullptr);
    ResetErr();
    EXPECT_EQ(VLIBCProcPclose(fp), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0xe300, "proc_popen", 296}));
    EXPECT_NE(fcntl(fileno(fp), F_GETFD), -1);
    EXPECT_EQ(fclose(fp), 0);
    // A null stream is refused with the same argument code as refused opens.
    EXPECT_EQ(VLIBCProcPclose(nullptr), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "proc_popen", 279}));
}

// The test reaps the child itself before the close. The close must then return 0 and set no error,
// rather than failing when its own wait finds no child.
TEST(Pclose, ChildReapedElsewhereGivesZero) {
    FILE *fp = VLIBCProcPopen("/bin/sh", "r", "-c", "exit 9", nullptr);
    ASSERT_NE(fp, nullptr);
    ASSERT_NE(gPopenList, nullptr);
    int status;
    // The list head holds the only open stream, so its pid is this child's.
    ASSERT_EQ(waitpid(gPopenList->pid, &status, 0), gPopenList->pid);
    ResetErr();
    EXPECT_EQ(VLIBCProcPclose(fp), 0);
    EXPECT_EQ(VLIBCErrGet(), 0);
}

// Ignoring SIGCHLD or setting SA_NOCLDWAIT normally makes the kernel discard an exited child's
// status. The expected "768" (3<<8) shows the close still gets the real exit 3. The suffix shows
// the caller's action and flags are the same afterwards.
TEST(Pclose, RealStatusWhateverTheCallersSigchldAction) {
    struct Case {
        void (*handler)(int);
        int flags;
        const char *want;
    } const cases[] = {
        {SIG_IGN, 0, "768 ignore"},
        {SIG_DFL, SA_NOCLDWAIT, "768 default+nocldwait"},
        {SIG_IGN, SA_NOCLDWAIT, "768 ignore+nocldwait"},
    };
    for (const Case &c : cases) {
        std::string got = InChild([&] {
            struct sigaction act = {};
            act.sa_handler = c.handler;
            act.sa_flags = c.flags;
            sigaction(SIGCHLD, &act, nullptr);
            // The child ends only once its input is closed, inside the call.
            FILE *fp = VLIBCProcPopen("/bin/sh", "w", "-c", "cat >/dev/null; exit 3", nullptr);
            // -2 marks a failed open, kept apart from the close's own -1.
            int status = fp ? VLIBCProcPclose(fp) : -2;
            // Reads the action back after the close to show it was restored exactly, SA_NOCLDWAIT
            // included.
            sigaction(SIGCHLD, nullptr, &act);
            return std::to_string(status) +
                   (act.sa_handler == SIG_IGN   ? " ignore"
                    : act.sa_handler == SIG_DFL ? " default"
                                                : " other") +
                   ((act.sa_flags & SA_NOCLDWAIT) ? "+nocldwait" : "");
        });
        EXPECT_EQ(got, c.want);
    }
}

// A second stream's child holds none of the first stream's pipe, so closing
// the first gives its child end-of-file or a broken pipe at once; were it
// held, the first close would wait for the second child, which waits for
// the second close: the run times out.
TEST(PopenStreams, NoChildHoldsAnotherStreamsPipe) {
    Sandbox sb;
    SandboxResult r = sb.RunFn(
        [] {
            FILE *writer = VLIBCProcPopen("/bin/sh", "w", "-c", "cat >/dev/null; exit 4", nullptr);
            // yes never stops writing, so only the closing of its read end ends it. The expected
            // 13 is SIGPIPE's number, the raw status of that death.
            FILE *reader = VLIBCProcPopen("/usr/bin/yes", "r", nullptr);
            FILE *last = VLIBCProcPopen("/bin/sh", "w", "-c", "cat >/dev/null; exit 5", nullptr);
            if (!writer || !reader || !last) {
                return 100;
            }
            char line[16];
            // One short line, "y\n" within the 16 bytes, shows the reader's child runs before any
            // stream is closed.
            VLIBCProcFgets(line, sizeof(line), reader);
            // Closing the first writer gives its cat end-of-file at once, since no later child
            // holds that pipe. Its exit 4 prints as 0x400.
            int w = VLIBCProcPclose(writer);
            int rd = VLIBCProcPclose(reader);
            int l = VLIBCProcPclose(last);
            printf("%s %#x %d %#x\n", line, w, rd, l);
            return 0;
        },
        std::chrono::seconds(20));
    EXPECT_EQ(r.out, "y\n 0x400 13 0x500\n") << r.Describe();
}

TEST(PopenAsOwner, TakesTheProgramFileOwnersCredentials) {
    Sandbox sb;
    std::string id = SandboxReadFile("/usr/bin/id");
    sb.Write("/tmp/id-admin", id, 0755);
    sb.Write("/tmp/id-orphan", id, 0755);
    // The file's group is 1, yet the expected egid is 100. The groups come from the owner's
    // account entry, not from the file.
    ASSERT_EQ(chown(sb.Path("/tmp/id-admin").c_str(), 1024, 1), 0);
    ASSERT_EQ(chown(sb.Path("/tmp/id-orphan").c_str(), 4242, 0), 0);
    SandboxResult r = sb.RunFn([] {
        for (const char *p : {"/tmp/id-admin", "/tmp/id-orphan"}) {
            // With "p" the expected id output keeps real uid and gid 0 and changes only the
            // effective ids and groups.
            FILE *fp = VLIBCProcPopen(p, "rp", nullptr);
            if (fp == nullptr) {
                return 100;
            }
            std::string got = ReadAll(fp);
            printf("%s%#x\n", got.c_str(), VLIBCProcPclose(fp));
        }
        return 0;
    });
    // The owner 4242 has no account entry. The open still returns a stream, but the child runs
    // nothing and exits 127 (0x7f00), and the lookup failure is logged.
    EXPECT_EQ(r.out,
              "uid=0(root) gid=0(root) euid=1024(admin) egid=100(users) "
              "groups=100(users),101(administrators)\n0\n0x7f00\n")
        << r.Describe();
    EXPECT_EQ(r.Messages(), (std::vector<std::string>{"ERROR: getpwuid(4242) [UID not found]"}))
        << r.Describe();
}

}  // namespace
