#pragma once
// The speech plugin against the program's services: a database file with the configuration
// table, the real event handler (ticked by the test as the main thread), script service, web
// server route registry and audio service (every system on the headless drivers, the speech
// system's output written to a wav file, each system's clock moved by the test), and a speech
// layer the test chooses: the fake, or the fake's recognizer with the machine's espeak-ng.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "audio_test_util.h"
#include "config_model.h"
#include "dbtest_support.h"
#include "pluginconfig.h"
#include "qxcmds_iface.h"
#include "qxspeech.h"
#include "vqhttpd.h"
#include "vqhttptransaction.h"
#include "vqscript.h"
#include "zkapplication.h"
#include "zkassert_capture.h"
#include "zkaudio_fmod.h"
#include "zkeventhandler.h"
#include "zkspeech_fake.h"

namespace speechtest {

// The fake's recognizer (no model to load) with another layer's synthesizer and lists.
class cMixedLayer : public ZKSpeech::cSpeechLayer {
public:
    cMixedLayer(std::shared_ptr<ZKSpeech::cFakeSpeechLayer> fake, std::shared_ptr<ZKSpeech::cSpeechLayer> voices)
        : mFake(std::move(fake)), mVoices(std::move(voices)) {}
    std::unique_ptr<ZKSpeech::cRecognizer> CreateRecognizer(const std::string& folder, std::string* error) override {
        return mFake->CreateRecognizer(folder, error);
    }
    std::unique_ptr<ZKSpeech::cSynthesizer> CreateSynthesizer() override { return mVoices->CreateSynthesizer(); }
    std::unique_ptr<ZKSpeech::cAudioSource> CreateCaptureSource(const std::string& device) override {
        return mFake->CreateCaptureSource(device);
    }
    bool ListCaptureDevices(std::vector<ZKSpeech::cCaptureDevice>* out) override {
        return mVoices->ListCaptureDevices(out);
    }
    bool ListVoices(std::vector<ZKSpeech::cVoiceInfo>* out) override { return mVoices->ListVoices(out); }

private:
    std::shared_ptr<ZKSpeech::cFakeSpeechLayer> mFake;
    std::shared_ptr<ZKSpeech::cSpeechLayer> mVoices;
};

// The commands plugin as the phrase form asks it: the commands of `kKnown` exist.
class cKnownCmds : public cIQXCmds {
public:
    bool Init(uint32) override { return true; }
    bool Shutdown() override { return true; }
    cZKString GetId() override { return cZKString("qxcmds"); }
    bool QueryInterface(uint32 iid, void** out) override {
        if (iid == kIID) return ZKAnswer(this, static_cast<cIQXCmds*>(this), out);
        return cZKPlugin::QueryInterface(iid, out);
    }
    cZKString GetCommandText(uint32 id) override {
        for (uint32 known : {5u, 7u, 8u, 99u})
            if (id == known) return cZKString::Formatted("!cmd%u", id);
        return cZKString("");
    }
};
class cKnownCmdsApp : public cZKApplication {
public:
    bool QueryPluginInterface(uint32 iid, void** out) override {
        return iid == cIQXCmds::kIID && mCmds.Get() != nullptr && mCmds->QueryInterface(iid, out);
    }
    tAutoRefCount<cKnownCmds> mCmds{new ZK_NEW(kMemMisc, "cKnownCmds") cKnownCmds()};
};

class SpeechTest : public dbtest::DbTestBase {
protected:
    static constexpr uint32 kWait = 30000;

