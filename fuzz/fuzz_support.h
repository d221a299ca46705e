// Helpers of the fuzz targets.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

// Writes the bytes as the whole file; a fuzz run cannot go on without it.
inline void FuzzWriteFile(const std::string &path, const void *data, size_t size) {
    FILE *fp = fopen(path.c_str(), "w");
    if (fp == nullptr) {
        abort();
    }
    fwrite(data, 1, size, fp);
    fclose(fp);
}

// A fresh directory under /tmp named after the target.
inline std::string FuzzTempDir(const char *name) {
    std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        abort();
    }
    return tmpl;
}

// Moves the process into a mount namespace of its own and puts a fresh tmpfs
// on each directory, so that a target working on fixed paths never reaches
// the host's (it needs root). False when that cannot be done.
inline bool FuzzPrivateTmpfs(std::initializer_list<const char *> dirs) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
        return false;
    }
    for (const char *dir : dirs) {
        if (mount("tmpfs", dir, "tmpfs", 0, "mode=1777,size=64m") != 0) {
            return false;
        }
    }
    return true;
}
