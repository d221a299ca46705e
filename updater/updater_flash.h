// Boot images kept in raw flash partitions (MTD devices) instead of a boot
// file system: the partitions of a RedBoot directory and their devices, the
// planning of PatchTable against them, raw backups, chunked copy and
// compare; and the msys flash on "/dev/mtd0", whose partitions are resized,
// re-partitioned, written and rolled back. Nothing in the updater calls
// these yet. They read and fill PatchTable directly and work in the current
// directory, the patch directory.
#pragma once

#include <sys/ioctl.h>
#include <cstddef>
#include <cstdint>

#include "updater_boot.h"

// One entry of a RedBoot FIS directory as it lies in flash (host byte
// order). The name is NUL-terminated only when it is shorter than its field.
inline constexpr int FIS_NAME_SIZE = 16;
struct FisDirEntry {
    char name[FIS_NAME_SIZE];
    uint32_t flash_base;   // offset of the partition in the flash
    uint32_t mem_base;     // not used
    uint32_t size;         // partition size
    uint32_t entry_point;  // not used
    uint32_t data_length;  // bytes of data in the partition
    unsigned char rest[220];
};
static_assert(sizeof(FisDirEntry) == 256);

// An entry's name as a string: the bytes of its field up to the first NUL.
struct FisName {
    char sz[FIS_NAME_SIZE + 1];
};
FisName UPDTFisName(const FisDirEntry &entry);

// Erase blocks that bytes of data take (a block begun counts whole).
uint64_t UPDTFlashBlocks(uint64_t bytes, uint64_t eraseBlock);

// The rows of PatchTable in use: PatchTableCount within the table's size.
int UPDTFlashRowCount(void);

// Which device node holds a partition.
struct MtdDeviceRow {
    const char *part;
    const char *device;
};
// Ended by a row without a name; nothing in the updater fills it, so as
// shipped every lookup fails. Lookups never go past its last row.
inline constexpr int MTD_DEVICE_MAP_ROWS = 16;
extern MtdDeviceRow MtdDeviceMap[MTD_DEVICE_MAP_ROWS + 1];

// Erase-block size of the flash being planned (0 until a planner ran).
extern uint32_t gEraseBlockSize;
// Bytes copied and compared so far (never reset), and the total that the
// progress value of a copy or compare is taken of; nothing sets the total,
// and while it is 0 no progress is written.
extern uint64_t gFlashBytesDone;
extern uint64_t gFlashBytesTotal;

// The raw partition backups inside the patch directory: "%s/%s/mtd_%s".
inline constexpr const char FlashBackupDir[] = "b@ckup";
// Entries that give the flash's extent, and the boot loader image that is
// compared with its partition before it is planned for writing.
inline constexpr const char FisDirectoryName[] = "FIS Directory";
inline constexpr const char RedBootName[] = "RedBoot";
inline constexpr const char RedBootMsysFile[] = "RedBoot.msys";
// The boot loader image filled up with 0xff to its partition's length.
inline constexpr const char FlashCompareFile[] = "/tmp/imgbuff.tmp";
inline constexpr const char CksumProgram[] = "/usr/bin/cksum";
// The words of the checksum program go into buffers of this size.
inline constexpr int UPDT_CKSUM_WORD_SIZE = 16;

// The device of the first MtdDeviceMap row named so (ignoring case), or NULL.
const char *SzUPDTGetDeviceByName(const char *name);
// The index of the first entry named so (ignoring case), or -1.
int GetIdxByName(const char *name, const FisDirEntry *entries, int count);
// The first two words that "/usr/bin/cksum path" prints (CRC, byte count)
// into 16-byte buffers: 0, or -1 when the command cannot be started. A word
// that cannot be read, or does not fit, leaves its buffer as it was.
int UPDTGetCksum(const char *path, char *szCrc, char *szSize);
// Plans every row of PatchTable against the RedBoot directory: 0 or -1.
int UPDTInitPatchInfo(const FisDirEntry *entries, int count);
// Raw copies of every listed partition in a fresh backup directory: 0 or -1.
int UPDTBackupOldPartition(const FisDirEntry *entries, int count);
// Copies src onto the existing file or device dst (neither created nor
// truncated), or compares a with b, in chunks: 0, or -1 (also when other
// than expected bytes were read).
int UPDTCopyFile(const char *src, const char *dst, long expected, size_t chunk);
int UPDTVerifyFile(const char *a, const char *b, long expected, size_t chunk);

// The msys flash: 967 units of 16384 bytes in exactly eight partitions;
// partition k is "/dev/mtd" followed by k; "/dev/mtd0" takes the driver's
// format, partition and layout requests.
inline constexpr int MSYS_PARTITIONS = 8;
inline constexpr unsigned MSYS_FLASH_UNITS = 967;
inline constexpr uint32_t MSYS_ERASE_BLOCK = 16384;
inline constexpr const char MsysFlashDevice[] = "/dev/mtd0";

// One partition as the layout request gives it, partition 0 first.
struct MsysPartitionLayout {
    int32_t size;
    int32_t data_length;
};
static_assert(sizeof(MsysPartitionLayout[MSYS_PARTITIONS]) == 64);

// Requests of the msys flash driver, type 'M'. The format request takes
// the unit count itself as its argument, not a pointer; the partition
// request eight u32 unit counts; the layout request fills the 64 bytes of
// eight MsysPartitionLayout (its number says 8).
inline constexpr unsigned long MSYS_REQ_FORMAT = 0x40044d18;
inline constexpr unsigned long MSYS_REQ_PARTITION = 0x40084d19;
inline constexpr unsigned long MSYS_REQ_LAYOUT = 0x80084d1a;
static_assert(MSYS_REQ_FORMAT == _IOW('M', 24, uint32_t));
static_assert(MSYS_REQ_PARTITION == _IOW('M', 25, uint64_t));
static_assert(MSYS_REQ_LAYOUT == _IOR('M', 26, uint64_t));

// Partitions that never give up, receive or move erase blocks.
inline constexpr const char ReservedPartitions[][FIS_NAME_SIZE] = {"vendor", "RedBoot Config",
                                                                   "FIS Directory"};

// 1 for a reserved partition name (ignoring case), else 0.
int UPDTIsReservedPartition(const char *part);
// Moves erase blocks to the rows with a negative balance from the rows with
// the most to spare, then shifts and marks the rows that move: 0, or -1.
int ErrUPDTAdjustPartitionSize(PatchInfo *rows, int count);
// The flash's eight partitions, named after the first eight rows of
// PatchTable: 8, or -1.
int UPDTMSysGetPartitionInfo(FisDirEntry *out);
// Plans PatchTable against the layout: 0 or -1.
int UPDTMSysInitPatchInfo(const FisDirEntry *layout, int count);
// Formats the flash and partitions it into the eight unit counts, which
// must add up to the flash's 967: 0 or -1.
int UPDTMSysFormat(const unsigned *units, int count);
// Re-partitions when a row does not fit and writes the images (from the
// patch directory, else from the backup of the layout's partition):
// *pRepartitioned is 1 once the flash was re-partitioned. 0 or -1.
int UPDTMSysDoPatch(const FisDirEntry *layout, int count, int *pRepartitioned);
// Restores every partition from its backup, partitioning the flash back to
// the layout first when repartitioned is 1: 0 or -1.
int UPDTMSysRollBack(const FisDirEntry *layout, int count, int repartitioned);
