// The configured services: the valid base files; invalid ones are moved into
// the base directory's "error" folder.
#include <limits.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lib_log.h"
#include "platform_error.h"
#include "platform_file.h"
#include "platform_service.h"
#include "unique_fd.h"

namespace {
constexpr const char kSrc[] = "servicecfg_enum";
constexpr int kPathSize = 255;
constexpr int kWorkListSize = 1024;
// Checks of one name while writers keep renaming other files over it.
constexpr int kAttempts = 3;

struct ListFree {
    void operator()(StrList *p) const { VLIBCListFree(p); }
};

bool EndsInCfg(const char *name) {
    const size_t len = strlen(name);
    const size_t suffix = sizeof(ServiceCfgSuffix) - 1;
    return len >= suffix && strcmp(name + len - suffix, ServiceCfgSuffix) == 0;
}

// A path that does not fit is no path of this file.
bool PathIn(char (&buf)[kPathSize], const char *dir, const char *name) {
    int n = snprintf(buf, sizeof(buf), "%s/%s", dir, name);
    return n >= 0 && n < kPathSize;
}

// The target is given as its folder and the name, so that one that does not
// fit a path is logged whole.
void MoveFailed(const char *from, const char *toDir, const char *toName) {
    VLIBC_LOG(kSrc, "Failed to move file [%s] to [%s%s%s] errno=%d/%m", from, toDir,
              toName != nullptr ? "/" : "", toName != nullptr ? toName : "", errno);
}

void MoveFailed(const char *from, const char *to) {
    MoveFailed(from, to, nullptr);
}

// Moves the file that was read into "error/": false when another file had
// taken its name by then, which stays where it is. A file that cannot be
// moved stays at its path, to be tried again. A link is moved as the link.
bool MoveAside(const char *path, const char *name, const struct stat &read) {
    char target[kPathSize];
    if (!PathIn(target, ServiceCfgErrorDir, name)) {
        errno = ENAMETOOLONG;
        MoveFailed(path, ServiceCfgErrorDir, name);
        return true;
    }
    if (mkdir(ServiceCfgErrorDir, 0755) != 0) {
        VLIBC_LOG(kSrc, "Failed to mkdir [%s] errno=%d/%m", ServiceCfgErrorDir, errno);
    }
    char taken[PATH_MAX];
    switch (VLIBCFileTakeIfSame(path, read, ServiceCfgErrorDir, taken, sizeof(taken))) {
        case 0:
            return false;
        case 1:
            if (VLIBCFileTakenRelease(taken, target) == 0) {
                break;
            }
            MoveFailed(path, target);
            if (VLIBCFileTakenPutBack(taken, path) != 0) {
                MoveFailed(taken, path);
            }
            break;
        case -1:
            MoveFailed(path, target);
            break;
        default:
            MoveFailed(taken, path);
            break;
    }
    return true;
}
}  // namespace

int KESTServiceCfgEnum(StrList **ppList) {
    if (ppList == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, __LINE__);
        return -1;
    }
    // What an enumeration cut off in the middle of a move left in "error/"
    // is back before the listing, and is checked with the rest.
    ServiceCfgTakenTakeUp(ServiceCfgErrorDir, ServiceCfgBaseDir, nullptr);
    std::unique_ptr<StrList, ListFree> names(VLIBCListAlloc(kWorkListSize));
    if (!names) {
        return -1;
    }
    StrList *work = names.release();
    const int listed = VLIBCFileEnumDir(ServiceCfgBaseDir, nullptr, &work, VLIBC_FILE_ENUM_REG);
    names.reset(work);
    if (listed < 0) {
        return -1;
    }
    for (int i = 0; i < names->nItem; i++) {
        const char *name = VLIBCListGet(names.get(), i);
        char path[kPathSize];
        if (name == nullptr || !EndsInCfg(name) || !PathIn(path, ServiceCfgBaseDir, name)) {
            continue;
        }
        // Only a file read and found wanting goes aside; one that cannot be
        // read now stays for a later listing, and one that took the name
        // while the other was read is checked in its turn.
        for (int attempt = 0; attempt < kAttempts; attempt++) {
            struct stat read = {};
            int fd = -1;
            const ServiceCfgVerdict verdict = ServiceCfgValidateFile(path, &read, &fd);
            const UniqueFd held(fd);
            if (verdict == SERVICECFG_VERDICT_VALID) {
                (void)VLIBCListAdd(ppList, path);
            }
            if (verdict != SERVICECFG_VERDICT_INVALID || MoveAside(path, name, read)) {
                break;
            }
        }
    }
    return 0;
}
