// power-cut: serves the sandbox's disk images to its loop devices so that a
// power cut can be modelled. Every write reaches the image file until the
// cut; from the cut on every write is dropped (and answered as done), as
// the power going off drops what the kernel had not yet written to the
// device. The files are opened with direct I/O, so that the kernel keeps
// no page cache of its own for them: what a loop device writes is on the
// device once the write was answered.
//
// With --write-cache the device has a volatile write cache, as most disks
// do: a write is answered once it is in the cache (the server's memory,
// which reads see), and reaches the image only with the next flush (the
// loop device turns a flush, and so a FUA write, into an fsync of its
// file). The cut drops whatever no flush reached, all of it: the strictest
// of the losses a cache may cause. The cache is one for each image file, as
// one disk's is for its partitions; once the run lets go of an image
// without a cut, the cache is written out, as a disk that keeps its power
// does.
//
//   power-cut [--write-cache] IMAGES MOUNT CONTROL
//
// IMAGES is the directory of the image files, served at MOUNT in a private
// mount namespace of this process (the sandbox reaches them through
// /proc/<pid>/root/MOUNT, and nothing is mounted on the host). In CONTROL it
// listens on the unix socket "socket": a line "cut" cuts the power; the
// answer "cut" comes once no write is under way and the file "cut" is there.
// Descriptor 3 is the sandbox's: "ready" is written there once serving;
// a line "idle" is answered with "idle" once no image is open any more; at
// its end the server exits. Start it with PR_SET_PDEATHSIG, so that it dies
// with the sandbox. Test equipment only.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr int kSandboxFd = 3;

std::string gImages;
// Writes hold it shared while they look at the switch and write; the cut
// takes it alone, so that no write is under way once it answers. Writers
// first: a stream of writes must not hold the cut off.
pthread_rwlock_t gCutLock;
bool gCut = false;
pthread_mutex_t gOpenLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gOpenGone = PTHREAD_COND_INITIALIZER;
int gOpen = 0;

// The write cache: the blocks written since the last flush, by image (its
// path below IMAGES) and block number. Only with --write-cache.
constexpr off_t kBlock = 4096;
bool gWriteCache = false;
pthread_mutex_t gCacheLock = PTHREAD_MUTEX_INITIALIZER;
std::map<std::string, std::map<off_t, std::string>> gCache;

std::string RealPath(const char *path) {
    return gImages + path;
}

