/*
 * Implements waiting for three kinds of lock, where Wait records a result code in mLastResult and
 * returns a wait constant. The semaphore can also wait on registered handles, kept in a list under
 * a lock of its own.
 */
#include "zkcriticalsection.h"

#include "zkassert.h"

uint32 cZKCriticalSection::Wait(uint32) {
    // A critical section never times out.
    mMutex.lock();
    mLastResult.store(kWaitSignaled);
    return kWaitSignaled;
}

int32 cZKCriticalSection::Unlock() {
    mMutex.unlock();
    return 1;
}

uint32 cZKCriticalSection::RegisterHandle(ZKHandle) {
    ZK_ASSERT_FAIL("false");
    return 0;
}

void cZKCriticalSection::UnregisterHandle(ZKHandle) { ZK_ASSERT_FAIL("false"); }

cZKSemaphore::cZKSemaphore(int32 defaultTimeout) : mDefaultTimeout(defaultTimeout), mSemaphore(kMaxCount) {
    for (ZKHandle& h : mWaitHandles) h = kInvalidHandle;
}

// Waits on a copy of the handles, so mHandleLock is free during the wait and later registrations
// do not affect it.
uint32 cZKSemaphore::Wait(uint32 timeout) {
    ZKHandle handles[kMaxHandles];
    uint32 count;
    {
        std::lock_guard<std::mutex> lock(mHandleLock);
        count = mHandleCount;
        for (uint32 i = 0; i < count; ++i) handles[i] = mWaitHandles[i + 1];
    }
    int32 r = mSemaphore.Wait(timeout, handles, count);
    if (r >= 0) {
        mLastResult.store(static_cast<uint32>(r));
        return kWaitSignaled;
    }
    if (r == ZKPlatform::kWaitTimedOut) {
        mLastResult.store(0x102);
        return kWaitTimeout;
    }
    mLastResult.store(0xFFFFFFFFu);
    return kWaitFailed;
}

int32 cZKSemaphore::Unlock() { return mSemaphore.Post() ? 1 : 0; }

uint32 cZKSemaphore::RegisterHandle(ZKHandle h) {
    std::lock_guard<std::mutex> lock(mHandleLock);
    // Slot 0 stays unused because 0 is the failure result, which leaves kMaxHandles - 1 usable
    // slots.
    if (mHandleCount >= kMaxHandles - 1) {
        ZKDebugLog("cZKSemaphore::RegisterHandle() failed - too many handles");
        return 0;
    }
    ++mHandleCount;
    mWaitHandles[mHandleCount] = h;
    return mHandleCount;
}

void cZKSemaphore::UnregisterHandle(ZKHandle h) {
    std::lock_guard<std::mutex> lock(mHandleLock);
    for (uint32 i = 1; i <= mHandleCount; ++i) {
        if (mWaitHandles[i] != h) continue;
        // Closes the gap to keep slots 1 to mHandleCount filled: removing slot 2 of 3 moves the
        // third handle into slot 2.
        for (uint32 j = i; j < mHandleCount; ++j) mWaitHandles[j] = mWaitHandles[j + 1];
        mWaitHandles[mHandleCount] = kInvalidHandle;
        --mHandleCount;
        return;
    }
}

uint32 cZKMutex::Wait(uint32 timeout) {
    if (mMutex.Lock(timeout)) {
        mLastResult.store(0);
        return kWaitSignaled;
    }
    mLastResult.store(0x102);
    return kWaitTimeout;
}
