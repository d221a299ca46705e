// Shared steps of the flash image writer's cases: directory entries, the
// rows of PatchTable, the patch directory of the child, and what a run
// left in the progress file.
#pragma once

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox.h"
#include "updater.h"
#include "updater_boot.h"
#include "updater_flash.h"

// A directory entry; the rest of it filled with a pattern, which nothing
// may read.
inline FisDirEntry Fis(const char *name, uint32_t base, uint32_t size, uint32_t dataLength) {
    FisDirEntry e;
    memset(&e, 0xa5, sizeof(e));
    memset(e.name, 0, sizeof(e.name));
    memcpy(e.name, name, std::min(strlen(name), sizeof(e.name)));
    e.flash_base = base;
    e.size = size;
    e.data_length = dataLength;
    return e;
}

struct FlashRow {
    const char *part;
    const char *file;
};

// PatchTable := these rows (the rest empty), count as many.
inline void SetPatchTable(const std::vector<FlashRow> &rows) {
    memset(PatchTable, 0, sizeof(PatchTable));
    for (size_t i = 0; i < rows.size(); i++) {
        PatchTable[i].part = rows[i].part;
        PatchTable[i].file = rows[i].file;
    }
    PatchTableCount = static_cast<int>(rows.size());
}

// One row as "start size datalen balance blockdelta fneedupdate".
inline std::string RowText(const PatchInfo &row) {
    char s[160];
    snprintf(s, sizeof(s), "start=%#x size=%#x datalen=%lld balance=%d delta=%d need=%d", row.start,
             row.size, static_cast<long long>(row.datalen), row.balance, row.blockdelta,
             row.fneedupdate);
    return s;
}

// Every row of PatchTable in use, one a line.
inline std::string TableText() {
    std::string s;
    for (int i = 0; i < PatchTableCount; i++) {
        s += std::string(PatchTable[i].part ? PatchTable[i].part : "-") + ": " +
             RowText(PatchTable[i]) + "\n";
    }
    return s;
}

// The child works in its patch directory (made here), as the updater does.
inline void EnterPatchDir(const char *dir) {
    snprintf(gPatchDir, sizeof(gPatchDir), "%s", dir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || chdir(dir) != 0) {
        perror("patch directory");
        _exit(99);
    }
}

// Stage and value of the progress file ("P:45"), "" when there is none.
inline std::string Progress(const Sandbox &sb) {
    if (!sb.Exists("/tmp/update.progress")) {
        return "";
    }
    std::string s = sb.Read("/tmp/update.progress");
    size_t second = s.find(':', 2);
    return second == std::string::npos ? s : s.substr(0, second);
}
