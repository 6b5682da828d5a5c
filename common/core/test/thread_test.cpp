/*
 * Checks the thread object and the lock types against real kernel threads, descriptors and short
 * sleeps. The thread tests give a cZKThread an owner whose ThreadMain plays the service side: it
 * sets the thread to running, calls Run and exits with the code Run returned. The test steers that
 * body through atomics in the owner, so the owner must outlive the body that reads them. The lock
 * tests look at both the result of a wait, 257 for success and 256 for failure, and at
 * GetLastResult, which tells how the wait ended.
 */
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "zkassert_capture.h"
#include "zkcriticalsection.h"
#include "zkstartable.h"
#include "zkthread.h"

namespace {

// The least owner a thread needs: it runs one body the way threaded services do.
class cTestOwner : public tAtomicUnknown<cIZKStartable> {
public:
    // Must be set before Start, because ThreadMain dereferences it as soon as the new thread runs.
    cZKThread* mThread = nullptr;
    std::atomic<int> mRuns{0};
    std::atomic<bool> mBodyReturnsAtOnce{false};
    // Keeps ThreadMain ahead of its state check, so that a test can act while the thread is still
    // in kThreadStarted.
    std::atomic<bool> mHoldBeforeRunning{false};
    std::string mName = "0-Worker";
    // Lets a test that has given up the thread object wait for the body's end before the owner
    // leaves the stack.
    std::atomic<int> mMainsDone{0};

    uint32 Lock() override { return 257; }
    int32 Unlock() override { return 1; }
    bool StartThreads(uint32) override { return true; }
    bool StopThreads() override { return true; }
    void OnThreadInit(cIZKThread*, uint32) override {}
    bool AreThreadsInState(uint32) override { return true; }
    bool ThreadMain() override {
        while (mHoldBeforeRunning.load()) ZKThread::Sleep(1);
        // Only a thread still in kThreadStarted goes on to running. Any other state ends it with
        // code 0 and without Run, so mRuns and mMainsDone do not change.
        if (!mThread->IsState(kThreadStarted)) {
            mThread->Exit(0);  // stopped before it ran
            return true;
        }
        mThread->SetState(kThreadRunning);
        uint32 code = Run(mThread);
        mThread->Exit(code);
        ++mMainsDone;  // the last touch of the owner
        return true;
    }
    uint32 Run(cIZKThread* thread) override {
        ++mRuns;
        // The name is set from inside the running thread, a little after the state changes, which
        // is why the test polls for it.
        thread->SetName(mName.c_str());
        while (!mBodyReturnsAtOnce.load() && thread->IsState(kThreadRunning)) ZKThread::Sleep(1);
        // The tests look for this 7 as the exit code, which shows that the value travelled from
        // Run through Exit.
        return 7;
    }
    uint32 GetInstanceId() override { return 3; }
    bool AddThread(cIZKThread*) override { return true; }
    bool RemoveThread(cIZKThread*) override { return true; }
};

// Looks the name up by thread id through the platform layer, not in the cZKThread object.
std::string KernelName(uint32 tid) {
    char name[64];
    ZKPlatform::GetThreadName(tid, name, sizeof name);
    return name;
}

// Polls for at most 5000 rounds of 1 ms, so a state that never comes does not hang the test. It
// reports nothing, so a caller that needs the state must check it afterwards.
void WaitFor(cZKThread& t, uint32 state) {
    for (int i = 0; i < 5000 && !t.IsState(state); ++i) ZKThread::Sleep(1);
}

}  // namespace

TEST(Thread, StartRunStopAndRestart) {
    cTestOwner owner;
    // This reference is never given back: the owner lives on the stack, and balanced AddRef and
    // Release calls by others must not lead to its deletion.
    owner.AddRef();
    tAutoRefCount<cZKThread> t(new cZKThread(0));
    owner.mThread = t.Get();
    EXPECT_TRUE(t->IsState(kThreadStopped));

    ASSERT_TRUE(t->Start(&owner));
    uint32 firstId = t->GetThreadId();
    EXPECT_NE(firstId, 0u) << "Start returns after the thread recorded its id";
    EXPECT_EQ(t->GetOwnerId(), 3u);
    WaitFor(*t, kThreadRunning);
    ASSERT_TRUE(t->IsState(kThreadRunning));
    EXPECT_TRUE(t->Start(&owner)) << "a second Start while it lives does nothing";
    EXPECT_EQ(t->GetThreadId(), firstId);
    while (KernelName(firstId) != "0-Worker") ZKThread::Sleep(1);

    EXPECT_TRUE(t->Stop());
    EXPECT_TRUE(t->IsState(kThreadStopped));
    // Stop ended the running state that Run's loop tests, so Run returned normally with its 7.
    EXPECT_EQ(t->GetExitCode(), 7u);
    EXPECT_EQ(owner.mRuns.load(), 1);

    // The body reads this plain string without a lock, so it is changed only after Stop has
    // returned and before the next Start.
    owner.mName = "1-Second";
    ASSERT_TRUE(t->Start(&owner));
    EXPECT_NE(t->GetThreadId(), firstId) << "a new thread after Exit";
    WaitFor(*t, kThreadRunning);
    while (KernelName(t->GetThreadId()) != "1-Second") ZKThread::Sleep(1);
    t->Stop();
    EXPECT_EQ(owner.mRuns.load(), 2);
}

