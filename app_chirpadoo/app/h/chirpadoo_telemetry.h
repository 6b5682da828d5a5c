#pragma once
// What the telemetry report says about the processor and the memory.
#include "zkstring.h"
#include "zktypes.h"

// The processor as CPUID describes it; built on the stack where it is needed.
class cCPUInfo {
public:
    cCPUInfo();

    bool mAvailable = false;
    cZKString mVendor;
    cZKString mBrand;
    uint32 mSignature = 0;
    uint32 mFeatures = 0;
    // The second-level cache line size in bytes; 1 when not known.
    uint32 mCacheValue = 1;
};

// Total memory in KiB as whole decimal "GB" (KiB / 1024 / 1000, both on integers): "16GB".
cZKString FormatMemoryGB(uint64 kib);
