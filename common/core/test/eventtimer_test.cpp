// The event timer: due events go to the event handler in time order from the timer's own thread.
// The clock is a fake one; the tests move it and wake the thread instead of waiting for time.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tcallback.h"
#include "zkassert_capture.h"
#include "zkcom_api.h"
#include "zkevent.h"
#include "zkeventhandler.h"
#include "zkeventtimer.h"
#include "zkframework.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zktest_support.h"
#include "zkthread.h"
#include "zktime_fake.h"

namespace {

constexpr uint32 kTimedId = 7301;

// Polls once a millisecond until the condition holds or `ms` has run out. The condition is tested
// before the deadline, so it runs at least once even with `ms` 0. The widening to uint64 matters:
// the default 10000 ms is 10000000000 ns, more than 32 bits hold.
bool Eventually(const std::function<bool()>& condition, uint32 ms = 10000) {
    const uint64 end = ZKPlatform::MonotonicNs() + uint64(ms) * 1000000ull;
    while (!condition()) {
        if (ZKPlatform::MonotonicNs() > end) return false;
        ZKThread::Sleep(1);
    }
    return true;
}

// An event known by its tag that reports its own destruction. The counter is not owned and must
// outlive the event; it is atomic because the last reference may be dropped on the timer's thread
// while the test reads the count. A null counter means nobody counts.
class cTimedEvent : public cZKEvent {
public:
    static constexpr uint32 kIID = kTimedId;
    cTimedEvent(std::string tag, std::atomic<int>* destroyed) : cZKEvent(kIID), mTag(std::move(tag)), mDestroyed(destroyed) {}
    ~cTimedEvent() override {
        if (mDestroyed) ++*mDestroyed;
    }
    const char* GetName() override { return "cTimedEvent"; }
    std::string mTag;
    std::atomic<int>* mDestroyed;
};

// Stands in for the event handler: records what is posted to it, from which thread.
class cRecordingHandler : public tAtomicUnknownTwo<tZKTestService<cIZKEventHandler>, cIZKService> {
public:
    struct cPost {
        std::string mTag;
        uint64 mData;
        uint32 mThreadId;
    };

    uint32 GetPriority() override { return 5; }
    uint32 GetTickPriority() override { return 2; }
    const char* GetName() override { return "cRecordingHandler"; }
    // From here to RemoveHandlersByOwner the calls are inert and return fixed values; the
    // recording happens in PostEvent.
    bool PostTimedEvent(cIZKEvent*) override { return false; }
    void SetThrottleTime(int32) override {}
    void AddHandler(uint32, cIZKEvent::ePriority, CallbackBase*) override {}
    void RemoveHandler(uint32, CallbackBase*) override {}
    bool SendEvent(cIZKEvent*) override { return false; }
    size_t RemoveHandlersByOwner(cIObject*) override { return 0; }

    bool PostEvent(cIZKEvent* event) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // The cast is unchecked, so whatever is queued against this handler must be a cTimedEvent.
        // Tag and data are copied and no reference is taken, which lets the event die as soon as
        // the timer lets go of it.
        mPosts.push_back({static_cast<cTimedEvent*>(event)->mTag, event->GetData(), ZKThread::GetCurrentThreadId()});
        // The post is recorded before the answer is given, so refused events show up in Posts()
        // too.
        return mAccept.load();
    }

    // Returns a copy made under the lock, so a test can walk the list while the timer's thread
    // goes on posting.
    std::vector<cPost> Posts() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPosts;
    }
    std::vector<std::string> Tags() {
        std::vector<std::string> tags;
        for (const cPost& p : Posts()) tags.push_back(p.mTag);
        return tags;
    }

    std::atomic<bool> mAccept{true};

private:
    std::mutex mMutex;
    std::vector<cPost> mPosts;
};

// Captures the log lines while it lives.
class cTimerLogCapture {
public:
    cTimerLogCapture() { ZKSetLogSink(&cTimerLogCapture::Sink, this); }
    // The sink holds a bare pointer to this object, so it is taken out before the lines and the
    // mutex go away.
    ~cTimerLogCapture() { ZKSetLogSink(nullptr, nullptr); }
    bool Saw(uint32 level, uint32 channel, const std::string& text) {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& l : mLines)
            if (l.level == level && l.channel == channel && l.text == text) return true;
        return false;
    }

