// The updater's command line, its status files and its update log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <regex>

#include "seam_support.h"
#include "syscall_seam.h"
#include "test_support.h"
#include "updater.h"
#include "updater_codes.h"
#include "updater_dispatch.h"
#include "updater_support.h"

namespace {

constexpr const char kSelf[] = "/volume1/upd@te/updater";
const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t(.*))");

// The message after the "file:line " prefix of the updater's system-log lines.
std::vector<std::string> Logged(const SandboxResult &r) {
    return SourceLogged(r, "updater");
}

class UpdaterProgram : public testing::Test {
  protected:
    UpdaterProgram() { sb.Bind(TOVA_UPDATER_BIN, kSelf); }

    SandboxResult Updater(std::vector<std::string> args) {
        args.insert(args.begin(), kSelf);
        return sb.Run(args);
    }

    // Runs the updater's entry in a process of this test program inside the
    // sandbox and prints the run settings it left.
    SandboxResult Settings(std::vector<std::string> args) {
        args.insert(args.begin(), kSelf);
        return sb.RunFn([&] {
            std::vector<char *> argv;
            for (auto &a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            int rc = UPDTMain(static_cast<int>(args.size()), argv.data());
            printf("rc=%d volume=%s lang=%s group=%d emmc=%d\n", rc, gVolume, gLang, gGroupUpdate,
                   gSupportEmmcBoot);
            return 0;
        });
    }

    std::string LastLine(const SandboxResult &r) const {
        std::string out = r.out;
        out.pop_back();
        return out.substr(out.rfind('\n') + 1);
    }

    Sandbox sb;
};

TEST_F(UpdaterProgram, HelpPrintsUsageAndLogsTheStart) {
    SandboxResult r = Updater({"-h"});
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
    std::string usage =
        "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
        " -g: for group update\n"
        " -v: specify an avaible volume for upgrade task.\n"
        " -x: decompress hda1.tgz to KestUpgrade.tar, default to mv hda1.tgz to "
        "KestUpgrade.tar.gz\n"
        " -d: specify an upd@ter path and check version of system on disk.\n"
        " -a: check the recover patch is available or not.\n"
        " -k: execute pre/post hook\n"
        " -f: update factory partition.\n"
        " -b: update bios.\n";
    ASSERT_GT(r.out.size(), usage.size());
    EXPECT_EQ(r.out.substr(r.out.size() - usage.size()), usage);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 10) << "banner and nine lines";
    EXPECT_EQ(Logged(r), std::vector<std::string>{"Start of the updater..."});
    std::smatch m;
    std::string log = sb.Read("/var/log/kestupdate.log");
    ASSERT_EQ(log.back(), '\n');
    log.pop_back();
    ASSERT_TRUE(std::regex_match(log, m, kLogLine)) << log;
    EXPECT_EQ(m[1], "Start of the update...");
    EXPECT_FALSE(sb.Exists("/tmp/update.progress"));
}

TEST_F(UpdaterProgram, BadOptionsEndWithA21) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } const cases[] = {
        {{"-z"}, "updater: invalid option [?]"},
        {{"-v"}, "updater: invalid option [?]"},  // argument missing
        {{"-k", "Pre"}, "updater: invalid option for -k [pre/post]"},
        {{"-k", "pre-"}, "updater: invalid option for -k [pre/post]"},
        // Too long for the setting: refused rather than cut to another path.
        {{"-v", "/volume1/" + std::string(23, 'x')}, "updater: invalid option [v]"},
        {{"-r", "/" + std::string(31, 'r')}, "updater: invalid option [r]"},
        {{"-d", "/" + std::string(40, 'd')}, "updater: invalid option [d]"},
        {{"-a", "/" + std::string(31, 'a')}, "updater: invalid option [a]"},
        // Options after the bad one are never looked at.
        {{"-q", "-h"}, "updater: invalid option [?]"},
    };
    for (const Case &c : cases) {
        sb.Remove("/tmp/update.progress");
        SandboxResult r = Updater(c.args);
        EXPECT_EQ(r.ExitCode(), 255) << c.message << r.Describe();
        EXPECT_EQ(Logged(r), (std::vector<std::string>{"Start of the updater...", c.message}));
        EXPECT_EQ(sb.Read("/tmp/update.progress"), "A:-21:      ") << c.message;
        EXPECT_EQ(r.out, "") << "no usage after a bad option";
    }
}

