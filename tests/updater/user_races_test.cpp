// What a user does against a run: makes the boot partition's lock before
// it, swaps members of a package of its own for a FIFO between their
// judgement and the program they are handed to; and a backup that a record
// not taken may name, and what the lines say.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "package_builder.h"
#include "platform_boot.h"
#include "syscall_seam.h"
#include "test_support.h"
#include "updater.h"
#include "updater_codes.h"
#include "updater_dispatch.h"
#include "updater_stages.h"
#include "updater_support.h"

namespace {

constexpr uid_t kUser = 1000;
constexpr char kSelf[] = "/volume1/upd@te/updater";
constexpr char kProgress[] = "/tmp/update.progress";

// ---------------------------------------------------------------- a user's boot-partition lock

struct BootLockCase {
    const char *name;
    uid_t owner;  // who made the boot-partition lock's semaphore before the run
};

void PrintTo(const BootLockCase &c, std::ostream *os) {
    *os << c.name;
}

class UpdateWithTheBootLockMadeBefore : public testing::TestWithParam<BootLockCase> {};

// The boot partition's lock is a semaphore that anyone may make or take.
// A user's process makes it first after a start of the appliance (its value
// 0, as a new one has) and ends: the update that follows must end by
// itself, whether it goes on or fails. One that root's run left (value 1)
// lets it through.
TEST_P(UpdateWithTheBootLockMadeBefore, TheRunEndsByItself) {
    const BootLockCase &c = GetParam();
    UpdateAppliance a;
    a.Build();
    SandboxResult r = a.sb.RunFn(
        [&c] {
            const bool made = AsUser(c.owner, [&c] {
                int id = semget(KEST_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
                return id >= 0 && (c.owner != 0 || semctl(id, 0, SETVAL, 1) == 0);
            });
            if (!made) {
                return 90;
            }
            const int status = RunAndWait({kSelf});
            return WIFEXITED(status) ? WEXITSTATUS(status) : 91;
        },
        std::chrono::seconds(60));
    ASSERT_FALSE(r.timedOut) << r.Describe();
    if (c.owner == 0) {
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    }
}

const BootLockCase kBootLocks[] = {
    {"ByRoot", 0},
    {"ByAUser", kUser},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateWithTheBootLockMadeBefore, testing::ValuesIn(kBootLocks),
                         CaseName());

// ---------------------------------------------------------------- a backup a record not taken may
// name

// What the volume holds below kestb@ckup, wherever a run kept it aside
// ("kestb@ckup.kept-*/kestb@ckup/..." read as "kestb@ckup/..."), or as it
// stands.
std::vector<std::string> KeptBackupTexts(const std::string &volume) {
    std::vector<std::string> texts;
    for (const std::string &name : DirEntries(volume)) {
        std::string dir;
        if (name == BootBackupDir) {
            dir = volume + "/" + name;
        } else if (name.starts_with(BootKeptBackupPrefix)) {
            dir = volume + "/" + name + "/" + BootBackupDir;
        } else {
            continue;
        }
        for (const auto &[file, text] : ReadTree(dir)) {
            texts.push_back(file + ": " + text);
        }
    }
    return texts;
}

// A record of another build stands on the system's root (a format this one
// does not know): it is not taken, and "/volume1/kestb@ckup", which it may
// name, holds the only copy of the images its update replaced. A run that
// then stops right after it recorded its own backup (the volume's folder
// takes no new entry, so that it cannot keep the old backup aside) is
// followed by one that goes through: the old backup must still be on the
// volume, kept aside, after both.
TEST(BackupARecordNotTakenMayName, StaysThroughARunThatStoppedBeforeKeepingItAside) {
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "a run stopped before" : "no run before");
        UpdateAppliance a;
        SandboxHostRun({"mkdir", "-p", a.volumeSeed + "/kestb@ckup"});
        SandboxWriteFile(a.volumeSeed + "/kestb@ckup/zImage", "the only copy of an old kernel");
        a.Build();
        a.sb.Mkdir("/.kest", 0755);
        a.sb.Write(kRecordPath, "format 9\nrun /volume1\n", 0644);
        if (stopped) {
            SandboxResult r = a.sb.Run({"/bin/sh", "-c",
                                        std::string("chattr +i /volume1 || exit 90\n") + kSelf +
                                            "\nrc=$?\nchattr -i /volume1\nexit $rc\n"});
            ASSERT_NE(r.ExitCode(), 0) << r.Describe();
            ASSERT_NE(r.ExitCode(), 90) << r.Describe();
            EXPECT_TRUE(
                InOrder(SourceLines(r, "updater"),
                        {"fail to keep /volume1/kestb@ckup aside [Operation not permitted]"}))
                << r.Describe();
            a.sb.ClearTmp();
            a.sb.Write("/tmp/.not.dualhead", "");
        }
        SandboxResult r = a.Updater();
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
        EXPECT_EQ(KeptBackupTexts(a.sb.DumpDevice("md2")),
                  std::vector<std::string>{"zImage: the only copy of an old kernel"})
            << r.Describe();
    }
}

