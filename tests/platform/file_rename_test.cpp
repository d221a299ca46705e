// The rename that never replaces, with and without the kernel's flag.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"
#include "sandbox.h"
#include "syscall_seam.h"
#include "test_support.h"

namespace {

struct RenameKernel {
    const char *name;
    int refusal;  // the error of renameat2, 0 for none
};

void PrintTo(const RenameKernel &c, std::ostream *os) {
    *os << c.name;
}

const RenameKernel kKernels[] = {
    {"WithTheFlag", 0},
    {"WithoutRenameat2", ENOSYS},
    {"FileSystemWithoutTheFlag", EINVAL},
};

class RenameNoReplace : public testing::TestWithParam<RenameKernel> {
  protected:
    Sandbox sb;

    // Each pair of names renamed in turn in one child under the kernel of
    // the row: "<rc> <errno name>" a line each.
    SandboxResult Rename(std::vector<std::pair<std::string, std::string>> pairs) {
        const int refusal = GetParam().refusal;
        return sb.RunFn([=] {
            if (refusal != 0 && !SyscallsRefuse({SYS_renameat2}, refusal)) {
                return 2;
            }
            for (const auto &[from, to] : pairs) {
                errno = 0;
                int rc = VLIBCFileRenameNoReplace(from.c_str(), to.c_str());
                printf("%d %s\n", rc, rc == 0 ? "-" : strerrorname_np(errno));
            }
            return 0;
        });
    }
};

TEST_P(RenameNoReplace, MovesToAFreeNameAndNeverOverWhatStands) {
    sb.Write("/d/file", "file");
    sb.Write("/d/taken", "taken");
    sb.Write("/d/other", "other");
    sb.Mkdir("/d/dir/inner");
    sb.Symlink("/d/taken", "/d/link");
    SandboxResult r = Rename({{"/d/file", "/d/moved"},
                              {"/d/other", "/d/taken"},
                              {"/d/dir", "/d/dir2"},
                              {"/d/dir2", "/d/taken"},
                              {"/d/link", "/d/link2"},
                              {"/d/absent", "/d/free"}});
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(r.out, "0 -\n-1 EEXIST\n0 -\n-1 EEXIST\n0 -\n-1 ENOENT\n");
    EXPECT_EQ(sb.Read("/d/moved"), "file");
    EXPECT_FALSE(sb.Exists("/d/file"));
    // Nothing left under two names: a write through one would change both.
    struct stat st = {};
    ASSERT_EQ(stat(sb.Path("/d/moved").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(sb.Read("/d/taken"), "taken");
    EXPECT_EQ(sb.Read("/d/other"), "other");
    EXPECT_TRUE(sb.Exists("/d/dir2/inner"));
    EXPECT_FALSE(sb.Exists("/d/dir"));
    ASSERT_EQ(lstat(sb.Path("/d/link2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(sb.Exists("/d/free"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RenameNoReplace, testing::ValuesIn(kKernels), CaseName());

}  // namespace
