// The music plugin and its player page: the widget offered to the dashboards and its geometry,
// the page's reports and the controls the plugin answers with, the play state they drive.
#include "music_test_support.h"
#include "zknetevents.h"

namespace {

class MusicPlayer : public musictest::MusicTest {
protected:
    void SetUp() override {
        MusicTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(StartPlugin());
    }
    void Connection(bool arrive) {
        tAutoRefCount<cZKEvent_OnConnection> event(new ZK_NEW(kMemEvents, "cZKEvent_OnConnection")
                                                       cZKEvent_OnConnection());
        event->mResult = arrive ? cZKEvent_OnConnection::kSuccess : cZKEvent_OnConnection::kDisconnect;
        event->mRetryCount = static_cast<int32>(cZKString("ChirpadooWS").GetHash());
        mWs->mClients += arrive ? 1 : -1;
        mWs->mProtocols[0].second->Invoke(static_cast<cIZKEvent*>(event.Get()));
    }
    // The dashboard messages sent, as "control <data>".
    std::vector<std::string> Dashboard() {
        std::vector<std::string> out;
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        for (const Json::Value& m : Sent())
            if (m["feed"].asString() == "dashboard") {
                EXPECT_EQ(m["service"].asString(), "qxmusic");
                EXPECT_EQ(m["widget"].asString(), "qxmusic_player");
                out.push_back(m["control"].asString() + (m.isMember("data") ? " " + Json::writeString(b, m["data"]) : ""));
            }
        return out;
    }
    uint32 Stored(const char* key) { return MusicTest::Stored()->GetUint32(cAssetKey::FromText(key), 0); }
};

TEST_F(MusicPlayer, TheWidgetIsOfferedPlacedAndTakenAway) {
    Json::Value widgets = Parse(R"([{"name":"qxmusic_player","src":"/plugin/qxmusic/player.html"}])");
    mPlugin->GetWidgetStatus(widgets);
    // Switched off, the jukebox shows no player.
    Connection(true);
    EXPECT_TRUE(mWs->mSent.empty());
    Settings().SetBool(cAssetKey::FromText("pluginEnabled"), true);
    Connection(true);
    EXPECT_EQ(Dashboard(), (std::vector<std::string>{
                               R"(add {"settings":{"height":200,"width":320},"src":"/plugin/qxmusic/player.html"})",
                               R"(widgetPosition {"left":0,"top":0})", R"(widgetSize {"height":200,"width":320})"}));
    EXPECT_TRUE(Controls().empty()) << "the volume waits for a ready page";
    // Moves and resizes are stored (within bounds) and offered next time; "top" is widgetPosX.
    Page(R"({"feed":"qxmusic_player","control":"widgetSize","message":{"width":400,"height":225}})");
    EXPECT_EQ(Stored("widgetW"), 400u);
    EXPECT_EQ(Stored("widgetH"), 225u);
    mNowMs += 1000;
    Page(R"({"feed":"qxmusic_player","control":"widgetPosition","message":{"top":10,"left":20}})");
    EXPECT_EQ(Stored("widgetPosX"), 10u);
    EXPECT_EQ(Stored("widgetPosY"), 20u);
    // A drag reports many places: within the second only the tick saves the last one.
    Page(R"({"feed":"qxmusic_player","control":"widgetPosition","message":{"top":30,"left":1e9}})");
    Page(R"({"feed":"qxmusic_player","control":"widgetPosition","message":{"top":"x","left":5}})");
    EXPECT_EQ(Stored("widgetPosX"), 10u);
    mPlugin->Update(1, 0.0f);
    EXPECT_EQ(Stored("widgetPosX"), 10u);
    mNowMs += 1000;
    mPlugin->Update(2, 0.0f);
    EXPECT_EQ(Stored("widgetPosX"), 30u);
    EXPECT_EQ(Stored("widgetPosY"), 100000u);
    mWs->mSent.clear();
    Connection(true);
    EXPECT_EQ(Dashboard(), (std::vector<std::string>{
                               R"(add {"settings":{"height":225,"width":400},"src":"/plugin/qxmusic/player.html"})",
                               R"(widgetPosition {"left":100000,"top":30})",
                               R"(widgetSize {"height":225,"width":400})"}));
    // Switched off in the setup: "remove"; the switch is read at every offer.
    mWs->mSent.clear();
    cHttpTransaction t;
    t.mRequest.mMethod = cZKHttpRequest::kMethodPost;
    t.mRequest.mUrl = "/plugin/qxmusic/set/config";
    const std::string body = R"({"field":"enableWidget_player","value":"false"})";
    t.mRequest.mBody.Assign(body.data(), body.size());
    EXPECT_EQ(mPlugin->OnHttpGetPlugin(&t), 1u);
    EXPECT_EQ(Dashboard(), (std::vector<std::string>{"remove"}));
    mWs->mSent.clear();
    Connection(true);
    EXPECT_TRUE(mWs->mSent.empty());
}

TEST_F(MusicPlayer, ControlNamesIgnoreCaseAndAClosingClientUnreadiesThePage) {
    Json::Value widgets = Parse(R"([{"name":"qxmusic_player","src":"/plugin/qxmusic/player.html"}])");
    mPlugin->GetWidgetStatus(widgets);
    Connection(true);
    Connection(true);
    // "Status" reaches status; "stat", "buffering" and "paused" reach nothing.
    for (const char* control : {"stat", "buffering", "paused", "statuses"})
        Page(std::string(R"({"feed":"qxmusic_player","control":")") + control + R"(","value":{"ytready":true}})");
    EXPECT_FALSE(mPlugin->mPlayerReady);
    Page(R"({"feed":"qxmusic_player","control":"Status","value":{"ytready":true,"offset":7}})");
    EXPECT_TRUE(mPlugin->mPlayerReady);
    Connection(false);
    EXPECT_FALSE(mPlugin->mPlayerReady);
    mWs->mSent.clear();
    EXPECT_FALSE(mPlugin->SendPlayerControl(cZKString("play"), 0, cZKString("")));
    Page(R"({"feed":"qxmusic_player","control":"status","value":{"locready":true}})");
    EXPECT_TRUE(mPlugin->mPlayerReady);
    // Reports of the wrong shape are dropped whole.
    for (const char* text : {R"({"control":"status","value":5})", R"({"control":"error","msg":{"a":1}})",
                             R"({"control":"volume","message":[1]})", R"({"control":"playing","value":"x"})",
                             R"({"control":7})", R"("text")"})
        Page(text);
    EXPECT_TRUE(mPlugin->mPlayerReady);
}

TEST_F(MusicPlayer, TheReportsDriveThePlayState) {
    const uint32 a = AddSong("A", "aaaaaaaaaaa"), b = AddSong("B", "bbbbbbbbbbb");
    mPlugin->mRecordSteps = false;
    ReadyPlayer();
    // A second status while ready only takes the offset; both flags off unready the page.
    Page(R"({"control":"status","value":{"ytready":true,"offset":42,"isplaying":true}})");
    EXPECT_TRUE(Controls().empty());
    EXPECT_EQ(mPlugin->mPlayerOffset, 42u);
    Page(R"({"control":"status","value":{"ytready":false,"locready":false,"offset":43}})");
    EXPECT_FALSE(mPlugin->mPlayerReady);
    // Ready again while idle and not playing: "paused"; while playing: the song again at the offset.
    Page(R"({"control":"status","value":{"ytready":true,"offset":0,"isplaying":false}})");
    EXPECT_EQ(Controls(), (std::vector<std::string>{"paused 0 "}));
    mWs->mSent.clear();
    mPlugin->mCurrentSong = a;
    mPlugin->mPlayerPlaying = true;
    mPlugin->mPlayerReady = false;
    Page(R"({"control":"status","value":{"ytready":true,"offset":12}})");
    EXPECT_EQ(Controls(), (std::vector<std::string>{R"(load 1 {"offset":0,"videoid":"aaaaaaaaaaa"})"}));
    EXPECT_EQ(mPlugin->mPlayerOffset, 12u);
    mWs->mSent.clear();
    mPlugin->mPlayerPlaying = false;
    mPlugin->mPlayerReady = false;
    Page(R"({"control":"status","value":{"ytready":true,"offset":5,"isplaying":true}})");
    EXPECT_EQ(Controls(), (std::vector<std::string>{"play 12 "}));
    EXPECT_TRUE(mPlugin->mPlayerPlaying);

    // Play and pause toggle; "next" twice before the page answers ends one song, sends one "next".
    mWs->mSent.clear();
    Page(R"({"control":"playpause"})");
    Page(R"({"control":"playpause"})");
    EXPECT_EQ(Controls(), (std::vector<std::string>{"paused 0 ", "play 0 "}));
    mWs->mSent.clear();
    Page(R"({"control":"next"})");
    Page(R"({"control":"next"})");
    EXPECT_EQ(Controls(), (std::vector<std::string>{"next 0 "}));
    EXPECT_EQ(mPlugin->mPreviousSong, a);
    EXPECT_EQ(mPlugin->mCurrentSong, 0u);

    // "stopped": the current video ends the song, another (late) one leaves it; a missing id ends it.
    const struct {
        uint32 mCurrent;
        const char* mReport;
        uint32 mAfter;
    } kStops[] = {
        {b, R"({"control":"stopped","value":1,"message":{"videoid":"bbbbbbbbbbb"}})", 0},
        {b, R"({"control":"stopped","value":1,"message":{"videoid":"aaaaaaaaaaa"}})", b},
        {b, R"({"control":"stopped","value":1})", 0},
        {b, R"({"control":"stopped","value":0})", b},
        {b, R"({"control":"stopped","value":1,"message":{"videoid":5}})", b},
    };
    for (const auto& s : kStops) {
        mPlugin->mCurrentSong = s.mCurrent;
        mPlugin->mPlayerPlaying = true;
        mPlugin->mSkipPending = true;
        Page(s.mReport);
        EXPECT_EQ(mPlugin->mCurrentSong, s.mAfter) << s.mReport;
    }
    // A song played twice in a row ends each time.
    mPlugin->mPreviousSong = b;
    mPlugin->mCurrentSong = b;
    Page(R"({"control":"stopped","value":1,"message":{"videoid":"bbbbbbbbbbb"}})");
    EXPECT_EQ(mPlugin->mCurrentSong, 0u);

    // Durations: minutes and seconds under an hour, hours after.
    mPlugin->mCurrentSong = a;
    const struct {
        const char* mReport;
        const char* mStored;
    } kDurations[] = {
        {R"({"control":"playing","value":1,"message":{"duration":125}})", "02:05"},
        {R"({"control":"playing","value":1,"message":{"duration":3725}})", "1:02:05"},
        {R"({"control":"playing","value":0,"message":{"duration":9}})", "1:02:05"},
        {R"({"control":"playing","value":1})", "1:02:05"},
    };
    for (const auto& d : kDurations) {
        Page(d.mReport);
        EXPECT_EQ(Select("SELECT duration AS v FROM qxmusic_song WHERE id=" + std::to_string(a)), d.mStored)
            << d.mReport;
    }
    EXPECT_EQ(cQXMusic::FormatDuration(0), "00:00");
    EXPECT_EQ(cQXMusic::FormatDuration(359999), "99:59:59");
}

TEST_F(MusicPlayer, PrevStepsBackOrCuesThePreviousPlaylist) {
    const uint32 s1 = AddSong("1", "11111111111"), s2 = AddSong("2", "22222222222"), s3 = AddSong("3", "33333333333");
    const uint32 first = AddPlaylist("first", true, {s1, s2, s3});
    const uint32 second = AddPlaylist("second", true, {s3, s2});
    mPlugin->mRecordSteps = false;
    ReadyPlayer();
    const struct {
        uint32 mPosition;
        bool mLooping;
        uint32 mPlaylistAfter, mPositionAfter;
    } kCases[] = {
        {3, false, first, 1},
        {2, false, first, 0},
        {1, true, first, 2},
        {1, false, second, 1},
        {0, false, second, 1},
    };
    for (const auto& c : kCases) {
        mPlugin->mCurrentPlaylist = first;
        mPlugin->mCueList = {s1, s2, s3};
        mPlugin->mCuePosition = c.mPosition;
        mPlugin->mSkipPending = false;
        Settings().SetBool(cAssetKey::FromText("enableLooping"), c.mLooping);
        mPlugin->mLastCuedPlaylist = first;
        // "second" played after "first", both long ago; the sample list never.
        ASSERT_TRUE(mDb->SimpleQuery(cZKString("UPDATE qxmusic_playlist SET lastplayedts=CASE name WHEN 'first' THEN "
                                               "'2020-01-01 00:00:00' WHEN 'second' THEN '2021-01-01 00:00:00' END"),
                                     true, nullptr));
        mWs->mSent.clear();
        Page(R"({"control":"prev"})");
        EXPECT_EQ(Controls(), (std::vector<std::string>{"prev 0 "}));
        EXPECT_EQ(mPlugin->mCurrentPlaylist, c.mPlaylistAfter) << c.mPosition << c.mLooping;
        EXPECT_EQ(mPlugin->mCuePosition, c.mPositionAfter) << c.mPosition << c.mLooping;
    }
}

TEST_F(MusicPlayer, VolumeLikesAndHates) {
    ReadyPlayer();
    mAudio->mCalls.clear();
    const struct {
        int mStart;
        const char* mReport;
        uint32 mStored;
        bool mSaved;
    } kVolumes[] = {
        {10, R"({"control":"volume","message":"change","value":-30})", 0, true},
        {90, R"({"control":"volume","message":"change","value":30})", 100, true},
        {50, R"({"control":"volume","message":"set","value":150})", 100, true},
        {50, R"({"control":"volume","message":"set","value":100000})", 100, true},
        {50, R"({"control":"volume","message":"set","value":40})", 40, true},
        {50, R"({"control":"volume","message":"Set","value":40})", 50, false},
        {50, R"({"control":"volume","message":"change","value":9223372036854775807})", 100, true},
        {50, R"({"control":"volume","message":"change","value":-9223372036854775808})", 0, true},
        {50, R"({"control":"volume","message":"change","value":1e300})", 100, true},
        {50, R"({"control":"volume","message":"set","value":-3})", 0, true},
    };
    for (const auto& v : kVolumes) {
        Settings().SetUint32(cAssetKey::FromText("volume"), v.mStart);
        mWs->mSent.clear();
        mAudio->mCalls.clear();
        Page(v.mReport);
        EXPECT_EQ(Settings().GetUint32(cAssetKey::FromText("volume"), 0), v.mStored) << v.mReport;
        if (v.mSaved) {
            EXPECT_EQ(Stored("volume"), v.mStored) << v.mReport;
        }
        EXPECT_EQ(mAudio->mCalls, (std::vector<std::string>{"volume 1 " + std::to_string(v.mStored)})) << v.mReport;
        EXPECT_EQ(Controls(), (std::vector<std::string>{"volume " + std::to_string(v.mStored) + " set"}));
    }
    // A volume message without a number is dropped: the stored volume, the device and the page stay.
    for (const char* report :
         {R"({"control":"volume","message":"set"})", R"({"control":"volume","message":"set","value":null})",
          R"({"control":"volume","message":"change"})", R"({"control":"volume","message":"change","value":"5"})",
          R"({"control":"volume","message":"set","value":true})"}) {
        Settings().SetUint32(cAssetKey::FromText("volume"), 50);
        mWs->mSent.clear();
        mAudio->mCalls.clear();
        Page(report);
        EXPECT_EQ(Settings().GetUint32(cAssetKey::FromText("volume"), 0), 50u) << report;
        EXPECT_TRUE(mAudio->mCalls.empty()) << report;
        EXPECT_TRUE(Controls().empty()) << report;
    }
    // Like: once per song, into "liked" (made disabled when missing); nothing without a song.
    const uint32 song = AddSong("S", "sssssssssss");
    EXPECT_FALSE(mPlugin->OnPlayerLike(Json::Value()));
    mPlugin->mCurrentSong = song;
    EXPECT_TRUE(mPlugin->OnPlayerLike(Json::Value()));
    EXPECT_FALSE(mPlugin->OnPlayerLike(Json::Value()));
    EXPECT_TRUE(mPlugin->OnPlayerHate(Json::Value()));
    EXPECT_EQ(mPlugin->mCurrentSong, song) << "a hated song keeps playing";
    EXPECT_EQ(Select("SELECT group_concat(x) AS v FROM (SELECT p.name||p.isenabled||':'||e.songid AS x FROM "
                     "qxmusic_playlist p JOIN qxmusic_playlistsong e ON e.playlistid=p.id WHERE p.name IN "
                     "('liked','hated') ORDER BY p.name DESC)"),
              "liked0:" + std::to_string(song) + ",hated0:" + std::to_string(song));
    Settings().SetBool(cAssetKey::FromText("enableHateList"), false);
    mPlugin->mCurrentSong = AddSong("T", "ttttttttttt");
    EXPECT_FALSE(mPlugin->OnPlayerHate(Json::Value()));
}

}  // namespace
