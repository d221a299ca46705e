// Whether a process exists.
#include <signal.h>
#include <cerrno>

#include "platform_proc.h"

int VLIBCProcAlive(pid_t pid) {
    // kill of 0 or less would probe a process group or every process.
    if (pid <= 0) {
        return 0;
    }
    return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}
