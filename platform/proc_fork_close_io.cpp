// fork with "/dev/null" as the child's standard descriptors.
#include <syslog.h>
#include <unistd.h>
#include <cstdio>

#include "platform_proc.h"
#include "proc_child.h"

namespace {
constexpr const char kSrc[] = "proc_fork_close_io";
}

pid_t VLIBCProcForkCloseIO(void) {
    // A child that leaves with exit() must not write the caller's buffered
    // output a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "%s:%d fork error, errno=%m", kSrc, 16);
        return -1;
    }
    if (pid == 0) {
        ProcNullStdio();
    }
    return pid;
}
