// The Smashcast plugin against real parts: the database file, the real event handler and network
// manager driven from the test thread, a websocket server stand-in that records what goes to the
// dashboard, a hand-driven clock, and the Smashcast stand-in (tests/e2e/smashcast_standin.py: the
// API and the chat over TLS with a certificate the test made).
#include <gtest/gtest.h>

#include <regex>

#include "../../../app_chirpadoo/chirpadoo/test/qxplugin_web_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxsettings_test_support.h"
#include "../../../tests/e2e/smashcast_standin.h"
#include "pluginconfig.h"
#include "qxconnector_lookup.h"
#include "qxevents.h"
#include "qxkeys.h"
#include "qxplugin_services.h"
#include "qxsmashcast.h"
#include "qxuserlevels.h"
#include "qxviewer_model.h"
#include "vqtest_websocketd.h"
#include "zksysutils.h"
#include "zktls.h"

namespace {

using S = cQXSmashcast;

// One line of JSON with its keys in sorted order, so a test can compare text without regard to the
// order in which the fields were set.
std::string Text(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

Json::Value Parse(const std::string& text) { return e2e::cStandInFolder::Parse(text); }

// Keeps the chat lines posted.
struct cLines : tUnknown<cIObject> {
    // Keeps a counted reference, so the tests can still look at a line after its event has been
    // handled.
    uint32 On(cChannelMsg* m) {
        mLines.push_back(m);
        return 0;
    }
    std::vector<tAutoRefCount<cChannelMsg>> mLines;
};

// Builds everything the plugin needs but does not call Init: a test calls Start itself, and
// StartStandIn when it needs answers from the network. Time moves when a test changes mNow, and
// network work when it calls Pump, Until or the Tick helpers.
class SmashcastTest : public qxtest::cPluginFixture<cQXSmashcast> {
protected:
    void SetUp() override {
        cPluginWebFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so it has to be
        // asked for here before its members are used.
        if (HasFatalFailure()) return;
        // The expectations below are built on these three values: localhost:8080 in the addresses
        // and 3.7 in the User-Agent.
        mConfig->SetUint16(kKey_HTTPPort, 8080);
        mConfig->SetUint32(kKey_versionMajor, 3);
        mConfig->SetUint32(kKey_versionMinor, 7);
        // ChatViewer looks up and stores viewers, so the table must exist before the first chat
        // line.
        ASSERT_TRUE(cQXViewer::CreateTable(mDb.Get()));
        // Both servers are registered before a test calls Start, because the plugin's feed and its
        // subscription hook are found in mWs right after Init.
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true));
        mWs = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(mWs.Get()), true));
        mLines = new ZK_NEW(kMemMisc, "cLines") cLines();
        // Listens for the posted chat lines as another part of the program would, so mLines shows
        // what really went through the event handler.
        mLinesCb = NewCallback<cLines, cChannelMsg>(mLines.Get(), &cLines::On, {}, "cLines::On");
        mHandler->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, mLinesCb.Get());
        mPlugin = new ZK_NEW(kMemMisc, "cQXSmashcast") cQXSmashcast();
        // The plugin reads the time from mNow, which lets a test cross a pause of many seconds at
        // once and check its end to the millisecond.
        mPlugin->SetClock([this] { return mNow; });
    }
    void TearDown() override {
        // Skipped when Init failed or when the test has already shut the plugin down.
        if (mPlugin.Get() != nullptr && mStarted) mPlugin->Shutdown();
        mPlugin = nullptr;
        // The condition is never true and the wait is 0: work that is already queued gets its turn
        // while the handler and the line collector still exist.
        Pump([] { return false; }, 0);
        mStandIn.reset();
        // The extra certificate authority is a setting of the whole process, so it is taken back
        // before the next test runs.
        ZKTls::SetExtraCAFile("");
        // The callback points into mLines, so it is unregistered before mLines is let go.
        if (mHandler.Get() != nullptr && mLinesCb.Get() != nullptr) mHandler->RemoveHandler(cChannelMsg::kIID, mLinesCb.Get());
        mLinesCb = nullptr;
        mLines = nullptr;
        mWs = nullptr;
        qxconnectors::ClearViewerLookups();
        cPluginWebFixture::TearDown();
    }
    void Start() {
        // A failed ASSERT leaves this helper but not the calling test; mStarted then stays false
        // and TearDown skips Shutdown.
        ASSERT_TRUE(mPlugin->Init(1));
        mStarted = true;
    }
    void StartStandIn(const Json::Value& plan = Json::Value(Json::objectValue)) {
        const std::string folder = mRoot + "/smashcast";
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(mCerts.Make(folder));
        ZKTls::SetExtraCAFile(mCerts.mCA);
        mStandIn = std::make_unique<e2e::cSmashcastStandIn>(folder, mCerts.mCert, mCerts.mKey, plan);
        ASSERT_TRUE(mStandIn->Started()) << mStandIn->Output();
        SetValue("api_url", mStandIn->ApiUrl());
    }
    qxtest::cRouteReply Route(int32 method, const std::string& path, const std::string& body = "",
                              const std::map<std::string, std::string>& query = {}, bool json = true) {
        return qxtest::CallRoute(
            [this, method](cHttpTransaction* t) {
                return method == cZKHttpRequest::kMethodPost ? mPlugin->OnHttpPost(t) : mPlugin->OnHttpGet(t);
            },
            method, path, body, query, json);
    }
    Json::Value Get(const std::string& path) { return Route(cZKHttpRequest::kMethodGet, path).json; }
    // Gives back the JSON answer without the HTTP status; a test that needs the status calls
    // Route.
    Json::Value Post(const std::string& path, const Json::Value& form) {
        return Route(cZKHttpRequest::kMethodPost, path, Text(form)).json;
    }
    // The state value of a fresh authorization address.
    std::string IssueState() {
        std::smatch m;
        const std::string url = mPlugin->BuildAuthorizeUrl().GetString();
        // Gives an empty string when the address holds no state of 32 lower-case hex digits.
        return std::regex_search(url, m, std::regex("state=([0-9a-f]{32})")) ? m[1].str() : "";
    }
    std::vector<Json::Value> Frames() const { return mStandIn->Records("frame"); }
    size_t Closed() const { return mStandIn->Records("closed").size(); }

    tAutoRefCount<cVQTestWebSocketD> mWs;
    tAutoRefCount<cLines> mLines;
    tAutoRefCount<CallbackBase> mLinesCb;
    std::unique_ptr<e2e::cSmashcastStandIn> mStandIn;
    e2e::cTestCerts mCerts;
    bool mStarted = false;
    // In milliseconds: a pause of 5 s is 5000.
    uint64 mNow = 1000;
};

