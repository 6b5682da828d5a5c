// Version keys and instance marks: what start-up publishes, the build-date text, and instance
// numbering across real processes holding real locks.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "process_test_support.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zklog.h"
#include "zkplatform_instance.h"
#include "zksysutils.h"
#include "zktest_support.h"
#include "zkversion.h"
#include "zkfilehash.h"
#include "zkkeyname.h"

using namespace zktest;

namespace {

using zkkeyname::Key;

// ---------------------------------------------------------------------------------------------
// Version keys

const cZKVersionInfo kVersion1234 = {true, {1, 2, 3, 4}, {5, 6, 7, 8}, "Chirpadoo", "Dec  2 2023"};
const cZKVersionInfo kNoVersion = {false, {}, {}, nullptr, "Dec  2 2023"};

// The framework of the process with an application configuration, as start-up has it.
class VersionKeys : public ::testing::Test {
protected:
    void SetUp() override {
        ZKTestDropSingleton();
        ASSERT_NE(VQ(cIZKCOM::kCreate), nullptr);
        mFramework = VQ()->Framework();
        ASSERT_NE(mFramework, nullptr);
        mConfig = tAutoRefCount<cIConfig>(cConfig::Create());
        ASSERT_TRUE(mConfig.Get() != nullptr);
        mFramework->SetConfig(mConfig.Get());
        ResetVersionInfoOnce();
    }
    void TearDown() override {
        ResetVersionInfoOnce();
        if (mFramework) mFramework->SetConfig(nullptr);
        mConfig = tAutoRefCount<cIConfig>();
        VQ(cIZKCOM::kDropFramework);
        ZKTestDropSingleton();
    }
    std::string Text(const char* key) {
        const char* t = mConfig->GetSint8(Key(key));
        return t ? t : "<missing>";
    }
    bool Has(const char* key) { return mConfig->GetSint8(Key(key)) != nullptr; }

    cIFramework* mFramework = nullptr;
    tAutoRefCount<cIConfig> mConfig;
};

}  // namespace

TEST_F(VersionKeys, AProgramWithVersion1234PublishesItsNumbersAndFriendlyText) {
    mConfig->SetString(Key("ExeFilename"), "chirpadoo");
    InitVersionKey(kVersion1234);
    EXPECT_EQ(Text("AppVersion"), "1.2.3.4");
    EXPECT_EQ(mConfig->GetUint32(Key("versionMajor"), 99), 1u);
    EXPECT_EQ(mConfig->GetUint32(Key("versionMinor"), 99), 2u);
    EXPECT_EQ(mConfig->GetUint32(Key("versionPatch"), 99), 3u);
    EXPECT_EQ(mConfig->GetUint32(Key("versionBuild"), 99), 4u);
    EXPECT_EQ(Text("AppVersionFriendly"), "v1.2.3.4[d]");
    EXPECT_EQ(Text("AppBuildNumber"), "20231202");
}

TEST_F(VersionKeys, TheCompiledInVersionIsTheProjectVersion) {
    // The project version of this build (0.1.0.0 as long as CMakeLists.txt says so).
    mConfig->SetString(Key("ExeFilename"), "chirpadoo");
    InitVersionKey();
    EXPECT_EQ(Text("AppVersion"), ZK_TEST_PROJECT_VERSION);
    EXPECT_EQ(Text("AppVersionFriendly"), std::string("v") + ZK_TEST_PROJECT_VERSION + "[d]");
    const std::string joined = std::to_string(mConfig->GetUint32(Key("versionMajor"), 99)) + "." +
                               std::to_string(mConfig->GetUint32(Key("versionMinor"), 99)) + "." +
                               std::to_string(mConfig->GetUint32(Key("versionPatch"), 99)) + "." +
                               std::to_string(mConfig->GetUint32(Key("versionBuild"), 99));
    EXPECT_EQ(joined, ZK_TEST_PROJECT_VERSION);

    // The build number is the compile date of the version module, as eight digits.
    char expected[9] = {};
    ASSERT_NE(ParseBuildDate(expected, sizeof expected, ZKCompiledVersion().mBuildDate), nullptr);
    EXPECT_EQ(Text("AppBuildNumber"), expected);
    EXPECT_EQ(std::strspn(expected, "0123456789"), 8u);
}

