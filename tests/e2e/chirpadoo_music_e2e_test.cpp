// The music plugin in the real program, as a streamer sets it up: the host starts it from its
// manifest, both setup pages are filled in headless Chromium, saved and read back, the test
// load answers, and the settings and music folders survive a restart (a folder given on the
// command line wins). The database passes quick_check afterwards. An MP3 that lame tagged twice
// is imported through the import routes with its whole title.
#include <cstdlib>
#include <filesystem>

#include "ui_e2e_support.h"

namespace {

using namespace e2e;

class MusicE2E : public ChirpadooUiE2E {
protected:
    Json::Value Data() { return Route("/plugin/qxmusic/data/plugin"); }
    // Types over the value of the input of that name.
    void TypeInto(const char* name, const std::string& text) {
        ASSERT_TRUE(B().Type(std::string("main input[name=\"") + name + "\"]", text)) << name << " " << B().Error();
    }
};

TEST_F(MusicE2E, BothSetupPagesRoundTripAndTheSettingsSurviveARestart) {
    const std::string music = mRun->Folder() + "/music";
    const std::string other = mRun->Folder() + "/other music";
    std::filesystem::create_directories(music);
    std::filesystem::create_directories(other);
    {
        auto program = mRun->Start();
        ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
        ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));
        // The host started the plugin from its manifest; it begins switched off.
        EXPECT_TRUE(Route("/plugin/data?id=qxmusic")["isloaded"].asBool());
        EXPECT_FALSE(Data()["pluginEnabled"].asBool());

        Show("#/plugins/qxmusic/plugin");
        Visit("music-plugin");
        EXPECT_EQ(Value("main input[name=\"volume\"]"), "100");
        ASSERT_TRUE(B().Click("main input[name=\"pluginEnabled\"]"));
        TypeInto("volume", "40");
        TypeInto("audioMusicFolders", music);
        TypeInto("widgetW", "360");
        ASSERT_TRUE(Save());
        ASSERT_TRUE(mRun->Notice("Update Music Plugin Setup: Successful"));
        // The answer is shown before the form is filled again with what the program kept (and its
        // button is back): typing before that would be overwritten.
        ASSERT_TRUE(B().WaitFor("document.querySelector('main form.form').dataset.saved === 'true'").asBool());
        // A folder that does not exist is refused and nothing of the page changes.
        TypeInto("audioMusicFolders", mRun->Folder() + "/missing");
        TypeInto("volume", "70");
        ASSERT_TRUE(Save());
        ASSERT_TRUE(mRun->Notice("Update Music Plugin Setup: Failed"));
        // The refusal is a 400 the browser notes for that save; nothing else went wrong.
        for (const Json::Value& p : Problems())
            EXPECT_NE(p["url"].asString().find("/plugin/qxmusic/config/plugin"), std::string::npos)
                << webtest::cBrowser::Text(p);
        Show("#/plugins/qxmusic/plugin");
        EXPECT_TRUE(Checked("main input[name=\"pluginEnabled\"]"));
        EXPECT_EQ(Value("main input[name=\"volume\"]"), "40");
        EXPECT_EQ(Value("main input[name=\"audioMusicFolders\"]"), music);
        EXPECT_EQ(Value("main input[name=\"widgetW\"]"), "360");
        // The test load: no player page is open; the page shows the answer's result.
        ASSERT_TRUE(B().Type("main .action input[name=\"v\"]", "M7lc1UVf-VE"));
        B().Eval("document.getElementById('notices').replaceChildren()");
        ASSERT_TRUE(B().Click("main .action button"));
        ASSERT_TRUE(mRun->Notice("success"));
        ExpectClean("music plugin page");

