// Version hooks: the tables, their runner and the pre-hook, which prepares
// the virtual-machine cluster for the update.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "proc_child.h"
#include "updater.h"
#include "updater_ccc.h"
#include "updater_hook.h"
#include "updater_version.h"

// The source name for this file's log lines.
#define UPDT_SOURCE "updater_hook"

// A row with version 0 is due on every run. The row with a null fn ends the table for
// UPDTRunHooks.
const UpdateHook PreHookTable[] = {
    {0, UPDTHookPreCccPrepare, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

const UpdateHook PostHookTable[] = {
    {0, UPDTHookPostCccRollback, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

// With no cluster running there is nothing to prepare, and that counts as success.
int UPDTHookPreCccPrepare(void) {
    if (!UPDTCccIsRunning()) {
        return 0;
    }
    return UPDTCccPrepareErr();
}

int UPDTHookRunInChild(const UpdateHookFn *pfn) {
    if (pfn == nullptr || *pfn == nullptr) {
        UPDT_LOG("bad parameter");
        return -1;
    }
    // A caller that ignores SIGCHLD would have the child reaped unseen.
    ProcChildWaitGuard guard;
    // The guard is created before the fork so that the child can be waited for.
    pid_t pid = VLIBCProcForkCloseIO();
    if (pid == 0) {
        guard.RestoreInChild();
        // The hook's result becomes the exit status, and only its low 8 bits reach the parent: -1
        // is seen as 255.
        _exit((*pfn)());
    }
    if (pid < 0) {
        UPDT_LOG("fork failed");
        return -1;
    }
    int status = 0;
    // A hook that crashed, or whose end cannot be seen, has not succeeded.
    if (ProcWaitChild(pid, &status) < 0 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

int UPDTHookExecute(const UpdateHook *hook, unsigned curBuild) {
    if (hook == nullptr) {
        UPDT_LOG("bad parameter");
        return -1;
    }
    if (hook->version != 0) {
        // A hook with version 300 runs on build 300 and is skipped on build 301.
        if (hook->version < curBuild) {
            return 0;
        }
        UPDT_LOG("execute hook action for version: %d", static_cast<int>(hook->version));
    }
    int r = UPDTHookRunInChild(&hook->fn);
    if (r != 0) {
        UPDT_LOG("failed to execute action: %d", static_cast<int>(hook->version));
    }
    return r;
}

int UPDTRunHooks(int blPre) {
    char szBuild[16] = {};
    if (VLIBCFileGetKeyValue(RunningVersionFile, "buildnumber", szBuild, sizeof(szBuild), 0) < 0) {
        UPDT_LOG("Failed to get buildnum from %s", RunningVersionFile);
        szBuild[0] = '\0';
    }
    // When the build number cannot be read, strtol on the empty string gives 0, so every versioned
    // hook is due.
    unsigned build = static_cast<uint32_t>(strtol(szBuild, nullptr, 10));
    if (blPre == 1) {
        for (const UpdateHook *row = PreHookTable; row->fn != nullptr; row++) {
            int r = UPDTHookExecute(row, build);
            // Only a hard pre-hook stops the run. A failed post-hook is logged, and the run still
            // returns 0.
            if (r != 0 && row->type == UPDT_HOOK_HARD) {
                UPDT_LOG("upgrade flow is interruptted by hard type pre-hook, err=%d", r);
                return r;
            }
        }
        return 0;
    }
    for (const UpdateHook *row = PostHookTable; row->fn != nullptr; row++) {
        int r = UPDTHookExecute(row, build);
        if (r != 0) {
            UPDT_LOG("post-hook of version %d failed, err=%d", static_cast<int>(row->version), r);
        }
    }
    return 0;
}
