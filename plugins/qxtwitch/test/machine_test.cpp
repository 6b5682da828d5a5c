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
        case M::kAuthAck: return "ack";
        case M::kAuthNak: return "nak";
        case M::kMsgSwitchChanged: return "switch";
        default: return "other";
    }
}

TEST(TwitchStateMachine, StepsDeliverEveryMessageEnterFirst) {
    const std::vector<cCase> cases = {
        {"enter as the message and in the slot: enter twice",
         M::kMsgEnter,
         M::kIdle,
         1,
         {{cStep::kNone, 0, 0, "1:enter"}, {cStep::kNone, 0, 0, "1:enter"}, {cStep::kNone, 0, 0, "1:idle"}}},
        {"authorization start: idle, then enter once",
         M::kIdle,
         M::kIdle,
         1,
         {{cStep::kNone, 0, 0, "1:idle"}, {cStep::kNone, 0, 0, "1:enter"}, {cStep::kNone, 0, 0, "1:idle"}}},
        {"irc start: nothing, then enter, then its unknown code",
         M::kIRCInitialMsg,
         M::kIRCInitialNext,
         1,
         {{cStep::kNone, 0, 0, ""},
          {cStep::kNone, 0, 0, "1:enter"},
          {cStep::kNone, 0, 0, ""},
          {cStep::kNone, 0, 0, "1:idle"}}},
        {"two posts: both, in order",
         M::kIdle,
         M::kIdle,
         0,
         {{cStep::kPost, M::kAuthAck, 0, "0:idle"},
          {cStep::kPost, M::kAuthNak, 0, "0:ack"},
          {cStep::kNone, 0, 0, "0:nak"},
          {cStep::kNone, 0, 0, "0:idle"}}},
        {"post after state change follows the enter",
         M::kIdle,
         M::kIdle,
         0,
         {{cStep::kSetThenPost, 2, M::kAuthAck, "2:idle"},
          {cStep::kNone, 0, 0, "2:enter"},
          {cStep::kNone, 0, 0, "2:ack"},
          {cStep::kNone, 0, 0, "2:idle"}}},
        {"post before state change follows the enter too",
         M::kIdle,
         M::kIdle,
         0,
         {{cStep::kPostThenSet, M::kAuthAck, 2, "2:idle"},
          {cStep::kNone, 0, 0, "2:enter"},
          {cStep::kNone, 0, 0, "2:ack"},
          {cStep::kNone, 0, 0, "2:idle"}}},
        {"the same post twice while it waits is kept once",
         M::kIdle,
         M::kIdle,
         0,
         {{cStep::kPost, M::kAuthAck, 0, "0:idle"},
          {cStep::kPost, M::kAuthAck, 0, "0:ack"},
          {cStep::kNone, 0, 0, "0:ack"},
          {cStep::kNone, 0, 0, "0:idle"}}},
        {"the token's answers are never merged, even around a switch",
         M::kIdle,
         M::kIdle,
         0,
         {{cStep::kPost, M::kAuthAck, 0, "0:idle"},
          {cStep::kPost, M::kMsgSwitchChanged, 0, "0:ack"},
          {cStep::kPost, M::kAuthAck, 0, "0:switch"},
          {cStep::kNone, 0, 0, "0:ack"},
          {cStep::kNone, 0, 0, "0:idle"}}},
        {"a switch change posted while it is the coming message adds nothing",
         M::kIdle,
         M::kIdle,
         0,
         {{cStep::kPost, M::kMsgSwitchChanged, 0, "0:idle"},
          {cStep::kPost, M::kMsgSwitchChanged, 0, "0:switch"},
          {cStep::kNone, 0, 0, "0:idle"}}},
        {"unknown state delivers nothing",
         M::kIdle,
         M::kIdle,
         0,
         {{cStep::kNone, 0, 0, "0:idle"}, {cStep::kSetState, 7, 0, ""}, {cStep::kNone, 0, 0, ""}}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mName);
        M::cMachine machine(c.mMessage, c.mNext);
        std::string seen;
        for (uint32 id : {0u, 1u, 2u})
            for (uint32 code : {M::kMsgEnter, M::kIdle, M::kAuthAck, M::kAuthNak, M::kMsgSwitchChanged})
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

// "Switch changed" says only "look again": one waiting anywhere in the queue is enough, while
// every other message keeps its place and its order.
TEST(TwitchStateMachine, ASwitchChangePostedWhileOneWaitsBehindOthersAddsNothing) {
    M::cMachine machine(M::kIdle, M::kIdle);
    machine.Post(M::kMsgSwitchChanged);
    machine.Post(M::kAuthAck);
    machine.Post(M::kAuthNak);
    machine.Post(M::kMsgSwitchChanged);
    machine.Post(M::kAuthAck);
    EXPECT_EQ(machine.Posted(), (std::deque<uint32>{M::kMsgSwitchChanged, M::kAuthAck, M::kAuthNak, M::kAuthAck}));
}

// A machine that stands still (the chat machine while the plugin is off) and 2,000 switch posts
// between other messages: one switch change waits.
TEST(TwitchStateMachine, TwoThousandSwitchPostsToAStandingMachineLeaveOneWaitingEntry) {
    M::cMachine machine(M::kIRCInitialMsg, M::kIRCInitialNext);
    for (int i = 0; i < 2000; ++i) {
        machine.Post(M::kMsgSwitchChanged);
        if (i % 2 == 0) machine.Post(M::kAuthAck);
    }
    EXPECT_EQ(std::count(machine.Posted().begin(), machine.Posted().end(), M::kMsgSwitchChanged), 1);
}

TEST(TwitchStateMachine, HandlerPostsArriveOnTheNextStepAndFirstHandlerStays) {
    M::cMachine machine(M::kIdle, M::kIdle);
    std::vector<std::string> seen;
    machine.State(0).AddHandler(M::kIdle, [&] {
        seen.push_back("idle");
        machine.Post(M::kAuthAck);
        return 0;
    });
    machine.State(0).AddHandler(M::kIdle, [&] {
        seen.push_back("second handler");
        return 0;
    });
    machine.State(0).AddHandler(M::kAuthAck, [&] {
        seen.push_back("ack");
        return 5;
    });
    machine.Step();
    machine.Step();
    EXPECT_EQ(seen, (std::vector<std::string>{"idle", "ack"}));
    EXPECT_EQ(machine.State(0).Dispatch(M::kAuthAck), 5);
    EXPECT_EQ(machine.State(0).Dispatch(M::kAuthNak), -1);
}

TEST(TwitchStateMachine, SettingAStateKeepsThePrevious) {
    M::cMachine machine(M::kIdle, M::kIdle);
    machine.SetState(3);
    machine.SetState(4);
    EXPECT_EQ(machine.mCurrent, 4u);
    EXPECT_EQ(machine.mPrevious, 3u);
    EXPECT_EQ(machine.Next(), M::kMsgEnter);
}

// A fresh install signed in and switched on at about the same moment: the plugin page's switch
// ("switch changed" to both machines), the sign-in's token stored (kAuthAck) and the sign-in's return
// putting chat offline (a state change from outside a step) land within one tick, in any order.
// The machines are the plugin's in miniature: the authorization machine waits in "disabled",
// leaves it for "init" and "ready", and its ready steps run the chat machine, which goes from
// "offline" to "connect".
TEST(TwitchStateMachine, SwitchTokenAndSignInInAnyOrderWithinOneTickReachReadyAndConnect) {
    enum { kDisabled = 5, kInit = 2, kReady = 3, kOffline = 13, kConnect = 15 };
    enum eEvent { kSwitch, kToken, kSignIn };
    std::vector<std::vector<eEvent>> orders = {{kSwitch, kToken, kSignIn}, {kSwitch, kSignIn, kToken},
                                               {kToken, kSwitch, kSignIn}, {kToken, kSignIn, kSwitch},
                                               {kSignIn, kSwitch, kToken}, {kSignIn, kToken, kSwitch}};
    for (const std::vector<eEvent>& order : orders) {
        std::string name;
        for (eEvent e : order) name += e == kSwitch ? "switch " : e == kToken ? "token " : "sign-in ";
        SCOPED_TRACE(name);
        M::cMachine auth(M::kIdle, M::kIdle), irc(M::kIRCInitialMsg, M::kIRCInitialNext);
        bool enabled = false, token = false;
        std::string authSeen, ircSeen;
        auth.SetState(kDisabled);
        auth.State(kDisabled).AddHandler(M::kMsgSwitchChanged, [&] {
            authSeen += "enable ";
            if (enabled) auth.SetState(kInit);
            return 0;
        });
        auth.State(kDisabled).AddHandler(M::kAuthAck, [&] {
            authSeen += "ack ";
            if (enabled) auth.SetState(kInit);
            return 0;
        });
        auth.State(kInit).AddHandler(M::kMsgEnter, [&] {
            auth.SetState(kReady);
            return 0;
        });
        auth.State(kReady).AddHandler(M::kIdle, [&] {
            if (token) irc.Step();
            return 0;
        });
        // What reaches a later state is noted too: it was delivered, not lost.
        for (uint32 later : {kInit, kReady})
            for (uint32 code : {M::kMsgSwitchChanged, M::kAuthAck})
                auth.State(later).AddHandler(code, [&authSeen, code] {
                    authSeen += code == M::kMsgSwitchChanged ? "enable " : "ack ";
                    return 0;
                });
        irc.SetState(1);  // started, not yet stepped
        irc.State(kOffline).AddHandler(M::kMsgEnter, [&] {
            ircSeen += "enter ";
            return 0;
        });
        irc.State(kOffline).AddHandler(M::kMsgSwitchChanged, [&] {
            ircSeen += "enable ";
            return 0;
        });
        irc.State(kOffline).AddHandler(M::kIdle, [&] {
            irc.SetState(kConnect);
            return 0;
        });
        irc.State(kConnect).AddHandler(M::kMsgEnter, [&] {
            ircSeen += "connect";
            return 0;
        });
        auth.Step();  // a tick before the three
        for (eEvent e : order) {
            if (e == kSwitch) {
                enabled = true;
                auth.Post(M::kMsgSwitchChanged);
                irc.Post(M::kMsgSwitchChanged);
            } else if (e == kToken) {
                token = true;
                auth.Post(M::kAuthAck);
            } else {
                irc.SetState(kOffline);
            }
        }
        for (int i = 0; i < 20 && ircSeen.find("connect") == std::string::npos; ++i) auth.Step();
        EXPECT_EQ(auth.mCurrent, static_cast<uint32>(kReady));
        // Every message reached the state it was meant for, and chat connects.
        EXPECT_NE(authSeen.find("enable"), std::string::npos) << authSeen;
        EXPECT_NE(authSeen.find("ack"), std::string::npos) << authSeen;
        EXPECT_EQ(ircSeen, "enter enable connect");
    }
}

}  // namespace
