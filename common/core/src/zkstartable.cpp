#include "zkstartable.h"

#include <chrono>

#include "zklog.h"

namespace {

// One number per threaded service object of this module, never reused. Atomic, so a service
// built off the main thread cannot take a number twice.
std::atomic<uint32> gNextInstanceId{0};

}  // namespace

cZKStartable::cZKStartable() : mLock(-1), mInstanceId(gNextInstanceId.fetch_add(1)) {}

cZKStartable::~cZKStartable() {
    StopThreads();
    Lock();
    {
        std::lock_guard<std::mutex> guard(mFindLock);
        mThreads.clear();
        mCancelled.clear();
    }
    Unlock();
}

bool cZKStartable::QueryInterface(uint32 iid, void** out) {
    if (iid == kIID_cIObject || iid == kIID_cIZKStartable)
        return ZKAnswer(this, static_cast<cIZKStartable*>(this), out);
    *out = nullptr;
    return false;
}

int32 cZKStartable::AddRef() { return mCount.fetch_add(1, std::memory_order_relaxed) + 1; }

int32 cZKStartable::Release() {
    int32 r = mCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (r > 0) return r;
    delete this;
    return 0;
}

bool cZKStartable::StartThreads(uint32 count) {
    bool result = true;
    for (uint32 i = 0; i < count; ++i) {
        tAutoRefCount<cIZKThread> thread(new ZK_NEW(kMemSystem, "cZKThread") cZKThread(0));
        if (thread == nullptr) {
            result = false;
            continue;
        }
        if (thread->Start(this)) {
            OnThreadInit(thread, i);
            AddThread(thread);
        } else {
            result = false;
        }
    }
    return result;
}

void cZKStartable::OnThreadInit(cIZKThread*, uint32) {}

bool cZKStartable::AddThread(cIZKThread* thread) {
    if (thread == nullptr) return false;
    cZKScopedLock lock(mLock);
    tAutoRefCount<cIZKThread> replaced;
    {
        std::lock_guard<std::mutex> guard(mFindLock);
        auto held = mThreads.find(thread->GetThreadId());
        if (held == mThreads.end()) {
            mThreads.emplace(thread->GetThreadId(), tAutoRefCount<cIZKThread>(thread));
        } else if (held->second.Get() != thread && held->second->IsState(kThreadStopped) &&
                   !thread->IsState(kThreadStopped)) {
            // The system gave the id of a thread that ended to a new one: the ended thread's
            // object goes, or the new thread could never find itself.
            replaced = held->second;
            held->second = thread;
        }
    }
    mFound.notify_all();
    return true;
}

bool cZKStartable::CancelIfNotBegun(cIZKThread* thread) {
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> guard(mFindLock);
        if (thread->IsState(kThreadStarted)) {
            // Its worker has not found itself yet: it will find the mark and end without Run.
            thread->SetState(kThreadStopping);
            mCancelled.emplace_back(thread);
            cancelled = true;
        }
    }
    if (cancelled) mFound.notify_all();
    return cancelled;
}

bool cZKStartable::RemoveThread(cIZKThread* thread) {
    if (thread == nullptr) return true;
    cZKScopedLock lock(mLock);
    const uint32 id = thread->GetThreadId();
    tAutoRefCount<cIZKThread> removed;
    {
        std::lock_guard<std::mutex> guard(mFindLock);
        for (auto it = mThreads.begin(); it != mThreads.end(); ++it) {
            if (it->first != id) continue;
            removed = it->second;
            mThreads.erase(it);
            break;
        }
    }
    // A worker that was not listed any more could never find itself: it ends instead.
    if (removed != nullptr) CancelIfNotBegun(removed);
    return true;
}

namespace {

// A copy of the thread's system handle (Start writes it under the thread's lock).
ZKPlatform::cOSThread HandleOf(cIZKThread* thread) {
    ZKPlatform::cOSThread handle;
    thread->Lock();
    handle = thread->GetHandle();
    thread->Unlock();
    return handle;
}

// Joins the system thread however long it takes, with a log line every kStopLogMs: a thread
// that is slow to end (an output device that takes its time to open) delays the stop, but it
// never runs on after its owner was freed.
void JoinLogged(ZKPlatform::cOSThread& handle, uint32 threadId, std::chrono::steady_clock::time_point asked) {
    while (!handle.TimedJoin(cZKStartable::kStopLogMs)) {
        const auto waited = std::chrono::steady_clock::now() - asked;
        ZKLog(3, kLogMAIN, "cZKStartable::StopThreads() - thread %u still runs %lld s after the stop; waiting for its end",
              threadId, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(waited).count()));
    }
}

}  // namespace