    void SetUp() override {
        DbTestBase::SetUp();
        ASSERT_TRUE(OpenConnection(mC));
        ASSERT_TRUE(mFw->AddService(kSID_Database, static_cast<cIZKService*>(mC.Get()), true));
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mC.Get()));
        mEvents = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        mEvents->SetFramework(mFw);
        ASSERT_TRUE(mFw->AddService(kSID_EventHandler, mEvents.Get(), true));
        ASSERT_TRUE(mEvents->Init());
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mFw->AddService(kSID_Script, static_cast<cIZKService*>(mScript.Get()), true));
        ASSERT_TRUE(mScript->Init());
        mHttpd = new ZK_NEW(kMemSystem, "cVQHttpd") cVQHttpd();
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true));
        for (auto& clock : mClocks) clock = std::make_shared<ZKAudio::cManualClock>();
        mAudio = new ZK_NEW(kMemSystem, "cZKAudio_FMOD") cZKAudio_FMOD();
        mAudio->SetLayerSettings([this](uint32 s) {
            ZKAudio::cSystemSettings settings =
                ZKAudioTest::HeadlessSettings(mClocks[s], Path("speech" + std::to_string(s) + ".wav"));
            if (s == kAudioSystemSpeech && mSpeechOutputFails.load()) settings.mOutputRate = 1;  // refused
            return settings;
        });
        ASSERT_TRUE(mFw->AddService(kSID_Audio, mAudio.Get(), true));
        ASSERT_TRUE(mAudio->Init());
        ASSERT_TRUE(mAudio->WaitForPass(kWait));
        mFake = std::make_shared<ZKSpeech::cFakeSpeechLayer>();
        mApp = new ZK_NEW(kMemMisc, "cKnownCmdsApp") cKnownCmdsApp();
        mFw->SetApplication(mApp.Get());
    }
    void TearDown() override {
        StopPlugin();
        if (mAudio.Get() != nullptr) mAudio->Shutdown();
        mAudio = nullptr;
        mScript->Shutdown();
        mEvents->Shutdown();
        mC->Close();
        mFw->SetApplication(nullptr);
        mApp = nullptr;
        DbTestBase::TearDown();
    }

    // Makes and starts the plugin on `layer` (the fake when null).
    void StartPlugin(std::shared_ptr<ZKSpeech::cSpeechLayer> layer = nullptr) {
        mPlugin = new ZK_NEW(kMemMisc, "cQXSpeech") cQXSpeech(layer ? layer : mFake);
        ASSERT_TRUE(mPlugin->Init(4));
    }
    void StopPlugin() {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
    }
    // The fake's recognizer with the machine's espeak-ng.
    std::shared_ptr<ZKSpeech::cSpeechLayer> RealVoices(const ZKSpeech::cSpeechSettings& settings = {}) {
        return std::make_shared<cMixedLayer>(mFake, ZKSpeech::CreateSystemLayer(settings));
    }

    // One frame of the main thread after another until nothing is queued.
    void Deliver() {
        float elapsed = 0.0f;
        for (int i = 0; i < 16 && mEvents->GetQueueLength() > 0; ++i) mEvents->OnTick(++mTick, elapsed);
    }
    // Frames as events are posted, until `done` holds (false after a generous limit).
    template <class tDone>
    bool PumpUntil(tDone done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Until something is posted; the count goes back for the tick that delivers it.
            if (mEvents->GetWakeSemaphore().Wait(100) == kWaitSignaled) mEvents->GetWakeSemaphore().Unlock();
            Deliver();
        }
        return true;
    }
    // What the voice said is synthesised and handed to the main thread, which plays it.
    void Speech() {
        ASSERT_TRUE(mPlugin->WaitForVoice(kWait));
        Deliver();
    }

    // A setup form as the page posts it: the plugin's switches, text to speech and its greeting.
    static Json::Value Form(bool enabled, bool tts = true, const char* greeting = "hello streamer") {
        Json::Value form(Json::objectValue);
        form["pluginEnabled"] = enabled;
        form["speechAudioIn"] = "-1";
        form["speechAudioOut"] = "-1";
        form["speechVoice"] = "-1";
        form["voice[enableVoice]"] = false;
        form["voice[enableDictation]"] = false;
        form["tts[enableTTS]"] = tts;
        form["tts[ttsOnline]"] = greeting;
        form["tts[enableAlerts]"] = false;
        form["tts[enableChat]"] = false;
        form["tts[enableDM]"] = false;
        return form;
    }
    // A request to one of the plugin's handlers; the parsed answer (null when not handled).
    Json::Value Call(uint32 (cQXSpeech::*handler)(cHttpTransaction*), cZKHttpRequest::eMethod method,
                     const std::string& url, const std::string& body = "", int* status = nullptr) {
        tAutoRefCount<cHttpTransaction> t(new ZK_NEW(kMemMisc, "cHttpTransaction") cHttpTransaction());
        t->mRequest.mMethod = method;
        const size_t query = url.find('?');
        t->mRequest.mUrl = cZKString(url.substr(0, query).c_str());
        if (query != std::string::npos) ZKNet::ParseQuery(cZKString(url.c_str()), t->mRequest.mQuery, true);
        t->mRequest.mBody = cZKString(body.c_str());
        if ((mPlugin.Get()->*handler)(t.Get()) == 0) return Json::Value();
        if (status != nullptr) *status = t->mResponse.GetStatusCode();
        Json::Value parsed;
        std::istringstream text(t->mResponseBody.GetString());
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &parsed, nullptr));
        return parsed;
    }
    // Posts a body to the setup save; the parsed answer (null when the route did not answer).
    Json::Value PostSetup(const std::string& body, int* status = nullptr) {
        return Call(&cQXSpeech::OnHttpPost, cZKHttpRequest::kMethodPost, "/plugin/qxspeech/config/plugin", body,
                    status);
    }
    Json::Value PostSetup(const Json::Value& form, int* status = nullptr) {
        return PostSetup(Json::FastWriter().write(form), status);
    }
    // Switches the plugin on with text to speech and waits until its engine is up.
    void StartEngine(const char* greeting = "hello streamer") {
        ASSERT_EQ(PostSetup(Form(true, true, greeting))["result"].asString(), "Successful");
        ASSERT_TRUE(PumpUntil([&] { return mPlugin->IsRunning(); }));
        Speech();
    }
    // The settings as the database holds them.
    tAutoRefCount<cPluginConfig> Stored() {
        tAutoRefCount<cPluginConfig> stored(cPluginConfig::Create());
        EXPECT_TRUE(stored->Load(cAssetKey::FromText("qxspeech")));
        return stored;
    }
    void Set(const char* key, bool value) { mPlugin->GetConfig()->SetBool(cAssetKey::FromText(key), value); }
    std::string Last() {
        std::vector<std::string> spoken = mFake->Spoken();
        return spoken.empty() ? std::string() : spoken.back();
    }
    // Advances system s's output by `ms` in steps of 10 ms.
    void Run(uint32 s, uint32 ms) {
        for (uint32 t = 0; t < ms; t += 10) {
            mClocks[s]->Advance(10 * 1000000ull);
            ASSERT_TRUE(mClocks[s]->WaitIdle(kWait));
        }
    }

    dbtest::cConnectionRef mC;
    tAutoRefCount<cZKEventHandler> mEvents;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cVQHttpd> mHttpd;
    tAutoRefCount<cZKAudio_FMOD> mAudio;
    std::shared_ptr<ZKAudio::cManualClock> mClocks[kAudioMaxSystems];
    std::atomic<bool> mSpeechOutputFails{false};  // the speech system cannot be made
    std::shared_ptr<ZKSpeech::cFakeSpeechLayer> mFake;
    tAutoRefCount<cKnownCmdsApp> mApp;
    tAutoRefCount<cQXSpeech> mPlugin;
    uint32 mTick = 0;
};

}  // namespace speechtest
