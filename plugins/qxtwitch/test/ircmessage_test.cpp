// Received chat-server lines: PING, failed login, RECONNECT and the reply bookkeeping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxtwitch.h"
#include "zkmemory.h"
#include "zktime_fake.h"

namespace {

// Drives a plugin without a network: the writer set in SetUp collects each outgoing line in mWire,
// while Receive feeds in a line as if the server had sent it. Tests then check mWire together with
// what the state machines hold.
class TwitchIRCMessage : public ::testing::Test {
protected:
    void SetUp() override {
        mPlugin = new ZK_NEW(kMemSystem, "cQXTwitch") cQXTwitch();
        // Returning true reports the line as written. Copying by Length() keeps the closing CR LF,
        // so tests compare the exact bytes.
        mPlugin->ChatSender().SetWriter([this](const cZKString& line) {
            mWire.emplace_back(line.GetString(), line.Length());
            return true;
        });
    }
    // Parses and dispatches in one step. The parser's own result is dropped; the bool is what
    // IRC_OnMessage returned, which is also true for a command it doesn't know.
    bool Receive(const char* line) {
        cTwitchMessage m;
        cQXTwitch::ParseIRC(cZKString(line), m);
        return mPlugin->IRC_OnMessage(m);
    }

    tAutoRefCount<cQXTwitch> mPlugin;
    std::vector<std::string> mWire;
};

TEST_F(TwitchIRCMessage, PingIsAnsweredAtOnceEvenWithRepliesWaiting) {
    cTwitchChatSender& chat = mPlugin->ChatSender();
    // Thirty lines against a window of 20: Flush(0) writes 20 and leaves 10 queued, so the window
    // is already full when PING arrives.
    for (int i = 0; i < 30; ++i) chat.Queue(cZKString("chan"), cZKString::Formatted("reply %d", i));
    EXPECT_EQ(20u, chat.Flush(0));  // ten wait for the window
    mWire.clear();
    mPlugin->ExpectReplies({1}, {});
    EXPECT_TRUE(Receive("PING :tmi.twitch.tv"));
    ASSERT_EQ(1u, mWire.size());
    EXPECT_EQ("PONG :tmi.twitch.tv\r\n", mWire[0]);
    // Still ten: the PONG went round the queue and released none of the waiting lines.
    EXPECT_EQ(10u, chat.Queued());
    // PING does not touch the awaited replies.
    EXPECT_EQ(1u, mPlugin->ExpectedReplies());
}

TEST_F(TwitchIRCMessage, LoginRepliesAndCapsCompleteTheStep) {
    cQXTwitch::cMachine& irc = mPlugin->IRCMachine();
    // The first list holds the reply ids to wait for, the second the ids that count as errors.
    // Numeric replies use their own number as id, so "001" is 1.
    mPlugin->ExpectReplies({1, 2, 3, 4}, {461, 462, 431, 432, 433, 436, 437, 484});
    const char* replies[] = {":tmi 001 bot :Welcome, GLHF!", ":tmi 002 bot :Your host is tmi.twitch.tv",
                             ":tmi 003 bot :This server is rather new", ":tmi 372 bot :You are in a maze"};
    for (const char* r : replies) {
        // Emptying the machine first means that Next() can only show what this one reply posted.
        // 001 to 003 leave 004 outstanding, and 372 is in neither list, so each pass must end in
        // kIdle.
        irc.Drop();
        EXPECT_TRUE(Receive(r));
        EXPECT_EQ(cQXTwitch::kIdle, irc.Next()) << r;
    }
    EXPECT_TRUE(Receive(":tmi 004 bot :-"));
    EXPECT_EQ(cQXTwitch::kMsgIRCRepliesDone, irc.Next());
    EXPECT_EQ(0u, mPlugin->ExpectedReplies());
    // A line arriving with nothing awaited posts nothing.
    irc.Drop();
    // The awaited list is already empty here, so completion has to be posted when the last reply
    // is taken off, not whenever a line finds the list empty.
    Receive(":tmi 375 bot :-");
    EXPECT_EQ(cQXTwitch::kIdle, irc.Next());

    // The three capability replies.
    mPlugin->ClearReplies();
    // Duplicates count separately: 1005 is the id of CAP, and each ACK takes off one of the three
    // entries. Two ACKs leave one outstanding, and the third completes the step.
    mPlugin->ExpectReplies({1005, 1005, 1005}, {410});
    Receive(":tmi.twitch.tv CAP * ACK :twitch.tv/membership");
    Receive(":tmi.twitch.tv CAP * ACK :twitch.tv/commands");
    EXPECT_EQ(cQXTwitch::kIdle, irc.Next());
    Receive(":tmi.twitch.tv CAP * ACK :twitch.tv/tags");
    EXPECT_EQ(cQXTwitch::kMsgIRCRepliesDone, irc.Next());
}

TEST_F(TwitchIRCMessage, ErrorReplyIsPosted) {
    cQXTwitch::cMachine& irc = mPlugin->IRCMachine();
    mPlugin->ExpectReplies({1005}, {410});
    irc.Drop();
    // 410 is in the error list, so it posts the error message even though the awaited 1005 has not
    // come.
    Receive(":tmi.twitch.tv 410 bot CAP :Invalid CAP command");
    EXPECT_EQ(cQXTwitch::kMsgIRCErrorReply, irc.Next());
}

TEST_F(TwitchIRCMessage, FailedLoginWaitsForANewTokenAndReconnectGoesOffline) {
    cQXTwitch::cMachine& irc = mPlugin->IRCMachine();
    irc.SetState(cQXTwitch::kIRCAuth);
    // This exact text after "*" gets an id of its own, 1013, where other notices get 1012.
    EXPECT_TRUE(Receive(":tmi.twitch.tv NOTICE * :Login authentication failed"));
    EXPECT_EQ(cQXTwitch::kIRCOffline, irc.mCurrent) << "chat connects again once there is a token";
    EXPECT_EQ(uint32(cQXTwitch::kStateDisabled), mPlugin->AuthMachine().mCurrent);
    EXPECT_TRUE(mPlugin->NeedsSignIn()) << "nothing to refresh the token with";

    irc.SetState(cQXTwitch::kIRCReady);
    EXPECT_TRUE(Receive(":tmi.twitch.tv RECONNECT"));
    EXPECT_EQ(cQXTwitch::kIRCOffline, irc.mCurrent);
    EXPECT_EQ(cQXTwitch::kMsgEnter, irc.Next());
    // Unknown commands change nothing.
    irc.SetState(cQXTwitch::kIRCReady);
    // FOO parses to id 0 and is still reported as handled.
    EXPECT_TRUE(Receive(":tmi.twitch.tv FOO bar"));
    EXPECT_EQ(cQXTwitch::kIRCReady, irc.mCurrent);
    EXPECT_TRUE(mWire.empty());
}

}  // namespace

