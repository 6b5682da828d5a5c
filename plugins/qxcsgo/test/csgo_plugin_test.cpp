// The CS:GO plugin: game reports turned into splatters, side images and streak alerts, the token
// check, the test route and token, the settings routes and the image fields' media hooks.
#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxoverlay_fake.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxoverlay_plugin_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "config.h"
#include "media_model.h"
#include "pluginconfig.h"
#include "qxcsgo.h"
#include "qxkeys.h"
#include "zkkeys.h"
#include "zktime.h"
#include "zkkeyname.h"

namespace {

constexpr int32 kGet = cZKHttpRequest::kMethodGet;
constexpr int32 kPost = cZKHttpRequest::kMethodPost;
constexpr int32 kPut = cZKHttpRequest::kMethodPut;
constexpr int32 kDelete = cZKHttpRequest::kMethodDelete;

using zkkeyname::Key;

// The account the game runs under: the streamer's.
const char* const kStreamer = "76561197960265728";

// One report as the game sends it; a member given as null is left out.
struct cReport {
    // Each member is a Json::Value so that a test can also give a value of the wrong kind, such as
    // a steamid that is a number or an object, as well as null for a missing one.
    Json::Value steamid = kStreamer;  // the player shown: another one while the streamer watches
    Json::Value team = "CT";
    Json::Value phase = "live";
    Json::Value activity = "playing";
    Json::Value health = 100;
    Json::Value kills = 0;
    Json::Value deaths = 0;
};

// Each test starts with an initialised plugin, one overlay page connected, and splatters and both
// streak alerts switched on. Reports go in through Call(). Their effects come out in two places:
// overlay messages in mWs, read with Sent(), and alerts in the fake overlay's mFires, read with
// Fired(). Both helpers empty what they read, so a check covers only what happened since the last
// one.
class CsgoTest : public qxtest::OverlayPluginTest {
protected:
    void SetUp() override {
        OverlayPluginTest::SetUp();
        // An ASSERT that fails in the base SetUp() returns from that function only, so this one
        // has to stop by itself before it uses what was not set up.
        if (HasFatalFailure()) return;
        WithMedia();
        if (HasFatalFailure()) return;
        // mApp keeps the fake application alive for the whole test. TearDown() clears the
        // framework's pointer before it lets this reference go.
        mApp = new ZK_NEW(kMemSystem, "cOverlayApp") qxtest::cOverlayApp();
        mApp->mOverlay = new ZK_NEW(kMemMisc, "cFakeOverlay") qxtest::cFakeOverlay();
        mFw->SetApplication(mApp.Get());
        ZKRandom::Seed(false);
        // The row has to exist before On() posts its id: an image field takes only 0, the id it
        // already holds or a file of the media library.
        mBlood = AddMedia("bloodSetup_bloodImage_files", "/media/qxcsgo/blood.png");
        Start();
        // With no page connected the plugin sends nothing, and every splatter count below would be
        // 0.
        mWs->mClients = 1;
        // This has to come before On(), which overwrites the defaults: afterwards bloodDelay would
        // read 3000 instead of 5000.
        mFirstRun = Call(kGet, "/plugin/qxcsgo/data/plugin").json;
        // The delay of 3000 differs from the default of 5000 on purpose: a splatter that lasts
        // 3000 shows that the stored setting was used.
        On(R"({"pluginEnabled":true,"bloodSetup[enableBlood]":true,"bloodSetup[bloodDelay]":3000,
               "bloodSetup[bloodImage]":)" + std::to_string(mBlood) + R"(,
               "killstreakSetup[enableOverlay]":true,"diestreakSetup[enableOverlay]":true})");
    }
    // gtest runs this even when SetUp() stopped early, so mPlugin and mFw may still be null here.
    // The plugin is shut down first, while the application it runs under is still set.
    void TearDown() override {
        Stop();
        if (mFw != nullptr) mFw->SetApplication(nullptr);
        mApp = nullptr;
        OverlayPluginTest::TearDown();
    }
    void Start() {
        mPlugin = new ZK_NEW(kMemMisc, "cQXCSGO") cQXCSGO();
        // The lambda reads mNow at each call, so a test can move the time after the plugin has
        // started.
        mPlugin->SetClock([this] { return mNow; });
        ASSERT_TRUE(mPlugin->Init(7));
    }
    void Stop() {
        // A test may have called Shutdown() itself, as the test route's test does, so the plugin
        // has to accept a second call.
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
    }
    // A fresh plugin (start values), the stored settings kept.
    void Restart() {
        Stop();
        Start();
    }
    // Makes the library row only; no file is written here. The check on Save() is an EXPECT
    // because a gtest ASSERT cannot be used in a function that returns a value.
    uint32 AddMedia(const char* asset, const char* file) {
        cMedia m;
        m.mAsset.Set(asset);
        m.mFilename.Set(file);
        m.mMimeType.Set("image/png");
        EXPECT_TRUE(m.Save());
        return m.mId.Get();
    }
    // Settings not named in the post keep their values, so a test that calls this again still has
    // the fixture's blood image and delay. The tick and the clear use up the messages that the new
    // settings cause, so the next Sent() holds only what the test itself does.
    void On(const std::string& settings) {
        EXPECT_EQ(Call(kPost, "/plugin/qxcsgo/config/plugin", settings).json["result"].asString(), "Successful");
        mPlugin->Update(0, 0.0f);
        mWs->mSent.clear();
    }
    // Hands the request straight to the plugin's handler, chosen by path and then by method. Tests
    // that compare the reply's body as plain text pass json as false.
    qxtest::cRouteReply Call(int32 method, const std::string& path, const std::string& body = "",
                             const std::map<std::string, std::string>& query = {}, bool json = true) {
        cQXCSGO* plugin = mPlugin.Get();
        return qxtest::CallRoute(
            [plugin, path, method](cHttpTransaction* t) -> uint32 {
                if (path == "/plugin/qxcsgo/gamestate") return plugin->OnHttpGameState(t);
                // This matches "/test" anywhere in the path, so a new route with that text in its
                // name would end up here too.
                if (path.find("/test") != std::string::npos) return plugin->OnHttpTestBlood(t);
                if (path.find("/media/") == 0) return plugin->OnUpdateMedia(t);
                // The method alone picks the handler. A GET of a route meant for POST therefore
                // reaches OnHttp(), which is how the tests see that it goes unanswered.
                return method == kGet ? plugin->OnHttp(t) : plugin->OnHttpPost(t);
            },
            method, path, body, query, json);
    }
    std::string Token() { return Stored().GetString(Key("gamestateToken")).GetString(); }
    // What the settings store holds (not what the plugin keeps unsaved).
    cIConfig& Stored() {
        // Loads a new copy at each call so that the test sees what was really saved. The reference
        // returned lasts only until the next call of Stored() or Token(), which replaces the
        // object behind it.
        mStored = cPluginConfig::Create();
        EXPECT_TRUE(mStored->Load(Key("qxcsgo")));
        return *mStored.Get();
    }
    Json::Value ReportJson(const cReport& r, const char* token = nullptr) {
        Json::Value report(Json::objectValue);
        report["provider"]["name"] = "Counter-Strike: Global Offensive";
        report["provider"]["steamid"] = kStreamer;
        if (!r.phase.isNull()) report["round"]["phase"] = r.phase;
        else report["round"] = Json::objectValue;
        Json::Value& player = report["player"];
        if (!r.steamid.isNull()) player["steamid"] = r.steamid;
        if (!r.team.isNull()) player["team"] = r.team;
        if (!r.activity.isNull()) player["activity"] = r.activity;
        player["state"] = Json::objectValue;
        if (!r.health.isNull()) player["state"]["health"] = r.health;
        player["weapons"] = Json::objectValue;
        player["match_stats"] = Json::objectValue;
        if (!r.kills.isNull()) player["match_stats"]["kills"] = r.kills;
        if (!r.deaths.isNull()) player["match_stats"]["deaths"] = r.deaths;
        // A null token means the stored one, so the report counts; an empty string is sent as it
        // is, which lets a test try an empty token.
        report["auth"]["token"] = token != nullptr ? std::string(token) : Token();
        return report;
    }
    qxtest::cRouteReply Report(const cReport& r, const char* token = nullptr) {
        return PostReport(ReportJson(r, token).toStyledString());
    }
    qxtest::cRouteReply PostReport(const std::string& body) {
        return Call(kPost, "/plugin/qxcsgo/gamestate", body, {}, false);
    }
    // The overlay data sent for "qxcsgo" since the last call.
    std::vector<Json::Value> Sent() { return mWs->TakePluginData("QXWSOverlay", "qxcsgo"); }
    size_t Splatters() {
        size_t n = 0;
        // Side images and their removals carry an id and splatters do not, so the id tells them
        // apart. Sent() empties the list, so side image messages waiting there are dropped by this
        // count as well.
        for (const Json::Value& m : Sent()) n += m.isMember("img") && !m.isMember("id");
        return n;
    }
    std::string Expand(const std::string& script) {
        cZKString out;
        // Expanding can have effects beyond the text: $(qxcsgo_blood) throws splatters and leaves
        // an empty string.
        mScript->Expand(out, cZKString(script.c_str()), nullptr);
        return out.GetString();
    }
    // The streak alerts fired since the last call, each with what $(message) said when it fired.
    std::vector<std::string> Fired() {
        std::vector<std::string> out;
        // The index is the size of out before the push, so fire 0 takes label 0, fire 1 label 1
        // and so on. This needs one label for each fire. Play() notes one per report, so a report
        // that sets off both alerts has to go through Report(), with mFires read directly.
        for (const auto& f : mApp->mOverlay->mFires) out.push_back(f.alert + ":" + mLabels[out.size()]);
        mApp->mOverlay->mFires.clear();
        mLabels.clear();
        return out;
    }
    // Posts the report and notes the label an alert fired by it read.
    void Play(const cReport& r) {
        const size_t before = mApp->mOverlay->mFires.size();
        Report(r);
        // The message is read at once because the next alert changes it: the first kill of a
        // streak gives one text and the second kill another.
        if (mApp->mOverlay->mFires.size() > before) mLabels.push_back(Expand("$(message)"));
    }