TEST_F(SmashcastTest, FirstStartWritesTheDefaultsOnce) {
    Start();
    // Reads the settings back from the database, so the checks see what was stored and not what
    // the plugin holds in memory.
    tAutoRefCount<cPluginConfig> stored = Stored();
    // The fallback is the opposite of the expected value, so a row that was never written fails
    // the check instead of passing by its default.
    EXPECT_FALSE(stored->GetBool(cAssetKey::FromText("pluginEnabled"), true));
    EXPECT_EQ(std::string(stored->GetString(cAssetKey::FromText("api_url")).GetString()), "https://api.smashcast.tv");
    EXPECT_TRUE(stored->GetBool(cAssetKey::FromText("chat_tls"), false));
    EXPECT_EQ(Value("redirect_uri"), "http://localhost:8080/authorize_smashcast.html");
    EXPECT_EQ(mPlugin->GetState(), S::kStateDisabled);
    // One value that a second start must keep and one that it must clear.
    SetValue("api_url", "https://elsewhere");
    SetValue("ws_url", "wss://old");
    Switch("pluginEnabled", true);
    SetValue("access_token", "t");
    // The next instance reads the database, so the values set in memory have to be saved before
    // this one goes away.
    static_cast<cPluginConfig&>(Settings()).Save();
    mPlugin->Shutdown();

    // A second start keeps the row, sets the redirect address and clears the chat address; it
    // starts where an enabled plugin starts, and its first step handles the entry.
    mPlugin = new ZK_NEW(kMemMisc, "cQXSmashcast") cQXSmashcast();
    mPlugin->SetClock([this] { return mNow; });
    Start();
    EXPECT_EQ(Value("api_url"), "https://elsewhere");
    EXPECT_EQ(Value("ws_url"), "");
    // Enabled and with a token, the plugin skips kStateDisabled. The entry event is waiting but
    // has not been handled yet.
    EXPECT_EQ(mPlugin->GetState(), S::kStateInit);
    EXPECT_EQ(mPlugin->GetEvent(), S::kEventEnter);
    Tick();
    // Counts requests under way, so nothing has to answer at the address set above.
    EXPECT_EQ(mPlugin->Outstanding(), 1u) << "the chat servers are asked for at once";
    Json::Value status(Json::objectValue);
    mPlugin->GetStatus(status);
    EXPECT_TRUE(status["enabled"].asBool());
}

