// The run's result in the progress file against a user who races for its
// path, fills "/tmp" or is killed out of a replacement.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "package_builder.h"
#include "platform_boot.h"
#include "syscall_seam.h"
#include "test_support.h"
#include "updater.h"
#include "updater_codes.h"
#include "updater_dispatch.h"
#include "updater_stages.h"
#include "updater_support.h"

namespace {

constexpr uid_t kUser = 1000;
constexpr char kSelf[] = "/volume1/upd@te/updater";
constexpr char kProgress[] = "/tmp/update.progress";

// The updater's entry in this process, as kSelf with the arguments: its
// return value.
int Main(std::vector<std::string> args) {
    args.insert(args.begin(), kSelf);
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return UPDTMain(static_cast<int>(args.size()), argv.data());
}

// The progress file's path holds root's own regular file with no other name.
void ExpectOwnProgressFile(Sandbox &sb) {
    struct stat st;
    ASSERT_EQ(lstat(sb.Path(kProgress).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_nlink, 1u);
}

// "update.progress.*" in "/tmp": the new files of a replacement.
std::vector<std::string> NewProgressFiles(const Sandbox &sb) {
    return DirEntries(sb.Path("/tmp"), "update.progress.");
}

// ---------------------------------------------------------------- a user who takes the path

// The exclusive create of the progress file, which follows a take of what
// stood at its path.
bool IsProgressCreate(const seccomp_data &call) {
    const char *path = nullptr;
    if (call.nr == SYS_open && (call.args[1] & O_CREAT) != 0) {
        path = reinterpret_cast<const char *>(call.args[0]);
    } else if (call.nr == SYS_openat && (call.args[2] & O_CREAT) != 0) {
        path = reinterpret_cast<const char *>(call.args[1]);
    }
    return path != nullptr && strcmp(path, kProgress) == 0;
}

struct TakenPathCase {
    const char *name;
    int wins;       // creates of the run that the user's own file comes before, at most
    bool replaced;  // the attempts run out: a new file takes the path
};

void PrintTo(const TakenPathCase &c, std::ostream *os) {
    *os << c.name;
}

class ResultAgainstAUserWhoTakesThePath : public testing::TestWithParam<TakenPathCase> {};

// A user's process renames files of its own, which read "R:0", onto the
// progress file's path whenever it is free (as a loop of renames does, and
// wins often: three such loops beat a run with a bad option twice in five).
// Here it wins the race before each exclusive create of the run's own file
// up to `wins` times. The run fails: the path must end up holding root's
// own file with the failure, never the user's file that reads as success;
// once the run's attempts are used up, a new file of its own (0644) takes
// the path.
TEST_P(ResultAgainstAUserWhoTakesThePath, TheFailureReachesTheFile) {
    const TakenPathCase &c = GetParam();
    Sandbox sb;
    sb.Bind(TOVA_UPDATER_BIN, kSelf);
    SandboxResult r = sb.RunFn([&c] {
        // The user's first file stands there before the run.
        if (!AsUser(kUser, [] {
                int fd = open(kProgress, O_WRONLY | O_CREAT | O_EXCL, 0644);
                return fd >= 0 && write(fd, "R:0:      ", 10) == 10 && close(fd) == 0;
            })) {
            return 90;
        }
        int won = 0;
        int rc = 0;
        {
            SyscallWatch watch({SYS_open, SYS_openat}, [&](const seccomp_data &call) {
                if (won < c.wins && IsProgressCreate(call) && AsUser(kUser, [] {
                        constexpr char kOwn[] = "/tmp/.mine";
                        int fd = open(kOwn, O_WRONLY | O_CREAT | O_TRUNC, 0644);
                        return fd >= 0 && write(fd, "R:0:      ", 10) == 10 && close(fd) == 0 &&
                               rename(kOwn, kProgress) == 0;
                    })) {
                    won++;
                }
                return 0;
            });
            if (!watch.Ok()) {
                return 91;
            }
            rc = Main({"-z"});
        }
        printf("rc=%d won=%d\n", rc, won);
        return 0;
    });
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
    int rc = 0;
    int won = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "rc=%d won=%d", &rc, &won), 2) << r.Describe();
    EXPECT_EQ(rc, -1);
    // The user won at least once, and every time up to its wins.
    EXPECT_GE(won, 1);
    EXPECT_LE(won, c.wins);
    ExpectOwnProgressFile(sb);
    EXPECT_EQ(sb.Read(kProgress), "A:-21:      ");
    const std::string replaced =
        std::string(kProgress) +
        " keeps changing: a new file takes its place with \"A:-21:      \"";
    std::vector<std::string> lines = SourceLines(r, "updater");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), replaced), c.replaced ? 1 : 0)
        << Joined(lines);
    if (c.replaced) {
        struct stat st;
        ASSERT_EQ(lstat(sb.Path(kProgress).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    EXPECT_EQ(NewProgressFiles(sb), std::vector<std::string>{})
        << Joined(DirEntries(sb.Path("/tmp")));
}

const TakenPathCase kTakenPath[] = {
    // Fewer wins than the run's attempts at the path.
    {"FourTimes", 4, false},
    {"EveryTime", 1000, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ResultAgainstAUserWhoTakesThePath, testing::ValuesIn(kTakenPath),
                         CaseName());

// ---------------------------------------------------------------- a user's lock and a full "/tmp"

struct FullTmpCase {
    const char *name;
    bool fill;           // the user fills "/tmp" before the run
    const char *logged;  // how the failure reached the path
};

void PrintTo(const FullTmpCase &c, std::ostream *os) {
    *os << c.name;
}

class ResultUnderAUsersLock : public testing::TestWithParam<FullTmpCase> {};

// The progress file reads "R:0" from an earlier update when a user's
// process takes its lock (any user may open it to read) and, on a "/tmp"
// where users have room, writes files until nothing more fits. The run
// fails: its failure must reach the path. The run's own file there has
// room for the line over its first bytes, the lock being only advisory; a
// new file has none.
TEST_P(ResultUnderAUsersLock, TheFailureReachesTheFile) {
    const FullTmpCase &c = GetParam();
    Sandbox sb;
    sb.Bind(TOVA_UPDATER_BIN, kSelf);
    sb.Tmpfs("/tmp", 512);
    const std::string shell =
        std::string("printf 'R:0:      ' > /tmp/update.progress\n") +
        AsUserLine(kUser,
                   "exec flock -x /tmp/update.progress sh -c \"touch /tmp/held; exec sleep 100\"") +
        " &\nholder=$!\nwhile [ ! -e /tmp/held ]; do sleep 0.05; done\n" +
        (c.fill ? AsUserLine(kUser,
                             "dd if=/dev/zero of=/tmp/mine bs=4k 2>/dev/null; "
                             "for i in 1 2 3 4 5 6 7 8; do : > /tmp/mine.$i; done") +
                      "\n"
                : "") +
        kSelf +
        " -z\nrc=$?\nkill $holder\n"
        // The tmpfs is the run's own: what the path holds is read inside.
        "stat -c '%u %h %F' /tmp/update.progress\nprintf '[%s]\\n' \"$(cat "
        "/tmp/update.progress)\"\nexit $rc\n";
    SandboxResult r = sb.Run({"/bin/sh", "-c", shell}, std::chrono::seconds(60));
    ASSERT_FALSE(r.timedOut) << r.Describe();
    EXPECT_EQ(r.ExitCode(), 255) << r.Describe();
    EXPECT_EQ(r.out, "0 1 regular file\n[A:-21:      ]\n") << r.Describe();
    std::vector<std::string> lines = SourceLines(r, "updater");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kProgress) + c.logged), 1)
        << Joined(lines);
}

