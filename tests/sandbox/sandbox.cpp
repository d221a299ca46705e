// The appliance sandbox: see sandbox.h.
#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifndef TOVA_SANDBOX_BASE
// Builds a throw-away appliance in a per-process work directory: a root tree, disk images, kernel
// files, and lists of binds, devices and mounts recorded by the configuration methods, with Path
// mapping inside paths to host paths. RunImpl forks NamespaceMain, which unshares mount, IPC, PID,
// UTS and network namespaces and forks InitMain as the new PID 1. InitMain assembles /usr, /dev,
// /proc, the binds and the mounts, chroots, and runs each command through RunStep, which leaves
// stdout, stderr, syslog and status files per step. The parent waits with a timeout and reads
// those files back into SandboxResults. An optional power-cut server serves the images, and a FUSE
// helper mounts exFAT from outside the run; the destructor removes the work directory.
#define TOVA_SANDBOX_BASE "/tmp/tova-sandbox"
#endif
#ifndef TOVA_STANDIN_DIR
#define TOVA_STANDIN_DIR "stand-ins/bin"
#endif
#ifndef TOVA_CRASH_POINT_BIN
#define TOVA_CRASH_POINT_BIN "crash-point"
#endif
#ifndef TOVA_POWER_CUT_BIN
#define TOVA_POWER_CUT_BIN "power-cut"
#endif

namespace {

// Set as the run's UTS hostname and written to /etc/hostname.
constexpr const char kHostname[] = "kestnas";
constexpr const char kDefaultHwVersion[] = "KST3617xs\n";

// strerror(errno) is appended only when errno is non-zero, so callers reporting their own failure
// clear errno first.
[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error("sandbox: " + what +
                             (errno ? std::string(": ") + strerror(errno) : ""));
}

// Creates each prefix in turn: "/x/y" makes "/x" and then "/x/y". EEXIST is ignored at every step,
// and errno is cleared at the end so a later Fail does not report a stale EEXIST.
void MkdirP(const std::string &path, mode_t mode = 0755) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty()) {
            continue;
        }
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
            Fail("mkdir " + cur);
        }
    }
    errno = 0;
}

// "/a" and a name with no slash both give "/"; "/a/b" gives "/a".
std::string Dirname(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// The entry of /usr that a path inside lies in ("/usr/sbin/x", "/sbin/x":
// "sbin"; "/bin", "/sbin", "/lib" and "/lib64" lead into /usr), or "".
std::string UsrEntryOf(const std::string &path) {
    std::string p = path;
    for (const char *link : {"/bin", "/sbin", "/lib", "/lib64"}) {
        size_t n = strlen(link);
        if (p.compare(0, n, link) == 0 && (p.size() == n || p[n] == '/')) {
            p = "/usr" + p;
            break;
        }
    }
    if (p.compare(0, 5, "/usr/") != 0) {
        return "";
    }
    // The entry runs up to the next slash: "/usr/bin/x" gives "bin", and "/usr" alone gives "".
    // "kest" is excluded because /usr/kest is the appliance's own directory in the work tree, not
    // a host entry.
    std::string entry = p.substr(5, p.find('/', 5) - 5);
    return entry == "kest" ? "" : entry;
}

// Removes what the folder open at fd holds, by descriptors, so that a tree
// deeper than PATH_MAX goes too (nftw gives up there and left such work
// directories behind). Never steps onto another file system. Takes fd.
void RemoveContentsAt(int fd, dev_t dev) {
    // fdopendir takes over fd, so closedir closes it; on failure it is closed here so that
    // ownership still passes.
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
            continue;
        }
        struct stat st;
        // AT_SYMLINK_NOFOLLOW makes a symlink to a directory count as a file, so it is unlinked
        // and never followed.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            unlinkat(dirfd(d), e->d_name, 0);
            continue;
        }
        if (st.st_dev != dev) {
            continue;  // something mounted here
        }
        // O_NOFOLLOW refuses an entry that was swapped for a symlink after fstatat.
        int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            RemoveContentsAt(sub, dev);
        }
        // Fails quietly when a mount below kept something in place, leaving that directory.
        unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
    }
    closedir(d);
}

// A file is simply unlinked; for a directory, the directory's own st_dev bounds the descent.
void RemoveTree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        RemoveContentsAt(fd, st.st_dev);
    }
    rmdir(path.c_str());
}

// Work directories of test processes that were killed before they could
// clean up ("sbx.<pid>.<random>").
void RemoveStaleWorkDirs(const std::string &base) {
    DIR *d = opendir(base.c_str());
    if (d == nullptr) {
        return;
    }
    while (struct dirent *e = readdir(d)) {
        int pid = 0;
        // A directory is removed only when kill(pid, 0) reports ESRCH, so a live owner (EPERM or
        // success) keeps it. A pid reused by another process also keeps it.
        if (sscanf(e->d_name, "sbx.%d.", &pid) == 1 && pid > 0 && kill(pid, 0) != 0 &&
            errno == ESRCH) {
            RemoveTree(base + "/" + e->d_name);
        }
    }
    closedir(d);
    errno = 0;
}

// Short writes continue from where they stopped and EINTR retries; a zero-byte write counts as
// failure.
bool WriteAll(int fd, const void *buf, size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Errors of the processes inside the namespaces go to a file the test reads.
struct SetupLog {
    // -1 when the setup-error file could not be opened; Die then only exits.
    int fd = -1;
    [[noreturn]] void Die(const std::string &what) const {
        std::string msg = what + ": " + strerror(errno) + "\n";
        if (fd >= 0) {
            WriteAll(fd, msg.data(), msg.size());
        }
        // 125 is the status a failed setup leaves; the parent reads the message from the file
        // instead.
        _exit(125);
    }
};

// A loop device over the image that the kernel detaches by itself once the
// last user is gone. Returns the open loop descriptor (the caller keeps it
// for as long as the device must stay) and its path.
int AttachLoop(const std::string &image, bool readOnly, std::string *devPath, uint64_t offset = 0,
               uint64_t sizeLimit = 0) {
    // The image descriptor is needed only for LOOP_CONFIGURE; the loop device keeps its own
    // reference, so it is closed on return.
    int img = open(image.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (img < 0) {
        return -1;
    }
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) {
        close(img);
        return -1;
    }
    int lfd = -1;
    // GET_FREE can hand the same number to sandboxes racing for it, so EBUSY retries up to 200
    // times; any other error stops at once.
    for (int attempt = 0; attempt < 200 && lfd < 0; attempt++) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0) {
            break;
        }
        std::string dev = "/dev/loop" + std::to_string(n);
        int fd = open(dev.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (fd < 0) {
            usleep(2000);  // the node may still be on its way
            continue;
        }
        struct loop_config cfg = {};
        cfg.fd = static_cast<uint32_t>(img);
        // With AUTOCLEAR the kernel detaches the device when its last user closes, so the returned
        // descriptor decides how long it lives.
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
        cfg.info.lo_offset = offset;
        cfg.info.lo_sizelimit = sizeLimit;
        snprintf(reinterpret_cast<char *>(cfg.info.lo_file_name), LO_NAME_SIZE, "%s",
                 image.c_str());
        if (ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
            lfd = fd;
            *devPath = dev;
            break;
        }
        int saved = errno;
        close(fd);
        if (saved != EBUSY) {
            errno = saved;
            break;
        }
        // Another sandbox took it between GET_FREE and CONFIGURE.
    }
    // errno is saved across the closes so a caller's Fail reports the LOOP_CONFIGURE or open
    // error.
    int saved = errno;
    close(ctl);
    close(img);
    errno = saved;
    return lfd;
}

bool IsExtType(std::string_view t) {
    return t == "ext2" || t == "ext3" || t == "ext4";
}

// Each run gets its own numbered directory, so the files of earlier runs stay.
std::string RunDir(const std::string &work, int runNo) {
    return work + "/run-" + std::to_string(runNo);
}

// The files of the kth command of a run.
std::string StepDir(const std::string &runDir, size_t k) {
    return runDir + "/step-" + std::to_string(k);
}

// Reads records framed by DrainSyslog: a native-endian 4-byte length, then that many bytes; a
// truncated tail is dropped. "<13>Jan  5 10:00:00 myd: hi" gives priority 13; the tag starts 16
// bytes after '>', past the timestamp, so the tag is "myd" and the message "hi".
std::vector<SyslogRecord> ParseSyslog(const std::string &data) {
    std::vector<SyslogRecord> out;
    size_t pos = 0;
    while (pos + sizeof(uint32_t) <= data.size()) {
        uint32_t len;
        memcpy(&len, data.data() + pos, sizeof(len));
        pos += sizeof(len);
        if (pos + len > data.size()) {
            break;
        }
        SyslogRecord rec;
        rec.raw = data.substr(pos, len);
        pos += len;
        const std::string &r = rec.raw;
        size_t gt = r.find('>');
        if (r.size() > 1 && r[0] == '<' && gt != std::string::npos) {
            rec.priority = atoi(r.c_str() + 1);
            // "<pri>Mmm dd hh:mm:ss tag: message"
            size_t tagStart = gt + 1 + 16;
            size_t colon = r.find(": ", tagStart);
            // With no ": " after the timestamp, everything after it is the message and the tag
            // stays empty.
            if (tagStart <= r.size() && colon != std::string::npos) {
                rec.tag = r.substr(tagStart, colon - tagStart);
                rec.message = r.substr(colon + 2);
            } else {
                rec.message = r.substr(std::min(tagStart, r.size()));
            }
        } else {
            rec.message = r;
        }
        out.push_back(std::move(rec));
    }
    return out;
}

