// Helpers of the fuzz targets.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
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

// Gives the process a mount namespace of its own with a fresh tmpfs of that
// size on /tmp, so that nothing it writes there reaches the host (needs root).
inline void FuzzPrivateTmp(const char *size) {
    std::string options = std::string("mode=1777,size=") + size;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/tmp", "tmpfs", 0, options.c_str()) != 0) {
        perror("private /tmp (the target needs root)");
        abort();
    }
}
