// power-cut: serves the sandbox's disk images to its loop devices so that a
// power cut can be modelled. Every write reaches the image file until the
// cut; from the cut on every write is dropped (and answered as done), as
// the power going off drops what the kernel had not yet written to the
// device. The files are opened with direct I/O, so that the kernel keeps
// no page cache of its own for them: what a loop device writes is on the
// device once the write was answered.
//
//   power-cut IMAGES MOUNT CONTROL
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
#include <cerrno>
#include <cstdio>
#include <cstring>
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

std::string RealPath(const char *path) {
    return gImages + path;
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

int Release(const char *, struct fuse_file_info *fi) {
    close(static_cast<int>(fi->fh));
    pthread_mutex_lock(&gOpenLock);
    if (--gOpen == 0) {
        pthread_cond_broadcast(&gOpenGone);
    }
    pthread_mutex_unlock(&gOpenLock);
    return 0;
}

int Read(const char *, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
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

int Write(const char *, const char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
    pthread_rwlock_rdlock(&gCutLock);
    int rc = static_cast<int>(size);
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

// Discards and zeroed ranges of the loop devices.
int Fallocate(const char *, int mode, off_t off, off_t len, struct fuse_file_info *fi) {
    pthread_rwlock_rdlock(&gCutLock);
    int rc = 0;
    if (!gCut && fallocate(static_cast<int>(fi->fh), mode, off, len) != 0) {
        rc = -errno;
    }
    pthread_rwlock_unlock(&gCutLock);
    return rc;
}

// What was answered is on the device already: the image's own page cache
// is the device's medium here.
int Fsync(const char *, int, struct fuse_file_info *) {
    return 0;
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
    if (argc != 4) {
        fprintf(stderr, "usage: power-cut IMAGES MOUNT CONTROL\n");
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
