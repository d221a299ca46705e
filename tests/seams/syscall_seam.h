// Calls of the code under test refused, or held while the test acts: for a
// kernel older than this machine's (a call it lacks), and for races that
// must meet the code at one exact instant. Every filter here stays with the
// process for good: use them in a forked child (Sandbox::RunFn).
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace syscall_seam_detail {

// The filter: the action for each listed call of this architecture, every
// other call allowed.
inline std::vector<sock_filter> Program(std::initializer_list<long> calls, uint32_t action) {
    std::vector<sock_filter> prog = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (long nr : calls) {
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return prog;
}

// Installs it for the calling thread and what it starts from now on: the
// seccomp result (a listener descriptor with SECCOMP_FILTER_FLAG_NEW_LISTENER).
inline long Install(std::vector<sock_filter> prog, unsigned flags) {
    sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
    long rc = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &fprog);
    if (rc < 0 && errno == EACCES && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
        rc = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &fprog);
    }
    return rc;
}

}  // namespace syscall_seam_detail

// The calls fail with err in this thread and its children from now on, as
// on a kernel that lacks them (ENOSYS) or a file system that refuses their
// flags (EINVAL). false when the filter could not be installed.
inline bool SyscallsRefuse(std::initializer_list<long> calls, int err) {
    return syscall_seam_detail::Install(
               syscall_seam_detail::Program(
                   calls, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA)),
               0) == 0;
}

// Holds each listed call of the calling thread until the judge has seen it.
// The judge runs on a thread of its own while the call waits, with the
// call's number and arguments (pointers into this process), and answers 0
// to let the call go on or an errno to fail it. Calls of child processes,
// and every call once the watch is gone, go on unjudged.
class SyscallWatch {
  public:
    using Judge = std::function<int(const seccomp_data &call)>;

    SyscallWatch(std::initializer_list<long> calls, Judge judge)
        : state_(std::make_shared<State>()) {
        state_->judge = std::move(judge);
        state_->tid = static_cast<pid_t>(syscall(SYS_gettid));
        std::promise<int> listener;
        std::future<int> fd = listener.get_future();
        // Started before the filter, so that the judge's own calls are free.
        std::thread([state = state_, fd = std::move(fd)]() mutable {
            Serve(*state, fd.get());
        }).detach();
        long rc = syscall_seam_detail::Install(
            syscall_seam_detail::Program(calls, SECCOMP_RET_USER_NOTIF),
            SECCOMP_FILTER_FLAG_NEW_LISTENER);
        ok_ = rc >= 0;
        listener.set_value(static_cast<int>(rc));
    }
    ~SyscallWatch() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->judge = nullptr;
    }
    SyscallWatch(const SyscallWatch &) = delete;
    SyscallWatch &operator=(const SyscallWatch &) = delete;

    bool Ok() const { return ok_; }

  private:
    struct State {
        std::mutex mutex;
        Judge judge;
        pid_t tid = 0;
    };

    static void Serve(State &state, int fd) {
        while (fd >= 0) {
            seccomp_notif req;
            memset(&req, 0, sizeof(req));
            if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
                if (errno == EINTR || errno == ENOENT) {
                    continue;
                }
                return;
            }
            int err = 0;
            if (static_cast<pid_t>(req.pid) == state.tid) {
                std::lock_guard<std::mutex> lock(state.mutex);
                err = state.judge ? state.judge(req.data) : 0;
            }
            seccomp_notif_resp resp;
            memset(&resp, 0, sizeof(resp));
            resp.id = req.id;
            if (err == 0) {
                resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            } else {
                resp.error = -err;
            }
            (void)ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &resp);
        }
    }

    std::shared_ptr<State> state_;
    bool ok_ = false;
};

// The path a call names as its source (the old name of a rename, the name
// of an unlink), as a pointer into this process; nullptr for other calls.
inline const char *SyscallSourcePath(const seccomp_data &call) {
    switch (call.nr) {
        case SYS_rename:
        case SYS_unlink:
        case SYS_rmdir:
            return reinterpret_cast<const char *>(call.args[0]);
        case SYS_renameat:
        case SYS_renameat2:
        case SYS_unlinkat:
            return reinterpret_cast<const char *>(call.args[1]);
        default:
            return nullptr;
    }
}

// The new name of a rename call, nullptr for other calls.
inline const char *SyscallTargetPath(const seccomp_data &call) {
    switch (call.nr) {
        case SYS_rename:
            return reinterpret_cast<const char *>(call.args[1]);
        case SYS_renameat:
        case SYS_renameat2:
            return reinterpret_cast<const char *>(call.args[3]);
        default:
            return nullptr;
    }
}

// Holds every read of a file (fanotify permission events) while the action
// runs, on a thread of its own; the action runs at the first read only.
class FirstReadHold {
  public:
    FirstReadHold(const std::string &path, std::function<void()> action)
        : fan_(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY)),
          stop_(eventfd(0, EFD_CLOEXEC)) {
        ok_ = fan_ >= 0 && stop_ >= 0 &&
              fanotify_mark(fan_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) == 0;
        if (ok_) {
            thread_ = std::thread([this, action = std::move(action)] { Serve(action); });
        }
    }
    ~FirstReadHold() {
        if (thread_.joinable()) {
            uint64_t one = 1;
            (void)!write(stop_, &one, sizeof(one));
            thread_.join();
        }
        for (int fd : {fan_, stop_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    FirstReadHold(const FirstReadHold &) = delete;
    FirstReadHold &operator=(const FirstReadHold &) = delete;

    bool Ok() const { return ok_; }
    // Reads held so far; read it once the reader is done.
    int Holds() const { return holds_; }

  private:
    void Serve(const std::function<void()> &action) {
        for (;;) {
            struct pollfd p[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) {
                return;
            }
            struct fanotify_event_metadata ev[8];
            ssize_t n = read(fan_, ev, sizeof(ev));
            for (int i = 0; n > 0 && i < n / static_cast<ssize_t>(sizeof(ev[0])); i++) {
                if (holds_++ == 0) {
                    action();
                }
                struct fanotify_response resp = {ev[i].fd, FAN_ALLOW};
                (void)!write(fan_, &resp, sizeof(resp));
                close(ev[i].fd);
            }
        }
    }

    int fan_;
    int stop_;
    bool ok_ = false;
    std::atomic<int> holds_ = 0;
    std::thread thread_;
};
