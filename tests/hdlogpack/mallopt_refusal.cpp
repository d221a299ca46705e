// Test equipment, preloaded into the collector: mallopt refuses
// M_MMAP_THRESHOLD above the value given in MALLOPT_MMAP_THRESHOLD_MAX (every
// value when it is 0 or no number), as a C library with a lower limit than
// this machine's does. Every other parameter goes to the C library's own.
#include <dlfcn.h>
#include <malloc.h>
#include <cerrno>
#include <cstdlib>

extern "C" int mallopt(int param, int value) {
    if (param == M_MMAP_THRESHOLD) {
        const char *max = getenv("MALLOPT_MMAP_THRESHOLD_MAX");
        char *end = nullptr;
        int saved = errno;
        long long limit = max != nullptr ? strtoll(max, &end, 10) : 0;
        bool number = max != nullptr && *max != '\0' && *end == '\0';
        errno = saved;
        if (!number || value > limit) {
            return 0;
        }
    }
    using Mallopt = int (*)(int, int);
    static Mallopt next = reinterpret_cast<Mallopt>(dlsym(RTLD_NEXT, "mallopt"));
    return next != nullptr ? next(param, value) : 0;
}
