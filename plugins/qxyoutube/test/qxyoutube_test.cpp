// The YouTube plugin: first start, services, tokens, the state machine tick by tick, new
// viewers, the setup pages, the widgets and what Shutdown leaves behind.
#include <algorithm>

#include "../../../app_chirpadoo/chirpadoo/test/qxpagefields_test_support.h"
#include "qxconnector_lookup.h"

#include "youtube_test_support.h"

namespace {

using youtubetest::YoutubeTest;

// Subscriptions() adds up the handler counts of these ids. The tests expect a total of 5 after
// Start() and 0 after Shutdown() or a refused Init().
const uint32 kEventIds[] = {347, 332, 390, 362, 421};

// The helpers stand at the edges of the plugin: they read what it registered with the script
// engine, the event handler, the web server and the socket server, and play the dashboard client
// that talks to it. Time moves when a test sets mNow (milliseconds) or mWall (seconds) and calls
// Tick().
class YoutubePlugin : public YoutubeTest {
protected:
    // A plugin switched on in its stored settings, with a token endpoint nobody answers.
    void StartEnabled(const char* token = "") {
        // The first run is there to get a settings store that can be edited and saved. The
        // instance is then shut down and a second one started, so the test begins from the state a
        // plugin reaches by loading stored settings, not from edits to a running one.
        Start();
        Settings().SetBool(cAssetKey::FromText("pluginEnabled"), true);
        Settings().SetString(cAssetKey::FromText("token"), token);
        Settings().SetString(cAssetKey::FromText("oauth_token_url"), "https://127.0.0.1:9/o/oauth2/token");
        static_cast<cPluginConfig*>(mPlugin->GetConfig())->Save();
        mPlugin->Shutdown();
        mPlugin = NewPlugin();
        Start();
    }
    // The viewer id travels as the script variable "viewerid". With withVars false the engine gets
    // a null variable set instead of one holding 0, which is the case where a text is expanded for
    // nobody in particular.
    std::string Expand(const std::string& text, uint32 viewer = 0, bool withVars = true) {
        tAutoRefCount<cIConfig> vars(cConfig::Create());
        vars->SetUint32(cAssetKey::FromText("viewerid"), viewer);
        cZKString out;
        mScript->Expand(out, cZKString(text.c_str()), withVars ? vars.Get() : nullptr);
        return out.GetString();
    }
    size_t Subscriptions() {
        size_t n = 0;
        for (uint32 id : kEventIds) n += mHandler->GetHandlerCount(id);
        return n;
    }
    // The routes come in the order of the server's own walk, so sort them before comparing with a
    // fixed list.
    std::vector<std::string> Routes() {
        std::vector<std::string> routes;
        mHttpd->ForEachUrl([&](const cZKString& r) { routes.emplace_back(r.GetString()); });
        return routes;
    }
    // Tells the plugin that a dashboard client came (state 0) or went (3).
    void Client(int32 state, const char* protocol = "ChirpadooWS") {
        // The event does not carry the protocol as text: mRetryCount holds the hash of its name.
        // The event goes to the callbacks registered for all protocols, so the plugin has to
        // compare the hash itself to leave other protocols out.
        cZKString name(protocol);
        for (auto& [p, callback] : mWs->mProtocols) {
            cZKEvent_OnConnection e;
            e.mResult = state;
            e.mRetryCount = static_cast<int32>(name.GetHash());
            callback->Invoke(static_cast<cIZKEvent*>(&e));
        }
    }
    // The messages sent since the last call, parsed (protocol checked).
    std::vector<Json::Value> Sent() {
        // A message that does not parse is still appended, as a null value, because the
        // expectations here do not end the helper. The size of the result therefore equals the
        // number of messages sent, whatever they hold.
        std::vector<Json::Value> out;
        for (const std::string& s : mWs->mSent) {
            EXPECT_EQ(s.rfind("ChirpadooWS ", 0), 0u) << s;
            Json::Value v;
            Json::CharReaderBuilder b;
            std::string errors;
            // The JSON begins after the first space: in "ChirpadooWS {...}" the space is at index
            // 11 and parsing starts at 12.
            std::istringstream in(s.substr(s.find(' ') + 1));
            EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors));
            out.push_back(v);
        }
        // Emptying the list is what lets a test check that a later step sent nothing. A test that
        // skips a call to Sent() finds the older messages in its next one.
        mWs->mSent.clear();
        return out;
    }
    // Holds for the first-start settings, status widget on and viewers widget off, so call it
    // before a test changes them. The plot entry follows the viewers setting. The third entry
    // belongs to another plugin and must come back without an "enabled" member.
    void Widgets() {
        Json::Value widgets(Json::arrayValue);
        Json::Value status(Json::objectValue), plot(Json::objectValue), other(Json::objectValue);
        status["name"] = "qxyoutube_status";
        status["src"] = "/plugin/qxyoutube/status.html";
        plot["name"] = "qxyoutube_plot";
        plot["src"] = "/plugin/qxyoutube/plot.html";
        other["name"] = "qxtwitch_status";
        widgets.append(status);
        widgets.append(plot);
        widgets.append(other);
        mPlugin->GetStatusJson(widgets);
        EXPECT_TRUE(widgets[0]["enabled"].asBool());
        EXPECT_FALSE(widgets[1]["enabled"].asBool());
        EXPECT_FALSE(widgets[2].isMember("enabled"));
    }
    // Plays a message from the viewers widget by calling the feed handler directly. at() throws
    // when no such feed is registered, so the plugin must be started first. The assertion on bad
    // JSON ends this helper, not the calling test.
    void Feed(const std::string& json) {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::string errors;
        std::istringstream in(json);
        ASSERT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << json;
        mWs->mFeeds.at("qxyoutube_plot")(v);
    }
};