// Reads the image file whole at off, up to its end (the rest zeros).
int ReadImage(int fd, char *buf, size_t size, off_t off) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, buf + done, size - done, off + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -errno;
        }
        if (n == 0) {
            memset(buf + done, 0, size - done);
            break;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int WriteImage(int fd, const char *buf, size_t size, off_t off) {
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(fd, buf + done, size - done, off + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? -errno : -EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The cached blocks of one image written to it (a flush); gCacheLock held.
int WriteBack(const std::string &image, int fd) {
    auto it = gCache.find(image);
    if (it == gCache.end()) {
        return 0;
    }
    for (const auto &[block, data] : it->second) {
        int rc = WriteImage(fd, data.data(), data.size(), block * kBlock);
        if (rc != 0) {
            return rc;
        }
    }
    gCache.erase(it);
    return 0;  // the image's own page cache is the medium, as above
}

// A write into the cache: whole blocks taken over, partial ones merged with
// what the device holds now; gCacheLock held.
int CacheWrite(const std::string &image, int fd, const char *buf, size_t size, off_t off) {
    std::map<off_t, std::string> &blocks = gCache[image];
    for (size_t done = 0; done < size;) {
        const off_t at = off + static_cast<off_t>(done);
        const off_t block = at / kBlock;
        const size_t inBlock = static_cast<size_t>(at - block * kBlock);
        const size_t n = std::min(size - done, static_cast<size_t>(kBlock) - inBlock);
        auto b = blocks.find(block);
        if (b == blocks.end()) {
            std::string data(static_cast<size_t>(kBlock), '\0');
            if (n < static_cast<size_t>(kBlock)) {
                int rc = ReadImage(fd, data.data(), data.size(), block * kBlock);
                if (rc != 0) {
                    return rc;
                }
            }
            b = blocks.emplace(block, std::move(data)).first;
        }
        memcpy(b->second.data() + inBlock, buf + done, n);
        done += n;
    }
    return 0;
}

void *Init(struct fuse_conn_info *, struct fuse_config *cfg) {
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    return nullptr;
}

int GetAttr(const char *path, struct stat *st, struct fuse_file_info *) {
    return lstat(RealPath(path).c_str(), st) == 0 ? 0 : -errno;
}

int Open(const char *path, struct fuse_file_info *fi) {
    int fd = open(RealPath(path).c_str(), (fi->flags & O_ACCMODE) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return -errno;
    }
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    pthread_mutex_lock(&gOpenLock);
    gOpen++;
    pthread_mutex_unlock(&gOpenLock);
    return 0;
}

// A run that lets go of an image without a cut leaves its cache written out.
int Release(const char *path, struct fuse_file_info *fi) {
    if (gWriteCache) {
        pthread_rwlock_rdlock(&gCutLock);
        pthread_mutex_lock(&gCacheLock);
        int rc = gCut ? 0 : WriteBack(path, static_cast<int>(fi->fh));
        if (rc != 0) {
            fprintf(stderr, "power-cut: the write cache of %s not written out: %s\n", path,
                    strerror(-rc));
        }
        pthread_mutex_unlock(&gCacheLock);
        pthread_rwlock_unlock(&gCutLock);
    }
    close(static_cast<int>(fi->fh));
    pthread_mutex_lock(&gOpenLock);
    if (--gOpen == 0) {
        pthread_cond_broadcast(&gOpenGone);
    }
    pthread_mutex_unlock(&gOpenLock);
    return 0;
}

// A read sees the cache over the image.
int CachedRead(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
    const int fd = static_cast<int>(fi->fh);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return -errno;
    }
    if (off >= st.st_size) {
        return 0;
    }
    size = std::min(size, static_cast<size_t>(st.st_size - off));
    int rc = ReadImage(fd, buf, size, off);
    if (rc != 0) {
        return rc;
    }
    pthread_mutex_lock(&gCacheLock);
    auto image = gCache.find(path);
    if (image != gCache.end()) {
        const off_t end = off + static_cast<off_t>(size);
        for (auto b = image->second.lower_bound(off / kBlock);
             b != image->second.end() && b->first * kBlock < end; ++b) {
            const off_t from = std::max(off, b->first * kBlock);
            const off_t to = std::min(end, (b->first + 1) * kBlock);
            memcpy(buf + (from - off), b->second.data() + (from - b->first * kBlock),
                   static_cast<size_t>(to - from));
        }
    }
    pthread_mutex_unlock(&gCacheLock);
    return static_cast<int>(size);
}

int Read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
    if (gWriteCache) {
        return CachedRead(path, buf, size, off, fi);
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(static_cast<int>(fi->fh), buf + done, size - done,
                          off + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -errno;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int Write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
    pthread_rwlock_rdlock(&gCutLock);
    int rc = static_cast<int>(size);
    if (gWriteCache) {
        pthread_mutex_lock(&gCacheLock);
        int c = gCut ? 0 : CacheWrite(path, static_cast<int>(fi->fh), buf, size, off);
        pthread_mutex_unlock(&gCacheLock);
        pthread_rwlock_unlock(&gCutLock);
        return c != 0 ? c : rc;
    }
    for (size_t done = 0; !gCut && done < size;) {
        ssize_t n = pwrite(static_cast<int>(fi->fh), buf + done, size - done,
                           off + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            rc = n < 0 ? -errno : -EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    pthread_rwlock_unlock(&gCutLock);
    return rc;
}

// Discards and zeroed ranges of the loop devices. With the write cache they
// are zeros in the cache until the next flush (a range is at most a device).
int Fallocate(const char *path, int mode, off_t off, off_t len, struct fuse_file_info *fi) {
    pthread_rwlock_rdlock(&gCutLock);
    int rc = 0;
    if (gWriteCache && (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) != 0) {
        pthread_mutex_lock(&gCacheLock);
        const std::string zeros(static_cast<size_t>(kBlock), '\0');
        for (off_t at = off; !gCut && rc == 0 && at < off + len;) {
            const off_t n = std::min(off + len - at, kBlock - at % kBlock);
            rc = CacheWrite(path, static_cast<int>(fi->fh), zeros.data(), static_cast<size_t>(n),
                            at);
            at += n;
        }
        pthread_mutex_unlock(&gCacheLock);
        pthread_rwlock_unlock(&gCutLock);
        return rc;
    }
    if (!gCut && fallocate(static_cast<int>(fi->fh), mode, off, len) != 0) {
        rc = -errno;
    }
    pthread_rwlock_unlock(&gCutLock);
    return rc;
}

// A flush. Without the write cache, what was answered is on the device
// already: the image's own page cache is the device's medium here.
int Fsync(const char *path, int, struct fuse_file_info *fi) {
    if (!gWriteCache) {
        return 0;
    }
    pthread_rwlock_rdlock(&gCutLock);
    pthread_mutex_lock(&gCacheLock);
    int rc = gCut ? 0 : WriteBack(path, static_cast<int>(fi->fh));
    pthread_mutex_unlock(&gCacheLock);
    pthread_rwlock_unlock(&gCutLock);
    return rc;
}

bool WriteAll(int fd, const char *text) {
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// One request line of a connection, "" at its end.
std::string ReadLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || c == '\n') {
            return line;
        }
        if (line.size() < 64) {
            line += c;
        }
    }
}

void Cut() {
    pthread_rwlock_wrlock(&gCutLock);
    gCut = true;
    pthread_mutex_lock(&gCacheLock);
    gCache.clear();
    pthread_mutex_unlock(&gCacheLock);
    pthread_rwlock_unlock(&gCutLock);
    int fd = open("cut", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
    }
}

void WaitIdle() {
    pthread_mutex_lock(&gOpenLock);
    while (gOpen > 0) {
        pthread_cond_wait(&gOpenGone, &gOpenLock);
    }
    pthread_mutex_unlock(&gOpenLock);
}

// The requests of the crash points and of the sandbox; the end of the
// sandbox's descriptor ends the server.
void *Control(void *arg) {
    int listener = *static_cast<int *>(arg);
    for (;;) {
        struct pollfd p[2] = {{listener, POLLIN, 0}, {kSandboxFd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            continue;
        }
        if (p[1].revents != 0) {
            std::string line = ReadLine(kSandboxFd);
            if (line.empty()) {
                _exit(0);
            }
            if (line == "idle") {
                WaitIdle();
                WriteAll(kSandboxFd, "idle\n");
            }
        }
        if ((p[0].revents & POLLIN) != 0) {
            int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            if (ReadLine(c) == "cut") {
                Cut();
                WriteAll(c, "cut\n");
            }
            close(c);
        }
    }
    return nullptr;
}

int Listen() {
    unlink("socket");
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "socket");
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        chmod("socket", 0666) != 0 || listen(s, 16) != 0) {
        return -1;
    }
    return s;
}

[[noreturn]] void Die(const char *what) {
    fprintf(stderr, "power-cut: %s: %s\n", what, strerror(errno));
    _exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "--write-cache") == 0) {
        gWriteCache = true;
        argv++;
        argc--;
    }
    if (argc != 4) {
        fprintf(stderr, "usage: power-cut [--write-cache] IMAGES MOUNT CONTROL\n");
        return 2;
    }
    gImages = argv[1];
    const char *mountPoint = argv[2];
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&gCutLock, &attr);

    // Nothing of this process's mounts reaches the host.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
        Die("private mount namespace");
    }
    if (chdir(argv[3]) != 0) {
        Die(argv[3]);
    }
    int listener = Listen();
    if (listener < 0) {
        Die("control socket");
    }

    static const struct fuse_operations ops = [] {
        struct fuse_operations o = {};
        o.init = Init;
        o.getattr = GetAttr;
        o.open = Open;
        o.release = Release;
        o.read = Read;
        o.write = Write;
        o.fsync = Fsync;
        o.fallocate = Fallocate;
        return o;
    }();
    char name[] = "power-cut";
    char *args[] = {name, nullptr};
    struct fuse_args fargs = FUSE_ARGS_INIT(1, args);
    struct fuse *fuse = fuse_new(&fargs, &ops, sizeof(ops), nullptr);
    if (fuse == nullptr || fuse_mount(fuse, mountPoint) != 0) {
        Die("fuse mount");
    }
    pthread_t control;
    if (pthread_create(&control, nullptr, Control, &listener) != 0) {
        Die("control thread");
    }
    if (!WriteAll(kSandboxFd, "ready\n")) {
        Die("ready");
    }
    return fuse_loop_mt(fuse, 0) == 0 ? 0 : 1;
}
