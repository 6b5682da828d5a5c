// The speech plugin's settings, registrations, setup save, engine start and stop, control and
// shutdown, on the fake speech layer.
#include "qxspeech_test_support.h"

using namespace speechtest;

namespace {

class SpeechPlugin : public SpeechTest {
protected:
    std::vector<std::string> Routes() {
        std::vector<std::string> routes;
        mHttpd->ForEachUrl([&routes](const cZKString& r) {
            if (std::string(r.GetString()).find("/plugin/qxspeech/") == 0) routes.emplace_back(r.GetString());
        });
        return routes;
    }
    const uint32 kEvents[7] = {cChannelMsg::kIID,  cChannelJoin::kIID, cChannelPart::kIID,      cChannelHost::kIID,
                               cChannelFollow::kIID, cChannelSub::kIID, cChannelModeration::kIID};
    std::vector<bool> EnabledCalls() {
        std::lock_guard<std::mutex> lock(mFake->Record()->mLock);
        return mFake->Record()->mEnabledCalls;
    }
    size_t RecognizersAsked() {
        std::lock_guard<std::mutex> lock(mFake->Record()->mLock);
        return mFake->Record()->mModelFolders.size();
    }
};

TEST_F(SpeechPlugin, AFirstStartStoresItsSettingsAndRegistersEverythingBeforeInitReturns) {
    StartPlugin();
    tAutoRefCount<cPluginConfig> stored = Stored();
    EXPECT_EQ(stored->GetCount(), 11u);
    const std::pair<const char*, bool> flags[] = {{"pluginEnabled", false}, {"enableVoice", false},
                                                  {"enableDictation", false}, {"enableTTS", true},
                                                  {"enableAlerts", false},  {"enableChat", false},
                                                  {"enableDM", false}};
    for (const auto& [key, value] : flags) EXPECT_EQ(stored->GetBool(cAssetKey::FromText(key), !value), value) << key;
    for (const char* key : {"speechAudioIn", "speechAudioOut", "speechVoice"})
        EXPECT_EQ(stored->GetUint32(cAssetKey::FromText(key), 0), 4294967295u) << key;
    const std::string greeting = stored->GetString(cAssetKey::FromText("ttsOnline")).GetString();
    EXPECT_NE(greeting.find("text to speech"), std::string::npos) << greeting;
    EXPECT_NE(greeting.find("online"), std::string::npos) << greeting;

    EXPECT_EQ(Routes(), (std::vector<std::string>{
                            "/plugin/qxspeech/config/grammar", "/plugin/qxspeech/config/plugin",
                            "/plugin/qxspeech/data/grammar", "/plugin/qxspeech/data/grammars",
                            "/plugin/qxspeech/data/plugin", "/plugin/qxspeech/delete/grammar",
                            "/plugin/qxspeech/options/audioin", "/plugin/qxspeech/options/audioout",
                            "/plugin/qxspeech/options/voices"}));  // in the web server's order
    for (uint32 id : kEvents) EXPECT_EQ(mEvents->GetHandlerCount(id), 1u) << id;
    auto token = mScript->GetTokens().find(cAssetKey::FromText("qxspeech_speak"));
    ASSERT_NE(token, mScript->GetTokens().end());
    EXPECT_STREQ(token->second.mHelp.mDesc.GetString(), "have the bot say something");
    EXPECT_STREQ(token->second.mHelp.mUsage.GetString(), "\"$(qxspeech_speak, \"thing to say\")\"");
    EXPECT_EQ(token->second.mParams->GetUint32(kKey_argc, 0), 1u);
    EXPECT_STREQ(token->second.mParams->GetString(kKey_arg0).GetString(), "message");

    // Switched off: the engine stays down.
    EXPECT_FALSE(mPlugin->IsStarting());
    EXPECT_FALSE(mPlugin->IsRunning());
    EXPECT_FALSE(mPlugin->HasVoice());
    EXPECT_EQ(RecognizersAsked(), 0u);

    // A later start keeps what is stored.
    StopPlugin();
    ASSERT_TRUE(mC->SimpleQuery(cZKString("UPDATE qxconfig SET data='{\"pluginEnabled\":false,\"ttsOnline\":\"mine\"}' "
                                          "WHERE name='qxspeech'"),
                                true, nullptr));
    StartPlugin();
    EXPECT_EQ(Stored()->GetCount(), 2u);
    EXPECT_STREQ(mPlugin->GetConfig()->GetString(cAssetKey::FromText("ttsOnline")).GetString(), "mine");
}

// The setup save, one step after another on one plugin: what each reply says, and the engine,
// voice, voice input and speech after it.
TEST_F(SpeechPlugin, TheSetupSaveActsOnWhatTheFormSwitched) {
    StartPlugin();
    // Switching on replies at once; the engine comes up when the recognizer has loaded.
    Json::Value reply = PostSetup(Form(true, true, "greeting one"));
    EXPECT_EQ(reply["title"].asString(), "Update Plugin Setup");
    EXPECT_EQ(reply["result"].asString(), "Successful");
    EXPECT_TRUE(mPlugin->IsStarting());
    EXPECT_FALSE(mPlugin->IsRunning());
    ASSERT_TRUE(PumpUntil([&] { return mPlugin->IsRunning(); }));
    EXPECT_TRUE(mPlugin->HasVoice());
    Speech();
    EXPECT_EQ(mFake->Spoken(), std::vector<std::string>{"greeting one"});
    EXPECT_EQ(EnabledCalls(), std::vector<bool>{true});  // the grammars switch recognition on
    EXPECT_TRUE(LogContains("QXSpeech: create recoginition engine"));
    EXPECT_TRUE(LogContains("QXSpeech: init grammer"));

    struct cStep {
        const char* what;
        bool enabled, voice, tts;
        const char* greeting;
        bool running, hasVoice;
        const char* spoken;           // the last text spoken after the step ("" for none new)
        std::vector<bool> enabledCalls;  // recognition switched, in the step
    };
    const cStep steps[] = {
        {"voice on", true, true, true, "greeting one", true, true, "", {true}},
        {"voice off", true, false, true, "greeting one", true, true, "", {false}},
        {"speech off", true, false, false, "greeting one", true, false, "", {}},
        {"speech on", true, false, true, "greeting one", true, true, "greeting one", {}},
        {"a new greeting", true, false, true, "greeting two", true, true, "greeting two", {}},
        {"nothing switched", true, false, true, "greeting two", true, true, "", {}},
        {"an empty greeting", true, false, true, "", true, true, "", {}},
        {"speech off", true, false, false, "", true, false, "", {}},
        {"speech on with an empty greeting", true, false, true, "", true, true, "", {}},
    };
    for (const cStep& s : steps) {
        SCOPED_TRACE(s.what);
        const size_t spokenBefore = mFake->Spoken().size(), callsBefore = EnabledCalls().size();
        ClearLines();
        Json::Value form = Form(s.enabled, s.tts, s.greeting);
        form["voice[enableVoice]"] = s.voice;
        EXPECT_EQ(PostSetup(form)["result"].asString(), "Successful");
        Speech();
        EXPECT_EQ(mPlugin->IsRunning(), s.running);
        EXPECT_EQ(mPlugin->HasVoice(), s.hasVoice);
        const std::vector<std::string> spoken = mFake->Spoken();
        if (*s.spoken != 0) {
            ASSERT_EQ(spoken.size(), spokenBefore + 1);
            EXPECT_EQ(spoken.back(), s.spoken);
        } else {
            EXPECT_EQ(spoken.size(), spokenBefore);
        }
        const std::vector<bool> calls = EnabledCalls();
        EXPECT_EQ(std::vector<bool>(calls.begin() + static_cast<long>(callsBefore), calls.end()), s.enabledCalls);
        EXPECT_EQ(LogContains("QXSpeech: InitVoice"), s.enabledCalls == std::vector<bool>{true});
    }

    // Switching off stops the engine before the reply: the speech thread was woken from its wait.
    EXPECT_EQ(PostSetup(Form(false))["result"].asString(), "Successful");
    EXPECT_FALSE(mPlugin->IsRunning());
    EXPECT_FALSE(mPlugin->HasVoice());
    EXPECT_EQ(mPlugin->GetSpeechThreadEnd(), cQXSpeech::kSpeechThreadWoken);
    EXPECT_EQ(EnabledCalls().back(), false);
    EXPECT_FALSE(Stored()->GetBool(kKey_pluginEnabled, true));
    // And on again: a new recognizer, the greeting once more.
    EXPECT_EQ(PostSetup(Form(true, true, "greeting three"))["result"].asString(), "Successful");
    ASSERT_TRUE(PumpUntil([&] { return mPlugin->IsRunning(); }));
    Speech();
    EXPECT_EQ(Last(), "greeting three");
    EXPECT_EQ(RecognizersAsked(), 2u);
}

TEST_F(SpeechPlugin, TheFormsValuesAreStoredAndMinusOneIsNone) {
    StartPlugin();
    Json::Value form = Form(false, false, "words");
    form["speechAudioIn"] = -1;     // a number
    form["speechAudioOut"] = "-1";  // a text
    // A voice the page lists, as a text.
    cQXSpeech::tVoiceList voices;
    ASSERT_TRUE(mPlugin->EnumVoices(voices));
    ASSERT_FALSE(voices.empty());
    const uint32 voice = voices.front().mName.GetId();
    form["speechVoice"] = std::to_string(voice);
    form["voice[enableDictation]"] = true;
    form["tts[enableAlerts]"] = true;
    form.removeMember("tts[enableDM]");  // missing: keeps its value, off
    form["tts[enableChat]"] = true;
    EXPECT_EQ(PostSetup(form)["result"].asString(), "Successful");
    tAutoRefCount<cPluginConfig> stored = Stored();
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("speechAudioIn"), 0), 4294967295u);
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("speechAudioOut"), 0), 4294967295u);
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("speechVoice"), 0), voice);
    // A device or a voice the page does not list is refused by name, and nothing changes.
    for (const char* field : {"speechAudioIn", "speechAudioOut", "speechVoice"}) {
        Json::Value other = form;
        other[field] = 987654;
        int status = 0;
        const Json::Value refused = PostSetup(Json::FastWriter().write(other), &status);
        EXPECT_EQ(status, 400) << field;
        EXPECT_EQ(refused["message"].asString(), std::string(field) + " must be None (-1) or one the page lists");
    }
    stored = Stored();
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("speechVoice"), 0), voice);
    EXPECT_TRUE(stored->GetBool(cAssetKey::FromText("enableDictation"), false));
    EXPECT_TRUE(stored->GetBool(cAssetKey::FromText("enableAlerts"), false));
    EXPECT_TRUE(stored->GetBool(cAssetKey::FromText("enableChat"), false));
    EXPECT_FALSE(stored->GetBool(cAssetKey::FromText("enableDM"), true));
    EXPECT_FALSE(stored->GetBool(cAssetKey::FromText("enableTTS"), true));
    EXPECT_STREQ(stored->GetString(cAssetKey::FromText("ttsOnline")).GetString(), "words");

    // A choice is an entry of its list (unsigned, as the lists give them) or -1 for none; anything
    // else is refused and the stored choice stays.
    const std::pair<Json::Value, uint32> choices[] = {
        {"-1", 4294967295u}, {-1, 4294967295u}, {std::to_string(voice), voice}, {Json::Value(voice), voice}};
    for (const auto& [posted, stored] : choices) {
        Json::Value f = form;
        f["speechVoice"] = posted;
        EXPECT_EQ(PostSetup(f)["result"].asString(), "Successful");
        EXPECT_EQ(Stored()->GetUint32(cAssetKey::FromText("speechVoice"), 1), stored) << posted;
    }
    const Json::Value outside[] = {"-559038737", -559038737, "-2147483648", "junk", "", "4294967296", "12abc", Json::Value()};
    for (const Json::Value& posted : outside) {
        Json::Value f = form;
        f["speechVoice"] = posted;
        EXPECT_EQ(PostSetup(f)["result"].asString(), "Failed") << posted;
        EXPECT_EQ(Stored()->GetUint32(cAssetKey::FromText("speechVoice"), 1), voice) << posted;
    }
    EXPECT_EQ(PostSetup(form)["result"].asString(), "Successful");

    Json::Value status(Json::objectValue);
    EXPECT_EQ(mPlugin->GetStatus(status), 0);
    EXPECT_EQ(status.size(), 7u);
    EXPECT_FALSE(status["enabled"].asBool());
    EXPECT_TRUE(status["enableDictation"].asBool());
    EXPECT_TRUE(status["enableAlerts"].asBool());
    EXPECT_TRUE(status["enableChat"].asBool());
    EXPECT_FALSE(status["enableTTS"].asBool());
    EXPECT_FALSE(status["enableVoice"].asBool());
    EXPECT_FALSE(status["enableDM"].asBool());

    // A body that is not JSON changes nothing.
    int code = 0;
    Json::Value refused = PostSetup(std::string("{not json"), &code);
    EXPECT_EQ(code, 400);
    EXPECT_EQ(refused["result"].asString(), "Failed");
    EXPECT_STREQ(Stored()->GetString(cAssetKey::FromText("ttsOnline")).GetString(), "words");
    // Other methods, and paths none of the handler's routes begin, are not handled.
    tAutoRefCount<cHttpTransaction> get(new ZK_NEW(kMemMisc, "cHttpTransaction") cHttpTransaction());
    get->mRequest.mMethod = cZKHttpRequest::kMethodGet;
    get->mRequest.mUrl = "/plugin/qxspeech/config/plugin";
    EXPECT_EQ(mPlugin->OnHttpPost(get.Get()), 0u);
    get->mRequest.mUrl = "/plugin/qxspeech/data/other";
    EXPECT_EQ(mPlugin->OnHttpGet(get.Get()), 0u);
}