private:
    struct cLine {
        uint32 level;
        uint32 channel;
        std::string text;
    };
    static void Sink(uint32 level, uint32 channel, const char* format, va_list args, void* context) ZK_PRINTF(3, 0);
    std::mutex mMutex;
    std::vector<cLine> mLines;
};

void cTimerLogCapture::Sink(uint32 level, uint32 channel, const char* format, va_list args, void* context) {
    char text[512];
    // A message longer than 511 characters is cut to fit the buffer, and Saw() compares whole
    // texts, so an expected text must be shorter than that. Formatting needs no lock because the
    // buffer is local to the call.
    std::vsnprintf(text, sizeof text, format, args);
    cTimerLogCapture* self = static_cast<cTimerLogCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mMutex);
    self->mLines.push_back({level, channel, text});
}

// A framework of the test's own on a fake clock; the event handler is a recording one unless a
// test adds the real one.
class EventTimerTest : public ::testing::Test {
protected:
    // The handler is created but not yet added as a service, so each test decides whether the
    // timer finds one. Moving the clock to 1000 also leaves room for events in the past: one due 5
    // ms ago gets time 995 instead of wrapping below zero.
    void SetUp() override {
        mFramework = new ZK_NEW(kMemSystem, "cFramework") cFramework();
        // Framework time starts at 0; events created from here on are a second in.
        mClock.AdvanceMs(1000);
        mHandler = new ZK_NEW(kMemMisc, "cRecordingHandler") cRecordingHandler();
        mTimer = new ZK_NEW(kMemSystem, "cZKEventTimer") cZKEventTimer();
        mTimer->SetFramework(mFramework);
    }
    void TearDown() override {
        // Stopping the thread comes first, while the framework, the handler and the destroy
        // counter it may touch still exist. Tests that destroy the timer themselves leave a null
        // pointer here.
        if (mTimer != nullptr) mTimer->Shutdown();
        mTimer = nullptr;
        mFramework = nullptr;
        mHandler = nullptr;
        // The real handler's own timer may have made the process's framework; drop it again.
        ZKTestDropSingleton();
    }

    // Must be called before the timer's Init, which fails when the framework has no event handler.
    void AddRecordingHandler() { ASSERT_TRUE(mFramework->AddService(kSID_EventHandler, mHandler, true)); }

    uint64 Now() { return mFramework->GetClockElapsed(kTimeMilliseconds); }

    // Queues an event due `aheadMs` from now (negative: already past); the timer keeps the only
    // reference.
    void Add(const std::string& tag, int64 aheadMs) {
        // This local reference ends with the function, which leaves the timer as the only owner.
        tAutoRefCount<cTimedEvent> e(new ZK_NEW_TOP(kMemEvents, "cTimedEvent") cTimedEvent(tag, &mDestroyed));
        // The sum is done signed so that a negative `aheadMs` works: at time 1000, -5 gives 995.
        e->SetData(static_cast<uint64>(static_cast<int64>(Now()) + aheadMs));
        ASSERT_TRUE(mTimer->AddEvent(e));
    }

    // Moves the clock, wakes the thread and waits until it posted `posted` events in all and
    // settled on `wait` ms for its next sleep.
    bool AdvanceAndSettle(uint64 ms, size_t posted, int32 wait) {
        // The clock has to move before the wake. The other way round, the thread could look at the
        // queue with the old time and go back to sleep.
        mClock.AdvanceMs(ms);
        mTimer->Wake();
        // The post count alone is not enough. A step that expects no posts, like the first one of
        // "reverse", is satisfied before the thread has done anything; the wait of 100 shows that
        // it has seen the queue. The count must match exactly, so one post too many fails as well.
        return Eventually([&] { return mHandler->Posts().size() == posted && mTimer->GetWaitTime() == wait; });
    }

    // Gives 0 when the timer has no thread. With several it would give the last one visited, so it
    // relies on the timer running a single thread.
    uint32 TimerThreadId() {
        uint32 id = 0;
        mTimer->ForEachThread([&](cIZKThread* t) { id = t->GetThreadId(); });
        return id;
    }

