// The MTD requests in the test programs: they reach the kernel as in the
// shipped program (so a node that is no MTD device fails for real), unless
// a case stands in for the device. There is no MTD flash on this machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using MtdSeamHandler = int (*)(int fd, unsigned long request, void *pArg);

// Every later request goes to the handler; nullptr: to the kernel again.
void MtdSeamStandIn(MtdSeamHandler handler);

// A stand-in of the flash devices themselves: MEMGETINFO is answered with
// the geometry, and the msys flash driver's requests (format 'M' 24 with the
// unit count as its argument, partition 'M' 25 with eight u32 unit counts,
// layout 'M' 26 into eight {i32 size; i32 data length}) as that driver
// would: a format empties the partitions (the files "/dev/mtd0" to
// "/dev/mtd7" that exist), a partition request becomes the layout that
// later layout requests give (sizes of 16384-byte units, no data). Other
// requests fail with ENOTTY, the failing one with EIO (after it was
// recorded).
struct MtdSeamFlash {
    uint32_t size = 0;
    uint32_t eraseSize = 0;
    int32_t layout[8][2] = {};
    unsigned long failing = 0;
};
// One request as the stand-in saw it.
struct MtdSeamCall {
    unsigned long request = 0;
    std::string device;  // what the descriptor is open on
    std::string mode;    // "r", "w" or "rw"
    std::string arg;     // format: the unit count; partition: the counts, comma-separated
};
void MtdSeamStandInFlash(const MtdSeamFlash &flash);
const std::vector<MtdSeamCall> &MtdSeamCalls();
// The requests one a line: "0x40044d18 /dev/mtd0 rw 967".
std::string MtdSeamCallsText();
