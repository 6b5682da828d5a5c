// The music plugin's setup routes through the real web server on 127.0.0.1, with a python
// client: methods, the setup values, the change of one setting, both setup pages, the test load
// and the music folders.
#include <filesystem>
#include <fstream>

#include "music_test_support.h"
#include "qxdatabase.h"
#include "zkaudioservice.h"
#include "zktest_configchanges.h"
#include "zktest_support.h"

namespace {

using musictest::cRecordingAudio;


// Tests the plugin's web routes by sending real HTTP requests and comparing the JSON answers with
// what they changed. The plugin is started, then the server, and the requests of one batch run in
// order in a single client, so a later one sees the effect of an earlier one. Effects are read
// where they land: in the stored settings row, in the calls recorded by the audio service, in the
// messages sent to the player page, and in the database. The library tests further down use the
// same helpers on an emptied library.
class MusicWeb : public musictest::MusicTest {
protected:
    void SetUp() override {
        MusicTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(StartPlugin());
        mPort = StartPlain();
    }
    // Gives a JSON string with its quotes and escapes, so that paths and odd texts can be pasted
    // into a hand-written body without breaking it.
    static std::string Quoted(const std::string& text) {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        return Json::writeString(b, Json::Value(text));
    }
    // One request of a batch.
    struct cAsk {
        std::string mMethod, mPath, mBody;
    };
    static cAsk Data() { return {"GET", "/plugin/qxmusic/data/plugin", ""}; }
    // The value is sent as text even for numbers and switches, as in
    // {"field":"volume","value":"40"}, so the route itself has to read the text by the field's
    // kind.
    static cAsk Set(const std::string& field, const std::string& value) {
        return {"POST", "/plugin/qxmusic/set/config", "{\"field\":" + Quoted(field) + ",\"value\":" + Quoted(value) + "}"};
    }
    // The body is sent exactly as given, which lets tests post text that isn't JSON.
    static cAsk Save(const std::string& body) { return {"POST", "/plugin/qxmusic/config/plugin", body}; }
    // The requests in one client, in order; each answer's JSON body ("status" added).
    std::vector<Json::Value> Ask(std::initializer_list<cAsk> asks) {
        Json::Value list(Json::arrayValue);
        for (const cAsk& a : asks) list.append(Request(a.mMethod, a.mPath, a.mBody, Json::Value(Json::objectValue)));
        const Json::Value replies = Requests(mPort, list);
        std::vector<Json::Value> out;
        for (const Json::Value& r : replies) {
            Json::Value body = Parse(r["body"].asString());
            // An answer that is an array or no JSON becomes an empty object, since named members
            // can't be added to it. Its original text stays available under "text", and both added
            // names replace members of the same name in the answer.
            if (!body.isObject()) body = Json::Value(Json::objectValue);
            body["status"] = r["status"];
            body["text"] = r["body"];
            out.push_back(body);
        }
        EXPECT_EQ(out.size(), asks.size());
        // A test indexes the answers by its requests. When some are missing, the check above
        // fails, and this fills up the list so that the indexing doesn't run past the end.
        out.resize(asks.size());
        return out;
    }
    Json::Value AskOne(const cAsk& a) { return Ask({a})[0]; }
    // A recorded message is a word, a blank and the JSON text; this cuts at the first blank. With
    // nothing sent it returns null, whose members read as empty values.
    Json::Value LastSent() {
        if (mWs->mSent.empty()) return Json::Value();
        const std::string& line = mWs->mSent.back();
        return Parse(line.substr(line.find(' ') + 1));
    }

