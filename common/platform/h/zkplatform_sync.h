#pragma once
// Lock primitives with the semantics the framework's lock classes expect.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "zkplatform_types.h"

namespace ZKPlatform {

constexpr uint32 kInfinite = 0xFFFFFFFFu;

enum eWaitResult : int32 { kWaitOk = 0, kWaitTimedOut = -1, kWaitError = -2 };

// Counting semaphore mirrored in an eventfd, so that a wait can also watch other descriptors.
class cCountingSemaphore {
public:
    explicit cCountingSemaphore(uint32 maxCount);
    ~cCountingSemaphore();
    cCountingSemaphore(const cCountingSemaphore&) = delete;
    cCountingSemaphore& operator=(const cCountingSemaphore&) = delete;

    // Adds one count; false (count unchanged) when it would pass the maximum.
    bool Post();
    // Waits for a count or for any of `handles` to become readable.
    // Returns the index signalled (0 = the semaphore, taking one count; i = handles[i-1]),
    // kWaitTimedOut or kWaitError.
    int32 Wait(uint32 timeoutMs, const ZKHandle* handles, uint32 handleCount);
    // Takes up to `max` counts that are there, without waiting; returns how many.
    uint32 TryTake(uint32 max);
    uint32 GetCount();
    ZKHandle GetHandle() const { return mEventFd; }
    // The count itself, for a reader that looks without the lock (the frame loop's gate);
    // only this class writes it.
    std::atomic<uint32>* CountWord() { return &mCount; }

private:
    // Takes one count under mMutex; false when there is none.
    bool TakeLocked();
    void ClearLocked();

    std::mutex mMutex;
    // Changed under mMutex only; read without it where "none" is the common answer.
    std::atomic<uint32> mCount{0};
    uint32 mMax;
    ZKHandle mEventFd;
};

// Recursive mutex with a wait time-out whose unlock refuses a caller that does not own it.
class cTimedMutex {
public:
    // True when taken within `timeoutMs` (kInfinite: no limit).
    bool Lock(uint32 timeoutMs);
    // False when the calling thread does not hold the mutex.
    bool Unlock();

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    uint32 mOwner = 0;
    uint32 mDepth = 0;
};

}  // namespace ZKPlatform
