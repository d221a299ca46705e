#include <cstring>

#include "conf_cached_flag.h"
#include "platform_conf.h"
#include "platform_flags.h"

namespace {
ConfCachedFlag gSupportUart2;
}

// Unlike the other flags the value must be "yes" exactly.
int KESTConfSupportUart2(void) {
    return gSupportUart2.Get([] {
        char value[512] = {};
        return VLIBCFileGetKeyValue(KESTDefaultsConfFile, "supportuart2", value, sizeof(value), 0) >
                           0 &&
                       strcmp(value, "yes") == 0
                   ? 1
                   : 0;
    });
}
