// Runs code in the sandbox with the BIOS device's requests going to the
// seam, and gives back what the code returned and the requests it made.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bios_seam.h"
#include "platform_power.h"
#include "sandbox.h"

struct BiosRun {
    int rc = -999;  // what the code returned; -999 when it did not come back
    std::vector<BiosSeamRequest> requests;
    SandboxResult result;
};

// "/dev/kestbios" is created (a plain file: the seam needs only the node)
// unless withDevice is false. The answers arranged with BiosSeamAnswerWith
// before the call hold inside. The code may print lines of its own.
inline BiosRun RunWithBios(Sandbox &sb, const std::function<int()> &code, bool withDevice = true) {
    BiosRun run;
    run.result = sb.RunFn([&] {
        if (withDevice) {
            close(open(KestBiosDevice, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        }
        int rc = code();
        printf("rc=%d\n%s", rc, BiosSeamDump().c_str());
        return 0;
    });
    size_t at = run.result.out.rfind("rc=");
    if (at != std::string::npos && (at == 0 || run.result.out[at - 1] == '\n')) {
        run.rc = atoi(run.result.out.c_str() + at + 3);
    }
    run.requests = BiosSeamParse(run.result.out);
    return run;
}

// The bytes of a record, for comparing with what a request was handed.
template <class T>
std::string RecordBytes(const T &rec) {
    return std::string(reinterpret_cast<const char *>(&rec), sizeof(rec));
}
