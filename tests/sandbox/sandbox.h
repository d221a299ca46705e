// A throw-away appliance for tests and demos.
//
// A Sandbox is a work directory on the host holding the appliance's root
// file system (a skeleton with /etc, /etc.defaults, /tmp, /var/log, /run,
// /volume1, ...), disk images and the recorded output of every run. Each
// run() starts a command inside private mount, IPC, PID, UTS and network
// namespaces, chrooted into that root, with:
//   - the host's /usr bound read-only (and /bin, /sbin, /lib, /lib64 as links
//     into it), an own writable /usr/kest;
//   - an own /dev: null, zero, full, random, urandom, tty, fd links, and block
//     nodes for the disk images the test declared (loop devices that the
//     kernel frees as soon as the run is over);
//   - a real /proc whose /proc/sys/kernel also holds the appliance kernel's
//     files (kest_install_flag, kest_hw_version), kept in the work directory
//     so that the test reads what the program wrote;
//   - a datagram socket at /dev/log that records every system-log line;
//   - stand-in programs bound over the host's where this machine differs from
//     the appliance.
// The appliance is a running system: its root holds "/initrd", which a
// network install lacks (a case of one removes it).
// Everything a run sets up dies with it, also when the test is killed.
// Needs root.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

struct SyslogRecord {
    int priority = -1;    // facility and level as sent ("<%d>")
    std::string tag;      // program name glibc puts in front
    std::string message;  // the text after "tag: "
    std::string raw;      // the datagram as received
};

struct SandboxResult {
    int status = -1;  // raw wait status of the command, -1 when it never ran
    bool timedOut = false;
    std::string out;  // its standard output
    std::string err;  // its standard error
    std::vector<SyslogRecord> syslog;

    bool Exited() const;
    int ExitCode() const;  // -1 unless it exited
    bool Signaled() const;
    int Signal() const;
    std::vector<std::string> Messages() const;    // syslog messages in order
    bool Logged(std::string_view message) const;  // one message equals this
    std::string Describe() const;                 // for test failure output
};

