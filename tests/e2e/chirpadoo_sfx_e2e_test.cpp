// Sound effects end to end: the real program with an ALSA configuration whose hinted file device
// stands for the streamer's speakers. The effect plays one of the shipped sounds of the media
// library; viewers in the scripted Twitch chat play it with "!horn" and pay in loyalty points.
#include "chat_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;


// Frames of the device's file (16-bit stereo) louder than the noise floor.
size_t LoudFrames(const std::string& raw) {
    const std::string bytes = ReadFile(raw);
    const int16_t* samples = reinterpret_cast<const int16_t*>(bytes.data());
    size_t loud = 0;
    for (size_t i = 0; i < bytes.size() / 4; ++i) loud += std::abs(static_cast<int>(samples[2 * i])) > 600 ? 1 : 0;
    return loud;
}

TEST(ChirpadooSfxE2E, AViewerPlaysAnEffectForPointsOnTheChosenOutput) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    // The machine's sound: the default device drops what it gets, the hinted one writes a file.
    const std::string raw = install.Folder() + "/speakers.raw";
    const std::string conf = WriteSpeakersConfig(install.Folder(), raw);
    // dora cannot pay; carl plays the effect, then asks for a reply that shows his line was taken.
    const std::string noFunds = "play sfx: insufficient funds.";
    Json::Value plan;
    Json::Value step;
    step["send"] = ViewerLine("dora", "#chan", "!horn");
    step["expect"] = noFunds;
    plan["lines"].append(step);
    step["send"] = ViewerLine("carl", "#chan", "!horn") + "\r\n" + ViewerLine("carl", "#chan", "!ping");
    step["expect"] = "pong";
    plan["lines"].append(step);
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    if (HasFatalFailure()) return;
    SeedTwitchViewer(install.Db(), "carl", 1001, 10);
    SeedTwitchViewer(install.Db(), "dora", 1002, 0);

    std::unique_ptr<cProgram> program = install.Start(certs, {{"ALSA_CONFIG_PATH", conf}});
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    // The output and the pieces of the effect as the pages offer them.
    const std::string speakers = ListedOption(install.Url("/audio/options/outputdrivers"), "speakers");
    ASSERT_NE(speakers, "");
    const std::string chime =
        OptionValue(ParseJson(Curl(install.Url("/plugin/qxmedia/options/media?type=audio/wav")).body),
                    "/media/qxmedia/chime.wav");
    ASSERT_NE(chime, "") << "the shipped sounds are in the library";
    const std::string points =
        OptionValue(ParseJson(Curl(install.Url("/plugin/qxloyalty/options/currencies")).body), "Points");
    ASSERT_NE(points, "");

    Json::Value setup;
    setup["pluginEnabled"] = true;
    setup["audioDevice"] = static_cast<Json::Int64>(std::stoll(speakers));
    setup["volume"] = 100;
    install.PostOk("/plugin/qxsfx/config/plugin", setup);
    Json::Value horn;
    horn["id"] = 4294967295u;
    horn["isenabled"] = true;
    horn["isrestricted"] = false;
    horn["suffix"] = "horn";
    horn["mediaid"] = std::stoi(chime);
    horn["currencyId"] = std::stoi(points);
    horn["currencyCost"] = 5;
    horn["adjustvolume"] = 100;
    install.PostOk("/plugin/qxsfx/config/sfx", horn);
    // Changes are POSTs.
    EXPECT_EQ(Curl(install.Url("/plugin/qxsfx/delete/sfx?id=1")).status, 405);
    install.SetUpChat("chirpbot", "chan",
                      {ViewerCommand("!horn", "$(qxsfx_play, horn)"), ViewerCommand("!ping", "pong")});
    if (HasFatalFailure()) return;

    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output();
    EXPECT_EQ(WithoutGreeting(Said(replies)), (std::vector<std::string>{noFunds, "pong"}));
    // The chime on the speakers.
    EXPECT_TRUE(WaitFor([&] { return LoudFrames(raw) > 2000; }, kChatDeadline)) << program->Output();

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    // Written back at the clean exit: carl paid once, dora nothing, one play counted.
    EXPECT_EQ(PointsOf(install.Db(), "carl"), "5");
    EXPECT_EQ(PointsOf(install.Db(), "dora"), "0");
    EXPECT_EQ(Scalar(install.Db(), "SELECT playcount FROM qxsfx_sfx WHERE suffix='horn'"), "1");
}

