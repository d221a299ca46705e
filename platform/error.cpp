// The per-thread last-error record.
#include "platform_error.h"

namespace {
// Each thread has its own record; file keeps the caller's pointer, so it must point to storage
// that outlives the reads.
thread_local VLIBCErrRecord tlsErr = {0, nullptr, 0};
}

int VLIBCErrGet(void) {
    return tlsErr.code;
}

const char *VLIBCErrGetFile(void) {
    return tlsErr.file;
}

int VLIBCErrGetLine(void) {
    return tlsErr.line;
}

void VLIBCErrSet(int code, const char *file, int line) {
    tlsErr.code = code;
    tlsErr.file = file;
    tlsErr.line = line;
}