TEST_F(SmashcastTest, TheStateMachineAsATable) {
    Start();
    // A loopback address where no answer is expected; the rows check that a request is started,
    // not what comes back.
    SetValue("api_url", "https://127.0.0.1:9");
    // One step of the state machine. The first four fields set the scene, next and nextEvent are
    // the state and the event after the step, and call names the one side effect allowed; an empty
    // call means none.
    struct cRow {
        int32 state;
        uint32 event;
        bool token;
        bool servers;  // a server list is held
        int32 next;
        uint32 nextEvent;
        const char* call;  // "servers": the list asked for; "open": a chat address taken; "retry"
    };
    // Read a row from left to right: the first one says that a disabled plugin with a token and no
    // event moves to kStateInit with its entry event. The kEventTokenReady row has no token and
    // still moves on, so there the event alone decides.
    const cRow rows[] = {
        {S::kStateDisabled, S::kEventNone, true, false, S::kStateInit, S::kEventEnter, ""},
        {S::kStateDisabled, S::kEventNone, false, false, S::kStateDisabled, S::kEventNone, ""},
        {S::kStateDisabled, S::kEventEnable, true, false, S::kStateInit, S::kEventEnter, ""},
        {S::kStateDisabled, S::kEventEnable, false, false, S::kStateDisabled, S::kEventNone, ""},
        {S::kStateDisabled, S::kEventTokenReady, false, false, S::kStateInit, S::kEventEnter, ""},
        {S::kStateDisabled, S::kEventEnter, true, false, S::kStateDisabled, S::kEventNone, ""},
        {S::kStateInit, S::kEventEnter, true, false, S::kStateInit, S::kEventNone, "servers"},
        {S::kStateInit, S::kEventEnter, false, false, S::kStateDisabled, S::kEventEnter, ""},
        {S::kStateInit, S::kEventServersReady, true, true, S::kStateConnecting, S::kEventEnter, ""},
        {S::kStateInit, S::kEventServersFailed, true, false, S::kStateDisabled, S::kEventEnter, "retry"},
        {S::kStateInit, S::kEventDisable, true, false, S::kStateDisabled, S::kEventEnter, ""},
        {S::kStateInit, S::kEventNone, true, false, S::kStateInit, S::kEventNone, ""},
        {S::kStateConnecting, S::kEventEnter, false, true, S::kStateDisabled, S::kEventEnter, ""},
        {S::kStateConnecting, S::kEventEnter, true, false, S::kStateInit, S::kEventEnter, ""},
        {S::kStateConnecting, S::kEventEnter, true, true, S::kStateConnecting, S::kEventNone, "open"},
        {S::kStateConnecting, S::kEventLoggedIn, true, false, S::kStateReady, S::kEventEnter, ""},
        {S::kStateConnecting, S::kEventDisconnected, true, false, S::kStateDisabled, S::kEventEnter, "retry"},
        {S::kStateConnecting, S::kEventDisable, true, false, S::kStateDisabled, S::kEventEnter, ""},
        {S::kStateReady, S::kEventDisconnected, true, false, S::kStateDisabled, S::kEventEnter, "retry"},
        {S::kStateReady, S::kEventDisable, true, false, S::kStateDisabled, S::kEventEnter, ""},
        {S::kStateReady, S::kEventTokenReady, true, false, S::kStateReady, S::kEventNone, ""},
        {S::kStateReady, S::kEventEnter, true, false, S::kStateReady, S::kEventNone, ""},
    };
    Switch("pluginEnabled", true);
    mPlugin->SetShuffle([](std::vector<std::string>&) {});
    int n = 0;
    for (const cRow& r : rows) {
        SCOPED_TRACE("row " + std::to_string(n++));
        mNow += 1;  // every pause ends at a time of its own
        SetValue("access_token", r.token ? "t" : "");
        // Goes through the real answer handler to fill or empty the list. That also posts a
        // servers event, which SetNextEvent below overwrites.
        mPlugin->API_GetBroadcastInfo(200, r.servers ? R"([{"server_ip":"127.0.0.1:9"},{"server_ip":"b:2"}])" : "[]");
        mPlugin->ChangeState(r.state);
        mPlugin->SetNextEvent(r.event);
        // ChangeState leaves the entry event as the current one. AdvanceEvent puts the row's
        // posted event in its place, so the step sees exactly the event under test.
        mPlugin->AdvanceEvent();
        // Requests from earlier rows may still be under way, so the number before the step is kept
        // and compared instead of expecting 1.
        const uint32 asked = mPlugin->Outstanding();
        const uint64 retryAt = mPlugin->GetRetryAt();
        // Cleared so that an address found afterwards can only come from this step.
        SetValue("ws_url", "");
        mPlugin->StepStateMachine();
        EXPECT_EQ(mPlugin->GetState(), r.next);
        EXPECT_EQ(mPlugin->GetEvent(), r.nextEvent);
        EXPECT_EQ(mPlugin->GetNextEvent(), S::kEventNone);
        const std::string call = r.call;
        // Each side effect is checked in both directions: a row fails when its call is missing and
        // also when a call it does not name takes place.
        EXPECT_EQ(mPlugin->Outstanding() > asked, call == "servers");
        EXPECT_EQ(Value("ws_url") == "wss://127.0.0.1:9", call == "open");
        EXPECT_EQ(mPlugin->GetRetryAt() != retryAt, call == "retry");
        // Drops the socket that an "open" row made, so its late hooks cannot post events into the
        // rows that follow.
        mPlugin->CloseGateway();
    }

    // The chat goes over TLS unless the streamer switched that off.
    mPlugin->API_GetBroadcastInfo(200, R"([{"server_ip":"a:1"},{"server_ip":"b:2"}])");
    // Takes a:1 off the list, so the next call gets b:2 and the third finds nothing.
    EXPECT_TRUE(mPlugin->SelectEndpoint());
    EXPECT_EQ(Value("ws_url"), "wss://a:1");
    Switch("chat_tls", false);
    EXPECT_TRUE(mPlugin->SelectEndpoint());
    EXPECT_EQ(Value("ws_url"), "ws://b:2");
    EXPECT_FALSE(mPlugin->SelectEndpoint());
    EXPECT_EQ(Value("ws_url"), "");

    // The last event posted before a step wins; nothing steps while the plugin is off.
    mPlugin->ChangeState(S::kStateInit);
    // Had this first event won, the plugin would end in kStateConnecting; kStateDisabled below
    // shows that the later one replaced it.
    mPlugin->SetNextEvent(S::kEventServersReady);
    mPlugin->SetNextEvent(S::kEventDisable);
    Tick();  // handles the entry
    Tick();
    EXPECT_EQ(mPlugin->GetState(), S::kStateDisabled);
    Switch("pluginEnabled", false);
    // The event stays posted through three ticks, which shows that the steps are held back and the
    // event is not lost.
    mPlugin->SetNextEvent(S::kEventTokenReady);
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_EQ(mPlugin->GetState(), S::kStateDisabled);
    EXPECT_EQ(mPlugin->GetNextEvent(), S::kEventTokenReady);
}

