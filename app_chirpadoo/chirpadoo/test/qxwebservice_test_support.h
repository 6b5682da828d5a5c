#pragma once
// A plugin that talks to outside web services, tested on the web server's fixture against the
// web-services stand-in (tests/e2e/webservices_standin.py) over TLS with its certificate authority
// trusted, with the script service and a recording websocket server offered. The test names its
// plugin class and moves the plugin's service addresses to the stand-in in PointAtStandIn.
#include <map>
#include <memory>
#include <string>

#include "../../../tests/e2e/webservices_standin.h"
#include "qxplugin_web_test_support.h"
#include "qxroute_test_support.h"
#include "qxservices_test_support.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "zktls.h"

namespace qxtest {

template <class P>
class cWebServicePluginTest : public cPluginWebFixture {
protected:
    void SetUp() override {
        cPluginWebFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true));
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mFw->AddService(kSID_Script, static_cast<cIZKService*>(mScript.Get()), true));
        mWs = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(mWs.Get()), true));
        mChat = new ZK_NEW(kMemMisc, "cChatRecorder") cChatRecorder();
        mChat->Subscribe(mHandler.Get());
        BeforeStart();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(mCerts.Make(mRoot));
        ZKTls::SetExtraCAFile(mCerts.mCA);
        mStandIn = std::make_unique<e2e::cWebServicesStandIn>(mRoot + "/standin", mCerts.mCert, mCerts.mKey);
        ASSERT_TRUE(mStandIn->Up()) << mStandIn->ReadFile(mRoot + "/standin/standin.out");
        Start();
    }
    void TearDown() override {
        Stop();
        if (mChat.Get() != nullptr) mChat->Unsubscribe();
        mChat = nullptr;
        mStandIn.reset();
        ZKTls::SetExtraCAFile("");
        if (mScript.Get() != nullptr) mScript->Shutdown();
        cPluginWebFixture::TearDown();
    }
    // What the test offers before the plugin's first start (tables, rows).
    virtual void BeforeStart() {}
    virtual void PointAtStandIn() = 0;

    // A fresh plugin object, started, its addresses on the stand-in.
    void Start() {
        Stop();
        mPlugin = new ZK_NEW(kMemMisc, "plugin under test") P();
        ASSERT_TRUE(mPlugin->Init(1));
        PointAtStandIn();
    }
    void Stop() {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
    }
    void Set(const char* key, const std::string& value) {
        mPlugin->GetConfig()->SetString(cAssetKey::FromText(key), value.c_str());
    }
    void SetBool(const char* key, bool value) { mPlugin->GetConfig()->SetBool(cAssetKey::FromText(key), value); }
    std::string Value(const char* key) { return mPlugin->GetConfig()->GetString(cAssetKey::FromText(key)).GetString(); }
    cRouteReply Call(int32 method, const std::string& path, const std::string& body = "",
                     const std::map<std::string, std::string>& query = {}, bool json = true) {
        return CallRoute([this](cHttpTransaction* t) { return mPlugin->OnHttp(t); }, method, path, body, query, json);
    }
    // Waits until the plugin's requests are all answered (and the answers handled).
    bool Answered() { return Pump([&] { return mPlugin->Outstanding() == 0; }); }
    // The web server's routes that start with `prefix`.
    size_t Routes(const std::string& prefix) {
        size_t n = 0;
        mHttpd->ForEachUrl([&](const cZKString& r) { n += std::string(r.GetString()).rfind(prefix, 0) == 0 ? 1 : 0; });
        return n;
    }

    static constexpr int32 kGet = cZKHttpRequest::kMethodGet;
    static constexpr int32 kPost = cZKHttpRequest::kMethodPost;
    webtest::cTestCerts mCerts;
    std::unique_ptr<e2e::cWebServicesStandIn> mStandIn;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cVQTestWebSocketD> mWs;
    // The chat messages posted while the test runs.
    tAutoRefCount<cChatRecorder> mChat;
    tAutoRefCount<P> mPlugin;
};

}  // namespace qxtest
