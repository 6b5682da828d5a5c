/*
 * Puts three waiting primitives behind one interface, cISemaphore, so that cZKScopedLock and other
 * callers need not know which kind they hold. In each class Lock is Wait with the time-out given
 * at construction, and an atomic word keeps a last result for GetLastResult. Only the semaphore
 * has a count, which Signal raises through Unlock. In the two locks Signal changes nothing, so a
 * holder gives up ownership through Unlock alone.
 */
#pragma once
// Lock primitives: a re-entrant critical section, a counting semaphore that can also watch
// descriptors, and a mutex with a wait time-out.
#include <mutex>

#include "zkobject.h"
#include "zkplatform_sync.h"

// All three values are non-zero, so compare a result with kWaitSignaled; tested as true or false,
// a time-out looks like success.
enum eZKWaitResult : uint32 {
    kWaitTimeout = 256,
    kWaitSignaled = 257,
    kWaitFailed = 258,
};

class cISemaphore : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cISemaphore;
    virtual uint32 Wait(uint32 timeout) = 0;
    virtual uint32 Lock() = 0;
    virtual int32 Unlock() = 0;
    virtual bool Signal() = 0;
    virtual int32 Reset() = 0;
    virtual uint32 RegisterHandle(ZKHandle h) = 0;
    virtual void UnregisterHandle(ZKHandle h) = 0;
    virtual uint32 GetLastResult() = 0;
};

// Built on a recursive mutex: a thread that holds it may lock again, but owes one Unlock per
// successful lock, from that same thread.
class cZKCriticalSection : public tUnknown<cISemaphore> {
public:
    explicit cZKCriticalSection(int32 defaultTimeout = -1) : mDefaultTimeout(defaultTimeout) {}
    uint32 Wait(uint32 timeout) override;
    // The cast makes the default of -1 the largest time-out, 4294967295, before Wait sees it.
    uint32 Lock() override { return Wait(static_cast<uint32>(mDefaultTimeout)); }
    int32 Unlock() override;
    bool Signal() override { return true; }
    int32 Reset() override { return 0; }
    uint32 RegisterHandle(ZKHandle h) override;
    void UnregisterHandle(ZKHandle h) override;
    uint32 GetLastResult() override { return mLastResult.load(); }

private:
    int32 mDefaultTimeout;
    std::recursive_mutex mMutex;
    std::atomic<uint32> mLastResult{kWaitTimeout};
};

class cZKSemaphore : public tUnknown<cISemaphore> {
public:
    // cZKEventHandler also uses this as its drain limit per tick, so a change here alters that
    // too.
    static constexpr uint32 kMaxCount = 100000;
    static constexpr uint32 kMaxHandles = 64;

    explicit cZKSemaphore(int32 defaultTimeout = -1);
    uint32 Wait(uint32 timeout) override;
    uint32 Lock() override { return Wait(static_cast<uint32>(mDefaultTimeout)); }
    int32 Unlock() override;
    bool Signal() override { return Unlock() != 0; }
    // Leaves the count as it is; TryTake is what removes counts without waiting.
    int32 Reset() override { return 0; }
    uint32 RegisterHandle(ZKHandle h) override;
    void UnregisterHandle(ZKHandle h) override;
    uint32 GetLastResult() override { return mLastResult.load(); }
    // Takes up to `max` counts that are there, without waiting; returns how many.
    uint32 TryTake(uint32 max) { return mSemaphore.TryTake(max); }
    // The semaphore's own descriptor (readable while it holds a count).
    ZKHandle GetHandle() const { return mSemaphore.GetHandle(); }
    // The count, for a reader that looks without the lock; only the semaphore writes it.
    std::atomic<uint32>* CountWord() { return mSemaphore.CountWord(); }

private:
    int32 mDefaultTimeout;
    ZKPlatform::cCountingSemaphore mSemaphore;
    std::mutex mHandleLock;
    ZKHandle mWaitHandles[kMaxHandles];
    uint32 mHandleCount = 0;
    // One word per object, not per thread; it reads kWaitTimeout (256) until a result is stored.
    std::atomic<uint32> mLastResult{kWaitTimeout};
};

class cZKMutex : public tUnknown<cISemaphore> {
public:
    explicit cZKMutex(int32 defaultTimeout = -1) : mDefaultTimeout(defaultTimeout) {}
    uint32 Wait(uint32 timeout) override;
    uint32 Lock() override { return Wait(static_cast<uint32>(mDefaultTimeout)); }
    int32 Unlock() override { return mMutex.Unlock() ? 1 : 0; }
    bool Signal() override { return true; }
    int32 Reset() override { return 0; }
    // This class keeps no descriptors, so registering one has no effect and answers 0.
    uint32 RegisterHandle(ZKHandle) override { return 0; }
    void UnregisterHandle(ZKHandle) override {}
    uint32 GetLastResult() override { return mLastResult.load(); }

private:
    int32 mDefaultTimeout;
    ZKPlatform::cTimedMutex mMutex;
    std::atomic<uint32> mLastResult{kWaitTimeout};
};

// Holds a lock for one scope.
class cZKScopedLock {
public:
    // Keeps only a reference, so the lock must outlive this object.
    explicit cZKScopedLock(cISemaphore& lock) : mLock(lock) { mLock.Lock(); }
    ~cZKScopedLock() { mLock.Unlock(); }
    cZKScopedLock(const cZKScopedLock&) = delete;
    cZKScopedLock& operator=(const cZKScopedLock&) = delete;

private:
    cISemaphore& mLock;
};
