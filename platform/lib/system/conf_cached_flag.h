// A yes/no answer kept for the life of the process.
#pragma once

#include <atomic>

// -1 until decided, then 0 or 1. The answer is stored only once it is
// decided, so a caller that comes while the first one is still deciding
// decides for itself instead of taking a half-made answer.
struct ConfCachedFlag {
    std::atomic<int> value{-1};

    template <class Decide>
    int Get(Decide decide) {
        int v = value.load(std::memory_order_acquire);
        if (v < 0) {
            v = decide() == 1 ? 1 : 0;
            value.store(v, std::memory_order_release);
        }
        return v;
    }
};
