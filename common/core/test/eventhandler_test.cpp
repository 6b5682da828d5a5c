// The event handler service: registration, queued and immediate delivery, the tick, shutdown.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tcallback.h"
#include "zkapplication.h"
#include "zkassert_capture.h"
#include "zkcom_api.h"
#include "zkconfigdummy.h"
#include "zkevent.h"
#include "zkeventdelivery.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zklog.h"
#include "zklogger.h"
#include "zkmemory.h"
#include "zkplatform_process.h"
#include "zkstring.h"
#include "zktest_support.h"
#include "zkthread.h"
#include "zktime_fake.h"

namespace {

constexpr uint32 kChatId = 7101;
constexpr uint32 kOtherId = 7102;
constexpr uint32 kNobodyId = 7103;

// A chat-like event: who posted it, its number, and a counter its destructor raises.
class cChat : public cZKEvent {
public:
    static constexpr uint32 kIID = kChatId;
    cChat(std::string tag, int producer = 0, int seq = 0, std::atomic<int>* destroyed = nullptr)
        : cZKEvent(kIID), mTag(std::move(tag)), mProducer(producer), mSeq(seq), mDestroyed(destroyed) {}
    ~cChat() override {
        if (mDestroyed) ++*mDestroyed;
    }
    const char* GetName() override { return "cChat"; }
    std::string mTag;
    int mProducer;
    int mSeq;
    std::atomic<int>* mDestroyed;
};

class cOther : public cZKEvent {
public:
    static constexpr uint32 kIID = kOtherId;
    cOther() : cZKEvent(kIID) {}
    const char* GetName() override { return "cOther"; }
};

class cNobody : public cZKEvent {
public:
    static constexpr uint32 kIID = kNobodyId;
    explicit cNobody(std::atomic<int>* destroyed = nullptr) : cZKEvent(kIID), mDestroyed(destroyed) {}
    ~cNobody() override {
        if (mDestroyed) ++*mDestroyed;
    }
    const char* GetName() override { return "cNobody"; }
    std::atomic<int>* mDestroyed;
};

tAutoRefCount<cChat> NewChat(const std::string& tag, uint32 priority = kDefaultEventPriority, int producer = 0,
                             int seq = 0, std::atomic<int>* destroyed = nullptr) {
    tAutoRefCount<cChat> e(new ZK_NEW_TOP(kMemEvents, "cChat") cChat(tag, producer, seq, destroyed));
    e->SetPriority(priority);
    return e;
}

// What subscribers saw, in order, and on which thread.
struct cJournal {
    std::vector<std::string> mCalls;
    std::vector<uint32> mThreads;
    void Add(const std::string& s) {
        mCalls.push_back(s);
        mThreads.push_back(ZKThread::GetCurrentThreadId());
    }
};

// A subscriber whose handler operation runs a hook, then records "<name>:<tag>".
class cSub : public tUnknown<cIObject> {
public:
    cSub(cJournal* journal, std::string name, uint32 result = 0)
        : mJournal(journal), mName(std::move(name)), mResult(result) {}
    uint32 OnChat(cChat* e) {
        mJournal->Add(mName + ":" + e->mTag);
        if (mHook) mHook(e);
        return mResult;
    }
    // Subscribes with the pattern every subscriber follows.
    void Subscribe(cIZKEventHandler* handler, int32 priority, std::function<bool(cChat*)> filter = {}) {
        mCallback = NewCallback<cSub, cChat>(this, &cSub::OnChat, filter, "cSub::OnChat");
        handler->AddHandler(kChatId, static_cast<cIZKEvent::ePriority>(priority), mCallback);
    }
    void Unsubscribe(cIZKEventHandler* handler) {
        handler->RemoveHandler(kChatId, mCallback);
        mCallback = nullptr;
    }
    cJournal* mJournal;
    std::string mName;
    uint32 mResult;
    std::function<void(cChat*)> mHook;
    tAutoRefCount<CallbackBase> mCallback;
};

// Collects ZKLog lines.
class cLogLines {
public:
    static void Sink(uint32, uint32, const char* format, va_list args, void* context) {
        char line[1024];
        std::vsnprintf(line, sizeof line, format, args);
        cLogLines* self = static_cast<cLogLines*>(context);
        std::lock_guard<std::mutex> lock(self->mMutex);
        self->mLines.push_back(line);
    }
    bool Has(const std::string& line) {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::find(mLines.begin(), mLines.end(), line) != mLines.end();
    }
    size_t Count(const std::string& line) {
        std::lock_guard<std::mutex> lock(mMutex);
        return static_cast<size_t>(std::count(mLines.begin(), mLines.end(), line));
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

template <class T, class... A>
tAutoRefCount<T> MakeRef(A&&... args) {
    return tAutoRefCount<T>(new ZK_NEW(kMemMisc, "test object") T(std::forward<A>(args)...));
}

// A framework of the test's own under a fake clock, with an initialised handler as service 92.
class EventHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mFw = new ZK_NEW(kMemSystem, "cFramework") cFramework();
        ZKSetLogSink(&cLogLines::Sink, &mLog);
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        mHandler->SetFramework(mFw.Get());
        ASSERT_TRUE(mFw->AddService(kSID_EventHandler, mHandler.Get(), true));
        if (mInitInSetUp) {
            ASSERT_TRUE(mHandler->Init());
        }
    }
    void TearDown() override {
        if (mHandler.Get() != nullptr) mHandler->Shutdown();
        mHandler = nullptr;
        mFw = nullptr;
        ZKSetLogSink(nullptr, nullptr);
    }

    tAutoRefCount<cSub> Sub(const std::string& name, int32 priority = cIZKEvent::kPriorityDefault, uint32 result = 0) {
        auto s = MakeRef<cSub>(&mJournal, name, result);
        s->Subscribe(mHandler.Get(), priority);
        return s;
    }
    uint32 Tick() {
        float elapsed = 0.0f;
        const size_t before = mJournal.mCalls.size();
        EXPECT_EQ(mHandler->OnTick(++mTick, elapsed), 0);
        return static_cast<uint32>(mJournal.mCalls.size() - before);
    }
    // Counts the wake-up semaphore holds now (and leaves them there).
    uint32 WakeCounts() {
        uint32 n = 0;
        while (mHandler->GetWakeSemaphore().Wait(0) == kWaitSignaled) ++n;
        for (uint32 i = 0; i < n; ++i) mHandler->GetWakeSemaphore().Unlock();
        return n;
    }
    uint64 Now() { return mFw->GetClockElapsed(kTimeMilliseconds); }

