#pragma once
// The interface of objects that own worker threads, and the base class that implements it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "zkmemory.h"
#include "zkthread.h"

class cIZKStartable : public cISynchronized {
public:
    static constexpr uint32 kIID = kIID_cIZKStartable;
    virtual bool StartThreads(uint32 count) = 0;
    virtual bool StopThreads() = 0;
    virtual void OnThreadInit(cIZKThread* thread, uint32 index) = 0;
    virtual bool AreThreadsInState(uint32 state) = 0;
    // What every worker thread runs: finds its thread object, runs Run, then Exit.
    virtual bool ThreadMain() = 0;
    virtual uint32 Run(cIZKThread* thread) = 0;
    virtual uint32 GetInstanceId() = 0;
    virtual bool AddThread(cIZKThread* thread) = 0;
    virtual bool RemoveThread(cIZKThread* thread) = 0;
};

// The base of every service that runs worker threads of its own. It starts a number of
// cZKThread objects, runs the derived class's Run on each (after OnThreadInit saw it) and
// stops and waits for them again, in ascending thread-id order.
//
// A derived class stops its threads (StopThreads, usually from its shutdown) before its own
// part is destroyed: the destructor here stops whatever is left, but by then Run may no longer
// be called safely.
class cZKStartable : public cIZKStartable {
public:
    // A stop waits for each thread's end without a limit (the owner is freed after it, so a
    // thread that outlived the stop would run on freed memory); every kStopLogMs it waits, it
    // says so in the log.
    static constexpr uint32 kStopLogMs = 10000;
    // How often a new thread looks for its own object while it is not listed yet.
    static constexpr uint32 kPollMs = 100;

    cZKStartable();
    ~cZKStartable() override;
    cZKStartable(const cZKStartable&) = delete;
    cZKStartable& operator=(const cZKStartable&) = delete;

    // Answers 1 and 4.
    bool QueryInterface(uint32 iid, void** out) override;
    int32 AddRef() override;
    int32 Release() override;

    uint32 Lock() override { return mLock.Lock(); }
    int32 Unlock() override { return mLock.Unlock(); }

    bool StartThreads(uint32 count) override;
    bool StopThreads() override;
    void OnThreadInit(cIZKThread* thread, uint32 index) override;
    bool AreThreadsInState(uint32 state) override;
    bool ThreadMain() override;
    uint32 GetInstanceId() override { return mInstanceId; }
    bool AddThread(cIZKThread* thread) override;
    bool RemoveThread(cIZKThread* thread) override;

    // Number of threads held.
    size_t GetThreadCount();
    // Calls `fn` for every held thread, in ascending id order, under the lock.
    void ForEachThread(const std::function<void(cIZKThread*)>& fn);
    int32 GetRefCount() const { return mCount.load(std::memory_order_acquire); }

protected:
    std::atomic<int32> mCount{0};

private:
    typedef std::pair<const uint32, tAutoRefCount<cIZKThread>> tThreadEntry;
    typedef std::map<uint32, tAutoRefCount<cIZKThread>, std::less<uint32>, cNewZKSTLAllocator<tThreadEntry>>
        tThreadMap;

    // Looks for the calling worker's object among the held and the cancelled threads (a
    // cancelled one leaves its list); under mFindLock. `cancelled`: it must end without Run.
    tAutoRefCount<cIZKThread> FindThreadLocked(uint32 threadId, bool& cancelled);
    // Marks a thread that has not begun its body so that it ends without running it; under
    // mLock. True when it was marked.
    bool CancelIfNotBegun(cIZKThread* thread);
    // Waits for a running thread that was asked to stop (at `asked`) until it ended.
    void WaitForEnd(cIZKThread* thread, std::chrono::steady_clock::time_point asked);
    // Waits for a cancelled thread to end, then forgets it.
    void WaitForCancelled(cIZKThread* thread);

    // Serves Lock/Unlock and guards mThreads; StopThreads holds it while it waits.
    cZKCriticalSection mLock;
    tThreadMap mThreads;
    uint32 mInstanceId;

    // Held only for a moment (never while waiting), so that a new thread can look itself up
    // while StopThreads holds mLock. Every change of mThreads takes mLock, then mFindLock;
    // the move from "started" to "running" happens under it too.
    std::mutex mFindLock;
    std::condition_variable mFound;
    // Threads that were dropped before they began their body; each one removes itself when
    // it finds itself here, and ends.
    std::vector<tAutoRefCount<cIZKThread>, cNewZKSTLAllocator<tAutoRefCount<cIZKThread>>> mCancelled;
};