class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // Work directory on the host; kept after the test when SANDBOX_KEEP is set.
    const std::string &Work() const { return work_; }

    // Host path of a path inside the appliance.
    std::string Path(std::string_view inside) const;

    // Files of the appliance, seen from the host (before or after a run).
    void Write(std::string_view inside, std::string_view content, mode_t mode = 0644);
    std::string Read(std::string_view inside) const;          // throws when absent
    bool Exists(std::string_view inside) const;               // lstat, links not followed
    void Mkdir(std::string_view inside, mode_t mode = 0755);  // with parents
    void Symlink(std::string_view target, std::string_view inside);
    void Remove(std::string_view inside);
    void CopyTree(const std::string &hostDir, std::string_view insideDir);

    // A block device "/dev/<name>" backed by a fresh image file holding a file
    // system of the given kind, filled from seedDir (ext2/3/4) when given.
    void BlockDevice(std::string_view name, const std::string &seedDir = {}, unsigned sizeMiB = 16,
                     std::string_view fsType = "ext2");
    // "/dev/kestboot1" or "/dev/kestboot2".
    void BootPartition(int n, const std::string &seedDir = {}, unsigned sizeMiB = 16);
    // A block device "/dev/<name>" over a copy of an image file that the test
    // made itself (a file system made with options of its own, a damaged one).
    void BlockDeviceFromImage(std::string_view name, const std::string &hostImage,
                              std::string_view fsType = "ext2");

    // One partition of a Disk(): its size, its file system (as BlockDevice
    // takes it) filled from seedDir, and its type in the partition table.
    struct DiskPartition {
        unsigned sizeMiB = 16;
        std::string fsType = "ext4";
        std::string seedDir;
        unsigned char type = 0x83;
    };
    // A disk "/dev/<name>" (such as "sda") holding an MS-DOS partition table
    // with these partitions one after the other from sector 2048, and a block
    // node "/dev/<name><n>" for partition n (from 1) over its part of the
    // same image. DumpDevice("<name><n>") reads a partition back.
    void Disk(std::string_view name, const std::vector<DiskPartition> &partitions);
    // Copies the file system of a block device into a fresh host directory and
    // returns its path.
    std::string DumpDevice(std::string_view name);
    std::string ImagePath(std::string_view name) const;

    // /volume1 (or another mount point) as an ext4 image of that size on the
    // block device "/dev/<device>", mounted before the command starts, instead
    // of a plain directory, filled from seedDir when given; read it back with
    // DumpDevice(device).
    void VolumeImage(unsigned sizeMiB, std::string_view mountPoint = "/volume1",
                     std::string_view device = "md2", const std::string &seedDir = {});

    // A plugged-in disk: the block device "/dev/<device>" holding a file
    // system of that kind ("ext4", "vfat" or "exfat"), filled from seedDir
    // (ext4, exfat), mounted at the mount point before the command starts.
    // exFAT is mounted by the kernel's own driver where it has one (after
    // modprobe), else through exfat-fuse: its server runs in the run's
    // mount namespace but outside its processes, so that a kill of the run
    // leaves it running as it leaves a kernel's driver, and it is unmounted
    // (what it holds written out) when the run ends; after a power cut
    // that is lost with the rest. On exFAT every file reads as root's and
    // links do not exist. A boot after a power cut checks it (fsck.exfat -y).
    void PluggedInDisk(unsigned sizeMiB, std::string_view fsType,
                       std::string_view mountPoint = "/volumeUSB1",
                       std::string_view device = "usb1", const std::string &seedDir = {});
    // The device mounted at the mount point (VolumeImage, PluggedInDisk) is
    // unplugged for the next runs, or plugged in again: an unplugged one is
    // not mounted, its mount point an empty folder.
    void Unplug(std::string_view mountPoint, bool unplugged = true);
    // exFAT is mounted by the kernel's driver, not through FUSE.
    static bool KernelHasExfat();

    // A tmpfs of that size at the mount point (made when missing), mounted
    // before the command starts, read-only on request.
    void Tmpfs(std::string_view mountPoint, unsigned sizeKiB, bool readOnly = false);

    // A file of the appliance kernel under /proc/sys/kernel.
    void KernelFile(std::string_view name, std::string_view content);
    std::string KernelPath(std::string_view name) const;

    // Makes "/proc/mounts" read as this text instead of the real mount table,
    // for lines that cannot be mounted here (fuse kinds, odd options). /proc
    // is then made of links into a real procfs: /proc/self and the processes
    // that exist when the run starts are there, later ones only through
    // /proc/self.
    void MountTable(std::string_view content);

    // Makes the host's read-only "/usr/<entry>" (such as "lib" or "sbin",
    // also reached as "/lib" or "/sbin") writable for the runs, for what the
    // appliance has there and this machine has not ("/lib/modules", a
    // program): an overlay on the host's whose changes stay in the work
    // directory, where Path() leads.
    void WritableUsr(std::string_view entry);

    // Binds a host file or directory at a path inside the appliance.
    void Bind(const std::string &host, std::string_view inside, bool readOnly = true);
    // Binds the stand-in program of that name over the host's program at the
    // path inside; the host's own stays reachable at /.sandbox/real/<name>.
    // A program the host lacks under /usr gets its place (WritableUsr).
    void StandIn(std::string_view name, std::string_view inside);

    // A serial line at the path inside: the slave of a fresh pseudo-terminal,
    // bound there for every run. Returns the master (host descriptor) to read
    // what runs wrote; the slave's settings are read through it too. The
    // sandbox keeps a slave open as well, so that both outlive the runs, and
    // closes everything with itself.
    int SerialLine(std::string_view inside = "/dev/ttyS1");

    // Crash points (the stand-in crash-point): each program at these paths
    // inside is bound over by a tool that counts and records every start of
    // them and can cut the run off at a chosen start, as a kill or the
    // update interface would: every process of the run killed at once, only
    // the sandbox's init lives on (a power cut: CrashPoint::power). Each program stays what it was
    // there (a stand-in bound at its path included) and is run as such; programs the appliance
    // lacks are left out. The count goes on from run to run.
    void CrashPoints(const std::vector<std::string> &programs = {std::begin(UpdaterPrograms),
                                                                 std::end(UpdaterPrograms)});
    // The programs that an update run starts.
    static constexpr const char *UpdaterPrograms[] = {
        "/bin/sh",     "/bin/cp",      "/bin/mv",     "/bin/rm",        "/bin/mkdir",
        "/bin/grep",   "/bin/sync",    "/usr/bin/xz", "/usr/bin/cksum", "/bin/mount",
        "/bin/umount", "/sbin/insmod", "/sbin/rmmod"};
    struct CrashPoint {
        int start = 0;       // the run is cut off at the Nth start counted, or
        std::string match;   // at a start whose record ("name args...") begins so,
        int nth = 1;         // the nth of those;
        bool after = false;  // once the program has ended, else before it runs;
        bool power = false;  // a power cut (PowerCuts()): first every later
                             // write to the devices is dropped, then the kill
    };
    // Cuts off the next run that reaches the point (then disarmed); its nth
    // match counts from the arming.
    void ArmCrash(const CrashPoint &point);
    // The record of every start counted so far, in order ("name args...";
    // the first is start 1).
    std::vector<std::string> CrashStarts() const;
    // "N before|after name args..." of the start that cut a run off ("N
    // power-cut before|after name args..." for a power cut), "" when none did.
    std::string CrashStruck() const;

    // Power cuts: from now on the runs' block devices (every device declared,
    // the partitions of a Disk included) are served by the stand-in
    // power-cut, which writes through to the image files until a power cut
    // and drops every write after it, so that what the kernel had not yet
    // written to a device at the cut is lost. Call before the runs; each run
    // gets a fresh server. The next Run(), RunSequence(), RunFn() or
    // DumpDevice() after a cut is a boot: /tmp is emptied, and every device
    // is checked and repaired first (e2fsck -fy for ext2/3/4, which also
    // replays an ext4 journal; fsck.vfat -a for vfat; btrfs recovers at its
    // mount). A cut in a RunSequence() ends it: the later commands never
    // run (status -1). With writeCache the devices have a volatile write
    // cache, as disks do: a write reaches the image only with the next
    // flush (a file system's barrier, an fsync of the device), and the cut
    // loses every write that no flush reached, though the device had
    // answered it; reads see it while the power is on, and a run that ends
    // without a cut leaves it written.
    void PowerCuts(bool writeCache = false);
    // The last run ended with a power cut and the boot after it is still to
    // come.
    bool PowerWasCut() const { return powerCut_; }
    // What the last boot after a power cut found and did, a device a record.
    struct BootCheck {
        std::string device;  // its name, as declared
        int status = -1;     // raw wait status of the check
        std::string output;  // what the check printed
    };
    const std::vector<BootCheck> &BootChecks() const { return bootChecks_; }

    // Keeps the declared device mounted at the mount point inside for the
    // whole run, mounted before the command starts (as the appliance keeps
    // its root file system mounted): mounting it elsewhere gives a second
    // mount of the same file system, whose unmount writes nothing back.
    void KeepMounted(std::string_view device, std::string_view hiddenMountPoint);

    // Empties /tmp, as a reboot does (the next run is in fresh namespaces
    // anyway: the mounts and the semaphores of a run die with it).
    void ClearTmp();

    // Runs a program (argv[0] a path inside, or a name on PATH).
    SandboxResult Run(const std::vector<std::string> &argv,
                      std::chrono::seconds timeout = std::chrono::seconds(120));
    // Runs the commands one after the other in the same namespaces, as on an
    // appliance that is not rebooted between them: what one leaves mounted,
    // in /tmp or in its semaphores stays for the next. A command that is cut
    // off (or ends) leaves nothing running: the next starts alone. The
    // timeout is each command's.
    std::vector<SandboxResult> RunSequence(
        const std::vector<std::vector<std::string>> &commands,
        std::chrono::seconds timeout = std::chrono::seconds(120));
    // Runs a function of the test program in a forked process inside; its
    // result is the exit status.
    SandboxResult RunFn(const std::function<int()> &fn,
                        std::chrono::seconds timeout = std::chrono::seconds(120));

  private:
    struct Device {
        std::string name;
        std::string image;
        std::string fsType;
        uint64_t offset = 0;     // bytes of the image before the device
        uint64_t sizeLimit = 0;  // bytes of the device; 0: up to the image's end
    };
    struct Mount {
        std::string device;      // name of a declared device
        std::string mountPoint;  // inside
        std::string fsType;
        std::string data;  // mount options; a tmpfs has no device
        bool readOnly = false;
        bool fuse = false;       // exFAT through exfat-fuse
        bool unplugged = false;  // not mounted (Unplug)
    };
    struct BindSpec {
        std::string host;
        std::string inside;
        bool readOnly;
    };

    // A fresh image file of that size holding the file system (see BlockDevice).
    void MakeImage(const std::string &image, unsigned sizeMiB, std::string_view fsType,
                   const std::string &seedDir);
    void AddDevice(Device device);

    using Commands = std::vector<std::vector<std::string>>;
    std::vector<SandboxResult> RunImpl(const std::function<int()> *fn, const Commands *commands,
                                       std::chrono::seconds timeout);
    [[noreturn]] void NamespaceMain(int aliveFd, int runNo, const std::function<int()> *fn,
                                    const Commands *commands);
    int InitMain(int aliveFd, int runNo, const std::function<int()> *fn, const Commands *commands);
    // binds_ and, over them, the crash points.
    std::vector<BindSpec> RunBinds() const;

    std::string work_;
    std::string root_;
    int runs_ = 0;
    int dumps_ = 0;
    std::vector<Device> devices_;
    std::vector<Mount> mounts_;
    std::vector<BindSpec> binds_;
    std::string mountTable_;
    std::vector<std::string> writableUsr_;
    std::vector<std::string> crashPrograms_;
    // Power cuts: on; the server of the run being set up and its descriptor;
    // a cut that awaits its boot; the last boot's checks.
    bool powerCuts_ = false;
    bool writeCache_ = false;
    pid_t powerPid_ = -1;
    int powerFd_ = -1;
    bool powerCut_ = false;
    std::vector<BootCheck> bootChecks_;
    void StartPowerServer();
    // Once the run's loop devices let go of the images, when asked to wait.
    void StopPowerServer(bool waitIdle);
    // The image as the run's loop devices open it.
    std::string ServedImage(const std::string &image) const;
    // The boot after a power cut.
    void Boot();
    std::vector<BindSpec> runBinds_;  // of the run being set up
    std::vector<int> serialFds_;
    // The run's requests for mounts through FUSE, inside (InitMain): "mount
    // N" of mounts_[N], answered "ok" once mounted.
    int fuseFd_ = -1;
    // Serves them from outside the run's processes, in its mount namespace
    // (that of nsPid); unmounts what it mounted once the run is gone.
    [[noreturn]] void FuseHelperMain(int fd, pid_t nsPid);
};

// Reads a host file whole; throws when it cannot.
std::string SandboxReadFile(const std::string &path);
// Writes a host file whole, creating parent directories.
void SandboxWriteFile(const std::string &path, std::string_view content, mode_t mode = 0644);
// Bytes that look random (they do not compress), the same for the same seed.
std::string SandboxBytes(size_t n, unsigned seed);
// Runs a host command (argv[0] a path or a name on PATH); returns the raw
// wait status and fills out with its standard output and error.
int SandboxHostRun(const std::vector<std::string> &argv, std::string *out = nullptr);
