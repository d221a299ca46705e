// The appliance sandbox itself: what a test relies on when it runs a program
// inside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <fstream>
#include <regex>

#include "sandbox.h"

namespace {

std::string Sh(Sandbox &sb, const std::string &script, SandboxResult *res = nullptr) {
    SandboxResult r = sb.Run({"/bin/sh", "-c", script});
    if (res != nullptr) {
        *res = r;
    }
    EXPECT_TRUE(r.Exited()) << r.Describe();
    return r.out;
}

// Loop devices still attached to an image; the run's must be gone once it ended.
std::string LoopDevicesOf(const std::string &image) {
    std::string out;
    for (int i = 0; i < 100; i++) {
        SandboxHostRun({"losetup", "-j", image}, &out);
        if (out.empty()) {
            break;
        }
        usleep(20000);  // a namespace is torn down just after its last process
    }
    return out;
}

TEST(Sandbox, RunsInPrivateNamespacesWithAnOwnRoot) {
    Sandbox sb;
    std::string out =
        Sh(sb,
           "hostname; echo pid=$$; ls /volume1 /etc.defaults >/dev/null && echo dirs; "
           "touch /tmp/made; test -w /usr/bin && echo usr-writable; "
           "touch /usr/kest/mine && echo kest-writable");
    EXPECT_NE(out.find("kestnas\n"), std::string::npos) << out;
    EXPECT_NE(out.find("pid=2\n"), std::string::npos) << out;  // init of the namespace is 1
    EXPECT_NE(out.find("dirs\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("usr-writable"), std::string::npos) << out;
    EXPECT_NE(out.find("kest-writable"), std::string::npos) << out;
    EXPECT_TRUE(sb.Exists("/tmp/made"));
    EXPECT_TRUE(sb.Exists("/usr/kest/mine"));
    EXPECT_FALSE(access("/usr/kest/mine", F_OK) == 0);
}

// A test may leave a tree deeper than PATH_MAX in the root; its work
// directory still goes whole.
TEST(Sandbox, ItsWorkDirectoryGoesWithATreeDeeperThanPathMax) {
    std::string work;
    {
        Sandbox sb;
        work = sb.Work();
        int fd = open(sb.Path("/tmp").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        const std::string name(200, 'd');
        for (int i = 0; i < 24 && fd >= 0; i++) {
            ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
            int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = sub;
        }
        ASSERT_GE(fd, 0);
        int file = openat(fd, "updater", O_WRONLY | O_CREAT | O_EXCL, 0755);
        EXPECT_GE(file, 0);
        close(file);
        close(fd);
    }
    struct stat st;
    EXPECT_NE(lstat(work.c_str(), &st), 0) << work << " is left behind";
}

TEST(Sandbox, DevHasTheUsualNodes) {
    Sandbox sb;
    std::string out =
        Sh(sb,
           "for n in null zero full random urandom tty; do test -c /dev/$n && echo $n; "
           "done; test -L /dev/fd && echo fd; head -c 3 /dev/zero | wc -c; "
           "echo x > /dev/full || echo full-refused");
    for (const char *n :
         {"null", "zero", "full", "random", "urandom", "tty", "fd", "3", "full-refused"}) {
        EXPECT_NE(out.find(std::string(n) + "\n"), std::string::npos) << n << "\n" << out;
    }
}

TEST(Sandbox, KernelFilesAreTheTestsAndTheRestIsRealProc) {
    Sandbox sb;
    sb.KernelFile("kest_hw_version", "KST1019\n");
    std::string out = Sh(sb,
                         "cat /proc/sys/kernel/kest_hw_version; printf 1 > "
                         "/proc/sys/kernel/kest_install_flag; cat /proc/sys/kernel/ostype; "
                         "cat /proc/sys/kernel/hostname; test -r /proc/self/status && echo proc");
    EXPECT_EQ(out, "KST1019\nLinux\nkestnas\nproc\n");
    EXPECT_EQ(SandboxReadFile(sb.KernelPath("kest_install_flag")), "1");
}

TEST(Sandbox, CraftedMountTableReplacesOnlyProcMounts) {
    Sandbox sb;
    sb.MountTable("fuse.glusterfs /volumeGluster fuse.glusterfs rw 0 0\n");
    sb.KernelFile("kest_install_flag", "0");
    std::string out =
        Sh(sb,
           "cat /proc/mounts; cat /proc/sys/kernel/kest_install_flag; echo; "
           "cat /proc/sys/kernel/ostype; cat /proc/sys/vm/overcommit_memory >/dev/null "
           "&& echo vm; test -r /proc/self/status && echo self; "
           "grep -q ' /usr ' /proc/self/mounts && echo real");
    EXPECT_EQ(out,
              "fuse.glusterfs /volumeGluster fuse.glusterfs rw 0 0\n0\nLinux\nvm\nself\nreal\n");
}

TEST(Sandbox, RecordsTheSystemLog) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        syslog(LOG_ERR, "%s:%d first line", "x.c", 7);
        syslog(LOG_AUTHPRIV | LOG_NOTICE, "second");
        return 3;
    });
    EXPECT_EQ(r.ExitCode(), 3) << r.Describe();
    ASSERT_EQ(r.syslog.size(), 2u) << r.Describe();
    EXPECT_EQ(r.syslog[0].priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(r.syslog[0].message, "x.c:7 first line");
    EXPECT_EQ(r.syslog[1].priority, LOG_AUTHPRIV | LOG_NOTICE);
    EXPECT_TRUE(r.Logged("second"));
}

TEST(Sandbox, BootPartitionsAreRealBlockDevicesReadBackAfterwards) {
    std::string seed = testing::TempDir() + "/seed-boot";
    SandboxWriteFile(seed + "/zImage", "kernel");
    Sandbox sb;
    sb.BootPartition(1);
    sb.BootPartition(2, seed, 8);
    std::string out = Sh(sb,
                         "test -b /dev/kestboot1 && test -b /dev/kestboot2 && echo blk; "
                         "mkdir -p /tmp/bootmnt && mount -t ext2 /dev/kestboot2 /tmp/bootmnt && "
                         "cat /tmp/bootmnt/zImage && echo new > /tmp/bootmnt/rd.gz && "
                         "umount /tmp/bootmnt && echo done");
    EXPECT_EQ(out, "blk\nkerneldone\n");
    std::string dump = sb.DumpDevice("kestboot2");
    EXPECT_EQ(SandboxReadFile(dump + "/rd.gz"), "new\n");
    EXPECT_EQ(SandboxReadFile(dump + "/zImage"), "kernel");
    EXPECT_EQ(LoopDevicesOf(sb.ImagePath("kestboot2")), "");
    EXPECT_EQ(LoopDevicesOf(sb.ImagePath("kestboot1")), "");
}

TEST(Sandbox, LeftMountedDevicesAreFreedWithTheRun) {
    Sandbox sb;
    sb.BootPartition(2);
    Sh(sb, "mkdir -p /tmp/bootmnt && mount -t ext2 /dev/kestboot2 /tmp/bootmnt");
    // The namespace is gone, its mounts and loop devices with it.
    EXPECT_EQ(LoopDevicesOf(sb.ImagePath("kestboot2")), "");
}

TEST(Sandbox, VolumeImageHasTheChosenSize) {
    Sandbox sb;
    sb.VolumeImage(64);
    std::string out = Sh(sb,
                         "df -k --output=size /volume1 | tail -1; echo data > /volume1/f; "
                         "awk '$2==\"/volume1\"{print $1, $3}' /proc/mounts");
    long kib = std::stol(out);
    EXPECT_GT(kib, 40 * 1024);
    EXPECT_LT(kib, 64 * 1024);
    EXPECT_NE(out.find("/dev/md2 ext4\n"), std::string::npos) << out;
    EXPECT_EQ(SandboxReadFile(sb.DumpDevice("md2") + "/f"), "data\n");
}

TEST(Sandbox, TmpfsMountsHaveTheChosenSizeAndState) {
    Sandbox sb;
    sb.Tmpfs("/volume2", 2048);
    sb.Tmpfs("/volumeUSB1/usbshare", 1024, true);
    std::string out = Sh(sb,
                         "df -k --output=size /volume2 /volumeUSB1/usbshare | tail -2 | tr -d ' '; "
                         "awk '$2~/^.volume/{split($4, o, \",\"); print $2, o[1]}' /proc/mounts; "
                         "touch /volumeUSB1/usbshare/f 2>/dev/null || echo read-only");
    EXPECT_EQ(out, "2048\n1024\n/volume2 rw\n/volumeUSB1/usbshare ro\nread-only\n");
}

TEST(Sandbox, DiskWithPartitionTableAndPartitionNodes) {
    std::string seed = testing::TempDir() + "/seed-sda1-" + std::to_string(getpid());
    SandboxWriteFile(seed + "/etc.defaults/VERSION", "buildnumber=1\n");
    Sandbox sb;
    sb.Disk("sda", {{8, "ext4", seed}, {4, "ext2", {}, 0xfd}});
    sb.BlockDevice("md0", seed, 8, "ext4");
    SandboxResult r;
    // The table: signature, and type, first sector and size of each entry.
    std::string out = Sh(sb,
                         "for d in sda sda1 sda2 md0; do test -b /dev/$d && echo $d; done; "
                         "od -An -tx1 -j510 -N2 /dev/sda; "
                         "od -An -tu1 -j450 -N1 /dev/sda; od -An -tu4 -j454 -N8 /dev/sda; "
                         "od -An -tu1 -j466 -N1 /dev/sda; od -An -tu4 -j470 -N8 /dev/sda; "
                         "blockdev --getsize64 /dev/sda1 /dev/sda2 /dev/sda; "
                         "cmp -n 65536 -i 1048576:0 /dev/sda /dev/sda1 && echo same-bytes; "
                         "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && "
                         "cat /tmpRoot/etc.defaults/VERSION && echo new > /tmpRoot/f && "
                         "umount /tmpRoot && mount /dev/sda2 /tmpRoot && touch /tmpRoot/g && "
                         "umount /tmpRoot && echo done",
                         &r);
    auto squeeze = [](std::string s) {
        s = std::regex_replace(s, std::regex("[ ]+"), " ");
        return std::regex_replace(s, std::regex("\n "), "\n");
    };
    EXPECT_EQ(squeeze(out),
              "sda\nsda1\nsda2\nmd0\n"
              "55 aa\n131\n2048 16384\n253\n18432 8192\n"
              "8388608\n4194304\n13631488\nsame-bytes\nbuildnumber=1\ndone\n")
        << r.Describe();
    EXPECT_EQ(SandboxReadFile(sb.DumpDevice("sda1") + "/f"), "new\n");
    EXPECT_EQ(SandboxReadFile(sb.DumpDevice("sda2") + "/g"), "");
    EXPECT_EQ(SandboxReadFile(sb.DumpDevice("md0") + "/etc.defaults/VERSION"), "buildnumber=1\n");
    EXPECT_EQ(LoopDevicesOf(sb.ImagePath("sda")), "");
    SandboxHostRun({"rm", "-rf", "--", seed});
}

TEST(Sandbox, CksumStandInTakesTheAppliancesOption) {
    Sandbox sb;
    sb.Write("/tmp/f", "abc");
    SandboxResult r;
    std::string out = Sh(sb,
                         "/usr/bin/cksum -o 3 /tmp/f; cd /tmp && cksum -o 3 f; "
                         "/usr/bin/cksum -o 2 f || echo refused",
                         &r);
    EXPECT_EQ(out, "1219131554 3 /tmp/f\n1219131554 3 f\nrefused\n") << r.Describe();
}

TEST(Sandbox, WritableUsrKeepsItsChangesApartFromTheHost) {
    Sandbox sb;
    sb.WritableUsr("lib");
    // A program the host does not have gets its place.
    sb.StandIn("module-command", "/sbin/insmod");
    sb.Write("/lib/modules/before.ko", "seeded\n");
    SandboxResult r;
    std::string out = Sh(sb,
                         "cat /usr/lib/modules/before.ko; echo made >/lib/modules/new.ko; "
                         "/sbin/insmod /lib/modules/new.ko && echo inserted; "
                         "/sbin/insmod /lib/modules/none.ko || echo refused; "
                         "ls /usr/lib | grep -c . | sed 's/^[1-9][0-9]*$/many/'",
                         &r);
    EXPECT_EQ(out, "seeded\ninserted\nrefused\nmany\n") << r.Describe();
    EXPECT_EQ(sb.Read("/usr/lib/modules/new.ko"), "made\n");
    EXPECT_EQ(sb.Read("/tmp/module-commands"),
              "/sbin/insmod /lib/modules/new.ko\n/sbin/insmod /lib/modules/none.ko\n");
    EXPECT_NE(access("/usr/lib/modules/new.ko", F_OK), 0);
    EXPECT_NE(access("/usr/sbin/insmod", F_OK), 0);
}

TEST(Sandbox, StaticProgramRunsInside) {
    Sandbox sb;
    sb.Bind(TOVA_UPDATER_BIN, "/volume1/upd@te/updater");
    SandboxResult r = sb.Run({"/volume1/upd@te/updater", "-h"});
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
}

TEST(Sandbox, BindsReachTheAppliancesOwnMounts) {
    Sandbox sb;
    std::string host = testing::TempDir() + "tova-bind-" + std::to_string(getpid());
    SandboxWriteFile(host + "/f", "bound\n");
    sb.Bind(host + "/f", "/usr/kest/bin/tool");
    sb.Bind(host, "/usr/kest/lib");
    sb.Bind(host + "/f", "/proc/sys/kernel/kest_bound");
    SandboxResult r;
    std::string out = Sh(sb,
                         "cat /usr/kest/bin/tool /usr/kest/lib/f /proc/sys/kernel/kest_bound; "
                         "echo x >/usr/kest/lib/f || echo read-only",
                         &r);
    EXPECT_EQ(out, "bound\nbound\nbound\nread-only\n") << r.Describe();
    EXPECT_EQ(SandboxReadFile(host + "/f"), "bound\n");
    SandboxHostRun({"rm", "-rf", "--", host});
}

// A sleep command line that no other test run on the host shares (the
// process list looked at is the host's).
std::string UniqueSleep(int seconds) {
    return "sleep " + std::to_string(seconds) + "." + std::to_string(getpid());
}

TEST(Sandbox, TimeoutEndsEverythingInside) {
    Sandbox sb;
    auto start = std::chrono::steady_clock::now();
    const std::string sleep = UniqueSleep(100);
    SandboxResult r = sb.Run({"/bin/sh", "-c", sleep + " & " + sleep}, std::chrono::seconds(1));
    EXPECT_TRUE(r.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    std::string ps;
    SandboxHostRun({"pgrep", "-f", "-x", sleep}, &ps);
    EXPECT_EQ(ps, "") << "processes survived the sandbox";
}

TEST(Sandbox, ProcessesLeftBehindDieWithTheCommand) {
    Sandbox sb;
    const std::string sleep = UniqueSleep(101);
    SandboxResult r = sb.Run({"/bin/sh", "-c", "(" + sleep + " &) ; exit 4"});
    EXPECT_EQ(r.ExitCode(), 4);
    std::string ps;
    SandboxHostRun({"pgrep", "-f", "-x", sleep}, &ps);
    EXPECT_EQ(ps, "");
}

TEST(Sandbox, SignalledCommandIsReportedAsSuch) {
    Sandbox sb;
    SandboxResult r = sb.Run({"/bin/sh", "-c", "kill -9 $$"});
    EXPECT_TRUE(r.Signaled()) << r.Describe();
    EXPECT_EQ(r.Signal(), SIGKILL);
}

TEST(Sandbox, SemaphoresAreTheSandboxsOwn) {
    Sandbox a, b;
    std::string outA = Sh(a, "ipcmk -S 1 >/dev/null; ipcs -s | grep -c 0x");
    std::string outB = Sh(b, "ipcs -s | grep -c 0x");
    EXPECT_EQ(outA, "1\n");
    EXPECT_EQ(outB, "0\n");
}

// ---------------------------------------------------------------- crash points

const std::vector<std::string> kCounted = {"/bin/sh", "/bin/cp", "/usr/bin/cksum", "/bin/touch"};

TEST(CrashPoints, EveryStartIsCountedAndTheProgramsRunAsBefore) {
    Sandbox sb;
    sb.CrashPoints(kCounted);
    SandboxResult r = sb.Run(
        {"/bin/sh", "-c", "cp /etc/hostname /tmp/a && cksum -o 3 /tmp/a && /bin/touch /tmp/b"});
    ASSERT_EQ(r.ExitCode(), 0) << r.Describe();
    // cksum stays the appliance's stand-in, a script of sh.
    EXPECT_EQ(r.out, "2764413931 8 /tmp/a\n");
    EXPECT_EQ(sb.Read("/tmp/a"), "kestnas\n");
    EXPECT_TRUE(sb.Exists("/tmp/b"));
    EXPECT_EQ(sb.CrashStarts(),
              (std::vector<std::string>{
                  "sh -c cp /etc/hostname /tmp/a && cksum -o 3 /tmp/a && /bin/touch /tmp/b",
                  "cp /etc/hostname /tmp/a", "cksum -o 3 /tmp/a",
                  "sh /.sandbox/crash/bin/cksum -o 3 /tmp/a", "touch /tmp/b"}));
    EXPECT_EQ(sb.CrashStruck(), "");
}

// Cut off before or after the program: every process of the run is gone at
// once, what the program did is done or not, and nothing after it runs.
TEST(CrashPoints, TheRunIsCutOffBeforeOrAfterTheStart) {
    for (bool after : {false, true}) {
        Sandbox sb;
        sb.CrashPoints(kCounted);
        Sandbox::CrashPoint point;
        point.match = "cp /etc/hostname";
        point.nth = 2;
        point.after = after;
        sb.ArmCrash(point);
        const std::string sleep = UniqueSleep(102);
        SandboxResult r = sb.Run({"/bin/sh", "-c",
                                  sleep + " & cp /etc/hostname /tmp/1; cp /etc/hostname /tmp/2; "
                                          "/bin/touch /tmp/3"});
        EXPECT_TRUE(r.Signaled()) << r.Describe();
        EXPECT_EQ(r.Signal(), SIGKILL);
        EXPECT_TRUE(sb.Exists("/tmp/1"));
        EXPECT_EQ(sb.Exists("/tmp/2"), after);
        EXPECT_FALSE(sb.Exists("/tmp/3"));
        EXPECT_EQ(sb.CrashStruck(),
                  std::string("3 ") + (after ? "after" : "before") + " cp /etc/hostname /tmp/2");
        EXPECT_EQ(sb.CrashStarts().size(), 3u);
        std::string ps;
        SandboxHostRun({"pgrep", "-f", "-x", sleep}, &ps);
        EXPECT_EQ(ps, "");
        // Disarmed once it struck.
        EXPECT_EQ(sb.Run({"/bin/sh", "-c", "cp /etc/hostname /tmp/2"}).ExitCode(), 0);
    }
}

TEST(CrashPoints, AtTheNthStartOfAny) {
    Sandbox sb;
    sb.CrashPoints(kCounted);
    Sandbox::CrashPoint point;
    point.start = 2;
    sb.ArmCrash(point);
    SandboxResult r = sb.Run({"/bin/sh", "-c", "/bin/touch /tmp/1; /bin/touch /tmp/2"});
    EXPECT_TRUE(r.Signaled()) << r.Describe();
    EXPECT_FALSE(sb.Exists("/tmp/1"));
    EXPECT_EQ(sb.CrashStruck(), "2 before touch /tmp/1");
}

// ---------------------------------------------------------------- power cuts

// "clean" or "not clean", and "needs_recovery" when the journal waits to be
// replayed, of an ext2/3/4 file system at that byte of the image.
std::string ExtState(const std::string &image, uint64_t offset) {
    std::string out;
    SandboxHostRun({"dumpe2fs", "-h", image + "?offset=" + std::to_string(offset)}, &out);
    std::smatch m;
    std::string state = std::regex_search(out, m, std::regex("Filesystem state: +([a-z ]+)\n"))
                            ? m[1].str()
                            : "<" + out + ">";
    return state + (out.find(" needs_recovery") != std::string::npos ? ", needs_recovery" : "");
}

// Neither a power-cut server nor a mount of one is left on the host.
void ExpectNoPowerServerLeft(const std::string &work) {
    std::string ps;
    SandboxHostRun({"pgrep", "-f", work + "/images"}, &ps);
    EXPECT_EQ(ps, "") << "a power-cut server outlived its run";
    EXPECT_EQ(SandboxReadFile("/proc/mounts").find("power-cut"), std::string::npos);
}

// A file synced before the cut is there after the next boot, one written
// just before it without a sync is not (or empty), and the file system was
// left as the power found it: the journal to replay, the ext2 unmount never
// written; the boot repairs it and the next run mounts it as usual. A kill
// (no power cut) keeps everything the run wrote, as the page cache does.
// The same holds with a write cache on the devices: a sync flushes it.
TEST(CrashPoints, APowerCutLosesWhatTheKernelHadNotWrittenToTheDevice) {
    struct Case {
        const char *what;
        std::string fsType;
        bool onDisk;  // the first partition of a disk, else a device of its own
        bool power;
        bool writeCache = false;
    };
    const Case cases[] = {
        {"ext4, power cut", "ext4", false, true},
        {"ext2, power cut", "ext2", false, true},
        {"ext4 partition, power cut", "ext4", true, true},
        {"ext4, kill", "ext4", false, false},
        {"ext2, kill", "ext2", false, false},
        {"ext4, power cut, write cache", "ext4", false, true, true},
        {"ext2, power cut, write cache", "ext2", false, true, true},
        {"ext4 partition, power cut, write cache", "ext4", true, true, true},
        {"ext4, kill, write cache", "ext4", false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string work;
        {
            Sandbox sb;
            work = sb.Work();
            std::string dev = c.onDisk ? "sda1" : "md2";
            std::string image = sb.ImagePath(c.onDisk ? "sda" : "md2");
            uint64_t offset = c.onDisk ? 1 << 20 : 0;
            if (c.onDisk) {
                sb.Disk("sda", {{16, c.fsType, {}, 0x83}});
            } else {
                sb.BlockDevice("md2", {}, 16, c.fsType);
            }
            sb.PowerCuts(c.writeCache);
            sb.CrashPoints(kCounted);
            Sandbox::CrashPoint point;
            point.match = "touch /tmp/cut";
            point.power = c.power;
            sb.ArmCrash(point);
            SandboxResult r = sb.Run(
                {"/bin/sh", "-c",
                 "mkdir -p /mnt/d && mount /dev/" + dev +
                     " /mnt/d && echo kept >/mnt/d/synced && sync && echo lost >/mnt/d/unsynced && "
                     "echo x >/tmp/left && /bin/touch /tmp/cut"});
            EXPECT_EQ(r.Signal(), SIGKILL) << r.Describe();
            EXPECT_EQ(sb.CrashStruck(),
                      std::string("2 ") + (c.power ? "power-cut " : "") + "before touch /tmp/cut");
            EXPECT_EQ(sb.PowerWasCut(), c.power);
            ExpectNoPowerServerLeft(work);

            std::string cut = c.fsType == "ext4" ? "clean, needs_recovery" : "not clean";
            EXPECT_EQ(ExtState(image, offset), c.power ? cut : "clean");
            std::string dump = sb.DumpDevice(dev);  // after a cut, the boot
            EXPECT_EQ(SandboxReadFile(dump + "/synced"), "kept\n");
            std::string unsynced = dump + "/unsynced";
            EXPECT_EQ(access(unsynced.c_str(), F_OK) == 0 ? SandboxReadFile(unsynced) : "",
                      c.power ? "" : "lost\n");
            EXPECT_FALSE(sb.PowerWasCut());
            ASSERT_EQ(sb.BootChecks().size(), c.power ? 1u : 0u);
            if (c.power) {
                const Sandbox::BootCheck &check = sb.BootChecks()[0];
                EXPECT_EQ(check.device, dev);
                EXPECT_TRUE(WIFEXITED(check.status) && WEXITSTATUS(check.status) <= 1)
                    << check.output;
                EXPECT_EQ(
                    check.output.find("/dev/" + dev + ": recovering journal") != std::string::npos,
                    c.fsType == "ext4")
                    << check.output;
            }
            EXPECT_EQ(ExtState(image, offset), "clean");
            std::string out;
            EXPECT_EQ(SandboxHostRun({"e2fsck", "-fn", image + "?offset=" + std::to_string(offset)},
                                     &out),
                      0)
                << out;

            // A boot empties /tmp; the device mounts as usual.
            r = sb.Run({"/bin/sh", "-c",
                        "ls -A /tmp; mkdir -p /mnt/d && mount /dev/" + dev +
                            " /mnt/d && cat /mnt/d/synced"});
            EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
            EXPECT_EQ(r.out, std::string(c.power ? "" : "left\n") + "kept\n");
        }
        ExpectNoPowerServerLeft(work);
    }
}

// With a write cache, a write the device answered but no flush reached is
// lost at the cut, though the run read it back; one followed by a flush
// (an fsync of the device) is kept, and so is everything once a run ends
// without a cut. Without the cache the device keeps both.
TEST(CrashPoints, AWriteCacheLosesAtTheCutWhatNoFlushReached) {
    const std::string flushed(4096, 'F');
    const std::string unflushed(4096, 'U');
    const std::string write = "dd of=/dev/sdx bs=4096 oflag=direct status=none";
    const std::string script = "printf %4096s | tr ' ' F | " + write + " conv=fsync && " +
                               "printf %4096s | tr ' ' U | " + write + " seek=1 && " +
                               "dd if=/dev/sdx bs=4096 count=2 iflag=direct status=none && ";
    for (bool cache : {true, false}) {
        for (bool power : {true, false}) {
            SCOPED_TRACE(std::string(cache ? "write cache" : "no write cache") +
                         (power ? ", power cut" : ", no cut"));
            Sandbox sb;
            sb.BlockDevice("sdx", {}, 1, "none");
            sb.PowerCuts(cache);
            sb.CrashPoints(kCounted);
            if (power) {
                Sandbox::CrashPoint point;
                point.match = "touch /tmp/cut";
                point.power = true;
                sb.ArmCrash(point);
            }
            SandboxResult r = sb.Run({"/bin/sh", "-c", script + "/bin/touch /tmp/cut"});
            EXPECT_EQ(r.out, flushed + unflushed) << r.Describe();
            EXPECT_EQ(sb.PowerWasCut(), power);
            std::string image = SandboxReadFile(sb.ImagePath("sdx")).substr(0, 8192);
            const bool lost = cache && power;
            EXPECT_EQ(image, flushed + (lost ? std::string(4096, '\0') : unflushed));
        }
    }
}

// The appliance's root file system stays mounted: mounting it at /tmpRoot
// too gives a second mount of it, whose unmount writes nothing back, so an
// unsynced file written through /tmpRoot is lost at a power cut. Unmounting
// the only mount writes it.
TEST(CrashPoints, ASecondMountOfAKeptMountFlushesNothingWhenUnmounted) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept mounted" : "mounted only at /tmpRoot");
        // A sync of every file system by another process on this machine
        // (tests run side by side) may write the file out before the cut:
        // the unmount flushed nothing when one attempt in a few loses it.
        bool lost = false;
        for (int attempt = 0; attempt < 5 && !lost; attempt++) {
            Sandbox sb;
            sb.BlockDevice("md0", {}, 16, "ext4");
            if (keep) {
                sb.KeepMounted("md0", "/.sandbox/md0");
            }
            sb.PowerCuts();
            sb.CrashPoints(kCounted);
            Sandbox::CrashPoint point;
            point.match = "touch /tmp/cut";
            point.power = true;
            sb.ArmCrash(point);
            SandboxResult r = sb.Run(
                {"/bin/sh", "-c",
                 "mkdir -p /tmpRoot && mount /dev/md0 /tmpRoot && "
                 "awk '$2==\"/tmpRoot\"{print $1}' /proc/mounts && echo x >/tmpRoot/unsynced && "
                 "umount /tmpRoot && grep -c '^/dev/md0 ' /proc/mounts; /bin/touch /tmp/cut"});
            EXPECT_EQ(r.out, keep ? "/dev/md0\n1\n" : "/dev/md0\n0\n") << r.Describe();
            EXPECT_TRUE(sb.PowerWasCut());
            r = sb.Run({"/bin/sh", "-c",
                        "ls /.sandbox/md0 2>/dev/null; grep -c ' /.sandbox/md0 ' /proc/mounts"});
            std::string unsynced = sb.DumpDevice("md0") + "/unsynced";
            const bool onDevice = access(unsynced.c_str(), F_OK) == 0;
            if (keep) {
                // The kept mount, after the boot, shows what the device holds.
                EXPECT_EQ(r.out, onDevice ? "lost+found\nunsynced\n1\n" : "lost+found\n1\n")
                    << r.Describe();
            } else {
                EXPECT_EQ(r.out, "0\n") << r.Describe();
            }
            if (!keep) {
                // Its own unmount wrote it out: never lost.
                EXPECT_TRUE(onDevice);
                break;
            }
            lost = !onDevice;
        }
        if (keep) {
            EXPECT_TRUE(lost) << "the unmount of a second mount wrote the file out every time";
        }
    }
}

// The power is off: nothing of a sequence runs after the command it cut.
TEST(CrashPoints, APowerCutEndsTheSequence) {
    Sandbox sb;
    sb.PowerCuts();
    sb.CrashPoints(kCounted);
    Sandbox::CrashPoint point;
    point.match = "touch /tmp/cut";
    point.after = true;
    point.power = true;
    sb.ArmCrash(point);
    std::vector<SandboxResult> r = sb.RunSequence(
        {{"/bin/sh", "-c", "/bin/touch /tmp/cut; echo never"}, {"/bin/touch", "/tmp/next"}});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].Signal(), SIGKILL) << r[0].Describe();
    EXPECT_EQ(r[0].out, "");
    EXPECT_EQ(r[1].status, -1) << r[1].Describe();
    EXPECT_FALSE(r[1].timedOut);
    EXPECT_EQ(sb.CrashStruck(), "2 power-cut after touch /tmp/cut");
    EXPECT_TRUE(sb.Exists("/tmp/cut"));
    EXPECT_FALSE(sb.Exists("/tmp/next"));
    EXPECT_EQ(sb.CrashStarts().size(), 2u);
}

