// The music plugin's setup routes through the real web server on 127.0.0.1, with a python
// client: methods, the setup values, the change of one setting, both setup pages, the test load
// and the music folders.
#include <filesystem>

#include "music_test_support.h"
#include "zkaudioservice.h"
#include "zkconfigevent.h"
#include "zktest_support.h"

namespace {

using musictest::cRecordingAudio;

// Counts the setting changes the event handler delivers.
class cConfigSeen : public tUnknown<cIObject> {
public:
    uint32 OnConfig(cZKEvent_OnConfig* e) {
        mKeys.emplace_back(e->mKey.GetKeyName());
        return 0;
    }
    std::vector<std::string> mKeys;
};

class MusicWeb : public musictest::MusicTest {
protected:
    void SetUp() override {
        MusicTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(StartPlugin());
        mPort = StartPlain();
    }
    static Json::Value Parse(const std::string& text) {
        Json::Value v;
        cZKString(text.c_str()).ToJson(v);
        return v;
    }
    // One request; its answer's status and JSON body.
    Json::Value Ask(const std::string& method, const std::string& path, const std::string& body = "") {
        Json::Value list(Json::arrayValue);
        list.append(Request(method, path, body, Json::Value(Json::objectValue)));
        return Requests(mPort, list)[0];
    }
    Json::Value Body(const std::string& method, const std::string& path, const std::string& body = "") {
        return Parse(Ask(method, path, body)["body"].asString());
    }
    Json::Value Data() { return Body("GET", "/plugin/qxmusic/data/plugin"); }
    Json::Value Set(const std::string& field, const std::string& value) {
        Json::Value body(Json::objectValue);
        body["field"] = field;
        body["value"] = value;
        return Body("POST", "/plugin/qxmusic/set/config", Json::writeString(Json::StreamWriterBuilder(), body));
    }
    Json::Value Save(const std::string& body) { return Body("POST", "/plugin/qxmusic/config/plugin", body); }
    std::string Text(const char* key) { return Settings().GetString(cAssetKey::FromText(key)).GetString(); }
    // A client is there and the page reported ready: player controls go out.
    void ReadyPlayer() {
        mWs->mClients = 1;
        mPlugin->mPlayerReady = true;
        mWs->mSent.clear();
    }
    Json::Value LastSent() {
        if (mWs->mSent.empty()) return Json::Value();
        const std::string& line = mWs->mSent.back();
        return Parse(line.substr(line.find(' ') + 1));
    }