    uint16 mPort = 0;
};

TEST_F(MusicWeb, EachRouteAnswersOnlyItsMethod) {
    const char* kRoutes[][2] = {
        {"/plugin/qxmusic/data/plugin", "GET"},     {"/plugin/qxmusic/set/config", "POST"},
        {"/plugin/qxmusic/config/plugin", "POST"},  {"/plugin/qxmusic/data/requestq", "GET"},
        {"/plugin/qxmusic/config/requestq", "POST"}, {"/plugin/qxmusic/test", "POST"},
    };
    // The right method keeps the volume; the other one would set it to 7.
    const std::string keep = R"({"volume":100,"field":"volume","value":"100","v":"M7lc1UVf-VE"})";
    // Were a refused method to run its route all the same, this body would change the volume, and
    // the last check of the test would show it.
    const std::string change = R"({"volume":7,"field":"volume","value":"7"})";
    Json::Value list(Json::arrayValue);
    // Requests are added in pairs, the route's own method first and the other one second. The
    // answers therefore hold the accepted request at even places and the refused one right after
    // it.
    for (const auto& r : kRoutes) {
        const std::string method = r[1];
        list.append(Request(method, r[0], method == "POST" ? keep : ""));
        list.append(Request(method == "GET" ? "POST" : "GET", r[0], change));
    }
    const Json::Value answers = Requests(mPort, list);
    // The loop reads answers two at a time, so a missing one has to end the test here.
    ASSERT_EQ(answers.size(), list.size());
    for (Json::ArrayIndex i = 0; i < answers.size(); i += 2) {
        SCOPED_TRACE(kRoutes[i / 2][0]);
        EXPECT_EQ(answers[i]["status"].asInt(), 200);
        EXPECT_TRUE(Parse(answers[i]["body"].asString()).isObject()) << answers[i]["body"].asString();
        EXPECT_EQ(answers[i + 1]["status"].asInt(), 405) << "the other method is refused and runs nothing";
    }
    EXPECT_STREQ(Stored()->GetString(cAssetKey::FromText("volume")).GetString(), "100");
}

TEST_F(MusicWeb, AFreshInstallAnswersItsFirstRunValuesAndTheOverlayWhenOneIsThere) {
    Json::Value data = AskOne(Data());
    EXPECT_FALSE(data["pluginEnabled"].asBool());
    EXPECT_EQ(data["volume"].asUInt(), 100u);
    EXPECT_TRUE(data["enableNoUIAutoPause"].asBool());
    EXPECT_TRUE(data["enableWidget_player"].asBool());
    EXPECT_EQ(data["widgetW"].asInt(), 320);
    EXPECT_EQ(data["widgetH"].asInt(), 200);
    // System 1 was put on driver 0 at start.
    EXPECT_EQ(data["audioDevice"].asUInt(), cRecordingAudio::DriverId("null"));
    // Without an overlay plugin both members are left out altogether instead of being false or 0,
    // so the page can tell the two states apart.
    EXPECT_FALSE(data.isMember("enableOverlay"));
    EXPECT_FALSE(data.isMember("overlayId"));
    // While system 1 has no driver, the stored choice; with an overlay plugin, its alert.
    mAudio->mActive[1] = kAudioNoDriver;
    mApp->mOverlay = new ZK_NEW(kMemMisc, "cFakeOverlay") qxtest::cFakeOverlay();
    const std::vector<Json::Value> again = Ask({Data(), Data()});
    EXPECT_EQ(again[0]["audioDevice"].asUInt(), 0u);
    EXPECT_FALSE(again[0]["enableOverlay"].asBool());
    EXPECT_EQ(again[0]["overlayId"].asUInt(), 40u);
    EXPECT_EQ(again[1]["overlayId"].asUInt(), 40u) << "found again, not made twice";
    // Two requests were answered but the alert was made once. The second request found the one
    // that the first had added.
    EXPECT_EQ(mApp->mOverlay->mAlerts, (std::vector<std::string>{"nowPlaying"}));
    EXPECT_EQ(mApp->mOverlay->mLastPlugin, "qxmusic");
    EXPECT_EQ(mApp->mOverlay->mLastCategory, "main");
}

TEST_F(MusicWeb, OneSettingChangesByItsKnownFieldsOnly) {
    // A volume change is only sent to a page that is ready. This also empties the message list, so
    // the count below covers this test's posts alone.
    ReadyPlayer();
    const struct {
        const char* mField;
        const char* mValue;
        bool mOk;
    } kCases[] = {
        {"volume", "40", true},           {"Volume", "50", false},       {"nosuchfield", "1", false},
        {"volume", "150", false},         {"volume", "-1", false},       {"volume", "abc", false},
        {"enableShuffle", "true", true},  {"enableShuffle", "maybe", false}, {"requestRatio", "3", true},
        {"importplaylist", "2", true},    {"LastImportPath", "/etc", false}, {"widgetW", "x", false},
    };
    // The answers keep the order of the table, so answer i belongs to case i. Field names are
    // compared with case, which is why "Volume" is refused while "volume" is accepted.
    const std::vector<Json::Value> answers =
        Ask({Set(kCases[0].mField, kCases[0].mValue), Set(kCases[1].mField, kCases[1].mValue),
             Set(kCases[2].mField, kCases[2].mValue), Set(kCases[3].mField, kCases[3].mValue),
             Set(kCases[4].mField, kCases[4].mValue), Set(kCases[5].mField, kCases[5].mValue),
             Set(kCases[6].mField, kCases[6].mValue), Set(kCases[7].mField, kCases[7].mValue),
             Set(kCases[8].mField, kCases[8].mValue), Set(kCases[9].mField, kCases[9].mValue),
             Set(kCases[10].mField, kCases[10].mValue), Set(kCases[11].mField, kCases[11].mValue)});
    for (size_t i = 0; i < answers.size(); ++i) {
        const auto& c = kCases[i];
        EXPECT_EQ(answers[i]["title"].asString(), std::string("Update ") + c.mField);
        EXPECT_EQ(answers[i]["result"].asString(), c.mOk ? "Successful" : "Failed") << c.mField << "=" << c.mValue;
        // A refusal is a 400 that names the field it was about.
        EXPECT_EQ(answers[i]["status"].asInt(), c.mOk ? 200 : 400) << c.mField << "=" << c.mValue;
        if (!c.mOk) {
            // Searching backwards from position 0 can only match at the very start, so a result of
            // 0 means the message begins with the field's name.
            EXPECT_EQ(answers[i]["message"].asString().rfind(c.mField, 0), 0u) << answers[i]["message"].asString();
        }
    }
    EXPECT_EQ(answers[1]["message"].asString(), "Volume is not a setting this route changes");
    EXPECT_EQ(answers[3]["message"].asString(), "volume must be between 0 and 100");
    // volume 40: stored, system 1 at 0.4, and the player told.
    EXPECT_EQ(mAudio->mCalls.back(), "volume 1 40");
    // Of the twelve posts, only the accepted volume may reach the player; the refused volumes and
    // the other settings send nothing.
    ASSERT_EQ(mWs->mSent.size(), 1u);
    const Json::Value sent = LastSent();
    EXPECT_EQ(sent["control"].asString(), "volume");
    EXPECT_EQ(sent["value"].asUInt(), 40u);
    EXPECT_EQ(sent["message"].asString(), "set");
    EXPECT_EQ(sent["service"].asString(), "qxmusic");
    EXPECT_EQ(sent["feed"].asString(), "qxmusic_player");
    EXPECT_EQ(sent["widget"].asString(), "qxmusic_player");
    // Read from the database and not from the running plugin, so a change kept only in memory
    // would be noticed here.
    tAutoRefCount<cPluginConfig> stored = Stored();
    EXPECT_STREQ(stored->GetString(cAssetKey::FromText("volume")).GetString(), "40");
    EXPECT_FALSE(stored->IsSwitchPresent(cAssetKey::FromText("Volume")));
    EXPECT_FALSE(stored->IsSwitchPresent(cAssetKey::FromText("nosuchfield")));
    EXPECT_TRUE(stored->GetBool(cAssetKey::FromText("enableShuffle"), false));
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("requestRatio"), 0), 3u);
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("importplaylist"), 0), 2u);
    // With no output chosen the volume is stored and nothing else happens.
    Settings().SetUint32(cAssetKey::FromText("audioDevice"), 0xFFFFFFFFu);
    // "None" shows as the list offers it, whatever driver system 1 is kept on.
    EXPECT_EQ(AskOne(Data())["audioDevice"].asInt(), -1);
    // The setting was just given 0xFFFFFFFF, which is -1 as a signed number and means no output.
    // Both records are emptied so that the checks below concern only the next post.
    mAudio->mCalls.clear();
    mWs->mSent.clear();
    EXPECT_EQ(AskOne(Set("volume", "20"))["result"].asString(), "Successful");
    EXPECT_TRUE(mAudio->mCalls.empty());
    EXPECT_TRUE(mWs->mSent.empty());
}

