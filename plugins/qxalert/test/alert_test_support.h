#pragma once
// The alert plugin's tests: a SQLite file as the database service (with the media and settings
// tables), the real event handler and script service, a websocket stand-in that records what is
// sent, an application whose plugin lookup answers the plugin, and the fake clock.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxoverlay_plugin_test_support.h"
#include "config.h"
#include "config_model.h"
#include "media_model.h"
#include "qxalert.h"
#include "qxalert_model.h"
#include "qxevents.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "zkapplication.h"
#include "zkassert_capture.h"
#include "zkeventhandler.h"
#include "zkkeys.h"
#include "zktime_fake.h"

namespace alerttest {

class cTestApp : public cZKApplication {
public:
    bool QueryPluginInterface(uint32 iid, void** out) override {
        return mPlugin.Get() != nullptr && mPlugin->QueryInterface(iid, out);
    }
    tAutoRefCount<cIPlugin> mPlugin;
};

class AlertTest : public qxtest::OverlayPluginTest {
protected:
    void SetUp() override {
        OverlayPluginTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cMedia::CreateTable(mC.Get()));
        mConfig->SetString(kKey_HTTPD, "http://127.0.0.1:8080");
        // A web folder of the test's own, without shipped alerts unless a test writes them.
        mWeb = Path("web");
        std::filesystem::create_directories(mWeb + "/plugin/qxalert");
        std::filesystem::create_directories(mWeb + "/media/qxalert");
        mConfig->SetString(kKey_HTTPLocal, mWeb.c_str());
        mConfig->SetString(cAssetKey::FromText("HTTPMedia"), (mWeb + "/media").c_str());
        mApp = new ZK_NEW(kMemSystem, "cTestApp") cTestApp();
        mFw->SetApplication(mApp.Get());
    }
    void TearDown() override {
        // No statement was built against its own placeholders.
        for (const auto& report : mAsserts.Reports()) ADD_FAILURE() << "assertion: " << report.mMessage;
        StopPlugin();
        if (mFw != nullptr) mFw->SetApplication(nullptr);
        OverlayPluginTest::TearDown();
    }

    // A new plugin, started and switched on (or off).
    void StartPlugin(bool on = true) {
        StopPlugin();
        mPlugin = new ZK_NEW(kMemMisc, "cQXAlert") cQXAlert();
        // The font list is the tests' own (the machine's fonts differ from one to another).
        mPlugin->SetFontSource([this] { return mFonts; });
        ASSERT_TRUE(mPlugin->Init(5));
        mPlugin->GetConfig()->SetBool(kKey_pluginEnabled, on);
        mApp->mPlugin = mPlugin.Get();
    }
    void StopPlugin() {
        if (mApp.Get() != nullptr) mApp->mPlugin = nullptr;
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
    }

    // An enabled alert with overlay text; `shape` changes it before it is stored. Its id.
    template <class Shape>
    uint32 AddAlert(const char* name, Shape shape) {
        cQXAlert_Alert a;
        a.mId.SetNull();
        a.mIsEnabled.Set(true);
        a.mName.Set(name);
        a.mEnableOverlay.Set(true);
        a.mText.Set("$(name) did it");
        a.mDuration.Set(3000);
        a.mImageToken.Set("");
        shape(a);
        EXPECT_TRUE(a.Save()) << name;
        return a.mId.Get();
    }
    uint32 AddAlert(const char* name) {
        return AddAlert(name, [](cQXAlert_Alert&) {});
    }
    uint32 AddMedia(const char* file) {
        cMedia m;
        m.mId.SetNull();
        m.mMimeType.Set("image/png");
        m.mAsset.Set("image_files");
        m.mFilename.Set(file);
        EXPECT_TRUE(m.Save());
        return m.mId.Get();
    }
    template <class Event>
    void Post(Event* event) {
        tAutoRefCount<Event> held(event);
        mEvents->PostEvent(held.Get());
        Deliver();
    }
    std::string Expand(const std::string& text, cIConfig* vars = nullptr) {
        cZKString out;
        mScript->Expand(out, cZKString(text.c_str()), vars);
        return out.GetString();
    }
    std::string Variable(const char* name) {
        auto& tokens = mScript->GetTokens();
        auto it = tokens.find(cAssetKey::FromText(name));
        return it == tokens.end() ? "<none>" : it->second.mValue.GetString();
    }
    // The overlay contents sent so far ("QXWSOverlay qxalert <content>" each), as JSON objects.
    std::vector<Json::Value> Sent() {
        std::vector<Json::Value> out;
        const std::string head = "QXWSOverlay qxalert ";
        for (const std::string& line : mWs->mSent) {
            Json::Value content;
            EXPECT_EQ(line.compare(0, head.size(), head), 0) << line;
            std::istringstream text(line.substr(head.size()));
            Json::CharReaderBuilder reader;
            std::string errors;
            EXPECT_TRUE(Json::parseFromStream(reader, text, &content, &errors)) << line;
            out.push_back(content);
        }
        return out;
    }
    // Ticks (each `stepMs` later) until `ms` have passed.
    void Run(uint64 ms, uint64 stepMs = 100) {
        for (uint64 t = 0; t < ms; t += stepMs) {
            mClock.AdvanceMs(stepMs);
            mPlugin->Update(++mTick, 0.0f);
        }
    }

    cZKFakeClock mClock;
    cZKAssertCapture mAsserts;
    tAutoRefCount<cTestApp> mApp;
    tAutoRefCount<cQXAlert> mPlugin;
    std::string mWeb;
    // The fonts the list offers: those the tests post, and one as long as the editor's field allows.
    std::vector<std::string> mFonts = {"A&B Mono", "DejaVu Sans", "Mono", std::string(255, 'a')};
};

}  // namespace alerttest
