// CS:GO end to end: the streamer uploads the images and saves the settings with the admin login,
// downloads the game-state file, and the game's reports (posted as the game posts them) throw
// blood, show the side's helmet and raise the kill-streak alert on an overlay page opened with
// the install's key. A report without the file's token, or of a player the streamer watches,
// changes nothing.
#include "chat_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;

constexpr auto kOverlayDeadline = 120s;
const std::string kCsgoPassword = "csgo pass";
const std::string kStreamer = "76561197960265728";

class ChirpadooCsgoE2E : public ChirpadooE2E {
protected:
    std::string Login() const { return "-u 'admin:" + kCsgoPassword + "'"; }
    Json::Value Get(const std::string& path) { return ParseJson(Curl(Url(path), Login()).body); }
    void PostOk(const std::string& path, const Json::Value& body, const char* result = "Successful") {
        const cHttpReply reply = PostJson(Url(path), body, mDir.Path(), Login());
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(ParseJson(reply.body)["result"].asString(), result) << path << ": " << reply.body;
    }
    // Switches `plugin` on with its setup page's switch, signed in; `result` is its answer.
    void SwitchOn(const std::string& plugin, const char* result = "Successful") {
        Json::Value on(Json::objectValue);
        on["pluginEnabled"] = true;
        PostOk("/plugin/" + plugin + "/config/plugin", on, result);
    }
    // A report as the game sends it: a live round, the player on the counter-terrorists' side;
    // the streamer's own unless `player` names the one the dead streamer watches.
    cHttpReply Report(const std::string& token, int health, int kills, const std::string& player_id = kStreamer) {
        Json::Value report;
        report["provider"]["name"] = "Counter-Strike: Global Offensive";
        report["provider"]["appid"] = 730;
        report["provider"]["steamid"] = kStreamer;
        report["map"]["phase"] = "live";
        report["round"]["phase"] = "live";
        Json::Value& player = report["player"];
        player["steamid"] = player_id;
        player["team"] = "CT";
        player["activity"] = "playing";
        player["state"]["health"] = health;
        player["state"]["armor"] = 100;
        player["weapons"]["weapon_0"]["name"] = "weapon_knife";
        player["match_stats"]["kills"] = kills;
        player["match_stats"]["deaths"] = 0;
        report["auth"]["token"] = token;
        // No login: the game has none.
        return PostJson(Url("/plugin/qxcsgo/gamestate"), report, mDir.Path());
    }
    // The plugin's counters, as the telemetry report lists them.
    Json::Value Status() {
        const Json::Value report = Get("/admin/telemetry");
        for (const Json::Value& p : report["plugins"])
            if (p["name"].asString() == "qxcsgo") return p;
        ADD_FAILURE() << "no qxcsgo in " << report;
        return Json::Value();
    }
    // The overlay data each plugin sent so far: "<plugin> <data as JSON>".
    static std::vector<std::string> Shown(const cDashboardClient& overlay) {
        std::vector<std::string> out;
        for (const Json::Value& m : overlay.Messages())
            for (const Json::Value& entry : m["overlay"])
                for (const Json::Value& data : entry["data"])
                    out.push_back(entry["plugin"].asString() + " " + Json::FastWriter().write(data));
        return out;
    }
    static bool Has(const std::vector<std::string>& shown, const std::string& plugin, const std::string& part) {
        for (const std::string& s : shown)
            if (s.rfind(plugin + " ", 0) == 0 && s.find(part) != std::string::npos) return true;
        return false;
    }
};

