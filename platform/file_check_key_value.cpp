// Does a key of a key=value file hold a given value, ignoring ASCII case?
#include <strings.h>
#include <syslog.h>

#include "platform_conf.h"
#include "platform_error.h"
#include "platform_file.h"

namespace {
constexpr const char kSrc[] = "file_check_key_value";
}

// The result is 0 for bad arguments or a failed read, dflt when the key is absent or has no value,
// and otherwise 1 or 0 from a comparison that ignores ASCII case.
int VLIBCFileCheckKeyValue(const char *file, const char *key, const char *value, int dflt) {
    if (file == nullptr || key == nullptr || value == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, 18);
        return 0;
    }
    char stored[512] = {};
    // Flags 0 takes the first matching line. A value of 512 bytes or more fails as too small for
    // the buffer, which gives 0.
    int n = VLIBCFileGetKeyValue(file, key, stored, sizeof(stored), 0);
    if (n < 0) {
        const char *errFile = VLIBCErrGetFile();
        syslog(LOG_DEBUG, "%s:%d VLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", kSrc, 25, key,
               VLIBCErrGet(), errFile != nullptr ? errFile : "(null)", VLIBCErrGetLine());
        return 0;
    }
    if (n == 0) {
        return dflt;
    }
    return strcasecmp(stored, value) == 0 ? 1 : 0;
}
