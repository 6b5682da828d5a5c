// Song requests end to end: a viewer's "!sr <link>" in Twitch chat (the stand-in) runs a custom
// command whose script hands the text to the music plugin; the YouTube plugin confirms the video
// at the Data API stand-in (TLS), the request is paid in loyalty points, answered in chat with
// its place, and a dashboard's websocket client playing the player page gets the video to load
// once the song before it ended. A request accepted while nothing plays starts at once.
#include "chat_e2e_support.h"

namespace {

using namespace e2e;

constexpr const char* kVideo = "e2eSongA001";
constexpr const char* kSample = "M7lc1UVf-VE";  // the sample playlist's song

class MusicRequestsE2E : public ChatE2E {
protected:
    // "!sr <link>" requests a song for 5 of the currency `points`, ahead of the next playlist song.
    void StartWithOneKnownSong(const char* video, const char* title);
    void PaidRequestsInChat(const std::string& points) {
        Json::Value requests;
        requests["currencyId"] = std::stoi(points);
        requests["currencyCost"] = 5;
        requests["requestRatio"] = 0;
        mInstall.PostOk("/plugin/qxmusic/config/requestq", requests);
        mInstall.SetUpChat("chirpbot", "chan", {ViewerCommand("!sr $d", "$(qxmusic_cue, $d)")});
    }
};

TEST_F(MusicRequestsE2E, AViewersLinkIsConfirmedPaidQueuedAndPlayedAfterTheCurrentSong) {
    const std::string link = std::string("https://youtu.be/") + kVideo;
    Json::Value plan;
    Json::Value wait;
    wait["continue"] = true;
    plan["lines"].append(wait);
    plan["lines"].append(ChatStep("ann", "!sr " + link, std::string("ann: \"Song ") + kVideo + "\" is #1"));
    plan["lines"].append(ChatStep("bob", "!sr " + link, "bob: insufficient funds to request any songs"));
    ASSERT_TRUE(mCerts.Make(mInstall.Folder()));
    mTwitch = std::make_unique<cTwitchStandIn>(mInstall.Folder(), mCerts, plan);
    ASSERT_TRUE(mTwitch->Ready()) << mTwitch->Output();
    mYouTube = std::make_unique<cYouTubeStandIn>(mInstall.Folder(), mCerts);
    ASSERT_TRUE(mYouTube->Ready()) << mYouTube->Output();
    mInstall.Prepare(*mTwitch, {}, mYouTube.get());
    if (HasFatalFailure()) return;
    // The jukebox is on from the start, so that the host offers its player to the dashboards.
    mInstall.SetSettings("qxmusic", {{"pluginEnabled", "true"}});
    SeedTwitchViewer(mInstall.Db(), "ann", 2001, 10);
    SeedTwitchViewer(mInstall.Db(), "bob", 2002, 0);
    const std::string points = Scalar(mInstall.Db(), "SELECT currencyid FROM qxloyalty_currency WHERE name='Points'");
    ASSERT_FALSE(points.empty());
    mProgram = mInstall.Start(mCerts, {}, {"-musicStartDelayMs=200"});
    ASSERT_TRUE(mProgram->WaitForHttp(mInstall.Port())) << mProgram->Output();

    mInstall.SwitchOn("qxloyalty");
    mInstall.SetUpYouTube("UCe2e");
    if (HasFatalFailure()) return;
    // Requests cost 5 Points and go before the next playlist song.
    PaidRequestsInChat(points);
    if (HasFatalFailure()) return;

    // The player page: a websocket client that reports a ready player; the sample song starts.
    cDashboardClient player(mInstall.Folder(), mInstall.Port(), "player");
    ASSERT_TRUE(player.Ready()) << player.Output();
    ASSERT_TRUE(StartPlayer(player, kChatDeadline)) << player.Output() << mProgram->Output();
    EXPECT_EQ(PlayerLoads(player), std::vector<std::string>{std::string(kSample) + "@0"});

    // The viewers' requests.
    ASSERT_TRUE(mTwitch->Continue());
    const Json::Value replies = mTwitch->WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << mTwitch->Output();
    EXPECT_EQ(WithoutGreeting(Said(replies)),
              (std::vector<std::string>{std::string("ann: \"Song ") + kVideo + "\" is #1",
                                        "bob: insufficient funds to request any songs"}));
    // The video was confirmed once, by its id.
    size_t lookups = 0;
    for (const Json::Value& r : mYouTube->Requests())
        if (r["path"].asString().find(std::string("/youtube/v3/videos?part=snippet")) == 0 &&
            r["path"].asString().find(kVideo) != std::string::npos)
            ++lookups;
    EXPECT_EQ(lookups, 1u);

    // The sample song ends: the request is next.
    player.Send(ParseJson(std::string(R"({"feed":"qxmusic_player","control":"stopped","value":1,)") +
                          R"("message":{"videoid":")" + kSample + R"("}})"));
    ASSERT_TRUE(WaitFor([&] { return PlayerLoads(player).size() >= 2; }, kChatDeadline))
        << player.Output();
    EXPECT_EQ(PlayerLoads(player)[1], std::string(kVideo) + "@0");

    Stop();
    EXPECT_EQ(PointsOf(mInstall.Db(), "ann"), "5");
    EXPECT_EQ(PointsOf(mInstall.Db(), "bob"), "0");
    EXPECT_EQ(Scalar(mInstall.Db(), std::string("SELECT title||'|'||ytisvalid||'|'||(SELECT nick FROM qxviewer WHERE "
                                                "qxviewerid=qxviewerid_addedby) FROM qxmusic_song WHERE yturl='") +
                                        kVideo + "'"),
              std::string("Song ") + kVideo + "|1|ann");
    EXPECT_EQ(ParseJson(ConfigRow(mInstall.Db(), "qxmusic"))["stats.requests"].asString(), "1");
}

// The program started with one known, confirmed song `title` (video `video`) outside every
// enabled playlist, ann holding 10 Points, loyalty on; ann's paid "!sr" of it is answered.
void MusicRequestsE2E::StartWithOneKnownSong(const char* video, const char* title) {
    Json::Value plan;
    Json::Value wait;
    wait["continue"] = true;
    plan["lines"].append(wait);
    plan["lines"].append(ChatStep("ann", std::string("!sr https://youtu.be/") + video,
                                  std::string("ann: \"") + title + "\" is #1"));
    ASSERT_TRUE(mCerts.Make(mInstall.Folder()));
    mTwitch = std::make_unique<cTwitchStandIn>(mInstall.Folder(), mCerts, plan);
    ASSERT_TRUE(mTwitch->Ready()) << mTwitch->Output();
    mInstall.Prepare(*mTwitch);
    if (HasFatalFailure()) return;
    mInstall.SetSettings("qxmusic", {{"pluginEnabled", "true"}});
    Exec(mInstall.Db(), "UPDATE qxmusic_playlist SET isenabled=0");
    Exec(mInstall.Db(), std::string("INSERT INTO qxmusic_song (title, artist, yturl, ytisvalid) VALUES ('") + title +
                            "', 'E2E', '" + video + "', 1)");
    SeedTwitchViewer(mInstall.Db(), "ann", 2001, 10);
    const std::string points = Scalar(mInstall.Db(), "SELECT currencyid FROM qxloyalty_currency WHERE name='Points'");
    ASSERT_FALSE(points.empty());
    mProgram = mInstall.Start(mCerts, {}, {"-musicStartDelayMs=200"});
    ASSERT_TRUE(mProgram->WaitForHttp(mInstall.Port())) << mProgram->Output();
    mInstall.SwitchOn("qxloyalty");
    PaidRequestsInChat(points);
}

TEST_F(MusicRequestsE2E, ARequestMadeWhileNothingPlaysStartsAtOnce) {
    constexpr const char* kKnown = "e2eIdle0001";
    // No enabled playlist has songs; the video is known and confirmed.
    StartWithOneKnownSong(kKnown, "Idle Song");
    if (HasFatalFailure()) return;

    // The player page is ready and idle (the streamer never pressed play).
    cDashboardClient player(mInstall.Folder(), mInstall.Port(), "player");
    ASSERT_TRUE(player.Ready()) << player.Output();
    const Json::Value idle = ParseJson(R"({"feed":"qxmusic_player","control":"status",)"
                                       R"("value":{"ytready":true,"locready":true,"offset":0,"isplaying":false}})");
    player.Send(idle);
    ASSERT_TRUE(mTwitch->Continue());
    const Json::Value replies = mTwitch->WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answer in time\n" << mTwitch->Output();
    EXPECT_EQ(WithoutGreeting(Said(replies)), std::vector<std::string>{"ann: \"Idle Song\" is #1"});
    // Accepted and paid: it plays within 5 s (the page reports its state now and then, as the
    // real one does every 5 s).
    int polls = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            if (polls++ % 20 == 0) player.Send(idle);
            return !PlayerLoads(player).empty();
        },
        std::chrono::seconds(5)))
        << player.Output();
    EXPECT_EQ(PlayerLoads(player), std::vector<std::string>{std::string(kKnown) + "@0"});
    Stop();
    EXPECT_EQ(PointsOf(mInstall.Db(), "ann"), "5");
}

