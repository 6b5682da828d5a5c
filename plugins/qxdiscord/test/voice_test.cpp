// The voice client against the stand-in's gateway, voice gateway and UDP server: the voice state
// update, the voice login, the address discovery, SELECT PROTOCOL, the session description,
// heartbeats, and leaving the channel; the handshake's values never reach the settings.
#include "discord_test_support.h"

using namespace discordtest;

namespace {

const char* kVoiceChannel = "222000000000000001";

class DiscordVoice : public DiscordGuild {
protected:
    // The guild comes after the login; the UDP server answers only when the test says so.
    Json::Value Plan() override {
        Json::Value plan(Json::objectValue);
        Json::Value guild(Json::objectValue);
        guild["op"] = 0;
        guild["t"] = "GUILD_CREATE";
        guild["d"] = Guild();
        plan["after_ready"].append(guild);
        plan["voice_heartbeat_interval"] = 5500;
        plan["udp_answer"] = false;
        return plan;
    }
    // The gateway online with the guild reported.
    void Online() {
        ASSERT_TRUE(TickUntil([&] { return mPlugin->GetNextRetry() != cQXDiscord::kNever; }));
        if (mPlugin->GetGatewayEvent() == cQXDiscord::kEventEnter) Tick();  // the offline state's enter, once more
        const uint64 next = mPlugin->GetNextRetry();
        Advance(next > Now() ? next - Now() : 0);
        ASSERT_TRUE(ReachState(cQXDiscord::kGatewayOnline)) << mStandIn->Output();
        ASSERT_TRUE(TickUntil([&] { return mPlugin->Channels().count(cZKString(kVoiceChannel)) == 1; }))
            << mStandIn->ReadFile(mRoot + "/discord0/log.jsonl");
    }
    // The voice channel set and the gateway online; five seconds later the client asks to join.
    void AskToJoin() {
        Set("voice_channel", kVoiceChannel);
        mPlugin->SetVoiceState(cQXDiscord::kVoiceWaiting);
        Online();
        if (HasFatalFailure()) return;
        Advance(cQXDiscord::kVoiceCheckPeriodMs);
    }
    uint32 Voice() { return mPlugin->GetVoiceState(); }
    // The client left the channel (the second op 4, with no channel) and closed its voice socket
    // and login, ending in `state`.
    void ExpectLeft(uint32 state) {
        ASSERT_TRUE(TickUntil([&] { return Voice() == state; })) << Voice();
        ASSERT_TRUE(TickUntil([&] { return mStandIn->Frames(4).size() == 2; }));
        EXPECT_EQ(Text(mStandIn->Frames(4)[1]["data"]),
                  Text(cDiscordStandIn::Parse(
                      R"({"op":4,"d":{"guild_id":"G","channel_id":null,"self_mute":false,"self_deaf":false}})")));
        EXPECT_FALSE(mPlugin->HasVoiceSocket());
        EXPECT_FALSE(mPlugin->HasVoiceLogin());
    }
    bool VoiceFrame(int op, size_t count) {
        return TickUntil([&] { return mStandIn->VoiceFrames(op).size() >= count; });
    }
    void Udp(const std::string& hex) {
        Json::Value c = Cmd("udp");
        c["hex"] = hex;
        ASSERT_TRUE(Command(*mStandIn, c));
    }
    // How many feeds of the dashboard's status widget show `voice` on its voice line.
    size_t StatusWidgetSays(const std::string& voice) {
        SetBool("enableWidget_status", true);
        Json::Value widgets(Json::arrayValue);
        widgets.append(Form({{"name", "qxdiscord_status"}, {"src", "/widgets/status.html"}}));
        mPlugin->GetWidgetStatus(widgets);
        StartDashboard(mPort, {});
        if (!Pump([&] { return mPlugin->GetWidgetClients() == 1; }, 120000)) {
            ADD_FAILURE() << "the dashboard did not connect";
            return 0;
        }
        Advance(cQXDiscord::kWidgetFeedPeriodMs + 1);
        size_t said = 0;
        for (const Json::Value& m : StopDashboard())
            said += m["feed"].asString() == "qxdiscord_status" && m["stream"].asString() == voice;
        return said;
    }
    // An address discovery answer: type, length, SSRC 42, the address, port 50000.
    static std::string Answer(const char* type = "0002", size_t padding = 0) {
        std::string address = "3230332e302e3131332e37";  // "203.0.113.7"
        address += std::string(128 - address.size(), '0');
        return std::string(type) + "0046" + "0000002a" + address + "c350" + std::string(padding, '0');
    }
};

TEST_F(DiscordVoice, TheWholeHandshakeJoinsHeartbeatsAndLeavesWithoutStoringAnyVoiceValue) {
    // The waiting state looks every five seconds: the gateway is up, so the client joins.
    AskToJoin();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(TickUntil([&] { return mStandIn->Frames(cQXDiscord::kOpVoiceStateUpdate).size() == 1; }));
    EXPECT_EQ(Text(mStandIn->Frames(4)[0]["data"]),
              Text(cDiscordStandIn::Parse(
                  R"({"op":4,"d":{"guild_id":"G","channel_id":"222000000000000001","self_mute":false,"self_deaf":false}})")));
    // VOICE_STATE_UPDATE and VOICE_SERVER_UPDATE answer it: the voice login goes out.
    ASSERT_TRUE(VoiceFrame(cQXDiscord::kVoiceOpIdentify, 1)) << mStandIn->Output();
    EXPECT_EQ(Text(mStandIn->VoiceFrames(0)[0]),
              Text(cDiscordStandIn::Parse(R"({"op":0,"d":{"server_id":"G","user_id":"100000000000000001",
                                           "session_id":"voice-session-1","token":"voice-token"}})")));
    EXPECT_EQ(mStandIn->Records("voice_open")[0]["path"].asString(), "/?v=8");

    // READY: the address discovery request goes to the voice server's UDP port with the SSRC.
    ASSERT_TRUE(TickUntil([&] { return !mStandIn->Records("udp").empty(); })) << mStandIn->Output();
    EXPECT_EQ(mStandIn->Records("udp")[0]["hex"].asString(), "00010046" "0000002a" + std::string(132, '0'));
    EXPECT_NE(mStandIn->Records("udp")[0]["from"].asInt(), mStandIn->UdpPort()) << "from a port of its own";
    EXPECT_EQ(Voice(), static_cast<uint32>(cQXDiscord::kVoiceJoining));
    // Answers of the wrong length or type choose nothing; the right one chooses the protocol.
    Udp(Answer().substr(0, 146));
    Udp(Answer("0002", 2));
    Udp(Answer("0001"));
    Udp(Answer());
    ASSERT_TRUE(VoiceFrame(cQXDiscord::kVoiceOpSelectProtocol, 1));
    ASSERT_EQ(mStandIn->VoiceFrames(1).size(), 1u);
    EXPECT_EQ(Text(mStandIn->VoiceFrames(1)[0]),
              Text(cDiscordStandIn::Parse(R"({"op":1,"d":{"protocol":"udp","data":{"address":"203.0.113.7",
                                           "port":50000,"mode":"aead_xchacha20_poly1305_rtpsize"}}})")));

