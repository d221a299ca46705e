// Helpers of the cluster-role and volume tests.
#pragma once

#include <syslog.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"
#include "sandbox.h"
#include "test_support.h"

// The system-log messages of a run, each after "err: " or "debug: " (its
// priority), "other <n>: " for any other; only those of the sources named
// when some are.
inline std::vector<std::string> LoggedWithPriority(const SandboxResult &r,
                                                   const std::vector<std::string> &sources = {}) {
    std::vector<std::string> m;
    for (const SyslogRecord &rec : r.syslog) {
        bool named = sources.empty();
        for (const std::string &s : sources) {
            named = named || rec.message.starts_with(s + ":");
        }
        if (!named) {
            continue;
        }
        if (rec.priority == (LOG_USER | LOG_ERR)) {
            m.push_back("err: " + rec.message);
        } else if (rec.priority == (LOG_USER | LOG_DEBUG)) {
            m.push_back("debug: " + rec.message);
        } else {
            m.push_back("other " + std::to_string(rec.priority) + ": " + rec.message);
        }
    }
    return m;
}

// Makes the appliance a node that has joined the cluster with that role.
inline void JoinCluster(Sandbox &sb, const std::string &role = "1") {
    sb.Write(KESTSystemConfFile, "join_tova_cms=yes\n");
    sb.Write(KESTGlusterConfFile, "role=" + role + "\ngluster_id=c1\n");
}

// Prints the error record after the label: "label 0x%04X file:line".
inline void PrintErr(const char *label) {
    ErrRecord e = LastErr();
    printf("%s 0x%04X %s:%d\n", label, e.code, e.file.c_str(), e.line);
}

// Drops root for the rest of the process, so that a file of mode 0600 cannot
// be opened.
inline bool BecomeNobody() {
    return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
}
