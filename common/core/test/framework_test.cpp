/*
 * Drives cFramework with fake applications, services, factories and loggers and checks stage
 * order, frame passes, timing, exit codes, signals and object lookup. The fake application hands
 * its services to the framework in AddServices; both write what they did into one shared
 * cRecorder, which the tests compare afterwards. Time comes from a fake clock that the fake waiter
 * moves forward, while the signal and thread tests mostly keep the real waiter. Execute drops the
 * application at its end, so tests with several cases build a new framework and application for
 * each. The last tests use the framework of the process instead.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "assetkey.h"
#include "corefactory.h"
#include "zkapplication.h"
#include "zkassert_capture.h"
#include "zkconfigdummy.h"
#include "zkfactory.h"
#include "zkframework.h"
#include "zklibrary.h"
#include "zklog.h"
#include "zklogger.h"
#include "zkmemory.h"
#include "zkplatform_process.h"
#include "zktest_support.h"
#include "zkthread.h"
#include "zktime_fake.h"
#include "zktest_paths.h"

namespace {

// What the fake application and services did, in order.
class cRecorder {
public:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(event);
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mMutex);
        // Returns a copy made under the lock, so a caller can walk it while others still add
        // events.
        return mEvents;
    }
    // The events that start with `prefix`, in order.
    std::vector<std::string> With(const std::string& prefix) {
        std::vector<std::string> out;
        // Goes through Events and takes no lock itself; the mutex is not recursive, so locking
        // here as well would hang.
        for (const std::string& e : Events())
            if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.clear();
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mEvents;
};

// Frame passes a fake service joins from its Init.
enum ePasses : uint32 { kTick = 1, kPostTick = 2, kIdle = 4 };

// A service whose behaviour is set through its public fields before the framework starts. Without
// changes it succeeds in each stage and joins only the passes named in its mask.
class cFakeService : public tUnknown<cIZKService> {
public:
    cFakeService(cRecorder* rec, cIFramework* fw, uint32 sid, const char* name, uint32 priority, uint32 tickPriority,
                 uint32 passes = 0)
        : mRec(rec),
          mFw(fw),
          mSid(sid),
          mName(name),
          mPriority(priority),
          mTickPriority(tickPriority),
          mPasses(passes) {}

    bool Init() override {
        // Written before anything can throw or fail, so the event shows the attempt and not the
        // success.
        mRec->Add("Init:" + mName);
        // Comes before the registrations: a service that throws here has joined no pass.
        if (mInitThrows) mInitThrows();
        // A null word selects the plain registration. The result is dropped, so a refused
        // registration shows only in an assert report or in missing frames.
        if (mPasses & kTick) mTickWord ? mFw->RegisterOnTickGated(mSid, mTickWord, mTickGate) : mFw->RegisterOnTick(mSid);
        if (mPasses & kPostTick) mFw->RegisterOnPostTick(mSid);
        if (mPasses & kIdle) mIdleWord ? mFw->RegisterOnIdleGated(mSid, mIdleWord, mIdleGate) : mFw->RegisterOnIdle(mSid);
        return mInitResult;
    }
    bool PostInit() override {
        mRec->Add("PostInit:" + mName);
        return mPostInitResult;
    }
    bool Shutdown() override {
        mRec->Add("Shutdown:" + mName);
        // The event is already recorded, so a throwing Shutdown still appears in the order the
        // tests compare.
        if (mShutdownThrows) throw std::runtime_error("shutdown failed");
        return mShutdownResult;
    }
    int32 OnTick(uint32 tick, float&) override {
        // Kept on each entry, while the event below needs mRecordFrames. That keeps lists of start
        // and stop events free of frame entries unless a test asks for them.
        mTicksEntered.push_back(tick);
        if (mRecordFrames) mRec->Add("Tick:" + mName);
        // The function gets the tick number and its result goes to the framework, where a non-zero
        // value can end the loop. Without a function the loop goes on.
        return mOnTick ? mOnTick(tick) : 0;
    }
    int32 OnPostTick(uint32, float&) override {
        if (mRecordFrames) mRec->Add("PostTick:" + mName);
        return 0;
    }
    int32 OnIdle(uint32 frame, float&) override {
        mFramesEntered.push_back(frame);
        if (mRecordFrames) mRec->Add("Idle:" + mName);
        return mOnIdle ? mOnIdle(frame) : 0;
    }
    uint32 GetPriority() override { return mPriority; }
    uint32 GetTickPriority() override { return mTickPriority; }
    const char* GetName() override { return mName.c_str(); }
    void SetRegistered(bool value) override { mRegistered = value; }
    bool IsRegistered() override { return mRegistered; }

    // Plain pointers without a reference: the framework holds the service, and a counted pointer
    // back would tie the two together. The recorder and the framework must outlive the calls.
    cRecorder* mRec;
    cIFramework* mFw;
    uint32 mSid;
    std::string mName;
    uint32 mPriority;
    uint32 mTickPriority;
    uint32 mPasses;
    bool mRegistered = false;
    bool mRecordFrames = false;
    bool mInitResult = true;
    bool mPostInitResult = true;
    bool mShutdownResult = true;
    bool mShutdownThrows = false;
    // A function instead of a flag, so a test chooses the type thrown, down to a bare int.
    std::function<void()> mInitThrows;
    std::function<int32(uint32)> mOnTick;
    std::function<int32(uint32)> mOnIdle;
    // Work words the passes register with (null: entered on every frame).
    std::atomic<uint32>* mTickWord = nullptr;
    uint32 mTickGate = 0;
    std::atomic<uint32>* mIdleWord = nullptr;
    uint32 mIdleGate = 0;
    // The tick and frame numbers the passes entered the service with (main thread only).
    std::vector<uint32> mTicksEntered;
    std::vector<uint32> mFramesEntered;
};

// Each stage ends in Stage, so one place records it and decides whether it fails or throws. Tests
// set the fields before Execute.
class cFakeApp : public cZKApplication {
public:
    cFakeApp(cRecorder* rec, cIFramework* fw) : mRec(rec), mFw(fw) {}

    bool InitPreFramework() override { return Stage("InitPreFramework"); }
    bool AddLibraries() override { return Stage("AddLibraries"); }
    bool AddFactories() override { return Stage("AddFactories"); }
    bool OnFactoriesAdded() override { return Stage("OnFactoriesAdded"); }
    bool AddServices() override {
        // The services reach the framework before the stage is recorded, and also when this stage
        // is told to fail afterwards.
        for (auto& s : mServices) mFw->AddService(s->mSid, s.Get(), true);
        return Stage("AddServices");
    }
    bool InitServices() override { return Stage("InitServices"); }
    bool InitApplication() override { return Stage("InitApplication"); }
    bool OnAddLibrary(const cIAssetKey* name) override {
        mRec->Add(std::string("app.OnAddLibrary:") + name->GetKeyName());
        return true;
    }
    int32 OnTick(uint32 tick, float&) override {
        // Counts even when events are not recorded; mFrames does the same for idle calls, so it
        // stays 0 if the idle pass leaves the application out.
        ++mTicks;
        if (mRecordFrames) mRec->Add("app.OnTick");
        return mOnTick ? mOnTick(tick) : 0;
    }
    int32 OnPostTick(uint32, float&) override {
        if (mRecordFrames) mRec->Add("app.OnPostTick");
        return 0;
    }
    int32 OnIdle(uint32 frame, float&) override {
        ++mFrames;
        if (mRecordFrames) mRec->Add("app.OnIdle");
        return mOnIdle ? mOnIdle(frame) : 0;
    }
    bool ShutdownApplication() override { return Stage("ShutdownApplication"); }
    bool ShutdownServices() override { return Stage("ShutdownServices"); }
    bool ShutdownFactories() override { return Stage("ShutdownFactories"); }
    bool ShutdownLibraries() override { return Stage("ShutdownLibraries"); }
    bool ShutdownPostFramework() override { return Stage("ShutdownPostFramework"); }
    // Names the passes that call the application. The services' passes do not depend on it.
    uint32 GetFramePasses() override { return mFramePasses; }

    // Records first, then throws if mThrowIn holds this name, then returns false if mFailIn holds
    // it. The event of a failing stage is therefore in the list, and the unwinding can be looked
    // up behind it.
    bool Stage(const std::string& name) {
        mRec->Add("app." + name);
        if (mThrowIn == name) throw std::runtime_error("stage failed");
        return mFailIn != name;
    }

    cRecorder* mRec;
    cIFramework* mFw;
    // Holds a reference to each service, so a test can still read their fields after the framework
    // has dropped them.
    std::vector<tAutoRefCount<cFakeService>> mServices;
    std::string mFailIn;
    std::string mThrowIn;
    bool mRecordFrames = false;
    uint32 mFramePasses = kFramePassAll;
    // Atomic, as are the frames below, so reading them does not depend on which thread runs the
    // loop.
    std::atomic<uint32> mTicks{0};
    std::atomic<uint32> mFrames{0};
    std::function<int32(uint32)> mOnTick;
    std::function<int32(uint32)> mOnIdle;
};

// Moves the fake clock instead of sleeping.
class cFakeWaiter : public cIFrameWaiter {
public:
    explicit cFakeWaiter(cZKFakeClock& clock) : mClock(clock) {}
    // Returns at once with the clock moved by exactly the time asked for, so the loop sees a full
    // sleep. The number of waits and the longest one are kept for the tests.
    void WaitNs(uint64 ns) override {
        ++mWaits;
        if (ns > mLongest) mLongest = ns;
        mClock.AdvanceNs(ns);
    }
    // A reference, so the clock must be constructed before the waiter and destroyed after it.
    cZKFakeClock& mClock;
    uint64 mWaits = 0;
    uint64 mLongest = 0;
};

// A factory serving the classes it is given, telling the framework it was built for.
class cFakeFactory : public tUnknown<cIFactory> {
public:
    struct cCall {
        uint32 mCid;
        uint32 mIid;
        std::string mFile;
        int mLine;
    };

    // The name is kept as a pointer, so it has to outlive the factory; the tests pass literals.
    cFakeFactory(cIFramework* fw, const char* name, std::vector<uint32> classes)
        : mFw(fw), mName(name), mClasses(std::move(classes)) {}

    bool RegisterClassEx(uint32, tCreatorEx) override { return false; }
    bool RegisterClass(uint32, tCreator) override { return false; }
    // Answers for any class id without looking at mClasses. Which factory gets a call is decided
    // by the framework alone, and mCalls shows the decision.
    bool CreateObject(uint32 cid, uint32 iid, void** out, const char* file, int line) override {
        // A null file name becomes an empty text, because a std::string must not be built from
        // null.
        mCalls.push_back({cid, iid, file ? file : "", line});
        cIObject* made = new ZK_NEW(kMemMisc, "cFakeObject") cFakeObject();
        if (made->QueryInterface(iid, out)) return true;
        // The new object has no owner yet. Raising the count to 1 and releasing it brings it to 0
        // and frees it; a failed query would otherwise leak it.
        made->AddRef();
        made->Release();
        return false;
    }
    bool Init() override {
        ++mInits;
        // Claims the classes during Init, which the framework calls from RegisterFactory. Claiming
        // a class earlier or later in another factory decides who serves it.
        for (uint32 cid : mClasses) mFw->RegisterClassFactory(cid, this);
        return true;
    }
    bool PostInit() override {
        ++mPostInits;
        return true;
    }
    bool Clear() override { return true; }
    bool Shutdown() override { return true; }
    const char* GetName() override { return mName; }

    class cFakeObject : public tUnknown<cIObject> {};

    cIFramework* mFw;
    const char* mName;
    std::vector<uint32> mClasses;
    std::vector<cCall> mCalls;
    int mInits = 0;
    int mPostInits = 0;
};

// Collects what reaches it.
class cFakeLogger : public tUnknown<cIZKLogger> {
public:
    bool Init(const char*, const char*, uint32, uint32, uint32) override { return true; }
    void Shutdown() override {}
    bool OpenConsole(int, int) override { return false; }
    uint32 SetLevelMask(uint32) override { return 0; }
    uint32 SetChannelMask(uint32) override { return 0; }
    // The attribute counts the hidden this as 1, so the format is 4 and its first value 5. LogV
    // has a 0 there because its values come in a va_list.
    ZK_PRINTF(4, 5) void Log(int level, int channel, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        LogV(level, channel, format, args);
        va_end(args);
    }
    ZK_PRINTF(4, 0) void LogV(int, int, const char* format, va_list args) override {
        // The line is formatted in a local buffer before the lock is taken; anything over 1023
        // characters is cut.
        char line[1024];
        std::vsnprintf(line, sizeof line, format, args);
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(line);
    }
    bool Has(const std::string& line) {
        std::lock_guard<std::mutex> lock(mMutex);
        // Compares whole lines, so a test must give the exact text, not a part of it.
        for (const std::string& l : mLines)
            if (l == line) return true;
        return false;
    }
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

// The object goes straight into a counting pointer, which is its first reference. The reference
// counts checked below start from that 1.
template <class T, class... A>
tAutoRefCount<T> MakeObject(A&&... args) {
    return tAutoRefCount<T>(new ZK_NEW(kMemMisc, "test object") T(std::forward<A>(args)...));
}

class FrameworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        mFw = new ZK_NEW(kMemSystem, "cFrameWork") cFramework();
        // The framework gets a pointer to a member of the fixture, so it must not run after the
        // fixture is gone.
        mFw->SetFrameWaiter(&mWaiter);
        mFw->SetTickRate(120);
        mApp = MakeObject<cFakeApp>(&mRec, mFw.Get());
    }
    // Releases both before the fixture's members are destroyed, since the framework points to
    // mWaiter and the application to mRec.
    void TearDown() override {
        mApp = nullptr;
        mFw = nullptr;
    }

    tAutoRefCount<cFakeService> AddService(uint32 sid, const char* name, uint32 priority, uint32 tickPriority,
                                           uint32 passes = 0) {
        auto s = MakeObject<cFakeService>(&mRec, mFw.Get(), sid, name, priority, tickPriority, passes);
        // Only puts the service into the application's list; the framework meets it in the
        // AddServices stage. A test that replaces mApp must add its services again, and after the
        // replacement.
        mApp->mServices.push_back(s);
        return s;
    }
    // Ends the loop from the idle pass once `frames` frames ran.
    void StopAfterFrames(uint32 frames) {
        // Frames count from 0, so with frames = 2 frame 0 gives 1 >= 2 and goes on, and frame 1
        // gives 2 >= 2 and ends the loop. This takes the place of an idle function set before.
        mApp->mOnIdle = [frames](uint32 frame) { return frame + 1 >= frames ? AppExit::kAppExit : 0; };
    }

    // The order of the members matters: the waiter needs a finished clock, and the recorder must
    // still exist when the framework and the application are destroyed.
    cZKFakeClock mClock;
    cFakeWaiter mWaiter{mClock};
    cRecorder mRec;
    tAutoRefCount<cFramework> mFw;
    tAutoRefCount<cFakeApp> mApp;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stages, order and results

TEST_F(FrameworkTest, StagesRunInOrderAroundTheLoop) {
    // The lower service id has the higher priority number, so "Init:db" before "Init:events" shows
    // that the priority decides and not the id or the order of adding.
    AddService(92, "events", 5, 2);
    AddService(326, "db", 1, 1);
    mFw->SetApplication(mApp.Get());
    StopAfterFrames(2);

    EXPECT_EQ(mFw->Execute(), AppExit::kOk);
    // Service calls sit between the application's stages: Init after AddServices, PostInit after
    // InitServices, and Shutdown after ShutdownServices in the opposite order.
    std::vector<std::string> expected = {
        "app.InitPreFramework",  "app.AddLibraries",      "app.AddFactories",
        "app.OnFactoriesAdded",  "app.AddServices",       "Init:db",
        "Init:events",           "app.InitServices",      "PostInit:db",
        "PostInit:events",       "app.InitApplication",   "app.ShutdownApplication",
        "app.ShutdownServices",  "Shutdown:events",       "Shutdown:db",
        "app.ShutdownFactories", "app.ShutdownLibraries", "app.ShutdownPostFramework",
    };
    EXPECT_EQ(mRec.Events(), expected);
    EXPECT_EQ(mApp->mFrames.load(), 2u);
    EXPECT_EQ(mFw->GetConfig(), nullptr) << "the post-framework stage drops the configuration";
    EXPECT_EQ(mFw->GetApplication(), nullptr);
    EXPECT_EQ(mFw->GetServiceCount(), 0u);
    EXPECT_EQ(mFw->GetMainThreadId(), ZKThread::GetCurrentThreadId());
}

TEST_F(FrameworkTest, ServicesStartByPriorityAndStopInReverse) {
    // Equal priorities keep service-id order going up and the reverse going down.
    AddService(10, "p5-a", 5, 0);
    AddService(20, "p1", 1, 0);
    AddService(30, "p5-b", 5, 0);
    AddService(5, "p3", 3, 0);
    mFw->SetApplication(mApp.Get());
    StopAfterFrames(1);
    EXPECT_EQ(mFw->Execute(), 0);
    EXPECT_EQ(mRec.With("Init:"), (std::vector<std::string>{"Init:p1", "Init:p3", "Init:p5-a", "Init:p5-b"}));
    EXPECT_EQ(mRec.With("PostInit:"),
              (std::vector<std::string>{"PostInit:p1", "PostInit:p3", "PostInit:p5-a", "PostInit:p5-b"}));
    EXPECT_EQ(mRec.With("Shutdown:"),
              (std::vector<std::string>{"Shutdown:p5-b", "Shutdown:p5-a", "Shutdown:p3", "Shutdown:p1"}));
}

TEST_F(FrameworkTest, PassesRunInTickPriorityAndEqualPrioritiesAllTick) {
    // a and c share tick priority 2 and both tick. c stays out of the idle pass, which refuses a
    // second service with the same priority, and a stays out of the post-tick pass.
    auto a = AddService(1, "a", 0, 2, kTick | kIdle);
    auto b = AddService(2, "b", 0, 1, kTick | kPostTick | kIdle);
    auto c = AddService(3, "c", 0, 2, kTick | kPostTick);   // same tick priority as a
    auto stopper = AddService(4, "stopper", 0, 99, kIdle);  // last in the idle pass
    // Ends the loop in the first frame. With priority 99 it comes last, so the idle calls of b and
    // a are still made.
    stopper->mOnIdle = [](uint32) { return AppExit::kAppExit; };
    for (auto* s : {a.Get(), b.Get(), c.Get()}) s->mRecordFrames = true;
    mApp->mRecordFrames = true;
    mFw->SetApplication(mApp.Get());
    cZKAssertCapture capture;
    EXPECT_EQ(mFw->Execute(), 0);

    std::vector<std::string> frame;
    // Picks the frame events out of the full list. "Tick" also matches "PostTick" and
    // "app.OnTick", and none of the stage names contains either word.
    for (const std::string& e : mRec.Events())
        if (e.find("Tick") != std::string::npos || e.find("Idle") != std::string::npos) frame.push_back(e);
    std::vector<std::string> expected = {"app.OnTick", "Tick:b",     "Tick:a",     "Tick:c", "app.OnPostTick",
                                         "PostTick:b", "PostTick:c", "app.OnIdle", "Idle:b", "Idle:a"};
    EXPECT_EQ(frame, expected);
    EXPECT_EQ(capture.Count(), 0u) << "different post-tick priorities are no duplicates";
}

// The application's operations of the passes it does not take part in are not called; the
// services' passes run as before.
TEST_F(FrameworkTest, TheApplicationIsCalledOnlyInThePassesItNames) {
    auto b = AddService(2, "b", 0, 1, kTick | kPostTick | kIdle);
    auto stopper = AddService(4, "stopper", 0, 99, kIdle);
    // Ends in frame 1, so two full frames are compared and a pass that differs only in the first
    // frame would show.
    stopper->mOnIdle = [](uint32 frame) { return frame >= 1 ? AppExit::kAppExit : 0; };
    b->mRecordFrames = true;
    mApp->mRecordFrames = true;
    // Leaves only the tick pass for the application: app.OnPostTick and app.OnIdle are missing
    // from the expected list, while b still has its three calls per frame.
    mApp->mFramePasses = kFramePassTick;
    mFw->SetApplication(mApp.Get());
    EXPECT_EQ(mFw->Execute(), 0);
    std::vector<std::string> frames;
    for (const std::string& e : mRec.Events())
        if (e.find("Tick") != std::string::npos || e.find("Idle") != std::string::npos) frames.push_back(e);
    const std::vector<std::string> expected = {"app.OnTick", "Tick:b", "PostTick:b", "Idle:b",
                                               "app.OnTick", "Tick:b", "PostTick:b", "Idle:b"};
    EXPECT_EQ(frames, expected);
    EXPECT_EQ(mApp->mFrames.load(), 0u);
}

TEST_F(FrameworkTest, RegisterOnPassRules) {
    auto a = MakeObject<cFakeService>(&mRec, mFw.Get(), 1, "a", 0, 4);
    auto b = MakeObject<cFakeService>(&mRec, mFw.Get(), 2, "b", 0, 4);
    // Added straight to the framework, since the registration rules need neither an application
    // nor a running loop.
    ASSERT_TRUE(mFw->AddService(1, a.Get(), true));
    ASSERT_TRUE(mFw->AddService(2, b.Get(), true));
    cZKAssertCapture capture;

    // A pass takes service ids, so a service has to be added before it can register.
    EXPECT_FALSE(mFw->RegisterOnTick(99)) << "no such service";
    EXPECT_FALSE(mFw->RegisterOnIdle(99));
    EXPECT_TRUE(mFw->RegisterOnTick(1));
    EXPECT_TRUE(mFw->RegisterOnTick(2)) << "equal tick priorities both tick";
    EXPECT_EQ(capture.Count(), 0u);

    // Post-tick and idle share one rule, so one loop runs both through a pointer to the member
    // function. The same two services with equal priority 4 are used in both passes.
    struct {
        bool (cFramework::*mRegister)(uint32);
        const char* mMessage;
    } cases[] = {
        {&cFramework::RegisterOnPostTick, "cFramework::RegisterOnTick() duplicate priority"},
        {&cFramework::RegisterOnIdle, "cFramework::RegisterOnIdle() duplicate priority"},
    };
    for (const auto& c : cases) {
        // Starts each case at zero reports, so the count of 1 belongs to the refused call alone.
        capture.Clear();
        EXPECT_TRUE((mFw.Get()->*c.mRegister)(1));
        EXPECT_FALSE((mFw.Get()->*c.mRegister)(2)) << c.mMessage;
        ASSERT_EQ(capture.Count(), 1u) << c.mMessage;
        EXPECT_EQ(capture.Reports()[0].mMessage, c.mMessage);
        EXPECT_EQ(capture.Reports()[0].mExpression, "false");
    }
}

// A frame enters a service with a work word only when the word says there is work; a service
// without one is entered on every frame of its pass.
TEST_F(FrameworkTest, WorkWordsDecideWhichFramesEnterAService) {
    // One word per kind of gate: queued and messages open it while they are not 0, due holds the
    // first tick to enter, and stamp is written by the framework. They are declared before the
    // services' functions that refer to them.
    std::atomic<uint32> queued{0}, due{3}, stamp{0}, messages{0};
    auto counted = AddService(2, "counted", 0, 2, kTick);
    counted->mTickWord = &queued;
    counted->mTickGate = kGateWhileSet;
    auto periodic = AddService(3, "periodic", 0, 3, kTick);
    periodic->mTickWord = &due;
    periodic->mTickGate = kGateFromNumber;
    periodic->mOnTick = [&due](uint32 tick) {
        // Moves the gate on from inside the call. Starting at 3, the word goes to 6, 9 and 12, so
        // within ten ticks the service is entered at 3, 6 and 9.
        due = tick + 3;
        return 0;
    };
    auto stamped = AddService(4, "stamped", 0, 4, kTick);
    stamped->mTickWord = &stamp;
    stamped->mTickGate = kGateStampOnly;
    // Without a word, after the stamped one in the pass: sees the stamp of its own tick.
    std::vector<uint32> stampsSeen;
    // Tick priority 9 puts it behind the stamped service with 4, so the stamp of the running tick
    // is already written when it looks.
    auto plain = AddService(1, "plain", 0, 9, kTick);
    plain->mOnTick = [&](uint32) {
        stampsSeen.push_back(stamp.load());
        return 0;
    };
    auto idler = AddService(5, "idler", 0, 5, kIdle);
    idler->mIdleWord = &messages;
    idler->mIdleGate = kGateWhileSet;
    idler->mOnIdle = [&messages](uint32) {
        --messages;  // takes the message
        return 0;
    };

    std::vector<uint32> stampBeforePass;
    uint32 messageFrame = 0;
    mApp->mOnTick = [&](uint32 tick) {
        // The application's tick comes before the services' pass, so the word still holds the
        // previous tick: 0 in tick 1, 9 in tick 10.
        stampBeforePass.push_back(stamp.load());
        // Set in the tick part of a frame and read by the gate in the idle part of the same frame,
        // so one message gives one entry without waiting for the next frame.
        if (tick == 5) ++messages;  // before this frame's idle pass
        return 0;
    };
    mApp->mOnIdle = [&](uint32 frame) {
        // Runs after the tick pass, so a change made here is first seen in the next tick. Set in
        // tick 2 and cleared in tick 4, queued lets the service in at ticks 3 and 4. The joins
        // make sure that the store is done before the frame goes on.
        const uint32 tick = mFw->GetTickNumber();
        if (tick == 5) messageFrame = frame;
        // Work that appears between frames, on another thread: the next frame enters.
        if (tick == 2) std::thread([&queued] { queued.store(1); }).join();
        if (tick == 4) std::thread([&queued] { queued.store(0); }).join();
        return tick >= 10 ? AppExit::kAppExit : 0;
    };
    mFw->SetApplication(mApp.Get());
    ASSERT_EQ(mFw->Execute(), AppExit::kOk);
    ASSERT_EQ(mFw->GetTickNumber(), 10u);

    EXPECT_EQ(plain->mTicksEntered, (std::vector<uint32>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << "no word: every tick";
    EXPECT_EQ(counted->mTicksEntered, (std::vector<uint32>{3, 4})) << "the ticks after work appeared, until it went";
    EXPECT_EQ(periodic->mTicksEntered, (std::vector<uint32>{3, 6, 9})) << "from the tick its word names";
    EXPECT_TRUE(stamped->mTicksEntered.empty()) << "a stamp word is written, the service never entered";
    EXPECT_EQ(stamp.load(), 10u);
    EXPECT_EQ(stampBeforePass, (std::vector<uint32>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(stampsSeen, plain->mTicksEntered) << "written at the stamped service's place in the pass";
    ASSERT_EQ(idler->mFramesEntered.size(), 1u) << "one message, one frame";
    EXPECT_EQ(idler->mFramesEntered[0], messageFrame);
}

TEST_F(FrameworkTest, GatedRegistrationRules) {
    // Stays 0 for the whole test. A while-set gate on it would keep the services out, so the ticks
    // recorded below prove that they were registered without a gate.
    std::atomic<uint32> word{0};
    auto a = MakeObject<cFakeService>(&mRec, mFw.Get(), 1, "a", 0, 4);
    auto b = MakeObject<cFakeService>(&mRec, mFw.Get(), 2, "b", 0, 4);
    a->mRecordFrames = true;
    b->mRecordFrames = true;
    ASSERT_TRUE(mFw->AddService(1, a.Get(), true));
    ASSERT_TRUE(mFw->AddService(2, b.Get(), true));
    cZKAssertCapture capture;
    EXPECT_FALSE(mFw->RegisterOnTickGated(99, &word, kGateWhileSet)) << "no such service";
    EXPECT_FALSE(mFw->RegisterOnIdleGated(99, &word, kGateWhileSet));
    // A null word or an unknown gate registers as the plain call: entered every frame.
    EXPECT_TRUE(mFw->RegisterOnTickGated(1, nullptr, kGateWhileSet));
    // Gate 0 and, in the next call, gate 77 are values the framework does not know; the word
    // itself is valid in both.
    EXPECT_TRUE(mFw->RegisterOnTickGated(2, &word, 0));
    EXPECT_TRUE(mFw->RegisterOnIdleGated(1, &word, 77));
    // A gate does not lift the rule on priorities: a holds 4 in the idle pass, so b is refused and
    // reported, and later only "Idle:a" appears.
    EXPECT_FALSE(mFw->RegisterOnIdleGated(2, &word, kGateWhileSet)) << "the idle pass refuses a priority it holds";
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mMessage, "cFramework::RegisterOnIdle() duplicate priority");
    // Init, one Run and Shutdown are called by hand, which gives exactly one frame. The first
    // frame ticks at once, without moving the clock.
    mFw->SetApplication(mApp.Get());
    ASSERT_TRUE(mFw->Init());
    EXPECT_EQ(mFw->Run(), 0);
    EXPECT_EQ(mRec.With("Tick:"), (std::vector<std::string>{"Tick:a", "Tick:b"}));
    EXPECT_EQ(mRec.With("Idle:"), (std::vector<std::string>{"Idle:a"}));
    EXPECT_TRUE(mFw->Shutdown());
}

// ---------------------------------------------------------------------------------------------
// Tick rate against the fake clock

TEST_F(FrameworkTest, TickRateGivesTheTicksOfOneFakeSecond) {
    // Rate 0 gives no tick at all. The loop still has to reach the end of the second, so the end
    // is decided in the idle pass, which does not need a tick.
    struct {
        uint64 mRate;
        uint32 mTicks;  // ticks in the first 1000 ms: one per 1/rate s from 0 (the loop sleeps to
                        // the rate's exact grid, not to the timer's whole-millisecond period)
    } cases[] = {{120, 121}, {60, 61}, {30, 31}, {1, 1}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mRate);
        mFw = new ZK_NEW(kMemSystem, "cFrameWork") cFramework();
        mFw->SetFrameWaiter(&mWaiter);
        // The waiter is shared by the cases, so its counters start again for each. Its clock runs
        // on, and the elapsed time is counted by each framework for itself.
        mWaiter.mWaits = 0;
        mWaiter.mLongest = 0;
        mApp = MakeObject<cFakeApp>(&mRec, mFw.Get());
        // The functions below keep a plain pointer. A counted one inside the application would
        // refer back to the framework that holds the application.
        cFramework* fw = mFw.Get();
        uint32 ticks = 0;
        mApp->mOnTick = [fw, &ticks](uint32) {
            // Counts only ticks inside the first 1000 ms; the loop may make one more before the
            // idle pass ends it.
            if (fw->GetClockElapsed(kTimeMilliseconds) < 1000) ++ticks;
            return 0;
        };
        mApp->mOnIdle = [fw](uint32) { return fw->GetClockElapsed(kTimeMilliseconds) >= 1000 ? -16 : 0; };
        mFw->SetApplication(mApp.Get());
        mFw->SetTickRate(c.mRate);

        EXPECT_EQ(mFw->Execute(), 0);
        EXPECT_EQ(ticks, c.mTicks);
        // A single wait has an upper limit, so even without ticks the loop comes round now and
        // then.
        EXPECT_LE(mWaiter.mLongest, cFramework::kMaxWaitNs);
        // The loop sleeps between ticks instead of turning: about one frame per tick.
        EXPECT_LE(mApp->mFrames.load(), c.mTicks + 12);
    }
}

TEST_F(FrameworkTest, MeasuredTickRateFollowsThePeriod) {
    mFw->SetApplication(mApp.Get());
    StopAfterFrames(20);
    EXPECT_EQ(mFw->Execute(), 0);
    // Ticks 8 1/3 ms apart land 8 or 9 whole milliseconds apart.
    const uint64 measured = mFw->GetTimer()->GetMeasuredTickRate();
    EXPECT_TRUE(measured == 125u || measured == 111u) << measured << ": 1000 / 8 or 9 ms";
    EXPECT_EQ(mFw->GetTickNumber(), 20u);
}

TEST_F(FrameworkTest, RunWithoutExecuteDoesNotSleep) {
    mFw->SetApplication(mApp.Get());
    ASSERT_TRUE(mFw->Init());
    // All five frames see the same fake time. The first one ticks, the other four have only an
    // idle pass, so frame and tick numbers part.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(mFw->Run(), 0);
    // Sleeping belongs to the loop in Execute; a caller who uses Run has to pace the frames.
    EXPECT_EQ(mWaiter.mWaits, 0u);
    EXPECT_EQ(mFw->GetTickNumber(), 1u) << "fake time stood still: only the first frame ticked";
    EXPECT_EQ(mFw->GetFrameNumber(), 5u);
    EXPECT_TRUE(mFw->Shutdown());
}

TEST_F(FrameworkTest, ClockElapsedCountsFromInit) {
    mFw->SetApplication(mApp.Get());
    // Time that passes before Init must not appear in the elapsed time checked next.
    mClock.AdvanceMs(5000);
    ASSERT_TRUE(mFw->Init());
    EXPECT_EQ(mFw->GetClockElapsed(kTimeMilliseconds), 0u);
    mClock.AdvanceMs(1500);
    EXPECT_EQ(mFw->GetClockElapsed(kTimeMilliseconds), 1500u);
    // Units are cut to whole numbers and not rounded: 1500 ms is 1 second, and 150 hundredths.
    EXPECT_EQ(mFw->GetClockElapsed(kTimeSeconds), 1u);
    EXPECT_EQ(mFw->GetClockElapsed(kTimeMicroseconds), 1500000u);
    EXPECT_EQ(mFw->GetClockElapsed(kTimeNanoseconds), 1500000000u);
    EXPECT_EQ(mFw->GetClockElapsed(kTimeHundredths), 150u);
    EXPECT_EQ(mFw->GetClockElapsed(99), 1500u) << "an unknown unit counts as milliseconds";
    EXPECT_EQ(mFw->GetTimer()->GetElapsed(kTimeMilliseconds), 1500u) << "the same clock as the tick timer";
    EXPECT_TRUE(mFw->Shutdown());
}

// ---------------------------------------------------------------------------------------------
// Loop results

TEST_F(FrameworkTest, ApplicationTickResultEndsTheLoop) {
    auto s = AddService(1, "s", 0, 0, kTick | kIdle);
    s->mRecordFrames = true;
    // Ticks count from 1, so two full frames run before the third tick returns 7. A result other
    // than the plain exit value is passed on as the exit code.
    mApp->mOnTick = [](uint32 tick) { return tick == 3 ? 7 : 0; };
    mFw->SetApplication(mApp.Get());
    EXPECT_EQ(mFw->Execute(), 7);
    EXPECT_EQ(mRec.With("Tick:s").size(), 2u) << "no service ticks in the frame that ended the loop";
    EXPECT_EQ(mRec.With("Idle:s").size(), 2u) << "and no idle pass";
    // The frame that the application's tick ended is not counted. An idle result is different:
    // there the ending frame counts, as FrameResultsBecomeExitCodes shows.
    EXPECT_EQ(mFw->GetFrameNumber(), 2u);
    EXPECT_EQ(mRec.With("app.ShutdownPostFramework").size(), 1u) << "Shutdown ran";
}

TEST_F(FrameworkTest, FrameResultsBecomeExitCodes) {
    // -16 is the plain request to leave and becomes 0; the other results come out unchanged. That
    // includes 2, which has another meaning when it comes in through SetExitRequest.
    struct {
        int32 mIdleResult;
        int32 mExpected;
    } cases[] = {{-16, 0}, {5, 5}, {-1, -1}, {2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mIdleResult);
        mFw = new ZK_NEW(kMemSystem, "cFrameWork") cFramework();
        mFw->SetFrameWaiter(&mWaiter);
        mApp = MakeObject<cFakeApp>(&mRec, mFw.Get());
        auto s = AddService(1, "idler", 0, 0, kIdle);
        const int32 result = c.mIdleResult;
        // Frame 4 is the fifth one, counting from 0, so the frame number checked below is 5.
        s->mOnIdle = [result](uint32 frame) { return frame == 4 ? result : 0; };
        mFw->SetApplication(mApp.Get());
        EXPECT_EQ(mFw->Execute(), c.mExpected);
        EXPECT_EQ(mFw->GetFrameNumber(), 5u) << "the frame counts also when an idle call ends the loop";
    }
}

TEST_F(FrameworkTest, ExitRequests) {
    struct {
        int32 mRequest;
        int32 mExpected;
    } cases[] = {
        {-16, 0},
        {9, 9},
        // Outside service mode the status is still "start pending", so a status event ends the loop.
        {2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mRequest);
        mFw = new ZK_NEW(kMemSystem, "cFrameWork") cFramework();
        mFw->SetFrameWaiter(&mWaiter);
        mApp = MakeObject<cFakeApp>(&mRec, mFw.Get());
        cFramework* fw = mFw.Get();
        const int32 request = c.mRequest;
        mApp->mOnIdle = [fw, request](uint32 frame) {
            // The request is made inside frame 2 while the function itself returns 0, so only the
            // request can end the loop. That frame is finished and counted, which gives 3.
            if (frame == 2) fw->SetExitRequest(request);
            return 0;
        };
        mFw->SetApplication(mApp.Get());
        EXPECT_EQ(mFw->Execute(), c.mExpected);
        EXPECT_EQ(mFw->GetFrameNumber(), 3u);
    }
}

TEST_F(FrameworkTest, FailedShutdownPhaseGivesShutdownErrorOnlyAfterACleanLoop) {
    // A failing phase stops the phases behind it. The code becomes -3 only if the loop ended
    // cleanly: with a loop result of 4 the failure in ShutdownLibraries leaves the 4 in place.
    struct {
        std::string mFailIn;
        int32 mLoopResult;
        int32 mExpected;
        std::vector<std::string> mSkipped;
    } cases[] = {
        {"ShutdownApplication", -16, -3, {"app.ShutdownServices", "app.ShutdownPostFramework"}},
        {"ShutdownFactories", -16, -3, {"app.ShutdownLibraries", "app.ShutdownPostFramework"}},
        {"ShutdownLibraries", 4, 4, {"app.ShutdownPostFramework"}},
        {"ShutdownPostFramework", -16, -3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mFailIn);
        // The recorder belongs to the fixture and lives through the cases, so events of the case
        // before would spoil the check for skipped phases.
        mRec.Clear();
        mFw = new ZK_NEW(kMemSystem, "cFrameWork") cFramework();
        mFw->SetFrameWaiter(&mWaiter);
        mApp = MakeObject<cFakeApp>(&mRec, mFw.Get());
        mApp->mFailIn = c.mFailIn;
        const int32 result = c.mLoopResult;
        mApp->mOnIdle = [result](uint32) { return result; };
        mFw->SetApplication(mApp.Get());
        EXPECT_EQ(mFw->Execute(), c.mExpected);
        // Looks for the named phases only; an empty list, as in the last case, means that nothing
        // comes after the failing phase.
        for (const std::string& skipped : c.mSkipped) EXPECT_TRUE(mRec.With(skipped).empty()) << skipped;
    }
}

// ---------------------------------------------------------------------------------------------
// Failing start-up

TEST_F(FrameworkTest, FailingStageUnwindsTheStagesDoneNewestFirst) {
    // Shared by the cases that fail after the factories are done. The stage that fails is unwound
    // as well: AddLibraries failing still leads to ShutdownLibraries, and InitApplication to
    // ShutdownApplication.
    const std::vector<std::string> down = {"app.ShutdownServices", "app.ShutdownFactories", "app.ShutdownLibraries",
                                           "app.ShutdownPostFramework"};
    struct {
        std::string mFail;
        bool mThrow;
        // Only events of the application are listed here, without the Shutdown events of the
        // services.
        std::vector<std::string> mUnwinding;
    } cases[] = {
        {"InitPreFramework", false, {"app.ShutdownPostFramework"}},
        {"AddLibraries", false, {"app.ShutdownLibraries", "app.ShutdownPostFramework"}},
        {"AddFactories", false, {"app.ShutdownFactories", "app.ShutdownLibraries", "app.ShutdownPostFramework"}},
        {"AddServices", false, down},
        {"InitServices", false, down},
        {"InitApplication", false, {"app.ShutdownApplication", down[0], down[1], down[2], down[3]}},
        {"AddFactories", true, {"app.ShutdownFactories", "app.ShutdownLibraries", "app.ShutdownPostFramework"}},
        {"InitApplication", true, {"app.ShutdownApplication", down[0], down[1], down[2], down[3]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mFail + (c.mThrow ? " (throws)" : ""));
        mRec.Clear();
        mFw = new ZK_NEW(kMemSystem, "cFrameWork") cFramework();
        mFw->SetFrameWaiter(&mWaiter);
        mApp = MakeObject<cFakeApp>(&mRec, mFw.Get());
        // One service is present, so the unwinding has something to shut down. The next line picks
        // the field that makes the stage throw or return false.
        AddService(1, "svc", 0, 0, kIdle);
        (c.mThrow ? mApp->mThrowIn : mApp->mFailIn) = c.mFail;
        mFw->SetApplication(mApp.Get());
        cZKAssertCapture capture;

        EXPECT_EQ(mFw->Execute(), AppExit::kInitError);
        std::vector<std::string> events = mRec.Events();
        // Everything behind the failing stage's own event belongs to the unwinding, so the
        // comparison starts one entry later. The ASSERT keeps the loop from starting beyond the
        // end.
        auto failed = std::find(events.begin(), events.end(), "app." + c.mFail);
        ASSERT_NE(failed, events.end());
        std::vector<std::string> after;
        for (auto it = failed + 1; it != events.end(); ++it)
            if (it->compare(0, 4, "app.") == 0) after.push_back(*it);
        EXPECT_EQ(after, c.mUnwinding);
        EXPECT_EQ(mApp->mFrames.load(), 0u) << "no frame ran";
        EXPECT_EQ(mFw->GetApplication(), nullptr);
        // A thrown exception gives the same exit code and the same unwinding as a false result;
        // the report with the stage's name is the extra.
        if (c.mThrow) {
            EXPECT_TRUE(capture.Saw(c.mFail + " - Exception caught!"));
        }
    }
}

TEST_F(FrameworkTest, WithoutApplicationInitUnwindsAndExecuteFails) {
    EXPECT_EQ(mFw->Execute(), AppExit::kInitError);
    // The configuration is dropped by the post-framework stage, so null shows that the unwinding
    // got that far even without an application.
    EXPECT_EQ(mFw->GetConfig(), nullptr);
}

TEST_F(FrameworkTest, FailingServiceInitIsReportedAndEveryServiceShutsDown) {
    struct {
        const char* mWhat;
        // Applied to the second of three services, so there is one service before the failure and
        // one after it.
        std::function<void(cFakeService*)> mBreak;
        const char* mMessage;
    } cases[] = {
        {"returns false", [](cFakeService* s) { s->mInitResult = false; }, "InitSrv failed : second"},
        {"throws system_error",
         [](cFakeService* s) {
             // The message of a system_error also holds text from the standard library. The case
             // therefore has no exact message, and only the word "disk" is searched for.
             s->mInitThrows = [] { throw std::system_error(std::make_error_code(std::errc::io_error), "disk"); };
         },
         nullptr},
        {"throws anything else", [](cFakeService* s) { s->mInitThrows = [] { throw 42; }; },
         "InitSrv - Exception caught!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        mRec.Clear();
        mFw = new ZK_NEW(kMemSystem, "cFrameWork") cFramework();
        mFw->SetFrameWaiter(&mWaiter);
        mApp = MakeObject<cFakeApp>(&mRec, mFw.Get());
        AddService(1, "first", 1, 0);
        // AddService returns a counted pointer; the application's list keeps the service alive
        // after this temporary one is gone.
        c.mBreak(AddService(2, "second", 2, 0).Get());
        AddService(3, "third", 3, 0);
        mFw->SetApplication(mApp.Get());
        cZKAssertCapture capture;

        EXPECT_EQ(mFw->Execute(), AppExit::kInitError);
        // The pass stops at the failure and "third" gets no Init. Shutdown still reaches it, so a
        // service's Shutdown must cope with an Init that did not run.
        EXPECT_EQ(mRec.With("Init:"), (std::vector<std::string>{"Init:first", "Init:second"}));
        EXPECT_TRUE(mRec.With("app.InitServices").empty());
        EXPECT_TRUE(mRec.With("PostInit:").empty());
        EXPECT_EQ(mRec.With("Shutdown:").size(), 3u) << "also the service never initialised";
        ASSERT_EQ(capture.Count(), 1u);
        if (c.mMessage != nullptr) {
            EXPECT_EQ(capture.Reports()[0].mMessage, c.mMessage);
        } else {
            EXPECT_NE(capture.Reports()[0].mMessage.find("disk"), std::string::npos);
        }
    }
}

TEST_F(FrameworkTest, PostInitFailureStopsThePassAndAThrowDoesNot) {
    auto a = AddService(1, "a", 1, 0);
    auto b = AddService(2, "b", 2, 0);
    AddService(3, "c", 3, 0);
    // b is second in priority order: a has had its PostInit, and c is not asked any more.
    b->mPostInitResult = false;
    mFw->SetApplication(mApp.Get());
    cZKAssertCapture capture;
    EXPECT_EQ(mFw->Execute(), AppExit::kInitError);
    EXPECT_EQ(mRec.With("PostInit:"), (std::vector<std::string>{"PostInit:a", "PostInit:b"}));
    EXPECT_TRUE(capture.Saw("service PostInit failed!"));
}

TEST_F(FrameworkTest, FailingServiceShutdownDoesNotStopTheWalk) {
    AddService(1, "a", 1, 0);
    // The two kinds of failure sit in the middle of the walk d, c, b, a. c throws and b returns
    // false, yet b and a still get their call.
    AddService(2, "b", 2, 0)->mShutdownResult = false;
    AddService(3, "c", 3, 0)->mShutdownThrows = true;
    AddService(4, "d", 4, 0);
    mFw->SetApplication(mApp.Get());
    StopAfterFrames(1);
    EXPECT_EQ(mFw->Execute(), AppExit::kOk) << "a service's failed Shutdown does not fail the shutdown";
    EXPECT_EQ(mRec.With("Shutdown:"),
              (std::vector<std::string>{"Shutdown:d", "Shutdown:c", "Shutdown:b", "Shutdown:a"}));
}

TEST_F(FrameworkTest, ThrowingFrameStillShutsDown) {
    mApp->mOnTick = [](uint32 tick) -> int32 {
        // Tick 1 passes, so the exception comes out of a loop that is already running. It becomes
        // the exit code kExceptionError, and the shutdown stages still run to the last.
        if (tick == 2) throw std::runtime_error("frame failed");
        return 0;
    };
    mFw->SetApplication(mApp.Get());
    cZKAssertCapture capture;
    EXPECT_EQ(mFw->Execute(), AppExit::kExceptionError);
    EXPECT_TRUE(capture.Saw("Run - Exception caught!"));
    EXPECT_EQ(mRec.With("app.ShutdownPostFramework").size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Signals and waking

TEST_F(FrameworkTest, StopSignalRaisedInAFrameEndsTheLoopWithOk) {
    for (int sig : {SIGTERM, SIGINT, SIGABRT}) {
        SCOPED_TRACE(ZKPlatform::SignalName(sig));
        mFw = new ZK_NEW(kMemSystem, "cFrameWork") cFramework();  // the real waiter
        mApp = MakeObject<cFakeApp>(&mRec, mFw.Get());
        // raise returns only after the handler has run on this thread, so the stop is known before
        // frame 1 ends. Without the framework's handler these signals would end the test process.
        mApp->mOnIdle = [sig](uint32 frame) {
            if (frame == 1) raise(sig);
            return 0;
        };
        mFw->SetApplication(mApp.Get());
        mFw->SetTickRate(120);
        EXPECT_EQ(mFw->Execute(), AppExit::kOk);
        // Frames 0 and 1 ran, hence 2.
        EXPECT_EQ(mApp->mFrames.load(), 2u) << "the frame that saw the signal ends, the next one does not run";
        // The signal number can still be read after the shutdown.
        EXPECT_EQ(ZKPlatform::GetStopSignal(), sig);
    }
}

TEST_F(FrameworkTest, SignalFromAnotherThreadWakesASleepingLoop) {
    struct sigaction before;
    // A null new action only reads the current one, so the handler can be compared after the runs.
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &before), 0);
    // At rate 0 no tick is due, at rate 1 the next one is up to a second away. In both the loop
    // sleeps and something else has to wake it.
    for (uint64 rate : {0ull, 1ull}) {
        SCOPED_TRACE(rate);
        mFw = new ZK_NEW(kMemSystem, "cFrameWork") cFramework();  // the real waiter
        mApp = MakeObject<cFakeApp>(&mRec, mFw.Get());
        std::mutex m;
        std::condition_variable cv;
        // Tells the other thread that a frame has run and the handler is in place. A SIGTERM
        // before that would meet the default action and end the process.
        bool idleRan = false;
        mApp->mOnIdle = [&](uint32) {
            std::lock_guard<std::mutex> lock(m);
            idleRan = true;
            cv.notify_all();
            return 0;
        };
        mFw->SetApplication(mApp.Get());
        mFw->SetTickRate(rate);
        std::thread killer([&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return idleRan; });
            // The lock is given up before the signal, because the idle function takes the same
            // mutex and the main thread might be waiting for it.
            lock.unlock();
            raise(SIGTERM);  // handled on this thread; the loop's descriptor wakes the main one
        });
        EXPECT_EQ(mFw->Execute(), AppExit::kOk);
        // Joined inside the loop body, since the thread uses the mutex, the condition and the flag
        // of this round.
        killer.join();
    }
    struct sigaction after;
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "the shutdown puts the old disposition back";
}

TEST_F(FrameworkTest, ExitRequestFromAnotherThreadEndsTheLoop) {
    mFw = new ZK_NEW(kMemSystem, "cFrameWork") cFramework();  // the real waiter
    mApp = MakeObject<cFakeApp>(&mRec, mFw.Get());
    mFw->SetApplication(mApp.Get());
    // Without ticks the loop mostly sleeps, so the request has to be noticed while it waits.
    mFw->SetTickRate(0);
    // Holds the request back until the loop is running, so it ends frames in progress and does not
    // arrive during the start.
    std::atomic<bool> running{false};
    mApp->mOnIdle = [&](uint32) {
        running = true;
        return 0;
    };
    cFramework* fw = mFw.Get();
    std::thread other([&] {
        while (!running) std::this_thread::yield();
        fw->SetExitRequest(-16);
    });
    EXPECT_EQ(mFw->Execute(), AppExit::kOk);
    other.join();
}

TEST_F(FrameworkTest, StopLeftFromAnEarlierRunDoesNotEndTheNextOne) {
    mApp->mOnIdle = [](uint32 frame) {
        // Leaves a stop signal behind from the first run. The signal state belongs to the process
        // and not to a framework, so a new framework object alone does not clear it.
        if (frame == 0) raise(SIGTERM);
        return 0;
    };
    mFw->SetApplication(mApp.Get());
    EXPECT_EQ(mFw->Execute(), 0);

    mFw = new ZK_NEW(kMemSystem, "cFrameWork") cFramework();
    mFw->SetFrameWaiter(&mWaiter);
    mApp = MakeObject<cFakeApp>(&mRec, mFw.Get());
    StopAfterFrames(3);
    mFw->SetApplication(mApp.Get());
    EXPECT_EQ(mFw->Execute(), 0);
    // Three frames mean that the loop ended by its own idle function and not by the old signal.
    EXPECT_EQ(mApp->mFrames.load(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Service mode

namespace {

// A datagram socket standing in for the service manager.
class cNotifySocket {
public:
    explicit cNotifySocket(bool abstract) {
        // Non-blocking, because Received reads until nothing is left; a blocking recv would hang
        // on the empty queue.
        mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Process id and counter make the name differ between test processes and between sockets
        // of one process.
        std::string name = "chirpadoo-notify-" + std::to_string(getpid()) + "-" + std::to_string(++sCount);
        socklen_t length;
        // An abstract name starts with a zero byte in sun_path and is written with "@" in the
        // variable. The address is zeroed, so copying to position 1 leaves that byte in place.
        if (abstract) {
            mEnv = "@" + name;
            std::memcpy(address.sun_path + 1, name.data(), name.size());
            // The length ends exactly behind the name. Zero bytes count in an abstract name, so
            // the full structure size would bind a different address.
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        } else {
            // A writable array, as mkdtemp fills in the name. The path is short enough for
            // sun_path together with "/notify".
            char dir[] = "/tmp/zkfw-XXXXXX";
            mDir = mkdtemp(dir);
            mEnv = mDir + "/notify";
            std::strcpy(address.sun_path, mEnv.c_str());
            length = sizeof address;
        }
        // A constructor cannot use ASSERT, so the result is kept for the test to check.
        mBound = bind(mFd, reinterpret_cast<sockaddr*>(&address), length) == 0;
        setenv("NOTIFY_SOCKET", mEnv.c_str(), 1);
    }
    ~cNotifySocket() {
        // Takes the address out of the environment first, so that later tests do not report to a
        // closed socket.
        unsetenv("NOTIFY_SOCKET");
        close(mFd);
        if (!mDir.empty()) {
            // Binding to a path leaves a socket file, and rmdir works only on an empty folder, so
            // the file goes first. Abstract names leave nothing behind.
            unlink(mEnv.c_str());
            rmdir(mDir.c_str());
        }
    }
    std::vector<std::string> Received() {
        std::vector<std::string> out;
        char buffer[512];
        for (;;) {
            // Each recv takes one datagram, so each entry is one whole message and the order of
            // sending is kept.
            ssize_t n = recv(mFd, buffer, sizeof buffer, 0);
            if (n < 0) break;
            out.emplace_back(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    bool mBound = false;

private:
    static inline int sCount = 0;
    int mFd;
    std::string mDir;
    std::string mEnv;
};

}  // namespace

TEST_F(FrameworkTest, ServiceModeReportsReadyAndStopping) {
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract address" : "path");
        // Made anew for each kind of address, so the messages of one round cannot mix with the
        // other.
        cNotifySocket manager(abstract);
        ASSERT_TRUE(manager.mBound);
        mFw = new ZK_NEW(kMemSystem, "cFrameWork") cFramework();
        mFw->SetFrameWaiter(&mWaiter);
        mApp = MakeObject<cFakeApp>(&mRec, mFw.Get());
        cFramework* fw = mFw.Get();
        // Frame 1 asks for a status report and frame 3 raises the stop signal. Frames 0 to 3 give
        // the 4 checked below.
        mApp->mOnIdle = [fw](uint32 frame) {
            if (frame == 1) fw->SetExitRequest(AppExit::kServiceEvent);  // "interrogate": report again, go on
            if (frame == 3) raise(SIGTERM);                              // the stop control
            return 0;
        };
        mFw->SetApplication(mApp.Get());
        mFw->SetServiceMode(1);
        mFw->SetServiceName("chirpadoo");

        EXPECT_EQ(mFw->Execute(), AppExit::kOk);
        EXPECT_EQ(mApp->mFrames.load(), 4u) << "the status event did not end the loop";
        // One entry per message: ready once the start is done, the repeated status from frame 1,
        // stopping, and the final state with the exit code. The repeated one has no READY line.
        std::vector<std::string> expected = {
            "READY=1\nSTATUS=running",
            "STATUS=running",
            "STOPPING=1\nSTATUS=stopping",
            "STATUS=stopped: kOk (0)\nEXIT_STATUS=0",
        };
        EXPECT_EQ(manager.Received(), expected);
        EXPECT_EQ(mFw->GetServiceState(), cFramework::kServiceStopped);
    }
}

TEST_F(FrameworkTest, ServiceModeReportsAFailedStart) {
    cNotifySocket manager(false);
    ASSERT_TRUE(manager.mBound);
    mApp->mFailIn = "InitApplication";
    mFw->SetApplication(mApp.Get());
    mFw->SetServiceMode(1);
    EXPECT_EQ(mFw->Execute(), AppExit::kInitError);
    // No READY message appears, as the start did not succeed. The exit status is the low byte of
    // the code: -2 is 256 - 2 = 254.
    std::vector<std::string> expected = {"STOPPING=1\nSTATUS=stopping",
                                         "STATUS=stopped: kInitError (-2)\nEXIT_STATUS=254"};
    EXPECT_EQ(manager.Received(), expected);
}

TEST_F(FrameworkTest, ServiceModeFailsWithoutNotifySocket) {
    // Removes a variable the test process may have inherited. Service mode needs the address
    // before the first stage, so the list of events stays empty.
    unsetenv("NOTIFY_SOCKET");
    mFw->SetApplication(mApp.Get());
    mFw->SetServiceMode(1);
    EXPECT_EQ(mFw->Execute(), AppExit::kInitError);
    EXPECT_TRUE(mRec.Events().empty()) << "no stage ran, nothing to unwind";
    EXPECT_EQ(mFw->GetServiceState(), cFramework::kServiceStartPending);
}

TEST_F(FrameworkTest, ServiceNameIsCutToItsField) {
    EXPECT_STREQ(mFw->GetServiceName(), "unknown");
    mFw->SetServiceName("chirpadoo");
    EXPECT_STREQ(mFw->GetServiceName(), "chirpadoo");
    // 258 ASCII bytes, then a two-byte character that does not fit.
    std::string longName(258, 'a');
    longName += "\xC3\xA9tail";
    mFw->SetServiceName(longName.c_str());
    EXPECT_EQ(std::string(mFw->GetServiceName()), std::string(258, 'a'));
}

// ---------------------------------------------------------------------------------------------
// Objects, factories, services

TEST_F(FrameworkTest, CreateObjectRoutesToTheFactoryOfTheClass) {
    // Both factories claim class 101. The first is registered first and keeps it, so 101 is
    // expected there and only 102 goes to the second.
    auto first = MakeObject<cFakeFactory>(mFw.Get(), "first", std::vector<uint32>{100, 101});
    auto second = MakeObject<cFakeFactory>(mFw.Get(), "second", std::vector<uint32>{101, 102});
    ASSERT_TRUE(mFw->RegisterFactory(first.Get()));
    ASSERT_TRUE(mFw->RegisterFactory(second.Get()));
    cZKAssertCapture capture;

    struct {
        uint32 mCid;
        cFakeFactory* mServedBy;
    } cases[] = {{100, first.Get()}, {101, first.Get()}, {102, second.Get()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mCid);
        // The first factory serves two of the cases, so the check is for one more call and not for
        // a total.
        size_t before = c.mServedBy->mCalls.size();
        tAutoRefCount<cIObject> object;
        EXPECT_TRUE(mFw->CreateObject(c.mCid, kIID_cIObject, &object, "caller.cpp", 77));
        ASSERT_NE(object.Get(), nullptr);
        ASSERT_EQ(c.mServedBy->mCalls.size(), before + 1);
        EXPECT_EQ(c.mServedBy->mCalls.back().mCid, c.mCid);
        // File name and line of the caller go through to the factory unchanged.
        EXPECT_EQ(c.mServedBy->mCalls.back().mFile, "caller.cpp");
        EXPECT_EQ(c.mServedBy->mCalls.back().mLine, 77);
    }
    EXPECT_EQ(capture.Count(), 0u);

    void* out = nullptr;
    // No factory claimed 555: the call fails with a report, and the out-pointer keeps its null.
    EXPECT_FALSE(mFw->CreateObject(555, kIID_cIObject, &out, "caller.cpp", 80));
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mMessage,
              "cFramework::CreateObject() failed to create object - you forgot to add it to the factory");

    // A filled out-parameter is reported, and the object is made all the same.
    capture.Clear();
    // Only has to differ from null; it is not followed. The report names the filled pointer, and
    // the call then overwrites it.
    cIObject* stale = reinterpret_cast<cIObject*>(0x1);
    out = stale;
    EXPECT_TRUE(mFw->CreateObject(100, kIID_cIObject, &out, "caller.cpp", 81));
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mExpression, "(!*ppvObj)");
    EXPECT_EQ(capture.Reports()[0].mMessage, "uninitialized memory passed to CreateObject()");
    ASSERT_NE(out, stale);
    // A raw out-pointer owns the reference it received, so it is given back by hand.
    static_cast<cIObject*>(out)->Release();
}

TEST_F(FrameworkTest, RegisterFactoryRefusesTheSameObjectTwice) {
    auto factory = MakeObject<cFakeFactory>(mFw.Get(), "plugin", std::vector<uint32>{7});
    // The same name in a different object: the check for duplicates compares objects and not
    // names.
    auto twin = MakeObject<cFakeFactory>(mFw.Get(), "plugin", std::vector<uint32>{8});
    cZKAssertCapture capture;
    EXPECT_FALSE(mFw->RegisterFactory(nullptr));
    EXPECT_TRUE(mFw->RegisterFactory(factory.Get()));
    EXPECT_FALSE(mFw->RegisterFactory(factory.Get()));
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mMessage, "Attempt to add duplicate factory to framework");
    // The refused second call did not run Init again.
    EXPECT_EQ(factory->mInits, 1);
    EXPECT_TRUE(mFw->RegisterFactory(twin.Get())) << "another object with the same name is accepted";
    EXPECT_EQ(mFw->GetFactoryCount(), 2u);
    EXPECT_EQ(factory->GetRefCount(), 3) << "the test, the factory list and the class map";
}

TEST_F(FrameworkTest, FactoriesArePostInitialisedAfterTheStageAndDroppedAtShutdown) {
    auto factory = MakeObject<cFakeFactory>(mFw.Get(), "f", std::vector<uint32>{300});
    cFramework* fw = mFw.Get();
    cFakeFactory* f = factory.Get();
    // Registers a factory in the stage meant for it, so the framework's own step after that stage
    // is tested.
    class cFactoryApp : public cFakeApp {
    public:
        using cFakeApp::cFakeApp;
        bool AddFactories() override {
            mFw->RegisterFactory(mFactory);
            return Stage("AddFactories");
        }
        // A plain pointer; the test's own reference keeps the factory alive for the whole run.
        cFakeFactory* mFactory = nullptr;
    };
    auto app = MakeObject<cFactoryApp>(&mRec, fw);
    app->mFactory = f;
    app->mOnIdle = [&](uint32) {
        // Checked from inside the first frame: the factory must be through PostInit before the
        // loop starts.
        EXPECT_EQ(f->mPostInits, 1);
        return -16;
    };
    mFw->SetApplication(app.Get());
    EXPECT_EQ(mFw->Execute(), 0);
    EXPECT_EQ(mFw->GetFactoryCount(), 0u);
    EXPECT_EQ(factory->GetRefCount(), 1) << "only the test's own reference is left";
    void* out = nullptr;
    // The failing lookup below reports an assert; the capture takes it in.
    cZKAssertCapture capture;
    EXPECT_FALSE(mFw->CreateObject(300, kIID_cIObject, &out, __FILE__, __LINE__)) << "the class map is empty";
}

TEST_F(FrameworkTest, RegisterClassFactoryKeepsTheFirst) {
    auto a = MakeObject<cFakeFactory>(mFw.Get(), "a", std::vector<uint32>{});
    auto b = MakeObject<cFakeFactory>(mFw.Get(), "b", std::vector<uint32>{});
    EXPECT_TRUE(mFw->RegisterClassFactory(9, a.Get()));
    // Returns true although the class already has a factory, so the result does not tell who
    // serves it. Only the call counts below show that a kept class 9.
    EXPECT_TRUE(mFw->RegisterClassFactory(9, b.Get()));
    EXPECT_FALSE(mFw->RegisterClassFactory(10, nullptr));
    tAutoRefCount<cIObject> object;
    EXPECT_TRUE(mFw->CreateObject(9, kIID_cIObject, &object, __FILE__, __LINE__));
    EXPECT_EQ(a->mCalls.size(), 1u);
    EXPECT_EQ(b->mCalls.size(), 0u);
}

TEST_F(FrameworkTest, GetServiceAnswers) {
    // Two services under one id, one added as registered and one not, which shows that the third
    // argument reaches the service.
    auto first = MakeObject<cFakeService>(&mRec, mFw.Get(), 92, "first", 0, 0);
    auto second = MakeObject<cFakeService>(&mRec, mFw.Get(), 92, "second", 0, 0);
    EXPECT_FALSE(mFw->AddService(1, nullptr, true));
    EXPECT_TRUE(mFw->AddService(92, first.Get(), true));
    EXPECT_TRUE(mFw->AddService(92, second.Get(), false));
    EXPECT_TRUE(first->IsRegistered());
    EXPECT_FALSE(second->IsRegistered());

    // A marker that is only compared. An unknown id leaves the out-pointer alone, while a known
    // service without the wanted interface leaves it null.
    void* sentinel = reinterpret_cast<void*>(0x5);
    void* out = sentinel;
    EXPECT_FALSE(mFw->GetService(93, kIID_cIZKService, &out));
    EXPECT_EQ(out, sentinel) << "untouched when there is no such service";

    tAutoRefCount<cIZKService> found;
    EXPECT_TRUE(mFw->GetService(92, kIID_cIZKService, &found));
    EXPECT_EQ(found.Get(), static_cast<cIZKService*>(first.Get())) << "an id added twice gives the first";
    // The answer brings its own reference, which found gives back at the end.
    EXPECT_EQ(first->GetRefCount(), 3) << "test, framework and the answer";

    out = nullptr;
    EXPECT_FALSE(mFw->GetService(92, kIID_cIFramework, &out)) << "the service does not offer that interface";
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(mFw->GetServiceCount(), 2u);
}

TEST_F(FrameworkTest, ConfigurationApplicationAndLoggerSlots) {
    // A new framework already has a configuration, so callers need no null check before a real one
    // is set. It holds no keys: reads give the caller's default and writes are refused.
    cIConfig* config = mFw->GetConfig();
    ASSERT_NE(config, nullptr);
    cAssetKey key("missing");
    EXPECT_TRUE(config->GetBool(key, true));
    EXPECT_EQ(config->GetUint32(key, 17u), 17u);
    EXPECT_STREQ(config->GetString(key).GetString(), "");
    EXPECT_EQ(&config->GetString(key), &config->GetString(key, key)) << "one shared empty text";
    EXPECT_FALSE(config->SetBool(key, true));
    EXPECT_EQ(config->GetClassId(), cConfigDummy::kClassId);
    bool visited = false;
    config->ForEach(cIConfig::tConstVisitor([&](const cIAssetKey&, const cConfigData&) { visited = true; }));
    EXPECT_FALSE(visited);

    auto other = MakeObject<cConfigDummy>();
    mFw->SetConfig(other.Get());
    EXPECT_EQ(mFw->GetConfig(), other.Get());
    // Setting the configuration adds one reference, replacing it by null gives that one back. The
    // same holds for the application and the logger slots below.
    EXPECT_EQ(other->GetRefCount(), 2);
    mFw->SetConfig(nullptr);
    EXPECT_EQ(mFw->GetConfig(), nullptr);
    EXPECT_EQ(other->GetRefCount(), 1);

    EXPECT_TRUE(mFw->SetApplication(mApp.Get()));
    EXPECT_EQ(mApp->GetRefCount(), 2);
    // Returns false and still lets go of the application held so far, as the count after it shows.
    EXPECT_FALSE(mFw->SetApplication(nullptr));
    EXPECT_EQ(mApp->GetRefCount(), 1);

    auto smoke = MakeObject<cFakeLogger>();
    mFw->SetSmokeLogger(smoke.Get());
    EXPECT_EQ(mFw->GetSmokeLogger(), smoke.Get());
    // The two logger slots are separate; filling one does not fill the other.
    EXPECT_EQ(mFw->GetLogger(), nullptr);
    mFw->SetSmokeLogger(nullptr);
    EXPECT_EQ(smoke->GetRefCount(), 1);

    mFw->SetErrorCode(2);
    EXPECT_EQ(mFw->GetErrorCode(), 2);
}

TEST_F(FrameworkTest, HeldLoggerReceivesZKLogAndTheStageLines) {
    auto logger = MakeObject<cFakeLogger>();
    mFw->SetLogger(logger.Get());
    EXPECT_EQ(mFw->GetLogger(), logger.Get());
    // ZKLog names no framework; setting the logger is enough to send its lines there.
    ZKLog(6, kLogMAIN, "plain line %d", 1);
    EXPECT_TRUE(logger->Has("plain line 1"));

    AddService(1, "svc", 0, 0);
    mFw->SetApplication(mApp.Get());
    StopAfterFrames(1);
    EXPECT_EQ(mFw->Execute(), 0);
    // A sample of lines from start to end. The last ones come from the shutdown, so the logger
    // must stay in place until that is over.
    for (const char* line : {"Add Services", "InitSrv: svc", "Post InitSrv: svc", "framework.shutdown.app",
                             "ShutdownServices(svc)", "ShutdownServices: done", "framework.shutdown.postfw"})
        EXPECT_TRUE(logger->Has(line)) << line;

    // The logger has to be taken out by hand after the run. A line logged afterwards does not
    // reach it, and the count of 1 shows that only the test still holds it.
    mFw->SetLogger(nullptr);
    ZKLog(6, kLogMAIN, "after %d", 2);
    EXPECT_FALSE(logger->Has("after 2"));
    EXPECT_EQ(logger->GetRefCount(), 1) << "no module keeps a reference";
}

TEST_F(FrameworkTest, ExitCodeNames) {
    // The last two rows are numbers without a name, one from a gap among the negative codes and
    // one between 0 and 2; both give the same fixed text.
    struct {
        int32 mCode;
        const char* mName;
    } cases[] = {{0, "kOk"},
                 {2, "kServiceEvent"},
                 {-1, "kError"},
                 {-2, "kInitError"},
                 {-3, "kShutdownError"},
                 {-4, "kExceptionError"},
                 {-5, "kMultipleInstance"},
                 {-7, "kMinSpecNotMetError"},
                 {-16, "kAppExit"},
                 {-6, "? unknown ?"},
                 {1, "? unknown ?"}};
    for (const auto& c : cases) EXPECT_STREQ(GetAppExitCodeName(c.mCode), c.mName) << c.mCode;
}

// Registrations and lookups from other threads while frames run (the sanitizer build checks them).
TEST_F(FrameworkTest, OtherThreadsRegisterAndLookUpWhileFramesRun) {
    auto ticker = AddService(1, "ticker", 0, 0, kTick);
    mFw->SetApplication(mApp.Get());
    // Init and Run are called by hand, so this thread runs the frames while the other one
    // registers.
    ASSERT_TRUE(mFw->Init());
    cFramework* fw = mFw.Get();
    std::atomic<bool> done{false};
    std::vector<tAutoRefCount<cFakeService>> late;
    // Each one gets its own priority, 100 to 149, since the idle pass refuses equal ones. They are
    // made before the thread starts, so the list itself does not change while it is walked.
    for (uint32 i = 0; i < 50; ++i) late.push_back(MakeObject<cFakeService>(&mRec, fw, 1000 + i, "late", 0, 100 + i));
    std::thread registrar([&] {
        for (auto& s : late) {
            fw->AddService(s->mSid, s.Get(), true);
            fw->RegisterOnTick(s->mSid);
            fw->RegisterOnIdle(s->mSid);
            tAutoRefCount<cIZKService> found;
            // A service must be found as soon as AddService has returned, also in the middle of a
            // frame.
            EXPECT_TRUE(fw->GetService(s->mSid, kIID_cIZKService, &found));
        }
        done = true;
    });
    uint32 frames = 0;
    // Runs at least ten frames, so there are frames even if the other thread is finished quickly.
    while (!done || frames < 10) {
        // 8 ms is the timer's whole-millisecond period at 120 ticks a second, 1000 / 120 = 8, so a
        // new tick falls due.
        mClock.AdvanceMs(8);
        EXPECT_EQ(fw->Run(), 0);
        ++frames;
    }
    registrar.join();
    mClock.AdvanceMs(8);
    // Switched on only after the join and for one last frame, which is why exactly one event per
    // service is expected. A lost or doubled registration would change the 50.
    for (auto& s : late) s->mRecordFrames = true;
    EXPECT_EQ(fw->Run(), 0);
    EXPECT_EQ(mRec.With("Tick:late").size(), 50u);
    EXPECT_EQ(mRec.With("Idle:late").size(), 50u);
    EXPECT_TRUE(fw->Shutdown());
    EXPECT_EQ(ticker->GetRefCount(), 2) << "the test and the application keep theirs, the framework let go";
}

// ---------------------------------------------------------------------------------------------
// The framework of the process: libraries and the clock

namespace {

// Works on the framework that belongs to the process-wide object instead of one made by the test.
class ProcessFramework : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops an object that an earlier test may have left, so each test starts with a new one.
        // TearDown does the same for the tests after it.
        ZKTestDropSingleton();
        // This call creates the object; the plain VQ() on the next line then returns the existing
        // one.
        ASSERT_NE(VQ(cIZKCOM::kCreate), nullptr);
        mFw = VQ()->Framework();
        ASSERT_NE(mFw, nullptr);
    }
    void TearDown() override { ZKTestDropSingleton(); }

    // Not counted: the pointer is valid only until the process-wide object is dropped.
    cIFramework* mFw = nullptr;
};

// Without a slash rfind gives npos: Folder then returns the whole text, and in FileName npos + 1
// wraps to 0, which gives the whole text too.
std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

TEST_F(ProcessFramework, FrameworkTimeReadsTheProcessFramework) {
    uint64 a = GetFrameworkTime(kTimeNanoseconds);
    // Reads twice, as equal values are allowed and only a step backwards is an error.
    uint64 b = GetFrameworkTime(kTimeNanoseconds);
    EXPECT_LE(a, b);
    EXPECT_LT(GetFrameworkTime(kTimeSeconds), 3600u) << "counted from the framework's construction";
    // mFw must not be used after this. The free function has to look for the framework on each
    // call and give 0 when there is none.
    ZKTestDropSingleton();
    EXPECT_EQ(GetFrameworkTime(kTimeMilliseconds), 0u) << "no framework, no clock";
}

#if defined(ZKCORE_FIXTURE_LIB_ENTRY) && defined(ZKCORE_FIXTURE_LIB_PLAIN)
TEST_F(ProcessFramework, AddAndRemoveLibraries) {
    ASSERT_TRUE(RegisterCoreFactory());
    // Declared before the application, which keeps a pointer to it, so it is destroyed later.
    cRecorder rec;
    auto app = MakeObject<cFakeApp>(&rec, mFw);
    mFw->SetApplication(app.Get());
    const std::string entry = zktest::BuildPath(ZKCORE_FIXTURE_LIB_ENTRY);
    const std::string plain = zktest::BuildPath(ZKCORE_FIXTURE_LIB_PLAIN);
    // Only one default folder can be set, and both libraries are then found by file name alone.
    ASSERT_EQ(Folder(entry), Folder(plain));
    cZKLibrary::SetDefaultPluginFolder(Folder(entry).c_str());

    cAssetKey entryName = cAssetKey::FromText(FileName(entry));
    cAssetKey plainName = cAssetKey::FromText(FileName(plain));
    cIObject* loaded = nullptr;
    // Runs with the object the library made. Setting loaded back to null before the next call
    // shows whether it ran again.
    auto onLoaded = [&](cIObject* plugin) {
        loaded = plugin;
        return true;
    };
    EXPECT_FALSE(mFw->AddLibrary(nullptr, onLoaded));
    EXPECT_TRUE(mFw->AddLibrary(&entryName, onLoaded));
    EXPECT_NE(loaded, nullptr) << "the callback received what LoadPlugin returned";
    // The application is told about the library as well, by its key name.
    EXPECT_EQ(rec.With("app.OnAddLibrary:"), (std::vector<std::string>{"app.OnAddLibrary:" + FileName(entry)}));
    loaded = nullptr;
    EXPECT_FALSE(mFw->AddLibrary(&entryName, onLoaded)) << "already held";
    EXPECT_EQ(loaded, nullptr) << "nothing loaded the second time";

    {
        // Takes in the reports of the expected failure. The callback must not run, so loaded stays
        // null.
        cZKAssertCapture capture;
        EXPECT_FALSE(mFw->AddLibrary(&plainName, onLoaded))
            << "the framework library's own LoadPlugin does not make a plugin";
        EXPECT_EQ(loaded, nullptr);
    }

    cIObject* unloaded = nullptr;
    auto onUnloaded = [&](cIObject* plugin) {
        unloaded = plugin;
        return true;
    };
    // The callback gets the plugin object before the library is let go; afterwards the name counts
    // as unknown and can be added again.
    EXPECT_TRUE(mFw->RemoveLibrary(&entryName, onUnloaded));
    EXPECT_NE(unloaded, nullptr);
    EXPECT_FALSE(mFw->RemoveLibrary(&entryName, onUnloaded)) << "no longer held";
    EXPECT_FALSE(mFw->RemoveLibrary(&plainName, onUnloaded)) << "never held";

    // A callback that refuses the unload: reported, and the library is gone all the same.
    ASSERT_TRUE(mFw->AddLibrary(&entryName, nullptr));
    {
        cZKAssertCapture capture;
        // The refusal turns the result to false and is reported, but it does not keep the library:
        // the next removal finds nothing.
        EXPECT_FALSE(mFw->RemoveLibrary(&entryName, [](cIObject*) { return false; }));
        EXPECT_TRUE(capture.Saw("failed to unload dll"));
    }
    EXPECT_FALSE(mFw->RemoveLibrary(&entryName, nullptr));
    // The framework outlives this function, so it has to drop the application while the recorder
    // it writes to still exists.
    mFw->SetApplication(nullptr);
}
#endif