TEST_F(SmashcastTest, SignInThenChatThroughTheStandIn) {
    Start();
    Json::Value plan(Json::objectValue);
    plan["access_token"] = "t";
    StartStandIn(plan);
    SetValue("client_id", "id");
    SetValue("client_secret", "secret");
    // The secret is stored before the form is posted with an empty one, so the check below shows
    // that the empty field kept it.
    Json::Value login(Json::objectValue);
    login["name"] = "Foo";
    login["client_id"] = "id";
    login["client_secret"] = "";
    EXPECT_EQ(Post(S::kUrlConfigAuth, login)["result"].asString(), "Successful");
    EXPECT_EQ(Value("channel"), "foo");
    EXPECT_EQ(Value("client_secret"), "secret");

    // The authorization address, then the token route: a foreign state sends nothing.
    const qxtest::cRouteReply auth = Route(cZKHttpRequest::kMethodGet, S::kUrlAuth, "", {}, false);
    // A redirect that sends the browser on to the sign-in page.
    EXPECT_EQ(auth.status, 303);
    const std::string url = mPlugin->BuildAuthorizeUrl().GetString();
    EXPECT_TRUE(std::regex_match(
        url, std::regex(std::regex_replace(mStandIn->ApiUrl(), std::regex("[.]"), "[.]") +
                        "/oauth/login[?]app_token=id&state=[0-9a-f]{32}&force_auth=true")))
        << url;
    const std::string state = IssueState();
    // This state has the right length and letters but was never issued, so it is refused for being
    // unknown and not for its form.
    EXPECT_EQ(Route(cZKHttpRequest::kMethodGet, S::kUrlToken, "", {{"code", "r"}, {"state", std::string(32, 'a')}})
                  .status,
              400);
    const qxtest::cRouteReply token =
        Route(cZKHttpRequest::kMethodGet, S::kUrlToken, "", {{"code", "r"}, {"state", state}});
    // The route answers before the exchange has come back, which is why auth_status is still
    // pending here and the token is waited for below.
    EXPECT_EQ(token.status, 200);
    EXPECT_EQ(token.json["result"].asString(), "Successful");
    EXPECT_EQ(Get(S::kUrlDataAuth)["auth_status"].asString(), "pending");
    ASSERT_TRUE(Until([&] { return Value("access_token") == "t"; })) << mStandIn->Output();
    // One exchange in all: the refused state above sent nothing.
    ASSERT_EQ(mStandIn->Api("/oauth/exchange").size(), 1u);
    const Json::Value exchange = mStandIn->Api("/oauth/exchange")[0];
    // The hash is the Base64 text of client_id followed directly by client_secret: idsecret gives
    // aWRzZWNyZXQ=.
    EXPECT_EQ(exchange["body"].asString(),
              R"({"app_token":"id","grant_type":"authorization_code","hash":"aWRzZWNyZXQ=","request_token":"r"})");
    EXPECT_EQ(exchange["headers"]["content-type"].asString(), "application/json");
    EXPECT_EQ(Get(S::kUrlDataAuth)["token"].asString(), "/images/icons/valid-64.png");
    EXPECT_EQ(Get(S::kUrlDataAuth)["auth_status"].asString(), "signed in");
    EXPECT_EQ(std::string(Stored()->GetString(cAssetKey::FromText("access_token")).GetString()), "t");
    // The plugin is still off, so the event waits. The switch-on below replaces it with
    // kEventEnable, which leads on as well because a token is now held.
    EXPECT_EQ(mPlugin->GetNextEvent(), S::kEventTokenReady);

    // Switched on: servers, the chat socket with the User-Agent, the join, the login.
    Json::Value on(Json::objectValue);
    on["pluginEnabled"] = true;
    EXPECT_EQ(Post(S::kUrlConfigPlugin, on)["result"].asString(), "Successful");
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetState() == S::kStateReady; })) << mStandIn->Output();
    EXPECT_EQ(mStandIn->Api("/chat/servers").size(), 1u);
    ASSERT_EQ(mPlugin->GetServers().size(), 2u) << "the first of three is used";
    const std::vector<Json::Value> upgrades = mStandIn->Records("upgrade");
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0]["headers"]["user-agent"].asString(), "Chirpadoo/3.7 (Linux; x86_64) qxsmashcast/1.0");
    EXPECT_EQ(Value("ws_url"), "wss://127.0.0.1:" + std::to_string(mStandIn->ChatPort()) +
                                   upgrades[0]["path"].asString());
    // The join is the first thing sent on the socket, with the channel in lower case and the name
    // as typed.
    ASSERT_EQ(Frames().size(), 1u);
    EXPECT_EQ(Text(Frames()[0]["data"]),
              R"({"method":"joinChannel","params":{"channel":"foo","hideBuffered":true,"name":"Foo","token":"t"}})");

    // Chat lines: a new viewer for bob, the same one next time; a number as its text; a method
    // in other letter case is no chat line.
    mStandIn->Chat("bob", "hi");
    // The line travels through the socket and the event handler, so it is waited for before it is
    // looked at.
    ASSERT_TRUE(Until([&] { return mLines->mLines.size() == 1; }));
    const cChannelMsg& first = *mLines->mLines[0].Get();
    EXPECT_EQ(std::string(first.mService.GetString()), "qxsmashcast");
    EXPECT_EQ(std::string(first.mNick.GetString()), "bob");
    EXPECT_EQ(std::string(first.mText.GetString()), "hi");
    EXPECT_EQ(std::string(first.mIcon.GetString()), "/plugin/qxsmashcast/icon-64.png");
    cQXViewer bob;
    ASSERT_TRUE(bob.SelectByServiceId(cZKString("smashcast"), cZKString("bob")));
    EXPECT_EQ(first.mViewerId, bob.GetId());
    EXPECT_NE(bob.GetId(), 0u);
    EXPECT_EQ(bob.GetRoles(), static_cast<uint32>(kRoleViewer));
    EXPECT_TRUE(qxconnectors::ConnectorHasViewer(cZKString("qxsmashcast"), bob.GetId()));
    Json::Value odd(Json::objectValue);
    odd["method"] = "ChatMsg";
    odd["params"]["name"] = "bob";
    odd["params"]["text"] = "ignored";
    // Sent ahead of the next two lines: had it been taken, it would stand at index 1 with the text
    // ignored, where 42 is expected.
    mStandIn->Send(odd);
    mStandIn->Chat("Bob", 42);
    mStandIn->Chat(42, "x");
    ASSERT_TRUE(Until([&] { return mLines->mLines.size() == 3; }));
    // Bob and bob have the same login, so no second viewer is made.
    EXPECT_EQ(mLines->mLines[1]->mViewerId, bob.GetId());
    EXPECT_EQ(std::string(mLines->mLines[1]->mText.GetString()), "42");
    EXPECT_EQ(std::string(mLines->mLines[2]->mNick.GetString()), "42");
    // The numeric sender 42 is a login of its own.
    EXPECT_NE(mLines->mLines[2]->mViewerId, bob.GetId());
    // The streamer's own name is the streamer.
    mStandIn->Chat("FOO", "me");
    ASSERT_TRUE(Until([&] { return mLines->mLines.size() == 4; }));
    cQXViewer streamer;
    // The login foo equals the channel stored from the name Foo, and that gives the role.
    ASSERT_TRUE(streamer.SelectById(mLines->mLines[3]->mViewerId));
    EXPECT_EQ(streamer.GetRoles(), static_cast<uint32>(kRoleStreamer));

    // At most one chat packet a second.
    mPlugin->JoinChannel();
    mPlugin->JoinChannel();
    ASSERT_TRUE(Until([&] { return Frames().size() == 3; }));
    EXPECT_GE(Frames()[2]["time"].asDouble() - Frames()[1]["time"].asDouble(), 0.95);

    // The socket closed: a new attempt 5 s later; one that fails before its login waits 10 s.
    mStandIn->CloseChat();
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetRetryAt() != 0; }));
    EXPECT_EQ(mPlugin->GetState(), S::kStateDisabled);
    // The login had been reached, so the pause starts at its first value, 5000 ms. The attempts
    // below that fail without a login double it to 10000 and then 20000.
    EXPECT_EQ(mPlugin->GetRetryAt(), mNow + 5000);
    Json::Value noLogin(Json::objectValue);
    noLogin["login"] = false;
    const std::string planned = mStandIn->Plan(noLogin);
    // The new plan has to be in force before the next attempt starts, or that attempt would still
    // get its login.
    ASSERT_TRUE(Until([&] { return mStandIn->Done(planned); }));
    // One millisecond short of the pause: three ticks must not start anything, and the server list
    // has been asked for once so far.
    mNow += 4999;
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_EQ(mPlugin->GetState(), S::kStateDisabled);
    EXPECT_EQ(mStandIn->Api("/chat/servers").size(), 1u);
    mNow += 1;
    // The second connection and the fourth frame, which is its join. No login follows, so the
    // plugin is still connecting when the chat is closed.
    ASSERT_TRUE(TickUntil([&] { return mStandIn->Records("upgrade").size() == 2 && Frames().size() == 4; }));
    mStandIn->CloseChat();
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetRetryAt() != 0; }));
    // This attempt had no login, so the pause grew from 5000 to 10000.
    EXPECT_EQ(mPlugin->GetRetryAt(), mNow + 10000);

    // An empty server list: asked again after the next pause.
    Json::Value empty(Json::arrayValue);
    Json::Value answer(Json::objectValue);
    answer["status"] = 200;
    answer["body"] = Json::Value(Json::arrayValue);
    // One queued answer, used for the next request for the server list: status 200 with an empty
    // array.
    empty.append(answer);
    const std::string queued = mStandIn->Queue("GET /chat/servers", empty);
    ASSERT_TRUE(Until([&] { return mStandIn->Done(queued); }));
    mNow += 10000;
    // The old pause time is still set until the next tick, so its being nonzero proves nothing
    // yet; the third request shows that a new attempt has really been made.
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetRetryAt() != 0 && mStandIn->Api("/chat/servers").size() == 3; }));
    EXPECT_EQ(mPlugin->GetRetryAt(), mNow + 20000);
    const std::string loginAgain = mStandIn->Plan(Parse(R"({"login": true})"));
    ASSERT_TRUE(Until([&] { return mStandIn->Done(loginAgain); }));
    mNow += 20000;
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetState() == S::kStateReady; }));
    EXPECT_EQ(mStandIn->Api("/chat/servers").size(), 4u);
    // Reaching the login puts the pause back to its first value after it had grown to 20000.
    EXPECT_EQ(mPlugin->GetRetryDelay(), S::kRetryFirst);

    // Switched off: the socket is closed at once and lines are no longer taken.
    const size_t closed = Closed();
    EXPECT_EQ(Post(S::kUrlConfigPlugin, Parse(R"({"pluginEnabled":false})"))["result"].asString(), "Successful");
    // Checked without a tick in between: the post itself changes the state and drops the socket.
    EXPECT_EQ(mPlugin->GetState(), S::kStateDisabled);
    EXPECT_FALSE(mPlugin->HasSocket());
    ASSERT_TRUE(Until([&] { return Closed() == closed + 1; }));
    EXPECT_EQ(mStandIn->Records("closed").back()["by"].asString(), "bot");
    // Handed in directly because the socket is gone; the enabled check has to stop it.
    mPlugin->OnChatMessage(Parse(R"({"method":"chatMsg","params":{"name":"bob","text":"late"}})"));
    Pump([] { return false; }, 50);
    EXPECT_EQ(mLines->mLines.size(), 4u);
}

