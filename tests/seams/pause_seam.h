// The pauses of the updater in the test programs: counted, and taken for
// real only in the cases that ask for it, so that the others stay quick.
#pragma once

#include <functional>

// Pauses are taken for real from now on (true) or skipped (false, the start).
void PauseSeamReal(bool real);
// Pauses asked for in this process so far, and their seconds.
unsigned PauseSeamCount();
unsigned PauseSeamSeconds();
// Called at every pause with its number (from 1), before it is taken: a
// case changes the world between two steps of the updater here.
void PauseSeamOnPause(std::function<void(unsigned n)> hook);