    cZKFakeClock mClock;  // before the framework, which reads its start from it
    bool mInitInSetUp = true;
    tAutoRefCount<cFramework> mFw;
    tAutoRefCount<cZKEventHandler> mHandler;
    cJournal mJournal;
    cLogLines mLog;
    uint32 mTick = 0;
};

class EventHandlerUninitialised : public EventHandlerTest {
protected:
    EventHandlerUninitialised() { mInitInSetUp = false; }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The service

TEST_F(EventHandlerTest, ServiceFacts) {
    EXPECT_STREQ(mHandler->GetName(), "cZKEventHandler");
    EXPECT_EQ(mHandler->GetPriority(), 5u);
    EXPECT_EQ(mHandler->GetTickPriority(), 2u);
    EXPECT_TRUE(mHandler->IsInitialized());
    EXPECT_TRUE(mHandler->Init()) << "a second Init is harmless";
    EXPECT_TRUE(mHandler->PostInit());
    float elapsed = 0.0f;
    EXPECT_EQ(mHandler->OnPostTick(1, elapsed), 0);
    EXPECT_EQ(mHandler->OnIdle(1, elapsed), 0);
    mHandler->SetRegistered(false);
    EXPECT_FALSE(mHandler->IsRegistered());
    mHandler->SetRegistered(true);
    EXPECT_TRUE(mHandler->IsRegistered());
}

TEST_F(EventHandlerTest, AnswersObjectServiceAndHandlerInterfaces) {
    const struct {
        uint32 iid;
        bool answered;
    } cases[] = {
        {kIID_cIObject, true}, {kIID_cIZKService, true}, {kIID_cIZKEventHandler, true}, {kIID_cIZKEvent, false}};
    for (const auto& c : cases) {
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(mHandler->QueryInterface(c.iid, &out), c.answered) << c.iid;
        if (c.answered) {
            mHandler.Get()->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(mHandler->GetFramework(), static_cast<cIFramework*>(mFw.Get()));
    tAutoRefCount<cIZKEventHandler> fetched;
    ASSERT_TRUE(mFw->GetService(kSID_EventHandler, kIID_cIZKEventHandler, &fetched));
    EXPECT_EQ(fetched.Get(), static_cast<cIZKEventHandler*>(mHandler.Get()));
}

TEST_F(EventHandlerUninitialised, InitReadsTheThrottleAndPostMessageSwitches) {
    class cSwitches : public cConfigDummy {
    public:
        using cConfigDummy::GetBool;
        bool GetBool(const cIAssetKey& key, bool defaultValue) override {
            if (key.IsEqual(kKey_enableEventHandlerThrottle)) return true;
            if (key.IsEqual(kKey_PostTickFrameworkMessageOnEvent)) return true;
            return defaultValue;
        }
        using cConfigDummy::GetUint32;
        uint32 GetUint32(const cIAssetKey& key, uint32 defaultValue) override {
            if (key.IsEqual(kKey_eventTickBudgetMs)) return 2;
            if (key.IsEqual(kKey_eventQueueHighWater)) return 500;
            return defaultValue;
        }
    };
    mFw->SetTickRate(120);
    mFw->GetTimer()->SetTickRate(120);
    mFw->SetConfig(MakeRef<cSwitches>().Get());
    ASSERT_TRUE(mHandler->Init());
    EXPECT_EQ(mHandler->GetThrottleTime(), 8) << "the period of 120 ticks per second";
    EXPECT_TRUE(mHandler->IsPostMessageOn());
    EXPECT_EQ(mHandler->GetTickBudgetMs(), 2u);
    EXPECT_EQ(mHandler->GetQueueHighWater(), 500u);
    auto a = Sub("a");
    EXPECT_TRUE(mHandler->PostEvent(NewChat("x")));
    EXPECT_EQ(Tick(), 1u);
}

TEST_F(EventHandlerUninitialised, SwitchesDefaultToOff) {
    ASSERT_TRUE(mHandler->Init());
    EXPECT_EQ(mHandler->GetThrottleTime(), 0);
    EXPECT_FALSE(mHandler->IsPostMessageOn());
    EXPECT_EQ(mHandler->GetTickBudgetMs(), cZKEventHandler::kDefaultTickBudgetMs);
    EXPECT_EQ(mHandler->GetQueueHighWater(), cZKEventHandler::kDefaultQueueHighWater);
    mHandler->SetThrottleTime(100);
    EXPECT_EQ(mHandler->GetThrottleTime(), 100);
}

TEST_F(EventHandlerUninitialised, NothingWorksBeforeInit) {
    auto a = Sub("a");  // lost: not initialised
    EXPECT_EQ(mHandler->GetHandlerCount(kChatId), 0u);
    auto e = NewChat("x");
    EXPECT_FALSE(mHandler->PostEvent(e));
    EXPECT_TRUE(mLog.Has("cZKEventHandler::PostEvent() not initialized"));
    EXPECT_FALSE(mHandler->SendEvent(e));
    EXPECT_FALSE(mHandler->PostTimedEvent(e));
    EXPECT_EQ(Tick(), 0u);
    EXPECT_EQ(e->GetRefCount(), 1) << "nothing kept the event";
    EXPECT_TRUE(mJournal.mCalls.empty());
}

TEST_F(EventHandlerTest, DestroyedWhileInitialisedReportsIt) {
    cZKAssertCapture asserts;
    mHandler = nullptr;  // the framework still holds it
    mFw = nullptr;
    EXPECT_TRUE(asserts.Saw("!mInitialized"));
    EXPECT_TRUE(mLog.Has("cZKEventHandler destroyed"));
}

TEST_F(EventHandlerTest, DestroyedAfterShutdownReportsNothing) {
    cZKAssertCapture asserts;
    EXPECT_TRUE(mHandler->Shutdown());
    EXPECT_TRUE(mHandler->Shutdown()) << "a second Shutdown is harmless";
    mHandler = nullptr;
    mFw = nullptr;
    EXPECT_EQ(asserts.Count(), 0u);
    EXPECT_TRUE(mLog.Has("cZKEventHandler destroyed"));
}

// ---------------------------------------------------------------------------------------------
// Registration and immediate delivery

TEST_F(EventHandlerTest, PriorityOneConsumesBeforeTheDefault) {
    auto normal = Sub("normal", cIZKEvent::kPriorityDefault, 0);
    auto moderation = Sub("moderation", cIZKEvent::kPriorityFirst, 1);
    auto e = NewChat("hello");
    EXPECT_EQ(mHandler->HandleEvent(e), 1u);
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"moderation:hello"}));

    moderation->mResult = 0;  // passes it on now
    EXPECT_EQ(mHandler->HandleEvent(e), 0u);
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"moderation:hello", "moderation:hello", "normal:hello"}));
}

TEST_F(EventHandlerTest, CallbacksRunInPriorityThenRegistrationOrder) {
    auto c = Sub("c", 10000);
    auto a = Sub("a", 1);
    auto d = Sub("d", 10000);
    auto b = Sub("b", 2);
    auto e = Sub("e", 10000);
    EXPECT_EQ(mHandler->HandleEvent(NewChat("m")), 0u);
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"a:m", "b:m", "c:m", "d:m", "e:m"}));
}

TEST_F(EventHandlerTest, SendEventDeliversAtOnceOnTheCallersThread) {
    auto a = Sub("a", cIZKEvent::kPriorityDefault, 5);
    EXPECT_TRUE(mHandler->SendEvent(NewChat("now")));
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"a:now"}));
    EXPECT_EQ(mHandler->GetQueueLength(), 0u);

    uint32 seenOn = 0;
    a->mHook = [&](cChat*) { seenOn = ZKThread::GetCurrentThreadId(); };
    uint32 worker = 0;
    std::thread t([&] {
        worker = ZKThread::GetCurrentThreadId();
        EXPECT_TRUE(mHandler->SendEvent(NewChat("from worker")));
    });
    t.join();
    EXPECT_EQ(seenOn, worker);
}

TEST_F(EventHandlerTest, SendAndHandleWithoutListeners) {
    auto e = NewChat("lonely");
    EXPECT_EQ(mHandler->HandleEvent(e), cZKEventHandler::kNoHandlers);
    EXPECT_TRUE(mLog.Has("HandleEvent (7101)cChat : no registered handlers"));
    EXPECT_TRUE(mHandler->SendEvent(e)) << "the callbacks' result is not SendEvent's";
    EXPECT_EQ(mHandler->HandleEvent(nullptr), cZKEventHandler::kNoHandlers);
}

TEST_F(EventHandlerTest, FiltersSkipOnlyTheirOwnCallback) {
    auto even = MakeRef<cSub>(&mJournal, "even", 0);
    even->Subscribe(mHandler.Get(), 1, [](cChat* e) { return e->mSeq % 2 == 0; });
    auto all = Sub("all");
    for (int i = 0; i < 4; ++i) mHandler->HandleEvent(NewChat(std::to_string(i), kDefaultEventPriority, 0, i));
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"even:0", "all:0", "all:1", "even:2", "all:2", "all:3"}));
}

TEST_F(EventHandlerTest, FilterThatRefusesDoesNotConsume) {
    auto gate = MakeRef<cSub>(&mJournal, "gate", 1);
    gate->Subscribe(mHandler.Get(), 1, [](cChat*) { return false; });
    auto next = Sub("next", 10000, 9);
    EXPECT_EQ(mHandler->HandleEvent(NewChat("x")), 9u);
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"next:x"}));
}

TEST_F(EventHandlerTest, RemoveHandlerTakesOneRegistrationAtATime) {
    auto a = MakeRef<cSub>(&mJournal, "a");
    a->mCallback = NewCallback<cSub, cChat>(a.Get(), &cSub::OnChat, {}, "cSub::OnChat");
    mHandler->AddHandler(kChatId, cIZKEvent::kPriorityDefault, a->mCallback);
    mHandler->AddHandler(kChatId, cIZKEvent::kPriorityDefault, a->mCallback);
    EXPECT_EQ(a->mCallback->GetRefCount(), 3) << "the member and both registrations";
    mHandler->HandleEvent(NewChat("1"));
    EXPECT_EQ(mJournal.mCalls.size(), 2u) << "each registration is delivered";

    mHandler->RemoveHandler(kChatId, a->mCallback);
    EXPECT_EQ(mHandler->GetHandlerCount(kChatId), 1u);
    EXPECT_EQ(a->mCallback->GetRefCount(), 2);
    mHandler->RemoveHandler(kChatId, a->mCallback);
    EXPECT_EQ(mHandler->GetHandlerCount(kChatId), 0u);
    EXPECT_EQ(a->mCallback->GetRefCount(), 1);

    testing::internal::CaptureStderr();
    mHandler->RemoveHandler(kChatId, a->mCallback);
    mHandler->RemoveHandler(kNobodyId, a->mCallback);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("RemoveHandler(1bbd) - event missing: possibly a premature sim shutdown or something hasn't "
                       "been registered"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("RemoveHandler(1bbf) - event missing"), std::string::npos) << out;
}