// Empties the socket without blocking and stops at the first error other than EINTR, normally
// EAGAIN. Each datagram is framed with its length for ParseSyslog.
void DrainSyslog(int sock, int outFd) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(sock, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        uint32_t len = static_cast<uint32_t>(n);
        WriteAll(outFd, &len, sizeof(len));
        WriteAll(outFd, buf, static_cast<size_t>(n));
    }
}

// A new network namespace starts with lo down; bringing it up lets programs inside use 127.0.0.1.
void BringUpLoopback() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return;
    }
    struct ifreq ifr = {};
    snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
}

}  // namespace

// ---------------------------------------------------------------- results

bool SandboxResult::Exited() const {
    // -1 means no status was recorded, either because the command never ran or because it timed
    // out.
    return status != -1 && WIFEXITED(status);
}
int SandboxResult::ExitCode() const {
    return Exited() ? WEXITSTATUS(status) : -1;
}
bool SandboxResult::Signaled() const {
    return status != -1 && WIFSIGNALED(status);
}
int SandboxResult::Signal() const {
    return Signaled() ? WTERMSIG(status) : 0;
}

// The message texts only, in the order logged, without priority or tag.
std::vector<std::string> SandboxResult::Messages() const {
    std::vector<std::string> m;
    for (const auto &r : syslog) {
        m.push_back(r.message);
    }
    return m;
}

// Exact match on the message; the tag and priority are ignored.
bool SandboxResult::Logged(std::string_view message) const {
    for (const auto &r : syslog) {
        if (r.message == message) {
            return true;
        }
    }
    return false;
}

// Everything about a result in one text, for test failure messages.
std::string SandboxResult::Describe() const {
    std::string d = "status=" + std::to_string(status);
    if (Exited()) {
        d += " (exit " + std::to_string(ExitCode()) + ")";
    } else if (Signaled()) {
        d += " (signal " + std::to_string(Signal()) + ")";
    }
    if (timedOut) {
        d += " TIMED OUT";
    }
    d += "\n--- stdout ---\n" + out + "--- stderr ---\n" + err + "--- syslog ---\n";
    for (const auto &r : syslog) {
        d += "<" + std::to_string(r.priority) + "> " + r.tag + ": " + r.message + "\n";
    }
    return d;
}

// ---------------------------------------------------------------- host helpers

std::string SandboxReadFile(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Fail("open " + path);
    }
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (n < 0) {
        Fail("read " + path);
    }
    return data;
}

// Parent directories are created first. O_NOFOLLOW refuses a symlink at the final path. fchmod
// sets the mode exactly, since open's mode is masked by the umask and is ignored for an existing
// file.
void SandboxWriteFile(const std::string &path, std::string_view content, mode_t mode) {
    MkdirP(Dirname(path));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        Fail("create " + path);
    }
    bool ok = WriteAll(fd, content.data(), content.size());
    ok = fchmod(fd, mode) == 0 && ok;
    close(fd);
    if (!ok) {
        Fail("write " + path);
    }
}

// A linear congruential generator whose byte is bits 16 to 23 of each state, so equal n and seed
// always give equal bytes. With seed 0 the first state is 12345, and 12345 >> 16 is 0, so the
// first byte is 0.
std::string SandboxBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

namespace {
// A pipe and a child; the child gets both ends, the parent closes neither.
pid_t ForkWithPipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
        Fail("pipe");
    }
    // Flushing first keeps stdio buffers from being written once by each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        Fail("fork");
    }
    return pid;
}

// execvp of a command held as strings; returns only when it failed.
void ExecArgv(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
}
}  // namespace

// stdout and stderr share one pipe and stdin is /dev/null; the raw wait status is returned, with
// exit 127 when exec failed. dup2 leaves fds 1 and 2 without close-on-exec while the original pipe
// ends close at exec, and reading stops only when every writer, descendants included, has closed.
int SandboxHostRun(const std::vector<std::string> &argv, std::string *out) {
    int pipefd[2];
    pid_t pid = ForkWithPipe(pipefd);
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, 0);
        }
        ExecArgv(argv);
        _exit(127);
    }
    // The parent's write end must close, or the read below would never see end of file.
    close(pipefd[1]);
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            data.append(buf, static_cast<size_t>(n));
        }
    }
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out != nullptr) {
        *out = data;
    }
    return status;
}

namespace {
// Throws with the command's combined output when it did not exit 0.
void HostRunOrFail(const std::vector<std::string> &argv) {
    std::string out;
    int st = SandboxHostRun(argv, &out);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        errno = 0;
        Fail(argv[0] + " failed: " + out);
    }
}

// How long exfat-fuse may take to mount.
constexpr int kFuseMountMs = 10000;

