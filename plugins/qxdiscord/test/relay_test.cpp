// Chat out: which chat events reach the chat channel's queue and how they read, whispers as
// direct messages, and the queue's posting: in order, one post at a time, again after a 429,
// long texts in pieces and a bounded length.
#include "discord_test_support.h"
#include "zktest_plugin.h"

using namespace discordtest;

namespace {

class DiscordRelay : public DiscordGuild {
protected:
    void SetUp() override {
        DiscordGuild::SetUp();
        if (HasFatalFailure()) return;
        Dispatch("GUILD_CREATE", Guild());
        mScript->GetTokens()[cAssetKey::FromText("who")] = cToken(cZKString("everyone"));
    }
    void TearDown() override {
        if (mApp.Get() != nullptr) mFw->SetApplication(nullptr);
        DiscordGuild::TearDown();
    }
    // A chat event as its poster sends it, delivered.
    void Say(const char* service, const std::string& text, uint32 flags = 0, const char* target = "",
             const char* nick = "Ann", uint32 whisper = 0) {
        tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
        m->mService = service;
        m->mNick = nick;
        m->mText = text.c_str();
        m->mFlags = flags;
        m->mTargetService = target;
        m->mWhisper = whisper;
        m->mTarget = "ann";
        mHandler->PostEvent(m.Get());
        Pump([] { return true; }, 0);
    }
    std::vector<std::string> Queued() {
        std::vector<std::string> out;
        for (const cQXDiscord::cQueuedText& t : mPlugin->Channels()[cZKString(kChat)].mQueue)
            out.push_back(t.mText.GetString());
        return out;
    }
    void Clear() { mPlugin->Channels()[cZKString(kChat)].mQueue.clear(); }
    // The texts posted to a channel so far, once `count` posts were answered.
    std::vector<std::string> Posted(size_t count, const std::string& channel = kChat) {
        const std::string path = "/api/v10/channels/" + channel + "/messages";
        EXPECT_TRUE(Pump([&] {
            size_t answered = 0;
            for (const Json::Value& r : mStandIn->Records("answered"))
                if (r["path"].asString() == path) ++answered;
            return answered >= count;
        })) << mStandIn->Output();
        Pump([] { return true; }, 0);
        std::vector<std::string> out;
        for (const Json::Value& r : mStandIn->Requests(path))
            out.push_back(cDiscordStandIn::Parse(r["body"].asString())["content"].asString());
        return out;
    }
    // Waits until the chat channel's last post was answered (the next may go).
    void Idle() {
        EXPECT_TRUE(Pump([&] { return !mPlugin->Channels()[cZKString(kChat)].mPosting; }));
    }
    void Flush() {
        Idle();
        mPlugin->FlushChannelQueues();
    }
    tAutoRefCount<cOnePluginApp> mApp;
};

using Lines = std::vector<std::string>;

TEST_F(DiscordRelay, TheBotsLinesAlwaysOthersChatOnlyOverTheBridgeAndNeverOthersReplies) {
    const uint32 reply = kChannelMsgModerated | kChannelMsgReply;
    Say("qxtwitch", "hello");
    Say("qx", "bare");
    Say("qx", "to twitch", reply, "qxtwitch");
    Say("qx", "to discord", reply, "qxdiscord");
    Say("qx", "to every chat", reply, "qx");
    Say("qx", "local", kChannelMsgLocal);
    Say("qx", "7", kChannelMsgCommandId);
    Say("qx", "  \t\r\n ");
    Say("qxdiscord", "an echo of Discord's own");
    EXPECT_EQ(Queued(), (Lines{"bare", "to discord", "to every chat"}));
    Clear();

    SetBool("enableChatBridge", true);
    mApp = new ZK_NEW(kMemSystem, "cOnePluginApp") cOnePluginApp();
    mApp->mPlugin = new ZK_NEW(kMemSystem, "cZKTestPlugin") cZKTestPlugin("qxtwitch");
    mApp->mPlugin->SetLabel(cZKString("Twitch"));
    mFw->SetApplication(mApp.Get());
    Say("qxtwitch", "hello  ");
    Say("qxfoo", "hello");
    Say("qxtwitch", "!link abcdefgh");
    Say("qxtwitch", "a viewer's $(crlf) stays", kChannelMsgTemplate);
    Say("qx", "tmpl $(who)", reply | kChannelMsgTemplate);
    EXPECT_EQ(Queued(), (Lines{"[Twitch] Ann: hello", "[qxfoo] Ann: hello", "[Twitch] Ann: a viewer's $(crlf) stays",
                               "tmpl everyone"}))
        << "the template expanded once, when the line was taken";
    for (size_t i = 0; i < 4; ++i) Flush();
    EXPECT_EQ(Posted(4), (Lines{"[Twitch] Ann: hello", "[qxfoo] Ann: hello", "[Twitch] Ann: a viewer's $(crlf) stays",
                                "tmpl everyone"}))
        << "in order, one a flush";
    // Without the guild's report there is no channel to queue for.
    Set("chat_channel", "c-unknown");
    Say("qx", "nowhere");
    EXPECT_EQ(mPlugin->Channels().count(cZKString("c-unknown")), 0u);
}

TEST_F(DiscordRelay, WhispersAddressedToDiscordGoAsDirectMessagesToTheMembersRow) {
    const uint32 ann = Join("u1", "ann");
    Join("u2", "bea");
    const uint32 reply = kChannelMsgModerated | kChannelMsgReply;
    Say("qx", "for twitch", reply | kChannelMsgLocal, "qxtwitch", "qx", 1);
    Say("qx", "from a star", reply | kChannelMsgLocal, "qxdiscord", "*", 1);
    Say("qx", "only you, $(who)", reply | kChannelMsgLocal | kChannelMsgTemplate, "qxdiscord", "qx", 1);
    EXPECT_TRUE(Queued().empty()) << "a whisper is never said in the channel";
    EXPECT_EQ(Posted(1, "dm-u1"), (Lines{"only you, everyone"}));
    const std::vector<Json::Value> opened = mStandIn->Requests("/api/v10/users/@me/channels");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(Text(cDiscordStandIn::Parse(opened[0]["body"].asString())), Text(cDiscordStandIn::Parse(R"({"recipient_id":"u1"})")));
    EXPECT_EQ(opened[0]["headers"]["authorization"].asString(), "Bot T");

    // The target's viewer id wins over the nick.
    tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
    m->mService = "qx";
    m->mNick = "qx";
    m->mText = "by id";
    m->mTargetService = "qxdiscord";
    m->mWhisper = 1;
    m->mTarget = "bea";
    m->mTargetViewerId = ann;
    mHandler->PostEvent(m.Get());
    EXPECT_EQ(Posted(2, "dm-u1"), (Lines{"only you, everyone", "by id"}));
    EXPECT_TRUE(mStandIn->Requests("/api/v10/channels/dm-u2/messages").empty());
}

TEST_F(DiscordRelay, NoQueuedTextIsLostARefusedOneGoesFirstAfterTheWaitLongOnesInPiecesAndTheQueueIsBounded) {
    // Discord asks to wait: the text goes back to the head and leaves after Retry-After.
    Json::Value limited = Cmd("rest");
    limited["route"] = "POST /api/v10/channels/111000000000000001/messages";
    Json::Value answer(Json::objectValue);
    answer["status"] = 429;
    answer["headers"]["Retry-After"] = "0.25";
    answer["body"] = R"({"message":"You are being rate limited.","retry_after":0.25})";
    limited["answers"].append(answer);
    ASSERT_TRUE(Command(*mStandIn, limited));
    Say("qx", "one");
    Say("qx", "two");
    mPlugin->SetGatewayState(cQXDiscord::kGatewayOnline);
    // The online state's first update posts "one".
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetRateLimitEnd() != 0; }));
    EXPECT_EQ(Queued(), (Lines{"one", "two"}));
    Tick();
    EXPECT_EQ(mStandIn->Requests("/api/v10/channels/111000000000000001/messages").size(), 1u) << "nothing before the wait is over";
    Advance(250);
    Idle();
    Tick();
    EXPECT_EQ(Posted(3), (Lines{"one", "one", "two"}));

    // 2,500 characters of two bytes each: 2,000 characters, then 500.
    std::string longText;
    for (int i = 0; i < 2500; ++i) longText += "\xC3\xA9";
    Say("qx", longText);
    Idle();
    Tick();
    Idle();
    Tick();
    const Lines posted = Posted(5);
    EXPECT_EQ(posted[3], longText.substr(0, 4000));
    EXPECT_EQ(posted[4], longText.substr(4000));

    // The 101st waiting text drops the oldest.
    mPlugin->SetGatewayState(cQXDiscord::kGatewayOffline);
    Tick();
    for (int i = 0; i <= 100; ++i) Say("qx", "n" + std::to_string(i));
    const Lines queued = Queued();
    ASSERT_EQ(queued.size(), 100u);
    EXPECT_EQ(queued.front(), "n1");
    EXPECT_EQ(queued.back(), "n100");
    // Counted, one line for the episode (here at the close), not a line a drop.
    EXPECT_FALSE(Logged("replies to 111000000000000001 were not sent"));
    mPlugin->Shutdown();
    EXPECT_TRUE(Logged("discord: 1 replies to 111000000000000001 were not sent: more than 100 waited"));
}

}  // namespace
