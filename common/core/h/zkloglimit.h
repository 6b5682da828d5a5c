#pragma once
// A log line that a peer can cause at will (one per frame, message or request) is written at
// most once a period, with the count of those left out since the last one: the log cannot be
// made to fill the disk. One thread's (no lock).
#include <chrono>

#include "zktypes.h"

class cZKLogLimit {
public:
    static constexpr std::chrono::milliseconds kDefaultPeriod{60000};

    explicit cZKLogLimit(std::chrono::milliseconds period = kDefaultPeriod) : mPeriodMs(period.count()) {}

    // True when the line is to be written now; `leftOut` then holds how many were left out before
    // it. False (one more left out) within the period of the last written one.
    bool Due(uint64& leftOut) {
        return Due(leftOut, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
    }
    // The same at `nowMs` (a steady clock's milliseconds).
    bool Due(uint64& leftOut, int64 nowMs) {
        if (mWritten && nowMs - mLastMs < mPeriodMs) {
            ++mLeftOut;
            return false;
        }
        leftOut = mLeftOut;
        mLeftOut = 0;
        mLastMs = nowMs;
        mWritten = true;
        return true;
    }

private:
    int64 mPeriodMs;
    int64 mLastMs = 0;
    uint64 mLeftOut = 0;
    bool mWritten = false;
};
