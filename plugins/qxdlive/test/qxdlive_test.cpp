// The DLive plugin: first start, sign-in and token refresh against the stand-in, tokens, chat
// events and the lines its subscription takes, routes, widgets and what Shutdown leaves behind.
#include <regex>

#include "../../../app_chirpadoo/chirpadoo/test/qxsettings_test_support.h"
#include "dlive_test_support.h"
#include "dliveviewer_model.h"

namespace dlivetest {
namespace {

std::map<std::string, std::string> QueryOf(const std::string& url) {
    std::map<std::string, std::string> out;
    const size_t q = url.find('?');
    if (q == std::string::npos) return out;
    std::istringstream in(url.substr(q + 1));
    for (std::string part; std::getline(in, part, '&');) {
        const size_t eq = part.find('=');
        out[part.substr(0, eq)] = eq == std::string::npos ? "" : part.substr(eq + 1);
    }
    return out;
}

Json::Value List(std::initializer_list<Json::Value> items) {
    Json::Value list(Json::arrayValue);
    for (const Json::Value& i : items) list.append(i);
    return list;
}

TEST_F(DLiveTest, FirstStartWritesTheDefaultsOnce) {
    Start();
    const std::vector<std::string> expected = {"pluginEnabled", "enableWidget_status", "enableWidget_viewers",
                                               "api_url",       "oauth_url",           "channel",
                                               "client_id",     "client_secret",       "token",
                                               "token_expiryts", "title",              "playing",
                                               "desc",          "GetGamesTS",          "oauth_token_url"};
    ASSERT_EQ(cQXDLive::FirstRunSettings().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(cQXDLive::FirstRunSettings()[i].mKey, expected[i]);
    tAutoRefCount<cPluginConfig> stored = Stored();
    EXPECT_FALSE(stored->GetBool(cAssetKey::FromText("pluginEnabled"), true));
    EXPECT_TRUE(stored->GetBool(cAssetKey::FromText("enableWidget_status"), false));
    EXPECT_EQ(std::string(stored->GetString(cAssetKey::FromText("title")).GetString()), "tbd");
    EXPECT_EQ(std::string(stored->GetString(cAssetKey::FromText("api_url")).GetString()), "https://api.dlive.tv/");
    EXPECT_EQ(std::string(stored->GetString(cAssetKey::FromText("oauth_token_url")).GetString()),
              "https://api.dlive.tv/oauth/token");
    // Set at every start, stored only with the next save.
    EXPECT_FALSE(stored->IsSwitchPresent(cAssetKey::FromText("redirect_uri")));
    EXPECT_EQ(Value("redirect_uri"), "http://localhost:8080/plugin/qxdlive/authenticate.html");
    EXPECT_TRUE(Settings().IsSwitchPresent(cAssetKey::FromText("ws_url")));
    const std::string row = Select("SELECT data AS v FROM qxconfig WHERE name='qxdlive'");

    // A second start writes none of them.
    mPlugin->Shutdown();
    mPlugin = NewPlugin();
    Start();
    EXPECT_EQ(Select("SELECT data AS v FROM qxconfig WHERE name='qxdlive'"), row);
}

TEST_F(DLiveTest, SignInSendsTheCodeOnlyWithItsOwnState) {
    Start();
    StartStandIn();
    SetValue("client_id", "a b");
    SetValue("client_secret", "s");
    const qxtest::cRouteReply auth = Route(cZKHttpRequest::kMethodGet, cQXDLive::kRouteAuth, "", {}, false);
    EXPECT_EQ(auth.status, 303);
    const std::string location = mPlugin->BuildAuthorizeUrl().GetString();  // a second, later request
    std::map<std::string, std::string> q = QueryOf(location);
    EXPECT_EQ(location.substr(0, location.find('?')), Value("oauth_url") + "/oauth/authorize");
    EXPECT_EQ(q["client_id"], "a%20b");
    EXPECT_EQ(q["redirect_uri"], "http%3A%2F%2Flocalhost%3A8080%2Fplugin%2Fqxdlive%2Fauthenticate.html");
    EXPECT_EQ(q["response_type"], "code");
    EXPECT_EQ(q["scope"],
              "chat:whisper+chat:timeout+chat:remove_message+chat:purge+chat:edit_options+chat:chat+chat:change_ban+"
              "chat:connect+channel:update:self+user:details:self");
    EXPECT_TRUE(std::regex_match(q["state"], std::regex("[0-9a-f]{32}"))) << q["state"];

    // Refused: no state, a state never handed out; nothing is sent.
    for (const std::map<std::string, std::string>& query :
         {std::map<std::string, std::string>{{"code", "c"}},
          std::map<std::string, std::string>{{"code", "c"}, {"state", std::string(32, 'a')}}}) {
        const qxtest::cRouteReply refused = Route(cZKHttpRequest::kMethodGet, cQXDLive::kRouteToken, "", query);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.json["result"].asString(), "Failed");
    }
    mWall = 1700000000;
    const qxtest::cRouteReply token =
        Route(cZKHttpRequest::kMethodGet, cQXDLive::kRouteToken, "", {{"code", "c"}, {"state", q["state"]}});
    EXPECT_EQ(token.status, 200);
    EXPECT_EQ(token.json["result"].asString(), "Successful");
    ASSERT_TRUE(Until([&] { return Value("token").size() > 0; })) << mStandIn->Output();
    ASSERT_EQ(TokenRequests(), 1u);
    const Json::Value sent = mStandIn->Records("token")[0];
    EXPECT_EQ(sent["body"].asString(),
              "code=c&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fplugin%2Fqxdlive%"
              "2Fauthenticate.html&client_id=a%20b&client_secret=s");
    EXPECT_EQ(sent["content_type"].asString(), "application/x-www-form-urlencoded;charset=UTF-8");
    tAutoRefCount<cPluginConfig> stored = Stored();
    EXPECT_EQ(std::string(stored->GetString(cAssetKey::FromText("token")).GetString()).substr(0, 7), "access-");
    EXPECT_EQ(std::string(stored->GetString(cAssetKey::FromText("refresh_token")).GetString()).substr(0, 8), "refresh-");
    EXPECT_EQ(stored->GetUint64(cAssetKey::FromText("token_expiryts"), 0), 1700003060u);
    EXPECT_EQ(Get(cQXDLive::kRouteDataAuth)["token"].asString(), "/images/icons/valid-64.png");
    EXPECT_EQ(mPlugin->GetAuthStatus(), cZKString("signed in"));

    // A used state is refused as well.
    EXPECT_EQ(Route(cZKHttpRequest::kMethodGet, cQXDLive::kRouteToken, "", {{"code", "c"}, {"state", q["state"]}})
                  .status,
              400);
    // A code DLive refuses: the page learns it failed.
    const std::string state = QueryOf(mPlugin->BuildAuthorizeUrl().GetString())["state"];
    Route(cZKHttpRequest::kMethodGet, cQXDLive::kRouteToken, "", {{"code", "refused"}, {"state", state}});
    ASSERT_TRUE(Until([&] { return std::string(mPlugin->GetAuthStatus().GetString()).rfind("failed", 0) == 0; }));
    EXPECT_EQ(TokenRequests(), 2u);
}

TEST_F(DLiveTest, RefreshRunsWhenDueAndBacksOff) {
    Start();
    StartStandIn();
    SetValue("client_id", "id");
    SetValue("client_secret", "s");
    SetValue("token", "old");
    SetValue("refresh_token", "r0");
    Settings().SetUint64(cAssetKey::FromText("token_expiryts"), mWall + 100);

    // Off: nothing, whatever the expiry.
    Tick();
    mWall += 200;
    Tick();
    EXPECT_FALSE(mPlugin->IsRefreshOut());
    Switch("pluginEnabled", true);

    auto answer = [](int status, const char* body, bool hold = false) {
        Json::Value a(Json::objectValue);
        a["status"] = status;
        a["body"] = body;
        if (hold) a["hold"] = true;
        return a;
    };
    // Each failure waits twice as long as the one before, up to an hour; an answer that takes it
    // starts again with 60 s.
    size_t sent = 0;
    auto expectRequest = [&](const char* why) {
        ASSERT_TRUE(TickUntil([&] { return TokenRequests() == sent + 1; })) << why;
        ++sent;
        EXPECT_NE(mStandIn->Records("token").back()["body"].asString().find("grant_type=refresh_token"),
                  std::string::npos);
    };
    auto expectNone = [&](const char* why) {
        for (int i = 0; i < 5; ++i) {
            Tick();
            Pump([] { return false; }, 20);
        }
        EXPECT_EQ(TokenRequests(), sent) << why;
    };
    auto queue = [&](const Json::Value& answers) {
        const std::string c = mStandIn->QueueTokenAnswers(answers);
        ASSERT_TRUE(Until([&] { return mStandIn->Done(c); }));
    };
    auto answered = [&] { ASSERT_TRUE(Until([&] { return !mPlugin->IsRefreshOut(); })); };

    // 500: again after 60 s, then after 120 s.
    queue(List({answer(500, "{}"), answer(500, "{}"),
                answer(200, "{\"access_token\":\"a1\",\"expires_in\":3600,\"refresh_token\":\"r0\"}")}));
    expectRequest("due");
    answered();
    expectNone("500: not before 60 s");
    mNow += 60000;
    expectRequest("500: after 60 s");
    answered();
    mNow += 60000;
    expectNone("second 500: not before 120 s");
    EXPECT_EQ(Value("token"), "old");
    mNow += 60000;
    // The same refresh token back: kept.
    expectRequest("second 500: after 120 s");
    ASSERT_TRUE(Until([&] { return Value("token") == "a1"; }));
    EXPECT_EQ(Value("refresh_token"), "r0");
    EXPECT_EQ(Settings().GetUint64(cAssetKey::FromText("token_expiryts"), 0), mWall + 3060);
    expectNone("not due");

    // A held answer: given up after 60 s and sent again; not JSON: nothing changed, again after
    // the next wait; no refresh token in the answer: the stored one kept.
    mWall += 3060;
    queue(List({answer(200, "", true), answer(200, "not json"),
                answer(200, "{\"access_token\":\"a2\",\"expires_in\":3600}")}));
    expectRequest("due again");
    EXPECT_TRUE(mPlugin->IsRefreshOut());
    expectNone("held: none while out");
    mNow += 60000;
    expectRequest("held: after 60 s");
    answered();
    EXPECT_EQ(Value("token"), "a1");
    EXPECT_EQ(Value("refresh_token"), "r0");
    mNow += 60000;
    expectNone("not JSON: not before 120 s");
    mNow += 60000;
    expectRequest("not JSON: after 120 s");
    ASSERT_TRUE(Until([&] { return Value("token") == "a2"; }));
    EXPECT_EQ(Value("refresh_token"), "r0");
    EXPECT_EQ(Stored()->GetString(cAssetKey::FromText("token")), cZKString("a2"));

    mWall += 3060;
    queue(List({answer(400, "{}")}));
    expectRequest("refused");
    ASSERT_TRUE(Until([&] { return Value("token").empty(); }));
    EXPECT_EQ(Value("refresh_token"), "");
    EXPECT_EQ(Get(cQXDLive::kRouteDataAuth)["token"].asString(), "/images/icons/invalid-64.png");
    mNow += 3600000;
    mWall += 100000;
    expectNone("signed out");
}

TEST_F(DLiveTest, RefreshDueTimeFollowsTheStoredExpiry) {
    Start();
    StartStandIn();
    SetValue("client_id", "id");
    SetValue("client_secret", "s");
    Switch("pluginEnabled", true);
    const cAssetKey expiry = cAssetKey::FromText("token_expiryts");
    // No refresh token: never due, whatever the expiry.
    Settings().SetUint64(expiry, mWall - 10);
    EXPECT_EQ(mPlugin->GetRefreshDueAt(), cQXDLive::kNever);
    auto ticks = [&] {
        for (int i = 0; i < 5; ++i) {
            Tick();
            Pump([] { return false; }, 20);
        }
    };
    ticks();
    EXPECT_EQ(TokenRequests(), 0u);

    // Each change of the settings is seen at the next tick: a token, then a later expiry.
    SetValue("refresh_token", "r0");
    EXPECT_EQ(mPlugin->GetRefreshDueAt(), mWall - 10);
    Settings().SetUint64(expiry, mWall + 50);
    EXPECT_EQ(mPlugin->GetRefreshDueAt(), mWall + 50);
    // The second before: nothing; the second itself: one refresh (the framework clock still).
    mWall += 49;
    ticks();
    EXPECT_EQ(TokenRequests(), 0u);
    EXPECT_FALSE(mPlugin->IsRefreshOut());
    mWall += 1;
    ASSERT_TRUE(TickUntil([&] { return TokenRequests() == 1u; }));
    ASSERT_TRUE(Until([&] { return !mPlugin->IsRefreshOut(); }));

    // The refresh token cleared (signed out): never due again.
    SetValue("refresh_token", "");
    EXPECT_EQ(mPlugin->GetRefreshDueAt(), cQXDLive::kNever);
    mWall += 100000;
    mNow += 3600000;
    ticks();
    EXPECT_EQ(TokenRequests(), 1u);
}

TEST_F(DLiveTest, TokensAndChatEvents) {
    Start();
    EXPECT_EQ(Expand("$(qxdlive_status)"), "dlive: offline");
    EXPECT_EQ(Expand("$(qxdlive_title, New title)"), "");
    EXPECT_EQ(Value("title"), "New title");
    EXPECT_EQ(Expand("$(qxdlive_title, )"), "mixer title update failed: no empty titles please");
    EXPECT_EQ(Value("title"), "New title");
    EXPECT_EQ(Expand("$(qxdlive_playing, chess)"), "");
    EXPECT_EQ(Expand("$(qxdlive_playing, )"), "mixer playing update failed: invalid 'games' specified");
    EXPECT_EQ(Expand("$(qxdlive_channel)"), "https://dlive.tv/");
    Post(cQXDLive::kRouteConfigAuth, [] {
        Json::Value f(Json::objectValue);
        f["channel"] = "streamer";
        return f;
    }());
    EXPECT_EQ(Expand("$(qxdlive_channel)"), "https://dlive.tv/streamer");

    // Follow age: a day and an hour since the first follow; nothing without a record.
    cQXViewer person;
    person.mNick.Set("fan");
    ASSERT_TRUE(person.Save());
    dlive::viewer fan;
    fan.mNick.Set("fan");
    fan.mQXViewerId.Set(person.GetId());
    ASSERT_TRUE(fan.Save());
    ASSERT_TRUE(Exec("UPDATE qxdlive_viewer SET firstfollowed=DATETIME('now','-1 day','-1 hour') WHERE nick='fan'"));
    tAutoRefCount<cIConfig> vars(cConfig::Create());
    vars->SetUint32(cAssetKey::FromText("viewerid"), person.GetId());
    EXPECT_EQ(Expand("$(qxdlive_followage)", vars.Get()).substr(0, 12), "1 days, 1:00");
    vars->SetUint32(cAssetKey::FromText("viewerid"), person.GetId() + 100);
    EXPECT_EQ(Expand("$(qxdlive_followage)", vars.Get()), "");

    // Status kind 6 from the bot sets the title; from another service, empty or while off not.
    auto status = [&](const char* service, uint32 kind, const char* text) {
        tAutoRefCount<cChannelStatus> e(new ZK_NEW(kMemEvents, "cChannelStatus") cChannelStatus());
        e->mService = service;
        e->mStatus = kind;
        e->mValue = text;
        mHandler->PostEvent(e.Get());
        Pump([] { return false; }, 50);
    };
    status("qx", 6, "off title");
    EXPECT_EQ(Value("title"), "New title");
    Switch("pluginEnabled", true);
    status("qxtwitch", 6, "twitch title");
    status("qx", 6, "");
    EXPECT_EQ(Value("title"), "New title");
    status("qx", 6, "bot title");
    EXPECT_EQ(Value("title"), "bot title");

    // Bridge on: a Twitch line holding a token that counts its runs runs nothing.
    Switch("enableChatBridge", true);
    int runs = 0;
    mScript->GetTokens()[cAssetKey::FromText("count_runs")] = cToken(cTokenHelp(), [&runs](const cZKString&, cIConfig*) {
        ++runs;
        return cZKString("ran");
    });
    tAutoRefCount<cChannelMsg> line(new ZK_NEW(kMemEvents, "cChannelMsg") cChannelMsg());
    line->mService = "qxtwitch";
    line->mNick = "viewer";
    line->mText = "look $(count_runs)";
    mHandler->PostEvent(line.Get());
    Pump([] { return false; }, 50);
    EXPECT_EQ(runs, 0);
    mScript->GetTokens().erase(cAssetKey::FromText("count_runs"));
}

TEST_F(DLiveTest, RoutesAndWidgets) {
    Start();
    Json::Value auth = Get(cQXDLive::kRouteDataAuth);
    EXPECT_EQ(auth["api_url"].asString(), "https://api.dlive.tv/");
    EXPECT_EQ(auth["authorize_url"].asString(), "http://localhost:8080/plugin/qxdlive/auth");
    EXPECT_EQ(auth["client_secret"].asString(), "");
    EXPECT_FALSE(auth["client_secret_set"].asBool());
    EXPECT_EQ(auth["token"].asString(), "/images/icons/invalid-64.png");

    // New credentials end the authorization; an empty posted secret keeps the stored one.
    SetValue("token", "t");
    Json::Value form(Json::objectValue);
    form["client_id"] = "new";
    form["client_secret"] = "secret";
    EXPECT_EQ(Post(cQXDLive::kRouteConfigAuth, form)["result"].asString(), "Successful");
    EXPECT_EQ(Get(cQXDLive::kRouteDataAuth)["token"].asString(), "/images/icons/invalid-64.png");
    SetValue("token", "t2");
    form["client_secret"] = "";
    form["channel"] = "chan";
    Post(cQXDLive::kRouteConfigAuth, form);
    EXPECT_EQ(Value("client_secret"), "secret");
    EXPECT_EQ(Value("token"), "t2");
    EXPECT_TRUE(Get(cQXDLive::kRouteDataAuth)["client_secret_set"].asBool());
    EXPECT_EQ(Get(cQXDLive::kRouteDataAuth)["client_secret"].asString(), "");
    // Not JSON: nothing changes.
    EXPECT_EQ(Route(cZKHttpRequest::kMethodPost, cQXDLive::kRouteConfigAuth, "{not json").json["result"].asString(),
              "Failed");
    EXPECT_EQ(Value("channel"), "chan");

    // Option lists.
    EXPECT_EQ(Text(Get(cQXDLive::kRouteGameType)), "[\"apples\",\"bananas\",\"cherries\"]");
    const Json::Value audience = Get(cQXDLive::kRouteAudience);
    ASSERT_EQ(audience.size(), 3u);
    EXPECT_EQ(audience[2]["text"].asString(), "Adult Content +18");
    EXPECT_EQ(audience[2]["value"].asString(), "+18");

    // The widgets: definitions handed over, one client.
    Json::Value widgets(Json::arrayValue);
    for (const char* name : {"qxdlive_status", "qxdlive_plot", "other"}) {
        Json::Value w(Json::objectValue);
        w["name"] = name;
        w["src"] = std::string("/plugin/qxdlive/") + name + ".html";
        widgets.append(w);
    }
    mPlugin->GetWidgetStatus(widgets);
    EXPECT_TRUE(widgets[0]["enabled"].asBool());
    EXPECT_FALSE(widgets[1]["enabled"].asBool());
    EXPECT_FALSE(widgets[2].isMember("enabled"));
    mPlugin->OnWSProtocolFlowControl(cVQTestWebSocketD::Subscribed("ChirpadooWS").Get());
    EXPECT_TRUE(mPlugin->HasClients());
    mWs->TakeJson();

    Json::Value on(Json::objectValue);
    on["enableWidget_status"] = true;
    on["enableWidget_viewers"] = true;
    EXPECT_EQ(Post(cQXDLive::kRouteConfigPlugin, on)["result"].asString(), "Successful");
    std::vector<Json::Value> sent = mWs->TakeJson();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["control"].asString(), "add");
    EXPECT_EQ(sent[0]["widget"].asString(), "qxdlive_plot");
    EXPECT_EQ(sent[1]["control"].asString(), "widgetPosition");
    EXPECT_EQ(sent[2]["control"].asString(), "widgetSize");
    EXPECT_EQ(sent[3]["control"].asString(), "plotdata");
    EXPECT_EQ(Text(sent[3]["items"]), "[{\"x\":0,\"y\":0}]");

