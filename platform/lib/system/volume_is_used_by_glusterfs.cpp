// Does a volume hold bricks of the cluster file system? Only a storage node
// keeps bricks, and they show as "@brick" entries at the volume's root.
#include <syslog.h>

#include "platform_file.h"
#include "platform_flags.h"
#include "platform_gluster.h"
#include "platform_list.h"
#include "platform_volume.h"

namespace {
constexpr const char kSrc[] = "volume_is_used_by_glusterfs";

// Internal volumes always; on a dual-head system "/volumeX" ones as well.
bool MayHoldBricks(int type) {
    if (type == VOLUME_TYPE_INTERNAL) {
        return true;
    }
    if (KESTConfSupportDualHead() != 1) {
        return false;
    }
    return type == VOLUME_TYPE_X;
}

int RootHoldsBrick(const char *szRoot) {
    StrListOwner names(1024);
    if (names.list == nullptr) {
        syslog(LOG_ERR, "%s:%d Failed to alloc list.", kSrc, 32);
        return -1;
    }
    int n = VLIBCFileEnumDir(szRoot, "@brick", &names.list, 0);
    if (n < 0) {
        return -1;
    }
    return n > 0 ? 1 : 0;
}
}  // namespace

int KESTVolumeIsUsedByGlusterfs(const char *szPath) {
    if (szPath == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad Parameter.", kSrc, 57);
        return -1;
    }
    int storage = KESTGlusterIsStorageNode();
    if (storage < 0) {
        syslog(LOG_ERR, "%s:%d Failed to check storage node of glusterservice.", kSrc, 61);
        return storage;
    }
    if (storage == 0) {
        return 0;
    }
    VolumeRoot root = {};
    if (KESTVolumePathRootGet(szPath, &root) != 0) {
        return -1;
    }
    if (!MayHoldBricks(root.type)) {
        return 0;
    }
    return RootHoldsBrick(root.szRoot);
}
