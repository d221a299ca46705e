// Trees copied and removed in folders that users may write: whatever their
// depth, what the copy makes the removal takes away, and a removal that
// fails says why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <string>

#include "cutoff_support.h"
#include "test_support.h"
#include "unique_fd.h"
#include "updater_support.h"
#include "updater_tree.h"

namespace {

// A chain of depth folders "d" in /tmp/src, a file at its bottom: the
// descriptor of /tmp, or -1.
int MakeChain(int depth) {
    return mkdir("/tmp/src", 0755) == 0 && MakeFolderChain("/tmp/src", depth, "bottom")
               ? open("/tmp", O_RDONLY | O_DIRECTORY)
               : -1;
}

// The bottom file of a chain of depth folders below dir, "" when it cannot
// be read.
std::string Bottom(const std::string &dir, int depth) {
    std::string path = dir;
    for (int i = 0; i < depth; i++) {
        path += "/d";
    }
    FILE *fp = fopen((path + "/bottom").c_str(), "r");
    char buf[16] = {};
    if (fp != nullptr) {
        (void)!fread(buf, 1, sizeof(buf) - 1, fp);
        fclose(fp);
    }
    return buf;
}

// However deep, with a few descriptors to spare: the walks hold a
// descriptor or two, not one a level.
TEST(Tree, CopiesStripsAndRemovesTreesWhateverTheirDepth) {
    for (int depth : {40, 600}) {
        SCOPED_TRACE(depth);
        Sandbox sb;
        SandboxResult r = sb.RunFn([depth] {
            UniqueFd tmp{MakeChain(depth)};
            const struct rlimit few = {32, 32};
            if (tmp.get() < 0 || setrlimit(RLIMIT_NOFILE, &few) != 0) {
                return 1;
            }
            if (!UPDTStripSetIdAt(tmp.get(), "src") ||
                !UPDTCopyTreeAt(tmp.get(), "src", tmp.get(), "dst")) {
                return 2;
            }
            if (Bottom("/tmp/dst", depth) != "deep\n") {
                return 3;
            }
            struct stat st;
            return UPDTRemoveAt(tmp.get(), "dst") && UPDTRemoveAt(tmp.get(), "src") &&
                           fstatat(tmp.get(), "dst", &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                           fstatat(tmp.get(), "src", &st, AT_SYMLINK_NOFOLLOW) != 0
                       ? 0
                       : 4;
        });
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    }
}

// What cannot be removed (a file system mounted inside the tree) leaves the
// removal with the cause of the step that failed, and its line says so.
TEST(Tree, AFailedRemovalSaysWhy) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        if (mkdir("/tmp/t", 0755) != 0 || mkdir("/tmp/t/sub", 0755) != 0 ||
            mount("none", "/tmp/t/sub", "tmpfs", 0, nullptr) != 0) {
            return 1;
        }
        errno = 0;
        bool removed = UPDTRemoveEntryOf("/tmp", "t");
        printf("removed=%d errno=%d\n", removed ? 1 : 0, errno);
        umount("/tmp/t/sub");
        return 0;
    });
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_NE(r.out.find("removed=0 errno=" + std::to_string(EBUSY)), std::string::npos) << r.out;
    EXPECT_TRUE(
        InOrder(SourceLines(r, "updater"), {"remove /tmp/t fail [Device or resource busy]"}))
        << r.Describe();
}

}  // namespace