    tAutoRefCount<qxtest::cOverlayApp> mApp;
    tAutoRefCount<cQXCSGO> mPlugin;
    // Owns the settings object that Stored() returns a reference to.
    tAutoRefCount<cIConfig> mStored;
    // Runs parallel to the overlay's mFires; Fired() clears both together.
    std::vector<std::string> mLabels;
    uint32 mBlood = 0;
    Json::Value mFirstRun;  // the settings before the fixture's own
    uint64 mNow = 1000;
};

// Uses the settings read before the fixture posted its own, then checks that the token and the
// saved settings outlive a restart of the plugin.
TEST_F(CsgoTest, AFirstRunStoresTheDefaultsAndATokenThatLasts) {
    EXPECT_FALSE(mFirstRun["pluginEnabled"].asBool());
    EXPECT_FALSE(mFirstRun["bloodSetup"]["enableBlood"].asBool());
    EXPECT_EQ(mFirstRun["bloodSetup"]["bloodDelay"].asUInt(), 5000u);
    EXPECT_EQ(mFirstRun["bloodSetup"]["bloodImage"].asUInt(), 0u);
    // Scales are tenths: 10 draws an image at its own size.
    for (const char* side : {"ctSetup", "tSetup"})
        for (const char* scale : {"helmetImageXScale", "helmetImageYScale", "armourImageXScale", "armourImageYScale"})
            EXPECT_EQ(mFirstRun[side][scale].asUInt(), 10u) << side << scale;
    EXPECT_FALSE(mFirstRun["ctSetup"]["enableHelmetAlways"].asBool());
    const std::string token = Token();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    Restart();
    // The game sends the token from its own configuration file, so a new token at each start would
    // make its reports stop counting until that file was replaced.
    EXPECT_EQ(Token(), token);
    // 3000 is what the fixture saved. The default of 5000 here would mean that the restart had
    // reset the settings.
    EXPECT_EQ(Stored().GetUint32(Key("bloodDelay"), 0), 3000u);
}

