// Update runs cut off at a chosen start of a program they run (every
// process killed at once, as a power cut or the update interface does) and
// then run again, as the user would, with a package that succeeds or one
// that fails: shared by the crash tests and the crash matrix
// (scripts/crash-matrix.sh). The real static updater runs on a throw-away
// appliance; what the second boot partition and the volume hold at the end
// is read back and judged.
#pragma once

#include <sys/stat.h>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "package_builder.h"
#include "sandbox.h"
#include "updater.h"
#include "updater_boot.h"
#include "updater_codes.h"
#include "updater_stages.h"
#include "updater_support.h"

// The run that is cut off.
enum class CrashRun {
    Full,     // a full update whose staging decompresses the root archive
    Move,     // the same with a package too large for that: the archive is moved
    Failing,  // with -x onto a volume too small: the staging fails, the rollback follows
};
// The run after it.
enum class RerunPackage {
    Succeeds,  // the package of a full update (the one cut off, when it was one)
    Fails,     // the failing run's package, another build with other images, with -x: 26
};

// What the second boot partition holds.
enum class BootSet {
    Old,      // byte for byte what it held before the run that was cut off
    New,      // the succeeding package's images and checksum file
    Failing,  // the failing package's
    Mixed,    // anything else
};

inline const char *BootSetName(BootSet s) {
    switch (s) {
        case BootSet::Old:
            return "old";
        case BootSet::New:
            return "new";
        case BootSet::Failing:
            return "failing";
        default:
            return "mixed";
    }
}

struct CrashCase {
    CrashRun run = CrashRun::Full;
    Sandbox::CrashPoint point;
    bool reboot = false;  // the machine restarts between the runs (/tmp emptied)
    RerunPackage rerun = RerunPackage::Succeeds;
    bool stateAfterKill = false;  // read the partition back between the runs (reboot only)
    // The point lies after the run that is cut off completed its staging:
    // that run counts as done, and what it did stands.
    bool done = false;
    // The point cuts the power (the appliance made with power cuts): what
    // the kernel had not yet written to the devices is lost, and the
    // machine boots again before the second run.
    bool power = false;
};

struct CrashOutcome {
    std::string struck;  // "N before|after command" of the kill, "" when never reached
    BootSet afterKill = BootSet::Mixed;
    RerunPackage rerun = RerunPackage::Succeeds;
    bool done = false;  // of the case
    int exit = -1;      // of the second run
    int expectedExit = 0;
    BootSet end = BootSet::Mixed;
    bool backupHoldsOld = false;  // "kestb@ckup" holds the whole old set
    bool markLeft = false;        // a backup's mark stands after the second run
    bool prevLeft = false;        // set-aside staged files stand after the second run
    bool stagedVerifies = false;  // the staged archive is the succeeding package's and verifies
    bool stagedAsBefore = false;  // the staged entries are those that stood before the cut-off run
    // After a power cut: the recovery copy on the system partition, where
    // there is one, does not verify.
    bool copyBroken = false;
    std::string detail;  // why the end is judged as it is

    // What the appliance falls back to is gone: after a failing run, the
    // images and the staged set that stood before the run that was cut off
    // (unless that run was done); after a succeeding one, a mixed partition
    // with no whole old set left.
    bool OldImagesLost() const {
        if (rerun == RerunPackage::Fails && !done) {
            return end != BootSet::Old || !stagedAsBefore;
        }
        return end == BootSet::Mixed && !backupHoldsOld;
    }
    // A mixed partition; a successful run without the new set or without a
    // verifying staged archive; a failing run after a run that was done
    // without that run's set; what the next run would misread.
    bool Incoherent() const {
        bool wholeNew = end == BootSet::New && stagedVerifies;
        return end == BootSet::Mixed || (exit == 0 && !wholeNew) ||
               (rerun == RerunPackage::Fails && done && !wholeNew) || markLeft || prevLeft ||
               copyBroken;
    }
    bool FailedRerun() const { return exit != expectedExit; }
};

// One appliance of the older build with both packages on its volume: the
// full update's (or the moving one's) in "upd@te", the failing one's in
// "upd@te-x"; with an earlier update, another build's in "upd@te-e", which
// is applied first, so that its images and staged files are what stands
// before the run that is cut off. Each carries a small "updater" of its
// own: the real static program is started under the package's path (so
// that it takes that package), from the sandbox's own copy. With power
// cuts, the system partition stays mounted, as the running root file
// system does, at kRootFs.
class CrashAppliance {
  public:
    static constexpr const char *kFailingDir = "/volume1/upd@te-x";
    static constexpr const char *kEarlierDir = "/volume1/upd@te-e";
    static constexpr const char *kUpdater = "/.sandbox/updater";
    static constexpr const char *kRootFs = "/.sandbox/root-fs";

