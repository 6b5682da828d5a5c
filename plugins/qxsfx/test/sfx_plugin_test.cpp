// The sound-effect plugin with the real loyalty plugin on a SQLite file: the play token as a chat
// command expands it, and the admin routes as the web server hands them requests.
#include <functional>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "dbtest_failingwrites.h"
#include "qxdatabase.h"
#include "sfx_test_support.h"
#include "vqwebpath.h"
#include "zkassert_capture.h"
#include "zkeventhandler.h"

namespace {

const char* const kListing = "Available SFX : [ sfx-name (cost) ] -- ";

class SfxPlay : public sfxtest::SfxTest {
protected:
    void SetUp() override {
        SfxTest::SetUp();
        if (HasFatalFailure()) return;
        SwitchOn();
        // horn 7 (5 Points), ding (free), hush (not listed), boom (restricted, 5 Points), gone (no file).
        ASSERT_TRUE(Exec("INSERT INTO qxsfx_sfx (sfxid, isenabled, suffix, mediaid, currencyid, cost, isrestricted, "
                         "adjustvolume, playcount) VALUES (7, 1, 'horn', " + std::to_string(AddMedia("horn.wav")) + ", " +
                         std::to_string(mPoints) + ", 5, 0, 50, 0)"));
        mDing = AddSfx("ding", AddMedia("ding.wav"), mPoints, 0);
        mHush = AddSfx("hush", AddMedia("hush.wav"), 0, 0, false);
        mBoom = AddSfx("boom", AddMedia("boom.wav"), mPoints, 5, false, true);
        mGone = AddSfx("gone", AddMediaRow("/media/qxsfx/gone.wav"), mPoints, 5, false);
        mAlice = AddViewer("alice", 1);
        mBob = AddViewer("bob", 1);
        SetBalance(mAlice, mPoints, 20);
        SetBalance(mBob, mPoints, 4);
    }
    uint32 mDing = 0, mHush = 0, mBoom = 0, mGone = 0, mAlice = 0, mBob = 0;
};

TEST_F(SfxPlay, TheTokenPlaysChargesListsAndRefusesAsEachCaseAsks) {
    const std::string listing = std::string(kListing) + "horn (5), ding (0)";
    const std::string noFunds = "play sfx: insufficient funds.";
    struct cStep {
        const char* mWhat;
        std::function<void()> mBefore;
        std::string mArgs;
        uint32* mViewer;  // null: a script run without a viewer
        std::string mReply;
        const char* mPlayed;  // the effect played, "" for none
        const char* mAlice;   // alice's balance afterwards
    };
    uint32 nobody = 987654;
    const std::vector<cStep> steps = {
        {"no argument lists", {}, "", &mAlice, listing, "", "20"},
        {"by id", {}, ", 7", &mAlice, "", "horn", "15"},
        {"by name", {}, ", horn", &mAlice, "", "horn", "10"},
        {"names match exactly", {}, ", Horn", &mAlice, listing, "", "10"},
        {"an effect not listed still plays", {}, ", hush", &mAlice, "", "hush", "10"},
        {"restricted without unlock", {}, ", boom", &mAlice, "", "", "10"},
        {"restricted with unlock", {}, ", boom, 1", &mAlice, "", "boom", "5"},
        {"no viewer, no charge", {}, ", horn", nullptr, "", "horn", "5"},
        {"too few points", {}, ", horn", &mBob, noFunds, "", "5"},
        {"too few points, quietly", {}, ", horn, 0, 1", &mBob, "", "", "5"},
        {"unknown viewer", {}, ", horn", &nobody, "qxsfx: missing viewer.", "", "5"},
        {"missing file lists, charges nothing", {}, ", gone", &mAlice, listing, "", "5"},
        {"free without the loyalty plugin", [&] { mApp->mAccount = nullptr; }, ", ding", &mAlice, "", "ding", "5"},
        {"priced without the loyalty plugin", {}, ", horn", &mAlice, noFunds, "", "5"},
        {"no output",
         [&] {
             mApp->mAccount = mPlugin.Get();
             mSfx->GetConfig()->SetUint32(cAssetKey::FromText("audioDevice"), 0xFFFFFFFFu);
         },
         ", horn", &mAlice, "", "", "5"},
        {"switched off",
         [&] {
             mSfx->GetConfig()->SetUint32(cAssetKey::FromText("audioDevice"), 0);
             SwitchOn(false);
         },
         ", horn", &mAlice, "", "", "5"},
    };
    size_t plays = 0;
    for (const cStep& s : steps) {
        if (s.mBefore) s.mBefore();
        EXPECT_EQ(Play(s.mArgs, s.mViewer != nullptr ? *s.mViewer : 0), s.mReply) << s.mWhat;
        const bool played = std::string(s.mPlayed).size() > 0;
        ASSERT_EQ(mAudio->mPlays.size(), plays + (played ? 1 : 0)) << s.mWhat;
        if (played) {
            const std::string file = mAudio->mPlays.back()->GetString(cAssetKey::FromText("Filename")).GetString();
            EXPECT_EQ(file, ZKWeb::RealPath(mWeb + "/media/qxsfx/" + s.mPlayed + ".wav")) << s.mWhat;
            ++plays;
        }
        EXPECT_EQ(Balance(mAlice, mPoints), s.mAlice) << s.mWhat;
    }
    EXPECT_EQ(Balance(mBob, mPoints), "4");
    EXPECT_EQ(PlayCount(7), "3");
    EXPECT_EQ(mSfx->GetUsage(), plays);
    Json::Value status;
    mSfx->GetStatus(status);
    EXPECT_EQ(status["usage"].asUInt(), plays);
    EXPECT_EQ(status["sfx"].asUInt(), 5u);
    EXPECT_FALSE(status["enabled"].asBool());
}

// A paid effect whose charge is not stored (inside a chat read's batch whose commit fails) is not
// played: a sound cannot be taken back, and the viewer keeps the points.
class SfxPlayOnAFailingDisk : public SfxPlay {
protected:
    dbtest::cFailingWrites mWrites;  // made before the database is opened
};

TEST_F(SfxPlayOnAFailingDisk, APaidEffectWhoseChargeIsNotStoredIsNotPlayed) {
    tAutoRefCount<cZKEventHandler> events;
    qxtest::StartEvents(mFw, events);
    if (HasFatalFailure()) return;
    cZKAssertCapture asserts;  // the refused commit is reported
    std::string said = "(not run)";
    dbtest::cFailingWrites::Refuse(true);
    qxtest::InDelivery(events.Get(), [&] {
        ASSERT_TRUE(qxdb::BatchUntilDeliveryEnd());
        said = Play(", horn", mAlice);
    });
    dbtest::cFailingWrites::Refuse(false);
    events->Shutdown();
    EXPECT_GT(dbtest::cFailingWrites::Refused(), 0) << "the fixture refused no write";
    EXPECT_EQ(said, "");
    EXPECT_TRUE(mAudio->mPlays.empty()) << "the effect played for a charge that is gone";
    EXPECT_EQ(Balance(mAlice, mPoints), "20");
    // Once writes go through, it plays and charges.
    EXPECT_EQ(Play(", horn", mAlice), "");
    EXPECT_EQ(mAudio->mPlays.size(), 1u);
    EXPECT_EQ(Balance(mAlice, mPoints), "15");
}

TEST_F(SfxPlay, APlayAsksForTheEffectSystemWithTheEffectsVolume) {
    ASSERT_EQ(Play(", horn"), "");
    ASSERT_EQ(mAudio->mPlays.size(), 1u);
    cConfig& p = *mAudio->mPlays[0];
    EXPECT_EQ(p.GetUint32(cAssetKey::FromText("AudioSystem"), 0), 2u);
    EXPECT_EQ(p.GetUint32(cAssetKey::FromText("Flags"), 9), 0u);
    EXPECT_FLOAT_EQ(p.GetFloat(cAssetKey::FromText("AudioAdjustVolume")), 0.5f);
    for (const char* zero : {"AudioAdjustSfxVolume", "AudioAdjustSfxPitch", "AudioPosX", "AudioPosY", "AudioPosZ"})
        EXPECT_TRUE(p.IsSwitchPresent(cAssetKey::FromText(zero))) << zero;
    EXPECT_EQ(PlayCount(7), "1");
    // Nothing listed: the head alone.
    ASSERT_TRUE(Exec("UPDATE qxsfx_sfx SET isenabled=0"));
    EXPECT_EQ(Play(""), kListing);
}

TEST_F(SfxPlay, TheTokenAndRoutesAreGoneAfterShutdown) {
    const auto routes = [&] {
        size_t n = 0;
        mHttpd->ForEachUrl([&](const cZKString& r) {
            n += r.StartsWith(cZKString("/plugin/qxsfx/")) || r == cZKString("/media/qxsfx") ? 1 : 0;
        });
        return n;
    };
    EXPECT_EQ(routes(), 9u);
    StopSfx();
    EXPECT_EQ(routes(), 0u);
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxsfx_play")), 0u);
}

Json::Value J(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

using SfxRoutes = SfxPlay;

TEST_F(SfxRoutes, TestPlaysAnyEffectWithoutChargeUnlessThereIsNoOutput) {
    for (uint32 id : {7u, mHush, mBoom}) {
        const Json::Value a = Post("/plugin/qxsfx/test", "", {{"id", std::to_string(id)}});
        EXPECT_EQ(a["title"].asString(), "SFX Test");
        EXPECT_EQ(a["result"].asString().rfind("Played ", 0), 0u) << a;
    }
    EXPECT_EQ(Post("/plugin/qxsfx/test", "", {{"id", "7"}}), J(R"({"title":"SFX Test","result":"Played horn"})"));
    EXPECT_EQ(Post("/plugin/qxsfx/test", "", {{"id", std::to_string(mGone)}}), J(R"({"title":"SFX Test"})"));
    EXPECT_EQ(mAudio->mPlays.size(), 4u);
    EXPECT_EQ(PlayCount(7), "2");
    EXPECT_EQ(Balance(mAlice, mPoints), "20");
    mSfx->GetConfig()->SetUint32(cAssetKey::FromText("audioDevice"), 0xFFFFFFFFu);
    EXPECT_EQ(Post("/plugin/qxsfx/test", "", {{"id", "7"}}), J(R"({"title":"SFX Test"})"));
    EXPECT_EQ(mAudio->mPlays.size(), 4u);
}

TEST_F(SfxRoutes, TheSetupSwitchesTheDriverOnlyWhenItChangedAndAlwaysSetsTheVolume) {
    const uint32 wav = soundtest::cRecordingAudio::DriverId("wav");
    const uint32 null = soundtest::cRecordingAudio::DriverId("null");
    // Started on the first driver at volume 100.
    EXPECT_EQ(mAudio->mCalls, (std::vector<std::string>{"driver 2 0", "volume 2 100"}));
    struct cCase {
        std::string mBody;
        std::vector<std::string> mCalls;
    };
    const std::vector<cCase> cases = {
        {R"({"pluginEnabled":true,"audioDevice":)" + std::to_string(wav) + R"(,"volume":70})",
         {"driverid 2 " + std::to_string(wav), "volume 2 70"}},
        {R"({"pluginEnabled":true,"audioDevice":)" + std::to_string(wav) + R"(,"volume":60})", {"volume 2 60"}},
        {R"({"pluginEnabled":true,"audioDevice":0,"volume":50})", {"driver 2 0", "volume 2 50"}},
        {R"({"pluginEnabled":true,"audioDevice":)" + std::to_string(static_cast<int32>(null)) + R"(,"volume":40})",
         {"driverid 2 " + std::to_string(null), "volume 2 40"}},
        {R"({"pluginEnabled":false,"audioDevice":4294967295,"volume":30})", {}},
    };
    for (const cCase& c : cases) {
        mAudio->mCalls.clear();
        EXPECT_EQ(Post("/plugin/qxsfx/config/plugin", c.mBody), J(R"({"title":"Update SFX Plugin Setup","result":"Successful"})"));
        EXPECT_EQ(mAudio->mCalls, c.mCalls) << c.mBody;
    }
    const Json::Value data = Get("/plugin/qxsfx/data/plugin");
    EXPECT_EQ(data["volume"].asUInt(), 30u);
    EXPECT_FALSE(data["pluginEnabled"].asBool());
    // "None" is stored: shown as the list offers it (-1), not as the null driver the audio service
    // still keeps system 2 on; with none active the stored value, signed, as well.
    EXPECT_EQ(data["audioDevice"].asInt(), -1);
    mAudio->mActive[2] = kAudioNoDriver;
    EXPECT_EQ(Get("/plugin/qxsfx/data/plugin")["audioDevice"].asInt(), -1);
    EXPECT_EQ(Post("/plugin/qxsfx/config/plugin", "{oops").isMember("result"), true);
    // The -1 answered above, posted back by the page, stores "no output": the audio service is left
    // alone, the token plays nothing and charges nothing, the test answers only its title.
    mAudio->mCalls.clear();
    Post("/plugin/qxsfx/config/plugin", R"({"pluginEnabled":true,"audioDevice":-1,"volume":30})");
    EXPECT_TRUE(mAudio->mCalls.empty());
    EXPECT_EQ(mSfx->GetConfig()->GetUint32(cAssetKey::FromText("audioDevice"), 0), 4294967295u);
    EXPECT_EQ(Play(", horn", mAlice), "");
    EXPECT_EQ(Post("/plugin/qxsfx/test", "", {{"id", "7"}}), J(R"({"title":"SFX Test"})"));
    EXPECT_TRUE(mAudio->mPlays.empty());
    EXPECT_EQ(Balance(mAlice, mPoints), "20");
    EXPECT_EQ(PlayCount(7), "0");
}

TEST_F(SfxRoutes, EffectsAreAddedChangedListedAndDeleted) {
    const std::string form = R"("isenabled":true,"isrestricted":false,"suffix":"toot","mediaid":)" +
                             std::to_string(AddMedia("toot.wav")) +
                             R"(,"currencyId":0,"currencyCost":0,"adjustvolume":50})";
    EXPECT_EQ(Post("/plugin/qxsfx/config/sfx", R"({"id":4294967295,)" + form), J(R"({"title":"Add SFX","result":"Successful"})"));
    const std::string toot = Select("SELECT sfxid AS v FROM qxsfx_sfx WHERE suffix='toot'");
    EXPECT_EQ(Select("SELECT adjustvolume AS v FROM qxsfx_sfx WHERE sfxid=" + toot), "50.0");
    EXPECT_EQ(Post("/plugin/qxsfx/config/sfx", R"({"id":)" + toot + "," + form), J(R"({"title":"Update SFX","result":"Successful"})"));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxsfx_sfx WHERE suffix='toot'"), "1");
    // An id that names no effect is refused and adds nothing; -1 adds.
    for (const std::string id : {"0", "4242"}) {
        const auto refused = Call(&cQXSfx::OnHttpPost, kPost, "/plugin/qxsfx/config/sfx", R"({"id":)" + id + "," + form);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.json, J(R"({"title":"Update SFX","result":"Failed","message":"id )" + id + R"( names no effect"})"));
        EXPECT_EQ(Post("/plugin/qxsfx/config/sfx", R"({"id":-1,)" + form), J(R"({"title":"Add SFX","result":"Successful"})"));
    }
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxsfx_sfx WHERE suffix='toot'"), "3");
    EXPECT_EQ(Post("/plugin/qxsfx/config/sfx", R"({"id":-1,)" + form), J(R"({"title":"Add SFX","result":"Successful"})"))
        << "the pages' new record";
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxsfx_sfx WHERE suffix='toot'"), "4");

    // One effect, with its file's entry; none without a media row.
    const Json::Value horn = Get("/plugin/qxsfx/data/sfx", {{"id", "7"}});
    EXPECT_EQ(horn["suffix"].asString(), "horn");
    ASSERT_EQ(horn["sfx"].size(), 1u) << horn;
    EXPECT_EQ(horn["sfx"][0]["url"].asString(), "/media/qxsfx/horn.wav");
    ASSERT_TRUE(Exec("UPDATE qxsfx_sfx SET mediaid=0 WHERE sfxid=" + toot));
    EXPECT_EQ(Get("/plugin/qxsfx/data/sfx", {{"id", toot}})["sfx"], Json::Value(Json::arrayValue));
    EXPECT_EQ(Get("/plugin/qxsfx/data/sfx", {{"id", "999"}}), J(R"({"id":-1})"));

    // The grid counts the whole table under a filter, and keeps the id order.
    const Json::Value grid = Get("/plugin/qxsfx/data/effects",
                                 {{"rows", "2"}, {"sidx", "suffix"}, {"sord", "desc"}, {"_search", "true"},
                                  {"filters", R"({"groupOp":"AND","rules":[{"field":"suffix","op":"cn","data":"o"}]})"}});
    EXPECT_EQ(grid["records"].asUInt(), 9u) << grid;
    EXPECT_EQ(grid["total"].asDouble(), 5.0);
    ASSERT_EQ(grid["rows"].size(), 2u);
    EXPECT_EQ(grid["rows"][0]["id"].asUInt(), 7u);
    EXPECT_EQ(grid["rows"][1]["id"].asUInt(), mBoom);
    // Each effect's sound by its file's name.
    EXPECT_EQ(grid["rows"][0]["cell"][3].asString(), "horn.wav");
    EXPECT_EQ(grid["rows"][1]["cell"][3].asString(), "boom.wav");

    // A media row two effects play stays with the first one's delete, and goes with the last.
    const uint32 shared = AddMedia("shared.wav");
    const uint32 a = AddSfx("a", shared, 0, 0), b = AddSfx("b", shared, 0, 0);
    EXPECT_EQ(Post("/plugin/qxsfx/delete/sfx", "", {{"id", std::to_string(a)}}), J(R"({"title":"Delete SFX","result":"Successful"})"));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmedia_media WHERE id=" + std::to_string(shared)), "1");
    EXPECT_EQ(Post("/plugin/qxsfx/delete/sfx", R"({"id":)" + std::to_string(b) + "}"), J(R"({"title":"Delete SFX","result":"Successful"})"));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmedia_media WHERE id=" + std::to_string(shared)), "0");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxsfx_sfx WHERE suffix IN ('a','b')"), "0");
    EXPECT_EQ(Post("/plugin/qxsfx/delete/sfx", "", {{"id", "999"}}), J(R"({"title":"Delete SFX","result":"Successful"})"));
}

