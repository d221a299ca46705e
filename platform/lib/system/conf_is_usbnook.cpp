/*
 * Caches for the process whether the factory defaults set usbnook to yes.
 */
#include "conf_cached_flag.h"
#include "platform_conf.h"
#include "platform_flags.h"

namespace {
ConfCachedFlag gUsbnook;
}

int KESTConfIsUsbnook(void) {
    return gUsbnook.Get([] { return KESTConfDefaultsKeyIsYes("usbnook"); });
}
