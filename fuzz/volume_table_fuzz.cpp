// Fuzzes the volume table reader and what is built on it: the first byte
// chooses the filter's answers and the enumeration's arguments, the rest is
// the table. Each table is read once taking every row, which must give
// exactly the well-formed lines, once through the scripted filter, and once
// into volume records; every line is also parsed as a volume path.
//
// The table lives at its fixed path under /run: the target runs in a mount
// namespace of its own with fresh tmpfs mounts on /run and /tmp (where the
// dual-head markers go), so nothing reaches the host's.
#include <sys/stat.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform.h"

// The reader logs every bad row: a fuzz run must not flood the host's log.
extern "C" void syslog(int, const char *, ...) {}

namespace {

constexpr size_t kPieceMax = 1023;

std::vector<std::string> Tokens(std::string_view line) {
    std::vector<std::string> t;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find_first_of(" \t\n", i);
        if (j == std::string_view::npos) {
            j = line.size();
        }
        if (j > i) {
            t.emplace_back(line.substr(i, j - i));
        }
        i = j + 1;
    }
    return t;
}

// "device mount point" of every line that is a row: within one piece, six
// tokens (up to a NUL byte, where the row's text ends), a known location and
// a mount point that fits.
std::vector<std::string> ExpectedRows(std::string_view text) {
    std::vector<std::string> rows;
    size_t i = 0;
    while (i < text.size()) {
        size_t nl = text.find('\n', i);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(i, end - i);
        i = end + 1;
        if (line.size() > kPieceMax) {
            continue;
        }
        std::vector<std::string> t = Tokens(line.substr(0, line.find('\0')));
        if (t.size() != 6 || t[1].size() >= 128) {
            continue;
        }
        if (t[4] != "loc-internal" && t[4] != "loc-eunit" && t[4] != "loc-usb" &&
            t[4] != "loc-esata") {
            continue;
        }
        rows.push_back(t[0].substr(0, 127) + " " + t[1]);
    }
    return rows;
}

bool IsBit(int v, int max) {
    return v > 0 && v <= max && (v & (v - 1)) == 0;
}

void CheckRow(const VolTabRow *row) {
    if (memchr(row->szDevice, 0, sizeof(row->szDevice)) == nullptr ||
        memchr(row->szMountPoint, 0, sizeof(row->szMountPoint)) == nullptr ||
        row->szDevice[0] == '\0' || row->szMountPoint[0] == '\0' ||
        strpbrk(row->szMountPoint, " \t\n") != nullptr || (row->status != 1 && row->status != 2) ||
        (row->task != 1 && row->task != 2) || !IsBit(row->location, 8) ||
        !IsBit(row->container, 8)) {
        abort();
    }
}

int TakeAll(VolTabRow *, void *) {
    return VOLTAB_FILTER_TAKE;
}

struct Script {
    unsigned seed;
    int met = 0;
    int taken = 0;
};

// Two bits of the seed per row; a 3 past the fourth row is taken as 5, an
// answer that takes the row like 0.
int Scripted(VolTabRow *row, void *arg) {
    auto *s = static_cast<Script *>(arg);
    CheckRow(row);
    int answer = static_cast<int>((s->seed >> (2 * (s->met % 4))) & 3);
    if (answer == VOLTAB_FILTER_ABORT && s->met >= 4) {
        answer = 5;
    }
    s->met++;
    if (answer != VOLTAB_FILTER_DROP && answer != VOLTAB_FILTER_ABORT) {
        s->taken++;
    }
    return answer;
}

void CheckPaths(std::string_view text) {
    size_t i = 0;
    while (i <= text.size()) {
        size_t nl = text.find('\n', i);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string path(text.substr(i, end - i));
        i = end + 1;
        VolumePathInfo info = {};
        int rc = KESTVolumePathParse(path.c_str(), &info);
        if (rc != 0 && rc != 1) {
            abort();
        }
        VolumeRoot root = {};
        if (KESTVolumePathRootGet(path.c_str(), &root) == 0) {
            // The root is the path's own beginning.
            size_t n = strlen(root.szRoot);
            if (n == 0 || n > 127 || path.compare(0, n, root.szRoot) != 0 ||
                (root.type != 1 && root.type != 2 && root.type != 4 && root.type != 8 &&
                 root.type != 0x40)) {
                abort();
            }
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FuzzPrivateTmp("16m");
    FuzzPrivateDir("/run", "16m");
    if (mkdir("/run/keststorage", 0755) != 0) {
        perror("/run/keststorage");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned seed = data[0];
    std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    FuzzWriteFile(KESTVolumeTableFile, text.data(), text.size());

    VolTabFilter all = {TakeAll, nullptr};
    VolTabRow *rows = nullptr;
    if (KESTVolumeTableEnum(&rows, &all) != 0) {
        abort();
    }
    std::vector<std::string> got;
    for (const VolTabRow *row = rows; row != nullptr; row = row->pNext) {
        CheckRow(row);
        got.insert(got.begin(), std::string(row->szDevice) + " " + row->szMountPoint);
    }
    KESTVolumeTableListFree(rows);
    // One line is never several rows, NUL bytes or not.
    if (got != ExpectedRows(text)) {
        abort();
    }

    Script script{seed};
    VolTabFilter scripted = {Scripted, &script};
    rows = reinterpret_cast<VolTabRow *>(0x1);
    int rc = KESTVolumeTableEnum(&rows, &scripted);
    int n = 0;
    for (const VolTabRow *row = rows; row != nullptr; row = row->pNext) {
        n++;
    }
    if ((rc != 0 && rows != nullptr) || (rc == 0 && n != script.taken) || (rc != 0 && rc != -1)) {
        abort();
    }
    KESTVolumeTableListFree(rows);

    VolumeInfo *list = KESTVolumeMountVolAllEnum(seed & 1, (seed >> 1) & 0xF, (seed >> 5) & 1);
    for (const VolumeInfo *v = list; v != nullptr; v = v->pNext) {
        if (memchr(v->szDevice, 0, sizeof(v->szDevice)) == nullptr ||
            memchr(v->szMountPoint, 0, sizeof(v->szMountPoint)) == nullptr ||
            (v->blMounted != 0 && v->blMounted != 1) ||
            (!v->blMounted && (v->fsType != -1 || v->ullTotal != 0 || v->blWritable != 0))) {
            abort();
        }
    }
    KESTVolumeInfoListFree(list);

    CheckPaths(text);
    return 0;
}