    // Status updates at most every 10 s (one went out with the connection), "Disabled" while
    // off, "Ready" while on.
    mNow += 10001;
    Tick();
    sent = mWs->TakeJson();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["feed"].asString(), "qxdlive_status");
    EXPECT_EQ(sent[0]["plugin"].asString(), "Disabled");
    mNow += 9999;
    Tick();
    EXPECT_TRUE(mWs->TakeJson().empty());
    Switch("pluginEnabled", true);
    mNow += 2;
    Tick();
    sent = mWs->TakeJson();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["plugin"].asString(), "Ready");
    EXPECT_EQ(sent[0]["stream"].asString(), "Disabled");

    // The dashboard's move is stored; a misshapen message changes nothing.
    Json::Value move(Json::objectValue);
    move["feed"] = "qxdlive_plot";
    move["control"] = "widgetPosition";
    move["message"]["top"] = 10;
    move["message"]["left"] = 20;
    mWs->mFeeds["qxdlive_plot"](move);
    EXPECT_EQ(Stored()->GetSint32(cAssetKey::FromText("widgetPosX"), 0), 10);
    EXPECT_EQ(Stored()->GetSint32(cAssetKey::FromText("widgetPosY"), 0), 20);
    move["message"]["top"] = "high";
    mWs->mFeeds["qxdlive_plot"](move);
    EXPECT_EQ(Settings().GetSint32(cAssetKey::FromText("widgetPosX"), 0), 10);

    // Everything switched off removes the widgets.
    Json::Value off(Json::objectValue);
    for (const char* key : {"pluginEnabled", "enableWidget_status", "enableWidget_viewers", "enableChatBridge"})
        off[key] = false;
    EXPECT_EQ(Post(cQXDLive::kRouteConfigPlugin, off)["result"].asString(), "Successful");
    sent = mWs->TakeJson();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["control"].asString(), "remove");
    EXPECT_EQ(sent[1]["control"].asString(), "remove");
    Json::Value plugin = Get(cQXDLive::kRouteDataPlugin);
    for (const char* key : {"pluginEnabled", "enableWidget_status", "enableWidget_viewers", "enableChatBridge"})
        EXPECT_FALSE(plugin[key].asBool()) << key;
}