TEST_F(SmashcastTest, AnswersThatChangeNothing) {
    Start();
    SetValue("access_token", "old");
    // The exchange: refused, not JSON, no token; nothing stored, no event.
    for (const auto& [status, body] : std::vector<std::pair<int32, std::string>>{
             {400, "{}"}, {200, "not json"}, {200, R"({"token":"x"})"}, {200, R"({"access_token":5})"}}) {
        // The answer handler is called directly, so each case needs no network. In the last case
        // the access token is there but is a number, which is not taken.
        mPlugin->OAuthBearerToken(status, body);
        EXPECT_EQ(Value("access_token"), "old") << body;
        EXPECT_EQ(mPlugin->GetNextEvent(), S::kEventNone) << body;
    }
    // The text belongs to the last case of the loop, where the JSON was good but held no usable
    // token.
    EXPECT_EQ(mPlugin->GetAuthStatus().GetString(), std::string("failed: Smashcast's answer held no access token"));
    // Server lists: an error, not a list, an entry without server_ip: failed, the list kept.
    mPlugin->SetShuffle([](std::vector<std::string>&) {});
    // A good list first, so the failures below have something to replace or keep.
    mPlugin->API_GetBroadcastInfo(200, R"([{"server_ip":"a:1"}])");
    for (const auto& [status, body] : std::vector<std::pair<int32, std::string>>{
             {500, "[]"}, {200, "{}"}, {200, R"([{"server_ip":"b:1"},{"ip":"c"}])"}, {200, "[]"}}) {
        // Without this reset the event from the previous answer would still stand and hide an
        // answer that posted nothing.
        mPlugin->SetNextEvent(S::kEventNone);
        mPlugin->API_GetBroadcastInfo(status, body);
        EXPECT_EQ(mPlugin->GetNextEvent(), S::kEventServersFailed) << body;
    }
    // The empty list replaced the old one.
    EXPECT_TRUE(mPlugin->GetServers().empty());
    // The system's shuffle keeps every server.
    tAutoRefCount<cQXSmashcast> fresh(new ZK_NEW(kMemMisc, "cQXSmashcast") cQXSmashcast());
    fresh->API_GetBroadcastInfo(200, R"([{"server_ip":"a"},{"server_ip":"b"},{"server_ip":"c"}])");
    std::vector<std::string> got = fresh->GetServers();
    // The order after the shuffle is not known, so the lists are compared sorted.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    // Messages that are no chat lines.
    for (const char* m : {"[]", R"({"method":5})", R"({"method":"chatMsg"})", R"({"method":"chatMsg","params":[]})",
                          R"({"method":"userList"})", R"({"method":"chatMsg","params":{"name":"","text":"x"}})"})
        mPlugin->OnChatMessage(Parse(m));
    Switch("pluginEnabled", true);
    // The plugin is on now, so it is the missing text that stops this line and not the enabled
    // check.
    mPlugin->OnChatMessage(Parse(R"({"method":"chatMsg","params":{"name":"bob"}})"));
    Pump([] { return false; }, 50);
    EXPECT_TRUE(mLines->mLines.empty());
    // The login answer has no params and needs none.
    mPlugin->OnChatMessage(Parse(R"({"method":"loginMsg"})"));
    EXPECT_EQ(mPlugin->GetNextEvent(), S::kEventLoggedIn);
}

