#pragma once
// The application object over the real services the version check and the admin pages use: the
// event handler driven by the test thread, the network manager, the asset manager and the web
// server, in a temporary folder that is also the working folder.
#include <unistd.h>

#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "chirpadoo_log_capture.h"
#include "../../../common/vqweb/test/httpd_test_support.h"
#include "chirpadoo_app.h"
#include "pluginconfig.h"
#include "zkassetfactory.h"
#include "zkcommonfactory.h"

namespace apptest {

using namespace webtest;

class cAppFixture : public cHttpdFixture, protected cLogCapture {
protected:
    void SetUp() override {
        cHttpdFixture::SetUp();
        if (HasFatalFailure()) return;
        mOldCwd = std::filesystem::current_path();
        std::filesystem::current_path(mRoot);
        ASSERT_TRUE(RegisterCommonFactory());
        ASSERT_TRUE(RegisterAssetFactory());
        ASSERT_TRUE(mAssets->Init());
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true));
        mUserPath = mRoot + "/user";
        std::filesystem::create_directories(mUserPath);
        SetText("AppUserPath", mUserPath);
        SetText("RuntimeLocation", mRoot + "/runtime");
        SetText("AppCWD", mRoot);
        SetText("AppVersion", "1.2.3.4");
        StartLogCapture();
        mApp = new ZK_NEW(kMemSystem, "cChirpadoo_App") cChirpadoo_App();
        mAppConfig = cPluginConfig::Create();
        mApp->UseAppConfig(mAppConfig.Get());
        ASSERT_TRUE(mApp->InitServices());
    }
    void TearDown() override {
        if (mApp.Get() != nullptr) {
            mHttpd->RemoveUrlHandlers(mApp.Get());
            mApp->ShutdownApplication();
            mApp = nullptr;
        }
        mAppConfig = nullptr;
        if (mAssets.Get() != nullptr) mAssets->Shutdown();
        if (!mOldCwd.empty()) std::filesystem::current_path(mOldCwd);
        cHttpdFixture::TearDown();
    }
    bool AppFlag(const char* key) { return mAppConfig->GetBool(cAssetKey::FromText(key), false); }
    std::string AppText(const char* key) { return mAppConfig->GetString(cAssetKey::FromText(key)).GetString(); }

    std::filesystem::path mOldCwd;
    std::string mUserPath;
    tAutoRefCount<cChirpadoo_App> mApp;
    tAutoRefCount<cPluginConfig> mAppConfig;
};

}  // namespace apptest
