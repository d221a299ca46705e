// The automatic power-on schedule of the BIOS device. Callers give local
// times; the device keeps UTC.
#include <cstring>
#include <ctime>

#include "platform_error.h"
#include "platform_power.h"
#include "unique_fd.h"

namespace {

constexpr const char kSrc[] = "external/external_auto_power_on_hw_set";

// Bit of the UTC weekday for local weekday d at index d + day, where day 0
// is the previous day, 1 the same day and 2 the next.
constexpr uint8_t kWeekdayRotation[] = {0x40, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x01};

// The entries in use fit the record and the conversion.
bool ScheduleFits(const AutoPowerOnSchedule &s) {
    if (s.count > AUTO_POWER_ON_MAX_ENTRIES) {
        return false;
    }
    for (int i = 0; i < s.count; i++) {
        if (s.entry[i].minute > 59 || s.entry[i].hour > 23) {
            return false;
        }
    }
    return true;
}

}  // namespace

long KESTLocalTimeToUTCOffset(time_t now) {
    // localtime_r leaves the zone as first read; tzset takes up TZ as it is
    // now and sets timezone.
    tzset();
    struct tm tmNow = {};
    long shift = 0;
    if (localtime_r(&now, &tmNow) != nullptr && tmNow.tm_isdst == 1) {
        tmNow.tm_isdst = 0;
        shift = static_cast<long>(mktime(&tmNow) - now);
    }
    return timezone - shift;
}

int KESTAutoPowerOnScheduleToUTC(const AutoPowerOnSchedule *pLocal, time_t now,
                                 AutoPowerOnSchedule *pUtc) {
    if (pLocal == nullptr || pUtc == nullptr || !ScheduleFits(*pLocal)) {
        return -1;
    }
    long offset = KESTLocalTimeToUTCOffset(now);
    long offH = offset / 3600;
    long offM = (offset - offH * 3600) / 60;

    AutoPowerOnSchedule out = {};
    out.count = pLocal->count;
    out.enabled = pLocal->enabled;
    for (int i = 0; i < pLocal->count; i++) {
        const AutoPowerOnEntry &in = pLocal->entry[i];
        long m = in.minute + offM;
        long h = in.hour;
        if (m < 0) {
            h -= 1;
        } else if (m >= 60) {
            h += 1;
        }
        long t = h + offH + 24;
        long day = t / 24;
        // Only an offset of a day or more leaves the three days the table holds.
        if (t < 0 || day > 2) {
            return -1;
        }
        out.entry[i].minute = static_cast<uint8_t>((m + 60) % 60);
        out.entry[i].hour = static_cast<uint8_t>(t % 24);
        for (int d = 0; d < 7; d++) {
            if ((in.weekdays & (1u << d)) != 0) {
                out.entry[i].weekdays |= kWeekdayRotation[d + day];
            }
        }
    }
    *pUtc = out;
    return 0;
}

int KESTExternalAutoPowerOnHWSet(const AutoPowerOnSchedule *schedule) {
    if (schedule == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, __LINE__);
        return -1;
    }
    if (!ScheduleFits(*schedule)) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, __LINE__);
        return -1;
    }
    UniqueFd dev(BiosDeviceOpen());
    if (dev.get() < 0) {
        return -1;
    }
    // The request writes into its record: never into the caller's.
    AutoPowerOnSchedule rec = *schedule;
    if (schedule->enabled != 0 &&
        KESTAutoPowerOnScheduleToUTC(schedule, time(nullptr), &rec) != 0) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER, kSrc, __LINE__);
        return -1;
    }
    if (BiosDeviceRequest(dev.get(), KEST_BIOS_REQ_AUTO_POWER_ON, &rec) < 0) {
        return -1;
    }
    int cmd =
        schedule->enabled != 0 ? KEST_CMD_AUTO_POWER_ON_ENABLE : KEST_CMD_AUTO_POWER_ON_DISABLE;
    // A schedule stored but not switched on or off as asked has not been set.
    return KESTUart2CommandSend(cmd, 0, nullptr) == 0 ? 0 : -1;
}
