/*
 * Caches for the process whether the factory defaults set supportraid to yes.
 */
#include "conf_cached_flag.h"
#include "platform_conf.h"
#include "platform_flags.h"

namespace {
ConfCachedFlag gSupportRaid;
}

int KESTConfSupportRaid(void) {
    return gSupportRaid.Get([] { return KESTConfDefaultsKeyIsYes("supportraid"); });
}
