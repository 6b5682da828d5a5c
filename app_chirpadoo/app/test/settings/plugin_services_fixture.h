#pragma once
// The application with every built-in plugin, in one process, over the services the program's start
// offers them: the script expander, a websocket server (the test's kind), headless audio on the
// test's clock, and the database file with the application's own tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../chirpadoo_test_fixture.h"
#include "audio_test_util.h"
#include "config_model.h"
#include "dbtest_support.h"
#include "qxplugin_registry.h"
#include "qxviewer_model.h"
#include "vqscript.h"
#include "zkaudio_fmod.h"
#include "zkkeys.h"
#include "zktest_paths.h"

namespace apptest {

template <class tSockets>
class cPluginServicesFixture : public cAppFixture {
protected:
    // The services, and the database file opened as the program's own.
    void StartPluginServices() {
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
        ASSERT_TRUE(mFw->AddService(kSID_Script, static_cast<cIZKService*>(mScript.Get()), true));
        mSockets = new ZK_NEW(kMemSystem, "tSockets") tSockets();
        ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(mSockets.Get()), true));
        // The music and the effects need the audio service: headless, a wav output on the test's clock.
        mAudio = new ZK_NEW(kMemSystem, "cZKAudio_FMOD") cZKAudio_FMOD();
        mAudio->SetLayerSettings([this](uint32) { return ZKAudioTest::HeadlessSettings(mClock, mRoot + "/out.wav"); });
        ASSERT_TRUE(mFw->AddService(kSID_Audio, static_cast<cIZKService*>(mAudio.Get()), true));
        ASSERT_TRUE(mAudio->Init());
        ASSERT_TRUE(mAudio->WaitForPass(20000));
        SetText("DBFilePath", mRoot + "/chirpadoo.db");
        SetText("AppLogs", mRoot + "/logs");
        ASSERT_TRUE(mDb->Open(cZKString(mRoot.c_str())));
        ASSERT_TRUE(mFw->AddService(kSID_Database, static_cast<cIZKService*>(mDb.Get()), true));
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mDb.Get()));
        ASSERT_TRUE(cQXViewer::CreateTable(mDb.Get()));
    }
    // Every plugin of the built-in table, through its shipped manifest as the start reads it,
    // loaded and switched on.
    void StartEveryPlugin() {
        for (const cZKString& id : QXPluginRegistry::Ids()) {
            const std::string manifest = "htlocal/plugin/" + std::string(id.GetString()) + "/qxplugin_manifest.json";
            ASSERT_TRUE(mApp->AddManifest(("./" + manifest).c_str(), nettest::ReadFile(zktest::SourcePath(manifest))))
                << manifest;
            mApp->GetPluginInfo(id)->isLoaded = true;
        }
        mApp->RegisterPlugins();
        for (const cZKString& id : QXPluginRegistry::Ids()) {
            cIPlugin* raw = nullptr;
            if (!mApp->GetPlugin(id, &raw)) continue;
            tAutoRefCount<cIPlugin> plugin(raw);
            raw->Release();
            plugin->Control(kKey_enable, cZKString(""));
        }
    }
    // The application, then the services, then the fixture.
    void TearDown() override {
        if (mApp.Get() != nullptr) {
            mHttpd->RemoveUrlHandlers(mApp.Get());
            mApp->ShutdownApplication();
            mApp = nullptr;
        }
        if (mScript.Get() != nullptr) mScript->Shutdown();
        mScript = nullptr;
        if (mAudio.Get() != nullptr) mAudio->Shutdown();
        mAudio = nullptr;
        mDb->Close();
        cAppFixture::TearDown();
    }

    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<tSockets> mSockets;
    tAutoRefCount<cZKAudio_FMOD> mAudio;
    std::shared_ptr<ZKAudio::cManualClock> mClock = std::make_shared<ZKAudio::cManualClock>();
    dbtest::cConnectionRef mDb;
};

}  // namespace apptest
