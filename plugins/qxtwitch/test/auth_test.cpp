// The Twitch plugin's authorization against a TLS stand-in of the identity service: the state
// transitions for each kind of token answer, the form-encoded requests, renewal after a rejected
// access token, and the browser flow through the real web server (state checks included).
#include "browser_driver.h"
#include "twitch_net_support.h"
#include "zktest_paths.h"

using namespace twitchnet;

namespace {

constexpr uint32 kAuth = cQXTwitch::kStateAuth;
constexpr uint32 kRefresh = cQXTwitch::kStateAuthRefreshToken;
constexpr uint32 kReady = cQXTwitch::kStateReady;
constexpr uint32 kDisabled = cQXTwitch::kStateDisabled;

// The query member `name` of a URL, as written (not decoded).
std::string QueryMember(const std::string& url, const std::string& name) {
    const size_t q = url.find('?');
    if (q == std::string::npos) return "<none>";
    size_t at = q + 1;
    while (at <= url.size()) {
        size_t end = url.find('&', at);
        if (end == std::string::npos) end = url.size();
        const std::string pair = url.substr(at, end - at);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
        at = end + 1;
    }
    return "<none>";
}

// Only the scopes of the built features.
const char* const kScopeList =
    "chat:read+chat:edit+whispers:read+user:manage:whispers+moderator:manage:banned_users+"
    "moderator:manage:chat_settings+moderator:manage:chat_messages+moderator:read:chatters+"
    "moderator:read:followers+channel:read:subscriptions+moderation:read";

}  // namespace

class TwitchAuth : public TwitchNet {
protected:
    void SetUp() override {
        TwitchNet::SetUp();
        if (HasFatalFailure()) return;
        StartMock();
    }
    // A fresh plugin with the client data and the given code and refresh token, put into
    // kStateAuth as a connection setup post does.
    void Restart(const std::string& code, const std::string& refresh, const std::string& access = "") {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = new ZK_NEW(kMemSystem, "cQXTwitch") cQXTwitch();
        StartPlugin();
        Set("client_id", "cid");
        Set("client_secret", "s3cret+/=");
        Set("irc_access_code", code);
        Set("refresh_token", refresh);
        Set("access_token", access);
        SetBool("pluginEnabled", true);
        mPlugin->SetAuthState(kAuth);
    }
    // A Helix request as the API layer makes it; its 401 goes to the plugin. The status.
    int32 Helix(const std::string& path) {
        tAutoRefCount<cIZKNetMan> net = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
        const std::string token = Value("access_token");
        int32 status = -1;
        EXPECT_TRUE(net->SendHTTP(
            [token](uint32, cIConfig& headers, const cZKString&, const cZKString&, const cZKString&) {
                headers.SetString(cAssetKey::FromText("Authorization"), ("Bearer " + token).c_str());
                return true;
            },
            1, cZKString((mIdUrl + "/helix/" + path).c_str()), cZKString(""), cZKString(""), cZKString(""),
            [&](cZKEvent_OnPacket* e) {
                status = e != nullptr ? e->GetStatusCode() : 0;
                if (status == 401) mPlugin->OnApiUnauthorised(cZKString(path.c_str()));
                return 1;
            },
            {}, false));
        EXPECT_TRUE(Pump([&] { return status != -1; }));
        return status;
    }
    bool HasToken() { return mPlugin->HasAccessToken(); }
    // Where a wait for a token answer stands, for a failure's message: requests since `before`,
    // the request in flight, the state, and what the stand-in was sent.
    std::string Where(size_t before) {
        std::string sent;
        for (const Json::Value& r : MockRequests()) sent += " " + r["method"].asString() + " " + r["path"].asString();
        return "requests since " + std::to_string(TokenRequests() - before) + ", in flight " +
               std::to_string(mPlugin->IsTokenRequestInFlight()) + ", state " + std::to_string(AuthState()) +
               ", stand-in was sent:" + sent;
    }
    bool NoSecretLogged() {
        return !LogHasAny({"s3cret", "a-ok", "r-ok", "a-flaky", "r-flaky", "stale-tok3n", "good-token", "refresh-me"});
    }
};