// ---------------------------------------------------------------- what the lines say

// A link at the package's kernel, to another file of it or to nothing: the
// image table is not filled (19), and the line says what stands there, as
// for any member not of its kind.
TEST(BootImageLink, TheLineSaysItIsNoRegularFile) {
    for (const char *target : {"rd.gz", "nowhere"}) {
        SCOPED_TRACE(target);
        UpdateAppliance a;
        a.Build();
        SandboxResult r = a.sb.Run({"/bin/sh", "-c",
                                    std::string("cd /volume1/upd@te && rm zImage && ln -s ") +
                                        target + " zImage && " + kSelf});
        EXPECT_EQ(r.ExitCode(), 19) << r.Describe();
        EXPECT_TRUE(InOrder(SourceLines(r, "updater"),
                            {"/volume1/upd@te/zImage is not a regular file: it is not installed",
                             "fail to initialize patch info"}))
            << r.Describe();
    }
}

// ---------------------------------------------------------------- members swapped before their use

// The program at inside (a program of the host at that path) runs a script
// of the case first, with its arguments; then the program itself ("$REAL").
// A program the sandbox already stands in for (cksum) is reached at real.
void Wrap(UpdateAppliance &a, const std::string &inside, const std::string &script,
          std::string real = {}) {
    const std::string name = inside.substr(inside.rfind('/') + 1);
    if (real.empty()) {
        real = "/.sandbox/wrapped-" + name;
        a.sb.Bind(inside, real);
    }
    a.sb.Bind(
        a.host.Write("wrap-" + name,
                     "#!/bin/sh\nREAL=" + real + "\n" + script + "\nexec \"$REAL\" \"$@\"\n", 0755),
        inside);
}

struct SwapCase {
    const char *name;
    const char *program;  // what the member is handed to, inside
    std::string when;     // a shell test of the program's arguments
    std::string swap;     // run by the user in the package's folder
    // The run fails: what the program met is not what was judged (mv moves
    // whatever stands there). cp and xz read the member judged, whatever
    // the user put at its name since: the run goes through.
    bool fails;
};

void PrintTo(const SwapCase &c, std::ostream *os) {
    *os << c.name;
}

class MemberSwappedBeforeItsUse : public testing::TestWithParam<SwapCase> {};