TEST_F(DLiveTest, ChatLinesTheSubscriptionTakes) {
    Start();
    // Lines addressed here whatever their flags or service, the bot's unaddressed lines and other
    // services' chat; never a local or command line unaddressed, a line for another connector, a
    // DLive line, or anything while the plugin is off.
    struct cCase {
        const char* mService;
        const char* mTarget;
        uint32 mFlags;
        bool mOn;
        bool mTaken;
    };
    const cCase cases[] = {
        {"qx", "", 0, true, true},
        {"qxtwitch", "", 0, true, true},
        {"qxtwitch", "qxdlive", kChannelMsgLocal, true, true},
        {"qxdlive", "qxdlive", kChannelMsgCommandId, true, true},
        {"qx", "qx", 0, true, true},
        {"qx", "qxtwitch", kChannelMsgReply, true, false},
        {"qx", "", kChannelMsgLocal, true, false},
        {"qxtwitch", "", kChannelMsgCommandId, true, false},
        {"qxdlive", "", 0, true, false},
        {"qxtwitch", "", 0, false, false},
        {"qx", "qxdlive", 0, false, false},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(std::string(c.mService) + " -> " + c.mTarget + " flags " + std::to_string(c.mFlags));
        Switch("pluginEnabled", c.mOn);
        tAutoRefCount<cChannelMsg> m(new ZK_NEW(kMemEvents, "cChannelMsg") cChannelMsg());
        m->mService = c.mService;
        m->mTargetService = c.mTarget;
        m->mFlags = c.mFlags;
        m->mNick = "viewer";
        m->mText = "a line";
        EXPECT_EQ(mPlugin->TakesChatLine(*m), c.mTaken);
    }
}

