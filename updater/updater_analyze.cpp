// Package analysis: the package's version record against the running system
// (and, in a network install, the system on the disk), the size of the
// system partition from its device or the partition table, and the free
// space of the data volumes.
#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater.h"
#include "updater_analyze.h"
#include "updater_codes.h"
#include "updater_exec.h"
#include "updater_version.h"

// Lines of this file carry the same source name as the status-file layer's, so the log shows both
// as one source.
#define UPDT_SOURCE "updater"

namespace {

// Unmounts "/tmpRoot" when the analysis ends, whatever it mounted.
struct RootUnmount {
    // Set from blNetInstall as UPDTAnalyzePatch begins, so the unmount runs on every return of a
    // network-install analysis, early failures included.
    bool blActive;
    ~RootUnmount() {
        if (blActive) {
            UPDTUmount(RootPartitionMountPoint);
        }
    }
};

int AnalyzeAgainstSystem(int blNetInstall, PatchVersionInfo *pPatch) {
    // err stays the patch-version code unless UPDTGetPatchInfo writes another.
    int err = UPDT_ERR_PATCH_VERSION;
    if (UPDTGetPatchInfo(gPatchDir, pPatch, &err) != 0) {
        return err;
    }
    // A partition size that cannot be learned also returns 0 here, so it too is reported as no
    // space, with the partition advice.
    if (UPDTCheckSysPartitionSize(pPatch->extractsize) == 0) {
        UPDTSetExtraMsg(SysPartitionAdvice);
        return UPDT_ERR_NO_SPACE;
    }
    SysVersionInfo sys = {};
    if (UPDTGetSysInfo("/", &sys, &err) != 0) {
        return err;
    }
    if (UPDTCheckVersion(&sys, pPatch, blNetInstall, 0, &err) != 0) {
        return err;
    }
    // At most 128 characters are compared, ignoring case; any difference means the package is for
    // another model.
    if (strncasecmp(sys.unique, pPatch->unique, 128) != 0) {
        UPDT_LOG("Org Unique = [%s], New Unique=[%s]", sys.unique, pPatch->unique);
        return UPDT_ERR_OTHER_MODEL;
    }
    // Only an installer system gets this far with so old a build.
    if (sys.build <= UPDTVolumeTestLastBuild && CheckPackageSize(pPatch) != 0) {
        return UPDT_ERR_NO_SPACE;
    }
    return UPDT_OK;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// A number field of the partition line; a field that begins with white
// space other than a blank (a line end) holds no number.
uint64_t FieldUnsigned(const char *szField, int base) {
    return isspace(static_cast<unsigned char>(*szField)) ? 0 : strtoull(szField, nullptr, base);
}

int64_t FieldSigned(const char *szField) {
    return isspace(static_cast<unsigned char>(*szField)) ? 0 : strtoll(szField, nullptr, 10);
}

// Size of the RAID system partition in KB; false when it cannot be learned.
bool RaidPartitionKB(uint64_t *pKB) {
    int fd = open(SysPartitionRaidDevice, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        UPDT_LOG("Failed to open [%s]", SysPartitionRaidDevice);
        return false;
    }
    uint64_t bytes = 0;
    // BLKGETSIZE64 yields bytes: 2147483648 bytes become 2097152 KB. On failure *pKB is 0, but
    // false tells the caller not to use it.
    bool ok = ioctl(fd, BLKGETSIZE64, &bytes) == 0;
    if (!ok) {
        UPDT_LOG("Failed to ioctl get size [BLKGETSIZE64]");
    }
    close(fd);
    *pKB = bytes / 1024;
    return ok;
}

// Size of the first partition of the disk in KB.
bool DiskPartitionKB(uint64_t *pKB) {
    uint64_t start = 0;
    uint64_t type = 0;
    int64_t sectors = RCPartitionConfigs(1, SysPartitionDisk, &start, &type);
    if (sectors == -1) {
        UPDT_LOG("RCPartitionConfigs(/dev/sda1) failed");
        return false;
    }
    uint64_t count = static_cast<uint64_t>(sectors);
    *pKB = UPDTIsSysPartitionResizable(count) ? UPDTResizableSysPartitionKB : count / 2;
    return true;
}

}  // namespace

int UPDTAnalyzePatch(int blNetInstall, PatchVersionInfo *pPatch) {
    RootUnmount unmount{blNetInstall != 0};
    if (pPatch == nullptr) {
        UPDT_LOG("bad parameters");
        return UPDT_ERR_PATCH_VERSION;
    }
    *pPatch = {};
    int rc = AnalyzeAgainstSystem(blNetInstall, pPatch);
    // Only a network install goes on to compare against the system on the disk.
    if (rc != UPDT_OK || !blNetInstall) {
        return rc;
    }
    return UPDTCheckAgainstDisk(blNetInstall, pPatch, gPatchDir);
}

int UPDTCheckAgainstDisk(int blNetInstall, const PatchVersionInfo *pPatch, const char *szPatchDir) {
    char szDevPath[32] = {};
    KESTDiskSysDevicePathGet(szDevPath, sizeof(szDevPath));
    // Nothing here unmounts the partition; within UPDTAnalyzePatch the RootUnmount guard does.
    if (UPDTMountRootPartition(szDevPath) != 0) {
        UPDT_LOG("fail to mount root partition at %s", RootPartitionMountPoint);
        return UPDT_ERR_MOUNT_ROOT;
    }
    // A disk whose system cannot be read is no obstacle.
    SysVersionInfo disk = {};
    int err = 0;
    if (UPDTGetSysInfo(RootPartitionMountPoint, &disk, &err) != 0) {
        return UPDT_OK;
    }
    PatchVersionInfo read = {};
    // With no record given, the package is read again from szPatchDir.
    if (pPatch == nullptr) {
        err = UPDT_ERR_PATCH_VERSION;
        if (UPDTGetPatchInfo(szPatchDir, &read, &err) != 0) {
            return err;
        }
        pPatch = &read;
    }
    err = UPDT_ERR_BUILD_NOT_NEWER;
    // The 1 marks this as the check against the disk, where the running-system check passes 0; a
    // failure that sets no code reports a build that is not newer.
    if (UPDTCheckVersion(&disk, pPatch, blNetInstall, 1, &err) != 0) {
        return err;
    }
    return UPDT_OK;
}

int UPDTInternalVolumeSpace(const char *szSource, const char *szStep, int64_t needKB) {
    StrListOwner paths(1024);
    if (paths.list == nullptr) {
        return UPDT_VOLUME_SPACE_UNKNOWN;
    }
    FSPathFilter filter = {"/volume", FS_PATH_FILTER_RW};
    if (KESTFSPathEnum(&filter, &paths.list) != 0) {
        UPDT_LOG_AS(szSource, "Failed to enumerate file system path, errno=%d \n", VLIBCErrGet());
        return UPDT_VOLUME_SPACE_UNKNOWN;
    }
    int count = paths.list->nItem;
    int external = 0;
    // Each path that does not parse as an internal volume is counted as external. The first
    // internal volume with more free KB than needKB settles the answer.
    for (int i = 0; i < count; i++) {
        const char *szPath = VLIBCListGet(paths.list, i);
        VolumePathInfo info = {};
        if (KESTVolumePathParse(szPath, &info) != 1 || info.type != VOLUME_TYPE_INTERNAL) {
            external++;
            continue;
        }
        if (KESTFSGetFSAvailSize(szPath) / 1024 > static_cast<uint64_t>(needKB)) {
            UPDT_LOG_AS(szSource, "[%s] Find [%d] internal volume, external volume count= [%d]",
                        szStep, count, external);
            return UPDT_VOLUME_SPACE_ENOUGH;
        }
    }
    // No internal volume at all, including an empty list (0 == 0), counts as enough space.
    if (external == count) {
        return UPDT_VOLUME_SPACE_ENOUGH;
    }
    UPDT_LOG_AS(szSource, "[%s] Find [%d] internal volume, external volume count= [%d]", szStep,
                count, external);
    return UPDT_VOLUME_SPACE_SHORT;
}

int CheckPackageSize(const PatchVersionInfo *pPatch) {
    constexpr const char kStep[] = "CheckPackageSize";
    // Sizes come from the package: the product wraps as 64-bit numbers do.
    int64_t need = static_cast<int64_t>(static_cast<uint64_t>(UPDTVolumeSpaceFactor) *
                                        static_cast<uint64_t>(pPatch->packageextractsize));
    int space = UPDTInternalVolumeSpace(UPDT_SOURCE, kStep, need);
    if (space == UPDT_VOLUME_SPACE_SHORT) {
        char szAdvice[256];
        // The advice is in MB: with need 5000 KB, the integer division gives 4, and 1 is added to
        // make 5.
        snprintf(szAdvice, sizeof(szAdvice), VolumeCapacityAdviceFormat,
                 static_cast<double>(need / 1024) + 1);
        UPDTSetExtraMsg(szAdvice);
    }
    // Both a short and an unknown answer fail the check.
    int rc = space == UPDT_VOLUME_SPACE_ENOUGH ? 0 : -1;
    UPDT_LOG("%s, err=%d", kStep, rc);
    return rc;
}

int UPDTCheckSysPartitionSize(int64_t need) {
    uint64_t sizeKB = 0;
    // A RAID system reads its array device; any other system reads the first partition of the
    // disk.
    if (KESTConfSupportRaid() ? !RaidPartitionKB(&sizeKB) : !DiskPartitionKB(&sizeKB)) {
        return 0;
    }
    // need comes from the package: the sum wraps as 64-bit numbers do.
    uint64_t wanted = static_cast<uint64_t>(need) + static_cast<uint64_t>(UPDTExtractMarginKB);
    if (sizeKB < wanted) {
        UPDT_LOG("System Partition is not sufficient. (%lu < %lld)",
                 static_cast<unsigned long>(sizeKB), static_cast<long long>(wanted));
        return 0;
    }
    return 1;
}

int UPDTIsSysPartitionResizable(uint64_t sectors) {
    uint64_t start = 0;
    uint64_t type = 0;
    if (RCPartitionConfigs(3, SysPartitionDisk, &start, &type) == -1) {
        UPDT_LOG("RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    // A third partition that cannot be read, or that starts at or before the fixed limit, means
    // not resizable.
    if (start <= UPDTResizableThirdPartitionStart) {
        UPDT_LOG("System Partition is not resizeable. (%llu)",
                 static_cast<unsigned long long>(start));
        return 0;
    }
    // The first partition must match one of the listed sector counts exactly.
    for (uint64_t resizable : UPDTResizableFirstPartitionSectors) {
        if (sectors == resizable) {
            return 1;
        }
    }
    return 0;
}

int RCPartitionLineParse(const char *szLine, uint64_t *pStart, uint64_t *pType, int64_t *pSectors) {
    if (szLine == nullptr || pStart == nullptr || pType == nullptr || pSectors == nullptr) {
        return -1;
    }
    const char *p = szLine;
    // A line such as "/dev/sda1   2048   4982527   4980480  83 Linux" gives start 2048, sectors
    // 4980480 and type 0x83 (131). The end field is skipped over and never kept.
    while (*p != '\0' && !IsBlank(*p)) {
        p++;  // the device
    }
    // Start, end, sectors and type, each after a run of blanks.
    const char *fields[4];
    for (const char *&field : fields) {
        // Every field needs at least one blank before it, so a line cut short or without spaces
        // between fields returns -1.
        if (!IsBlank(*p)) {
            return -1;
        }
        while (IsBlank(*p)) {
            p++;
        }
        if (*p == '\0') {
            return -1;
        }
        field = p;
        while (*p != '\0' && !IsBlank(*p)) {
            p++;
        }
    }
    // The name of the type follows.
    if (!IsBlank(*p)) {
        return -1;
    }
    *pStart = FieldUnsigned(fields[0], 10);
    *pSectors = FieldSigned(fields[2]);
    *pType = FieldUnsigned(fields[3], 16);
    return 0;
}

int64_t RCPartitionConfigs(int partition, const char *disk, uint64_t *pStart, uint64_t *pType) {
    if (partition <= 0 || disk == nullptr || pStart == nullptr || pType == nullptr) {
        return -1;
    }
    // "sda" and "/dev/sda" both end up asking about "/dev/sda".
    if (strncmp(disk, "/dev/", 5) == 0) {
        disk += 5;
    }
    char szOption[64];
    char szDevice[64];
    snprintf(szOption, sizeof(szOption), "-N%d", partition);
    // A cut device name would ask about another disk.
    int n = snprintf(szDevice, sizeof(szDevice), "/dev/%s", disk);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(szDevice)) {
        return -1;
    }
    FILE *fp = VLIBCProcPopen(PartitionTableTool, "r", "-l", "-uS", szOption, szDevice, nullptr);
    if (fp == nullptr) {
        return -1;
    }
    char szLine[PartitionLineSize] = {};
    uint64_t start = 0;
    uint64_t type = 0;
    int64_t sectors = -1;
    // Only the first line of the tool's output is read. The results are written to *pStart and
    // *pType only when that line parses, and the sector count is returned.
    bool ok = VLIBCProcFgets(szLine, sizeof(szLine), fp) != nullptr &&
              RCPartitionLineParse(szLine, &start, &type, &sectors) == 0;
    VLIBCProcPclose(fp);
    if (!ok) {
        return -1;
    }
    *pStart = start;
    *pType = type;
    return sectors;
}
