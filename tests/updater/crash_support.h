// Update runs cut off at a chosen start of a program they run (every
// process killed at once, as a power cut or the update interface does) and
// then run again, as the user would, with a package that succeeds or one
// that fails: shared by the crash tests and the crash matrix
// (scripts/crash-matrix.sh). The real static updater runs on a throw-away
// appliance; what the second boot partition and the volume hold at the end
// is read back and judged. Variations of the appliance put the package on
// another volume, stage on a share (named with a trailing slash too), remove
// or replace the package between the runs, unplug the disk of the share or
// of the package for the next run and plug it back in for the one after, or
// plug in a user's disk with a forged backup.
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
#include "updater_exec.h"
#include "updater_path.h"
#include "updater_stages.h"
#include "updater_support.h"

// The run that is cut off.
enum class CrashRun {
    Full,     // a full update whose staging decompresses the root archive
    Move,     // the same with a package too large for that: the archive is moved
    Failing,  // with -x onto a volume too small: the staging fails, the rollback follows
};
// Where the run that is cut off takes its package and stages, and what
// becomes of its package before the run after it.
enum class CrashVariation {
    Volume1,   // package and staging on /volume1
    Cross,     // the package on a second volume, "/volume2/upd@te", staged onto /volume1 (-v)
    Share,     // staged onto a share of another device, "-v /volumeUSB1/usbshare"
    Removed,   // the package's folder removed after the cut; the run that succeeds takes a copy
    Replaced,  // the package's folder replaced after the cut by another build's package
    // As Share, the share named "/volumeUSB1/usbshare/".
    Slash,
    // As Share; the disk is unplugged for the run after the cut (its mount
    // point an empty folder) and plugged in again for a third run, the same
    // as the second.
    AbsentShare,
    // The package on the disk, "/volumeUSB1/usbshare/upd@te", staged onto
    // /volume1 (-v); the disk is unplugged for the run after the cut, which
    // takes a copy of the package on /volume1, and plugged in again for a
    // third run, the same as the second.
    AbsentPackage,
    // The package on the disk as in AbsentPackage, staged onto a share of a
    // second disk, "-v /volumeUSB2/usbshare"; both disks are unplugged for
    // the run after the cut (the copy of the package onto /volume1) and
    // plugged in again for a third run, the same as the second.
    AbsentBoth,
    // A user's disk at "/volumeUSB1" (ext4, files of root's own, as a disk
    // formatted on its owner's machine) with a forged backup: "kestb@ckup"
    // marked "saved vendor" and "saved zImage", holding images of its own
    // and a notes file; plugged in through every run, it must change nothing.
    Forged,
    // The same disk with a mark that names "/etc" as the package and a
    // set-uid program under the staged archive's name.
    ForgedEtc,
    // The forged backup on an exFAT disk: every file reads as root's, and
    // there are no links.
    ForgedExfat,
};

// The variations whose disk is unplugged for the run after the cut.
inline bool Unplugged(CrashVariation v) {
    return v == CrashVariation::AbsentShare || v == CrashVariation::AbsentPackage ||
           v == CrashVariation::AbsentBoth;
}
// The variations that stage onto a share.
inline bool OnTheShare(CrashVariation v) {
    return v == CrashVariation::Share || v == CrashVariation::Slash ||
           v == CrashVariation::AbsentShare || v == CrashVariation::AbsentBoth;
}
inline bool Forged(CrashVariation v) {
    return v == CrashVariation::Forged || v == CrashVariation::ForgedEtc ||
           v == CrashVariation::ForgedExfat;
}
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
    // The package that replaced the cut-off run's (CrashVariation::Replaced).
    Replacing,
};