// The two setup forms, every field of each as the shipped page defines it: a value taken shows
// exactly as posted on the pages and in the stored settings (and after a new start); a refused
// one is a 400 naming the field, and nothing changes. What a post leaves out keeps its value.
TEST_F(DLiveTest, SetupFormsTakeWhatTheirFieldsAllowAndNothingElse) {
    Start();
    Json::Value known(Json::objectValue);
    for (const char* key : {"channel", "client_id", "client_secret", "gametype", "audience"})
        known[key] = std::string("known ") + key;
    ASSERT_EQ(Post(cQXDLive::kRouteConfigAuth, known)["result"].asString(), "Successful");
    const std::vector<const char*> texts = {"channel", "client_id", "client_secret", "gametype", "audience"};
    const std::vector<const char*> switches = {"pluginEnabled", "enableWidget_status", "enableWidget_viewers",
                                               "enableChatBridge"};
    const qxtest::tViews views = [&] {
        Json::Value page = Get(cQXDLive::kRouteDataAuth);
        // The page never shows the secret; the stored settings do.
        page.removeMember("client_secret");
        page.removeMember("client_secret_set");
        tAutoRefCount<cPluginConfig> c = Stored();
        Json::Value stored(Json::objectValue);
        for (const char* key : texts) stored[key] = c->GetString(cAssetKey::FromText(key)).GetString();
        for (const char* key : switches) stored[key] = c->GetBool(cAssetKey::FromText(key), false);
        return std::vector<Json::Value>{page, Get(cQXDLive::kRouteDataPlugin), stored};
    };
    const Json::Value def = qxtest::ReadDefinition("qxdlive");
    for (const char* route : {cQXDLive::kRouteConfigAuth, cQXDLive::kRouteConfigPlugin}) {
        SCOPED_TRACE(route);
        const auto post = [&](const std::string& body) { return Route(cZKHttpRequest::kMethodPost, route, body); };
        for (const qxtest::cFormField& f : qxtest::SettingsFormFields(def, route))
            qxtest::CheckProbes(f.mKey, qxtest::ProbesOf(f, f.mKind == "secret" ? qxtest::eEmpty::kKeeps : qxtest::eEmpty::kStored),
                                post, views);
        qxtest::CheckBadBodies(
            [&](const std::string& body, bool form) {
                return qxtest::CallRouteAs([this](cHttpTransaction* t) { return mPlugin->OnHttpPost(t); }, route, body, form);
            },
            views);
        // {} changes nothing.
        qxtest::ExpectAnswer(post("{}"), "", true, Json::Value(), views(), views);
    }
    const auto postAuth = [&](const std::string& body) {
        return Route(cZKHttpRequest::kMethodPost, cQXDLive::kRouteConfigAuth, body);
    };
    qxtest::CheckProbes("client_id", {{"40,000 bytes", qxtest::Quoted(std::string(40000, 'i')), false, {}}}, postAuth,
                        views);
    // A secret is a text: a number or a switch is none.
    qxtest::CheckProbes("client_secret", {{"42", "42", false, {}}, {"true", "true", false, {}}}, postAuth, views);

    // A new start shows the same.
    const std::vector<Json::Value> before = views();
    mPlugin->Shutdown();
    mPlugin = NewPlugin();
    Start();
    EXPECT_EQ(views(), before);
}