// The program's own last line reaches the interface past a planted link.
TEST_F(UpdaterProgram, ALinkAtTheProgressFileIsReplaced) {
    sb.Write("/etc/victim", "precious\n");
    sb.Symlink("/etc/victim", "/tmp/update.progress");
    SandboxResult r = Updater({"-z"});
    EXPECT_EQ(r.ExitCode(), 255) << r.Describe();
    EXPECT_EQ(sb.Read("/etc/victim"), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat(sb.Path("/tmp/update.progress").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(sb.Read("/tmp/update.progress"), "A:-21:      ");
}

// -p keeps the program's own path: one too long for the setting is refused,
// the longest that fits is taken.
TEST_F(UpdaterProgram, ProgramPathMustFitForThePreCheck) {
    auto self = [](size_t len) {  // kSelf with its last "/" repeated up to that length
        std::string path = kSelf;
        path.insert(path.rfind('/'), len - path.size(), '/');
        return path;
    };
    std::string fits = self(sizeof(gSelfPath) - 1);
    std::string tooLong = self(sizeof(gSelfPath));
    ASSERT_EQ(fits.size(), sizeof(gSelfPath) - 1);
    ASSERT_EQ(tooLong.size(), sizeof(gSelfPath));
    // Taken: the pre-check looks for the package's texts beside it.
    SandboxResult ok = sb.Run({fits, "-p"});
    EXPECT_EQ(ok.ExitCode(), UPDT_ERR_PRECHECK) << ok.Describe();
    EXPECT_EQ(SourceLines(ok, "updater"), std::vector<std::string>{"Start of the updater..."});
    std::vector<std::string> util = SourceLines(ok, "updater_util");
    ASSERT_EQ(util.size(), 1u) << ok.Describe();
    EXPECT_TRUE(util[0].starts_with("Failed to get strings! /volume1/upd@te/texts/enu/strings["))
        << util[0];
    SandboxResult refused = sb.Run({tooLong, "-p"});
    EXPECT_EQ(refused.ExitCode(), 255) << refused.Describe();
    EXPECT_EQ(Logged(refused),
              (std::vector<std::string>{"Start of the updater...", "updater: invalid option [p]"}));
    EXPECT_EQ(sb.Read("/tmp/update.progress"), "A:-21:      ");
}

TEST_F(UpdaterProgram, LongestArgumentsThatFitAreTaken) {
    std::string vol31 = "/" + std::string(30, 'v');
    SandboxResult r = Settings({"-v", vol31, "-h"});
    EXPECT_EQ(LastLine(r), "rc=0 volume=" + vol31 + " lang=enu group=0 emmc=0") << r.Describe();
}

TEST_F(UpdaterProgram, LastVolumeOptionDecides) {
    struct Case {
        bool emmc;
        std::vector<std::string> args;
        const char *settings;
    } const cases[] = {
        {false, {"-h"}, "rc=0 volume=/volume1 lang=enu group=0 emmc=0"},
        {false,
         {"-v", "/volume2", "-r", "/volume3", "-h"},
         "rc=0 volume=/volume3 lang=enu group=0 emmc=0"},
        {false,
         {"-r", "/volume3", "-d", "/volume4/upd@te", "-h"},
         "rc=0 volume=/volume4/upd@te lang=enu group=0 emmc=0"},
        {false, {"-v", "/volume2", "-g", "-h"}, "rc=0 volume=/volume2 lang=enu group=1 emmc=0"},
        {true, {"-v", "/volume2", "-g", "-h"}, "rc=0 volume=/tmp lang=enu group=1 emmc=1"},
        {true, {"-g", "-v", "/volume2", "-h"}, "rc=0 volume=/volume2 lang=enu group=1 emmc=1"},
        {false, {"-l", "", "-h"}, "rc=0 volume=/volume1 lang=enu group=0 emmc=0"},
        {false, {"-l", "english", "-h"}, "rc=0 volume=/volume1 lang=english group=0 emmc=0"},
        {false, {"-l", "englishman", "-h"}, "rc=0 volume=/volume1 lang=english group=0 emmc=0"},
        // -h ends the parsing: what follows it takes no effect.
        {false, {"-h", "-v", "/volume9"}, "rc=0 volume=/volume1 lang=enu group=0 emmc=0"},
    };
    for (const Case &c : cases) {
        sb.Write("/etc.defaults/kestinfo.conf",
                 c.emmc ? "support_emmc_boot=\"yes\"\n" : "support_emmc_boot=\"no\"\n");
        SandboxResult r = Settings(c.args);
        EXPECT_EQ(LastLine(r), c.settings) << r.Describe();
    }
}

TEST_F(UpdaterProgram, EveryStartIsLogged) {
    Updater({"-h"});
    Updater({"-z"});
    std::string log = sb.Read("/var/log/kestupdate.log");
    std::vector<std::string> lines;
    size_t pos = 0, nl;
    while ((nl = log.find('\n', pos)) != std::string::npos) {
        lines.push_back(log.substr(pos, nl - pos));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), 2u) << log;
    for (const auto &l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, kLogLine)) << l;
        EXPECT_EQ(m[1], "Start of the update...");
    }
}

