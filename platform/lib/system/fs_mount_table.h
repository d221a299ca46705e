// Reading the kernel's mount table, shared by the file-system readers.
#pragma once

#include <mntent.h>
#include <cstdio>
#include <cstring>

#include "platform_fs.h"

// "/proc/mounts" open for one scan; closed with the object.
class FSMountTable {
  public:
    FSMountTable() : fp_(setmntent(FSMountTableFile, "r")) {}
    ~FSMountTable() {
        if (fp_ != nullptr) {
            endmntent(fp_);
        }
    }
    FSMountTable(const FSMountTable &) = delete;
    FSMountTable &operator=(const FSMountTable &) = delete;

    bool IsOpen() const { return fp_ != nullptr; }
    // The next entry, or NULL at the end; valid until the next call.
    struct mntent *Next() {
        return getmntent_r(fp_, &entry_, line_, sizeof(line_));
    }

  private:
    FILE *fp_;
    struct mntent entry_ = {};
    char line_[4096];
};

// aufs mounts are layers of another mount: neither reader reports them.
inline bool FSIsAufs(const struct mntent *e) {
    return strcmp(e->mnt_type, "aufs") == 0;
}

// The options begin with these two characters ("rw" or "ro").
inline bool FSOptionsBeginWith(const struct mntent *e, const char *szTwo) {
    return strncmp(e->mnt_opts, szTwo, 2) == 0;
}
