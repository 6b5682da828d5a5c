/*
 * Defines a worker thread that is also a lock: Lock and Unlock go to its own critical section,
 * while its start flag, state, thread id and exit code are atomics. Start is given the startable
 * object that owns the thread, and ThreadProc is the static entry that takes one untyped argument.
 * State changes go through SetState, which swaps the word and hands back the old one.
 */
#pragma once
// Worker threads, started and stopped cooperatively by their owning threaded service.
#include "zkcriticalsection.h"
#include "zkplatform_thread.h"

class cIZKStartable;

class cISynchronized : public cIObject {
public:
    virtual uint32 Lock() = 0;
    virtual int32 Unlock() = 0;
};

// The values are separate bits, but IsState compares the whole word: asking for kThreadStarted |
// kThreadRunning (2 | 4 = 6) matches only a stored 6, not either state alone.
enum eZKThreadState : uint32 {
    kThreadStopped = 1,
    kThreadStarted = 2,
    kThreadRunning = 4,
    kThreadStopping = 8,
};

class cIZKThread : public cISynchronized {
public:
    static constexpr uint32 kIID = kIID_cIZKThread;
    virtual bool SetUserObject(cIObject* object) = 0;
    virtual bool GetUserObject(cIObject** out) = 0;
    virtual void SetIndex(uint32 index) = 0;
    virtual uint32 GetIndex() = 0;
    virtual bool IsState(uint32 state) = 0;
    virtual uint32 SetState(uint32 state) = 0;
    virtual bool Stop() = 0;
    virtual bool Start(cIZKStartable* owner) = 0;
    virtual void SetName(const char* name) = 0;
    virtual const ZKPlatform::cOSThread& GetHandle() = 0;
    virtual uint32 GetThreadId() = 0;
    virtual uint32 GetOwnerId() = 0;
    // Records the thread's end; the thread procedure returns right after.
    virtual void Exit(uint32 code) = 0;
};

class cZKThread : public tAtomicUnknown<cIZKThread> {
public:
    static constexpr uint32 kFlagCurrentThread = 1;
    static constexpr uint32 kStopWaitMs = 10000;

    explicit cZKThread(uint32 flags = 0);
    ~cZKThread() override;

    uint32 Lock() override { return mLock.Lock(); }
    int32 Unlock() override { return mLock.Unlock(); }
    bool SetUserObject(cIObject* object) override;
    bool GetUserObject(cIObject** out) override;
    void SetIndex(uint32 index) override { mIndex = index; }
    uint32 GetIndex() override { return mIndex; }
    bool IsState(uint32 state) override { return mState.load() == state; }
    // The exchange is one atomic step, so when two threads change the state at once each learns
    // exactly which state it replaced. Whether the transition makes sense is not checked here.
    uint32 SetState(uint32 state) override { return mState.exchange(state); }
    bool Stop() override;
    bool Start(cIZKStartable* owner) override;
    void SetName(const char* name) override;
    // A reference to the member, valid only as long as this object lives.
    const ZKPlatform::cOSThread& GetHandle() override { return mHandle; }
    uint32 GetThreadId() override { return mThreadId.load(); }
    uint32 GetOwnerId() override { return mOwnerId; }
    void Exit(uint32 code) override;

    // Starts at 0, so a 0 alone does not tell a finished thread from one that never ran.
    uint32 GetExitCode() const { return mExitCode.load(); }
    const char* GetName() const { return mName; }

    // Names a thread of this process; the kernel keeps 15 bytes, the log line the whole name.
    static void SetThreadName(uint32 threadId, const char* name);

private:
    static void ThreadProc(void* arg);

    cZKCriticalSection mLock;
    std::atomic<bool> mStarted{false};
    uint32 mOwnerId = 0;
    std::atomic<uint32> mState{kThreadStopped};
    cIObject* mUserObject = nullptr;
    uint32 mIndex = 0;
    std::atomic<uint32> mExitCode{0};
    ZKPlatform::cOSThread mHandle;
    std::atomic<uint32> mThreadId{0};
    // A plain pointer: storing it takes no reference on the owner.
    cIZKStartable* mOwner = nullptr;
    char mName[128];
};

namespace ZKThread {
void Sleep(uint32 ms);
uint32 GetCurrentThreadId();
}  // namespace ZKThread