    uint16 mPort = 0;
};

TEST_F(MusicWeb, EachRouteAnswersOnlyItsMethod) {
    const struct {
        const char* mPath;
        const char* mMethod;
    } kRoutes[] = {
        {"/plugin/qxmusic/data/plugin", "GET"},     {"/plugin/qxmusic/set/config", "POST"},
        {"/plugin/qxmusic/config/plugin", "POST"},  {"/plugin/qxmusic/data/requestq", "GET"},
        {"/plugin/qxmusic/config/requestq", "POST"}, {"/plugin/qxmusic/test", "POST"},
    };
    Json::Value list(Json::arrayValue);
    for (const auto& r : kRoutes) {
        list.append(Request(r.mMethod, r.mPath, std::string(r.mMethod) == "POST" ? "{}" : ""));
        list.append(Request(std::string(r.mMethod) == "GET" ? "POST" : "GET", r.mPath, "{}"));
    }
    const Json::Value answers = Requests(mPort, list);
    ASSERT_EQ(answers.size(), list.size());
    for (Json::ArrayIndex i = 0; i < answers.size(); i += 2) {
        SCOPED_TRACE(kRoutes[i / 2].mPath);
        EXPECT_EQ(answers[i]["status"].asInt(), 200);
        EXPECT_TRUE(Parse(answers[i]["body"].asString()).isObject()) << answers[i]["body"].asString();
        EXPECT_EQ(answers[i + 1]["status"].asInt(), 404) << "the other method falls through";
    }
    // Nothing the wrong method sent was stored.
    EXPECT_STREQ(Stored()->GetString(cAssetKey::FromText("volume")).GetString(), "100");
}

TEST_F(MusicWeb, AFreshInstallAnswersItsFirstRunValuesAndTheOverlayWhenOneIsThere) {
    Json::Value data = Data();
    EXPECT_FALSE(data["pluginEnabled"].asBool());
    EXPECT_EQ(data["volume"].asUInt(), 100u);
    EXPECT_TRUE(data["enableNoUIAutoPause"].asBool());
    EXPECT_TRUE(data["enableWidget_player"].asBool());
    EXPECT_EQ(data["widgetW"].asInt(), 320);
    EXPECT_EQ(data["widgetH"].asInt(), 200);
    // System 1 was put on driver 0 at start.
    EXPECT_EQ(data["audioDevice"].asUInt(), cRecordingAudio::DriverId("null"));
    EXPECT_FALSE(data.isMember("enableOverlay"));
    EXPECT_FALSE(data.isMember("overlayId"));
    // While system 1 has no driver, the stored choice.
    mAudio->mActive[1] = kAudioNoDriver;
    EXPECT_EQ(Data()["audioDevice"].asUInt(), 0u);

    mApp->mOverlay = new ZK_NEW(kMemMisc, "cFakeOverlay") qxtest::cFakeOverlay();
    data = Data();
    EXPECT_FALSE(data["enableOverlay"].asBool());
    EXPECT_EQ(data["overlayId"].asUInt(), 40u);
    EXPECT_EQ(mApp->mOverlay->mAlerts, (std::vector<std::string>{"nowPlaying"}));
    EXPECT_EQ(mApp->mOverlay->mLastPlugin, "qxmusic");
    EXPECT_EQ(mApp->mOverlay->mLastCategory, "main");
    EXPECT_EQ(Data()["overlayId"].asUInt(), 40u) << "found again, not made twice";
    EXPECT_EQ(mApp->mOverlay->mAlerts.size(), 1u);
}

TEST_F(MusicWeb, OneSettingChangesByItsKnownFieldsOnly) {
    ReadyPlayer();
    Json::Value answer = Set("volume", "40");
    EXPECT_EQ(answer["title"].asString(), "Update volume");
    EXPECT_EQ(answer["result"].asString(), "Successful");
    EXPECT_STREQ(Stored()->GetString(cAssetKey::FromText("volume")).GetString(), "40");
    EXPECT_EQ(mAudio->mCalls.back(), "volume 1 40");
    const Json::Value sent = LastSent();
    EXPECT_EQ(sent["control"].asString(), "volume");
    EXPECT_EQ(sent["value"].asUInt(), 40u);
    EXPECT_EQ(sent["message"].asString(), "set");
    EXPECT_EQ(sent["service"].asString(), "qxmusic");
    EXPECT_EQ(sent["feed"].asString(), "qxmusic_player");
    EXPECT_EQ(sent["widget"].asString(), "qxmusic_player");

    const struct {
        const char* mField;
        const char* mValue;
        bool mOk;
    } kCases[] = {
        {"Volume", "50", false},          {"nosuchfield", "1", false},   {"volume", "150", false},
        {"volume", "-1", false},          {"volume", "abc", false},      {"enableShuffle", "true", true},
        {"enableShuffle", "maybe", false}, {"requestRatio", "3", true},  {"importplaylist", "2", true},
        {"LastImportPath", "/etc", false}, {"widgetW", "x", false},
    };
    for (const auto& c : kCases) {
        answer = Set(c.mField, c.mValue);
        EXPECT_EQ(answer["title"].asString(), std::string("Update ") + c.mField);
        EXPECT_EQ(answer["result"].asString(), c.mOk ? "Successful" : "Failed") << c.mField << "=" << c.mValue;
    }
    tAutoRefCount<cPluginConfig> stored = Stored();
    EXPECT_STREQ(stored->GetString(cAssetKey::FromText("volume")).GetString(), "40");
    EXPECT_FALSE(stored->IsSwitchPresent(cAssetKey::FromText("Volume")));
    EXPECT_FALSE(stored->IsSwitchPresent(cAssetKey::FromText("nosuchfield")));
    EXPECT_TRUE(stored->GetBool(cAssetKey::FromText("enableShuffle"), false));
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("requestRatio"), 0), 3u);
    // With no output chosen the volume is stored and nothing else happens.
    Settings().SetUint32(cAssetKey::FromText("audioDevice"), 0xFFFFFFFFu);
    mAudio->mCalls.clear();
    mWs->mSent.clear();
    EXPECT_EQ(Set("volume", "20")["result"].asString(), "Successful");
    EXPECT_TRUE(mAudio->mCalls.empty());
    EXPECT_TRUE(mWs->mSent.empty());
}

