// The media library end to end, as curl -F and the settings pages send files: where uploads land
// (the data folder, never the checkout the web folders link), which route may remove which media,
// the shipped sounds put in place, and the type of a file sent without one.
#include <filesystem>
#include <functional>
#include <map>

#include "e2e_support.h"
#include "ui_e2e_support.h"
#include "zktest_paths.h"

namespace {

using namespace e2e;

class ChirpadooMediaE2E : public ChirpadooE2E {
protected:
    std::string Folder() const { return mDir.Path(); }
    // A file sent as `field` (curl -F, with curl's own type: none for sounds) to a media route.
    cHttpReply Upload(const std::string& route, const std::string& field, const std::string& file,
                      const std::string& name, const std::string& type = "") {
        return Curl(Url(route), "-F '" + field + "=@" + file + ";filename=" + name + (type.empty() ? "" : ";type=" + type) + "'");
    }
    // The checkout's changes and files git does not know, as `git status` lists them ("" for a
    // source folder that is no git checkout).
    static std::string CheckoutStatus() {
        return Capture("git -C '" + zktest::SourcePath("") + "' status --porcelain --untracked-files=all 2>/dev/null");
    }
    std::string Route(const std::string& path) { return Curl(Url(path)).body; }
};

TEST_F(ChirpadooMediaE2E, ARouteRemovesOnlyItsOwnPluginsMediaAndKeepsNoUnrecordedFile) {
    ASSERT_TRUE(LinkWebFolders(Folder()));
    cProgram program(Folder(), Args());
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    const std::string coin = zktest::SourcePath("htlocal/media/qxmedia/coin.png");
    // The poll's image and the queue's, from their settings pages' fields.
    const cHttpReply poll = Upload("/media/qxpoll", "activePollImage_files", coin, "poll.png", "image/png");
    ASSERT_EQ(poll.status, 200) << poll.body;
    const cHttpReply queue = Upload("/media/qxqueue", "displayNext_nextImage_files", coin, "queue.png", "image/png");
    ASSERT_EQ(queue.status, 200) << queue.body;
    const std::string pollImage = ParseJson(Route("/plugin/qxpoll/data/plugin"))["activePollImage"].asString();
    const std::string queueImage = ParseJson(Route("/plugin/qxqueue/data/plugin"))["nextImage"].asString();
    ASSERT_NE(pollImage, "");
    ASSERT_NE(queueImage, "");
    ASSERT_NE(pollImage, queueImage);

    // The queue's route, asked to remove the poll's image, leaves it and the queue's own alone.
    EXPECT_EQ(Curl(Url("/media/qxqueue?id=" + pollImage), "-X DELETE").status, 404);
    EXPECT_EQ(Scalar(Db(), "SELECT filename FROM qxmedia_media WHERE id=?", {pollImage}), "/media/qxpoll/poll.png");
    EXPECT_TRUE(std::filesystem::exists(Folder() + "/media/qxpoll/poll.png"));
    EXPECT_EQ(Curl(Url("/media/qxpoll/poll.png")).status, 200);
    EXPECT_EQ(ParseJson(Route("/plugin/qxpoll/data/plugin"))["activePollImage"].asString(), pollImage);
    EXPECT_EQ(ParseJson(Route("/plugin/qxqueue/data/plugin"))["nextImage"].asString(), queueImage);
    // Its own image it removes.
    EXPECT_EQ(Curl(Url("/media/qxqueue?id=" + queueImage), "-X DELETE").status, 200);
    EXPECT_FALSE(std::filesystem::exists(Folder() + "/media/qxqueue/queue.png"));
    EXPECT_EQ(ParseJson(Route("/plugin/qxqueue/data/plugin"))["nextImage"].asUInt(), 0u) << "no image: 0";
    EXPECT_TRUE(std::filesystem::exists(Folder() + "/media/qxpoll/poll.png"));

    // A file from a field the alert page does not keep: refused, and nothing left on disk.
    const std::string rows = Scalar(Db(), "SELECT count(*) FROM qxmedia_media");
    const cHttpReply generic = Upload("/media/qxalert", "file", coin, "stray.png", "image/png");
    EXPECT_EQ(generic.status, 400) << generic.body;
    EXPECT_FALSE(std::filesystem::exists(Folder() + "/media/qxalert/stray.png"));
    EXPECT_EQ(Scalar(Db(), "SELECT count(*) FROM qxmedia_media"), rows);
    // The alert's own fields are kept, with their rows.
    EXPECT_EQ(Upload("/media/qxalert", "image_files", coin, "alert.png", "image/png").status, 200);
    EXPECT_EQ(Scalar(Db(), "SELECT count(*) FROM qxmedia_media WHERE filename='/media/qxalert/alert.png'"), "1");
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitExit(), 0) << program.Output();
}

