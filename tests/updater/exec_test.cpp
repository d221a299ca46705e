// The command runner: the exit-code rule, command lines with their paths as
// shell words, and the mount of the system partition at /tmpRoot.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <regex>

#include "test_support.h"
#include "updater.h"
#include "updater_exec.h"

namespace {

// UPDTSystemExitCode turns a wait status into a shell-style code: a normal exit gives its code
// (status >> 8, so 255 << 8 gives 255), a signal gives 128 plus its number (SIGKILL 9 gives 137)
// with the core-dump bit 0x80 ignored, and a status of -1 gives 255.
TEST(ExitCodeRule, SignalledCommandsHaveFailed) {
    struct Case {
        int status;
        int code;
    } const cases[] = {
        {0, 0},         {1 << 8, 1},    {255 << 8, 255},       {-1, 255},
        {SIGKILL, 137}, {SIGTERM, 143}, {SIGSEGV | 0x80, 139},  // with a core dump
    };
    for (const Case &c : cases) {
        EXPECT_EQ(UPDTSystemExitCode(c.status), c.code) << c.status;
    }
    // Real statuses from system(): the shell exits with 3, and "kill -9 $$" kills the shell
    // itself, so the signal branch yields 137.
    EXPECT_EQ(UPDTSystemExitCode(system("exit 3")), 3);
    EXPECT_EQ(UPDTSystemExitCode(system("kill -9 $$")), 137);
}

// What the shell prints for the command line.
std::string ShellOutput(const char *szCmd) {
    // At most 127 bytes are read into the zeroed buffer; if popen fails the result is an empty
    // string, which fails the comparison.
    FILE *fp = popen(szCmd, "r");
    char out[128] = {};
    size_t n = fp != nullptr ? fread(out, 1, sizeof(out) - 1, fp) : 0;
    if (fp != nullptr) {
        pclose(fp);
    }
    return std::string(out, n);
}

// Each %s argument becomes one shell word: a plain path stays as it is, anything else is
// single-quoted with each inner quote written as '\'', and an empty argument becomes ''.
TEST(CommandLines, PathsBecomeShellWords) {
    struct Case {
        const char *arg;
        const char *line;
    } const cases[] = {
        {"/volume1/upd@te/hda1.tgz", "cp /volume1/upd@te/hda1.tgz /x"},
        {"/tmp/a b", "cp '/tmp/a b' /x"},
        {"it's", "cp 'it'\\''s' /x"},
        {"$(echo pwned)", "cp '$(echo pwned)' /x"},
        {"a;b", "cp 'a;b' /x"},
        {"", "cp '' /x"},
        {"~root", "cp '~root' /x"},
        {"x=y", "cp 'x=y' /x"},
    };
    for (const Case &c : cases) {
        char buf[64] = "untouched";
        ASSERT_EQ(UPDTFormatCommand(buf, sizeof(buf), "cp %s /x", c.arg), 0) << c.arg;
        EXPECT_STREQ(buf, c.line);
        // The shell gives the argument back unchanged.
        char echo[128];
        // The %% gives a literal % and %d is not quoted, so printf echoes each word back with a
        // "|" after it; the shell output must match the argument byte for byte.
        ASSERT_EQ(UPDTFormatCommand(echo, sizeof(echo), "printf '%%s|' %s %d", c.arg, -7), 0);
        EXPECT_EQ(ShellOutput(echo), std::string(c.arg) + "|-7|");
    }
}

TEST(CommandLines, PathsBetweenDoubleQuotesStayInside) {
    struct Case {
        const char *arg;
        const char *line;
    } const cases[] = {
        {"/dev/mtd0", "dd if=\"/dev/mtd0\" of='\"%s\"'"},
        {"/b@ckup/mtd_FIS Directory", "dd if=\"/b@ckup/mtd_FIS Directory\" of='\"%s\"'"},
        {"a\"b", "dd if=\"a\\\"b\" of='\"%s\"'"},
        {"$(echo pwned)`id`", "dd if=\"\\$(echo pwned)\\`id\\`\" of='\"%s\"'"},
        {"back\\slash 'q'", "dd if=\"back\\\\slash 'q'\" of='\"%s\"'"},
        {"", "dd if=\"\" of='\"%s\"'"},
    };
    for (const Case &c : cases) {
        char buf[96] = "untouched";
        // A double quote between single quotes of the format opens nothing.
        ASSERT_EQ(UPDTFormatCommand(buf, sizeof(buf), "dd if=\"%s\" of='\"%%s\"'", c.arg), 0);
        EXPECT_STREQ(buf, c.line);
        char echo[128];
        // One line checks both styles: the double-quoted %s and, unquoted, the argument ' plus ",
        // which has to be single-quoted.
        ASSERT_EQ(UPDTFormatCommand(echo, sizeof(echo), "printf '%%s|' \"%s\" %s", c.arg, "'\""),
                  0);
        EXPECT_EQ(ShellOutput(echo), std::string(c.arg) + "|'\"|");
    }
}

// A line that does not fit returns -1 and leaves the buffer empty rather than truncated: "/bin/rm
// -rf /volume1/x" is 22 characters and the buffer holds 15 plus the terminator.
TEST(CommandLines, WhatDoesNotFitIsNoCommand) {
    char buf[16] = "untouched";
    EXPECT_EQ(UPDTFormatCommand(buf, sizeof(buf), "/bin/rm -rf %s", "/volume1/x"), -1);
    EXPECT_STREQ(buf, "");
    // Exactly fits: 15 characters and the terminator.
    EXPECT_EQ(UPDTFormatCommand(buf, sizeof(buf), "/bin/rm -rf %s", "/ab"), 0);
    EXPECT_STREQ(buf, "/bin/rm -rf /ab");
    const char *volatile none = nullptr;  // unknown to the format check
    // A null argument is rejected with -1; the volatile pointer keeps the compiler from flagging
    // the null at build time.
    EXPECT_EQ(UPDTFormatCommand(buf, sizeof(buf), "/bin/rm %s", none), -1);
    EXPECT_EQ(UPDTFormatCommand(buf, sizeof(buf), "%d%%", 42), 0);
    EXPECT_STREQ(buf, "42%");
}

// The updater's log lines of updater_util, with the line of "%s(%d)" blanked.
std::vector<std::string> Logged(const SandboxResult &r) {
    // The line number in "UPDTExecute(123)" is replaced with N, so the expectations do not depend
    // on where the call sits in the source.
    std::vector<std::string> m;
    for (const std::string &line : SourceLogged(r, "updater_util")) {
        m.push_back(
            std::regex_replace(line, std::regex(R"(^UPDTExecute\(\d+\))"), "UPDTExecute(N)"));
    }
    return m;
}

// UPDTExecute returns 0 only for exit code 0 and -1 for every other case; each failure is logged
// with the code from the rule above, so the file-size-limit kill logs 153, which is 128 plus the
// signal's number.
TEST(Execute, OnlyACommandThatExitsWithZeroSucceeds) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        if (system("head -c 1048576 /dev/zero | /usr/bin/xz > /tmp/big.xz") != 0) {
            return 1;
        }
        printf("%d\n", UPDTExecute("true"));
        printf("%d\n", UPDTExecute("exit 1"));
        printf("%d\n", UPDTExecute("kill -9 $$"));
        // A decompression killed halfway (over its file size limit).
        printf("%d\n", UPDTExecute("ulimit -f 8; exec /usr/bin/xz -cd /tmp/big.xz > /tmp/out"));
        // A null command returns -1 with no log line: only four failures are logged, for the exit,
        // the kill, the size-limit kill and the last true.
        printf("%d\n", UPDTExecute(nullptr));
        // system() itself fails: SIGCHLD ignored leaves it no status.
        signal(SIGCHLD, SIG_IGN);
        // With SIGCHLD ignored, system() itself returns -1, and that raw -1 is logged as ret, not
        // mapped to 255.
        printf("%d\n", UPDTExecute("true"));
        return 0;
    });
    EXPECT_EQ(r.out, "0\n-1\n-1\n-1\n-1\n-1\n") << r.Describe();
    EXPECT_EQ(Logged(r), (std::vector<std::string>{
                             "UPDTExecute(N): failed to execute cmd=[exit 1], ret = 1",
                             "UPDTExecute(N): failed to execute cmd=[kill -9 $$], ret = 137",
                             "UPDTExecute(N): failed to execute cmd=[ulimit -f 8; exec "
                             "/usr/bin/xz -cd /tmp/big.xz > /tmp/out], ret = 153",
                             "UPDTExecute(N): failed to execute cmd=[true], ret = -1",
                         }));
    // A partial output shorter than 1 MiB shows the size limit really stopped xz midway.
    EXPECT_LT(sb.Read("/tmp/out").size(), 1048576u);
}