TEST_F(MusicWeb, ThePluginPageStoresItsFieldsAndSwitchesTheDriverOnlyOnAChange) {
    const std::string wav = std::to_string(cRecordingAudio::DriverId("wav"));
    Settings().SetUint32(cAssetKey::FromText("currencyId"), 6);
    ReadyPlayer();
    mAudio->mCalls.clear();
    Json::Value answer = Save(R"({"pluginEnabled":true,"audioDevice":0,"volume":40,"enableNoUIAutoPause":false,
        "enableWidget_player":true,"widgetW":300,"widgetH":180,"enableOverlay":true})");
    EXPECT_EQ(answer["title"].asString(), "Update Music Plugin Setup");
    EXPECT_EQ(answer["result"].asString(), "Successful");
    EXPECT_EQ(mAudio->mCalls, (std::vector<std::string>{"volume 1 40"})) << "the same driver is not switched again";
    EXPECT_EQ(LastSent()["control"].asString(), "volume");
    tAutoRefCount<cPluginConfig> stored = Stored();
    EXPECT_TRUE(stored->GetBool(kKey_pluginEnabled, false));
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("widgetW"), 0), 300u);
    EXPECT_TRUE(stored->GetBool(cAssetKey::FromText("enableOverlay"), false));
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("currencyId"), 0), 6u) << "kept without queueing[currencyId]";

    // Another driver (as the driver list gives it: a signed number) is switched before it is stored.
    mAudio->mCalls.clear();
    const int32 signedWav = static_cast<int32>(cRecordingAudio::DriverId("wav"));
    answer = Save(R"({"audioDevice":)" + std::to_string(signedWav) + R"(,"volume":40,"queueing[currencyId]":3})");
    EXPECT_EQ(answer["result"].asString(), "Successful");
    EXPECT_EQ(mAudio->mCalls, (std::vector<std::string>{"driverid 1 " + wav, "volume 1 40"}));
    stored = Stored();
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("audioDevice"), 0), cRecordingAudio::DriverId("wav"));
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("currencyId"), 0), 3u);
    EXPECT_FALSE(stored->GetBool(kKey_pluginEnabled, true)) << "a missing field stores false";
    EXPECT_EQ(Data()["audioDevice"].asUInt(), cRecordingAudio::DriverId("wav"));

    // Not a JSON object: 400, nothing changed.
    for (const char* body : {"", "[1]", "not json", "\"text\""}) {
        const Json::Value reply = Ask("POST", "/plugin/qxmusic/config/plugin", body);
        EXPECT_EQ(reply["status"].asInt(), 400) << body;
    }
    EXPECT_EQ(Stored()->GetUint32(cAssetKey::FromText("currencyId"), 0), 3u);
}

TEST_F(MusicWeb, TheRequestPageRoundTrips) {
    const Json::Value first = Body("GET", "/plugin/qxmusic/data/requestq");
    EXPECT_EQ(first["requestRatio"].asUInt(), 1u);
    EXPECT_TRUE(first["enableLikeList"].asBool());
    EXPECT_FALSE(first["enableTitleRequests"].asBool());
    const std::string body = R"({"currencyId":2,"currencyCost":5,"enableLikeList":false,"enableHateList":true,
        "enableRequestPlaylist":true,"enableTitleRequests":true,"enableShuffle":true,"enableLooping":false,
        "enableCrossfade":true,"requestRatio":3})";
    const Json::Value answer = Body("POST", "/plugin/qxmusic/config/requestq", body);
    EXPECT_EQ(answer["title"].asString(), "Update Request Queue Setup");
    EXPECT_EQ(answer["result"].asString(), "Successful");
    EXPECT_EQ(Body("GET", "/plugin/qxmusic/data/requestq"), Parse(body));
    EXPECT_EQ(Ask("POST", "/plugin/qxmusic/config/requestq", "[]")["status"].asInt(), 400);
}

TEST_F(MusicWeb, TheTestLoadSendsOnlyAVideoIdToAReadyPlayer) {
    const struct {
        const char* mBody;
        bool mReady;
        const char* mAnswer;
    } kCases[] = {
        {R"({"v":"M7lc1UVf-VE"})", false, R"({"result":"success", "message":"not ready"})"},
        {R"({"v":"M7lc1UVf-VE"})", true, R"({"result":"success"})"},
        {R"({"v":"short"})", true, R"({"result":"failure"})"},
        {R"({"v":"<script>x</s"})", true, R"({"result":"failure"})"},
        {R"({})", true, R"({"result":"failure"})"},
    };
    for (const auto& c : kCases) {
        mWs->mSent.clear();
        mWs->mClients = c.mReady ? 1 : 0;
        mPlugin->mPlayerReady = c.mReady;
        const Json::Value reply = Ask("POST", "/plugin/qxmusic/test", c.mBody);
        EXPECT_EQ(reply["body"].asString(), c.mAnswer) << c.mBody;
        const bool loaded = std::string(c.mAnswer) == R"({"result":"success"})";
        EXPECT_EQ(mWs->mSent.size(), loaded ? 1u : 0u) << c.mBody;
        if (loaded) {
            EXPECT_EQ(LastSent()["control"].asString(), "load");
            EXPECT_EQ(LastSent()["value"].asUInt(), 1u);
            EXPECT_EQ(LastSent()["message"].asString(), "M7lc1UVf-VE");
        }
    }
}

