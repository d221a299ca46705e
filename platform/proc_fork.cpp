// fork with the child settings of the start flags.
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "platform_error.h"
#include "platform_proc.h"
#include "proc_child.h"

namespace {
constexpr const char kSrc[] = "proc_fork";

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};

// "PATH=<value>" of the caller, copied before the fork, or empty when the
// caller has no PATH; *pOk false when the copy cannot be made.
std::unique_ptr<char, FreeDeleter> CopyPathEntry(bool *pOk) {
    *pOk = true;
    const char *path = getenv("PATH");
    if (path == nullptr) {
        return nullptr;
    }
    size_t size = strlen(path) + sizeof("PATH=");
    std::unique_ptr<char, FreeDeleter> entry(static_cast<char *>(malloc(size)));
    if (!entry) {
        *pOk = false;
        return nullptr;
    }
    snprintf(entry.get(), size, "PATH=%s", path);
    return entry;
}

// The child's environment: its own array, so that the child allocates nothing.
char *gChildEnviron[2];
}  // namespace

pid_t VLIBCProcFork(int flags) {
    // What the child needs is made before the fork: in a process with threads
    // the child must not allocate.
    std::unique_ptr<char, FreeDeleter> pathEntry;
    if ((flags & VLIBC_FORK_CLEAR_ENV) != 0) {
        bool ok;
        pathEntry = CopyPathEntry(&ok);
        if (!ok) {
            VLIBCErrSet(VLIBC_ERR_FORK, kSrc, 29);
            return -1;
        }
    }
    if ((flags & (VLIBC_FORK_CLOSE_LOCKS | VLIBC_FORK_CLOSE_FDS)) != 0) {
        // The thread's table exists before the fork; a failure here is the
        // child's to meet again and leaves the caller's record as it was.
        int code = VLIBCErrGet();
        const char *file = VLIBCErrGetFile();
        int line = VLIBCErrGetLine();
        if (VLIBCFileLockTableGet() == nullptr) {
            VLIBCErrSet(code, file, line);
        }
    }

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        VLIBCErrSet(VLIBC_ERR_FORK, kSrc, 29);
        return -1;
    }
    if (pid > 0) {
        if ((flags & VLIBC_FORK_DAEMON) == 0) {
            return pid;
        }
        int status = 0;
        if (ProcWaitChild(pid, &status) < 0) {
            return errno == ECHILD ? 1 : -1;
        }
        // A middle child ended by a signal may not have started the daemon.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
    }

    if ((flags & VLIBC_FORK_NICE0) != 0) {
        setpriority(PRIO_PROCESS, 0, 0);
    }
    if ((flags & VLIBC_FORK_CLEAR_ENV) != 0) {
        clearenv();
        if (pathEntry) {
            gChildEnviron[0] = pathEntry.release();
            gChildEnviron[1] = nullptr;
            environ = gChildEnviron;
        }
    }
    if ((flags & (VLIBC_FORK_CLOSE_LOCKS | VLIBC_FORK_CLOSE_FDS)) != 0) {
        VLIBCLockTableCloseAll();
    }
    if ((flags & VLIBC_FORK_NULL_STDIO) != 0) {
        ProcNullStdio();
    }
    if ((flags & VLIBC_FORK_CLOSE_FDS) != 0) {
        long max = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < max; fd++) {
            close(static_cast<int>(fd));
        }
    }
    if ((flags & VLIBC_FORK_DAEMON) != 0) {
        pid_t grandchild = fork();
        if (grandchild < 0) {
            syslog(LOG_ERR, "%s:%d Failed to fork(). errno=[%d/%m]", kSrc, 83, errno);
            _exit(255);
        }
        if (grandchild > 0) {
            _exit(0);
        }
        usleep(1);
    }
    if ((flags & VLIBC_FORK_SETSID) != 0) {
        setsid();
    }
    if ((flags & VLIBC_FORK_CHDIR_ROOT) != 0) {
        if (chdir("/") != 0) {
            // ignored, as every other set-up step
        }
    }
    return 0;
}