// A plugged-in exFAT disk (through exfat-fuse where the kernel has no
// driver): every file reads as the mounter's, links and owners cannot be
// made; it stays mounted when a run is killed, and what the killed run
// wrote is there for the next command and on the device afterwards. At a
// power cut what its file system had not flushed is lost; a file synced
// before stays, and the boot checks the disk.
TEST(Sandbox, APluggedInExfatDisk) {
    std::string seed = testing::TempDir() + "exfat-seed.XXXXXX";
    ASSERT_NE(mkdtemp(seed.data()), nullptr);
    SandboxWriteFile(seed + "/share/a", "seeded\n", 0600);
    for (bool power : {false, true}) {
        SCOPED_TRACE(power ? "power cut" : "kill");
        Sandbox sb;
        sb.PluggedInDisk(16, "exfat", "/volumeUSB1", "usb1", seed);
        if (power) {
            sb.PowerCuts();
        }
        sb.CrashPoints(kCounted);
        SandboxResult r;
        std::string out = Sh(sb,
                             "cd /volumeUSB1/share && stat -c '%u %g %F' a && cat a && "
                             "{ ln -s a l 2>/dev/null; echo link $?; } && "
                             "{ chown 1024 a 2>/dev/null; echo owner $?; } && "
                             "awk '$2==\"/volumeUSB1\"{print $3}' /proc/mounts",
                             &r);
        const std::string kind = Sandbox::KernelHasExfat() ? "exfat" : "fuseblk";
        EXPECT_EQ(out, "0 0 regular file\nseeded\nlink 1\nowner 1\n" + kind + "\n") << r.Describe();

        Sandbox::CrashPoint point;
        point.match = "touch /tmp/cut";
        point.power = power;
        sb.ArmCrash(point);
        std::vector<SandboxResult> seq = sb.RunSequence(
            {{"/bin/sh", "-c",
              "echo kept >/volumeUSB1/kept && sync /volumeUSB1/kept && echo cut >/volumeUSB1/cut "
              "&& /bin/touch /tmp/cut"},
             {"/bin/sh", "-c", "cat /volumeUSB1/kept /volumeUSB1/cut"}});
        EXPECT_EQ(seq[0].Signal(), SIGKILL) << seq[0].Describe();
        EXPECT_EQ(seq[1].out, power ? "" : "kept\ncut\n") << seq[1].Describe();
        std::string dump = sb.DumpDevice("usb1");  // after a cut, the boot
        EXPECT_EQ(SandboxReadFile(dump + "/share/a"), "seeded\n");
        EXPECT_EQ(SandboxReadFile(dump + "/kept"), "kept\n");
        std::string cut = dump + "/cut";
        EXPECT_EQ(access(cut.c_str(), F_OK) == 0 ? SandboxReadFile(cut) : "", power ? "" : "cut\n");
        ASSERT_EQ(sb.BootChecks().size(), power ? 1u : 0u);
        if (power) {
            EXPECT_EQ(sb.BootChecks()[0].device, "usb1");
            EXPECT_TRUE(WIFEXITED(sb.BootChecks()[0].status) &&
                        WEXITSTATUS(sb.BootChecks()[0].status) <= 1)
                << sb.BootChecks()[0].output;
        }
    }
    SandboxHostRun({"rm", "-rf", "--", seed});
}

