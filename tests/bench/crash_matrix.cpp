// The crash matrix, apart from the tests: every start of a program that a
// full update runs, of the staging part of an update that moves its archive,
// of the failing staging and rollback of an update with -x onto a volume too
// small, of the staging of the first two over what an earlier update staged,
// of the staging of a package on another volume, of a whole update onto a
// share (also named with a trailing slash), of the staging of a package that
// is removed or replaced before the next run, of an update whose share's or
// package's disk, or both, is unplugged for the next run and plugged in
// again for the one after, and of the staging of an update beside a user's
// disk with a forged backup, each in turn cuts the run off (every process
// killed at once, right after that program ended; with --power-cut, the
// power cut there: what the devices had not been given is lost, and then
// once more with a volatile write cache on the devices: what no flush had
// reached is lost too; --write-cache: only the latter); then the same
// appliance runs again with the package that succeeds and with the failing
// one (another build), each after a reboot and, for a kill, without one.
// Prints one line a point (the state of the second boot partition after the
// cut, each second run's exit status and the partition's state at its end)
// and three counts, judged against what stood before the run that was cut
// off: old images lost, incoherent ends, failed reruns, for all and for each
// family of points. scripts/crash-matrix.sh builds and runs it; the points
// run in parallel.
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "crash_support.h"

