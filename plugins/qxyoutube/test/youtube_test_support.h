#pragma once
// The YouTube plugin on a real SQLite file offered as the database service (qxtest::TableTestBase), with the real event
// handler, script service, network manager and an unstarted web server (for its route table),
// a websocket stand-in that records what is sent, hand-driven clocks, and a python3 HTTPS
// stand-in for Google's token endpoint with a certificate made by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxtables_test_support.h"
#include "../../../common/zknet/test/net_test_support.h"
#include "config_model.h"
#include "dbtest_support.h"
#include "pluginconfig.h"
#include "zktest_paths.h"
#include "qxconnector_lookup.h"
#include "qxconnector_rows.h"
#include "qxkeys.h"
#include "qxviewer_model.h"
#include "qxyoutube.h"
#include "vqhttpd.h"
#include "vqhttptransaction.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "youtubeviewer_model.h"
#include "zktls.h"

namespace youtubetest {

// The stand-ins of Google's sign-in and the Data API live with the end-to-end tests' stand-ins
// (tests/e2e/google_signin_standin.py, youtube_api_standin.py): python3 runs them from there.
inline std::string StandIn(const char* script) { return zktest::SourcePath("tests/e2e") + "/" + script; }

class YoutubeTest : public qxtest::TableTestBase {
protected:
    void SetUp() override {
        TableTestBase::SetUp();
        qxconnectors::ClearViewerTables();
        ASSERT_TRUE(RegisterCoreFactory());
        ASSERT_TRUE(RegisterNetFactory());
        SetConfigText("AppCWD", dir);
        mConfig->SetUint16(kKey_HTTPPort, 8080);
        mConfig->SetString(kKey_AppName, "chirpadoo");
        if (mMissing != 326) {
            OpenService();
        } else {
            ASSERT_TRUE(OpenConnection(mC));
            mOpen = true;
        }
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cQXViewer::CreateTable(mC.Get()));
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mC.Get()));

        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        mHandler->SetFramework(mFw);
        if (mMissing != kSID_EventHandler) {
            ASSERT_TRUE(mFw->AddService(kSID_EventHandler, mHandler.Get(), true));
        }
        ASSERT_TRUE(mHandler->Init());
        nettest::StartNetManIn(mFw, mNet);
        if (HasFatalFailure()) return;
        if (mMissing != kSID_NetMan) {
            ASSERT_TRUE(mFw->AddService(kSID_NetMan, mNet.Get(), true));
        }
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
        if (mMissing != kSID_Script) {
            ASSERT_TRUE(mFw->AddService(kSID_Script, static_cast<cIZKService*>(mScript.Get()), true));
        }
        mWs = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        if (mMissing != kSID_WebSocketServer) {
            ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(mWs.Get()), true));
        }
        mHttpd = new ZK_NEW(kMemSystem, "cVQHttpd") cVQHttpd();
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true));
        mPlugin = NewPlugin();
    }
    void TearDown() override {
        if (mPlugin.Get() != nullptr && mStarted) mPlugin->Shutdown();
        mPlugin = nullptr;
        if (mGoogle) mGoogle->Stop();
        mGoogle.reset();
        ZKTls::SetExtraCAFile("");
        if (mNet.Get() != nullptr) mNet->Shutdown();
        Pump([] { return false; }, 0);
        mNet = nullptr;
        if (mScript.Get() != nullptr) mScript->Shutdown();
        mScript = nullptr;
        mHandler->Shutdown();
        mHandler = nullptr;
        mHttpd = nullptr;
        mWs = nullptr;
        qxconnectors::ClearViewerTables();
        qxconnectors::ClearViewerLookups();
        TableTestBase::TearDown();
    }
    tAutoRefCount<cQXYoutube> NewPlugin() {
        tAutoRefCount<cQXYoutube> p(new ZK_NEW(kMemMisc, "cQXYoutube") cQXYoutube());
        p->SetClock([this] { return mNow; });
        p->SetWallClock([this] { return mWall; });
        return p;
    }
    void Start() {
        ASSERT_TRUE(mPlugin->Init(3));
        mStarted = true;
    }
    // One plugin tick with the clocks as they stand.
    void Tick() { mPlugin->Update(++mTick, 0.0f); }
    cIConfig& Settings() { return *mPlugin->GetConfig(); }
    std::string Text(const char* key) { return Settings().GetString(cAssetKey::FromText(key)).GetString(); }
    // The stored settings row as a fresh load sees it.
    tAutoRefCount<cPluginConfig> Stored() {
        tAutoRefCount<cPluginConfig> c(cPluginConfig::Create());
        EXPECT_TRUE(c->Load(cAssetKey::FromText("qxyoutube")));
        return c;
    }

    // Delivers queued events on this (the main) thread until `done` holds or the bound passes.
    bool Pump(const std::function<bool()>& done, uint32 limitMs = 30000) {
        return nettest::PumpEvents(*mHandler.Get(), mEventTick, done, limitMs);
    }

    // A request as the web server hands it to a route; the handler's result.
    uint32 Call(bool post, const std::string& path, const std::string& body = "",
                const std::vector<std::pair<std::string, std::string>>& query = {}) {
        mT = new ZK_NEW(kMemMisc, "cHttpTransaction") cHttpTransaction();
        mT->mRequest.mMethod = post ? cZKHttpRequest::kMethodPost : cZKHttpRequest::kMethodGet;
        mT->mRequest.mUrl = cZKString(path.c_str());
        mT->mRequest.mBody = cZKString(body.c_str());
        for (const auto& [k, v] : query) mT->mRequest.mQuery.SetString(cAssetKey::FromText(k.c_str()), v.c_str());
        return post ? mPlugin->OnHttpPost(mT.Get()) : mPlugin->OnHttpGet(mT.Get());
    }
    std::string Body() { return mT->mResponseBody.GetString(); }
    Json::Value BodyJson() {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::string errors;
        std::istringstream in(Body());
        EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << Body();
        return v;
    }

    // Starts the token endpoint stand-in and points the plugin's settings at it.
    void StartGoogle() {
        mGoogleDir = Path("google");
        std::filesystem::create_directories(mGoogleDir);
        ASSERT_TRUE(mCerts.Make(mGoogleDir));
        ZKTls::SetExtraCAFile(mCerts.mCA);
        SetAnswer(200, "{}");
        const uint16 port = nettest::FreePort();
        mGoogle = std::make_unique<nettest::cPeer>();
        ASSERT_TRUE(mGoogle->Start("exec python3 '" + StandIn("google_signin_standin.py") + "' " + std::to_string(port) + " '" +
                                   mGoogleDir + "' '" + mCerts.mCert + "' '" + mCerts.mKey + "'"));
        ASSERT_TRUE(nettest::WaitFor([&] { return std::filesystem::exists(mGoogleDir + "/ready"); }, 60000));
        mGoogleBase = "https://localhost:" + std::to_string(port);
        Settings().SetString(cAssetKey::FromText("oauth_token_url"), (mGoogleBase + "/o/oauth2/token").c_str());
        Settings().SetString(cAssetKey::FromText("oauth_auth_url"), (mGoogleBase + "/o/oauth2/auth").c_str());
    }
    void SetAnswer(int status, const std::string& json) {
        nettest::WriteFile(mGoogleDir + "/status", std::to_string(status));
        nettest::WriteFile(mGoogleDir + "/answer", json);
    }
    // The requests the stand-in received so far, one "path\tbody\tcontent type" each.
    std::vector<std::string> GoogleRequests() {
        std::vector<std::string> lines;
        std::istringstream in(nettest::ReadFile(mGoogleDir + "/requests"));
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
    size_t Answered() { return nettest::ReadFile(mGoogleDir + "/answered").size(); }

    // A service the test leaves out (0: none).
    uint32 mMissing = 0;
    tAutoRefCount<cZKEventHandler> mHandler;
    tAutoRefCount<cZKNetMan> mNet;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cVQTestWebSocketD> mWs;
    tAutoRefCount<cVQHttpd> mHttpd;
    tAutoRefCount<cQXYoutube> mPlugin;
    tAutoRefCount<cHttpTransaction> mT;
    bool mStarted = false;
    uint64 mNow = 1000;
    uint64 mWall = 1700000000;
    uint32 mTick = 0;
    uint32 mEventTick = 0;
    std::string mGoogleDir, mGoogleBase;
    nettest::cTestCerts mCerts;
    std::unique_ptr<nettest::cPeer> mGoogle;
};

}  // namespace youtubetest