void cZKStartable::WaitForEnd(cIZKThread* thread, std::chrono::steady_clock::time_point asked) {
    // A thread stopping itself cannot wait for its own end.
    if (thread->GetThreadId() == ZKThread::GetCurrentThreadId()) return;
    ZKPlatform::cOSThread handle = HandleOf(thread);
    // Without a system thread there is nothing that could still end.
    if (!handle.IsValid()) return;
    // The polls wait on the thread itself, so a thread that ends is seen at once. One whose state
    // says stopped is still returning through its procedure and the system's thread exit: it is
    // waited for as well, so that no thread of the owner still runs when the owner's stop returns
    // (a plugin's library may be unloaded next, the owner's members freed).
    JoinLogged(handle, thread->GetThreadId(), asked);
}

void cZKStartable::WaitForCancelled(cIZKThread* thread) {
    ZKPlatform::cOSThread handle = HandleOf(thread);
    // It still looks itself up in this object's lists, so it is waited for like a running one.
    if (handle.IsValid() && thread->GetThreadId() != ZKThread::GetCurrentThreadId())
        JoinLogged(handle, thread->GetThreadId(), std::chrono::steady_clock::now());
    // A worker takes itself off the list when it finds the mark; one that did not (or has no
    // system thread) is forgotten here.
    std::lock_guard<std::mutex> guard(mFindLock);
    for (auto it = mCancelled.begin(); it != mCancelled.end(); ++it) {
        if (it->Get() != thread) continue;
        mCancelled.erase(it);
        break;
    }
}

bool cZKStartable::StopThreads() {
    cZKScopedLock lock(mLock);
    for (;;) {
        tAutoRefCount<cIZKThread> thread;
        {
            std::lock_guard<std::mutex> guard(mFindLock);
            if (mThreads.empty()) break;
            auto first = mThreads.begin();
            thread = first->second;
            mThreads.erase(first);
        }
        if (CancelIfNotBegun(thread)) {
            WaitForCancelled(thread);
        } else {
            const auto asked = std::chrono::steady_clock::now();
            thread->Stop();
            WaitForEnd(thread, asked);
        }
    }
    // Threads that RemoveThread dropped before they began: wait for their end as well, so
    // that none is left to touch this object.
    for (;;) {
        tAutoRefCount<cIZKThread> thread;
        {
            std::lock_guard<std::mutex> guard(mFindLock);
            if (mCancelled.empty()) break;
            thread = mCancelled.front();
        }
        WaitForCancelled(thread);
    }
    return true;
}

bool cZKStartable::AreThreadsInState(uint32 state) {
    cZKScopedLock lock(mLock);
    if (mThreads.empty()) return state == kThreadStopped;
    bool result = true;
    for (auto& entry : mThreads) {
        if (!entry.second->IsState(state)) result = false;
    }
    return result;
}

tAutoRefCount<cIZKThread> cZKStartable::FindThreadLocked(uint32 threadId, bool& cancelled) {
    // Objects that already ended are skipped: the system may have given their id to us.
    for (auto& entry : mThreads) {
        cIZKThread* thread = entry.second;
        if (thread->GetThreadId() != threadId || thread->IsState(kThreadStopped)) continue;
        cancelled = !thread->IsState(kThreadStarted);
        return tAutoRefCount<cIZKThread>(thread);
    }
    for (auto it = mCancelled.begin(); it != mCancelled.end(); ++it) {
        if ((*it)->GetThreadId() != threadId || (*it)->IsState(kThreadStopped)) continue;
        tAutoRefCount<cIZKThread> thread(*it);
        mCancelled.erase(it);
        cancelled = true;
        return thread;
    }
    return tAutoRefCount<cIZKThread>();
}

bool cZKStartable::ThreadMain() {
    const uint32 threadId = ZKThread::GetCurrentThreadId();
    tAutoRefCount<cIZKThread> thread;
    bool cancelled = false;
    {
        std::unique_lock<std::mutex> guard(mFindLock);
        for (;;) {
            thread = FindThreadLocked(threadId, cancelled);
            if (thread != nullptr) break;
            // Not entered yet (StartThreads runs OnThreadInit first); AddThread wakes us.
            mFound.wait_for(guard, std::chrono::milliseconds(kPollMs));
        }
        // The move to "running" happens under mFindLock: a stop either still sees "started"
        // and marks it, or sees "running" and waits for the body.
        if (!cancelled) thread->SetState(kThreadRunning);
    }
    uint32 code = 0;
    if (!cancelled) code = Run(thread);
    // The thread procedure holds its own reference, so the object outlives Exit.
    cIZKThread* raw = thread;
    thread.Release();
    // Nothing of this service is touched after Exit: it may be destroyed at once.
    raw->Exit(code);
    return true;
}

size_t cZKStartable::GetThreadCount() {
    cZKScopedLock lock(mLock);
    return mThreads.size();
}

void cZKStartable::ForEachThread(const std::function<void(cIZKThread*)>& fn) {
    cZKScopedLock lock(mLock);
    for (auto& entry : mThreads) fn(entry.second);
}