namespace {

struct Point {
    const char *family;
    CrashRun run;
    bool earlier;  // an earlier update staged before the run
    CrashVariation variation;
    int start;  // of the run's trace, from 1
    std::string command;
    bool done;  // after the run completed its staging
};

// A family of points: the run and the appliance, and the first of its
// points: the first start whose record begins with `from` ("": every
// start), or with afterCopy the first after the migration copy was put in
// place (the cross-volume moves' own commands are not relied on).
struct Family {
    const char *name;
    CrashRun run;
    bool earlier;
    CrashVariation variation;
    const char *from;
    bool afterCopy = false;
    // A shell that runs one program ("sh -c /bin/cp -f a b", then "cp -f a
    // b") counts once, at its program: cut off after either, the run
    // stands at the same place.
    bool shellsOnce = false;
};
const Family kFamilies[] = {
    {"full", CrashRun::Full, false, CrashVariation::Volume1, ""},
    {"move", CrashRun::Move, false, CrashVariation::Volume1,
     "sh -c /bin/mv -f /volume1/upd@te/hda1.tgz"},
    {"failing", CrashRun::Failing, false, CrashVariation::Volume1, "sh -c /usr/bin/xz -cd"},
    // From the archive's staging on, over what an earlier update staged.
    {"full+e", CrashRun::Full, true, CrashVariation::Volume1, "sh -c /usr/bin/xz -cd"},
    {"move+e", CrashRun::Move, true, CrashVariation::Volume1,
     "sh -c /bin/mv -f /volume1/upd@te/hda1.tgz"},
    // The package on /volume2, staged onto /volume1.
    {"cross-move", CrashRun::Move, false, CrashVariation::Cross, "", true},
    {"cross-full", CrashRun::Full, false, CrashVariation::Cross, "", true},
    // A whole update onto a share; the runs after it on /volume1.
    {"share", CrashRun::Full, false, CrashVariation::Share, ""},
    // The package removed, or replaced by another build's, after the cut.
    {"removed", CrashRun::Move, false, CrashVariation::Removed,
     "sh -c /bin/mv -f /volume1/upd@te/hda1.tgz"},
    {"replaced", CrashRun::Move, false, CrashVariation::Replaced,
     "sh -c /bin/mv -f /volume1/upd@te/hda1.tgz"},
    // The share's disk, or the package's, unplugged for the next run and
    // plugged in again for the one after; from the first image written.
    {"absent", CrashRun::Full, false, CrashVariation::AbsentShare,
     "sh -c /bin/cp -f zImage /tmp/bootmnt/zImage", false, true},
    {"absent-package", CrashRun::Move, false, CrashVariation::AbsentPackage, "", true, true},
    // The package on one disk staged onto a share of a second: both away
    // for the next run, back for the one after; from the first image.
    {"absent-both", CrashRun::Full, false, CrashVariation::AbsentBoth,
     "sh -c /bin/cp -f zImage /tmp/bootmnt/zImage", false, true},
    // The share named with a trailing slash.
    {"slash", CrashRun::Full, false, CrashVariation::Slash,
     "sh -c /bin/cp -f zImage /tmp/bootmnt/zImage", false, true},
    // A user's disk with a forged backup beside every run (ext4 with a
    // mark of images, ext4 with a mark naming /etc, exFAT).
    {"forged", CrashRun::Move, false, CrashVariation::Forged,
     "sh -c /bin/mv -f /volume1/upd@te/hda1.tgz"},
    {"forged-etc", CrashRun::Move, false, CrashVariation::ForgedEtc,
     "sh -c /bin/mv -f /volume1/upd@te/hda1.tgz"},
    {"forged-exfat", CrashRun::Move, false, CrashVariation::ForgedExfat,
     "sh -c /bin/mv -f /volume1/upd@te/hda1.tgz"},
};

// A start of a shell that runs the one program whose start follows it.
bool ShellOfTheNext(const std::string &start, const std::string &next) {
    const std::string shell = "sh -c ";
    if (start.compare(0, shell.size(), shell) != 0) {
        return false;
    }
    std::string command = start.substr(shell.size());
    for (const char *dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        if (command.compare(0, strlen(dir), dir) == 0) {
            command = command.substr(strlen(dir));
            break;
        }
    }
    return command == next;
}

// The reruns of each point, in the columns of the table.
struct Rerun {
    const char *heading;
    bool reboot;
    RerunPackage package;
    bool writeCache = false;  // the devices with a volatile write cache
};
constexpr Rerun kKillReruns[] = {
    {"succeeds after reboot", true, RerunPackage::Succeeds},
    {"succeeds", false, RerunPackage::Succeeds},
    {"fails after reboot", true, RerunPackage::Fails},
    {"fails", false, RerunPackage::Fails},
};
// A power cut is always followed by a boot; the devices without and with
// a write cache.
constexpr Rerun kPowerReruns[] = {
    {"succeeds after the cut", true, RerunPackage::Succeeds},
    {"fails after the cut", true, RerunPackage::Fails},
    {"succeeds, write cache", true, RerunPackage::Succeeds, true},
    {"fails, write cache", true, RerunPackage::Fails, true},
};
constexpr Rerun kWriteCacheReruns[] = {
    {"succeeds, write cache", true, RerunPackage::Succeeds, true},
    {"fails, write cache", true, RerunPackage::Fails, true},
};
// The columns of this matrix: the kills' or the power cuts'.
const Rerun *kReruns = kKillReruns;
int kRerunCount = 4;
bool gPower = false;
// --details DIR: why each judged end is what it is, a file a cell.
const char *gDetails = nullptr;

// The points of a family, from its run's trace.
std::vector<Point> PointsOf(const Family &f) {
    CrashAppliance appliance(f.run, f.earlier, false, f.variation);
    std::vector<std::string> trace = appliance.Trace();
    const int lastUndone = appliance.LastUndoneStart(trace);
    const std::string from = f.from;
    const int copy = f.afterCopy ? CrashAppliance::CopyInPlaceStart(trace) : 0;
    if (f.afterCopy && copy == 0) {
        throw std::runtime_error("the run makes no migration copy");
    }
    std::vector<Point> points;
    bool on = from.empty() && !f.afterCopy;
    for (size_t i = 0; i < trace.size(); i++) {
        const int start = static_cast<int>(i) + 1;
        on = on || (f.afterCopy ? start > copy && !CrashAppliance::IsRootUnmount(trace[i])
                                : trace[i].compare(0, from.size(), from) == 0);
        if (on &&
            !(f.shellsOnce && i + 1 < trace.size() && ShellOfTheNext(trace[i], trace[i + 1]))) {
            points.push_back({f.name, f.run, f.earlier, f.variation, start, trace[i],
                              lastUndone > 0 && start > lastUndone});
        }
    }
    return points;
}

// One result, as a worker sends it: "task struck|afterKill exit end lost incoherent failed".
struct Result {
    std::string struck;
    std::string afterKill;
    int exit = -1;
    std::string end;
    bool lost = false, incoherent = false, failed = false;
};

// The end of a point's runs: the partition's state, then the exit status
// of the run with the disk unplugged and the partition's state after it
// ("old (u26 mixed)") where there was one.
std::string EndOf(const CrashOutcome &o, bool unplugged) {
    std::string end = BootSetName(o.end);
    return unplugged ? end + " (u" + std::to_string(o.unpluggedExit) + " " +
                           BootSetName(o.unpluggedEnd) + ")"
                     : end;
}

std::string Encode(int task, const CrashOutcome &o, bool withState, bool unplugged) {
    std::string struck = o.struck;
    std::replace(struck.begin(), struck.end(), '\n', ' ');
    std::replace(struck.begin(), struck.end(), '\t', ' ');
    return std::to_string(task) + "\t" + struck + "\t" +
           (withState ? BootSetName(o.afterKill) : "-") + "\t" + std::to_string(o.exit) + "\t" +
           EndOf(o, unplugged) + "\t" + (o.OldImagesLost() ? "1" : "0") + "\t" +
           (o.Incoherent() ? "1" : "0") + "\t" + (o.FailedRerun() ? "1" : "0") + "\n";
}

std::vector<std::string> Split(const std::string &line) {
    std::vector<std::string> f;
    for (size_t pos = 0;;) {
        size_t tab = line.find('\t', pos);
        f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
        if (tab == std::string::npos) {
            return f;
        }
        pos = tab + 1;
    }
}

// Runs the tasks whose number this worker draws from the pipe, one result
// line each on out.
[[noreturn]] void Worker(const std::vector<Point> &points, int tasks, int out) {
    int task = 0;
    while (read(tasks, &task, sizeof(task)) == static_cast<ssize_t>(sizeof(task))) {
        const Point &p = points[static_cast<size_t>(task / kRerunCount)];
        const Rerun &rerun = kReruns[task % kRerunCount];
        std::string line;
        try {
            CrashAppliance appliance(p.run, p.earlier, gPower, p.variation, rerun.writeCache);
            CrashCase c;
            c.run = p.run;
            c.done = p.done;
            c.power = gPower;
            c.point.start = p.start;
            c.point.after = true;
            c.reboot = rerun.reboot;
            c.rerun = rerun.package;
            c.stateAfterKill = rerun.reboot;  // the same state in either column
            CrashOutcome o = appliance.Run(c);
            line = Encode(task, o, rerun.reboot, Unplugged(p.variation));
            if (gDetails != nullptr && (o.OldImagesLost() || o.Incoherent() || o.FailedRerun())) {
                // Why the point's end was judged so, for a reader.
                SandboxWriteFile(std::string(gDetails) + "/" + p.family + ":" +
                                     std::to_string(p.start) + "-" +
                                     std::to_string(task % kRerunCount) + ".txt",
                                 std::string(rerun.heading) + "\n" + o.detail);
            }
        } catch (const std::exception &e) {
            line = std::to_string(task) + "\terror: " + e.what() + "\t-\t-1\tmixed\t0\t0\t1\n";
        }
        if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            _exit(1);
        }
    }
    _exit(0);
}