// A fake umount records its arguments and exits 3, and UPDTUmount returns that code; it uses -R
// until gNetInstall is set and -f after, passes "/tmp/boot mnt" as one word, and a null path
// returns 255 without running anything or logging.
TEST(Umount, CommandLineDependsOnTheNetworkInstall) {
    TestDir dir;
    std::string fake = dir.Write("umount",
                                 "#!/bin/sh\n"
                                 "for a; do printf '[%s]' \"$a\"; done >> /tmp/umount.args\n"
                                 "echo >> /tmp/umount.args\n"
                                 "exit 3\n",
                                 0755);
    Sandbox sb;
    sb.Bind(fake, "/usr/bin/umount");
    SandboxResult r = sb.RunFn([] {
        int a = UPDTUmount("/tmpRoot");
        gNetInstall = 1;
        int b = UPDTUmount("/tmpRoot");
        int c = UPDTUmount("/tmp/boot mnt");
        int d = UPDTUmount(nullptr);
        printf("%d %d %d %d\n", a, b, c, d);
        return 0;
    });
    EXPECT_EQ(r.out, "3 3 3 255\n") << r.Describe();
    EXPECT_EQ(sb.Read("/tmp/umount.args"), "[-R][/tmpRoot]\n[-f][/tmpRoot]\n[-f][/tmp/boot mnt]\n");
    EXPECT_TRUE(r.syslog.empty()) << r.Describe();
}

