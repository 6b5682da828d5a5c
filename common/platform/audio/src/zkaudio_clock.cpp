// Time sources of the paced outputs, and the texts of the result codes.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "zkaudio.h"
#include "zkplatform_thread.h"

namespace ZKAudio {

// Gives waiting threads a time source, either the monotonic clock or one moved by hand, and maps
// result codes to fixed strings. Both clocks work alike: a sleeper tests its stop flag and the
// deadline under the mutex, then waits on the condition variable, which gives up the mutex
// meanwhile. A stop flag must therefore be set before Wake is called, or the sleeper tests the old
// value and waits again. The manual clock also lists its sleepers, from which WaitIdle judges
// whether they have caught up.
const char* ResultText(int32 result) {
    switch (result) {
    case kOk: return "No errors.";
    case kErrFileBad: return "The file could not be read.";
    case kErrFileNotFound: return "The file was not found.";
    case kErrFormat: return "The file is not in an audio format that can be decoded.";
    case kErrInitialization: return "The audio system is not initialised.";
    case kErrInitialized: return "The audio system is initialised already.";
    case kErrInternal: return "An internal error occurred in the audio layer.";
    case kErrInvalidHandle: return "The handle is not valid (the channel ended, was stopped or was taken).";
    case kErrInvalidParam: return "An argument is not valid (or the path is refused).";
    case kErrMemory: return "Not enough memory.";
    case kErrOutputDriverCall: return "The output device failed.";
    case kErrOutputInit: return "The output device could not be opened.";
    case kErrOutputNoDrivers: return "There is no output driver.";
    case kErrTagNotFound: return "There is no tag with that index.";
    default: return "Unknown error.";
    }
}

namespace {

class cRealClock : public cClock {
public:
    uint64 NowNs() override { return ZKPlatform::MonotonicNs(); }
    void SleepUntil(uint64 deadlineNs, const std::atomic<bool>* stop) override {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            if (stop && stop->load()) return;
            uint64 now = NowNs();
            if (now >= deadlineNs) return;
            // The test above keeps the difference from wrapping below zero. The wait may end
            // early, on a Wake or for no reason, so the loop measures the remaining time anew.
            mCond.wait_for(lock, std::chrono::nanoseconds(deadlineNs - now));
        }
    }
    void Wake() override {
        // Without the mutex, the notification could fall between a sleeper's flag test and its
        // wait, and be lost.
        std::lock_guard<std::mutex> lock(mMutex);
        mCond.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
};

}  // namespace

std::shared_ptr<cClock> RealClock() { return std::make_shared<cRealClock>(); }

struct cManualClock::cState {
    std::mutex mMutex;
    std::condition_variable mCond;
    uint64 mNow = 0;
    uint64 mWakes = 0;  // Wake calls so far
    // The threads waiting now: their deadline and the Wake count when they last looked.
    std::multiset<std::pair<uint64, uint64>> mSleepers;
};

std::shared_ptr<cManualClock::cState> cManualClock::MakeState() { return std::make_shared<cState>(); }

uint64 cManualClock::NowNs() {
    std::lock_guard<std::mutex> lock(mState->mMutex);
    return mState->mNow;
}

void cManualClock::SleepUntil(uint64 deadlineNs, const std::atomic<bool>* stop) {
    std::unique_lock<std::mutex> lock(mState->mMutex);
    while (!(stop && stop->load()) && mState->mNow < deadlineNs) {
        // Each turn inserts a new entry, so the entry carries the Wake count current at this look.
        auto it = mState->mSleepers.insert({deadlineNs, mState->mWakes});
        // WaitIdle waits on the same condition variable and must see the new entry.
        mState->mCond.notify_all();
        mState->mCond.wait(lock);
        // Erasing by iterator removes just this thread's entry, even when another has the same
        // pair.
        mState->mSleepers.erase(it);
    }
    mState->mCond.notify_all();
}

void cManualClock::Wake() {
    std::lock_guard<std::mutex> lock(mState->mMutex);
    ++mState->mWakes;
    mState->mCond.notify_all();
}

void cManualClock::Advance(uint64 ns) {
    std::lock_guard<std::mutex> lock(mState->mMutex);
    mState->mNow += ns;
    mState->mCond.notify_all();
}

bool cManualClock::WaitIdle(uint32 timeoutMs) {
    std::unique_lock<std::mutex> lock(mState->mMutex);
    // A thread waiting for a deadline after now, and asleep since the last Wake (which may have
    // handed it new work), has done all that was due.
    return mState->mCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        bool ahead = false;
        for (const auto& sleeper : mState->mSleepers) {
            // After a Wake raises the count from 3 to 4, an entry still holding 3 belongs to a
            // thread that has not looked again yet.
            if (sleeper.second != mState->mWakes) return false;
            // With the time at 10, a sleeper for 10 is due but not yet running; only its next
            // wait, say for 20, counts as ahead.
            if (sleeper.first > mState->mNow) ahead = true;
        }
        return ahead;
    });
}

}  // namespace ZKAudio