TEST_F(ChirpadooMediaE2E, ShippedSoundsArePutInPlaceAndASoundSentWithoutATypeIsOfferedForEffects) {
    ASSERT_TRUE(LinkWebFolders(Folder()));
    // The media folder exists before the first start, with a sound of the streamer's own under a
    // shipped name.
    std::filesystem::create_directories(Folder() + "/media/qxmedia");
    ASSERT_TRUE(WriteSilence(Folder() + "/media/qxmedia/ding.wav"));
    const std::string own = ReadFile(Folder() + "/media/qxmedia/ding.wav");
    cProgram program(Folder(), Args());
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    const std::string chime = zktest::SourcePath("htlocal/media/qxmedia/chime.wav");
    EXPECT_EQ(ReadFile(Folder() + "/media/qxmedia/chime.wav"), ReadFile(chime));
    EXPECT_EQ(ReadFile(Folder() + "/media/qxmedia/coin.png"), ReadFile(zktest::SourcePath("htlocal/media/qxmedia/coin.png")));
    EXPECT_EQ(ReadFile(Folder() + "/media/qxmedia/ding.wav"), own);

    // The effect page's sound picker, as its definition names it.
    const Json::Value definition = ParseJson(ReadFile(zktest::SourcePath("htlocal/plugin/qxsfx/definition.json")));
    std::string picker;
    std::function<void(const Json::Value&)> find = [&](const Json::Value& v) {
        if (v.isObject() && v["key"].asString() == "mediaid" && v["options"].isString()) picker = v["options"].asString();
        if (v.isObject() || v.isArray())
            for (const Json::Value& member : v) find(member);
    };
    find(definition);
    ASSERT_NE(picker, "");
    EXPECT_NE(OptionValue(ParseJson(Route(picker)), "/media/qxmedia/chime.wav"), "");
    // curl -F sends a sound as "application/octet-stream": the library keeps the sound's type.
    const cHttpReply up = Upload("/media/qxsfx", "file", chime, "horn.wav");
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(Scalar(Db(), "SELECT mimetype FROM qxmedia_media WHERE filename='/media/qxsfx/horn.wav'"), "audio/wav");
    EXPECT_NE(OptionValue(ParseJson(Route(picker)), "/media/qxsfx/horn.wav"), "") << Route(picker);
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitExit(), 0) << program.Output();
}