class StatusFiles : public testing::Test {
  protected:
    Sandbox sb;
};

TEST_F(StatusFiles, ProgressIsWrittenInPlace) {
    SandboxResult r = sb.RunFn([] {
        UPDTSetProgress('C', 100);
        UPDTSetProgress('R', 0);
        return 0;
    });
    ASSERT_EQ(r.ExitCode(), 0);
    EXPECT_EQ(sb.Read("/tmp/update.progress"), "R:0:        ");

    struct Case {
        char stage;
        int value;
        const char *text;
    } const cases[] = {
        {'P', 150, "P:100:      "},
        {'C', -26, "C:-26:      "},
        {'A', 10, "A:10:      "},
    };
    for (const Case &c : cases) {
        sb.Remove("/tmp/update.progress");
        sb.RunFn([&] {
            UPDTSetProgress(c.stage, c.value);
            return 0;
        });
        EXPECT_EQ(sb.Read("/tmp/update.progress"), c.text);
    }
}

// A process of its own that holds the progress file's lock, as the user
// given, until it is released.
struct LockHolder {
    pid_t pid = -1;
    int release = -1;

    // false when the lock is not held.
    bool Start(uid_t uid) {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) {
            return false;
        }
        pid = fork();
        if (pid == 0) {
            char c = 'n';
            if (uid == 0 || (setgid(uid) == 0 && setuid(uid) == 0)) {
                int fd = open("/tmp/update.progress", O_RDONLY);
                c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            }
            (void)!write(ready[1], &c, 1);
            (void)!read(go[0], &c, 1);
            _exit(0);
        }
        release = go[1];
        char c = 0;
        return pid > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
    }
    void Release() {
        (void)!write(release, "x", 1);
        waitpid(pid, nullptr, 0);
    }
};

TEST_F(StatusFiles, LockedProgressLineIsLost) {
    sb.Write("/tmp/update.progress", "P:40:      ");
    SandboxResult r = sb.RunFn([] {
        // The update interface holds the lock from another process.
        LockHolder holder;
        if (!holder.Start(0)) {
            return 101;
        }
        int locked = UPDTWriteStatusFile("/tmp/update.progress", "P:60:      ", 1);
        int noWait = UPDTWriteStatusFile("/tmp/update.progress", "P:60:      ", 0);
        UPDTSetProgress('P', 70);
        holder.Release();
        int freed = UPDTWriteStatusFile("/tmp/update.progress", "P:80:      ", 1);
        printf("%d %d %d\n", locked, noWait, freed);
        return 0;
    });
    EXPECT_EQ(r.out, "-2 -2 0\n") << r.Describe();
    EXPECT_EQ(sb.Read("/tmp/update.progress"), "P:80:      ");
}

// What a user may plant at a status file's path in /tmp.
struct Planted {
    const char *name;
    std::function<void(Sandbox &, const std::string &path)> plant;
};

void PrintTo(const Planted &c, std::ostream *os) {
    *os << c.name;
}

class StatusFilePlanted : public StatusFiles, public testing::WithParamInterface<Planted> {};

