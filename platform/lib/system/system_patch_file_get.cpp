// The system files of an update package: its regular files but the members
// that other steps handle.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <cstring>
#include <memory>

#include "platform_sysinfo.h"

namespace {
constexpr const char kSrc[] = "lib/system/system_patch_file_get";

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

// The listing's type when it reports one; else the entry itself (a link is
// not followed).
bool IsRegularEntry(DIR *d, const struct dirent *e) {
    if (e->d_type != DT_UNKNOWN) {
        return e->d_type == DT_REG;
    }
    struct stat st;
    return fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool IsExcluded(const char *szName) {
    for (const auto &row : KESTSystemPatchExcludedNames) {
        if (strcmp(row, szName) == 0) {
            return true;
        }
    }
    return false;
}
}  // namespace

int KESTSystemPatchFileGet(const char *szDirectory,
                           char rgszPathInfo[][KEST_SYSTEM_PATCH_NAME_SLOT], int cbPathInfo,
                           int *pCount) {
    if (szDirectory == nullptr || rgszPathInfo == nullptr || pCount == nullptr || cbPathInfo == 0) {
        syslog(LOG_ERR, "%s:%d parameter cannot be NULL", kSrc, __LINE__);
        return -1;
    }
    std::unique_ptr<DIR, DirCloser> dir(opendir(szDirectory));
    if (!dir) {
        syslog(LOG_ERR, "%s:%d failed to open %s directory", kSrc, __LINE__, szDirectory);
        return -5;
    }
    // Whole slots only: a size that is no multiple of a slot never lets the
    // last name run past the caller's array.
    const int slots = cbPathInfo > 0 ? cbPathInfo / KEST_SYSTEM_PATCH_NAME_SLOT : 0;
    *pCount = 0;
    while (const struct dirent *e = readdir(dir.get())) {
        if (!IsRegularEntry(dir.get(), e) || IsExcluded(e->d_name)) {
            continue;
        }
        if (*pCount >= slots) {
            syslog(LOG_ERR, "%s:%d not enough space for rgszPathInfo[][]", kSrc, __LINE__);
            return -7;
        }
        // A cut name would name another file (or none).
        size_t len = strlen(e->d_name);
        if (len >= KEST_SYSTEM_PATCH_NAME_SLOT) {
            syslog(LOG_ERR, "%s:%d file name %s does not fit rgszPathInfo[][]", kSrc, __LINE__,
                   e->d_name);
            return -7;
        }
        memcpy(rgszPathInfo[*pCount], e->d_name, len + 1);
        ++*pCount;
    }
    return 0;
}
