// The internal and expansion-unit volumes, ordered by number.
#include <syslog.h>

#include "platform_error.h"
#include "platform_volume.h"

namespace {
constexpr const char kSrc[] = "volume_mount_vol_info_enum";
}

// Returns the internal and expansion-unit volume records sorted by number, or NULL with an error
// code set when the table can't be read or the list can't be built.
VolumeInfo *KESTVolumeMountVolInfoEnum(int blSingle, int blIncludeGluster) {
    int mask = VOLTAB_LOC_INTERNAL | VOLTAB_LOC_EUNIT;
    VolTabFilter filter = {VolumeTableLocationFilter, &mask};
    VolTabRow *rows = nullptr;
    if (KESTVolumeTableEnum(&rows, &filter) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to enum volume table", kSrc, 16);
        VLIBCErrSet(VLIBC_ERR_VOLUME_TABLE, kSrc, 17);
        return nullptr;
    }
    VolumeInfo *list = nullptr;
    // blIncludeGluster is passed on as the flags, so only its VOLUME_BUILD_KEEP_BRICKS bit decides
    // whether brick volumes are kept.
    int rc = KESTVolumeInfoListBuild(&list, rows, blSingle, blIncludeGluster);
    // The records copy the texts they need, so the rows are released right after the build, on
    // success and on failure alike.
    KESTVolumeTableListFree(rows);
    if (rc != 0) {
        syslog(LOG_ERR, "%s:%d Fail to get vol info list by vol tab list", kSrc, 22);
        VLIBCErrSet(VLIBC_ERR_VOLUME_LIST, kSrc, 23);
        return nullptr;
    }
    // Code 0 tells an empty table from a failure after a NULL result.
    VLIBCErrSet(VLIBC_ERR_SUCCESS, kSrc, 29);
    return VolumeInfoListSort(list);
}
