// The gateway client against the Discord stand-in on a fake clock: switching on, the lookup, the
// login on HELLO, heartbeats, every way an attempt fails and the pause before the next, a refused
// token, the stored gateway address, and posting chat.
#include "discord_test_support.h"

using namespace discordtest;

namespace {

// The login body expected for API version 10. Tests parse it and compare it with the received
// frame in the same text form, so the line break and spaces here do not matter.
const char* kIdentify10 =
    R"({"op":2,"d":{"token":"T","intents":37507,"properties":{"os":"linux","browser":"chirpadoo","device":"chirpadoo"},
        "compress":false,"large_threshold":250}})";
// Version 6 differs in two ways: it has no intents, and its property names start with a dollar
// sign.
const char* kIdentify6 =
    R"({"op":2,"d":{"token":"T","properties":{"$os":"linux","$browser":"chirpadoo","$device":"chirpadoo"},
        "compress":false,"large_threshold":250}})";
// Expected on the lookup, on the websocket upgrade and on chat posts alike.
const char* kUserAgent = "DiscordBot (chirpadoo, 3.7) Linux qxdiscord/1.0";

class DiscordGateway : public DiscordTest {
protected:
    // Ticks until the machine has entered the offline state (its enter has run).
    void EnterOffline() {
        ASSERT_TRUE(ReachState(cQXDiscord::kGatewayOffline));
        // Reaching the state and running its enter can fall on different ticks. Callers read
        // GetNextRetry straight afterwards, so the enter must have run by then.
        if (mPlugin->GetGatewayEvent() == cQXDiscord::kEventEnter) Tick();
    }
    // From offline: moves the clock to the next attempt and ticks until the attempt has started.
    void RetryNow() {
        ASSERT_EQ(State(), static_cast<uint32>(cQXDiscord::kGatewayOffline));
        const uint64 next = mPlugin->GetNextRetry();
        // Both times are unsigned, so a retry time that has already passed must become 0; a plain
        // subtraction would wrap to a huge step.
        Advance(next > Now() ? next - Now() : 0);
        ASSERT_TRUE(ReachState(cQXDiscord::kGatewayConnecting));
        Tick();  // the enter: the lookup or the open
    }
    // The pause the offline state waits before its next attempt.
    uint64 Pause() { return mPlugin->GetNextRetry() - Now(); }
    // From offline to a gateway connection whose IDENTIFY the stand-in has (`identifies` in all).
    void ConnectAndIdentify(cDiscordStandIn& standIn, size_t identifies) {
        RetryNow();
        ASSERT_TRUE(ReachState(cQXDiscord::kGatewayOnline)) << standIn.Output();
        ASSERT_TRUE(Pump([&] { return standIn.Frames(cQXDiscord::kOpIdentify).size() == identifies; }))
            << standIn.Output();
    }
    // Moves the clock to the next heartbeat; the "d" of the heartbeat the stand-in then gets
    // (`count` in all).
    Json::Value Beat(cDiscordStandIn& standIn, size_t count) {
        // Moves exactly to the due time. A caller that has first advanced to one millisecond
        // before it thereby shows that the beat is neither early nor late.
        Advance(mPlugin->GetNextHeartbeat() - Now());
        EXPECT_TRUE(TickUntil([&] { return standIn.Frames(cQXDiscord::kOpHeartbeat).size() == count; }));
        const std::vector<Json::Value> beats = standIn.Frames(cQXDiscord::kOpHeartbeat);
        // A heartbeat sent before any sequence is known carries null, so a missing heartbeat must
        // answer something else. The string keeps an isNull check from passing when nothing was
        // sent.
        return beats.empty() ? Json::Value("none") : beats.back()["data"]["d"];
    }
    static Json::Value Answer(int status, const Json::Value& body, const Json::Value& headers = Json::Value()) {
        Json::Value a(Json::objectValue);
        a["status"] = status;
        a["body"] = body;
        if (!headers.isNull()) a["headers"] = headers;
        return a;
    }
    void QueueLookup(cDiscordStandIn& standIn, const Json::Value& answer, const std::string& version = "10") {
        // The route names the API version, so an answer queued for one version is not meant for
        // the lookup of another.
        Json::Value c = Cmd("rest");
        c["route"] = "GET /api/v" + version + "/gateway";
        c["answers"].append(answer);
        ASSERT_TRUE(Command(standIn, c));
    }
};

