#pragma once
// Where an installed clock (a test's, see zktime_fake.h) is kept for readers on any thread.
// Installing another one returns only once no call into the clock it replaced is still running,
// so the caller may destroy that clock at once: a test's clock on its stack ends while network
// threads still read the time.
#include <atomic>

#include "zktime.h"

class cZKClockSlot {
public:
    // Installs `clock` (null: none) and returns the one it replaced, which is no longer in use.
    cIZKClock* Install(cIZKClock* clock);
    // Calls read(clock) with the installed clock and returns true; false when none is installed.
    template <class F>
    bool Read(F&& read) {
        // Nothing installed (the running program): a single load, nothing counted.
        if (mClock.load(std::memory_order_relaxed) == nullptr) return false;
        // Counted before the clock is taken, so that Install either sees this call or the call
        // sees the new clock.
        mReaders.fetch_add(1, std::memory_order_seq_cst);
        cIZKClock* clock = mClock.load(std::memory_order_seq_cst);
        if (clock != nullptr) read(clock);
        mReaders.fetch_sub(1, std::memory_order_release);
        return clock != nullptr;
    }

private:
    std::atomic<cIZKClock*> mClock{nullptr};
    std::atomic<uint32> mReaders{0};
};
