// Credential switching, each case in a forked child of a sandboxed process
// that has the appliance's users (root, daemon, admin 1024, guest 1025,
// nobody; groups users 100, administrators 101 with admin).
#include <gtest/gtest.h>

#include <grp.h>
#include <syslog.h>
#include <unistd.h>
#include <string>

#include "child_report.h"
#include "platform.h"
#include "test_support.h"

namespace {

// Prefixes the call's answer to the credentials the child holds once the call returns, so a report
// line reads like "true uid=0,1024,0 gid=0,100,0 groups=100,101", with real, effective and saved
// ids in that order.
std::string Result(bool ok) {
    return std::string(ok ? "true " : "false ") + Creds();
}

// The untouched state of the sandboxed process: root in all three slots and an empty supplementary
// list, so the text ends at "groups="; a failing case that started as root must report exactly
// this.
constexpr const char kRoot[] = "uid=0,0,0 gid=0,0,0 groups=";
constexpr const char kAdminFull[] = "uid=1024,1024,1024 gid=100,100,100 groups=100,101";
// Real and saved ids stay 0 while only the effective ones change, which is why a later call can
// still return to root; the supplementary list is admin's all the same.
constexpr const char kAdminEffective[] = "uid=0,1024,0 gid=0,100,0 groups=100,101";
constexpr const char kGuestFull[] = "uid=1025,1025,1025 gid=100,100,100 groups=100";

class Credentials : public testing::Test {
  protected:
    // Each file gets its own owner and group: the file's group decides between an effective-only
    // and a full switch, and orphan's owner 4242 has no user record, which the failure cases rely
    // on.
    void SetUp() override {
        // Program files of other users; chown as root from outside.
        Own("/tmp/admin-g1", 1024, 1);
        Own("/tmp/admin-g0", 1024, 0);
        Own("/tmp/admin-g100", 1024, 100);
        Own("/tmp/guest-g1", 1025, 1);
        Own("/tmp/orphan", 4242, 1);
        sb.Symlink("/tmp/admin-g1", "/tmp/link");
        // lchown changes the link itself and leaves its target admin's, so following the link
        // yields admin (1024) and not following it yields guest (1025).
        ASSERT_EQ(lchown(sb.Path("/tmp/link").c_str(), 1025, 0), 0);
    }
    // Writes a small executable script inside the sandbox and chowns it from the host, where the
    // test may give it to any uid.
    void Own(const char *inside, uid_t uid, gid_t gid) {
        sb.Write(inside, "#!/bin/sh\n", 0755);
        ASSERT_EQ(chown(sb.Path(inside).c_str(), uid, gid), 0);
    }

    // Runs each case in its own child of one sandboxed process; gives the
    // reports, one line per case, and the system log.
    SandboxResult Cases(const std::vector<std::function<std::string()>> &cases) {
        // One sandboxed process runs the list and InChild forks once per case, so the ids a case
        // changes die with its child and every case starts as root; report lines come in list
        // order.
        return sb.RunFn([&] {
            for (const auto &c : cases) {
                printf("%s\n", InChild(c).c_str());
            }
            return 0;
        });
    }

