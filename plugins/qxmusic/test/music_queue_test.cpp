// The music plugin's playback queue on the plugin's ticks: cueing and rotating the playlists,
// requests cutting in, looping, a restart, local files through the audio service (a recording
// one) and the now-playing alert.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "music_test_support.h"
#include "vqscript.h"

namespace {

class MusicQueue : public musictest::MusicTest {
protected:
    void SetUp() override {
        MusicTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(StartPlugin());
        Activate();
    }
    // Ticks until a song is current (at most `ticks`) and ends it as the page would; its title.
    std::string PlayOne(int ticks = 5) {
        for (int i = 0; i < ticks && mPlugin->mCurrentSong == 0; ++i) Tick();
        const std::string title = Current();
        if (mPlugin->mCurrentSong != 0) Page(R"({"control":"stopped","value":1})");
        return title;
    }
    std::string Titles(int songs) {
        std::string out;
        for (int i = 0; i < songs; ++i) out += (i ? "," : "") + PlayOne();
        return out;
    }
    // Moves every cue time back, as if that many seconds went by.
    void Age(int seconds) {
        ASSERT_TRUE(Exec("UPDATE qxmusic_playlist SET lastplayedts=DATETIME(lastplayedts,'-" + std::to_string(seconds) +
                         " seconds') WHERE lastplayedts IS NOT NULL"));
    }
    std::string CueTime(uint32 playlist) {
        return Select("SELECT ifnull(lastplayedts,'') AS v FROM qxmusic_playlist WHERE id=" + std::to_string(playlist));
    }
    void Set(const char* key, uint32 value) { Settings().SetUint32(cAssetKey::FromText(key), value); }
    void SetBool(const char* key, bool value) { Settings().SetBool(cAssetKey::FromText(key), value); }
};

TEST_F(MusicQueue, AFreshDatabaseCuesTheSamplePlaylistThenLoadsItsSong) {
    Tick();
    EXPECT_EQ(mPlugin->mCurrentPlaylist, static_cast<uint32>(std::stoul(Select(
                                             "SELECT id AS v FROM qxmusic_playlist WHERE name='jukebox'"))));
    EXPECT_EQ(mPlugin->mCurrentSong, 0u);
    EXPECT_TRUE(Controls().empty());
    Tick();
    const std::string seed = Select("SELECT yturl AS v FROM qxmusic_song");
    EXPECT_EQ(Controls(), (std::vector<std::string>{R"(load 1 {"offset":0,"videoid":")" + seed + "\"}"}));
    EXPECT_NE(Select("SELECT ifnull(lastplayedts,'') AS v FROM qxmusic_song"), "");
    // While the song plays, ticks load nothing more.
    mWs->mSent.clear();
    for (int i = 0; i < 5; ++i) Tick();
    EXPECT_TRUE(mWs->mSent.empty());
}

TEST_F(MusicQueue, TheRatioDecidesWhetherARequestGoesFirst) {
    ASSERT_TRUE(Exec("UPDATE qxmusic_playlist SET isenabled=0"));
    const uint32 p1 = AddSong("p1", "p1p1p1p1p1p"), p2 = AddSong("p2", "p2p2p2p2p2p"), r = AddSong("r", "rrrrrrrrrrr");
    AddPlaylist("list", true, {p1, p2});
    const struct {
        uint32 mRatio, mPlayed;
        bool mCrossfade;
        const char* mFirst;
    } kCases[] = {
        {0, 3, false, "r"}, {2, 3, true, "r"}, {2, 3, false, "p1"}, {2, 4, false, "r"}, {1, 2, false, "p1"},
    };
    for (const auto& c : kCases) {
        mNowMs += 10001;  // past the pause between cue attempts
        mPlugin->mRequestQueue.clear();
        mPlugin->mCurrentSong = 0;
        mPlugin->mCueList.clear();
        mPlugin->mCurrentPlaylist = 0;
        Age(60);
        Tick();  // cues "list"
        ASSERT_EQ(mPlugin->mCueList.size(), 2u);
        Set("requestRatio", c.mRatio);
        Set("playedCount", c.mPlayed);
        SetBool("enableCrossfade", c.mCrossfade);
        mPlugin->QueueRequest(r, 9);
        Tick();
        EXPECT_EQ(Current(), c.mFirst) << c.mRatio << " " << c.mPlayed << " " << c.mCrossfade;
    }
    // A playlist song counts; a request does not.
    EXPECT_EQ(Settings().GetUint32(cAssetKey::FromText("playedCount"), 0), 3u);
}