TEST_F(TwitchAuth, TransitionsForEachKindOfTokenAnswer) {
    cStillClock clock;
    struct cCase {
        const char* mCode;
        const char* mRefresh;
        uint32 mSettled;   // the state the answer leads to
        bool mRetried;     // no usable answer: sent again after the wait, never disabled
        uint32 mAfterRetry;
    };
    const cCase cases[] = {
        {"ok", "", kReady, false, 0},                  // exchange answered 200
        {"bad", "", kDisabled, false, 0},              // 400
        {"unauth", "", kDisabled, false, 0},           // 401
        {"junk", "", kDisabled, false, 0},             // 200 that is no JSON
        {"silent", "", kAuth, true, kAuth},            // no answer at all
        {"boom", "", kAuth, true, kAuth},              // 503
        {"flaky-code", "", kAuth, true, kReady},       // no answer, then 200
        {"", "ok", kReady, false, 0},                  // refresh answered 200
        {"", "bad", kDisabled, false, 0},              // refresh 400
        {"", "unauth", kDisabled, false, 0},           // refresh 401
        {"", "junk", kRefresh, true, kRefresh},        // refresh 200 that is no JSON
        {"", "flaky-refresh", kRefresh, true, kReady}, // refresh without an answer, then 200
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(std::string("code '") + c.mCode + "' refresh '" + c.mRefresh + "'");
        Restart(c.mCode, c.mRefresh);
        const size_t before = TokenRequests();
        // Answered, and the machine has taken the answer in.
        ASSERT_TRUE(StepUntil([&] {
            return TokenRequests() == before + 1 && !mPlugin->IsTokenRequestInFlight() && AuthState() == c.mSettled;
        })) << Where(before);
        Steps(6);
        EXPECT_EQ(AuthState(), c.mSettled);
        EXPECT_EQ(TokenRequests(), before + 1) << "a request is sent once";
        if (c.mSettled == kReady) {
            EXPECT_EQ(Value("access_token").rfind("a-", 0), 0u);
        }
        if (!c.mRetried) continue;
        clock.AdvanceMs(cQXTwitch::kRefreshBackoffMs - 1);
        Steps(4);
        EXPECT_EQ(TokenRequests(), before + 1) << "not before the wait is over";
        clock.AdvanceMs(2);
        ASSERT_TRUE(StepUntil([&] {
            return TokenRequests() == before + 2 && !mPlugin->IsTokenRequestInFlight() && AuthState() == c.mAfterRetry;
        })) << Where(before);
        Steps(4);
        EXPECT_EQ(AuthState(), c.mAfterRetry);
        EXPECT_NE(AuthState(), kDisabled);
    }
    EXPECT_TRUE(NoSecretLogged());
}

// A fresh install signs in and is switched on while the sign-in's code is being exchanged: the
// plugin page's switch ("switch changed" to both machines) comes first, and the identity service holds
// its answer until the machine has stepped a given number of times (the ready state's first steps
// among them); the answer is taken in between two steps. Each time the sign-in's own token is
// kept, no refresh is sent beside it, and the chat machine steps on from offline.
TEST_F(TwitchAuth, ASwitchWhileTheSignInsCodeIsExchangedKeepsItsTokenWhateverTheStepItsAnswerComesIn) {
    cStillClock clock;
    for (int steps = 0; steps <= 8; ++steps) {
        SCOPED_TRACE(steps);
        std::filesystem::remove(mMockLog + ".release");
        Restart("", "");
        SetBool("pluginEnabled", false);
        ASSERT_TRUE(StepUntil([&] { return AuthState() == kDisabled; }));
        const size_t before = TokenRequests();
        // The sign-in's return: the code stored, chat put offline, the code sent for exchange.
        Set("irc_access_code", "held");
        mPlugin->SetIRCState(cQXTwitch::kIRCOffline);
        ASSERT_TRUE(mPlugin->API_GetUserAccessToken());
        ASSERT_TRUE(Pump([&] { return TokenRequests() == before + 1; }, 30000));
        // The switch, saved while the answer is held.
        SetBool("pluginEnabled", true);
        mPlugin->PostAuthMessage(cQXTwitch::kMsgSwitchChanged);
        mPlugin->PostIRCMessage(cQXTwitch::kMsgSwitchChanged);
        Steps(steps);
        // The answer, taken in before the next step.
        WriteFile(mMockLog + ".release", "");
        ASSERT_TRUE(Pump([&] { return !mPlugin->IsTokenRequestInFlight(); }, 30000)) << Where(before);
        ASSERT_TRUE(StepUntil([&] { return AuthState() == kReady && HasToken() && !mPlugin->IsTokenRequestInFlight(); }))
            << Where(before);
        // Chat waits offline a few seconds, then connects.
        ASSERT_TRUE(StepUntil([&] {
            clock.AdvanceMs(500);
            return mPlugin->GetIRCState() != cQXTwitch::kIRCOffline;
        })) << Where(before);
        EXPECT_EQ(TokenRequests(), before + 1) << "no refresh beside the exchange; " << Where(before);
        EXPECT_EQ(Value("access_token").rfind("a-held-", 0), 0u) << Value("access_token");
    }
}

