// The program's start-up code in-process: settings precedence and the log mask, the control
// events, the telnet login records and the tray menu.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chirpadoo_app.h"
#include "chirpadoo_bootstrap.h"
#include "chirpadoo_log_capture.h"
#include "chirpadoo_win.h"
#include "config.h"
#include "connectiontcp.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zknetevents.h"
#include "zkpackettracker.h"
#include "zkpathutils.h"
#include "zktest_paths.h"
#include "zktest_support.h"
#include "zktest_tempfolder.h"

namespace {

// A framework with a configuration, HOME and the lock folder in the test's temporary folder, and
// the working folder put back afterwards.
class AppTest : public cZKTempFolderTest {
protected:
    AppTest() : cZKTempFolderTest("chirpadoo_app_") {}
    // The environment is pointed into the temporary folder before the registry is reset and the
    // framework is made, so a path that either takes from HOME or the XDG variables lies in the
    // test's own folder.
    void SetUp() override {
        cZKTempFolderTest::SetUp();
        // Saved here because a successful Bootstrap moves the whole process into its AppCWD.
        mOldCwd = std::filesystem::current_path();
        mHome = std::make_unique<cZKScopedEnv>("HOME", dir.c_str());
        mRuntime = std::make_unique<cZKScopedEnv>("XDG_RUNTIME_DIR", dir.c_str());
        // CHIRPADOO_ARGS is a settings source of its own, so a value in the developer's shell
        // would change the expected results.
        mArgs = std::make_unique<cZKScopedEnv>("CHIRPADOO_ARGS", nullptr);
        // The registry file of this test's own: whatever the machine's user has stays out.
        mConfigHome = std::make_unique<cZKScopedEnv>("XDG_CONFIG_HOME", Path("config").c_str());
        ZKReg::SetStore(nullptr);
        ZKReg::Reset();
        mFramework = std::make_unique<cZKTestProcessFramework>();
        ASSERT_NE(mFramework->Get(), nullptr);
        // Bootstrap writes into this object and the app reads its settings through the framework,
        // so both must hold the same one. A test that replaces mConfig has to call SetConfig
        // again.
        mConfig = cConfig::Create();
        mFramework->Get()->SetConfig(mConfig.Get());
    }
    // Undoes SetUp roughly backwards. The config is detached while the framework still exists, and
    // the registry is reset while XDG_CONFIG_HOME still names the test's folder.
    void TearDown() override {
        mFramework->Get()->SetConfig(nullptr);
        mConfig = nullptr;
        mFramework.reset();
        // The process must leave the temporary folder before the base class cleans up, and the
        // next test must not start in a folder that is gone.
        std::filesystem::current_path(mOldCwd);
        mArgs.reset();
        ZKReg::Reset();
        mConfigHome.reset();
        mRuntime.reset();
        mHome.reset();
        cZKTempFolderTest::TearDown();
    }
    // Builds a main-style argument vector: the program name, the arguments and a closing null that
    // the count leaves out. Two arguments give a count of 3 and four entries. The strings are
    // taken by value so that data() yields writable pointers; these end with the call.
    void Bootstrap(std::vector<std::string> args) {
        std::vector<char*> argv;
        static char program[] = "chirpadoo";
        argv.push_back(program);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        Chirpadoo::BootstrapSettings(mConfig.Get(), static_cast<int>(args.size() + 1), argv.data());
    }
    // The key goes through "%s" and is not used as the format itself, so a percent sign in it
    // would be taken literally.
    std::string Str(const char* key) { return mConfig->GetString(cAssetKey("%s", key)).GetString(); }