// A save the store refuses is answered "Failed", and the settings stay as they were, in memory
// as well: the pages show nothing that is not stored.
TEST_F(DLiveTest, ARefusedSaveIsAnsweredAsFailedAndChangesNothing) {
    Start();
    const qxtest::tViews views = [&] {
        return std::vector<Json::Value>{Get(cQXDLive::kRouteDataAuth), Get(cQXDLive::kRouteDataPlugin),
                                        Json::Value(Select("SELECT data AS v FROM qxconfig WHERE name='qxdlive'"))};
    };
    for (const auto& [route, body] : std::vector<std::pair<const char*, const char*>>{
             {cQXDLive::kRouteConfigAuth, R"({"channel":"new","client_id":"id"})"},
             {cQXDLive::kRouteConfigPlugin, R"({"pluginEnabled":true,"enableWidget_viewers":true})"}}) {
        qxtest::CheckRefusedSave([&](const std::string& b) { return Route(cZKHttpRequest::kMethodPost, route, b); }, body,
                                 views,
                                 // More than the settings row holds.
                                 [&] { SetValue("desc", std::string(40000, 'd')); },
                                 [&] {
                                     EXPECT_EQ(Value("desc").size(), 40000u) << "put back as it was";
                                     SetValue("desc", "");
                                 });
    }
    EXPECT_EQ(std::string(Stored()->GetString(cAssetKey::FromText("channel")).GetString()), "new");
    EXPECT_TRUE(Stored()->GetBool(cAssetKey::FromText("enableWidget_viewers"), false));
}

