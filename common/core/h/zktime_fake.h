#pragma once
// A hand-driven clock for tests: installed for the time module while it lives, it moves only
// when the test says so, so tick decisions and time-outs are checked without sleeping.
#include <atomic>

#include "zktime.h"

class cZKFakeClock : public cIZKClock {
public:
    // The tick counter starts far from 0 so code that assumes a zero-based counter shows up.
    static constexpr uint64 kStartTicks = 5000000000000ull;

    explicit cZKFakeClock(int64 wallSeconds = 1700000000) : mWallNs(wallSeconds * 1000000000ll) {
        mPrevious = ZKTime::SetClock(this);
    }
    ~cZKFakeClock() override { ZKTime::SetClock(mPrevious); }
    cZKFakeClock(const cZKFakeClock&) = delete;
    cZKFakeClock& operator=(const cZKFakeClock&) = delete;

    uint64 TicksNow() override { return mTicks.load(); }
    int64 WallNowNs() override { return mWallNs.load(); }

    // Moves both clocks forward.
    void AdvanceNs(uint64 ns) {
        mTicks += ns;
        mWallNs += static_cast<int64>(ns);
    }
    void AdvanceMs(uint64 ms) { AdvanceNs(ms * 1000000ull); }
    void SetWallSeconds(int64 seconds) { mWallNs = seconds * 1000000000ll; }
    void SetWallNs(int64 ns) { mWallNs = ns; }

private:
    std::atomic<uint64> mTicks{kStartTicks};
    std::atomic<int64> mWallNs;
    cIZKClock* mPrevious = nullptr;
};
