// The updater in place of the reboot command: the machine is told through
// the BIOS device to power on again a minute or two later and is powered
// off. Nothing in the updater calls these yet.
#pragma once

#include <cstdint>

#include "platform_power.h"

inline constexpr const char RebootCommand[] = "/sbin/reboot";
inline constexpr const char PoweroffCommand[] = "/sbin/poweroff";
inline constexpr const char HaltCommand[] = "/sbin/halt";
inline constexpr const char TolvdPidFile[] = "/var/run/tolvd.pid";
// Name of the power-off daemon's process.
inline constexpr const char TolvdName[] = "tolvd";

// The one entry of the power-on schedule for a clock time and a lead in
// minutes (one more when more than 29 seconds of the minute are gone), in
// 8-bit arithmetic, every weekday.
AutoPowerOnEntry UPDTPowerOnEntry(uint8_t hours, uint8_t minutes, uint8_t seconds, uint8_t lead);
// Waits for tolvd to end (kills it after five seconds) and stores a
// power-on 1 to 3 minutes ahead: 0, or -1.
int UPDTSchedulePowerOn(void);
// Saves "/sbin/reboot" as "/sbin/reboot.bak" and installs "./updater" in its
// place (with "/initrd", "/sbin/poweroff" and "/sbin/halt" become copies of
// the saved command): 0; -1 when a rename or a removal fails; the exit code
// of the copy that failed. A failure puts back what was already changed.
// What a call that was cut off left set aside is taken up (both here and in
// the restore): the original where its command is missing, else removed.
int UPDTReplaceReboot(void);
// Puts the saved reboot command back (with "/initrd", "/sbin/poweroff" and
// "/sbin/halt" become links to it): 0; -1 when the saved copy is missing or
// a rename or removal fails; the exit code of the link command that failed.
int UPDTRestoreReboot(void);
// Acts as the reboot command when the program was started as "reboot": 1
// when it was not; 0 when the power-on was scheduled and the machine powered
// off; -1 for NULL or when the power-on could not be scheduled.
int UPDTRebootHandler(const char *argv0);