TEST_F(MusicWeb, ThePluginPageStoresItsFieldsAndSwitchesTheDriverOnlyOnAChange) {
    const std::string wav = std::to_string(cRecordingAudio::DriverId("wav"));
    // A value other than 0 is set beforehand, so that keeping it can be told from resetting it.
    Settings().SetUint32(cAssetKey::FromText("currencyId"), 6);
    ReadyPlayer();
    // Starting the plugin already made audio calls, which must not count as effects of the post.
    mAudio->mCalls.clear();
    // The post names driver 0, which is already in use, so only the volume may reach the audio
    // service.
    Json::Value answer = AskOne(Save(R"({"pluginEnabled":true,"audioDevice":0,"volume":40,"enableNoUIAutoPause":false,
        "enableWidget_player":true,"widgetW":300,"widgetH":180,"enableOverlay":true})"));
    EXPECT_EQ(answer["title"].asString(), "Update Music Plugin Setup");
    EXPECT_EQ(answer["result"].asString(), "Successful");
    EXPECT_EQ(mAudio->mCalls, (std::vector<std::string>{"volume 1 40"})) << "the same driver is not switched again";
    EXPECT_EQ(LastSent()["control"].asString(), "volume");
    tAutoRefCount<cPluginConfig> stored = Stored();
    EXPECT_TRUE(stored->GetBool(kKey_pluginEnabled, false));
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("widgetW"), 0), 300u);
    EXPECT_TRUE(stored->GetBool(cAssetKey::FromText("enableOverlay"), false));
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("currencyId"), 0), 6u) << "kept without queueing[currencyId]";

    // Another driver (as the driver list gives it: a signed number) is switched before it is
    // stored. Bodies that are not JSON objects: 400, nothing changed.
    mAudio->mCalls.clear();
    // The page sends driver ids as signed numbers, so an id of 2147483648 or more arrives as a
    // negative one and must come back as the same unsigned id.
    const int32 signedWav = static_cast<int32>(cRecordingAudio::DriverId("wav"));
    // The last body lacks its closing brace. It has to be refused as a whole, and its 9 must not
    // replace the 3 stored by the first post.
    const std::vector<Json::Value> answers = Ask(
        {Save(R"({"audioDevice":)" + std::to_string(signedWav) + R"(,"volume":40,"queueing[currencyId]":3})"), Data(),
         Save(""), Save("[1]"), Save("not json"), Save("\"text\""), Save(R"({"queueing[currencyId]":9)")});
    EXPECT_EQ(answers[0]["result"].asString(), "Successful");
    // The order matters: the driver is switched first, and the volume is set afterwards, on the
    // new output.
    EXPECT_EQ(mAudio->mCalls, (std::vector<std::string>{"driverid 1 " + wav, "volume 1 40"}));
    EXPECT_EQ(answers[1]["audioDevice"].asUInt(), cRecordingAudio::DriverId("wav"));
    for (size_t i = 2; i < answers.size(); ++i) EXPECT_EQ(answers[i]["status"].asInt(), 400) << answers[i]["text"];
    stored = Stored();
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("audioDevice"), 0), cRecordingAudio::DriverId("wav"));
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("currencyId"), 0), 3u);
    EXPECT_TRUE(stored->GetBool(kKey_pluginEnabled, false)) << "a field the post leaves out keeps its value";

    // A value outside its field's rule, or a driver no output has: 400 naming the field; nothing
    // stored, no driver switched, even for the fields of the post that were fine.
    mAudio->mCalls.clear();
    // Several bodies pair a bad field with a good one, to show that a post is stored whole or not
    // at all. Driver -5 is within the allowed range and is refused only once the audio service has
    // been asked, while 99999999999 already fails the range check.
    const struct {
        std::string mBody;
        const char* mMessage;
    } kRefused[] = {
        {R"({"volume":101,"widgetW":10})", "volume must be between 0 and 100"},
        {R"({"volume":-5})", "volume must be between 0 and 100"},
        {R"({"widgetW":4097})", "widgetW must be between 0 and 4096"},
        {R"({"widgetH":0.5})", "widgetH must be a whole number"},
        {R"({"pluginEnabled":"maybe"})", "pluginEnabled must be true or false"},
        {R"({"queueing[currencyId]":-1})", "queueing[currencyId] must be between 0 and 4294967295"},
        {R"({"audioDevice":-5,"volume":10})", "audioDevice must be one of the listed output drivers"},
        {R"({"audioDevice":99999999999})", "audioDevice must be between -2147483648 and 4294967295"},
        {R"({"audioMusicFolders":"relative/folder","volume":10})",
         "audioMusicFolders must be absolute paths of existing folders, separated by ;"},
    };
    for (const auto& c : kRefused) {
        const Json::Value refused = AskOne(Save(c.mBody));
        EXPECT_EQ(refused["status"].asInt(), 400) << c.mBody;
        EXPECT_EQ(refused["result"].asString(), "Failed") << c.mBody;
        EXPECT_EQ(refused["title"].asString(), "Update Music Plugin Setup") << c.mBody;
        EXPECT_EQ(refused["message"].asString(), c.mMessage) << c.mBody;
    }
    // This is the -5 of the refused post as an unsigned 32-bit number: 4294967296 - 5 =
    // 4294967291. The volume 10 sent along with it never reached the audio service.
    EXPECT_EQ(mAudio->mCalls, (std::vector<std::string>{"driverid 1 4294967291"})) << "only the refused driver was tried";
    stored = Stored();
    // Still 40 and 300 from the earlier posts, although refused bodies offered a volume of 10 and
    // a width of 10.
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("volume"), 0), 40u);
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("widgetW"), 0), 300u);
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("audioDevice"), 0), cRecordingAudio::DriverId("wav"));
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("currencyId"), 0), 3u);
}

TEST_F(MusicWeb, TheRequestPageRoundTrips) {
    // The loyalty plugin, whose currencies a request may cost.
    mApp->mAccount = new ZK_NEW(kMemMisc, "cFakeAccount") qxtest::cFakeAccount();
    const std::string body = R"({"currencyId":2,"currencyCost":5,"enableLikeList":false,"enableHateList":true,
        "enableRequestPlaylist":true,"enableTitleRequests":true,"enableShuffle":true,"enableLooping":false,
        "enableCrossfade":true,"requestRatio":3})";
    const cAsk data = {"GET", "/plugin/qxmusic/data/requestq", ""};
    // One batch reads the first-run values, saves, reads back and then posts an array. The third
    // answer is thus what the second request stored.
    const std::vector<Json::Value> answers =
        Ask({data, {"POST", "/plugin/qxmusic/config/requestq", body}, data, {"POST", "/plugin/qxmusic/config/requestq", "[]"}});
    EXPECT_EQ(answers[0]["requestRatio"].asUInt(), 1u);
    EXPECT_TRUE(answers[0]["enableLikeList"].asBool());
    EXPECT_FALSE(answers[0]["enableTitleRequests"].asBool());
    EXPECT_EQ(answers[1]["title"].asString(), "Update Request Queue Setup");
    EXPECT_EQ(answers[1]["result"].asString(), "Successful");
    Json::Value read = answers[2];
    // The helper added these two members. Without them the whole object can be compared, which
    // also fails when the route sends a field too many.
    read.removeMember("status");
    read.removeMember("text");
    EXPECT_EQ(read, Parse(body));
    EXPECT_EQ(answers[3]["status"].asInt(), 400);

    // A post changes the fields it names; a value outside its rule is refused with nothing stored.
    const std::vector<Json::Value> more =
        Ask({{"POST", "/plugin/qxmusic/config/requestq", R"({"requestRatio":"7"})"},
             {"POST", "/plugin/qxmusic/config/requestq", R"({"currencyCost":-5,"requestRatio":9})"},
             {"POST", "/plugin/qxmusic/config/requestq", R"({"enableShuffle":"maybe"})"},
             {"POST", "/plugin/qxmusic/config/requestq", R"({"currencyId":4294967296})"},
             data});
    // A number sent as text is accepted here, and it reads back as the number 7 further down.
    EXPECT_EQ(more[0]["result"].asString(), "Successful");
    EXPECT_EQ(more[1]["status"].asInt(), 400);
    EXPECT_EQ(more[1]["message"].asString(), "currencyCost must be between 0 and 4294967295");
    EXPECT_EQ(more[2]["message"].asString(), "enableShuffle must be true or false");
    // 4294967296 is one more than 32 bits can hold; it has to be refused and not wrap round to 0.
    EXPECT_EQ(more[3]["message"].asString(), "currencyId must be between 0 and 4294967295");
    read = more[4];
    read.removeMember("status");
    read.removeMember("text");
    Json::Value expected = Parse(body);
    // The ratio is the one difference from the first save: 7 from the accepted post, not the 9
    // that came with the refused cost.
    expected["requestRatio"] = 7;
    EXPECT_EQ(read, expected);
}