// The effects page's delete, as the streamer uses it: an effect that played a sound of the media
// library goes, and the library keeps every row and file; an effect whose own uploaded sound
// nothing else plays takes that sound, row and file, along.
class SfxDeleteE2E : public ChirpadooE2E {
protected:
    // The library's rows and the files of its folder, one line each.
    std::string LibraryState() {
        std::string state;
        for (const std::string& row :
             Column(Db(), "SELECT id||' '||filename FROM qxmedia_media WHERE filename LIKE '/media/qxmedia/%' ORDER BY id"))
            state += "row " + row + "\n";
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(mDir.Path() + "/media/qxmedia"))
            files.push_back(entry.path().filename().string());
        std::sort(files.begin(), files.end());
        for (const std::string& file : files) state += "file " + file + "\n";
        return state;
    }
    // An effect as the effect page adds it, at `volume` percent when one is given; its id.
    std::string AddEffect(const char* name, const char* mediaField, const std::string& media, int volume = -1) {
        Json::Value effect;
        if (volume >= 0) effect["adjustvolume"] = volume;
        effect["id"] = -1;
        effect["isenabled"] = true;
        effect["suffix"] = name;
        effect[mediaField] = std::stoi(media);
        const cHttpReply added = PostJson(Url("/plugin/qxsfx/config/sfx"), effect, mDir.Path());
        EXPECT_EQ(ParseJson(added.body)["result"].asString(), "Successful") << added.body;
        return Scalar(Db(), "SELECT sfxid FROM qxsfx_sfx WHERE suffix=?", {name});
    }
    cHttpReply DeleteEffect(const std::string& id) {
        Json::Value body;
        body["id"] = std::stoi(id);
        return PostJson(Url("/plugin/qxsfx/delete/sfx?id=" + id), body, mDir.Path());
    }
};

TEST_F(SfxDeleteE2E, AnEffectsDeleteKeepsTheLibrarysSoundAndTakesItsOwnUpload) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    cProgram program(mDir.Path(), Args());
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    const std::string ding =
        OptionValue(ParseJson(Curl(Url("/plugin/qxmedia/options/media?type=audio/wav")).body), "/media/qxmedia/ding.wav");
    ASSERT_NE(ding, "");
    const std::string library = LibraryState();
    ASSERT_NE(library.find("file ding.wav"), std::string::npos) << library;

    // "ding" plays the library's sound; "horn" a sound uploaded on its own form.
    const std::string dingEffect = AddEffect("ding", "mediaid", ding);
    const cHttpReply up = Curl(Url("/media/qxsfx"), "-F 'file=@" + zktest::SourcePath("htlocal/media/qxmedia/chime.wav") +
                                                        ";filename=horn.wav'");
    ASSERT_EQ(up.status, 200) << up.body;
    const std::string horn = Scalar(Db(), "SELECT id FROM qxmedia_media WHERE filename='/media/qxsfx/horn.wav'");
    ASSERT_NE(horn, "");
    const std::string hornEffect = AddEffect("horn", "sfx_files", horn);
    ASSERT_TRUE(std::filesystem::exists(mDir.Path() + "/media/qxsfx/horn.wav"));

    EXPECT_EQ(ParseJson(DeleteEffect(dingEffect).body)["result"].asString(), "Successful");
    EXPECT_EQ(Scalar(Db(), "SELECT count(*) FROM qxsfx_sfx WHERE suffix='ding'"), "0");
    EXPECT_EQ(LibraryState(), library) << "every row and file of the library stays";
    EXPECT_NE(OptionValue(ParseJson(Curl(Url("/plugin/qxmedia/options/media?type=audio/wav")).body), "/media/qxmedia/ding.wav"),
              "");

    EXPECT_EQ(ParseJson(DeleteEffect(hornEffect).body)["result"].asString(), "Successful");
    EXPECT_EQ(Scalar(Db(), "SELECT count(*) FROM qxmedia_media WHERE id=?", {horn}), "0");
    EXPECT_FALSE(std::filesystem::exists(mDir.Path() + "/media/qxsfx/horn.wav")) << "no file is left without its row";
    EXPECT_EQ(LibraryState(), library);
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitExit(), 0) << program.Output();
}