TEST_F(YoutubePlugin, FirstStartWritesTheSettingsInOrderAndStartsDisabled) {
    Start();
    std::vector<std::string> keys;
    // Collects the keys of the live settings after the start. They are compared as a sorted list,
    // while the order is checked on FirstRunSettings() alone.
    Settings().ForEach(cIConfig::tConstVisitor(
        [&](const cIAssetKey& key, const cConfigData&) { keys.emplace_back(key.GetKeyName()); }));
    const std::vector<std::string> expected = {
        "pluginEnabled", "enableWidget_status", "enableWidget_viewers", "api_url", "channel", "client_id",
        "client_secret", "token", "refresh_token", "title", "quotats", "calendar", "calendarId", "oauth_auth_url",
        "oauth_token_url", "calendar_api_url"};
    std::vector<std::string> order;
    for (const cQXYoutube::cSetting& s : cQXYoutube::FirstRunSettings()) order.emplace_back(s.mKey);
    EXPECT_EQ(order, expected);
    // The store keeps no order: the same keys, and redirect_uri set by every start.
    std::vector<std::string> want = expected;
    want.push_back("redirect_uri");
    std::sort(want.begin(), want.end());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, want);
    tAutoRefCount<cPluginConfig> stored = Stored();
    // The first start stamps "quotats" with the current wall time. The daily budget compares
    // against this value.
    EXPECT_EQ(stored->GetUint64(cAssetKey::FromText("quotats"), 0), mWall);
    EXPECT_TRUE(stored->GetBool(cAssetKey::FromText("enableWidget_status"), false));
    EXPECT_EQ(std::string(stored->GetString(cAssetKey::FromText("api_url")).GetString()),
              "https://www.googleapis.com/youtube/v3");
    EXPECT_EQ(Text("redirect_uri"), "http://localhost:8080/authorize_youtube.html");
    EXPECT_EQ(Select("SELECT count(1) AS v FROM sqlite_master WHERE name='qxyoutube_viewer'"), "1");

    Json::Value stats(Json::objectValue);
    mPlugin->GetStatsJson(stats);
    EXPECT_FALSE(stats["enabled"].asBool());
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateDisabled);
    // The text of the status token is not a direct copy of the state: it says "disabled" until the
    // first tick and "offline" after it, though nothing has switched the plugin on in between.
    EXPECT_EQ(Expand("$(qxyoutube_status)"), "youtube: disabled");
    Tick();  // the common handler sees kMsgEnter
    EXPECT_EQ(Expand("$(qxyoutube_status)"), "youtube: offline");
    // The channel setting is still empty, so the address ends after the slash.
    EXPECT_EQ(Expand("$(qxyoutube_channel)"), "https://www.youtube.com/channel/");
    // Viewer 42 has no row, so the token expands to nothing. The brackets prove that it was
    // replaced and not left in the text.
    EXPECT_EQ(Expand("[$(qxyoutube_followage)]", 42), "[]");
    EXPECT_EQ(mPlugin->GetType(), cZKString("builtin"));
    EXPECT_EQ(mPlugin->GetFlags(), 3u);
}

// The parameter is the id of the service that is left out in that run.
class YoutubeMissingService : public YoutubePlugin, public ::testing::WithParamInterface<uint32> {
protected:
    void SetUp() override {
        // Must be set before the base SetUp() runs, so that the missing id is known while the
        // fixture is being built.
        mMissing = GetParam();
        YoutubePlugin::SetUp();
    }
};

// Init() is called directly because it is expected to fail. A failed Init() must leave no
// subscription, route, socket protocol or script token behind, whichever of the services is
// missing: nobody would take them away again.
TEST_P(YoutubeMissingService, StopsInitWithNothingRegistered) {
    EXPECT_FALSE(mPlugin->Init(1));
    EXPECT_EQ(Subscriptions(), 0u);
    EXPECT_TRUE(Routes().empty());
    EXPECT_TRUE(mWs->mProtocols.empty());
    EXPECT_TRUE(mScript->GetTokens().empty());
}

// Five runs, one for each id.
INSTANTIATE_TEST_SUITE_P(EachService, YoutubeMissingService, ::testing::Values(88u, 409u, 326u, 92u, 387u));

