// Volume records: each table row with the mount state of its mount point,
// their order by number, and their release.
#include <syslog.h>
#include <cstdlib>
#include <cstring>

#include "platform_error.h"
#include "platform_fs.h"
#include "platform_volume.h"

namespace {
constexpr const char kSrc[] = "volume_internal_lib";

// The records keep the row's texts cut to their shorter fields.
template <size_t N>
void CopyCut(char (&dst)[N], const char *src) {
    // The bound N-1 leaves room for the terminator, so dst is always terminated; e.g. N = 4 with
    // "abcdef" stores "abc".
    size_t n = strnlen(src, N - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// A null fs marks the volume unmounted: zero sizes, not writable, fsType -1.
void Fill(VolumeInfo *info, const VolTabRow *row, const VolumePathInfo &path, const FS_INFO *fs) {
    info->num = path.num;
    info->type = path.type;
    info->container = row->container;
    CopyCut(info->szMountPoint, row->szMountPoint);
    CopyCut(info->szDevice, row->szDevice);
    if (fs == nullptr) {
        info->blMounted = 0;
        info->blWritable = 0;
        info->ullAvail = 0;
        info->ullTotal = 0;
        info->fsType = -1;
        return;
    }
    info->blMounted = 1;
    // Writable only when mounted read-write and the table row is not marked crashed.
    info->blWritable =
        row->status != VOLTAB_STATUS_CRASHED && fs->rwMode == FS_RW_MODE_READ_WRITE ? 1 : 0;
    info->ullAvail = fs->ullAvail;
    info->ullTotal = fs->ullTotal;
    info->fsType = fs->fsType;
}
}  // namespace

// Builds one calloc'd record per row and appends the new records to the end of whatever list
// *ppList already holds; on failure only the new records are freed and *ppList is left as it was.
int KESTVolumeInfoListBuild(VolumeInfo **ppList, VolTabRow *pRow, int blSingle, int flags) {
    if (ppList == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad parameters", kSrc, 20);
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 21);
        return -1;
    }
    VolumeInfo *chain = nullptr;
    for (const VolTabRow *row = pRow; row != nullptr; row = row->pNext) {
        auto *info = static_cast<VolumeInfo *>(calloc(1, sizeof(VolumeInfo)));
        if (info == nullptr) {
            syslog(LOG_ERR, "%s:%d Fail to allocate. errno=%m", kSrc, 28);
            VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, 29);
            KESTVolumeInfoListFree(chain);
            return -1;
        }
        // Internal and expansion-unit volumes that hold cluster bricks are skipped unless the
        // caller asks to keep them; an error (-1) from the check keeps the row.
        if ((row->location & (VOLTAB_LOC_INTERNAL | VOLTAB_LOC_EUNIT)) != 0 &&
            KESTVolumeIsUsedByGlusterfs(row->szMountPoint) == 1 &&
            (flags & VOLUME_BUILD_KEEP_BRICKS) == 0) {
            free(info);
            continue;
        }
        VolumePathInfo path = {};
        // One unparsable mount point fails the whole build, not just its row.
        if (KESTVolumePathParse(row->szMountPoint, &path) != 1) {
            syslog(LOG_ERR, "%s:%d Failed to parse volume path: %s", kSrc, 43, row->szMountPoint);
            free(info);
            KESTVolumeInfoListFree(chain);
            return -1;
        }
        FS_INFO *fs = nullptr;
        int mounted = FSInfoGet(row->szMountPoint, &fs);
        if (mounted < 0) {
            syslog(LOG_ERR, "%s:%d Failed to get file system information: %s", kSrc, 50,
                   row->szMountPoint);
        }
        // A failed file system query (mounted < 0) still yields a record, filled as unmounted.
        Fill(info, row, path, mounted > 0 ? fs : nullptr);
        FSInfoFree(fs);
        // Records are pushed on the front, so the new chain runs in reverse row order; with
        // blSingle it holds only the first kept row.
        info->pNext = chain;
        chain = info;
        if (blSingle != 0) {
            break;
        }
    }
    // Walking to the tail lets a caller append to a list built earlier, as
    // KESTVolumeMountVolAllEnum does with external volumes.
    VolumeInfo **tail = ppList;
    while (*tail != nullptr) {
        tail = &(*tail)->pNext;
    }
    *tail = chain;
    return 0;
}

// Orders the list by ascending num and returns the new head; e.g. 3→1→2: 1 swaps with 3 giving
// 1→3→2, then 2 swaps with 3 giving 1→2→3.
VolumeInfo *VolumeInfoListSort(VolumeInfo *pHead) {
    // Selection sort by relinking: a smaller node met in the scan trades
    // places with the holder of the current position.
    for (VolumeInfo **pos = &pHead; *pos != nullptr && (*pos)->pNext != nullptr;
         pos = &(*pos)->pNext) {
        VolumeInfo **link = &(*pos)->pNext;  // the link that leads to the scanned node
        while (*link != nullptr) {
            VolumeInfo *holder = *pos;
            VolumeInfo *scanned = *link;
            if (scanned->num >= holder->num) {
                link = &scanned->pNext;
                continue;
            }
            VolumeInfo *afterScanned = scanned->pNext;
            // When the scanned node directly follows the holder the two simply swap; otherwise the
            // scanned node takes the holder's successor and the holder moves into the scanned
            // node's slot.
            if (link == &holder->pNext) {
                scanned->pNext = holder;
            } else {
                scanned->pNext = holder->pNext;
                *link = holder;
            }
            holder->pNext = afterScanned;
            *pos = scanned;
            // The scan goes on after the holder's new place, where the scanned node used to be;
            // the nodes passed over were already no smaller than the old holder.
            link = &holder->pNext;
        }
    }
    return pHead;
}

// A null head frees nothing.
void KESTVolumeInfoListFree(VolumeInfo *pHead) {
    while (pHead != nullptr) {
        VolumeInfo *next = pHead->pNext;
        free(pHead);
        pHead = next;
    }
}