TEST_F(EventHandlerTest, RemoveHandlerWithNullIsSilent) {
    auto a = Sub("a");
    testing::internal::CaptureStderr();
    mHandler->RemoveHandler(kChatId, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(mHandler->GetHandlerCount(kChatId), 1u);
}

TEST_F(EventHandlerTest, AddHandlerRefusesNull) {
    cZKAssertCapture asserts;
    mHandler->AddHandler(kChatId, cIZKEvent::kPriorityDefault, nullptr);
    EXPECT_TRUE(asserts.Saw("cZKEventHandler::AddHandler() callback is null"));
    EXPECT_EQ(mHandler->GetHandlerCount(kChatId), 0u);
    EXPECT_FALSE(mHandler->PostEvent(NewChat("x")));
}

TEST_F(EventHandlerTest, IdWhoseLastCallbackWentCountsAsUnregistered) {
    auto a = Sub("a");
    EXPECT_TRUE(mHandler->PostEvent(NewChat("queued")));
    a->Unsubscribe(mHandler.Get());
    EXPECT_FALSE(mHandler->PostEvent(NewChat("refused")));
    EXPECT_TRUE(mLog.Has("cZKEventHandler::PostEvent() (0x00001bbd)cChat has no listeners"));
    EXPECT_EQ(mHandler->HandleEvent(NewChat("direct")), cZKEventHandler::kNoHandlers);
    EXPECT_EQ(Tick(), 0u) << "the queued one finds nobody either";
    EXPECT_TRUE(mLog.Has("HandleEvent (7101)cChat : no registered handlers"));
}

// ---------------------------------------------------------------------------------------------
// Changes during a delivery

TEST_F(EventHandlerTest, CallbackRemovingItselfDuringDispatch) {
    auto a = Sub("a");
    auto b = Sub("b");
    a->mHook = [&](cChat*) { a->Unsubscribe(mHandler.Get()); };
    EXPECT_TRUE(mHandler->SendEvent(NewChat("1")));
    EXPECT_TRUE(mHandler->SendEvent(NewChat("2")));
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"a:1", "b:1", "b:2"}));
    EXPECT_EQ(a->mCallback.Get(), nullptr);
}

TEST_F(EventHandlerTest, CallbackRemovingAnotherDuringDispatchStopsItAtOnce) {
    auto a = Sub("a");
    auto b = Sub("b");
    auto c = Sub("c");
    a->mHook = [&](cChat*) {
        if (b.Get() == nullptr) return;
        b->Unsubscribe(mHandler.Get());
        b = nullptr;  // its owner is gone: it must not be called any more
    };
    EXPECT_TRUE(mHandler->SendEvent(NewChat("1")));
    EXPECT_TRUE(mHandler->SendEvent(NewChat("2")));
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"a:1", "c:1", "a:2", "c:2"}));
}

TEST_F(EventHandlerTest, CallbackAddedDuringDispatchWaitsForTheNextEvent) {
    auto a = Sub("a");
    tAutoRefCount<cSub> late;
    a->mHook = [&](cChat*) {
        if (late.Get() == nullptr) late = Sub("late", 1);
    };
    mHandler->HandleEvent(NewChat("1"));
    mHandler->HandleEvent(NewChat("2"));
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"a:1", "late:2", "a:2"}));
}

TEST_F(EventHandlerTest, ShutdownFromInsideADelivery) {
    auto a = Sub("a");
    auto b = Sub("b");
    a->mHook = [&](cChat*) { mHandler->Shutdown(); };
    std::atomic<int> destroyed{0};
    EXPECT_TRUE(mHandler->PostEvent(NewChat("1", kDefaultEventPriority, 0, 0, &destroyed)));
    EXPECT_TRUE(mHandler->PostEvent(NewChat("2", kDefaultEventPriority, 0, 0, &destroyed)));
    EXPECT_EQ(Tick(), 1u) << "the registry went away under the walk";
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"a:1"}));
    EXPECT_EQ(destroyed.load(), 2) << "the delivered one and the queued one are both released";
    EXPECT_EQ(a->mCallback->GetRefCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// Exceptions in callbacks

TEST_F(EventHandlerTest, ThrowingCallbacksDoNotStopDelivery) {
    const struct {
        const char* what;
        std::function<void()> raise;
        std::vector<std::string> expected;  // pieces of the debug output
    } cases[] = {
        {"Json::Exception",
         [] { throw Json::RuntimeError("bad json"); },
         {"cZKEventHandler::HandleEvent() event id: 0x00001bbd", "App_Main() - Json::Exception caught: bad json"}},
        {"std::exception",
         [] { throw std::runtime_error("plain failure"); },
         {"cZKEventHandler::HandleEvent() event id: 1bbd", "App_Main() - Exception caught: plain failure"}},
        {"text",
         [] { throw tZKText("text thrown"); },
         {"cZKEventHandler::HandleEvent() event id:0x00001bbd", "App_Main() - Exception caught: text thrown"}},
        {"cZKString",
         [] { throw cZKString("string thrown"); },
         {"cZKEventHandler::HandleEvent() event id:0x00001bbd", "App_Main() - Exception caught: string thrown"}},
        {"anything else", [] { throw 42; }, {"cZKEventHandler::HandleEvent() event id: 1bbd"}},
    };
    auto thrower = Sub("thrower", 1);
    auto after = Sub("after", 10000, 6);
    for (const auto& c : cases) {
        thrower->mHook = [&](cChat*) { c.raise(); };
        mJournal.mCalls.clear();
        cZKAssertCapture asserts;
        testing::internal::CaptureStderr();
        const uint32 result = mHandler->HandleEvent(NewChat("x"));
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, 6u) << c.what << ": what the later callback returns";
        EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"thrower:x", "after:x"})) << c.what;
        for (const std::string& piece : c.expected)
            EXPECT_NE(out.find(piece), std::string::npos) << c.what << "\n" << out;
        ASSERT_EQ(asserts.Count(), 1u) << c.what;
        EXPECT_EQ(asserts.Reports()[0].mExpression, "false");
        EXPECT_EQ(asserts.Reports()[0].mMessage, "false");
    }
}

TEST_F(EventHandlerTest, ThrowingCallbackInAQueuedDeliveryLetsTheTickGoOn) {
    cZKAssertCapture asserts;
    auto thrower = Sub("thrower", 1);
    auto after = Sub("after");
    thrower->mHook = [](cChat*) { throw std::runtime_error("boom"); };
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) mHandler->PostEvent(NewChat(std::to_string(i)));
    Tick();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(mJournal.mCalls,
              (std::vector<std::string>{"thrower:0", "after:0", "thrower:1", "after:1", "thrower:2", "after:2"}));
    EXPECT_EQ(asserts.Count(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Posting and the tick

TEST_F(EventHandlerTest, PostRefusals) {
    EXPECT_FALSE(mHandler->PostEvent(nullptr));
    EXPECT_TRUE(mLog.Has("cZKEventHandler::PostEvent() pEvent is null"));

    std::atomic<int> destroyed{0};
    {
        tAutoRefCount<cNobody> e(new ZK_NEW_TOP(kMemEvents, "cNobody") cNobody(&destroyed));
        EXPECT_FALSE(mHandler->PostEvent(e));
        EXPECT_EQ(e->GetRefCount(), 1) << "not queued";
    }
    EXPECT_EQ(destroyed.load(), 1) << "freed when its producer let go";
    EXPECT_TRUE(mLog.Has("cZKEventHandler::PostEvent() (0x00001bbf)cNobody has no listeners"));
    EXPECT_EQ(mHandler->GetQueueLength(), 0u);
}

TEST_F(EventHandlerTest, PostedEventIsKeptByTheQueueUntilDelivered) {
    auto a = Sub("a");
    std::atomic<int> destroyed{0};
    EXPECT_TRUE(mHandler->PostEvent(NewChat("fire and forget", kDefaultEventPriority, 0, 0, &destroyed)));
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(mJournal.mCalls.size(), 0u) << "delivery waits for the tick";
    EXPECT_EQ(Tick(), 1u);
    EXPECT_EQ(destroyed.load(), 1) << "released after delivery";
}

TEST_F(EventHandlerTest, UrgentEventsOvertakeTheNewestFirst) {
    auto a = Sub("a");
    // A 10000, B 10000, C 20, D 500 → D, C, A, B.
    const struct {
        const char* tag;
        uint32 priority;
    } posts[] = {{"A", 10000}, {"B", 10000}, {"C", 20}, {"D", 500}};
    for (const auto& p : posts) EXPECT_TRUE(mHandler->PostEvent(NewChat(p.tag, p.priority)));
    EXPECT_EQ(Tick(), 4u);
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"a:D", "a:C", "a:A", "a:B"}));
}

