// The test programs' UPDTUname: see uname_seam.h.
#include "uname_seam.h"

#include "updater.h"
#include "updater_firmware.h"

namespace {
// Null until a test installs a handler; it then serves every later call in this process.
UnameSeamHandler gHandler = nullptr;
}

void UnameSeamStandIn(UnameSeamHandler handler) {
    gHandler = handler;
}

// The handler is looked up on each call, so installing or clearing it takes effect on the very
// next call.
int UPDTUname(struct utsname *pName) {
    if (gHandler != nullptr) {
        return gHandler(pName);
    }
    return uname(pName);
}