TEST_F(VersionKeys, AProgramWithoutVersionPublishesTheBuildNumberTwice) {
    mConfig->SetString(Key("ExeFilename"), "chirpadoo");
    InitVersionKey(kNoVersion);
    EXPECT_EQ(Text("AppBuildNumber"), "20231202");
    EXPECT_EQ(Text("AppVersion"), "20231202");
    EXPECT_EQ(Text("AppVersionFriendly"), "v20231202[d]");
    EXPECT_FALSE(Has("versionMajor"));
}

TEST_F(VersionKeys, WithoutAProgramFileNameTheBuildNumberStandsIn) {
    InitVersionKey(kVersion1234);
    EXPECT_EQ(Text("AppVersion"), "20231202");
    EXPECT_FALSE(Has("versionMajor"));
}

TEST_F(VersionKeys, OnlyTheFirstCallPublishes) {
    mConfig->SetString(Key("ExeFilename"), "chirpadoo");
    InitVersionKey(kVersion1234);
    const cZKVersionInfo other = {true, {9, 9, 9, 9}, {9, 9, 9, 9}, "x", "Jan  1 2000"};
    InitVersionKey(other);
    ReadVersionInfo(other);
    EXPECT_EQ(Text("AppVersion"), "1.2.3.4");
    EXPECT_EQ(Text("AppBuildNumber"), "20231202");
    EXPECT_EQ(Text("AppVersionFriendly"), "v1.2.3.4[d]");
}

TEST_F(VersionKeys, ReadVersionInfoAloneLeavesTheFriendlyTextToInitVersionKey) {
    mConfig->SetString(Key("ExeFilename"), "chirpadoo");
    ReadVersionInfo(kVersion1234);
    EXPECT_EQ(Text("AppVersion"), "1.2.3.4");
    EXPECT_FALSE(Has("AppVersionFriendly"));
    InitVersionKey(kVersion1234);
    EXPECT_EQ(Text("AppVersionFriendly"), "v1.2.3.4[d]");
}

TEST_F(VersionKeys, ACallWithoutConfigurationStaysDue) {
    mFramework->SetConfig(nullptr);
    InitVersionKey(kVersion1234);
    mFramework->SetConfig(mConfig.Get());
    mConfig->SetString(Key("ExeFilename"), "chirpadoo");
    InitVersionKey(kVersion1234);
    EXPECT_EQ(Text("AppVersionFriendly"), "v1.2.3.4[d]");
}

TEST_F(VersionKeys, GetVersionInfoEntries) {
    struct cCase {
        const char* file;
        const char* name;
        const cZKVersionInfo* info;
        const char* expected;
        const char* major;  // "versionMajor" afterwards, null: not stored
    };
    const cCase cases[] = {
        {"chirpadoo", "FILEVERSION", &kVersion1234, "1.2.3.4", "1"},
        {"chirpadoo", "fileversion", &kVersion1234, "1.2.3.4", "1"},
        {"chirpadoo", "PRODUCTVERSION", &kVersion1234, "5.6.7.8", "5"},
        {"chirpadoo", "ProductName", &kVersion1234, "Chirpadoo", nullptr},
        {"chirpadoo", "CompanyName", &kVersion1234, "", nullptr},
        {"chirpadoo", "FILEVERSION", &kNoVersion, "", nullptr},
        {nullptr, "FILEVERSION", &kVersion1234, "", nullptr},
        {"", "FILEVERSION", &kVersion1234, "", nullptr},
        {"chirpadoo", nullptr, &kVersion1234, "", nullptr},
    };
    for (const cCase& c : cases) {
        mConfig->Clear();
        const cZKString got = GetVersionInfo(c.file, c.name, *c.info);
        EXPECT_STREQ(got.GetString(), c.expected) << (c.name ? c.name : "(null)");
        EXPECT_EQ(Text("versionMajor"), c.major ? c.major : "<missing>") << (c.name ? c.name : "(null)");
    }
    GetVersionInfo("chirpadoo", "PRODUCTVERSION", kVersion1234);
    EXPECT_EQ(mConfig->GetUint32(Key("versionBuild"), 0), 8u);
}