TEST_F(MusicQueue, EveryEnabledPlaylistComesUpInTurn) {
    ASSERT_TRUE(Exec("UPDATE qxmusic_playlist SET isenabled=0"));
    AddPlaylist("A", true, {AddSong("a", "aaaaaaaaaaa")});
    AddPlaylist("B", true, {AddSong("b", "bbbbbbbbbbb")});
    AddPlaylist("C", true, {AddSong("c", "ccccccccccc")});
    AddPlaylist("D", false, {AddSong("d", "ddddddddddd")});
    std::string played;
    for (int i = 0; i < 6; ++i) {
        played += PlayOne();
        Age(60);
    }
    // The lists never cued come in any order, then the rotation repeats.
    std::string first = played.substr(0, 3);
    EXPECT_EQ(played.substr(3), first);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, "abc");
}

TEST_F(MusicQueue, ALonePlaylistIsCuedAgainOnlyAfterTenSecondsInAnyTimeZone) {
    const char* zone = getenv("TZ");
    const std::string saved = zone != nullptr ? zone : "";
    const uint32 jukebox = static_cast<uint32>(std::stoul(Select("SELECT id AS v FROM qxmusic_playlist")));
    for (const char* tz : {"America/New_York", "Asia/Tokyo", "UTC"}) {
        setenv("TZ", tz, 1);
        tzset();
        ASSERT_TRUE(Exec("UPDATE qxmusic_playlist SET lastplayedts=NULL"));
        mPlugin->mCurrentPlaylist = 0;
        mPlugin->mCueList.clear();
        mPlugin->mCurrentSong = 0;
        mNowMs += 10001;
        // The one-song sample list plays its song again and again.
        EXPECT_EQ(Titles(3), "Chirpadoo Jukebox Test,Chirpadoo Jukebox Test,Chirpadoo Jukebox Test") << tz;
        const std::string cued = CueTime(jukebox);
        EXPECT_NE(cued, "") << tz;
        PlayOne();
        EXPECT_EQ(CueTime(jukebox), cued) << tz << ": cued again within ten seconds";
        Age(11);
        const std::string aged = CueTime(jukebox);
        PlayOne();
        EXPECT_NE(CueTime(jukebox), aged) << tz << ": not cued again after ten seconds";
    }
    if (zone != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(MusicQueue, TheCueTimeIsStampedAndMeasuredOnThePluginsWallClockAcrossMidnight) {
    auto utc = std::make_shared<int64>(1798761595);  // 2026-12-31 23:59:55 UTC
    mPlugin->SetUtcClock([utc] { return *utc; });
    const uint32 jukebox = static_cast<uint32>(std::stoul(Select("SELECT id AS v FROM qxmusic_playlist")));
    EXPECT_EQ(PlayOne(), "Chirpadoo Jukebox Test");
    EXPECT_EQ(CueTime(jukebox), "2026-12-31 23:59:55");
    // Ten seconds on (past midnight) the list only plays again; a second later it is cued anew.
    const struct {
        int64 mAt;
        const char* mCue;
    } kSteps[] = {
        {1798761599, "2026-12-31 23:59:55"},
        {1798761605, "2026-12-31 23:59:55"},
        {1798761606, "2027-01-01 00:00:06"},
        {1798761616, "2027-01-01 00:00:06"},
        {1798761617, "2027-01-01 00:00:17"},
    };
    for (const auto& step : kSteps) {
        *utc = step.mAt;
        EXPECT_EQ(PlayOne(), "Chirpadoo Jukebox Test") << step.mAt;
        EXPECT_EQ(CueTime(jukebox), step.mCue) << step.mAt;
    }
}

TEST_F(MusicQueue, LoopingReplaysTheListWithoutANewCue) {
    ASSERT_TRUE(Exec("UPDATE qxmusic_playlist SET isenabled=0"));
    const uint32 list = AddPlaylist("L", true, {AddSong("x", "xxxxxxxxxxx"), AddSong("y", "yyyyyyyyyyy")});
    SetBool("enableLooping", true);
    EXPECT_EQ(PlayOne(), "x");
    const std::string cued = CueTime(list);
    Age(60);
    const std::string aged = CueTime(list);
    EXPECT_NE(aged, cued);
    EXPECT_EQ(Titles(4), "y,x,y,x");
    EXPECT_EQ(CueTime(list), aged);
}

TEST_F(MusicQueue, ASongRequestedTwiceIsListedTwiceAndPlaysTwice) {
    ASSERT_TRUE(Exec("UPDATE qxmusic_playlist SET isenabled=0"));
    const uint32 r = AddSong("r", "rrrrrrrrrrr");
    AddPlaylist("P", true, {AddSong("p1", "p1p1p1p1p1p"), AddSong("p2", "p2p2p2p2p2p")});
    Set("requestRatio", 0);
    Tick();  // cues "P"
    mPlugin->QueueRequest(r, 1);
    mPlugin->QueueRequest(r, 2);
    // A request whose song is gone is dropped.
    mPlugin->QueueRequest(9999, 3);
    EXPECT_EQ(Titles(4), "r,r,p1,p2");
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxmusic_playlistsong e JOIN qxmusic_playlist p ON p.id=e.playlistid "
                     "WHERE p.name='requests' AND p.isenabled=0 AND e.songid=" + std::to_string(r)),
              "2");
}