// Mounts the block device at mnt through exfat-fuse in this process's mount
// namespace; returns its server (a child that dies with this process, its
// output to log), -1 when it did not mount. Unmount it with UnmountFuse.
pid_t MountExfatFuse(const std::string &dev, const std::string &mnt, const std::string &log,
                     bool readOnly) {
    // Mounting is detected by the mount point's st_dev changing, checked every 5 ms for up to
    // 10000 ms. The server dying first returns -1 at once; a server still not mounted at the limit
    // is killed.
    struct stat before;
    if (stat(mnt.c_str(), &before) != 0) {
        return -1;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // The server dies with this process, so a crashed run leaves no FUSE server behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int devnull = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (devnull < 0 || out < 0 || dup2(devnull, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(out, 2) < 0) {
            _exit(126);
        }
        // The server keeps no other descriptor open, such as a pipe whose reader waits for end of
        // file.
        close_range(3, ~0U, 0);
        // -d keeps it in the foreground (and logs every request).
        if (readOnly) {
            execlp("mount.exfat-fuse", "mount.exfat-fuse", "-d", "-o", "ro", dev.c_str(),
                   mnt.c_str(), static_cast<char *>(nullptr));
        } else {
            execlp("mount.exfat-fuse", "mount.exfat-fuse", "-d", dev.c_str(), mnt.c_str(),
                   static_cast<char *>(nullptr));
        }
        _exit(127);
    }
    for (int waited = 0; waited < kFuseMountMs; waited += 5) {
        struct stat now;
        if (stat(mnt.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
            return pid;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return -1;
        }
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Unmounts what MountExfatFuse mounted and waits for its server to have
// written everything out and ended.
bool UnmountFuse(const std::string &mnt, pid_t server) {
    // A plain unmount first, a lazy detach if busy; success also needs the server to exit 0, after
    // it has written everything out.
    bool ok = umount2(mnt.c_str(), 0) == 0 || umount2(mnt.c_str(), MNT_DETACH) == 0;
    int status = 0;
    while (waitpid(server, &status, 0) < 0 && errno == EINTR) {
    }
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

// ---------------------------------------------------------------- sandbox

Sandbox::Sandbox() {
    // TOVA_SANDBOX_DIR, when set and non-empty, replaces the built-in base. The "sbx.<pid>."
    // prefix is what RemoveStaleWorkDirs looks for in later processes.
    const char *base = getenv("TOVA_SANDBOX_DIR");
    std::string baseDir = base != nullptr && *base != '\0' ? base : TOVA_SANDBOX_BASE;
    MkdirP(baseDir);
    RemoveStaleWorkDirs(baseDir);
    std::string tmpl = baseDir + "/sbx." + std::to_string(getpid()) + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        Fail("mkdtemp " + tmpl);
    }
    work_ = tmpl;
    root_ = work_ + "/root";

    // The root skeleton; .sandbox/proc is where the hidden procfs is mounted, and .sandbox/real is
    // where StandIn binds the programs it replaces.
    for (const char *d :
         {"usr", "dev", "proc", "sys", "etc", "etc.defaults", "var/log", "var/lib", "run", "root",
          "home", "volume1", "mnt", "initrd", ".sandbox/proc", ".sandbox/real"}) {
        MkdirP(root_ + "/" + d);
    }
    MkdirP(root_ + "/tmp");
    // Set again by chmod because MkdirP's mode is masked by the umask; 01777 gives a
    // world-writable, sticky /tmp.
    chmod((root_ + "/tmp").c_str(), 01777);
    // Relative links into usr, so /bin and /usr/bin reach the same host directory once /usr is
    // mounted inside; UsrEntryOf maps them the same way.
    for (const char *l : {"bin", "sbin", "lib", "lib64"}) {
        if (symlink((std::string("usr/") + l).c_str(), (root_ + "/" + l).c_str()) != 0) {
            Fail("symlink");
        }
    }
    // /etc/mtab follows /proc/self/mounts, which is the crafted table when MountTable was set.
    if (symlink("/run", (root_ + "/var/run").c_str()) != 0 ||
        symlink("../proc/self/mounts", (root_ + "/etc/mtab").c_str()) != 0) {
        Fail("symlink");
    }
    // usr-kest is bound over /usr/kest in InitMain; images holds every disk image.
    MkdirP(work_ + "/usr-kest");
    MkdirP(work_ + "/images");

    Write("/etc/passwd",
          "root:x:0:0:root:/root:/bin/sh\n"
          "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
          "admin:x:1024:100:System default user:/var/services/homes/admin:/bin/sh\n"
          "guest:x:1025:100:Guest:/nonexist:/usr/sbin/nologin\n"
          "nobody:x:65534:65534:nobody:/nonexist:/usr/sbin/nologin\n");
    Write("/etc/group",
          "root:x:0:\n"
          "daemon:x:1:\n"
          "users:x:100:\n"
          "administrators:x:101:admin\n"
          "nogroup:x:65534:\n");
    Write("/etc/hostname", std::string(kHostname) + "\n");

    // /proc/sys/kernel: the host kernel's entries, reached through the hidden
    // procfs, plus the appliance kernel's own files.
    MkdirP(work_ + "/kernel");
    if (DIR *d = opendir("/proc/sys/kernel")) {
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            std::string target = "/.sandbox/proc/sys/kernel/" + name;
            // The link targets resolve only inside a run, once the hidden procfs is mounted and
            // after chroot; KernelFile replaces a link with a real file.
            if (symlink(target.c_str(), (work_ + "/kernel/" + name).c_str()) != 0) {
                closedir(d);
                Fail("symlink " + name);
            }
        }
        closedir(d);
    }
    KernelFile("kest_install_flag", "0\n");
    KernelFile("kest_hw_version", kDefaultHwVersion);

    // The host's alternatives (awk, ...) and library cache, so that its
    // programs run inside as they do outside.
    Bind("/etc/alternatives", "/etc/alternatives");
    if (access("/etc/ld.so.cache", F_OK) == 0) {
        Bind("/etc/ld.so.cache", "/etc/ld.so.cache");
    }

    // The appliance's cksum takes "-o 3"; Debian's does not.
    StandIn("cksum", "/usr/bin/cksum");
}

// The power-cut server is stopped first, since it holds the images mounted. Any SANDBOX_KEEP value
// but empty or "0" keeps the tree.
Sandbox::~Sandbox() {
    StopPowerServer(false);
    for (int fd : serialFds_) {
        close(fd);
    }
    const char *keep = getenv("SANDBOX_KEEP");
    if (keep != nullptr && *keep != '\0' && strcmp(keep, "0") != 0) {
        fprintf(stderr, "sandbox kept: %s\n", work_.c_str());
        return;
    }
    RemoveTree(work_);
}

// "/usr/kest/bin/x" maps to work/usr-kest/bin/x, and "/proc/sys/kernel/f" to work/kernel/f. With
// sbin writable, "/sbin/x" skips 1 + 4 characters and "/usr/sbin/x" skips 5 + 4, and both give
// work/usr-sbin/upper/x. Anything else lies under root_; a relative path gets a leading slash.
std::string Sandbox::Path(std::string_view inside) const {
    std::string p(inside);
    if (p.empty() || p[0] != '/') {
        p = "/" + p;
    }
    // The prefix must end at a slash or at the end of the path, so "/usr/kestrel" is not under
    // "/usr/kest".
    auto under = [&](std::string_view prefix) {
        return p.compare(0, prefix.size(), prefix) == 0 &&
               (p.size() == prefix.size() || p[prefix.size()] == '/');
    };
    if (under("/usr/kest")) {
        return work_ + "/usr-kest" + p.substr(9);
    }
    if (under("/proc/sys/kernel")) {
        return work_ + "/kernel" + p.substr(16);
    }
    std::string entry = UsrEntryOf(p);
    if (!entry.empty() &&
        std::find(writableUsr_.begin(), writableUsr_.end(), entry) != writableUsr_.end()) {
        size_t rest = under("/usr/" + entry) ? 5 + entry.size() : 1 + entry.size();
        return work_ + "/usr-" + entry + "/upper" + p.substr(rest);
    }
    return root_ + p;
}

// Only a single entry name is accepted. Repeating an entry changes nothing; upper and work become
// the overlay's layers in InitMain.
void Sandbox::WritableUsr(std::string_view entry) {
    std::string e(entry);
    if (e.empty() || e.find('/') != std::string::npos) {
        Fail("no entry of /usr: " + e);
    }
    if (std::find(writableUsr_.begin(), writableUsr_.end(), e) == writableUsr_.end()) {
        MkdirP(work_ + "/usr-" + e + "/upper");
        MkdirP(work_ + "/usr-" + e + "/work");
        writableUsr_.push_back(e);
    }
}

void Sandbox::Write(std::string_view inside, std::string_view content, mode_t mode) {
    SandboxWriteFile(Path(inside), content, mode);
}

std::string Sandbox::Read(std::string_view inside) const {
    return SandboxReadFile(Path(inside));
}

// lstat, so a dangling symlink counts as existing.
bool Sandbox::Exists(std::string_view inside) const {
    struct stat st;
    return lstat(Path(inside).c_str(), &st) == 0;
}

void Sandbox::Mkdir(std::string_view inside, mode_t mode) {
    MkdirP(Path(inside), mode);
}

// The target is stored as given and resolves inside the run.
void Sandbox::Symlink(std::string_view target, std::string_view inside) {
    std::string p = Path(inside);
    MkdirP(Dirname(p));
    if (symlink(std::string(target).c_str(), p.c_str()) != 0) {
        Fail("symlink " + p);
    }
}

void Sandbox::Remove(std::string_view inside) {
    std::string p = Path(inside);
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        RemoveTree(p);
    } else {
        unlink(p.c_str());
    }
}

// "/." copies the directory's contents, dotfiles included, into dst; cp -a keeps modes, owners,
// times and links.
void Sandbox::CopyTree(const std::string &hostDir, std::string_view insideDir) {
    std::string dst = Path(insideDir);
    MkdirP(dst);
    HostRunOrFail({"cp", "-a", "--", hostDir + "/.", dst});
}

std::string Sandbox::ImagePath(std::string_view name) const {
    return work_ + "/images/" + std::string(name) + ".img";
}

// A device of the same name is replaced, keeping its place in the list.
void Sandbox::BlockDevice(std::string_view name, const std::string &seedDir, unsigned sizeMiB,
                          std::string_view fsType) {
    std::string image = ImagePath(name);
    MakeImage(image, sizeMiB, fsType, seedDir);
    AddDevice({std::string(name), image, std::string(fsType)});
}

bool Sandbox::KernelHasExfat() {
    // Decided once per process. When the kernel does not list exfat, one quiet modprobe is tried
    // and the list is read again; the tab and newline make it an exact name match.
    static const bool has = [] {
        auto listed = [] {
            std::string fs = SandboxReadFile("/proc/filesystems");
            return fs.find("\texfat\n") != std::string::npos;
        };
        if (listed()) {
            return true;
        }
        SandboxHostRun({"modprobe", "-q", "exfat"});
        return listed();
    }();
    return has;
}

namespace {
// Runs copy(mnt) in a child with a mount namespace of its own, where the
// image's file system (of that kind, else ext4 or btrfs) is mounted at mnt
// over a loop device (a part of the image), through exfat-fuse for exFAT
// where the kernel has no driver; unmounted again once copy ended (what a
// server held written out). Returns the child's wait status: 0 when all
// went well.
int WithImageMounted(const std::string &image, uint64_t offset, uint64_t sizeLimit,
                     const std::string &fsType, bool readOnly, const std::string &mnt,
                     const std::function<bool()> &copy) {
    // The mount point is made before the fork so the parent can remove it afterwards.
    MkdirP(mnt);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        Fail("fork");
    }
    if (pid == 0) {
        // The mount and its loop device vanish with this process.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(2);
        }
        std::string dev;
        if (AttachLoop(image, readOnly, &dev, offset, sizeLimit) < 0) {
            _exit(3);
        }
        bool mounted = false;
        pid_t server = -1;
        if (fsType == "exfat" && !Sandbox::KernelHasExfat()) {
            server = MountExfatFuse(dev, mnt, mnt + ".log", readOnly);
            mounted = server > 0;
        }
        // The named kind is tried first, then ext4, then btrfs. Once the exFAT server or any
        // earlier attempt mounted, the others are skipped.
        for (const std::string &t : {fsType, std::string("ext4"), std::string("btrfs")}) {
            if (!mounted && mount(dev.c_str(), mnt.c_str(), t.c_str(), readOnly ? MS_RDONLY : 0,
                                  nullptr) == 0) {
                mounted = true;
            }
        }
        if (!mounted) {
            _exit(4);
        }
        bool ok = copy();
        // The unmount runs even when copy failed, so what a FUSE server held is written out;
        // either failure gives exit 5.
        ok = (server < 0 ? umount2(mnt.c_str(), 0) == 0 : UnmountFuse(mnt, server)) && ok;
        _exit(ok ? 0 : 5);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Removed on the host after the child is gone; its mount existed only in the child's
    // namespace.
    rmdir(mnt.c_str());
    return status;
}

