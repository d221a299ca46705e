// The volumes of the chosen locations: internal and expansion-unit volumes
// by number, then USB and eSATA volumes in table order.
#include <syslog.h>

#include "platform_volume.h"

namespace {
constexpr const char kSrc[] = "volume_mount_vol_all_enum";
constexpr int kInternalMask = VOLTAB_LOC_INTERNAL | VOLTAB_LOC_EUNIT;
constexpr int kExternalMask = VOLTAB_LOC_USB | VOLTAB_LOC_ESATA;

// Appends the external volumes of the mask: false on failure.
bool AppendExternal(VolumeInfo **ppList, int blSingle, int mask) {
    VolTabFilter filter = {VolumeTableLocationFilter, &mask};
    VolTabRow *rows = nullptr;
    if (KESTVolumeTableEnum(&rows, &filter) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to enum volume table", kSrc, 21);
        return false;
    }
    int rc = KESTVolumeInfoListBuild(ppList, rows, blSingle, 0);
    KESTVolumeTableListFree(rows);
    if (rc != 0) {
        syslog(LOG_ERR, "%s:%d Fail to get vol info list by vol tab list", kSrc, 26);
        return false;
    }
    return true;
}
}  // namespace

VolumeInfo *KESTVolumeMountVolAllEnum(int blSingle, int locMask, int blIncludeGluster) {
    if (locMask == 0) {
        locMask = VOLTAB_LOC_INTERNAL;
    }
    VolumeInfo *list = nullptr;
    // Either internal bit brings both groups.
    if ((locMask & kInternalMask) != 0) {
        list = KESTVolumeMountVolInfoEnum(blSingle, blIncludeGluster);
    }
    if ((locMask & kExternalMask) != 0 &&
        !AppendExternal(&list, blSingle, locMask & kExternalMask)) {
        syslog(LOG_ERR, "%s:%d Fail to enum external volume", kSrc, 51);
    }
    return list;
}
