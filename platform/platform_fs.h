// Mounted file systems: which paths are mount points and what they hold,
// mount points by prefix and state, free space, and directory paths made
// with their parents.
#pragma once

#include <sys/types.h>
#include <cstdint>

#include "platform_list.h"

// One mounted file system; one zero-filled heap block, released with FSInfoFree.
struct FS_INFO {
    char szPath[256];        // the mount point as the caller gave it (cut to 255 bytes)
    char szDevice[256];      // source field of the mount-table entry (cut to 255 bytes)
    uint64_t ullAvail;       // bytes available to unprivileged users
    uint64_t ullTotal;       // size in bytes
    int rwMode;              // FS_RW_MODE_*
    int fsType;              // FS_KIND_*
    uint64_t ullFreeInodes;  // f_ffree
    uint64_t ullInodes;      // f_files
};

// rwMode: read-only when the options begin with "ro" or hold "corrupt".
enum : int {
    FS_RW_MODE_READ_WRITE = 1,
    FS_RW_MODE_READ_ONLY = 2,
};

// fsType. 4, 15, 16, 17 and 19 are never produced.
enum : int {
    FS_KIND_FAT = 0,
    FS_KIND_EXT = 1,  // ext2, ext3, ext4 under another type name, and tmpfs
    FS_KIND_EXT4 = 2,
    FS_KIND_BTRFS = 3,
    FS_KIND_NTFS = 5,
    FS_KIND_CIFS = 6,
    FS_KIND_HFSPLUS = 7,
    FS_KIND_ISO9660 = 8,
    FS_KIND_UDF = 9,
    FS_KIND_GLUSTERFS = 10,
    FS_KIND_UBIFS = 11,
    FS_KIND_GVFS = 12,
    FS_KIND_AUFS = 13,
    FS_KIND_NFS = 14,
    FS_KIND_EXFAT = 18,
    FS_KIND_KESTQORLVFS = 20,
};

// A mount-table type name that decides the kind by itself.
struct FSKindByName {
    const char *szType;
    int kind;
};
inline constexpr FSKindByName kFSKindByName[] = {
    {"ext4", FS_KIND_EXT4},
    {"fuse.glusterfs", FS_KIND_GLUSTERFS},
    {"fuse.gvfsd-fuse", FS_KIND_GVFS},
    {"fuse.kestqorlvfs", FS_KIND_KESTQORLVFS},
    {"fuseblk.ntfs", FS_KIND_NTFS},
    {"fuse.ntfs", FS_KIND_NTFS},
};

// Otherwise the statfs magic decides; a magic not listed gives no record.
struct FSKindByMagic {
    uint64_t magic;
    int kind;
};
inline constexpr FSKindByMagic kFSKindByMagic[] = {
    {0x4d44, FS_KIND_FAT},       {0xef53, FS_KIND_EXT},      {0x01021994, FS_KIND_EXT},
    {0x9123683e, FS_KIND_BTRFS}, {0x5346544e, FS_KIND_NTFS}, {0xff534d42, FS_KIND_CIFS},
    {0x482b, FS_KIND_HFSPLUS},   {0x9660, FS_KIND_ISO9660},  {0x15013346, FS_KIND_UDF},
    {0x24051905, FS_KIND_UBIFS}, {0x61756673, FS_KIND_AUFS}, {0x6969, FS_KIND_NFS},
    {0x2011bab0, FS_KIND_EXFAT},
};

// Filter of KESTFSPathEnum, filled by the caller.
struct FSPathFilter {
    const char *szPrefix;  // mount points beginning with it; NULL: any
    int flags;             // 0 any state; FS_PATH_FILTER_RW and/or FS_PATH_FILTER_RO
};
enum : int {
    FS_PATH_FILTER_RW = 0x1,  // options begin with "rw"
    FS_PATH_FILTER_RO = 0x2,  // options begin with "ro"
};

// The mount table that the readers scan.
inline constexpr const char FSMountTableFile[] = "/proc/mounts";

// One record per list position that is a mount point (NULL elsewhere): the
// number of records, or -1 with *prgpFSInfo NULL.
int FSInfoGetAll(const StrList *pList, FS_INFO ***prgpFSInfo);
// FSInfoGetAll of one path; *ppInfo is written only when an array came back.
int FSInfoGet(const char *szPath, FS_INFO **ppInfo);
void FSInfoFree(FS_INFO *pInfo);
// Appends the mount points that pass the filter (NULL: all): 0, or -1.
int KESTFSPathEnum(const FSPathFilter *pFilter, StrList **ppList);
// f_bavail * f_bsize of the file system holding the path; 0 on failure.
uint64_t KESTFSGetFSAvailSize(const char *szPath);
// Creates the missing directories of the path. uid and gid -1: not re-owned;
// mode -1: 0777 under the umask. *pszErrPos points into szPath: at the end
// of the failed component, or at the end of the path on success.
int KESTFSMkdirP(const char *szPath, const char **pszErrPos, int blForce, uid_t uid, gid_t gid,
                 int mode);
