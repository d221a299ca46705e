// A directory path with all its missing parents.
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib_log.h"
#include "platform_error.h"
#include "platform_fs.h"

namespace {
constexpr const char kSrc[] = "fs_mkdir_p";

// With an explicit mode the umask is 0 for the call and comes back on every
// way out.
class UmaskGuard {
  public:
    // Clearing the mask makes mkdir give each new directory exactly dirMode, so 0775 stays 0775
    // instead of becoming 0755 under a umask of 022; umask returns the old mask, which the
    // destructor restores.
    explicit UmaskGuard(bool blClear) : active_(blClear) {
        if (active_) {
            saved_ = umask(0);
        }
    }
    ~UmaskGuard() {
        if (active_) {
            umask(saved_);
        }
    }
    UmaskGuard(const UmaskGuard &) = delete;
    UmaskGuard &operator=(const UmaskGuard &) = delete;

  private:
    bool active_;
    mode_t saved_ = 0;
};

struct FreeChars {
    void operator()(char *p) const { free(p); }
};

int RefuseArgument(const char *szCondition) {
    return VLIBCRefuseArgument(kSrc, 24, szCondition);
}
}  // namespace

int KESTFSMkdirP(const char *szPath, const char **pszErrPos, int blForce, uid_t uid, gid_t gid,
                 int mode) {
    if (szPath == nullptr) {
        return RefuseArgument("((void *)0) != szPath");
    }
    if (*szPath == '\0') {
        return RefuseArgument("0 != *szPath");
    }
    // A writable copy, because each prefix is cut off in place with a NUL, which the caller's
    // const string cannot take.
    std::unique_ptr<char, FreeChars> copy(strdup(szPath));
    if (!copy) {
        VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, 28);
        return -1;
    }
    char *path = copy.get();
    const size_t len = strlen(path);

    const bool explicitMode = mode != -1;
    const mode_t dirMode = explicitMode ? static_cast<mode_t>(mode) : 0777;
    // Ownership changes when either id is given, and the missing one becomes the effective id: uid
    // 1000 with gid -1 gives chown(path, 1000, getegid()).
    const bool reown = uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1);
    if (reown && uid == static_cast<uid_t>(-1)) {
        uid = geteuid();
    }
    if (reown && gid == static_cast<gid_t>(-1)) {
        gid = getegid();
    }

    int result = 0;
    int savedErrno = 0;
    // Reported on success: the end of the path, or its trailing slash, so "a/b/" (length 4) gives
    // 3.
    size_t errAt = len > 0 && path[len - 1] == '/' ? len - 1 : len;
    {
        UmaskGuard guard(explicitMode);
        // A leading '/' belongs to the first component; a prefix ending in
        // '/' is the prefix before it, examined already.
        for (size_t pos = 1; pos <= len; pos++) {
            // Only ends of components are checked: for "/a//b", pos 2 checks "/a", pos 3 follows a
            // slash and is skipped, and pos 5 (the length) checks "/a//b".
            if ((pos < len && path[pos] != '/') || path[pos - 1] == '/') {
                continue;
            }
            // A trailing slash still marks the last component: for "a/b/", the check at pos 3 is
            // last and pos 4 is skipped.
            const bool last = pos == len || pos == len - 1;
            const char saved = path[pos];
            path[pos] = '\0';
            struct stat st;
            // Any stat failure, not only a missing entry, leads to mkdir, whose errno is then the
            // one reported.
            bool create = stat(path, &st) != 0;
            if (!create && !S_ISDIR(st.st_mode)) {
                if (!blForce) {
                    VLIBCErrSet(last ? VLIBC_ERR_NOT_DIRECTORY : VLIBC_ERR_PATH_COMPONENT, kSrc,
                                last ? 73 : 76);
                    // EEXIST when the whole path is a non-directory and ENOTDIR when a parent is;
                    // errAt then points just past that component.
                    savedErrno = last ? EEXIST : ENOTDIR;
                    result = -1;
                    errAt = pos;
                    break;
                }
                // The unlink result is ignored; if the unlink failed, mkdir fails next and reports
                // why.
                unlink(path);
                create = true;
            }
            if (create) {
                if (mkdir(path, dirMode) == 0) {
                    // Only directories made here are reowned, and the chown result is dropped.
                    if (reown) {
                        (void)!chown(path, uid, gid);
                    }
                } else {
                    int mkdirErrno = errno;
                    // Unless someone else made the directory meanwhile.
                    if (mkdirErrno != EEXIST || stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
                        savedErrno = mkdirErrno;
                        VLIBCErrSet(VLIBC_ERR_MKDIR, kSrc, 95);
                        result = -1;
                        errAt = pos;
                        break;
                    }
                }
            }
            path[pos] = saved;
        }
    }
    if (pszErrPos != nullptr) {
        *pszErrPos = szPath + errAt;
    }
    if (result != 0) {
        // On failure, errno is the one saved from the failing step, set here after the loop so
        // that later calls cannot change it.
        errno = savedErrno;
    }
    return result;
}