TEST(VersionBuildDate, CompilerDateTexts) {
    struct cCase {
        const char* text;
        const char* expected;  // null: refused
    };
    const cCase cases[] = {
        {"Dec  2 2023", "20231202"}, {"Dec 12 2023", "20231212"},
        {"Jan  1 2000", "20000101"}, {"Sep 30 2024", "20240930"},
        {"Oct 31 1999", "19991031"}, {"Xyz  2 2023", nullptr},
        {"anF  2 2023", nullptr},  // found in the month table, but not at a month's start
        {"dec  2 2023", nullptr},    {"Dec  2 202", nullptr},
        {"Dec  2 20233", nullptr},   {"", nullptr},
    };
    for (const cCase& c : cases) {
        char out[9];
        std::memset(out, '#', sizeof out);
        const char* r = ParseBuildDate(out, sizeof out, c.text);
        if (c.expected == nullptr) {
            EXPECT_EQ(r, nullptr) << c.text;
        } else {
            ASSERT_EQ(r, out) << c.text;
            EXPECT_STREQ(out, c.expected);
        }
    }
}

TEST(VersionBuildDate, RefusesMissingOrSmallBuffers) {
    char small[8];
    char out[9];
    EXPECT_EQ(ParseBuildDate(small, sizeof small, "Dec  2 2023"), nullptr);
    EXPECT_EQ(ParseBuildDate(nullptr, 9, "Dec  2 2023"), nullptr);
    EXPECT_EQ(ParseBuildDate(out, sizeof out, nullptr), nullptr);
    char big[32];
    EXPECT_STREQ(ParseBuildDate(big, sizeof big, "Feb 29 2024"), "20240229");
}

// ---------------------------------------------------------------------------------------------
// Instance marks

