// The kernel's name and release for the updater. Alone in its file, so that
// a test program can link its own in its place.
#include <sys/utsname.h>

#include "updater_firmware.h"

int UPDTUname(struct utsname *pName) {
    return uname(pName);
}