// The plugin switched off while its token is renewed stops there: the renewal's answer, when it
// comes, finds the plugin off and chat stays stopped.
TEST_F(TwitchAuth, ThePluginSwitchedOffDuringARenewalStaysOff) {
    std::filesystem::remove(mMockLog + ".release");
    Restart("", "held");
    ASSERT_TRUE(StepUntil([&] { return AuthState() == kRefresh && mPlugin->IsTokenRequestInFlight(); }));
    SetBool("pluginEnabled", false);
    mPlugin->PostAuthMessage(cQXTwitch::kMsgSwitchChanged);
    mPlugin->PostIRCMessage(cQXTwitch::kMsgSwitchChanged);
    ASSERT_TRUE(StepUntil([&] { return AuthState() == kDisabled; }));
    EXPECT_EQ(mPlugin->GetIRCState(), static_cast<uint32>(cQXTwitch::kIRCDisabled));
    WriteFile(mMockLog + ".release", "");
    ASSERT_TRUE(StepUntil([&] { return !mPlugin->IsTokenRequestInFlight(); }));
    Steps(8);
    EXPECT_EQ(AuthState(), kDisabled);
    EXPECT_FALSE(mPlugin->IsEnabled());
}

TEST_F(TwitchAuth, TokenRequestsCarryTheirValuesInAFormBodyAndAnswersAreLoggedRedacted) {
    Restart("ok", "");
    ASSERT_TRUE(StepUntil([&] { return AuthState() == kReady; }));
    Restart("", "ok");
    ASSERT_TRUE(StepUntil([&] { return AuthState() == kReady; }));
    std::vector<Json::Value> requests;
    for (const Json::Value& r : MockRequests())
        if (r["path"].asString() == "/oauth2/token") requests.push_back(r);
    ASSERT_EQ(requests.size(), 2u);
    const std::string redirect = "http%3a%2f%2f127.0.0.1%3a" + std::to_string(mPort) +
                                 "%2fplugin%2fqxtwitch%2fauthenticate.html";
    EXPECT_EQ(requests[0]["method"].asString(), "POST");
    EXPECT_EQ(requests[0]["path"].asString(), "/oauth2/token");
    EXPECT_EQ(requests[0]["type"].asString(), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0]["body"].asString(),
              "client_id=cid&client_secret=s3cret%2b%2f%3d&code=ok&grant_type=authorization_code&redirect_uri=" +
                  redirect);
    EXPECT_EQ(requests[1]["path"].asString(), "/oauth2/token");
    EXPECT_EQ(requests[1]["body"].asString(),
              "client_id=cid&client_secret=s3cret%2b%2f%3d&grant_type=refresh_token&refresh_token=ok");
    // The identity service answers JSON: the requests accept that alone.
    for (const Json::Value& r : requests) EXPECT_EQ(r["accept"].asString(), "application/json");
    // The exchange answer is logged, its tokens hidden; the lifetime is kept.
    EXPECT_TRUE(LogHas("API_GetUserAccessToken\n"));
    EXPECT_TRUE(LogHas("(hidden)"));
    EXPECT_EQ(Config().GetUint64(cAssetKey::FromText("token_expiry")), 14400u);
    EXPECT_TRUE(NoSecretLogged());
}