// The Media page's delete, as its grid posts it, on the library's own files only, and not on one
// that an effect or an alert plays or a splat throws: the refusal names who uses it, and row and
// file stay.
TEST_F(ChirpadooMediaE2E, TheLibrarysDeleteRefusesAFileInUseOrOfAnotherPage) {
    ASSERT_TRUE(LinkWebFolders(Folder()));
    cProgram program(Folder(), Args());
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    const Json::Value library = ParseJson(Route("/plugin/qxmedia/options/media"));
    const std::string chime = OptionValue(library, "/media/qxmedia/chime.wav");
    const std::string coin = OptionValue(library, "/media/qxmedia/coin.png");
    const std::string ding = OptionValue(library, "/media/qxmedia/ding.wav");
    ASSERT_NE(chime, "");
    ASSERT_NE(coin, "");
    ASSERT_NE(ding, "");
    // The effect "boop" plays the chime, the follow alert shows the coin; an effect's own upload.
    Json::Value boop;
    boop["id"] = -1;
    boop["isenabled"] = true;
    boop["suffix"] = "boop";
    boop["mediaid"] = std::stoi(chime);
    ASSERT_EQ(ParseJson(PostJson(Url("/plugin/qxsfx/config/sfx"), boop, Folder()).body)["result"].asString(), "Successful");
    const std::string effect = Scalar(Db(), "SELECT sfxid FROM qxsfx_sfx WHERE suffix='boop'");
    const std::string follow = Scalar(Db(), "SELECT id FROM qxalert_alert WHERE name='follow' ORDER BY id LIMIT 1");
    ASSERT_NE(follow, "");
    Json::Value alert = ParseJson(Route("/plugin/qxalert/data/alert?id=" + follow));
    alert["imageid"] = std::stoi(coin);
    ASSERT_EQ(ParseJson(PostJson(Url("/plugin/qxalert/config/alert"), alert, Folder()).body)["result"].asString(),
              "Successful");
    ASSERT_EQ(Upload("/media/qxsfx", "file", zktest::SourcePath("htlocal/media/qxmedia/chime.wav"), "horn.wav").status, 200);
    const std::string horn = Scalar(Db(), "SELECT id FROM qxmedia_media WHERE filename='/media/qxsfx/horn.wav'");
    ASSERT_NE(horn, "");

    // The splat "sparkle" throws an image uploaded to the library, named by its address as the
    // splat page takes it.
    ASSERT_EQ(Upload("/media/qxmedia", "file", zktest::SourcePath("htdocs/images/icons/chirpadoo-64.png"), "stars.png",
                     "image/png")
                  .status,
              200);
    const std::string stars = Scalar(Db(), "SELECT id FROM qxmedia_media WHERE filename='/media/qxmedia/stars.png'");
    ASSERT_NE(stars, "");
    Json::Value splat;
    splat["id"] = 4294967295u;
    splat["enabled"] = true;
    splat["name"] = "sparkle";
    splat["imgurl"] = "/media/qxmedia/stars.png";
    splat["showsplatterer"] = true;
    ASSERT_EQ(ParseJson(PostJson(Url("/plugin/qxsplatter/config/splat"), splat, Folder()).body)["result"].asString(),
              "Successful");

    struct cCase {
        std::string mId, mFile;  // the file below the media folder
        const char* mSaid;       // in the refusal; "" for a delete
    };
    const std::vector<cCase> cases = {
        {chime, "qxmedia/chime.wav", "used by the sound effect \"boop\""},
        {coin, "qxmedia/coin.png", "used by the alert \"follow\""},
        {stars, "qxmedia/stars.png", "used by the splat \"sparkle\""},
        {horn, "qxsfx/horn.wav", "not a file of the media library"},
        {ding, "qxmedia/ding.wav", ""},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mFile);
        Json::Value body;
        body["id"] = std::stoi(c.mId);
        const cHttpReply reply = PostJson(Url("/plugin/qxmedia/delete/media?id=" + c.mId), body, Folder());
        const Json::Value answer = ParseJson(reply.body);
        const bool deleted = std::string(c.mSaid).empty();
        EXPECT_EQ(reply.status, deleted ? 200 : 400) << reply.body;
        EXPECT_EQ(answer["result"].asString(), deleted ? "Successful" : "Failed") << reply.body;
        if (!deleted) {
            EXPECT_NE(answer["message"].asString().find(c.mSaid), std::string::npos) << reply.body;
        }
        EXPECT_EQ(Scalar(Db(), "SELECT count(*) FROM qxmedia_media WHERE id=?", {c.mId}), deleted ? "0" : "1");
        EXPECT_EQ(std::filesystem::exists(Folder() + "/media/" + c.mFile), !deleted);
    }
    // The effect's form still shows its sound.
    const Json::Value form = ParseJson(Route("/plugin/qxsfx/data/sfx?id=" + effect));
    EXPECT_EQ(form["mediaid"].asString(), chime) << form;
    ASSERT_EQ(form["sfx"].size(), 1u) << form;
    EXPECT_EQ(form["sfx"][0]["url"].asString(), "/media/qxmedia/chime.wav");
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitExit(), 0) << program.Output();
}

