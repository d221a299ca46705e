// Fuzzes the pid-file reader: whatever a pid file holds, the result is a
// usable pid or 0, never a negative number.
#include <unistd.h>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "platform.h"

namespace {
std::string gPath;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    gPath = FuzzTempDir("pid-fuzz") + "/pid";
    atexit([] {
        unlink(gPath.c_str());
        rmdir(gPath.substr(0, gPath.rfind('/')).c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzWriteFile(gPath, data, size);

    int pid = VLIBCPidFileRead(gPath.c_str());
    if (pid < 0) {
        abort();
    }
    if (pid > 0) {
        // The file's first number, after blanks and a plus sign, is that pid.
        std::string text(reinterpret_cast<const char *>(data), size);
        size_t i = 0;
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) {
            i++;
        }
        if (i < text.size() && text[i] == '+') {
            i++;
        }
        while (i + 1 < text.size() && text[i] == '0') {
            i++;
        }
        std::string digits = std::to_string(pid);
        if (text.compare(i, digits.size(), digits) != 0 ||
            (i + digits.size() < text.size() &&
             isdigit(static_cast<unsigned char>(text[i + digits.size()])))) {
            abort();
        }
    }
    return 0;
}