TEST(Thread, BodyThatReturnsOnItsOwnExitsStopped) {
    cTestOwner owner;
    owner.AddRef();
    // Run's loop now ends at its first check, so the thread stops without any call to Stop.
    owner.mBodyReturnsAtOnce = true;
    tAutoRefCount<cZKThread> t(new cZKThread(0));
    owner.mThread = t.Get();
    ASSERT_TRUE(t->Start(&owner));
    WaitFor(*t, kThreadStopped);
    EXPECT_TRUE(t->IsState(kThreadStopped));
    EXPECT_EQ(t->GetExitCode(), 7u);
}

TEST(Thread, StopBeforeItRanNeitherMarksNorWaits) {
    cTestOwner owner;
    owner.AddRef();
    owner.mHoldBeforeRunning = true;
    tAutoRefCount<cZKThread> t(new cZKThread(0));
    owner.mThread = t.Get();
    ASSERT_TRUE(t->Start(&owner));
    EXPECT_TRUE(t->IsState(kThreadStarted));
    // Stop reports success without waiting. A wait here could not end, as the body is held until
    // the flag is cleared below.
    EXPECT_TRUE(t->Stop());
    EXPECT_TRUE(t->IsState(kThreadStarted));
    // The early Stop left kThreadStarted in place, so the body passes its check and runs until the
    // second Stop.
    owner.mHoldBeforeRunning = false;
    WaitFor(*t, kThreadRunning);
    t->Stop();
    EXPECT_TRUE(t->IsState(kThreadStopped));
}

TEST(Thread, StateWordAndSelfStop) {
    cZKThread self(cZKThread::kFlagCurrentThread);
    EXPECT_EQ(self.GetThreadId(), ZKThread::GetCurrentThreadId());
    // SetState returns the state it replaced, so this also shows that the object began as stopped.
    EXPECT_EQ(self.SetState(kThreadRunning), static_cast<uint32>(kThreadStopped));
    EXPECT_TRUE(self.Stop()) << "a thread stopping itself changes nothing";
    EXPECT_TRUE(self.IsState(kThreadRunning));
    EXPECT_EQ(self.SetState(kThreadStopped), static_cast<uint32>(kThreadRunning));
}

TEST(Thread, ThreadObjectOutlivesItsLastOutsideHolder) {
    cTestOwner owner;
    owner.AddRef();
    owner.mHoldBeforeRunning = true;
    cZKThread* raw = new cZKThread(0);
    {
        tAutoRefCount<cZKThread> t(raw);
        owner.mThread = raw;
        ASSERT_TRUE(t->Start(&owner));
    }
    // The running thread still holds its reference; the body may use the object.
    owner.mBodyReturnsAtOnce = true;
    // No Stop follows, so mBodyReturnsAtOnce is what ends Run. As it is set before the hold is
    // lifted, the loop ends at its first check.
    owner.mHoldBeforeRunning = false;
    while (owner.mMainsDone.load() == 0) ZKThread::Sleep(1);
}

TEST(Thread, UserObjectIsHeldWithAReference) {
    cZKThread t(0);
    // Starts as a value other than null, so the null seen below must have been written by the
    // failed call.
    cIObject* out = reinterpret_cast<cIObject*>(1);
    EXPECT_FALSE(t.GetUserObject(&out));
    EXPECT_EQ(out, nullptr);
    tAutoRefCount<cZKCriticalSection> cs(new cZKCriticalSection(-1));
    EXPECT_TRUE(t.SetUserObject(cs.Get()));
    // The caller gets a reference of its own, which the Release below gives back.
    EXPECT_TRUE(t.GetUserObject(&out));
    EXPECT_EQ(out, static_cast<cIObject*>(cs.Get()));
    out->Release();
    t.SetUserObject(nullptr);
}

TEST(Locks, LastResultBeforeAnyWaitIs256) {
    cZKCriticalSection cs(-1);
    cZKSemaphore sem(-1);
    cZKMutex mutex(60);
    EXPECT_EQ(cs.GetLastResult(), 256u);
    EXPECT_EQ(sem.GetLastResult(), 256u);
    EXPECT_EQ(mutex.GetLastResult(), 256u);
    cs.Lock();
    EXPECT_EQ(cs.GetLastResult(), 257u);
    cs.Unlock();
}