TEST_F(DiscordGateway, SwitchingOnConnectsFiveSecondsLaterAndLogsInOnHelloWithTheVersionsBody) {
    Json::Value plan(Json::objectValue);
    plan["early_wait"] = 0.3;
    // The false starts the plugin switched off, which the state check after the first tick
    // confirms. The test itself then does the switching on.
    cDiscordStandIn& standIn = StartOn(plan, false);
    Tick();
    ASSERT_EQ(State(), static_cast<uint32>(cQXDiscord::kGatewayDisabled));

    struct cCase {
        const char* mVersion;
        const char* mIdentify;
    };
    const cCase cases[] = {{"10", kIdentify10}, {"6", kIdentify6}};
    size_t round = 0;
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mVersion);
        ++round;
        if (round > 1) {
            Post(cQXDiscord::kRouteConfigPlugin, Form({{"pluginEnabled", false}, {"enableWidget_status", false}}));
            ASSERT_TRUE(ReachState(cQXDiscord::kGatewayDisabled));
            Tick();
            // The old connection has to be closed before the version changes, so that the second
            // round's lookup, query and IDENTIFY all come from a new connection.
            ASSERT_TRUE(Pump([&] { return standIn.Records("closed").size() == 1; }));
            EXPECT_EQ(standIn.Records("closed")[0]["code"].asInt(), 1000) << "a close frame, then the end";
            Set("api_version", c.mVersion);
            Set("gateway", "");
        }
        Post(cQXDiscord::kRouteConfigPlugin, Form({{"pluginEnabled", true}, {"enableWidget_status", false}}));
        // The post only leaves an event pending; the state machine takes it on a later tick, so it
        // can be read here before anything has moved.
        EXPECT_EQ(mPlugin->GetPendingGatewayEvent(), static_cast<uint32>(cQXDiscord::kEventEnable));
        EnterOffline();
        EXPECT_EQ(mPlugin->GetPreviousGatewayState(), static_cast<uint32>(cQXDiscord::kGatewayDisabled));
        EXPECT_EQ(Pause(), 5000u);
        // At 4999 ms the 5000 ms pause is still running. The next millisecond makes the attempt
        // due, and the ticks after it start the attempt.
        Advance(4999);
        EXPECT_EQ(State(), static_cast<uint32>(cQXDiscord::kGatewayOffline));
        Advance(1);
        Tick();
        EXPECT_EQ(State(), static_cast<uint32>(cQXDiscord::kGatewayConnecting));
        Tick();
        ASSERT_TRUE(ReachState(cQXDiscord::kGatewayOnline)) << standIn.Output();
        ASSERT_TRUE(Pump([&] { return standIn.Frames(cQXDiscord::kOpIdentify).size() == round; })) << standIn.Output();

        const std::string path = std::string("/api/v") + c.mVersion + "/gateway";
        const std::vector<Json::Value> lookups = standIn.Requests(path);
        // The path contains the version, so each round finds exactly its own lookup although the
        // log keeps both rounds.
        ASSERT_EQ(lookups.size(), 1u);
        EXPECT_EQ(lookups[0]["method"].asString(), "GET");
        EXPECT_EQ(lookups[0]["query"].asString(), std::string("v=") + c.mVersion + "&encoding=json");
        EXPECT_EQ(lookups[0]["headers"]["authorization"].asString(), "Bot T");
        EXPECT_EQ(lookups[0]["headers"]["user-agent"].asString(), kUserAgent);
        // The newest upgrade is taken because the log still holds the one of the earlier round.
        const Json::Value upgrade = standIn.Records("upgrade").back();
        EXPECT_EQ(upgrade["path"].asString(), std::string("/?encoding=json&v=") + c.mVersion);
        EXPECT_EQ(upgrade["headers"]["user-agent"].asString(), kUserAgent);
        EXPECT_EQ(upgrade["early_bytes"].asInt(), 0) << "nothing went out before the upgrade was answered";

        // On this connection: HELLO from the stand-in, then the bot's IDENTIFY as its first frame.
        const int conn = upgrade["conn"].asInt();
        std::vector<std::string> order;
        // Both directions are gathered in log order for this connection alone. Later frames such
        // as READY may follow, so only the first two entries are compared and the size is checked
        // as a minimum.
        for (const Json::Value& r : standIn.Log()) {
            if (r["conn"].asInt() != conn) continue;
            if (r["kind"].asString() == "sent") order.push_back("sent op " + std::to_string(r["data"]["op"].asInt()));
            if (r["kind"].asString() == "frame") order.push_back("frame " + Text(r["data"]));
        }
        ASSERT_GE(order.size(), 2u);
        EXPECT_EQ(order[0], "sent op 10");
        EXPECT_EQ(order[1], "frame " + Text(cDiscordStandIn::Parse(c.mIdentify)));

        Post(cQXDiscord::kRouteConfigPlugin, Form({{"pluginEnabled", true}, {"enableWidget_status", false}}));
        // The pending event is an update and not an enable, so saving an unchanged page does not
        // restart the connection.
        EXPECT_EQ(mPlugin->GetPendingGatewayEvent(), static_cast<uint32>(cQXDiscord::kEventUpdate))
            << "the same post again posts nothing";
    }
}

TEST_F(DiscordGateway, HeartbeatsKeepTheirIntervalCarryTheSequenceAndAMissingAckReconnects) {
    Json::Value plan(Json::objectValue);
    // Without READY the bot has no sequence yet, which is why the first heartbeat below must carry
    // null.
    plan["ready"] = false;
    cDiscordStandIn& standIn = StartOn(plan);
    EnterOffline();
    ConnectAndIdentify(standIn, 1);
    EXPECT_EQ(mPlugin->GetHeartbeatInterval(), 41250u);
    EXPECT_EQ(mPlugin->GetNextHeartbeat() - Now(), 41250u) << "the first beat one interval after HELLO";

    // One millisecond short of the interval. Beat then moves the clock by the last one, and the
    // first heartbeat goes out at 41250 ms.
    Advance(41249);
    EXPECT_TRUE(mPlugin->IsHeartbeatAcked()) << "nothing due yet";
    EXPECT_TRUE(Beat(standIn, 1).isNull());
    ASSERT_TRUE(Pump([&] { return mPlugin->IsHeartbeatAcked(); }));

    Json::Value dispatch = Cmd("send");
    // This dispatch brings sequence 5, and both later heartbeats on this connection must carry it
    // as their "d".
    dispatch["frame"] = cDiscordStandIn::Parse(R"({"op":0,"s":5,"t":"TYPING_START","d":{}})");
    ASSERT_TRUE(Command(standIn, dispatch));
    ASSERT_TRUE(Pump([&] { return mPlugin->GetSequence() == 5; }));
    Advance(41249);
    EXPECT_EQ(standIn.Frames(cQXDiscord::kOpHeartbeat).size(), 1u);
    EXPECT_EQ(Beat(standIn, 2).asInt(), 5);
    ASSERT_TRUE(Pump([&] { return mPlugin->IsHeartbeatAcked(); }));

    // No acknowledgement: the next due beat ends the connection instead.
    Json::Value noAck = Cmd("ack");
    // The third heartbeat still goes out and stays unanswered. When the fourth falls due the bot
    // closes the connection, so the total stays at 3.
    noAck["value"] = false;
    ASSERT_TRUE(Command(standIn, noAck));
    EXPECT_EQ(Beat(standIn, 3).asInt(), 5);
    Advance(mPlugin->GetNextHeartbeat() - Now());
    EnterOffline();
    EXPECT_EQ(standIn.Frames(cQXDiscord::kOpHeartbeat).size(), 3u);
    EXPECT_TRUE(Logged("the last heartbeat was not acknowledged"));
    ASSERT_TRUE(Pump([&] { return standIn.Records("closed").size() == 1; }));
    EXPECT_EQ(standIn.Records("closed")[0]["by"].asString(), "bot");

    // The next connection logs in afresh and counts from nothing again; nothing is resumed.
    Json::Value ack = Cmd("ack");
    ack["value"] = true;
    ASSERT_TRUE(Command(standIn, ack));
    ConnectAndIdentify(standIn, 2);
    // A sequence belongs to its connection's session. Had the 5 been kept, the first heartbeat
    // after the new login would carry it instead of null.
    EXPECT_EQ(mPlugin->GetSequence(), 0u);
    EXPECT_TRUE(Beat(standIn, 4).isNull());
    // Op 6 is the resume. With READY switched off the bot was given no session, so a new login was
    // the only way on.
    EXPECT_TRUE(standIn.Frames(6).empty());

    // The gateway's op 1 asks for a heartbeat now: one goes at once, the schedule stays.
    const uint64 next = mPlugin->GetNextHeartbeat();
    Json::Value ask = Cmd("send");
    ask["frame"] = cDiscordStandIn::Parse(R"({"op":1,"d":null})");
    ASSERT_TRUE(Command(standIn, ask));
    ASSERT_TRUE(Pump([&] { return standIn.Frames(cQXDiscord::kOpHeartbeat).size() == 5; })) << standIn.Output();
    EXPECT_EQ(mPlugin->GetNextHeartbeat(), next);
    EXPECT_EQ(standIn.Requests("/api/v10/gateway").size(), 1u) << "the stored address served the second connection";
}

