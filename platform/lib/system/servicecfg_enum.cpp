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

void MoveAside(const char *path, const char *name) {
    char target[kPathSize];
    if (!PathIn(target, ServiceCfgErrorDir, name)) {
        return;
    }
    if (mkdir(ServiceCfgErrorDir, 0755) != 0) {
        VLIBC_LOG(kSrc, "Failed to mkdir [%s] errno=%d/%m", ServiceCfgErrorDir, errno);
    }
    if (rename(path, target) != 0) {
        VLIBC_LOG(kSrc, "Failed to move file [%s] to [%s] errno=%d/%m", path, target, errno);
    }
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
        // read now stays for a later listing.
        switch (ServiceCfgValidateFile(path)) {
            case SERVICECFG_VERDICT_VALID:
                (void)VLIBCListAdd(ppList, path);
                break;
            case SERVICECFG_VERDICT_INVALID:
                MoveAside(path, name);
                break;
            case SERVICECFG_VERDICT_UNREADABLE:
                break;
        }
    }
    return 0;
}
