// Package analysis: whether the package in the patch directory may be
// applied to this appliance, with the size tests of the system partition
// and of the data volumes. Sizes are in KB; partitions count 512-byte
// sectors.
#pragma once

#include <cstdint>

#include "updater_version.h"

// The system partition must hold the extracted root archive plus this.
inline constexpr int64_t UPDTExtractMarginKB = 10240;
// What a first partition that can be resized will hold.
inline constexpr uint64_t UPDTResizableSysPartitionKB = 361431;
// The third partition of a resizable disk starts after this sector.
inline constexpr uint64_t UPDTResizableThirdPartitionStart = 1333331;
// Sector counts of first partitions that can be resized (exact matches).
inline constexpr uint64_t UPDTResizableFirstPartitionSectors[] = {530082, 273042};
// Installer systems up to this build also test the free space of the volumes.
inline constexpr int UPDTVolumeTestLastBuild = 7277;
// Free space must exceed this many times the add-on packages.
inline constexpr int UPDTVolumeSpaceFactor = 2;

inline constexpr char SysPartitionRaidDevice[] = "/dev/md0";
inline constexpr char SysPartitionDisk[] = "/dev/sda";
inline constexpr char PartitionTableTool[] = "/sbin/sfdisk";
// The first line the tool prints for one partition is read into this.
inline constexpr int PartitionLineSize = 256;

// Advice in "extramsg".
inline constexpr char SysPartitionAdvice[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and "
    "restore to factory default.";
inline constexpr char VolumeCapacityAdviceFormat[] =
    "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
    "available.";

// 0 when the package may be applied, else the exit code. Zeroes the record
// and fills it from gPatchDir. In a network install it also checks the
// system on the disk, and unmounts "/tmpRoot" on every way out.
int UPDTAnalyzePatch(int blNetInstall, PatchVersionInfo *pPatch);
// The system installed on the disk, mounted at "/tmpRoot", against the
// package (equal builds allowed): 0, also when the disk's system cannot be
// read; 5 when the partition cannot be mounted; else the check's code.
// pPatch NULL: the package's record is read from szPatchDir, once the disk's
// system has been read. "/tmpRoot" is left mounted for the caller to unmount.
int UPDTCheckAgainstDisk(int blNetInstall, const PatchVersionInfo *pPatch, const char *szPatchDir);
// The volume test of an old installer system: 0 passes, -1 fails (with the
// capacity advice when internal volumes lack the space).
int CheckPackageSize(const PatchVersionInfo *pPatch);
// 1 when the system partition holds need KB plus the margin; 0 when not or
// when its size cannot be learned.
int UPDTCheckSysPartitionSize(int64_t need);
// 1 when a first partition of that many sectors can be resized.
int UPDTIsSysPartitionResizable(uint64_t sectors);
// The partition's sector count from the partition-table tool, with its start
// sector and type; -1 on any failure (pointers untouched). The disk may be
// named with or without "/dev/".
int64_t RCPartitionConfigs(int partition, const char *disk, uint64_t *pStart, uint64_t *pType);
// The fields of one partition line of the tool: device, start, end, sectors,
// type (hex), then a blank and the type's name. 0, or -1 when a field is
// missing or the line ends within the first five or right after them.
int RCPartitionLineParse(const char *szLine, uint64_t *pStart, uint64_t *pType, int64_t *pSectors);

// Free space of the internal volumes for twice the add-on packages, as the
// analysis and the pre-check measure it.
enum : int {
    UPDT_VOLUME_SPACE_UNKNOWN = -1,  // the mount points cannot be listed
    UPDT_VOLUME_SPACE_ENOUGH = 0,    // an internal volume has it, or none is mounted
    UPDT_VOLUME_SPACE_SHORT = 1,     // internal volumes are mounted, none has it
};
// Walks the read-write mount points under "/volume"; its lines carry the
// caller's source and step name.
int UPDTInternalVolumeSpace(const char *szSource, const char *szStep, int64_t needKB);
