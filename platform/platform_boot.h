// The boot-partition lock (a System V semaphore shared by the appliance's
// programs, plus the install count kept by its kernel) and the mounts of the
// boot partitions that take and release it.
#pragma once

#include <sys/types.h>

inline constexpr key_t KEST_BOOT_SEM_KEY = 0x9335808;
// Writing "1" raises the kernel's install count by one, "0" lowers it.
inline constexpr const char KestInstallFlagFile[] = "/proc/sys/kernel/kest_install_flag";
inline constexpr const char KestBootPartition1[] = "/dev/kestboot1";  // factory, EFI loader
inline constexpr const char KestBootPartition2[] = "/dev/kestboot2";  // kernel and ramdisk
inline constexpr const char KestBootMountPoint[] = "/tmp/bootmnt";
inline constexpr const char KestBootEfiMountPoint[] = "/boot/efi";

// Mode of BootPartMountSet and KESTBootEfiMountSet; any other value unmounts.
inline constexpr int KEST_BOOT_MOUNT = 1;

int KESTBootPartitionsExist(void);
// 1 with the semaphore's identifier in *pSemId (created free when new), else 0.
int KESTBootSemGet(int *pSemId);
int BootSemPost(void);
// Waits for the semaphore without a time limit, then raises the install
// count: 1 when the lock is taken, 0 when not (nothing then held).
int KESTBootLock(void);
// Lowers the install count, then releases the semaphore: 0 when the count
// was not lowered.
int KESTBootUnlock(void);
// Creates the mount point and mounts the device as ext2, else as vfat: 0 or -1.
int BootDeviceMount(const char *dev, const char *mnt);
// Mode 1: lock and mount the device (NULL: "/dev/kestboot2") at
// "/tmp/bootmnt", 0 or -1; else unmount and unlock, 0. A lock that a mount
// did not get is never released.
int BootPartMountSet(const char *dev, int mode);
int KESTBootMountPart1(void);
int KESTBootUmountPart1(void);
int KESTBootMountPart2(void);
int KESTBootUmountPart2(void);
// The same for "/dev/kestboot1" at "/boot/efi".
int KESTBootEfiMountSet(int mode);