// A chat line read after the stop began is not taken: no viewer, no line; it is counted as left.
TEST_F(SmashcastTest, AChatLineReadAfterTheStopBeganIsNotTakenButCounted) {
    // The stop flag lives outside the fixture. The destructor clears it even when an assertion
    // ends the test early, so later tests do not start inside a stop.
    struct cClear {
        ~cClear() { qxplugin::ClearStop(); }
    } clear;
    Start();
    Switch("pluginEnabled", true);
    qxplugin::BeginStop();
    mPlugin->OnChatMessage(Parse(R"({"method":"chatMsg","params":{"name":"Cal","text":"!join"}})"));
    // Lines are delivered by the event handler, so it gets time to run before their absence is
    // checked.
    Pump([] { return false; }, 50);
    EXPECT_TRUE(mLines->mLines.empty());
    cQXViewer viewer;
    // Looked up as cal, the lower-case login that ChatViewer would have stored.
    EXPECT_FALSE(viewer.SelectByServiceId(cZKString("smashcast"), cZKString("cal")));
    EXPECT_EQ(qxplugin::UntakenLines(), 1u);
    // The same line is taken once the stop is cleared, so the stop was the one thing that held it
    // back.
    qxplugin::ClearStop();
    mPlugin->OnChatMessage(Parse(R"({"method":"chatMsg","params":{"name":"Cal","text":"!join"}})"));
    Pump([] { return false; }, 50);
    EXPECT_EQ(mLines->mLines.size(), 1u);
}