TEST_F(EventHandlerTest, PriorityAboveDefaultKeepsPostingOrder) {
    auto a = Sub("a");
    EXPECT_TRUE(mHandler->PostEvent(NewChat("first", 20000)));
    EXPECT_TRUE(mHandler->PostEvent(NewChat("second", 10000)));
    EXPECT_TRUE(mHandler->PostEvent(NewChat("third", 0xFFFFFFFFu)));
    EXPECT_EQ(Tick(), 3u);
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"a:first", "a:second", "a:third"}));
}

TEST_F(EventHandlerTest, SevenEventsPostedBeforeATickAreAllDelivered) {
    auto a = Sub("a");
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(mHandler->PostEvent(NewChat(std::to_string(i))));
    EXPECT_EQ(WakeCounts(), 7u);
    EXPECT_EQ(Tick(), 7u) << "well inside the budget";
    EXPECT_EQ(WakeCounts(), 0u) << "no leftover counts";
    EXPECT_EQ(Tick(), 0u);
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"a:0", "a:1", "a:2", "a:3", "a:4", "a:5", "a:6"}));
}

TEST_F(EventHandlerTest, ATickStopsAtItsBudgetAndTheRestFollowInOrder) {
    auto a = Sub("a");
    // Each delivery takes 0.1 ms of the fake clock: a 4 ms budget holds 40 of them.
    a->mHook = [&](cChat*) { mClock.AdvanceNs(100000); };
    constexpr int kWaiting = 10000;
    for (int i = 0; i < kWaiting; ++i) ASSERT_TRUE(mHandler->PostEvent(NewChat(std::to_string(i))));
    EXPECT_EQ(Tick(), 40u);
    EXPECT_EQ(WakeCounts(), 1u) << "one count for what is left";
    EXPECT_EQ(mHandler->GetQueueLength(), static_cast<size_t>(kWaiting - 40));
    size_t ticks = 1;
    while (mJournal.mCalls.size() < static_cast<size_t>(kWaiting)) {
        EXPECT_EQ(Tick(), 40u) << "tick " << ticks + 1;
        ASSERT_LT(++ticks, 1000u);
    }
    EXPECT_EQ(ticks, static_cast<size_t>(kWaiting / 40));
    EXPECT_EQ(WakeCounts(), 0u);
    EXPECT_EQ(Tick(), 0u);
    for (int i = 0; i < kWaiting; ++i) ASSERT_EQ(mJournal.mCalls[i], "a:" + std::to_string(i));
}

TEST_F(EventHandlerTest, ATickDeliversAtLeastFiveWhateverItsBudget) {
    const struct {
        uint32 budgetMs;
        uint64 perEventNs;
    } cases[] = {{4, 10000000}, {0, 0}, {1, 1000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budgetMs);
        mJournal = cJournal();
        mHandler->SetTickBudgetMs(c.budgetMs);
        auto a = Sub("a");
        a->mHook = [&](cChat*) { mClock.AdvanceNs(c.perEventNs); };
        for (int i = 0; i < 12; ++i) ASSERT_TRUE(mHandler->PostEvent(NewChat(std::to_string(i))));
        EXPECT_EQ(Tick(), cZKEventHandler::kMinEventsPerTick);
        EXPECT_EQ(Tick(), cZKEventHandler::kMinEventsPerTick);
        EXPECT_EQ(Tick(), 2u);
        EXPECT_EQ(Tick(), 0u);
        a->Unsubscribe(mHandler.Get());
    }
}

TEST_F(EventHandlerTest, ALongQueueIsReportedOnceAMinuteAndNeverCut) {
    auto a = Sub("a");
    mHandler->SetQueueHighWater(10);
    const std::string line10 = "cZKEventHandler::PostEvent() queue holds 10 events (high-water mark 10)";
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(mHandler->PostEvent(NewChat("x")));
    EXPECT_EQ(mLog.Count(line10), 1u);
    mClock.AdvanceMs(59999);
    ASSERT_TRUE(mHandler->PostEvent(NewChat("x")));
    EXPECT_TRUE(mLog.Has(line10));
    EXPECT_FALSE(mLog.Has("cZKEventHandler::PostEvent() queue holds 16 events (high-water mark 10)"));
    mClock.AdvanceMs(1);
    ASSERT_TRUE(mHandler->PostEvent(NewChat("x")));
    EXPECT_TRUE(mLog.Has("cZKEventHandler::PostEvent() queue holds 17 events (high-water mark 10)"));
    EXPECT_EQ(Tick(), 17u) << "nothing was dropped";
}

TEST_F(EventHandlerTest, WakeWithAnEmptyQueueDeliversNothingAndLeavesNoCount) {
    auto a = Sub("a");
    mHandler->GetWakeSemaphore().Unlock();
    EXPECT_EQ(Tick(), 0u);
    EXPECT_EQ(WakeCounts(), 0u);
}

TEST_F(EventHandlerTest, TickWithoutAWakeLooksNoFurther) {
    auto a = Sub("a");
    EXPECT_TRUE(mHandler->PostEvent(NewChat("x")));
    while (mHandler->GetWakeSemaphore().Wait(0) == kWaitSignaled) {
    }
    EXPECT_EQ(Tick(), 0u) << "no count, no look at the queue";
    EXPECT_EQ(mHandler->GetQueueLength(), 1u);
    mHandler->GetWakeSemaphore().Unlock();
    EXPECT_EQ(Tick(), 1u);
}

TEST_F(EventHandlerTest, ATickDeliversWhatWaitedAtItsStartAndWhatItsCallbacksPostUrgently) {
    auto a = Sub("a");
    a->mHook = [&](cChat* e) {
        if (e->mTag == "first") {
            mHandler->PostEvent(NewChat("urgent", 20));  // taken next, in this tick
            mHandler->PostEvent(NewChat("normal"));      // waits for a later tick
        }
        if (e->mTag == "second") {
            // Several urgent posts: the newest first, all in this tick.
            mHandler->PostEvent(NewChat("u1", 9999));
            mHandler->PostEvent(NewChat("u2", 9999));
        }
    };
    EXPECT_TRUE(mHandler->PostEvent(NewChat("first")));
    EXPECT_TRUE(mHandler->PostEvent(NewChat("second")));
    EXPECT_EQ(Tick(), 5u);
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"a:first", "a:urgent", "a:second", "a:u2", "a:u1"}));
    EXPECT_EQ(Tick(), 1u);
    EXPECT_EQ(mJournal.mCalls.back(), "a:normal");
    EXPECT_EQ(Tick(), 0u);
}

TEST_F(EventHandlerTest, AnUrgentPostOfAnotherThreadDuringATickTakesAPlaceOfTheBatch) {
    auto a = Sub("a");
    a->mHook = [&](cChat* e) {
        // Not a callback's own post: it overtakes the waiting events but does not widen the batch.
        if (e->mTag == "first") std::thread([&] { mHandler->PostEvent(NewChat("foreign", 20)); }).join();
    };
    EXPECT_TRUE(mHandler->PostEvent(NewChat("first")));
    EXPECT_TRUE(mHandler->PostEvent(NewChat("second")));
    EXPECT_EQ(Tick(), 2u);
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"a:first", "a:foreign"}));
    EXPECT_EQ(Tick(), 1u);
    EXPECT_EQ(mJournal.mCalls.back(), "a:second");
}

TEST_F(EventHandlerTest, UrgentPostsOfCallbacksStayWithinTheBudget) {
    auto a = Sub("a");
    // Every delivery takes 1 ms of the fake clock and posts an urgent follower: the 4 ms budget
    // ends the chain after five deliveries (the minimum), the rest follow in later ticks.
    int posted = 0;
    a->mHook = [&](cChat*) {
        mClock.AdvanceNs(1000000);
        if (++posted < 20) mHandler->PostEvent(NewChat("next", 20));
    };
    EXPECT_TRUE(mHandler->PostEvent(NewChat("start")));
    EXPECT_EQ(Tick(), 5u);
    uint32 total = 5;
    for (int i = 0; i < 10 && total < 20; ++i) total += Tick();
    EXPECT_EQ(total, 20u);
    EXPECT_EQ(mHandler->GetQueueLength(), 0u);
}