TEST_F(YoutubePlugin, StateMachineTickByTick) {
    // The token decides the path below: with one stored, a live answer leads from Offline to
    // Connect. Without one it leads to OAuth, as the next test shows.
    StartEnabled("AT");
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateOffline);
    mNow = 5000;
    Tick();  // kMsgEnter: the broadcast poll is due at once
    EXPECT_EQ(mPlugin->GetNextBroadcastPoll(), 5000u);
    EXPECT_EQ(mPlugin->GetBroadcastState(), 3);
    Tick();

    // A message posted between ticks is seen on the tick after the next.
    mPlugin->SetMessage(cQXYoutube::kMsgLive);
    // The two-tick delay traced: the first tick after the post leaves the state at Offline, the
    // second acts on kMsgLive and moves to Connect, and the third carries Connect on to Live
    // without a further message.
    Tick();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateOffline);
    Tick();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateConnect);
    Tick();  // connect enters live at once
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateLive);
    // The clock moves before the first tick in Live so that the poll time shows it was set anew:
    // 7000, not the 5000 left from Offline.
    mNow = 7000;
    Tick();
    EXPECT_EQ(mPlugin->GetNextBroadcastPoll(), 7000u);
    // The same message means something else in Live: the state stays and a request for the video
    // details is posted. It is visible through GetMessage() because no tick has picked it up yet,
    // and the next tick does so.
    mPlugin->SetMessage(cQXYoutube::kMsgLive);
    Tick();
    Tick();  // live answer -> kMsgVideoDetail for the next tick
    EXPECT_EQ(mPlugin->GetMessage(), cQXYoutube::kMsgVideoDetail);
    Tick();
    mPlugin->SetMessage(cQXYoutube::kMsgOffline);
    Tick();
    Tick();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateOffline);

    // Switched off and on from the setup page: each takes effect two ticks later.
    ASSERT_EQ(Call(true, "/plugin/qxyoutube/config/plugin", "{\"pluginEnabled\": false}"), 1u);
    Tick();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateOffline);
    Tick();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateDisabled);
    ASSERT_EQ(Call(true, "/plugin/qxyoutube/config/plugin", "{\"pluginEnabled\": true}"), 1u);
    Tick();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateDisabled);
    Tick();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateOffline);
    // The previous state is recorded at the change, so after the switch back on it names Disabled.
    EXPECT_EQ(mPlugin->GetPrevState(), cQXYoutube::kStateDisabled);
}

TEST_F(YoutubePlugin, WithoutTokenALiveAnswerWaitsForTheRefreshsAnswer) {
    StartEnabled("");
    mNow = 10000;
    Tick();
    // Without a refresh token the wait has no end until the plugin is switched off.
    mPlugin->SetMessage(cQXYoutube::kMsgLive);
    // With no token the second tick goes to OAuth instead of Connect. The tick after that is the
    // first one inside OAuth, where the missing refresh token is noticed and logged.
    Tick();
    Tick();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateOAuth);
    Tick();
    EXPECT_TRUE(LogContains("No Refresh Token Found!"));
    EXPECT_FALSE(mPlugin->IsRefreshInFlight());
    EXPECT_STREQ(mPlugin->GetConnectionState().GetString(), "signin");
    EXPECT_STREQ(mPlugin->GetConnectionStatus().GetString(), "Signed out or token refused: sign in again");
    // Nearly 10,000 seconds pass on the plugin's clock. The state must not time out, because
    // without a refresh token there is nothing to retry.
    mNow = 10000000;
    Tick();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateOAuth);
    // The switch has to work from inside the wait too, with the usual two ticks.
    mPlugin->SetMessage(cQXYoutube::kMsgDisable);
    Tick();
    Tick();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateDisabled);
    mPlugin->SetMessage(cQXYoutube::kMsgEnable);
    Tick();
    Tick();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateOffline);

    // With one the refresh starts, and its answer ends the wait: no fixed minute of silence.
    // The token endpoint here refuses connections, so each answer is a failed attempt that is
    // tried again after a growing pause.
    Settings().SetString(cAssetKey::FromText("refresh_token"), "RT");
    mNow = 20000;
    Tick();
    mPlugin->SetMessage(cQXYoutube::kMsgLive);
    Tick();
    Tick();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateOAuth);
    Tick();  // kMsgEnter: the refresh starts
    EXPECT_TRUE(LogContains("cQXYoutube::StateOAuth() - ReAquire Token"));
    EXPECT_TRUE(mPlugin->IsRefreshInFlight());
    // While a refresh is under way no next one is scheduled. A due time left in place could let a
    // tick start a second refresh beside the first.
    EXPECT_EQ(mPlugin->GetTokenRefreshDue(), cQXYoutube::kNever);
    EXPECT_STREQ(mPlugin->GetConnectionState().GetString(), "connecting");
    // Pump() waits for the real network failure while mNow stays at 20000, so the first pause of 5
    // s ends at exactly 25000. The ticks at 24999 and 25000 below test both sides of that limit.
    ASSERT_TRUE(Pump([&] { return !mPlugin->IsRefreshInFlight(); }, 60000));
    EXPECT_STREQ(mPlugin->GetConnectionStatus().GetString(), "Reconnecting (attempt 1, next try in 5 s)");
    mNow = 24999;
    Tick();
    EXPECT_FALSE(mPlugin->IsRefreshInFlight());
    mNow = 25000;
    Tick();
    EXPECT_TRUE(mPlugin->IsRefreshInFlight());
    ASSERT_TRUE(Pump([&] { return !mPlugin->IsRefreshInFlight(); }, 60000));
    // The second failure doubles the pause to 10 s. An endpoint that cannot be reached keeps the
    // plugin in OAuth and reconnecting. It is not reported as a need to sign in again.
    EXPECT_STREQ(mPlugin->GetConnectionStatus().GetString(), "Reconnecting (attempt 2, next try in 10 s)");
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateOAuth);
}