// Counts the /proc/mounts entries whose mount point equals mnt; the rest of each line is read off
// so the next entry starts cleanly.
int MountsAt(const char *mnt) {
    std::ifstream in("/proc/mounts");
    std::string dev, point, rest;
    int n = 0;
    while (in >> dev >> point && std::getline(in, rest)) {
        n += point == mnt ? 1 : 0;
    }
    return n;
}

// Gives "rc:device", or "rc:-" when FSInfoGet returns no info; the tests expect rc 1 for a mounted
// path.
std::string DeviceAt(const char *mnt) {
    FS_INFO *info = nullptr;
    int rc = FSInfoGet(mnt, &info);
    std::string dev = info != nullptr ? info->szDevice : "-";
    FSInfoFree(info);
    return std::to_string(rc) + ":" + dev;
}

// A second mount of the device already at /tmpRoot returns 0 and logs "already mounted" without
// stacking a mount, so the count stays 1; a different device there is mounted over, so the count
// becomes 2 with md0 on top.
TEST(RootPartition, MountedOnceAtTmpRoot) {
    TestDir seed;
    seed.Write("etc.defaults/VERSION", "buildnumber=7135\n");
    Sandbox sb;
    sb.BlockDevice("md0", seed.Path(), 16, "ext4");
    sb.BlockDevice("md1", {}, 16, "ext2");
    SandboxResult r = sb.RunFn([] {
        int first = UPDTMountRootPartition("/dev/md0");
        std::ifstream version("/tmpRoot/etc.defaults/VERSION");
        std::string line;
        std::getline(version, line);
        version.close();
        int second = UPDTMountRootPartition("/dev/md0");
        printf("%d %d %s %d %s\n", first, second, line.c_str(), MountsAt("/tmpRoot"),
               DeviceAt("/tmpRoot").c_str());
        int umount = UPDTUmount("/tmpRoot");
        printf("%d %d\n", umount, MountsAt("/tmpRoot"));
        // Another device already there: mounted over it.
        first = UPDTMountRootPartition("/dev/md1");
        second = UPDTMountRootPartition("/dev/md0");
        printf("%d %d %d %s\n", first, second, MountsAt("/tmpRoot"), DeviceAt("/tmpRoot").c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "0 0 buildnumber=7135 1 1:/dev/md0\n0 0\n0 0 2 1:/dev/md0\n") << r.Describe();
    EXPECT_EQ(Logged(r), std::vector<std::string>{"already mounted. dev=/dev/md0, path=/tmpRoot"});
}

// A failed mount returns mount's own exit code, 32 here, and a null path returns 255 without a log
// line.
TEST(RootPartition, FailuresGiveTheCommandsExitCode) {
    Sandbox sb;
    sb.BlockDevice("md0", {}, 16, "ext4");
    SandboxResult r = sb.RunFn([] {
        int missing = UPDTMountRootPartition("/dev/nosuch");
        // The device path is one word: nothing after the ";" runs.
        int injected = UPDTMountRootPartition("/dev/md0;touch /tmp/pwned");
        int null = UPDTMountRootPartition(nullptr);
        printf("%d %d %d %d %d\n", missing, injected, null, access("/tmp/pwned", F_OK),
               MountsAt("/tmpRoot"));
        return 0;
    });
    EXPECT_EQ(r.out, "32 32 255 -1 0\n") << r.Describe();
    EXPECT_EQ(Logged(r),
              (std::vector<std::string>{
                  "mount root partition failed. devPath=/dev/nosuch, path=/tmpRoot",
                  "mount root partition failed. devPath=/dev/md0;touch /tmp/pwned, path=/tmpRoot",
              }));

    // When /tmpRoot is a regular file, the directory cannot be made, so the call returns 1 and
    // logs that before any mount is tried.
    Sandbox blocked;
    blocked.Write("/tmpRoot", "not a directory");
    r = blocked.RunFn([] { return UPDTMountRootPartition("/dev/md0"); });
    EXPECT_EQ(r.ExitCode(), 1) << r.Describe();
    EXPECT_EQ(Logged(r), std::vector<std::string>{"fail to make directory :/tmpRoot"});
}

}  // namespace
