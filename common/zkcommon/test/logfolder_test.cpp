// The log writer's one fallback folder: the configured "AppLogs" value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config.h"
#include "zkframework.h"
#include "zklog.h"
#include "zklogger.h"
#include "zktest_support.h"

namespace {

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// search in the test.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LogFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zklogfolder.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mDir = tmpl;
        // The singleton must exist before its framework can be given the configuration.
        VQ(cIZKCOM::kCreate);
        mConfig = cConfig::Create();
        ASSERT_NE(mConfig.Get(), nullptr);
        VQ()->Framework()->SetConfig(mConfig.Get());
    }
    void TearDown() override {
        // The framework lets go of the configuration first, then the fixture's reference goes,
        // then the singleton, and the folder last.
        VQ()->Framework()->SetConfig(nullptr);
        mConfig.Release();
        ZKTestDropSingleton();
        std::filesystem::remove_all(mDir);
    }
    std::string mDir;
    tAutoRefCount<cIConfig> mConfig;
};

}  // namespace

TEST_F(LogFolder, AnEmptyOrUnusableFolderFallsBackToAppLogs) {
    const cAssetKey appLogs("AppLogs");
    mConfig->SetString(appLogs, cZKString((mDir + "/applogs").c_str()));
    const std::string blocked = mDir + "/file-not-folder";
    std::ofstream(blocked) << "x";
    // The second folder lies below a plain file, so it cannot be created. Init must still succeed
    // in both rounds by turning to "AppLogs".
    for (const std::string& folder : {std::string(), blocked + "/sub"}) {
        cZKSysLog* raw = nullptr;
        ASSERT_TRUE(cZKSysLog::Create(&raw));
        tAutoRefCount<cIZKLogger> log(raw);
        raw->Release();  // Create hands out one reference; the holder keeps its own
        ASSERT_TRUE(log->Init(folder.c_str(), "chirpadoo", kLogToFile | kLogSequence, 128, 0xFFFFFFFFu)) << folder;
        log->Log(6, kLogMAIN, "into the configured folder");
        // The log is shut down before the file is read back below.
        log->Shutdown();
    }
    const std::string text = ReadAll(mDir + "/applogs/chirpadoo.syslog");
    EXPECT_NE(text.find("into the configured folder\n"), std::string::npos) << text;
}

TEST_F(LogFolder, WithoutAppLogsTheFileStaysOff) {
    cZKSysLog* raw = nullptr;
    ASSERT_TRUE(cZKSysLog::Create(&raw));
    tAutoRefCount<cIZKLogger> log(raw);
    raw->Release();
    // The file is the only target asked for and there is no folder for it, so Init reports
    // failure. Shutdown is still called after that.
    EXPECT_FALSE(log->Init("", "chirpadoo", kLogToFile, 128, 0xFFFFFFFFu));
    log->Shutdown();
}
