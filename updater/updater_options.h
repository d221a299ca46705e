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