// An unplugged disk is not mounted: its mount point is an empty folder,
// until it is plugged in again.
TEST(Sandbox, AnUnpluggedDiskIsNotMounted) {
    Sandbox sb;
    sb.PluggedInDisk(16, "ext4", "/volumeUSB1", "usb1");
    Sh(sb, "echo x >/volumeUSB1/f");
    sb.Unplug("/volumeUSB1");
    EXPECT_EQ(Sh(sb, "ls -A /volumeUSB1; grep -c ' /volumeUSB1 ' /proc/mounts"), "0\n");
    sb.Unplug("/volumeUSB1", false);
    EXPECT_EQ(Sh(sb, "cat /volumeUSB1/f"), "x\n");
}

// Without a reboot between them, what a run that was cut off left mounted
// and in /tmp is there for the next; a reboot empties /tmp.
TEST(Sandbox, ASequenceKeepsMountsAndTmpFromCommandToCommand) {
    Sandbox sb;
    sb.CrashPoints(kCounted);
    Sandbox::CrashPoint point;
    point.match = "touch";
    sb.ArmCrash(point);
    std::vector<SandboxResult> r = sb.RunSequence(
        {{"/bin/sh", "-c", "mkdir /tmp/m && mount -t tmpfs t /tmp/m && echo x >/tmp/m/f; touch /"},
         {"/bin/sh", "-c", "cat /tmp/m/f; grep -c ' /tmp/m ' /proc/mounts"}});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].Signaled()) << r[0].Describe();
    EXPECT_EQ(r[1].ExitCode(), 0) << r[1].Describe();
    EXPECT_EQ(r[1].out, "x\n1\n");
    sb.ClearTmp();
    EXPECT_FALSE(sb.Exists("/tmp/m"));
    EXPECT_EQ(Sh(sb, "ls -A /tmp; grep -c ' /tmp/m ' /proc/mounts"), "0\n");
}

}  // namespace