TEST_F(DiscordGateway, EveryFailedAttemptGoesOfflineAndDoublesThePauseUntilReadyResetsIt) {
    Json::Value plan(Json::objectValue);
    plan["ready"] = false;
    cDiscordStandIn& standIn = StartOn(plan);
    // A port on which nothing listens, so the lookup succeeds and the open itself is what fails.
    const uint16 closedPort = FreePort();
    Json::Value retryAfter(Json::objectValue);
    retryAfter["Retry-After"] = "2";
    Json::Value wsUrl(Json::objectValue);
    // The address is well formed and its port is in use, so the missing TLS scheme is the reason
    // it is turned down.
    wsUrl["url"] = "ws://127.0.0.1:" + std::to_string(standIn.RestPort());
    Json::Value closedUrl(Json::objectValue);
    closedUrl["url"] = "wss://127.0.0.1:" + std::to_string(closedPort);

    struct cCase {
        const char* mName;
        std::function<void()> mPrepare;  // before the attempt
        std::function<void()> mFail;     // once the attempt is under way
    };
    // Once the attempt's IDENTIFY is in, the stand-in sends `frame` (or closes with `code`).
    size_t identified = 0;
    auto then = [&](const char* frame, int code) {
        return [&, frame, code] {
            ASSERT_TRUE(ReachState(cQXDiscord::kGatewayOnline));
            ASSERT_TRUE(Pump([&] { return standIn.Frames(cQXDiscord::kOpIdentify).size() == identified + 1; }));
            // Counted only after the IDENTIFY has arrived, so the next case waits for one more
            // than this one did.
            ++identified;
            Json::Value c = Cmd(frame != nullptr ? "send" : "close");
            if (frame != nullptr) c["frame"] = cDiscordStandIn::Parse(frame);
            c["code"] = code;
            ASSERT_TRUE(Command(standIn, c));
        };
    };
    // The first five fail before the connection is up and need no second step. The last three get
    // online first: with READY off they have no session to resume, so each counts as another
    // failed attempt and reaching online does not reset the pause.
    const cCase cases[] = {
        {"lookup 500", [&] { QueueLookup(standIn, Answer(500, "{}")); }, {}},
        {"lookup 429", [&] { QueueLookup(standIn, Answer(429, R"({"retry_after":2})", retryAfter)); }, {}},
        {"lookup not json", [&] { QueueLookup(standIn, Answer(200, "<html>busy</html>")); }, {}},
        {"lookup ws url", [&] { QueueLookup(standIn, Answer(200, wsUrl)); }, {}},
        {"closed port", [&] { QueueLookup(standIn, Answer(200, closedUrl)); }, {}},
        {"op 7", [&] { Set("gateway", ""); }, then(R"({"op":7,"d":null})", 0)},
        {"op 9", {}, then(R"({"op":9,"d":false})", 0)},
        {"server close", {}, then(nullptr, 4000)},
    };
    EnterOffline();
    uint64 pause = 5000;
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(Pause(), pause);
        if (c.mPrepare) c.mPrepare();
        // RetryNow moves the clock to exactly this time, so it is the moment the attempt starts.
        // The 429 case measures from it: a Retry-After of 2 seconds must end at started + 2000.
        const uint64 started = mPlugin->GetNextRetry();
        RetryNow();
        if (c.mFail) c.mFail();
        // A failed ASSERT inside a lambda or helper leaves only that function, so the test has to
        // stop itself here.
        if (HasFatalFailure()) return;
        EnterOffline();
        if (std::string(c.mName) == "lookup 429") {
            EXPECT_EQ(mPlugin->GetRateLimitEnd(), started + 2000);
        }
        // The pauses run 5000, 10000, 20000, 40000, 80000 and 160000; the next doubling would give
        // 320000 and is held at 300000.
        pause = std::min<uint64>(pause * 2, cQXDiscord::kRetryLongestMs);
    }
    EXPECT_EQ(Pause(), 300000u);
    EXPECT_TRUE(Logged("cQXDiscord::InitGateway (500) Internal Server Error"));
    EXPECT_TRUE(Logged("cQXDiscord::InitGateway() - ratelimited"));
    EXPECT_TRUE(Logged("cQXDiscord::InitGateway() - Json::Exception()"));
    EXPECT_TRUE(Logged("no wss:// address"));

    // READY: the next pause after a drop that ends the session is the shortest again.
    Json::Value ready = Cmd("plan");
    ready["set"]["ready"] = true;
    ASSERT_TRUE(Command(standIn, ready));
    RetryNow();
    ASSERT_TRUE(ReachState(cQXDiscord::kGatewayOnline));
    // Being online is not enough: the delay falls back to its first value only once READY has been
    // handled, and closing before that would measure the long pause.
    ASSERT_TRUE(Pump([&] { return mPlugin->GetRetryDelay() == cQXDiscord::kRetryFirstMs; }));
    Json::Value close = Cmd("close");
    // AfterClose answers this code with a new login. A code that allows a resume would be followed
    // by an attempt at once, with no pause to measure.
    close["code"] = 4009;
    ASSERT_TRUE(Command(standIn, close));
    EnterOffline();
    EXPECT_EQ(Pause(), 5000u);
}