    std::filesystem::path mOldCwd;
    // Held by pointer so that TearDown can restore each variable at a chosen point and not
    // whenever the fixture is destroyed.
    std::unique_ptr<cZKScopedEnv> mHome, mRuntime, mArgs, mConfigHome;
    std::unique_ptr<cZKTestProcessFramework> mFramework;
    tAutoRefCount<cIConfig> mConfig;
};

// Each source names a folder of its own: r in the registry, a in the environment, b on the command
// line, c in the cfg file. The AppCWD that comes out therefore tells which source won. Each row
// adds a source above those of the row before.
TEST_F(AppTest, SettingsSourcesApplyInOrderAndTheDerivedKeysWin) {
    const std::string a = Path("a"), b = Path("b"), c = Path("c"), r = Path("r");
    for (const auto& p : {a, b, c, r}) std::filesystem::create_directory(p);
    Put("settings.cfg", "AppCWD=" + c + "\nPortBaseHTTP=9000\n");
    // A registry file as the machine's user may have one: it names only the folders.
    const std::string registry = Path("config/vornquil/registry.json");
    // Removes the file first, so a row without a registry does not inherit the one of an earlier
    // row; removing a file that is not there just returns false. A failed ASSERT leaves the
    // lambda, not the test.
    auto setRegistry = [&](bool present) {
        std::filesystem::remove(registry);
        if (present) {
            ASSERT_EQ(ZKReg::cFileStore(registry).Write("SOFTWARE\\Vornquil\\Chirpadoo", "RuntimeLocation",
                                                        ZKReg::cValue{ZKReg::kTypeString, 0, r}),
                      ZKReg::kOk);
        }
    };
    struct {
        const char* name;
        bool registry;
        const char* env;
        std::vector<std::string> args;
        bool withCfg;
        std::string cwd;
        uint16 base;
        // Whether one of the sources named PortBaseHTTP. The registry row stays false because that
        // file holds just the folder.
        bool baseGiven;
    } cases[] = {
        {"defaults", false, nullptr, {}, false, dir, 8080, false},
        {"registry over defaults", true, nullptr, {}, false, r, 8080, false},
        {"environment over registry", true, "-AppCWD=A -PortBaseHTTP=8500", {}, false, a, 8500, true},
        {"command line over environment", true, "-AppCWD=A -PortBaseHTTP=8500", {"-AppCWD=" + b, "-PortBaseHTTP=8600"},
         false, b, 8600, true},
        {"cfg file over command line", true, "-AppCWD=A", {"-AppCWD=" + b}, true, c, 9000, true},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        setRegistry(tc.registry);
        // The row before left the process in its own AppCWD. The defaults row expects the folder
        // the program was started in, so each row begins in dir.
        std::filesystem::current_path(dir);
        // A fresh config keeps values of the previous row, such as its port base, out of this one.
        mConfig = cConfig::Create();
        mFramework->Get()->SetConfig(mConfig.Get());
        std::string env = tc.env != nullptr ? tc.env : "";
        // The path of folder a is known at run time, so the table writes it as the letter A. In
        // "-AppCWD=A" the search finds the equals sign at index 7 and the one character at index 8
        // is replaced by the path.
        if (env.find("=A") != std::string::npos) env.replace(env.find("=A") + 1, 1, a);
        // Lies over the fixture's own setting of the same variable and is undone at the end of
        // each pass.
        cZKScopedEnv args("CHIRPADOO_ARGS", tc.env != nullptr ? env.c_str() : nullptr);
        std::vector<std::string> argv = tc.args;
        argv.push_back("-HTTPPort=1234");  // derived: a source's value is replaced
        if (tc.withCfg) argv.push_back("-cfg=" + Path("settings.cfg"));
        Bootstrap(argv);
        // The instance number is read back, not assumed, and the ports are worked out from it:
        // base 8500 with instance 2 gives 8502 for HTTP and 8902 for HTTPS.
        const uint32 instance = mConfig->GetUint32(kKey_AppInstanceId, 99);
        EXPECT_EQ(Str("AppCWD"), tc.cwd);
        EXPECT_EQ(std::filesystem::current_path().string(), tc.cwd);
        EXPECT_EQ(mConfig->GetUint16(kKey_HTTPPort, 0), static_cast<uint16>(tc.base + instance));
        EXPECT_EQ(mConfig->GetUint16(cAssetKey("HTTPSPort"), 0), static_cast<uint16>(tc.base + instance + 400));
        EXPECT_EQ(Str("AppLogs"), tc.cwd + "/logs");
        EXPECT_EQ(Str("HTTPDocs"), tc.cwd + "/htdocs");
        EXPECT_EQ(Str("AppInstance"), "20160001" + std::to_string(instance));
        EXPECT_EQ(Str("AppName"), "chirpadoo");
        // The fallback is the opposite of the expected value, so a key that was never set fails
        // the check in either case.
        EXPECT_EQ(mConfig->GetBool(cAssetKey("PortBaseHTTPGiven"), !tc.baseGiven), tc.baseGiven);
    }
}

// A stored RuntimeLocation that no longer exists is passed over for the folder the program was
// started in (noted for the log); a folder the streamer gave that does not exist is refused.
TEST_F(AppTest, AGoneRuntimeLocationIsPassedOverAndAMissingGivenFolderRefused) {
    // Just a path: the folder is never created, and the last check of the loop makes sure that
    // Bootstrap does not create it either.
    const std::string gone = Path("gone");
    const std::string registry = Path("config/vornquil/registry.json");
    ASSERT_EQ(ZKReg::cFileStore(registry).Write("SOFTWARE\\Vornquil\\Chirpadoo", "RuntimeLocation",
                                                ZKReg::cValue{ZKReg::kTypeString, 0, gone}),
              ZKReg::kOk);
    // goneNoted is the stored path expected under RuntimeLocationGone, empty when nothing was
    // passed over; refused tells whether AppCWDRefused must hold a text.
    struct cCase {
        const char* name;
        std::vector<std::string> args;
        std::string cwd;
        std::string goneNoted;
        bool refused;
    };
    const cCase cases[] = {
        {"stored and gone", {}, dir, gone, false},
        {"given and missing", {"-AppCWD=" + Path("missing")}, Path("missing"), "", true},
    };
    // The registry entry stays in place for both cases. In the second, the folder from the command
    // line takes precedence over it, so the stored path is not noted as gone.
    for (const cCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::filesystem::current_path(dir);
        mConfig = cConfig::Create();
        mFramework->Get()->SetConfig(mConfig.Get());
        Bootstrap(tc.args);
        EXPECT_EQ(Str("AppCWD"), tc.cwd);
        // In both cases the process stays where it was, even though AppCWD in the refused case
        // still names the missing folder.
        EXPECT_EQ(std::filesystem::current_path().string(), dir);
        EXPECT_EQ(Str("RuntimeLocationGone"), tc.goneNoted);
        EXPECT_EQ(!Str("AppCWDRefused").empty(), tc.refused);
        EXPECT_FALSE(std::filesystem::exists(gone));
    }
}

// The shipped folder as a checkout run by an earlier version leaves it: the shipped media with
// their list, and the streamer's uploads beside them.
TEST_F(AppTest, TheMediaFolderLivesInTheDataFolderAndTakesTheShippedAndEarlierMedia) {
    namespace fs = std::filesystem;
    fs::create_directories(Path("app/htlocal/media/qxmedia"));
    fs::create_directories(Path("app/htlocal/media/qxsfx"));
    Put("app/htlocal/media/qxmedia/chime.wav", "chime");
    Put("app/htlocal/media/qxmedia/ding.wav", "ding");
    // Beside the two real files the list holds a path that climbs out, an absolute path and a
    // number. PrepareMediaFolder has to get past these and still return true.
    Put("app/htlocal/media/shipped.json",
        R"({"files": ["qxmedia/chime.wav", "qxmedia/ding.wav", "../../outside.txt", "/etc/hostname", 7]})");
    Put("app/htlocal/media/qxsfx/horn.wav", "an earlier upload");
    Put("outside.txt", "outside");
    // A link inside the shipped media that points out of it; the copy must leave it behind.
    ASSERT_EQ(symlink(Path("outside.txt").c_str(), Path("app/htlocal/media/qxmedia/link.wav").c_str()), 0);
    // A file that cannot be opened reads as an empty text, so a missing copy shows up as a plain
    // mismatch.
    auto read = [this](const char* path) {
        std::ifstream in(Path(path));
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // By default: "media" in the data folder, out of the web folders.
    Bootstrap({"-AppCWD=" + Path("app")});
    EXPECT_EQ(ZKPath::MediaFolder(mConfig.Get()).GetString(), Path("app") + "/media");
    EXPECT_EQ(ZKPath::ShippedMediaFolder(mConfig.Get()).GetString(), Path("app/htlocal") + "/media");
    // Its first start copies what the earlier media folder held; the old files stay.
    EXPECT_TRUE(Chirpadoo::PrepareMediaFolder(mConfig.Get()));
    EXPECT_EQ(read("app/media/qxmedia/chime.wav"), "chime");
    EXPECT_EQ(read("app/media/qxsfx/horn.wav"), "an earlier upload");
    EXPECT_EQ(read("app/htlocal/media/qxsfx/horn.wav"), "an earlier upload");
    // symlink_status looks at the link itself. A plain exists would follow it and miss a copied
    // link whose target is absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("app/media/qxmedia/link.wav"))));
    EXPECT_FALSE(fs::exists(Path("app/media/shipped.json")));
    // Later starts put back the shipped files it lacks, keep what it has, and leave removed
    // uploads removed.
    fs::remove(Path("app/media/qxmedia/chime.wav"));
    // This upload is not in shipped.json, so once the media folder exists nothing brings it back,
    // although the earlier folder still holds it.
    fs::remove(Path("app/media/qxsfx/horn.wav"));
    Put("app/media/qxmedia/ding.wav", "the streamer's own ding");
    EXPECT_TRUE(Chirpadoo::PrepareMediaFolder(mConfig.Get()));
    EXPECT_EQ(read("app/media/qxmedia/chime.wav"), "chime");
    EXPECT_EQ(read("app/media/qxmedia/ding.wav"), "the streamer's own ding");
    EXPECT_FALSE(fs::exists(Path("app/media/qxsfx/horn.wav")));
    // A folder the setting names that exists already gets the shipped files too.
    fs::create_directories(Path("library/media/qxmedia"));
    Put("library/media/qxmedia/ding.wav", "kept");
    Bootstrap({"-AppCWD=" + Path("app"), "-HTTPMedia=" + Path("library/media")});
    EXPECT_EQ(ZKPath::MediaFolder(mConfig.Get()).GetString(), Path("library/media"));
    EXPECT_TRUE(Chirpadoo::PrepareMediaFolder(mConfig.Get()));
    EXPECT_EQ(read("library/media/qxmedia/chime.wav"), "chime");
    EXPECT_EQ(read("library/media/qxmedia/ding.wav"), "kept");
    // The folder was there before the call, so the copying of earlier uploads that a first start
    // does is left out.
    EXPECT_FALSE(fs::exists(Path("library/media/qxsfx/horn.wav")));
    // A folder that cannot be made.
    Put("file", "x");
    // "file" is a regular file, so no folder can be made beneath it whatever rights the test runs
    // with.
    Bootstrap({"-AppCWD=" + Path("app"), "-HTTPMedia=" + Path("file/media")});
    EXPECT_FALSE(Chirpadoo::PrepareMediaFolder(mConfig.Get()));
}

// The list names every file the program ships in its media folder, and nothing else: a file it
// lacks would not come back once removed, an upload of an earlier version would.
TEST(ShippedMediaTest, TheListNamesEveryShippedMediaFile) {
    namespace fs = std::filesystem;
    const fs::path shipped = zktest::SourcePath("htlocal/media");
    std::ifstream in(shipped / Chirpadoo::kShippedMediaList);
    Json::Value root;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr));
    std::vector<std::string> listed, present;
    // Should "files" be missing, the loop runs over nothing and the comparison at the end fails as
    // long as media files are present.
    for (const Json::Value& file : root["files"]) listed.push_back(file.asString());
    // Only what the checkout holds counts: an earlier version's uploads may lie there too.
    const std::string tracked = zktest::SourcePath("") + "/.git";
    for (const auto& entry : fs::recursive_directory_iterator(shipped)) {
        const std::string relative = entry.path().lexically_relative(shipped).string();
        // The list does not name itself, so it is left out of the files found; folders are passed
        // over as well.
        if (!entry.is_regular_file() || relative == Chirpadoo::kShippedMediaList) continue;
        // git ls-files with --error-unmatch exits with a nonzero status for a path it does not
        // track, and such files are skipped. Without a .git entry the question cannot be asked and
        // each regular file counts.
        if (fs::exists(tracked) &&
            std::system(("git -C '" + zktest::SourcePath("") + "' ls-files --error-unmatch 'htlocal/media/" + relative +
                         "' >/dev/null 2>&1").c_str()) != 0)
            continue;
        present.push_back(relative);
    }
    // A directory is walked in no fixed order, so both sides are sorted. Comparing whole vectors
    // also catches a name listed twice.
    std::sort(listed.begin(), listed.end());
    std::sort(present.begin(), present.end());
    EXPECT_EQ(listed, present);
}

