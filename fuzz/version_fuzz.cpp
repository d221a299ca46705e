// Fuzzes the readers of the version records: the input is a VERSION file, a
// NUL, and the system's kestinfo.conf. The VERSION file serves as the
// package's and as the system's. Each input is read as it is and once more in
// front of complete files, so that the fuzzed lines also reach the numbers
// and the validity rule (the first line of a key wins).
#include <sys/stat.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "updater_version.h"

// The readers log every refusal to the system log: a fuzz run must not
// flood the host's.
extern "C" void syslog(int, const char *, ...) {}

namespace {
std::string gDir;

constexpr const char kFullVersion[] =
    "majorversion=6\nminorversion=1\nbuildphase=0\nproductversion=6.1.2\nbuildnumber=15047\n"
    "unique=kest\nextractsize=1\npackageextractsize=2\nindexdbextractsize=3\n"
    "kesthdpackimgextractsize=4\n";
constexpr const char kFullConf[] = "unique=kest\nos_name=TOVA\n";

void RemoveFiles() {
    unlink((gDir + "/VERSION").c_str());
    unlink((gDir + "/etc.defaults/VERSION").c_str());
    unlink((gDir + "/etc.defaults/kestinfo.conf").c_str());
    rmdir((gDir + "/etc.defaults").c_str());
    rmdir(gDir.c_str());
}

void WriteWhole(const std::string &path, const std::string &data) {
    FuzzWriteFile(path, data.data(), data.size());
}

template <size_t N>
void CheckText(const char (&text)[N]) {
    if (strnlen(text, N) >= N) {
        abort();
    }
}

void CheckVersion(int major, int minor, int version) {
    if (version != major * 100 + minor % 100) {
        abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    gDir = FuzzTempDir("version-fuzz");
    if (mkdir((gDir + "/etc.defaults").c_str(), 0755) != 0) {
        abort();
    }
    atexit(RemoveFiles);
    return 0;
}

namespace {
void ReadAll(const std::string &version, const std::string &conf) {
    WriteWhole(gDir + "/VERSION", version);
    WriteWhole(gDir + "/etc.defaults/VERSION", version);
    WriteWhole(gDir + "/etc.defaults/kestinfo.conf", conf);

    PatchVersionInfo patch = {};
    int err = 0;
    int rc = UPDTGetPatchInfo(gDir.c_str(), &patch, &err);
    if (rc == 0) {
        CheckText(patch.unique);
        CheckText(patch.productversion);
        CheckVersion(patch.major, patch.minor, patch.version);
        if (patch.build == 0 || patch.version <= 99) {
            abort();
        }
    } else if (rc != -1 || (err != 7 && err != 9)) {
        abort();
    }

    SysVersionInfo sys = {};
    err = 0;
    rc = UPDTGetSysInfo(gDir.c_str(), &sys, &err);
    if (rc == 0) {
        CheckText(sys.unique);
        CheckText(sys.productversion);
        CheckText(sys.os_name);
        CheckVersion(sys.major, sys.minor, sys.version);
        // Both read the same VERSION file.
        if (patch.build != 0 && (sys.build != patch.build || sys.major != patch.major)) {
            abort();
        }
        int ab = UPDTCompareVersionString(sys.productversion, patch.productversion);
        if (ab != -UPDTCompareVersionString(patch.productversion, sys.productversion)) {
            abort();
        }
    } else if (rc != -1 || (err != 6 && err != 8)) {
        abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t nul = input.find('\0');
    std::string version = input.substr(0, nul);
    std::string conf = nul == std::string::npos ? std::string() : input.substr(nul + 1);
    ReadAll(version, conf);
    ReadAll(version + "\n" + kFullVersion, conf + "\n" + kFullConf);

    int ab = UPDTCompareVersionString(version.c_str(), conf.c_str());
    if (ab < -1 || ab > 1 || ab != -UPDTCompareVersionString(conf.c_str(), version.c_str())) {
        abort();
    }
    return 0;
}
