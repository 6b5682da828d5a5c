#pragma once
// The DLive plugin against real parts: the web server's fixture with the database file as the
// database service, the real event handler driven from the test thread, the network manager, the
// script service, a websocket server stand-in that records what is sent, hand-driven clocks, and
// the DLive stand-in (tests/e2e/dlive_standin.py: the sign-in page and the token endpoint, over TLS
// with a certificate made by the test).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxplugin_web_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "../../../tests/e2e/dlive_standin.h"
#include "pluginconfig.h"
#include "qxconnector_lookup.h"
#include "qxconnector_rows.h"
#include "qxdlive.h"
#include "qxevents.h"
#include "qxkeys.h"
#include "qxviewer_model.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "zktls.h"

namespace dlivetest {

inline std::string Text(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

class DLiveTest : public qxtest::cPluginFixture<cQXDLive> {
protected:
    void SetUp() override {
        cPluginWebFixture::SetUp();
        if (HasFatalFailure()) return;
        qxconnectors::ClearViewerTables();
        mConfig->SetUint16(kKey_HTTPPort, 8080);
        ASSERT_TRUE(cQXViewer::CreateTable(mDb.Get()));
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true));
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
        ASSERT_TRUE(mFw->AddService(kSID_Script, static_cast<cIZKService*>(mScript.Get()), true));
        mWs = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(mWs.Get()), true));
        mPlugin = NewPlugin();
    }
    void TearDown() override {
        if (mPlugin.Get() != nullptr && mStarted) mPlugin->Shutdown();
        mPlugin = nullptr;
        Pump([] { return false; }, 0);
        mStandIn.reset();
        ZKTls::SetExtraCAFile("");
        if (mScript.Get() != nullptr) mScript->Shutdown();
        mScript = nullptr;
        mWs = nullptr;
        qxconnectors::ClearViewerTables();
        qxconnectors::ClearViewerLookups();
        cPluginWebFixture::TearDown();
    }
    tAutoRefCount<cQXDLive> NewPlugin() {
        tAutoRefCount<cQXDLive> p(new ZK_NEW(kMemMisc, "cQXDLive") cQXDLive());
        p->SetClock([this] { return mNow; });
        p->SetWallClock([this] { return mWall; });
        return p;
    }
    void Start() {
        ASSERT_TRUE(mPlugin->Init(1));
        mStarted = true;
    }
    // The stand-in started and the plugin's addresses pointed at it (in memory).
    void StartStandIn(const Json::Value& plan = Json::Value(Json::objectValue)) {
        const std::string folder = mRoot + "/dlive" + std::to_string(++mStandIns);
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(mCerts.Make(folder));
        ZKTls::SetExtraCAFile(mCerts.mCA);
        mStandIn = std::make_unique<e2e::cDLiveStandIn>(folder, mCerts.mCert, mCerts.mKey, plan);
        ASSERT_TRUE(mStandIn->Started()) << mStandIn->Output();
        const Json::Value s = mStandIn->Settings();
        for (const std::string& k : s.getMemberNames()) SetValue(k.c_str(), s[k].asString());
    }
    qxtest::cRouteReply Route(int32 method, const std::string& path, const std::string& body = "",
                              const std::map<std::string, std::string>& query = {}, bool json = true) {
        return qxtest::CallRoute(
            [this, method, path](cHttpTransaction* t) {
                if (method == cZKHttpRequest::kMethodPost) return mPlugin->OnHttpPost(t);
                if (path.find("/options/") != std::string::npos) return mPlugin->OnHttpOptions(t);
                return mPlugin->OnHttpGet(t);
            },
            method, path, body, query, json);
    }
    Json::Value Get(const std::string& path) { return Route(cZKHttpRequest::kMethodGet, path).json; }
    Json::Value Post(const std::string& path, const Json::Value& form) {
        return Route(cZKHttpRequest::kMethodPost, path, Text(form)).json;
    }
    std::string Expand(const std::string& text, cIConfig* values = nullptr) {
        cZKString out;
        mScript->Expand(out, cZKString(text.c_str()), values);
        return out.GetString();
    }
    size_t TokenRequests() { return mStandIn->Records("token").size(); }

    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cVQTestWebSocketD> mWs;
    std::unique_ptr<e2e::cDLiveStandIn> mStandIn;
    e2e::cTestCerts mCerts;
    bool mStarted = false;
    uint64 mNow = 1000;
    uint64 mWall = 1700000000;
    int mStandIns = 0;
};

}  // namespace dlivetest