// A file is in use while any plugin's stored address or id names it: the Media page's delete, as
// its grid posts it, is refused for each kind of user and names it; an address as the page that
// shows it resolves it (a splat's relative path with a ".." step, as the overlay reads it). A file
// no one uses goes.
TEST_F(ChirpadooMediaE2E, TheLibrarysDeleteRefusesAFileEveryKindOfUserShows) {
    ASSERT_TRUE(LinkWebFolders(Folder()));
    cProgram program(Folder(), Args());
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    const std::string sound = zktest::SourcePath("htlocal/media/qxmedia/chime.wav");
    const std::string image = zktest::SourcePath("htdocs/images/icons/chirpadoo-64.png");
    std::map<std::string, std::string> ids;
    for (const char* name : {"beep.wav", "badge.png", "stars.png", "tune.wav", "cover.png", "blood.png", "free.png"}) {
        const bool png = std::string(name).ends_with(".png");
        ASSERT_EQ(Upload("/media/qxmedia", "file", png ? image : sound, name, png ? "image/png" : "").status, 200) << name;
        ids[name] = Scalar(Db(), "SELECT id FROM qxmedia_media WHERE filename=?", {std::string("/media/qxmedia/") + name});
        ASSERT_NE(ids[name], "") << name;
    }
    auto post = [this](const std::string& route, const Json::Value& body) {
        const cHttpReply reply = PostJson(Url(route), body, Folder());
        EXPECT_EQ(ParseJson(reply.body)["result"].asString(), "Successful") << route << " " << reply.body;
    };
    Json::Value effect;
    effect["id"] = -1;
    effect["isenabled"] = true;
    effect["suffix"] = "bleep";
    effect["mediaid"] = std::stoi(ids["beep.wav"]);
    post("/plugin/qxsfx/config/sfx", effect);
    const std::string follow = Scalar(Db(), "SELECT id FROM qxalert_alert WHERE name='follow' ORDER BY id LIMIT 1");
    ASSERT_NE(follow, "");
    Json::Value alert = ParseJson(Route("/plugin/qxalert/data/alert?id=" + follow));
    alert["imageid"] = std::stoi(ids["badge.png"]);
    post("/plugin/qxalert/config/alert", alert);
    Json::Value splat;
    splat["id"] = 4294967295u;
    splat["enabled"] = true;
    splat["name"] = "sparkle";
    splat["imgurl"] = "media/qxmedia/x/../stars.png";
    splat["showsplatterer"] = true;
    post("/plugin/qxsplatter/config/splat", splat);
    // One song plays a library file, another shows a library picture as its cover.
    Json::Value played;
    played["id"] = -1;
    played["title"] = "Theme";
    played["localpath"] = Folder() + "/media/qxmedia/tune.wav";
    post("/plugin/qxmusic/config/song", played);
    Json::Value covered;
    covered["id"] = -1;
    covered["title"] = "Ballad";
    covered["albumart"] = Url("/media/qxmedia/cover.png");
    covered["yturl"] = "M7lc1UVf-VE";
    post("/plugin/qxmusic/config/song", covered);
    // The CS:GO overlay's blood picture is picked from the library.
    Json::Value csgo;
    csgo["bloodSetup[bloodImage]"] = std::stoi(ids["blood.png"]);
    post("/plugin/qxcsgo/config/plugin", csgo);

    const struct {
        const char* mFile;
        const char* mSaid;  // in the refusal; "" for a delete
    } cases[] = {
        {"beep.wav", "is used by the sound effect \"bleep\"; choose another file there first"},
        {"badge.png", "is used by the alert \"follow\"; choose another file there first"},
        {"stars.png", "is used by the splat \"sparkle\"; choose another file there first"},
        {"tune.wav", "is used by the song \"Theme\"; choose another file there first"},
        {"cover.png", "is used by the song \"Ballad\"; choose another file there first"},
        {"blood.png", "is used by the CS:GO setting \"bloodImage\"; choose another file there first"},
        {"free.png", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mFile);
        const std::string id = ids[c.mFile];
        Json::Value body;
        body["id"] = std::stoi(id);
        const cHttpReply reply = PostJson(Url("/plugin/qxmedia/delete/media?id=" + id), body, Folder());
        const Json::Value answer = ParseJson(reply.body);
        const bool deleted = std::string(c.mSaid).empty();
        EXPECT_EQ(answer["result"].asString(), deleted ? "Successful" : "Failed") << reply.body;
        if (!deleted) {
            EXPECT_EQ(answer["message"].asString(), std::string("/media/qxmedia/") + c.mFile + " " + c.mSaid) << reply.body;
        }
        EXPECT_EQ(Scalar(Db(), "SELECT count(*) FROM qxmedia_media WHERE id=?", {id}), deleted ? "0" : "1");
        EXPECT_EQ(std::filesystem::exists(Folder() + "/media/qxmedia/" + c.mFile), !deleted);
    }
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitExit(), 0) << program.Output();
}