TEST_F(AppTest, LogSwitchesMaskTheChannels) {
    // The default 0xFBFF has every low 16 bit set but 0x400. Switching logKeys off clears 0x1C,
    // giving 0xFBE3, and logFileIO adds 0x400, giving 0xFFE3. With logAll=false the mask starts
    // empty, and logNet=true still puts in its 0x20.
    struct {
        std::vector<std::string> args;
        uint32 mask;
    } cases[] = {
        {{}, 0xFBFF},
        {{"-logAll=false", "-logNet=true"}, 0x20},
        {{"-logAll=false"}, 0},
        {{"-logNet=false"}, 0xFBFF & ~0x20u},
        {{"-logSmokeTest=true"}, 0xFBFF | 0x20000},
        {{"-logKeys=false", "-logFileIO=true"}, (0xFBFF & ~0x1Cu) | 0x400},
    };
    for (auto& tc : cases) {
        // Each row needs a new config, or the switches of the row before would still be set.
        mConfig = cConfig::Create();
        mFramework->Get()->SetConfig(mConfig.Get());
        std::filesystem::current_path(dir);
        Bootstrap(tc.args);
        EXPECT_EQ(mConfig->GetUint32(cAssetKey("log"), 0), tc.mask) << tc.args.size();
    }
}

// Code 1 shows at the next OnTick, which returns kAppExit from then on. Codes 2 and 4 have had
// their effect by the time OnWriteNotify returns, and 3 and 99 leave the ticks running.
TEST_F(AppTest, WriteNotifyCodesActOnTheNextTick) {
    tAutoRefCount<cChirpadoo_App> app(new ZK_NEW(kMemSystem, "cChirpadoo_App") cChirpadoo_App());
    int restarts = 0, portChanges = 0;
    std::thread::id portThread;
    app->mRestartOverride = [&] { ++restarts; };
    // Runs on another thread, yet writes plain variables: the test reads them after OnWriteNotify
    // has returned, and that call waits for the work to be done.
    app->mPortChangeOverride = [&] {
        ++portChanges;
        portThread = std::this_thread::get_id();
    };
    float elapsed = 0;
    auto notify = [&](int32 code) {
        tAutoRefCount<cZKEvent_OnWriteNotify> e(new ZK_NEW(kMemEvents, "cZKEvent_OnWriteNotify") cZKEvent_OnWriteNotify());
        e->mNotifyCode = code;
        EXPECT_EQ(app->OnWriteNotify(e.Get()), 0u);
    };
    notify(3);
    notify(99);
    EXPECT_EQ(app->OnTick(0, elapsed), 0);
    notify(2);
    EXPECT_EQ(restarts, 1);
    notify(4);
    EXPECT_EQ(portChanges, 1);  // done before the callback returned
    // An unset thread id would pass this check too; the count above proves that the override ran
    // and stored its own.
    EXPECT_NE(portThread, std::this_thread::get_id());
    EXPECT_EQ(app->OnTick(1, elapsed), 0);
    notify(1);
    EXPECT_EQ(app->OnTick(2, elapsed), AppExit::kAppExit);
    // The exit answer is lasting and is not used up by the first tick that reports it.
    EXPECT_EQ(app->OnTick(3, elapsed), AppExit::kAppExit);
}

