/*
 * Gives a test its own framework, settings store and, unless switched off, event handler, and
 * tears them down afterwards. SetUp installs a log sink first, so lines written during start-up
 * are kept too. Tests then search these lines by their exact text.
 */
#pragma once
// A process framework with a real settings store and event handler, and the log lines written
// while a test runs.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "win_bootstrap_settings.h"
#include "zkcom_api.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zktest_support.h"
#include "zkwin_keys.h"

class cWinLogLines {
public:
    // A static function has no object, so the context pointer brings it in. Text beyond 1023
    // characters is cut off.
    static void Sink(uint32, uint32 channel, const char* format, va_list args, void* context) {
        cWinLogLines* self = static_cast<cWinLogLines*>(context);
        char text[1024];
        vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(self->mLock);
        self->mLines.push_back(text);
        self->mChannels.push_back(channel);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mLock);
        // Returns a copy made under the lock, so Has and Count can walk it while other threads
        // still log.
        return mLines;
    }
    bool Has(const std::string& line) {
        for (const std::string& l : Lines())
            if (l == line) return true;
        return false;
    }
    size_t Count(const std::string& line) {
        size_t n = 0;
        for (const std::string& l : Lines()) n += l == line;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mLock);
        mLines.clear();
        mChannels.clear();
    }

private:
    std::mutex mLock;
    std::vector<std::string> mLines;
    std::vector<uint32> mChannels;
};

class WinFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ZKSetLogSink(&cWinLogLines::Sink, &mLog);
        ASSERT_NE(VQ(cIZKCOM::kCreate), nullptr);
        mFramework = VQ()->Framework();
        ASSERT_NE(mFramework, nullptr);
        mConfig = cConfig::Create();
        mFramework->SetConfig(mConfig.Get());
        ZKWinTestBootstrapSettings(mConfig.Get());
        // Read once here; a derived fixture must set it in its constructor.
        if (mWithEventHandler) {
            mEvents = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
            ASSERT_TRUE(mFramework->AddService(kSID_EventHandler, mEvents.Get(), true));
            ASSERT_TRUE(mEvents->Init());
        }
    }
    void TearDown() override {
        if (mEvents.Get() != nullptr) mEvents->Shutdown();
        mEvents = nullptr;
        mFramework->SetConfig(nullptr);
        mConfig.Release();
        VQ(cIZKCOM::kDropFramework);
        ZKTestDropSingleton();
        // The sink goes last, so lines from the shutdown are still recorded while mLog exists.
        ZKSetLogSink(nullptr, nullptr);
    }

    bool mWithEventHandler = true;
    cWinLogLines mLog;
    cIFramework* mFramework = nullptr;
    tAutoRefCount<cIConfig> mConfig;
    tAutoRefCount<cZKEventHandler> mEvents;
};