TEST_F(TwitchAuth, ARejectedAccessTokenIsRenewedOnceAndTheMachineStaysReady) {
    Restart("", "refresh-me", "stale-tok3n");
    ASSERT_TRUE(StepUntil([&] { return AuthState() == kReady; }));
    EXPECT_EQ(TokenRequests(), 0u);
    EXPECT_EQ(Helix("users"), 401);
    ASSERT_TRUE(StepUntil([&] { return AuthState() == kReady && Value("access_token").rfind("a-", 0) == 0; }));
    EXPECT_EQ(TokenRequests(), 1u);
    EXPECT_EQ(Helix("users"), 200);
    // The renewed token is refused by one endpoint only: that endpoint is marked, no new refresh.
    EXPECT_EQ(Helix("subscriptions"), 401);
    EXPECT_EQ(Helix("subscriptions"), 401);
    Steps(10);
    EXPECT_EQ(AuthState(), kReady);
    EXPECT_EQ(TokenRequests(), 1u);
    EXPECT_TRUE(mPlugin->IsEndpointUnauthorised(cZKString("subscriptions")));
    EXPECT_FALSE(mPlugin->IsEndpointUnauthorised(cZKString("users")));
    EXPECT_TRUE(NoSecretLogged());
}

TEST_F(TwitchAuth, OnlySubscriptionsRefusingAValidTokenCostsAtMostOneRefresh) {
    Restart("", "refresh-me", "good-token");
    ASSERT_TRUE(StepUntil([&] { return AuthState() == kReady; }));
    EXPECT_EQ(Helix("streams"), 200);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Helix("subscriptions"), 401);
        ASSERT_TRUE(StepUntil([&] { return AuthState() == kReady && !mPlugin->IsTokenRequestInFlight(); }));
        Steps(3);
    }
    EXPECT_EQ(TokenRequests(), 1u);
    EXPECT_EQ(AuthState(), kReady);
    EXPECT_TRUE(mPlugin->IsEndpointUnauthorised(cZKString("subscriptions")));
}

TEST_F(TwitchAuth, TheTokenIsRenewedAheadOfItsEnd) {
    cStillClock clock;
    Restart("ok", "");
    ASSERT_TRUE(StepUntil([&] { return AuthState() == kReady; }));
    const std::string first = Value("access_token");
    // Answered lifetime 14400 s: renewed 300 s before its end, not earlier.
    clock.AdvanceMs(14400000 - 300000 - 1);
    Steps(5);
    EXPECT_EQ(TokenRequests(), 1u);
    clock.AdvanceMs(2);
    ASSERT_TRUE(StepUntil([&] { return TokenRequests() == 2 && AuthState() == kReady && HasToken(); }));
    EXPECT_NE(Value("access_token"), first);
}

TEST_F(TwitchAuth, ARefreshAnswerWithoutAnAccessTokenIsFollowedByAnotherRefresh) {
    Restart("", "ok-noaccess");
    // Back in kStateAuth without a token: the new refresh token is used at once.
    ASSERT_TRUE(StepUntil([&] { return TokenRequests() == 2 && AuthState() == kReady && HasToken(); }));
    const std::vector<Json::Value> requests = MockRequests();
    EXPECT_NE(requests.back()["body"].asString().find("refresh_token=r-ok-noaccess-1"), std::string::npos);
    Steps(4);
    EXPECT_EQ(TokenRequests(), 2u);
}

// --- The browser flow through the web server ---------------------------------------------------

class TwitchAuthRoutes : public TwitchAuth {
protected:
    void SetUp() override {
        TwitchAuth::SetUp();
        if (HasFatalFailure()) return;
        Restart("", "");
        // Disabled: the callback's exchange is then the only token request.
        SetBool("pluginEnabled", false);
        mPlugin->SetAuthState(kDisabled);
        Set("irc_access_code", "old-code");
    }
    // GET /plugin/qxtwitch/auth; the state it handed out.
    std::string BeginAuthorization() {
        const Json::Value answer = Get(mPort, "/plugin/qxtwitch/auth");
        EXPECT_EQ(answer["status"].asInt(), 303);
        return QueryMember(answer["headers"]["location"].asString(), "state");
    }
    Json::Value Callback(const std::string& query) { return Get(mPort, "/plugin/qxtwitch/authorize" + query); }
};