TEST_F(YoutubePlugin, AStoredExpiryRefreshesOnTheFirstOrdinaryTick) {
    Start();
    // The plugin must be switched on in the stored settings, or the second start would end in
    // Disabled and the ticks below would not reach OAuth.
    Settings().SetBool(cAssetKey::FromText("pluginEnabled"), true);
    Settings().SetUint64(cAssetKey::FromText("token_expiryts"), 123);
    static_cast<cPluginConfig*>(mPlugin->GetConfig())->Save();
    mPlugin->Shutdown();
    mPlugin = NewPlugin();
    // Set before Start() because the due time is taken from the clock there: the stored 123
    // becomes 4000, the moment of the start, so the refresh is due at once.
    mNow = 4000;
    Start();
    EXPECT_EQ(mPlugin->GetTokenRefreshDue(), 4000u);
    Tick();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateOffline);
    // The tick before this one was spent on entering Offline. This one finds the refresh due, and
    // the change to OAuth shows one tick later.
    Tick();  // the first kMsgUpdate
    Tick();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateOAuth);
}

TEST_F(YoutubePlugin, DailyBudget) {
    Start();
    // The limit is strict: at exactly the stored time nothing is refilled, and one second later
    // the tick refills. The new reset time counts from that moment, not from the old reset time,
    // so for a start at W it becomes W + 1 + 86400. It is stored as well, so a restart does not
    // hand out a second budget.
    mPlugin->ResetDailyBudget(mWall);  // quotats equal to now: no refill
    EXPECT_EQ(mPlugin->GetBudgetResetTime(), mWall);
    mWall += 1;
    Tick();
    EXPECT_EQ(mPlugin->GetBudgetResetTime(), mWall + 86400);
    EXPECT_EQ(Settings().GetUint64(cAssetKey::FromText("quotats"), 0), mWall + 86400);
    EXPECT_EQ(mPlugin->GetRequestsLeft(), 1000000u);
}

TEST_F(YoutubePlugin, ChannelStatusSetsTheTitle) {
    Start();
    struct cCase {
        uint32 mStatus;
        const char* mValue;
        const char* mTitle;
    } cases[] = {{6, "", ""}, {5, "other", ""}, {6, "New title", "New title"}};
    for (const cCase& c : cases) {
        tAutoRefCount<cChannelStatus> e(new ZK_NEW(kMemEvents, "cChannelStatus") cChannelStatus());
        e->mStatus = c.mStatus;
        e->mValue = c.mValue;
        mHandler->PostEvent(e.Get());
        // PostEvent() queues the event, so the title can be checked once the queue has been worked
        // off.
        Pump([&] { return mHandler->GetQueueLength() == 0; });
        EXPECT_EQ(Text("title"), c.mTitle);
    }
}

TEST_F(YoutubePlugin, NewViewersAreKnownByChannelIdOnly) {
    ASSERT_TRUE(cYoutubeViewer::CreateTable(mC.Get()));
    Start();
    cZKSystemTime day{};
    day.mYear = 2025;
    day.mMonth = 3;
    day.mDay = 4;
    day.mHour = 13;
    // The arguments end up in the columns checked below: the channel id as serviceid, the name as
    // nick, true as isverified 1 and 8 as roles.
    mPlugin->AddViewer(cZKString("UCmod"), cZKString("Moddy"), true, 8, day);
    EXPECT_EQ(Select("SELECT roles||','||isverified AS v FROM qxyoutube_viewer WHERE serviceid='UCmod'"), "8,1");
    // Someone else named like the moderator: a row of its own with its own roles.
    mPlugin->AddViewer(cZKString("UCnew"), cZKString("moddy"), false, 1, day);
    // The names differ in one capital letter. Matching viewers by name would merge the rows and
    // give the newcomer the moderator's roles, so the channel id has to be the key.
    EXPECT_EQ(Select("SELECT serviceid||','||roles||','||nick AS v FROM qxyoutube_viewer ORDER BY viewerid"),
              "UCmod,8,Moddy|UCnew,1,moddy");
    // AddViewer() fills two tables: the application's own viewer row, marked with the service
    // "youtube", and the plugin's row. The join below proves that both pairs are linked by
    // qxviewerid and agree on the channel id.
    EXPECT_EQ(Select("SELECT service||','||serviceid||','||roles||','||nick AS v FROM qxviewer ORDER BY qxviewerid"),
              "youtube,UCmod,8,Moddy|youtube,UCnew,1,moddy");
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxviewer q JOIN qxyoutube_viewer y ON q.qxviewerid=y.qxviewerid "
                     "AND q.serviceid=y.serviceid"),
              "2");
    EXPECT_EQ(Select("SELECT length(token) AS v FROM qxviewer WHERE serviceid='UCnew'"), "8");
    // A known channel is not added again.
    mPlugin->AddViewer(cZKString("UCnew"), cZKString("Renamed"), false, 8, day);
    // The channel id is found, so the new name does not lead to another row.
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxviewer"), "2");
    // A subscriber: the day of the subscription, one follow.
    mPlugin->AddViewer(cZKString("UCsub"), cZKString("Sub"), false, 2, day);
    // Roles 2 marks the subscriber. The time of day is dropped: 13 o'clock on 4 March is stored as
    // 00:00:00.
    EXPECT_EQ(Select("SELECT firstfollowed||','||followcount AS v FROM qxyoutube_viewer WHERE serviceid='UCsub'"),
              "2025-03-04 00:00:00,1");
    // The token looks the viewer up by the application's id, qxviewerid, not by the id of the
    // plugin's own row.
    const std::string qx = Select("SELECT qxviewerid AS v FROM qxyoutube_viewer WHERE serviceid='UCsub'");
    const std::string age = Expand("$(qxyoutube_followage)", static_cast<uint32>(std::stoul(qx)));
    // The age grows with the real date, so a fixed part of the text is checked instead of the
    // number.
    EXPECT_NE(age.find(" days, "), std::string::npos) << age;
    // The same viewer without script variables: the token has no viewer to look up and gives an
    // empty text.
    EXPECT_EQ(Expand("[$(qxyoutube_followage)]", static_cast<uint32>(std::stoul(qx)), false), "[]");
}

