// The recorder in front of UPDTSetProgress: see progress_seam.h.
#include "progress_seam.h"

#include <string>

namespace {
std::string gTrail;
}

std::string ProgressTrail() {
    return gTrail;
}

void ProgressTrailClear() {
    gTrail.clear();
}

// The linker's names for UPDTSetProgress(char, int) behind --wrap.
extern "C" void __real__Z15UPDTSetProgressci(char stage, int value);
extern "C" void __wrap__Z15UPDTSetProgressci(char stage, int value) {
    gTrail += std::string(1, stage) + ":" + std::to_string(value) + " ";
    __real__Z15UPDTSetProgressci(stage, value);
}
