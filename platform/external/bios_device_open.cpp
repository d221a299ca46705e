/*
 * Opens the BIOS device for reading and writing, closed on exec; returns the descriptor, or -1.
 */
#include <fcntl.h>

#include "platform_power.h"

int BiosDeviceOpen(void) {
    return open(KestBiosDevice, O_RDWR | O_CLOEXEC);
}
