// The updater's uname in the test programs: the kernel's answer, unless a
// case stands in for it (a kernel release that this machine cannot run, a
// failure). A namespace does not change the release.
#pragma once

#include <sys/utsname.h>

using UnameSeamHandler = int (*)(struct utsname *pName);

// Every later call goes to the handler; nullptr: to the kernel again.
void UnameSeamStandIn(UnameSeamHandler handler);
