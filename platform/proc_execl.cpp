// Runs a program in a child with the start flags and waits for its status.
#include <unistd.h>
#include <cstdarg>

#include "platform_error.h"
#include "platform_proc.h"
#include "proc_child.h"

namespace {
constexpr const char kSrc[] = "proc_execl";

int ExecAndWait(const char *szPath, int flags, const char *const *argv) {
    ProcChildWaitGuard guard;
    pid_t pid = VLIBCProcFork(flags);
    if (pid == 0) {
        guard.RestoreInChild();
        if ((flags & VLIBC_EXEC_AS_OWNER) != 0 && !SwitchCredentialsByExecutable(szPath, true)) {
            _exit(255);
        }
        execv(szPath, const_cast<char *const *>(argv));
        _exit(255);
    }
    if (pid < 0) {
        return -1;
    }
    if ((flags & VLIBC_FORK_DAEMON) != 0) {
        // The program runs in the grandchild, which is no child of ours: all
        // there is to judge is whether the middle child started it.
        return 0;
    }
    int status = 0;
    if (ProcWaitChild(pid, &status) < 0) {
        return errno == ECHILD ? 0 : -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

int VLIBCProcExecl(const char *szPath, int flags, ...) {
    // The vector is built before the fork: in a process with threads the
    // child must not allocate.
    va_list ap;
    va_start(ap, flags);
    ProcArgv argv = ProcBuildArgv(szPath, ap);
    va_end(ap);
    int result = argv ? ExecAndWait(szPath, flags, argv.get()) : -1;
    if (result == -1) {
        VLIBCErrSet(VLIBC_ERR_CHILD, kSrc, 96);
    }
    return result;
}

int VLIBCExec(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
              const char *szArg4) {
    return VLIBCProcExecl(szPath,
                          VLIBC_FORK_NICE0 | VLIBC_FORK_SETSID | VLIBC_FORK_CHDIR_ROOT |
                              VLIBC_FORK_CLEAR_ENV | VLIBC_FORK_CLOSE_LOCKS | VLIBC_FORK_NULL_STDIO,
                          szArg1, szArg2, szArg3, szArg4, static_cast<const char *>(nullptr));
}
