#pragma once
// The fixture of the audio service tests: a framework with a configuration, the real event
// handler (service 92) ticked by the test as the main thread, and a temporary folder whose
// "media" folder holds the sounds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "audio_test_util.h"
#include "config.h"
#include "corefactory.h"
#include "zkcom_api.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkthread.h"
#include "zktest_support.h"

namespace soundtest {

class SoundTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        ZKTestDropSingleton();
        ASSERT_NE(VQ(cIZKCOM::kCreate), nullptr);
        mFw = VQ()->Framework();
        ASSERT_NE(mFw, nullptr);
        ASSERT_TRUE(RegisterCoreFactory());
        mConfig = cConfig::Create();
        mFw->SetConfig(mConfig);
        mConfig->SetString(cAssetKey::FromText("HTTPLocal"), mDir.Path().c_str());
        mConfig->SetString(cAssetKey::FromText("HTTPMedia"), Media().c_str());
        std::filesystem::create_directories(Media());
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        ASSERT_TRUE(mFw->AddService(kSID_EventHandler, mHandler.Get(), true));
        ASSERT_TRUE(mHandler->Init());
        mMainThread = ZKThread::GetCurrentThreadId();
    }
    void TearDown() override {
        if (mHandler.Get() != nullptr) mHandler->Shutdown();
        mHandler = nullptr;
        VQ(cIZKCOM::kDropFramework);
        ZKTestDropSingleton();
    }

    std::string Media() const { return mDir.Path() + "/media"; }
    std::string MediaFile(const std::string& name) const { return Media() + "/" + name; }
    // One frame of the main thread: the event handler delivers what was posted.
    void Pump() {
        float elapsed = 0.0f;
        mHandler->OnTick(++mTick, elapsed);
    }

    ZKAudioTest::cTempDir mDir;
    cIFramework* mFw = nullptr;
    cConfig* mConfig = nullptr;
    tAutoRefCount<cZKEventHandler> mHandler;
    uint32 mTick = 0;
    uint32 mMainThread = 0;
};

}  // namespace soundtest
