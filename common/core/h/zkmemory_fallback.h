#pragma once
// What the memory manager handed to the system heap because a pool was full.
#include "zktypes.h"

namespace ZKMem {

// Allocations a full pool handed to the system heap, and their bytes, since the manager started.
struct FallbackCounts {
    uint64 allocs = 0;
    uint64 bytes = 0;
};
FallbackCounts GetFallbackCounts();
// The clock, in seconds, that spaces the fallback log lines a minute apart (null: the monotonic clock).
void SetFallbackClock(int64 (*now)());

}  // namespace ZKMem
