// Waiting for children, shared by the process functions.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <memory>

// waitpid with options 0, repeated while interrupted: the pid, or -1 (errno).
inline pid_t ProcWaitChild(pid_t pid, int *pStatus) {
    pid_t r;
    while ((r = waitpid(pid, pStatus, 0)) < 0 && errno == EINTR) {
    }
    return r;
}

// With SA_NOCLDWAIT or "ignore" on SIGCHLD the kernel reaps children itself
// and a wait only reports ECHILD, which would pass any child as successful.
// For the time of a wait the action is made one that leaves the status to
// collect: the same action without SA_NOCLDWAIT, or the default action
// instead of "ignore". Afterwards SA_NOCLDWAIT is added to whatever action is
// then installed (so a handler set meanwhile survives), and "ignore" comes
// back unless someone installed another action meanwhile.
class ProcChildWaitGuard {
  public:
    ProcChildWaitGuard() {
        if (sigaction(SIGCHLD, nullptr, &saved_) != 0) {
            return;
        }
        struct sigaction act = saved_;
        if (act.sa_handler == SIG_IGN) {
            act.sa_handler = SIG_DFL;
            act.sa_flags &= ~(SA_NOCLDWAIT | SA_SIGINFO);
            kind_ = sigaction(SIGCHLD, &act, nullptr) == 0 ? Kind::kIgnore : Kind::kNone;
        } else if ((act.sa_flags & SA_NOCLDWAIT) != 0) {
            act.sa_flags &= ~SA_NOCLDWAIT;
            kind_ = sigaction(SIGCHLD, &act, nullptr) == 0 ? Kind::kNoCldWait : Kind::kNone;
        }
    }
    ~ProcChildWaitGuard() {
        struct sigaction cur;
        if (kind_ == Kind::kNone || sigaction(SIGCHLD, nullptr, &cur) != 0) {
            return;
        }
        if (kind_ == Kind::kNoCldWait) {
            cur.sa_flags |= SA_NOCLDWAIT;
            sigaction(SIGCHLD, &cur, nullptr);
        } else if ((cur.sa_flags & SA_SIGINFO) == 0 && cur.sa_handler == SIG_DFL) {
            sigaction(SIGCHLD, &saved_, nullptr);
        }
    }
    // In the child before execv: the program starts with the caller's
    // "ignore", as it would without the guard.
    void RestoreInChild() const {
        if (kind_ == Kind::kIgnore) {
            sigaction(SIGCHLD, &saved_, nullptr);
        }
    }
    ProcChildWaitGuard(const ProcChildWaitGuard &) = delete;
    ProcChildWaitGuard &operator=(const ProcChildWaitGuard &) = delete;

  private:
    enum class Kind { kNone, kNoCldWait, kIgnore };
    Kind kind_ = Kind::kNone;
    struct sigaction saved_ = {};
};

// "/dev/null" on descriptors 0, 1 and 2, when it can be opened.
inline void ProcNullStdio() {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) {
        return;
    }
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) {
        close(fd);
    }
}

struct ProcArgvFree {
    void operator()(const char **p) const { free(p); }
};
using ProcArgv = std::unique_ptr<const char *[], ProcArgvFree>;

// The child's argument vector: the path, the arguments before the first NULL,
// and NULL. Empty when it cannot be allocated.
inline ProcArgv ProcBuildArgv(const char *szPath, va_list ap) {
    va_list count;
    va_copy(count, ap);
    size_t n = 0;
    while (va_arg(count, const char *) != nullptr) {
        n++;
    }
    va_end(count);
    ProcArgv argv(static_cast<const char **>(calloc(n + 2, sizeof(const char *))));
    if (!argv) {
        return argv;
    }
    argv[0] = szPath;
    for (size_t i = 1; i <= n; i++) {
        argv[i] = va_arg(ap, const char *);
    }
    return argv;
}

// Up to three calls, another one only after a failure with EINTR; errno is
// left as it was before.
template <typename T, typename Call>
T ProcRetryInterrupted(T failed, Call call) {
    int savedErrno = errno;
    T result = failed;
    for (int i = 0; i < 3; i++) {
        errno = 0;
        result = call();
        if (result != failed || errno != EINTR) {
            break;
        }
    }
    errno = savedErrno;
    return result;
}