bool HostRunSucceeds(const std::vector<std::string> &argv) {
    int st = SandboxHostRun(argv);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Copies the seed into a fresh exFAT image. exFAT keeps no owners and no
// modes beyond read-only, so only the times are kept.
void SeedExfat(const std::string &image, const std::string &seedDir) {
    const std::string mnt = image + ".seed";
    int status = WithImageMounted(image, 0, 0, "exfat", false, mnt, [&] {
        return HostRunSucceeds({"cp", "-r", "--preserve=timestamps", "--", seedDir + "/.", mnt});
    });
    if (status != 0) {
        errno = 0;
        Fail("seeding the exFAT image " + image + " failed (" + std::to_string(status) + ")");
    }
}
}  // namespace

// ftruncate makes a sparse file of sizeMiB << 20 bytes, e.g. 16 MiB is 16777216. ext and btrfs are
// seeded by mkfs itself, exFAT by mounting it afterwards, and vfat ignores seedDir. "none" leaves
// the zero-filled file; an unknown kind throws after the file was made.
void Sandbox::MakeImage(const std::string &image, unsigned sizeMiB, std::string_view fsType,
                        const std::string &seedDir) {
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(sizeMiB) << 20) != 0) {
        Fail("image " + image);
    }
    close(fd);
    std::string t(fsType);
    if (IsExtType(t)) {
        std::vector<std::string> cmd = {"mkfs." + t, "-q", "-F"};
        if (!seedDir.empty()) {
            cmd.insert(cmd.end(), {"-d", seedDir});
        }
        cmd.push_back(image);
        HostRunOrFail(cmd);
    } else if (t == "btrfs") {
        std::vector<std::string> cmd = {"mkfs.btrfs", "-q", "-f"};
        if (!seedDir.empty()) {
            cmd.insert(cmd.end(), {"--rootdir", seedDir});
        }
        cmd.push_back(image);
        HostRunOrFail(cmd);
    } else if (t == "vfat") {
        HostRunOrFail({"mkfs.vfat", image});
    } else if (t == "exfat") {
        HostRunOrFail({"mkfs.exfat", image});
        if (!seedDir.empty()) {
            SeedExfat(image, seedDir);
        }
    } else if (t != "none") {
        errno = 0;
        Fail("unknown file system kind " + t);
    }
}

// Replacing in place keeps the devices' order, which sets the order of their loop devices and boot
// checks.
void Sandbox::AddDevice(Device device) {
    for (auto &d : devices_) {
        if (d.name == device.name) {
            d = std::move(device);
            return;
        }
    }
    devices_.push_back(std::move(device));
}

// --sparse=always keeps holes, so a large, mostly empty image costs little space.
void Sandbox::BlockDeviceFromImage(std::string_view name, const std::string &hostImage,
                                   std::string_view fsType) {
    std::string image = ImagePath(name);
    HostRunOrFail({"cp", "--sparse=always", "--", hostImage, image});
    AddDevice({std::string(name), image, std::string(fsType)});
}

// Partitions are laid out back to back from sector 2048. For 8 and 16 MiB: 2048 + 16384 + 32768 =
// 51200 sectors, a 25 MiB image, with partition 1 at sector 2048 and partition 2 at 18432. Each
// partition becomes a device named name plus its index, e.g. "sdb1", reached through an offset and
// size limit on the whole image.
void Sandbox::Disk(std::string_view name, const std::vector<DiskPartition> &partitions) {
    constexpr uint64_t kSector = 512;
    constexpr uint64_t kFirstSector = 2048;
    if (partitions.empty() || partitions.size() > 4) {
        errno = 0;
        Fail("a disk holds 1 to 4 partitions");
    }
    std::string image = ImagePath(name);
    uint64_t sectors = kFirstSector;
    for (const DiskPartition &p : partitions) {
        sectors += (static_cast<uint64_t>(p.sizeMiB) << 20) / kSector;
    }
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(sectors * kSector)) != 0) {
        Fail("image " + image);
    }
    // The master boot record: four entries of 16 bytes from byte 446, each
    // with its type at 4 and its first sector and sector count (LBA, little
    // endian) at 8 and 12; the CHS fields say "beyond CHS".
    unsigned char mbr[512] = {};
    // Stores the low 32 bits of v, least significant byte first.
    auto put32 = [](unsigned char *p, uint64_t v) {
        for (int i = 0; i < 4; i++) {
            p[i] = static_cast<unsigned char>(v >> (8 * i));
        }
    };
    uint64_t start = kFirstSector;
    std::vector<Device> parts;
    for (size_t i = 0; i < partitions.size(); i++) {
        const DiskPartition &p = partitions[i];
        uint64_t count = (static_cast<uint64_t>(p.sizeMiB) << 20) / kSector;
        unsigned char *e = mbr + 446 + 16 * i;
        e[1] = 0xfe, e[2] = 0xff, e[3] = 0xff;
        e[4] = p.type;
        e[5] = 0xfe, e[6] = 0xff, e[7] = 0xff;
        put32(e + 8, start);
        put32(e + 12, count);
        // The file system is made apart and copied into its place.
        std::string part = std::string(name) + std::to_string(i + 1);
        std::string partImage = ImagePath(part);
        MakeImage(partImage, p.sizeMiB, p.fsType, p.seedDir);
        // The whole partition image is read into memory and written at its offset; a short pwrite
        // counts as failure.
        std::string data = SandboxReadFile(partImage);
        unlink(partImage.c_str());
        if (pwrite(fd, data.data(), data.size(), static_cast<off_t>(start * kSector)) !=
            static_cast<ssize_t>(data.size())) {
            close(fd);
            Fail("write partition " + part);
        }
        parts.push_back({part, image, p.fsType, start * kSector, count * kSector});
        start += count;
    }
    // The 0x55 0xaa signature at bytes 510 and 511 marks the sector as a valid boot record.
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    bool ok = pwrite(fd, mbr, sizeof(mbr), 0) == static_cast<ssize_t>(sizeof(mbr));
    close(fd);
    if (!ok) {
        Fail("write partition table " + image);
    }
    // The whole disk holds no file system of its own: Boot skips it and KeepMounted rejects it.
    AddDevice({std::string(name), image, "none"});
    for (Device &d : parts) {
        AddDevice(std::move(d));
    }
}

// /dev/kestboot<n>, always ext2.
void Sandbox::BootPartition(int n, const std::string &seedDir, unsigned sizeMiB) {
    BlockDevice("kestboot" + std::to_string(n), seedDir, sizeMiB, "ext2");
}

// Besides the device, a mount entry, so InitMain mounts it at mountPoint in every run.
void Sandbox::VolumeImage(unsigned sizeMiB, std::string_view mountPoint, std::string_view device,
                          const std::string &seedDir) {
    BlockDevice(device, seedDir, sizeMiB, "ext4");
    mounts_.push_back({std::string(device), std::string(mountPoint), "ext4", "", false});
}

// Whether exFAT goes through FUSE is decided here, when the disk is added, from the host kernel.
void Sandbox::PluggedInDisk(unsigned sizeMiB, std::string_view fsType, std::string_view mountPoint,
                            std::string_view device, const std::string &seedDir) {
    std::string t(fsType);
    if (t != "ext4" && t != "vfat" && t != "exfat") {
        errno = 0;
        Fail("no plugged-in disk of the kind " + t);
    }
    BlockDevice(device, seedDir, sizeMiB, t);
    Mount m{std::string(device), std::string(mountPoint), t, "", false};
    m.fuse = t == "exfat" && !KernelHasExfat();
    mounts_.push_back(m);
}

// Marks the first mount of a device at mountPoint. An unplugged mount keeps its directory but is
// not mounted and needs no FUSE helper; a second call with false plugs it back.
void Sandbox::Unplug(std::string_view mountPoint, bool unplugged) {
    for (Mount &m : mounts_) {
        if (m.mountPoint == mountPoint && !m.device.empty()) {
            m.unplugged = unplugged;
            return;
        }
    }
    errno = 0;
    Fail("no device is mounted at " + std::string(mountPoint));
}

// The device stays empty, so InitMain passes "tmpfs" as the mount source.
void Sandbox::Tmpfs(std::string_view mountPoint, unsigned sizeKiB, bool readOnly) {
    mounts_.push_back(
        {"", std::string(mountPoint), "tmpfs", "size=" + std::to_string(sizeKiB) + "k", readOnly});
}

