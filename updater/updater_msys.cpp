// The msys flash: balancing erase blocks between the rows of PatchTable,
// its partition layout, planning against it, format and partition, writing
// the images and rolling back from the partition backups.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "updater.h"
#include "updater_boot.h"
#include "updater_exec.h"
#include "updater_flash.h"

// The source name for this file's log lines.
#define UPDT_SOURCE "updater"

namespace {

bool HasName(const PatchInfo &row) {
    return row.part != nullptr && row.part[0] != '\0';
}

// The rows of PatchTable that an msys operation handles: each needs its
// entry of the layout, and the flash has eight partitions only (a ninth
// row would be written to another device). -1 when they do not fit.
int MsysRows(const char *fn, const FisDirEntry *layout, int count) {
    if (layout == nullptr || count <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", fn, __LINE__);
        return -1;
    }
    int rows = UPDTFlashRowCount();
    // Layout entries are read by row index, so there must be at least as many entries as rows.
    if (rows > count || rows > MSYS_PARTITIONS) {
        syslog(LOG_ERR, "%s(%d): parameter error (rows = %d, layout = %d)", fn, __LINE__, rows,
               count);
        return -1;
    }
    return rows;
}

// Whether the erase-block size was set (by a planner): 0 divides nothing.
bool EraseBlockKnown(const char *fn) {
    if (gEraseBlockSize == 0) {
        syslog(LOG_ERR, "%s(%d): gEraseBlockSize == 0", fn, __LINE__);
        return false;
    }
    return true;
}

// Whether an image to be written can be read.
bool SourceThere(const char *fn, const char *szPath) {
    // The image must be readable by this process, not merely present.
    if (access(szPath, R_OK) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", fn, __LINE__, szPath);
        return false;
    }
    return true;
}

// Whether unit counts partition the whole flash and nothing more.
bool UnitsFillFlash(const unsigned *units, uint64_t *pSum) {
    // With MSYS_FLASH_UNITS of, say, 100, units that sum to 99 or to 101 are both refused.
    uint64_t sum = 0;
    for (int i = 0; i < MSYS_PARTITIONS; i++) {
        sum += units[i];
    }
    *pSum = sum;
    return sum == MSYS_FLASH_UNITS;
}

// "%s/%s/mtd_%s": the backup of the layout entry's partition.
bool BackupPath(char (&dst)[256], const FisDirEntry &entry) {
    FisName name = UPDTFisName(entry);
    // A result of 256 or more means snprintf cut the path.
    int n = snprintf(dst, sizeof(dst), "%s/%s/mtd_%s", gPatchDir, FlashBackupDir, name.sz);
    return n >= 0 && static_cast<size_t>(n) < sizeof(dst);
}

// What row k is written from: the package's image when the patch directory
// has it, else the backup of its partition. False when the path would be cut.
bool SourceOf(char (&dst)[256], const PatchInfo &row, const FisDirEntry &entry) {
    struct stat st;
    // The file is looked up by row.file as given, while the source is named under gPatchDir.
    if (row.file != nullptr && stat(row.file, &st) == 0) {
        int n = snprintf(dst, sizeof(dst), "%s/%s", gPatchDir, row.file);
        return n >= 0 && static_cast<size_t>(n) < sizeof(dst);
    }
    return BackupPath(dst, entry);
}

}  // namespace

// Names are compared ignoring case. A null name is never reserved.
int UPDTIsReservedPartition(const char *part) {
    if (part == nullptr) {
        return 0;
    }
    for (const char *reserved : ReservedPartitions) {
        if (strcasecmp(part, reserved) == 0) {
            return 1;
        }
    }
    return 0;
}

