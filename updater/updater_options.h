// What the command line asks of one invocation, handed from the option
// parsing to the dispatch of the requests and the update run.
#pragma once

struct UPDTMainOptions {
    int blSmallUpdate;       // -r
    int blMigrateInSmall;    // -i: system-migration copy also in a small update
    int blNoSpaceTest;       // -x: decompress the root archive without the space test
    int blFinalStageS;       // -s: end with stage letter "S"
    int blPreCheck;          // -p
    int blDiskCheck;         // -d
    int blRecoverCheck;      // -a
    char szRecoverRoot[32];  // argument of -a
    int blHookPre;           // -k pre
    int blHookPost;          // -k post
};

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