TEST_F(MusicWeb, TheTestLoadSendsOnlyAVideoIdToAReadyPlayer) {
    const cAsk valid = {"POST", "/plugin/qxmusic/test", R"({"v":"M7lc1UVf-VE"})"};
    // The answer is compared as raw text, so its blank after the comma counts too. A valid id sent
    // before the page is ready is answered with success but isn't passed on.
    EXPECT_EQ(AskOne(valid)["text"].asString(), R"({"result":"success", "message":"not ready"})");
    EXPECT_TRUE(mWs->mSent.empty());
    ReadyPlayer();
    const std::vector<Json::Value> answers = Ask({valid,
                                                  {"POST", "/plugin/qxmusic/test", R"({"v":"short"})"},
                                                  {"POST", "/plugin/qxmusic/test", R"({"v":"<script>x</s"})"},
                                                  {"POST", "/plugin/qxmusic/test", "{}"}});
    EXPECT_EQ(answers[0]["text"].asString(), R"({"result":"success"})");
    // An id that is too short, one with characters no id has, and a missing one are all refused
    // with the same answer.
    for (size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i]["text"].asString(), R"({"result":"failure"})");
    // Only one of the four posts may have sent a message.
    ASSERT_EQ(mWs->mSent.size(), 1u);
    EXPECT_EQ(LastSent()["control"].asString(), "load");
    EXPECT_EQ(LastSent()["value"].asUInt(), 1u);
    EXPECT_EQ(LastSent()["message"].asString(), "M7lc1UVf-VE");
}

TEST_F(MusicWeb, MusicFoldersAreReportedCheckedAndAppliedAtOnce) {
    const std::string home = mRoot + "/home";
    std::filesystem::create_directories(home + "/Music");
    std::filesystem::create_directories(mRoot + "/tunes");
    std::filesystem::create_directories(mRoot + "/edited");
    // The folders the plugin falls back to come from the environment, so these variables point
    // into the test's own directory for as long as the objects live.
    cZKScopedEnv homeEnv("HOME", home.c_str());
    cZKScopedEnv configEnv("XDG_CONFIG_HOME", (home + "/.config").c_str());
    cZKScopedEnv musicEnv("XDG_MUSIC_DIR", nullptr);
    tAutoRefCount<cZKConfigChanges> seen(new ZK_NEW(kMemMisc, "cZKConfigChanges") cZKConfigChanges());
    tAutoRefCount<CallbackBase> cb = NewCallback<cZKConfigChanges, cZKEvent_OnConfig>(
        seen.Get(), &cZKConfigChanges::OnConfig, {}, "cZKConfigChanges::OnConfig");
    mHandler->AddHandler(kEID_OnConfig, cIZKEvent::kPriorityDefault, cb);
    const cAssetKey setting = cAssetKey::FromText(ZKSound::kMusicFoldersSetting);
    // Each of these pages also carries volume 10. When the folders are refused, a volume still at
    // 100 shows that the rest of the page wasn't stored either.
    const auto saveFolders = [](const std::string& folders) {
        return Save(R"({"volume":10,"audioMusicFolders":)" + Quoted(folders) + "}");
    };

    // Empty: the user's Music folder, then $XDG_MUSIC_DIR; neither: none.
    EXPECT_EQ(AskOne(Data())["audioMusicFolders"].asString(), home + "/Music");
    {
        // While this variable is set its folder is answered in place of the home directory's Music
        // folder, although that one still exists. It ends with the block.
        cZKScopedEnv xdg("XDG_MUSIC_DIR", (mRoot + "/tunes").c_str());
        EXPECT_EQ(AskOne(Data())["audioMusicFolders"].asString(), mRoot + "/tunes");
    }
    // With the folder gone and the variable unset there is nothing to fall back to, so the first
    // answer of the next batch is empty.
    std::filesystem::remove(home + "/Music");
    // A relative or missing folder, or a file: "Failed", and nothing of the page is stored.
    // Existing folders take effect at once: the program's setting and the change event. The same
    // folders again (as the page posts them back), or a page without the field: no change.
    const std::string both = mRoot + "/tunes;" + mRoot + "/edited";
    // Answers 1 to 5 are the refusals: a relative path, a missing folder, a good folder beside a
    // relative one, a file, and a number instead of text. Answer 6 reads the settings after them,
    // 7 stores both folders, 8 reads them back, and the last two must change nothing.
    std::vector<Json::Value> answers =
        Ask({Data(), saveFolders("music"), saveFolders(mRoot + "/missing"), saveFolders(mRoot + "/tunes;relative"),
             saveFolders(mRoot + "/chirpadoo.db"), Save(R"({"volume":10,"audioMusicFolders":7})"), Data(),
             saveFolders(both), Data(), saveFolders(both), Save(R"({"volume":10})")});
    EXPECT_EQ(answers[0]["audioMusicFolders"].asString(), "");
    for (size_t i = 1; i <= 5; ++i) EXPECT_EQ(answers[i]["result"].asString(), "Failed") << i;
    EXPECT_EQ(answers[6]["volume"].asUInt(), 100u);
    EXPECT_EQ(answers[7]["result"].asString(), "Successful");
    EXPECT_EQ(answers[8]["audioMusicFolders"].asString(), both);
    EXPECT_STREQ(mConfig->GetString(setting).GetString(), both.c_str());
    // Of the three accepted pages only the first changed the folders, so the event was sent once.
    EXPECT_EQ(seen->mKeys, (std::vector<std::string>{"audioMusicFolders"}));
    // Emptied: the user's Music folder applies again. The import folder must lie inside a music
    // folder.
    std::filesystem::create_directories(home + "/Music/rock");
    // Paths are judged after ".." is resolved: "Music/rock/../rock" stays inside the music folder,
    // while "Music/../" ends up at its parent and is refused. The music folder itself is allowed,
    // and a relative path is not.
    answers = Ask({saveFolders(""), Data(), Set("LastImportPath", home + "/Music"),
                   Set("LastImportPath", home + "/Music/rock/../rock"), Set("LastImportPath", home + "/Music/../"),
                   Set("LastImportPath", "Music")});
    // Emptying the folders counts as a change and adds the second event. Setting the import folder
    // adds none.
    EXPECT_EQ(seen->mKeys.size(), 2u);
    EXPECT_EQ(answers[1]["audioMusicFolders"].asString(), home + "/Music");
    EXPECT_EQ(answers[2]["result"].asString(), "Successful");
    EXPECT_EQ(answers[3]["result"].asString(), "Successful");
    EXPECT_EQ(answers[4]["result"].asString(), "Failed");
    EXPECT_EQ(answers[5]["result"].asString(), "Failed");
    // The handler calls a local object and has to go before that object does.
    mHandler->RemoveHandler(kEID_OnConfig, cb);
}

}  // namespace

