#pragma once
// The Hue plugin against real parts: a fake clock, the framework's event handler driven from the
// test thread, the network manager, the web and websocket servers, the script service, a
// database file; the discovery service and the bridges are the stand-in of the end-to-end test
// (tests/e2e/hue_standin.py), started by the tests that talk to them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/app/test/chirpadoo_log_capture.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxplugin_web_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "../../../tests/e2e/hue_standin.h"
#include "config.h"
#include "qxhue.h"
#include "qxplugin_services.h"
#include "vqscript.h"
#include "zktime_fake.h"
#include "zktls.h"

namespace huetest {

// Compact JSON text, as the browser driver writes it.
inline std::string Text(const Json::Value& v) { return webtest::cBrowser::Text(v); }

class HuePluginTest : public qxtest::cPluginWebFixture, protected cLogCapture {
protected:
    void SetUp() override {
        mClock = std::make_unique<cZKFakeClock>();
        cPluginWebFixture::SetUp();
        if (HasFatalFailure()) return;
        StartLogCapture();
        mWs = OfferWebServices();
        ASSERT_NE(mWs.Get(), nullptr);
        qxtest::StartScript(mFw, mScript);
        if (HasFatalFailure()) return;
        mPlugin = new ZK_NEW(kMemMisc, "cQXHue") cQXHue();
    }
    void TearDown() override {
        if (mPlugin.Get() != nullptr && mStarted) mPlugin->Shutdown();
        Pump([] { return false; }, 0);
        mPlugin = nullptr;
        mStandIn.reset();
        if (mWs.Get() != nullptr) mWs->Shutdown();
        mWs = nullptr;
        ZKTls::ClearHostTrust();
        ZKTls::SetExtraCAFile("");
        ZKSetLogSink(nullptr, nullptr);
        cPluginWebFixture::TearDown();
        mClock.reset();
    }

    void Start() {
        // The light pacing and the viewer window go by this clock.
        mPlugin->SetClock([this] { return mNowMs; });
        ASSERT_TRUE(mPlugin->Init(1));
        // The plugin host's rule for the tokens the plugin's Init added, as the program applies it.
        cQXHue* plugin = mPlugin.Get();
        for (auto& token : mScript->GetTokens())
            if (std::string(token.first.GetKeyName()).rfind("qxhue_", 0) == 0)
                qxplugin::GuardWhileOff(token.second, [plugin] { return plugin->IsEnabled(); });
        mStarted = true;
    }
    // The stand-in with the test certificates; the discovery service at its HTTP address.
    void StartStandIn() {
        ASSERT_TRUE(mCerts.Make(mRoot));
        mStandIn = std::make_unique<e2e::cHueStandIn>(mRoot + "/hue", mCerts);
        ASSERT_TRUE(mStandIn->Started()) << mStandIn->Output();
    }
    cIConfig& Settings() { return *mPlugin->GetConfig(); }
    void Set(const char* key, const std::string& value) { Settings().SetString(cAssetKey::FromText(key), value.c_str()); }
    std::string Value(const char* key) { return Settings().GetString(cAssetKey::FromText(key)).GetString(); }

    void Tick() {
        mPlugin->Update(++mTicks, 0.0f);
        Pump([] { return true; }, 0);
    }
    // Delivers events (no tick) until `done` holds; a generous bound, not a timing check.
    bool Until(const std::function<bool()>& done, uint32 limitMs = 60000) { return Pump(done, limitMs); }
    // Ticks until `done` holds.
    bool TickUntil(const std::function<bool()>& done, uint32 limitMs = 60000) {
        return Pump([&] {
            mPlugin->Update(++mTicks, 0.0f);
            return done();
        }, limitMs);
    }
    bool Command(const Json::Value& command) {
        const std::string name = mStandIn->Command(command);
        return Until([&] { return mStandIn->Done(name); });
    }
    // Waits until `server` of the stand-in received `count` requests.
    bool Received(const std::string& server, size_t count) {
        return Until([&] { return mStandIn->Requests(server).size() >= count; });
    }

    qxtest::cRouteReply Route(int32 method, const std::string& path, const std::string& body = "",
                              const std::map<std::string, std::string>& query = {}) {
        std::string base = path.substr(0, path.find('?'));
        auto handler = [this, base](cHttpTransaction* t) -> uint32 {
            if (base.find("/data/plugin") != std::string::npos || base.find("/config/plugin") != std::string::npos)
                return mPlugin->OnHttpPlugin(t);
            if (base.find("group") != std::string::npos) return mPlugin->OnHttpGroups(t);
            if (base.find("scene") != std::string::npos) return mPlugin->OnHttpScenes(t);
            if (base.find("/test") != std::string::npos) return mPlugin->OnHttpTest(t);
            if (base.find("light") != std::string::npos) return mPlugin->OnHttpLights(t);
            return mPlugin->OnHttpDevices(t);
        };
        return qxtest::CallRoute(handler, method, path, body, query);
    }
    Json::Value Get(const std::string& path, const std::map<std::string, std::string>& query = {}) {
        return Route(cZKHttpRequest::kMethodGet, path, "", query).json;
    }
    Json::Value Post(const std::string& path, const std::string& body, const std::map<std::string, std::string>& query = {}) {
        return Route(cZKHttpRequest::kMethodPost, path, body, query).json;
    }
    std::string Result(const Json::Value& answer) { return answer["title"].asString() + ": " + answer["result"].asString(); }

    std::string Expand(const std::string& text, uint32 viewer = 0) {
        tAutoRefCount<cIConfig> params(cConfig::Create());
        if (viewer != 0) params->SetUint32(cAssetKey::FromText("viewerid"), viewer);
        cZKString out;
        mScript->Expand(out, cZKString(text.c_str()), params.Get());
        return out.GetString();
    }
    size_t LogCount(const std::string& part) { return LoggedCount(part); }
    std::string AllLines() { return LoggedText(); }

    std::unique_ptr<cZKFakeClock> mClock;
    tAutoRefCount<cVQWebSocketD> mWs;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cQXHue> mPlugin;
    e2e::cTestCerts mCerts;
    std::unique_ptr<e2e::cHueStandIn> mStandIn;
    bool mStarted = false;
    uint32 mTicks = 0;
    uint64 mNowMs = 1000000;
};

}  // namespace huetest