TEST_F(SmashcastTest, RoutesAndWidgets) {
    Start();
    const qxtest::cRouteReply test = Route(cZKHttpRequest::kMethodGet, S::kUrlDataTest, "", {}, false);
    EXPECT_EQ(test.body, "<h2>cQXSmashcast::kUrlDataTest</h2>");
    Json::Value auth = Get(S::kUrlDataAuth);
    EXPECT_EQ(auth["token"].asString(), "/images/icons/invalid-64.png");
    // The port is the 8080 set in SetUp.
    EXPECT_EQ(auth["authorize_url"].asString(), "http://localhost:8080/plugin/qxsmashcast/auth");
    EXPECT_FALSE(auth["client_secret_set"].asBool());
    Json::Value login(Json::objectValue);
    login["name"] = "Foo";
    login["client_id"] = "app";
    login["client_secret"] = "s3";
    Post(S::kUrlConfigAuth, login);
    auth = Get(S::kUrlDataAuth);
    EXPECT_EQ(auth["name"].asString(), "Foo");
    // After a save the page still gets an empty secret; the flag on the next line says that one is
    // stored.
    EXPECT_EQ(auth["client_secret"].asString(), "");
    EXPECT_TRUE(auth["client_secret_set"].asBool());
    EXPECT_EQ(std::string(Stored()->GetString(cAssetKey::FromText("channel")).GetString()), "foo");
    SetValue("access_token", "t");
    EXPECT_EQ(Get(S::kUrlDataAuth)["token"].asString(), "/images/icons/valid-64.png");
    // Not JSON: nothing changes.
    EXPECT_EQ(Route(cZKHttpRequest::kMethodPost, S::kUrlConfigAuth, "{nope").json["result"].asString(), "Failed");
    EXPECT_EQ(Value("name"), "Foo");

    // 2000 bytes of credentials: one line of Base64 of all of them.
    SetValue("client_id", std::string(1000, 'i'));
    SetValue("client_secret", std::string(1000, 's'));
    const std::string hash = Parse(mPlugin->ExchangeBody(cZKString("r")))["hash"].asString();
    EXPECT_EQ(hash, Base64Line(std::string(1000, 'i') + std::string(1000, 's')));
    // Base64 writes 4 characters for each 3 bytes begun: 2000 bytes make 667 groups, and 667 times
    // 4 is 2668.
    EXPECT_EQ(hash.size(), 2668u);
    EXPECT_EQ(hash.find('\n'), std::string::npos);

    // The widgets' definitions, then a first save with both switches off and a client there.
    Json::Value widgets(Json::arrayValue);
    // The third name does not belong to this plugin; GetWidgetStatus has to leave that entry as it
    // is.
    for (const char* name : {"qxsmashcast_status", "qxsmashcast_widget", "other"}) {
        Json::Value w(Json::objectValue);
        w["name"] = name;
        w["src"] = std::string("/widgets/") + name + ".html";
        widgets.append(w);
    }
    mPlugin->GetWidgetStatus(widgets);
    EXPECT_FALSE(widgets[0]["enabled"].asBool());
    EXPECT_FALSE(widgets[2].isMember("enabled"));
    // Subscribes a dashboard while both widgets are off: the client is noted, and nothing is sent
    // to it.
    mPlugin->OnWSProtocolFlowControl(cVQTestWebSocketD::Subscribed("ChirpadooWS").Get());
    EXPECT_TRUE(mPlugin->HasClients());
    EXPECT_TRUE(mWs->TakeJson().empty());
    EXPECT_EQ(Post(S::kUrlConfigPlugin, Parse(R"({"enableWidget_status":false,"enableWidget_viewers":false})"))["result"]
                  .asString(),
              "Successful");
    // The switches were off already, yet this first save reports each of them as switched off, so
    // both widgets send a remove.
    std::vector<Json::Value> sent = mWs->TakeJson();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["widget"].asString(), "qxsmashcast_status");
    EXPECT_EQ(sent[0]["control"].asString(), "remove");
    EXPECT_EQ(sent[1]["widget"].asString(), "qxsmashcast_widget");
    EXPECT_EQ(sent[1]["control"].asString(), "remove");

    // Enable is posted once; the same setup again sends nothing.
    Json::Value on(Json::objectValue);
    on["pluginEnabled"] = true;
    Post(S::kUrlConfigPlugin, on);
    EXPECT_EQ(mPlugin->GetNextEvent(), S::kEventEnable);
    // Cleared so that a second kEventEnable, if one were posted, would show.
    mPlugin->SetNextEvent(S::kEventNone);
    Post(S::kUrlConfigPlugin, on);
    EXPECT_EQ(mPlugin->GetNextEvent(), S::kEventNone);
    EXPECT_TRUE(mWs->TakeJson().empty());

    // The dashboard's move and resize are stored under the feed's name and come back in the
    // next position and size messages.
    Json::Value move(Json::objectValue);
    move["feed"] = "qxsmashcast_widget";
    move["control"] = "widgetPosition";
    move["message"]["top"] = 10;
    move["message"]["left"] = 20;
    // Calls the feed's handler as the websocket server would when the dashboard reports a moved
    // widget.
    mWs->mFeeds["qxsmashcast_widget"](move);
    move["control"] = "widgetSize";
    move["message"] = Parse(R"({"width":300,"height":200})");
    mWs->mFeeds["qxsmashcast_widget"](move);
    // The value 10 is the posted top. The same pair comes back further down as top 10 and left 20.
    EXPECT_EQ(Stored()->GetSint32(cAssetKey::FromText("qxsmashcast_widget_widgetPosX"), 0), 10);
    EXPECT_EQ(Stored()->GetSint32(cAssetKey::FromText("qxsmashcast_widget_widgetH"), 0), 200);
    move["control"] = "widgetSize";
    move["message"] = Parse(R"({"width":"wide","height":200})");
    mWs->mFeeds["qxsmashcast_widget"](move);
    // A width that is no number is refused, and the 300 from the message before stays.
    EXPECT_EQ(Settings().GetSint32(cAssetKey::FromText("qxsmashcast_widget_widgetW"), 0), 300);

    // Viewers on, then a new client: add, position, size, data.
    on["enableWidget_viewers"] = true;
    Post(S::kUrlConfigPlugin, on);
    // Throws away what the switch itself sent, so the next messages are those for the newly
    // connected client.
    mWs->TakeJson();
    mPlugin->OnWSProtocolFlowControl(cVQTestWebSocketD::Subscribed("ChirpadooWS").Get());
    sent = mWs->TakeJson();
    // The order is part of the check: the widget is added before its position, size and contents
    // are sent.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["control"].asString(), "add");
    EXPECT_EQ(sent[0]["service"].asString(), "qxsmashcast");
    EXPECT_EQ(sent[0]["data"]["src"].asString(), "/widgets/qxsmashcast_widget.html");
    EXPECT_EQ(sent[1]["control"].asString(), "widgetPosition");
    EXPECT_EQ(Text(sent[1]["data"]), R"({"left":20,"top":10})");
    EXPECT_EQ(sent[2]["control"].asString(), "widgetSize");
    EXPECT_EQ(Text(sent[2]["data"]), R"({"height":200,"width":300})");
    EXPECT_EQ(sent[3]["feed"].asString(), "qxsmashcast_widget");
    EXPECT_EQ(Text(sent[3]["items"]), R"([{"x":0,"y":0}])");

    // The status widget on: its add carries its place, then its state.
    on["enableWidget_status"] = true;
    Post(S::kUrlConfigPlugin, on);
    sent = mWs->TakeJson();
    // With the viewers widget already on, the same save sends its contents once more after the two
    // status messages.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["control"].asString(), "add");
    EXPECT_EQ(sent[0]["widget"].asString(), "qxsmashcast_status");
    EXPECT_EQ(sent[1]["plugin"].asString(), "Ready");
    // The plugin is enabled but has not reached kStateReady, so its comms show as Disabled.
    EXPECT_EQ(sent[1]["comms"].asString(), "Disabled");
    EXPECT_EQ(Text(sent[2]["items"]), R"([{"x":0,"y":0}])") << "the viewers' contents again";
    Json::Value plugin = Get(S::kUrlDataPlugin);
    EXPECT_TRUE(plugin["enableWidget_status"].asBool());
    EXPECT_FALSE(plugin["enableChatBridge"].asBool());
}