TEST_F(SpeechPlugin, ARecognizerThatDoesNotLoadSwitchesThePluginOffAndSpeechStaysDown) {
    mFake->Record()->mRecognizerError = "the speech model in /x does not load";
    StartPlugin();
    cZKAssertCapture asserts;
    EXPECT_EQ(PostSetup(Form(true))["result"].asString(), "Successful");
    ASSERT_TRUE(PumpUntil([&] { return !mPlugin->IsStarting(); }));
    EXPECT_TRUE(LogContains("QXSpeech Exception: Unable to create a recognition engine"));
    EXPECT_TRUE(LogContains("the speech model in /x does not load"));
    EXPECT_TRUE(asserts.Saw("speech failed to init"));
    EXPECT_FALSE(mPlugin->IsRunning());
    EXPECT_FALSE(mPlugin->HasVoice());
    EXPECT_FALSE(mPlugin->IsEnabled());
    EXPECT_FALSE(Stored()->GetBool(kKey_pluginEnabled, true));
    EXPECT_TRUE(mFake->Spoken().empty());
}

TEST_F(SpeechPlugin, AStartWhileStartingOrUpChangesNothing) {
    StartPlugin();
    EXPECT_EQ(PostSetup(Form(true))["result"].asString(), "Successful");
    ASSERT_TRUE(mPlugin->IsStarting());
    mPlugin->InitSpeech();  // while starting
    ASSERT_TRUE(PumpUntil([&] { return mPlugin->IsRunning(); }));
    mPlugin->InitSpeech();  // while up
    Deliver();
    EXPECT_TRUE(mPlugin->IsRunning());
    EXPECT_TRUE(mPlugin->IsEnabled());
    EXPECT_EQ(RecognizersAsked(), 1u);

    // Switched off while the recognizer loads: it comes, and the engine stays down.
    EXPECT_EQ(PostSetup(Form(false))["result"].asString(), "Successful");
    EXPECT_EQ(PostSetup(Form(true))["result"].asString(), "Successful");
    EXPECT_EQ(PostSetup(Form(false))["result"].asString(), "Successful");
    ASSERT_TRUE(PumpUntil([&] { return !mPlugin->IsStarting(); }));
    EXPECT_FALSE(mPlugin->IsRunning());
    EXPECT_EQ(RecognizersAsked(), 2u);
}