    // The session description (its key a number array) makes the client ready: heartbeats go
    // at once, then at the interval the voice HELLO gave, each after the last one's answer.
    ASSERT_TRUE(TickUntil([&] { return Voice() == cQXDiscord::kVoiceReady; }));
    EXPECT_EQ(mPlugin->GetVoiceSession().mSecret.size(), 32u);
    EXPECT_EQ(mPlugin->GetVoiceHeartbeatInterval(), 5500u);
    ASSERT_TRUE(VoiceFrame(cQXDiscord::kVoiceOpHeartbeat, 1));
    const Json::Value first = mStandIn->VoiceFrames(3)[0]["d"];
    EXPECT_EQ(first["seq_ack"].asInt(), 2) << "READY and the session description were numbered";
    EXPECT_EQ(mPlugin->GetNextVoiceHeartbeat(), Now() + 5500);
    ASSERT_TRUE(TickUntil([&] { return mStandIn->Records("voice_sent").size() >= 4; }));  // the first beat's answer
    Pump([] { return true; }, 0);
    Advance(5499);
    EXPECT_EQ(mStandIn->VoiceFrames(3).size(), 1u);
    Advance(1);
    ASSERT_TRUE(VoiceFrame(cQXDiscord::kVoiceOpHeartbeat, 2));
    EXPECT_EQ(mStandIn->VoiceFrames(3)[1]["d"]["t"].asUInt64() - first["t"].asUInt64(), 5500u);