// After a power cut, Boot repairs the devices first. An unknown name falls back to its image path
// as ext2. Each dump goes to a new numbered directory, copied from a read-only mount.
std::string Sandbox::DumpDevice(std::string_view name) {
    if (powerCut_) {
        Boot();
    }
    std::string image = ImagePath(name);
    std::string fsType = "ext2";
    uint64_t offset = 0;
    uint64_t sizeLimit = 0;
    for (const auto &d : devices_) {
        if (d.name == name) {
            image = d.image;
            fsType = d.fsType;
            offset = d.offset;
            sizeLimit = d.sizeLimit;
        }
    }
    std::string out = work_ + "/dump-" + std::string(name) + "-" + std::to_string(++dumps_);
    std::string mnt = out + ".mnt";
    MkdirP(out);
    int status = WithImageMounted(image, offset, sizeLimit, fsType, true, mnt, [&] {
        return HostRunSucceeds({"cp", "-a", "--", mnt + "/.", out});
    });
    if (status != 0) {
        errno = 0;
        Fail("dump of " + std::string(name) + " failed (" + std::to_string(status) + ")");
    }
    return out;
}

// The unlink removes the link to the host kernel's entry, which the O_NOFOLLOW write would refuse.
void Sandbox::KernelFile(std::string_view name, std::string_view content) {
    std::string p = work_ + "/kernel/" + std::string(name);
    unlink(p.c_str());
    SandboxWriteFile(p, content, 0644);
}

std::string Sandbox::KernelPath(std::string_view name) const {
    return work_ + "/kernel/" + std::string(name);
}

// A non-empty text replaces /proc/mounts in later runs, with /proc built from links; empty brings
// back the real procfs.
void Sandbox::MountTable(std::string_view content) {
    mountTable_ = content;
}

// Applied in order in InitMain, so a later bind at the same path covers an earlier one.
void Sandbox::Bind(const std::string &host, std::string_view inside, bool readOnly) {
    binds_.push_back({host, std::string(inside), readOnly});
}

void Sandbox::StandIn(std::string_view name, std::string_view inside) {
    std::string host = std::string(TOVA_STANDIN_DIR) + "/" + std::string(name);
    struct stat st;
    if (stat(host.c_str(), &st) != 0) {
        Fail("no stand-in " + host);
    }
    std::string in(inside);
    if (stat(in.c_str(), &st) == 0) {
        Bind(in, "/.sandbox/real/" + std::string(name));
    } else if (std::string entry = UsrEntryOf(in); !entry.empty()) {
        WritableUsr(entry);
    }
    Bind(host, in);
}

namespace {
// Where the crash points keep their count, record and point, inside.
constexpr const char kCrashDir[] = "/.sandbox/crash";

// A path inside as it lies under /usr ("/bin/cp": "/usr/bin/cp").
std::string UnderUsr(const std::string &inside) {
    // "/bin/cp" gives "/usr/bin/cp"; paths already under /usr, "/usr/kest/..." and paths outside
    // /usr come back unchanged.
    std::string entry = UsrEntryOf(inside);
    if (entry.empty() || inside.compare(0, 5, "/usr/") == 0) {
        return inside;
    }
    return "/usr" + inside;
}

std::string Basename(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

// Each program is listed once however often it is added; the bin directory receives the displaced
// programs in RunBinds.
void Sandbox::CrashPoints(const std::vector<std::string> &programs) {
    for (const std::string &p : programs) {
        if (std::find(crashPrograms_.begin(), crashPrograms_.end(), p) == crashPrograms_.end()) {
            crashPrograms_.push_back(p);
        }
    }
    MkdirP(Path(std::string(kCrashDir) + "/bin"));
}

// Writes key=value lines to /.sandbox/crash/point: start 3 with after gives "at=3\nwhen=after\n",
// and a match adds its text and nth. The count keeps only its first number followed by " 0".
void Sandbox::ArmCrash(const CrashPoint &point) {
    std::string text;
    if (point.start > 0) {
        text += "at=" + std::to_string(point.start) + "\n";
    }
    if (!point.match.empty()) {
        text += "match=" + point.match + "\n";
        text += "nth=" + std::to_string(point.nth) + "\n";
    }
    text += point.after ? "when=after\n" : "when=before\n";
    if (point.power) {
        if (!powerCuts_) {
            errno = 0;
            Fail("a power cut needs PowerCuts()");
        }
        text += "power=1\n";
    }
    Write(std::string(kCrashDir) + "/point", text);
    // The nth match counts from here: starts go on, matches of an earlier
    // point do not.
    const std::string count = std::string(kCrashDir) + "/count";
    long starts = 0;
    if (Exists(count) && sscanf(Read(count).c_str(), "%ld", &starts) == 1) {
        Write(count, std::to_string(starts) + " 0\n");
    }
}

// Each log line with everything up to its first tab left out; empty before any run recorded
// starts.
std::vector<std::string> Sandbox::CrashStarts() const {
    std::vector<std::string> starts;
    std::string path = std::string(kCrashDir) + "/log";
    if (!Exists(path)) {
        return starts;
    }
    std::string text = Read(path);
    for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::string line = text.substr(pos, nl - pos);
        size_t tab = line.find('\t');
        starts.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return starts;
}

// The record of the start that was cut off, without its trailing newline; "" when none was.
std::string Sandbox::CrashStruck() const {
    std::string path = std::string(kCrashDir) + "/killed";
    if (!Exists(path)) {
        return "";
    }
    std::string text = Read(path);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

std::vector<Sandbox::BindSpec> Sandbox::RunBinds() const {
    std::vector<BindSpec> binds = binds_;
    for (const std::string &program : crashPrograms_) {
        // What runs there now: the last bind at its path, else the host's.
        std::string inner;
        for (const BindSpec &b : binds_) {
            if (UnderUsr(b.inside) == UnderUsr(program)) {
                inner = b.host;
            }
        }
        struct stat st;
        if (inner.empty() && stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            inner = program;
        }
        if (inner.empty()) {
            continue;
        }
        binds.push_back({inner, std::string(kCrashDir) + "/bin/" + Basename(program), true});
        binds.push_back({TOVA_CRASH_POINT_BIN, program, true});
    }
    return binds;
}

// After a power cut the appliance's /tmp starts empty, as after a restart; errno is cleared of
// what the removals left.
void Sandbox::ClearTmp() {
    std::string tmp = Path("/tmp");
    DIR *d = opendir(tmp.c_str());
    if (d == nullptr) {
        Fail("opendir " + tmp);
    }
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = tmp + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            RemoveTree(path);
        } else {
            unlink(path.c_str());
        }
    }
    closedir(d);
    errno = 0;
}

namespace {
// Where the power-cut server listens and marks a cut, inside.
constexpr const char kPowerDir[] = "/.sandbox/power";
// Its existence tells init and the host that the power was cut; Boot removes it.
constexpr const char kPowerCutMark[] = "/.sandbox/power/cut";
// How long the server may take to start, and the loop devices of a
// finished run to let go of the images.
constexpr int kPowerServerMs = 30000;

// One line from the server, "" when it ended or took longer than that.
std::string ReadServerLine(int fd, int ms) {
    std::string line;
    char c;
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, ms);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return "";
        }
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return "";
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}
}  // namespace

// Only prepares the directories; the server itself starts anew with each run.
void Sandbox::PowerCuts(bool writeCache) {
    MkdirP(Path(kPowerDir));
    MkdirP(work_ + "/power");
    powerCuts_ = true;
    writeCache_ = writeCache;
}

// Adds a mount like VolumeImage, at a mount point the appliance does not show; devices of kind
// "none" have nothing to mount.
void Sandbox::KeepMounted(std::string_view device, std::string_view hiddenMountPoint) {
    for (const Device &d : devices_) {
        if (d.name == device && d.fsType != "none") {
            mounts_.push_back({d.name, std::string(hiddenMountPoint), d.fsType, "", false});
            return;
        }
    }
    errno = 0;
    Fail("no file system on a device " + std::string(device) + " to keep mounted");
}

// While the server runs, each image is reached through its root: work/images/md2.img becomes
// /proc/<pid>/root<work>/power/md2.img.
std::string Sandbox::ServedImage(const std::string &image) const {
    if (powerPid_ <= 0) {
        return image;
    }
    // The server's mount lives in its own mount namespace only.
    return "/proc/" + std::to_string(powerPid_) + "/root" + work_ + "/power/" + Basename(image);
}

// The control socket becomes fd 3 in the server. It is first moved to 10 or above so that the dup2
// calls onto 0 to 2 cannot close it. getppid catches a parent that died before prctl, which
// PDEATHSIG would not report. The server must answer "ready" within 30 s.
void Sandbox::StartPowerServer() {
    StopPowerServer(false);  // one a run cut short by an error left
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        Fail("socketpair");
    }
    std::string images = work_ + "/images";
    std::string mnt = work_ + "/power";
    std::string control = Path(kPowerDir);
    std::string log = work_ + "/power.log";
    pid_t parent = getpid();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        Fail("fork");
    }
    if (pid == 0) {
        // Dies with the test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(1);
        }
        int ctl = fcntl(fds[1], F_DUPFD, 10);
        int devnull = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (ctl < 0 || devnull < 0 || out < 0 || dup2(devnull, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(out, 2) < 0 || dup2(ctl, 3) < 0) {
            _exit(126);
        }
        close_range(4, ~0U, 0);
        if (writeCache_) {
            execl(TOVA_POWER_CUT_BIN, "power-cut", "--write-cache", images.c_str(), mnt.c_str(),
                  control.c_str(), static_cast<char *>(nullptr));
        } else {
            execl(TOVA_POWER_CUT_BIN, "power-cut", images.c_str(), mnt.c_str(), control.c_str(),
                  static_cast<char *>(nullptr));
        }
        _exit(127);
    }
    close(fds[1]);
    powerPid_ = pid;
    powerFd_ = fds[0];
    if (ReadServerLine(powerFd_, kPowerServerMs) != "ready") {
        StopPowerServer(false);
        std::string text = access(log.c_str(), F_OK) == 0 ? SandboxReadFile(log) : "";
        errno = 0;
        Fail("the power-cut server did not start: " + text);
    }
}

