// Test equipment, preloaded into a program: time() answers the seconds since
// the epoch given in FIXED_CLOCK_NOW, so that a test can run a program at a
// chosen date. Without the variable (or with a value that is no number) it
// answers the real time.
#include <cerrno>
#include <cstdlib>
#include <ctime>

extern "C" time_t time(time_t *tloc) {
    time_t now = -1;
    const char *fixed = getenv("FIXED_CLOCK_NOW");
    char *end = nullptr;
    int saved = errno;
    errno = 0;
    long long v = fixed != nullptr ? strtoll(fixed, &end, 10) : 0;
    if (fixed != nullptr && *fixed != '\0' && *end == '\0' && errno == 0) {
        now = static_cast<time_t>(v);
    } else {
        struct timespec ts;
        if (clock_gettime(CLOCK_REALTIME, &ts) == 0) {
            now = ts.tv_sec;
        }
    }
    errno = saved;
    if (tloc != nullptr) {
        *tloc = now;
    }
    return now;
}
