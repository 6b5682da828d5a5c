/*
 * Gives each asset test its own folder tree, framework and log record. SetUp moves the process
 * into the new work folder before the framework is made, so relative asset names resolve there,
 * and it hooks the log last. TearDown unhooks the log first, goes back to the old folder, drops
 * the framework and then deletes the tree. Log lines arrive through a static function that finds
 * the fixture by its context pointer, and a mutex guards them.
 */
#pragma once
// Helpers of the asset tests: a temporary working folder the process moves into, a framework
// with the core and asset factories and an empty configuration, and the log lines of the test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "corefactory.h"
#include "zkassetfactory.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zklog.h"
#include "zktest_support.h"

namespace assettest {

// A derived fixture that overrides SetUp or TearDown has to call the ones here: its own setup
// after the base, its own cleanup before it.
class AssetTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the string holds the real folder name
        // afterwards.
        std::string pattern = "/tmp/zkasset.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // The resolved form matters because the name check compares real paths; /tmp may itself be
        // a link.
        mRoot = std::filesystem::canonical(pattern).string();
        mWork = mRoot + "/work";
        std::filesystem::create_directories(mWork);
        mOldCwd = std::filesystem::current_path().string();
        ASSERT_EQ(chdir(mWork.c_str()), 0);

        ZKTestDropSingleton();
        ASSERT_NE(VQ(cIZKCOM::kCreate), nullptr);
        mFw = VQ()->Framework();
        ASSERT_NE(mFw, nullptr);
        ASSERT_TRUE(RegisterCoreFactory());
        ASSERT_TRUE(RegisterAssetFactory());
        mConfig = cConfig::Create();
        mFw->SetConfig(mConfig);
        ZKSetLogSink(&AssetTestBase::Sink, this);
    }
    void TearDown() override {
        // The sink's context is this fixture, so it must be unhooked before the fixture goes away.
        ZKSetLogSink(nullptr, nullptr);
        // Empty when SetUp stopped before it noted the old folder; there is then nothing to go
        // back to.
        if (!mOldCwd.empty()) {
            EXPECT_EQ(chdir(mOldCwd.c_str()), 0);
        }
        VQ(cIZKCOM::kDropFramework);
        ZKTestDropSingleton();
        // With an error code, remove_all reports a failure here instead of throwing out of the
        // cleanup.
        std::error_code ignored;
        if (!mRoot.empty()) std::filesystem::remove_all(mRoot, ignored);
    }

    // A file below the working folder (folders made as needed).
    void Write(const std::string& relative, const std::string& bytes) { WriteAt(mWork + "/" + relative, bytes); }
    static void WriteAt(const std::string& path, const std::string& bytes) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    void Link(const std::string& target, const std::string& relative) {
        std::filesystem::create_directory_symlink(target, mWork + "/" + relative);
    }
    void SetConfigText(const char* name, const std::string& value) {
        mConfig->SetString(cAssetKey::FromText(name), value.c_str());
    }

    std::vector<std::string> Lines() {
        // Returns a copy made under the lock, so a test can walk it while other threads go on
        // logging.
        std::lock_guard<std::mutex> lock(mLogLock);
        return mLines;
    }
    size_t CountLines(const std::string& line) {
        size_t n = 0;
        for (const std::string& l : Lines()) n += l == line ? 1 : 0;
        return n;
    }
    void ClearLines() {
        std::lock_guard<std::mutex> lock(mLogLock);
        mLines.clear();
    }

    std::string mRoot;
    std::string mWork;
    std::string mOldCwd;
    cIFramework* mFw = nullptr;
    cConfig* mConfig = nullptr;

private:
    ZK_PRINTF(3, 0)
    static void Sink(uint32, uint32, const char* format, va_list args, void* context) {
        if (format == nullptr) return;
        // Longer lines are cut to 1023 characters, which matters to CountLines, as it compares
        // whole lines.
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        AssetTestBase* self = static_cast<AssetTestBase*>(context);
        std::lock_guard<std::mutex> lock(self->mLogLock);
        self->mLines.emplace_back(text);
    }

    std::mutex mLogLock;
    std::vector<std::string> mLines;
};

inline std::string Bytes(cIZKIStream* stream) {
    std::string out(static_cast<size_t>(stream->GetRemaining()), '\0');
    // The marker text keeps a failed read from looking like an empty stream.
    if (!out.empty() && !stream->Read(out.data(), out.size())) return "<read failed>";
    return out;
}

}  // namespace assettest
