// The dual-head answer: the markers decide, else the factory defaults, whose
// answer is then left as a marker for later processes and other programs.
#include <syslog.h>
#include <unistd.h>

#include "conf_cached_flag.h"
#include "platform_conf.h"
#include "platform_file.h"
#include "platform_flags.h"

namespace {
constexpr const char kSrc[] = "conf_support_dual_head";
constexpr const char kDualHead[] = "/tmp/.dualhead";
constexpr const char kNotDualHead[] = "/tmp/.not.dualhead";

ConfCachedFlag gDualHead;

// A marker that cannot be made changes nothing of the answer.
void Mark(const char *path, int line) {
    if (VLIBCFileTouch(path) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to touch '%s'", kSrc, line, path);
    }
}

int Decide() {
    if (access(kDualHead, F_OK) == 0) {
        return 1;
    }
    if (access(kNotDualHead, F_OK) == 0) {
        return 0;
    }
    if (VLIBCFileCheckKeyValue(KESTDefaultsConfFile, "support_dual_head", "yes", 0) == 1) {
        Mark(kDualHead, 23);
        return 1;
    }
    Mark(kNotDualHead, 28);
    return 0;
}
}  // namespace

int KESTConfSupportDualHead(void) {
    return gDualHead.Get(Decide);
}