// A splatter depends on whether health fell since the last live report, not on how far. A fresh
// plugin starts from 100, so a first report of 80 already throws one. The run 100, 60, 60, 20
// gives two: 100 to 60 and 60 to 20. A report that leaves health out after 60 counts as a further
// loss.
TEST_F(CsgoTest, LostHealthThrowsOneSplatterPerReport) {
    const Json::Value none;
    const struct {
        std::vector<Json::Value> mHealth;
        const char* mPhase;
        size_t mSplatters;
    } cases[] = {
        {{100}, "live", 0},          {{80}, "live", 1},       {{100, 60, 60, 20}, "live", 2},
        {{60, none}, "live", 2},     {{50, 20}, "freezetime", 0},
    };
    for (const auto& c : cases) {
        // Puts the remembered health back to 100; otherwise a case would start from the last value
        // of the one before it.
        Restart();
        size_t splatters = 0;
        for (const Json::Value& h : c.mHealth) {
            cReport r;
            r.health = h;
            r.phase = c.mPhase;
            const qxtest::cRouteReply reply = Report(r);
            EXPECT_TRUE(reply.answered);
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, "");
            // The first live report also sends removals of the side images. They have an id and
            // are passed over here.
            for (const Json::Value& m : Sent())
                if (!m.isMember("id")) {
                    ++splatters;
                    EXPECT_EQ(m["duration"].asUInt(), 3000u);
                    EXPECT_EQ(m["img"]["source"].asString(), "http://127.0.0.1:8080/media/qxcsgo/blood.png");
                    EXPECT_LT(m["img"]["x"].asUInt(), 1600u);
                    EXPECT_LT(m["img"]["y"].asUInt(), 800u);
                    EXPECT_FALSE(m["img"]["fromCenter"].asBool());
                }
        }
        EXPECT_EQ(splatters, c.mSplatters) << c.mHealth.size() << " reports, phase " << c.mPhase;
    }
    // After a pause, the first live report compares against the last live one.
    Restart();
    // Traced: 70 while live is a loss from 100 and throws one splatter. 10 while the round is over
    // throws none and is not remembered. 70 when live again equals the last live value and throws
    // none, so the count is 1.
    cReport r;
    r.health = 70;
    Report(r);
    r.phase = "over";
    r.health = 10;
    Report(r);
    r.phase = "live";
    r.health = 70;
    Report(r);
    Json::Value status;
    mPlugin->GetStatus(status);
    EXPECT_EQ(status["blood"].asUInt(), 1u);
    // Reports for a side are counted in each phase, so the one sent while the round was over is
    // among the three.
    EXPECT_EQ(status["ct"].asUInt(), 3u);
}

// The label follows the length of the streak. Kills 1, 2 and 3 give the first, second and third
// texts. The death then ends that streak and sets off its own alert, so kill 4 is the first of a
// new streak and gets the first text again.
TEST_F(CsgoTest, StreaksLabelTheirAlerts) {
    cReport r;
    for (int kills : {0, 1, 2, 3}) {
        r.kills = kills;
        Play(r);
    }
    r.deaths = 1;
    Play(r);
    r.kills = 4;
    Play(r);
    EXPECT_EQ(Fired(), (std::vector<std::string>{"killStreak:Go get em tiger!", "killStreak:Tough guy",
                                                 "killStreak:Killer!", "deathStreak:He's dead Jim",
                                                 "killStreak:Go get em tiger!"}));
    EXPECT_EQ(mApp->mOverlay->mFires.size(), 0u);

    // A new match (the counts fall) ends the streak: its first kill starts a new one.
    r.kills = 5;
    // Kill 5 follows kill 4 without a death between them, so it is the second of its streak. When
    // the counts drop to 0 nothing fires, and the next kill is a first one.
    Play(r);
    r.kills = 0;
    r.deaths = 0;
    Play(r);
    r.kills = 1;
    Play(r);
    EXPECT_EQ(Fired(), (std::vector<std::string>{"killStreak:Tough guy", "killStreak:Go get em tiger!"}));

    Json::Value status;
    mPlugin->GetStatus(status);
    // The six are kills 1 to 5 and the first kill of the new match. The one death makes the other
    // count.
    EXPECT_EQ(status["killstreaks"].asUInt(), 6u);
    EXPECT_EQ(status["diestreaks"].asUInt(), 1u);
}

TEST_F(CsgoTest, AStreakCountsFromWhereItBeganAndOnlyWhileItsSwitchIsOn) {
    // Kills 2 -> 4 in one report start a streak of two.
    On(R"({"pluginEnabled":true,"killstreakSetup[enableOverlay]":false,"diestreakSetup[enableOverlay]":false})");
    cReport r;
    r.kills = 2;
    // No alert fires while the switch is off, but the count of 2 is remembered and becomes the
    // start of the streak.
    Play(r);
    // Only the kill switch is named here, so the death switch stays off from the post above.
    On(R"({"pluginEnabled":true,"killstreakSetup[enableOverlay]":true})");
    r.kills = 4;
    // 4 kills less the 2 remembered make a streak of two, which gives the second text rather than
    // the first.
    Play(r);
    // Deaths while their alerts are off leave the kill streak running.
    r.deaths = 1;
    Play(r);
    r.kills = 5;
    // The streak still counts from 2, so 5 kills make it three. Had the death ended it, this would
    // have been a first kill.
    Play(r);
    EXPECT_EQ(Fired(), (std::vector<std::string>{"killStreak:Tough guy", "killStreak:Killer!"}));
    EXPECT_TRUE(Fired().empty());
}

