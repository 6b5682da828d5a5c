#pragma once
// The event timer: holds events that must not be delivered before their time (their data
// value, in framework milliseconds) and posts each one to the event handler when it falls due.
// One worker thread, the event queue thread, sleeps on a semaphore until the first event is
// due, at most kIdleWaitMs.
//
// Locks: the queue lock is taken before the event handler's queue lock (a due event is posted
// under it); no callback ever runs under it.
#include <atomic>
#include <deque>

#include "zkcriticalsection.h"
#include "zkevent.h"
#include "zkmemory.h"
#include "zkstartable.h"

class cIFramework;
class cIZKEventHandler;

class cZKEventTimer : public cZKStartable {
public:
    static constexpr uint32 kIID = kIID_cZKEventTimer;
    // The longest sleep of the thread, also with an empty queue. Every added event and the
    // shutdown wake it, so an idle program's timer thread stays asleep.
    static constexpr int32 kIdleWaitMs = 60000;

    cZKEventTimer();
    ~cZKEventTimer() override;

    // Answers 1, 4 and 5.
    bool QueryInterface(uint32 iid, void** out) override;

    // Fetches the event handler service and starts the thread; true when the timer runs.
    bool Init();
    // Stops the thread, drops the queued events unposted and lets go of the event handler;
    // true when the timer no longer runs.
    bool Shutdown();
    // Schedules the event (one reference taken) for its data value; false only for null.
    bool AddEvent(cIZKEvent* event);

    void OnThreadInit(cIZKThread* thread, uint32 index) override;
    uint32 Run(cIZKThread* thread) override;

    // The framework whose clock and event handler the timer uses; null (the default) means the
    // process's framework. No reference is held: the framework outlives its services.
    void SetFramework(cIFramework* framework) { mFramework.store(framework); }
    cIFramework* GetFramework();

    // Not part of the interface: for diagnostics and tests.
    bool IsRunning() const { return mRunning.load(); }
    size_t GetQueueLength();
    // What the thread waits for on its next sleep, in milliseconds.
    int32 GetWaitTime() const { return mWaitTime.load(); }
    // Passes of the thread's loop so far (one per wake-up).
    uint64 GetPassCount() const { return mPasses.load(); }
    // Wakes the thread so that it looks at the queue and the clock again.
    void Wake() { mWake.Signal(); }

private:
    // The framework clock in milliseconds.
    uint64 Now();

    typedef std::deque<tAutoRefCount<cIZKEvent>, cNewZKSTLAllocator<tAutoRefCount<cIZKEvent>>> tTimerQueue;

    std::atomic<bool> mRunning{false};
    std::atomic<cIFramework*> mFramework{nullptr};
    cZKSemaphore mWake{-1};
    // Guards mQueue and mEventHandler.
    cZKCriticalSection mQueueLock{-1};
    tTimerQueue mQueue;
    tAutoRefCount<cIZKEventHandler> mEventHandler;
    std::atomic<int32> mWaitTime{kIdleWaitMs};
    std::atomic<uint64> mPasses{0};
};
