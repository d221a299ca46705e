// Whole runs of the real static updater cut off and run again, as the
// tests of the staging and of the undo write them: the command of a run
// from a package's folder, shell lines between runs, where a run is cut
// off, and what the volume's staged set and a package's companions hold.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <vector>

#include "crash_support.h"
#include "test_support.h"
#include "updater_boot.h"
#include "updater_stages.h"
#include "updater_support.h"

// The command line of the real updater run from the package in dir, with
// more arguments.
inline std::vector<std::string> UpdaterOf(const std::string &dir, const std::string &args = "") {
    return {"/bin/bash", "-c",
            "exec -a " + dir + "/updater " + CrashAppliance::kUpdater + (args.empty() ? "" : " ") +
                args};
}

// A shell line run on the appliance between two runs.
inline void Shell(Sandbox &sb, const std::string &line) {
    SandboxResult r = sb.Run({"/bin/sh", "-c", line});
    ASSERT_EQ(r.ExitCode(), 0) << line << "\n" << r.Describe();
}

// Cuts off the next run at the start whose record begins with match.
inline void CutAt(Sandbox &sb, const std::string &match, bool after, bool power = false) {
    Sandbox::CrashPoint point;
    point.match = match;
    point.after = after;
    point.power = power;
    sb.ArmCrash(point);
}

// The run is cut off where armed; then the appliance reboots.
inline void RunCutOff(Sandbox &sb, const std::vector<std::string> &command) {
    SandboxResult r = sb.Run(command);
    ASSERT_TRUE(r.Signaled()) << r.Describe();
    ASSERT_NE(sb.CrashStruck(), "") << r.Describe();
    sb.ClearTmp();
    sb.Write("/tmp/.not.dualhead", "");
}

inline bool AnyLineHas(const std::vector<std::string> &lines, const std::string &text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

// The staged archive of the volume (a path inside) verifies.
inline bool StagedVerifies(Sandbox &sb, const char *volume) {
    SandboxResult v = sb.RunFn([volume] { return KESTChecksumVerify(volume) == 0 ? 0 : 1; });
    return v.ExitCode() == 0;
}

// The folders that runs kept aside on a volume (host path), by name.
inline std::vector<std::string> KeptFoldersOf(const std::string &volume) {
    std::vector<std::string> kept;
    for (const std::string &name : DirEntries(volume)) {
        if (name.rfind(BootKeptBackupPrefix, 0) == 0) {
            kept.push_back(name);
        }
    }
    return kept;
}

// A chain of depth folders "d" below the folder dir (a path where the
// caller runs), the file szFile at its bottom holding "deep\n": true when
// made.
inline bool MakeFolderChain(const std::string &dir, int depth, const char *szFile) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < depth && fd >= 0; i++) {
        int next = mkdirat(fd, "d", 0755) == 0 ? openat(fd, "d", O_RDONLY | O_DIRECTORY) : -1;
        close(fd);
        fd = next;
    }
    int file = fd >= 0 ? openat(fd, szFile, O_WRONLY | O_CREAT | O_EXCL, 0644) : -1;
    bool written = file >= 0 && write(file, "deep\n", 5) == 5;
    if (file >= 0) {
        close(file);
    }
    if (fd >= 0) {
        close(fd);
    }
    return written;
}
