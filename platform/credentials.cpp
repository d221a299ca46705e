// Credential switching: to a user by name or to the owner of a program file,
// for the effective ids only or for real, effective and saved ids.
#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform_cred.h"

namespace {
// Every message of this file goes to the authorization facility at error level.
constexpr int kLogPriority = LOG_AUTH | LOG_ERR;

// Text of an error number, from the thread-safe strerror_r.
struct ErrText {
    // strerror_r is used in the form that returns a pointer, which may point into buf or to a
    // fixed string of the library, so text is read only while this object lives; a temporary
    // passed to syslog lives until the call returns.
    char buf[8192] = {};
    const char *text;
    explicit ErrText(int err) : text(strerror_r(err, buf, sizeof(buf))) {}
};

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};

// Buffer of the user-database lookups, sized by the system.
struct PasswdBuffer {
    long size;
    std::unique_ptr<char, FreeDeleter> buf;

    PasswdBuffer() {
        // sysconf gives -1 when the system sets no bound; 16384 bytes are taken then.
        size = sysconf(_SC_GETPW_R_SIZE_MAX);
        if (size == -1) {
            size = 16384;
        }
        // A failed allocation leaves buf empty; each caller checks it and fails before any lookup.
        buf.reset(static_cast<char *>(malloc(static_cast<size_t>(size))));
        if (!buf) {
            syslog(kLogPriority, "ERROR: malloc(%ld) [%s]", size, ErrText(errno).text);
        }
    }
};

// Only sets the effective ids back to 0, so it works only while root is still the real or saved
// id, that is after an effective-only switch; after a full switch it fails and logs.
bool RegainRoot(const char *szFunction) {
    if (SwitchEffectiveIds(0, 0)) {
        return true;
    }
    syslog(kLogPriority, "ERROR: You shall not pass by %s!", szFunction);
    return false;
}
}  // namespace

bool InitSupplementaryGroups(const char *szUser, gid_t gid) {
    // initgroups would crash on a record without a name.
    int rc = szUser != nullptr ? initgroups(szUser, gid) : (errno = EINVAL, -1);
    if (rc != 0) {
        syslog(kLogPriority, "ERROR: initgroups(%s, %d) [%s]", szUser ? szUser : "(null)",
               static_cast<int>(gid), ErrText(errno).text);
        return false;
    }
    return true;
}

bool SwitchEffectiveIds(uid_t uid, gid_t gid) {
    // The group goes before the user, because setresgid is refused once the effective uid is no
    // longer root. The -1 arguments keep the real and saved ids, so root can be regained later. A
    // call is skipped when the id already matches.
    if (getegid() != gid && setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0) {
        return false;
    }
    if (geteuid() != uid && setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0) {
        return false;
    }
    return true;
}

// The uid is not used; a file whose group id is 1 gets an effective-only switch, and any other
// group gets a full switch.
bool IsGroupIdOne(uid_t /*uid*/, gid_t gid) {
    return gid == 1;
}

// pw's strings point into the buffer its lookup filled, so that buffer must outlive this call.
bool ApplyPasswdCredentials(bool blEffectiveOnly, struct passwd pw) {
    if (!InitSupplementaryGroups(pw.pw_name, pw.pw_gid)) {
        return false;
    }
    if (blEffectiveOnly) {
        return SwitchEffectiveIds(pw.pw_uid, pw.pw_gid);
    }
    // Setting real, effective and saved ids all to the user gives up root for good: RegainRoot
    // cannot undo it.
    if (setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0) {
        return false;
    }
    return setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) == 0;
}

bool SwitchCredentialsByName(const char *szUser, bool blEffectiveOnly) {
    PasswdBuffer lookup;
    if (!lookup.buf) {
        return false;
    }
    struct passwd pw;
    struct passwd *found = nullptr;
    // No name has no entry (the lookup itself would crash on it).
    int rc = szUser == nullptr ? 0
                               : getpwnam_r(szUser, &pw, lookup.buf.get(),
                                            static_cast<size_t>(lookup.size), &found);
    // getpwnam_r returns 0 with no record for an unknown name and an error number otherwise; a
    // null name is treated as unknown.
    if (found == nullptr) {
        syslog(kLogPriority, "ERROR: getpwnam(%s) [%s]", szUser ? szUser : "(null)",
               rc == 0 ? "Name not found" : ErrText(rc).text);
        return false;
    }
    return ApplyPasswdCredentials(blEffectiveOnly, pw);
}

bool SwitchCredentialsByName(const std::string &user, bool blEffectiveOnly) {
    return SwitchCredentialsByName(user.c_str(), blEffectiveOnly);
}

bool SwitchCredentialsByExecutable(const char *szPath, bool blFollowLink) {
    if (szPath == nullptr) {
        syslog(kLogPriority, "ERROR: path shall NOT be NULL");
        return false;
    }
    struct stat st;
    // Without following, a symlink's own owner and group decide, not the target's.
    if ((blFollowLink ? stat(szPath, &st) : lstat(szPath, &st)) != 0) {
        syslog(kLogPriority, "ERROR: stat(%s) [%s]", szPath, ErrText(errno).text);
        return false;
    }
    PasswdBuffer lookup;
    if (!lookup.buf) {
        return false;
    }
    struct passwd pw;
    struct passwd *found = nullptr;
    int rc = getpwuid_r(st.st_uid, &pw, lookup.buf.get(), static_cast<size_t>(lookup.size), &found);
    if (found == nullptr) {
        syslog(kLogPriority, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
               rc == 0 ? "UID not found" : ErrText(rc).text);
        return false;
    }
    // The file's group picks the mode, and the file's owner is the user switched to.
    return ApplyPasswdCredentials(IsGroupIdOne(st.st_uid, st.st_gid), pw);
}

bool SwitchCredentialsByExecutable(const std::string &path, bool blFollowLink) {
    return SwitchCredentialsByExecutable(path.c_str(), blFollowLink);
}

// Root is regained first, so a process that switched only its effective ids can move on to another
// user.
bool ResetCredentials(bool blEffectiveOnly, struct passwd pw) {
    return RegainRoot("ResetCredentials") && ApplyPasswdCredentials(blEffectiveOnly, pw);
}

bool ResetCredentialsByName(const char *szUser, bool blEffectiveOnly) {
    return RegainRoot("ResetCredentialsByName") && SwitchCredentialsByName(szUser, blEffectiveOnly);
}

bool ResetCredentialsByName(const std::string &user, bool blEffectiveOnly) {
    return ResetCredentialsByName(user.c_str(), blEffectiveOnly);
}

bool ResetCredentialsByExecutable(const char *szPath, bool blFollowLink) {
    return RegainRoot("ResetCredentialsByExecutable") &&
           SwitchCredentialsByExecutable(szPath, blFollowLink);
}

bool ResetCredentialsByExecutable(const std::string &path, bool blFollowLink) {
    return ResetCredentialsByExecutable(path.c_str(), blFollowLink);
}