TEST_F(DiscordGateway, ARefusedTokenWaitsForANewOneAndRefusedIntentsAreNamed) {
    Json::Value plan(Json::objectValue);
    plan["token"] = "good";
    cDiscordStandIn& standIn = StartOn(plan);
    EnterOffline();
    ConnectAndIdentify(standIn, 1);
    EnterOffline();
    EXPECT_TRUE(Logged("Discord refused the bot token (close 4004)"));
    EXPECT_TRUE(mPlugin->IsTokenRefused());
    // Three of the longest pauses go by, so an attempt that was merely delayed would have shown up
    // by now.
    for (int i = 0; i < 3; ++i) Advance(cQXDiscord::kRetryLongestMs);
    EXPECT_EQ(State(), static_cast<uint32>(cQXDiscord::kGatewayOffline));
    EXPECT_EQ(standIn.Records("upgrade").size(), 1u) << "no attempt with the refused token";

    // Saving a token lifts the refusal, and the plugin can then connect from the offline state
    // without being switched off and on.
    EXPECT_EQ(Post(cQXDiscord::kRouteConfigDiscord, Form({{"token", "good"}}))["result"].asString(), "Successful");
    EXPECT_FALSE(mPlugin->IsTokenRefused());
    ConnectAndIdentify(standIn, 2);
    ASSERT_TRUE(Pump([&] { return mPlugin->GetRetryDelay() == cQXDiscord::kRetryFirstMs; })) << "READY came";

    Json::Value close = Cmd("close");
    close["code"] = 4014;
    ASSERT_TRUE(Command(standIn, close));
    EnterOffline();
    EXPECT_TRUE(Logged("Discord refused the bot's intents (close 4014)"));
    EXPECT_FALSE(mPlugin->IsTokenRefused());
    // The portal's switches cannot be seen from here: no new login until the page is saved.
    EXPECT_TRUE(mPlugin->IsIntentsRefused());
    EXPECT_NE(Get(cQXDiscord::kRouteDataDiscord)["gateway_status"].asString().find("refused the bot's intents"),
              std::string::npos);
    for (int i = 0; i < 3; ++i) Advance(cQXDiscord::kRetryLongestMs);
    EXPECT_EQ(State(), static_cast<uint32>(cQXDiscord::kGatewayOffline));
    EXPECT_EQ(standIn.Records("upgrade").size(), 2u) << "no attempt while the intents are refused";
    // One line in all, although the clock has passed several pauses: the refusal is logged when it
    // happens and not at every retry time.
    EXPECT_EQ(LogCount("refused the bot's intents"), 1u);
    // The saved field has nothing to do with intents. The save itself is what lifts the refusal.
    EXPECT_EQ(Post(cQXDiscord::kRouteConfigDiscord, Form({{"client_id", "1"}}))["result"].asString(), "Successful");
    EXPECT_FALSE(mPlugin->IsIntentsRefused());
    ConnectAndIdentify(standIn, 3);
    EXPECT_EQ(Get(cQXDiscord::kRouteDataDiscord)["gateway_status"].asString(), "online");

    // A switch off and on is a fresh start too.
    ASSERT_TRUE(Command(standIn, close));
    EnterOffline();
    EXPECT_TRUE(mPlugin->IsIntentsRefused());
    Post(cQXDiscord::kRouteConfigPlugin, Form({{"pluginEnabled", false}}));
    ASSERT_TRUE(ReachState(cQXDiscord::kGatewayDisabled));
    Post(cQXDiscord::kRouteConfigPlugin, Form({{"pluginEnabled", true}}));
    EnterOffline();
    EXPECT_FALSE(mPlugin->IsIntentsRefused());
    ConnectAndIdentify(standIn, 4);
    EXPECT_FALSE(Logged("good")) << "the token is never logged";
}