// Gives every named row with a negative balance the blocks it lacks, taken from other rows, and
// then moves the starts and sizes to match. The layout is changed in place, through blockdelta,
// start, size and fneedupdate.
int ErrUPDTAdjustPartitionSize(PatchInfo *rows, int count) {
    if (rows == nullptr) {
        UPDT_LOG_FN("parameter error");
        return -1;
    }
    if (!EraseBlockKnown(__func__)) {
        return -1;
    }
    for (int i = 0; i < count; i++) {
        PatchInfo &row = rows[i];
        if (!HasName(row)) {
            continue;
        }
        // A reserved partition never receives blocks.
        if (row.balance < 0 && UPDTIsReservedPartition(row.part)) {
            UPDT_LOG_FN("negative balance");
            return -1;
        }
        // Takes one block at a time from the donor with the largest balance. For a row at -2, with
        // A at 3 and B at 1, both blocks come from A: A ends at balance 1 with blockdelta -2, and
        // the row ends at balance 0 with blockdelta +2.
        while (row.balance < 0) {
            int donor = -1;
            for (int j = 0; j < count; j++) {
                const PatchInfo &other = rows[j];
                if (j == i || !HasName(other) || UPDTIsReservedPartition(other.part) ||
                    strcasecmp(other.part, RedBootMsysFile) == 0) {
                    continue;
                }
                if (donor < 0 || other.balance > rows[donor].balance) {
                    donor = j;
                }
            }
            // Fails when no donor has a spare block left.
            if (donor < 0 || rows[donor].balance <= 0) {
                UPDT_LOG_FN("negative balance");
                return -1;
            }
            rows[donor].balance--;
            rows[donor].blockdelta--;
            row.balance++;
            row.blockdelta++;
        }
    }

    // The layout: the rows after a partition that grows or shrinks move. A
    // reserved partition stays where it is, so the partitions before it
    // must end where they ended.
    int end = 0;
    int64_t shift = 0;
    // The first pass only checks. The layout ends at the first unnamed row, and no reserved row
    // may sit after a net change in size.
    for (; end < count && HasName(rows[end]); end++) {
        if (UPDTIsReservedPartition(rows[end].part) && shift != 0) {
            UPDT_LOG_FN("reserved partition [%s] cannot be moved", rows[end].part);
            return -1;
        }
        shift += UPDTIsReservedPartition(rows[end].part) ? 0 : rows[end].blockdelta;
    }
    shift = 0;
    for (int i = 0; i < end; i++) {
        PatchInfo &row = rows[i];
        // Rows that neither change nor move keep their place and are not marked for writing.
        if (UPDTIsReservedPartition(row.part) || (row.blockdelta == 0 && shift == 0)) {
            continue;
        }
        row.fneedupdate = 1;
        // The start moves by the blocks gained before this row. With 0x10000 blocks and an earlier
        // row grown by 2, the start moves up by 0x20000; the row's own delta then changes only its
        // size.
        row.start = static_cast<uint32_t>(row.start + shift * gEraseBlockSize);
        shift += row.blockdelta;
        row.size = static_cast<uint32_t>(row.size + int64_t{row.blockdelta} * gEraseBlockSize);
    }
    return 0;
}