    // Clearing the voice channel leaves it: out of voice, everything closed, the client off.
    Post(cQXDiscord::kRouteConfigChannels, Form({{"chat_channel", kChat}, {"voice_channel", ""}}));
    ExpectLeft(cQXDiscord::kVoiceDisabled);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Pump([&] { return !mStandIn->Records("voice_closed").empty(); }));
    tAutoRefCount<cPluginConfig> stored = Stored();
    for (const char* key : {"voice_user_id", "voice_session_id", "voice_token", "voice_endpoint", "voice_secret",
                            "voice_remote_port", "voice_ssrc"})
        EXPECT_FALSE(stored->IsSwitchPresent(cAssetKey::FromText(key))) << key;
}

// A voice socket that drops once the client is ready is a leave: out of the channel, everything
// closed, and the client waits to join again.
TEST_F(DiscordVoice, AVoiceSocketDropWhenReadyLeavesTheChannel) {
    AskToJoin();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(TickUntil([&] { return !mStandIn->Records("udp").empty(); })) << mStandIn->Output();
    Udp(Answer());
    ASSERT_TRUE(TickUntil([&] { return Voice() == cQXDiscord::kVoiceReady; })) << mStandIn->Output();

    Json::Value drop = Cmd("close");
    drop["voice"] = true;
    ASSERT_TRUE(Command(*mStandIn, drop));
    ExpectLeft(cQXDiscord::kVoiceWaiting);
}

// Discord closes the voice gateway for a client whose protocol or encryption it refuses (4017: no
// end-to-end encryption declared): the client leaves and joins no more until the voice channel
// setting or the switch changes; one line says why, the channel page and the widget show it.
// Another close (4015, a voice server that crashed) keeps the joins going.
TEST_F(DiscordVoice, ARefusedVoiceConnectionStopsTheJoinsUntilTheChannelOrTheSwitchChanges) {
    const auto closeWith = [&](int code) {
        Json::Value plan = Cmd("plan");
        plan["set"]["voice_close_on_identify"] = code;
        ASSERT_TRUE(Command(*mStandIn, plan));
    };
    const auto joins = [&] { return mStandIn->Frames(cQXDiscord::kOpVoiceStateUpdate).size(); };
    closeWith(4017);
    AskToJoin();
    if (HasFatalFailure()) return;
    Json::Value second = Channel("222000000000000002", "Stage", 2);
    second["guild_id"] = "G";
    Dispatch("CHANNEL_CREATE", second);
    const struct {
        uint16 mCode;
        const char* mChange;  // what tries again afterwards
    } refusals[] = {{4017, "channel"}, {4012, "switch"}, {4016, "channel"}};
    size_t round = 0;
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.mCode);
        ++round;
        ASSERT_TRUE(TickUntil([&] { return mPlugin->GetVoiceRefusal() == r.mCode; })) << mStandIn->Output();
        ASSERT_TRUE(TickUntil([&] { return Voice() == cQXDiscord::kVoiceDisabled && joins() == 2 * round; }))
            << Voice() << " " << joins();
        EXPECT_FALSE(mPlugin->HasVoiceSocket());
        for (int i = 0; i < 3; ++i) Advance(cQXDiscord::kVoiceCheckPeriodMs);
        EXPECT_EQ(joins(), 2 * round) << "no new join";
        EXPECT_EQ(LogCount("Discord refused the voice connection"), round);
        EXPECT_NE(Get(cQXDiscord::kRouteDataChannels)["voice_status"].asString().find(std::to_string(r.mCode)),
                  std::string::npos);
        EXPECT_EQ(State(), static_cast<uint32>(cQXDiscord::kGatewayOnline)) << "chat goes on";
        if (round == 1) {
            // The dashboard's status widget says so on its voice line.
            EXPECT_GE(StatusWidgetSays("refused by Discord"), 1u);
        }

        closeWith(round < 3 ? refusals[round].mCode : 4015);
        if (std::string(r.mChange) == "channel") {
            Post(cQXDiscord::kRouteConfigChannels,
                 Form({{"chat_channel", kChat}, {"voice_channel", round == 1 ? "222000000000000002" : kVoiceChannel}}));
        } else {
            Post(cQXDiscord::kRouteConfigPlugin, Form({{"pluginEnabled", false}}));
            Post(cQXDiscord::kRouteConfigPlugin, Form({{"pluginEnabled", true}}));
        }
        EXPECT_EQ(mPlugin->GetVoiceRefusal(), 0u);
        EXPECT_EQ(Get(cQXDiscord::kRouteDataChannels)["voice_status"].asString(), "");
        ASSERT_TRUE(TickUntil([&] { return Voice() == cQXDiscord::kVoiceWaiting; })) << Voice();
        Tick();  // its enter: the next check one period on
        Advance(cQXDiscord::kVoiceCheckPeriodMs);
        ASSERT_TRUE(TickUntil([&] { return joins() == 2 * round + 1; })) << "joins again";
    }
    // 4015 is retried: out of the channel, and in again after the check period.
    ASSERT_TRUE(TickUntil([&] { return Voice() == cQXDiscord::kVoiceWaiting && joins() == 8; })) << Voice();
    EXPECT_EQ(mPlugin->GetVoiceRefusal(), 0u);
    Advance(cQXDiscord::kVoiceCheckPeriodMs);
    ASSERT_TRUE(TickUntil([&] { return joins() == 9; }));
    EXPECT_EQ(LogCount("Discord refused the voice connection"), 3u);
}