// --- The library pages: playlists and songs ------------------------------------------------------

class MusicLibraryWeb : public MusicWeb {
protected:
    void SetUp() override {
        MusicWeb::SetUp();
        if (HasFatalFailure()) return;
        // The first run's sample playlist and song go, so that each case counts its own rows.
        ClearLibrary();
    }
    // The ids are collected first and the rows deleted afterwards, so that no row is removed while
    // the query is still running over its table.
    static void ClearLibrary() {
        cQXMusic_Playlist playlist;
        std::vector<uint32> ids;
        // One record object is filled again for each row, so the callback must take the id out at
        // once; afterwards the object no longer tells which rows there were.
        playlist.SelectAll(cDBPredicate(), qxdb::EveryRow([&] { ids.push_back(playlist.mId.Get()); }));
        for (uint32 id : ids) ASSERT_TRUE(cQXMusic_Playlist::Delete(id));
        cQXMusic_Song song;
        ids.clear();
        song.SelectAll(cDBPredicate(), qxdb::EveryRow([&] { ids.push_back(song.mId.Get()); }));
        for (uint32 id : ids) ASSERT_TRUE(cQXMusic_Song::Delete(id));
    }
    static cAsk Get(const std::string& path) { return {"GET", "/plugin/qxmusic/" + path, ""}; }
    static cAsk Post(const std::string& path, const std::string& body) {
        return {"POST", "/plugin/qxmusic/" + path, body};
    }
    // The answer's body parsed whatever its kind (an array too), "status" apart.
    std::pair<int, Json::Value> Whole(const cAsk& a) {
        // The batch helper replaces an array by an empty object, so an answer of that kind is
        // parsed again from its raw text.
        const Json::Value r = AskOne(a);
        return {r["status"].asInt(), Parse(r["text"].asString())};
    }
};

TEST_F(MusicLibraryWeb, PlaylistChoicesStartWithNoneAndCreateAlsoWhenEmpty) {
    auto [status, empty] = Whole(Get("options/playlists"));
    EXPECT_EQ(status, 200);
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty[0]["text"].asString(), "None");
    EXPECT_EQ(empty[0]["value"].asUInt(), 0u);
    EXPECT_EQ(empty[1]["text"].asString(), "+ Create New Playlist");
    // This value isn't a playlist id. Posting it to the route that adds songs makes a new
    // playlist, as a later test shows.
    EXPECT_EQ(empty[1]["value"].asUInt(), 999999u);

    // The name holds markup and sorts before "Ambient", so one row checks both the escaping and
    // the order. The enabled mark is sent as an entity and must not be escaped with the name.
    const uint32 on = AddPlaylist("<b>Rock", true, {});
    const uint32 off = AddPlaylist("Ambient", false, {});
    const Json::Value list = Whole(Get("options/playlists")).second;
    ASSERT_EQ(list.size(), 4u);
    // By name: '<' sorts before letters.
    EXPECT_EQ(list[2]["text"].asString(), "&#x2714; - &lt;b&gt;Rock");
    EXPECT_EQ(list[2]["value"].asUInt(), on);
    EXPECT_EQ(list[3]["text"].asString(), "&#x2718; - Ambient");
    EXPECT_EQ(list[3]["value"].asUInt(), off);
}

TEST_F(MusicLibraryWeb, GridsAreNeverTheSingleRecordAndCountTheirPages) {
    EXPECT_EQ(AskOne(Get("data/songs?rows=10&page=1"))["total"].asDouble(), 0.0);
    EXPECT_EQ(AskOne(Get("data/playlists?rows=10&page=1"))["total"].asDouble(), 0.0);

    std::vector<uint32> songs;
    // The titles run from "Song 10" to "Song 20", all with two digits, so that sorting them as
    // text gives the same order as counting.
    for (int i = 0; i < 11; ++i) songs.push_back(AddSong(("Song " + std::to_string(10 + i)).c_str(), ""));
    // The songs are deliberately not in title order, and the last id belongs to no song.
    const uint32 list = AddPlaylist("Mix", true, {songs[2], songs[0], 424242});

    const Json::Value grid = AskOne(Get("data/songs?rows=10&page=1&sidx=title&sord=asc"));
    // Eleven songs at ten a page make two pages, of which the first is full.
    EXPECT_EQ(grid["total"].asDouble(), 2.0);
    EXPECT_EQ(grid["records"].asInt(), 11);
    ASSERT_EQ(grid["rows"].size(), 10u);
    EXPECT_EQ(grid["rows"][0]["cell"][0].asString(), "Song 10");
    EXPECT_FALSE(grid.isMember("title"));

    const Json::Value playlists = AskOne(Get("data/playlists?rows=10&page=1"));
    ASSERT_EQ(playlists["rows"].size(), 1u);
    const Json::Value& cells = playlists["rows"][0]["cell"];
    EXPECT_EQ(cells[0].asString(), "&#x2714;");
    EXPECT_EQ(cells[1].asString(), "Mix");
    // The count is of playlist entries, so the one whose song doesn't exist is included.
    EXPECT_EQ(cells[2].asUInt(), 3u);
    EXPECT_EQ(cells[3].asString(), "");  // never cued

    const Json::Value one = AskOne(Get("data/playlist?id=" + std::to_string(list)));
    EXPECT_EQ(one["name"].asString(), "Mix");
    EXPECT_TRUE(one["isenabled"].asBool());
    ASSERT_EQ(one["songs"].size(), 3u);
    // Songs come in the order of the playlist and not by title: "Song 12" was put in before "Song
    // 10".
    EXPECT_EQ(one["songs"][0]["_key"].asString(), "Song 12");
    EXPECT_EQ(one["songs"][1]["_key"].asString(), "Song 10");
    EXPECT_EQ(one["songs"][2]["_key"].asString(), "");  // the song is gone
    EXPECT_EQ(AskOne(Get("data/song?id=" + std::to_string(songs[1])))["title"].asString(), "Song 11");
    // Nothing there: empty objects, never an error.
    EXPECT_EQ(AskOne(Get("data/playlist?id=999"))["status"].asInt(), 200);
    EXPECT_FALSE(AskOne(Get("data/playlist?id=999")).isMember("name"));
    EXPECT_FALSE(AskOne(Get("data/song?id=999")).isMember("title"));

    // Sorting or filtering by a name that is no column is refused.
    EXPECT_EQ(AskOne(Get("data/songs?sidx=title;drop"))["status"].asInt(), 400);
    EXPECT_EQ(AskOne(Get("data/playlists?sidx=nope"))["status"].asInt(), 400);
}

