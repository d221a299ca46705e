// The pauses of the updater in the test programs: counted, and taken for
// real only in the cases that ask for it, so that the others stay quick.
#pragma once

// Pauses are taken for real from now on (true) or skipped (false, the start).
void PauseSeamReal(bool real);
// Pauses asked for in this process so far, and their seconds.
unsigned PauseSeamCount();
unsigned PauseSeamSeconds();
