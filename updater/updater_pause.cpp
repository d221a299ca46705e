// The pauses of the boot-media stage. Alone in its file, so that a test
// program can link its own in its place.
#include <unistd.h>

#include "updater_stages.h"

#define UPDT_SOURCE "updater"

void UPDTPause(unsigned seconds) {
    // sleep() returns early when a signal arrives; the pause is meant whole.
    while (seconds > 0) {
        seconds = sleep(seconds);
    }
}
