// The updater in place of the reboot command: a power-on through the BIOS
// device a minute or two ahead, then power-off.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform_file.h"
#include "unique_fd.h"
#include "updater.h"
#include "updater_exec.h"
#include "updater_path.h"
#include "updater_reboot.h"

#define UPDT_SOURCE "updater_reboot"

namespace {

constexpr const char kSavedReboot[] = "/sbin/reboot.bak";

// A command of /sbin moved out of the way while its replacement is made.
// Unless the replacement is kept, the original goes back over whatever
// stands at its name by then, so that a failure halfway leaves the machine
// with the commands it had.
class SetAside {
  public:
    SetAside() = default;
    ~SetAside() {
        if (moved_ && !kept_ && PutBack() != 0) {
            UPDT_LOG("failed to put back %s.", path_);
        }
    }
    SetAside(const SetAside &) = delete;
    SetAside &operator=(const SetAside &) = delete;

    // Moves the file to the aside name ("%s.aside" when none is given);
    // false when it cannot be moved or the aside name is taken. What a run
    // that was cut off left at the aside name is the original when the file
    // itself is missing, and is used as moved; next to the file, a ".aside"
    // of an earlier run is stale and goes.
    bool Move(const char *szPath, const char *szAside = nullptr) {
        if (!Fits(path_, "%s", szPath) || !Fits(aside_, szAside != nullptr ? "%s" : "%s.aside",
                                                szAside != nullptr ? szAside : szPath)) {
            return false;
        }
        if (UPDTPathExists(aside_)) {
            if (!UPDTPathExists(path_)) {
                moved_ = true;
                return true;
            }
            if (szAside != nullptr || unlink(aside_) != 0) {
                return false;
            }
        }
        if (VLIBCFileRenameNoReplace(path_, aside_) != 0) {
            return false;
        }
        moved_ = true;
        return true;
    }
    // The replacement stays and the original is removed: false when it
    // cannot be removed, and then it goes back like after any failure.
    bool Discard() {
        if (moved_ && unlink(aside_) != 0 && errno != ENOENT) {
            return false;
        }
        kept_ = true;
        return true;
    }
    // The replacement stays; the original is kept at the aside name.
    void Keep() { kept_ = true; }

  private:
    template <size_t N>
    static bool Fits(char (&dst)[N], const char *szFmt, const char *szArg) {
        int n = snprintf(dst, N, szFmt, szArg);
        return n >= 0 && static_cast<size_t>(n) < N;
    }
    // Over the replacement; a folder cannot go over a file, so that goes first.
    int PutBack() {
        if (rename(aside_, path_) == 0) {
            return 0;
        }
        if (errno != ENOTDIR || unlink(path_) != 0) {
            return -1;
        }
        return rename(aside_, path_);
    }

    char path_[64] = {};
    char aside_[80] = {};
    bool moved_ = false;
    bool kept_ = false;
};

// The exit code of a command line, 255 when the line could not be formed.
int RunCommand(int formatRc, const char *szCmd) {
    return UPDTSystemExitCode(formatRc == 0 ? system(szCmd) : -1);
}

// poweroff and halt moved aside for their replacements; "remove" is how the
// log names the step.
bool SetAsidePoweroffAndHalt(SetAside &poweroff, SetAside &halt, const char *szWhich) {
    if (!poweroff.Move(PoweroffCommand)) {
        UPDT_LOG("failed to remove %s poweroff.", szWhich);
        return false;
    }
    if (!halt.Move(HaltCommand)) {
        UPDT_LOG("failed to remove %s halt.", szWhich);
        return false;
    }
    return true;
}

// The originals of poweroff and halt removed once their replacements stand;
// false (logged as the removal of the "original" or "replaced" command) when
// one cannot be removed.
bool DiscardPoweroffAndHalt(SetAside &poweroff, SetAside &halt, const char *szWhich) {
    if (!poweroff.Discard()) {
        UPDT_LOG("failed to remove %s poweroff.", szWhich);
        return false;
    }
    if (!halt.Discard()) {
        UPDT_LOG("failed to remove %s halt.", szWhich);
        return false;
    }
    return true;
}

// The command made from the format with "/sbin/reboot" and the new command,
// for poweroff and then halt: 0, or the exit code of the one that failed
// (logged as "failed to <verb> poweroff." or "... halt.").
int MakePoweroffAndHalt(const char *szFmt, const char *szVerb) {
    for (const char *szCommand : {PoweroffCommand, HaltCommand}) {
        char szCmd[4096];
        int rc = RunCommand(
            UPDTFormatCommand(szCmd, sizeof(szCmd), szFmt, RebootCommand, szCommand), szCmd);
        if (rc != 0) {
            UPDT_LOG("failed to %s %s.", szVerb, strrchr(szCommand, '/') + 1);
            return rc;
        }
    }
    return 0;
}

// The power-off daemon gets SIGKILL only while the pid is still the daemon's:
// the pidfd holds on to the process that was checked, a reused pid is never
// signalled.
void KillTolvd(pid_t pid) {
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() < 0 && errno != ENOSYS) {
        return;  // gone
    }
    char szComm[64];
    snprintf(szComm, sizeof(szComm), "/proc/%d/comm", static_cast<int>(pid));
    char name[32] = {};
    UniqueFd comm(open(szComm, O_RDONLY | O_CLOEXEC));
    ssize_t n = comm.get() < 0 ? -1 : read(comm.get(), name, sizeof(name) - 1);
    if (n <= 0) {
        return;  // gone
    }
    name[strcspn(name, "\n")] = '\0';
    if (strcmp(name, TolvdName) != 0) {
        UPDT_LOG("pid %d is no longer tolvd, not killed.", static_cast<int>(pid));
        return;
    }
    UPDT_LOG("Send SIGKILL to Tolvd");
    if (pidfd.get() >= 0) {
        syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    } else {
        kill(pid, SIGKILL);
    }
    sleep(3);
}

