/*
 * Exercises the thread handling of cZKStartable: starting, stopping, removing and listing threads,
 * and the state each one passes through. The tests mostly use a small worker service whose bodies
 * report into a cRecord, which the test then inspects. A gate in that record can hold new threads
 * in the started state, so that a stop or a removal reaches them before their body runs. Progress
 * made by other threads is awaited by polling with Eventually. The record is declared before the
 * service in each test, because the service's destructor stops threads that may still be using it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "zkcriticalsection.h"
#include "zkstartable.h"
#include "zkthread.h"

namespace {

// Polls a condition that other threads make true; false when it did not come within `ms`.
bool Eventually(const std::function<bool()>& condition, uint32 ms = 10000) {
    // The deadline is kept in 64 bits: the default 10000 ms is 10,000,000,000 ns, more than 32
    // bits can hold.
    const uint64 end = ZKPlatform::MonotonicNs() + uint64(ms) * 1000000ull;
    // The condition is tested before the clock, so one that already holds succeeds without a
    // sleep, and one that comes true during the last sleep still counts.
    while (!condition()) {
        if (ZKPlatform::MonotonicNs() > end) return false;
        ZKThread::Sleep(1);
    }
    return true;
}

// What the test keeps of a service's threads and bodies; it outlives the service.
struct cRecord {
    // Guards the vectors, the set of allowed ids and mAllowAll. The atomics are read without it.
    std::mutex mMutex;
    // These references keep the thread objects alive after the service has dropped them, so tests
    // can still read their state and exit code.
    std::vector<tAutoRefCount<cIZKThread>> mThreads;  // by index, from OnThreadInit
    std::vector<uint32> mRunIndices;
    // Filled by looping bodies only; one that returns at once leaves no entry here.
    std::vector<uint32> mEndedIds;  // thread ids in the order their bodies returned
    std::atomic<int> mRuns{0};
    // Counts bodies that did not find their own thread stored under its index, which would mean
    // that OnThreadInit had not come first.
    std::atomic<int> mRunBeforeInit{0};
    // When gated, a worker waits in ThreadMain until its thread id is let through.
    std::atomic<bool> mGated{false};
    std::set<uint32> mAllowed;
    bool mAllowAll = false;

    // The permission stays in the set, so it may be given before the thread first asks for it.
    void Allow(uint32 threadId) {
        std::lock_guard<std::mutex> lock(mMutex);
        mAllowed.insert(threadId);
    }
    void AllowAll() {
        std::lock_guard<std::mutex> lock(mMutex);
        mAllowAll = true;
    }
    bool IsAllowed(uint32 threadId) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAllowAll || mAllowed.count(threadId) != 0;
    }

    // Returns a copy made under the lock, so the caller can walk the list without holding up the
    // workers.
    std::vector<tAutoRefCount<cIZKThread>> Threads() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThreads;
    }
    std::vector<uint32> Ended() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEndedIds;
    }
};

// A service built the way every threaded service is: a wake-up semaphore and a running flag,
// bodies that wait on the semaphore while their thread runs.
class cWorkerService : public cZKStartable {
public:
    enum eBody { kLoop, kReturnAtOnce };

    cWorkerService(cRecord* record, eBody body = kLoop) : mRecord(record), mBody(body) {}
    // The stop has to happen here, while mWake and the overridden Run and ThreadMain still exist.
    // By the time the base destructor runs, a thread still in its body would be using destroyed
    // members.
    ~cWorkerService() override { StopThreads(); }

    void OnThreadInit(cIZKThread* thread, uint32 index) override {
        thread->SetIndex(index);
        std::lock_guard<std::mutex> lock(mRecord->mMutex);
        // Grows the list on demand, so the threads need not be announced in index order; slots not
        // yet filled stay null.
        if (mRecord->mThreads.size() <= index) mRecord->mThreads.resize(index + 1);
        mRecord->mThreads[index] = thread;
    }

    bool ThreadMain() override {
        // The flag is looked at once, as the thread enters, so a test has to set mGated before it
        // calls StartThreads.
        if (mRecord->mGated.load()) {
            // Holds the new thread before it looks itself up, still "started".
            while (!mRecord->IsAllowed(ZKThread::GetCurrentThreadId())) ZKThread::Sleep(1);
        }
        // The base version does the lookup, the change to running and the call of Run. A thread
        // marked as stopping while it was held at the gate therefore never reaches Run.
        return cZKStartable::ThreadMain();
    }

    uint32 Run(cIZKThread* thread) override {
        const uint32 index = thread->GetIndex();
        {
            // The lock covers only this block. Held through the loop below, it would keep the
            // other bodies from recording their index and the test from reading the record.
            std::lock_guard<std::mutex> lock(mRecord->mMutex);
            if (index >= mRecord->mThreads.size() || mRecord->mThreads[index].Get() != thread)
                ++mRecord->mRunBeforeInit;
            mRecord->mRunIndices.push_back(index);
        }
        // Raised after the index is stored, so a test that sees mRuns reach the thread count also
        // finds mRunIndices complete.
        ++mRecord->mRuns;
        // Gives each thread its own non-zero code, such as 42 for index 2, which cannot be
        // mistaken for the 0 of a looping body.
        if (mBody == kReturnAtOnce) return 40 + index;
        while (thread->IsState(kThreadRunning)) mWake.Wait(5);
        std::lock_guard<std::mutex> lock(mRecord->mMutex);
        mRecord->mEndedIds.push_back(thread->GetThreadId());
        return 0;
    }

private:
    cRecord* mRecord;
    eBody mBody;
    // Nothing signals this semaphore, so a looping body notices a change of state when its timed
    // wait runs out.
    cZKSemaphore mWake{-1};
};

// The returned holder has the only reference. When it goes out of scope the service is destroyed,
// which stops its threads.
tAutoRefCount<cWorkerService> MakeService(cRecord* record, cWorkerService::eBody body = cWorkerService::kLoop) {
    return tAutoRefCount<cWorkerService>(new ZK_NEW(kMemSystem, "cWorkerService") cWorkerService(record, body));
}

// The cast is unchecked, so the thread passed in must really be a cZKThread.
uint32 ExitCode(cIZKThread* thread) { return static_cast<cZKThread*>(thread)->GetExitCode(); }

// The threads in ascending id order: the order in which a stop takes them.
std::vector<tAutoRefCount<cIZKThread>> ByThreadId(std::vector<tAutoRefCount<cIZKThread>> threads) {
    // Sorts its own copy; the record's list stays ordered by index.
    std::sort(threads.begin(), threads.end(),
              [](const tAutoRefCount<cIZKThread>& a, const tAutoRefCount<cIZKThread>& b) {
                  return a->GetThreadId() < b->GetThreadId();
              });
    return threads;
}

// Lets the gated threads go one at a time, each only once the stop has marked it; the ones
// after it must still wait unmarked, since a stop takes one thread after the other.
void ReleaseEachOnceMarked(cRecord& record, const std::vector<tAutoRefCount<cIZKThread>>& threads) {
    // With three threads, the first is awaited as stopping while the other two must still be
    // started; then it is let go and the second is awaited. The helper returns void because
    // ASSERT_TRUE can only be used in such functions.
    for (size_t i = 0; i < threads.size(); ++i) {
        ASSERT_TRUE(Eventually([&] { return threads[i]->IsState(kThreadStopping); })) << i;
        // Has to be checked before Allow: once the current thread can end, the stop is free to
        // mark the next one.
        for (size_t j = i + 1; j < threads.size(); ++j) EXPECT_TRUE(threads[j]->IsState(kThreadStarted)) << j;
        record.Allow(threads[i]->GetThreadId());
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Starting and running

class StartableCounts : public ::testing::TestWithParam<uint32> {};

TEST_P(StartableCounts, EveryThreadRunsItsIndexAfterOnThreadInitAndStops) {
    const uint32 count = GetParam();
    cRecord record;
    auto service = MakeService(&record);
    ASSERT_TRUE(service->StartThreads(count));
    EXPECT_EQ(service->GetThreadCount(), count);
    ASSERT_TRUE(Eventually([&] { return record.mRuns.load() == int(count); }));
    // Without threads the running state is never reported, so for a count of 0 the expected answer
    // is false and the wait ends at once.
    ASSERT_TRUE(Eventually([&] { return service->AreThreadsInState(kThreadRunning) == (count > 0); }));
    EXPECT_EQ(record.mRunBeforeInit.load(), 0) << "OnThreadInit runs before the body";

    std::vector<uint32> indices;
    {
        std::lock_guard<std::mutex> lock(record.mMutex);
        indices = record.mRunIndices;
    }
    // The bodies may begin in any order, so the indices are sorted first. For a count of 3 they
    // must then be exactly 0, 1, 2, with none missing or repeated.
    std::sort(indices.begin(), indices.end());
    std::vector<uint32> expected;
    for (uint32 i = 0; i < count; ++i) expected.push_back(i);
    EXPECT_EQ(indices, expected);

    // A set merges equal ids, so its size matches the count only if no two threads share one.
    std::set<uint32> ids;
    service->ForEachThread([&](cIZKThread* t) {
        ids.insert(t->GetThreadId());
        EXPECT_EQ(t->GetOwnerId(), service->GetInstanceId());
        EXPECT_NE(t->GetThreadId(), ZKThread::GetCurrentThreadId());
    });
    EXPECT_EQ(ids.size(), count) << "one system thread each";

    EXPECT_TRUE(service->StopThreads());
    EXPECT_EQ(service->GetThreadCount(), 0u);
    EXPECT_TRUE(service->AreThreadsInState(kThreadStopped));
    // The service has let go of its threads by now; the record's references make these checks
    // possible.
    for (auto& t : record.Threads()) {
        EXPECT_TRUE(t->IsState(kThreadStopped));
        EXPECT_EQ(ExitCode(t), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, StartableCounts, ::testing::Values(0u, 1u, 3u, 8u));

TEST(Startable, StopsItsThreadsInAscendingThreadIdOrderOneAfterTheOther) {
    cRecord record;
    auto service = MakeService(&record);
    ASSERT_TRUE(service->StartThreads(6));
    // Every body must have begun before the stop. A thread stopped earlier would skip its body and
    // be missing from Ended().
    ASSERT_TRUE(Eventually([&] { return service->AreThreadsInState(kThreadRunning); }));
    std::vector<uint32> ids;
    for (auto& t : record.Threads()) ids.push_back(t->GetThreadId());
    std::sort(ids.begin(), ids.end());

    EXPECT_TRUE(service->StopThreads());
    // Only the thread being stopped leaves its loop, so the bodies end in the order of the stops.
    EXPECT_EQ(record.Ended(), ids);
    EXPECT_TRUE(service->StopThreads()) << "a second stop finds nothing";
}

TEST(Startable, BodiesThatReturnByThemselvesStayListedStoppedWithTheirExitCodes) {
    cRecord record;
    auto service = MakeService(&record, cWorkerService::kReturnAtOnce);
    ASSERT_TRUE(service->StartThreads(3));
    ASSERT_TRUE(Eventually([&] { return service->AreThreadsInState(kThreadStopped); }));
    // A service without threads also reports the stopped state, so the count is needed to show
    // that the three ended threads are still listed.
    EXPECT_EQ(service->GetThreadCount(), 3u);
    auto threads = record.Threads();
    ASSERT_EQ(threads.size(), 3u);
    // Codes 40, 41 and 42 show that each thread kept the value its own body returned.
    for (uint32 i = 0; i < 3; ++i) EXPECT_EQ(ExitCode(threads[i]), 40 + i);
    EXPECT_FALSE(service->AreThreadsInState(kThreadRunning));

    const uint64 before = ZKPlatform::MonotonicNs();
    EXPECT_TRUE(service->StopThreads());
    // The bound is five seconds in nanoseconds.
    EXPECT_LT(ZKPlatform::MonotonicNs() - before, 5000000000ull) << "nothing left to wait for";
    EXPECT_EQ(service->GetThreadCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// States

TEST(Startable, AreThreadsInStateWithoutThreads) {
    struct cCase {
        uint32 state;
        bool expected;
    };
    // With no threads listed, stopped is the one state that holds; the others need at least one
    // thread.
    const cCase cases[] = {
        {kThreadStopped, true},
        {kThreadStarted, false},
        {kThreadRunning, false},
        {kThreadStopping, false},
    };
    cRecord record;
    auto service = MakeService(&record);
    for (const cCase& c : cases) EXPECT_EQ(service->AreThreadsInState(c.state), c.expected) << c.state;
    // Starting zero threads counts as success and leaves nothing behind to stop.
    EXPECT_TRUE(service->StartThreads(0));
    EXPECT_EQ(service->GetThreadCount(), 0u);
    EXPECT_TRUE(service->StopThreads());
}

TEST(Startable, AreThreadsInStateRunningOnlyOnceEveryThreadEnteredItsBody) {
    cRecord record;
    // Set before StartThreads, because a thread that entered ThreadMain earlier would pass the
    // gate.
    record.mGated = true;
    auto service = MakeService(&record);
    ASSERT_TRUE(service->StartThreads(3));
    EXPECT_TRUE(service->AreThreadsInState(kThreadStarted));
    EXPECT_FALSE(service->AreThreadsInState(kThreadRunning));

    auto threads = record.Threads();
    ASSERT_EQ(threads.size(), 3u);
    // Threads 0 and 2 go ahead while 1 stays held, so the service has two threads past their start
    // and one still waiting, and neither state fits them all.
    record.Allow(threads[0]->GetThreadId());
    record.Allow(threads[2]->GetThreadId());
    ASSERT_TRUE(Eventually([&] { return record.mRuns.load() == 2; }));
    EXPECT_FALSE(service->AreThreadsInState(kThreadRunning)) << "one thread has not begun";
    EXPECT_FALSE(service->AreThreadsInState(kThreadStarted)) << "mixed states";

    record.Allow(threads[1]->GetThreadId());
    ASSERT_TRUE(Eventually([&] { return service->AreThreadsInState(kThreadRunning); }));
    // "running" is set just before the body starts, so the third run may follow a moment later.
    EXPECT_TRUE(Eventually([&] { return record.mRuns.load() == 3; }));
    EXPECT_TRUE(service->StopThreads());
}

// ---------------------------------------------------------------------------------------------
// Stopping a thread before it ran

TEST(Startable, StopBeforeTheThreadsRanMarksThemWaitsAndNoBodyRuns) {
    cRecord record;
    record.mGated = true;
    auto service = MakeService(&record);
    ASSERT_TRUE(service->StartThreads(2));
    // The stop goes by thread id, not by index, so the threads have to be released in that order.
    // Releasing in any other order would wait for a mark that cannot come yet.
    auto threads = ByThreadId(record.Threads());
    ASSERT_EQ(threads.size(), 2u);
    for (auto& t : threads) EXPECT_TRUE(t->IsState(kThreadStarted));

    std::atomic<bool> stopped{false};
    // StopThreads blocks until the held threads have ended, so it runs on a thread of its own
    // while this one opens the gate step by step.
    std::thread stopper([&] {
        service->StopThreads();
        stopped = true;
    });
    // Each is marked while its thread still waits before its lookup; once it goes on, it ends
    // without running the body, and only then is the next one taken.
    ReleaseEachOnceMarked(record, threads);
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(record.mRuns.load(), 0);
    for (auto& t : threads) {
        EXPECT_TRUE(t->IsState(kThreadStopped));
        // A thread that never ran its body ends with exit code 0, the same as a body that left its
        // loop normally.
        EXPECT_EQ(ExitCode(t), 0u);
    }
    EXPECT_EQ(service->GetThreadCount(), 0u);
}

TEST(Startable, AServiceDestroyedBeforeItsThreadsRanWaitsForThem) {
    cRecord record;
    record.mGated = true;
    cWorkerService* service = new ZK_NEW(kMemSystem, "cWorkerService") cWorkerService(&record);
    // A new object starts without references, so this makes the count 1 and the Release below
    // destroys the service.
    service->AddRef();
    ASSERT_TRUE(service->StartThreads(3));
    auto threads = ByThreadId(record.Threads());
    ASSERT_EQ(threads.size(), 3u);

    // Release runs the destructor, whose stop blocks on the held threads, so it needs its own
    // thread too. From here on the test uses only the record and its thread references, not the
    // service pointer.
    std::thread releaser([&] { service->Release(); });
    ReleaseEachOnceMarked(record, threads);
    releaser.join();
    // The destructor returned only after every thread had ended, and none ran its body.
    for (auto& t : threads) EXPECT_TRUE(t->IsState(kThreadStopped));
    EXPECT_EQ(record.mRuns.load(), 0);
}

TEST(Startable, AThreadRemovedBeforeItRanEndsWithoutItsBody) {
    cRecord record;
    record.mGated = true;
    auto service = MakeService(&record);
    ASSERT_TRUE(service->StartThreads(1));
    auto threads = record.Threads();
    ASSERT_EQ(threads.size(), 1u);

    // Removal takes the thread off the list at once and does not wait for it, since it is still
    // held at the gate.
    EXPECT_TRUE(service->RemoveThread(threads[0]));
    EXPECT_EQ(service->GetThreadCount(), 0u);
    EXPECT_TRUE(threads[0]->IsState(kThreadStopping)) << "marked: nothing would ever find it again";
    // Once let through, the thread must find that it is no longer wanted and end without its body,
    // so mRuns stays 0.
    record.AllowAll();
    ASSERT_TRUE(Eventually([&] { return threads[0]->IsState(kThreadStopped); }));
    EXPECT_EQ(record.mRuns.load(), 0);
    EXPECT_TRUE(service->StopThreads());
}

TEST(Startable, StopWaitsForAThreadRemovedBeforeItRan) {
    cRecord record;
    record.mGated = true;
    auto service = MakeService(&record);
    ASSERT_TRUE(service->StartThreads(1));
    auto threads = record.Threads();
    ASSERT_EQ(threads.size(), 1u);
    // The service now lists no thread, yet the stop still has to wait for this one, which has not
    // ended.
    EXPECT_TRUE(service->RemoveThread(threads[0]));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        service->StopThreads();
        stopped = true;
    });
    // Must come before the join: the stop waits for the held thread, and the join waits for the
    // stop. It does not matter whether the stop has begun by then.
    record.AllowAll();
    stopper.join();
    // Checked directly instead of polled, since the point is that the thread has ended by the time
    // the stop returns.
    EXPECT_TRUE(threads[0]->IsState(kThreadStopped)) << "the stop returned after the thread ended";
    EXPECT_EQ(record.mRuns.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// The thread map

TEST(Startable, AddThreadAndRemoveThread) {
    cRecord record;
    auto service = MakeService(&record);
    // Objects that describe the calling thread: listed under its id, never started.
    tAutoRefCount<cZKThread> first(new ZK_NEW(kMemSystem, "cZKThread") cZKThread(cZKThread::kFlagCurrentThread));
    // Describes the same calling thread as the first object, so both have the same id and compete
    // for one entry in the map.
    tAutoRefCount<cZKThread> twin(new ZK_NEW(kMemSystem, "cZKThread") cZKThread(cZKThread::kFlagCurrentThread));
    tAutoRefCount<cZKThread> other(new ZK_NEW(kMemSystem, "cZKThread") cZKThread(0));

    // One operation with the result, thread count and reference counts expected after it. A count
    // of 1 is the test's own reference, 2 adds the one held by the map.
    struct cStep {
        const char* what;
        std::function<bool()> op;
        bool result;
        size_t count;
        int32 firstRefs;
        int32 twinRefs;
    };
    // Each step starts from the state the one before left, so their order matters. Entries are
    // found by thread id, not by object: removing the twin drops the first object, whose count
    // falls from 2 to 1. Once the twin is set to started it takes over the entry, giving 1 and 2,
    // and the first object cannot win it back although it is started as well. Removal returns true
    // even when there was nothing to remove.
    const cStep steps[] = {
        {"null is not entered", [&] { return service->AddThread(nullptr); }, false, 0, 1, 1},
        {"entered with a reference", [&] { return service->AddThread(first); }, true, 1, 2, 1},
        {"same id: the held one stays", [&] { return service->AddThread(twin); }, true, 1, 2, 1},
        {"not held: nothing changes", [&] { return service->RemoveThread(other); }, true, 1, 2, 1},
        {"null: nothing changes", [&] { return service->RemoveThread(nullptr); }, true, 1, 2, 1},
        {"the entry under that id goes", [&] { return service->RemoveThread(twin); }, true, 0, 1, 1},
        {"again: nothing left", [&] { return service->RemoveThread(first); }, true, 0, 1, 1},
        {"entered again", [&] { return service->AddThread(first); }, true, 1, 2, 1},
        // A live thread that got the id of one that ended takes its place.
        {"ended one replaced", [&] { twin->SetState(kThreadStarted); return service->AddThread(twin); }, true, 1, 1, 2},
        {"live one stays", [&] { first->SetState(kThreadStarted); return service->AddThread(first); }, true, 1, 1, 2},
    };
    for (const cStep& s : steps) {
        EXPECT_EQ(s.op(), s.result) << s.what;
        EXPECT_EQ(service->GetThreadCount(), s.count) << s.what;
        EXPECT_EQ(first->GetRefCount(), s.firstRefs) << s.what;
        EXPECT_EQ(twin->GetRefCount(), s.twinRefs) << s.what;
    }
    service->ForEachThread([&](cIZKThread* t) { EXPECT_EQ(t, twin.Get()); });
    // A listed object without a system thread is dropped at once by the stop.
    EXPECT_TRUE(service->StopThreads());
    // The stop gave back the map's reference, which leaves only the test's own.
    EXPECT_EQ(twin->GetRefCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// Identity

TEST(Startable, InstanceIdsAreConsecutive) {
    // The three services are made back to back, because the checks leave no room for an id handed
    // out in between.
    cRecord record;
    auto a = MakeService(&record);
    auto b = MakeService(&record);
    auto c = MakeService(&record);
    EXPECT_EQ(b->GetInstanceId(), a->GetInstanceId() + 1);
    EXPECT_EQ(c->GetInstanceId(), b->GetInstanceId() + 1);
}

TEST(Startable, AnswersObjectAndStartableInterfaces) {
    cRecord record;
    auto service = MakeService(&record);
    struct cCase {
        uint32 iid;
        bool answers;
    };
    const cCase cases[] = {{kIID_cIObject, true}, {kIID_cIZKStartable, true}, {kIID_cIZKThread, false},
                           {kIID_cZKEventTimer, false}};
    for (const cCase& c : cases) {
        // Begins as a non-null value, so a refused id has to clear it for the check below to pass.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(service->QueryInterface(c.iid, &out), c.answers) << c.iid;
        if (c.answers) {
            EXPECT_EQ(out, static_cast<cIZKStartable*>(service.Get()));
            // A successful query adds a reference for the caller. The Release that follows gives
            // it back, so the next case starts at 1 again.
            EXPECT_EQ(service->GetRefCount(), 2);
            static_cast<cIObject*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(service->GetRefCount(), 1);
}

TEST(Startable, ABodyMayStopItsOwnService) {
    // The stop skips waiting for the calling thread itself and stops the others.
    class cSelfStopper : public cZKStartable {
    public:
        explicit cSelfStopper(tAutoRefCount<cIZKThread>* first) : mFirst(first) {}
        std::atomic<int> mStopped{0};
        std::atomic<int> mOthersEnded{0};
        // Points to a holder in the test, which keeps thread 0 readable after the service has
        // dropped it.
        tAutoRefCount<cIZKThread>* mFirst;
        ~cSelfStopper() override { StopThreads(); }
        uint32 Run(cIZKThread* thread) override {
            if (thread->GetIndex() == 0) {
                // Waits until all three threads are listed and running. Stopping earlier could
                // catch a thread before its body, and mOthersEnded would then stay below 2.
                Eventually([&] { return GetThreadCount() == 3 && AreThreadsInState(kThreadRunning); });
                StopThreads();
                // Raised only after the stop has returned, so once the test sees it, both other
                // bodies have ended and their count can be read without polling.
                ++mStopped;
                return 5;
            }
            while (thread->IsState(kThreadRunning)) ZKThread::Sleep(1);
            ++mOthersEnded;
            return 0;
        }
        void OnThreadInit(cIZKThread* thread, uint32 index) override {
            thread->SetIndex(index);
            if (index == 0) *mFirst = thread;
        }
    };
    tAutoRefCount<cIZKThread> first;
    // std::addressof yields the address of the holder itself, whatever its operator& may do.
    tAutoRefCount<cSelfStopper> service(new ZK_NEW(kMemSystem, "cSelfStopper") cSelfStopper(std::addressof(first)));
    ASSERT_TRUE(service->StartThreads(3));
    ASSERT_TRUE(Eventually([&] { return service->mStopped.load() == 1; }));
    EXPECT_EQ(service->mOthersEnded.load(), 2);
    // The calling thread has left the list too, although it was still inside its body during the
    // stop.
    EXPECT_EQ(service->GetThreadCount(), 0u);
    // Nobody waited for the stopping thread itself; it is done once its state says so.
    ASSERT_TRUE(Eventually([&] { return first->IsState(kThreadStopped); }));
    // The body went on after its own stop and its return value was kept.
    EXPECT_EQ(ExitCode(first), 5u);
}
