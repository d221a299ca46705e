// The test programs' UPDTPause: see pause_seam.h.
#include "pause_seam.h"

#include <unistd.h>
#include <utility>

#include "updater.h"
#include "updater_stages.h"

namespace {
bool gReal = false;
unsigned gCount = 0;
unsigned gSeconds = 0;
std::function<void(unsigned)> gHook;
}  // namespace

void PauseSeamReal(bool real) {
    gReal = real;
}

void PauseSeamOnPause(std::function<void(unsigned n)> hook) {
    gHook = std::move(hook);
}

unsigned PauseSeamCount() {
    return gCount;
}

unsigned PauseSeamSeconds() {
    return gSeconds;
}

void UPDTPause(unsigned seconds) {
    // The count and seconds grow before the hook runs, and whether or not the pause is real.
    gCount++;
    gSeconds += seconds;
    if (gHook) {
        gHook(gCount);
    }
    // sleep returns the seconds left when a signal cuts it short, so the loop sleeps the rest.
    while (gReal && seconds > 0) {
        seconds = sleep(seconds);
    }
}
