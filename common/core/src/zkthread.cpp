/*
 * Runs an owner object's ThreadMain on an OS thread and keeps that thread's id, state, exit code
 * and name. Start takes a reference for the new thread, ThreadProc enters the owner and drops that
 * reference when the body returns. Stop asks a running thread to finish and waits for a limited
 * time. mLock covers the start sequence and the handle that Stop copies.
 */
#include "zkthread.h"

#include <cstdio>
#include <cstring>

#include "zklog.h"
#include "zkstartable.h"

cZKThread::cZKThread(uint32 flags) {
    mName[0] = 0;
    if (flags & kFlagCurrentThread) mThreadId.store(ZKPlatform::CurrentThreadId());
}

cZKThread::~cZKThread() {
    if (mUserObject) mUserObject->Release();
    // mHandle detaches a thread nobody joined; it never waits here.
}

bool cZKThread::SetUserObject(cIObject* object) {
    // The new reference comes before the old release, so setting the same object again cannot
    // destroy it in between.
    if (object) object->AddRef();
    cIObject* old = mUserObject;
    mUserObject = object;
    if (old) old->Release();
    return true;
}

bool cZKThread::GetUserObject(cIObject** out) {
    *out = nullptr;
    if (mUserObject == nullptr) return false;
    // This reference belongs to the caller, who must release it.
    mUserObject->AddRef();
    *out = mUserObject;
    return true;
}

void cZKThread::ThreadProc(void* arg) {
    // The reference taken by Start keeps the object alive for the thread's whole life.
    cZKThread* self = static_cast<cZKThread*>(arg);
    // Start stores the same id, so it is set whichever thread gets there first.
    self->mThreadId.store(ZKPlatform::CurrentThreadId());
    self->mOwner->ThreadMain();
    self->Release();
}

bool cZKThread::Start(cIZKStartable* owner) {
    cZKScopedLock lock(mLock);
    if (mStarted.load()) return true;
    mOwnerId = owner ? owner->GetInstanceId() : 0;
    mOwner = owner;
    if (owner != nullptr) {
        ZKPlatform::cOSThread handle;
        // The state is "started" before the thread can run its body, which moves it on.
        SetState(kThreadStarted);
        AddRef();
        if (handle.Create(&cZKThread::ThreadProc, this)) {
            mThreadId.store(handle.GetThreadId());
            mHandle = handle;
        } else {
            SetState(kThreadStopped);
            Release();
        }
    }
    mStarted.store(true);
    return true;
}

bool cZKThread::Stop() {
    // A thread that stops itself returns here, since it could never finish a join on itself.
    if (ZKPlatform::CurrentThreadId() == mThreadId.load()) return true;
    if (IsState(kThreadRunning)) {
        SetState(kThreadStopping);
        ZKPlatform::cOSThread handle;
        {
            cZKScopedLock lock(mLock);
            // Copied under the lock but joined outside it, so a slow thread does not block other
            // users of mLock.
            handle = mHandle;
        }
        handle.TimedJoin(kStopWaitMs);
    }
    return true;
}

void cZKThread::SetName(const char* name) {
    std::snprintf(mName, sizeof mName, "%s", name ? name : "");
    SetThreadName(mThreadId.load(), mName);
}

void cZKThread::Exit(uint32 code) {
    mExitCode.store(code);
    SetState(kThreadStopped);
    mStarted.store(false);
}

void cZKThread::SetThreadName(uint32 threadId, const char* name) {
    ZKPlatform::SetThreadName(threadId, name);
    ZKLog(6, kLogMAIN, "SetThreadName(%s) tid:%d", name ? name : "", static_cast<int>(threadId));
}

namespace ZKThread {
void Sleep(uint32 ms) { ZKPlatform::SleepMs(ms); }
uint32 GetCurrentThreadId() { return ZKPlatform::CurrentThreadId(); }
}  // namespace ZKThread