// An effect's delete takes its sound along only when that is a file uploaded on the effects' own
// page that nothing else plays: a library sound, another page's file, or a sound that another
// effect or an alert still plays keeps its row and its file.
TEST_F(SfxRoutes, AnEffectsDeleteRemovesOnlyItsOwnSoundThatNothingElsePlays) {
    ASSERT_TRUE(Exec("CREATE TABLE qxalert_alert (id INTEGER PRIMARY KEY, name VARCHAR (64) NOT NULL, imageid INTEGER, "
                     "sfxid INTEGER)"));
    struct cCase {
        const char* mFile;  // below the media folder
        bool mOtherEffect;  // another effect plays it too
        bool mAlert;        // an alert plays it
        bool mRemoved;
    };
    const std::vector<cCase> cases = {
        {"qxsfx/own.wav", false, false, true},
        {"qxsfx/shared.wav", true, false, false},
        {"qxsfx/alerted.wav", false, true, false},
        {"qxmedia/ding.wav", false, false, false},
        {"qxalert/bell.wav", false, false, false},
        {"qxsfx/../qxmedia/chime.wav", false, false, false},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mFile);
        const std::string file = mWeb + "/media/" + c.mFile;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file, std::ios::binary) << "RIFF";
        const uint32 media = AddMediaRow(std::string("/media/") + c.mFile);
        const uint32 effect = AddSfx("gone soon", media, 0, 0);
        if (c.mOtherEffect) AddSfx("stays", media, 0, 0);
        if (c.mAlert) {
            ASSERT_TRUE(Exec("INSERT INTO qxalert_alert (name, imageid, sfxid) VALUES ('raid', 0, " + std::to_string(media) + ")"));
        }
        EXPECT_EQ(Post("/plugin/qxsfx/delete/sfx", "", {{"id", std::to_string(effect)}}),
                  J(R"({"title":"Delete SFX","result":"Successful"})"));
        EXPECT_EQ(Select("SELECT count(*) AS v FROM qxsfx_sfx WHERE sfxid=" + std::to_string(effect)), "0");
        EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmedia_media WHERE id=" + std::to_string(media)), c.mRemoved ? "0" : "1");
        EXPECT_EQ(std::filesystem::exists(file), !c.mRemoved);
    }
}