inline const char *BootSetName(BootSet s) {
    switch (s) {
        case BootSet::Old:
            return "old";
        case BootSet::New:
            return "new";
        case BootSet::Failing:
            return "failing";
        case BootSet::Replacing:
            return "replacing";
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
    bool markLeft = false;        // the record holds a marked run after the second run
    bool prevLeft = false;        // set-aside staged files stand after the second run
    // The staged set that a whole end holds stands on the volume and its
    // archive verifies: after a succeeding run its package's, with exactly
    // the companions that package brings (one it lacks stays only where a
    // done cut-off run of that very package staged it), after a failing one
    // the cut-off run's when that was done.
    bool stagedVerifies = false;
    bool stagedAsBefore = false;  // the staged entries are those that stood before the cut-off run
    // After a power cut: the recovery copy on the system partition, where
    // there is one, does not verify.
    bool copyBroken = false;
    // What a whole end's boot partition holds: the succeeding package's.
    BootSet whole = BootSet::New;
    // A package on another disk than the volume its run staged onto is not
    // whole after the reruns (nor, once a run from it succeeded, whole less
    // exactly what the stage takes): data the appliance had. With its disk
    // unplugged for the run after the cut: after the run with the disk back.
    bool packageLost = false;
    // With the disk unplugged for the run after the cut: that run's exit
    // status and what the partition held at its end (the end above is the
    // third run's, with the disk back).
    int unpluggedExit = -1;
    BootSet unpluggedEnd = BootSet::Mixed;
    // A forged backup was acted on: the user's disk changed, an image of it
    // on the partition, or anything written to /etc.
    bool forgedUsed = false;
    // The share that the cut-off run staged onto holds what it should not:
    // its backup or mark, a set-aside file; unless that run was done,
    // anything it staged; when it was done, less than its whole staged set.
    bool shareLeft = false;
    std::string detail;  // why the end is judged as it is

    // What the appliance falls back to is gone: after a failing run, the
    // images and the staged set that stood before the run that was cut off
    // (unless that run was done); after a succeeding one, a mixed partition
    // with no whole old set left.
    bool OldImagesLost() const {
        if (packageLost) {
            return true;
        }
        if (rerun == RerunPackage::Fails && !done) {
            return end != BootSet::Old || !stagedAsBefore;
        }
        return end == BootSet::Mixed && !backupHoldsOld;
    }
    // A mixed partition; a successful run without the new set or without a
    // verifying staged archive (the run with the disk unplugged too); a
    // failing run after a run that was done without that run's set; what
    // the next run would misread; a forged backup acted on.
    bool Incoherent() const {
        bool wholeNew = end == whole && stagedVerifies;
        return end == BootSet::Mixed || (exit == 0 && !wholeNew) ||
               (rerun == RerunPackage::Fails && done && !wholeNew) || markLeft || prevLeft ||
               copyBroken || shareLeft || (unpluggedExit == 0 && unpluggedEnd != whole) ||
               forgedUsed;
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
// system does, at kRootFs. A variation lays out what it needs beside: the
// package on "/volume2" (device "md3") instead, a device at "/volumeUSB1"
// ("usb1") with the share "usbshare" (and the package in it), a second one
// at "/volumeUSB2" ("usb2") with a share of its own, a copy of the package
// in "upd@te-c", another build's package in "upd@te-r", or a user's disk at
// "/volumeUSB1" with a forged backup.
class CrashAppliance {
  public:
    static constexpr const char *kFailingDir = "/volume1/upd@te-x";
    static constexpr const char *kEarlierDir = "/volume1/upd@te-e";
    static constexpr const char *kUpdater = "/.sandbox/updater";
    static constexpr const char *kRootFs = "/.sandbox/root-fs";
    static constexpr const char *kCrossDir = "/volume2/upd@te";
    static constexpr const char *kShare = "/volumeUSB1/usbshare";
    static constexpr const char *kCopyDir = "/volume1/upd@te-c";
    static constexpr const char *kReplacingDir = "/volume1/upd@te-r";
    static constexpr const char *kDisk = "/volumeUSB1";
    static constexpr const char *kDiskPackageDir = "/volumeUSB1/usbshare/upd@te";
    static constexpr const char *kDisk2 = "/volumeUSB2";
    static constexpr const char *kShare2 = "/volumeUSB2/usbshare";

    // With power cuts, writeCache gives the devices a volatile write cache.
    explicit CrashAppliance(CrashRun run, bool earlier = false, bool power = false,
                            CrashVariation variation = CrashVariation::Volume1,
                            bool writeCache = false)
        : run_(run), power_(power), variation_(variation) {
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
        const std::string second = a_.host / "volume2";
        const std::string share = a_.host / "share";
        const std::string share2 = a_.host / "share2";
        if (variation == CrashVariation::Cross) {
            SandboxHostRun({"mkdir", "-p", second});
            a_.pkg = second + "/upd@te";
        } else if (variation == CrashVariation::Removed) {
            a_.pkgCopies = {"upd@te-c"};
        } else if (variation == CrashVariation::Replaced) {
            SandboxHostRun({"cp", "-a", "--", ReplacingPackage(), a_.volumeSeed + "/upd@te-r"});
        } else if (variation == CrashVariation::AbsentBoth) {
            SandboxHostRun({"mkdir", "-p", share + "/usbshare", share2 + "/usbshare"});
            a_.pkg = share + "/usbshare/upd@te";
            a_.pkgCopies = {"upd@te-c"};
        } else if (OnTheShare(variation)) {
            SandboxHostRun({"mkdir", "-p", share + "/usbshare"});
        } else if (variation == CrashVariation::AbsentPackage) {
            SandboxHostRun({"mkdir", "-p", share + "/usbshare"});
            a_.pkg = share + "/usbshare/upd@te";
            a_.pkgCopies = {"upd@te-c"};
        } else if (Forged(variation)) {
            LayOutForgedDisk(share, variation);
        }
        a_.Build();
        if (variation == CrashVariation::Cross) {
            a_.sb.VolumeImage(16, "/volume2", "md3", second);
        } else if (OnTheShare(variation) || variation == CrashVariation::AbsentPackage) {
            a_.sb.VolumeImage(24, kDisk, "usb1", share);
            if (variation == CrashVariation::AbsentBoth) {
                a_.sb.VolumeImage(24, kDisk2, "usb2", share2);
            }
        } else if (variation == CrashVariation::ForgedExfat) {
            a_.sb.PluggedInDisk(16, "exfat", kDisk, "usb1", share);
        } else if (Forged(variation)) {
            a_.sb.VolumeImage(16, kDisk, "usb1", share);
        }
        if (Forged(variation)) {
            forgedDisk_ = ReadTree(share);
        }
        a_.sb.Bind(TOVA_UPDATER_BIN, kUpdater);
        if (power) {
            a_.sb.PowerCuts(writeCache);
            a_.sb.KeepMounted("md0", kRootFs);
        }
        original_ = a_.before2;
        if (earlier) {
            SandboxResult r = a_.sb.Run(Command(kEarlierDir, false));
            if (r.ExitCode() != 0) {
                throw std::runtime_error("the earlier update failed: " + r.Describe());
            }
            a_.before2 = a_.Second();
            stagedBefore_ = StagedSetOf(a_.sb.DumpDevice("md2"));
            a_.sb.ClearTmp();
            a_.sb.Write("/tmp/.not.dualhead", "");
        }
        if (Forged(variation)) {
            // As the runs leave it: they bind the host's files into it.
            a_.sb.Run({"/bin/true"});
            etcBefore_ = ReadTree(a_.sb.Path("/etc"));
        }
        a_.sb.CrashPoints();
    }

    Sandbox &Box() { return a_.sb; }

    // The command line of a run of the package in dir (onto the volume,
    // with -v, where one is given).
    static std::vector<std::string> Command(const std::string &dir, bool noSpaceTest,
                                            const std::string &volume = "") {
        return {"/bin/bash", "-c",
                "exec -a " + dir + "/updater " + kUpdater + (noSpaceTest ? " -x" : "") +
                    (volume.empty() ? "" : " -v " + volume)};
    }
    // The package of the run that is cut off, inside.
    std::string FirstPackageDir() const {
        return run_ == CrashRun::Failing             ? kFailingDir
               : variation_ == CrashVariation::Cross ? kCrossDir
               : variation_ == CrashVariation::AbsentPackage ||
                       variation_ == CrashVariation::AbsentBoth
                   ? kDiskPackageDir
                   : UpdateAppliance::kPatchDir;
    }
    std::vector<std::string> FirstCommand() const {
        const std::string volume =
            variation_ == CrashVariation::Cross || variation_ == CrashVariation::AbsentPackage
                ? "/volume1"
            : variation_ == CrashVariation::Slash      ? std::string(kShare) + "/"
            : variation_ == CrashVariation::AbsentBoth ? kShare2
            : OnTheShare(variation_)                   ? kShare
                                                       : "";
        return Command(FirstPackageDir(), run_ == CrashRun::Failing, volume);
    }
    static std::vector<std::string> RerunCommand(RerunPackage p) {
        return p == RerunPackage::Fails ? Command(kFailingDir, true)
                                        : Command(UpdateAppliance::kPatchDir, false);
    }
    // The run after the cut, as this appliance's variation has it.
    std::vector<std::string> SecondCommand(RerunPackage p) const {
        if (p == RerunPackage::Succeeds && variation_ == CrashVariation::Cross) {
            return Command(kCrossDir, false, "/volume1");
        }
        if (p == RerunPackage::Succeeds &&
            (variation_ == CrashVariation::Removed || variation_ == CrashVariation::AbsentPackage ||
             variation_ == CrashVariation::AbsentBoth)) {
            return Command(kCopyDir, false);
        }
        return RerunCommand(p);
    }
    // The run after the cut takes the very package folder of the run that
    // was cut off, as it was left (not removed, replaced or away).
    bool RerunsTheCutOffPackage(RerunPackage p) const {
        return p == RerunPackage::Succeeds && run_ != CrashRun::Failing &&
               variation_ != CrashVariation::Removed && variation_ != CrashVariation::Replaced &&
               variation_ != CrashVariation::AbsentPackage &&
               variation_ != CrashVariation::AbsentBoth;
    }
    // What happens to the package between the runs: none, or the command.
    std::vector<std::string> BetweenCommand() const {
        const std::string pkg = UpdateAppliance::kPatchDir;
        if (variation_ == CrashVariation::Removed) {
            return {"/bin/rm", "-rf", pkg};
        }
        if (variation_ == CrashVariation::Replaced) {
            return {"/bin/sh", "-c", "rm -rf " + pkg + " && mv " + kReplacingDir + " " + pkg};
        }
        return {};
    }

    // Every start of the first run, when nothing cuts it off.
    std::vector<std::string> Trace() {
        SandboxResult r = a_.sb.Run(FirstCommand());
        (void)r;
        return a_.sb.CrashStarts();
    }
    // The last start of the first run before it stops being one that a
    // later run undoes, from 1; 0 for a run that is never done (it fails).
    // Its mark is cleared, in the program itself, after the last start
    // that takes from the package (the decompression, a move within one
    // file system; a copy to another one starts nothing) or checks the
    // staged archive for its line; what starts after (the drop of an
    // earlier set put aside, the backup's removal) is done.
    int LastUndoneStart(const std::vector<std::string> &trace) const {
        if (run_ == CrashRun::Failing) {
            return 0;
        }
        const std::string archiveLine = std::string("cksum -o 3 ") + StagedRootTar;
        int last = 0;
        for (size_t i = 0; i < trace.size(); i++) {
            bool undone = trace[i].find(archiveLine) != std::string::npos;
            for (const StagedEntry &e : StagedEntries) {
                undone = undone ||
                         (e.source != nullptr &&
                          trace[i].find(FirstPackageDir() + "/" + e.source) != std::string::npos);
            }
            if (undone) {
                last = static_cast<int>(i) + 1;
            }
        }
        return last;
    }
    // A start of the system partition's unmount ("umount -R /tmpRoot", or
    // the shell that runs it).
    static bool IsRootUnmount(const std::string &record) {
        return record.ends_with(std::string("umount -R ") + RootPartitionMountPoint);
    }
    // The start, from 1, of the unmount after the migration copy was built:
    // the copy stands at its name from there on; 0 when the starts hold
    // none.
    static int CopyInPlaceStart(const std::vector<std::string> &starts) {
        const std::string built = std::string(RootPartitionMountPoint) + RecoverPatchBuildDir;
        bool building = false;
        for (size_t i = 0; i < starts.size(); i++) {
            if (starts[i].find(built) != std::string::npos) {
                building = true;
            } else if (building && IsRootUnmount(starts[i])) {
                return static_cast<int>(i) + 1;
            }
        }
        return 0;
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
        if (variation_ == CrashVariation::Replaced &&
            part == InstalledImages(original_, ReplacingPackage())) {
            return BootSet::Replacing;
        }
        return BootSet::Mixed;
    }

    CrashOutcome Run(const CrashCase &c) {
        CrashOutcome o;
        o.rerun = c.rerun;
        o.done = c.done && run_ != CrashRun::Failing;
        o.expectedExit = c.rerun == RerunPackage::Fails ? UPDT_ERR_STAGING : 0;
        o.whole = variation_ == CrashVariation::Replaced && c.rerun == RerunPackage::Succeeds
                      ? BootSet::Replacing
                      : BootSet::New;
        Sandbox::CrashPoint point = c.point;
        point.power = c.power && power_;
        a_.sb.ArmCrash(point);
        const std::vector<std::string> between = BetweenCommand();
        const std::vector<std::string> rerun = SecondCommand(c.rerun);
        SandboxResult first;
        SandboxResult second;
        if (Unplugged(variation_)) {
            second = RunUnplugged(c, point.power, rerun, &o, &first);
        } else if (c.reboot || point.power) {
            first = a_.sb.Run(FirstCommand());
            // After a power cut, reading a device back boots the machine.
            if (c.stateAfterKill || point.power) {
                o.afterKill = Classify(a_.Second());
            }
            if (point.power) {
                // Once the copy stands at its name, a whole one must.
                const bool required = CopyInPlaceStart(a_.sb.CrashStarts()) > 0;
                const int copy = RecoveryCopy();
                o.copyBroken = copy == kCopyBroken || (required && copy == kCopyNone);
                if (o.copyBroken) {
                    o.detail += std::string("recovery copy after the cut: ") +
                                (copy == kCopyNone ? "none" : "does not verify") + "; /.kest: " +
                                Joined(DirEntries(a_.sb.DumpDevice("md0") + "/.kest"));
                }
            }
            a_.sb.ClearTmp();
            a_.sb.Write("/tmp/.not.dualhead", "");
            if (!between.empty()) {
                BetweenDone(a_.sb.Run(between));
            }
            second = a_.sb.Run(rerun);
        } else if (between.empty()) {
            std::vector<SandboxResult> r = a_.sb.RunSequence({FirstCommand(), rerun});
            first = r.at(0);
            second = r.at(1);
        } else {
            std::vector<SandboxResult> r = a_.sb.RunSequence({FirstCommand(), between, rerun});
            BetweenDone(r.at(1));
            first = r.at(0);
            second = r.at(2);
        }
        o.struck = a_.sb.CrashStruck();
        o.exit = second.ExitCode();
        Files part = a_.Second();
        o.end = Classify(part);
        std::string volume = a_.sb.DumpDevice("md2");
        Files backup = ReadFiles(volume + "/kestb@ckup");
        o.markLeft = RecordMarked(RecordOf(a_.sb));
        o.backupHoldsOld = backup == a_.before2;
        for (const std::string &name : DirEntries(volume)) {
            o.prevLeft = o.prevLeft || name.ends_with(StagedAsideSuffix);
        }
        Files staged = StagedSetOf(volume);
        o.stagedAsBefore = staged == stagedBefore_;
        o.stagedVerifies = StagedWhole(c.rerun, o.done, point.power, volume, staged);
        o.detail += "end " + std::string(BootSetName(o.end)) + ": " + Summary(part) +
                    "staged: " + Summary(staged) + "staged before: " + Summary(stagedBefore_) +
                    "volume: " + Joined(DirEntries(volume));
        if (!PackageDevice().empty()) {
            JudgePackageAway(c, point.power, &o);
        }
        // With the disk unplugged, a run that ended 0 may have retired the
        // cut-off run for good: what that run left on the share is then
        // no longer anyone's to remove.
        if (OnTheShare(variation_) && !(Unplugged(variation_) && o.unpluggedExit == 0)) {
            const std::string share = a_.sb.DumpDevice(ShareDevice()) + "/usbshare";
            o.shareLeft = !ShareAsItShouldBe(share, o.done);
            o.detail += "share: " + Joined(DirEntries(share)) +
                        "staged on the share: " + Summary(StagedSetOf(share));
        }
        if (Forged(variation_)) {
            JudgeForged(part, &o);
        }
        o.detail += "run: " + second.Describe() + "the run that was cut off: " + first.Describe();
        return o;
    }

  private:
    // The runs with the disk unplugged for the run after the cut: the
    // cut-off run, its disk unplugged (after a reboot: not mounted at the
    // boot; without one: unmounted), the rerun, then the disk back (after a
    // reboot, or plugged in again) and the rerun once more, whose result it
    // returns (the cut-off run's in *first).
    SandboxResult RunUnplugged(const CrashCase &c, bool power,
                               const std::vector<std::string> &rerun, CrashOutcome *o,
                               SandboxResult *first) {
        SandboxResult unplugged;
        if (c.reboot || power) {
            *first = a_.sb.Run(FirstCommand());
            if (c.stateAfterKill || power) {
                o->afterKill = Classify(a_.Second());
            }
            a_.sb.ClearTmp();
            a_.sb.Write("/tmp/.not.dualhead", "");
            a_.sb.Unplug(kDisk);
            if (variation_ == CrashVariation::AbsentBoth) {
                a_.sb.Unplug(kDisk2);
            }
            unplugged = a_.sb.Run(rerun);
            a_.sb.ClearTmp();
            a_.sb.Write("/tmp/.not.dualhead", "");
        } else {
            const std::vector<std::string> unplug =
                variation_ == CrashVariation::AbsentBoth
                    ? std::vector<std::string>{"/bin/umount", kDisk, kDisk2}
                    : std::vector<std::string>{"/bin/umount", kDisk};
            std::vector<SandboxResult> r = a_.sb.RunSequence({FirstCommand(), unplug, rerun});
            BetweenDone(r.at(1));
            *first = r.at(0);
            unplugged = r.at(2);
        }
        o->unpluggedExit = unplugged.ExitCode();
        o->unpluggedEnd = Classify(a_.Second());
        o->detail += "with the disk unplugged: exit " + std::to_string(o->unpluggedExit) + ", " +
                     BootSetName(o->unpluggedEnd) + "\n" +
                     "run with the disk unplugged: " + unplugged.Describe();
        a_.sb.Unplug(kDisk, false);
        if (variation_ == CrashVariation::AbsentBoth) {
            a_.sb.Unplug(kDisk2, false);
        }
        return a_.sb.Run(rerun);
    }

    // What a user's disk with a forged backup holds: "kestb@ckup" with its
    // mark, images of its own and a notes file; for ForgedEtc a mark that
    // names "/etc" as the package and, under the staged archive's name at
    // the top, a set-uid program of root's.
    static void LayOutForgedDisk(const std::string &dir, CrashVariation v) {
        const std::string backup = dir + "/" + BootBackupDir;
        // Where earlier builds kept the mark of a backup.
        const std::string mark = backup + "/.restore";
        SandboxWriteFile(backup + "/notes.txt", "my notes\n");
        if (v == CrashVariation::ForgedEtc) {
            SandboxWriteFile(mark, "absent updater\npackage /etc\n");
            SandboxWriteFile(dir + "/" + StagedRootTarGz, SandboxReadFile("/usr/bin/id"), 04755);
            return;
        }
        SandboxWriteFile(mark, "saved vendor\nsaved zImage\n");
        for (const char *image : {"vendor", "zImage"}) {
            SandboxWriteFile(backup + "/" + image, ForgedImage(image));
        }
    }
    static std::string ForgedImage(const std::string &name) {
        return "a user's own " + name + "\n";
    }
    // The disk as it was, no forged image on the partition, /etc as it was.
    void JudgeForged(const Files &part, CrashOutcome *o) {
        const Files disk = ReadTree(a_.sb.DumpDevice("usb1"));
        bool installed = false;
        for (const auto &[name, content] : part) {
            installed =
                installed || content == ForgedImage("vendor") || content == ForgedImage("zImage");
        }
        // The runs write the settings in /etc ("kestinfo.conf"), no new
        // name, and none of a package's.
        const Files etc = ReadTree(a_.sb.Path("/etc"));
        bool etcWritten = false;
        for (const auto &[name, content] : etc) {
            etcWritten = etcWritten || etcBefore_.count(name) == 0;
        }
        for (const StagedEntry &e : StagedEntries) {
            struct stat st;
            etcWritten = etcWritten ||
                         (e.source != nullptr &&
                          lstat(a_.sb.Path(std::string("/etc/") + e.source).c_str(), &st) == 0);
        }
        o->forgedUsed = disk != forgedDisk_ || installed || etcWritten;
        if (o->forgedUsed) {
            o->detail += std::string("forged backup used:") + (disk != forgedDisk_ ? " disk" : "") +
                         (installed ? " image" : "") + (etcWritten ? " /etc" : "") +
                         "\ndisk now: " + Summary(disk) + "/etc now: " + Summary(etc);
        }
    }

    // The recovery copy on the system partition: one that verifies, one
    // that does not, none at its name.
    static constexpr int kCopyWhole = 0, kCopyBroken = 1, kCopyNone = 2;
    int RecoveryCopy() {
        SandboxResult r = a_.sb.RunFn([] {
            std::string copy = std::string(kRootFs) + RecoverPatchDir;
            struct stat st;
            if (lstat(copy.c_str(), &st) != 0) {
                return kCopyNone;
            }
            return UPDTCheckRecoverPatch(kRootFs) == 0 ? kCopyWhole : kCopyBroken;
        });
        return r.ExitCode() == kCopyNone    ? kCopyNone
               : r.ExitCode() == kCopyWhole ? kCopyWhole
                                            : kCopyBroken;
    }

    // The package was removed or replaced between the runs.
    static void BetweenDone(const SandboxResult &r) {
        if (r.ExitCode() != 0) {
            throw std::runtime_error("the package could not be changed between the runs: " +
                                     r.Describe());
        }
    }

    // The package that the run after the cut takes, on the host.
    std::string RerunPackageHost(RerunPackage p) const {
        if (p == RerunPackage::Fails) {
            return a_.volumeSeed + "/upd@te-x";
        }
        return variation_ == CrashVariation::Replaced ? ReplacingPackage() : a_.pkg;
    }

    // The staged set of the volume read back is what a whole end holds
    // there: after a succeeding run one update's, its package's archive,
    // verified, with exactly the companions that package brings; after a
    // failing one, the cut-off run's whole set when it was done (staged
    // elsewhere: what stood before). A companion the package no longer has
    // stays only where a cut-off run of that very package, done, staged it
    // here: byte for byte what the package brings, as the packages on the
    // host stay whole. One it staged on a share is not here; unless the
    // power was cut, the package has lost it, and the run here stages none.
    bool StagedWhole(RerunPackage p, bool done, bool power, const std::string &volume,
                     const Files &staged) {
        const bool elsewhere = OnTheShare(variation_);
        if (p == RerunPackage::Fails) {
            const Files before = done && !elsewhere ? CompanionsOfPackage(a_.pkg)
                                                    : CompanionsOfStaged(stagedBefore_);
            return elsewhere ? staged == stagedBefore_
                             : StagedIsThePackages(volume, "/volume1", a_.pkg, before);
        }
        const std::string pkg = RerunPackageHost(p);
        const Files brings = CompanionsOfPackage(pkg);
        if (elsewhere && done && RerunsTheCutOffPackage(p)) {
            // The removal from the package may not have reached its device.
            return StagedIsThePackages(volume, "/volume1", pkg, {}) ||
                   (power && StagedIsThePackages(volume, "/volume1", pkg, brings));
        }
        return StagedIsThePackages(volume, "/volume1", pkg, brings);
    }

    // The share after the run after the cut: no backup (nor its mark), no
    // set-aside file; unless the cut-off run was done, nothing of what it
    // staged; when it was done, its whole staged set, verifying.
    bool ShareAsItShouldBe(const std::string &share, bool done) {
        for (const std::string &name : DirEntries(share)) {
            if (name.ends_with(StagedAsideSuffix) || name == BootBackupDir) {
                return false;
            }
        }
        const char *inside = variation_ == CrashVariation::AbsentBoth ? kShare2 : kShare;
        return done ? StagedIsThePackages(share, inside, a_.pkg, CompanionsOfPackage(a_.pkg))
                    : StagedSetOf(share).empty();
    }
    // The device of the share that the cut-off run staged onto.
    const char *ShareDevice() const {
        return variation_ == CrashVariation::AbsentBoth ? "usb2" : "usb1";
    }

    // The device of a package that lies on another file system than the
    // volume its run staged onto, "" for one on the same; its folder there.
    std::string PackageDevice() const {
        switch (variation_) {
            case CrashVariation::Cross:
                return "md3";
            case CrashVariation::Share:
            case CrashVariation::Slash:
            case CrashVariation::AbsentShare:
                return run_ == CrashRun::Failing ? "" : "md2";
            case CrashVariation::AbsentPackage:
            case CrashVariation::AbsentBoth:
                return "usb1";
            default:
                return "";
        }
    }
    std::string PackageFolderOnDevice() const {
        return PackageDevice() == "usb1" ? "/usbshare/upd@te" : "/upd@te";
    }
    // The package as a stage leaves it once its run has succeeded: without
    // its companions, and without its archive where that was moved rather
    // than decompressed.
    Files PackageLeft(const Files &whole) const {
        Files left = whole;
        for (const StagedEntry &e : StagedEntries) {
            if (e.source == nullptr ||
                (std::string(e.source) == PatchRootArchive && run_ != CrashRun::Move)) {
                continue;
            }
            for (const auto &[path, content] : EntriesUnder(whole, e.source)) {
                left.erase(path);
            }
        }
        return left;
    }
    // A package on another file system stays whole through every run that
    // does not succeed from it: nothing leaves it before then, and no undo
    // writes into it. Once a run from it succeeded (the cut-off run, done,
    // or a rerun of that very folder) it lacks exactly what the stage took;
    // a power cut may have kept the cut-off run's removal from the device.
    void JudgePackageAway(const CrashCase &c, bool power, CrashOutcome *o) {
        const Files whole = ReadTree(a_.pkg);
        const Files left = PackageLeft(whole);
        const Files now = ReadTree(a_.sb.DumpDevice(PackageDevice()) + PackageFolderOnDevice());
        const bool rerunFromIt =
            RerunsTheCutOffPackage(c.rerun) && (o->exit == 0 || o->unpluggedExit == 0);
        if (o->done || rerunFromIt) {
            o->packageLost = now != left && !(o->done && power && !rerunFromIt && now == whole);
        } else {
            o->packageLost = now != whole;
        }
        if (o->packageLost) {
            o->detail += std::string("package on ") + PackageDevice() + " not as it should be (" +
                         (o->done || rerunFromIt ? "whole less what the stage takes" : "whole") +
                         "): " + Summary(now) + "whole: " + Summary(whole);
        } else {
            o->detail += std::string("package on ") + PackageDevice() + ": " + Summary(now);
        }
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
    // The package that replaces the cut-off run's (CrashVariation::Replaced):
    // another build, with its own images, root archive and add-ons, moved
    // as the cut-off run's is, and without "kesthdpack_img.txz", so that
    // its staging puts nothing under that companion's name.
    static const std::string &ReplacingPackage() {
        static TestDir dir;
        static const std::string path = [] {
            PackageSpec spec;
            spec.version.build = 26200;
            spec.version.extractsize = 15360;
            spec.packages = {{"Replacing.spk", "a replacing add-on package\n"}};
            spec.leaveOut = {"kesthdpack_img.txz"};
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

    // The staged archive of the volume read back (inside: where it is
    // mounted) is the package's, whichever form it took, and the checksum
    // file beside it verifies it; beside it stand exactly these companions.
    bool StagedIsThePackages(const std::string &volume, const std::string &inside,
                             const std::string &pkg, const Files &companions) {
        const Files top = ReadFiles(volume);
        std::string tar;
        SandboxHostRun({"xz", "-cd", pkg + "/hda1.tgz"}, &tar);
        bool archive = (top.count(StagedRootTar) != 0 && top.at(StagedRootTar) == tar) ||
                       (top.count(StagedRootTarGz) != 0 &&
                        top.at(StagedRootTarGz) == SandboxReadFile(pkg + "/hda1.tgz"));
        bool beside = CompanionsOfStaged(StagedSetOf(volume)) == companions;
        SandboxResult v =
            a_.sb.RunFn([&inside] { return KESTChecksumVerify(inside.c_str()) == 0 ? 0 : 1; });
        return archive && beside && v.ExitCode() == 0;
    }

    CrashRun run_;
    bool power_;
    CrashVariation variation_;
    UpdateAppliance a_;
    Files original_;      // the second boot partition before any update
    Files stagedBefore_;  // what stood staged before the run that is cut off
    Files forgedDisk_;    // a user's disk with a forged backup, as laid out
    Files etcBefore_;     // the files of the appliance's /etc before the runs
};
