#include "zkiconfig.h"

uint64 ZKNewConfigStamp() {
    // Shared by every store so that a store replaced by another never repeats a cached stamp.
    static std::atomic<uint64> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) + 1;
}
