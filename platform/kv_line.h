// Line helpers shared by the key=value reader and setter.
#pragma once

#include <sys/types.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform_conf.h"

struct KVFreeDeleter {
    void operator()(void *p) const { free(p); }
};
using KVBuffer = std::unique_ptr<char, KVFreeDeleter>;

// Tests a copy of the line, as VLIBCFileLineKeyMatch overwrites what it
// scans. A copy that cannot be made counts as no match.
inline bool KVLineMatches(const char *line, size_t len, const char *key) {
    KVBuffer copy(static_cast<char *>(malloc(len + 1)));
    if (!copy) {
        return false;
    }
    memcpy(copy.get(), line, len + 1);
    return VLIBCFileLineKeyMatch(copy.get(), key) == 1;
}

// One line read whole with getline; the buffer is reused from line to line.
struct KVLineReader {
    FILE *fp;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len = -1;

    explicit KVLineReader(FILE *f) : fp(f) {}
    ~KVLineReader() { free(line); }
    KVLineReader(const KVLineReader &) = delete;
    KVLineReader &operator=(const KVLineReader &) = delete;

    bool Next() { return (len = getline(&line, &cap, fp)) >= 0; }
};