namespace {

// A forked process that takes an instance mark and holds it until it is released or killed.
class cHolder {
public:
    cHolder(uint32 appId, uint32 instance) {
        int report[2];
        int hold[2];
        // The hold line is a socket so that a release after the holder died raises no SIGPIPE.
        if (pipe2(report, O_CLOEXEC) != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hold) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            close(report[0]);
            close(hold[1]);
            cZKString name;
            bool another = false;
            const uint32 number = CreateInstanceSemaphore(name, appId, instance, &another);
            char line[128];
            const int n =
                std::snprintf(line, sizeof line, "%" PRIu32 " %d %s", number, another ? 1 : 0, name.GetString());
            if (write(report[1], line, static_cast<size_t>(n)) != n) _exit(2);
            close(report[1]);
            // Holders forked later inherit copies of this pipe's write end, so the release is
            // a byte, not the end of the pipe.
            char c;
            while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(report[1]);
        close(hold[0]);
        mHold = hold[1];
        std::string text;
        char buffer[128];
        ssize_t r;
        while ((r = read(report[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(r));
        close(report[0]);
        unsigned number = 0;
        int another = 0;
        char name[64] = {};
        if (std::sscanf(text.c_str(), "%u %d %63s", &number, &another, name) == 3) {
            mNumber = number;
            mAnother = another != 0;
            mName = name;
            mOk = true;
        }
    }
    ~cHolder() { Release(); }
    // Lets the holder end normally and waits for it.
    void Release() {
        if (mHold >= 0) {
            const char c = 'x';
            if (send(mHold, &c, 1, MSG_NOSIGNAL) != 1 && mPid > 0) kill(mPid, SIGKILL);
            close(mHold);
        }
        mHold = -1;
        Reap();
    }
    void Kill() {
        if (mPid > 0) kill(mPid, SIGKILL);
        if (mHold >= 0) close(mHold);
        mHold = -1;
        Reap();
    }

    bool mOk = false;
    uint32 mNumber = 0;
    bool mAnother = false;
    std::string mName;

private:
    void Reap() {
        if (mPid <= 0) return;
        int status = 0;
        while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mPid = -1;
    }
    pid_t mPid = -1;
    int mHold = -1;
};

// Lock files in a folder of the test's own.
class InstanceMarks : public ::testing::Test {
protected:
    InstanceMarks() : mRuntime("XDG_RUNTIME_DIR", nullptr) {}
    void SetUp() override {
        ASSERT_FALSE(mFolder.Path().empty());
        ASSERT_EQ(chmod(mFolder.Path().c_str(), 0700), 0);
        setenv("XDG_RUNTIME_DIR", mFolder.Path().c_str(), 1);
    }
    void TearDown() override { ZKPlatform::SetInstanceLockFallbackRoot(nullptr); }

    size_t FileCount() const {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(mFolder.Path())) {
            (void)e;
            ++n;
        }
        return n;
    }

    cTempFolder mFolder;
    cScopedEnv mRuntime;
};

}  // namespace

TEST_F(InstanceMarks, InstanceNumbersCountUpAcrossProcesses) {
    cHolder first(42, 0);
    ASSERT_TRUE(first.mOk);
    EXPECT_EQ(first.mNumber, 0u);
    EXPECT_FALSE(first.mAnother);
    EXPECT_EQ(first.mName, "420");

    cHolder second(42, 0);
    ASSERT_TRUE(second.mOk);
    EXPECT_EQ(second.mNumber, 1u);
    EXPECT_TRUE(second.mAnother);
    EXPECT_EQ(second.mName, "421");

    cHolder third(42, 0);
    ASSERT_TRUE(third.mOk);
    EXPECT_EQ(third.mNumber, 2u);
    EXPECT_TRUE(third.mAnother);
    EXPECT_EQ(third.mName, "422");

    EXPECT_TRUE(std::filesystem::exists(mFolder.File("vornquil-42-0.lock")));
    EXPECT_TRUE(InstanceSemaphoreExists(cZKString("420")));
    EXPECT_TRUE(InstanceSemaphoreExists(cZKString("421")));
    EXPECT_TRUE(InstanceSemaphoreExists(cZKString("422")));
    EXPECT_FALSE(InstanceSemaphoreExists(cZKString("423")));

    // An ended instance frees its number for the next start.
    second.Release();
    EXPECT_FALSE(InstanceSemaphoreExists(cZKString("421")));
    cHolder fourth(42, 0);
    ASSERT_TRUE(fourth.mOk);
    EXPECT_EQ(fourth.mNumber, 1u);
    EXPECT_TRUE(fourth.mAnother);
}

TEST_F(InstanceMarks, TheSearchStartsAtTheGivenNumber) {
    cHolder five(77, 5);
    ASSERT_TRUE(five.mOk);
    EXPECT_EQ(five.mNumber, 5u);
    EXPECT_FALSE(five.mAnother);
    EXPECT_EQ(five.mName, "775");
    EXPECT_FALSE(InstanceSemaphoreExists(cZKString("770")));
}

TEST_F(InstanceMarks, AKilledHolderFreesItsNumber) {
    cHolder holder(20160001, 0);
    ASSERT_TRUE(holder.mOk);
    EXPECT_EQ(holder.mName, "201600010");
    EXPECT_TRUE(InstanceSemaphoreExists(cZKString("201600010")));

    holder.Kill();
    EXPECT_FALSE(InstanceSemaphoreExists(cZKString("201600010")));
    cHolder next(20160001, 0);
    ASSERT_TRUE(next.mOk);
    EXPECT_EQ(next.mNumber, 0u);
    EXPECT_FALSE(next.mAnother);
}

TEST_F(InstanceMarks, TheProbeCreatesNothing) {
    EXPECT_FALSE(InstanceSemaphoreExists(cZKString("201700010")));
    EXPECT_EQ(FileCount(), 0u);
    EXPECT_FALSE(InstanceSemaphoreExists(cZKString("")));
    EXPECT_FALSE(InstanceSemaphoreExists(cZKString("abc")));
    EXPECT_FALSE(InstanceSemaphoreExists(cZKString("../../etc/passwd0")));
    EXPECT_EQ(FileCount(), 0u);
}

TEST_F(InstanceMarks, TheProbeDoesNotDisturbAHolder) {
    cHolder holder(31, 0);
    ASSERT_TRUE(holder.mOk);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(InstanceSemaphoreExists(cZKString("310")));
    holder.Release();
    // The ended holder's file stays; it is free all the same.
    EXPECT_TRUE(std::filesystem::exists(mFolder.File("vornquil-31-0.lock")));
    EXPECT_FALSE(InstanceSemaphoreExists(cZKString("310")));
}

TEST_F(InstanceMarks, IdsPastTheSignedRangePrintAsSignedAndStillMatch) {
    cHolder holder(0x80000000u, 0);
    ASSERT_TRUE(holder.mOk);
    EXPECT_EQ(holder.mName, "-21474836480");
    EXPECT_TRUE(std::filesystem::exists(mFolder.File("vornquil-2147483648-0.lock")));
    EXPECT_TRUE(InstanceSemaphoreExists(cZKString("-21474836480")));
}

TEST_F(InstanceMarks, ANameIsReadInEveryWayItCouldHaveBeenPrinted) {
    // "201600010" is also application 2016000, instance 10: the same name as on the original system.
    cHolder holder(2016000, 10);
    ASSERT_TRUE(holder.mOk);
    EXPECT_EQ(holder.mName, "201600010");
    EXPECT_TRUE(InstanceSemaphoreExists(cZKString("201600010")));
    EXPECT_FALSE(std::filesystem::exists(mFolder.File("vornquil-20160001-0.lock")));
}

TEST_F(InstanceMarks, AStartedProgramDoesNotInheritTheMark) {
    cTempFolder work;
    const std::string stub = work.File("stub");
    {
        std::ofstream f(stub);
        f << "#!/bin/sh\necho $$ > \"$1\"\nread x < \"$2\"\n";
    }
    ASSERT_EQ(chmod(stub.c_str(), 0755), 0);
    const std::string ready = work.File("ready");
    const std::string go = work.File("go");
    ASSERT_EQ(mkfifo(ready.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);

    // The holder takes the mark, starts the program and stays until killed.
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(report[0]);
        cZKString name;
        CreateInstanceSemaphore(name, 55, 0, nullptr);
        ZKPlatform::cChildProcess child;
        const bool started = ProcessExecute(cZKString((stub + " " + ready + " " + go).c_str()), &child);
        const char c = started ? 'y' : 'n';
        if (write(report[1], &c, 1) != 1) _exit(2);
        for (;;) pause();
    }
    close(report[1]);
    char started = 0;
    ASSERT_EQ(read(report[0], &started, 1), 1);
    close(report[0]);
    ASSERT_EQ(started, 'y');
    const std::string stubPid = ReadFifo(ready);
    EXPECT_NE(stubPid.find_first_of("0123456789"), std::string::npos) << stubPid;
    EXPECT_TRUE(InstanceSemaphoreExists(cZKString("550")));

    kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    // The program still runs; had it inherited the descriptor, the mark would still be held.
    EXPECT_FALSE(InstanceSemaphoreExists(cZKString("550")));

    const int fd = open(go.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
}

TEST_F(InstanceMarks, WithoutARuntimeFolderTheFallbackIsMadePrivate) {
    unsetenv("XDG_RUNTIME_DIR");
    ZKPlatform::SetInstanceLockFallbackRoot(mFolder.Path().c_str());
    const std::string expected = mFolder.Path() + "/vornquil-" + std::to_string(geteuid());
    EXPECT_EQ(ZKPlatform::InstanceLockFolder(nullptr), expected);
    struct stat st;
    ASSERT_EQ(stat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    cHolder holder(9, 0);
    ASSERT_TRUE(holder.mOk);
    EXPECT_EQ(holder.mNumber, 0u);
    EXPECT_TRUE(std::filesystem::exists(expected + "/vornquil-9-0.lock"));
    EXPECT_TRUE(InstanceSemaphoreExists(cZKString("90")));
}

TEST_F(InstanceMarks, AnOpenFallbackFolderOfOursIsTightened) {
    unsetenv("XDG_RUNTIME_DIR");
    ZKPlatform::SetInstanceLockFallbackRoot(mFolder.Path().c_str());
    const std::string folder = mFolder.Path() + "/vornquil-" + std::to_string(geteuid());
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(ZKPlatform::InstanceLockFolder(nullptr), folder);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InstanceMarks, ASymlinkedFallbackFolderIsRefused) {
    unsetenv("XDG_RUNTIME_DIR");
    ZKPlatform::SetInstanceLockFallbackRoot(mFolder.Path().c_str());
    cTempFolder elsewhere;
    const std::string folder = mFolder.Path() + "/vornquil-" + std::to_string(geteuid());
    ASSERT_EQ(symlink(elsewhere.Path().c_str(), folder.c_str()), 0);
    int err = 0;
    EXPECT_EQ(ZKPlatform::InstanceLockFolder(&err), "");
    EXPECT_NE(err, 0);

    // No mark can be made: the number counts as free, and the failure is logged.
    cLogCapture log;
    cZKString name;
    bool another = true;
    EXPECT_EQ(CreateInstanceSemaphore(name, 12, 3, &another), 3u);
    EXPECT_FALSE(another);
    EXPECT_EQ(name, "123");
    EXPECT_TRUE(log.Contains("CreateInstanceSemaphore(123) - no instance lock"));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path()));
    EXPECT_FALSE(InstanceSemaphoreExists(name));
}

TEST_F(InstanceMarks, AFallbackFolderOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    unsetenv("XDG_RUNTIME_DIR");
    ZKPlatform::SetInstanceLockFallbackRoot(mFolder.Path().c_str());
    const std::string folder = mFolder.Path() + "/vornquil-" + std::to_string(geteuid());
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), 12345, 12345), 0);
    EXPECT_EQ(ZKPlatform::InstanceLockFolder(nullptr), "");
    EXPECT_EQ(ZKPlatform::TakeInstanceLock(8, 0, nullptr), ZKPlatform::kInstanceLockFailed);
}