TEST_F(ChirpadooCsgoE2E, TheGamesReportsThrowBloodShowTheHelmetAndRaiseTheKillStreak) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    cProgram program(mDir.Path(), Args({"-adminPassword=" + kCsgoPassword}));
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();

    // The game-state file: the streamer's only view of the token, behind the login.
    EXPECT_EQ(Curl(Url("/plugin/qxcsgo/data/gamestatecfg")).status, 401);
    const cHttpReply file = Curl(Url("/plugin/qxcsgo/data/gamestatecfg"), Login() + " -D -");
    ASSERT_NE(file.body.find("gamestate_integration_chirpadoo.cfg"), std::string::npos) << file.body;
    const size_t at = file.body.find("\"token\" \"");
    ASSERT_NE(at, std::string::npos) << file.body;
    const std::string token = file.body.substr(at + 9, 32);
    EXPECT_NE(file.body.find("/plugin/qxcsgo/gamestate\""), std::string::npos) << file.body;

    // Two images uploaded as the settings page uploads them.
    const std::string png = zktest::SourcePath("htlocal/media/qxmedia/coin.png");
    for (const char* field : {"bloodSetup_bloodImage_files", "ctSetup_helmetImage_files"}) {
        const cHttpReply upload =
            Curl(Url("/media/qxcsgo"), Login() + " -F '" + std::string(field) + "=@" + png + ";type=image/png'");
        EXPECT_EQ(upload.status, 200) << upload.body;
        EXPECT_NE(upload.body.find("deleteUrl"), std::string::npos) << upload.body;
    }
    Json::Value settings = Get("/plugin/qxcsgo/data/plugin");
    const unsigned blood = settings["bloodSetup"]["bloodImage"].asUInt();
    const unsigned helmet = settings["ctSetup"]["helmetImage"].asUInt();
    ASSERT_NE(blood, 0u) << settings;
    ASSERT_NE(helmet, 0u) << settings;
    ASSERT_NE(helmet, blood);
    const unsigned killAlert = settings["killstreakSetup"]["overlayId"].asUInt();

    Json::Value posted;
    posted["pluginEnabled"] = true;
    posted["bloodSetup[enableBlood]"] = true;
    posted["bloodSetup[bloodDelay]"] = 4000;
    posted["bloodSetup[bloodImage]"] = blood;
    posted["killstreakSetup[enableOverlay]"] = true;
    posted["ctSetup[enableHelmet]"] = true;
    posted["ctSetup[helmetImage]"] = helmet;
    posted["ctSetup[helmetImageX]"] = 40;
    posted["ctSetup[helmetImageXScale]"] = 10;
    posted["ctSetup[helmetImageYScale]"] = 10;
    PostOk("/plugin/qxcsgo/config/plugin", posted);
    SwitchOn("qxalert", "success");
    // The kill-streak alert shows the streak's label.
    Json::Value alert = Get("/plugin/qxalert/data/alert?id=" + std::to_string(killAlert));
    ASSERT_EQ(alert["name"].asString(), "killStreak") << alert;
    alert["text"] = "$(message)";
    alert["isenabled"] = true;
    alert["enableOverlay"] = true;
    PostOk("/plugin/qxalert/config/alert", alert);

    const std::string address = settings["overlayAddress"].asString();
    const size_t key = address.find("?key=");
    ASSERT_NE(key, std::string::npos) << address;
    cDashboardClient overlay(mDir.Path(), mBase, "overlay", "QXWSOverlay", address.substr(key));
    ASSERT_TRUE(overlay.Ready()) << overlay.Output();

    EXPECT_EQ(Report(token, 100, 0).status, 200);
    const cHttpReply hit = Report(token, 70, 1);
    EXPECT_EQ(hit.status, 200);
    EXPECT_EQ(hit.body, "");
    std::vector<std::string> shown;
    const bool all = WaitFor(
        [&] {
            shown = Shown(overlay);
            return Has(shown, "qxcsgo", "\"duration\":4000") && Has(shown, "qxcsgo", "\"x\":40") &&
                   Has(shown, "qxalert", "Go get em tiger!");
        },
        kOverlayDeadline);
    ASSERT_TRUE(all) << ::testing::PrintToString(shown) << overlay.Output();
    for (const std::string& s : shown)
        if (s.rfind("qxcsgo ", 0) == 0 && s.find("\"img\"") != std::string::npos) {
            const Json::Value data = ParseJson(s.substr(7));
            const std::string source = data["img"]["source"].asString();
            EXPECT_EQ(source.rfind("http", 0), 0u) << s;
            EXPECT_NE(source.find("/media/qxcsgo/"), std::string::npos) << s;
            // The file the overlay would load is there.
            std::string path = source.substr(source.find("/media/"));
            for (size_t blank = path.find(' '); blank != std::string::npos; blank = path.find(' '))
                path.replace(blank, 1, "%20");
            EXPECT_EQ(Curl(Url(path)).status, 200) << source;
        }

    // A report without the file's token is answered alike and changes nothing.
    const Json::Value before = Status();
    EXPECT_EQ(before["blood"].asUInt(), 1u) << before;
    EXPECT_EQ(before["killstreaks"].asUInt(), 1u) << before;
    const cHttpReply forged = Report("0123456789abcdef0123456789abcdef", 10, 5);
    EXPECT_EQ(forged.status, 200);
    EXPECT_EQ(forged.body, "");
    EXPECT_EQ(Report("", 5, 6).status, 200);
    EXPECT_EQ(Status(), before);
    // Once the streamer is dead the game reports the teammate being watched: that is no hit,
    // no kill and no death of the streamer's.
    const cHttpReply watched = Report(token, 10, 5, "76561198000000001");
    EXPECT_EQ(watched.status, 200);
    EXPECT_EQ(watched.body, "");
    EXPECT_EQ(Status(), before);
    // The game posts; other methods are not served.
    EXPECT_EQ(Curl(Url("/plugin/qxcsgo/gamestate")).status, 405);

    // The uploads go as the page's "Remove" takes them (the media folder is the checkout's): the
    // fields they filled are emptied.
    for (unsigned id : {blood, helmet})
        EXPECT_EQ(Curl(Url("/media/qxcsgo?id=" + std::to_string(id)), Login() + " -X DELETE").status, 200) << id;
    settings = Get("/plugin/qxcsgo/data/plugin");
    EXPECT_EQ(settings["bloodSetup"]["bloodImage"].asUInt(), 0u) << settings;
    EXPECT_EQ(settings["ctSetup"]["helmetImage"].asUInt(), 0u) << settings;

    cUiRun::Stop(program);
}