// A voice server that keeps failing (4015: it crashed) is joined again after a pause that starts
// at five seconds and doubles with every failure in a row, up to five minutes; from the third
// failure on, the channel page and the dashboard's widget say so. A voice connection that works
// starts the pauses over.
TEST_F(DiscordVoice, AVoiceServerThatKeepsFailingIsJoinedAgainAfterAGrowingPauseAndSaysSo) {
    Json::Value crash = Cmd("plan");
    crash["set"]["voice_close_on_identify"] = 4015;
    ASSERT_TRUE(Command(*mStandIn, crash));
    // Requests into the voice channel (a leave names none).
    const auto joins = [&] {
        size_t n = 0;
        for (const Json::Value& f : mStandIn->Frames(cQXDiscord::kOpVoiceStateUpdate))
            n += f["data"]["d"]["channel_id"].isString();
        return n;
    };
    const auto failures = [&] { return LogCount("cQXDiscord::OnWSVoiceDisconnect"); };
    const auto status = [&] { return Get(cQXDiscord::kRouteDataChannels)["voice_status"].asString(); };
    // The voice client out of the channel after the `count`th failure, its waiting state entered.
    const auto failed = [&](size_t count) {
        return TickUntil([&] { return failures() == count && Voice() == cQXDiscord::kVoiceWaiting; }) && (Tick(), true);
    };
    AskToJoin();
    if (HasFatalFailure()) return;
    const uint64 pauses[] = {5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000};
    size_t count = 0;
    for (const uint64 pause : pauses) {
        SCOPED_TRACE(++count);
        ASSERT_TRUE(failed(count)) << Voice() << " " << failures() << "\n" << mStandIn->Output();
        if (count < cQXDiscord::kVoiceFailuresShown) {
            EXPECT_EQ(status(), "");
        } else {
            EXPECT_EQ(status(), "The voice server keeps failing (close 4015); trying again in " +
                                    std::to_string(pause / 1000) + " s");
        }
        const size_t before = joins();
        Advance(pause - 1);
        Tick();
        Tick();
        EXPECT_EQ(Voice(), static_cast<uint32>(cQXDiscord::kVoiceWaiting)) << "no join before the pause is over";
        Advance(1);
        ASSERT_TRUE(TickUntil([&] { return joins() == before + 1; })) << "joins again after " << pause << " ms";
    }
    EXPECT_EQ(LogCount("the voice server keeps failing"), 1u);
    EXPECT_EQ(State(), static_cast<uint32>(cQXDiscord::kGatewayOnline)) << "chat goes on";

    // The dashboard's status widget says so on its voice line.
    ASSERT_TRUE(failed(++count));
    EXPECT_GE(StatusWidgetSays("server keeps failing"), 1u);

    // The server is back: a connection that reaches ready starts the pauses over.
    crash["set"]["voice_close_on_identify"] = Json::Value();
    ASSERT_TRUE(Command(*mStandIn, crash));
    Advance(cQXDiscord::kRetryLongestMs);
    ASSERT_TRUE(TickUntil([&] { return !mStandIn->Records("udp").empty(); })) << mStandIn->Output();
    Udp(Answer());
    ASSERT_TRUE(TickUntil([&] { return Voice() == cQXDiscord::kVoiceReady; })) << mStandIn->Output();
    Tick();  // its enter
    EXPECT_EQ(status(), "");
    Json::Value drop = Cmd("close");
    drop["voice"] = true;
    drop["code"] = 4015;
    ASSERT_TRUE(Command(*mStandIn, drop));
    ASSERT_TRUE(failed(++count));
    const size_t before = joins();
    Advance(cQXDiscord::kRetryFirstMs - 1);
    Tick();
    Tick();
    EXPECT_EQ(Voice(), static_cast<uint32>(cQXDiscord::kVoiceWaiting));
    Advance(1);
    ASSERT_TRUE(TickUntil([&] { return joins() == before + 1; }));
}

