// Fuzzes the move of a power-on schedule to UTC: the input is a zone (chosen
// by the first byte), the moment (8 bytes) and the caller's record. A
// schedule the conversion takes comes out with valid times, the same number
// of weekdays per entry and nothing behind the entries in use.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform_power.h"

namespace {
// POSIX zones only: a zone name would have the library read files of the host.
constexpr const char *kZones[] = {
    "UTC0",
    "IST-5:30",
    "EST5",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "NST3:30",
    "NPT-5:45",
    "XXX-24:59",
    "XXX24:59",
    "<+14>-14",
    "<-12>12",
    "LHST-10:30LHDT-11,M10.1.0,M4.1.0",
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 + sizeof(int64_t)) {
        return 0;
    }
    setenv("TZ", kZones[data[0] % (sizeof(kZones) / sizeof(kZones[0]))], 1);
    int64_t moment;
    memcpy(&moment, data + 1, sizeof(moment));
    // Moments the library's broken-down time can hold.
    time_t now = static_cast<time_t>(moment % (int64_t{1} << 40));
    AutoPowerOnSchedule in = {};
    size_t n = size - 1 - sizeof(moment);
    memcpy(&in, data + 1 + sizeof(moment), n < sizeof(in) ? n : sizeof(in));

    AutoPowerOnSchedule out;
    memset(&out, 0x5a, sizeof(out));
    if (KESTAutoPowerOnScheduleToUTC(&in, now, &out) != 0) {
        return 0;
    }
    if (out.count != in.count || out.enabled != in.enabled || in.count > 100) {
        abort();
    }
    for (int i = 0; i < AUTO_POWER_ON_MAX_ENTRIES; i++) {
        const AutoPowerOnEntry &e = out.entry[i];
        if (i >= in.count) {
            if (e.minute != 0 || e.hour != 0 || e.weekdays != 0) {
                abort();
            }
            continue;
        }
        if (e.minute > 59 || e.hour > 23 || e.weekdays > 0x7f ||
            std::popcount(static_cast<unsigned>(e.weekdays)) !=
                std::popcount(static_cast<unsigned>(in.entry[i].weekdays & 0x7f))) {
            abort();
        }
    }
    return 0;
}
