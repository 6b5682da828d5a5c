#pragma once
// The music plugin on real services: a database file offered as the database service, the real
// event handler and web server (started only by the tests that send requests), a websocket
// stand-in that records what is sent, an audio service that records what it is asked, and an
// application whose plugin lookup can answer an overlay plugin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxoverlay_fake.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxplugin_web_test_support.h"
#include "../../../common/zksound/test/recording_audio.h"
#include "config_model.h"
#include "dbtest_support.h"
#include "qxmusic.h"
#include "vqtest_websocketd.h"
#include "zkapplication.h"

namespace musictest {

using soundtest::cRecordingAudio;

// The plugin with its per-tick steps recorded and its player state within reach.
class cMusic : public cQXMusic {
public:
    using cQXMusic::mPlayerReady;
    using cQXMusic::mWidgetDef;
    std::vector<std::string> mSteps;

protected:
    void ProcessPendingRequests() override { mSteps.push_back("requests"); }
    void NextSong() override { mSteps.push_back("next"); }
};

using qxtest::cOverlayApp;

class MusicTest : public qxtest::cPluginWebFixture {
protected:
    void SetUp() override {
        cPluginWebFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true));
        mWs = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(mWs.Get()), true));
        mAudio = new ZK_NEW(kMemSystem, "cRecordingAudio") cRecordingAudio();
        ASSERT_TRUE(mFw->AddService(kSID_Audio, static_cast<cIZKAudio*>(mAudio.Get()), true));
        mApp = new ZK_NEW(kMemSystem, "cOverlayApp") cOverlayApp();
        mFw->SetApplication(mApp.Get());
    }
    void TearDown() override {
        StopPlugin();
        if (mFw != nullptr) mFw->SetApplication(nullptr);
        mApp = nullptr;
        cPluginWebFixture::TearDown();
    }

    // A new plugin object on the test's clock, started; Init's answer.
    bool StartPlugin() {
        StopPlugin();
        mPlugin = new ZK_NEW(kMemMisc, "cMusic") cMusic();
        mPlugin->SetClock([this] { return mNowMs; });
        return mPlugin->Init(7);
    }
    void StopPlugin() {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
    }
    cIConfig& Settings() { return *mPlugin->GetConfig(); }
    // The stored settings row of the plugin, as a fresh store reads it.
    tAutoRefCount<cPluginConfig> Stored() {
        tAutoRefCount<cPluginConfig> stored(cPluginConfig::Create());
        stored->Load(cAssetKey::FromText("qxmusic"));
        return stored;
    }
    // Changes made to the database file since the connection opened: the rows written.
    int Changes() { return sqlite3_total_changes(mDb->GetHandle()); }

    tAutoRefCount<cVQTestWebSocketD> mWs;
    tAutoRefCount<cRecordingAudio> mAudio;
    tAutoRefCount<cOverlayApp> mApp;
    tAutoRefCount<cMusic> mPlugin;
    uint64 mNowMs = 1000000;
};

}  // namespace musictest