TEST_F(InstanceMarks, ARuntimeFolderThatIsASymlinkIsPassedOver) {
    cTempFolder real;
    const std::string link = mFolder.File("runtime-link");
    ASSERT_EQ(symlink(real.Path().c_str(), link.c_str()), 0);
    setenv("XDG_RUNTIME_DIR", link.c_str(), 1);
    ZKPlatform::SetInstanceLockFallbackRoot(mFolder.Path().c_str());
    EXPECT_EQ(ZKPlatform::InstanceLockFolder(nullptr), mFolder.Path() + "/vornquil-" + std::to_string(geteuid()));
    setenv("XDG_RUNTIME_DIR", "relative/path", 1);
    EXPECT_EQ(ZKPlatform::InstanceLockFolder(nullptr), mFolder.Path() + "/vornquil-" + std::to_string(geteuid()));
}

TEST_F(InstanceMarks, APlantedSymlinkIsNeverFollowed) {
    cTempFolder elsewhere;
    const std::string target = elsewhere.File("victim");
    ASSERT_EQ(symlink(target.c_str(), mFolder.File("vornquil-66-0.lock").c_str()), 0);
    EXPECT_EQ(ZKPlatform::TakeInstanceLock(66, 0, nullptr), ZKPlatform::kInstanceLockFailed);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(InstanceSemaphoreExists(cZKString("660")));
}