class ChirpadooCsgoUiE2E : public ChirpadooUiE2E {};

// The CS:GO page in headless Chromium: it opens without errors, keeps a switch and offers the
// game-state file; the splatter page opens alike.
TEST_F(ChirpadooCsgoUiE2E, TheCsgoPageKeepsItsSettings) {
    auto program = mRun->Start();
    ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));

    Show("#/plugins/qxcsgo/plugin");
    Visit("csgo-plugin");
    ASSERT_TRUE(B().WaitFor("!!document.querySelector('input[name=\"bloodSetup[bloodDelay]\"]')").asBool()) << B().Error();
    EXPECT_EQ(Value("input[name=\"bloodSetup[bloodDelay]\"]"), "5000");
    EXPECT_TRUE(B().Eval("!!document.querySelector('a[href$=\"/plugin/qxcsgo/data/gamestatecfg\"]')").asBool());
    ASSERT_TRUE(B().Click("input[name=\"pluginEnabled\"]"));
    ASSERT_TRUE(B().Click("input[name=\"ctSetup[enableHelmet]\"]"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update CSGO Plugin Setup: Successful"));
    const Json::Value kept = Route("/plugin/qxcsgo/data/plugin");
    EXPECT_TRUE(kept["pluginEnabled"].asBool()) << kept;
    EXPECT_TRUE(kept["ctSetup"]["enableHelmet"].asBool()) << kept;
    EXPECT_EQ(kept["bloodSetup"]["bloodDelay"].asUInt(), 5000u) << kept;
    EXPECT_EQ(kept["tSetup"]["helmetImageXScale"].asUInt(), 10u) << kept;
    // The streak alerts are linked to their editor.
    EXPECT_TRUE(B().Eval("!![...document.querySelectorAll('main a')].find((a) => a.textContent === 'Edit the kill-streak alert')")
                    .asBool());

    Show("#/plugins/qxsplatter/plugin");
    Visit("csgo-splatter-plugin");
    EXPECT_EQ(B().Blocked().size(), 0u) << webtest::cBrowser::Text(B().Blocked());
    cUiRun::Stop(*program);
}

}  // namespace