TEST_F(TwitchAuthRoutes, TheAuthRouteRedirectsToTheIdentityServiceWithTheScopesAndAFreshState) {
    const Json::Value answer = Get(mPort, "/plugin/qxtwitch/auth");
    ASSERT_EQ(answer["status"].asInt(), 303);
    const std::string location = answer["headers"]["location"].asString();
    const std::string state = QueryMember(location, "state");
    EXPECT_EQ(location, mIdUrl + "/oauth2/authorize?client_id=cid&response_type=code&force_verify=true&state=" + state +
                            "&scope=" + kScopeList + "&redirect_uri=http%3a%2f%2f127.0.0.1%3a" +
                            std::to_string(mPort) + "%2fplugin%2fqxtwitch%2fauthenticate.html");
    EXPECT_EQ(state.size(), 32u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(BeginAuthorization(), state) << "each request hands out a new state";
}

TEST_F(TwitchAuthRoutes, TheCallbackChangesNothingWithoutTheRightStateAndExchangesTheCodeWithIt) {
    cStillClock clock;
    const std::string state = BeginAuthorization();
    Json::Value forged(Json::arrayValue);
    for (const std::string& query : {std::string("?code=evil&state=") + std::string(32, 'a'), std::string("?code=evil"),
                                     std::string("?code=evil&state="), std::string("?code=evil&state=") + state + "x",
                                     std::string("?error=access_denied&error_description=no&state=wrong")})
        forged.append(Request("GET", "/plugin/qxtwitch/authorize" + query));
    const Json::Value answers = Requests(mPort, forged);
    ASSERT_EQ(answers.size(), 5u);
    for (const Json::Value& answer : answers) {
        EXPECT_EQ(answer["status"].asInt(), 303);
        // The sign-in page tells the streamer it failed.
        EXPECT_EQ(answer["headers"]["location"].asString(), "/plugin/qxtwitch/authenticate.html?signin=failed");
    }
    EXPECT_EQ(Value("irc_access_code"), "old-code");
    EXPECT_EQ(mPlugin->IRCMachine().mCurrent, static_cast<uint32>(cQXTwitch::kFirstTimeBoot));
    EXPECT_TRUE(LogHas("nonce did not match - invalid call to twitch authorize"));
    Steps(4);
    EXPECT_EQ(TokenRequests(), 0u);

    // The right state: the code is stored and exchanged; the chat machine will connect anew. The
    // sign-in page follows the exchange until it has ended (the stand-in holds its answer until
    // the status has been read, so the exchange cannot end first).
    const Json::Value accepted = Callback("?code=held&scope=chat%3Aread&state=" + state);
    EXPECT_EQ(accepted["status"].asInt(), 303);
    EXPECT_EQ(accepted["headers"]["location"].asString(), "/plugin/qxtwitch/authenticate.html?signin=pending");
    EXPECT_EQ(Value("irc_access_code"), "held");
    EXPECT_EQ(mPlugin->IRCMachine().mCurrent, static_cast<uint32>(cQXTwitch::kIRCOffline));
    EXPECT_STREQ(mPlugin->GetAuthStatus().GetString(), "pending");
    WriteFile(mMockLog + ".release", "");
    ASSERT_TRUE(StepUntil([&] { return HasToken(); }));
    EXPECT_STREQ(mPlugin->GetAuthStatus().GetString(), "signed in");
    EXPECT_EQ(TokenRequests(), 1u);

    // Used once: the same state again changes nothing.
    EXPECT_EQ(Callback("?code=second&state=" + state)["status"].asInt(), 303);
    EXPECT_EQ(Value("irc_access_code"), "held");

    // A state older than ten minutes is refused.
    const std::string old = BeginAuthorization();
    clock.AdvanceMs(cQXTwitch::kOAuthStateLifetimeMs + 1);
    EXPECT_EQ(Callback("?code=late&state=" + old)["status"].asInt(), 303);
    EXPECT_EQ(Value("irc_access_code"), "held");
    Steps(4);
    EXPECT_EQ(TokenRequests(), 1u);
}

// A cancelled sign-in changes nothing but the sign-in's own status: a token still valid keeps
// chat running.
TEST_F(TwitchAuthRoutes, ACancelledSignInKeepsTheTokenAndChatRunning) {
    Set("access_token", "good-token");
    mPlugin->SetIRCState(cQXTwitch::kIRCReady);
    const uint32 before = AuthState();
    const std::string state = BeginAuthorization();
    const Json::Value denied = Callback("?error=access_denied&error_description=The+user+denied&state=" + state);
    EXPECT_EQ(denied["status"].asInt(), 303);
    EXPECT_EQ(denied["headers"]["location"].asString(), "/plugin/qxtwitch/authenticate.html?signin=denied");
    EXPECT_STREQ(mPlugin->GetAuthStatus().GetString(), "denied: access_denied");
    EXPECT_TRUE(LogHas("Twitch Auth failed: access_denied - The user denied"));
    // The connection page says the bot is still signed in, and why the new sign-in did not end.
    EXPECT_NE(Get(mPort, "/plugin/qxtwitch/data/twitch")["body"].asString().find(
                  "\"Signed in; the last sign-in did not finish: Twitch denied it (access_denied)\""),
              std::string::npos);
    EXPECT_EQ(mPlugin->IRCMachine().mCurrent, static_cast<uint32>(cQXTwitch::kIRCReady));
    EXPECT_EQ(AuthState(), before);
    EXPECT_EQ(Value("irc_access_code"), "old-code");
    EXPECT_EQ(Value("access_token"), "good-token");
}

TEST_F(TwitchAuthRoutes, TheCallbackIsPublicButStartingTheFlowNeedsTheAdminLogin) {
    SetText("adminPassword", "pw");
    EXPECT_EQ(Get(mPort, "/plugin/qxtwitch/auth")["status"].asInt(), 401);
    Json::Value login(Json::objectValue);
    login["Authorization"] = Basic("admin", "pw");
    const Json::Value answer = Get(mPort, "/plugin/qxtwitch/auth", login);
    EXPECT_EQ(answer["status"].asInt(), 303);
    Json::Value crossSite(Json::objectValue);
    crossSite["Sec-Fetch-Site"] = "cross-site";
    // The identity service's redirect arrives cross-site and without the login.
    const std::string state = QueryMember(answer["headers"]["location"].asString(), "state");
    EXPECT_EQ(Get(mPort, "/plugin/qxtwitch/authorize?code=ok&state=" + state, crossSite)["status"].asInt(), 303);
    EXPECT_EQ(Value("irc_access_code"), "ok");
    SetText("adminPassword", "");
}

TEST_F(TwitchAuthRoutes, ALate401OutsideReadyChangesNothing) {
    EXPECT_FALSE(mPlugin->OnApiUnauthorised(cZKString("users")));
    Set("refresh_token", "ok");
    mPlugin->SetAuthState(kRefresh);
    EXPECT_FALSE(mPlugin->OnApiUnauthorised(cZKString("users")));
    EXPECT_EQ(mPlugin->AuthMachine().Next(), cQXTwitch::kMsgEnter);
    // The renewal goes on instead of being stopped by the late answer.
    ASSERT_TRUE(StepUntil([&] { return AuthState() == kReady && HasToken(); }));
}

TEST_F(TwitchAuthRoutes, ReadyStepsTheChatMachine) {
    // A state of the chat machine that no chat code uses counts the steps it gets.
    constexpr uint32 kCounting = 0x7777;
    int steps = 0;
    mPlugin->IRCMachine().State(kCounting).AddHandler(cQXTwitch::kIdle, [&] {
        ++steps;
        return 0;
    });
    mPlugin->IRCMachine().SetState(kCounting);
    Set("refresh_token", "ok");
    SetBool("pluginEnabled", true);
    mPlugin->SetAuthState(kAuth);
    Steps(3);
    EXPECT_EQ(steps, 0) << "not stepped outside kStateReady";
    ASSERT_TRUE(StepUntil([&] { return AuthState() == kReady; }));
    Steps(8);
    EXPECT_GE(steps, 3);
}

// --- Chat with a token Twitch refuses --------------------------------------------------------------

// The plugin signed in and chatting through the stand-in's chat server, as the connection and
// plugin pages leave it; the settings data the connection page reads.
class TwitchAuthChat : public TwitchAuthRoutes {
protected:
    void SetUp() override {
        TwitchAuthRoutes::SetUp();
        if (HasFatalFailure()) return;
        const uint16 chat = WaitForPortFile(mMockLog + ".chatport");
        ASSERT_NE(chat, 0);
        Set("twitchirc_hostname", "127.0.0.1");
        Config().SetUint16(cAssetKey::FromText("twitchirc_port"), chat);
        SetBool("twitchirc_tls", false);
        Set("botname", "chirpbot");
        Set("channel", "streamer");
        SetBool("chatEnabled", true);
    }
    // The plugin switched on with these tokens; chat starts at once (no first-boot wait).
    void StartWith(const std::string& access, const std::string& refresh) {
        Set("access_token", access);
        Set("refresh_token", refresh);
        SetBool("pluginEnabled", true);
        mPlugin->SetAuthState(kAuth);
        mPlugin->SetIRCState(cQXTwitch::kIRCOffline);
    }
    std::vector<std::string> ChatLines() {
        std::vector<std::string> out;
        std::istringstream in(ReadFile(mMockLog + ".chat"));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    size_t Logins(const std::string& token) {
        const std::vector<std::string> lines = ChatLines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), "PASS oauth:" + token));
    }
    bool ChatReady() { return mPlugin->GetIRCState() == cQXTwitch::kIRCReady; }
    Json::Value Page() {
        Json::Value page;
        std::istringstream text(Get(mPort, "/plugin/qxtwitch/data/twitch")["body"].asString());
        Json::CharReaderBuilder reader;
        std::string errors;
        Json::parseFromStream(reader, text, &page, &errors);
        return page;
    }
    std::string Shown() {
        const Json::Value page = Page();
        return page["connectionState"].asString() + " | " + page["connectionStatus"].asString();
    }
    size_t Validations() {
        size_t n = 0;
        for (const Json::Value& r : MockRequests()) n += r["path"].asString() == "/oauth2/validate" ? 1 : 0;
        return n;
    }
};

