#pragma once
// State that must exist once per process although every module links the framework
// statically. The framework library holds it; a program without that library uses its own.
#include <atomic>

#include "zkcom_api.h"

struct cZKProcessMemState {
    static constexpr uint32 kMaxFormerHeaps = 64;
    struct cRange {
        uintptr_t mLo;
        uintptr_t mHi;
    };
    std::atomic<uint64> mSTLCounter{0};
    // Heaps of pools that were shut down while blocks in them were still in use.
    std::atomic<uint32> mFormerCount{0};
    cRange mFormer[kMaxFormerHeaps];
};

// VQ(0) when the framework library is loaded, else null.
cIZKCOM* ZKProcessSingleton();
cZKProcessMemState* ZKProcessMemState();
