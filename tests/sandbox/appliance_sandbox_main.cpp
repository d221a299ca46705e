// appliance-sandbox: runs one command inside a throw-away appliance and shows
// what it left behind.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine.h"
#include "sandbox.h"

namespace {

// Runs one command, or the same command twice with --again, inside a Sandbox and prints what the
// run left behind. Most options act on the Sandbox at once, in the order they are given, while
// parsing. The crash, power-cut, kept-mount and follow options are only collected during parsing
// and are applied just before RunSequence. After the run it prints each run's output and system
// log, then the recorded program starts, the --show files, the --partition listings and the boot
// checks. The exit status repeats the last command that ran: 124 when it timed out, 128 plus the
// signal number when it was killed.
void Usage() {
    fprintf(stderr,
            "usage: appliance-sandbox [options] -- command [args...]\n"
            "  --seed DIR             copy DIR into the appliance's root\n"
            "  --file INSIDE=HOST     copy a host file to a path inside\n"
            "  --bind HOST:INSIDE     bind a host file or directory read-only\n"
            "  --boot N:DIR[:MIB]     /dev/kestbootN as ext2 filled from DIR\n"
            "  --volume-size MIB[:DIR]  /volume1 as an ext4 image of that size, filled\n"
            "                         from DIR\n"
            "  --plugged-in MIB:FS[:DIR]  a plugged-in disk /dev/usb1 at /volumeUSB1 holding\n"
            "                         FS (ext4, vfat or exfat: the kernel's driver or\n"
            "                         exfat-fuse), filled from DIR\n"
            "  --device NAME:MIB[:FS[:DIR]]  a block device /dev/NAME holding a file\n"
            "                         system (default ext4; none: no file system)\n"
            "  --stand-in NAME:INSIDE the stand-in program NAME at a path inside\n"
            "  --writable-usr ENTRY   the host's /usr/ENTRY writable for the run\n"
            "  --mkdir INSIDE         a directory inside\n"
            "  --disk DEV:SERIAL[:KIND]  a disk under /sys/block for the disk\n"
            "                         library; KIND internal (default), eunit or usb\n"
            "  --show INSIDE          print that file after the run\n"
            "  --follow INSIDE        print the file's text each time the run writes it\n"
            "  --partition NAME       list the files of /dev/NAME before and after the run\n"
            "  --crash-points         count and record every start of the programs an\n"
            "                         update run starts; listed after the run\n"
            "  --crash-at N           and cut the run off at the Nth start: every\n"
            "                         process killed at once\n"
            "  --crash-match TEXT     ... at the first start whose record (\"name args\")\n"
            "                         begins with TEXT\n"
            "  --crash-after          ... once that program has ended, not before it runs\n"
            "  --power-cut            ... as a power cut: what the kernel had not yet\n"
            "                         written to the devices is lost; the devices are\n"
            "                         checked and repaired before --partition lists them\n"
            "  --write-cache          ... and the devices have a volatile write cache: what\n"
            "                         no flush reached is lost at the cut too\n"
            "  --keep-mounted DEV:DIR keep /dev/DEV mounted at DIR for the whole run, as\n"
            "                         the appliance keeps its root file system mounted\n"
            "  --again                run the command once more in the same run, as on an\n"
            "                         appliance that was not rebooted\n"
            "  --timeout SECONDS      end the run after that long (default 120)\n"
            "  --keep                 keep the work directory and print its path\n");
}

std::pair<std::string, std::string> Split(const std::string &s, char sep) {
    size_t pos = s.find(sep);
    if (pos == std::string::npos) {
        throw std::runtime_error("expected '" + std::string(1, sep) + "' in " + s);
    }
    return {s.substr(0, pos), s.substr(pos + 1)};
}

// Each file below a directory: its size and, for text, its first line.
void ListFiles(const std::string &dir, const std::string &prefix = "") {
    // prefix holds the path relative to the top directory, so a nested file prints as
    // "sub/dir/name"; lost+found is left out because mkfs images always carry one.
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != "lost+found") {
                names.push_back(n);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        std::string path = dir + "/" + n;
        struct stat st;
        // lstat keeps a symlink to a directory from being descended into; an entry that vanished
        // since readdir is skipped.
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            ListFiles(path, prefix + n + "/");
            continue;
        }
        // At most the first 64 bytes, cut at the first newline, count as the head. An empty file
        // or empty first line passes all_of and prints as empty text; any byte outside printable
        // ASCII prints "(binary)".
        std::string head = SandboxReadFile(path).substr(0, 64);
        head = head.substr(0, head.find('\n'));
        bool text = std::all_of(head.begin(), head.end(),
                                [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
        printf("  %-40s %10lld  %s\n", (prefix + n).c_str(), static_cast<long long>(st.st_size),
               text ? head.c_str() : "(binary)");
    }
}

// DumpDevice copies the device's files into a fresh directory of the work tree. After a power cut
// it first repairs the devices, which is why the boot checks print only after the "after"
// listings.
void ListPartition(Sandbox &sb, const std::string &name, const char *when) {
    printf("== /dev/%s %s ==\n", name.c_str(), when);
    ListFiles(sb.DumpDevice(name));
    fflush(stdout);
}

// A process that prints the text of a file of the appliance each time a
// run writes it, with the time since the start, until a byte arrives on
// stopFd. A process of its own, so that the runs are forked from a program
// of one thread. It shares one processor with the run and takes it at once
// when a write wakes it, so that it reads each text before the next one
// replaces it.
pid_t Follow(const std::string &hostPath, const std::string &inside, int stopFd,
             const cpu_set_t &cpu) {
    // Flushing before fork keeps buffered output from being printed twice, once by each process.
    fflush(stdout);
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // SCHED_FIFO at priority 10 on the same single CPU as the run means a woken follower preempts
    // the writer. Without it, two quick writes can both land before the read, and the first text
    // is lost; failure only warns.
    struct sched_param prio = {};
    prio.sched_priority = 10;
    if (sched_setaffinity(0, sizeof(cpu), &cpu) != 0 ||
        sched_setscheduler(0, SCHED_FIFO, &prio) != 0) {
        fprintf(stderr, "appliance-sandbox: %s may miss texts written in quick succession\n",
                inside.c_str());
    }
    // The directory is watched, not the file, so the watch can be set up before the file exists;
    // events are then filtered by name.
    std::string dir = hostPath.substr(0, hostPath.rfind('/'));
    std::string name = hostPath.substr(hostPath.rfind('/') + 1);
    int in = inotify_init1(IN_CLOEXEC);
    if (in < 0 || inotify_add_watch(in, dir.c_str(), IN_MODIFY) < 0) {
        perror("inotify");
        _exit(1);
    }
    auto start = std::chrono::steady_clock::now();
    printf("== %s, as it is written ==\n", inside.c_str());
    fflush(stdout);
    // After the stop byte, what the queue still holds is drained.
    bool stop = false;
    while (true) {
        struct pollfd p[2] = {{in, POLLIN, 0}, {stopFd, POLLIN, 0}};
        // Before the stop byte it blocks on both descriptors; afterwards it polls only inotify
        // with a zero timeout, so events queued before the stop are still printed and an empty
        // queue ends the loop.
        int ready = poll(p, stop ? 1 : 2, stop ? 0 : -1);
        if (ready < 0) {
            continue;
        }
        // The stop byte is never read, so stopFd stays readable; the flag keeps it from being
        // polled again.
        if (!stop && p[1].revents != 0) {
            stop = true;
        }
        if ((p[0].revents & POLLIN) == 0) {
            if (stop && ready <= 1) {
                break;
            }
            continue;
        }
        alignas(struct inotify_event) char buf[4096];
        ssize_t n = read(in, buf, sizeof(buf));
        for (ssize_t off = 0; off < n;) {
            const auto *e = reinterpret_cast<const struct inotify_event *>(buf + off);
            // inotify events have variable length: the fixed header plus len bytes of name,
            // padding included, so the next event starts there.
            off += static_cast<ssize_t>(sizeof(*e) + e->len);
            // len 0 marks an event on the watched directory itself; any other name is a sibling
            // file.
            if (e->len == 0 || name != e->name) {
                continue;
            }
            std::string text;
            // The file can vanish or be replaced between the event and the read; such an event is
            // skipped, not fatal.
            try {
                text = SandboxReadFile(hostPath);
            } catch (const std::exception &) {
                continue;
            }
            // Trailing spaces are trimmed; an all-space text makes find_last_not_of return npos,
            // and npos + 1 wraps to 0, so everything is erased and an empty text prints.
            text.erase(text.find_last_not_of(' ') + 1);
            double t =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            printf("  %6.2fs  %s\n", t, text.c_str());
            fflush(stdout);
        }
    }
    // _exit, not return: the child holds a copy of main's Sandbox, and unwinding would run its
    // destructor and remove the work directory under the parent.
    _exit(0);
}

// How a run ended, for the heading of each of several.
std::string Ending(const SandboxResult &r) {
    // timedOut is checked first because a timed-out run has no status of its own; status -1 with
    // no timeout means a power cut ended the sequence before this command.
    if (r.timedOut) {
        return "timed out";
    }
    if (r.Signaled()) {
        return "killed by signal " + std::to_string(r.Signal());
    }
    if (!r.Exited()) {
        return "never ran: the power was cut";
    }
    return "exit status " + std::to_string(r.ExitCode());
}

}  // namespace

