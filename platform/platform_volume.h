// Data volumes: the storage service's volume table, volume paths and their
// roots, cluster bricks on volumes, and the volumes with their mount state.
#pragma once

#include <cstdint>

// Written by the storage service; read afresh by every enumeration.
inline constexpr char KESTVolumeTableFile[] = "/run/keststorage/volumetab";

// Status and task words of a row.
enum : int {
    VOLTAB_STATUS_NORMAL = 1,
    VOLTAB_STATUS_CRASHED = 2,  // "crashed"
    VOLTAB_TASK_NONE = 1,
    VOLTAB_TASK_BUILDING = 2,  // "building"
};

// Where a volume's disks sit: single bits, also the masks callers choose with.
enum : int {
    VOLTAB_LOC_INTERNAL = 0x1,  // "loc-internal"
    VOLTAB_LOC_EUNIT = 0x2,     // "loc-eunit"
    VOLTAB_LOC_USB = 0x4,       // "loc-usb"
    VOLTAB_LOC_ESATA = 0x8,     // "loc-esata"
};

// Container kinds: single bits.
enum : int {
    VOLTAB_CNR_CROSS = 0x1,     // "cnr-cross"
    VOLTAB_CNR_INTERNAL = 0x2,  // "cnr-internal"
    VOLTAB_CNR_EUNIT = 0x4,     // "cnr-eunit"
    VOLTAB_CNR_OTHER = 0x8,     // any other word
};

// One row of the volume table; a zero-filled heap record in a list released
// with KESTVolumeTableListFree.
struct VolTabRow {
    char szDevice[128];      // column 1 (cut to 127 bytes)
    char szMountPoint[128];  // column 2
    int status;              // VOLTAB_STATUS_*
    int task;                // VOLTAB_TASK_*
    int container;           // VOLTAB_CNR_*
    int location;            // VOLTAB_LOC_*
    VolTabRow *pNext;
};

// Answers of a row filter; any other answer takes the row.
enum : int {
    VOLTAB_FILTER_TAKE = 0,
    VOLTAB_FILTER_DROP = 1,
    VOLTAB_FILTER_TAKE_AND_STOP = 2,
    VOLTAB_FILTER_ABORT = 3,
};

struct VolTabFilter {
    int (*pfnFilter)(VolTabRow *pRow, void *pArg);
    void *pArg;
};

// Volume kinds by path prefix.
enum : int {
    VOLUME_TYPE_INTERNAL = 0x1,  // "/volume"
    VOLUME_TYPE_X = 0x2,         // "/volumeX"
    VOLUME_TYPE_USB = 0x4,       // "/volumeUSB"
    VOLUME_TYPE_SATA = 0x8,      // "/volumeSATA"
    VOLUME_TYPE_GLUSTER = 0x40,  // "/volumeGluster"
};

struct VolumePathInfo {
    int num;
    int type;  // VOLUME_TYPE_*
};

// One volume of the table with its mount state; a zero-filled heap record in
// a list released with KESTVolumeInfoListFree.
struct VolumeInfo {
    int num;
    int type;
    int container;
    int fsType;  // FS_KIND_*, -1 when not mounted
    char szDevice[32];
    int blMounted;
    char szMountPoint[32];
    uint64_t ullAvail;  // 0 when not mounted
    uint64_t ullTotal;
    int blWritable;  // mounted, not crashed and mounted read-write
    VolumeInfo *pNext;
};

// The root of a path's volume or share and the volume kind.
struct VolumeRoot {
    char szRoot[128];
    int type;  // VOLUME_TYPE_*
};

// Bit of KESTVolumeInfoListBuild's flags: keep volumes that hold cluster bricks.
inline constexpr int VOLUME_BUILD_KEEP_BRICKS = 0x1;

// The rows the filter takes, last taken first: 0 (also without a table), or
// -1 on failure or abort. *ppList is NULL unless rows came back.
int KESTVolumeTableEnum(VolTabRow **ppList, VolTabFilter *pFilter);
void KESTVolumeTableListFree(VolTabRow *pRow);
// pArg: an int location mask. Takes (0) the rows of its locations, drops (1)
// the others; 3 for a NULL row.
int VolumeTableLocationFilter(VolTabRow *pRow, void *pArg);

// 1 with both fields written, 0 for a path that is not a volume path, -1 for
// a NULL argument.
int KESTVolumePathParse(const char *szPath, VolumePathInfo *pInfo);
// 0 with both fields written, -1 when no volume root is found.
int KESTVolumePathRootGet(const char *szPath, VolumeRoot *pRoot);
// 1 when this node keeps bricks and the path's volume root holds an "@brick"
// entry, 0 when not, -1 on failure.
int KESTVolumeIsUsedByGlusterfs(const char *szPath);

// Appends a record per row (the first only with blSingle) to *ppList: 0, or
// -1 with *ppList unchanged.
int KESTVolumeInfoListBuild(VolumeInfo **ppList, VolTabRow *pRow, int blSingle, int flags);
// The same nodes in ascending num; the new head.
VolumeInfo *VolumeInfoListSort(VolumeInfo *pHead);
// Internal and expansion-unit volumes by number; NULL for none (error code 0)
// or on failure.
VolumeInfo *KESTVolumeMountVolInfoEnum(int blSingle, int blIncludeGluster);
// The volumes of the locations (0 counts as internal): internal and
// expansion-unit volumes by number, then USB and eSATA in table order.
VolumeInfo *KESTVolumeMountVolAllEnum(int blSingle, int locMask, int blIncludeGluster);
void KESTVolumeInfoListFree(VolumeInfo *pHead);
