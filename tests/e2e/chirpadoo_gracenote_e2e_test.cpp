// Song metadata end to end: a viewer's "!sr Song" in Twitch chat (the stand-in) has the music
// plugin ask the metadata plugin, which asks the metadata service's stand-in (TLS) and fills the
// song's album, year, genre and cover art; a "!album" command's token says the albums found in
// the chat it came from.
#include "chat_e2e_support.h"
#include "webservices_standin.h"

namespace {

using namespace e2e;

constexpr const char* kPath = "/webapi/xml/1.0/";

const char* const kAnswer =
    "<RESPONSES><RESPONSE STATUS=\"OK\"><RANGE><COUNT>2</COUNT><START>1</START><END>2</END></RANGE>"
    "<ALBUM ORD=\"1\"><GN_ID>A-1</GN_ID><ARTIST>Lark &amp; Wren</ARTIST><TITLE>First Flight</TITLE><DATE>1999</DATE>"
    "<GENRE NUM=\"1\">Folk</GENRE><TRACK><TRACK_NUM>3</TRACK_NUM><GN_ID>T-3</GN_ID><TITLE>Song</TITLE></TRACK>"
    "<URL TYPE=\"COVERART\" SIZE=\"MEDIUM\">https://covers.test/first.jpg</URL></ALBUM>"
    "<ALBUM ORD=\"2\"><GN_ID>A-2</GN_ID><ARTIST>Lark &amp; Wren</ARTIST><TITLE>Live</TITLE><DATE>2004</DATE>"
    "<TRACK><TRACK_NUM>9</TRACK_NUM><GN_ID>T-9</GN_ID><TITLE>Song (live)</TITLE></TRACK></ALBUM>"
    "</RESPONSE></RESPONSES>";

class GracenoteE2E : public ChatE2E {};

TEST_F(GracenoteE2E, ARequestedSongGetsItsAlbumAndTheTokenSaysTheAlbumsInChat) {
    Json::Value plan;
    plan["lines"].append(ContinueStep());
    // No video service is signed in: the request is looked up, then refused as unplayable.
    plan["lines"].append(ChatStep("ann", "!sr Song", "sorry ann. unable to locate a playable version of your request"));
    plan["lines"].append(ChatStep("ann", "!album Song", "searching..."));
    for (const char* line : {"Song search results", "First Flight(1999) Lark & Wren - Song"}) {
        Json::Value step;
        step["expect"] = line;
        plan["lines"].append(step);
    }
    ASSERT_TRUE(mCerts.Make(mInstall.Folder()));
    mTwitch = std::make_unique<cTwitchStandIn>(mInstall.Folder(), mCerts, plan);
    ASSERT_TRUE(mTwitch->Ready()) << mTwitch->Output();
    cWebServicesStandIn metadata(mInstall.Folder() + "/metadata", mCerts.mCert, mCerts.mKey);
    ASSERT_TRUE(metadata.Up());
    ASSERT_TRUE(metadata.Answer(kPath, 200, kAnswer));
    mInstall.Prepare(*mTwitch);
    if (HasFatalFailure()) return;
    mInstall.SetSettings("qxmusic", {{"pluginEnabled", "true"}, {"enableTitleRequests", "true"}});
    mInstall.SetSettings("qxgracenote", {{"pluginEnabled", "true"}, {"api_url", metadata.Url() + kPath}});
    SeedTwitchViewer(mInstall.Db(), "ann", 2001, 10);
    mProgram = mInstall.Start(mCerts, {}, {"-musicStartDelayMs=200"});
    ASSERT_TRUE(mProgram->WaitForHttp(mInstall.Port())) << mProgram->Output();
    // The metadata page shows the switch and never the service ids.
    const Json::Value shown = ParseJson(Curl(mInstall.Url("/plugin/qxgracenote/data/plugin")).body);
    EXPECT_TRUE(shown["pluginEnabled"].asBool()) << shown;
    EXPECT_TRUE(shown["userid_set"].asBool()) << shown;
    EXPECT_EQ(shown["userid"].asString(), "");
    mInstall.SetUpChat("chirpbot", "chan",
                       {ViewerCommand("!sr $d", "$(qxmusic_cue, $d)"),
                        ViewerCommand("!album $d", "$(qxgracenote_search, $d)")});
    if (HasFatalFailure()) return;
    // Requests are taken while a dashboard plays the music player.
    cDashboardClient player(mInstall.Folder(), mInstall.Port(), "player");
    ASSERT_TRUE(player.Ready()) << player.Output();
    ASSERT_TRUE(StartPlayer(player, kChatDeadline)) << player.Output() << mProgram->Output();

    ASSERT_TRUE(mTwitch->Continue());
    const Json::Value replies = mTwitch->WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << mTwitch->Output();
    EXPECT_EQ(WithoutGreeting(Said(replies)),
              (std::vector<std::string>{"sorry ann. unable to locate a playable version of your request", "searching...",
                                        "Song search results", "First Flight(1999) Lark & Wren - Song"}));
    // Both searches asked for the title alone, with the client's ids.
    const std::vector<Json::Value> asked = metadata.Requests(kPath);
    ASSERT_EQ(asked.size(), 2u);
    for (const Json::Value& r : asked) {
        EXPECT_EQ(r["method"].asString(), "POST");
        EXPECT_NE(r["body"].asString().find("<TEXT TYPE=\"TRACK_TITLE\">Song</TEXT><OPTION>"), std::string::npos) << r;
    }
    Stop();
    EXPECT_EQ(Scalar(mInstall.Db(), "SELECT album||'|'||year||'|'||genre||'|'||albumart||'|'||artist||'|'||gnid FROM "
                                    "qxmusic_song WHERE title='Song'"),
              "First Flight|1999|Folk|https://covers.test/first.jpg|Lark & Wren|T-3");
    // The service's ids never reached the log.
    const std::string log = ReadFile(mInstall.Folder() + "/logs/chirpadoo.syslog");
    EXPECT_EQ(log.find("60928314752093186"), std::string::npos);
}

}  // namespace