// With waitIdle the server is asked for "idle" and must answer the same. The server is killed
// either way, and an unanswered request throws after cleanup.
void Sandbox::StopPowerServer(bool waitIdle) {
    if (powerPid_ <= 0) {
        return;
    }
    bool idle = !waitIdle || (WriteAll(powerFd_, "idle\n", 5) &&
                              ReadServerLine(powerFd_, kPowerServerMs) == "idle");
    close(powerFd_);
    kill(powerPid_, SIGKILL);
    while (waitpid(powerPid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    powerPid_ = -1;
    powerFd_ = -1;
    if (!idle) {
        errno = 0;
        Fail("the loop devices of the run did not let go of the images");
    }
}

// Runs a file system check on each device through a loop device. e2fsck exit codes up to 3 (errors
// corrected) pass, while 4 and above throw; vfat and exfat pass up to 1. Every check is recorded
// before a failure throws. /tmp and the cut mark are cleared last.
void Sandbox::Boot() {
    bootChecks_.clear();
    for (const Device &d : devices_) {
        std::vector<std::string> cmd;
        int worstGood = 0;  // the highest exit code that leaves a sound file system
        if (IsExtType(d.fsType)) {
            cmd = {"e2fsck", "-fy"};
            worstGood = 3;  // 1 and 2: errors corrected
        } else if (d.fsType == "vfat") {
            cmd = {"fsck.vfat", "-a"};
            worstGood = 1;  // 1: errors corrected
        } else if (d.fsType == "exfat") {
            cmd = {"fsck.exfat", "-y"};
            worstGood = 1;  // 1: errors corrected
        } else {
            continue;  // btrfs recovers at its mount; "none" holds none
        }
        std::string dev;
        int lfd = AttachLoop(d.image, false, &dev, d.offset, d.sizeLimit);
        if (lfd < 0) {
            Fail("loop device for " + d.image);
        }
        cmd.push_back(dev);
        BootCheck check;
        check.device = d.name;
        check.status = SandboxHostRun(cmd, &check.output);
        close(lfd);
        // The device as the appliance names it, not the host's loop device.
        for (size_t pos; (pos = check.output.find(dev)) != std::string::npos;) {
            check.output.replace(pos, dev.size(), "/dev/" + d.name);
        }
        bootChecks_.push_back(check);
        if (!WIFEXITED(check.status) || WEXITSTATUS(check.status) > worstGood) {
            errno = 0;
            Fail("boot check of " + d.name + " failed (" + std::to_string(check.status) +
                 "): " + check.output);
        }
    }
    ClearTmp();
    unlink(Path(kPowerCutMark).c_str());
    powerCut_ = false;
}

// The master goes to the caller; the slave stays open in serialFds_ until the destructor, so the
// terminal stays in place between runs. The slave is bound writable at inside.
int Sandbox::SerialLine(std::string_view inside) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slave[64];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, slave, sizeof(slave)) != 0) {
        Fail("pseudo-terminal");
    }
    serialFds_.push_back(master);
    // A node of the slave made elsewhere does not open: the kernel wants the
    // one in its devpts, so that one is bound.
    int fd = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        Fail(std::string("open ") + slave);
    }
    serialFds_.push_back(fd);
    Bind(slave, inside, false);
    return master;
}

// A one-command sequence, returning its only result.
SandboxResult Sandbox::Run(const std::vector<std::string> &argv, std::chrono::seconds timeout) {
    return RunSequence({argv}, timeout).at(0);
}

// Every command must be non-empty before anything starts.
std::vector<SandboxResult> Sandbox::RunSequence(const Commands &commands,
                                                std::chrono::seconds timeout) {
    if (commands.empty()) {
        errno = 0;
        Fail("no command");
    }
    for (const auto &argv : commands) {
        if (argv.empty()) {
            errno = 0;
            Fail("empty command");
        }
    }
    return RunImpl(nullptr, &commands, timeout);
}

SandboxResult Sandbox::RunFn(const std::function<int()> &fn, std::chrono::seconds timeout) {
    return RunImpl(&fn, nullptr, timeout).at(0);
}

// After a power cut the devices are repaired first. runBinds_ is computed before the fork so the
// run's processes inherit it. powerArmed tells whether the armed point asks for a cut, for the
// check after the run.
std::vector<SandboxResult> Sandbox::RunImpl(const std::function<int()> *fn,
                                            const Commands *commands,
                                            std::chrono::seconds timeout) {
    if (powerCut_) {
        Boot();
    }
    int runNo = ++runs_;
    std::string dir = RunDir(work_, runNo);
    MkdirP(dir);
    size_t steps = commands != nullptr ? commands->size() : 1;
    runBinds_ = RunBinds();
    std::string point = std::string(kCrashDir) + "/point";
    bool powerArmed =
        Exists(point) && ("\n" + Read(point)).find("\npower=1\n") != std::string::npos;
    if (powerCuts_) {
        StartPowerServer();
    }

    // A FUSE helper is needed only for a plugged-in exFAT mount without a kernel driver.
    bool fuse = std::any_of(mounts_.begin(), mounts_.end(),
                            [](const Mount &m) { return m.fuse && !m.unplugged; });
    int fuseFds[2] = {-1, -1};
    if (fuse && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fuseFds) != 0) {
        Fail("socketpair");
    }
    int alive[2];
    // The run's processes keep the read end of alive and the host the write end. Nothing is ever
    // written, so the read end turns ready only when the host process is gone, which NamespaceMain
    // and InitMain check before they start.
    pid_t pid = ForkWithPipe(alive);
    if (pid == 0) {
        close(alive[1]);
        // The child drops the power server's control socket, so only the host talks to the server.
        if (powerFd_ >= 0) {
            close(powerFd_);
        }
        if (fuse) {
            close(fuseFds[0]);
            fuseFd_ = fuseFds[1];
        }
        NamespaceMain(alive[0], runNo, fn, commands);
    }
    close(alive[0]);
    pid_t fuseHelper = -1;
    if (fuse) {
        close(fuseFds[1]);
        fflush(nullptr);
        // Forked from the host side, outside the run's namespaces, so the FUSE servers it starts
        // are not among the processes init kills when a command ends.
        fuseHelper = fork();
        if (fuseHelper == 0) {
            close(alive[1]);
            FuseHelperMain(fuseFds[0], pid);
        }
        close(fuseFds[0]);
    }

    bool timedOut = false;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        struct pollfd pfd = {pidfd, POLLIN, 0};
        // The timeout covers the whole sequence: two commands at 120 s allow 240000 ms. Without a
        // pidfd there is no limit.
        long ms = static_cast<long>(timeout.count()) * 1000 * static_cast<long>(steps);
        int r;
        while ((r = poll(&pfd, 1, static_cast<int>(ms))) < 0 && errno == EINTR) {
        }
        if (r == 0) {
            timedOut = true;
            kill(pid, SIGKILL);
        }
        close(pidfd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The run is reaped before the write end closes, so its processes never see the host as gone.
    close(alive[1]);
    // Its mounts written out (or lost to a cut) before the devices go.
    while (fuseHelper > 0 && waitpid(fuseHelper, nullptr, 0) < 0 && errno == EINTR) {
    }
    // A cut is known from the mark. An armed power point that was used up while no mark appeared
    // means the cut never took effect, which throws.
    if (powerCuts_) {
        StopPowerServer(true);
        powerCut_ = Exists(kPowerCutMark);
        if (powerArmed && !Exists(point) && !powerCut_) {
            errno = 0;
            Fail("the power cut did not take effect: " + CrashStruck());
        }
    }

    // NamespaceMain always creates this file empty, so any text in it is a setup failure.
    std::string setupErr;
    if (access((dir + "/setup-error").c_str(), F_OK) == 0) {
        setupErr = SandboxReadFile(dir + "/setup-error");
    }
    if (!setupErr.empty()) {
        errno = 0;
        Fail("setup failed: " + setupErr);
    }
    std::vector<SandboxResult> results(steps);
    for (size_t k = 0; k < steps; k++) {
        SandboxResult &res = results[k];
        std::string step = StepDir(dir, k);
        auto text = [&](const char *name) {
            std::string path = step + "/" + name;
            return access(path.c_str(), F_OK) == 0 ? SandboxReadFile(path) : std::string();
        };
        // InitMain creates every status file before the first command and writes each last. An
        // empty one after a timeout marks that command timed out; after a cut it marks one that
        // never ran, left without a status.
        std::string statusText = text("status");
        if (!statusText.empty()) {
            res.status = atoi(statusText.c_str());
        } else if (timedOut) {
            // This command, or one before it, ran out of time.
            res.timedOut = true;
        } else if (powerCut_) {
            // The power went off in a command before it: it never ran.
        } else {
            errno = 0;
            Fail("run ended without a status (" + std::to_string(status) + ")");
        }
        res.out = text("stdout");
        res.err = text("stderr");
        res.syslog = ParseSyslog(text("syslog"));
    }
    return results;
}