// Two effects share a sound uploaded on the first one's form: that form's "Remove" is refused,
// naming the second effect, and both effects still play the sound on the speakers.
TEST_F(SfxDeleteE2E, TheUploadsRemoveKeepsASoundThatAnotherEffectPlays) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    const std::string raw = mDir.Path() + "/speakers.raw";
    const std::string conf = WriteSpeakersConfig(mDir.Path(), raw);
    cProgram program(mDir.Path(), Args(), {{"ALSA_CONFIG_PATH", conf}});
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    const std::string speakers = ListedOption(Url("/audio/options/outputdrivers"), "speakers");
    ASSERT_NE(speakers, "");
    Json::Value setup;
    setup["pluginEnabled"] = true;
    setup["audioDevice"] = static_cast<Json::Int64>(std::stoll(speakers));
    setup["volume"] = 100;
    ASSERT_EQ(ParseJson(PostJson(Url("/plugin/qxsfx/config/plugin"), setup, mDir.Path()).body)["result"].asString(),
              "Successful");
    const std::string ding =
        OptionValue(ParseJson(Curl(Url("/plugin/qxmedia/options/media?type=audio/wav")).body), "/media/qxmedia/ding.wav");
    ASSERT_NE(ding, "");

    // "first" gets its sound on its own form; "second" picks that sound from the list.
    const std::string first = AddEffect("first", "mediaid", ding, 100);
    const cHttpReply up = Curl(Url("/media/qxsfx"), "-F 'id=" + first + "' -F 'file=@" +
                                                        zktest::SourcePath("htlocal/media/qxmedia/chime.wav") +
                                                        ";filename=horn.wav'");
    ASSERT_EQ(up.status, 200) << up.body;
    const std::string horn = Scalar(Db(), "SELECT id FROM qxmedia_media WHERE filename='/media/qxsfx/horn.wav'");
    ASSERT_NE(horn, "");
    ASSERT_EQ(Scalar(Db(), "SELECT mediaid FROM qxsfx_sfx WHERE sfxid=?", {first}), horn);
    const std::string second = AddEffect("second", "mediaid", horn, 100);

    // The first form's "Remove", as the upload field sends it.
    const cHttpReply removed = Curl(Url("/media/qxsfx?id=" + horn), "-X DELETE");
    EXPECT_EQ(removed.status, 400) << removed.body;
    const Json::Value answer = ParseJson(removed.body);
    EXPECT_EQ(answer["result"].asString(), "Failed") << removed.body;
    EXPECT_NE(answer["message"].asString().find("the sound effect \"second\""), std::string::npos) << removed.body;
    EXPECT_EQ(Scalar(Db(), "SELECT count(*) FROM qxmedia_media WHERE id=?", {horn}), "1");
    EXPECT_TRUE(std::filesystem::exists(mDir.Path() + "/media/qxsfx/horn.wav"));
    for (const std::string& effect : {first, second}) {
        SCOPED_TRACE(effect);
        EXPECT_EQ(Scalar(Db(), "SELECT mediaid FROM qxsfx_sfx WHERE sfxid=?", {effect}), horn);
        Json::Value play;
        play["id"] = std::stoi(effect);
        const Json::Value played = ParseJson(PostJson(Url("/plugin/qxsfx/test"), play, mDir.Path()).body);
        EXPECT_EQ(played["result"].asString(), "Played " + Scalar(Db(), "SELECT suffix FROM qxsfx_sfx WHERE sfxid=?", {effect}))
            << played;
    }
    // The sound on the speakers.
    EXPECT_TRUE(WaitFor([&] { return LoudFrames(raw) > 2000; }, kChatDeadline)) << program.Output();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitExit(), 0) << program.Output();
}

class SfxUiE2E : public ChirpadooUiE2E {};