TEST_F(SpeechPlugin, ModelFolderIsDebiansUnlessTheSettingNamesOne) {
    StartPlugin();
    StartEngine();
    mPlugin->GetConfig()->SetString(cAssetKey::FromText("speechModelFolder"), "/srv/models/en");
    EXPECT_EQ(PostSetup(Form(false))["result"].asString(), "Successful");
    EXPECT_EQ(PostSetup(Form(true))["result"].asString(), "Successful");
    ASSERT_TRUE(PumpUntil([&] { return mPlugin->IsRunning(); }));
    std::lock_guard<std::mutex> lock(mFake->Record()->mLock);
    EXPECT_EQ(mFake->Record()->mModelFolders,
              (std::vector<std::string>{"/usr/share/pocketsphinx/model/en-us", "/srv/models/en"}));
}

TEST_F(SpeechPlugin, ControlSwitchesTextToSpeechWithTtyAndLeavesTheRestToTheBase) {
    StartPlugin();
    StartEngine("ready");
    struct cCase {
        const char* action;
        const char* param;
        bool answer, ttsAfter, voiceAfter;
    };
    const cCase cases[] = {
        {"tty", "0", true, false, false}, {"tty", "0", true, false, false}, {"tty", "2", false, false, false},
        {"tty", "true", false, false, false}, {"tty", "1", true, true, true}, {"tty", "1", true, true, true},
        {"tty", "", false, true, true},    {"TTY", "0", false, true, true},  {"speak", "1", false, true, true},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.param);
        EXPECT_EQ(mPlugin->Control(cAssetKey::FromText(c.action), cZKString(c.param)), c.answer);
        EXPECT_EQ(mPlugin->GetConfig()->GetBool(cAssetKey::FromText("enableTTS"), false), c.ttsAfter);
        EXPECT_EQ(mPlugin->HasVoice(), c.voiceAfter);
    }
    Speech();
    EXPECT_EQ(mFake->Spoken(), (std::vector<std::string>{"ready", "ready"}));  // the voice came up once more
    // Not saved by Control.
    EXPECT_TRUE(Stored()->GetBool(cAssetKey::FromText("enableTTS"), false));
    // "enable" and "disable" are the base's: they switch the setting only.
    EXPECT_TRUE(mPlugin->Control(cAssetKey::FromText("disable"), cZKString()));
    EXPECT_FALSE(mPlugin->IsEnabled());
    EXPECT_FALSE(mPlugin->Control(cAssetKey::FromText("disable"), cZKString()));
    EXPECT_TRUE(mPlugin->Control(cAssetKey::FromText("enable"), cZKString()));
    EXPECT_TRUE(mPlugin->IsEnabled());
    EXPECT_TRUE(mPlugin->IsRunning());
}

