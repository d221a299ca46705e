// Writing a layer file of a service's configuration.
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib_log.h"
#include "platform_error.h"
#include "platform_fs.h"
#include "platform_service.h"

namespace {
constexpr const char kSrc[] = "servicecfg_root_object_set";
// Holds the "<target>.XXXXXX" name that mkstemp rewrites in place, so the target path may have at
// most 4094 - 7 = 4087 characters; a longer one is caught as a cut name before the file is made.
constexpr int kPathSize = 4095;

struct FreeChars {
    void operator()(char *p) const { free(p); }
};

// The temporary file beside the target: closed, and removed unless it was
// renamed over the target.
class TempFile {
  public:
    TempFile() = default;
    // Every early return of KESTServiceCfgRootObjectSet passes through here, so a half-written
    // temporary file is closed and unlinked; after a successful rename the name no longer exists,
    // and unlinking it could remove another file that has since taken it.
    ~TempFile() {
        Close();
        if (made_ && !renamed_) {
            unlink(path_);
        }
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    char *Path() { return path_; }
    int Fd() const { return fd_; }
    // mkstemp replaces the trailing XXXXXX of path_ in place, so Path() names the created file
    // afterwards; the template must already be written into path_.
    bool Make() {
        fd_ = mkstemp(path_);
        made_ = fd_ >= 0;
        return made_;
    }
    // Resetting fd_ makes a second call, such as the one in the destructor, a no-op, and the close
    // result is handed back because a write error can first show at close.
    int Close() {
        int rc = fd_ >= 0 ? close(fd_) : 0;
        fd_ = -1;
        return rc;
    }
    bool RenameTo(const char *target) {
        renamed_ = rename(path_, target) == 0;
        return renamed_;
    }

  private:
    char path_[kPathSize] = {};
    int fd_ = -1;
    bool made_ = false;
    bool renamed_ = false;
};
}  // namespace

// Writes pObj as pretty-printed JSON to szPath by way of a temporary file in the same folder
// followed by a rename; returns 0, or -1 on any failure, with the target left as it was.
int KESTServiceCfgRootObjectSet(const char *szPath, json_object *pObj) {
    if (szPath == nullptr) {
        return VLIBCRefuseArgument(kSrc, __LINE__, "((void *)0) != szPath");
    }
    if (pObj == nullptr) {
        return VLIBCRefuseArgument(kSrc, __LINE__, "NULL != pObj");
    }
    // dirname may modify its argument, so it works on a copy; if strdup fails, dir stays null and
    // the call fails.
    std::unique_ptr<char, FreeChars> copy(strdup(szPath));
    const char *dir = copy ? dirname(copy.get()) : nullptr;
    if (dir == nullptr) {
        VLIBC_LOG(kSrc, "faild to get dir path [%s]", szPath);
        return -1;
    }
    // Creates the parent folders as needed; a folder that already exists is not an error.
    if (KESTFSMkdirP(dir, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
        VLIBC_LOG(kSrc, "KESTFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", dir, VLIBCErrGet(),
                  VLIBCErrGetFile(), VLIBCErrGetLine());
        return -1;
    }

    TempFile tmp;
    // The temporary file sits beside the target so the rename stays within one file system, e.g.
    // "/cfg/a.json" gives "/cfg/a.json.XXXXXX".
    int n = snprintf(tmp.Path(), kPathSize, "%s.XXXXXX", szPath);
    if (n < 0 || n >= kPathSize || !tmp.Make()) {
        VLIBCErrSet(VLIBC_ERR_OPEN, kSrc, __LINE__);
        return -1;
    }
    if (json_object_to_fd(tmp.Fd(), pObj, JSON_C_TO_STRING_PRETTY) != 0) {
        VLIBCErrSet(VLIBC_ERR_WRITE, kSrc, __LINE__);
        return -1;
    }
    // Its final mode and its content on disk before it takes the target's
    // name: a reader or a power loss sees the old file or the whole new one.
    if (fchmod(tmp.Fd(), 0644) != 0) {
        VLIBC_LOG(kSrc, "Fail to chmod [%s]. errno=%m", szPath);
        return -1;
    }
    if (fsync(tmp.Fd()) != 0 || tmp.Close() != 0) {
        VLIBCErrSet(VLIBC_ERR_WRITE, kSrc, __LINE__);
        return -1;
    }
    // rename replaces the target in one step; on failure the temporary file is removed by the
    // destructor.
    if (!tmp.RenameTo(szPath)) {
        VLIBCErrSet(VLIBC_ERR_RENAME, kSrc, __LINE__);
        return -1;
    }
    return 0;
}

// The path of the layer comes from KESTServiceCfgConfigPathGet; any nonzero result of the writer
// becomes -1.
int KESTServiceCfgRootObjectSetByType(const char *szServ, json_object *pObj, int layer) {
    if (szServ == nullptr || pObj == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, __LINE__);
        return -1;
    }
    char szPath[kPathSize];
    if (KESTServiceCfgConfigPathGet(layer, szServ, szPath, sizeof(szPath)) != 0) {
        return -1;
    }
    return KESTServiceCfgRootObjectSet(szPath, pObj) == 0 ? 0 : -1;
}
