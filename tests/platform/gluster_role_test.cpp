// Cluster role: the join key, the role and the id of the cluster
// configuration, and what each question answers from them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "test_support.h"
#include "volume_support.h"

namespace {

// Logged by the key reader each time KESTGlusterIdGet refuses its buffer. Where the id is read,
// the 63-byte call and the 2^31 call each add one.
constexpr const char kIdTooSmall[] = "err: kestglusterfs_int:61 Bad Parameter";

struct RoleCase {
    const char *name;
    const char *system;  // /etc/kestinfo.conf; nullptr: none
    const char *conf;    // the cluster configuration; nullptr: none, "/": a directory
    // "role <GlusterRoleGet> [code] joined <..IfJoined> storage <..IsStorageNode>
    //  mask4 <RoleIs(4)> id <IdGet 64> <text> small <IdGet 63> huge <IdGet 2^31>"
    const char *want;
    // The messages from the key reader expected at the priority LoggedWithPriority reports.
    std::vector<std::string> logged;
};

void PrintTo(const RoleCase &c, std::ostream *os) {
    *os << c.name;
}

// "YES" and "yes" both count as joined. "no", an absent key or a missing file make every answer
// except GlusterRoleGet 0.
constexpr const char kJoined[] = "join_tova_cms=YES\n";

// In these cases KESTGlusterIsStorageNode follows bit 0x1 (3, 5 and 15 give 1; 6 gives 0), and
// KESTGlusterRoleIs(0x4) follows bit 0x4. Roles 0, 16, negative or non-numeric read as 0 with no
// error code. Seven quoted digits parse as 15, while eight digits fail with -1. The id's return
// counts its terminator: "c1" gives 3 and "a b" gives 4.
const RoleCase kRoleCases[] = {
    {"JoinedStorageNode",
     kJoined,
     "role=3\ngluster_id=c1\n",
     "role 3 [0x0000] joined 3 storage 1 mask4 0 id 3 c1 small -1 huge -1",
     {kIdTooSmall, kIdTooSmall}},
    {"JoinedWithoutStorageBit",
     "join_tova_cms=yes\n",
     "gluster_id=c1\nrole=6\n",
     "role 6 [0x0000] joined 6 storage 0 mask4 1 id 3 c1 small -1 huge -1",
     {kIdTooSmall, kIdTooSmall}},
    {"NotJoined",
     "join_tova_cms=no\n",
     "role=3\ngluster_id=c1\n",
     "role 3 [0x0000] joined 0 storage 0 mask4 0 id 0 - small 0 huge 0",
     {}},
    {"JoinKeyAbsent",
     "other=yes\n",
     "role=3\ngluster_id=c1\n",
     "role 3 [0x0000] joined 0 storage 0 mask4 0 id 0 - small 0 huge 0",
     {}},
    {"NoSystemConfiguration",
     nullptr,
     "role=3\ngluster_id=c1\n",
     "role 3 [0x0000] joined 0 storage 0 mask4 0 id 0 - small 0 huge 0",
     {}},
    {"RoleSixteen",
     kJoined,
     "role=16\ngluster_id=c1\n",
     "role 0 [0x0000] joined 0 storage 0 mask4 0 id 0 - small 0 huge 0",
     {}},
    {"RoleZero",
     kJoined,
     "role=0\ngluster_id=c1\n",
     "role 0 [0x0000] joined 0 storage 0 mask4 0 id 0 - small 0 huge 0",
     {}},
    {"RoleLetters",
     kJoined,
     "role=abc\ngluster_id=c1\n",
     "role 0 [0x0000] joined 0 storage 0 mask4 0 id 0 - small 0 huge 0",
     {}},
    {"RoleNegative",
     kJoined,
     "role=-1\ngluster_id=c1\n",
     "role 0 [0x0000] joined 0 storage 0 mask4 0 id 0 - small 0 huge 0",
     {}},
    {"RoleTrailingTextIgnored",
     kJoined,
     "role=5x\ngluster_id=c1\n",
     "role 5 [0x0000] joined 5 storage 1 mask4 1 id 3 c1 small -1 huge -1",
     {kIdTooSmall, kIdTooSmall}},
    {"RoleQuotedSevenCharacters",
     kJoined,
     "role=\"0000015\"\ngluster_id=\"a b\"\n",
     "role 15 [0x0000] joined 15 storage 1 mask4 1 id 4 a b small -1 huge -1",
     {kIdTooSmall, kIdTooSmall}},
    {"RoleTooLongFails",
     kJoined,
     "role=00000001\ngluster_id=c1\n",
     "role -1 [0x0100] joined -1 storage -1 mask4 -1 id -1 - small -1 huge -1",
     {}},
    {"RoleAbsent",
     kJoined,
     "gluster_id=c1\n",
     "role 0 [0x2000] joined 0 storage 0 mask4 0 id 0 - small 0 huge 0",
     {}},
    // The id is read only after the role and the buffer passed.
    {"IdAbsent",
     kJoined,
     "role=1\n",
     "role 1 [0x0000] joined 0 storage 0 mask4 0 id 0 - small -1 huge -1",
     {kIdTooSmall, kIdTooSmall}},
    {"IdEmpty",
     kJoined,
     "role=1\ngluster_id=\n",
     "role 1 [0x0000] joined 0 storage 0 mask4 0 id 0 - small -1 huge -1",
     {kIdTooSmall, kIdTooSmall}},
    // The role test comes before the buffer test.
    {"ConfigurationMissing",
     kJoined,
     nullptr,
     "role 0 [0x0000] joined 0 storage 0 mask4 0 id 0 - small 0 huge 0",
     {}},
    {"ConfigurationIsADirectory",
     kJoined,
     "/",
     "role 0 [0x0000] joined 0 storage 0 mask4 0 id 0 - small 0 huge 0",
     {}},
};

class Role : public testing::TestWithParam<RoleCase> {};

// The error code is read only when the role is not positive, after ResetErr, so a stale code
// cannot show. id is filled with 'x' first, so an unterminated copy would be visible. A 63-byte
// buffer is refused while 64 bytes are accepted.
TEST_P(Role, AnswersFromTheJoinKeyAndTheConfiguration) {
    const RoleCase &c = GetParam();
    Sandbox sb;
    if (c.system != nullptr) {
        sb.Write(KESTSystemConfFile, c.system);
    }
    // A conf of "/" makes the configuration path a directory instead of a file.
    if (c.conf != nullptr && strcmp(c.conf, "/") == 0) {
        sb.Mkdir(KESTGlusterConfFile);
    } else if (c.conf != nullptr) {
        sb.Write(KESTGlusterConfFile, c.conf);
    }
    SandboxResult r = sb.RunFn([&] {
        ResetErr();
        int role = GlusterRoleGet();
        int code = role > 0 ? 0 : VLIBCErrGet();
        int joined = GlusterRoleGetIfJoined();
        int storage = KESTGlusterIsStorageNode();
        int mask4 = KESTGlusterRoleIs(0x4);
        char id[64];
        memset(id, 'x', sizeof(id));
        int idRc = KESTGlusterIdGet(id, sizeof(id));
        char small[64];
        int smallRc = KESTGlusterIdGet(small, 63);
        int hugeRc = KESTGlusterIdGet(id, 0x80000000u);
        printf("role %d [0x%04X] joined %d storage %d mask4 %d id %d %s small %d huge %d", role,
               code, joined, storage, mask4, idRc, idRc > 0 ? id : "-", smallRc, hugeRc);
        return 0;
    });
    EXPECT_EQ(r.out, c.want) << r.Describe();
    // The key reader's own messages are its affair.
    EXPECT_EQ(LoggedWithPriority(r, {"kestglusterfs_int"}), c.logged) << r.Describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, Role, testing::ValuesIn(kRoleCases), CaseName());

// A missing file returns 0 and leaves all 16 bytes as 'x'. With the file present, the buffer is
// cleared first: an absent key leaves 16 zeros, and "role=7" returns 2, the value plus its
// terminator, leaving 15 zeros.
TEST(GlusterConfGet, ClearsTheBufferOnlyWhenTheFileIsThere) {
    Sandbox sb;
    auto read = [&] {
        return sb.RunFn([] {
            char buf[16];
            memset(buf, 'x', sizeof(buf));
            int rc = GlusterConfGet("role", buf, sizeof(buf));
            int zeros = 0;
            for (char ch : buf) {
                zeros += ch == '\0' ? 1 : 0;
            }
            printf("%d %d", rc, zeros);
            return 0;
        });
    };
    SandboxResult missing = read();
    EXPECT_EQ(missing.out, "0 0") << missing.Describe();
    sb.Write(KESTGlusterConfFile, "other=1\n");
    SandboxResult absent = read();
    EXPECT_EQ(absent.out, "0 16") << absent.Describe();
    sb.Write(KESTGlusterConfFile, "role=7\n");
    SandboxResult present = read();
    EXPECT_EQ(present.out, "2 15") << present.Describe();
}

// A null key, a size of -1, or a null buffer with size 8 each return -1 and log. A null buffer
// with size 0 returns 2 without logging, which gives three messages for four calls.
TEST(GlusterConfGet, RefusesABadKeyOrBuffer) {
    Sandbox sb;
    sb.Write(KESTGlusterConfFile, "role=1\n");
    SandboxResult r = sb.RunFn([] {
        char buf[8];
        // A negative size would clear far beyond the buffer.
        printf("%d %d %d %d", GlusterConfGet(nullptr, buf, sizeof(buf)),
               GlusterConfGet("role", buf, -1), GlusterConfGet("role", nullptr, 8),
               GlusterConfGet("role", nullptr, 0));
        return 0;
    });
    // With neither buffer nor size the reader tells the value's size.
    EXPECT_EQ(r.out, "-1 -1 -1 2") << r.Describe();
    EXPECT_EQ(LoggedWithPriority(r),
              std::vector<std::string>(3, "err: kestglusterfs_int:35 Bad Parameter"))
        << r.Describe();
}

}  // namespace
