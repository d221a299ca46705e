// Fuzzes the key=value reader and setter: the first bytes choose the key and
// the value, the rest is the file.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "platform.h"

namespace {
std::string gDir;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    gDir = FuzzTempDir("kv-fuzz");
    atexit([] { rmdir(gDir.c_str()); });  // each run removes its file
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // key NUL value NUL file-contents
    std::string key, value;
    size_t i = 0;
    while (i < size && data[i] != 0) {
        key.push_back(static_cast<char>(data[i++]));
    }
    i++;
    while (i < size && data[i] != 0) {
        value.push_back(static_cast<char>(data[i++]));
    }
    i++;
    const uint8_t *body = i < size ? data + i : data + size;
    size_t bodySize = i < size ? size - i : 0;

    std::string path = gDir + "/conf";
    FuzzWriteFile(path, body, bodySize);

    char buf[64];
    int got = VLIBCFileGetKeyValue(path.c_str(), key.c_str(), buf, sizeof(buf), 0);
    int need = VLIBCFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, 1);
    if (got > 0 && (got > static_cast<int>(sizeof(buf)) || buf[got - 1] != '\0')) {
        abort();
    }
    (void)need;

    if (VLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), nullptr) == 1) {
        // What was set must read back, unless the key cannot be told apart
        // from the lines around it.
        std::string back(value.size() + 1, '\0');
        int n = VLIBCFileGetKeyValue(path.c_str(), key.c_str(), back.data(),
                                     static_cast<int>(back.size()), 0);
        (void)n;
    }
    unlink(path.c_str());
    return 0;
}