TEST_F(CsgoTest, TheStateOfAPlayerTheStreamerWatchesFiresNothing) {
    const uint32 helmet = AddMedia("tSetup_helmetImage_files", "/media/qxcsgo/t.png");
    On(R"({"pluginEnabled":true,"bloodSetup[enableBlood]":true,"killstreakSetup[enableOverlay]":true,
           "diestreakSetup[enableOverlay]":true,"tSetup[enableHelmet]":true,"tSetup[helmetImage]":)" +
       std::to_string(helmet) + "}");
    cReport own;
    own.kills = 1;
    own.deaths = 0;
    Play(own);
    Sent();
    // The tick sends the side images that the first report asked for. They are thrown away, along
    // with the first kill's alert, so that whatever turns up below can only come from the watched
    // player's reports.
    mPlugin->Update(0, 0.0f);
    Sent();
    Fired();
    Json::Value before;
    mPlugin->GetStatus(before);

    // The streamer died: the game now reports the teammate being watched, on any side, with
    // more kills and less health. A report naming no player, or with ids of another type, is
    // nobody's either.
    const Json::Value watched[] = {"76561198000000001", Json::Value(), 76561197960265728.0, "", Json::Value(Json::objectValue)};
    for (const Json::Value& id : watched) {
        for (const char* team : {"CT", "T"}) {
            cReport other;
            other.steamid = id;
            other.team = team;
            other.health = 20;
            other.kills = 7;
            other.deaths = 3;
            // Measured against the streamer's last report, this one would do a lot if it counted:
            // health 100 to 20, kills 1 to 7, deaths 0 to 3, and in the "T" pass a change of side.
            Play(other);
            other.health = 0;
            other.activity = "menu";
            Play(other);
            mPlugin->Update(0, 0.0f);
            EXPECT_TRUE(Sent().empty()) << id;
            EXPECT_TRUE(Fired().empty()) << id;
            EXPECT_EQ(mPlugin->GetTeam(), cZKString("ct")) << id;
            EXPECT_TRUE(mPlugin->IsPlaying()) << id;
        }
    }
    Json::Value after;
    mPlugin->GetStatus(after);
    // The status counts reports as well as splatters and streaks, so equal values mean that the
    // watched player's reports were not even counted.
    EXPECT_EQ(after, before);

    // The streamer's next own report compares against the streamer's last one: one more kill,
    // one lost health and one death, each counted once.
    own.kills = 2;
    own.health = 40;
    own.deaths = 1;
    // Compared with the streamer's own last report, kills go 1 to 2, health 100 to 40 and deaths 0
    // to 1. Against the watched player's 7 kills the 2 would look like a new match and fire
    // nothing. Report() is used because one report sets off two alerts.
    Report(own);
    EXPECT_EQ(Splatters(), 1u);
    std::vector<std::string> fired;
    for (const auto& f : mApp->mOverlay->mFires) fired.push_back(f.alert);
    // When one report brings both a kill and a death, the kill's alert goes first.
    EXPECT_EQ(fired, (std::vector<std::string>{"killStreak", "deathStreak"}));
}

TEST_F(CsgoTest, TheStreakAlertGoesToTheDefaultQueueAsTheGamesService) {
    mNow = 123456;
    cReport r;
    r.kills = 1;
    Report(r);
    // The check has to be an ASSERT: the next line takes the first fire by index and must not run
    // on an empty list.
    ASSERT_EQ(mApp->mOverlay->mFires.size(), 1u);
    const auto& f = mApp->mOverlay->mFires[0];
    EXPECT_EQ(f.alert, "killStreak");
    EXPECT_EQ(f.time, 123456u);
    EXPECT_EQ(f.plugin, "qxcsgo");
    EXPECT_EQ(f.channel, "");
    EXPECT_EQ(f.viewerId, 0);
    EXPECT_EQ(f.viewerName, "");
}

