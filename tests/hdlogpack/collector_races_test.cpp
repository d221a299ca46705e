// The collector's send-time file against a run that is killed while it
// replaces it.
#include <gtest/gtest.h>

#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "../seams/syscall_seam.h"
#include "machine.h"
#include "test_support.h"

namespace {

constexpr const char kProgram[] = "/usr/kest/bin/hdlogpack";
constexpr const char kSendTime[] = "/var/log/.dhm_udc_send_time";

std::string Joined(const std::vector<std::string> &names) {
    std::string s;
    for (const std::string &n : names) {
        s += n + "\n";
    }
    return s;
}

// The new files of a replacement of the send time, beside it.
std::vector<std::string> NewSendTimeFiles(const Sandbox &box) {
    std::vector<std::string> names;
    for (const std::string &name : DirEntries(box.Path("/var/log"))) {
        if (name.starts_with(".dhm_udc_send_time.")) {
            names.push_back(name);
        }
    }
    return names;
}

// A collection killed (as a shutdown or its caller's time limit kills it)
// once its new send-time file is written and before it takes the path, or
// not. The next collection leaves nothing of the killed one's new file in
// "/var/log", which no restart empties: else every such kill leaves one more
// for good.
TEST(HdlogpackSendTimeReplacement, ANewFileOfARunKilledBeforeItsRenameGoesWithTheNextRun) {
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed before the rename" : "not killed");
        Sandbox box;
        box.Bind(TOVA_HDLOGPACK_BIN, kProgram);
        box.Bind(TOVA_STANDIN_LIB_DIR, "/usr/kest/lib");
        AddDisk(box, "sda", "S1\n");
        box.Write(LogPath("S1"), "abcd");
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
        if (kill) {
            ASSERT_EQ(NewSendTimeFiles(box).size(), 1u) << Joined(DirEntries(box.Path("/var/log")));
            EXPECT_FALSE(box.Exists(kSendTime));
        }
        // The next collection: a killed one stored no time, so this one collects.
        r = box.Run({kProgram}, std::chrono::seconds(60));
        EXPECT_EQ(r.ExitCode(), kill ? 0 : 255) << r.Describe();
        EXPECT_TRUE(box.Exists(kSendTime));
        EXPECT_EQ(NewSendTimeFiles(box), std::vector<std::string>{})
            << Joined(DirEntries(box.Path("/var/log")));
    }
}

// The serials of the printed array, in order.
std::vector<std::string> Serials(const std::string &out) {
    std::vector<std::string> serials;
    constexpr std::string_view kKey = "\"serial\":\"";
    for (size_t p = out.find(kKey); p != std::string::npos; p = out.find(kKey, p)) {
        p += kKey.size();
        serials.push_back(out.substr(p, out.find('"', p) - p));
    }
    return serials;
}

struct SerialCase {
    const char *what;
    std::string first;  // the serial files of two disks
    std::string second;
};

// Two disks whose serials the disk library hands over as one text: all NUL
// bytes (firmware that tells none) read as "", and serials that differ only
// after a NUL byte read as what stands before it. Both name one log file.
// Every disk in the array must have a serial of its own, and an empty one is
// none: no serial comes twice, none is empty. A disk beside them with a
// serial of its own is collected.
TEST(HdlogpackSerials, NoTwoDisksComeOutUnderOneSerial) {
    const SerialCase cases[] = {
        {"serials of their own", "A1\n", "B1\n"},
        {"serials of NUL bytes", std::string("\0\0\0\0\n", 5), std::string("\0\0\0\0\0\0\n", 7)},
        {"serials that differ after a NUL byte", std::string("T1\0A\n", 5),
         std::string("T1\0B\n", 5)},
    };
    for (const SerialCase &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.Bind(TOVA_HDLOGPACK_BIN, kProgram);
        box.Bind(TOVA_STANDIN_LIB_DIR, "/usr/kest/lib");
        AddDisk(box, "sda", c.first);
        AddDisk(box, "sdb", c.second);
        AddDisk(box, "sdc", "S1\n");
        for (const char *serial : {"", "A1", "B1", "T1", "S1"}) {
            box.Write(LogPath(serial), std::string("the log named ") + serial);
        }
        SandboxResult r = box.Run({kProgram}, std::chrono::seconds(60));
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
        std::vector<std::string> serials = Serials(r.out);
        EXPECT_NE(std::find(serials.begin(), serials.end(), "S1"), serials.end()) << r.out;
        EXPECT_EQ(std::count(serials.begin(), serials.end(), ""), 0) << r.out;
        std::sort(serials.begin(), serials.end());
        EXPECT_TRUE(std::adjacent_find(serials.begin(), serials.end()) == serials.end()) << r.out;
    }
}

}  // namespace
