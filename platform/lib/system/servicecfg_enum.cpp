// The configured services: the valid base files; invalid ones are moved into
// the base directory's "error" folder.
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lib_log.h"
#include "platform_error.h"
#include "platform_file.h"
#include "platform_service.h"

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

// Moves the file that was read into "error/": false when another file had
// taken its name by then, which stays where it is.
bool MoveAside(const char *path, const char *name, const struct stat &read) {
    char target[kPathSize];
    if (!PathIn(target, ServiceCfgErrorDir, name)) {
        return true;
    }
    if (mkdir(ServiceCfgErrorDir, 0755) != 0) {
        VLIBC_LOG(kSrc, "Failed to mkdir [%s] errno=%d/%m", ServiceCfgErrorDir, errno);
    }
    char taken[kPathSize];
    switch (ServiceCfgFileTakeRead(path, read, ServiceCfgErrorDir, taken, sizeof(taken))) {
        case 0:
            return false;
        case 1:
            if (rename(taken, target) == 0) {
                break;
            }
            [[fallthrough]];
        case -1:
            VLIBC_LOG(kSrc, "Failed to move file [%s] to [%s] errno=%d/%m", path, target, errno);
            break;
        default:
            VLIBC_LOG(kSrc, "Failed to move file [%s] to [%s] errno=%d/%m", taken, path, errno);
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
            const ServiceCfgVerdict verdict = ServiceCfgValidateFile(path, &read);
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
