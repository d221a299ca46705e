// Helpers of the fuzz targets.
#pragma once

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
