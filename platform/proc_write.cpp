// write retried when interrupted; a short count is returned as it is.
#include <unistd.h>

#include "platform_error.h"
#include "platform_proc.h"
#include "proc_child.h"

ssize_t VLIBCProcWrite(int fd, const void *pBuf, size_t cbBuf) {
    if (pBuf == nullptr || cbBuf == 0 || fd < 0) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, "proc_write", 15);
        return -1;
    }
    return ProcRetryInterrupted<ssize_t>(-1, [&] { return write(fd, pBuf, cbBuf); });
}
