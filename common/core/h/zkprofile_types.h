#pragma once
// The frame profiler's shared records, held once per process by the framework library.
// Fields are plain so the records stay simple members of the singleton; the profiler reaches
// every field that more than one thread may touch through std::atomic_ref (zkprofileman.cpp).
#include "zktypes.h"

class cZKProfileSample;
class cZKProfileMan;

// The scope timer of a profiled function (see ZK_PROFILE in zkprofileman.h), and, with the same
// layout, the frame record inside the singleton. A scope counts only while a singleton exists,
// and reads the clock only once reports started (ZKProfile_ReportTo);
// the three frame fields stay 0 in every scope and are used by the frame record alone.
struct cZKProfileScope {
    uint64 mStart = 0;                      // counter value at entry
    cZKProfileSample* mSample = nullptr;    // null: this scope is not timing anything
    uint64 mFrameCount = 0;
    uint64 mLastFrameStamp = 0;             // counter value at the last frame end, 0 before the first
    uint64 mFrameTicks = 0;

    cZKProfileScope() = default;
    // Starts timing `sample` (nothing without a framework singleton).
    explicit cZKProfileScope(cZKProfileSample* sample);
    ~cZKProfileScope() {
        if (mSample != nullptr) Stop();
    }
    cZKProfileScope(const cZKProfileScope&) = delete;
    cZKProfileScope& operator=(const cZKProfileScope&) = delete;

    // Ends the timing at `now`, a counter value the caller already read (the frame loop shares
    // one clock read between its own scope and the frame record); the destructor then does
    // nothing.
    void StopAt(uint64 now);
    // Starts timing `sample` at `now` without looking the singleton's root up: for a caller that
    // knows the sample is already in the current root's list (Attach answered true for it and the
    // singleton has not changed since).
    void StartAt(cZKProfileSample* attached, uint64 now) {
        mSample = attached;
        mStart = now;
    }

private:
    void Stop();
};

struct cZKProfileRoot {
    cZKProfileSample* mFirstSample = nullptr;  // newest sample; head of the list of all samples
    cZKProfileScope* mFrame = nullptr;         // set by the first GetProfileRoot
    // Identity of this root for the samples linked into it, drawn at first use. A new singleton
    // may sit at the address of a dropped one, so the address alone cannot tell them apart.
    uint64 mEpoch = 0;
    uint64 mLastReport = 0;      // counter value of the last report
    // 1 once the first report call set mLastReport. Until then nobody reads the times, so scopes
    // count their calls without reading the clock.
    uint32 mReportStarted = 0;
    cZKProfileMan* mManager = nullptr;  // the profile manager, one per process
};