namespace {

TEST_F(TwitchIRCMessage, ChannelLinesWaitForReadyAndTheRollingLimit) {
    // The limit is measured on this clock, so time moves only through AdvanceMs and the
    // millisecond checks below are exact.
    cZKFakeClock clock;
    clock.AdvanceMs(5000);
    cQXTwitch::cMachine& irc = mPlugin->IRCMachine();
    irc.SetState(cQXTwitch::kIRCAuth);
    // False means not sent yet, not lost: the line is kept and goes out ahead of "second" once the
    // state is kIRCReady. The text is sent literally, with $(user) unexpanded, and the channel may
    // be given with or without its '#'.
    EXPECT_FALSE(mPlugin->SendChannelMessage(cZKString("chan"), cZKString("first $(user)")));
    EXPECT_TRUE(mWire.empty());
    irc.SetState(cQXTwitch::kIRCReady);
    EXPECT_TRUE(mPlugin->SendChannelMessage(cZKString("#chan"), cZKString("second")));
    const std::vector<std::string> expected = {"PRIVMSG #chan :first $(user)\r\n", "PRIVMSG #chan :second\r\n"};
    EXPECT_EQ(expected, mWire);

    // 20 lines per 30 s as the server counts them, with a second's margin: of 25 more, 2 + 18
    // leave now, the other 7 once the first line reached the server 31 s ago.
    mWire.clear();
    // Clearing mWire does not reset the limit: the two lines above still count, so r0 to r17 leave
    // and r18 to r24 wait.
    int sentNow = 0;
    for (int i = 0; i < 25; ++i)
        if (mPlugin->SendChannelMessage(cZKString("chan"), cZKString::Formatted("r%d", i))) ++sentNow;
    EXPECT_EQ(18, sentNow);
    EXPECT_EQ(18u, mWire.size());
    mPlugin->Update(0, 0.f);
    EXPECT_EQ(18u, mWire.size());
    // All 20 lines were sent at 5000 ms, so they leave the window together at 36000. At 35999
    // nothing may go; one millisecond later all seven waiting lines do, in order, which makes r24
    // the last.
    clock.AdvanceMs(30999);
    mPlugin->Update(0, 0.f);
    EXPECT_EQ(18u, mWire.size());
    clock.AdvanceMs(1);
    mPlugin->Update(0, 0.f);
    ASSERT_EQ(25u, mWire.size());
    EXPECT_EQ("PRIVMSG #chan :r24\r\n", mWire.back());
}

TEST_F(TwitchIRCMessage, JoinAndChatModes) {
    EXPECT_TRUE(mPlugin->JoinChannel(cZKString("chan")));
    EXPECT_TRUE(mPlugin->JoinChannel(cZKString("#Chan_2")));
    // Written out as given, the CR LF would end the JOIN and start a second command. Such a name
    // is refused whole, not trimmed.
    EXPECT_FALSE(mPlugin->JoinChannel(cZKString("chan\r\nPRIVMSG #x :hi")));
    EXPECT_FALSE(mPlugin->JoinChannel(cZKString("")));
    EXPECT_FALSE(mPlugin->JoinChannel(cZKString("##chan")));
    // The chat server knows a channel under its login alone.
    const std::vector<std::string> joins = {"JOIN #chan\r\n", "JOIN #chan_2\r\n"};
    // Comparing the full list also proves that the three refused names wrote nothing.
    EXPECT_EQ(joins, mWire);

    mWire.clear();
    mPlugin->IRCMachine().SetState(cQXTwitch::kIRCReady);
    // A positive duration sends both the switch and the wait time; 0 turns the mode off and leaves
    // the wait time out.
    EXPECT_TRUE(mPlugin->SetSlowMode(30));
    EXPECT_TRUE(mPlugin->SetSlowMode(0));
    EXPECT_TRUE(mPlugin->SetSubscribersOnly(true));
    EXPECT_TRUE(mPlugin->SetR9kMode(false));
    EXPECT_TRUE(mPlugin->SetEmoteOnly(true));
    // Twitch chat ignores the mode lines: the modes change through Helix's chat settings.
    EXPECT_TRUE(mWire.empty());
    std::vector<std::string> modes;
    // Requests stay pending in call order and are not merged: the slow mode change to 30 is still
    // listed before the one that turns it off.
    for (size_t i = 0; i < mPlugin->PendingHelixActions(); ++i) modes.push_back(mPlugin->DescribeHelixAction(i));
    const std::vector<std::string> expected = {
        "chat settings change  0  {\"slow_mode\":true,\"slow_mode_wait_time\":30}",
        "chat settings change  0  {\"slow_mode\":false}",
        "chat settings change  0  {\"subscriber_mode\":true}",
        "chat settings change  0  {\"unique_chat_mode\":false}",
        "chat settings change  0  {\"emote_mode\":true}"};
    EXPECT_EQ(expected, modes);
}

}  // namespace
