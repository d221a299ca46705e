// fgets retried when interrupted.
#include "platform_error.h"
#include "platform_proc.h"
#include "proc_child.h"

// Returns what fgets returns, calling it up to three times while it fails with EINTR; the caller's
// errno is restored afterwards.
char *VLIBCProcFgets(char *szBuf, int cbBuf, FILE *fp) {
    if (szBuf == nullptr || fp == nullptr || cbBuf <= 0) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, "proc_fgets", 15);
        return nullptr;
    }
    return ProcRetryInterrupted<char *>(nullptr, [&] { return fgets(szBuf, cbBuf, fp); });
}