TEST_F(DiscordGateway, AnySequenceOfSwitchesEndsInTheLastOnesState) {
    cDiscordStandIn& standIn = StartOn();
    EnterOffline();
    ConnectAndIdentify(standIn, 1);
    // Each case starts from the state the one before it left: the third ends switched off, so "on
    // again" begins from disabled, and the last begins from online.
    const struct {
        const char* mWhat;
        std::vector<bool> mPosts;
        bool mTickBetween;
    } cases[] = {
        {"off and on before a tick", {false, true}, false},
        {"off and on a tick apart", {false, true}, true},
        {"off, on and off a tick apart", {false, true, false}, true},
        {"on again", {true}, true},
        {"on, off and on a tick apart", {true, false, true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        for (bool on : c.mPosts) {
            Post(cQXDiscord::kRouteConfigPlugin, Form({{"pluginEnabled", on}}));
            if (c.mTickBetween) Tick();
        }
        if (!c.mPosts.back()) {
            ASSERT_TRUE(ReachState(cQXDiscord::kGatewayDisabled));
            // A retry left over from before the switch-off would fall due within this time and
            // bring the connection back.
            for (int i = 0; i < 3; ++i) Advance(cQXDiscord::kRetryLongestMs);
            EXPECT_EQ(State(), static_cast<uint32>(cQXDiscord::kGatewayDisabled));
            EXPECT_FALSE(mPlugin->HasGatewaySocket());
            continue;
        }
        // On: online again, through an offline pause when the connection was closed meanwhile.
        ASSERT_TRUE(TickUntil([&] {
            return State() == cQXDiscord::kGatewayOnline || State() == cQXDiscord::kGatewayOffline;
        })) << State();
        // When off and on come before a tick the connection may survive and stay online. If it was
        // closed, the machine waits offline, and the clock has to be moved to the next attempt.
        if (State() == cQXDiscord::kGatewayOffline) {
            EnterOffline();
            RetryNow();
        }
        ASSERT_TRUE(ReachState(cQXDiscord::kGatewayOnline)) << standIn.Output();
        EXPECT_TRUE(mPlugin->HasGatewaySocket());
    }
}

TEST_F(DiscordGateway, WithoutATokenNothingIsAskedAndOneLineSaysWhy) {
    cDiscordStandIn& standIn = StartOn();
    Set("token", "");
    EnterOffline();
    // Five times the shortest pause goes by, and the reason must still stand in the log only once
    // and not once for each retry.
    for (int i = 0; i < 5; ++i) Advance(cQXDiscord::kRetryFirstMs);
    EXPECT_EQ(State(), static_cast<uint32>(cQXDiscord::kGatewayOffline));
    EXPECT_EQ(LogCount("no bot token is stored"), 1u);
    EXPECT_TRUE(standIn.Records("rest").empty());
    EXPECT_TRUE(standIn.Records("upgrade").empty());
}

TEST_F(DiscordGateway, AStoredAddressOpensWithoutALookupUntilThreeOpensFailed) {
    cDiscordStandIn& standIn = StartOn();
    cDiscordStandIn& foreign = StartStandIn(Json::Value(Json::objectValue), false);
    Set("gateway", foreign.GatewayUrl());
    EnterOffline();
    for (uint32 attempt = 1; attempt <= cQXDiscord::kFailedOpensBeforeLookup; ++attempt) {
        SCOPED_TRACE(attempt);
        RetryNow();
        EnterOffline();
        // Each failed open adds one, and the count must outlast the pauses between attempts,
        // because reaching the limit is what brings the lookup back.
        EXPECT_EQ(mPlugin->GetFailedOpens(), attempt);
    }
    EXPECT_TRUE(standIn.Records("rest").empty()) << "the stored address needs no lookup";
    EXPECT_TRUE(foreign.Records("upgrade").empty()) << "no upgrade over a certificate nobody vouches for";
    EXPECT_TRUE(foreign.Records("frame").empty());

    // The next attempt asks for the address again, stores the one it gets in place of the foreign
    // one, and a successful open sets the count back to 0.
    ConnectAndIdentify(standIn, 1);
    EXPECT_EQ(standIn.Requests("/api/v10/gateway").size(), 1u);
    EXPECT_EQ(Value("gateway"), standIn.GatewayUrl());
    EXPECT_EQ(mPlugin->GetFailedOpens(), 0u);
}

TEST_F(DiscordGateway, ALookupAnsweredAfterItsAttemptEndedOpensNothing) {
    cDiscordStandIn& standIn = StartOn();
    Json::Value late = Answer(200, Json::Value(Json::objectValue));
    // The address is a working one, so if the late answer were acted on, an upgrade would appear
    // in the log.
    late["body"]["url"] = standIn.GatewayUrl();
    late["delay_ms"] = 500;
    QueueLookup(standIn, late);
    EnterOffline();
    RetryNow();
    // The request must be under way before the switch-off; otherwise there would be no late answer
    // to ignore.
    ASSERT_TRUE(Pump([&] { return standIn.Requests("/api/v10/gateway").size() == 1; }));
    Post(cQXDiscord::kRouteConfigPlugin, Form({{"pluginEnabled", false}}));
    ASSERT_TRUE(ReachState(cQXDiscord::kGatewayDisabled));
    Tick();
    // Time is moved only after the answer has been handled, so the checks below cover what it
    // could have started.
    ASSERT_TRUE(Pump([&] { return Logged("the lookup was answered after its attempt ended"); }));
    for (int i = 0; i < 3; ++i) Advance(cQXDiscord::kRetryFirstMs);
    EXPECT_EQ(State(), static_cast<uint32>(cQXDiscord::kGatewayDisabled));
    EXPECT_FALSE(mPlugin->HasGatewaySocket());
    EXPECT_TRUE(standIn.Records("upgrade").empty());
}

TEST_F(DiscordGateway, OnlyTlsAddressesGetTheToken) {
    cDiscordStandIn& standIn = StartOn();
    Set("api_url", "http://127.0.0.1:" + std::to_string(standIn.RestPort()) + "/api");
    EnterOffline();
    RetryNow();
    EnterOffline();
    EXPECT_TRUE(Logged("api_url is no https:// address; the request was not sent"));
    EXPECT_TRUE(standIn.Records("rest").empty());

    // A stored address that is no TLS websocket is not opened: the lookup answers a new one.
    Set("api_url", standIn.ApiUrl());
    Set("gateway", "ws://127.0.0.1:" + std::to_string(standIn.RestPort()));
    ConnectAndIdentify(standIn, 1);
    EXPECT_EQ(standIn.Requests("/api/v10/gateway").size(), 1u);
    EXPECT_EQ(Value("gateway"), standIn.GatewayUrl());
}

TEST_F(DiscordGateway, AHelloWithoutAnIntervalEndsTheAttemptAndAShortOneIsStretched) {
    Json::Value plan(Json::objectValue);
    // Far too short to be used as it stands; the plugin raises it to its own lower limit instead
    // of ending the attempt.
    plan["heartbeat_interval"] = 10;
    plan["ready"] = false;
    cDiscordStandIn& standIn = StartOn(plan);
    EnterOffline();
    ConnectAndIdentify(standIn, 1);
    EXPECT_EQ(mPlugin->GetHeartbeatInterval(), cQXDiscord::kShortestHeartbeatMs);
    Json::Value hello = Cmd("send");
    // A second HELLO on the open connection, this time without an interval. Nothing can be
    // scheduled from it, so the connection ends.
    hello["frame"] = cDiscordStandIn::Parse(R"({"op":10,"d":{}})");
    ASSERT_TRUE(Command(standIn, hello));
    EnterOffline();
    EXPECT_TRUE(Logged("HELLO without a heartbeat interval"));
}

TEST_F(DiscordGateway, SendChatPostsTheTextWithoutMentionsAndCountsIt) {
    cDiscordStandIn& standIn = StartOn();
    // Chat goes out over REST. The clock is never moved to a gateway attempt here, so posting does
    // not depend on being online.
    mPlugin->SendChat(cZKString("42"), cZKString("hi @everyone"));
    ASSERT_TRUE(Pump([&] { return standIn.Records("answered").size() == 1; }));
    const std::vector<Json::Value> posts = standIn.Requests("/api/v10/channels/42/messages");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["method"].asString(), "POST");
    EXPECT_EQ(posts[0]["headers"]["content-type"].asString(), "application/json");
    EXPECT_EQ(posts[0]["headers"]["authorization"].asString(), "Bot T");
    EXPECT_EQ(posts[0]["headers"]["user-agent"].asString(), kUserAgent);
    // Both sides are parsed and written out again, so key order and spacing do not count. The
    // empty parse list tells Discord to ping nobody, while the text keeps its @everyone.
    EXPECT_EQ(Text(cDiscordStandIn::Parse(posts[0]["body"].asString())),
              Text(cDiscordStandIn::Parse(
                  R"({"content":"hi @everyone","tts":false,"nonce":"chirpadoo.qx","allowed_mentions":{"parse":[]}})")));
    EXPECT_EQ(mPlugin->GetMessagesOut(), 1u);

    mPlugin->SendChat(cZKString(""), cZKString("no channel"));
    SetBool("pluginEnabled", false);
    // Neither this call nor the one without a channel may raise the count, which stays at 1 from
    // the first post.
    mPlugin->SendChat(cZKString("42"), cZKString("switched off"));
    EXPECT_EQ(mPlugin->GetMessagesOut(), 1u);
    SetBool("pluginEnabled", true);

    // A 429 holds queued chat back for its Retry-After; another status is logged.
    Json::Value limited = Cmd("rest");
    limited["route"] = "POST /api/v10/channels/42/messages";
    Json::Value retry(Json::objectValue);
    retry["Retry-After"] = "0.25";
    // The answers are used in order: the first post gets the 429 and the second the 500.
    limited["answers"].append(Answer(429, R"({"message":"You are being rate limited.","retry_after":0.25})", retry));
    limited["answers"].append(Answer(500, "{}"));
    ASSERT_TRUE(Command(standIn, limited));
    mPlugin->SendChat(cZKString("42"), cZKString("one"));
    ASSERT_TRUE(Pump([&] { return mPlugin->GetRateLimitEnd() != 0; }));
    // The header is in seconds and may have a fraction: 0.25 becomes 250 ms and must not be cut to
    // 0.
    EXPECT_EQ(mPlugin->GetRateLimitEnd(), Now() + 250);
    mPlugin->SendChat(cZKString("42"), cZKString("two"));
    ASSERT_TRUE(Pump([&] { return Logged("cQXDiscord::SendChat (500) Internal Server Error"); }));
    // One from the first post plus "one" and "two". A message counts as sent even when Discord
    // answers with 429 or 500.
    EXPECT_EQ(mPlugin->GetMessagesOut(), 3u);
}

// Which close codes Discord lets the bot resume after, which ones end the session (a new login
// follows) and which ones stop the logins (those whose cause only the streamer can mend).
TEST(DiscordGatewayClose, EveryCloseCodeResumesLogsInAfreshOrStops) {
    const struct {
        uint16 mCode;
        cQXDiscord::eAfterClose mAfter;
    } cases[] = {
        {0, cQXDiscord::kAfterCloseResume},  // a drop without a close frame
        {1000, cQXDiscord::kAfterCloseResume},   {1001, cQXDiscord::kAfterCloseResume},
        {1006, cQXDiscord::kAfterCloseResume},   {4000, cQXDiscord::kAfterCloseResume},
        {4002, cQXDiscord::kAfterCloseResume},   {4008, cQXDiscord::kAfterCloseResume},
        {4001, cQXDiscord::kAfterCloseIdentify}, {4003, cQXDiscord::kAfterCloseIdentify},
        {4005, cQXDiscord::kAfterCloseIdentify}, {4007, cQXDiscord::kAfterCloseIdentify},
        {4009, cQXDiscord::kAfterCloseIdentify}, {4010, cQXDiscord::kAfterCloseStop},
        {4011, cQXDiscord::kAfterCloseStop},     {4012, cQXDiscord::kAfterCloseStop},
        {4013, cQXDiscord::kAfterCloseStop},     {4004, cQXDiscord::kAfterCloseStop},
        {4014, cQXDiscord::kAfterCloseStop},
    };
    for (const auto& c : cases) EXPECT_EQ(cQXDiscord::AfterClose(c.mCode), c.mAfter) << c.mCode;
}

// The plugin online against the stand-in with the chat channel's lines recorded.
class DiscordResume : public DiscordGuild {
protected:
    // Ticks through the offline state to the next connection, online with its session once the
    // plugin has had READY or RESUMED on it; the pause the offline state waited.
    uint64 Reconnect() {
        // Taken before anything moves, so that only an upgrade beyond this count is accepted as
        // the next connection and the old one cannot be mistaken for it.
        const size_t opened = mStandIn->Records("upgrade").size();
        EXPECT_TRUE(ReachState(cQXDiscord::kGatewayOffline));
        if (mPlugin->GetGatewayEvent() == cQXDiscord::kEventEnter) Tick();
        // This is 0 when the bot means to resume at once, and the shortest pause when it has to
        // log in anew, so callers can tell the two apart by the result.
        const uint64 pause = mPlugin->GetNextRetry() - Now();
        Advance(pause);
        EXPECT_TRUE(TickUntil([&] {
            if (State() != cQXDiscord::kGatewayOnline || mStandIn->Records("upgrade").size() <= opened) return false;
            const int conn = Upgrade()["conn"].asInt();
            for (const Json::Value& r : mStandIn->Records("sent"))
                if (r["conn"].asInt() == conn && (r["data"]["t"] == "READY" || r["data"]["t"] == "RESUMED"))
                    return mPlugin->GetSequence() >= r["data"]["s"].asUInt();
            return false;
        })) << mStandIn->Output();
        return pause;
    }
    // The session of the newest READY.
    std::string Session() {
        std::string id;
        // The last match wins. A resume brings no READY, so the answer stays the same across it
        // and changes only with a new login.
        for (const Json::Value& r : mStandIn->Records("sent"))
            if (r["data"]["t"] == "READY") id = r["data"]["d"]["session_id"].asString();
        return id;
    }
    // A member says `text` in the chat channel on Discord.
    void Say(const std::string& text) {
        Json::Value c = Cmd("send");
        c["frame"]["op"] = 0;
        c["frame"]["t"] = "MESSAGE_CREATE";
        c["frame"]["d"] = Message("u1", "ann", kChat, text);
        ASSERT_TRUE(Command(*mStandIn, c));
    }
    // The chat lines the plugin posted, in order.
    std::vector<std::string> Heard() {
        std::vector<std::string> out;
        for (const auto& m : mSeen->mMsgs) out.push_back(m->mText.GetString());
        return out;
    }
    bool Hears(size_t count) {
        // Waits for at least this many lines, so a line handled twice would pass here. Tests
        // compare the full list or its size at the end for that reason.
        return TickUntil([&] { return mSeen->mMsgs.size() >= count; }, 30000);
    }
    void Send(const char* frame) {
        Json::Value c = Cmd("send");
        c["frame"] = cDiscordStandIn::Parse(frame);
        ASSERT_TRUE(Command(*mStandIn, c));
    }
    void Close(int code) {
        Json::Value c = Cmd("close");
        c["code"] = code;
        ASSERT_TRUE(Command(*mStandIn, c));
    }
    // The newest gateway connection the stand-in took.
    Json::Value Upgrade() { return mStandIn->Records("upgrade").back(); }
    // How the connection `conn` ended.
    Json::Value Closed(int conn) {
        Json::Value found;
        EXPECT_TRUE(Pump([&] {
            for (const Json::Value& r : mStandIn->Records("closed"))
                if (r["conn"].asInt() == conn) found = r;
            return !found.isNull();
        })) << conn;
        return found;
    }
};

// What ended a connection decides the next one: a resume at once on READY's resume address
// (op 6 with the token, the session and the last sequence), or a new login after the shortest
// pause. The bot closes a connection it means to resume with 4000, since Discord ends a session
// on 1000.
TEST_F(DiscordResume, EachEndOfAConnectionResumesTheSessionOrLogsInAfresh) {
    // The first login goes through the same helper: the plugin starts offline with the shortest
    // pause ahead of it.
    EXPECT_EQ(Reconnect(), 5000u);
    const auto send = [&](const char* frame) { return [this, frame] { Send(frame); }; };
    const auto close = [&](int code) { return [this, code] { Close(code); }; };
    const struct {
        const char* mWhat;
        std::function<void()> mEnd;
        bool mResume;
        bool mByBot;  // the bot closes the connection
    } cases[] = {
        {"op 7", send(R"({"op":7,"d":null})"), true, true},
        {"op 9 d:true", send(R"({"op":9,"d":true})"), true, true},
        {"no close code", [this] { ASSERT_TRUE(Command(*mStandIn, Cmd("drop"))); }, true, false},
        {"close 4000", close(4000), true, false},
        {"close 4008", close(4008), true, false},
        {"unanswered heartbeat",
         [this] {
             Json::Value ack = Cmd("ack");
             ack["value"] = false;
             ASSERT_TRUE(Command(*mStandIn, ack));
             const size_t beats = mStandIn->Frames(cQXDiscord::kOpHeartbeat).size();
             Advance(mPlugin->GetNextHeartbeat() - Now());
             // The first beat must have gone out unanswered before the clock moves on to the
             // second, which is the one that finds the acknowledgement missing.
             ASSERT_TRUE(TickUntil([&] { return mStandIn->Frames(cQXDiscord::kOpHeartbeat).size() == beats + 1; }));
             Advance(mPlugin->GetNextHeartbeat() - Now());
             // Switched back on for the connections that follow; they would otherwise lose their
             // heartbeats' answers as well.
             ack["value"] = true;
             ASSERT_TRUE(Command(*mStandIn, ack));
         },
         true, true},
        {"op 9 d:false", send(R"({"op":9,"d":false})"), false, true},
        {"close 4009", close(4009), false, false},
        {"close 4007", close(4007), false, false},
    };
    size_t said = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        const std::string session = Session();
        // A line said on every connection moves the sequence past the one READY brought, so the
        // resume has to carry the latest number and not the first.
        Say(c.mWhat);
        ASSERT_TRUE(Hears(++said));
        const uint32 seq = mPlugin->GetSequence();
        ASSERT_GT(seq, 1u);
        // These totals and the connection number are read before the end is caused, so that the
        // checks below see only what the next connection added.
        const size_t identifies = mStandIn->Frames(cQXDiscord::kOpIdentify).size();
        const size_t resumes = mStandIn->Frames(6).size();
        const int conn = Upgrade()["conn"].asInt();
        c.mEnd();
        if (HasFatalFailure()) return;
        const uint64 pause = Reconnect();
        if (HasFatalFailure()) return;
        const Json::Value closed = Closed(conn);
        EXPECT_EQ(closed["by"].asString(), c.mByBot ? "bot" : "standin");
        // The close code is checked only when the bot sent it: 4000 keeps the session for the
        // resume, 1000 gives it up.
        if (c.mByBot) {
            EXPECT_EQ(closed["code"].asInt(), c.mResume ? 4000 : 1000);
        }
        EXPECT_NE(Upgrade()["conn"].asInt(), conn);
        if (c.mResume) {
            EXPECT_EQ(pause, 0u) << "Discord asks for a resume at once";
            EXPECT_EQ(Upgrade()["listener"].asString(), "resume");
            EXPECT_EQ(Upgrade()["path"].asString(), "/?encoding=json&v=10") << "the query of the login";
            ASSERT_EQ(mStandIn->Frames(6).size(), resumes + 1);
            EXPECT_EQ(Text(mStandIn->Frames(6).back()["data"]),
                      Text(cDiscordStandIn::Parse((R"({"op":6,"d":{"token":"T","session_id":")" + session +
                                                   R"(","seq":)" + std::to_string(seq) + "}}")
                                                      .c_str())));
            EXPECT_EQ(mStandIn->Frames(cQXDiscord::kOpIdentify).size(), identifies);
            // No new READY came, so the session is the one from before the end.
            EXPECT_EQ(Session(), session);
        } else {
            EXPECT_EQ(pause, cQXDiscord::kRetryFirstMs) << "Discord asks for 1 to 5 s before a new login";
            EXPECT_EQ(Upgrade()["listener"].asString(), "gateway");
            EXPECT_EQ(mStandIn->Frames(cQXDiscord::kOpIdentify).size(), identifies + 1);
            EXPECT_EQ(mStandIn->Frames(6).size(), resumes);
            EXPECT_NE(Session(), session);
        }
    }
    // Each of the nine cases said one line, so nine lines must have been heard; a replay handled
    // again would make it more.
    EXPECT_EQ(Heard().size(), said) << "nothing was handled twice";
}