TEST_F(CsgoTest, ASideChangeTakesTheOldSidesImagesAwayAndShowsTheNewOnes) {
    const uint32 helmet = AddMedia("ctSetup_helmetImage_files", "/media/qxcsgo/helmet.png");
    const uint32 armour = AddMedia("ctSetup_armourImage_files", "/media/qxcsgo/armour.png");
    On(R"({"pluginEnabled":true,"ctSetup[enableHelmet]":true,"ctSetup[enableHelmetAlways]":true,
           "ctSetup[helmetImage]":)" + std::to_string(helmet) + R"(,"ctSetup[helmetImageX]":5,
           "ctSetup[helmetImageY]":6,"ctSetup[helmetImageXScale]":10,"ctSetup[helmetImageYScale]":20,
           "ctSetup[helmetImageRot]":90,"ctSetup[enableArmour]":true,"ctSetup[enableArmourAlways]":true,
           "ctSetup[armourImage]":)" + std::to_string(armour) + "}");
    cReport r;
    r.phase = "freezetime";
    r.team = "T";
    Report(r);
    Sent();
    // Uses up the images due after the first side was set, so that the next Sent() holds only the
    // change from T to CT.
    mPlugin->Update(0, 0.0f);
    Sent();

    r.team = "CT";
    Report(r);
    std::vector<Json::Value> sent = Sent();
    // The old side's two removals go out while the report is handled. The new side's images wait
    // for the next Update(), so they are not in this list.
    ASSERT_EQ(sent.size(), 2u);
    // The ids are written out as numbers so that a change in how they are made fails here. An
    // image can only be taken away by a message with the id it was sent under.
    EXPECT_EQ(sent[0]["id"].asUInt(), 2205043898u);
    EXPECT_TRUE(sent[0]["expire"].asBool());
    EXPECT_EQ(sent[1]["id"].asUInt(), 711478321u);
    EXPECT_TRUE(sent[1]["expire"].asBool());
    EXPECT_EQ(mPlugin->GetTeam(), cZKString("ct"));

    mPlugin->Update(0, 0.0f);
    sent = Sent();
    // Not playing: both sides are sent, the t images (off) as removals.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["id"].asUInt(), 212810397u);
    // Unlike a splatter, which carries bloodDelay, a side image has a duration of 0 and is taken
    // away by a message with "expire".
    EXPECT_EQ(sent[0]["duration"].asInt(), 0);
    EXPECT_EQ(sent[0]["img"]["source"].asString(), "http://127.0.0.1:8080/media/qxcsgo/helmet.png");
    EXPECT_EQ(sent[0]["img"]["x"].asUInt(), 5u);
    EXPECT_EQ(sent[0]["img"]["y"].asUInt(), 6u);
    EXPECT_EQ(sent[0]["img"]["xScale"].asUInt(), 10u);
    EXPECT_EQ(sent[0]["img"]["yScale"].asUInt(), 20u);
    EXPECT_EQ(sent[0]["img"]["rot"].asUInt(), 90u);
    EXPECT_EQ(sent[1]["id"].asUInt(), 3014212116u);
    EXPECT_EQ(sent[1]["img"]["source"].asString(), "http://127.0.0.1:8080/media/qxcsgo/armour.png");
    EXPECT_TRUE(sent[2]["expire"].asBool());
    EXPECT_TRUE(sent[3]["expire"].asBool());
    mPlugin->Update(0, 0.0f);
    // The images are sent once for each change and not at each tick.
    EXPECT_TRUE(Sent().empty());

    // "ct" is no side; a report without a team changes nothing.
    r.team = "ct";
    Report(r);
    r.team = Json::Value();
    r.phase = "live";
    Report(r);
    // This report is live and "playing", so it would have entered play if it had named a side.
    EXPECT_FALSE(mPlugin->IsPlaying());
    mPlugin->Update(0, 0.0f);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(mPlugin->GetTeam(), cZKString("ct"));
}

TEST_F(CsgoTest, PlayingHidesEveryImageAndShowsTheSidesOwn) {
    const uint32 helmet = AddMedia("tSetup_helmetImage_files", "/media/qxcsgo/t.png");
    On(R"({"pluginEnabled":true,"tSetup[enableHelmet]":true,"tSetup[helmetImage]":)" + std::to_string(helmet) + "}");
    cReport r;
    r.team = "T";
    Report(r);
    // Four removals on entering play, then the side's own two at the next tick.
    EXPECT_EQ(Sent().size(), 4u);
    mPlugin->Update(0, 0.0f);
    std::vector<Json::Value> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["img"]["source"].asString(), "http://127.0.0.1:8080/media/qxcsgo/t.png");
    // The T side's armour was never switched on, so its message is a removal even though the
    // helmet beside it is shown.
    EXPECT_TRUE(sent[1]["expire"].asBool());
    // Leaving play takes the side's images away; not "Always", the helmet stays off.
    r.activity = "menu";
    Report(r);
    EXPECT_EQ(Sent().size(), 2u);
    mPlugin->Update(0, 0.0f);
    for (const Json::Value& m : Sent()) EXPECT_TRUE(m["expire"].asBool()) << m;
}

TEST_F(CsgoTest, OnlyReportsWithTheInstallsTokenCount) {
    cReport r;
    r.health = 10;
    r.kills = 3;
    const Json::Value noToken = [&] {
        // Built with the right token first and then stripped of it, so the missing member is the
        // only thing wrong with this report.
        Json::Value v = ReportJson(r);
        v.removeMember("auth");
        return v;
    }();
    const std::string bodies[] = {noToken.toStyledString(), ReportJson(r, "0123456789abcdef0123456789abcdef").toStyledString(),
                                  ReportJson(r, "").toStyledString(), "x{", "", "[1,2]",
                                  // Nested past the parser's depth limit.
                                  std::string(100000, '['), std::string(65, '[') + std::string(65, ']')};
    for (const std::string& body : bodies) {
        const qxtest::cRouteReply reply = PostReport(body);
        EXPECT_TRUE(reply.answered) << body;
        // The reply is the same empty 200 that an accepted report gets, so only the plugin's own
        // state can show that nothing was taken in.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "");
    }
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Fired().empty());
    // The side is still empty, so not even the first part of any of these reports was used.
    EXPECT_EQ(mPlugin->GetTeam().Length(), 0u);
    // Members of the wrong type stop the report; what came before stays.
    r.health = -5;
    Report(r);
    // Side and play state are read before health, so they are kept. The health of -5 is refused,
    // not taken as a loss from 100, and no splatter follows.
    EXPECT_TRUE(mPlugin->IsPlaying());
    EXPECT_EQ(Splatters(), 0u);

    // The body carries the right token here, so the method alone is the reason that it goes
    // unanswered.
    for (int32 method : {kGet, kPut})
        EXPECT_FALSE(Call(method, "/plugin/qxcsgo/gamestate", ReportJson(r).toStyledString(), {}, false).answered);
}