TEST_F(YoutubePlugin, RoutesAndShutdown) {
    // Drops the lookups that earlier tests in this process may have left, so the answers below
    // come from the plugin started here.
    qxconnectors::ClearViewerLookups();
    Start();
    // The application's viewer pages learn whether a viewer has a YouTube row.
    cZKSystemTime day{};
    mPlugin->AddViewer(cZKString("UClook"), cZKString("Looked"), false, 1, day);
    const uint32 linked = static_cast<uint32>(
        std::stoul(Select("SELECT qxviewerid AS v FROM qxyoutube_viewer WHERE serviceid='UClook'")));
    // A viewer of the application without a YouTube row. The lookup must tell the two apart and
    // not answer true for any viewer that exists.
    cQXViewer alone;
    alone.mNick.Set("NotOnYoutube");
    ASSERT_TRUE(alone.Save());
    EXPECT_TRUE(qxconnectors::ConnectorHasViewer(cZKString("qxyoutube"), linked));
    EXPECT_FALSE(qxconnectors::ConnectorHasViewer(cZKString("qxyoutube"), alone.GetId()));

    std::vector<std::string> routes = Routes();
    std::sort(routes.begin(), routes.end());
    EXPECT_EQ(routes, (std::vector<std::string>{
                          "/plugin/qxyoutube/auth", "/plugin/qxyoutube/config/auth", "/plugin/qxyoutube/config/plugin",
                          "/plugin/qxyoutube/config/stream", "/plugin/qxyoutube/data/auth",
                          "/plugin/qxyoutube/data/plugin", "/plugin/qxyoutube/data/stream",
                          "/plugin/qxyoutube/token"}));
    EXPECT_EQ(Subscriptions(), 5u);
    EXPECT_EQ(mWs->mProtocols.size(), 1u);
    EXPECT_EQ(mWs->mFeeds.count("qxyoutube_plot"), 1u);
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxyoutube_status")), 1u);

    // The checks below mirror those above: whatever the start registered has to be gone, since a
    // callback left behind would call into a plugin that has stopped.
    EXPECT_TRUE(mPlugin->Shutdown());
    // Tells the fixture that the plugin is already down.
    mStarted = false;
    EXPECT_TRUE(Routes().empty());
    EXPECT_EQ(Subscriptions(), 0u);
    EXPECT_TRUE(mWs->mProtocols.empty());
    EXPECT_TRUE(mWs->mFeeds.empty());
    for (const char* t : {"qxyoutube_channel", "qxyoutube_status", "qxyoutube_followage"})
        EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText(t)), 0u) << t;
    // The same viewer was found before the shutdown, so the answer changes because the lookup was
    // withdrawn.
    EXPECT_FALSE(qxconnectors::ConnectorHasViewer(cZKString("qxyoutube"), linked));
}