// Once start-up has settled, its code is unmapped and the free pages given back on a task: the
// ticks go on while it runs and start no second one, and its result is taken in (the line logged)
// by a tick on the loop's thread once it is done.
class StartUpSettleTest : public AppTest, public cLogCapture {
protected:
    void SetUp() override {
        AppTest::SetUp();
        StartLogCapture();
    }
    // The sink is taken away first, so lines logged while the framework is torn down no longer
    // reach this object.
    void TearDown() override {
        ZKSetLogSink(nullptr, nullptr);
        AppTest::TearDown();
    }
};

TEST_F(StartUpSettleTest, TheUnmappingRunsOnATaskAndATickTakesInItsResult) {
    tAutoRefCount<cChirpadoo_App> app(new ZK_NEW(kMemSystem, "cChirpadoo_App") cChirpadoo_App());
    const std::thread::id loop = std::this_thread::get_id();
    std::promise<void> release;
    // Holds the task inside the override until the test releases it, which makes the state "still
    // running" last as long as the checks need.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    // Atomic because the task's thread writes them while the test's thread reads them.
    std::atomic<bool> onLoop{false}, returned{false};
    app->mTrimOverride = [&]() -> uint64 {
        ++calls;
        // On the loop's thread the wait below would hold the test for ever: fail instead.
        if (std::this_thread::get_id() == loop) {
            onLoop = true;
            return 0;
        }
        released.wait();
        returned = true;
        // The result is in bytes and the log line in kB: 4096 * 1024 bytes are reported as 4096
        // kB.
        return 4096 * 1024;
    };
    float elapsed = 0;
    uint32 tick = 0;
    for (; tick < cChirpadoo_App::kSettledTick; ++tick) ASSERT_EQ(app->OnTick(tick, elapsed), 0);
    EXPECT_EQ(calls.load(), 0) << "not before start-up has settled";
    // The task may or may not have begun during these ticks, so the number of calls is not checked
    // here, just that the loop is not held up.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(app->OnTick(tick++, elapsed), 0);
    // Must stop the test: in that case the override returns early without setting returned, and
    // the wait for it further down would never end.
    ASSERT_FALSE(onLoop.load()) << "the unmapping ran on the loop's thread";
    EXPECT_FALSE(app->IsStartUpSettled());
    EXPECT_FALSE(Logged("start-up settled"));

    release.set_value();
    while (!returned.load()) std::this_thread::yield();
    EXPECT_FALSE(app->IsStartUpSettled()) << "taken in by a tick only";
    // The flag is set just before the override returns, so the task's result can arrive a little
    // later and several ticks may be needed. The bound turns a result that never comes into a
    // failure.
    for (int i = 0; i < 1000000 && !app->IsStartUpSettled(); ++i) {
        ASSERT_EQ(app->OnTick(tick++, elapsed), 0);
        std::this_thread::yield();
    }
    ASSERT_TRUE(app->IsStartUpSettled());
    EXPECT_EQ(LoggedCount("start-up settled: 4096 kB of code and constants unmapped, "), 1u) << LoggedText();
    // Many further ticks show that neither the unmapping nor its log line is repeated.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(app->OnTick(tick++, elapsed), 0);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(LoggedCount("start-up settled"), 1u);
}

