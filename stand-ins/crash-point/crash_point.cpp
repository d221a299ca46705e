// crash-point: stands in for a program that the updater starts ("/bin/cp",
// "/bin/sh", "/usr/bin/xz", ...) to cut a run off at a chosen start, as a
// kill or the update interface would: every process of the run killed at
// once (or a power cut, below). The sandbox binds it over each program and the program itself at
// /.sandbox/crash/bin/<name>; the name is the last part of argv[0].
//
// Every start is counted in /.sandbox/crash/count and recorded, "N<TAB>name
// args...", in /.sandbox/crash/log. /.sandbox/crash/point arms it, one
// key=value a line:
//   at=N          the Nth start of the run, or
//   match=TEXT    a start whose record ("name args...") begins with TEXT,
//   nth=K         the Kth such start (default 1),
//   when=after    kill once the program has ended (default: before it runs),
//   power=1       a power cut: the stand-in power-cut, which serves the
//                 devices, is told to drop every later write first (its
//                 socket /.sandbox/power/socket answers once it has).
// At the point it disarms itself (removes the point file), writes
// /.sandbox/crash/killed ("N before|after name args...", "N power-cut
// before|after name args..." for a power cut), cuts the power when asked,
// sends SIGKILL to every process of the PID namespace but its init
// (kill(-1)), and then kills itself. Otherwise it becomes the program
// (execv, same arguments).
// Test equipment only.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kDir[] = "/.sandbox/crash";

std::string PathOf(const char *name) {
    return std::string(kDir) + "/" + name;
}

std::string ReadText(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
    }
    return text;
}

std::string ReadFile(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    std::string text = ReadText(fd);
    close(fd);
    return text;
}

void WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// The value of a key of the point file, "" when absent.
std::string Key(const std::string &text, const std::string &key) {
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.compare(0, key.size() + 1, key + "=") == 0) {
            return line.substr(key.size() + 1);
        }
        if (nl == std::string::npos) {
            break;
        }
        pos = nl + 1;
    }
    return "";
}

// Tells the server of the devices to drop every later write; true once it
// answered that it has.
bool CutPower() {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "/.sandbox/power/socket");
    bool cut = false;
    if (s >= 0 && connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0) {
        WriteAll(s, "cut\n");
        cut = ReadText(s) == "cut\n";
    }
    if (s >= 0) {
        close(s);
    }
    if (!cut) {
        fprintf(stderr, "crash-point: the power cut failed\n");
    }
    return cut;
}

[[noreturn]] void KillAll(bool power) {
    if (power) {
        CutPower();
    }
    kill(-1, SIGKILL);
    kill(getpid(), SIGKILL);
    _exit(137);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 1) {
        return 127;
    }
    const char *slash = strrchr(argv[0], '/');
    const char *name = slash != nullptr ? slash + 1 : argv[0];
    std::string real = PathOf("bin/") + name;
    std::string record = name;
    for (int i = 1; i < argc; i++) {
        record += " ";
        record += argv[i];
    }

    // One start at a time: the count, the record and the decision.
    bool strike = false;
    bool after = false;
    bool power = false;
    int fd = open(PathOf("count").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && flock(fd, LOCK_EX) == 0) {
        long starts = 0;
        long matches = 0;
        sscanf(ReadText(fd).c_str(), "%ld %ld", &starts, &matches);
        starts++;
        std::string point = ReadFile(PathOf("point"));
        std::string match = Key(point, "match");
        bool matched = !match.empty() && record.compare(0, match.size(), match) == 0;
        if (matched) {
            matches++;
        }
        if (!point.empty()) {
            long at = atol(Key(point, "at").c_str());
            long nth = Key(point, "nth").empty() ? 1 : atol(Key(point, "nth").c_str());
            strike = (at > 0 && starts == at) || (matched && matches == nth);
            after = Key(point, "when") == "after";
            power = Key(point, "power") == "1";
        }
        std::string counts = std::to_string(starts) + " " + std::to_string(matches) + "\n";
        if (lseek(fd, 0, SEEK_SET) == 0 && ftruncate(fd, 0) == 0) {
            WriteAll(fd, counts);
        }
        int log = open(PathOf("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log >= 0) {
            WriteAll(log, std::to_string(starts) + "\t" + record + "\n");
            close(log);
        }
        if (strike) {
            unlink(PathOf("point").c_str());
            int k = open(PathOf("killed").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (k >= 0) {
                WriteAll(k, std::to_string(starts) + (power ? " power-cut" : "") +
                                (after ? " after " : " before ") + record + "\n");
                close(k);
            }
        }
    }
    if (fd >= 0) {
        close(fd);
    }

    if (strike && !after) {
        KillAll(power);
    }
    if (strike) {
        pid_t pid = fork();
        if (pid == 0) {
            execv(real.c_str(), argv);
            _exit(127);
        }
        while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        KillAll(power);
    }
    execv(real.c_str(), argv);
    fprintf(stderr, "crash-point: cannot run %s: %s\n", real.c_str(), strerror(errno));
    return 127;
}
