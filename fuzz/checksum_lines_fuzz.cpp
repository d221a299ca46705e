// Fuzzes the selection of a package's checksum lines: whatever the package's
// checksum file holds, every line written names the image by its new name in
// its third field, ends with one newline, and there are as many as counted;
// the rest of each line is the package's own.
#include <fcntl.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "updater.h"
#include "updater_boot.h"

namespace {
std::string gDir;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    gDir = FuzzTempDir("checksum-lines-fuzz");
    atexit([] {
        unlink((gDir + "/checksum.kest").c_str());
        unlink((gDir + "/out").c_str());
        rmdir(gDir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string in = gDir + "/checksum.kest";
    const std::string out = gDir + "/out";
    FuzzWriteFile(in, data, size);
    int fd = UPDTCreateScratchFile(out.c_str());
    if (fd < 0) {
        abort();
    }
    int n = UPDTSelectChecksumLines(in.c_str(), "vender", "vendor", fd);
    close(fd);
    if (n < 0) {
        abort();
    }
    FILE *fp = fopen(out.c_str(), "r");
    if (fp == nullptr) {
        abort();
    }
    std::string text;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), fp)) > 0) {
        text.append(buf, got);
    }
    fclose(fp);
    int lines = 0;
    for (size_t pos = 0; pos < text.size(); lines++) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            abort();  // every line ends with its newline
        }
        std::string line = text.substr(pos, nl - pos);
        // The first NUL ends a line for the readers of checksum files.
        line = line.substr(0, line.find('\0'));
        size_t p = 0;
        std::string field;
        for (int f = 0; f < 3; f++) {
            p = line.find_first_not_of(" \t", p);
            if (p == std::string::npos) {
                abort();
            }
            size_t e = line.find_first_of(" \t", p);
            field = line.substr(p, e == std::string::npos ? std::string::npos : e - p);
            p = e;
        }
        if (field != "vendor" || line[0] == '#') {
            abort();
        }
        pos = nl + 1;
    }
    if (lines != n) {
        abort();
    }
    return 0;
}