// Answers "mount K\n" with "ok\n" or "no\n". The first request joins the run's mount namespace
// through nsPid, so the FUSE mounts are the run's. Paths keep the root_ prefix because this
// process is not chrooted. End of file means the run is over; every mount is then unmounted.
void Sandbox::FuseHelperMain(int fd, pid_t nsPid) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<std::pair<std::string, pid_t>> mounted;
    bool joined = false;
    std::string line;
    char c;
    ssize_t n;
    while ((n = read(fd, &c, 1)) > 0 || (n < 0 && errno == EINTR)) {
        if (n <= 0) {
            continue;
        }
        if (c != '\n') {
            line += c;
            continue;
        }
        size_t k = 0;
        bool ok = sscanf(line.c_str(), "mount %zu", &k) == 1 && k < mounts_.size();
        line.clear();
        if (ok && !joined) {
            // The run's mount namespace, so that the mount is the run's.
            std::string ns = "/proc/" + std::to_string(nsPid) + "/ns/mnt";
            int nsFd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            joined = nsFd >= 0 && setns(nsFd, CLONE_NEWNS) == 0;
            ok = joined;
            if (nsFd >= 0) {
                close(nsFd);
            }
        }
        if (ok) {
            const Mount &m = mounts_[k];
            std::string mnt = root_ + m.mountPoint;
            pid_t server =
                MountExfatFuse(root_ + "/dev/" + m.device, mnt, work_ + "/exfat-fuse.log", false);
            ok = server > 0;
            if (ok) {
                mounted.emplace_back(mnt, server);
            }
        }
        if (!WriteAll(fd, ok ? "ok\n" : "no\n", 3)) {
            break;
        }
    }
    // The run is over: every process of it gone.
    bool ok = true;
    for (const auto &[mnt, server] : mounted) {
        ok = UnmountFuse(mnt, server) && ok;
    }
    _exit(ok ? 0 : 1);
}

// A new PID namespace takes effect only for children, so init is forked to become its PID 1; its
// exit status is passed on.
void Sandbox::NamespaceMain(int aliveFd, int runNo, const std::function<int()> *fn,
                            const Commands *commands) {
    // Dies with the test, and so does everything below it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A zero-timeout poll: the read end is ready only when the host has died, and nothing is set
    // up then.
    struct pollfd pfd = {aliveFd, POLLIN, 0};
    if (poll(&pfd, 1, 0) != 0) {
        _exit(1);  // the test is gone already
    }
    std::string dir = RunDir(work_, runNo);
    // Created empty for each run, so the host can tell setup failure from success.
    SetupLog log{
        open((dir + "/setup-error").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWNET) != 0) {
        log.Die("unshare");
    }
    pid_t init = fork();
    if (init < 0) {
        log.Die("fork init");
    }
    if (init == 0) {
        close(log.fd);
        _exit(InitMain(aliveFd, runNo, fn, commands));
    }
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
}

namespace {
// One command of a run, started by its init: its output into its files,
// the system log recorded until it ends, then whatever it left running
// ended too, and its status written.
void RunStep(int outFd, int errFd, int sock, int logFd, int statusFd,
             const std::function<int()> *fn, const std::vector<std::string> *argv,
             const SetupLog &log) {
    pid_t child = fork();
    if (child < 0) {
        log.Die("fork command");
    }
    if (child == 0) {
        // setsid puts the command in a session of its own, with no controlling terminal.
        setsid();
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) {
            _exit(126);
        }
        close_range(3, ~0U, 0);
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        // Init's signal mask and dispositions would otherwise be inherited; the command starts
        // with all defaults.
        for (int s = 1; s < NSIG; s++) {
            signal(s, SIG_DFL);
        }
        // A clean environment, as on the appliance; the sanitizers keep their
        // settings.
        std::vector<std::string> keep;
        for (const char *v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char *val = getenv(v)) {
                keep.push_back(std::string(v) + "=" + val);
            }
        }
        clearenv();
        setenv("PATH", "/usr/kest/sbin:/usr/kest/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
        setenv("HOME", "/root", 1);
        setenv("LANG", "C", 1);
        for (auto &k : keep) {
            // putenv keeps a pointer into k, which stays valid because keep lives until this
            // process execs or exits.
            putenv(k.data());
        }
        umask(022);
        if (fn != nullptr) {
            fflush(nullptr);
            // fn runs in the forked child itself; the flushes matter because _exit skips stdio's.
            int rc = (*fn)();
            fflush(nullptr);
            _exit(rc);
        }
        ExecArgv(*argv);
        fprintf(stderr, "sandbox: cannot run %s: %s\n", (*argv)[0].c_str(), strerror(errno));
        _exit(127);
    }
    // The child holds the only copies of these now, so the files close when the command's
    // processes are gone.
    close(outFd);
    close(errFd);

    // Init of the appliance: record the system log and reap everything until
    // the command ends, then end what it left behind.
    int cmdStatus = -1;
    for (;;) {
        struct pollfd pfd = {sock, POLLIN, 0};
        // As PID 1, init inherits every orphan, so it reaps everything every 20 ms while draining
        // the log. The loop ends only with the command itself; daemons it left are then killed by
        // kill(-1), which reaches every other process of the namespace.
        poll(&pfd, 1, 20);
        DrainSyslog(sock, logFd);
        int st;
        pid_t p;
        while ((p = waitpid(-1, &st, WNOHANG)) > 0) {
            if (p == child) {
                cmdStatus = st;
            }
        }
        if (cmdStatus != -1) {
            break;
        }
    }
    kill(-1, SIGKILL);
    // Reaps until none are left; ECHILD ends the loop.
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    // A last drain picks up what was sent just before the kill.
    DrainSyslog(sock, logFd);
    close(logFd);
    // The wait status as decimal text, written last so its presence means the command ended.
    std::string text = std::to_string(cmdStatus);
    WriteAll(statusFd, text.data(), text.size());
    close(statusFd);
}
}  // namespace