// Values 0 and 2 start nothing. Value 1 starts one check with checkOnly false.
TEST_F(AppTest, ControlOneRunsAUserVersionCheck) {
    tAutoRefCount<cChirpadoo_App> app(new ZK_NEW(kMemSystem, "cChirpadoo_App") cChirpadoo_App());
    std::vector<bool> checks;
    app->mVersionCheckOverride = [&](bool checkOnly) { checks.push_back(checkOnly); };
    for (int32 value : {0, 2, 1}) {
        tAutoRefCount<cZKEvent_OnControl> e(new ZK_NEW(kMemEvents, "cZKEvent_OnControl") cZKEvent_OnControl());
        e->mValue = value;
        app->OnControl(e.Get());
    }
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_FALSE(checks[0]);
}

TEST_F(AppTest, TelnetConnectionsGetLoginRecords) {
    // Login numbers continue from this value, so the first two records get 2 and 3. It is set
    // before the app is created.
    mConfig->SetUint32(kKey_LoginId, 1);
    tAutoRefCount<cChirpadoo_App> app(new ZK_NEW(kMemSystem, "cChirpadoo_App") cChirpadoo_App());
    // Makes a connection from id, protocol and role. A login record is expected for protocol 3
    // with role 0, while protocol 1 or role 2 gets none.
    auto connection = [](uint32 id, uint32 protocol, uint32 role) {
        tAutoRefCount<cIZKConnection> c(new ZK_NEW(kMemNetwork, "cZKConnectionTCP") cZKConnectionTCP(id));
        c->SetProtocol(protocol);
        c->SetRole(role);
        return c;
    };
    auto event = [&](cIZKConnection* c, int32 result) {
        tAutoRefCount<cZKEvent_OnConnection> e(new ZK_NEW(kMemEvents, "cZKEvent_OnConnection") cZKEvent_OnConnection());
        e->mpConnection = c;
        e->mResult = result;
        app->OnConnectionEvent(e.Get());
    };
    auto t1 = connection(11, 3, 0), t2 = connection(12, 3, 0), http = connection(13, 1, 0), listener = connection(14, 3, 2);
    event(t1.Get(), cZKEvent_OnConnection::kSuccess);
    event(t2.Get(), cZKEvent_OnConnection::kSuccess);
    event(http.Get(), cZKEvent_OnConnection::kSuccess);
    event(listener.Get(), cZKEvent_OnConnection::kSuccess);
    EXPECT_EQ(app->GetLoginCount(), 2u);
    EXPECT_TRUE(app->AttachLogin(2, nullptr));
    EXPECT_TRUE(app->AttachLogin(3, nullptr));
    // The number of the login record is kept in the connection's user value.
    EXPECT_EQ(t1->GetUserValue(), 2);
    EXPECT_EQ(t2->GetUserValue(), 3);
    // A second new-connection event for the same connection adds nothing.
    event(t1.Get(), cZKEvent_OnConnection::kSuccess);
    EXPECT_EQ(app->GetLoginCount(), 2u);
    // A connection that never had a record must not take one away when it closes.
    event(http.Get(), cZKEvent_OnConnection::kDisconnect);
    EXPECT_EQ(app->GetLoginCount(), 2u);
    event(t1.Get(), cZKEvent_OnConnection::kDisconnect);
    EXPECT_EQ(app->GetLoginCount(), 1u);
    // Number 2 went with its connection; number 3 stays valid and is not renumbered.
    EXPECT_FALSE(app->AttachLogin(2, nullptr));
    EXPECT_TRUE(app->AttachLogin(3, nullptr));
}