TEST_F(SfxRoutes, SetConfigChangesTheVolumeAndRefusesAnyOtherFieldByName) {
    mAudio->mCalls.clear();
    const std::string enabled = mSfx->GetConfig()->GetString(kKey_pluginEnabled).GetString();
    EXPECT_EQ(Post("/plugin/qxsfx/set/config", "", {{"field", "volume"}, {"value", "40"}}),
              J(R"({"title":"Update volume","result":"Successful"})"));
    EXPECT_EQ(mAudio->mCalls, (std::vector<std::string>{"volume 2 40"}));
    EXPECT_EQ(std::string(mSfx->GetConfig()->GetString(kKey_volume).GetString()), "40");
    // A field the route does not change, or a volume that is no percentage, is refused naming it,
    // with nothing stored and no volume set.
    const struct {
        const char* mField;
        const char* mValue;
        const char* mAnswer;
    } refused[] = {
        {"Volume", "10", R"({"title":"Update Volume","result":"Failed","message":"Volume is not a setting this route changes"})"},
        {"pluginEnabled", "false",
         R"({"title":"Update pluginEnabled","result":"Failed","message":"pluginEnabled is not a setting this route changes"})"},
        {"volume", "101", R"({"title":"Update volume","result":"Failed","message":"volume must be between 0 and 100"})"},
        {"volume", "-1", R"({"title":"Update volume","result":"Failed","message":"volume must be between 0 and 100"})"},
        {"volume", "loud", R"({"title":"Update volume","result":"Failed","message":"volume must be a whole number"})"},
        {"", "1", R"({"title":"Update ","result":"Failed","message":"field must name a setting"})"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.mField + std::string("=") + r.mValue);
        EXPECT_EQ(Post("/plugin/qxsfx/set/config", "", {{"field", r.mField}, {"value", r.mValue}}), J(r.mAnswer));
    }
    EXPECT_EQ(mAudio->mCalls.size(), 1u);
    EXPECT_EQ(std::string(mSfx->GetConfig()->GetString(kKey_volume).GetString()), "40");
    EXPECT_EQ(mSfx->GetConfig()->GetString(cAssetKey::FromText("Volume")).Length(), 0u);
    EXPECT_EQ(std::string(mSfx->GetConfig()->GetString(kKey_pluginEnabled).GetString()), enabled);
}

