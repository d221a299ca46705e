// Mount points that pass a filter of prefix and read-write state.
#include <syslog.h>
#include <cstring>

#include "fs_mount_table.h"
#include "platform_fs.h"

namespace {
constexpr const char kSrc[] = "fs_path_enum";

// No filter passes everything. The prefix is compared only over its own length, so "/mnt" also
// passes "/mnt2". With flags set, the options must begin with "ro" or "rw" and the matching flag
// must be present.
bool Passes(const FSPathFilter *pFilter, const struct mntent *e) {
    if (pFilter == nullptr) {
        return true;
    }
    if (pFilter->szPrefix != nullptr &&
        strncmp(e->mnt_dir, pFilter->szPrefix, strlen(pFilter->szPrefix)) != 0) {
        return false;
    }
    if (pFilter->flags == 0) {
        return true;
    }
    return (FSOptionsBeginWith(e, "ro") && (pFilter->flags & FS_PATH_FILTER_RO) != 0) ||
           (FSOptionsBeginWith(e, "rw") && (pFilter->flags & FS_PATH_FILTER_RW) != 0);
}
}  // namespace

int KESTFSPathEnum(const FSPathFilter *pFilter, StrList **ppList) {
    // The list must already exist, and entries are appended to it.
    if (ppList == nullptr || *ppList == nullptr) {
        syslog(LOG_DEBUG, "%s:%d bad parameter", kSrc, 19);
        return -1;
    }
    FSMountTable table;
    if (!table.IsOpen()) {
        syslog(LOG_DEBUG, "%s:%d Failed to open /proc/mounts, errno=%m", kSrc, 24);
        return -1;
    }
    // The loop ends when Next returns NULL, and the result is 0 in that case too.
    while (struct mntent *e = table.Next()) {
        if (!FSIsAufs(e) && Passes(pFilter, e)) {
            VLIBCListAdd(ppList, e->mnt_dir);
        }
    }
    return 0;
}