// Twitch answers the login of an expired token with "Login authentication failed": the token is
// refreshed with the stored refresh token and chat is back, the page saying so throughout.
TEST_F(TwitchAuthChat, AFailedLoginRefreshesTheTokenAndChatComesBack) {
    StartWith("expired-token", "ok");
    ASSERT_TRUE(StepUntil([&] { return Logins("expired-token") == 1 && AuthState() != kReady; })) << Where(0);
    EXPECT_EQ(Shown().rfind("reconnecting | Reconnecting (attempt 1, next try in ", 0), 0u) << Shown();
    ASSERT_TRUE(StepUntil([&] { return ChatReady(); })) << Where(0);
    EXPECT_EQ(TokenRequests(), 1u);
    EXPECT_EQ(Logins(Value("access_token")), 1u) << "logged in with the refreshed token";
    EXPECT_EQ(Shown(), "connected | Connected");
    EXPECT_FALSE(mPlugin->NeedsSignIn());
    EXPECT_TRUE(NoSecretLogged());
    EXPECT_FALSE(LogHas("expired-token"));
}

// A refresh token Twitch no longer takes: the page asks for a new sign-in, chat waits for it and
// comes back with the token the sign-in brought.
TEST_F(TwitchAuthChat, ARefusedRefreshAsksForASignInAndChatResumesAfterIt) {
    StartWith("expired-token", "refused");
    ASSERT_TRUE(StepUntil([&] { return mPlugin->NeedsSignIn(); })) << Where(0);
    EXPECT_EQ(Shown(), "signin | Signed out or token refused: sign in again");
    Steps(20);
    EXPECT_EQ(Logins("expired-token"), 1u) << "no login again without a token";
    EXPECT_EQ(TokenRequests(), 1u);
    const std::string state = BeginAuthorization();
    EXPECT_EQ(Callback("?code=ok&state=" + state)["status"].asInt(), 303);
    ASSERT_TRUE(StepUntil([&] { return ChatReady(); })) << Where(0);
    EXPECT_EQ(Value("access_token").rfind("a-ok-", 0), 0u);
    EXPECT_EQ(Logins(Value("access_token")), 1u);
    EXPECT_EQ(Shown(), "connected | Connected");
    EXPECT_FALSE(LogHas("expired-token"));
}