TEST_F(DLiveTest, ShutdownLeavesNothingBehind) {
    Start();
    StartStandIn();
    SetValue("refresh_token", "r");
    Switch("pluginEnabled", true);
    {
        Json::Value held(Json::objectValue);
        held["status"] = 200;
        held["hold"] = true;
        const std::string c = mStandIn->QueueTokenAnswers(List({held}));
        ASSERT_TRUE(Until([&] { return mStandIn->Done(c); }));
    }
    Tick();
    ASSERT_TRUE(mPlugin->IsRefreshOut());
    ASSERT_TRUE(Until([&] { return TokenRequests() == 1; }));
    const std::string state = QueryOf(mPlugin->BuildAuthorizeUrl().GetString())["state"];
    Route(cZKHttpRequest::kMethodGet, cQXDLive::kRouteToken, "", {{"code", "late"}, {"state", state}});
    EXPECT_TRUE(mPlugin->Shutdown());
    mStarted = false;
    EXPECT_TRUE(mWs->mProtocols.empty());
    EXPECT_TRUE(mWs->mFeeds.empty());
    size_t routes = 0;
    mHttpd->ForEachUrl([&](const cZKString& r) { routes += r.StartsWith(cZKString("/plugin/qxdlive")) ? 1 : 0; });
    EXPECT_EQ(routes, 0u);
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxdlive_status")), 0u);
    // Events and the code exchange's answer after Shutdown reach nothing.
    mPlugin = nullptr;
    tAutoRefCount<cChannelStatus> e(new ZK_NEW(kMemEvents, "cChannelStatus") cChannelStatus());
    e->mService = "qx";
    e->mStatus = 6;
    e->mValue = "late";
    mHandler->PostEvent(e.Get());
    tAutoRefCount<cUserCreate> u(new ZK_NEW(kMemEvents, "cUserCreate") cUserCreate());
    mHandler->PostEvent(u.Get());
    ASSERT_TRUE(Until([&] { return mStandIn->Records("token").size() == 2; }));
    Pump([] { return false; }, 200);
}

}  // namespace
}  // namespace dlivetest