TEST_F(YoutubePlugin, DataAndConfigPages) {
    ASSERT_TRUE(cYoutubeViewer::CreateTable(mC.Get()));
    Start();
    ASSERT_EQ(Call(false, "/plugin/qxyoutube/data/plugin"), 1u);
    Json::Value a = BodyJson();
    EXPECT_FALSE(a["pluginEnabled"].asBool());
    EXPECT_TRUE(a["enableWidget_status"].asBool());
    EXPECT_FALSE(a["enableWidget_viewers"].asBool());
    ASSERT_EQ(Call(false, "/plugin/qxyoutube/data/pluginXYZ"), 1u);  // a prefix test

    Settings().SetString(cAssetKey::FromText("client_secret"), "very-secret");
    // The port changes after the start, yet redirect_url below still has 8080: the address was
    // fixed when the plugin started, and the page must show the one the sign-in will send.
    mConfig->SetUint16(kKey_HTTPPort, 9123);
    ASSERT_EQ(Call(false, "/plugin/qxyoutube/data/auth"), 1u);
    a = BodyJson();
    // On the page's own address, whichever the pages were opened at.
    EXPECT_EQ(a["authorize_url"].asString(), "/plugin/qxyoutube/auth");
    // The return address the streamer registers with the Google client, as the sign-in sends it.
    EXPECT_EQ(a["redirect_url"].asString(), "http://localhost:8080/authorize_youtube.html");
    EXPECT_EQ(a["api_url"].asString(), "https://www.googleapis.com/youtube/v3");
    // The secret stays on the server. The page gets an empty field and a flag that one is stored,
    // and an empty field posted back must therefore mean "unchanged".
    EXPECT_EQ(a["client_secret"].asString(), "");
    EXPECT_TRUE(a["client_secret_set"].asBool());
    // This field carries the path of an icon that shows whether a token is stored, not the token.
    // None is stored here.
    EXPECT_EQ(a["access_token"].asString(), "/images/icons/invalid-64.png");
    EXPECT_EQ(Body().find("very-secret"), std::string::npos);

    // The streamer's own YouTube row follows the channel.
    cQXViewer me;
    me.mNick.Set("Streamer");
    ASSERT_TRUE(me.Save());
    cYoutubeViewer mine;
    // The row starts with an old channel id and is tied to the streamer's application viewer, so
    // the change made through the setup page can be followed.
    mine.mServiceId.Set("UCold");
    mine.mNick.Set("Streamer");
    mine.mQXViewerId.Set(me.GetId());
    ASSERT_TRUE(mine.Save());
    // The streamer's viewer id is kept in the application's configuration, not in the plugin's. It
    // is loaded before the change so that saving it keeps the other keys.
    tAutoRefCount<cPluginConfig> app(cPluginConfig::Create());
    app->Load(cAssetKey::FromText("chirpadoo"));
    app->SetUint32(kKey_streamer_viewerid, me.GetId());
    ASSERT_TRUE(app->Save());

    // Config routes: POST only, a JSON object only; an empty secret keeps the stored one.
    EXPECT_EQ(Call(false, "/plugin/qxyoutube/config/auth", "{\"channel\": \"UCnew\"}"), 0u);
    ASSERT_EQ(Call(true, "/plugin/qxyoutube/config/auth", "[1]"), 1u);
    EXPECT_EQ(BodyJson()["result"].asString(), "Failed");
    // A value outside its field's rule: refused, naming the field; nothing stored.
    const std::string channelBefore = Text("channel");
    // A post is checked as a whole before anything is stored: "UCx" would be a fine channel, but
    // the wrong client_id beside it must keep it out. The lengths are one byte over their limits,
    // 1025 for 1024 and 401 for 400. The long title also breaks the limit of 100 characters, and
    // the byte limit is the one reported.
    for (const auto& [route, body, message] :
         {std::tuple<const char*, std::string, const char*>{"/plugin/qxyoutube/config/auth",
                                                            "{\"channel\": \"UCx\", \"client_id\": 5}",
                                                            "client_id must be a text"},
          {"/plugin/qxyoutube/config/auth", "{\"client_secret\": \"" + std::string(1025, 's') + "\"}",
           "client_secret must be at most 1024 bytes long"},
          {"/plugin/qxyoutube/config/stream", "{\"title\": \"" + std::string(401, 't') + "\"}",
           "title must be at most 400 bytes long"},
          {"/plugin/qxyoutube/config/plugin", "{\"pluginEnabled\": \"maybe\"}", "pluginEnabled must be true or false"}}) {
        ASSERT_EQ(Call(true, route, body), 1u) << route;
        EXPECT_EQ(BodyJson()["result"].asString(), "Failed") << route;
        EXPECT_EQ(BodyJson()["message"].asString(), message) << route;
    }
    EXPECT_EQ(Text("client_secret"), "very-secret");
    EXPECT_EQ(Text("channel"), channelBefore);
    ASSERT_EQ(Call(true, "/plugin/qxyoutube/config/auth",
                   "{\"channel\": \"UCnew\", \"client_id\": \"id-1\", \"client_secret\": \"\"}"),
              1u);
    a = BodyJson();
    EXPECT_EQ(a["title"].asString(), "Update Youtube Connection Setup");
    EXPECT_EQ(a["result"].asString(), "Successful");
    EXPECT_EQ(Text("client_secret"), "very-secret");
    EXPECT_EQ(std::string(Stored()->GetString(cAssetKey::FromText("client_id")).GetString()), "id-1");
    // Saving the channel moves the streamer's row from "UCold" to "UCnew" in place, found by its
    // unchanged viewerid.
    EXPECT_EQ(Select("SELECT serviceid AS v FROM qxyoutube_viewer WHERE viewerid=" + std::to_string(mine.GetViewerId())),
              "UCnew");
    EXPECT_EQ(Expand("$(qxyoutube_channel)"), "https://www.youtube.com/channel/UCnew");

    // Stream page: calendars by name, the last match wins; an empty name clears the id.
    Json::Value calendars(Json::arrayValue);
    // Two calendars share the name "Streams", so the stored id shows which one was picked: "s2",
    // the later.
    for (auto [name, id] : {std::pair{"Work", "w1"}, std::pair{"Streams", "s1"}, std::pair{"Streams", "s2"}}) {
        Json::Value c(Json::objectValue);
        c["name"] = name;
        c["id"] = id;
        calendars.append(c);
    }
    calendars.append(Json::Value(7));  // a bad entry is skipped
    // Must come before the post, because the page sends a name and its id is looked up in this
    // list.
    mPlugin->SetCalendars(calendars);
    ASSERT_EQ(Call(true, "/plugin/qxyoutube/config/stream",
                   "{\"enableChatBridge\": true, \"title\": \"T\", \"calendar\": \"Streams\"}"),
              1u);
    EXPECT_EQ(BodyJson()["title"].asString(), "Update Youtube Channel Setup");
    EXPECT_EQ(Text("calendarId"), "s2");
    ASSERT_EQ(Call(false, "/plugin/qxyoutube/data/stream"), 1u);
    a = BodyJson();
    EXPECT_TRUE(a["enableChatBridge"].asBool());
    EXPECT_EQ(a["title"].asString(), "T");
    EXPECT_EQ(a["calendar"].asString(), "Streams");
    ASSERT_EQ(Call(true, "/plugin/qxyoutube/config/stream", "{\"title\": \"T\", \"calendar\": \"\"}"), 1u);
    EXPECT_EQ(Text("calendarId"), "");
    EXPECT_EQ(Call(true, "/plugin/qxyoutube/config/other", "{}"), 0u);
}