TEST_F(MusicWeb, MusicFoldersAreReportedCheckedAndAppliedAtOnce) {
    const std::string home = mRoot + "/home";
    std::filesystem::create_directories(home + "/Music");
    std::filesystem::create_directories(mRoot + "/tunes");
    std::filesystem::create_directories(mRoot + "/edited");
    cZKScopedEnv homeEnv("HOME", home.c_str());
    cZKScopedEnv configEnv("XDG_CONFIG_HOME", (home + "/.config").c_str());
    cZKScopedEnv musicEnv("XDG_MUSIC_DIR", nullptr);
    tAutoRefCount<cConfigSeen> seen(new ZK_NEW(kMemMisc, "cConfigSeen") cConfigSeen());
    tAutoRefCount<CallbackBase> cb =
        NewCallback<cConfigSeen, cZKEvent_OnConfig>(seen.Get(), &cConfigSeen::OnConfig, {}, "cConfigSeen::OnConfig");
    mHandler->AddHandler(kEID_OnConfig, cIZKEvent::kPriorityDefault, cb);
    const cAssetKey setting = cAssetKey::FromText(ZKSound::kMusicFoldersSetting);

    // Empty: the user's Music folder, then $XDG_MUSIC_DIR; neither: none.
    EXPECT_EQ(Data()["audioMusicFolders"].asString(), home + "/Music");
    {
        cZKScopedEnv xdg("XDG_MUSIC_DIR", (mRoot + "/tunes").c_str());
        EXPECT_EQ(Data()["audioMusicFolders"].asString(), mRoot + "/tunes");
    }
    std::filesystem::remove(home + "/Music");
    EXPECT_EQ(Data()["audioMusicFolders"].asString(), "");

    // A relative or missing folder: "Failed", and nothing of the page is stored.
    for (const std::string& folders : {std::string("music"), mRoot + "/missing", mRoot + "/tunes;relative",
                                       mRoot + "/chirpadoo.db"}) {
        const Json::Value answer = Save(R"({"volume":10,"audioMusicFolders":)" + Json::Value(folders).toStyledString() + "}");
        EXPECT_EQ(answer["result"].asString(), "Failed") << folders;
    }
    EXPECT_EQ(Save(R"({"volume":10,"audioMusicFolders":7})")["result"].asString(), "Failed");
    EXPECT_STREQ(Stored()->GetString(cAssetKey::FromText("volume")).GetString(), "100");
    EXPECT_TRUE(seen->mKeys.empty());

    // Existing folders take effect at once: the program's setting and the change event.
    const std::string both = mRoot + "/tunes;" + mRoot + "/edited";
    EXPECT_EQ(Save(R"({"volume":10,"audioMusicFolders":)" + Json::Value(both).toStyledString() + "}")["result"].asString(),
              "Successful");
    EXPECT_STREQ(mConfig->GetString(setting).GetString(), both.c_str());
    EXPECT_EQ(seen->mKeys, (std::vector<std::string>{"audioMusicFolders"}));
    EXPECT_EQ(Data()["audioMusicFolders"].asString(), both);
    // The same folders again (as the page posts them back), or a page without the field: no change.
    Save(R"({"volume":10,"audioMusicFolders":)" + Json::Value(both).toStyledString() + "}");
    Save(R"({"volume":10})");
    EXPECT_EQ(seen->mKeys.size(), 1u);
    EXPECT_STREQ(mConfig->GetString(setting).GetString(), both.c_str());
    // Emptied: the user's Music folder applies again.
    std::filesystem::create_directories(home + "/Music");
    Save(R"({"volume":10,"audioMusicFolders":""})");
    EXPECT_EQ(seen->mKeys.size(), 2u);
    EXPECT_EQ(Data()["audioMusicFolders"].asString(), home + "/Music");

    // The import folder must lie inside a music folder.
    EXPECT_EQ(Set("LastImportPath", home + "/Music")["result"].asString(), "Successful");
    std::filesystem::create_directories(home + "/Music/rock");
    EXPECT_EQ(Set("LastImportPath", home + "/Music/rock/../rock")["result"].asString(), "Successful");
    EXPECT_EQ(Set("LastImportPath", home + "/Music/../")["result"].asString(), "Failed");
    EXPECT_EQ(Set("LastImportPath", "Music")["result"].asString(), "Failed");
    mHandler->RemoveHandler(kEID_OnConfig, cb);
}

}  // namespace
