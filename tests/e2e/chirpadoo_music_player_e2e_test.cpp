// The music player page in the real program and headless Chromium: the shipped page loads the
// YouTube IFrame API from the plugin's setting (a stand-in on 127.0.0.1 whose videos play one
// second each) and plays an enabled playlist's two videos in turn; a second run plays a local
// wav file through the music system's null output while the page shows its name. Without the
// YouTube player (its address a closed port) the page skips the video and a viewer's request for
// a local song plays.
#include <algorithm>

#include "chat_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;

// The IFrame API stand-in; its port once it listens.
class cYtIframeStandIn : public cStandInProcess {
public:
    explicit cYtIframeStandIn(const std::string& folder) : mReady(folder + "/ytapi.ready") {
        Start({"python3", zktest::SourcePath("tests/e2e/yt_iframe_standin.py"), "0", mReady}, folder + "/ytapi.out",
              mReady);
    }
    int Port() const {
        const std::vector<int> ports = ReadyPorts(mReady);
        return ports.empty() ? 0 : ports[0];
    }

private:
    std::string mReady;
};

class MusicPlayerE2E : public ChirpadooUiE2E {
protected:
    std::string PageText(const char* id) {
        return B().Eval(std::string("(document.getElementById('") + id + "') || {}).textContent || ''").asString();
    }
    // The player widget's messages a dashboard client got, as "control <data or value/message>".
    static std::vector<std::string> Widget(const cDashboardClient& client) {
        std::vector<std::string> out;
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        for (const Json::Value& m : client.Messages()) {
            if (m["widget"].asString() != "qxmusic_player") continue;
            if (m["feed"].asString() == "dashboard")
                out.push_back(m["control"].asString() + (m.isMember("data") ? " " + Json::writeString(b, m["data"]) : ""));
            else if (m["control"].asString() == "volume")
                out.push_back("volume " + m["value"].asString() + " " + m["message"].asString());
        }
        return out;
    }
    static bool Has(const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    }
};