// An event handler that keeps what is posted to it.
class cPostedEvents : public tZKTestService<cIZKEventHandler> {
public:
    // Success hands out a reference that the caller has to release. For an unknown id the out
    // pointer is left untouched.
    bool QueryInterface(uint32 iid, void** out) override {
        if (iid != kIID_cIObject && iid != kIID_cIZKService && iid != kIID_cIZKEventHandler) return false;
        AddRef();
        *out = this;
        return true;
    }
    int32 AddRef() override { return ++mRefs; }
    // The count starts at 0, so the first holder brings it to 1 and the object deletes itself when
    // the last one lets go. It has to be created with new.
    int32 Release() override {
        const int32 left = --mRefs;
        if (left == 0) delete this;
        return left;
    }
    void AddHandler(uint32, cIZKEvent::ePriority, CallbackBase*) override {}
    void RemoveHandler(uint32, CallbackBase*) override {}
    bool PostTimedEvent(cIZKEvent* event) override { return PostEvent(event); }
    void SetThrottleTime(int32) override {}
    bool SendEvent(cIZKEvent* event) override { return PostEvent(event); }
    size_t RemoveHandlersByOwner(cIObject*) override { return 0; }
    // Posted, timed and sent events all end here and are not dispatched. The vector keeps a
    // counted reference, so an event can be examined after its sender has released it.
    bool PostEvent(cIZKEvent* event) override {
        mPosted.push_back(event);
        return true;
    }
    std::vector<tAutoRefCount<cIZKEvent>> mPosted;
    int32 mRefs = 0;
};