// Runs as PID 1 of the run. It appends to the setup-error file NamespaceMain created.
int Sandbox::InitMain(int aliveFd, int runNo, const std::function<int()> *fn,
                      const Commands *commands) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct pollfd apfd = {aliveFd, POLLIN, 0};
    if (poll(&apfd, 1, 0) != 0) {
        return 1;
    }
    std::string dir = RunDir(work_, runNo);
    SetupLog log{open((dir + "/setup-error").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
    size_t steps = commands != nullptr ? commands->size() : 1;
    // Each command's files; the status is written last: empty means it never
    // ended.
    struct StepFiles {
        int out, err, log, status;
    };
    std::vector<StepFiles> files;
    for (size_t k = 0; k < steps; k++) {
        std::string step = StepDir(dir, k);
        MkdirP(step);
        auto create = [&](const char *name) {
            return open((step + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        0644);
        };
        // Every step's files exist before the first command runs, so an empty status file marks a
        // command that never ended.
        StepFiles f = {create("stdout"), create("stderr"), create("syslog"), create("status")};
        if (f.out < 0 || f.err < 0 || f.log < 0 || f.status < 0) {
            log.Die("run files");
        }
        files.push_back(f);
    }

    const std::string &r = root_;
    auto mountOrDie = [&](const char *src, const std::string &dst, const char *type,
                          unsigned long flags, const char *data = nullptr) {
        if (mount(src, dst.c_str(), type, flags, data) != 0) {
            log.Die(std::string("mount ") + (src ? src : "") + " on " + dst);
        }
    };
    // A new bind mount ignores MS_RDONLY, so read-only takes a second remount of the bind.
    auto bindReadOnly = [&](const std::string &src, const std::string &dst) {
        mountOrDie(src.c_str(), dst, nullptr, MS_BIND | MS_REC);
        mountOrDie(nullptr, dst, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY);
    };

    // Everything private first, so no mount made here propagates to the host.
    mountOrDie(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);
    if (sethostname(kHostname, strlen(kHostname)) != 0) {
        log.Die("sethostname");
    }
    BringUpLoopback();
    // The root tree bound onto itself, recursively, as a mount of this namespace.
    mountOrDie(r.c_str(), r, nullptr, MS_BIND | MS_REC);

    // /usr: the host's, read-only, entry by entry, so that /usr/kest can be
    // the appliance's own.
    std::string usr = r + "/usr";
    // A tmpfs over the root's usr receives one placeholder per host /usr entry. Symlinks are
    // recreated, writable entries get an overlay with the host directory as lower layer, and
    // everything else is bound read-only.
    mountOrDie("tmpfs", usr, "tmpfs", 0, "mode=0755");
    if (DIR *d = opendir("/usr")) {
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == ".." || name == "kest") {
                continue;
            }
            std::string src = "/usr/" + name;
            std::string dst = usr + "/" + name;
            struct stat st;
            if (lstat(src.c_str(), &st) != 0) {
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                char target[4096];
                ssize_t n = readlink(src.c_str(), target, sizeof(target) - 1);
                if (n > 0) {
                    target[n] = '\0';
                    if (symlink(target, dst.c_str()) != 0) {
                        log.Die("symlink " + dst);
                    }
                }
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                mkdir(dst.c_str(), 0755);
            } else {
                close(open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            }
            if (S_ISDIR(st.st_mode) &&
                std::find(writableUsr_.begin(), writableUsr_.end(), name) != writableUsr_.end()) {
                std::string layers = work_ + "/usr-" + name;
                mountOrDie("overlay", dst, "overlay", 0,
                           ("lowerdir=" + src + ",upperdir=" + layers + "/upper,workdir=" + layers +
                            "/work")
                               .c_str());
                continue;
            }
            bindReadOnly(src, dst);
        }
        closedir(d);
    }
    // The appliance's /usr/kest is bound over an empty directory, before /usr turns read-only.
    mkdir((usr + "/kest").c_str(), 0755);
    mountOrDie((work_ + "/usr-kest").c_str(), usr + "/kest", nullptr, MS_BIND);
    // /usr is read-only from here on, which is why StandIn makes an entry writable when its file
    // must be created.
    mountOrDie(nullptr, usr, nullptr, MS_REMOUNT | MS_RDONLY, "mode=0755");

    // /dev
    std::string dev = r + "/dev";
    mountOrDie("tmpfs", dev, "tmpfs", MS_NOSUID, "mode=0755");
    struct Node {
        const char *name;
        unsigned maj, min;
    };
    for (const Node &n : {Node{"null", 1, 3}, Node{"zero", 1, 5}, Node{"full", 1, 7},
                          Node{"random", 1, 8}, Node{"urandom", 1, 9}, Node{"tty", 5, 0}}) {
        std::string p = dev + "/" + n.name;
        if (mknod(p.c_str(), S_IFCHR | 0666, makedev(n.maj, n.min)) != 0) {
            log.Die("mknod " + p);
        }
        // chmod repeats 0666 because mknod's mode is masked by the umask.
        chmod(p.c_str(), 0666);
    }
    static constexpr const char *kDevLinks[][2] = {{"fd", "/proc/self/fd"},
                                                   {"stdin", "/proc/self/fd/0"},
                                                   {"stdout", "/proc/self/fd/1"},
                                                   {"stderr", "/proc/self/fd/2"}};
    for (const auto &link : kDevLinks) {
        if (symlink(link[1], (dev + "/" + link[0]).c_str()) != 0) {
            log.Die("symlink /dev");
        }
    }
    mkdir((dev + "/shm").c_str(), 01777);
    chmod((dev + "/shm").c_str(), 01777);
    std::vector<int> loopFds;
    // Each device's image gets a loop device, through the power server when one runs, and a block
    // node in /dev named as on the appliance, with the loop's device number. The descriptors stay
    // open to the end, since AUTOCLEAR detaches at the last close.
    for (const Device &d : devices_) {
        std::string loopDev;
        int lfd = AttachLoop(ServedImage(d.image), false, &loopDev, d.offset, d.sizeLimit);
        if (lfd < 0) {
            log.Die("loop device for " + d.image);
        }
        loopFds.push_back(lfd);
        struct stat st;
        if (fstat(lfd, &st) != 0) {
            log.Die("fstat loop");
        }
        std::string node = dev + "/" + d.name;
        if (mknod(node.c_str(), S_IFBLK | 0660, st.st_rdev) != 0) {
            log.Die("mknod " + node);
        }
    }

    // /proc, with the appliance kernel's files in /proc/sys/kernel.
    mountOrDie("proc", r + "/.sandbox/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    if (mountTable_.empty()) {
        mountOrDie("proc", r + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    } else {
        // A crafted mount table: /proc is made of links into the hidden
        // procfs, but for "mounts" (the test's text) and "sys/kernel".
        auto linkEntries = [&](const std::string &real, const std::string &dst,
                               std::initializer_list<std::string_view> except) {
            DIR *d = opendir((r + "/.sandbox/proc" + real).c_str());
            if (d == nullptr) {
                log.Die("opendir " + real);
            }
            while (struct dirent *e = readdir(d)) {
                std::string name = e->d_name;
                bool skip = name == "." || name == "..";
                for (std::string_view x : except) {
                    skip = skip || name == x;
                }
                if (!skip && symlink(("/.sandbox/proc" + real + "/" + name).c_str(),
                                     (dst + "/" + name).c_str()) != 0) {
                    log.Die("symlink " + name);
                }
            }
            closedir(d);
        };
        std::string proc = r + "/proc";
        mountOrDie("tmpfs", proc, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555");
        // /proc/cpuinfo, for example, becomes a link to /.sandbox/proc/cpuinfo. mounts and sys are
        // left out: mounts becomes the test's text, and sys is rebuilt the same way without
        // kernel, which is bound next.
        linkEntries("", proc, {"mounts", "sys"});
        mkdir((proc + "/sys").c_str(), 0555);
        linkEntries("/sys", proc + "/sys", {"kernel"});
        mkdir((proc + "/sys/kernel").c_str(), 0555);
        int fd = open((proc + "/mounts").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
        if (fd < 0 || !WriteAll(fd, mountTable_.data(), mountTable_.size())) {
            log.Die("crafted mount table");
        }
        close(fd);
    }
    // In both cases /proc/sys/kernel is the work tree's kernel directory of links and files.
    mountOrDie((work_ + "/kernel").c_str(), r + "/proc/sys/kernel", nullptr, MS_BIND);

    for (const BindSpec &b : runBinds_) {
        // The path as the command sees it: /usr/kest and /proc/sys/kernel are
        // mounts of their own by now, and a bind below the work directory's
        // copy of them would stay hidden.
        std::string dst = r + (b.inside.empty() || b.inside[0] != '/' ? "/" : "") + b.inside;
        struct stat sst, dst_st;
        if (stat(b.host.c_str(), &sst) != 0) {
            log.Die("bind source " + b.host);
        }
        // A missing mount point is created as the source's kind, directory or empty file.
        if (lstat(dst.c_str(), &dst_st) != 0) {
            MkdirP(Dirname(dst));
            if (S_ISDIR(sst.st_mode)) {
                mkdir(dst.c_str(), 0755);
            } else {
                close(open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            }
        }
        if (b.readOnly) {
            bindReadOnly(b.host, dst);
        } else {
            mountOrDie(b.host.c_str(), dst, nullptr, MS_BIND | MS_REC);
        }
    }

    // From here on, paths are the appliance's own, so mounts_ uses inside mount points and /dev
    // nodes.
    if (chroot(r.c_str()) != 0 || chdir("/") != 0) {
        log.Die("chroot");
    }

    // Mounted through the appliance's own node, so that the mount table names
    // a device that exists inside.
    for (size_t k = 0; k < mounts_.size(); k++) {
        const Mount &m = mounts_[k];
        // Without a device, the file system kind doubles as the source, as for tmpfs.
        std::string node = m.device.empty() ? m.fsType : "/dev/" + m.device;
        // Made even for an unplugged disk, so the mount point exists while nothing is mounted
        // there.
        MkdirP(m.mountPoint);
        if (m.unplugged) {
            continue;
        }
        if (m.fuse) {
            // Mounted from outside the run's processes: FuseHelperMain.
            std::string request = "mount " + std::to_string(k) + "\n";
            char answer[3] = {};
            if (!WriteAll(fuseFd_, request.data(), request.size()) ||
                read(fuseFd_, answer, sizeof(answer)) != 3 || memcmp(answer, "ok\n", 3) != 0) {
                log.Die("exfat-fuse on " + m.mountPoint);
            }
            continue;
        }
        mountOrDie(node.c_str(), m.mountPoint, m.fsType.c_str(), m.readOnly ? MS_RDONLY : 0,
                   m.data.empty() ? nullptr : m.data.c_str());
    }

    // The run's /dev/log. chmod lets processes of any user log; the 4 MiB receive buffer holds
    // bursts between the 20 ms drains, within what the kernel grants.
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "/dev/log");
    if (sock < 0 || bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        log.Die("/dev/log");
    }
    chmod("/dev/log", 0666);
    int bufSize = 4 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof(bufSize));

    // Commands run in order with the same mounts and log socket. Once the cut mark appears, the
    // rest are skipped and their status files stay empty.
    for (size_t k = 0; k < steps; k++) {
        RunStep(files[k].out, files[k].err, sock, files[k].log, files[k].status, fn,
                commands != nullptr ? &(*commands)[k] : nullptr, log);
        if (powerCuts_ && access(kPowerCutMark, F_OK) == 0) {
            break;  // the appliance is off
        }
    }
    // Returning ends PID 1, and the kernel then ends whatever is left of the namespace.
    for (int fd : loopFds) {
        close(fd);
    }
    return 0;
}
