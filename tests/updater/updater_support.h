// Shared steps of the updater's tests: the run settings in the child, and
// comparing what a case left in a directory (a partition read back, a
// volume, a package) with what it expects, file by file and byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "test_support.h"
#include "updater.h"

// The run settings of the updater in the child, which then works in the
// patch directory.
inline void Settings(const char *patchDir, const char *volume = "/volume1", int emmc = 0) {
    snprintf(gPatchDir, sizeof(gPatchDir), "%s", patchDir);
    snprintf(gVolume, sizeof(gVolume), "%s", volume);
    gSupportEmmcBoot = emmc;
    if (chdir(patchDir) != 0) {
        perror("chdir");
        _exit(99);
    }
    UPDTPatchTableFromBootImages();
}

using Files = std::map<std::string, std::string>;

// The regular files at the top of a host directory.
inline Files ReadFiles(const std::string &dir) {
    Files files;
    for (const std::string &name : DirEntries(dir)) {
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            files[name] = SandboxReadFile(dir + "/" + name);
        }
    }
    return files;
}

// Names, sizes and a digest, for the failure output; the comparison itself
// is of the bytes.
inline std::string Summary(const Files &files) {
    std::string s;
    for (const auto &[name, content] : files) {
        uint64_t h = 14695981039346656037ull;
        for (unsigned char c : content) {
            h = (h ^ c) * 1099511628211ull;
        }
        char line[512];
        snprintf(line, sizeof(line), "%s %zu %016llx\n", name.c_str(), content.size(),
                 static_cast<unsigned long long>(h));
        s += line;
    }
    return s;
}

#define EXPECT_FILES(actual, expected)              \
    do {                                            \
        const Files &a_ = (actual);                 \
        const Files &e_ = (expected);               \
        EXPECT_EQ(Summary(a_), Summary(e_));        \
        EXPECT_TRUE(a_ == e_) << "contents differ"; \
    } while (0)