TEST_F(CsgoTest, ANewOverlayPageGetsTheSideImagesAtTheNextTick) {
    ASSERT_EQ(mWs->mProtocols.size(), 1u);
    EXPECT_EQ(mWs->mProtocols[0].first, "QXWSOverlay");
    mWs->mClients = 0;
    cReport r;
    r.phase = "freezetime";
    Report(r);
    EXPECT_TRUE(Sent().empty());
    // The first report made the side images due. This tick uses that up with no page to receive
    // it; left pending, it would be sent at the tick below and break the check that nothing goes.
    mPlugin->Update(0, 0.0f);
    mWs->mClients = 1;
    // Another channel's page, or one leaving, asks for nothing.
    mPlugin->OnWSProtocolFlowControl(cVQTestWebSocketD::Subscribed("ChirpadooWS").Get());
    mPlugin->OnWSProtocolFlowControl(cVQTestWebSocketD::Subscribed("QXWSOverlay", true).Get());
    mPlugin->Update(0, 0.0f);
    EXPECT_TRUE(Sent().empty());
    mPlugin->OnWSProtocolFlowControl(cVQTestWebSocketD::Subscribed("QXWSOverlay").Get());
    mPlugin->Update(0, 0.0f);
    // Not playing: both sides' helmet and armour (none set up: all four removed).
    const std::vector<Json::Value> sent = Sent();
    ASSERT_EQ(sent.size(), 4u);
    for (const Json::Value& m : sent) EXPECT_TRUE(m["expire"].asBool()) << m;
    // A plugin switched off sends nothing and keeps the request for when it is on again.
    On(R"({"pluginEnabled":false})");
    mPlugin->OnWSProtocolFlowControl(cVQTestWebSocketD::Subscribed("QXWSOverlay").Get());
    mPlugin->Update(0, 0.0f);
    EXPECT_TRUE(Sent().empty());
}

// The test route keeps the number of splatters between 1 and 10: 0 becomes 1 and 25 becomes 10.
// The last case does not fit in 32 bits and must still end at 10 instead of wrapping round to some
// other number.
TEST_F(CsgoTest, TheTestRouteAndTheTokenThrowSplatters) {
    const struct {
        const char* mQuery;
        size_t mSplatters;
    } cases[] = {{"0", 1}, {"25", 10}, {"3", 3}, {"99999999999", 10}};
    for (const auto& c : cases) {
        const qxtest::cRouteReply reply = Call(kPost, "/plugin/qxcsgo/test", "", {{"splatters", c.mQuery}}, false);
        EXPECT_EQ(reply.body, "bloody");
        EXPECT_EQ(Splatters(), c.mSplatters) << c.mQuery;
    }
    // The number may come in a JSON body as well as in the query.
    EXPECT_EQ(Call(kPost, "/plugin/qxcsgo/test", R"({"splatters":2})", {}, false).body, "bloody");
    EXPECT_EQ(Splatters(), 2u);
    EXPECT_EQ(Call(kPost, "/plugin/qxcsgo/test", "x{").json["result"].asString(), "Failed");
    EXPECT_EQ(Splatters(), 0u);
    EXPECT_EQ(Expand("$(qxcsgo_blood)"), "");
    EXPECT_EQ(Splatters(), 1u);
    // Here the token differs from the route: 0 throws none instead of one, while the upper limit
    // of 10 is the same.
    EXPECT_EQ(Expand("$(qxcsgo_blood, 0)"), "");
    EXPECT_EQ(Splatters(), 0u);
    EXPECT_EQ(Expand("$(qxcsgo_blood, 40)"), "");
    EXPECT_EQ(Splatters(), 10u);
    // Without an overlay page nothing goes, and the answer is the same.
    mWs->mClients = 0;
    EXPECT_EQ(Call(kPost, "/plugin/qxcsgo/test", "", {}, false).body, "bloody");
    EXPECT_TRUE(Sent().empty());
    // Shutdown() has to take back what Init() registered: the script token and the overlay's
    // websocket protocol.
    mPlugin->Shutdown();
    EXPECT_EQ(mScript->GetTokens().count(Key("qxcsgo_blood")), 0u);
    EXPECT_TRUE(mWs->mProtocols.empty());
}

