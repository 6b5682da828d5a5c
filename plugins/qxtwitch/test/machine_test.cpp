// The state-machine primitive both of the plugin's machines are built from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxtwitch.h"

namespace {

using M = cQXTwitch;

// One scripted step: what happens before it (a post, a state change) and what the states saw.
struct cStep {
    enum eBefore { kNone, kPost, kSetState, kPostThenSet, kSetThenPost };
    eBefore mBefore;
    uint32 mArg;  // message or state id
    uint32 mArg2;
    const char* mSeen;  // deliveries of this step, "" for none
};

struct cCase {
    const char* mName;
    uint32 mMessage, mNext;  // the machine's initial message and slot
    uint32 mInitialState;    // set before the first step; 0 leaves it alone
    std::vector<cStep> mSteps;
};

std::string Name(uint32 code) {
    switch (code) {
        case M::kMsgEnter: return "enter";
        case M::kIdle: return "idle";
        case M::kMsgEnable: return "enable";
        case M::kMsgDisable: return "disable";
        default: return "other";
    }
}

TEST(TwitchStateMachine, StepsFollowTheOneSlotRule) {
    const std::vector<cCase> cases = {
        {"enter as the message and in the slot: enter twice", M::kMsgEnter, M::kIdle, 1,
         {{cStep::kNone, 0, 0, "1:enter"}, {cStep::kNone, 0, 0, "1:enter"}, {cStep::kNone, 0, 0, "1:idle"}}},
        {"authorization start: idle, then enter once", M::kIdle, M::kIdle, 1,
         {{cStep::kNone, 0, 0, "1:idle"}, {cStep::kNone, 0, 0, "1:enter"}, {cStep::kNone, 0, 0, "1:idle"}}},
        {"irc start: nothing, then enter", M::kIRCInitialMsg, M::kIRCInitialNext, 1,
         {{cStep::kNone, 0, 0, ""}, {cStep::kNone, 0, 0, "1:enter"}, {cStep::kNone, 0, 0, "1:idle"}}},
        {"two posts: only the later one", M::kIdle, M::kIdle, 0,
         {{cStep::kPost, M::kMsgEnable, 0, "0:idle"},
          {cStep::kPost, M::kMsgDisable, 0, "0:enable"},
          {cStep::kNone, 0, 0, "0:disable"}}},
        {"post after state change replaces enter", M::kIdle, M::kIdle, 0,
         {{cStep::kSetThenPost, 2, M::kMsgEnable, "2:idle"}, {cStep::kNone, 0, 0, "2:enable"},
          {cStep::kNone, 0, 0, "2:idle"}}},
        {"post before state change is lost", M::kIdle, M::kIdle, 0,
         {{cStep::kPostThenSet, M::kMsgEnable, 2, "2:idle"}, {cStep::kNone, 0, 0, "2:enter"},
          {cStep::kNone, 0, 0, "2:idle"}}},
        {"unknown state delivers nothing", M::kIdle, M::kIdle, 0,
         {{cStep::kNone, 0, 0, "0:idle"}, {cStep::kSetState, 7, 0, ""}, {cStep::kNone, 0, 0, ""}}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mName);
        M::cMachine machine(c.mMessage, c.mNext);
        std::string seen;
        for (uint32 id : {0u, 1u, 2u})
            for (uint32 code : {M::kMsgEnter, M::kIdle, M::kMsgEnable, M::kMsgDisable})
                machine.State(id).AddHandler(code, [&seen, id, code] {
                    seen += std::to_string(id) + ":" + Name(code);
                    return 0;
                });
        if (c.mInitialState != 0) machine.SetState(c.mInitialState);
        for (size_t i = 0; i < c.mSteps.size(); ++i) {
            const cStep& s = c.mSteps[i];
            switch (s.mBefore) {
                case cStep::kNone: break;
                case cStep::kPost: machine.Post(s.mArg); break;
                case cStep::kSetState: machine.SetState(s.mArg); break;
                case cStep::kPostThenSet: machine.Post(s.mArg); machine.SetState(s.mArg2); break;
                case cStep::kSetThenPost: machine.SetState(s.mArg); machine.Post(s.mArg2); break;
            }
            seen.clear();
            machine.Step();
            EXPECT_EQ(seen, s.mSeen) << "step " << i;
        }
    }
}

TEST(TwitchStateMachine, HandlerPostsArriveOnTheNextStepAndFirstHandlerStays) {
    M::cMachine machine(M::kIdle, M::kIdle);
    std::vector<std::string> seen;
    machine.State(0).AddHandler(M::kIdle, [&] {
        seen.push_back("idle");
        machine.Post(M::kMsgEnable);
        return 0;
    });
    machine.State(0).AddHandler(M::kIdle, [&] {
        seen.push_back("second handler");
        return 0;
    });
    machine.State(0).AddHandler(M::kMsgEnable, [&] {
        seen.push_back("enable");
        return 5;
    });
    machine.Step();
    machine.Step();
    EXPECT_EQ(seen, (std::vector<std::string>{"idle", "enable"}));
    EXPECT_EQ(machine.State(0).Dispatch(M::kMsgEnable), 5);
    EXPECT_EQ(machine.State(0).Dispatch(M::kMsgDisable), -1);
}

TEST(TwitchStateMachine, SettingAStateKeepsThePrevious) {
    M::cMachine machine(M::kIdle, M::kIdle);
    machine.SetState(3);
    machine.SetState(4);
    EXPECT_EQ(machine.mCurrent, 4u);
    EXPECT_EQ(machine.mPrevious, 3u);
    EXPECT_EQ(machine.mNext, M::kMsgEnter);
}

}  // namespace