    cZKFakeClock mClock;  // before the framework, which reads its start from it
    tAutoRefCount<cFramework> mFramework;
    tAutoRefCount<cRecordingHandler> mHandler;
    tAutoRefCount<cZKEventTimer> mTimer;
    std::atomic<int> mDestroyed{0};
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Posting in time order

struct cTimerStep {
    uint64 advanceMs;                 // clock move before the wake
    std::vector<std::string> posted;  // every tag posted so far, in order
    int32 wait;                       // the thread's next sleep afterwards
};
// The steps run one after another on the same timer, so their clock moves add up. The last step
// has to post every event, because the test ends by expecting an empty queue and all events
// destroyed.
struct cTimerCase {
    const char* name;
    std::vector<std::pair<std::string, int64>> events;  // tag, due in ms from now
    std::vector<cTimerStep> steps;
};

class EventTimerOrder : public EventTimerTest, public ::testing::WithParamInterface<cTimerCase> {};

TEST_P(EventTimerOrder, PostsDueEventsInTimeOrderAndWaitsForTheNext) {
    const cTimerCase& c = GetParam();
    AddRecordingHandler();
    ASSERT_TRUE(mTimer->Init());
    // The thread is already running here while the clock stands still. In "all due at once" the
    // event "0" may therefore be posted right away and the others only after the move by 30; the
    // order comes out as 0, 10, 20, 30 either way.
    for (const auto& e : c.events) Add(e.first, e.second);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const cTimerStep& s = c.steps[i];
        EXPECT_TRUE(AdvanceAndSettle(s.advanceMs, s.posted.size(), s.wait))
            << "step " << i << ": posted " << mHandler->Posts().size() << ", wait " << mTimer->GetWaitTime();
        EXPECT_EQ(mHandler->Tags(), s.posted) << "step " << i;
    }
    EXPECT_EQ(mTimer->GetQueueLength(), 0u);
    // Asked while the timer still runs, since a stopped timer has no thread left to ask.
    const uint32 timerThread = TimerThreadId();
    for (const auto& p : mHandler->Posts()) EXPECT_EQ(p.mThreadId, timerThread) << "posted from the timer's thread";
    // Polled because a post is recorded while the timer still holds its reference, so the
    // destruction can come a moment later.
    EXPECT_TRUE(Eventually([&] { return mDestroyed.load() == int(c.events.size()); })) << "released once posted";
}

// The wait of an empty queue.
constexpr int32 kIdle = cZKEventTimer::kIdleWaitMs;

// In "partial advance" the moves 40, 59 and 1 add up to the due time of 100, so the waits are 60,
// then 1, then idle. This shows that a wake before the due time posts nothing and that the rest of
// the wait is worked out anew.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventTimerOrder,
    ::testing::Values(
        cTimerCase{"past", {{"late", -5}}, {{0, {"late"}, kIdle}}},
        cTimerCase{"now", {{"now", 0}}, {{0, {"now"}, kIdle}}},
        // After the first post the next one is looked at at once and waited for exactly.
        cTimerCase{"reverse", {{"300", 300}, {"100", 100}}, {{0, {}, 100}, {100, {"100"}, 200}, {200, {"100", "300"}, kIdle}}},
        cTimerCase{"partial advance", {{"a", 100}}, {{40, {}, 60}, {59, {}, 1}, {1, {"a"}, kIdle}}},
        cTimerCase{"equal times keep the order of adding", {{"x", 50}, {"y", 50}, {"z", 50}},
                   {{50, {"x", "y", "z"}, kIdle}}},
        cTimerCase{"all due at once", {{"30", 30}, {"10", 10}, {"20", 20}, {"0", 0}},
                   {{30, {"0", "10", "20", "30"}, kIdle}}}),
    [](const ::testing::TestParamInfo<cTimerCase>& info) {
        // gtest accepts only letters, digits and underscores in these names, so "partial advance"
        // becomes "partial_advance". Two case names must not become equal this way.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(EventTimerTest, AnEmptyQueueSleepsTheIdleTime) {
    AddRecordingHandler();
    ASSERT_TRUE(mTimer->Init());
    // A higher pass count proves that the thread has been through the queue since this point;
    // without it the wait read below could be left over from before.
    const uint64 passes = mTimer->GetPassCount();
    mTimer->Wake();
    ASSERT_TRUE(Eventually([&] { return mTimer->GetPassCount() > passes; }));
    EXPECT_EQ(mTimer->GetWaitTime(), cZKEventTimer::kIdleWaitMs);
    EXPECT_TRUE(mHandler->Posts().empty());
}