class DiscordVoiceData : public DiscordGuild {};

TEST_F(DiscordVoiceData, OnlyTheBotsOwnVoiceStateCountsAndAnUnexpectedModeKeepsTheClientJoining) {
    Dispatch("GUILD_CREATE", Guild());
    Set("voice_channel", kVoiceChannel);
    mPlugin->SetVoiceState(cQXDiscord::kVoiceJoining);
    Tick();
    Tick();
    const std::string endpoint = mStandIn->VoiceEndpoint() + "/";
    const struct {
        const char* mName;
        std::string mData;
    } ignored[] = {
        {"VOICE_STATE_UPDATE", R"({"guild_id":"G","channel_id":"222000000000000001","user_id":"u5","session_id":"s"})"},
        {"VOICE_STATE_UPDATE", R"({"guild_id":"H","channel_id":"222000000000000001","user_id":")" + std::string(kBot) +
                                   R"(","session_id":"s"})"},
        {"VOICE_STATE_UPDATE", R"({"guild_id":"G","channel_id":"222000000000000009","user_id":")" + std::string(kBot) +
                                   R"(","session_id":"s"})"},
        {"VOICE_SERVER_UPDATE", R"({"guild_id":"H","token":"t","endpoint":"e"})"},
    };
    for (const auto& i : ignored) {
        Dispatch(i.mName, i.mData.c_str());
        EXPECT_EQ(mPlugin->GetVoiceSession().mSessionId.Length() + mPlugin->GetVoiceSession().mToken.Length(), 0u)
            << i.mData;
    }
    Dispatch("VOICE_STATE_UPDATE", (R"({"guild_id":"G","channel_id":"222000000000000001","user_id":")" + std::string(kBot) +
                                    R"(","session_id":"s1"})").c_str());
    Dispatch("VOICE_SERVER_UPDATE", (R"({"guild_id":"G","token":"t1","endpoint":")" + endpoint + R"("})").c_str());
    EXPECT_EQ(mPlugin->GetPendingVoiceEvent(), static_cast<uint32>(cQXDiscord::kVoiceEventJoin));
    // An endpoint ending in "/" gets no second one; the discovery is answered at once here.
    Json::Value wrong = Cmd("plan");
    wrong["set"]["voice_mode_answer"] = "xsalsa20_poly1305";
    ASSERT_TRUE(Command(*mStandIn, wrong));
    ASSERT_TRUE(TickUntil([&] { return !mStandIn->VoiceFrames(1).empty(); })) << mStandIn->Output();
    EXPECT_EQ(mStandIn->Records("voice_open")[0]["path"].asString(), "/?v=8");
    ASSERT_TRUE(TickUntil([&] { return Logged("WTF!?  server changed our encryption protocol? makes no sense"); }));
    Tick();
    EXPECT_EQ(mPlugin->GetVoiceState(), static_cast<uint32>(cQXDiscord::kVoiceJoining));
    // A key given as text is taken as well.
    Json::Value key = Cmd("send");
    key["voice"] = true;
    key["frame"] = cDiscordStandIn::Parse(R"({"op":4,"d":{"mode":"aead_xchacha20_poly1305_rtpsize","secret_key":"text-key"}})");
    ASSERT_TRUE(Command(*mStandIn, key));
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetVoiceState() == cQXDiscord::kVoiceReady; }));
    EXPECT_EQ(mPlugin->GetVoiceSession().mSecret, "text-key");
}

}  // namespace
