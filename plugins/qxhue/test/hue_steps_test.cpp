// The Hue plugin's state machine: the start-up sequence, the one-slot event, the pending count
// and switching off and on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxhue_steps.h"

namespace {

using namespace qxhue;

class HueSteps : public ::testing::Test {
protected:
    cHueSteps::cActions Actions() {
        return {[this] { mCalls.push_back("discovery"); }, [this] { mCalls.push_back("read"); },
                [this] { mCalls.push_back("done"); }};
    }
    // Steps until the ready state has handled its entry (discovery started).
    void ToReady() {
        mSteps.Start(true);
        for (int i = 0; i < 3; ++i) mSteps.Step();
        ASSERT_EQ(kStateReady, mSteps.GetState());
        ASSERT_EQ(std::vector<std::string>{"discovery"}, mCalls);
        mCalls.clear();
    }
    std::vector<std::string> mCalls;
    cHueSteps mSteps{Actions()};
};

TEST_F(HueSteps, AnEnabledStartDiscoversInTheThirdStep) {
    mSteps.Start(true);
    EXPECT_EQ(kStateInit, mSteps.GetState());
    EXPECT_EQ(kEventEnter, mSteps.GetEvent());
    mSteps.Step();  // init, entry: nothing
    EXPECT_EQ(kStateInit, mSteps.GetState());
    EXPECT_EQ(kEventNone, mSteps.GetEvent());
    mSteps.Step();  // init, no event: to ready
    EXPECT_EQ(kStateReady, mSteps.GetState());
    EXPECT_EQ(kStateInit, mSteps.GetPreviousState());
    EXPECT_EQ(kEventEnter, mSteps.GetEvent());
    EXPECT_TRUE(mCalls.empty());
    mSteps.Step();  // ready, entry: discovery
    EXPECT_EQ(std::vector<std::string>{"discovery"}, mCalls);
    EXPECT_EQ(kEventNone, mSteps.GetEvent());
}

TEST_F(HueSteps, ADisabledStartWaitsForTheEnableEvent) {
    mSteps.Start(false);
    for (int i = 0; i < 3; ++i) mSteps.Step();
    EXPECT_EQ(kStateDisabled, mSteps.GetState());
    EXPECT_TRUE(mCalls.empty());
    mSteps.SetNextEvent(kEventEnable);
    mSteps.Step();  // the enable event becomes current
    mSteps.Step();  // handled: to init
    EXPECT_EQ(kStateInit, mSteps.GetState());
    for (int i = 0; i < 3; ++i) mSteps.Step();
    EXPECT_EQ(kStateReady, mSteps.GetState());
    EXPECT_EQ(std::vector<std::string>{"discovery"}, mCalls);
}

TEST_F(HueSteps, TheLaterOfTwoWaitingEventsIsTheOneHandled) {
    ToReady();
    mSteps.SetNextEvent(kEventOnGetDevices);
    mSteps.SetNextEvent(kEventOnResourceDevice);
    mSteps.Step();
    mSteps.Step();
    EXPECT_TRUE(mCalls.empty());  // no read: the refresh was overwritten
    EXPECT_EQ(1, mSteps.GetPending());
}

TEST_F(HueSteps, ARefreshReadsTheBridgesAndTheLastCompletionIsReported) {
    ToReady();
    const struct {
        uint32 event;
        int32 pending;
        std::vector<std::string> calls;
    } kCases[] = {
        {kEventOnGetDevices, 0, {"read"}},
        {kEventOnResourceDevice, 1, {"read"}},
        {kEventOnResourceDevice, 2, {"read"}},
        {kEventOnResourceDeviceComplete, 1, {"read"}},
        {kEventOnResourceDeviceComplete, 0, {"read", "done"}},
        {kEventOnResourceDeviceComplete, -1, {"read", "done", "done"}},
        {12345, -1, {"read", "done", "done"}},
    };
    for (const auto& c : kCases) {
        mSteps.SetNextEvent(c.event);
        mSteps.Step();
        mSteps.Step();
        EXPECT_EQ(c.pending, mSteps.GetPending()) << c.event;
        EXPECT_EQ(c.calls, mCalls) << c.event;
    }
}

TEST_F(HueSteps, DisableStopsAndEnablingAgainRediscoversWithTheCountReset) {
    ToReady();
    mSteps.SetNextEvent(kEventOnResourceDevice);
    mSteps.Step();
    mSteps.Step();
    ASSERT_EQ(1, mSteps.GetPending());
    mSteps.SetNextEvent(kEventDisable);
    mSteps.Step();
    mSteps.Step();
    EXPECT_EQ(kStateDisabled, mSteps.GetState());
    EXPECT_EQ(kStateReady, mSteps.GetPreviousState());
    mSteps.SetNextEvent(kEventOnGetDevices);  // ignored while disabled
    mSteps.Step();
    mSteps.Step();
    EXPECT_TRUE(mCalls.empty());
    mSteps.SetNextEvent(kEventEnable);
    for (int i = 0; i < 5; ++i) mSteps.Step();
    EXPECT_EQ(kStateReady, mSteps.GetState());
    EXPECT_EQ(std::vector<std::string>{"discovery"}, mCalls);
    EXPECT_EQ(0, mSteps.GetPending());
}

// The plugin steps only while switched on: Follow stops the machine when the switch is off (a
// bridge event in the slot changes nothing) and starts it anew, with a new search, when it is on.
TEST_F(HueSteps, FollowingTheSwitchStopsAtOnceAndSearchesAgainWhenSwitchedOn) {
    const struct {
        const char* what;
        uint32 waiting;  // the event in the slot when the switch goes off
    } kCases[] = {
        {"the disable event waits", kEventDisable},
        {"a bridge reply overwrote it", kEventOnResourceDeviceComplete},
        {"nothing waits (switched by command)", kEventNone},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        ToReady();
        mSteps.SetNextEvent(c.waiting);
        mSteps.Follow(false);
        EXPECT_EQ(kStateDisabled, mSteps.GetState());
        mSteps.Follow(false);
        EXPECT_EQ(kStateDisabled, mSteps.GetState());
        mSteps.Follow(true);
        EXPECT_EQ(kStateInit, mSteps.GetState());
        for (int i = 0; i < 3; ++i) {
            mSteps.Follow(true);
            mSteps.Step();
        }
        EXPECT_EQ(kStateReady, mSteps.GetState());
        EXPECT_EQ(std::vector<std::string>{"discovery"}, mCalls);
        mCalls.clear();
    }
}

}  // namespace