TEST_F(MusicLibraryWeb, SongCellsShowViewersTextsAsText) {
    cQXMusic_Song song;
    song.mTitle.Set("<script>x");
    song.mArtist.Set("A & B");
    // Only the cell of a picture with a web address holds an image. This one must come out as a
    // single blank.
    song.mAlbumArt.Set("javascript:x");
    ASSERT_TRUE(song.Save());
    cQXMusic_Song art;
    art.mTitle.Set("Pictured");
    // The quotes in the address have to be escaped in the cell, or they would end the src
    // attribute early.
    art.mAlbumArt.Set("https://example.test/a.jpg?x=\"1\"");
    ASSERT_TRUE(art.Save());

    const Json::Value grid = AskOne(Get("data/songs?rows=10&page=1&sidx=title&sord=asc"));
    ASSERT_EQ(grid["rows"].size(), 2u);
    const Json::Value& escaped = grid["rows"][0]["cell"];
    EXPECT_EQ(escaped[0].asString(), "&lt;script&gt;x");
    EXPECT_EQ(escaped[1].asString(), "A &amp; B");
    EXPECT_EQ(escaped[2].asString(), " ");
    EXPECT_EQ(grid["rows"][1]["cell"][2].asString(), "<img src=\"https://example.test/a.jpg?x=&quot;1&quot;\">");
}

TEST_F(MusicLibraryWeb, TitleCompletionListsTenInTitleOrderAndMatchesWildcardsLiterally) {
    // The songs are added from "Tune 21" down to "Tune 10", so a list in the order of adding would
    // fail.
    for (int i = 11; i >= 0; --i) AddSong(("Tune " + std::to_string(10 + i)).c_str(), "");
    AddSong("50% off", "");
    AddSong("500 miles", "");
    const Json::Value first = Whole(Get("typeahead/songs?query=")).second;
    ASSERT_EQ(first.size(), 10u);
    // "%" sorts before "0", which puts "50% off" ahead of "500 miles". With these two, eight tunes
    // fill the list of ten, and the last of them is "Tune 17".
    EXPECT_EQ(first[0].asString(), "50% off");
    EXPECT_EQ(first[1].asString(), "500 miles");
    EXPECT_EQ(first[2].asString(), "Tune 10");
    EXPECT_EQ(first[9].asString(), "Tune 17");
    // "%25" is a percent sign encoded for an address, so the query is "50%". Taken as a wildcard
    // it would match "500 miles" as well.
    const Json::Value literal = Whole(Get("typeahead/songs?query=50%25")).second;
    ASSERT_EQ(literal.size(), 1u);
    EXPECT_EQ(literal[0].asString(), "50% off");
}

TEST_F(MusicLibraryWeb, DeletesTakeOnlyPost) {
    const uint32 song = AddSong("Gone", "");
    const uint32 list = AddPlaylist("Gone too", true, {song});
    EXPECT_EQ(AskOne(Get("delete/song?id=" + std::to_string(song)))["status"].asInt(), 405);
    EXPECT_EQ(AskOne(Get("delete/playlist?id=" + std::to_string(list)))["status"].asInt(), 405);
    // The refused request must not have deleted the song before it was answered.
    EXPECT_TRUE(AskOne(Get("data/song?id=" + std::to_string(song))).isMember("title"));

    const Json::Value deleted = AskOne(Post("delete/song", "{\"id\":" + std::to_string(song) + "}"));
    EXPECT_EQ(deleted["result"].asString(), "success");
    EXPECT_FALSE(AskOne(Get("data/song?id=" + std::to_string(song))).isMember("title"));
    // The id may come in the address as well as in the body; the song above was deleted by the
    // body's id. With neither, the answer is a failure.
    EXPECT_EQ(AskOne(Post("delete/playlist?id=" + std::to_string(list), ""))["result"].asString(), "success");
    EXPECT_FALSE(AskOne(Get("data/playlist?id=" + std::to_string(list))).isMember("name"));
    EXPECT_EQ(AskOne(Post("delete/playlist", "{}"))["result"].asString(), "failure");
}

