// The progress lines of the updater in the test programs. The progress file
// keeps only the last line; the programs are linked with UPDTSetProgress and
// UPDTSetProgressResult wrapped (tests/CMakeLists.txt), so that every line is
// also recorded here before it is written.
#pragma once

#include <string>

// The lines written in this process so far, each as "P:60" and a blank
// (the value as asked for, before the file's cap at 100).
std::string ProgressTrail();
void ProgressTrailClear();