// A shipped sound deleted on the Media page is put back at the next start, as every shipped file
// the media folder lacks, and comes back into the library with it: every file of the library's
// folder has its one row.
TEST_F(ChirpadooMediaE2E, AShippedSoundDeletedOnThePageComesBackWithItsRowAtTheNextStart) {
    ASSERT_TRUE(LinkWebFolders(Folder()));
    const std::string ding = Folder() + "/media/qxmedia/ding.wav";
    {
        cProgram program(Folder(), Args());
        ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
        const std::string id = OptionValue(ParseJson(Route("/plugin/qxmedia/options/media")), "/media/qxmedia/ding.wav");
        ASSERT_NE(id, "");
        Json::Value body;
        body["id"] = std::stoi(id);
        const cHttpReply deleted = PostJson(Url("/plugin/qxmedia/delete/media?id=" + id), body, Folder());
        EXPECT_EQ(ParseJson(deleted.body)["result"].asString(), "Successful") << deleted.body;
        EXPECT_FALSE(std::filesystem::exists(ding));
        program.Signal(SIGTERM);
        ASSERT_EQ(program.WaitExit(), 0) << program.Output();
    }
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        cProgram program(Folder(), Args());
        ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
        EXPECT_EQ(ReadFile(ding), ReadFile(zktest::SourcePath("htlocal/media/qxmedia/ding.wav")));
        for (const auto& entry : std::filesystem::directory_iterator(Folder() + "/media/qxmedia")) {
            const std::string web = "/media/qxmedia/" + entry.path().filename().string();
            EXPECT_EQ(Scalar(Db(), "SELECT count(*) FROM qxmedia_media WHERE filename=?", {web}), "1") << web;
        }
        EXPECT_NE(OptionValue(ParseJson(Route("/plugin/qxmedia/options/media")), "/media/qxmedia/ding.wav"), "")
            << "the Media page lists it";
        program.Signal(SIGTERM);
        EXPECT_EQ(program.WaitExit(), 0) << program.Output();
    }
}