TEST_F(SfxRoutes, UploadsAttachToTheEffectAndADeleteDetachesIt) {
    // The server's announcement of a file stored for effect 3 records a row and attaches it.
    ASSERT_TRUE(Exec("INSERT INTO qxsfx_sfx (sfxid, isenabled, suffix, mediaid, playcount) VALUES (3, 1, 'three', 0, 0)"));
    std::ofstream(mWeb + "/media/qxsfx/up.wav") << "RIFF";
    const std::string put = R"({"asset":"file","filename":"/media/qxsfx/up.wav","mimetype":"audio/wav","size":4,"id":3})";
    const auto announced = Call(&cQXSfx::OnHttpMedia, kPut, "/media/qxsfx/up.wav", put, {}, true);
    ASSERT_EQ(announced.answered, 1u);
    const uint32 media = announced.json["id"].asUInt();
    EXPECT_EQ(Select("SELECT filename AS v FROM qxmedia_media WHERE id=" + std::to_string(media)), "/media/qxsfx/up.wav");
    EXPECT_EQ(Select("SELECT mediaid AS v FROM qxsfx_sfx WHERE sfxid=3"), std::to_string(media));
    // A client may not name a file.
    const auto client = Call(&cQXSfx::OnHttpMedia, kPut, "/media/qxsfx/x.wav",
                             R"({"filename":"/../../etc/passwd","id":3})");
    EXPECT_EQ(client.status, 403);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmedia_media WHERE filename LIKE '%passwd'"), "0");
    // Attaching a row by id.
    EXPECT_EQ(Call(&cQXSfx::OnHttpMedia, kPut, "/media/qxsfx", R"({"id":3,"sfx_files":9})").answered, 1u);
    EXPECT_EQ(Select("SELECT mediaid AS v FROM qxsfx_sfx WHERE sfxid=3"), "9");
    // A DELETE detaches the effect and leaves the request to the web server.
    ASSERT_TRUE(Exec("UPDATE qxsfx_sfx SET mediaid=" + std::to_string(media) + " WHERE sfxid=3"));
    EXPECT_EQ(Call(&cQXSfx::OnHttpMedia, kDelete, "/media/qxsfx", "", {{"id", std::to_string(media)}}).answered, 0u);
    EXPECT_EQ(Select("SELECT mediaid AS v FROM qxsfx_sfx WHERE sfxid=3"), "0");
    // The file itself is served by the web server.
    EXPECT_EQ(Call(&cQXSfx::OnHttpMedia, kGet, "/media/qxsfx/up.wav").answered, 0u);
}