// Parsing stops at "--" and the rest is the command; a missing command or an unknown option prints
// usage and returns 2.
int main(int argc, char **argv) {
    std::vector<std::string> command;
    std::vector<std::string> show;
    std::vector<std::string> partitions;
    std::string follow;
    long timeout = 120;
    bool keep = false;
    bool crash = false;
    bool again = false;
    bool power = false;
    bool writeCache = false;
    std::vector<std::pair<std::string, std::string>> keptMounted;
    // Filled from --crash-at, --crash-match, --crash-after and --power-cut and armed only after
    // parsing.
    Sandbox::CrashPoint point;
    try {
        // Made before parsing because most options act on it directly; its destructor removes the
        // work directory unless SANDBOX_KEEP is set.
        Sandbox sb;
        int i = 1;
        for (; i < argc; i++) {
            std::string a = argv[i];
            // Takes the next argv entry as this option's value, throwing when the option is last.
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) {
                    throw std::runtime_error(a + " needs an argument");
                }
                return argv[++i];
            };
            if (a == "--") {
                i++;
                break;
            } else if (a == "--seed") {
                sb.CopyTree(next(), "/");
            } else if (a == "--file") {
                auto [inside, host] = Split(next(), '=');
                struct stat st;
                // The host file's permission bits go with it; 0644 is used only when stat fails.
                mode_t mode = stat(host.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
                sb.Write(inside, SandboxReadFile(host), mode);
            } else if (a == "--bind") {
                auto [host, inside] = Split(next(), ':');
                sb.Bind(host, inside);
            } else if (a == "--boot") {
                std::string spec = next();
                // N is before the first colon; a size is taken after the last colon of the rest.
                // For "1:/seed:32" that gives /dev/kestboot1, seeded from /seed, 32 MiB; without a
                // size it is 16 MiB.
                auto [n, rest] = Split(spec, ':');
                unsigned size = 16;
                size_t colon = rest.rfind(':');
                if (colon != std::string::npos) {
                    size = static_cast<unsigned>(std::stoul(rest.substr(colon + 1)));
                    rest = rest.substr(0, colon);
                }
                sb.BootPartition(std::stoi(n), rest, size);
            } else if (a == "--volume-size") {
                std::string spec = next();
                // "64:/seed" gives a 64 MiB ext4 image on md2, mounted at /volume1 and seeded from
                // /seed; "64" alone leaves it unseeded.
                size_t colon = spec.find(':');
                std::string seed = colon == std::string::npos ? "" : spec.substr(colon + 1);
                sb.VolumeImage(static_cast<unsigned>(std::stoul(spec.substr(0, colon))), "/volume1",
                               "md2", seed);
            } else if (a == "--plugged-in") {
                std::string spec = next();
                // "32:vfat:/d" gives a 32 MiB vfat disk usb1 at /volumeUSB1 seeded from /d; a
                // missing DIR leaves the seed empty.
                auto [mib, rest] = Split(spec, ':');
                size_t colon = rest.find(':');
                sb.PluggedInDisk(static_cast<unsigned>(std::stoul(mib)), rest.substr(0, colon),
                                 "/volumeUSB1", "usb1",
                                 colon == std::string::npos ? "" : rest.substr(colon + 1));
            } else if (a == "--device") {
                std::string spec = next();
                std::vector<std::string> f;
                // At most four fields: after three, the rest goes whole into the fourth, so DIR
                // may hold colons. "sdb:64:ext4:/a:b" gives {"sdb", "64", "ext4", "/a:b"}.
                for (size_t pos = 0;;) {
                    size_t colon = spec.find(':', pos);
                    f.push_back(spec.substr(pos, colon - pos));
                    if (colon == std::string::npos || f.size() == 3) {
                        if (colon != std::string::npos) {
                            f.push_back(spec.substr(colon + 1));
                        }
                        break;
                    }
                    pos = colon + 1;
                }
                if (f.size() < 2) {
                    throw std::runtime_error("expected NAME:MIB in " + spec);
                }
                // The file system kind defaults to ext4 and the seed directory to none.
                sb.BlockDevice(f[0], f.size() > 3 ? f[3] : "",
                               static_cast<unsigned>(std::stoul(f[1])),
                               f.size() > 2 ? f[2] : "ext4");
            } else if (a == "--stand-in") {
                auto [name, inside] = Split(next(), ':');
                sb.StandIn(name, inside);
            } else if (a == "--writable-usr") {
                sb.WritableUsr(next());
            } else if (a == "--mkdir") {
                sb.Mkdir(next());
            } else if (a == "--follow") {
                follow = next();
            } else if (a == "--partition") {
                partitions.push_back(next());
            } else if (a == "--disk") {
                auto [dev, rest] = Split(next(), ':');
                std::string serial = rest;
                Attach at = Attach::Internal;
                // KIND follows the last colon, so "sda:ABC:usb" gives serial "ABC" on Usb, while
                // "sda:ABC" keeps the whole "ABC" on Internal.
                if (size_t colon = rest.rfind(':'); colon != std::string::npos) {
                    serial = rest.substr(0, colon);
                    std::string kind = rest.substr(colon + 1);
                    if (kind == "eunit") {
                        at = Attach::ExpansionUnit;
                    } else if (kind == "usb") {
                        at = Attach::Usb;
                    } else if (kind != "internal") {
                        throw std::runtime_error("unknown disk kind " + kind);
                    }
                }
                AddDisk(sb, dev, serial + "\n", at);
            } else if (a == "--show") {
                show.push_back(next());
            } else if (a == "--crash-points") {
                crash = true;
            } else if (a == "--crash-at") {
                crash = true;
                point.start = std::stoi(next());
            } else if (a == "--crash-match") {
                crash = true;
                point.match = next();
            } else if (a == "--crash-after") {
                point.after = true;
            } else if (a == "--power-cut") {
                crash = true;
                power = true;
            } else if (a == "--write-cache") {
                crash = true;
                power = true;
                writeCache = true;
            } else if (a == "--keep-mounted") {
                keptMounted.push_back(Split(next(), ':'));
            } else if (a == "--again") {
                again = true;
            } else if (a == "--timeout") {
                timeout = std::stol(next());
            } else if (a == "--keep") {
                keep = true;
            } else {
                Usage();
                return 2;
            }
        }
        for (; i < argc; i++) {
            command.push_back(argv[i]);
        }
        if (command.empty()) {
            Usage();
            return 2;
        }
        // Read by the Sandbox destructor, which then keeps the work directory and prints its path.
        if (keep) {
            setenv("SANDBOX_KEEP", "1", 1);
        }
        for (const auto &name : partitions) {
            ListPartition(sb, name, "before");
        }
        int stop[2] = {-1, -1};
        pid_t follower = -1;
        cpu_set_t all;
        // The full affinity is remembered so it can be restored once the run is over.
        sched_getaffinity(0, sizeof(all), &all);
        if (!follow.empty()) {
            if (pipe2(stop, O_CLOEXEC) != 0) {
                throw std::runtime_error("pipe");
            }
            // The run and the follower on the first processor allowed.
            cpu_set_t one;
            // Picks the lowest-numbered CPU this process may use.
            CPU_ZERO(&one);
            for (int c = 0; c < CPU_SETSIZE; c++) {
                if (CPU_ISSET(c, &all)) {
                    CPU_SET(c, &one);
                    break;
                }
            }
            // The follower is forked before main pins itself; it sets its own affinity. main's
            // pinning is inherited by every process the run forks.
            follower = Follow(sb.Path(follow), follow, stop[0], one);
            sched_setaffinity(0, sizeof(one), &one);
        }
        // The order matters: ArmCrash fails with a power point unless PowerCuts came first, and
        // CrashPoints creates the directory the point is written to.
        for (const auto &[dev, dir] : keptMounted) {
            sb.KeepMounted(dev, dir);
        }
        if (crash) {
            sb.CrashPoints();
        }
        if (power) {
            sb.PowerCuts(writeCache);
            point.power = true;
        }
        if (point.start > 0 || !point.match.empty()) {
            sb.ArmCrash(point);
        }
        // --again repeats the identical command in the same run, without a reboot in between.
        std::vector<std::vector<std::string>> commands = {command};
        if (again) {
            commands.push_back(command);
        }
        std::vector<SandboxResult> results =
            sb.RunSequence(commands, std::chrono::seconds(timeout));
        // Restored so the dumps and checks that follow use every CPU again.
        sched_setaffinity(0, sizeof(all), &all);
        if (follower > 0) {
            (void)!write(stop[1], "x", 1);
            waitpid(follower, nullptr, 0);
            close(stop[0]);
            close(stop[1]);
        }
        for (size_t k = 0; k < results.size(); k++) {
            const SandboxResult &r = results[k];
            // A heading per run only when there are several, with how each ended.
            if (results.size() > 1) {
                printf("== run %zu: %s ==\n", k + 1, Ending(r).c_str());
            }
            if (!r.out.empty()) {
                printf("== output ==\n");
            }
            fputs(r.out.c_str(), stdout);
            fputs(r.err.c_str(), stderr);
            printf("== system log ==\n");
            for (const auto &rec : r.syslog) {
                printf("<%d> %s: %s\n", rec.priority, rec.tag.c_str(), rec.message.c_str());
            }
        }
        if (crash) {
            printf("== starts ==\n");
            std::vector<std::string> starts = sb.CrashStarts();
            for (size_t n = 0; n < starts.size(); n++) {
                printf("  %4zu  %s\n", n + 1, starts[n].c_str());
            }
            std::string struck = sb.CrashStruck();
            if (!struck.empty()) {
                printf("== cut off at %s ==\n", struck.c_str());
            }
        }
        // The last command that ran: a power cut ends a sequence.
        size_t last = results.size() - 1;
        // Steps back over trailing runs that never ran after a power cut. For results {exit 0,
        // never ran}, last becomes 0. results is never empty, since RunSequence returns one per
        // command.
        while (last > 0 && results[last].status == -1 && !results[last].timedOut) {
            last--;
        }
        const SandboxResult &res = results[last];
        // Read after the run, so a file shows its final content, or "(absent)".
        for (const auto &path : show) {
            printf("== %s ==\n", path.c_str());
            if (sb.Exists(path)) {
                std::string content = sb.Read(path);
                fwrite(content.data(), 1, content.size(), stdout);
                if (!content.empty() && content.back() != '\n') {
                    printf("\n");
                }
            } else {
                printf("(absent)\n");
            }
        }
        // Listed after the run; after a power cut, the first dump repairs the devices and fills
        // BootChecks.
        for (const auto &name : partitions) {
            ListPartition(sb, name, "after");
        }
        for (const Sandbox::BootCheck &check : sb.BootChecks()) {
            // -1 when the check program did not exit normally, for example when it was killed.
            int code = WIFEXITED(check.status) ? WEXITSTATUS(check.status) : -1;
            printf("== boot: check of /dev/%s, exit status %d ==\n", check.device.c_str(), code);
            fputs(check.output.c_str(), stdout);
        }
        // 124 as the timeout tool reports a run that ran out of time.
        if (res.timedOut) {
            printf("== timed out ==\n");
            return 124;
        }
        // A killed command gives 128 plus its signal, as shells report it. A last run that never
        // ran has Signal() 0 and reports 128.
        printf("== exit status %d ==\n", res.Exited() ? res.ExitCode() : 128 + res.Signal());
        return res.Exited() ? res.ExitCode() : 128 + res.Signal();
    } catch (const std::exception &e) {
        // Any exception, including a malformed number from stoi or stoul and every sandbox
        // failure, reports the error and returns 2.
        fprintf(stderr, "appliance-sandbox: %s\n", e.what());
        return 2;
    }
}
