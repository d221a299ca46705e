// The boot-partition lock and the boot-partition mounts, in the sandbox's
// own IPC namespace with loop devices as the boot partitions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "platform.h"
#include "test_support.h"

namespace {

// semget without IPC_CREAT only looks the semaphore up, so probing never creates it. The sandbox's
// own IPC namespace means every run starts with none.
int SemId() {
    return semget(KEST_BOOT_SEM_KEY, 0, 0);
}

// The semaphore's value, -1 when there is no semaphore.
int SemValue() {
    int id = SemId();
    // GETVAL reads semaphore 0; in the outputs below 1 means free and 0 held.
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

std::string FileText(const char *path) {
    std::ifstream in(path);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return in ? s : "<none>";
}

bool IsMounted(const std::string &mnt) {
    // A mount point is the second field of a /proc/mounts line, hence the spaces on both sides.
    return FileText("/proc/mounts").find(" " + mnt + " ") != std::string::npos;
}

// The bytes written to the install count since the last call, when the
// count is a FIFO that this reader holds open.
class CountReader {
  public:
    // Opening the FIFO's read end with O_NONBLOCK succeeds with no writer yet. Holding it open
    // lets the code under test open the FIFO for writing during the run.
    CountReader() : fd_(open(KestInstallFlagFile, O_RDONLY | O_NONBLOCK)) {}
    ~CountReader() { close(fd_); }
    std::string Take() {
        std::string s;
        char buf[64];
        ssize_t n;
        // Stops at 0 (no writer has the FIFO open) or -1 (open but nothing left), so each call
        // returns only what was written since the previous one.
        while ((n = read(fd_, buf, sizeof(buf))) > 0) {
            s.append(buf, static_cast<size_t>(n));
        }
        return s;
    }

  private:
    int fd_;
};

// Messages with the source line of the lock's own messages blanked.
std::vector<std::string> Messages(const SandboxResult &r) {
    std::vector<std::string> m;
    for (const auto &rec : r.syslog) {
        // Every record of the lock must be logged at LOG_USER | LOG_ERR.
        EXPECT_EQ(rec.priority, LOG_USER | LOG_ERR) << rec.raw;
        // For example "boot/boot_lock(212): failed to mkdir." becomes "boot/boot_lock(N): failed
        // to mkdir.", so expectations do not depend on the source line.
        m.push_back(
            std::regex_replace(rec.message, std::regex(R"(boot_lock\(\d+\))"), "boot_lock(N)"));
    }
    return m;
}

// Waits for one byte on the descriptor: the byte, or 0 after the timeout.
char WaitByte(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    char c = 0;
    // A timeout leaves c at 0, and so does a failed read, so a 0 byte cannot be told from no byte
    // at all. Callers print '-' for it.
    if (poll(&p, 1, ms) == 1 && read(fd, &c, 1) != 1) {
        c = 0;
    }
    return c;
}

class BootLock : public testing::Test {
  protected:
    // Partition 2 is seeded with a zImage holding "kernel" and partition 1 is left empty, so a
    // zImage read through a mount shows which partition is there.
    BootLock() {
        std::string seed = seedDir.Path();
        seedDir.Write("zImage", "kernel");
        sb.BootPartition(1);
        sb.BootPartition(2, seed);
    }
    // The install count as a FIFO, so that a run sees every byte written.
    void CountAsFifo() {
        // mkfifo fails on an existing path, so the install count file is removed first.
        unlink(sb.KernelPath("kest_install_flag").c_str());
        ASSERT_EQ(mkfifo(sb.KernelPath("kest_install_flag").c_str(), 0644), 0);
    }
    TestDir seedDir;
    Sandbox sb;
};

TEST_F(BootLock, EachMountTakesTheLockAndItsUnmountGivesItBack) {
    CountAsFifo();
    SandboxResult r = sb.RunFn([] {
        CountReader count;
        printf("before sem=%d\n", SemValue());
        // Capture-less lambdas convert to these plain function pointers, which lets the default
        // and EFI calls share the table with the named functions.
        struct Pair {
            const char *name;
            int (*mount)();
            int (*umount)();
            const char *mnt;
        } const pairs[] = {
            {"part2", KESTBootMountPart2, KESTBootUmountPart2, "/tmp/bootmnt"},
            {"part1", KESTBootMountPart1, KESTBootUmountPart1, "/tmp/bootmnt"},
            {"default", [] { return BootPartMountSet(nullptr, KEST_BOOT_MOUNT); },
             [] { return BootPartMountSet(nullptr, 0); }, "/tmp/bootmnt"},
            {"efi", [] { return KESTBootEfiMountSet(KEST_BOOT_MOUNT); },
             [] { return KESTBootEfiMountSet(0); }, "/boot/efi"},
        };
        for (const Pair &p : pairs) {
            // Each mount should write "1" to the count and take the semaphore from 1 to 0. Its
            // unmount writes "0" and gives the semaphore back.
            int rc = p.mount();
            std::string zImage = FileText((std::string(p.mnt) + "/zImage").c_str());
            printf("%s mount=%d count=%s sem=%d mounted=%d zImage=%s\n", p.name, rc,
                   count.Take().c_str(), SemValue(), IsMounted(p.mnt), zImage.c_str());
            rc = p.umount();
            printf("%s umount=%d count=%s sem=%d mounted=%d\n", p.name, rc, count.Take().c_str(),
                   SemValue(), IsMounted(p.mnt));
        }
        return 0;
    });
    // The semaphore exists only from the first mount on. part1 and efi show no zImage because
    // neither mounts the seeded second partition, while default does.
    EXPECT_EQ(r.out,
              "before sem=-1\n"
              "part2 mount=0 count=1 sem=0 mounted=1 zImage=kernel\n"
              "part2 umount=0 count=0 sem=1 mounted=0\n"
              "part1 mount=0 count=1 sem=0 mounted=1 zImage=<none>\n"
              "part1 umount=0 count=0 sem=1 mounted=0\n"
              "default mount=0 count=1 sem=0 mounted=1 zImage=kernel\n"
              "default umount=0 count=0 sem=1 mounted=0\n"
              "efi mount=0 count=1 sem=0 mounted=1 zImage=<none>\n"
              "efi umount=0 count=0 sem=1 mounted=0\n")
        << r.Describe();
    // A successful lock and release log nothing.
    EXPECT_EQ(Messages(r), std::vector<std::string>{});
}

TEST_F(BootLock, FirstUserCreatesTheSemaphoreFreeAndOthersOpenIt) {
    SandboxResult r = sb.RunFn([] {
        int id = -1;
        // KESTBootSemGet hands back the semaphore id through the pointer.
        int got = KESTBootSemGet(&id);
        struct semid_ds ds = {};
        semctl(id, 0, IPC_STAT, &ds);
        // Expected "1 1 666 1": a return of 1, the semaphore created free, mode 0666 so that other
        // users can open it, and the same id as a plain lookup.
        printf("%d %d %o %d\n", got, SemValue(), ds.sem_perm.mode & 0777, id == SemId());
        fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
            int other = -1;
            // The child, a separate process, must get 1 and the same id. _exit leaves the stdio
            // buffer copied at fork unflushed, so nothing prints twice.
            _exit(KESTBootSemGet(&other) == 1 && other == id ? 0 : 1);
        }
        int st = 0;
        waitpid(child, &st, 0);
        // Expected "0 0": the child exited 0, and the call with a null pointer returns 0.
        printf("%d %d\n", WEXITSTATUS(st), KESTBootSemGet(nullptr));
        // Taken and released directly.
        int lock = KESTBootLock();
        int held = SemValue();
        int unlock = KESTBootUnlock();
        // Expected "1 0 1 1 0": lock returns 1 and holds the semaphore at 0, unlock returns 1 and
        // frees it, and the install count, a regular file here, holds 0 afterwards.
        printf("%d %d %d %d %s", lock, held, unlock, SemValue(),
               FileText(KestInstallFlagFile).c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "1 1 666 1\n0 0\n1 0 1 1 0\n") << r.Describe();
}

TEST_F(BootLock, SecondProcessWaitsWhileTheFirstHoldsTheLock) {
    SandboxResult r = sb.RunFn([] {
        int toParent[2], release[2];
        if (pipe(toParent) != 0 || pipe(release) != 0) {
            return 1;
        }
        // The first process mounts partition 2 and holds the mount until the parent writes to the
        // release pipe. (void)! keeps the ignored write and read results from raising
        // unused-result warnings.
        pid_t first = fork();
        if (first == 0) {
            if (KESTBootMountPart2() != 0) {
                _exit(1);
            }
            (void)!write(toParent[1], "A", 1);
            char c;
            (void)!read(release[0], &c, 1);
            KESTBootUmountPart2();
            _exit(0);
        }
        // Waits up to 10 s for 'A', so the second process starts only once the lock is surely
        // held.
        char a = WaitByte(toParent[0], 10000);
        pid_t second = fork();
        if (second == 0) {
            // The second process asks for partition 1 and must block on the semaphore while the
            // first still holds it.
            if (KESTBootMountPart1() != 0) {
                _exit(1);
            }
            (void)!write(toParent[1], "B", 1);
            KESTBootUmountPart1();
            _exit(0);
        }
        int waiters = 0;
        // Polls for up to 500 × 10 ms = 5 s until GETNCNT shows a process waiting on the
        // semaphore. This shows the second process is blocked, not merely slow.
        for (int i = 0; i < 500 && waiters == 0; i++) {
            usleep(10000);
            waiters = semctl(SemId(), 0, GETNCNT);
        }
        // No 'B' may arrive within 300 ms while the lock is still held.
        char early = WaitByte(toParent[0], 300);
        (void)!write(release[1], "x", 1);
        // Once the first process releases the lock, the second mount goes ahead and writes 'B'.
        char b = WaitByte(toParent[0], 10000);
        int st1 = -1, st2 = -1;
        waitpid(first, &st1, 0);
        waitpid(second, &st2, 0);
        // st1 and st2 print as raw wait statuses, which are 0 for a normal exit with 0. The count
        // ends at 0 and the semaphore at 1.
        printf("%c waiters=%d early=%c then=%c %d %d sem=%d count=%s", a, waiters,
               early ? early : '-', b ? b : '-', st1, st2, SemValue(),
               FileText(KestInstallFlagFile).c_str());
        return 0;
    });
    EXPECT_EQ(r.out, "A waiters=1 early=- then=B 0 0 sem=1 count=0\n") << r.Describe();
}

TEST_F(BootLock, HolderThatDiesGivesTheSemaphoreBackButNotTheCount) {
    SandboxResult r = sb.RunFn([] {
        int toParent[2];
        if (pipe(toParent) != 0) {
            return 1;
        }
        pid_t holder = fork();
        if (holder == 0) {
            if (KESTBootMountPart2() == 0) {
                (void)!write(toParent[1], "A", 1);
            }
            // pause() keeps the holder inside the mount until SIGKILL, so it never unmounts.
            pause();
            _exit(0);
        }
        char a = WaitByte(toParent[0], 10000);
        int held = SemValue();
        // Killed while holding: expected held=0 before and after=1 once it is reaped. The count
        // stays "1" because no unmount wrote 0.
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        printf("%c held=%d after=%d count=%s", a, held, SemValue(),
               FileText(KestInstallFlagFile).c_str());
        // Free again: the next mount does not wait.
        alarm(20);
        // If this mount blocked on a semaphore left taken, the earlier alarm(20) would end the run
        // through SIGALRM's default action instead of letting it hang.
        int rc = KESTBootMountPart1();
        printf("mount=%d sem=%d\n", rc, SemValue());
        KESTBootUmountPart1();
        return 0;
    });
    EXPECT_EQ(r.out, "A held=0 after=1 count=1\nmount=0 sem=0\n") << r.Describe();
}

struct FailedMount {
    const char *name;
    // Runs on the sandbox before the run starts, to set up the cause of the failure.
    std::function<void(Sandbox &)> prepare;
    const char *message;  // nullptr: nothing logged
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const FailedMount &c, std::ostream *os) {
    *os << c.name;
}

// errno 19 is ENODEV, which both the vfat-formatted device and the one without a file system
// produce.
const FailedMount kFailedMounts[] = {
    // This kernel has no vfat: the second attempt fails as well.
    {"Vfat", [](Sandbox &sb) { sb.BlockDevice("kestboot2", {}, 16, "vfat"); },
     "boot/boot_lock(N): failed to mount boot device /dev/kestboot2 /tmp/bootmnt (errno:19)"},
    {"NoFileSystem", [](Sandbox &sb) { sb.BlockDevice("kestboot2", {}, 16, "none"); },
     "boot/boot_lock(N): failed to mount boot device /dev/kestboot2 /tmp/bootmnt (errno:19)"},
    // Held exclusively by the run itself (below): EBUSY, and vfat is not tried.
    {"Busy", [](Sandbox &) {}, nullptr},
    {"MountPointIsAFile", [](Sandbox &sb) { sb.Write("/tmp/bootmnt", "x"); },
     "boot/boot_lock(N): failed to mkdir."},
};

class BootLockFailedMount : public BootLock, public testing::WithParamInterface<FailedMount> {};

TEST_P(BootLockFailedMount, ReleasesTheLock) {
    const FailedMount &c = GetParam();
    c.prepare(sb);
    CountAsFifo();
    // For Busy, the run itself opens the device with O_EXCL. An exclusive open of a block device
    // makes the mount fail with EBUSY.
    bool busy = std::string(c.name) == "Busy";
    SandboxResult r = sb.RunFn([&] {
        CountReader count;
        int excl = busy ? open("/dev/kestboot2", O_RDONLY | O_EXCL) : -1;
        int rc = KESTBootMountPart2();
        printf("mount=%d count=%s sem=%d mounted=%d\n", rc, count.Take().c_str(), SemValue(),
               IsMounted("/tmp/bootmnt"));
        // The unmount that callers may still make releases nothing more.
        rc = KESTBootUmountPart2();
        printf("umount=%d count=%s sem=%d\n", rc, count.Take().c_str(), SemValue());
        close(excl);
        return 0;
    });
    // count=10: the lock wrote 1, and the failed mount wrote 0 when it gave the lock back. The
    // later unmount writes nothing and leaves the semaphore at 1.
    EXPECT_EQ(r.out, "mount=-1 count=10 sem=1 mounted=0\numount=0 count= sem=1\n") << r.Describe();
    std::vector<std::string> want;
    // Only Busy expects no message.
    if (c.message != nullptr) {
        want.push_back(c.message);
    }
    EXPECT_EQ(Messages(r), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootLockFailedMount, testing::ValuesIn(kFailedMounts), CaseName());

TEST_F(BootLock, MountWithoutTheLockReleasesNothing) {
    // No install count: the lock is given back at once and the mount goes
    // ahead without it.
    unlink(sb.KernelPath("kest_install_flag").c_str());
    // The semaphore is created, yet it is back at 1 right after the mount, and the mount still
    // takes place.
    SandboxResult r = sb.RunFn([] {
        int rc = KESTBootMountPart2();
        printf("mount=%d sem=%d mounted=%d\n", rc, SemValue(), IsMounted("/tmp/bootmnt"));
        rc = KESTBootUmountPart2();
        printf("umount=%d sem=%d mounted=%d\n", rc, SemValue(), IsMounted("/tmp/bootmnt"));
        return 0;
    });
    EXPECT_EQ(r.out, "mount=0 sem=1 mounted=1\numount=0 sem=1 mounted=0\n") << r.Describe();
    EXPECT_EQ(Messages(r),
              std::vector<std::string>{
                  "boot/boot_lock(N): failed to open /proc/sys/kernel/kest_install_flag"});
    // The failed open does not create the install count file.
    EXPECT_FALSE(sb.Exists("/proc/sys/kernel/kest_install_flag"));
}

TEST_F(BootLock, UnmountWithoutAMountReturnsZeroAndReleasesNothing) {
    CountAsFifo();
    SandboxResult r = sb.RunFn([] {
        CountReader count;
        // All three calls return 0 without a mount, write nothing to the count and never create
        // the semaphore.
        int a = KESTBootUmountPart2();
        int b = KESTBootUmountPart1();
        int c = KESTBootEfiMountSet(0);
        printf("%d %d %d count=%s sem=%d\n", a, b, c, count.Take().c_str(), SemValue());
        return 0;
    });
    EXPECT_EQ(r.out, "0 0 0 count= sem=-1\n") << r.Describe();
    EXPECT_EQ(Messages(r), std::vector<std::string>{});
}

// How many file systems are mounted at the mount point (stacked ones too).
int MountsAt(const std::string &mnt) {
    std::string table = FileText("/proc/mounts");
    int n = 0;
    // pos++ resumes just past the start of each match, so every stacked mount line counts once;
    // three stacked mounts give 3.
    for (size_t pos = 0; (pos = table.find(" " + mnt + " ", pos)) != std::string::npos; pos++) {
        n++;
    }
    return n;
}

// What a run that was cut off left mounted at "/tmp/bootmnt" (it died
// holding the mount, the lock went back with it): unmounted under the lock
// before the mount, each of them when they are stacked, by any name of the
// boot devices; a file system of something else stays below. Without the
// lock the mount goes ahead on top and nothing is unmounted: another holder
// may be working there.
struct LeftMount {
    const char *name;
    const char *script;  // run before the mount
    const char *out;
    std::vector<std::string> lines;
    // For these cases the test unlinks the install count before the run.
    bool noLock = false;  // the install count is missing: the lock is not taken
};

void PrintTo(const LeftMount &c, std::ostream *os) {
    *os << c.name;
}

// Under the lock every left mount is unmounted first, so the new mount stands alone (mounts=1) and
// shows partition 2's zImage. ByAnotherNode makes a node with the same device numbers: stat prints
// them in hex and sed adds 0x so that mknod reads hex. Without the lock the left mounts stay below
// the new one, and only the topmost is named as staying.
const LeftMount kLeftMounts[] = {
    {"SecondPartition",
     "mkdir -p /tmp/bootmnt && mount /dev/kestboot2 /tmp/bootmnt",
     "mount=0 mounts=1 zImage=kernel sem=0\numount=0 mounts=0 sem=1\n",
     {"boot/boot_lock(N): unmounted /dev/kestboot2 left mounted at /tmp/bootmnt"}},
    {"FactoryPartition",
     "mkdir -p /tmp/bootmnt && mount /dev/kestboot1 /tmp/bootmnt",
     "mount=0 mounts=1 zImage=kernel sem=0\numount=0 mounts=0 sem=1\n",
     {"boot/boot_lock(N): unmounted /dev/kestboot1 left mounted at /tmp/bootmnt"}},
    {"Stacked",
     "mkdir -p /tmp/bootmnt && mount /dev/kestboot2 /tmp/bootmnt && "
     "mount /dev/kestboot1 /tmp/bootmnt && mount /dev/kestboot2 /tmp/bootmnt",
     "mount=0 mounts=1 zImage=kernel sem=0\numount=0 mounts=0 sem=1\n",
     {"boot/boot_lock(N): unmounted /dev/kestboot2 left mounted at /tmp/bootmnt",
      "boot/boot_lock(N): unmounted /dev/kestboot1 left mounted at /tmp/bootmnt",
      "boot/boot_lock(N): unmounted /dev/kestboot2 left mounted at /tmp/bootmnt"}},
    {"ByAnotherNode",
     "mknod /dev/boot2 b $(stat -c '%t %T' /dev/kestboot2 | sed 's/^/0x/;s/ / 0x/') && "
     "mkdir -p /tmp/bootmnt && mount /dev/boot2 /tmp/bootmnt",
     "mount=0 mounts=1 zImage=kernel sem=0\numount=0 mounts=0 sem=1\n",
     {"boot/boot_lock(N): unmounted /dev/boot2 left mounted at /tmp/bootmnt"}},
    {"OtherFileSystemStays",
     "mkdir -p /tmp/bootmnt && mount -t tmpfs other /tmp/bootmnt",
     "mount=0 mounts=2 zImage=kernel sem=0\numount=0 mounts=1 sem=1\n",
     {}},
    {"FactoryPartitionWithoutTheLock",
     "mkdir -p /tmp/bootmnt && mount /dev/kestboot1 /tmp/bootmnt",
     "mount=0 mounts=2 zImage=kernel sem=1\numount=0 mounts=1 sem=1\n",
     {"boot/boot_lock(N): failed to open /proc/sys/kernel/kest_install_flag",
      "boot/boot_lock(N): /dev/kestboot1 left mounted at /tmp/bootmnt stays without the lock"},
     true},
    {"StackedWithoutTheLock",
     "mkdir -p /tmp/bootmnt && mount /dev/kestboot2 /tmp/bootmnt && "
     "mount /dev/kestboot1 /tmp/bootmnt",
     "mount=0 mounts=3 zImage=kernel sem=1\numount=0 mounts=2 sem=1\n",
     {"boot/boot_lock(N): failed to open /proc/sys/kernel/kest_install_flag",
      "boot/boot_lock(N): /dev/kestboot1 left mounted at /tmp/bootmnt stays without the lock"},
     true},
};

class BootLockLeftMount : public BootLock, public testing::WithParamInterface<LeftMount> {};

TEST_P(BootLockLeftMount, IsUnmountedOnlyUnderTheLock) {
    const LeftMount &c = GetParam();
    if (c.noLock) {
        unlink(sb.KernelPath("kest_install_flag").c_str());
    }
    SandboxResult r = sb.RunFn([&c] {
        // 90 marks a failed setup script, which the exit-code check then reports.
        if (system(c.script) != 0) {
            return 90;
        }
        int rc = KESTBootMountPart2();
        printf("mount=%d mounts=%d zImage=%s sem=%d\n", rc, MountsAt("/tmp/bootmnt"),
               FileText("/tmp/bootmnt/zImage").c_str(), SemValue());
        rc = KESTBootUmountPart2();
        printf("umount=%d mounts=%d sem=%d\n", rc, MountsAt("/tmp/bootmnt"), SemValue());
        return 0;
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(r.out, c.out) << r.Describe();
    EXPECT_EQ(Messages(r), c.lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootLockLeftMount, testing::ValuesIn(kLeftMounts), CaseName());

// A mount point planted in /tmp that is not a directory of root's own is
// never mounted through: a link to a directory (which mkdir -p accepts), a
// link to a file, a directory that another user could swap for a link.
struct PlantedMountPoint {
    const char *name;
    std::function<void(Sandbox &)> plant;
    const char *line;
};

void PrintTo(const PlantedMountPoint &c, std::ostream *os) {
    *os << c.name;
}

// mkdir -p accepts a link to a directory, so the ownership check is what refuses it; a link to a
// file makes mkdir fail; a directory owned by uid 1024 is refused.
const PlantedMountPoint kPlanted[] = {
    {"LinkToADirectory", [](Sandbox &box) { box.Symlink("/etc", "/tmp/bootmnt"); },
     "boot/boot_lock(N): /tmp/bootmnt is not a directory of its own, not mounted there"},
    {"LinkToAFile", [](Sandbox &box) { box.Symlink("/etc/passwd", "/tmp/bootmnt"); },
     "boot/boot_lock(N): failed to mkdir."},
    {"DirectoryOfAnotherUser",
     [](Sandbox &box) {
         box.Mkdir("/tmp/bootmnt");
         // An ASSERT inside this void lambda returns only from the lambda.
         ASSERT_EQ(chown(box.Path("/tmp/bootmnt").c_str(), 1024, 100), 0);
     },
     "boot/boot_lock(N): /tmp/bootmnt is not a directory of its own, not mounted there"},
};

class BootLockPlanted : public BootLock, public testing::WithParamInterface<PlantedMountPoint> {};

TEST_P(BootLockPlanted, IsNeverMountedThrough) {
    const PlantedMountPoint &c = GetParam();
    c.plant(sb);
    SandboxResult r = sb.RunFn([] {
        int rc = KESTBootMountPart2();
        // etc=0 and passwd=1 show that nothing was mounted over /etc, whose passwd still starts
        // with "root:".
        printf("mount=%d sem=%d etc=%d bootmnt=%d passwd=%d\n", rc, SemValue(), IsMounted("/etc"),
               IsMounted("/tmp/bootmnt"), FileText("/etc/passwd").find("root:") == 0);
        return 0;
    });
    // Each refusal returns -1 and gives the semaphore back (sem=1).
    EXPECT_EQ(r.out, "mount=-1 sem=1 etc=0 bootmnt=0 passwd=1\n") << r.Describe();
    EXPECT_EQ(Messages(r), std::vector<std::string>{c.line});
    // The planted entry is left in place, not removed.
    EXPECT_TRUE(sb.Exists("/tmp/bootmnt"));
}

INSTANTIATE_TEST_SUITE_P(Cases, BootLockPlanted, testing::ValuesIn(kPlanted), CaseName());

}  // namespace
