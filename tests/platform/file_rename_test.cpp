// The rename that never replaces, with and without the kernel's flag and
// second names.

#include <gtest/gtest.h>

#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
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

using Lines = std::vector<std::string>;

struct RenameKernel {
    const char *name;
    int refusal;      // the error of renameat2, 0 for none
    int linkRefusal;  // the error of link, 0 for none
};

void PrintTo(const RenameKernel &c, std::ostream *os) {
    *os << c.name;
}

const RenameKernel kKernels[] = {
    {"WithTheFlag", 0, 0},
    {"WithoutRenameat2", ENOSYS, 0},
    {"FileSystemWithoutTheFlag", EINVAL, 0},
    // Every answer of a file system without second names.
    {"FileSystemWithoutSecondNames", EINVAL, EPERM},
    {"SecondNamesNotSupported", EINVAL, EOPNOTSUPP},
    {"SecondNamesWithoutTheCall", EINVAL, ENOSYS},
};

class RenameNoReplace : public testing::TestWithParam<RenameKernel> {
  protected:
    Sandbox sb;

    // Each pair of names renamed in turn in one child under the kernel of
    // the row: "<rc> <errno name>" a line each.
    SandboxResult Rename(std::vector<std::pair<std::string, std::string>> pairs) {
        const int refusal = GetParam().refusal;
        const int linkRefusal = GetParam().linkRefusal;
        return sb.RunFn([=] {
            if (refusal != 0 && !SyscallsRefuse({SYS_renameat2}, refusal)) {
                return 2;
            }
            if (linkRefusal != 0 && !SyscallsRefuse({SYS_link, SYS_linkat}, linkRefusal)) {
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

// Without the flag, once the second name is made and the first cannot be
// removed: what else happens at the two names meanwhile.
struct TakeBackCase {
    const char *name;
    bool writerAtTheRemoval;          // a writer renames its file to the new name then
    bool writerAtTheTake;             // ... as the new name is being taken back
    bool takeRefused;                 // every call that would take the new name back fails
    bool firstNameGone;               // another removes the first name just before
    const char *out;                  // "<rc> <errno name>"
    Lines left;                       // "<name>=<content>" of what is in the folder
    nlink_t links;                    // of the file at the new name
    bool writerOntoTheFirst = false;  // a writer renames its file to the old name as it goes
};

void PrintTo(const TakeBackCase &c, std::ostream *os) {
    *os << c.name;
}

const TakeBackCase kTakeBacks[] = {
    {"WriterBeforeTheTakeBack",
     true,
     false,
     false,
     false,
     "-1 EACCES",
     {"file=file", "moved=writer"},
     1},
    {"WriterDuringTheTakeBack",
     false,
     true,
     false,
     false,
     "-1 EACCES",
     {"file=file", "moved=writer"},
     1},
    // Reported: the file stays under both names.
    {"TakeBackRefused", false, false, true, false, "-2 EACCES", {"file=file", "moved=file"}, 2},
    // The file has the new name only, which stays.
    {"FirstNameGoneMeanwhile", false, false, false, true, "0 -", {"moved=file"}, 1},
    // The writer's file stays at the old name; the file has the new one only.
    {"WriterOntoTheFirstName",
     false,
     false,
     false,
     false,
     "-2 EBUSY",
     {"file=writer", "moved=file"},
     1,
     true},
};

class RenameNoReplaceTakeBack : public testing::TestWithParam<TakeBackCase> {};

TEST_P(RenameNoReplaceTakeBack, NeverRemovesAnotherFile) {
    const TakeBackCase &c = GetParam();
    Sandbox sb;
    sb.Write("/d/file", "file");
    SandboxResult r = sb.RunFn([&c] {
        const std::string from = "/d/file";
        const std::string to = "/d/moved";
        auto writer = [&](const std::string &at) {
            SandboxWriteFile(at + ".new", "writer");
            rename((at + ".new").c_str(), at.c_str());
        };
        bool wrote = false;
        int rc = 0;
        {
            SyscallWatch watch({SYS_renameat2, SYS_unlink, SYS_unlinkat, SYS_rename, SYS_renameat},
                               [&](const seccomp_data &call) {
                                   if (call.nr == SYS_renameat2) {
                                       return ENOSYS;
                                   }
                                   const char *source = SyscallSourcePath(call);
                                   if (source != nullptr && from == source) {
                                       if (c.writerOntoTheFirst) {
                                           if (!wrote) {
                                               wrote = true;
                                               writer(from);
                                           }
                                           return 0;
                                       }
                                       if (c.firstNameGone) {
                                           unlink(from.c_str());
                                           return 0;
                                       }
                                       if (c.writerAtTheRemoval) {
                                           writer(to);
                                       }
                                       return EACCES;
                                   }
                                   if (source != nullptr && to == source) {
                                       if (c.writerAtTheTake) {
                                           writer(to);
                                       }
                                       return c.takeRefused ? EACCES : 0;
                                   }
                                   return 0;
                               });
            if (!watch.Ok()) {
                perror("seccomp");
                return 1;
            }
            errno = 0;
            rc = VLIBCFileRenameNoReplace(from.c_str(), to.c_str());
        }
        printf("%d %s\n", rc, rc == 0 ? "-" : strerrorname_np(errno));
        return 0;
    });
    EXPECT_EQ(r.out, std::string(c.out) + "\n") << r.Describe();
    Lines left;
    for (const std::string &name : DirEntries(sb.Path("/d"))) {
        left.push_back(name + "=" + sb.Read("/d/" + name));
    }
    EXPECT_EQ(left, c.left);
    struct stat st = {};
    ASSERT_EQ(stat(sb.Path("/d/moved").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, c.links);
}

INSTANTIATE_TEST_SUITE_P(Cases, RenameNoReplaceTakeBack, testing::ValuesIn(kTakeBacks), CaseName());

// A take-up removes every empty take folder, also the fresh one of a take
// that has not yet moved its file in: the take makes another and takes the
// file all the same.
TEST(TakeIfSame, FreshFolderRemovedMeanwhileIsMadeAgain) {
    Sandbox sb;
    sb.Write("/d/file", "file");
    SandboxResult r = sb.RunFn([] {
        const std::string from = "/d/file";
        struct stat st;
        if (lstat(from.c_str(), &st) != 0) {
            return 1;
        }
        int removed = 0;
        char taken[PATH_MAX] = {};
        int rc = 0;
        {
            SyscallWatch watch(
                {SYS_rename, SYS_renameat, SYS_renameat2}, [&](const seccomp_data &call) {
                    const char *source = SyscallSourcePath(call);
                    const char *target = SyscallTargetPath(call);
                    if (removed == 0 && source != nullptr && target != nullptr && from == source) {
                        std::string folder(target);
                        folder.resize(folder.rfind('/'));
                        removed = rmdir(folder.c_str()) == 0 ? 1 : -1;
                    }
                    return 0;
                });
            if (!watch.Ok()) {
                perror("seccomp");
                return 1;
            }
            rc = VLIBCFileTakeIfSame(from.c_str(), st, nullptr, taken, sizeof(taken));
        }
        printf("%d removed=%d %s\n", rc, removed, rc == 1 ? SandboxReadFile(taken).c_str() : "-");
        return 0;
    });
    EXPECT_EQ(r.out, "1 removed=1 file\n") << r.Describe();
    const Lines left = DirEntries(sb.Path("/d"));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(VLIBCFileTakenFolderIs(left[0].c_str()), 1) << left[0];
}

}  // namespace