TEST_F(EventTimerTest, ATimeBeyondTheWaitRangeWaitsTheLongestCount) {
    AddRecordingHandler();
    ASSERT_TRUE(mTimer->Init());
    // 1 << 40 ms is 1099511627776, far above the int32 limit of 2147483647. The wait has to be
    // capped there; keeping just the low 32 bits would give 0 and a thread that never sleeps.
    Add("far", int64(1) << 40);
    ASSERT_TRUE(Eventually([&] { return mTimer->GetWaitTime() == std::numeric_limits<int32>::max(); }));
    EXPECT_TRUE(mHandler->Posts().empty());
    // The long sleep does not hold up the stop.
    const uint64 before = ZKPlatform::MonotonicNs();
    EXPECT_TRUE(mTimer->Shutdown());
    EXPECT_LT(ZKPlatform::MonotonicNs() - before, 4000000000ull);
}

TEST_F(EventTimerTest, RefusedEventsLeaveTheQueueAllTheSame) {
    AddRecordingHandler();
    // Set before the thread starts, so no post can be accepted by accident. Two posts and an empty
    // queue then show that a refused event is neither kept nor tried again.
    mHandler->mAccept = false;
    ASSERT_TRUE(mTimer->Init());
    Add("a", 10);
    Add("b", 20);
    EXPECT_TRUE(AdvanceAndSettle(20, 2, cZKEventTimer::kIdleWaitMs));
    EXPECT_EQ(mTimer->GetQueueLength(), 0u);
    EXPECT_TRUE(Eventually([&] { return mDestroyed.load() == 2; }));
}

// ---------------------------------------------------------------------------------------------
// Start and stop

TEST_F(EventTimerTest, ShutdownStopsWithinItsTimeOutAndDropsQueuedEventsUnposted) {
    AddRecordingHandler();
    // The starting count is taken after the framework has the handler, so the checks below see
    // just the timer's own reference come and go.
    const int32 handlerRefs = mHandler->GetRefCount();
    ASSERT_TRUE(mTimer->Init());
    EXPECT_TRUE(mTimer->IsRunning());
    EXPECT_EQ(mHandler->GetRefCount(), handlerRefs + 1) << "the timer holds the handler while it runs";
    ASSERT_TRUE(Eventually([&] { return mTimer->AreThreadsInState(kThreadRunning); }));
    Add("a", 100);
    Add("b", 200);
    Add("c", 300);
    // A wait of 100 means the thread has looked at the earliest event and settled on its sleep, so
    // the stop is tested against a waiting thread and a filled queue.
    ASSERT_TRUE(Eventually([&] { return mTimer->GetWaitTime() == 100; }));

    const uint64 before = ZKPlatform::MonotonicNs();
    EXPECT_TRUE(mTimer->Shutdown());
    // Far below the idle sleep: the stop wakes the thread instead of waiting for it.
    EXPECT_LT(ZKPlatform::MonotonicNs() - before, 4000000000ull);
    EXPECT_FALSE(mTimer->IsRunning());
    EXPECT_EQ(mTimer->GetThreadCount(), 0u);
    EXPECT_EQ(mTimer->GetQueueLength(), 0u);
    // Needs no polling: the queue is emptied and the thread gone by the time Shutdown returns.
    EXPECT_EQ(mDestroyed.load(), 3);
    EXPECT_TRUE(mHandler->Posts().empty());
    EXPECT_EQ(mHandler->GetRefCount(), handlerRefs) << "the handler is let go";

    EXPECT_TRUE(mTimer->Shutdown()) << "a second stop";
    ASSERT_TRUE(mTimer->Init()) << "and it starts again";
    Add("d", 0);
    // The exact match also proves that a, b and c did not survive into the second run.
    EXPECT_TRUE(Eventually([&] { return mHandler->Tags() == std::vector<std::string>{"d"}; }));
}