// The three setup pages against their routes: each field takes what its page lets through and
// nothing more (the title YouTube's 100 characters, counted as the page counts them), a wrong
// value or a body that is no JSON object changes nothing, and what was taken is stored.
TEST_F(YoutubePlugin, TheSetupRoutesTakeWhatTheirPagesShowAndNothingElse) {
    Start();
    for (const std::string form : {"auth", "stream", "plugin"}) {
        // Reads the form's current values through its data route, so a check can compare what was
        // posted with what the page would show afterwards.
        const auto data = [&] {
            EXPECT_EQ(Call(false, "/plugin/qxyoutube/data/" + form), 1u);
            return BodyJson();
        };
        qxtest::ExpectFormKeepsItsRules("htlocal/plugin/qxyoutube/definition.json", "/plugin/qxyoutube/config/" + form,
                                        [this](cHttpTransaction* t) { return mPlugin->OnHttpPost(t); }, data);
    }
    // The title by the page's count: a character of two or three bytes counts once, one beyond
    // the basic plane twice.
    const auto repeat = [](const std::string& text, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += text;
        return out;
    };
    // All of these stay below the 400-byte limit, so the character count alone decides. The
    // longest is 100 times a three-byte character, 300 bytes. The four-byte character counts as
    // two, so 50 of them make exactly 100 and one more letter makes 101.
    const struct {
        std::string title;
        bool taken;
    } titles[] = {{repeat("\xc3\xa9", 100), true},      {repeat("\xe2\x82\xac", 100), true},
                  {repeat("\xc3\xa9", 101), false},     {repeat("\xf0\x9f\x8e\xb5", 50), true},
                  {repeat("\xf0\x9f\x8e\xb5", 50) + "a", false}, {std::string(101, 't'), false}};
    for (const auto& c : titles) {
        Json::Value body(Json::objectValue);
        body["title"] = c.title;
        ASSERT_EQ(Call(true, "/plugin/qxyoutube/config/stream", qxtest::JsonText(body)), 1u);
        const Json::Value answer = BodyJson();
        EXPECT_EQ(answer["result"].asString(), c.taken ? "Successful" : "Failed") << c.title.size();
        if (c.taken) {
            EXPECT_EQ(Text("title"), c.title);
        } else {
            EXPECT_EQ(answer["message"].asString(), "title must be at most 100 characters long");
            // The title of the last accepted post must survive a refusal.
            EXPECT_NE(Text("title"), c.title);
        }
    }
}

