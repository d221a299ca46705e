// The recorder in front of the progress lines: see progress_seam.h.
#include "progress_seam.h"

#include <string>

namespace {
std::string gTrail;

void Record(char stage, int value) {
    gTrail += std::string(1, stage) + ":" + std::to_string(value) + " ";
}
}  // namespace

std::string ProgressTrail() {
    return gTrail;
}

void ProgressTrailClear() {
    gTrail.clear();
}

// The linker's names for UPDTSetProgress(char, int) and
// UPDTSetProgressResult(char, int) behind --wrap.
extern "C" void __real__Z15UPDTSetProgressci(char stage, int value);
extern "C" void __wrap__Z15UPDTSetProgressci(char stage, int value) {
    Record(stage, value);
    __real__Z15UPDTSetProgressci(stage, value);
}
extern "C" void __real__Z21UPDTSetProgressResultci(char stage, int value);
extern "C" void __wrap__Z21UPDTSetProgressResultci(char stage, int value) {
    Record(stage, value);
    __real__Z21UPDTSetProgressResultci(stage, value);
}
