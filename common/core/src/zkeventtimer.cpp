#include "zkeventtimer.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "zkassert.h"
#include "zkcom_api.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zklog.h"
#include "zkprocess.h"

namespace {

// The wait until a due time, as the signed count the semaphore takes. A time further ahead
// than the count can hold waits the longest positive count instead of wrapping round into a
// negative (unbounded) wait; the thread simply looks again then.
int32 WaitUntil(uint64 now, uint64 due) {
    const uint64 diff = due - now;
    const uint64 most = static_cast<uint64>(std::numeric_limits<int32>::max());
    return static_cast<int32>(diff > most ? most : diff);
}

}  // namespace

cZKEventTimer::cZKEventTimer() {}

cZKEventTimer::~cZKEventTimer() {
    // The thread runs this object's Run: it must end before this part is gone.
    Shutdown();
    StopThreads();
    tTimerQueue left;
    {
        cZKScopedLock lock(mQueueLock);
        left.swap(mQueue);
    }
}

bool cZKEventTimer::QueryInterface(uint32 iid, void** out) {
    if (iid == kIID_cZKEventTimer) return ZKAnswer(this, this, out);
    return cZKStartable::QueryInterface(iid, out);
}

cIFramework* cZKEventTimer::GetFramework() {
    cIFramework* framework = mFramework.load();
    if (framework != nullptr) return framework;
    return ZKProcessFramework();
}

uint64 cZKEventTimer::Now() {
    cIFramework* framework = mFramework.load();
    return framework != nullptr ? framework->GetClockElapsed(kTimeMilliseconds) : GetFrameworkTime(kTimeMilliseconds);
}

bool cZKEventTimer::Init() {
    if (mRunning.load()) return true;
    cIFramework* framework = GetFramework();
    if (framework == nullptr) return false;
    tAutoRefCount<cIZKEventHandler> handler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler, framework);
    if (handler == nullptr) return false;
    {
        cZKScopedLock lock(mQueueLock);
        mEventHandler = handler;
    }
    mRunning.store(true);
    StartThreads(1);
    return true;
}

bool cZKEventTimer::Shutdown() {
    // Released last, after every member was touched: dropping it may destroy the event
    // handler, and with it this timer.
    tAutoRefCount<cIZKEventHandler> handler;
    if (mRunning.exchange(false)) {
        mWake.Unlock();
        StopThreads();
        tTimerQueue dropped;
        {
            cZKScopedLock lock(mQueueLock);
            dropped.swap(mQueue);
            handler = mEventHandler;
            mEventHandler = nullptr;
        }
        // The events go unposted, released outside the lock.
    }
    const bool stopped = !mRunning.load();
    return stopped;
}

bool cZKEventTimer::AddEvent(cIZKEvent* event) {
    if (event == nullptr) return false;
    cZKScopedLock lock(mQueueLock);
    const uint64 due = event->GetData();
    // After every event due at the same time or earlier: equal times keep the order of adding.
    auto at = std::upper_bound(mQueue.begin(), mQueue.end(), due,
                               [](uint64 time, const tAutoRefCount<cIZKEvent>& e) { return time < e->GetData(); });
    mQueue.insert(at, tAutoRefCount<cIZKEvent>(event));
    mWake.Signal();
    return true;
}

void cZKEventTimer::OnThreadInit(cIZKThread* thread, uint32 index) {
    if (index == 0) {
        thread->SetIndex(index);
        return;
    }
    ZK_ASSERT_FAIL("cZKEventTimer::OnThreadInit() ERROR: thread index is out of range");
}

uint32 cZKEventTimer::Run(cIZKThread* thread) {
    int32 wait = kIdleWaitMs;
    char name[64];
    std::snprintf(name, sizeof name, "%s", "EventTimer");
    if (thread->GetIndex() == 0) {
        ZKLog(6, kLogNETW, "EventTimer - EventQueue Thread running");
        std::snprintf(name, sizeof name, "%d-%s", static_cast<int>(thread->GetOwnerId()), "EventQueue");
    }
    thread->SetName(name);
    mWaitTime.store(wait);

    while (thread->IsState(kThreadRunning) && mRunning.load()) {
        mWake.Wait(static_cast<uint32>(wait));
        if (!thread->IsState(kThreadRunning) || !mRunning.load()) break;
        tAutoRefCount<cIZKEvent> posted;
        {
            cZKScopedLock lock(mQueueLock);
            if (thread->IsState(kThreadRunning) && mRunning.load() && !mQueue.empty()) {
                cIZKEvent* first = mQueue.front();
                const uint64 now = Now();
                const uint64 due = first->GetData();
                if (now < due) {
                    wait = WaitUntil(now, due);
                } else {
                    // A refused event (no listeners) leaves the queue all the same.
                    if (mEventHandler != nullptr) mEventHandler->PostEvent(first);
                    posted = first;
                    mQueue.pop_front();
                    // The next event is looked at right away.
                    mWake.Signal();
                    wait = kIdleWaitMs;
                }
            }
        }
        // An event nobody else keeps is freed here, outside the lock.
        posted.Release();
        mWaitTime.store(wait);
        mPasses.fetch_add(1);
    }
    return 0;
}

size_t cZKEventTimer::GetQueueLength() {
    cZKScopedLock lock(mQueueLock);
    return mQueue.size();
}