TEST(Locks, CriticalSectionIsRecursiveAndExcludesOthers) {
    cZKCriticalSection cs(-1);
    EXPECT_EQ(cs.Lock(), 257u);
    // The same thread enters again even with a zero timeout. The section is then held twice and
    // needs two calls to Unlock.
    EXPECT_EQ(cs.Wait(0), 257u);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        cs.Lock();
        entered = true;
        cs.Unlock();
    });
    // Gives the other thread time to reach Lock. A slow start cannot make the check below fail.
    ZKThread::Sleep(30);
    EXPECT_FALSE(entered.load());
    EXPECT_EQ(cs.Unlock(), 1);
    ZKThread::Sleep(10);
    EXPECT_FALSE(entered.load()) << "still held once";
    cs.Unlock();
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(Locks, CriticalSectionRefusesHandles) {
    cZKAssertCapture capture;
    cZKCriticalSection cs(-1);
    EXPECT_EQ(cs.RegisterHandle(3), 0u);
    cs.UnregisterHandle(3);
    // One assertion for each of the two refused calls. Signal and Reset come after this count.
    EXPECT_EQ(capture.Count(), 2u);
    EXPECT_TRUE(cs.Signal());
    EXPECT_EQ(cs.Reset(), 0);
}

TEST(Locks, SemaphoreRefusesIts100001stCount) {
    cZKSemaphore sem(-1);
    // Unlock adds a count with no Lock before it, so these calls fill the empty semaphore up to
    // its limit.
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(sem.Unlock(), 1) << i;
    EXPECT_EQ(sem.Unlock(), 0);
    EXPECT_FALSE(sem.Signal());
    // Taking one count makes room for one more Unlock.
    EXPECT_EQ(sem.Wait(0), 257u);
    EXPECT_EQ(sem.Unlock(), 1);
}

TEST(Locks, SemaphoreTimesOutThenWakesForASignal) {
    cZKSemaphore sem(-1);
    EXPECT_EQ(sem.Wait(20), 256u);
    // The wait itself only returned 256; the last result 0x102 marks the timeout.
    EXPECT_EQ(sem.GetLastResult(), 0x102u);
    std::thread poster([&] {
        ZKThread::Sleep(10);
        sem.Signal();
    });
    EXPECT_EQ(sem.Lock(), 257u);
    poster.join();
}

TEST(Locks, RegisteredDescriptorWakesAWaitWithoutTakingACount) {
    cZKSemaphore sem(-1);
    int fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The result is the descriptor's place, counted from 1. The same number comes back from
    // GetLastResult when it ends a wait.
    EXPECT_EQ(sem.RegisterHandle(fd), 1u);
    std::thread poster([fd] {
        ZKThread::Sleep(10);
        uint64 one = 1;
        // An eventfd takes its value as 8 bytes, and a count above zero makes it readable.
        ASSERT_EQ(write(fd, &one, 8), 8);
    });
    EXPECT_EQ(sem.Wait(5000), 257u);
    EXPECT_EQ(sem.GetLastResult(), 1u) << "woken by the first registered handle";
    poster.join();
    sem.UnregisterHandle(fd);
    // Nothing is registered any more and the wake added no count, so a wait without patience
    // fails.
    EXPECT_EQ(sem.Wait(0), 256u);
    close(fd);
}

TEST(Locks, SemaphoreHandleTable) {
    cZKSemaphore sem(-1);
    testing::internal::CaptureStderr();
    // The numbers 101 to 163 need not be open descriptors, as nothing waits on this semaphore.
    // They fill places 1 to 63, and the next handle gets 0.
    for (uint32 i = 1; i <= 63; ++i) ASSERT_EQ(sem.RegisterHandle(static_cast<ZKHandle>(100 + i)), i);
    EXPECT_EQ(sem.RegisterHandle(999), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cZKSemaphore::RegisterHandle() failed - too many handles"), std::string::npos);

    cZKSemaphore three(-1);
    int fds[3];
    for (int& f : fds) f = eventfd(0, EFD_CLOEXEC);
    for (int f : fds) three.RegisterHandle(f);
    three.UnregisterHandle(fds[1]);
    three.UnregisterHandle(12345);  // not registered: no change
    // The third descriptor moved to place 2.
    uint64 one = 1;
    ASSERT_EQ(write(fds[2], &one, 8), 8);
    EXPECT_EQ(three.Wait(1000), 257u);
    EXPECT_EQ(three.GetLastResult(), 2u);
    for (int f : fds) close(f);
}

TEST(Locks, TimedMutexTimesOutForAnotherThread) {
    cZKMutex mutex(60);
    ASSERT_EQ(mutex.Lock(), 257u);
    std::thread other([&] {
        auto t0 = ZKPlatform::MonotonicNs();
        EXPECT_EQ(mutex.Lock(), 256u);
        // Lock gives up after the 60 ms passed to the constructor; the check asks for 55 ms to
        // leave some tolerance.
        EXPECT_GE(ZKPlatform::MonotonicNs() - t0, 55000000ull);
        EXPECT_EQ(mutex.GetLastResult(), 0x102u);
        EXPECT_EQ(mutex.Unlock(), 0) << "not the owner";
    });
    other.join();
    EXPECT_EQ(mutex.Unlock(), 1);
}

TEST(Locks, SleepWaitsAtLeastTheTime) {
    auto t0 = ZKPlatform::MonotonicNs();
    ZKThread::Sleep(15);
    // 15 ms without tolerance: Sleep may come back late but not early.
    EXPECT_GE(ZKPlatform::MonotonicNs() - t0, 15000000ull);
}