// Twitch asks apps to validate a kept token at start and every hour: a token revoked meanwhile
// (401) is handled like a refused login.
TEST_F(TwitchAuthChat, TheTokenIsValidatedAtStartAndHourlyAndARevokedOneIsRefreshed) {
    cStillClock clock;
    StartWith("a-good", "ok");
    // The last clock reading before the first check was sent: the hour counts from no earlier
    // than this, however many steps a slow machine needs to get chat ready.
    uint64 beforeFirst = clock.NowMs();
    ASSERT_TRUE(StepUntil([&] {
        if (Validations() == 0 && !mPlugin->IsValidateInFlight()) beforeFirst = clock.NowMs();
        clock.AdvanceMs(100);  // the chat machine's wait before its first connect
        return ChatReady() && Validations() == 1 && !mPlugin->IsValidateInFlight();
    })) << Where(0);
    EXPECT_EQ(TokenRequests(), 0u) << "a valid token is kept";
    clock.AdvanceMs(beforeFirst + cQXTwitch::kValidatePeriodMs - 60000 - clock.NowMs());
    Steps(10);
    EXPECT_EQ(Validations(), 1u) << "not before the hour";
    // Twitch revokes the token (the streamer changed the password); the hourly check finds out.
    ASSERT_EQ(RunPeer("curl -sk -o /dev/null -X POST -d 'client_id=cid&token=a-good' " + mIdUrl + "/oauth2/revoke", 30000), 0);
    clock.AdvanceMs(60000);
    ASSERT_TRUE(StepUntil([&] {
        clock.AdvanceMs(100);
        return Validations() == 2 && TokenRequests() == 1 && ChatReady() && Value("access_token") != "a-good";
    })) << Where(0);
    EXPECT_EQ(Logins(Value("access_token")), 1u);
    EXPECT_EQ(Shown(), "connected | Connected");
    EXPECT_TRUE(NoSecretLogged());
}