        Show("#/plugins/qxmusic/requestq");
        Visit("music-requests");
        TypeInto("currencyCost", "5");
        TypeInto("requestRatio", "3");
        ASSERT_TRUE(B().Click("main input[name=\"enableTitleRequests\"]"));
        ASSERT_TRUE(B().Choose("main select[name=\"currencyId\"]", "Points"));
        ASSERT_TRUE(Save());
        ASSERT_TRUE(mRun->Notice("Update Request Queue Setup: Successful"));
        Show("#/plugins/qxmusic/requestq");
        EXPECT_EQ(Value("main input[name=\"currencyCost\"]"), "5");
        EXPECT_TRUE(Checked("main input[name=\"enableTitleRequests\"]"));
        EXPECT_EQ(B().Eval("document.querySelector('main select[name=\"currencyId\"]').selectedOptions[0].textContent")
                      .asString(),
                  "Points");
        ExpectClean("music request page");
        cUiRun::Stop(*program);
    }
    {
        auto program = mRun->Start();
        const Json::Value data = Data();
        EXPECT_TRUE(data["pluginEnabled"].asBool());
        EXPECT_EQ(data["volume"].asUInt(), 40u);
        EXPECT_EQ(data["widgetW"].asInt(), 360);
        EXPECT_EQ(data["audioMusicFolders"].asString(), music) << "kept with the application's settings";
        const Json::Value queue = Route("/plugin/qxmusic/data/requestq");
        EXPECT_EQ(queue["currencyCost"].asUInt(), 5u);
        EXPECT_EQ(queue["requestRatio"].asUInt(), 3u);
        EXPECT_NE(queue["currencyId"].asUInt(), 0u);
        cUiRun::Stop(*program);
    }
    {
        // A folder given on the command line wins over the stored one.
        auto program = mRun->Start({"-audioMusicFolders=" + other});
        EXPECT_EQ(Data()["audioMusicFolders"].asString(), other);
        cUiRun::Stop(*program);
    }
    const std::string log = ReadFile(mRun->Folder() + "/logs/chirpadoo.syslog");
    EXPECT_EQ(log.find("left registered after Shutdown"), std::string::npos);
    EXPECT_EQ(QuickCheck(mRun->Db()), "ok");
}

class MusicImportE2E : public ChirpadooE2E {};

TEST_F(MusicImportE2E, AnMp3WithBothTagsIsImportedWithItsWholeNonLatinTitle) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    const std::string music = mDir.Path() + "/music";
    std::filesystem::create_directories(music);
    const std::string silence = mDir.Path() + "/silence.wav";
    ASSERT_TRUE(WriteSilence(silence));
    // lame's default: a title that does not fit ID3v1 gets an ID3v2 tag as well, and the ID3v1
    // one keeps its first 30 bytes in Latin-1 ("???" for what Latin-1 lacks).
    const std::string title = "Ünïcødé Sông 日本語 on the long road home";
    const std::string file = music + "/song.mp3";
    ASSERT_EQ(std::system(("LC_ALL=C.UTF-8 lame --quiet --tt '" + title + "' --ta 'Bänd' '" + silence + "' '" + file + "'")
                              .c_str()),
              0);
    const std::string bytes = ReadFile(file);
    ASSERT_EQ(bytes.rfind("ID3", 0), 0u);
    ASSERT_EQ(bytes.compare(bytes.size() - 128, 3, "TAG"), 0);

    cProgram program(mDir.Path(), Args({"-audioMusicFolders=" + music}));
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    Json::Value folder;
    folder["field"] = "LastImportPath";
    folder["value"] = music;
    EXPECT_EQ(ParseJson(PostJson(Url("/plugin/qxmusic/set/config"), folder, mDir.Path()).body)["result"].asString(),
              "Successful");
    const std::string request =
        ParseJson(Curl(Url("/plugin/qxmusic/import/local")).body)["requestid"].asString();
    Json::Value tree;
    ASSERT_TRUE(WaitFor(
        [&] {
            tree = ParseJson(Curl(Url("/plugin/qxmusic/import/results?requestid=" + request)).body);
            return tree.isObject() && !tree.empty() && !tree.isMember("scanning");
        },
        kStartDeadline))
        << tree;
    // The file's node: its path's folders, then its name.
    const Json::Value* node = &tree;
    for (const auto& part : std::filesystem::path(file)) node = &(*node)[part.string()];
    Json::Value files;
    files["files"].append((*node)["id"]);
    const Json::Value answer =
        ParseJson(PostJson(Url("/plugin/qxmusic/import/local?requestid=" + request), files, mDir.Path()).body);
    EXPECT_EQ(answer["result"].asString(), "Successful. Imported 1 songs.") << answer;
    std::string stored;
    EXPECT_TRUE(WaitFor(
        [&] {
            stored = Scalar(Db(), "SELECT title||'|'||artist FROM qxmusic_song WHERE localpath=?", {file});
            return !stored.empty();
        },
        kStartDeadline));
    EXPECT_EQ(stored, title + "|Bänd");
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitExit(), 0) << program.Output();
    // The GET and the POST handler of one import route are no duplicate registration.
    EXPECT_EQ(program.Output().find("duplicate url being registered"), std::string::npos);
}

}  // namespace