// Never written through, and replaced by a file of the run's own that gets
// every line: the update interface sees the run's last one.
TEST_P(StatusFilePlanted, IsReplacedNotWrittenThrough) {
    sb.Write("/etc/victim", "precious\n");
    GetParam().plant(sb, "/tmp/update.progress");
    GetParam().plant(sb, "/tmp/update.message");
    SandboxResult r = sb.RunFn([] {
        UPDTSetProgress('C', 100);
        UPDTSetProgress('R', 0);
        printf("%d %d\n", UPDTWriteStatusFile("/tmp/update.progress", "S", 1),
               UPDTSetMessage("extramsg", "x"));
        return 0;
    });
    EXPECT_EQ(r.out, "0 0\n") << r.Describe();
    EXPECT_EQ(sb.Read("/etc/victim"), "precious\n");
    EXPECT_FALSE(sb.Exists("/tmp/nowhere"));
    struct stat st;
    for (const char *file : {"/tmp/update.progress", "/tmp/update.message"}) {
        ASSERT_EQ(lstat(sb.Path(file).c_str(), &st), 0) << file;
        ASSERT_TRUE(S_ISREG(st.st_mode)) << file;  // a fifo would hold the read below
        EXPECT_EQ(st.st_nlink, 1u) << file;
    }
    EXPECT_EQ(sb.Read("/tmp/update.progress"), "S:0:        ");
    EXPECT_EQ(sb.Read("/tmp/update.message"), "extramsg=\"x\"");
}

