// The test programs' UPDTPause: see pause_seam.h.
#include "pause_seam.h"

#include <unistd.h>

#include "updater.h"

namespace {
bool gReal = false;
unsigned gCount = 0;
unsigned gSeconds = 0;
}  // namespace

void PauseSeamReal(bool real) {
    gReal = real;
}

unsigned PauseSeamCount() {
    return gCount;
}

unsigned PauseSeamSeconds() {
    return gSeconds;
}

void UPDTPause(unsigned seconds) {
    gCount++;
    gSeconds += seconds;
    while (gReal && seconds > 0) {
        seconds = sleep(seconds);
    }
}