TEST_F(EventHandlerTest, ShutdownReleasesQueuedEventsAndCallbacks) {
    auto a = Sub("a");
    auto b = MakeRef<cSub>(&mJournal, "b");
    b->mCallback = NewCallback<cSub, cChat>(b.Get(), &cSub::OnChat, {}, "cSub::OnChat");
    mHandler->AddHandler(kOtherId, cIZKEvent::kPriorityDefault, b->mCallback);
    std::vector<tAutoRefCount<cChat>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(NewChat(std::to_string(i)));
        EXPECT_TRUE(mHandler->PostEvent(held.back()));
        EXPECT_EQ(held.back()->GetRefCount(), 2) << "the producer's and the queue's";
    }
    EXPECT_EQ(a->mCallback->GetRefCount(), 2);
    EXPECT_TRUE(mHandler->Shutdown());
    for (auto& e : held) EXPECT_EQ(e->GetRefCount(), 1) << "the queue let go";
    EXPECT_EQ(a->mCallback->GetRefCount(), 1) << "the registry let go";
    EXPECT_EQ(b->mCallback->GetRefCount(), 1);
    EXPECT_EQ(mHandler->GetQueueLength(), 0u);
    EXPECT_FALSE(mHandler->IsInitialized());
    EXPECT_FALSE(mHandler->PostEvent(NewChat("late")));
    EXPECT_EQ(Tick(), 0u);
    EXPECT_TRUE(mJournal.mCalls.empty());
}

TEST_F(EventHandlerTest, PostTimedEventOfAPastTimeIsQueuedAtOnce) {
    auto a = Sub("a");
    mClock.AdvanceMs(1000);
    auto e = NewChat("past");
    e->SetData(Now() - 1);
    EXPECT_TRUE(mHandler->PostTimedEvent(e));
    EXPECT_EQ(mHandler->GetQueueLength(), 1u);
    EXPECT_EQ(Tick(), 1u);
    EXPECT_FALSE(mHandler->PostTimedEvent(nullptr));
}

TEST_F(EventHandlerTest, PostTimedEventOfNowOrLaterGoesToTheTimer) {
    auto a = Sub("a");
    mClock.AdvanceMs(1000);
    const uint64 now = Now();
    for (uint64 due : {now, now + 60000}) {
        auto e = NewChat("later");
        e->SetData(due);
        EXPECT_TRUE(mHandler->PostTimedEvent(e)) << due - now;
        EXPECT_EQ(e->GetRefCount(), 2) << "the timer keeps it";
        EXPECT_EQ(mHandler->GetQueueLength(), 0u) << "not queued yet";
    }
}

TEST_F(EventHandlerTest, PostTimedEventAfterShutdownIsRefused) {
    auto a = Sub("a");
    EXPECT_TRUE(mHandler->Shutdown());
    auto e = NewChat("later");
    e->SetData(Now() + 60000);
    EXPECT_FALSE(mHandler->PostTimedEvent(e));
    EXPECT_EQ(e->GetRefCount(), 1) << "nobody keeps an event that would never be posted";
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST_F(EventHandlerTest, WorkerPostsArriveOnTheMainThreadInOrder) {
    auto a = Sub("a");
    constexpr int kProducers = 3;
    constexpr int kEach = 400;
    std::map<int, int> lastSeq;
    bool ordered = true;
    a->mHook = [&](cChat* e) {
        auto it = lastSeq.find(e->mProducer);
        if (it != lastSeq.end() && it->second + 1 != e->mSeq) ordered = false;
        lastSeq[e->mProducer] = e->mSeq;
    };
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                if (!mHandler->PostEvent(NewChat("c", kDefaultEventPriority, p, i))) ++refused;
        });
    }
    // The main thread ticks while the producers post.
    size_t ticks = 0;
    while (mJournal.mCalls.size() < static_cast<size_t>(kProducers * kEach) && refused.load() == 0) {
        Tick();
        ++ticks;
        ASSERT_LT(ticks, 10000000u);
    }
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(mJournal.mCalls.size(), static_cast<size_t>(kProducers * kEach));
    EXPECT_TRUE(ordered) << "each producer's events keep their order";
    const uint32 self = ZKThread::GetCurrentThreadId();
    EXPECT_TRUE(std::all_of(mJournal.mThreads.begin(), mJournal.mThreads.end(), [&](uint32 t) { return t == self; }));
}

TEST_F(EventHandlerTest, WorkerPostsKeepThePriorityOrder) {
    auto a = Sub("a");
    // Posted one after another from different threads: A, B from one, C from another, D from a third.
    const std::vector<std::vector<std::pair<const char*, uint32>>> turns = {
        {{"A", 10000}, {"B", 10000}}, {{"C", 20}}, {{"D", 500}}};
    for (const auto& turn : turns) {
        std::thread t([&] {
            for (const auto& p : turn) EXPECT_TRUE(mHandler->PostEvent(NewChat(p.first, p.second)));
        });
        t.join();
    }
    EXPECT_EQ(Tick(), 4u);
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"a:D", "a:C", "a:A", "a:B"}));
}

