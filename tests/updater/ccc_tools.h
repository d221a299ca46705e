// Stand-ins of the virtual-machine package's cluster tools and the cluster
// component's files, placed in a sandbox per case. Each tool records its
// path and arguments, one line per run, and then ends as the case chose.
#pragma once

#include <sys/stat.h>
#include <string>
#include <vector>

#include "sandbox.h"
#include "updater.h"
#include "updater_ccc.h"
#include "updater_version.h"

inline constexpr char kCccToolsLog[] = "/tmp/ccc-tools.log";

// How a stand-in tool ends: an exit status from 0 to 255, or one of these.
enum : int {
    kToolKilled = -1,       // killed by a signal
    kToolKillsCaller = -2,  // kills the process that started it, then exits 0
    kToolIsDirectory = -3,  // not a tool at all: a directory at the path
};

struct StandInTool {
    const char *path;
    int end;
};

inline void PlaceCccTool(Sandbox &sb, const StandInTool &tool) {
    if (tool.end == kToolIsDirectory) {
        sb.Mkdir(tool.path);
        return;
    }
    std::string script = "#!/bin/sh\nprintf '%s' \"$0\" >> " + std::string(kCccToolsLog) +
                         "\nfor a; do printf ' %s' \"$a\" >> " + kCccToolsLog + "; done\necho >> " +
                         kCccToolsLog + "\n";
    if (tool.end == kToolKilled) {
        script += "kill -KILL $$\n";
    } else if (tool.end == kToolKillsCaller) {
        script += "kill -KILL $PPID\nexit 0\n";
    } else {
        script += "exit " + std::to_string(tool.end) + "\n";
    }
    sb.Write(tool.path, script, 0755);
}

inline void PlaceCccTools(Sandbox &sb, const std::vector<StandInTool> &tools) {
    for (const StandInTool &t : tools) {
        PlaceCccTool(sb, t);
    }
}

// The tool runs recorded so far, in order.
inline std::vector<std::string> CccToolRuns(const Sandbox &sb) {
    std::vector<std::string> runs;
    if (!sb.Exists(kCccToolsLog)) {
        return runs;
    }
    std::string log = sb.Read(kCccToolsLog);
    size_t pos = 0, nl;
    while ((nl = log.find('\n', pos)) != std::string::npos) {
        runs.push_back(log.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return runs;
}

// The cluster component's configuration: "runccc" with that value.
inline void CccRunning(Sandbox &sb, const char *szValue = "yes") {
    sb.Write(CccInfoFile, std::string("runccc=\"") + szValue + "\"\n");
}

// The running system's build and small-fix numbers.
inline void RunningBuild(Sandbox &sb, const std::string &build, const std::string &smallFix = "0") {
    sb.Write(RunningVersionFile, "majorversion=\"7\"\nminorversion=\"1\"\nbuildnumber=\"" + build +
                                     "\"\nsmallfixnumber=\"" + smallFix + "\"\n");
}