    explicit CrashAppliance(CrashRun run, bool earlier = false, bool power = false)
        : run_(run), power_(power) {
        a_.smallUpdater = true;
        a_.first = {};  // an older loader: the factory step renews it
        a_.volumeMiB = 24;
        if (run == CrashRun::Move) {
            // Beyond what the volume has room for beside the margin.
            a_.spec.version.extractsize = 15360;
        }
        SandboxHostRun({"mkdir", "-p", a_.volumeSeed});
        SandboxHostRun({"cp", "-a", "--", FailingPackage(), a_.volumeSeed + "/upd@te-x"});
        if (earlier) {
            SandboxHostRun({"cp", "-a", "--", EarlierPackage(), a_.volumeSeed + "/upd@te-e"});
        }
        a_.Build();
        a_.sb.Bind(TOVA_UPDATER_BIN, kUpdater);
        if (power) {
            a_.sb.PowerCuts();
            a_.sb.KeepMounted("md0", kRootFs);
        }
        original_ = a_.before2;
        if (earlier) {
            SandboxResult r = a_.sb.Run(Command(kEarlierDir, false));
            if (r.ExitCode() != 0) {
                throw std::runtime_error("the earlier update failed: " + r.Describe());
            }
            a_.before2 = a_.Second();
            stagedBefore_ = StagedOf(a_.sb.DumpDevice("md2"));
            a_.sb.ClearTmp();
            a_.sb.Write("/tmp/.not.dualhead", "");
        }
        a_.sb.CrashPoints();
    }

    Sandbox &Box() { return a_.sb; }

    // The command line of a run of the package in dir.
    static std::vector<std::string> Command(const std::string &dir, bool noSpaceTest) {
        return {"/bin/bash", "-c",
                "exec -a " + dir + "/updater " + kUpdater + (noSpaceTest ? " -x" : "")};
    }
    std::vector<std::string> FirstCommand() const {
        return run_ == CrashRun::Failing ? Command(kFailingDir, true)
                                         : Command(UpdateAppliance::kPatchDir, false);
    }
    static std::vector<std::string> RerunCommand(RerunPackage p) {
        return p == RerunPackage::Fails ? Command(kFailingDir, true)
                                        : Command(UpdateAppliance::kPatchDir, false);
    }

    // Every start of the first run, when nothing cuts it off.
    std::vector<std::string> Trace() {
        SandboxResult r = a_.sb.Run(FirstCommand());
        (void)r;
        return a_.sb.CrashStarts();
    }
    // The last start of the first run before it stops being one that a
    // later run undoes (the move of its last companion), from 1; 0 for a
    // run that is never done (it fails).
    int LastUndoneStart(const std::vector<std::string> &trace) const {
        if (run_ == CrashRun::Failing) {
            return 0;
        }
        const std::string move = std::string("mv -f ") + UpdateAppliance::kPatchDir + "/";
        int last = 0;
        for (size_t i = 0; i < trace.size(); i++) {
            if (trace[i].compare(0, move.size(), move) == 0) {
                last = static_cast<int>(i) + 1;
            }
        }
        return last;
    }

    BootSet Classify(const Files &part) const {
        if (part == a_.before2) {
            return BootSet::Old;
        }
        if (part == InstalledImages(original_, a_.pkg)) {
            return BootSet::New;
        }
        if (part == InstalledImages(original_, a_.volumeSeed + "/upd@te-x")) {
            return BootSet::Failing;
        }
        return BootSet::Mixed;
    }

