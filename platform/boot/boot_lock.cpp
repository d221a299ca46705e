// The boot-partition lock and the mounts of the boot partitions.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/system/fs_mount_table.h"
#include "platform_boot.h"
#include "platform_proc.h"

namespace {
constexpr const char kSrc[] = "boot/boot_lock";

// Whether this process holds the lock through one of its mounts: only then
// does an unmount (or a failed mount) release it, so that a mount that went
// ahead without the lock never raises the semaphore above 1 nor lowers an
// install count it never raised.
bool gBootLockHeld = false;

// How long a taker waits for the lock. Its holders keep it for seconds; a
// lock that stays taken (a process of a user's holding it, or its value set
// to 0: the set is open to every process) must not hold an update for good.
constexpr time_t kBootLockWaitSeconds = 600;

// semop on semaphore 0 with SEM_UNDO, a take waiting kBootLockWaitSeconds
// at most; a signal does not end the wait.
bool SemAdd(int semId, short delta) {
    struct sembuf op = {0, delta, SEM_UNDO};
    const time_t end = time(nullptr) + kBootLockWaitSeconds;
    for (;;) {
        const time_t left = end - time(nullptr);
        const struct timespec wait = {left > 0 ? left : 0, 0};
        if (semtimedop(semId, &op, 1, delta < 0 ? &wait : nullptr) == 0) {
            return true;
        }
        if (errno == EAGAIN) {
            syslog(LOG_ERR, "%s(%d): the boot partition's lock was not free for %ld s", kSrc,
                   __LINE__, static_cast<long>(kBootLockWaitSeconds));
        }
        if (errno != EINTR) {
            syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
            return false;
        }
    }
}

// The set at the key was made by another user than root: a user's, whose
// value is the user's to keep at 0. It goes, and root makes its own.
bool MadeByAnotherUser(int semId) {
    struct semid_ds ds = {};
    if (semctl(semId, 0, IPC_STAT, &ds) != 0) {
        return false;
    }
    if (ds.sem_perm.cuid == 0 && ds.sem_perm.uid == 0) {
        return false;
    }
    syslog(LOG_ERR, "%s(%d): the boot partition's lock was made by uid %u: it is made afresh", kSrc,
           __LINE__, static_cast<unsigned>(ds.sem_perm.cuid));
    return semctl(semId, 0, IPC_RMID) == 0;
}

// One byte to the install count: true when written.
bool WriteInstallCount(char c, const char *szFailure) {
    int fd = open(KestInstallFlagFile, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", kSrc, __LINE__, KestInstallFlagFile);
        return false;
    }
    bool ok = VLIBCProcWrite(fd, &c, 1) == 1;
    if (!ok) {
        syslog(LOG_ERR, "%s(%d): failed to %s refcnt on %s", kSrc, __LINE__, szFailure,
               KestInstallFlagFile);
    }
    close(fd);
    return ok;
}

// The source of what is mounted on top at mnt (the last entry of the mount
// table there), or "" when nothing is or the table cannot be read.
std::string TopMountSource(const char *mnt) {
    std::string source;
    FSMountTable table;
    while (struct mntent *e = table.IsOpen() ? table.Next() : nullptr) {
        if (strcmp(e->mnt_dir, mnt) == 0) {
            source = e->mnt_fsname;
        }
    }
    return source;
}

// The source names a boot partition, by its name or by its device.
bool IsBootDevice(const std::string &source) {
    struct stat src;
    bool isBlock = stat(source.c_str(), &src) == 0 && S_ISBLK(src.st_mode);
    for (const char *boot : {KestBootPartition1, KestBootPartition2}) {
        struct stat st;
        if (source == boot ||
            (isBlock && stat(boot, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == src.st_rdev)) {
            return true;
        }
    }
    return false;
}

// A boot partition still mounted at the mount point is what a run that was
// cut off left there: under the lock nobody else holds it. Unmounted, also
// when several are stacked there: 0, or -1 (logged) when one stays. Without
// the lock another holder may be working in it: it stays (0).
int UnmountLeftBehind(const char *mnt, bool held) {
    constexpr int kMostStacked = 16;
    std::string source;
    if (!held) {
        if (IsBootDevice(source = TopMountSource(mnt))) {
            syslog(LOG_ERR, "%s(%d): %s left mounted at %s stays without the lock", kSrc, __LINE__,
                   source.c_str(), mnt);
        }
        return 0;
    }
    for (int n = 0; IsBootDevice(source = TopMountSource(mnt)); n++) {
        int err = EBUSY;  // still there after as many unmounts as make sense
        if (n < kMostStacked) {
            if (umount2(mnt, 0) == 0 || (errno == EBUSY && umount2(mnt, MNT_DETACH) == 0)) {
                syslog(LOG_ERR, "%s(%d): unmounted %s left mounted at %s", kSrc, __LINE__,
                       source.c_str(), mnt);
                continue;
            }
            err = errno;
        }
        syslog(LOG_ERR, "%s(%d): failed to unmount %s left at %s (errno:%d)", kSrc, __LINE__,
               source.c_str(), mnt, err);
        return -1;
    }
    return 0;
}

int MountLocked(const char *dev, const char *mnt) {
    bool held = KESTBootLock() == 1;
    if ((strcmp(mnt, KestBootMountPoint) != 0 || UnmountLeftBehind(mnt, held) == 0) &&
        BootDeviceMount(dev, mnt) == 0) {
        gBootLockHeld = held;
        return 0;
    }
    if (held) {
        KESTBootUnlock();
    }
    return -1;
}

void UnmountLocked(const char *mnt) {
    umount(mnt);
    if (gBootLockHeld) {
        gBootLockHeld = false;
        KESTBootUnlock();
    }
}
}  // namespace

int KESTBootPartitionsExist(void) {
    return 1;
}

int KESTBootSemGet(int *pSemId) {
    if (pSemId == nullptr) {
        return 0;
    }
    // Made afresh once where a user's stood.
    for (int attempt = 0; attempt < 2; attempt++) {
        int id = semget(KEST_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
        if (id >= 0) {
            if (semctl(id, 0, SETVAL, 1) != 0) {
                return 0;
            }
        } else if (errno == EEXIST) {
            id = semget(KEST_BOOT_SEM_KEY, 1, 0666);
            if (id < 0) {
                return 0;
            }
            if (attempt == 0 && MadeByAnotherUser(id)) {
                continue;
            }
        } else {
            return 0;
        }
        *pSemId = id;
        return 1;
    }
    return 0;
}

int BootSemPost(void) {
    int semId;
    if (!KESTBootSemGet(&semId)) {
        syslog(LOG_ERR, "KESTBootSemGet fail\n");
        return 0;
    }
    return SemAdd(semId, 1) ? 1 : 0;
}

int KESTBootLock(void) {
    int semId;
    if (!KESTBootSemGet(&semId)) {
        syslog(LOG_ERR, "KESTBootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (!SemAdd(semId, -1)) {
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (KESTBootPartitionsExist() && !WriteInstallCount('1', "inc")) {
        BootSemPost();
        return 0;
    }
    return 1;
}

int KESTBootUnlock(void) {
    int result = 1;
    if (KESTBootPartitionsExist() && !WriteInstallCount('0', "dec")) {
        result = 0;
    }
    if (!BootSemPost()) {
        syslog(LOG_ERR, "Signal fail");
    }
    return result;
}

int BootDeviceMount(const char *dev, const char *mnt) {
    if (dev == nullptr || mnt == nullptr) {
        return -1;
    }
    if (VLIBCExec("/bin/mkdir", "-p", mnt, nullptr, nullptr) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", kSrc, __LINE__);
        return -1;
    }
    // mkdir -p accepts a link to a directory, and mount would follow it; a
    // directory of another user could be swapped for one.
    struct stat st;
    if (lstat(mnt, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        syslog(LOG_ERR, "%s(%d): %s is not a directory of its own, not mounted there", kSrc,
               __LINE__, mnt);
        return -1;
    }
    if (mount(dev, mnt, "ext2", MS_SILENT, nullptr) == 0) {
        return 0;
    }
    if (errno == EBUSY) {
        return -1;
    }
    if (mount(dev, mnt, "vfat", MS_SILENT, nullptr) == 0) {
        return 0;
    }
    if (errno != EBUSY) {
        syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", kSrc, __LINE__, dev,
               mnt, errno);
    }
    return -1;
}

int BootPartMountSet(const char *dev, int mode) {
    char szDev[4096];
    int n = snprintf(szDev, sizeof(szDev), "%s", dev != nullptr ? dev : KestBootPartition2);
    if (mode != KEST_BOOT_MOUNT) {
        UnmountLocked(KestBootMountPoint);
        return 0;
    }
    // A cut name would be another device.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(szDev)) {
        return -1;
    }
    return MountLocked(szDev, KestBootMountPoint);
}

int KESTBootMountPart1(void) {
    return BootPartMountSet(KestBootPartition1, KEST_BOOT_MOUNT);
}

int KESTBootUmountPart1(void) {
    return BootPartMountSet(KestBootPartition1, 0);
}

int KESTBootMountPart2(void) {
    return BootPartMountSet(KestBootPartition2, KEST_BOOT_MOUNT);
}

int KESTBootUmountPart2(void) {
    return BootPartMountSet(KestBootPartition2, 0);
}

int KESTBootEfiMountSet(int mode) {
    if (mode != KEST_BOOT_MOUNT) {
        UnmountLocked(KestBootEfiMountPoint);
        return 0;
    }
    return MountLocked(KestBootPartition1, KestBootEfiMountPoint);
}
