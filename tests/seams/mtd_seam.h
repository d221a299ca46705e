// The MTD requests in the test programs: they reach the kernel as in the
// shipped program (so a node that is no MTD device fails for real), unless
// a case stands in for the device. There is no MTD flash on this machine.
#pragma once

using MtdSeamHandler = int (*)(int fd, unsigned long request, void *pArg);

// Every later request goes to the handler; nullptr: to the kernel again.
void MtdSeamStandIn(MtdSeamHandler handler);