TEST_F(AppTest, TrayMenuCommandsOpenTheAdminPagePostTheCheckAndExit) {
    // A fake xdg-open on PATH records its arguments.
    const std::string bin = Path("bin");
    std::filesystem::create_directory(bin);
    const std::string record = Path("xdg-open.args");
    // The arguments are written to a .tmp file that is then renamed, so the record appears
    // complete or not at all. The wait below can therefore take its existence as the sign that it
    // is finished.
    Put("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record + ".tmp && mv " + record + ".tmp " + record + "\n");
    chmod(Path("bin/xdg-open").c_str(), 0755);
    const char* oldPath = getenv("PATH");
    // The fake's folder comes first so that it is found before a real xdg-open. The old path stays
    // behind it because the script itself needs mv.
    cZKScopedEnv path("PATH", (bin + ":" + (oldPath != nullptr ? oldPath : "/usr/bin:/bin")).c_str());
    cZKScopedEnv display("DISPLAY", ":0");
    mConfig->SetString(cAssetKey("HTTPD"), "http://localhost:8080");

    // The plain pointer gives access to mPosted; the counted handler next to it keeps the object
    // alive to the end of the test.
    cPostedEvents* events = new cPostedEvents();
    tAutoRefCount<cIZKEventHandler> handler(events);
    ASSERT_TRUE(mFramework->Get()->AddService(kSID_EventHandler, events, true));

    tAutoRefCount<cChirpadoo_Win> win(cChirpadoo_Win::Create());
    ASSERT_NE(win.Get(), nullptr);
    EXPECT_STREQ(win->GetName(), "cChirpadoo_Win");
    EXPECT_STREQ(cChirpadoo_Win::kMenu[0].mText, "Launch UI");
    EXPECT_EQ(cChirpadoo_Win::kMenu[3].mCommand, 1004u);

    // The choice is laid down beforehand, so the right click on the tray icon takes it without a
    // person at the menu.
    win->SetNextMenuChoice(cChirpadoo_Win::kCmdLaunchUI);
    win->OnTrayNotify(0, cChirpadoo_Win::kRightDown);
    // Wait for the started program (a peer), with a generous deadline.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(record);
    std::stringstream got;
    got << in.rdbuf();
    // The script prints one line per argument, so a single line proves that the address was passed
    // as one argument with nothing added.
    EXPECT_EQ(got.str(), "http://localhost:8080\n");

    win->DispatchMenuCommand(cChirpadoo_Win::kCmdCheckForUpdates);
    ASSERT_EQ(events->mPosted.size(), 1u);
    auto* control = static_cast<cZKEvent_OnControl*>(events->mPosted[0].Get());
    EXPECT_STREQ(control->GetName(), "cZKEvent_OnControl");
    // This is the value for which OnControl starts a version check.
    EXPECT_EQ(control->mValue, 1);

    win->DispatchMenuCommand(0);  // dismissed: nothing happens
    EXPECT_EQ(events->mPosted.size(), 1u);

    win->DispatchMenuCommand(cChirpadoo_Win::kCmdExit);
    float elapsed = 0;
    // The exit command does not end anything by itself; it is reported by the next OnIdle.
    EXPECT_EQ(win->OnIdle(0, elapsed), AppExit::kAppExit);
}

}  // namespace

