// The hardware version that the appliance's kernel publishes.
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform_proc.h"
#include "platform_sysinfo.h"

namespace {
struct FileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};
}  // namespace

// Returns 0 with the first line of KestHwVersionFile in szBuf, cut at the first "-j", or -1 when
// the file can't be opened or read.
int KESTHwVersionGet(char *szBuf, int cbBuf) {
    if (szBuf == nullptr || cbBuf <= 0) {
        return -1;
    }
    std::unique_ptr<FILE, FileCloser> fp(fopen(KestHwVersionFile, "re"));
    if (!fp) {
        return -1;
    }
    memset(szBuf, 0, static_cast<size_t>(cbBuf));
    if (VLIBCProcFgets(szBuf, cbBuf, fp.get()) == nullptr) {
        return -1;
    }
    // E.g. "R1-j3" becomes "R1".
    if (char *cut = strstr(szBuf, "-j")) {
        *cut = '\0';
    }
    return 0;
}
