// Runs a test case in a forked child that reports back through a pipe, so that
// what the case changes in its process (credentials, signal actions, the
// lock-file table) dies with it; and the credentials a case ends with.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

inline std::string InChild(const std::function<std::string()> &fn) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        return "<no pipe>";
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return "<no fork>";
    }
    if (pid == 0) {
        close(p[0]);
        std::string text = fn();
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(p[1], text.data() + done, text.size() - done);
            if (n <= 0) {
                _exit(3);
            }
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(p[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) != 0) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        text += "<child status " + std::to_string(status) + ">";
    }
    return text;
}

// The credentials of the calling process.
inline std::string Creds() {
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    gid_t groups[64];
    int n = getgroups(64, groups);
    std::string s = "uid=" + std::to_string(ru) + "," + std::to_string(eu) + "," +
                    std::to_string(su) + " gid=" + std::to_string(rg) + "," + std::to_string(eg) +
                    "," + std::to_string(sg) + " groups=";
    for (int i = 0; i < n; i++) {
        s += (i ? "," : "") + std::to_string(groups[i]);
    }
    return s;
}