TEST_F(MusicQueue, ARequestOnAnIdlePlayerPlaysAtTheNextTick) {
    // Nothing plays, no enabled list has songs, and the streamer never pressed play.
    ASSERT_TRUE(Exec("UPDATE qxmusic_playlist SET isenabled=0"));
    const uint32 r = AddSong("r", "rrrrrrrrrrr");
    for (int i = 0; i < 3; ++i) Tick();
    ASSERT_EQ(mPlugin->mCurrentSong, 0u);
    ASSERT_FALSE(mPlugin->mPlayerPlaying);
    mPlugin->QueueRequest(r, 1);
    Tick();
    EXPECT_EQ(Current(), "r");
    EXPECT_EQ(Controls(), (std::vector<std::string>{R"(load 1 {"offset":0,"videoid":"rrrrrrrrrrr"})"}));
}

TEST_F(MusicQueue, AShuffledListIsAPermutationDrawnFromTheSeed) {
    ASSERT_TRUE(Exec("UPDATE qxmusic_playlist SET isenabled=0"));
    std::vector<uint32> songs;
    for (int i = 0; i < 12; ++i) songs.push_back(AddSong(("s" + std::to_string(i)).c_str(), "sssssssssss"));
    const uint32 list = AddPlaylist("S", true, {});
    for (uint32 i = 0; i < songs.size(); ++i)
        ASSERT_TRUE(Exec("INSERT INTO qxmusic_playlistsong (playlistid, songid, sequence) VALUES (" +
                         std::to_string(list) + "," + std::to_string(songs[i]) + "," + std::to_string(i) + ")"));
    SetBool("enableShuffle", true);
    std::vector<std::vector<uint32>> orders;
    for (uint64 seed : {7u, 7u, 8u}) {
        mPlugin->SetShuffleSeed(seed);
        Age(60);
        mPlugin->CuePlaylist(cQXMusic::kCueNext);
        orders.push_back(mPlugin->mCueList);
        EXPECT_TRUE(std::is_permutation(orders.back().begin(), orders.back().end(), songs.begin(), songs.end()));
    }
    EXPECT_EQ(orders[0], orders[1]);
    EXPECT_NE(orders[0], orders[2]);
    EXPECT_NE(orders[0], songs);
}

TEST_F(MusicQueue, ARestartTakesUpTheStoredPlaylistAndPosition) {
    ASSERT_TRUE(Exec("UPDATE qxmusic_playlist SET isenabled=0"));
    const uint32 list = AddPlaylist("P", true, {AddSong("1", "11111111111"), AddSong("2", "22222222222"),
                                                AddSong("3", "33333333333")});
    EXPECT_EQ(Titles(2), "1,2");
    ASSERT_TRUE(StartPlugin());
    Activate();
    EXPECT_EQ(mPlugin->mCurrentPlaylist, list);
    EXPECT_EQ(mPlugin->mCuePosition, 2u);
    EXPECT_EQ(PlayOne(), "3");
}