TEST_F(EventHandlerTest, RegistrationsChangingOnAnotherThreadDuringDeliveries) {
    auto a = Sub("a");
    auto flicker = MakeRef<cSub>(&mJournal, "flicker");  // lives for the whole test
    flicker->mCallback = NewCallback<cSub, cChat>(flicker.Get(), &cSub::OnChat, {}, "cSub::OnChat");
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        while (!stop.load()) {
            mHandler->AddHandler(kChatId, cIZKEvent::kPriorityFirst, flicker->mCallback);
            mHandler->AddHandler(kOtherId, cIZKEvent::kPriorityDefault, flicker->mCallback);
            mHandler->RemoveHandler(kChatId, flicker->mCallback);
            mHandler->RemoveHandler(kOtherId, flicker->mCallback);
        }
    });
    std::thread producer([&] {
        for (int i = 0; i < 500; ++i) mHandler->PostEvent(NewChat("p", kDefaultEventPriority, 0, i));
    });
    size_t ticks = 0;
    auto delivered = [&] {
        return std::count_if(mJournal.mCalls.begin(), mJournal.mCalls.end(),
                             [](const std::string& s) { return s == "a:p"; });
    };
    while (delivered() < 500) {
        Tick();
        mHandler->HandleEvent(NewChat("s"));
        ASSERT_LT(++ticks, 10000000u);
    }
    stop = true;
    producer.join();
    changer.join();
    EXPECT_EQ(delivered(), 500);
    EXPECT_EQ(mHandler->GetHandlerCount(kChatId), 1u);
    EXPECT_EQ(flicker->mCallback->GetRefCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// Through the frame loop

namespace {

// Moves the fake clock instead of sleeping.
class cClockWaiter : public cIFrameWaiter {
public:
    explicit cClockWaiter(cZKFakeClock& clock) : mClock(clock) {}
    void WaitNs(uint64 ns) override { mClock.AdvanceNs(ns); }
    cZKFakeClock& mClock;
};

// A framework of the test's own at 120 ticks a second whose waits move a fake clock.
struct cFakeClockLoop {
    cFakeClockLoop() : mFw(new ZK_NEW(kMemSystem, "cFramework") cFramework()) {
        mFw->SetFrameWaiter(&mWaiter);
        mFw->SetTickRate(120);
    }
    cZKFakeClock mClock;
    cClockWaiter mWaiter{mClock};
    tAutoRefCount<cFramework> mFw;
};

// Adds the handler as service 92, subscribes, and at the first tick lets three workers post a
// burst; records how many deliveries each tick saw.
class cLoopApp : public cZKApplication {
public:
    // `fw` null: the handler uses the process framework.
    cLoopApp(cIFramework* fw, cJournal* journal, int each) : mFw(fw), mJournal(journal), mEach(each) {}
    bool AddServices() override {
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        cIFramework* target = mFw;
        if (target != nullptr) {
            mHandler->SetFramework(target);
        } else {
            target = VQ()->Framework();
        }
        return target->AddService(kSID_EventHandler, mHandler.Get(), true);
    }
    bool InitServices() override {
        mSub = MakeRef<cSub>(mJournal, "app");
        mSub->Subscribe(mHandler.Get(), cIZKEvent::kPriorityDefault);
        return true;
    }
    bool InitApplication() override {
        // Due now: the event timer's thread posts it back at once.
        if (mTimed) return mHandler->PostTimedEvent(NewChat("timed"));
        return true;
    }
    int32 OnTick(uint32 tick, float&) override {
        mBefore = mJournal->mCalls.size();
        if (tick == 1) {
            std::vector<std::thread> workers;
            for (int p = 0; p < 3; ++p)
                workers.emplace_back([this, p] {
                    for (int i = 0; i < mEach; ++i) mHandler->PostEvent(NewChat("burst", kDefaultEventPriority, p, i));
                });
            for (std::thread& t : workers) t.join();
        }
        return 0;
    }
    int32 OnPostTick(uint32, float&) override {
        mPerTick.push_back(mJournal->mCalls.size() - mBefore);
        return 0;
    }
    int32 OnIdle(uint32, float&) override {
        const size_t expected = static_cast<size_t>(3 * mEach) + (mTimed ? 1 : 0);
        return mJournal->mCalls.size() >= expected ? AppExit::kAppExit : 0;
    }
    bool ShutdownServices() override {
        mSub->Unsubscribe(mHandler.Get());
        return true;
    }

    cIFramework* mFw;
    cJournal* mJournal;
    int mEach;
    bool mTimed = false;
    tAutoRefCount<cZKEventHandler> mHandler;
    tAutoRefCount<cSub> mSub;
    size_t mBefore = 0;
    std::vector<size_t> mPerTick;
};

}  // namespace

TEST(EventHandlerLoop, BurstFromWorkersIsDeliveredAtTheNextTurnOnTheMainThread) {
    cFakeClockLoop loop;
    cFramework* fw = loop.mFw.Get();
    cJournal journal;
    auto app = MakeRef<cLoopApp>(fw, &journal, 20);
    ASSERT_TRUE(fw->SetApplication(app.Get()));

    EXPECT_EQ(fw->Execute(), AppExit::kOk);
    EXPECT_EQ(journal.mCalls.size(), 60u);
    // The burst is posted during tick 1 before the handler's turn, and the tick's budget holds it.
    ASSERT_EQ(app->mPerTick.size(), 1u) << "no tick more than the burst needs";
    EXPECT_EQ(app->mPerTick[0], 60u);
    EXPECT_EQ(fw->GetTickNumber(), 1u);
    const uint32 self = ZKThread::GetCurrentThreadId();
    EXPECT_TRUE(std::all_of(journal.mThreads.begin(), journal.mThreads.end(), [&](uint32 t) { return t == self; }));
    EXPECT_FALSE(app->mHandler->IsInitialized()) << "the framework shut it down";
    fw->SetApplication(nullptr);
}

namespace {

// Posts from another thread between frames (from the application's idle pass, which follows the
// tick pass): at tick 3 one event, at tick 6 a dozen for a tick budget of 0 (five a tick).
// Records the tick of every delivery.
class cBetweenFramesApp : public cZKApplication {
public:
    cBetweenFramesApp(cFramework* fw, cJournal* journal) : mFw(fw), mJournal(journal) {}
    bool AddServices() override {
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        mHandler->SetFramework(mFw);
        return mFw->AddService(kSID_EventHandler, mHandler.Get(), true);
    }
    bool InitServices() override {
        mHandler->SetTickBudgetMs(0);
        mSub = MakeRef<cSub>(mJournal, "app");
        mSub->mHook = [this](cChat*) { mDeliveredAt.push_back(mFw->GetTickNumber()); };
        mSub->Subscribe(mHandler.Get(), cIZKEvent::kPriorityDefault);
        return true;
    }
    int32 OnIdle(uint32, float&) override {
        const uint32 tick = mFw->GetTickNumber();
        if (tick == mLastPostTick) return 0;
        const int count = tick == 3 ? 1 : tick == 6 ? 12 : 0;
        if (count > 0) {
            mLastPostTick = tick;
            std::thread([this, count] {
                for (int i = 0; i < count; ++i) mHandler->PostEvent(NewChat("between", kDefaultEventPriority, 0, i));
            }).join();
        }
        return tick >= 12 ? AppExit::kAppExit : 0;
    }
    bool ShutdownServices() override {
        mWakeCountsLeft = mHandler->GetWakeSemaphore().CountWord()->load();
        mSub->Unsubscribe(mHandler.Get());
        return true;
    }

    cFramework* mFw;
    cJournal* mJournal;
    tAutoRefCount<cZKEventHandler> mHandler;
    tAutoRefCount<cSub> mSub;
    uint32 mLastPostTick = 0;
    uint32 mWakeCountsLeft = 99;
    std::vector<uint32> mDeliveredAt;
};

}  // namespace

// The loop enters the handler only on ticks that find a wake count: a post between frames is
// delivered on the next tick, and a tick that leaves events waiting keeps the next one coming.
TEST(EventHandlerLoop, APostBetweenFramesIsDeliveredOnTheNextTickAndLeftoversOnTheFollowingOnes) {
    cFakeClockLoop loop;
    cFramework* fw = loop.mFw.Get();
    cJournal journal;
    auto app = MakeRef<cBetweenFramesApp>(fw, &journal);
    ASSERT_TRUE(fw->SetApplication(app.Get()));

    EXPECT_EQ(fw->Execute(), AppExit::kOk);
    const std::vector<uint32> expected = {4, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 9, 9};
    EXPECT_EQ(app->mDeliveredAt, expected);
    EXPECT_EQ(journal.mCalls.size(), 13u);
    EXPECT_EQ(app->mWakeCountsLeft, 0u) << "nothing left to enter the handler for";
    fw->SetApplication(nullptr);
}

namespace {

// Moves the fake clock to the due time unless a wake is pending: a woken frame runs at once,
// at the same fake time.
class cWakeWaiter : public cIFrameWaiter {
public:
    explicit cWakeWaiter(cZKFakeClock& clock) : mClock(clock) {}
    void WaitNs(uint64 ns) override {
        if (ZKPlatform::WaitForWake(0)) {
            ++mWoken;
            return;
        }
        mClock.AdvanceNs(ns);
    }
    cZKFakeClock& mClock;
    int mWoken = 0;
};

// Another thread posts at tick 3 a plain event, one posted soon and another plain one, and at
// tick 6 a plain one (with `soon` false all four are plain); the delivery of the second posts a
// reply. The posts come between frames (from the application's idle pass), or with `inTick`
// while a tick is under way, before the handler's turn (from the application's tick, which the
// services' follow): as a line does that comes just before a tick is due. Records per delivery
// the tag, the tick and whether the fake clock moved since the post, and the fake time of every
// tick.
class cSoonApp : public cZKApplication {
public:
    cSoonApp(cFramework* fw, cZKFakeClock* clock, bool soon, bool inTick)
        : mFw(fw), mClock(clock), mSoon(soon), mInTick(inTick) {}
    bool AddServices() override {
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        mHandler->SetFramework(mFw);
        return mFw->AddService(kSID_EventHandler, mHandler.Get(), true);
    }
    bool InitServices() override {
        mSub = MakeRef<cSub>(&mJournal, "app");
        mSub->mHook = [this](cChat* e) {
            mDelivered.push_back(e->mTag + "@" + std::to_string(mFw->GetTickNumber()) +
                                 (mClock->TicksNow() == mPostedAt ? " at once" : ""));
            // The answer to the line, posted as a subscriber posts it.
            if (e->mTag == "line") mHandler->PostEvent(NewChat("reply"));
        };
        mSub->Subscribe(mHandler.Get(), cIZKEvent::kPriorityDefault);
        return true;
    }
    int32 OnTick(uint32, float&) override {
        mTickTimes.push_back(mClock->TicksNow());
        if (mInTick) PostFromAnotherThread();
        return 0;
    }
    int32 OnIdle(uint32, float&) override {
        if (!mInTick) PostFromAnotherThread();
        return mFw->GetTickNumber() >= 10 ? AppExit::kAppExit : 0;
    }
    void PostFromAnotherThread() {
        const uint32 tick = mFw->GetTickNumber();
        if (tick == mLastPostTick || (tick != 3 && tick != 6)) return;
        mLastPostTick = tick;
        mPostedAt = mClock->TicksNow();
        std::thread([this, tick] {
            if (tick == 6) {
                mHandler->PostEvent(NewChat("late"));
                return;
            }
            mHandler->PostEvent(NewChat("before"));
            if (mSoon)
                mHandler->PostEventSoon(NewChat("line"));
            else
                mHandler->PostEvent(NewChat("line"));
            mHandler->PostEvent(NewChat("after"));
        }).join();
    }
    bool ShutdownServices() override {
        mSub->Unsubscribe(mHandler.Get());
        return true;
    }

    cFramework* mFw;
    cZKFakeClock* mClock;
    bool mSoon;
    bool mInTick;
    cJournal mJournal;
    tAutoRefCount<cZKEventHandler> mHandler;
    tAutoRefCount<cSub> mSub;
    uint32 mLastPostTick = 0;
    uint64 mPostedAt = 0;
    std::vector<std::string> mDelivered;
    std::vector<uint64> mTickTimes;
};

struct cSoonRun {
    std::vector<std::string> mDelivered;
    std::vector<uint64> mTickTimes;
    int mWoken = 0;
};

cSoonRun RunSoonApp(bool soon, bool inTick = false) {
    cZKFakeClock clock;
    cWakeWaiter waiter(clock);
    tAutoRefCount<cFramework> fw(new ZK_NEW(kMemSystem, "cFramework") cFramework());
    fw->SetFrameWaiter(&waiter);
    fw->SetTickRate(120);
    ZKPlatform::WaitForWake(0);  // a wake left over from an earlier test is not this one's
    auto app = MakeRef<cSoonApp>(fw.Get(), &clock, soon, inTick);
    EXPECT_TRUE(fw->SetApplication(app.Get()));
    EXPECT_EQ(fw->Execute(), AppExit::kOk);
    fw->SetApplication(nullptr);
    return {app->mDelivered, app->mTickTimes, waiter.mWoken};
}

}  // namespace

// A post asked for soon wakes the loop: the frame that follows delivers it, and what waited in
// front of it, before the next tick and at the same fake time, and the reply its delivery posts
// in the same pass (behind what waited in front of that). Plain posts wait for the tick as
// before, and the ticks keep their times.
TEST(EventHandlerLoop, APostAskedForSoonIsDeliveredInAWokenFrameAndTheTicksKeepTheirGrid) {
    const cSoonRun plain = RunSoonApp(false);
    EXPECT_EQ(plain.mDelivered, (std::vector<std::string>{"before@4", "line@4", "after@4", "reply@5", "late@7"}));
    EXPECT_EQ(plain.mWoken, 0);

    const cSoonRun soon = RunSoonApp(true);
    EXPECT_EQ(soon.mDelivered, (std::vector<std::string>{"before@3 at once", "line@3 at once", "after@3 at once",
                                                          "reply@3 at once", "late@7"}));
    EXPECT_EQ(soon.mWoken, 1) << "one woken frame";
    EXPECT_EQ(soon.mTickTimes, plain.mTickTimes) << "the 120 Hz grid is the same";
}

// A line asked for soon that a tick delivers (it came while the tick was under way, or just
// before it was due) has its reply delivered in that frame as well, not a tick later; plain
// posts still wait for the tick, and the grid is the same.
TEST(EventHandlerLoop, TheReplyToALineATickDeliveredFollowsInTheSameFrame) {
    const cSoonRun plain = RunSoonApp(false, true);
    EXPECT_EQ(plain.mDelivered, (std::vector<std::string>{"before@3 at once", "line@3 at once", "after@3 at once",
                                                           "reply@4", "late@6 at once"}));

    const cSoonRun soon = RunSoonApp(true, true);
    EXPECT_EQ(soon.mDelivered, (std::vector<std::string>{"before@3 at once", "line@3 at once", "after@3 at once",
                                                          "reply@3 at once", "late@6 at once"}));
    EXPECT_EQ(soon.mTickTimes, plain.mTickTimes) << "the 120 Hz grid is the same";
}

// The queue positions asked for soon follow the queue: urgent posts in front count, a tick's
// delivery takes them, and shutdown forgets them.
TEST_F(EventHandlerTest, TheSoonMarkFollowsTheQueue) {
    auto app = Sub("app");
    mHandler->PostEvent(NewChat("a"));
    mHandler->PostEventSoon(NewChat("b"));
    EXPECT_EQ(mHandler->GetSoonLength(), 2u);
    mHandler->PostEvent(NewChat("c"));
    EXPECT_EQ(mHandler->GetSoonLength(), 2u) << "a plain post behind it adds nothing";
    mHandler->PostEvent(NewChat("urgent", kDefaultEventPriority - 1));
    EXPECT_EQ(mHandler->GetSoonLength(), 3u) << "an urgent one goes in front";
    float elapsed = 0.0f;
    mHandler->OnIdle(0, elapsed);
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"app:urgent", "app:a", "app:b"}));
    EXPECT_EQ(mHandler->GetSoonLength(), 0u);
    EXPECT_EQ(mHandler->GetQueueLength(), 1u) << "c waits for the tick";
    mHandler->OnIdle(0, elapsed);
    EXPECT_EQ(mJournal.mCalls.size(), 3u) << "an idle pass with nothing asked for delivers nothing";
    mHandler->PostEventSoon(NewChat("d"));
    Tick();
    EXPECT_EQ(mHandler->GetSoonLength(), 0u) << "the tick took it";
    EXPECT_EQ(mJournal.mCalls.back(), "app:d");
    mHandler->PostEventSoon(NewChat("e"));
    mHandler->Shutdown();
    EXPECT_EQ(mHandler->GetSoonLength(), 0u);
}