void WaitForTolvd(void) {
    int pid = VLIBCPidFileRead(TolvdPidFile);
    if (pid <= 0) {
        return;
    }
    for (int left = 5; left > 0; left--) {
        if (!VLIBCProcAlive(pid)) {
            return;
        }
        UPDT_LOG("Waiting for tolvd terminatation --- %d", left);
        sleep(1);
    }
    KillTolvd(pid);
}

}  // namespace

AutoPowerOnEntry UPDTPowerOnEntry(uint8_t hours, uint8_t minutes, uint8_t seconds, uint8_t lead) {
    AutoPowerOnEntry e = {};
    e.minute = static_cast<uint8_t>(minutes + lead + (seconds > 29 ? 1 : 0));
    e.hour = hours;
    if (e.minute > 59) {
        e.minute = static_cast<uint8_t>(e.minute - 60);
        e.hour = static_cast<uint8_t>(e.hour + 1);
    }
    if (e.hour > 23) {
        e.hour = static_cast<uint8_t>(e.hour - 24);
    }
    e.weekdays = 0x7f;
    return e;
}

int UPDTSchedulePowerOn(void) {
    WaitForTolvd();

    AutoPowerOnSchedule schedule = {};
    schedule.count = 1;
    schedule.enabled = 1;
    if (access(RunningSystemMarker, F_OK) == 0) {
        time_t now = time(nullptr);
        struct tm tmNow = {};
        tzset();
        localtime_r(&now, &tmNow);
        schedule.entry[0] = UPDTPowerOnEntry(static_cast<uint8_t>(tmNow.tm_hour),
                                             static_cast<uint8_t>(tmNow.tm_min),
                                             static_cast<uint8_t>(tmNow.tm_sec), 2);
    } else {
        UniqueFd dev(BiosDeviceOpen());
        if (dev.get() < 0) {
            UPDT_LOG("Failed to get device.");
            return -1;
        }
        BiosClockTime clock = {};
        if (BiosDeviceRequest(dev.get(), KEST_BIOS_REQ_CLOCK, &clock) < 0) {
            UPDT_LOG("Failed to get current time.");
            return -1;
        }
        schedule.entry[0] = UPDTPowerOnEntry(clock.hour, clock.minute, clock.second, 1);
    }
    if (KESTExternalAutoPowerOnHWSet(&schedule) < 0) {
        UPDT_LOG("Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}

int UPDTReplaceReboot(void) {
    char szCmd[4096];
    SetAside reboot;
    SetAside poweroff;
    SetAside halt;
    // Never over an earlier saved copy: that one is the real command.
    if (!reboot.Move(RebootCommand, kSavedReboot)) {
        UPDT_LOG("failed to backup reboot binary.");
        return -1;
    }
    if (access(RunningSystemMarker, F_OK) == 0) {
        if (!SetAsidePoweroffAndHalt(poweroff, halt, "original")) {
            return -1;
        }
        if (int rc = MakePoweroffAndHalt("/bin/cp -af %s.bak %s", "create new"); rc != 0) {
            return rc;
        }
    }
    int rc = RunCommand(
        UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/cp -af updater %s", RebootCommand), szCmd);
    if (rc != 0) {
        UPDT_LOG("failed to create new reboot.");
        return rc;
    }
    if (!DiscardPoweroffAndHalt(poweroff, halt, "original")) {
        return -1;
    }
    reboot.Keep();
    return 0;
}

int UPDTRestoreReboot(void) {
    if (!UPDTPathExists(kSavedReboot)) {
        UPDT_LOG("backup file does not exist.");
        return -1;
    }
    {
        SetAside replaced;
        if (!replaced.Move(RebootCommand)) {
            UPDT_LOG("failed to remove replaced reboot.");
            return -1;
        }
        if (rename(kSavedReboot, RebootCommand) != 0) {
            UPDT_LOG("failed to restore reboot binary.");
            return -1;
        }
        if (!replaced.Discard()) {
            UPDT_LOG("failed to remove replaced reboot.");
            // Back to where the removal failed: the saved command at its
            // name again, the replaced one in place; the real one stays in
            // place when it cannot go back.
            if (VLIBCFileRenameNoReplace(RebootCommand, kSavedReboot) != 0) {
                replaced.Keep();
            }
            return -1;
        }
    }
    if (access(RunningSystemMarker, F_OK) != 0) {
        return 0;
    }
    SetAside poweroff;
    SetAside halt;
    if (!SetAsidePoweroffAndHalt(poweroff, halt, "replaced")) {
        return -1;
    }
    if (int rc = MakePoweroffAndHalt("/bin/ln -s %s %s", "restore"); rc != 0) {
        return rc;
    }
    return DiscardPoweroffAndHalt(poweroff, halt, "replaced") ? 0 : -1;
}

int UPDTRebootHandler(const char *argv0) {
    if (argv0 == nullptr) {
        UPDT_LOG("Invalid parameter.");
        return -1;
    }
    const char *base = strrchr(argv0, '/');
    base = base != nullptr ? base + 1 : argv0;
    if (strcmp(base, "reboot") != 0) {
        return 1;
    }
    // Without a power-on scheduled the machine would stay off.
    if (UPDTSchedulePowerOn() != 0) {
        return -1;
    }
    [[maybe_unused]] int status = system(PoweroffCommand);
    return 0;
}