// Builds the eight entries from PatchTable's names and the sizes reported by the flash driver.
int UPDTMSysGetPartitionInfo(FisDirEntry *out) {
    if (out == nullptr) {
        UPDT_LOG_FN("parameter error");
        return -1;
    }
    // Every name must fit the entry's field with its terminator.
    for (int k = 0; k < MSYS_PARTITIONS; k++) {
        const PatchInfo &row = PatchTable[k];
        if (!HasName(row)) {
            UPDT_LOG_FN("partition %d has no name", k);
            return -1;
        }
        if (strlen(row.part) >= FIS_NAME_SIZE) {
            UPDT_LOG_FN("the name of partition %d [%s] does not fit", k, row.part);
            return -1;
        }
    }
    int fd = open(MsysFlashDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        UPDT_LOG_FN("fail to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    MsysPartitionLayout layout[MSYS_PARTITIONS] = {};
    if (KESTMTDIoctl(fd, MSYS_REQ_LAYOUT, layout) < 0) {
        UPDT_LOG_FN("fail to get partition information, errno = %d", errno);
        close(fd);
        return -1;
    }
    // Bases are running sums of the sizes: sizes 0x20000 and 0x40000 give bases 0, 0x20000 and
    // 0x60000.
    uint64_t base = 0;
    for (int k = 0; k < MSYS_PARTITIONS; k++) {
        memset(out[k].name, 0, sizeof(out[k].name));
        memcpy(out[k].name, PatchTable[k].part, strlen(PatchTable[k].part));
        out[k].flash_base = static_cast<uint32_t>(base);
        out[k].size = static_cast<uint32_t>(layout[k].size);
        out[k].data_length = static_cast<uint32_t>(layout[k].data_length);
        base += out[k].size;
    }
    close(fd);
    return MSYS_PARTITIONS;
}

// Plans the msys rows against the current layout. Any row whose file is present is marked for
// writing.
int UPDTMSysInitPatchInfo(const FisDirEntry *layout, int count) {
    const int rows = MsysRows(__func__, layout, count);
    if (rows < 0) {
        return -1;
    }
    // The msys flash has a fixed erase-block size, set here for the balancing and the rounding
    // later on.
    gEraseBlockSize = MSYS_ERASE_BLOCK;
    syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", MSYS_FLASH_UNITS,
           MSYS_ERASE_BLOCK);
    uint64_t total = 0;
    for (int k = 0; k < rows; k++) {
        PatchInfo &row = PatchTable[k];
        struct stat st;
        if (row.file != nullptr && stat(row.file, &st) == 0) {
            row.datalen = st.st_size;
            row.fneedupdate = 1;
        } else {
            UPDT_LOG_FN("file [%s] not included in the patch package ",
                        row.file != nullptr ? row.file : "(null)");
            row.datalen = layout[k].data_length;
            row.fneedupdate = 0;
        }
        uint64_t nblock = UPDTFlashBlocks(static_cast<uint64_t>(row.datalen), MSYS_ERASE_BLOCK);
        row.start = layout[k].flash_base;
        row.size = layout[k].size;
        // A layout size of 0x40000 with 0x10000 blocks gives 4 blocks; with an image of 5 blocks,
        // the balance is -1.
        int64_t balance = int64_t{layout[k].size / MSYS_ERASE_BLOCK} - static_cast<int64_t>(nblock);
        row.balance = balance < INT32_MIN ? INT32_MIN : static_cast<int32_t>(balance);
        row.blockdelta = 0;
        // Every row counts, kept ones too, since after a repartition all of them are written.
        total += nblock;
        syslog(LOG_ERR,
               "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] "
               "datalen=[0x%08lX] nblock[%d] balance[%d] fneedupdate[%d]",
               row.part != nullptr ? row.part : "(null)", row.file != nullptr ? row.file : "(null)",
               row.start, static_cast<int>(row.size), static_cast<unsigned long>(row.datalen),
               nblock > INT32_MAX ? INT32_MAX : static_cast<int>(nblock), row.balance,
               row.fneedupdate);
    }
    if (total > MSYS_FLASH_UNITS) {
        UPDT_LOG_FN("the binary size exceeds flash size limit(total = %d blocks)",
                    total > INT32_MAX ? INT32_MAX : static_cast<int>(total));
        return -1;
    }
    return 0;
}

// Formats the whole flash, then splits it into the given unit counts. The counts must fill the
// flash exactly.
int UPDTMSysFormat(const unsigned *units, int count) {
    if (units == nullptr || count != MSYS_PARTITIONS) {
        UPDT_LOG_FN("parameter error");
        return -1;
    }
    uint64_t sum = 0;
    if (!UnitsFillFlash(units, &sum)) {
        UPDT_LOG_FN("the partitions take %" PRIu64 " units, the flash has %u", sum,
                    MSYS_FLASH_UNITS);
        return -1;
    }
    int fd = open(MsysFlashDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        UPDT_LOG_FN("failed to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    // The unit count itself is the argument.
    void *pUnits = reinterpret_cast<void *>(static_cast<uintptr_t>(MSYS_FLASH_UNITS));
    if (KESTMTDIoctl(fd, MSYS_REQ_FORMAT, pUnits) < 0) {
        UPDT_LOG_FN("failed to format, errno = %d", errno);
        close(fd);
        return -1;
    }
    // The partition request takes 32-bit counts.
    uint32_t counts[MSYS_PARTITIONS];
    for (int i = 0; i < MSYS_PARTITIONS; i++) {
        counts[i] = units[i];
    }
    if (KESTMTDIoctl(fd, MSYS_REQ_PARTITION, counts) < 0) {
        UPDT_LOG_FN("failed to partition, errno = %d", errno);
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

// Writes the planned images, first repartitioning when any row lacks blocks. *pRepartitioned tells
// the caller whether the rollback must restore the old layout.
int UPDTMSysDoPatch(const FisDirEntry *layout, int count, int *pRepartitioned) {
    if (pRepartitioned == nullptr) {
        UPDT_LOG_FN("parameter error ");
        return -1;
    }
    *pRepartitioned = 0;
    const int rows = MsysRows(__func__, layout, count);
    // With no rows, 0 is returned and nothing is written.
    if (rows <= 0) {
        return rows;
    }
    bool repartition = false;
    for (int k = 0; k < rows; k++) {
        // A single negative balance is enough to force a repartition.
        repartition = repartition || PatchTable[k].balance < 0;
    }
    if (repartition) {
        UPDT_LOG_FN("NEED RE-PARTITION!!");
        if (gGroupUpdate) {
            for (int k = 0; k < rows; k++) {
                if (!SourceThere(__func__,
                                 PatchTable[k].file != nullptr ? PatchTable[k].file : "")) {
                    return -1;
                }
            }
        }
        if (!EraseBlockKnown(__func__)) {
            return -1;
        }
    }
    // Everything that is to be written must be there before the first byte
    // is: after a format, every partition is written.
    char sources[MSYS_PARTITIONS][256];
    for (int k = 0; k < rows; k++) {
        if (!repartition && PatchTable[k].fneedupdate == 0) {
            continue;
        }
        if (!SourceOf(sources[k], PatchTable[k], layout[k])) {
            UPDT_LOG_FN("the path of the image of [%s] does not fit", PatchTable[k].part);
            return -1;
        }
        if (!SourceThere(__func__, sources[k])) {
            return -1;
        }
    }
    if (repartition) {
        if (ErrUPDTAdjustPartitionSize(PatchTable, rows) != 0) {
            UPDT_LOG_FN("fail to resize");
            return -1;
        }
        unsigned units[MSYS_PARTITIONS];
        for (int i = 0; i < MSYS_PARTITIONS; i++) {
            // Each row takes its new size rounded up to whole blocks, and unused slots take 0.
            units[i] =
                i < rows
                    ? static_cast<unsigned>(UPDTFlashBlocks(PatchTable[i].size, gEraseBlockSize))
                    : 0;
        }
        uint64_t sum = 0;
        // The new sizes must fill the flash exactly, or nothing is formatted.
        if (!UnitsFillFlash(units, &sum)) {
            UPDT_LOG_FN("fail to resize");
            return -1;
        }
        // From the format request on, only a rollback to the old layout
        // brings the flash back.
        *pRepartitioned = 1;
        if (UPDTMSysFormat(units, MSYS_PARTITIONS) != 0) {
            UPDT_LOG_FN("fail to resize");
            return -1;
        }
    }
    for (int k = 0; k < rows; k++) {
        const PatchInfo &row = PatchTable[k];
        // After a format every row is written, the unchanged ones from their backups.
        if (!*pRepartitioned && row.fneedupdate == 0) {
            syslog(LOG_ERR, "%s: skip updating [%s]", __func__, row.part);
            continue;
        }
        char szCmd[1024];
        if (UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384",
                              sources[k], k) != 0) {
            UPDT_LOG_FN("the command for [%s] does not fit", row.part);
            return -1;
        }
        syslog(LOG_ERR, "szCmd=[%s]", szCmd);
        if (UPDTExecute(szCmd) != 0) {
            return -1;
        }
        // Progress from 65 for partition 0 up to 100 for partition 7.
        UPDTSetProgress(UPDATE_STAGE_BOOT_MEDIA, 65 + 5 * k);
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, row.part);
    }
    return 0;
}

// Writes each partition back from its backup. When the flash was repartitioned, it first formats
// back to the sizes in layout.
int UPDTMSysRollBack(const FisDirEntry *layout, int count, int repartitioned) {
    const int rows = MsysRows(__func__, layout, count);
    if (rows < 0) {
        return -1;
    }
    char backups[MSYS_PARTITIONS][256];
    for (int k = 0; k < rows; k++) {
        // All backup paths are built before anything is formatted or written.
        if (!BackupPath(backups[k], layout[k])) {
            UPDT_LOG_FN("the path of the backup of [%s] does not fit", UPDTFisName(layout[k]).sz);
            return -1;
        }
    }
    if (repartitioned == 1) {
        // The format reads the sizes of all eight layout entries.
        if (count < MSYS_PARTITIONS) {
            UPDT_LOG_FN("parameter error ");
            return -1;
        }
        if (!EraseBlockKnown(__func__)) {
            return -1;
        }
        // A format empties every partition: each one's backup must be there.
        for (int k = 0; k < rows; k++) {
            if (!SourceThere(__func__, backups[k])) {
                return -1;
            }
        }
        unsigned units[MSYS_PARTITIONS];
        for (int i = 0; i < MSYS_PARTITIONS; i++) {
            // The old sizes rounded up to whole blocks, the same way UPDTMSysDoPatch rounds the
            // new ones.
            units[i] = static_cast<unsigned>(UPDTFlashBlocks(layout[i].size, gEraseBlockSize));
        }
        if (UPDTMSysFormat(units, MSYS_PARTITIONS) != 0) {
            UPDT_LOG_FN("fail to resize");
            return -1;
        }
    }
    // Every row is written back, whatever its fneedupdate.
    for (int k = 0; k < rows; k++) {
        char szCmd[1024];
        if (UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384",
                              backups[k], k) != 0) {
            UPDT_LOG_FN("the command for [%s] does not fit", backups[k]);
            return -1;
        }
        UPDT_LOG_FN("command=[%s]", szCmd);
        if (UPDTExecute(szCmd) != 0) {
            return -1;
        }
        UPDTSetProgress(UPDATE_STAGE_BOOT_MEDIA, 65 + 5 * k);
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__,
               PatchTable[k].part != nullptr ? PatchTable[k].part : "(null)");
    }
    return 0;
}