const Planted kPlanted[] = {
    {"LinkToAFile", [](Sandbox &sb, const std::string &p) { sb.Symlink("/etc/victim", p); }},
    {"LinkToNothing", [](Sandbox &sb, const std::string &p) { sb.Symlink("/tmp/nowhere", p); }},
    {"SecondNameOfAFile",
     [](Sandbox &sb, const std::string &p) {
         ASSERT_EQ(link(sb.Path("/etc/victim").c_str(), sb.Path(p).c_str()), 0);
     }},
    {"Fifo",
     [](Sandbox &sb, const std::string &p) { ASSERT_EQ(mkfifo(sb.Path(p).c_str(), 0666), 0); }},
    {"EmptyFolder", [](Sandbox &sb, const std::string &p) { sb.Mkdir(p); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, StatusFilePlanted, testing::ValuesIn(kPlanted), CaseName());

// What changes at the path while a status file is opened: the call held, and
// what another process does meanwhile.
// The call of the writer that is held.
enum class Held {
    kCreate,  // the exclusive create
    kLook,    // the look at what the open met
    kLock,    // the lock of the file it opened
};

struct PathRace {
    const char *name;
    std::function<void(Sandbox &, const std::string &path)> plant;
    Held held;
    std::function<void(const char *path)> meanwhile;
    const char *text;  // the file's text after the line "R:0:" was written
};

void PrintTo(const PathRace &c, std::ostream *os) {
    *os << c.name;
}

// The call is the held one, of the file at path.
bool IsHeld(const seccomp_data &call, Held held, const char *path) {
    auto arg = [&call](int i) { return reinterpret_cast<const char *>(call.args[i]); };
    const char *named = nullptr;
    switch (call.nr) {
        case SYS_open:
            named = held == Held::kCreate && (call.args[1] & O_CREAT) != 0 ? arg(0) : nullptr;
            break;
        case SYS_openat:
            named = held == Held::kCreate && (call.args[2] & O_CREAT) != 0 ? arg(1) : nullptr;
            break;
        case SYS_lstat:
            named = held == Held::kLook ? arg(0) : nullptr;
            break;
        case SYS_newfstatat:
            named =
                held == Held::kLook && (call.args[3] & AT_SYMLINK_NOFOLLOW) != 0 ? arg(1) : nullptr;
            break;
        case SYS_flock:
            return held == Held::kLock && (call.args[1] & LOCK_EX) != 0 &&
                   SeamDeviceOf(static_cast<int>(call.args[0])) == path;
        default:
            break;
    }
    return named != nullptr && strcmp(named, path) == 0;
}

void WriteIn(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        (void)!write(fd, text, strlen(text));
        close(fd);
    }
}

// The file a planted link led to untouched, and at the progress file's path
// a regular file with no other name that holds the text.
void ExpectOwnProgressFile(const Sandbox &sb, const std::string &text) {
    EXPECT_EQ(sb.Read("/etc/victim"), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat(sb.Path("/tmp/update.progress").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(sb.Read("/tmp/update.progress"), text);
}

class StatusFileRace : public StatusFiles, public testing::WithParamInterface<PathRace> {};

// The line is written all the same, never through a link.
TEST_P(StatusFileRace, TheLineIsNotLost) {
    sb.Write("/etc/victim", "precious\n");
    const PathRace &c = GetParam();
    c.plant(sb, "/tmp/update.progress");
    SandboxResult r = sb.RunFn([&c] {
        bool done = false;
        int result = 0;
        {
            SyscallWatch watch({SYS_open, SYS_openat, SYS_lstat, SYS_newfstatat, SYS_flock},
                               [&](const seccomp_data &call) {
                                   if (!done && IsHeld(call, c.held, "/tmp/update.progress")) {
                                       done = true;
                                       c.meanwhile("/tmp/update.progress");
                                   }
                                   return 0;
                               });
            if (!watch.Ok()) {
                perror("seccomp");
                return 90;
            }
            result = UPDTWriteStatusFile("/tmp/update.progress", "R:0:      ", 1);
        }
        printf("%d %s\n", result, done ? "raced" : "not raced");
        return 0;
    });
    EXPECT_EQ(r.out, "0 raced\n") << r.Describe();
    ExpectOwnProgressFile(sb, c.text);
}

const PathRace kPathRaces[] = {
    {"MadeByAnotherBeforeTheCreate", [](Sandbox &, const std::string &) {}, Held::kCreate,
     [](const char *path) { WriteIn(path, "C:100:      "); }, "R:0:        "},
    {"LinkPlantedAgainBeforeTheCreate",
     [](Sandbox &sb, const std::string &p) { sb.Symlink("/etc/victim", p); }, Held::kCreate,
     [](const char *path) { (void)!symlink("/etc/victim", path); }, "R:0:      "},
    {"LinkGoneBeforeItWasLookedAt",
     [](Sandbox &sb, const std::string &p) { sb.Symlink("/etc/victim", p); }, Held::kLook,
     [](const char *path) { unlink(path); }, "R:0:      "},
    {"FolderReplacedByAFileBeforeItWasLookedAt",
     [](Sandbox &sb, const std::string &p) { sb.Mkdir(p); }, Held::kLook,
     [](const char *path) {
         rmdir(path);
         WriteIn(path, "C:100:      ");
     },
     "R:0:        "},
    // The file the writer opened is gone from the path before its line is in.
    {"RemovedBeforeTheLock", [](Sandbox &, const std::string &) {}, Held::kLock,
     [](const char *path) { unlink(path); }, "R:0:      "},
    {"ReplacedBeforeTheLock", [](Sandbox &, const std::string &) {}, Held::kLock,
     [](const char *path) {
         const std::string aside = std::string(path) + ".new";
         WriteIn(aside.c_str(), "C:100:      ");
         rename(aside.c_str(), path);
     },
     "R:0:        "},
};

INSTANTIATE_TEST_SUITE_P(Cases, StatusFileRace, testing::ValuesIn(kPathRaces), CaseName());

class StatusFileSecondWriter : public StatusFiles, public testing::WithParamInterface<Planted> {};

// A second writer (another process) clears what was planted at the path and
// makes its own file just as the first is about to remove what it found
// there, and writes its line once the first has done so: that line is at the
// path, in the one file both write.
TEST_P(StatusFileSecondWriter, KeepsTheOtherWritersLine) {
    sb.Write("/etc/victim", "precious\n");
    GetParam().plant(sb, "/tmp/update.progress");
    SandboxResult r = sb.RunFn([] {
        static constexpr char kPath[] = "/tmp/update.progress";
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) {
            return 100;
        }
        pid_t second = -1;
        int secondStatus = -1;
        std::string seen = "<not seen>";
        int result = -9;
        {
            SyscallWatch watch({SYS_unlink, SYS_unlinkat, SYS_rmdir, SYS_rename, SYS_renameat,
                                SYS_renameat2, SYS_flock},
                               [&](const seccomp_data &call) {
                                   const char *from = SyscallSourcePath(call);
                                   if (second < 0 && from != nullptr && strcmp(from, kPath) == 0) {
                                       second = fork();
                                       if (second == 0) {
                                           // Held at the write of its line, the file made and
                                           // locked.
                                           bool held = false;
                                           SyscallWatch atWrite(
                                               {SYS_write}, [&](const seccomp_data &) {
                                                   char c = 'r';
                                                   if (!held) {
                                                       held = true;
                                                       (void)!write(ready[1], &c, 1);
                                                       (void)!read(go[0], &c, 1);
                                                   }
                                                   return 0;
                                               });
                                           if (!atWrite.Ok() || remove(kPath) != 0) {
                                               _exit(90);
                                           }
                                           _exit(UPDTWriteStatusFile(kPath, "B:20:      ", 1) + 10);
                                       }
                                       char c = 0;
                                       (void)!read(ready[0], &c, 1);
                                   } else if (second > 0 && call.nr == SYS_flock) {
                                       (void)!write(go[1], "g", 1);
                                       waitpid(second, &secondStatus, 0);
                                       second = 0;
                                       seen = SandboxReadFile(kPath);
                                   }
                                   return 0;
                               });
            if (!watch.Ok()) {
                perror("seccomp");
                return 90;
            }
            result = UPDTWriteStatusFile(kPath, "A:10:      ", 1);
        }
        printf("%d %d [%s]\n", result,
               WIFEXITED(secondStatus) ? WEXITSTATUS(secondStatus) - 10 : -99, seen.c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "0 0 [B:20:      ]\n") << r.Describe();
    ExpectOwnProgressFile(sb, "A:10:      ");
    EXPECT_EQ(DirEntries(sb.Path("/tmp")), std::vector<std::string>{"update.progress"});
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusFileSecondWriter,
                         testing::Values(kPlanted[0], kPlanted[2], kPlanted[3], kPlanted[4]),
                         CaseName());

// A path planted again before every create: the writer gives up, that line
// is lost, and nothing is written through the link.
TEST_F(StatusFiles, APathPlantedAgainAndAgainLosesTheLine) {
    sb.Write("/etc/victim", "precious\n");
    sb.Symlink("/etc/victim", "/tmp/update.progress");
    SandboxResult r = sb.RunFn([] {
        SyscallWatch watch({SYS_open, SYS_openat}, [](const seccomp_data &call) {
            if (IsHeld(call, Held::kCreate, "/tmp/update.progress")) {
                (void)!symlink("/etc/victim", "/tmp/update.progress");
            }
            return 0;
        });
        if (!watch.Ok()) {
            perror("seccomp");
            return 90;
        }
        return UPDTWriteStatusFile("/tmp/update.progress", "R:0:      ", 1) == -1 ? 0 : 1;
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(sb.Read("/etc/victim"), "precious\n");
}

// ---------------------------------------------------------------- what a user leaves there

constexpr uid_t kUser = 1000;
// A shell line run as the user.
std::string AsUser(const std::string &line) {
    return "setpriv --reuid=" + std::to_string(kUser) + " --regid=" + std::to_string(kUser) +
           " --clear-groups /bin/sh -c '" + line + "'";
}

// The takes of what was at the progress file's path: "<take's folder>/update.progress".
std::vector<std::string> ProgressTakes(const Sandbox &sb) {
    std::vector<std::string> takes;
    for (const std::string &name : DirEntries(sb.Path("/tmp"))) {
        if (name.starts_with(".taken-")) {
            takes.push_back("/tmp/" + name + "/update.progress");
        }
    }
    return takes;
}

struct UsersThing {
    const char *name;
    std::string shell;  // run before the updater, as root; "$UPDATER" runs it
    Files kept;         // what was moved aside, by path below the take
    bool folder;
};

void PrintTo(const UsersThing &c, std::ostream *os) {
    *os << c.name;
}

class StatusFileOfAUser : public UpdaterProgram, public testing::WithParamInterface<UsersThing> {};

// What a user leaves at the progress file's path is never written into:
// it is moved aside whole, given to its owner, and the run's own file gets
// the line, which the update interface reads. The run ends by itself.
TEST_P(StatusFileOfAUser, IsMovedAsideWholeAndTheLineIsWritten) {
    const UsersThing &c = GetParam();
    SandboxResult r = sb.Run({"/bin/sh", "-c", c.shell}, std::chrono::seconds(60));
    ASSERT_FALSE(r.timedOut) << r.Describe();
    EXPECT_EQ(r.ExitCode(), 255) << r.Describe();
    struct stat st;
    ASSERT_EQ(lstat(sb.Path("/tmp/update.progress").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(sb.Read("/tmp/update.progress"), "A:-21:      ");
    const std::vector<std::string> takes = ProgressTakes(sb);
    ASSERT_EQ(takes.size(), 1u) << Joined(DirEntries(sb.Path("/tmp")));
    const std::string take = takes[0];
    if (c.folder) {
        EXPECT_TREE(ReadTree(sb.Path(take)), c.kept);
    } else {
        EXPECT_TREE((Files{{"update.progress", sb.Read(take)}}), c.kept);
    }
    const std::string folder = take.substr(0, take.rfind('/'));
    for (const std::string &handed : {folder, take}) {
        ASSERT_EQ(lstat(sb.Path(handed).c_str(), &st), 0) << handed;
        EXPECT_EQ(st.st_uid, kUser) << handed;
    }
    const std::string moved = std::string("/tmp/update.progress was ") +
                              (c.folder ? "a folder" : "a file of another user") +
                              ": moved aside to " + take;
    EXPECT_EQ(Logged(r), (std::vector<std::string>{"Start of the updater...",
                                                   "updater: invalid option [?]", moved}));
}

const std::string kRunUpdater =
    std::string("\n") + kSelf + " -z; rc=$?\nkill $holder 2>/dev/null\nexit $rc\n";

const UsersThing kUsersThings[] = {
    {"AFolderWithAFileInIt",
     AsUser("mkdir -p /tmp/update.progress/sub && echo kept > /tmp/update.progress/keep && "
            "echo deeper > /tmp/update.progress/sub/more") +
         "\nholder=\n" + kRunUpdater,
     {{"keep", "kept\n"}, {"sub/more", "deeper\n"}},
     true},
    {"AFileOfTheirOwn",
     AsUser("echo mine > /tmp/update.progress") + "\nholder=\n" + kRunUpdater,
     {{"update.progress", "mine\n"}},
     false},
    // Held locked for longer than the run: its lock is nothing to the run.
    {"AFileOfTheirOwnHeldLocked",
     AsUser("echo mine > /tmp/update.progress && exec flock -x /tmp/update.progress sh -c "
            "\"touch /tmp/held; exec sleep 50\"") +
         " &\nholder=$!\nwhile [ ! -e /tmp/held ]; do sleep 0.05; done\nrm -f /tmp/held\n" +
         kRunUpdater,
     {{"update.progress", "mine\n"}},
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, StatusFileOfAUser, testing::ValuesIn(kUsersThings), CaseName());

// The run's own file held locked by a user's process (every user may open
// it to read): the lines are lost, as they are while the update interface
// holds the lock, but the first one is logged with why, and the count once
// a line gets in again.
TEST_F(StatusFiles, LinesLostToAUsersLockAreLoggedOnce) {
    sb.Write("/tmp/update.progress", "A:10:      ");
    SandboxResult r = sb.RunFn([] {
        LockHolder holder;
        if (!holder.Start(kUser)) {
            return 101;
        }
        UPDTSetProgress('P', 0);
        UPDTSetProgress('P', 10);
        UPDTSetProgress('P', 30);
        holder.Release();
        UPDTSetProgress('P', 40);
        UPDTSetProgress('P', 60);
        return 0;
    });
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(sb.Read("/tmp/update.progress"), "P:60:      ");
    EXPECT_EQ(Logged(r), (std::vector<std::string>{
                             "fail to write \"P:0:      \" to /tmp/update.progress, the line is "
                             "lost: another process holds its lock",
                             "/tmp/update.progress is written again: 3 lines were lost"}));
}

TEST_F(StatusFiles, StatusFileThatCannotBeCreated) {
    SandboxResult r = sb.RunFn(
        [] { return UPDTWriteStatusFile("/tmp/no/such/dir/progress", "x", 1) == -1 ? 0 : 1; });
    EXPECT_EQ(r.ExitCode(), 0);
}

TEST_F(StatusFiles, MessageFileLine) {
    SandboxResult r = sb.RunFn([] { return UPDTSetMessage("extramsg", "Update refused") + 10; });
    EXPECT_EQ(r.ExitCode(), 10);
    EXPECT_EQ(sb.Read("/tmp/update.message"), "extramsg=\"Update refused\"");
}

TEST_F(StatusFiles, UpdateLogLines) {
    SandboxResult r = sb.RunFn([] {
        UPDTLogWrite(nullptr);
        UPDTLogWrite("x");
        UPDTLogWrite("");
        return 0;
    });
    ASSERT_EQ(r.ExitCode(), 0);
    std::string log = sb.Read("/var/log/kestupdate.log");
    std::regex two(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\tx\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t\n)");
    EXPECT_TRUE(std::regex_match(log, two)) << log;
}

}  // namespace