TEST_F(SpeechPlugin, NothingStaysRegisteredAfterShutdownAndEveryThreadEnds) {
    StartPlugin();
    StartEngine();
    ASSERT_TRUE(mPlugin->IsRunning());
    tAutoRefCount<cQXSpeech> plugin = mPlugin;
    StopPlugin();
    EXPECT_FALSE(plugin->IsRunning());
    EXPECT_FALSE(plugin->HasVoice());
    EXPECT_EQ(plugin->GetSpeechThreadEnd(), cQXSpeech::kSpeechThreadWoken);
    EXPECT_EQ(mEvents->RemoveHandlersByOwner(plugin.Get()), 0u);
    for (uint32 id : kEvents) EXPECT_EQ(mEvents->GetHandlerCount(id), 0u) << id;
    EXPECT_EQ(mEvents->GetHandlerCount(cQXSpeechWork::kIID), 0u);
    EXPECT_TRUE(Routes().empty());
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxspeech_speak")), 0u);
    EXPECT_TRUE(plugin->Shutdown());  // twice is harmless

    // A shutdown while the recognizer loads waits for it and drops it.
    StartPlugin();
    EXPECT_EQ(PostSetup(Form(true))["result"].asString(), "Successful");
    EXPECT_TRUE(mPlugin->IsStarting());
    StopPlugin();
    Deliver();
}

}  // namespace