// Shutdown empties the queue only of a timer that was running. An event added before Init stays
// queued, and here it goes when TearDown destroys the timer.
TEST_F(EventTimerTest, ShutdownOfATimerThatNeverRanChangesNothing) {
    Add("kept", 100);
    EXPECT_TRUE(mTimer->Shutdown());
    EXPECT_FALSE(mTimer->IsRunning());
    EXPECT_EQ(mTimer->GetQueueLength(), 1u);
    EXPECT_EQ(mDestroyed.load(), 0);
}

TEST_F(EventTimerTest, WithoutAnEventHandlerItDoesNotRunAndKeepsEventsUntilDestroyed) {
    EXPECT_FALSE(mTimer->Init());
    EXPECT_FALSE(mTimer->IsRunning());
    EXPECT_EQ(mTimer->GetThreadCount(), 0u);
    // Already past due, yet it stays queued, since posting is the thread's work and there is none.
    Add("a", -1);
    Add("b", 10);
    EXPECT_EQ(mTimer->GetQueueLength(), 2u);
    mTimer = nullptr;
    EXPECT_EQ(mDestroyed.load(), 2);
}

TEST_F(EventTimerTest, InitTwiceRunsOneThread) {
    AddRecordingHandler();
    const int32 handlerRefs = mHandler->GetRefCount();
    EXPECT_TRUE(mTimer->Init());
    EXPECT_TRUE(mTimer->Init());
    EXPECT_EQ(mTimer->GetThreadCount(), 1u);
    // One more reference, not two: the second Init succeeds without taking the handler again.
    EXPECT_EQ(mHandler->GetRefCount(), handlerRefs + 1);
}

TEST_F(EventTimerTest, NullEventIsRefused) {
    EXPECT_FALSE(mTimer->AddEvent(nullptr));
    EXPECT_EQ(mTimer->GetQueueLength(), 0u);
}

TEST_F(EventTimerTest, DestroyingARunningTimerStopsItsThread) {
    AddRecordingHandler();
    ASSERT_TRUE(mTimer->Init());
    // The test's own reference keeps the thread object alive, so its state can still be read after
    // the timer is gone.
    tAutoRefCount<cIZKThread> thread;
    mTimer->ForEachThread([&](cIZKThread* t) { thread = t; });
    ASSERT_NE(thread, nullptr);
    Add("never", 100);
    // This drops the only reference, so the destructor itself has to stop the thread and release
    // the queued event. Both are checked at once, without polling.
    mTimer = nullptr;
    EXPECT_TRUE(thread->IsState(kThreadStopped));
    EXPECT_EQ(mDestroyed.load(), 1);
    EXPECT_TRUE(mHandler->Posts().empty());
}

// ---------------------------------------------------------------------------------------------
// The thread

TEST_F(EventTimerTest, OnThreadInitAcceptsOnlyIndexZero) {
    cZKAssertCapture capture;
    tAutoRefCount<cZKThread> thread(new ZK_NEW(kMemSystem, "cZKThread") cZKThread(0));
    // 9 is a marker: it makes a stored 0 distinguishable from an index that was never written, and
    // below it shows that the refused call left the index alone.
    thread->SetIndex(9);
    mTimer->OnThreadInit(thread, 0);
    EXPECT_EQ(thread->GetIndex(), 0u);
    EXPECT_EQ(capture.Count(), 0u);

    thread->SetIndex(9);
    mTimer->OnThreadInit(thread, 1);
    EXPECT_EQ(thread->GetIndex(), 9u) << "not stored";
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mExpression, "false");
    EXPECT_EQ(capture.Reports()[0].mMessage, "cZKEventTimer::OnThreadInit() ERROR: thread index is out of range");
}

