#pragma once
// The frame profiler's shared records, held once per process by the framework library.
#include "zktypes.h"

class cZKProfileSample;

struct cZKProfileScope {
    uint64 mStart = 0;
    uint64 mSample = 0;
    uint64 mFrameCount = 0;
    uint64 mLastFrameStamp = 0;
    uint64 mFrameTicks = 0;
};

struct cZKProfileRoot {
    cZKProfileSample* mFirstSample = nullptr;  // newest sample; head of the list of all samples
    cZKProfileScope* mFrame = nullptr;         // set by the first GetProfileRoot
};
