// The BIOS device's requests in the test programs: each one is recorded
// (request number, the device behind the descriptor, the record's bytes as
// handed over) and answered as the test arranged, instead of reaching a
// device. The shipped program issues the real requests.
//
// A case arranges the answers, runs the code in the sandbox (where
// "/dev/kestbios" is a plain file the case creates), prints BiosSeamDump()
// on the run's standard output and reads the requests back with
// BiosSeamParse().
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct BiosSeamRequest {
    unsigned long request = 0;
    std::string device;  // what the descriptor is open on, "" when it is none
    std::string bytes;   // the record as it was handed to the request
};

struct BiosSeamAnswer {
    int result = 0;     // what the request returns; errno EIO with -1
    std::string reply;  // bytes written over the start of the record
};

// Forgets the requests and the answers.
void BiosSeamReset();
// How every later request of that number is answered (by default: 0, the
// record left as it is).
void BiosSeamAnswerWith(unsigned long request, BiosSeamAnswer answer);
const std::vector<BiosSeamRequest> &BiosSeamRequests();

// The requests as lines of text, and back.
std::string BiosSeamDump();
std::vector<BiosSeamRequest> BiosSeamParse(std::string_view text);