TEST_F(CsgoTest, TheSettingsRoutesReadAndWriteTheConfiguration) {
    Json::Value data = Call(kGet, "/plugin/qxcsgo/data/plugin").json;
    EXPECT_TRUE(data["pluginEnabled"].asBool());
    EXPECT_EQ(data["bloodSetup"]["bloodDelay"].asUInt(), 3000u);
    EXPECT_EQ(data["bloodSetup"]["bloodImage"].asUInt(), mBlood);
    // Eight fields for the helmet (enable, always, image, x, y, two scales and rotation) and as
    // many for the armour.
    EXPECT_EQ(data["ctSetup"].size(), 16u);
    EXPECT_EQ(data["tSetup"]["armourImageXScale"].asUInt(), 10u);  // the default: the fixture posted none
    EXPECT_TRUE(data["tSetup"]["enableHelmet"].isBool());
    const uint32 kill = data["killstreakSetup"]["overlayId"].asUInt();
    const uint32 death = data["diestreakSetup"]["overlayId"].asUInt();
    // The settings have been read twice by now, once in SetUp(), yet each alert is listed once:
    // reading them again does not add the alerts again.
    EXPECT_EQ(mApp->mOverlay->mAlerts, (std::vector<std::string>{"killStreak", "deathStreak"}));
    EXPECT_EQ(mApp->mOverlay->mLastPlugin, "qxcsgo");
    EXPECT_EQ(mApp->mOverlay->mLastCategory, "main");
    data = Call(kGet, "/plugin/qxcsgo/data/plugin").json;
    EXPECT_EQ(data["killstreakSetup"]["overlayId"].asUInt(), kill);
    EXPECT_EQ(data["diestreakSetup"]["overlayId"].asUInt(), death);
    EXPECT_FALSE(data.isMember("gamestateToken"));
    mApp->mOverlay = nullptr;
    // Without an overlay there is no alert to name, and the id is given as -1.
    EXPECT_EQ(Call(kGet, "/plugin/qxcsgo/data/plugin").json["killstreakSetup"]["overlayId"].asInt(), -1);

    // A post changes what it names; what is missing keeps its value.
    const bool killOverlay = Stored().GetBool(Key("killEnableOverlay"), false);
    EXPECT_EQ(Call(kPost, "/plugin/qxcsgo/config/plugin", R"({"bloodSetup[enableBlood]": true})").json["title"].asString(),
              "Update CSGO Plugin Setup");
    data = Call(kGet, "/plugin/qxcsgo/data/plugin").json;
    EXPECT_TRUE(data["pluginEnabled"].asBool());
    EXPECT_TRUE(data["bloodSetup"]["enableBlood"].asBool());
    EXPECT_EQ(data["bloodSetup"]["bloodDelay"].asUInt(), 3000u);
    EXPECT_EQ(data["tSetup"]["armourImageXScale"].asUInt(), 10u);
    // The fallback is the opposite of the expected value, so a key missing from the store fails
    // the check instead of passing by luck.
    EXPECT_EQ(Stored().GetBool(Key("killEnableOverlay"), !killOverlay), killOverlay);
    // Values outside their ranges are refused and change nothing.
    for (const char* body : {R"({"bloodSetup[bloodDelay]": -5})", R"({"tSetup[armourImageRot]": 360})",
                             R"({"pluginEnabled": "maybe"})"})
        EXPECT_EQ(Call(kPost, "/plugin/qxcsgo/config/plugin", body).json["result"].asString(), "Failed") << body;
    EXPECT_EQ(Call(kGet, "/plugin/qxcsgo/data/plugin").json["bloodSetup"]["bloodDelay"].asUInt(), 3000u);
    // An image is none, the stored one, or a file of the media library.
    for (const char* field : {"bloodSetup[bloodImage]", "ctSetup[helmetImage]", "tSetup[armourImage]"}) {
        // No media row has the id 987654. One field of each group is tried, as each has to be
        // checked against the library.
        const auto reply = Call(kPost, "/plugin/qxcsgo/config/plugin", std::string("{\"") + field + "\":987654}");
        EXPECT_EQ(reply.status, 400) << field;
        EXPECT_EQ(reply.json["message"].asString(), std::string(field) + " must be 0 (none) or a file of the media library");
    }
    EXPECT_EQ(Call(kGet, "/plugin/qxcsgo/data/plugin").json["bloodSetup"]["bloodImage"].asUInt(), mBlood);
    EXPECT_EQ(Call(kPost, "/plugin/qxcsgo/config/plugin", R"({"ctSetup[helmetImage]":0})").status, 200);
    // This file was added for the blood image. A field accepts any file of the library, whichever
    // field it was uploaded for.
    EXPECT_EQ(Call(kPost, "/plugin/qxcsgo/config/plugin", "{\"ctSetup[helmetImage]\":" + std::to_string(mBlood) + "}").status, 200);
    EXPECT_EQ(Call(kGet, "/plugin/qxcsgo/data/plugin").json["ctSetup"]["helmetImage"].asUInt(), mBlood);
    // A body that is no form changes nothing.
    for (const char* body : {"x{", "[1]", "\"on\""})
        EXPECT_EQ(Call(kPost, "/plugin/qxcsgo/config/plugin", body).json["result"].asString(), "Failed") << body;
    EXPECT_TRUE(Stored().GetBool(Key("enableBlood"), false));

    // One setting: known keys only, typed, not saved.
    EXPECT_EQ(Call(kPost, "/plugin/qxcsgo/set/config", R"({"field":"bloodDelay","value":"2000"})").json["result"].asString(),
              "success");
    // Reading the settings shows the plugin's working copy, which already has 2000, while the
    // store keeps 3000 until something saves it.
    EXPECT_EQ(Call(kGet, "/plugin/qxcsgo/data/plugin").json["bloodSetup"]["bloodDelay"].asUInt(), 2000u);
    EXPECT_EQ(Stored().GetUint32(Key("bloodDelay"), 7), 3000u);  // the last saved value
    const char* refused[] = {R"({"field":"gamestateToken","value":"0"})", R"({"field":"bloodDelay","value":"lots"})",
                             R"({"field":"ct_enableHelmet","value":"maybe"})", R"({"field":"bloodDelay"})", "x{"};
    for (const char* body : refused) {
        const auto reply = Call(kPost, "/plugin/qxcsgo/set/config", body);
        EXPECT_EQ(reply.json["result"].asString(), "Failed") << body;
        // A refusal is a 400 that says why.
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_FALSE(reply.json["message"].asString().empty()) << body;
    }
    EXPECT_EQ(Call(kPost, "/plugin/qxcsgo/set/config", R"({"field":"gamestateToken","value":"0"})").json["message"].asString(),
              "gamestateToken is not a setting this route changes");
    EXPECT_EQ(Call(kGet, "/plugin/qxcsgo/data/plugin").json["bloodSetup"]["bloodDelay"].asUInt(), 2000u);
    // The value may be a JSON boolean as well as a string such as the "2000" above.
    EXPECT_EQ(Call(kPost, "/plugin/qxcsgo/set/config", R"({"field":"ct_enableHelmet","value":true})").json["result"].asString(),
              "success");
    EXPECT_TRUE(Call(kGet, "/plugin/qxcsgo/data/plugin").json["ctSetup"]["enableHelmet"].asBool());

    // Wrong methods are not answered here.
    EXPECT_FALSE(Call(kGet, "/plugin/qxcsgo/config/plugin").answered);
    EXPECT_FALSE(Call(kPost, "/plugin/qxcsgo/data/plugin").answered);
    EXPECT_TRUE(Call(kGet, "/plugin/qxcsgo/channel", "", {{"c", "main"}}).json.isNull());
}

TEST_F(CsgoTest, TheGameStateFileCarriesTheAddressAndTheToken) {
    const qxtest::cRouteReply reply = Call(kGet, "/plugin/qxcsgo/data/gamestatecfg", "", {}, false);
    ASSERT_TRUE(reply.answered);
    // The address is the route that takes the reports and the token is the one they are checked
    // against, so a game set up with this file is heard without further settings.
    EXPECT_NE(reply.body.find("\"uri\" \"http://127.0.0.1:8080/plugin/qxcsgo/gamestate\""), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("\"token\" \"" + Token() + "\""), std::string::npos);
    for (const char* line : {"\"timeout\" \"5.0\"", "\"buffer\" \"0.1\"", "\"throttle\" \"0.5\"", "\"heartbeat\" \"30.0\"",
                             "\"player_match_stats\" \"1\"", "\"provider\" \"1\""})
        EXPECT_NE(reply.body.find(line), std::string::npos) << line;
}