// What the callbacks of an event asked for soon post is asked for soon too, whether a woken
// frame or a tick delivered the event: the idle pass that follows the tick delivers it, with
// what waits in front of it; the posts of plain events a tick delivered wait for the next tick.
TEST_F(EventHandlerTest, PostsOfACallbackOfAnEventAskedForSoonAreAskedForSoonInATickToo) {
    auto app = Sub("app");
    app->mHook = [this](cChat* e) {
        if (e->mTag == "line" || e->mTag == "plain") mHandler->PostEvent(NewChat(e->mTag + " reply"));
    };
    mHandler->PostEvent(NewChat("plain"));
    mHandler->PostEventSoon(NewChat("line"));
    mHandler->PostEvent(NewChat("behind"));
    Tick();
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"app:plain", "app:line", "app:behind"}));
    EXPECT_EQ(mHandler->GetQueueLength(), 2u);
    EXPECT_EQ(mHandler->GetSoonLength(), 2u) << "the line's reply, and the plain one's in front of it";
    float elapsed = 0.0f;
    mHandler->OnIdle(0, elapsed);
    EXPECT_EQ(mJournal.mCalls, (std::vector<std::string>{"app:plain", "app:line", "app:behind", "app:plain reply",
                                                         "app:line reply"}));
    EXPECT_EQ(mHandler->GetSoonLength(), 0u);

    mHandler->PostEvent(NewChat("plain"));
    Tick();
    EXPECT_EQ(mHandler->GetSoonLength(), 0u) << "nothing asked for soon";
    mHandler->OnIdle(0, elapsed);
    EXPECT_EQ(mHandler->GetQueueLength(), 1u) << "the plain event's reply waits for the tick";
    Tick();
    EXPECT_EQ(mJournal.mCalls.back(), "app:plain reply");
}

TEST(EventHandlerLoop, JoinsTheProcessFrameworkByDefault) {
    ZKTestDropSingleton();
    ASSERT_NE(VQ(cIZKCOM::kCreate), nullptr);
    cIFramework* fw = VQ()->Framework();
    fw->SetTickRate(120);
    cJournal journal;
    auto app = MakeRef<cLoopApp>(nullptr, &journal, 1);
    app->mTimed = true;
    ASSERT_TRUE(fw->SetApplication(app.Get()));
    EXPECT_EQ(fw->Execute(), AppExit::kOk);
    EXPECT_EQ(journal.mCalls.size(), 4u);
    EXPECT_NE(std::find(journal.mCalls.begin(), journal.mCalls.end(), "app:timed"), journal.mCalls.end());
    EXPECT_EQ(app->mHandler->GetFramework(), fw);
    fw->SetApplication(nullptr);
    app = nullptr;
    VQ(cIZKCOM::kDropFramework);
    ZKTestDropSingleton();
}

// Callbacks learn whether their tick is a busy one (work they can hand to another thread goes
// there then); the mark holds only while such a tick delivers.
TEST_F(EventHandlerTest, ATickThatBeganWithManyEventsWaitingIsABusyOne) {
    auto a = Sub("a");
    std::vector<bool> seen;
    a->mHook = [&](cChat*) { seen.push_back(cZKEventHandler::InBusyTick()); };
    struct cCase {
        uint32 mWaiting;
        bool mBusy;
    };
    const cCase cases[] = {{1, false},
                           {cZKEventHandler::kBusyTickEvents - 1, false},
                           {cZKEventHandler::kBusyTickEvents, true},
                           {cZKEventHandler::kBusyTickEvents * 3, true}};
    for (const cCase& c : cases) {
        seen.clear();
        for (uint32 i = 0; i < c.mWaiting; ++i) ASSERT_TRUE(mHandler->PostEvent(NewChat(std::to_string(i))));
        EXPECT_EQ(Tick(), c.mWaiting);
        ASSERT_EQ(seen.size(), c.mWaiting);
        for (bool busy : seen) EXPECT_EQ(busy, c.mBusy) << c.mWaiting << " waiting";
        EXPECT_FALSE(cZKEventHandler::InBusyTick()) << "cleared when the tick ends";
    }
    // Immediate delivery is no tick.
    seen.clear();
    EXPECT_TRUE(mHandler->SendEvent(NewChat("now")));
    EXPECT_EQ(seen, std::vector<bool>{false});
}

