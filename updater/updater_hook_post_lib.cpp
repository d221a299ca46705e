// The post-hook: undoes the cluster's preparation for the update.
#include "updater.h"
#include "updater_ccc.h"
#include "updater_hook.h"

#define UPDT_SOURCE "updater_hook_post_lib"

int UPDTHookPostCccRollback(void) {
    if (!UPDTCccIsRunning()) {
        return 0;
    }
    int r = UPDTCccUpgradePrepareRollback();
    if (r != 0) {
        UPDT_LOG("Failed to rollback upgrade prepare, ret: %d", r);
        return -1;
    }
    return 0;
}