// No player page is open anywhere: a viewer's "!sr" is answered (and paid) when it is made, not
// when a page opens; the song plays once a page is there.
TEST_F(MusicRequestsE2E, ARequestMadeWhileNoPlayerPageIsOpenIsAnsweredAtOnce) {
    constexpr const char* kKnown = "e2eNoPage01";
    StartWithOneKnownSong(kKnown, "Pageless Song");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return mTwitch->IrcHas(std::string("PRIVMSG #chan :") + kGreeting); }, kChatDeadline))
        << ReadFile(mTwitch->IrcLog());

    // The answer comes without any page (it takes well under a second; a loaded machine gets more).
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(mTwitch->Continue());
    const Json::Value replies = mTwitch->WaitForOut(std::chrono::seconds(10));
    ASSERT_TRUE(replies.isArray()) << "no answer while no player page is open\n" << mTwitch->Output();
    RecordProperty("answer_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - asked)
                                                     .count()));
    EXPECT_EQ(WithoutGreeting(Said(replies)), std::vector<std::string>{"ann: \"Pageless Song\" is #1"});

    // A page opens and reports ready: the request plays.
    cDashboardClient player(mInstall.Folder(), mInstall.Port(), "player");
    ASSERT_TRUE(player.Ready()) << player.Output();
    ASSERT_TRUE(StartPlayer(player, kChatDeadline)) << player.Output() << mProgram->Output();
    EXPECT_EQ(PlayerLoads(player), std::vector<std::string>{std::string(kKnown) + "@0"});
    Stop();
    EXPECT_EQ(PointsOf(mInstall.Db(), "ann"), "5");
}

}  // namespace
