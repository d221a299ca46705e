// The names of the services with a valid base configuration.
#include <cstdio>
#include <cstring>

#include "platform_error.h"
#include "platform_service.h"

namespace {
constexpr const char kSrc[] = "service_enum";
constexpr int kWorkListSize = 512;
constexpr int kNameSize = 255;
}  // namespace

int KESTServiceEnum(StrList **ppList) {
    if (ppList == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, __LINE__);
        return -1;
    }
    StrList *paths = VLIBCListAlloc(kWorkListSize);
    if (paths == nullptr) {
        return -1;
    }
    if (KESTServiceCfgEnum(&paths) != 0) {
        VLIBCListFree(paths);
        return -1;
    }
    for (int i = 0; i < paths->nItem; i++) {
        const char *path = VLIBCListGet(paths, i);
        const char *slash = path != nullptr ? strrchr(path, '/') : nullptr;
        char name[kNameSize];
        // The enumeration gives full paths that end in ".cfg", with names
        // shorter than this buffer.
        int n = slash != nullptr ? snprintf(name, sizeof(name), "%s", slash + 1) : -1;
        const int suffix = static_cast<int>(sizeof(ServiceCfgSuffix) - 1);
        if (n < suffix || n >= kNameSize) {
            continue;
        }
        name[n - suffix] = '\0';
        (void)VLIBCListAdd(ppList, name);
    }
    VLIBCListFree(paths);
    return 0;
}