TEST_F(MusicQueue, NothingPlayableIsRetriedNowAndThenWithoutStatements) {
    ASSERT_TRUE(Exec("UPDATE qxmusic_playlist SET isenabled=0"));
    Tick();
    const int changes = Changes();
    for (int i = 0; i < 20; ++i) Tick();
    EXPECT_EQ(Changes(), changes);
    EXPECT_EQ(mPlugin->mCurrentPlaylist, 0u);
    // An empty enabled list fails its cue; a song added later plays after the pause.
    const uint32 empty = AddPlaylist("E", true, {});
    mNowMs += 10001;
    Tick();
    EXPECT_EQ(mPlugin->mCurrentPlaylist, 0u);
    ASSERT_TRUE(Exec("INSERT INTO qxmusic_playlistsong (playlistid, songid, sequence) VALUES (" +
                     std::to_string(empty) + ", (SELECT min(id) FROM qxmusic_song), 0)"));
    Age(60);
    Tick();
    EXPECT_EQ(mPlugin->mCurrentPlaylist, 0u) << "within the pause";
    mNowMs += 10001;
    EXPECT_EQ(PlayOne(), "Chirpadoo Jukebox Test");
}

TEST_F(MusicQueue, ALocalFileIsPlayedByTheMusicOutputAndItsReportsDriveThePlayer) {
    ASSERT_TRUE(Exec("UPDATE qxmusic_playlist SET isenabled=0"));
    const uint32 local = AddSong("old title", "", "/music/one.wav");
    ASSERT_TRUE(Exec("UPDATE qxmusic_song SET album='old album' WHERE id=" + std::to_string(local)));
    AddPlaylist("L", true, {local, AddSong("v", "vvvvvvvvvvv")});
    mAudio->mTags = cConfig::Create();
    mAudio->mTags->SetString(cAssetKey::FromText("title"), "T");
    mAudio->mTags->SetString(cAssetKey::FromText("artist"), "A");
    mAudio->mTags->SetString(cAssetKey::FromText("year"), "Y");
    mAudio->mTags->SetUint32(cAssetKey::FromText("duration"), 61500);
    mAudio->mCalls.clear();
    Tick();
    Tick();
    EXPECT_EQ(mAudio->mCalls, (std::vector<std::string>{"play 1 /music/one.wav tags"}));
    EXPECT_EQ(Controls(), (std::vector<std::string>{"load 0 T - A [old album(Y)]"}));
    EXPECT_EQ(Select("SELECT title||'|'||artist||'|'||album||'|'||year||'|'||duration AS v FROM qxmusic_song WHERE id=" +
                     std::to_string(local)),
              "T|A|old album|Y|01:01");
    ASSERT_EQ(mAudio->mSounds.size(), 1u);
    cZKSound* sound = mAudio->mSounds[0].Get();
    EXPECT_EQ(sound->mUserValue, local);
    sound->NotifyState(cZKSound::kStateStarted);
    EXPECT_TRUE(mPlugin->mPlayerPlaying);
    // Pause and resume go to the sound; its reports keep the play state.
    mAudio->mCalls.clear();
    Page(R"({"control":"playpause"})");
    sound->SetPlaying(false);
    sound->NotifyState(cZKSound::kStatePaused);
    EXPECT_FALSE(mPlugin->mPlayerPlaying);
    Page(R"({"control":"playpause"})");
    sound->SetPlaying(true);
    sound->NotifyState(cZKSound::kStatePaused);
    EXPECT_TRUE(mPlugin->mPlayerPlaying);
    EXPECT_EQ(mAudio->mCalls, (std::vector<std::string>{"pause /music/one.wav 1", "pause /music/one.wav 0"}));
    // Its end ends the song and the next tick loads the next one.
    sound->SetPlaying(false);
    sound->NotifyState(cZKSound::kStateFinished);
    EXPECT_EQ(mPlugin->mCurrentSong, 0u);
    EXPECT_FALSE(mPlugin->mLocalPlayback);
    Tick();
    EXPECT_EQ(Current(), "v");
    // A report of that sound, now gone, changes nothing.
    sound->NotifyState(cZKSound::kStateFinished);
    EXPECT_EQ(Current(), "v");
    // "next" during a local song stops its sound.
    Page(R"({"control":"stopped","value":1})");
    Tick();
    Tick();
    ASSERT_EQ(mAudio->mSounds.size(), 2u);
    mAudio->mCalls.clear();
    mPlugin->mSkipPending = false;
    Page(R"({"control":"next"})");
    EXPECT_EQ(mAudio->mCalls, (std::vector<std::string>{"stop /music/one.wav"}));
    // No sound to be had: skipped.
    mAudio->mCanAcquire = false;
    EXPECT_EQ(PlayOne(), "v");
    Tick();  // the end of the list: from the top
    Tick();
    EXPECT_EQ(mPlugin->mCurrentSong, 0u);
    EXPECT_FALSE(mPlugin->mLocalPlayback);
    EXPECT_EQ(mAudio->mSounds.size(), 2u);
}