// A signal owed by a busy tick is given once, when the tick ends; outside a busy tick the caller
// gives it at once.
TEST_F(EventHandlerTest, SignalsOwedByABusyTickAreGivenOnceAtItsEnd) {
    class cCountingSignal : public tUnknown<cISemaphore> {
    public:
        uint32 Wait(uint32) override { return kWaitTimeout; }
        uint32 Lock() override { return kWaitSignaled; }
        int32 Unlock() override { return 1; }
        bool Signal() override { return ++mSignals, true; }
        int32 Reset() override { return 0; }
        uint32 RegisterHandle(ZKHandle) override { return 0; }
        void UnregisterHandle(ZKHandle) override {}
        uint32 GetLastResult() override { return kWaitSignaled; }
        int mSignals = 0;
    };
    tAutoRefCount<cCountingSignal> first(new ZK_NEW(kMemMisc, "cCountingSignal") cCountingSignal());
    tAutoRefCount<cCountingSignal> second(new ZK_NEW(kMemMisc, "cCountingSignal") cCountingSignal());
    EXPECT_FALSE(cZKEventHandler::SignalAtTickEnd(first.Get())) << "no tick";
    auto a = Sub("a");
    std::vector<bool> deferred;
    int before = 0;
    a->mHook = [&](cChat*) {
        deferred.push_back(cZKEventHandler::SignalAtTickEnd(first.Get()));
        cZKEventHandler::SignalAtTickEnd(second.Get());
        EXPECT_EQ(first->mSignals, before) << "not during the tick";
    };
    for (uint32 waiting : {cZKEventHandler::kBusyTickEvents, 2u, cZKEventHandler::kBusyTickEvents * 2}) {
        deferred.clear();
        before = first->mSignals;
        const int secondBefore = second->mSignals;
        for (uint32 i = 0; i < waiting; ++i) ASSERT_TRUE(mHandler->PostEvent(NewChat(std::to_string(i))));
        EXPECT_EQ(Tick(), waiting);
        const bool busy = waiting >= cZKEventHandler::kBusyTickEvents;
        EXPECT_EQ(deferred, std::vector<bool>(waiting, busy));
        EXPECT_EQ(first->mSignals - before, busy ? 1 : 0) << "once for the whole busy tick";
        EXPECT_EQ(second->mSignals - secondBefore, busy ? 1 : 0);
    }
    EXPECT_EQ(first->GetRefCount(), 1) << "held only while owed";
}

// Each tick has a number of its own, the same for every callback of the tick, and none outside
// a tick; a wake-up owed by a busy tick runs once at its end with its object held until then.
TEST_F(EventHandlerTest, TicksAreNumberedAndOwedCallsRunOnceAtABusyTicksEnd) {
    EXPECT_EQ(cZKEventHandler::DeliveringTick(), 0u) << "outside a tick";
    class cCounted : public tUnknown<cIObject> {};
    auto a = Sub("a");
    std::vector<uint64> numbers;
    std::vector<bool> owed;
    tAutoRefCount<cCounted> object(new ZK_NEW(kMemMisc, "cCounted") cCounted());
    static int sCalls = 0;
    sCalls = 0;
    auto call = [](cIObject*) { ++sCalls; };
    a->mHook = [&](cChat*) {
        numbers.push_back(cZKEventHandler::DeliveringTick());
        owed.push_back(cZKEventHandler::CallAtTickEnd(object.Get(), call));
        EXPECT_EQ(sCalls, 0) << "not during the tick";
    };
    uint64 last = 0;
    for (uint32 waiting : {2u, cZKEventHandler::kBusyTickEvents, cZKEventHandler::kBusyTickEvents + 5}) {
        numbers.clear();
        owed.clear();
        sCalls = 0;
        for (uint32 i = 0; i < waiting; ++i) ASSERT_TRUE(mHandler->PostEvent(NewChat(std::to_string(i))));
        EXPECT_EQ(Tick(), waiting);
        ASSERT_EQ(numbers.size(), waiting);
        EXPECT_NE(numbers[0], 0u);
        EXPECT_NE(numbers[0], last) << "a new number for every tick";
        for (uint64 n : numbers) EXPECT_EQ(n, numbers[0]) << "one number for the whole tick";
        last = numbers[0];
        const bool busy = waiting >= cZKEventHandler::kBusyTickEvents;
        EXPECT_EQ(owed, std::vector<bool>(waiting, busy));
        EXPECT_EQ(sCalls, busy ? 1 : 0) << "once for the whole busy tick";
        EXPECT_EQ(object->GetRefCount(), 1) << "held only while owed";
        EXPECT_EQ(cZKEventHandler::DeliveringTick(), 0u) << "cleared when the tick ends";
    }
    EXPECT_FALSE(cZKEventHandler::CallAtTickEnd(object.Get(), call)) << "no tick";
    // Immediate delivery is no tick.
    numbers.clear();
    sCalls = 0;
    EXPECT_TRUE(mHandler->SendEvent(NewChat("now")));
    EXPECT_EQ(numbers, std::vector<uint64>{0});
}

// Any delivery, busy or not, a tick or a soon pass, runs a call its callbacks owe once, after its
// last event; outside a delivery the caller is told to do the work itself.
TEST_F(EventHandlerTest, CallsOwedByAnyDeliveryRunOnceAfterItsLastEvent) {
    class cCounted : public tUnknown<cIObject> {};
    tAutoRefCount<cCounted> object(new ZK_NEW(kMemMisc, "cCounted") cCounted());
    static std::vector<std::string> sOrder;
    sOrder.clear();
    auto call = [](cIObject*) { sOrder.push_back("end"); };
    EXPECT_FALSE(ZKCallAtDeliveryEnd(object.Get(), call)) << "no delivery";
    auto a = Sub("a");
    std::vector<bool> owed;
    a->mHook = [&](cChat* chat) {
        sOrder.push_back(chat->mTag);
        owed.push_back(ZKCallAtDeliveryEnd(object.Get(), call));
    };
    struct cCase {
        uint32 waiting;
        bool soon;
    };
    for (const cCase& c : {cCase{1, false}, cCase{3, false}, cCase{cZKEventHandler::kBusyTickEvents, false},
                           cCase{1, true}, cCase{4, true}}) {
        SCOPED_TRACE(std::to_string(c.waiting) + (c.soon ? " soon" : " at the tick"));
        sOrder.clear();
        owed.clear();
        std::vector<std::string> expected;
        for (uint32 i = 0; i < c.waiting; ++i) {
            const std::string text = std::to_string(i);
            ASSERT_TRUE(c.soon ? mHandler->PostEventSoon(NewChat(text)) : mHandler->PostEvent(NewChat(text)));
            expected.push_back(text);
        }
        expected.push_back("end");
        float elapsed = 0.0f;
        if (c.soon)
            mHandler->OnIdle(0, elapsed);
        else
            EXPECT_EQ(Tick(), c.waiting);
        EXPECT_EQ(sOrder, expected);
        EXPECT_EQ(owed, std::vector<bool>(c.waiting, true));
        EXPECT_EQ(object->GetRefCount(), 1) << "held only while owed";
    }
    EXPECT_FALSE(ZKCallAtDeliveryEnd(object.Get(), call)) << "no delivery";
}

// A log used by a busy tick's callbacks wakes its writer once, at the tick's end: every line is
// written, in the order logged, and a flush asked for within the tick still writes them all.
TEST_F(EventHandlerTest, LinesLoggedInABusyTickAreAllWrittenInOrder) {
    char pattern[] = "/tmp/zkticklog-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    const std::string folder = made;
    cZKSysLog* log = nullptr;
    ASSERT_TRUE(cZKSysLog::Create(&log));
    ASSERT_TRUE(log->Init(folder.c_str(), "ticklog", kLogToFile, 128, 0xFFFFFFFFu));
    auto a = Sub("a");
    int logged = 0;
    a->mHook = [&](cChat*) {
        log->Log(6, kLogMAIN, "line %d", logged++);
        if (logged == 10) {
            EXPECT_TRUE(log->Flush(20000)) << "a flush within the tick";
        }
    };
    std::string expected;
    for (uint32 waiting : {cZKEventHandler::kBusyTickEvents * 2, 3u, cZKEventHandler::kBusyTickEvents}) {
        for (uint32 i = 0; i < waiting; ++i) {
            ASSERT_TRUE(mHandler->PostEvent(NewChat(std::to_string(i))));
            expected += "line " + std::to_string(logged + static_cast<int>(i)) + "\n";
        }
        EXPECT_EQ(Tick(), waiting);
        EXPECT_EQ(log->GetRefCount(), 1) << "held only while owed";
    }
    EXPECT_TRUE(log->Flush(20000));
    log->Shutdown();
    log->Release();
    std::string written;
    if (FILE* f = std::fopen((folder + "/ticklog.syslog").c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) written.append(buffer, n);
        std::fclose(f);
    }
    EXPECT_EQ(written, expected);
    std::remove((folder + "/ticklog.syslog").c_str());
    rmdir(folder.c_str());
}