// The flag tells that a source from outside named audioMusicFolders, not that the value is usable:
// an empty value on the command line sets it too.
TEST_F(AppTest, MusicFoldersCountAsGivenOnlyFromTheOutsideSources) {
    Put("settings.cfg", "audioMusicFolders=/srv/c\n");
    const struct {
        const char* name;
        const char* env;
        std::vector<std::string> args;
        bool given;
    } kCases[] = {
        {"none", nullptr, {}, false},
        {"environment", "-audioMusicFolders=/srv/a", {}, true},
        {"command line", nullptr, {"-audioMusicFolders=/srv/b"}, true},
        {"cfg file", nullptr, {"-cfg=" + Path("settings.cfg")}, true},
        {"an empty one counts too", nullptr, {"-audioMusicFolders="}, true},
    };
    for (const auto& tc : kCases) {
        SCOPED_TRACE(tc.name);
        std::filesystem::current_path(dir);
        // A new config for each case, or a flag once set would carry over to the next.
        mConfig = cConfig::Create();
        mFramework->Get()->SetConfig(mConfig.Get());
        cZKScopedEnv args("CHIRPADOO_ARGS", tc.env);
        Bootstrap(tc.args);
        // As the fallback is the reverse of what is expected, the key must really be set, to false
        // as well in the case without a source.
        EXPECT_EQ(mConfig->GetBool(cAssetKey("%s", Chirpadoo::kMusicFoldersGiven), !tc.given), tc.given);
    }
}