// Discord holds what is said from op 7 on, and while the bot is away, for the resume: the bot
// resumes from its last sequence and handles each line once.
TEST_F(DiscordResume, WhatIsSaidWhileTheBotIsAwayIsReplayedOnTheResumeAndHandledOnce) {
    Reconnect();
    Say("one");
    ASSERT_TRUE(Hears(1));
    const struct {
        const char* mWhat;
        std::function<void()> mEnd;
    } cases[] = {
        {"op 7", [this] { Send(R"({"op":7,"d":null})"); }},
        {"dropped", [this] { ASSERT_TRUE(Command(*mStandIn, Cmd("drop"))); }},
    };
    std::vector<std::string> said{"one"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        // Counted before the end, so that the line said afterwards is seen to be held and not
        // delivered on the old connection.
        const size_t held = mStandIn->Records("held").size();
        c.mEnd();
        if (HasFatalFailure()) return;
        said.push_back(std::string("while away after ") + c.mWhat);
        Say(said.back());
        EXPECT_EQ(mStandIn->Records("held").size(), held + 1) << "held for the resume";
        Reconnect();
        if (HasFatalFailure()) return;
        const std::vector<Json::Value> resumed = mStandIn->Records("resumed");
        // Every round adds one line said while away and one said after. At this point the list has
        // 2 entries in the first round and 4 in the second, which gives 1 and 2 resumes.
        ASSERT_EQ(resumed.size(), said.size() / 2) << "resumed";
        EXPECT_EQ(resumed.back()["replayed"].asInt(), 1) << "only what the bot had not had";
        ASSERT_TRUE(Hears(said.size()));
        said.push_back(std::string("after ") + c.mWhat);
        // A line after the resume shows that live messages still arrive and keep their place
        // behind the replayed one.
        Say(said.back());
        ASSERT_TRUE(Hears(said.size()));
    }
    // The condition never comes true, so this just lets 200 ms pass in which a line handled twice
    // would still turn up.
    Pump([] { return false; }, 200);
    EXPECT_EQ(Heard(), said);
    // The one login is the first. Both later connections went on with its session.
    EXPECT_EQ(mStandIn->Frames(cQXDiscord::kOpIdentify).size(), 1u);
}