TEST_F(CsgoTest, TheImageFieldsKeepTheMediaIdsOfTheirUploads) {
    const struct {
        const char* mBody;
        uint32 mHelmet;
    } puts[] = {{R"({"ctSetup_helmetImage_files":"12"})", 12}, {R"({"ctSetup_helmetImage_files":"99"})", 12}};
    // Ids rise by one with each row, so this goes on until row 12 exists. The first PUT then names
    // a real row, while 99 has none and leaves the 12 in place.
    while (AddMedia("other", "/media/qxcsgo/x.png") < 12) {
    }
    for (const auto& p : puts) {
        EXPECT_TRUE(Call(kPut, "/media/qxcsgo", p.mBody, {}, false).answered);
        EXPECT_EQ(Stored().GetUint32(Key("ct_helmetImage"), 0), p.mHelmet) << p.mBody;
    }

    // The server's own PUT of a stored upload records the row and answers its id.
    cHttpTransaction t;
    // Call() does not set this flag, so the transaction is built by hand here. The flag is what
    // separates the server's own PUT, which records a row, from a client's, which does not.
    t.mServerOwn = true;
    t.mRequest.mMethod = kPut;
    t.mRequest.mUrl = "/media/qxcsgo/armour.png";
    const std::string body =
        R"({"asset":"tSetup_armourImage_files","filename":"/media/qxcsgo/armour.png","mimetype":"image/png","size":3})";
    t.mRequest.mBody.Assign(body.data(), body.size());
    ASSERT_NE(mPlugin->OnUpdateMedia(&t), 0u);
    Json::Value answer;
    ASSERT_TRUE(Json::Reader().parse(t.mResponseBody.GetString(), answer));
    const uint32 id = answer["id"].asUInt();
    cMedia row;
    ASSERT_TRUE(row.SelectById(id));
    EXPECT_STREQ(row.mAsset.c_str(), "tSetup_armourImage_files");
    EXPECT_EQ(Stored().GetUint32(Key("t_armourImage"), 0), id);
    // A client's PUT records no row.
    const uint32 rows = AddMedia("probe", "/media/qxcsgo/p.png");
    EXPECT_TRUE(Call(kPut, "/media/qxcsgo/y.png", body, {}, false).answered);
    // Ids are given in order, so a probe row before and one after the PUT show whether another row
    // was added between them.
    EXPECT_EQ(AddMedia("probe", "/media/qxcsgo/p.png"), rows + 1);

    // Removing the upload empties its field and leaves the rest to the web server.
    EXPECT_FALSE(Call(kDelete, "/media/qxcsgo", "", {{"id", std::to_string(id)}}, false).answered);
    EXPECT_EQ(Stored().GetString(Key("t_armourImage")), cZKString(""));
    EXPECT_EQ(Stored().GetUint32(Key("ct_helmetImage"), 0), 12u);
    EXPECT_FALSE(Call(kDelete, "/media/qxcsgo", "", {{"id", "12"}}, false).answered);
    // Row 12 was added with the asset "other", which names no image field, so removing it leaves
    // the helmet's choice alone. The row removed above carried the armour field's own name.
    EXPECT_EQ(Stored().GetUint32(Key("ct_helmetImage"), 0), 12u);
}

// An image field's "Remove" keeps a file that an alert shows too: refused, naming it, with the
// field's choice in place; once nothing else shows it, it goes as before.
TEST_F(CsgoTest, AnImagesRemoveKeepsAFileThatAnAlertShows) {
    // The fixture sets up no alerts, so the test makes their table itself, with just the columns
    // it needs.
    ASSERT_TRUE(Exec("CREATE TABLE IF NOT EXISTS qxalert_alert (id INTEGER PRIMARY KEY, name VARCHAR (64) NOT NULL, "
                     "imageid INTEGER, sfxid INTEGER)"));
    const uint32 id = AddMedia("bloodSetup_bloodImage_files", "/media/qxcsgo/splat.png");
    ASSERT_TRUE(Call(kPut, "/media/qxcsgo", R"({"bloodSetup_bloodImage_files":")" + std::to_string(id) + "\"}", {}, false)
                    .answered);
    ASSERT_EQ(Stored().GetUint32(Key("bloodImage"), 0), id);
    ASSERT_TRUE(Exec("INSERT INTO qxalert_alert (name, imageid, sfxid) VALUES ('killStreak', " + std::to_string(id) + ", 0)"));
    const auto refused = Call(kDelete, "/media/qxcsgo", "", {{"id", std::to_string(id)}});
    EXPECT_TRUE(refused.answered);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json["result"].asString(), "Failed") << refused.body;
    // The message lists both users of the file, the alert first and then the plugin's own setting.
    EXPECT_EQ(refused.json["message"].asString(),
              "/media/qxcsgo/splat.png is used by the alert \"killStreak\", the CS:GO setting \"bloodImage\"; choose another file there first");
    EXPECT_EQ(Stored().GetUint32(Key("bloodImage"), 0), id);
    ASSERT_TRUE(Exec("UPDATE qxalert_alert SET imageid=0"));
    // The field's own choice does not hold the file back. With the alert's image gone, the request
    // is left to the web server and the field is emptied.
    EXPECT_FALSE(Call(kDelete, "/media/qxcsgo", "", {{"id", std::to_string(id)}}, false).answered);
    EXPECT_EQ(Stored().GetString(Key("bloodImage")), cZKString(""));
}

}  // namespace
