// The collector's serials.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "machine.h"
#include "test_support.h"

namespace {

constexpr const char kProgram[] = "/usr/kest/bin/hdlogpack";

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