TEST_F(SfxUiE2E, TheStreamerSetsUpTheOutputAndAnEffectOnThePages) {
    // The machine's sound: the hinted device, chosen on the setup page, writes a file.
    const std::string raw = mRun->Folder() + "/speakers.raw";
    auto program = mRun->Start({}, {{"ALSA_CONFIG_PATH", WriteSpeakersConfig(mRun->Folder(), raw)}});
    ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));
    EXPECT_TRUE(Route("/plugin/data?id=qxsfx")["isloaded"].asBool());
    EXPECT_TRUE(Route("/plugin/data?id=qxmedia")["isloaded"].asBool());

    // The library holds the shipped media.
    Show("#/plugins/qxmedia/media");
    Visit("media-library");
    EXPECT_TRUE(B().WaitFor("document.querySelectorAll('main tbody tr[data-id]').length === 3").asBool());

    Show("#/plugins/qxsfx/plugin");
    Visit("sfx-plugin");
    ASSERT_TRUE(B().Click("main input[name=\"pluginEnabled\"]"));
    ASSERT_TRUE(B().Choose("main select[name=\"audioDevice\"]", "speakers")) << B().Error();
    ASSERT_TRUE(B().Type("main input[name=\"volume\"]", "40"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update SFX Plugin Setup: Successful"));
    const Json::Value setup = Route("/plugin/qxsfx/data/plugin");
    EXPECT_TRUE(setup["pluginEnabled"].asBool());
    EXPECT_EQ(setup["volume"].asUInt(), 40u);
    const std::string speakers = OptionValue(Route("/audio/options/outputdrivers"), "speakers");
    ASSERT_NE(speakers, "");
    EXPECT_EQ(static_cast<int32_t>(setup["audioDevice"].asInt64()), static_cast<int32_t>(std::stoll(speakers))) << setup;

    // A new effect with a sound uploaded on its form.
    Show("#/plugins/qxsfx/effect?id=-1");
    Visit("sfx-effect");
    ASSERT_TRUE(B().Type("main input[name=\"suffix\"]", "horn"));
    ASSERT_TRUE(B().Click("main input[name=\"isenabled\"]"));
    Json::Value sound(Json::arrayValue);
    sound.append(zktest::SourcePath("htlocal/media/qxmedia/ding.wav"));
    ASSERT_TRUE(B().Call(webtest::cBrowser::Command("files").Set("selector", "main .upload input[type=file]")
                             .Set("paths", sound))["ok"].asBool())
        << B().Error();
    ASSERT_TRUE(mRun->Notice("Uploaded ding.wav"));
    ASSERT_TRUE(B().Choose("main select[name=\"currencyId\"]", "Points"));
    ASSERT_TRUE(B().Type("main input[name=\"currencyCost\"]", "5"));
    ASSERT_TRUE(B().Type("main input[name=\"adjustvolume\"]", "100"));
    ASSERT_TRUE(Save());
    // The page goes back once saved.
    ASSERT_TRUE(WaitFor([&] { return Route("/plugin/qxsfx/data/effects")["records"].asUInt() == 1; }, 60s));
    const Json::Value grid = Route("/plugin/qxsfx/data/effects");
    ASSERT_EQ(grid["records"].asUInt(), 1u) << grid;
    EXPECT_EQ(grid["rows"][0]["cell"][2].asString(), "horn");
    EXPECT_EQ(grid["rows"][0]["cell"][4].asString(), "Points");
    // The upload is the effect's sound, stored in the program's media folder, not in the checkout.
    const std::string effect = grid["rows"][0]["id"].asString();
    EXPECT_EQ(ReadFile(mRun->Folder() + "/media/qxsfx/ding.wav"),
              ReadFile(zktest::SourcePath("htlocal/media/qxmedia/ding.wav")));
    EXPECT_FALSE(std::filesystem::exists(zktest::SourcePath("htlocal/media/qxsfx/ding.wav")));
    Show("#/plugins/qxsfx/effects");
    Visit("sfx-effects");
    EXPECT_TRUE(B().WaitFor("document.querySelectorAll('main tbody tr[data-id]').length === 1").asBool());
    // The effect's sound by its file's name, as its form shows it.
    EXPECT_EQ(B().Eval("document.querySelector('main tbody tr[data-id] td[data-label=\"Sound\"]').textContent").asString(),
              "ding.wav");

    // The page's test button plays it on the chosen output.
    ASSERT_TRUE(B().Type("main .action input[name=\"id\"]", effect));
    ASSERT_TRUE(B().Click("main .action button"));
    ASSERT_TRUE(mRun->Notice("SFX Test: Played horn"));
    EXPECT_TRUE(WaitFor([&] { return LoudFrames(raw) > 1000; }, 60s)) << program->Output();
    ExpectClean("sound effect pages");
    cUiRun::Stop(*program);
    EXPECT_EQ(Scalar(mRun->Db(), "SELECT m.filename FROM qxsfx_sfx s JOIN qxmedia_media m ON m.id = s.mediaid"),
              "/media/qxsfx/ding.wav");
}

}  // namespace