TEST_F(YoutubePlugin, WidgetsFollowClientsAndSettings) {
    Start();
    // Comes first because it expects the settings of the first start, which the next lines change.
    Widgets();
    Settings().SetBool(cAssetKey::FromText("enableWidget_viewers"), true);
    Settings().SetSint32(cAssetKey::FromText("widgetPosX"), 11);
    Settings().SetSint32(cAssetKey::FromText("widgetPosY"), 22);
    Tick();
    EXPECT_TRUE(Sent().empty());  // no client yet
    Client(0, "QXWSOverlay");     // another protocol is not counted
    EXPECT_EQ(mPlugin->GetWidgetClients(), 0);

    // The first dashboard client triggers the messages for both widgets: one add for the status
    // widget, then add, position, size and plot data for the viewers widget. The add has to lead,
    // since the others speak to a widget that must already be on the page.
    Client(0);
    std::vector<Json::Value> sent = Sent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0]["control"].asString(), "add");
    EXPECT_EQ(sent[0]["widget"].asString(), "qxyoutube_status");
    EXPECT_EQ(sent[0]["data"]["src"].asString(), "/plugin/qxyoutube/status.html");
    EXPECT_EQ(sent[0]["feed"].asString(), "dashboard");
    EXPECT_EQ(sent[0]["service"].asString(), "qxyoutube");
    EXPECT_EQ(sent[1]["widget"].asString(), "qxyoutube_plot");
    EXPECT_EQ(sent[2]["control"].asString(), "widgetPosition");
    // The stored widgetPosX is sent as "top" and widgetPosY as "left". The widget's own position
    // message further down is stored the same way round, so both directions have to change
    // together.
    EXPECT_EQ(sent[2]["data"]["top"].asInt(), 11);
    EXPECT_EQ(sent[2]["data"]["left"].asInt(), 22);
    EXPECT_EQ(sent[3]["control"].asString(), "widgetSize");
    EXPECT_EQ(sent[4]["control"].asString(), "plotdata");
    EXPECT_EQ(sent[4]["feed"].asString(), "qxyoutube_plot");
    EXPECT_EQ(sent[4]["items"][0]["x"].asInt(), 0);

    // The status reaches the widget at most every ten seconds.
    mNow = 20000;
    Tick();
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["feed"].asString(), "qxyoutube_status");
    // A status message has no "control" member, which sets it apart from the commands that add,
    // move or remove widgets.
    EXPECT_FALSE(sent[0].isMember("control"));
    EXPECT_EQ(sent[0]["plugin"].asString(), "Disabled");
    EXPECT_EQ(sent[0]["stream"].asString(), "Disabled");
    EXPECT_EQ(sent[0]["connectionState"].asString(), "off");
    EXPECT_EQ(sent[0]["connectionStatus"].asString(), "Off");
    // The last status went out at 20000. At 29999 only 9999 ms have passed and nothing is sent,
    // and at 30001 the next one is due.
    mNow = 29999;
    Tick();
    EXPECT_TRUE(Sent().empty());
    mNow = 30001;
    Tick();
    EXPECT_EQ(Sent().size(), 1u);

    // The widget's own messages: size stored and sent back; malformed ones are log lines.
    Feed("{\"control\": \"widgetSize\", \"message\": {\"width\": 320, \"height\": 240}}");
    // Read back from the store and not from the live settings: the size has to outlast a restart.
    EXPECT_EQ(Stored()->GetSint32(cAssetKey::FromText("widgetW"), 0), 320);
    EXPECT_EQ(Stored()->GetSint32(cAssetKey::FromText("widgetH"), 0), 240);
    Feed("{\"control\": \"widgetPosition\", \"message\": {\"top\": 5, \"left\": 6}}");
    EXPECT_EQ(Settings().GetSint32(cAssetKey::FromText("widgetPosX"), 0), 5);
    EXPECT_EQ(Settings().GetSint32(cAssetKey::FromText("widgetPosY"), 0), 6);
    ClearLines();
    // Four ways to be malformed: a control that is no text, a message that is no object, a
    // geometry without an object inside, and an unknown control. Each has to end in a log line and
    // not in an exception from the JSON access.
    for (const char* bad : {"{\"control\": 7}", "[1,2]", "{\"control\": \"widgetSize\", \"message\": \"x\"}",
                            "{\"control\": \"spin\"}"}) {
        Feed(bad);
        EXPECT_FALSE(Lines().empty()) << bad;
        ClearLines();
    }
    // A geometry without numbers is a line at most once a minute: a client may send many.
    Feed("{\"control\": \"widgetSize\", \"message\": {\"width\": \"wide\", \"height\": 1}}");
    EXPECT_TRUE(Lines().empty()) << "a second line within the minute";
    EXPECT_EQ(Settings().GetSint32(cAssetKey::FromText("widgetW"), 0), 320);

    // A second client: the add sequences again; the viewers widget brings its stored size.
    Client(0);
    sent = Sent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[3]["data"]["width"].asInt(), 320);
    EXPECT_EQ(sent[3]["data"]["height"].asInt(), 240);
    // Setup page: a post naming only the plugin's switch leaves the widgets as they are.
    ASSERT_EQ(Call(true, "/plugin/qxyoutube/config/plugin", "{\"pluginEnabled\": true}"), 1u);
    EXPECT_EQ(BodyJson()["title"].asString(), "Update Youtube Plugin Setup");
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Settings().GetBool(cAssetKey::FromText("enableWidget_status"), false));
    EXPECT_TRUE(Settings().GetBool(cAssetKey::FromText("enableWidget_viewers"), false));
    // The status widget off, the viewers widget off -> two removes.
    ASSERT_EQ(Call(true, "/plugin/qxyoutube/config/plugin",
                   "{\"pluginEnabled\": true, \"enableWidget_status\": false, \"enableWidget_viewers\": false}"),
              1u);
    sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["control"].asString(), "remove");
    EXPECT_EQ(sent[0]["widget"].asString(), "qxyoutube_status");
    EXPECT_EQ(sent[1]["widget"].asString(), "qxyoutube_plot");
    // The same page again changes nothing and sends nothing.
    ASSERT_EQ(Call(true, "/plugin/qxyoutube/config/plugin", "{\"pluginEnabled\": true}"), 1u);
    EXPECT_TRUE(Sent().empty());

    // Both clients leave, which brings the count from 2 back to 0.
    Client(3);
    Client(3);
    EXPECT_EQ(mPlugin->GetWidgetClients(), 0);
    // The status widget is switched on again and the ten seconds are long over, so the missing
    // client is the one reason left for the silence.
    Settings().SetBool(cAssetKey::FromText("enableWidget_status"), true);
    mNow = 90000;
    Tick();
    EXPECT_TRUE(Sent().empty());
}

}  // namespace