TEST_F(MusicQueue, WithoutTheYouTubePlayerVideosAreSteppedOverAndLocalSongsPlay) {
    ASSERT_TRUE(Exec("UPDATE qxmusic_playlist SET isenabled=0"));
    const uint32 video = AddSong("v", "vvvvvvvvvvv"), local = AddSong("l", "", "/music/l.wav");
    AddPlaylist("P", true, {AddSong("w", "wwwwwwwwwww"), local, video});
    Set("requestRatio", 0);
    // The page's video player could not load.
    Page(R"({"control":"status","value":{"ytready":false,"ytfailed":true,"locready":true,"offset":0}})");
    mWs->mSent.clear();
    mPlugin->QueueRequest(video, 1);
    Tick();  // cues "P"
    Tick();
    EXPECT_EQ(Current(), "l");
    EXPECT_EQ(Controls(), (std::vector<std::string>{"load 0 l - Artist [()]"}));
    // The video request waits in its place; the rest of the list is videos: nothing loads, and
    // the queue rests instead of walking the list on every tick.
    mAudio->mSounds[0]->NotifyState(cZKSound::kStateFinished);
    mWs->mSent.clear();
    const int changes = Changes();
    for (int i = 0; i < 20; ++i) Tick();
    EXPECT_EQ(Current(), "");
    EXPECT_TRUE(Controls().empty());
    EXPECT_EQ(Changes(), changes + 1) << "one position stored";
    // A local request plays at once; a page whose player loads plays the waiting video.
    mPlugin->QueueRequest(local, 2);
    Tick();
    EXPECT_EQ(Current(), "l");
    mAudio->mSounds[1]->NotifyState(cZKSound::kStateFinished);
    Page(R"({"control":"status","value":{"ytready":true,"locready":true,"offset":0}})");
    Tick();
    EXPECT_EQ(Current(), "v");
}

TEST_F(MusicQueue, EverySongFiresTheNowPlayingAlertWithItsFieldsAsValues) {
    tAutoRefCount<cVQScript> script(new ZK_NEW(kMemSystem, "cVQScript") cVQScript());
    ASSERT_TRUE(script->Init());
    ASSERT_TRUE(mFw->AddService(kSID_Script, script.Get(), true));
    mApp->mOverlay = new ZK_NEW(kMemMisc, "cFakeOverlay") qxtest::cFakeOverlay();
    SetBool("enableOverlay", true);
    ASSERT_TRUE(Exec("UPDATE qxmusic_playlist SET isenabled=0"));
    AddPlaylist("P", true, {AddSong("First", "11111111111"), AddSong("$(qxmusic_mute)", "22222222222"),
                            AddSong("Bad id", "not/a/video")});
    Tick();
    EXPECT_EQ(PlayOne(), "First");
    EXPECT_EQ(mApp->mOverlay->mFinds, 1);
    EXPECT_EQ(mApp->mOverlay->mTriggered, (std::vector<std::string>{"nowPlaying"}));
    EXPECT_EQ(mApp->mOverlay->mLastPlugin, "qxmusic");
    EXPECT_EQ(mApp->mOverlay->mLastCategory, "main");
    cZKString out;
    script->Expand(out, cZKString("$(title) by $(artist)"), nullptr);
    EXPECT_STREQ(out.GetString(), "First by Artist");
    EXPECT_EQ(PlayOne(), "$(qxmusic_mute)");
    cZKString literal;
    script->Expand(literal, cZKString("$(title)"), nullptr);
    EXPECT_STREQ(literal.GetString(), "$(qxmusic_mute)");
    EXPECT_EQ(mApp->mOverlay->mFinds, 2);
    // A song without a playable video is skipped: no load, no alert.
    mWs->mSent.clear();
    Tick();
    EXPECT_EQ(mPlugin->mCurrentSong, 0u);
    EXPECT_TRUE(Controls().empty());
    EXPECT_EQ(mApp->mOverlay->mTriggered.size(), 2u);
    script->Shutdown();
}

}  // namespace