// The login and plugin forms, every field of each as the shipped page defines it: a value taken
// shows exactly as posted on the pages and in the stored settings (and after a new start); a
// refused one is a 400 naming the field, and nothing changes. What a post leaves out keeps its
// value; a save the store refuses changes nothing either.
TEST_F(SmashcastTest, SetupFormsTakeWhatTheirFieldsAllowAndNothingElse) {
    Start();
    // Known values to start from, so a refused post that changed something would show against
    // them.
    ASSERT_EQ(Post(S::kUrlConfigAuth, Parse(R"({"name":"Known Name","client_id":"known id","client_secret":"known"})"))
                  ["result"].asString(),
              "Successful");
    // Takes a picture of the settings from three sides: the login page, the plugin page and the
    // stored row. The checks below compare such pictures from before and after a post.
    const qxtest::tViews views = [&] {
        Json::Value page = Get(S::kUrlDataAuth);
        // The page never shows the secret; the stored settings do.
        page.removeMember("client_secret");
        page.removeMember("client_secret_set");
        tAutoRefCount<cPluginConfig> c = Stored();
        Json::Value stored(Json::objectValue);
        for (const char* key : {"name", "client_id", "client_secret"})
            stored[key] = c->GetString(cAssetKey::FromText(key)).GetString();
        for (const char* key : {"pluginEnabled", "enableWidget_status", "enableWidget_viewers", "enableChatBridge"})
            stored[key] = c->GetBool(cAssetKey::FromText(key), false);
        // The channel joined follows the name.
        stored["channel is the name in lower case"] =
            c->GetString(cAssetKey::FromText("channel")) == c->GetString(cAssetKey::FromText("name")).ToLower();
        return std::vector<Json::Value>{page, Get(S::kUrlDataPlugin), stored};
    };
    // The fields and their limits come from the shipped page definition, so the form and the
    // plugin's own rules are tested against each other.
    const Json::Value def = qxtest::ReadDefinition("qxsmashcast");
    for (const char* route : {S::kUrlConfigAuth, S::kUrlConfigPlugin}) {
        SCOPED_TRACE(route);
        const auto post = [&](const std::string& body) { return Route(cZKHttpRequest::kMethodPost, route, body); };
        // An empty value is probed in two ways: for a secret it keeps the stored one, for other
        // fields it is stored as empty.
        for (const qxtest::cFormField& f : qxtest::SettingsFormFields(def, route))
            qxtest::CheckProbes(f.mKey, qxtest::ProbesOf(f, f.mKind == "secret" ? qxtest::eEmpty::kKeeps : qxtest::eEmpty::kStored),
                                post, views);
        qxtest::CheckBadBodies(
            [&](const std::string& body, bool form) {
                return qxtest::CallRouteAs([this](cHttpTransaction* t) { return mPlugin->OnHttpPost(t); }, route, body, form);
            },
            views);
        // An object without fields is a valid post: it is answered as successful and changes
        // nothing.
        qxtest::ExpectAnswer(post("{}"), "", true, Json::Value(), views(), views);
        // The 40000 bytes of padding make the settings too large to be saved. The post must then
        // fail and leave every view unchanged; the last callback takes the padding out again for
        // the next route.
        qxtest::CheckRefusedSave(post, route == std::string(S::kUrlConfigAuth) ? R"({"name":"New"})" : R"({"enableChatBridge":true})",
                                 views, [&] { SetValue("padding", std::string(40000, 'p')); },
                                 [&] { SetValue("padding", ""); });
    }
    // A secret is a text: a number or a switch is none.
    qxtest::CheckProbes("client_secret", {{"42", "42", false, {}}, {"true", "true", false, {}}},
                        [&](const std::string& body) { return Route(cZKHttpRequest::kMethodPost, S::kUrlConfigAuth, body); },
                        views);

    // The same picture is taken again from a new instance, which has nothing but the database to
    // read from.
    const std::vector<Json::Value> before = views();
    mPlugin->Shutdown();
    mPlugin = new ZK_NEW(kMemMisc, "cQXSmashcast") cQXSmashcast();
    Start();
    EXPECT_EQ(views(), before);
}

TEST_F(SmashcastTest, ShutdownLeavesNothingBehind) {
    Start();
    // Shows that Init registered the feed and the subscription hook, so finding them gone later
    // really is the work of Shutdown.
    EXPECT_EQ(mWs->mFeeds.count("qxsmashcast_widget"), 1u);
    EXPECT_FALSE(mWs->mProtocols.empty());
    Switch("pluginEnabled", true);
    SetValue("access_token", "t");
    SetValue("api_url", "https://127.0.0.1:9");
    // The tick handles the entry into kStateInit and starts the server list request, which is
    // still under way when the plugin is shut down.
    mPlugin->ChangeState(S::kStateInit);
    Tick();
    EXPECT_EQ(mPlugin->Outstanding(), 1u);
    ASSERT_TRUE(mPlugin->Shutdown());
    // Tells TearDown that Shutdown has already run.
    mStarted = false;
    EXPECT_EQ(mWs->mFeeds.count("qxsmashcast_widget"), 0u);
    EXPECT_TRUE(mWs->mProtocols.empty());
    EXPECT_FALSE(qxconnectors::ConnectorHasViewer(cZKString("qxsmashcast"), 1));
    // The failed answer, once it comes, finds no plugin to act on.
    const int32 state = mPlugin->GetState();
    // Waits up to 20 s for the request to end. Its callback then runs against the life object,
    // whose plugin pointer no longer leads to this instance.
    Pump([&] { return mPlugin->Outstanding() == 0; }, 20000);
    EXPECT_EQ(mPlugin->GetState(), state);
    // A callback that still reached the plugin would have posted kEventServersFailed here.
    EXPECT_EQ(mPlugin->GetNextEvent(), S::kEventNone);
}

}  // namespace