TEST_F(ChirpadooMediaE2E, UploadsLandInTheDataFolderAndAStartOverTheOldLayoutKeepsEveryFile) {
    const std::string name = "e2e-upload-" + std::to_string(getpid()) + "-" + std::to_string(mBase) + ".wav";
    const std::string inCheckout = zktest::SourcePath("htlocal/media/qxsfx/" + name);
    {
        ASSERT_TRUE(LinkWebFolders(Folder()));
        const std::string before = CheckoutStatus();
        cProgram program(Folder(), Args());
        ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
        const std::string sound = Folder() + "/sound.wav";
        ASSERT_TRUE(WriteSilence(sound));
        const cHttpReply up = Upload("/media/qxsfx", "file", sound, name);
        EXPECT_EQ(up.status, 200) << up.body;
        // In the data folder, served at its address; the checkout as it was.
        EXPECT_EQ(ReadFile(Folder() + "/media/qxsfx/" + name), ReadFile(sound));
        const cHttpReply served = Curl(Url("/media/qxsfx/" + name));
        EXPECT_EQ(served.status, 200);
        EXPECT_TRUE(served.body == ReadFile(sound));
        EXPECT_FALSE(std::filesystem::exists(inCheckout));
        EXPECT_EQ(CheckoutStatus(), before);
        program.Signal(SIGTERM);
        EXPECT_EQ(program.WaitExit(), 0) << program.Output();
        std::filesystem::remove(inCheckout);  // what an upload into the checkout would have left
    }

    // An earlier version's layout: the uploads in the working folder's htlocal/media, the rest of
    // htlocal the checkout's.
    cTempFolder old;
    const std::string home = old.Path();
    ASSERT_EQ(symlink(zktest::SourcePath("htdocs").c_str(), (home + "/htdocs").c_str()), 0);
    for (const auto& entry : std::filesystem::directory_iterator(zktest::SourcePath("htlocal"))) {
        if (entry.path().filename() == "media") continue;
        std::filesystem::create_directories(home + "/htlocal");
        std::filesystem::create_symlink(entry.path(), home + "/htlocal/" + entry.path().filename().string());
    }
    std::filesystem::create_directories(home + "/htlocal/media/qxsfx");
    std::filesystem::create_directories(home + "/htlocal/media/qxpoll");
    ASSERT_TRUE(WriteSilence(home + "/htlocal/media/qxsfx/old horn.wav"));
    { std::ofstream(home + "/htlocal/media/qxpoll/poll.png") << "the poll's image"; }
    cProgram program(home, Args());
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    for (const char* file : {"qxsfx/old horn.wav", "qxpoll/poll.png"}) {
        const std::string was = ReadFile(home + "/htlocal/media/" + file);
        EXPECT_EQ(ReadFile(home + "/media/" + file), was) << file;
        std::string web = std::string("/media/") + file;
        for (size_t at; (at = web.find(' ')) != std::string::npos;) web.replace(at, 1, "%20");
        const cHttpReply served = Curl(Url(web));
        EXPECT_EQ(served.status, 200) << file;
        EXPECT_TRUE(served.body == was) << file;
    }
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitExit(), 0) << program.Output();
    EXPECT_TRUE(std::filesystem::exists(home + "/htlocal/media/qxsfx/old horn.wav"));
    const std::string log = ReadFile(home + "/logs/chirpadoo.syslog");
    EXPECT_NE(log.find("media now live in " + home + "/media"), std::string::npos);
}

// The Media page as a streamer uses it: a file picked on the page shows in the list below at once,
// under the name it has on the streamer's disk, and is served and offered under that name.
class MediaUiE2E : public ChirpadooUiE2E {};

TEST_F(MediaUiE2E, AnUploadShowsInTheListAtOnceUnderTheNameAsTyped) {
    auto program = mRun->Start();
    ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));
    const std::string name = "Glocke \xC3\xA4 (1).wav";
    const std::string picked = mRun->Folder() + "/picked/" + name;
    std::filesystem::create_directories(mRun->Folder() + "/picked");
    std::filesystem::copy_file(zktest::SourcePath("htlocal/media/qxmedia/ding.wav"), picked);

    Show("#/plugins/qxmedia/media");
    ASSERT_TRUE(B().WaitFor("document.querySelectorAll('main tbody tr[data-id]').length === 3").asBool());
    Json::Value files(Json::arrayValue);
    files.append(picked);
    ASSERT_TRUE(B().Call(webtest::cBrowser::Command("files").Set("selector", "main .upload input[type=file]")
                             .Set("paths", files))["ok"].asBool())
        << B().Error();
    ASSERT_TRUE(mRun->Notice("Uploaded " + name));
    // The list takes the new row in without the page being opened again.
    EXPECT_TRUE(B().WaitFor("[...document.querySelectorAll('main tbody tr[data-id]')].some((r) => r.textContent.includes(" +
                            JsText(name) + "))", 15000)
                    .asBool())
        << B().Eval("document.querySelector('main tbody').textContent");

    const std::string web = "/media/qxmedia/" + name;
    EXPECT_EQ(Scalar(mRun->Db(), "SELECT count(*) FROM qxmedia_media WHERE filename=?", {web}), "1");
    EXPECT_TRUE(std::filesystem::exists(mRun->Folder() + "/media/qxmedia/" + name));
    // Served under that name, as a browser asks for it, and offered by it on the effects' pickers.
    const cHttpReply served = Curl(Url("/media/qxmedia/Glocke%20%C3%A4%20%281%29.wav"));
    EXPECT_EQ(served.status, 200);
    EXPECT_TRUE(served.body == ReadFile(picked));
    EXPECT_NE(OptionValue(Route("/plugin/qxmedia/options/media"), web), "") << Route("/plugin/qxmedia/options/media");
    cUiRun::Stop(*program);
}

}  // namespace