TEST(ReleaseVersion, OnlyDigitGroupsAreReleaseVersions) {
    struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"1", true},          {"1.2.3.4", true},   {"99999.0", true},  {"0.0.0.0", true},   {"", false},
        {"1.2.3.4.5", false}, {"123456", false},   {"1..2", false},    {".1", false},       {"1.", false},
        {"1.2 ", false},      {"1.2a", false},     {"../1", false},    {"1/2", false},      {"-1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsReleaseVersionText(c.text), c.valid) << c.text;
    EXPECT_FALSE(IsReleaseVersionText(nullptr));
}

TEST(ReleaseVersion, ComparesNumericallyGroupByGroup) {
    struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"1.10", "1.9", 1}, {"1.2", "1.2.0.0", 0}, {"2", "1.99999", 1}, {"1.2.3.4", "1.2.3.5", -1},
        {"0.9", "1.0", -1}, {"bad", "0", -1},      {"1", "bad", 1},     {"bad", "worse", 0},
    };
    for (const auto& c : cases) {
        const int r = CompareReleaseVersions(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(FileHash, Sha256OfFilesAndHexChecks) {
    char folder[] = "/tmp/zkhash_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string empty = std::string(folder) + "/empty", abc = std::string(folder) + "/abc";
    std::ofstream(empty).close();
    std::ofstream(abc) << "abc";
    std::string hex;
    ASSERT_TRUE(ZKHash::FileSha256Hex(empty.c_str(), hex));
    EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    ASSERT_TRUE(ZKHash::FileSha256Hex(abc.c_str(), hex));
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(ZKHash::FileSha256Hex((std::string(folder) + "/missing").c_str(), hex));
    EXPECT_TRUE(hex.empty());
    EXPECT_FALSE(ZKHash::FileSha256Hex(folder, hex)) << "a folder is no file";
    EXPECT_TRUE(ZKHash::IsSha256Hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_FALSE(ZKHash::IsSha256Hex("ba7816bf"));
    EXPECT_FALSE(ZKHash::IsSha256Hex("ga7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_TRUE(ZKHash::SameSha256("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
                                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_FALSE(ZKHash::SameSha256("", ""));
    std::filesystem::remove_all(folder);
}

TEST(FileHash, Sha256OfBytes) {
    EXPECT_EQ(ZKHash::Sha256Hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ZKHash::Sha256Hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
