// Records of the mounted file systems at the caller's paths.
#include <sys/statfs.h>
#include <syslog.h>
#include <cstdlib>
#include <cstring>

#include "fs_mount_table.h"
#include "platform_error.h"
#include "platform_fs.h"

namespace {
constexpr const char kSrc[] = "fs_info_get";

// Gives the kind listed for the mount table's type name, or -1; BuildRecord then tries the file
// system magic from statfs.
int KindByName(const char *szType) {
    for (const FSKindByName &row : kFSKindByName) {
        if (strcmp(row.szType, szType) == 0) {
            return row.kind;
        }
    }
    return -1;
}

int KindByMagic(uint64_t magic) {
    for (const FSKindByMagic &row : kFSKindByMagic) {
        if (row.magic == magic) {
            return row.kind;
        }
    }
    return -1;
}

// The first position from the cursor on (wrapping round) that holds the
// path, or -1.
int FindFrom(const StrList *pList, int cursor, const char *szPath) {
    // An empty list runs no round and gives -1, so there is no modulo by zero. With n = 3 and
    // cursor 2, the positions tried are 2, 0 and 1.
    int n = pList->nItem;
    for (int i = 0; i < n; i++) {
        int pos = (cursor + i) % n;
        const char *item = VLIBCListGet(pList, pos);
        if (item != nullptr && strcmp(item, szPath) == 0) {
            return pos;
        }
    }
    return -1;
}

// Null slots are passed to FSInfoFree too; it frees the record, and free ignores NULL.
void FreeAll(FS_INFO **rgpInfo, int n) {
    for (int i = 0; i < n; i++) {
        FSInfoFree(rgpInfo[i]);
    }
    free(rgpInfo);
}

// The record of one entry at its path, or NULL when the path cannot be
// measured or its kind is unknown. *pbNoMemory tells the two apart.
FS_INFO *BuildRecord(const struct mntent *e, const char *szPath, bool *pbNoMemory) {
    auto *info = static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO)));
    if (info == nullptr) {
        *pbNoMemory = true;
        return nullptr;
    }
    // Both copies are cut to fit the record's fixed buffers.
    snprintf(info->szPath, sizeof(info->szPath), "%s", szPath);
    snprintf(info->szDevice, sizeof(info->szDevice), "%s", e->mnt_fsname);
    // Read-only when the options begin with "ro" or mention "corrupt" anywhere.
    info->rwMode = FSOptionsBeginWith(e, "ro") || strstr(e->mnt_opts, "corrupt") != nullptr
                       ? FS_RW_MODE_READ_ONLY
                       : FS_RW_MODE_READ_WRITE;
    int kind = KindByName(e->mnt_type);
    // The caller's whole path: the record's copy may be cut.
    struct statfs st;
    if (statfs(szPath, &st) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to statfs %s", kSrc, 112, szPath);
        free(info);
        return nullptr;
    }
    // Block counts times block size, widened to 64 bits first so that large volumes do not
    // overflow; f_bavail counts the blocks open to unprivileged users, f_blocks all of them.
    info->ullAvail = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
    info->ullTotal = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
    info->ullFreeInodes = st.f_ffree;
    info->ullInodes = st.f_files;
    if (kind < 0) {
        kind = KindByMagic(static_cast<uint64_t>(st.f_type));
    }
    // Neither the type name nor the magic is known: no record, but noMemory stays false, so the
    // caller goes on.
    if (kind < 0) {
        free(info);
        return nullptr;
    }
    info->fsType = kind;
    return info;
}
}  // namespace

int FSInfoGetAll(const StrList *pList, FS_INFO ***prgpFSInfo) {
    if (pList == nullptr || prgpFSInfo == nullptr) {
        syslog(LOG_ERR, "%s:%d null input found in FSInfoGetAll()", kSrc, 30);
        if (prgpFSInfo != nullptr) {
            *prgpFSInfo = nullptr;
        }
        return -1;
    }
    FSMountTable table;
    if (!table.IsOpen()) {
        syslog(LOG_ERR, "%s:%d Failed to open /proc/mounts, errno=%m", kSrc, 37);
        *prgpFSInfo = nullptr;
        return -1;
    }
    const int n = pList->nItem;
    // At least one slot, so that an empty list still gives an array.
    auto **rgpInfo = static_cast<FS_INFO **>(calloc(n > 0 ? n : 1, sizeof(FS_INFO *)));
    if (rgpInfo == nullptr) {
        syslog(LOG_ERR, "%s:%d Failed to calloc for FS_INFO pointer array", kSrc, 46);
        VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, 48);
        *prgpFSInfo = nullptr;
        return -1;
    }
    // Searching from the last match makes a list given in mount order cost one comparison per
    // entry, while the wrap-round still finds paths in any order.
    int cursor = 0;
    while (struct mntent *e = table.Next()) {
        // Entries that FSIsAufs accepts are skipped.
        if (FSIsAufs(e)) {
            continue;
        }
        int pos = FindFrom(pList, cursor, e->mnt_dir);
        if (pos < 0) {
            continue;
        }
        cursor = pos;
        // A later entry of the same mount point wins, also when it gives
        // no record.
        FSInfoFree(rgpInfo[pos]);
        rgpInfo[pos] = nullptr;
        const char *path = VLIBCListGet(pList, pos);
        bool noMemory = false;
        rgpInfo[pos] = BuildRecord(e, path, &noMemory);
        // Running out of memory ends the whole call: the records built so far and the array are
        // freed, and the caller gets NULL.
        if (noMemory) {
            syslog(LOG_ERR, "%s:%d Failed to calloc for %s", kSrc, 77, path);
            VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, kSrc, 78);
            FreeAll(rgpInfo, n);
            *prgpFSInfo = nullptr;
            return -1;
        }
    }
    // Slots of paths that no entry matched, or whose record failed, stay NULL; the array keeps n
    // slots (one for an empty list), and the caller frees each slot with FSInfoFree and then the
    // array.
    int count = 0;
    for (int i = 0; i < n; i++) {
        count += rgpInfo[i] != nullptr ? 1 : 0;
    }
    *prgpFSInfo = rgpInfo;
    return count;
}

int FSInfoGet(const char *szPath, FS_INFO **ppInfo) {
    if (szPath == nullptr || ppInfo == nullptr) {
        syslog(LOG_ERR, "%s:%d bad parameter", kSrc, 176);
        return -1;
    }
    StrList *list = VLIBCListAlloc(1024);
    if (list == nullptr) {
        return -1;
    }
    if (VLIBCListAdd(&list, szPath) < 0) {
        VLIBCListFree(list);
        return -1;
    }
    FS_INFO **rgpInfo = nullptr;
    int result = FSInfoGetAll(list, &rgpInfo);
    // Only a failure leaves the array NULL; *ppInfo is then left untouched.
    if (rgpInfo == nullptr) {
        syslog(LOG_ERR, "%s:%d FSInfoGetAll(): rgpFSInfo is NULL", kSrc, 186);
        VLIBCListFree(list);
        return result;
    }
    *ppInfo = rgpInfo[0];
    free(rgpInfo);
    VLIBCListFree(list);
    return result;
}

void FSInfoFree(FS_INFO *pInfo) {
    free(pInfo);
}