TEST_F(MusicPlayerE2E, ThePagePlaysThePlaylistsVideosThenALocalSong) {
    cYtIframeStandIn api(mRun->Folder());
    ASSERT_GT(api.Port(), 0) << ReadFile(mRun->Folder() + "/ytapi.out");
    const std::string db = mRun->Db();
    const std::string music = mRun->Folder() + "/music";
    std::filesystem::create_directories(music);
    ASSERT_TRUE(WriteSilence(music + "/local.wav"));
    {
        auto program = mRun->Start();
        ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
        cUiRun::Stop(*program);
    }
    // Two videos in an enabled playlist, the sample list off; the player's script from the stand-in.
    Exec(db, "UPDATE qxmusic_playlist SET isenabled=0");
    Exec(db, "INSERT INTO qxmusic_song (title, artist, yturl, ytisvalid) VALUES ('One', 'E2E', 'e2eVideo001', 1), "
             "('Two', 'E2E', 'e2eVideo002', 1)");
    Exec(db, "INSERT INTO qxmusic_playlist (name, isenabled) VALUES ('videos', 1)");
    Exec(db, "INSERT INTO qxmusic_playlistsong (playlistid, songid, sequence) SELECT (SELECT id FROM qxmusic_playlist "
             "WHERE name='videos'), id, id FROM qxmusic_song WHERE yturl LIKE 'e2eVideo%'");
    const std::string apiUrl = "http://127.0.0.1:" + std::to_string(api.Port()) + "/iframe_api";
    SetConfigMembers(db, "qxmusic", {{"pluginEnabled", "true"}, {"ytApiUrl", apiUrl}});
    const std::vector<std::string> args = {"-musicStartDelayMs=200", "-audioMusicFolders=" + music};
    const std::string page = mRun->Home() + "plugin/qxmusic/player.html";
    {
        auto program = mRun->Start(args);
        ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase), "http://127.0.0.1:" +
                                                                                std::to_string(api.Port())}));
        ASSERT_TRUE(B().Open(page)) << B().Error();
        EXPECT_TRUE(B().WaitFor("(window.chirpadooLoaded || []).length >= 2", 60000).asBool())
            << B().Eval("JSON.stringify(window.chirpadooLoaded || null)").asString();
        EXPECT_EQ(B().Eval("JSON.stringify(window.chirpadooLoaded.slice(0, 2))").asString(),
                  R"(["e2eVideo001","e2eVideo002"])");
        // The first video's end and duration are in; the second is playing.
        ASSERT_TRUE(WaitFor([&] { return Scalar(db, "SELECT duration FROM qxmusic_song WHERE yturl='e2eVideo002'") == "00:01"; },
                            std::chrono::seconds(30)));
        EXPECT_EQ(Scalar(db, "SELECT group_concat(duration||'|'||(lastplayedts IS NOT NULL), ',') FROM qxmusic_song "
                             "WHERE yturl LIKE 'e2eVideo%' ORDER BY id"),
                  "00:01|1,00:01|1");
        ExpectClean("music player page");

        // A dashboard is offered the widget with its size and place; what it reports is kept.
        cDashboardClient dash(mRun->Folder(), mBase);
        ASSERT_TRUE(dash.Ready()) << dash.Output();
        const std::string add = R"(add {"settings":{"height":200,"width":320},"src":"/plugin/qxmusic/player.html"})";
        ASSERT_TRUE(WaitFor([&] { return Has(Widget(dash), R"(widgetSize {"height":200,"width":320})"); },
                            std::chrono::seconds(30)));
        EXPECT_TRUE(Has(Widget(dash), add));
        EXPECT_TRUE(Has(Widget(dash), R"(widgetPosition {"left":0,"top":0})"));
        dash.Send(ParseJson(R"({"feed":"qxmusic_player","control":"widgetSize","message":{"width":400,"height":225}})"));
        ASSERT_TRUE(WaitFor([&] { return Route("/plugin/qxmusic/data/plugin")["widgetW"].asInt() == 400; },
                            std::chrono::seconds(30)));
        dash.Send(ParseJson(R"({"feed":"qxmusic_player","control":"widgetPosition","message":{"top":10,"left":20}})"));
        ASSERT_TRUE(WaitFor([&] { return ParseJson(ConfigRow(db, "qxmusic"))["widgetPosY"].asString() == "20"; },
                            std::chrono::seconds(30)))
            << ConfigRow(db, "qxmusic");
        EXPECT_EQ(ParseJson(ConfigRow(db, "qxmusic"))["widgetPosX"].asString(), "10");
        cDashboardClient second(mRun->Folder(), mBase, "second");
        ASSERT_TRUE(second.Ready()) << second.Output();
        ASSERT_TRUE(WaitFor([&] { return Has(Widget(second), R"(widgetSize {"height":225,"width":400})"); },
                            std::chrono::seconds(30)));
        EXPECT_TRUE(Has(Widget(second), R"(widgetPosition {"left":20,"top":10})"));
        // A ready page: the volume set in the setup reaches the clients; the switch off removes the widget.
        Json::Value set;
        set["field"] = "volume";
        set["value"] = "40";
        ASSERT_TRUE(WaitFor([&] {
            PostJson(Url("/plugin/qxmusic/set/config"), set, mRun->Folder());
            return Has(Widget(dash), "volume 40 set");
        }, std::chrono::seconds(30)));
        set["field"] = "enableWidget_player";
        set["value"] = "false";
        PostJson(Url("/plugin/qxmusic/set/config"), set, mRun->Folder());
        ASSERT_TRUE(WaitFor([&] { return Has(Widget(dash), "remove"); }, std::chrono::seconds(30)));
        ExpectClean("music player page, widget");
        // The page goes before the program: left open, it would try the stopped server again (and
        // log each refusal) for as long as the next start takes.
        ASSERT_TRUE(B().Open("about:blank")) << B().Error();
        cUiRun::Stop(*program);
    }
    SetConfigMembers(db, "qxmusic", {{"enableWidget_player", "true"}});
    // A local song alone in the rotation: the bot plays it, the page shows its name.
    Exec(db, "UPDATE qxmusic_playlist SET isenabled=0");
    Exec(db, "INSERT INTO qxmusic_song (title, artist, album, year, localpath) VALUES ('Local', 'E2E', 'Album', '2026', '" +
                 music + "/local.wav')");
    Exec(db, "INSERT INTO qxmusic_playlist (name, isenabled) VALUES ('files', 1)");
    Exec(db, "INSERT INTO qxmusic_playlistsong (playlistid, songid, sequence) SELECT (SELECT id FROM qxmusic_playlist "
             "WHERE name='files'), id, 0 FROM qxmusic_song WHERE title='Local'");
    {
        auto program = mRun->Start(args);
        const std::string null = ListedOption(Url("/audio/options/outputdrivers"), "No sound (null)");
        ASSERT_NE(null, "");
        Json::Value set;
        set["field"] = "audioDevice";
        set["value"] = null;
        EXPECT_EQ(ParseJson(PostJson(Url("/plugin/qxmusic/set/config"), set, mRun->Folder()).body)["result"].asString(),
                  "Successful");
        // The page left open tried its socket again while no program ran: those tries fail, as
        // they should (a loaded machine leaves it time for one more).
        B().Problems();
        ASSERT_TRUE(B().Open(page)) << B().Error();
        EXPECT_TRUE(B().WaitFor("document.getElementById('song').textContent === 'Local - E2E [Album(2026)]'", 60000)
                        .asBool())
            << PageText("song");
        ASSERT_TRUE(WaitFor([&] { return Scalar(db, "SELECT duration FROM qxmusic_song WHERE title='Local'") == "00:01"; },
                            std::chrono::seconds(30)));
        ExpectClean("music player page, local song");
        cUiRun::Stop(*program);
    }
    EXPECT_EQ(QuickCheck(db), "ok");
}