// A resume that Discord refuses (the session is gone) is followed by a new login at the gateway's
// own address after the shortest pause; what was held for the old session is lost, as on Discord.
TEST_F(DiscordResume, ARefusedResumeLogsInAfreshAfterTheShortestPause) {
    Reconnect();
    Json::Value refuse = Cmd("plan");
    refuse["set"]["resume_refused"] = true;
    ASSERT_TRUE(Command(*mStandIn, refuse));
    Say("one");
    ASSERT_TRUE(Hears(1));
    const std::string session = Session();
    Send(R"({"op":7,"d":null})");
    // Said after op 7, so it is held for a resume that will be refused. It must not appear in the
    // final list.
    Say("lost with the session");
    ASSERT_TRUE(TickUntil([&] { return mStandIn->Frames(6).size() == 1; })) << mStandIn->Output();
    const int resumeConn = Upgrade()["conn"].asInt();
    EXPECT_EQ(Upgrade()["listener"].asString(), "resume");
    // Waiting for the op 9 on the resumed connection makes Reconnect measure the pause after the
    // refusal and not the immediate retry that followed op 7.
    ASSERT_TRUE(Pump([&] {
        for (const Json::Value& r : mStandIn->Records("sent"))
            if (r["conn"].asInt() == resumeConn && r["data"]["op"] == 9) return true;
        return false;
    }));
    EXPECT_EQ(Reconnect(), cQXDiscord::kRetryFirstMs);
    // The code is 1000 and not 4000, because the bot has no further use for this session.
    EXPECT_EQ(Closed(resumeConn)["code"].asInt(), 1000) << "the refused session is ended";
    EXPECT_EQ(Upgrade()["listener"].asString(), "gateway");
    EXPECT_EQ(mStandIn->Frames(cQXDiscord::kOpIdentify).size(), 2u);
    EXPECT_NE(Session(), session);
    Say("two");
    ASSERT_TRUE(Hears(2));
    Pump([] { return false; }, 200);
    // The held line is missing and the other two appear once each, so the new session handled only
    // what was said in it.
    EXPECT_EQ(Heard(), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