    CrashOutcome Run(const CrashCase &c) {
        CrashOutcome o;
        o.rerun = c.rerun;
        o.done = c.done && run_ != CrashRun::Failing;
        o.expectedExit = c.rerun == RerunPackage::Fails ? UPDT_ERR_STAGING : 0;
        Sandbox::CrashPoint point = c.point;
        point.power = c.power && power_;
        a_.sb.ArmCrash(point);
        SandboxResult second;
        if (c.reboot || point.power) {
            a_.sb.Run(FirstCommand());
            // After a power cut, reading a device back boots the machine.
            if (c.stateAfterKill || point.power) {
                o.afterKill = Classify(a_.Second());
            }
            if (point.power) {
                o.copyBroken = !RecoveryCopyWhole();
            }
            a_.sb.ClearTmp();
            a_.sb.Write("/tmp/.not.dualhead", "");
            second = a_.sb.Run(RerunCommand(c.rerun));
        } else {
            second = a_.sb.RunSequence({FirstCommand(), RerunCommand(c.rerun)}).at(1);
        }
        o.struck = a_.sb.CrashStruck();
        o.exit = second.ExitCode();
        Files part = a_.Second();
        o.end = Classify(part);
        std::string volume = a_.sb.DumpDevice("md2");
        Files backup = ReadFiles(volume + "/kestb@ckup");
        o.markLeft = backup.erase(BootRestoreMark) > 0;
        o.backupHoldsOld = backup == a_.before2;
        Files top = ReadFiles(volume);
        for (const std::string &name : DirEntries(volume)) {
            o.prevLeft = o.prevLeft || name.ends_with(StagedAsideSuffix);
        }
        Files staged = StagedOf(volume);
        o.stagedAsBefore = staged == stagedBefore_;
        o.stagedVerifies = StagedIsThePackages(top, volume);
        o.detail = "end " + std::string(BootSetName(o.end)) + ": " + Summary(part) +
                   "staged: " + Summary(staged) + "staged before: " + Summary(stagedBefore_) +
                   "volume: " + Joined(DirEntries(volume)) + "run: " + second.Describe();
        return o;
    }

  private:
    // The recovery copy on the system partition verifies, or there is none.
    bool RecoveryCopyWhole() {
        SandboxResult r = a_.sb.RunFn([] {
            std::string copy = std::string(kRootFs) + RecoverPatchDir;
            struct stat st;
            if (lstat(copy.c_str(), &st) != 0) {
                return 0;
            }
            return UPDTCheckRecoverPatch(kRootFs) == 0 ? 0 : 1;
        });
        return r.ExitCode() == 0;
    }

    // The failing package, made once a process: another build, with other
    // images, and 32 MiB of one byte (not zeros: xz writes those as holes)
    // in a small archive, more than the volume holds once decompressed;
    // the analysis is told a small size.
    static const std::string &FailingPackage() {
        static TestDir dir;
        static const std::string path = [] {
            PackageSpec spec;
            spec.version.build = 26100;
            spec.rootTree["usr/share/filler"] = std::string(32u << 20, 'x');
            spec.version.extractsize = 1000;
            MakeSmallPackage(dir, dir / "pkg", spec);
            return dir / "pkg";
        }();
        return path;
    }
    // The earlier update: an older build than the one that is cut off,
    // with its own images and add-ons.
    static const std::string &EarlierPackage() {
        static TestDir dir;
        static const std::string path = [] {
            PackageSpec spec;
            spec.version.build = 25900;
            spec.packages = {{"Earlier.spk", "an earlier add-on package\n"}};
            MakeSmallPackage(dir, dir / "pkg", spec);
            return dir / "pkg";
        }();
        return path;
    }

    // The staged entries of a volume read back: each file by its name, a
    // directory's files below its name.
    static Files StagedOf(const std::string &volume) {
        Files staged;
        for (const StagedEntry &e : StagedEntries) {
            std::string path = volume + "/" + e.name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) {
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                staged.merge(ReadTree(path, std::string(e.name) + "/"));
            } else {
                staged[e.name] = SandboxReadFile(path);
            }
        }
        return staged;
    }

    // The staged archive is the succeeding package's, whichever form it
    // took, and the checksum file beside it verifies it; its companions are
    // beside it.
    bool StagedIsThePackages(const Files &top, const std::string &volume) {
        std::string tar;
        SandboxHostRun({"xz", "-cd", a_.pkg + "/hda1.tgz"}, &tar);
        bool archive = (top.count(StagedRootTar) != 0 && top.at(StagedRootTar) == tar) ||
                       (top.count(StagedRootTarGz) != 0 &&
                        top.at(StagedRootTarGz) == SandboxReadFile(a_.pkg + "/hda1.tgz"));
        bool companions =
            top.count("KestUpgradeIndexdb.txz") != 0 &&
            top.at("KestUpgradeIndexdb.txz") == SandboxReadFile(a_.pkg + "/indexdb.txz") &&
            ReadFiles(volume + "/KestUpgradePackages") == ReadFiles(a_.pkg + "/packages");
        SandboxResult v = a_.sb.RunFn([] { return KESTChecksumVerify("/volume1") == 0 ? 0 : 1; });
        return archive && companions && v.ExitCode() == 0;
    }

    CrashRun run_;
    bool power_;
    UpdateAppliance a_;
    Files original_;      // the second boot partition before any update
    Files stagedBefore_;  // what stood staged before the run that is cut off
};