TEST_F(MusicPlayerE2E, WithoutTheYouTubePlayerAVideoIsSkippedAndALocalRequestPlays) {
    cChatInstall install(mBase);
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    Json::Value plan;
    Json::Value wait;
    wait["continue"] = true;
    plan["lines"].append(wait);
    plan["lines"].append(ChatStep("ann", "!sr Local", "ann: \"Local\" is #1"));
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    if (HasFatalFailure()) return;
    const std::string db = install.Db();
    const std::string music = install.Folder() + "/music";
    std::filesystem::create_directories(music);
    ASSERT_TRUE(WriteSilence(music + "/local.wav"));
    // The sample playlist's video plays first; the player's address is a port nothing listens on
    // (claimed for this test, never bound).
    const std::string closed = "http://127.0.0.1:" + std::to_string(install.Port() + 2);
    install.SetSettings("qxmusic", {{"pluginEnabled", "true"}, {"ytApiUrl", closed + "/iframe_api"}});
    Exec(db, "INSERT INTO qxmusic_song (title, artist, album, year, localpath) VALUES ('Local', 'E2E', 'Album', '2026', '" +
                 music + "/local.wav')");
    SeedTwitchViewer(db, "ann", 2001, 10);
    std::unique_ptr<cProgram> program =
        install.Start(certs, {}, {"-musicStartDelayMs=200", "-audioMusicFolders=" + music});
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    Json::Value requests;
    requests["enableTitleRequests"] = true;
    requests["requestRatio"] = 0;
    install.PostOk("/plugin/qxmusic/config/requestq", requests);
    const std::string null = ListedOption(install.Url("/audio/options/outputdrivers"), "No sound (null)");
    ASSERT_NE(null, "");
    Json::Value device;
    device["field"] = "audioDevice";
    device["value"] = null;
    install.PostOk("/plugin/qxmusic/set/config", device);
    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!sr $d", "$(qxmusic_cue, $d)")});
    if (HasFatalFailure()) return;

    ASSERT_EQ(FinishInstall(install.Port(), "streamer").status, 303);
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(install.Port()), closed}));
    ASSERT_TRUE(B().Open("http://localhost:" + std::to_string(install.Port()) + "/plugin/qxmusic/player.html"))
        << B().Error();
    // The video's player cannot load: the page says so and the video is skipped.
    EXPECT_TRUE(B().WaitFor("document.getElementById('state').textContent === 'The YouTube player could not be loaded; "
                            "YouTube songs are skipped, only local songs play.'",
                            60000)
                    .asBool())
        << PageText("state");
    const std::string sample = "M7lc1UVf-VE";
    EXPECT_TRUE(WaitFor([&] { return Scalar(db, "SELECT ifnull(lastplayedts,'') FROM qxmusic_song WHERE yturl=?",
                                            {sample}) != ""; },
                        std::chrono::seconds(30)));

    // The viewer's request for the local song plays within 5 s of its answer.
    ASSERT_TRUE(standIn.Continue());
    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answer in time\n" << standIn.Output() << program->Output();
    EXPECT_EQ(WithoutGreeting(Said(replies)), std::vector<std::string>{"ann: \"Local\" is #1"});
    EXPECT_TRUE(B().WaitFor("document.getElementById('song').textContent === 'Local - E2E [Album(2026)]'", 5000).asBool())
        << PageText("song") << " / " << PageText("state");
    // The failed script is the one problem the page had.
    for (const Json::Value& p : B().Problems())
        EXPECT_NE(webtest::cBrowser::Text(p).find("iframe_api"), std::string::npos) << webtest::cBrowser::Text(p);
    ASSERT_TRUE(B().Open("about:blank")) << B().Error();
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
}

}  // namespace
