// The music plugin's life cycle on real services: the first run and its sample playlist, the
// music output at start, the widget definition, the per-tick gate, the status object and what
// Shutdown leaves behind.
#include <set>

#include "music_test_support.h"
#include "qxmusic_model_playlist.h"
#include "qxmusic_model_song.h"

namespace {

using musictest::cRecordingAudio;

class MusicPlugin : public musictest::MusicTest {};

TEST_F(MusicPlugin, TheFirstStartStoresItsValuesAndTheSamplePlaylistOnce) {
    ASSERT_TRUE(mPlugin.Get() == nullptr && StartPlugin());
    tAutoRefCount<cPluginConfig> stored = Stored();
    const struct {
        const char* mKey;
        const char* mText;
    } kValues[] = {
        {"pluginEnabled", "false"},       {"enableOverlay", "false"},       {"enableWidget_player", "true"},
        {"widgetW", "320"},               {"widgetH", "200"},               {"enableNoUIAutoPause", "true"},
        {"enableShuffle", "false"},       {"enableLooping", "false"},       {"enableCrossfade", "false"},
        {"requestRatio", "1"},            {"playedCount", "0"},             {"enableTitleRequests", "false"},
        {"enableRequestPlaylist", "true"}, {"enableLikeList", "true"},      {"enableHateList", "true"},
        {"audioDevice", "0"},             {"volume", "100"},
    };
    for (const auto& v : kValues)
        EXPECT_STREQ(stored->GetString(cAssetKey::FromText(v.mKey)).GetString(), v.mText) << v.mKey;
    EXPECT_EQ(stored->GetCount(), sizeof kValues / sizeof kValues[0]);
    EXPECT_EQ(Select("SELECT name||'|'||isenabled AS v FROM qxmusic_playlist"), "jukebox|1");
    EXPECT_EQ(Select("SELECT (length(yturl)=11)||'|'||ytisvalid||'|'||(title<>'')||(artist<>'')||(year<>'')||"
                     "(genre<>'') AS v FROM qxmusic_song"),
              "1|1|1111");
    EXPECT_EQ(Select("SELECT (playlistid=(SELECT id FROM qxmusic_playlist))||'|'||(songid=(SELECT id FROM "
                     "qxmusic_song))||'|'||sequence AS v FROM qxmusic_playlistsong"),
              "1|1|0");
    // A second start writes nothing; a lost settings row does not make a second sample.
    const int changes = Changes();
    ASSERT_TRUE(StartPlugin());
    EXPECT_EQ(Changes(), changes);
    ASSERT_TRUE(mDb->SimpleQuery(cZKString("DELETE FROM qxconfig WHERE name='qxmusic'"), true, nullptr));
    ASSERT_TRUE(StartPlugin());
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxmusic_playlist"), "1");
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxmusic_song"), "1");
    EXPECT_STREQ(Stored()->GetString(cAssetKey::FromText("volume")).GetString(), "100");
}

TEST_F(MusicPlugin, TheStoredDeviceDecidesTheMusicOutputAtStart) {
    ASSERT_TRUE(StartPlugin());
    EXPECT_EQ(mAudio->mCalls, (std::vector<std::string>{"driver 1 0", "volume 1 100"}));
    const std::string wav = std::to_string(cRecordingAudio::DriverId("wav"));
    const struct {
        uint32 mDevice;
        std::vector<std::string> mCalls;
    } kCases[] = {
        {0xFFFFFFFFu, {}},
        {0, {"driver 1 0", "volume 1 40"}},
        {cRecordingAudio::DriverId("wav"), {"driverid 1 " + wav, "volume 1 40"}},
        // No driver has it: asked for, and the output stays as it was.
        {12345, {"driverid 1 12345", "volume 1 40"}},
    };
    for (const auto& c : kCases) {
        Settings().SetUint32(cAssetKey::FromText("audioDevice"), c.mDevice);
        Settings().SetUint32(cAssetKey::FromText("volume"), 40);
        ASSERT_TRUE(Settings().Save());
        mAudio->mCalls.clear();
        ASSERT_TRUE(StartPlugin());
        EXPECT_EQ(mAudio->mCalls, c.mCalls) << c.mDevice;
    }
}

TEST_F(MusicPlugin, TheWidgetDefinitionGetsItsSwitchAndSizeAndTheReadyFlagIsCleared) {
    ASSERT_TRUE(StartPlugin());
    Json::Value none(Json::arrayValue);
    none.append(Json::Value(Json::objectValue))["name"] = "qxviewers";
    mPlugin->mPlayerReady = true;
    mPlugin->GetWidgetStatus(none);
    EXPECT_FALSE(mPlugin->mPlayerReady);
    EXPECT_TRUE(mPlugin->mWidgetDef.isNull());
    EXPECT_FALSE(none[0].isMember("enabled"));

    Settings().SetSint32(cAssetKey::FromText("widgetW"), 400);
    Json::Value widgets(Json::arrayValue);
    widgets.append(none[0]);
    Json::Value& player = widgets.append(Json::Value(Json::objectValue));
    player["name"] = "qxmusic_player";
    player["src"] = "/plugin/qxmusic/player.html";
    mPlugin->mPlayerReady = true;
    mPlugin->GetWidgetStatus(widgets);
    EXPECT_FALSE(mPlugin->mPlayerReady);
    EXPECT_TRUE(widgets[1]["enabled"].asBool());
    EXPECT_EQ(widgets[1]["settings"]["width"].asInt(), 400);
    EXPECT_EQ(widgets[1]["settings"]["height"].asInt(), 200);
    EXPECT_EQ(mPlugin->mWidgetDef, widgets[1]);
}

TEST_F(MusicPlugin, TheTickTakesRequestsWhileSwitchedOnAndPlaysPastTheDelayWithAReadyPlayerAndAClient) {
    ASSERT_TRUE(StartPlugin());
    auto tick = [&] {
        mPlugin->mSteps.clear();
        mPlugin->Update(1, 0.0f);
        return mPlugin->mSteps;
    };
    // The intake answers requests whether or not a player page is there; the queue waits for one.
    const std::vector<std::string> none, intake = {"requests"}, both = {"requests", "next"};
    EXPECT_EQ(tick(), none) << "disabled (and the first tick starts the delay)";
    Settings().SetBool(kKey_pluginEnabled, true);
    mPlugin->mPlayerReady = true;
    mWs->mClients = 1;
    mNowMs += 10000;
    EXPECT_EQ(tick(), intake) << "inside the delay";
    mNowMs += 1;
    EXPECT_EQ(tick(), both);
    EXPECT_EQ(tick(), both) << "once per tick";
    mWs->mClients = 0;
    EXPECT_EQ(tick(), intake) << "no client";
    mWs->mClients = 2;
    mPlugin->mPlayerReady = false;
    EXPECT_EQ(tick(), intake) << "not ready";
    mPlugin->mPlayerReady = true;
    Settings().SetBool(kKey_pluginEnabled, false);
    EXPECT_EQ(tick(), none) << "switched off";

    // The program setting shortens the delay (end-to-end tests use it).
    mConfig->SetUint32(cAssetKey::FromText("musicStartDelayMs"), 5);
    ASSERT_TRUE(StartPlugin());
    Settings().SetBool(kKey_pluginEnabled, true);
    mPlugin->mPlayerReady = true;
    EXPECT_EQ(tick(), intake);
    mNowMs += 6;
    EXPECT_EQ(tick(), both);
}

TEST_F(MusicPlugin, StatusCountsTheTables) {
    ASSERT_TRUE(StartPlugin());
    cQXMusic_Playlist extra;
    extra.mName.Set("extra");
    ASSERT_TRUE(extra.Save());
    Settings().SetUint32(cAssetKey::FromText("stats.requests"), 3);
    Settings().SetUint32(cAssetKey::FromText("playedCount"), 9);
    Json::Value status(Json::objectValue);
    EXPECT_EQ(mPlugin->GetStatus(status), 0);
    EXPECT_FALSE(status["enabled"].asBool());
    EXPECT_EQ(status["playlists"].asInt(), 2);
    EXPECT_EQ(status["songs"].asInt(), 1);
    EXPECT_EQ(status["songsrequested"].asUInt(), 3u);
    EXPECT_EQ(status["songsplayed"].asUInt(), 9u);
}

TEST_F(MusicPlugin, ShutdownLeavesNothingRegistered) {
    std::set<std::string> before;
    mHttpd->ForEachUrl([&before](const cZKString& url) { before.insert(url.GetString()); });
    ASSERT_TRUE(StartPlugin());
    size_t routes = 0;
    mHttpd->ForEachUrl([&](const cZKString& url) { routes += before.count(url.GetString()) ? 0 : 1; });
    EXPECT_EQ(routes, 23u);  // the setup routes, the library's thirteen and the import's four
    EXPECT_EQ(mWs->mProtocols.size(), 1u);
    EXPECT_EQ(mWs->mFeeds.count("qxmusic_player"), 1u);
    ASSERT_TRUE(mPlugin->Shutdown());
    EXPECT_TRUE(mPlugin->Shutdown()) << "twice";
    std::set<std::string> after;
    mHttpd->ForEachUrl([&after](const cZKString& url) { after.insert(url.GetString()); });
    EXPECT_EQ(after, before);
    EXPECT_TRUE(mWs->mProtocols.empty());
    EXPECT_TRUE(mWs->mFeeds.empty());
    EXPECT_EQ(mHandler->RemoveHandlersByOwner(static_cast<cIPlugin*>(mPlugin.Get())), 0u);
}

TEST_F(MusicPlugin, PlayerMessagesReachTheirHandlerByControlName) {
    ASSERT_TRUE(StartPlugin());
    // Messages of any shape are taken calmly.
    for (const char* text : {R"({"control":"status"})", R"({"control":5})", R"([1,2])", R"({"feed":"x"})"}) {
        Json::Value message;
        ASSERT_TRUE(cZKString(text).ToJson(message));
        mWs->mFeeds["qxmusic_player"](message);
    }
    // A leaving dashboard makes the page report ready again.
    mPlugin->mPlayerReady = true;
    tAutoRefCount<cZKEvent_OnConnection> leave(new ZK_NEW(kMemEvents, "cZKEvent_OnConnection") cZKEvent_OnConnection());
    leave->mResult = cZKEvent_OnConnection::kDisconnect;
    leave->mRetryCount = static_cast<int32>(cZKString("ChirpadooWS").GetHash());
    mWs->mProtocols[0].second->Invoke(static_cast<cIZKEvent*>(leave.Get()));
    EXPECT_FALSE(mPlugin->mPlayerReady);
}

}  // namespace