// The upload field's "Remove" (DELETE ?id=n) of a sound that another effect or an alert plays too
// is refused, naming them, and every effect keeps it; a sound that only the effect whose form
// asks plays is detached from it and left to the web server to remove.
TEST_F(SfxRoutes, TheUploadsRemoveKeepsASoundThatAnotherEffectOrAnAlertPlays) {
    ASSERT_TRUE(Exec("CREATE TABLE qxalert_alert (id INTEGER PRIMARY KEY, name VARCHAR (64) NOT NULL, imageid INTEGER, "
                     "sfxid INTEGER)"));
    struct cCase {
        const char* mFile;
        std::vector<const char*> mEffects;  // the effects that play it, the asking one first
        const char* mAlert;                 // an alert that plays it, or ""
        const char* mSaid;                  // in the refusal; "" when it goes
    };
    const std::vector<cCase> cases = {
        {"own.wav", {"own"}, "", ""},
        {"none.wav", {}, "", ""},
        {"shared.wav", {"first", "second"}, "", "is used by the sound effect \"first\", the sound effect \"second\""},
        {"alerted.wav", {"mine"}, "raid", "is used by the sound effect \"mine\", the alert \"raid\""},
        {"alertonly.wav", {}, "host", "is used by the alert \"host\""},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mFile);
        const std::string media = std::to_string(AddMedia(c.mFile));
        std::vector<std::string> effects;
        for (const char* name : c.mEffects) effects.push_back(std::to_string(AddSfx(name, std::stoul(media), 0, 0)));
        if (*c.mAlert) {
            ASSERT_TRUE(Exec(std::string("INSERT INTO qxalert_alert (name, imageid, sfxid) VALUES ('") + c.mAlert + "', 0, " +
                             media + ")"));
        }
        const auto reply = Call(&cQXSfx::OnHttpMedia, kDelete, "/media/qxsfx", "", {{"id", media}});
        const bool goes = std::string(c.mSaid).empty();
        if (goes) {
            EXPECT_EQ(reply.answered, 0u) << "the web server removes the row and the file";
        } else {
            EXPECT_NE(reply.answered, 0u);
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.json["title"].asString(), "Remove Media") << reply.json;
            EXPECT_EQ(reply.json["result"].asString(), "Failed") << reply.json;
            EXPECT_EQ(reply.json["message"].asString(), std::string("/media/qxsfx/") + c.mFile + " " + c.mSaid +
                                                            "; choose another file there first");
        }
        for (const std::string& effect : effects)
            EXPECT_EQ(Select("SELECT mediaid AS v FROM qxsfx_sfx WHERE sfxid=" + effect), goes ? "0" : media) << effect;
        EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmedia_media WHERE id=" + media), "1");
        EXPECT_TRUE(std::filesystem::exists(mWeb + "/media/qxsfx/" + c.mFile));
    }
}

}  // namespace