TEST_F(MusicLibraryWeb, AddingSongsCountsOnlyNewRowsAndCreatesAnImportedPlaylist) {
    mPlugin->SetUtcClock([] { return int64(1767323045); });  // 2026-01-02 03:04:05 UTC
    const uint32 a = AddSong("A", ""), b = AddSong("B", "");
    const uint32 list = AddPlaylist("Mine", true, {});
    // The songs are one text with commas between the ids, not a JSON array.
    const std::string body = "{\"playlist\":" + std::to_string(list) + ",\"songs\":\"" + std::to_string(a) + "\"}";
    EXPECT_EQ(AskOne(Post("config/addtoplaylist", body))["result"].asString(), "Successful. Added 1 songs.");
    // The song is already in the playlist, so the same post succeeds again but adds nothing and
    // counts 0.
    EXPECT_EQ(AskOne(Post("config/addtoplaylist", body))["result"].asString(), "Successful. Added 0 songs.");
    const Json::Value missing = AskOne(Post("config/addtoplaylist", R"({"playlist":424242,"songs":"1"})"));
    EXPECT_EQ(missing["status"].asInt(), 400);
    EXPECT_EQ(missing["result"].asString(), "Failed");
    EXPECT_EQ(missing["message"].asString().rfind("playlist", 0), 0u) << missing;

    // The playlist value arrives as text this time. Of the four entries "x" is no number and 77 is
    // no song's id, so both are skipped and the count is 2.
    const std::string fresh = "{\"playlist\":\"999999\",\"songs\":\"" + std::to_string(a) + "," + std::to_string(b) + ",x,77\"}";
    EXPECT_EQ(AskOne(Post("config/addtoplaylist", fresh))["result"].asString(), "Successful. Added 2 songs.");
    cQXMusic_Playlist imported;
    // The new playlist is named after the plugin's UTC clock, which was fixed above so that the
    // name can be known here.
    ASSERT_TRUE(imported.SelectByName(cZKString("Imported 2026-01-02 03:04:05")));
    EXPECT_EQ(cQXMusic_PlaylistSong::CountByPlaylist(imported.mId.Get()), 2u);

    EXPECT_EQ(AskOne(Post("config/addtoplaylist", "[1]"))["status"].asInt(), 400);
    EXPECT_EQ(AskOne(Post("config/playlist", "not json"))["status"].asInt(), 400);
}

TEST_F(MusicLibraryWeb, SavingAPlaylistReplacesItsSongsAllOrNothing) {
    // Added first and containing "love", so a search that took the first partial match would pick
    // this song by mistake.
    AddSong("Glove", "");
    const uint32 love = AddSong("love", "");
    const uint32 other = AddSong("Other", "");
    // Titles are matched in full first, without regard to case, and then by a part: "Love" finds
    // "love", "Oth" finds "Other", and "none" finds nothing and is left out. The id -1 asks for a
    // new playlist.
    const Json::Value added = AskOne(Post("config/playlist", R"({"id":-1,"name":"Set","isenabled":true,"songs":["Love","Oth","none"]})"));
    EXPECT_EQ(added["title"].asString(), "Add Playlist");
    EXPECT_EQ(added["result"].asString(), "Successful");
    cQXMusic_Playlist set;
    ASSERT_TRUE(set.SelectByName(cZKString("Set")));
    const std::string id = std::to_string(set.mId.Get());
    Json::Value one = AskOne(Get("data/playlist?id=" + id));
    ASSERT_EQ(one["songs"].size(), 2u);
    EXPECT_EQ(one["songs"][0]["_key"].asString(), "love");  // the exact title, not "Glove"
    EXPECT_EQ(one["songs"][1]["_key"].asString(), "Other");
    (void)love;
    (void)other;

    // A song list holding a number changes nothing.
    const Json::Value bad = AskOne(Post("config/playlist", "{\"id\":" + id + R"(,"name":"Renamed","songs":[5]})"));
    EXPECT_EQ(bad["result"].asString(), "Failed");
    one = AskOne(Get("data/playlist?id=" + id));
    // The post also carried a new name. It must not be kept when the song list is refused.
    EXPECT_EQ(one["name"].asString(), "Set");
    EXPECT_EQ(one["songs"].size(), 2u);

    // Without "songs" the playlist keeps its songs; an empty list empties it.
    const Json::Value kept = AskOne(Post("config/playlist", "{\"id\":" + id + R"(,"name":"Set","isenabled":false})"));
    EXPECT_EQ(kept["title"].asString(), "Update Playlist");
    EXPECT_EQ(kept["result"].asString(), "Successful");
    one = AskOne(Get("data/playlist?id=" + id));
    EXPECT_EQ(one["songs"].size(), 2u);
    EXPECT_FALSE(one["isenabled"].asBool());
    // The post leaves out the name, and the last check of the test still finds the playlist as
    // "Set".
    AskOne(Post("config/playlist", "{\"id\":" + id + R"(,"songs":[]})"));
    EXPECT_EQ(AskOne(Get("data/playlist?id=" + id))["songs"].size(), 0u);

    // Names are unique without regard to case, and fit their column: the refusal names the one
    // that exists, and nothing is stored.
    EXPECT_EQ(AskOne(Post("config/playlist", R"({"id":-1,"name":"jukebox"})"))["result"].asString(), "Successful");
    // Differs from the stored name in case alone, which is enough to be refused.
    const Json::Value twin = AskOne(Post("config/playlist", R"({"id":-1,"name":"JUKEBOX"})"));
    EXPECT_EQ(twin["result"].asString(), "Failed");
    EXPECT_NE(twin["message"].asString().find("\"jukebox\""), std::string::npos) << twin;
    // Renaming goes through the same check as adding, so an existing playlist can't take another
    // one's name either.
    const Json::Value renamed = AskOne(Post("config/playlist", "{\"id\":" + id + R"(,"name":"Jukebox"})"));
    EXPECT_EQ(renamed["result"].asString(), "Failed");
    const Json::Value longName = AskOne(Post("config/playlist", R"({"id":-1,"name":")" + std::string(300, 'n') + "\"}"));
    EXPECT_EQ(longName["message"].asString(), "name must be at most 64 bytes long");
    // Just the two accepted names are left; the twin, the rename and the long name stored nothing.
    EXPECT_EQ(Select("SELECT group_concat(name, '|') AS v FROM (SELECT name FROM qxmusic_playlist ORDER BY id)"),
              "Set|jukebox");
}