const FullTmpCase kFullTmp[] = {
    {"RoomInTmp", false,
     " is locked by another process: a new file takes its place with \"A:-21:      \""},
    {"TmpFilledByTheUser", true,
     ": \"A:-21:      \" goes into the locked file all the same: another process holds its "
     "lock; the new file failed: No space left on device"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ResultUnderAUsersLock, testing::ValuesIn(kFullTmp), CaseName());

// ---------------------------------------------------------------- a run killed in the replacement

// The rename of a new progress file over the path.
bool IsProgressRename(const seccomp_data &call) {
    const char *to = SyscallTargetPath(call);
    return to != nullptr && strcmp(to, kProgress) == 0;
}

// A user's process holds the progress file's lock; the run that fails is
// killed (as the update interface may kill it) once its new file is made and
// before it takes the path, or not. The next run, without the lock, leaves
// nothing of the killed run's new file in "/tmp": else every kill there
// leaves one more, until the appliance restarts. What only looks like such a
// file stays: a user's file, a link or a folder at such a name, and a file of
// root's whose name is not one.
TEST(ResultReplacement, ANewFileOfARunKilledBeforeItsRenameGoesWithTheNextRun) {
    const std::vector<std::string> kStays = {
        "update.progress.Userf1",   // a user's file
        "update.progress.Link01",   // a link
        "update.progress.Fold01",   // a folder
        "update.progress.Root012",  // root's files with other names
        "update.progress.Ro-t01",
    };
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed before the rename" : "not killed");
        Sandbox sb;
        sb.Bind(TOVA_UPDATER_BIN, kSelf);
        sb.Write(kProgress, "R:0:      ");
        SandboxResult r = sb.RunFn([kill] {
            int ready[2];
            if (pipe(ready) != 0) {
                return 90;
            }
            fflush(nullptr);
            const pid_t holder = fork();
            if (holder == 0) {
                char c = 'n';
                if (setgroups(0, nullptr) == 0 && setresgid(kUser, kUser, kUser) == 0 &&
                    setresuid(kUser, kUser, kUser) == 0) {
                    int fd = open(kProgress, O_RDONLY);
                    c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
                }
                (void)!write(ready[1], &c, 1);
                pause();
                _exit(0);
            }
            char c = 0;
            if (read(ready[0], &c, 1) != 1 || c != 'y') {
                return 91;
            }
            fflush(nullptr);
            const pid_t run = fork();
            if (run == 0) {
                SyscallWatch watch({SYS_rename, SYS_renameat, SYS_renameat2},
                                   [kill](const seccomp_data &call) {
                                       if (kill && IsProgressRename(call)) {
                                           ::kill(getpid(), SIGKILL);
                                           pause();
                                       }
                                       return 0;
                                   });
                _exit(watch.Ok() ? Main({"-z"}) & 0xff : 92);
            }
            int status = 0;
            waitpid(run, &status, 0);
            ::kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
            printf("%s\n", WIFSIGNALED(status) ? "killed" : "ended");
            return 0;
        });
        ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
        ASSERT_EQ(r.out, kill ? "killed\n" : "ended\n") << r.Describe();
        const std::vector<std::string> left = NewProgressFiles(sb);
        ASSERT_EQ(left.size(), kill ? 1u : 0u) << Joined(left);
        sb.Write("/tmp/" + kStays[0], "R:0:      ");
        ASSERT_EQ(lchown(sb.Path("/tmp/" + kStays[0]).c_str(), kUser, kUser), 0);
        sb.Symlink("/tmp/update.progress", "/tmp/" + kStays[1]);
        sb.Mkdir("/tmp/" + kStays[2]);
        sb.Write("/tmp/" + kStays[3], "R:0:      ");
        sb.Write("/tmp/" + kStays[4], "R:0:      ");
        // The next run, with the lock gone.
        r = sb.Run({kSelf, "-z"});
        EXPECT_EQ(r.ExitCode(), 255) << r.Describe();
        EXPECT_EQ(sb.Read(kProgress), "A:-21:      ");
        std::vector<std::string> stays = kStays;
        std::sort(stays.begin(), stays.end());
        EXPECT_EQ(NewProgressFiles(sb), stays) << Joined(DirEntries(sb.Path("/tmp")));
        std::vector<std::string> removed;
        for (const std::string &name : left) {
            removed.push_back("remove /tmp/" + name + ": an earlier run left it");
        }
        std::vector<std::string> lines = SourceLines(r, "updater");
        std::vector<std::string> removals;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(removals),
                     [](const std::string &l) { return l.starts_with("remove "); });
        EXPECT_EQ(removals, removed) << Joined(lines);
    }
}

}  // namespace