// The package lies in a folder of a user's, who swaps a member for a FIFO of
// its own (held open for writing, never written) right after the run judged
// it and before the program that reads or moves it starts: the run must end
// by itself, with nothing of another kind staged; where it fails, the boot
// partition is as it was. Swapped for a copy of its own kind, the run
// succeeds.
TEST_P(MemberSwappedBeforeItsUse, TheRunEndsAndStagesNothingOfAnotherKind) {
    const SwapCase &c = GetParam();
    UpdateAppliance a;
    a.Build();
    ASSERT_EQ(a.sb.Run({"/bin/sh", "-c", "chown -R 1000:1000 /volume1/upd@te"}).ExitCode(), 0);
    const std::string swap = "cd /volume1/upd@te && " + c.swap;
    Wrap(a, c.program,
         "if " + c.when + " && [ ! -e /.sandbox-swapped ]; then\n  : > /.sandbox-swapped\n  " +
             AsUserLine(kUser, swap) + " </dev/null >/dev/null 2>&1 &\n  sleep 0.5\nfi");
    SandboxResult r = a.sb.Run({kSelf}, std::chrono::seconds(60));
    ASSERT_FALSE(r.timedOut) << r.Describe();
    ASSERT_TRUE(a.sb.Exists("/.sandbox-swapped")) << r.Describe();
    const std::string volume = a.sb.DumpDevice("md2");
    std::vector<std::string> fifos;
    for (const std::string &name : DirEntries(volume)) {
        struct stat st;
        if (lstat((volume + "/" + name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            fifos.push_back(name);
        }
    }
    EXPECT_EQ(fifos, std::vector<std::string>{});
    if (c.fails) {
        EXPECT_EQ(r.ExitCode(), UPDT_ERR_STAGING) << r.Describe();
        EXPECT_TREE(a.Second(), a.before2);
    } else {
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    }
}

const SwapCase kSwaps[] = {
    // "/bin/cp -f zImage /tmp/bootmnt/zImage": cp would open a FIFO and
    // wait for a writer; it reads the kernel judged, under a name of root's.
    {"KernelBeforeItsCopyAFile", "/usr/bin/cp", "[ \"$2\" = zImage ]",
     "mv zImage zImage.mine && cp zImage.mine zImage", false},
    {"KernelBeforeItsCopyAFifo", "/usr/bin/cp", "[ \"$2\" = zImage ]",
     "mv zImage zImage.mine && mkfifo zImage && exec 3<>zImage && exec sleep 600", false},
    // "/usr/bin/xz -cd": with -c, xz would read a FIFO and wait for its
    // writer's bytes; it reads the archive judged, handed to it open.
    {"RootArchiveBeforeItsDecompressionAFile", "/usr/bin/xz", "[ \"$*\" = -cd ]",
     "mv hda1.tgz hda1.mine && cp hda1.mine hda1.tgz", false},
    {"RootArchiveBeforeItsDecompressionAFifo", "/usr/bin/xz", "[ \"$*\" = -cd ]",
     "mv hda1.tgz hda1.mine && mkfifo hda1.tgz && exec 3<>hda1.tgz && exec sleep 600", false},
    // "/bin/mv -f /volume1/upd@te/packages /volume1/KestUpgradePackages -T":
    // mv renames whatever stands there.
    {"AddOnPackagesBeforeTheirMoveAFolder", "/usr/bin/mv", "[ \"$2\" = /volume1/upd@te/packages ]",
     "mv packages packages.mine && cp -r packages.mine packages", false},
    {"AddOnPackagesBeforeTheirMoveAFifo", "/usr/bin/mv", "[ \"$2\" = /volume1/upd@te/packages ]",
     "mv packages packages.mine && mkfifo packages && exec 3<>packages && exec sleep 600", true},
    {"IndexDatabaseBeforeItsMoveAFifo", "/usr/bin/mv", "[ \"$2\" = /volume1/upd@te/indexdb.txz ]",
     "mv indexdb.txz indexdb.mine && mkfifo indexdb.txz && exec 3<>indexdb.txz && exec sleep 600",
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, MemberSwappedBeforeItsUse, testing::ValuesIn(kSwaps), CaseName());

// The update onto a share of a user's disk ("-v /volumeUSB1/usbshare", the
// package in "upd@te" there): once the root archive is staged there and
// judged a regular file, its owner swaps it for a FIFO of its own, held open
// for writing and never written, before the checksum program reads it. The
// run must end by itself: the checksum program reads the archive judged,
// under a name of root's, and the run goes through as with a copy of
// itself swapped in.
TEST(StagedArchiveOnAShare, SwappedBeforeItsChecksumTheRunEnds) {
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a copy");
        UpdateAppliance a;
        const std::string disk = a.host / "disk";
        SandboxHostRun({"mkdir", "-p", disk + "/usbshare", a.volumeSeed});
        a.pkg = disk + "/usbshare/upd@te";
        a.Build();
        a.sb.VolumeImage(96, "/volumeUSB1", "usb1", disk);
        ASSERT_EQ(a.sb.Run({"/bin/sh", "-c", "chown -R 1000:1000 /volumeUSB1/usbshare"}).ExitCode(),
                  0);
        const std::string swap =
            std::string("cd /volumeUSB1/usbshare && mv KestUpgrade.tar mine.tar && ") +
            (fifo ? "mkfifo KestUpgrade.tar && exec 3<>KestUpgrade.tar && exec sleep 600"
                  : "cp mine.tar KestUpgrade.tar");
        // The stand-in drops "-o 3" before the real program.
        Wrap(
            a, "/usr/bin/cksum",
            "if [ \"$3\" = KestUpgrade.tar ] && [ \"${PWD#/volumeUSB1/usbshare}\" != \"$PWD\" ] && "
            "[ ! -e /.sandbox-swapped ]; then\n  : > /.sandbox-swapped\n  " +
                AsUserLine(kUser, swap) + " </dev/null >/dev/null 2>&1 &\n  sleep 0.5\nfi\nshift 2",
            "/.sandbox/real/cksum");
        SandboxResult r =
            a.sb.Run({"/volumeUSB1/usbshare/upd@te/updater", "-v", "/volumeUSB1/usbshare"},
                     std::chrono::seconds(60));
        ASSERT_FALSE(r.timedOut) << r.Describe();
        ASSERT_TRUE(a.sb.Exists("/.sandbox-swapped")) << r.Describe();
        EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    }
}

}  // namespace
