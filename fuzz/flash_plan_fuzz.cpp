// Fuzzes the planning of the flash images against a RedBoot directory as it
// lies in flash, and the balancing of erase blocks that follows: the input
// is the erase-block size and the directory's shape (first byte), the rows (the next bytes pick
// their entries) and the directory's entries, 256 bytes each. No image is in the patch directory. A
// plan that is taken keeps every row inside its entry; a balancing that succeeds leaves no row
// short of blocks, moves as many blocks in as out, and never touches a reserved partition.
#include <fcntl.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "updater.h"
#include "updater_boot.h"
#include "updater_flash.h"

extern "C" void syslog(int, const char *, ...) {}

namespace {
std::string gDevice;
uint32_t gErase;

constexpr size_t kEntrySize = sizeof(FisDirEntry);
constexpr int kMaxEntries = 16;
}  // namespace

// The geometry of the directory's device, instead of the device.
int KESTMTDIoctl(int, unsigned long request, void *pArg) {
    if (request != MEMGETINFO) {
        return -1;
    }
    auto *info = static_cast<struct mtd_info_user *>(pArg);
    info->erasesize = gErase;
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FuzzPrivateTmp("16m");
    std::string dir = FuzzTempDir("flash-plan-fuzz");
    gDevice = dir + "/mtd7";
    FuzzWriteFile(gDevice, "", 0);
    // Row files are looked up here; none exists.
    if (chdir(dir.c_str()) != 0) {
        abort();
    }
    MtdDeviceMap[0] = {FisDirectoryName, gDevice.c_str()};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // Sizes that keep the block-by-block balancing short.
    gErase = data[0] == 0 ? 0 : 65536u << (data[0] % 4);
    int rowCount = data[1] % (PATCH_TABLE_ROWS + 1);
    if (size < 2 + static_cast<size_t>(rowCount)) {
        return 0;
    }
    const uint8_t *picks = data + 2;
    size_t rest = size - 2 - rowCount;
    int count = static_cast<int>(std::min<size_t>(rest / kEntrySize, kMaxEntries));
    if (count == 0) {
        return 0;
    }
    // Exactly the entries, so that reading past the last one is caught.
    std::vector<FisDirEntry> entries(count);
    memcpy(entries.data(), picks + rowCount, count * kEntrySize);
    // Mostly a directory the planner takes: the boot loader first, the
    // directory last, maybe a reserved partition among them.
    if (data[0] & 0x10) {
        memcpy(entries[0].name, RedBootName, sizeof(RedBootName));
        memcpy(entries[count - 1].name, FisDirectoryName, sizeof(FisDirectoryName));
    }
    if ((data[0] & 0x20) && count > 2) {
        memcpy(entries[1].name, "Vendor", sizeof("Vendor"));
    }

    static FisName names[PATCH_TABLE_ROWS];
    memset(PatchTable, 0, sizeof(PatchTable));
    for (int i = 0; i < rowCount; i++) {
        names[i] = UPDTFisName(entries[picks[i] % count]);
        PatchTable[i].part = names[i].sz;
        PatchTable[i].file = "absent";
    }
    PatchTableCount = rowCount;
    if (UPDTInitPatchInfo(entries.data(), count) != 0) {
        return 0;
    }
    const uint32_t erase = gEraseBlockSize;
    PatchInfo before[PATCH_TABLE_ROWS];
    memcpy(before, PatchTable, sizeof(before));
    for (int i = 0; i < rowCount; i++) {
        const PatchInfo &row = PatchTable[i];
        int idx = GetIdxByName(row.part, entries.data(), count);
        if (idx < 0 || row.fneedupdate != 0 || row.blockdelta != 0 ||
            row.start != entries[idx].flash_base || row.size != entries[idx].size ||
            row.datalen != entries[idx].data_length) {
            abort();
        }
    }

    if (ErrUPDTAdjustPartitionSize(PatchTable, rowCount) != 0) {
        return 0;
    }
    int64_t moved = 0;
    bool walked = true;
    for (int i = 0; i < rowCount; i++) {
        const PatchInfo &row = PatchTable[i];
        const PatchInfo &was = before[i];
        bool named = row.part[0] != '\0';
        walked = walked && named;
        moved += row.blockdelta;
        if (named && row.balance < 0) {
            abort();
        }
        if (row.balance - was.balance != row.blockdelta) {
            abort();
        }
        if (UPDTIsReservedPartition(row.part) && (row.blockdelta != 0 || row.start != was.start ||
                                                  row.size != was.size || row.fneedupdate != 0)) {
            abort();
        }
        if (walked && !UPDTIsReservedPartition(row.part) &&
            row.size != static_cast<uint32_t>(was.size + int64_t{row.blockdelta} * erase)) {
            abort();
        }
    }
    if (moved != 0) {
        abort();
    }
    return 0;
}