    Sandbox sb;
};

TEST_F(Credentials, ProgramFileOwner) {
    SandboxResult r = Cases({
        // group 1: effective ids only, so that root can be regained
        [] { return Result(SwitchCredentialsByExecutable("/tmp/admin-g1", true)); },
        // any other group: all three ids; the owner's own group counts, not the file's
        [] { return Result(SwitchCredentialsByExecutable("/tmp/admin-g0", true)); },
        [] { return Result(SwitchCredentialsByExecutable(std::string("/tmp/admin-g100"), true)); },
        // a link: the target's owner, or with follow-link off the link's own
        [] { return Result(SwitchCredentialsByExecutable("/tmp/link", true)); },
        [] { return Result(SwitchCredentialsByExecutable("/tmp/link", false)); },
    });
    // Traced: admin-g1 and the followed link (target group 1) give effective ids only; admin-g0
    // and admin-g100 give all three with gid 100, admin's own group rather than the file's; the
    // unfollowed link has group 0, so guest gets a full switch.
    EXPECT_EQ(r.out, "true " + std::string(kAdminEffective) + "\ntrue " + kAdminFull + "\ntrue " +
                         kAdminFull + "\ntrue " + kAdminEffective + "\ntrue " + kGuestFull + "\n")
        << r.Describe();
    EXPECT_TRUE(r.syslog.empty()) << r.Describe();
}

TEST_F(Credentials, ResetAfterEffectiveOnlyAndAfterFullSwitch) {
    SandboxResult r = Cases({
        [] {
            // The effective-only switch keeps the saved uid 0, which lets the reset to guest
            // succeed; mid records the admin state between the two calls.
            bool first = SwitchCredentialsByExecutable("/tmp/admin-g1", true);
            std::string mid = Creds();
            bool second = ResetCredentialsByExecutable("/tmp/guest-g1", true);
            // guest-g1 has group 1 as well, so the reset also changes only the effective ids,
            // giving uid=0,1025,0 with guest's groups.
            return (first ? "true " : "false ") + mid + " | " + Result(second);
        },
        [] {
            // With true the switch leaves root regainable, as the expected reset to guest
            // succeeds; the reset's false then makes guest's switch full.
            bool first = SwitchCredentialsByName("admin", true);
            bool second = ResetCredentialsByName(std::string("guest"), false);
            return std::string(first ? "true " : "false ") + Result(second);
        },
        [] {
            // Back to root, then a full switch from the record as it is.
            SwitchCredentialsByName(std::string("admin"), true);
            // A hand-built record with only name, uid and gid filled; the expected full guest
            // switch is reached from these fields alone.
            struct passwd pw = {};
            pw.pw_name = const_cast<char *>("guest");
            pw.pw_uid = 1025;
            pw.pw_gid = 100;
            return Result(ResetCredentials(false, pw));
        },
        [] {
            // admin-g0 gives a full switch, so real and saved ids become 1024 and root cannot be
            // regained; the reset fails and the ids stay admin's.
            SwitchCredentialsByExecutable("/tmp/admin-g0", true);
            struct passwd pw = {};
            pw.pw_name = const_cast<char *>("root");
            return Result(ResetCredentials(false, pw));
        },
        [] {
            // false makes a full admin switch, so the reset to root below fails and is logged like
            // the one above.
            SwitchCredentialsByName("admin", false);
            return Result(ResetCredentialsByName("root", false));
        },
        [] {
            SwitchCredentialsByName("admin", false);
            return Result(ResetCredentialsByExecutable(std::string("/tmp/admin-g1"), true));
        },
    });
    EXPECT_EQ(r.out, "true " + std::string(kAdminEffective) +
                         " | true uid=0,1025,0 gid=0,100,0 groups=100\n"
                         "true true " +
                         kGuestFull + "\ntrue " + kGuestFull + "\nfalse " + kAdminFull +
                         "\nfalse " + kAdminFull + "\nfalse " + kAdminFull + "\n")
        << r.Describe();
    // One refusal per failing reset, in case order, each naming the function that refused; the
    // three successful cases add nothing.
    EXPECT_EQ(r.Messages(), (std::vector<std::string>{
                                "ERROR: You shall not pass by ResetCredentials!",
                                "ERROR: You shall not pass by ResetCredentialsByName!",
                                "ERROR: You shall not pass by ResetCredentialsByExecutable!",
                            }))
        << r.Describe();
    for (const SyslogRecord &rec : r.syslog) {
        // Each refusal is logged to the authorization facility at error priority.
        EXPECT_EQ(rec.priority, LOG_AUTH | LOG_ERR) << rec.raw;
    }
}

TEST_F(Credentials, FailuresLeaveTheIdsAndAreLogged) {
    SandboxResult r = Cases({
        [] { return Result(SwitchCredentialsByName("nosuch", false)); },
        [] { return Result(SwitchCredentialsByName(nullptr, false)); },
        [] { return Result(SwitchCredentialsByExecutable("/tmp/orphan", true)); },
        [] { return Result(SwitchCredentialsByExecutable(nullptr, true)); },
        [] { return Result(SwitchCredentialsByExecutable("/tmp/missing", false)); },
        [] {
            // Without root the supplementary groups cannot be set.
            SwitchCredentialsByName("guest", false);
            // guest was reached by a full switch, so root is gone and initgroups fails with EPERM;
            // the ids stay guest's and the answer is false.
            return Result(SwitchCredentialsByName("admin", true));
        },
        [] { return Result(SwitchEffectiveIds(0, 0)); },
    });
    // The first five cases fail before changing anything and leave the root state; the last case
    // answers true and leaves root as well.
    std::string root = std::string("false ") + kRoot + "\n";
    EXPECT_EQ(r.out,
              root + root + root + root + root + "false " + kGuestFull + "\ntrue " + kRoot + "\n")
        << r.Describe();
    // A null name is printed as "(null)"; the orphan's owner fails at the uid lookup; a null path
    // and a missing file log different lines; the successful SwitchEffectiveIds(0, 0) adds none.
    EXPECT_EQ(r.Messages(), (std::vector<std::string>{
                                "ERROR: getpwnam(nosuch) [Name not found]",
                                "ERROR: getpwnam((null)) [Name not found]",
                                "ERROR: getpwuid(4242) [UID not found]",
                                "ERROR: path shall NOT be NULL",
                                "ERROR: stat(/tmp/missing) [No such file or directory]",
                                "ERROR: initgroups(admin, 100) [Operation not permitted]",
                            }))
        << r.Describe();
}

TEST_F(Credentials, EffectiveSwitchBackAndForth) {
    SandboxResult r = Cases({[] {
        std::string s;
        s += Result(SwitchEffectiveIds(1024, 100)) + " | ";
        // Asking for the ids already in force still answers true and changes nothing.
        s += Result(SwitchEffectiveIds(1024, 100)) + " | ";  // nothing to change
        s += Result(SwitchEffectiveIds(0, 0));
        return s;
    }});
    // groups= stays empty throughout: SwitchEffectiveIds leaves the supplementary list alone,
    // unlike the executable switch, which set admin's 100,101.
    EXPECT_EQ(r.out,
              "true uid=0,1024,0 gid=0,100,0 groups= | true uid=0,1024,0 gid=0,100,0 "
              "groups= | true uid=0,0,0 gid=0,0,0 groups=\n")
        << r.Describe();
}

}  // namespace