void Usage() {
    fprintf(stderr,
            "usage: crash-matrix [--power-cut|--write-cache] [--points] [--details DIR]\n"
            "                    [--family NAME]... [JOBS]\n"
            "families:");
    for (const Family &f : kFamilies) {
        fprintf(stderr, " %s", f.name);
    }
    fprintf(stderr, "\n");
}

}  // namespace

int main(int argc, char **argv) {
    int arg = 1;
    bool listOnly = false;
    std::vector<std::string> chosen;
    for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; arg++) {
        if (strcmp(argv[arg], "--power-cut") == 0) {
            gPower = true;
            kReruns = kPowerReruns;
            kRerunCount = static_cast<int>(std::size(kPowerReruns));
        } else if (strcmp(argv[arg], "--write-cache") == 0) {
            gPower = true;
            kReruns = kWriteCacheReruns;
            kRerunCount = static_cast<int>(std::size(kWriteCacheReruns));
        } else if (strcmp(argv[arg], "--points") == 0) {
            listOnly = true;
        } else if (strcmp(argv[arg], "--details") == 0 && arg + 1 < argc) {
            gDetails = argv[++arg];
        } else if (strcmp(argv[arg], "--family") == 0 && arg + 1 < argc) {
            chosen.push_back(argv[++arg]);
        } else {
            Usage();
            return 2;
        }
    }
    long jobs = arg < argc ? atol(argv[arg]) : sysconf(_SC_NPROCESSORS_ONLN);
    if (jobs < 1 || arg + 1 < argc) {
        Usage();
        return 2;
    }
    for (const std::string &name : chosen) {
        if (std::none_of(std::begin(kFamilies), std::end(kFamilies),
                         [&name](const Family &f) { return name == f.name; })) {
            Usage();
            return 2;
        }
    }
    auto begin = std::chrono::steady_clock::now();
    std::vector<Point> points;
    std::vector<std::string> families;
    int broken = 0;
    for (const Family &f : kFamilies) {
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), f.name) == chosen.end()) {
            continue;
        }
        families.push_back(f.name);
        // A family whose points cannot be had is reported and counted; the
        // others still run.
        try {
            std::vector<Point> more = PointsOf(f);
            points.insert(points.end(), more.begin(), more.end());
        } catch (const std::exception &e) {
            fprintf(stderr, "crash-matrix: family %s: %s\n", f.name, e.what());
            printf("family %s: no points: %s\n", f.name, e.what());
            broken++;
        }
    }
    if (listOnly) {
        for (const Point &p : points) {
            printf("%s:%d%s\t%s\n", p.family, p.start, p.done ? "*" : "", p.command.c_str());
        }
        return broken > 0 ? 1 : 0;
    }
    const int tasks = static_cast<int>(points.size()) * kRerunCount;
    printf("%zu points, %d runs %s and run again, %ld at a time (*: the run was done)\n",
           points.size(), tasks, gPower ? "cut off by a power cut" : "cut off", jobs);
    fflush(stdout);

    // The tasks wait in a pipe; each worker takes the next one.
    int taskPipe[2], resultPipe[2];
    if (pipe(taskPipe) != 0 || pipe(resultPipe) != 0) {
        perror("pipe");
        return 2;
    }
    std::vector<pid_t> workers;
    for (long w = 0; w < jobs && w < tasks; w++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(taskPipe[1]);
            close(resultPipe[0]);
            Worker(points, taskPipe[0], resultPipe[1]);
        }
        workers.push_back(pid);
    }
    close(taskPipe[0]);
    close(resultPipe[1]);
    pid_t feeder = fork();
    if (feeder == 0) {
        for (int t = 0; t < tasks; t++) {
            if (write(taskPipe[1], &t, sizeof(t)) != static_cast<ssize_t>(sizeof(t))) {
                _exit(1);
            }
        }
        _exit(0);
    }
    close(taskPipe[1]);

    std::map<int, Result> results;
    std::string pending;
    char buf[4096];
    ssize_t n;
    while ((n = read(resultPipe[0], buf, sizeof(buf))) > 0) {
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::vector<std::string> f = Split(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            if (f.size() != 8) {
                continue;
            }
            Result &r = results[atoi(f[0].c_str())];
            r = {f[1], f[2], atoi(f[3].c_str()), f[4], f[5] == "1", f[6] == "1", f[7] == "1"};
            fprintf(stderr, "\r%zu/%d", results.size(), tasks);
        }
    }
    fprintf(stderr, "\n");
    for (pid_t pid : workers) {
        waitpid(pid, nullptr, 0);
    }
    waitpid(feeder, nullptr, 0);

    printf("\n%-16s %-62s %-6s", "point", "command", "killed");
    for (int k = 0; k < kRerunCount; k++) {
        const Rerun &r = kReruns[k];
        printf(" %-22s", r.heading);
    }
    printf("\n");
    int lost = 0, incoherent = 0, failed = 0, missed = 0;
    struct Counts {
        int points = 0, lost = 0, incoherent = 0, failed = 0;
    };
    std::map<std::string, Counts> byFamily;
    for (size_t i = 0; i < points.size(); i++) {
        const Point &p = points[i];
        Counts &counts = byFamily[p.family];
        counts.points++;
        std::string name =
            std::string(p.family) + ":" + std::to_string(p.start) + (p.done ? "*" : "");
        std::string command = p.command.size() > 62 ? p.command.substr(0, 59) + "..." : p.command;
        std::string afterKill = "?";
        std::string cells;
        for (int k = 0; k < kRerunCount; k++) {
            auto it = results.find(static_cast<int>(i) * kRerunCount + k);
            std::string cell = "no result";
            if (it != results.end()) {
                const Result &r = it->second;
                if (kReruns[k].reboot) {
                    afterKill = r.afterKill;
                }
                cell = std::to_string(r.exit) + " " + r.end;
                if (r.struck.empty()) {
                    cell += " (not reached)";
                    missed++;
                }
                if (r.lost || r.incoherent || r.failed) {
                    cell += std::string(" !") + (r.lost ? " lost" : "") +
                            (r.incoherent ? " incoherent" : "") + (r.failed ? " failed" : "");
                }
                lost += r.lost;
                incoherent += r.incoherent;
                failed += r.failed;
                counts.lost += r.lost;
                counts.incoherent += r.incoherent;
                counts.failed += r.failed;
            } else {
                failed++;
                counts.failed++;
            }
            char c[64];
            snprintf(c, sizeof(c), " %-22s", cell.c_str());
            cells += c;
        }
        printf("%-16s %-62s %-6s%s\n", name.c_str(), command.c_str(), afterKill.c_str(),
               cells.c_str());
    }
    printf("\n%-12s %7s %6s %11s %7s\n", "family", "points", "lost", "incoherent", "failed");
    for (const std::string &f : families) {
        const Counts &c = byFamily[f];
        printf("%-12s %7d %6d %11d %7d\n", f.c_str(), c.points, c.lost, c.incoherent, c.failed);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    printf("\nold images lost: %d\nincoherent ends: %d\nfailed reruns: %d\n", lost, incoherent,
           failed);
    if (missed > 0) {
        printf("points never reached: %d\n", missed);
    }
    printf("time: %.0f s\n", seconds);
    return lost + incoherent + failed + broken > 0 ? 1 : 0;
}