TEST_F(MusicLibraryWeb, SavingASongChecksItsFileVideoIdAndLengths) {
    const std::string tunes = mRoot + "/tunes";
    std::filesystem::create_directories(tunes);
    std::filesystem::create_directories(mRoot + "/elsewhere");
    std::filesystem::create_directories(mRoot + "/htdocs/media");
    const std::string inside = tunes + "/a.mp3", outside = mRoot + "/elsewhere/b.mp3";
    const std::string media = mRoot + "/htdocs/media/c.wav";
    for (const std::string& f : {inside, outside, media}) std::ofstream(f) << "x";
    // The home directory named here doesn't exist, which leaves the tunes folder as the only music
    // folder.
    cZKScopedEnv home("HOME", (mRoot + "/nohome").c_str());
    cZKScopedEnv music("XDG_MUSIC_DIR", tunes.c_str());
    // Makes a path of exactly 256 bytes whatever the length of the test's directory: the folder,
    // one slash and as many letters as are missing.
    const std::string longName = tunes + "/" + std::string(256 - tunes.size() - 1, 'n');
    ASSERT_EQ(longName.size(), 256u);

    // The first four cases are stored and the other ten refused. An id of 4294967295 or -1 asks
    // for a new song; both are the same 32-bit value. A file is accepted from the music folder or
    // from the web server's media folder, while a folder, or a file elsewhere, is not. A title of
    // 256 bytes is already too long.
    struct cCase {
        std::string mBody;
        const char* mResult;
        const char* mField;  // the field a refusal names
    } cases[] = {
        {R"({"id":4294967295,"title":"Local","localpath":)" + Quoted(inside) + "}", "Successful", ""},
        {R"({"id":4294967295,"title":"Video","yturl":"M7lc1UVf-VE"})", "Successful", ""},
        {R"({"id":4294967295,"title":"Upload","localpath":)" + Quoted(media) + "}", "Successful", ""},
        {R"({"id":-1,"title":"New from the page"})", "Successful", ""},
        {R"({"id":4294967295,"title":"Out","localpath":)" + Quoted(outside) + "}", "Failed", "localpath"},
        {R"({"id":4294967295,"title":"Long","localpath":)" + Quoted(longName) + "}", "Failed", "localpath"},
        {R"({"id":4294967295,"title":"Folder","localpath":)" + Quoted(tunes) + "}", "Failed", "localpath"},
        {R"({"id":4294967295,"title":"Bad id","yturl":"M7lc1UVf-VE12345"})", "Failed", "yturl"},
        {R"({"id":4294967295,"title":"Bad id","yturl":"M7lc1UVf;VE"})", "Failed", "yturl"},
        {R"({"id":4294967295,"title":)" + Quoted(std::string(300, 't')) + "}", "Failed", "title"},
        {R"({"id":4294967295,"title":)" + Quoted(std::string(256, 't')) + "}", "Failed", "title"},
        {R"({"id":4294967295,"title":"a\u0000b"})", "Failed", "title"},
        {R"({"id":4294967295,"title":"Flag","ytisvalid":"true"})", "Failed", "ytisvalid"},
        {R"({"id":4294967295,"title":42})", "Failed", "title"},
    };
    for (const cCase& c : cases) {
        const Json::Value reply = AskOne(Post("config/song", c.mBody));
        EXPECT_EQ(reply["title"].asString(), "Add Song") << c.mBody;
        EXPECT_EQ(reply["result"].asString(), c.mResult) << c.mBody;
        if (*c.mField != 0) {
            EXPECT_EQ(reply["status"].asInt(), 400) << c.mBody;
            // The blank after the name makes sure that the whole field name was matched and not
            // just the start of a longer one.
            EXPECT_EQ(reply["message"].asString().rfind(std::string(c.mField) + " ", 0), 0u) << c.mBody << " " << reply;
        }
    }
    const Json::Value grid = AskOne(Get("data/songs?rows=50&page=1"));
    // Four rows for the four accepted posts: a refused song leaves no row behind.
    EXPECT_EQ(grid["records"].asInt(), 4);
    EXPECT_EQ(AskOne(Post("config/song", "[]"))["status"].asInt(), 400);

    cQXMusic_Song video;
    ASSERT_TRUE(video.SelectByTitle(cZKString("Video")));
    // An empty video id is valid and takes the old one away; only an id with something in it has
    // to have the right form.
    const Json::Value changed =
        AskOne(Post("config/song", "{\"id\":" + std::to_string(video.mId.Get()) + R"(,"title":"Changed","yturl":""})"));
    EXPECT_EQ(changed["title"].asString(), "Update Song");
    EXPECT_EQ(changed["result"].asString(), "Successful");
    EXPECT_EQ(AskOne(Get("data/song?id=" + std::to_string(video.mId.Get())))["title"].asString(), "Changed");
    // An update changes what it names and keeps the rest; an id no song has adds nothing.
    ASSERT_EQ(AskOne(Post("config/song", "{\"id\":" + std::to_string(video.mId.Get()) + R"(,"artist":"Band"})"))["result"]
                  .asString(),
              "Successful");
    const Json::Value kept = AskOne(Get("data/song?id=" + std::to_string(video.mId.Get())));
    EXPECT_EQ(kept["title"].asString(), "Changed");
    EXPECT_EQ(kept["artist"].asString(), "Band");
    const Json::Value unknown = AskOne(Post("config/song", R"({"id":987654,"title":"Nobody"})"));
    EXPECT_EQ(unknown["status"].asInt(), 400);
    EXPECT_EQ(unknown["message"].asString().rfind("id ", 0), 0u);
    // A post with an unknown id must not turn into a new song, so the count is still 4.
    EXPECT_EQ(AskOne(Get("data/songs?rows=50&page=1"))["records"].asInt(), 4);
}

TEST_F(MusicLibraryWeb, SongsToAddAreNamedInListOrder) {
    const uint32 a = AddSong("First", ""), b = AddSong("Second", "");
    // The second song is named first, so the answer has to follow this list and not the order of
    // the rows. "x" and the unknown 999 give no title.
    const std::string ids = std::to_string(b) + ",x," + std::to_string(a) + ",999";
    const Json::Value reply = AskOne(Get("data/addtoplaylist?ids=" + ids));
    EXPECT_EQ(reply["playlist"].asInt(), 0);
    ASSERT_EQ(reply["titles"].size(), 2u);
    EXPECT_EQ(reply["titles"][0].asString(), "Second");
    EXPECT_EQ(reply["titles"][1].asString(), "First");
    // The ids come back just as they were sent, including the two without a song; the route that
    // stores them skips such entries itself.
    EXPECT_EQ(reply["songs"].asString(), ids);
}

TEST_F(MusicLibraryWeb, RefreshingASongAsksForItsMetadataAgainWithoutTouchingTheStoredRow) {
    cQXMusic_Song song;
    song.mTitle.Set("Known");
    // The song has an id from an earlier look-up, so the test can see whether a refresh drops it
    // for the new request and whether the stored row keeps it.
    song.mGnId.Set("gn-1");
    ASSERT_TRUE(song.Save());
    const std::string id = std::to_string(song.mId.Get());
    const std::vector<Json::Value> answers =
        Ask({Post("refresh/song", "{\"id\":" + id + "}"), Post("refresh/song?id=999", ""), Get("refresh/song?id=" + id)});
    EXPECT_EQ(answers[0]["result"].asString(), "refreshing");
    // A song that doesn't exist gets the same answer, yet no look-up is asked for, as the single
    // entry below shows.
    EXPECT_EQ(answers[1]["result"].asString(), "refreshing");
    EXPECT_EQ(answers[2]["status"].asInt(), 405);
    // An entry is the song's id, a comma and the look-up id in the record passed on. Nothing after
    // the comma means that id was emptied in memory, while the row read next still has it.
    EXPECT_EQ(mPlugin->mRefreshes, std::vector<std::string>{id + ","});
    EXPECT_EQ(Select("SELECT gnid AS v FROM qxmusic_song WHERE id=" + id), "gn-1");
}
