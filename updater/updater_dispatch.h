// The command line and what it selects: the requests served while the
// options are parsed, the network-install test, the one-shot requests and
// the update run. The top of the updater: nothing else calls it.
#pragma once

#include "updater_options.h"

// The appliance's script that a network install runs first.
inline constexpr char DisableNcqScript[] = "/usr/kest/etc/rc.d/J30DisableNCQ.sh";

// Requests served the moment their option is met.
enum UPDTImmediateRequest {
    UPDT_REQUEST_BIOS = 'b',
    UPDT_REQUEST_FACTORY = 'f',
};

// The whole program: start-up, options, requests and the update run.
int UPDTMain(int argc, char **argv);

// -b and -f: the request on the directory, performed while the options are
// parsed; its result is the exit status.
int UPDTServeImmediateRequest(int request, const char *szDir);

// After the last option: tells a network install ("/initrd" absent, which
// sets gNetInstall) from a running system, then serves the request the
// options selected or, when none, runs the update; its result is the exit
// status.
int UPDTDispatch(const UPDTMainOptions *pOpt, char **argv);

// -d in a network install: the system on the disk against the package's
// "VERSION" in gVolume. 0 also when the disk's system cannot be read; 5 when
// its partition cannot be mounted; else the version check's code.
int UPDTCheckDiskVersion(void);