TEST_F(EventTimerTest, TheThreadNamesItselfAfterTheTimerAndSaysSo) {
    cTimerLogCapture log;
    AddRecordingHandler();
    ASSERT_TRUE(mTimer->Init());
    const std::string expected = std::to_string(mTimer->GetInstanceId()) + "-EventQueue";
    const uint32 id = TimerThreadId();
    ASSERT_NE(id, 0u);
    auto kernelName = [id] {
        char name[64];
        ZKPlatform::GetThreadName(id, name, sizeof name);
        return std::string(name);
    };
    // Linux keeps at most 15 characters of a thread name. "-EventQueue" takes 11, so the name is
    // whole up to a four-digit instance id and loses its end beyond that.
    EXPECT_TRUE(Eventually([&] { return kernelName() == expected.substr(0, 15); })) << kernelName();
    EXPECT_TRUE(Eventually([&] { return log.Saw(6, kLogNETW, "EventTimer - EventQueue Thread running"); }));
    // Stops the thread while the log capture still lives; the capture is destroyed before TearDown
    // runs.
    mTimer->Shutdown();
}

TEST_F(EventTimerTest, AnswersObjectStartableAndTimerInterfaces) {
    struct cCase {
        uint32 iid;
        void* expected;
    };
    // The results are compared as plain addresses, so each expected pointer is first cast to the
    // base it has to be answered as; bases of one object can lie at different addresses.
    const cCase cases[] = {
        {kIID_cIObject, static_cast<cIZKStartable*>(mTimer.Get())},
        {kIID_cIZKStartable, static_cast<cIZKStartable*>(mTimer.Get())},
        {kIID_cZKEventTimer, mTimer.Get()},
        {kIID_cIZKEventHandler, nullptr},
    };
    for (const cCase& c : cases) {
        // Starts as a non-null marker, so a refused interface is seen to write null. Each answered
        // one adds a reference, which is given back below, and the final count of 1 confirms the
        // balance.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(mTimer->QueryInterface(c.iid, &out), c.expected != nullptr) << c.iid;
        EXPECT_EQ(out, c.expected) << c.iid;
        if (out != nullptr) mTimer->Release();
    }
    EXPECT_EQ(mTimer->GetRefCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// With the real event handler

namespace {

// Notes which events arrive and on which thread. The test reads the lists without the lock, which
// works because the callbacks run inside its own OnTick call.
class cTimedListener : public tUnknown<cIObject> {
public:
    uint32 OnTimed(cTimedEvent* event) {
        std::lock_guard<std::mutex> lock(mMutex);
        mSeen.push_back(event->mTag);
        mThreads.push_back(ZKThread::GetCurrentThreadId());
        return 1;
    }
    std::mutex mMutex;
    std::vector<std::string> mSeen;
    std::vector<uint32> mThreads;
};

}  // namespace

TEST_F(EventTimerTest, DueEventsReachTheEventHandlersCallbacksOnItsTick) {
    tAutoRefCount<cZKEventHandler> handler(new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler());
    handler->SetFramework(mFramework);
    ASSERT_TRUE(mFramework->AddService(kSID_EventHandler, handler, true));
    ASSERT_TRUE(handler->Init());
    tAutoRefCount<cTimedListener> listener(new ZK_NEW(kMemMisc, "cTimedListener") cTimedListener());
    tAutoRefCount<CallbackBase> callback(NewCallback<cTimedListener, cTimedEvent>(
        listener, &cTimedListener::OnTimed, {}, "cTimedListener::OnTimed"));
    handler->AddHandler(kTimedId, cIZKEvent::kPriorityDefault, callback);

    ASSERT_TRUE(mTimer->Init());
    // Added in the wrong order on purpose, so "first" can come out ahead only by its time.
    Add("second", 200);
    Add("first", 100);
    mClock.AdvanceMs(200);
    mTimer->Wake();
    // Both events must have reached the handler's queue before the tick, or the tick could deliver
    // just one of them.
    ASSERT_TRUE(Eventually([&] { return handler->GetQueueLength() == 2; }));
    EXPECT_TRUE(listener->mSeen.empty()) << "nothing runs before the handler's tick";

    float elapsed = 0;
    handler->OnTick(1, elapsed);
    EXPECT_EQ(listener->mSeen, (std::vector<std::string>{"first", "second"}));
    for (uint32 t : listener->mThreads) EXPECT_EQ(t, ZKThread::GetCurrentThreadId()) << "on the ticking thread";

    // The timer stops before the handler is taken down, so its thread cannot post into a handler
    // that is shutting down.
    EXPECT_TRUE(mTimer->Shutdown());
    handler->RemoveHandler(kTimedId, callback);
    handler->Shutdown();
}
