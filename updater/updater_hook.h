// Version hooks: actions run before ("pre") and after ("post") an update,
// each in a child process of its own.
#pragma once

#include <cstdint>

using UpdateHookFn = int (*)(void);

// One row of a hook table; a table ends with a row whose fn is NULL.
struct UpdateHook {
    uint32_t version;  // 0: always due; else due while the running build is at most this
    UpdateHookFn fn;   // its result is the exit status of the child that runs it
    int32_t type;      // UPDT_HOOK_HARD: a failure stops a pre run
};

enum : int32_t {
    UPDT_HOOK_HARD = 2,
};

extern const UpdateHook PreHookTable[];
extern const UpdateHook PostHookTable[];

// 1: the pre hooks, any other value the post hooks. 0, or the result of the
// failing hard pre-hook.
int UPDTRunHooks(int blPre);
int UPDTHookExecute(const UpdateHook *hook, unsigned curBuild);
// The child's exit status, or -1 when no child could be made, it was ended
// by a signal or it could not be waited for.
int UPDTHookRunInChild(const UpdateHookFn *pfn);
int UPDTHookPreCccPrepare(void);
int UPDTHookPostCccRollback(void);
