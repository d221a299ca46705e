// Lists the names of a directory's entries.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstring>
#include <memory>

#include "platform_error.h"
#include "platform_file.h"

namespace {
constexpr const char kSrc[] = "file_enum_dir";
}

// The result is the list's whole item count, so items already in *pp before the call are counted
// too.
int VLIBCFileEnumDir(const char *dir, const char *pattern, StrList **pp, int flags) {
    if (pp == nullptr || *pp == nullptr || flags < 0 || dir == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 20);
        return -1;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir), &closedir);
    if (!d) {
        VLIBCErrSet(VLIBC_ERR_OPEN, kSrc, 24);
        return -1;
    }
    // A call that names neither type takes both directories and regular files.
    if ((flags & (VLIBC_FILE_ENUM_DIR | VLIBC_FILE_ENUM_REG)) == 0) {
        flags |= VLIBC_FILE_ENUM_DIR | VLIBC_FILE_ENUM_REG;
    }
    while (struct dirent *e = readdir(d.get())) {
        const char *name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            continue;
        }
        // Relative to the open directory: no joined path to cut short.
        struct stat st;
        // Flags 0 follows symlinks, so a link counts as its target; an entry that vanished or a
        // dangling link is skipped.
        if (fstatat(dirfd(d.get()), name, &st, 0) != 0) {
            continue;
        }
        bool take = ((flags & VLIBC_FILE_ENUM_DIR) != 0 && S_ISDIR(st.st_mode)) ||
                    ((flags & VLIBC_FILE_ENUM_REG) != 0 && S_ISREG(st.st_mode));
        if (!take) {
            continue;
        }
        // The same flags go to the matcher, so it sees the caller's match options.
        if (pattern != nullptr && VLIBCFileLineMatch(name, pattern, flags) != 1) {
            continue;
        }
        // A listing without an entry would pass for the directory's.
        if (VLIBCListAdd(pp, name) < 0) {
            // Entries added before the failure stay in the list.
            return -1;
        }
    }
    return (*pp)->nItem;
}
