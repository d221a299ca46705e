// Small questions about the running appliance: the system files of an update
// package, the device of the system partition, the hardware version and the
// geometry of an MTD flash device. None of them writes the error record.
#pragma once

#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>

// Package members that are not system files, each NUL-padded in its slot;
// compared byte for byte.
inline constexpr int KEST_SYSTEM_PATCH_NAME_SLOT = 64;
inline constexpr char KESTSystemPatchExcludedNames[][KEST_SYSTEM_PATCH_NAME_SLOT] = {
    "hda1.tgz",      "indexdb.txz",  "kesthdpack_img.txz",
    "checksum.kest", "Norvalis.sig", "RedBoot.msys",
};

// The appliance kernel's hardware version; its first line names the model.
inline constexpr const char KestHwVersionFile[] = "/proc/sys/kernel/kest_hw_version";

// The record that the Linux request MEMGETINFO fills (mtd/mtd-abi.h).
static_assert(sizeof(struct mtd_info_user) == 32);
static_assert(MEMGETINFO == 0x80204d01);

// The regular files of the directory, in listing order, without the excluded
// names, one NUL-terminated name per 64-byte slot (whole slots of cbPathInfo
// bytes only). 0 with *pCount names; -1 for a NULL argument or a size of 0;
// -5 when the directory cannot be opened; -7 when a name finds no free slot
// or does not fit one (the names stored so far stay, *pCount tells them).
int KESTSystemPatchFileGet(const char *szDirectory,
                           char rgszPathInfo[][KEST_SYSTEM_PATCH_NAME_SLOT], int cbPathInfo,
                           int *pCount);
// "/dev/md0" on RAID systems, else "/dev/sda1", cut to the buffer: 0, or -1
// for a NULL buffer or a size of 0.
int KESTDiskSysDevicePathGet(char *szDevPath, int cbDevPath);
// The first line of the hardware version, ended at its first "-j" if it has
// one (else with its line end): 0, or -1.
int KESTHwVersionGet(char *szBuf, int cbBuf);
// MEMGETINFO on the device into the caller's record of cbInfo bytes (at
// least 32; all of them cleared first): 0, or -1.
int KESTMTDGetDeviceInfo(const char *szDevice, struct mtd_info_user *pInfo, unsigned cbInfo);

// The one place where the library issues a request to an MTD device. The
// test programs link their own in its place; the shipped program issues the
// request itself.
int KESTMTDIoctl(int fd, unsigned long request, void *pArg);
