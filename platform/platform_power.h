// The BIOS device "/dev/kestbios" (commands, clock, power-on schedule) and
// the second serial line "/dev/ttyS1".
#pragma once

#include <sys/ioctl.h>
#include <cstdint>
#include <ctime>

inline constexpr const char KestBiosDevice[] = "/dev/kestbios";
inline constexpr const char KestUart2Device[] = "/dev/ttyS1";

// Entries of a power-on schedule.
inline constexpr int AUTO_POWER_ON_MAX_ENTRIES = 100;

// One power-on time. Bit d (0 to 6) of weekdays: applies on weekday d; bit 6
// is followed by bit 0; bit 7 is not used.
struct AutoPowerOnEntry {
    uint8_t minute;  // 0 to 59
    uint8_t hour;    // 0 to 23
    uint8_t weekdays;
};

// The schedule record of the BIOS device, host byte order. Callers fill the
// times in local time; the device gets an enabled schedule in UTC.
struct AutoPowerOnSchedule {
    int32_t count;    // entries in use, 0 to 100
    int32_t enabled;  // 0: off; any other value: on
    AutoPowerOnEntry entry[AUTO_POWER_ON_MAX_ENTRIES];
};
static_assert(sizeof(AutoPowerOnSchedule) == 308);

// A command for the BIOS device, host byte order.
struct BiosCommand {
    int64_t cmd;     // the command code, sign-extended
    int64_t len;     // the length argument as given
    char data[128];  // at most 127 bytes of the data as a string; the rest zero
};
static_assert(sizeof(BiosCommand) == 144);

// The time of the BIOS clock (bytes 3 to 6 are not used here).
struct BiosClockTime {
    uint8_t second;
    uint8_t minute;
    uint8_t hour;
    uint8_t rest[4];
};
static_assert(sizeof(BiosClockTime) == 7);

// Requests of the BIOS device: read and write, type 'K'.
inline constexpr unsigned long KEST_BIOS_REQ_COMMAND = 0xc0904b01;        // BiosCommand
inline constexpr unsigned long KEST_BIOS_REQ_CLOCK = 0xc0074b05;          // BiosClockTime
inline constexpr unsigned long KEST_BIOS_REQ_AUTO_POWER_ON = 0xc1344b13;  // AutoPowerOnSchedule
static_assert(KEST_BIOS_REQ_COMMAND == _IOWR('K', 1, BiosCommand));
static_assert(KEST_BIOS_REQ_CLOCK == _IOWR('K', 5, BiosClockTime));
static_assert(KEST_BIOS_REQ_AUTO_POWER_ON == _IOWR('K', 19, AutoPowerOnSchedule));

// Commands that switch a stored schedule on and off.
inline constexpr int KEST_CMD_AUTO_POWER_ON_ENABLE = 0x5700;
inline constexpr int KEST_CMD_AUTO_POWER_ON_DISABLE = 0x5701;

// Opens "/dev/kestbios" read-write: the descriptor, or -1.
int BiosDeviceOpen(void);
// Issues one request of the BIOS device with its record: 0, or -1 (errno).
// The only place where the BIOS device's requests leave the program.
int BiosDeviceRequest(int fd, unsigned long request, void *pRecord);
// 9600 baud, 8N1, no modem control, raw: -1 for a negative descriptor, else 0.
int SerialPortSetup(int fd);
// Hands a command to the serial line (models with uart2) or to the BIOS
// device: 0, also when nothing was to be sent, or -1.
int KESTUart2CommandSend(int cmd, int len, const void *data);

// Seconds to add to a local time of the moment to obtain UTC (the standard
// offset less the daylight shift in effect then).
long KESTLocalTimeToUTCOffset(time_t now);
// The schedule with its times moved to UTC as of the moment: 0, or -1 when
// the schedule does not fit (more than 100 entries, an hour above 23, a
// minute above 59, an offset of a day or more).
int KESTAutoPowerOnScheduleToUTC(const AutoPowerOnSchedule *pLocal, time_t now,
                                 AutoPowerOnSchedule *pUtc);
// Stores the schedule in the BIOS device and switches it on or off: 0, or -1.
int KESTExternalAutoPowerOnHWSet(const AutoPowerOnSchedule *schedule);
