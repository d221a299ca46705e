// The process's root-locale collator.
#include <atomic>

#include "platform_error.h"
#include "platform_unicode.h"

namespace {
constexpr const char kSrc[] = "unicode_open_collator";

// Opened on first use and never closed; a failed open leaves it empty.
std::atomic<UCollator *> gCollator{nullptr};
}  // namespace

UCollator *VLIBCUnicodeOpenCollator(void) {
    UCollator *coll = gCollator.load(std::memory_order_acquire);
    if (coll != nullptr) {
        return coll;
    }
    UErrorCode status = U_ZERO_ERROR;
    coll = ucol_open("", &status);
    if (U_FAILURE(status) && coll != nullptr) {
        ucol_close(coll);
        coll = nullptr;
    }
    if (coll == nullptr) {
        VLIBCErrSet(VLIBC_ERR_OPEN, kSrc, 31);
        return nullptr;
    }
    // Threads racing on the first open: the first one stored is shared.
    UCollator *expected = nullptr;
    if (!gCollator.compare_exchange_strong(expected, coll, std::memory_order_acq_rel)) {
        ucol_close(coll);
        coll = expected;
    }
    return coll;
}