// --- A real browser through the whole flow --------------------------------------------------------

TEST_F(TwitchAuthRoutes, AHeadlessBrowserSignsTheBotInThroughTheIdentityServicePages) {
    const std::string browser = webtest::Browser();
    if (browser.empty()) GTEST_SKIP() << "no Chromium installed: the browser run of the sign-in is skipped";
    const std::filesystem::path page = std::filesystem::path(zktest::SourcePath("htlocal")) / "plugin/qxtwitch/authenticate.html";
    ASSERT_TRUE(std::filesystem::exists(page));
    std::filesystem::create_directories(mRoot + "/htdocs/plugin/qxtwitch");
    std::filesystem::copy_file(page, mRoot + "/htdocs/plugin/qxtwitch/authenticate.html");
    // The script the sign-in pages share.
    std::filesystem::copy_file(std::filesystem::path(zktest::SourcePath("htlocal")) / "signin.js", mRoot + "/htdocs/signin.js");
    const std::string out = mRoot + "/browser.json";
    // Done once the sign-in page says how it ended, and where it says it.
    const std::string ended = "window.__result ? JSON.stringify({ok: window.__result.ok, text: window.__result.text, "
                              "href: location.href}) : null";
    const int status = RunPeer(webtest::OneShotCommand(browser, mBase + "/plugin/qxtwitch/auth", out, ended), 180000);
    EXPECT_EQ(status, 0);
    const Json::Value result = ReadJson(out);
    EXPECT_TRUE(result["ok"].asBool()) << Json::writeString(Json::StreamWriterBuilder(), result);
    EXPECT_EQ(result["text"].asString().rfind("Twitch sign-in succeeded", 0), 0u) << result["text"].asString();
    EXPECT_EQ(result["href"].asString(), mBase + "/plugin/qxtwitch/authenticate.html?signin=pending");
    EXPECT_EQ(Value("irc_access_code"), "browser");
    ASSERT_TRUE(StepUntil([&] { return HasToken(); }));
    EXPECT_EQ(Value("access_token").rfind("a-browser", 0), 0u);
    // The browser went through the stand-in's authorization page and then the token endpoint.
    std::vector<std::string> paths;
    for (const Json::Value& r : MockRequests()) paths.push_back(r["path"].asString().substr(0, 16));
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], "/oauth2/authoriz");
    EXPECT_EQ(paths[1], "/oauth2/token");
}
