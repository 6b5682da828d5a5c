// The version check against a local HTTPS update server (python3, certificates made here): the
// installed manifest, the published manifest's answers, the package download in parts with its
// checks, the hand-over command line and the automatic schedule.

#include <random>
#include <set>

#include "chirpadoo_test_fixture.h"
#include "zkasyncrequest.h"
#include "zkfilehash.h"
#include "zktest_paths.h"

namespace {

using namespace apptest;

// The update server stand-in the end-to-end update test uses as well.
const std::string kServerScript = zktest::SourcePath("tests/e2e/https_file_server.py");

// Hashes the whole string by length, so the zero bytes a random package can hold are counted too.
// The tests build the published sha256 and the expected one with it.
std::string Sha256Hex(const std::string& bytes) { return ZKHash::Sha256Hex(bytes.data(), bytes.size()); }

// Holds the write reports of one file back until the test releases them, in any order.
class cWriteGate : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    // Returning 0 passes the report on to the later handlers, returning 1 ends its delivery here.
    // Every report that arrives is counted, so one that was held and then posted again counts
    // twice.
    uint32 OnWrite(cZKEvent_OnAsyncWrite* e) {
        ++mSeen;
        // mReleasing wins over mHold because a copy the test posts again comes through this same
        // handler. Without it the copy would be held a second time and never reach the
        // application.
        if (mReleasing || !mHold) return 0;
        tAutoRefCount<cZKEvent_OnAsyncWrite> copy(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnAsyncWrite") cZKEvent_OnAsyncWrite());
        copy->mRequestId = e->mRequestId;
        copy->mStatus = e->mStatus;
        copy->mBytes = e->mBytes;
        copy->mPartIndex = e->mPartIndex;
        copy->mTotalParts = e->mTotalParts;
        mHeld.push_back(copy);
        return 1;  // nobody else sees it yet
    }
    bool mHold = false;
    bool mReleasing = false;
    int mSeen = 0;
    // Kept in order of arrival, so back() is the latest report. The tests use its part number to
    // tell that the last part has been written.
    std::vector<tAutoRefCount<cZKEvent_OnAsyncWrite>> mHeld;
};

// Each test puts an installed manifest in the runtime folder and a published one on the server,
// runs a check, then reads the outcome from the flags in mAppConfig, the log and the files left in
// mUserPath.
class UpdateTest : public cAppFixture {
protected:
    void SetUp() override {
        cAppFixture::SetUp();
        if (HasFatalFailure()) return;
        mServe = mRoot + "/serve";
        std::filesystem::create_directories(mServe);
        std::filesystem::create_directories(mRoot + "/runtime/manifests");
        // The certificates come before the server, whose command line names the certificate and
        // key files, and before the setting that names the CA file for the client side.
        ASSERT_TRUE(mCerts.Make(mRoot));
        SetText("NetTLSCAFile", mCerts.mCA);
        const std::string script = kServerScript;
        ASSERT_TRUE(mServer.Start("exec python3 '" + script + "' '" + mServe + "' 0 '" + mCerts.mCert + "' '" +
                                  mCerts.mKey + "' '" + mRoot + "/serve.ready'"));
        // The port is not fixed in advance: the server gets 0 and the port in use is read from its
        // ready file. mBase, and with it every manifest link, can be built only after that.
        mPort = WaitForPortFile(mRoot + "/serve.ready");
        ASSERT_NE(mPort, 0);
        mBase = "https://127.0.0.1:" + std::to_string(mPort);
        // Random bytes, several parts long.
        std::mt19937 rng(7);
        // The fixed seed gives the same 300123 bytes on each run. The size has to stay large
        // enough for at least three write reports, which the tests with the gate count on.
        mPackage.resize(300000 + 123);
        for (char& c : mPackage) c = static_cast<char>(rng());
    }
    void TearDown() override {
        // The callback points into the gate, so it leaves the event handler before either
        // reference is dropped. This must also happen before the base TearDown takes the services
        // down.
        if (mGate.Get() != nullptr) mHandler->RemoveHandler(kEID_OnAsyncWrite, mGateCb);
        mGateCb = nullptr;
        mGate = nullptr;
        mServer.Stop();
        cAppFixture::TearDown();
    }
    // An empty link stands for the manifest on the test server. The version equals the AppVersion
    // the fixture sets, so publishing this same text means there is nothing new.
    std::string InstalledManifest(const std::string& link = "") {
        return "{\"info\":{\"link\":\"" + (link.empty() ? mBase + "/manifest.json" : link) + "\"},\"ver\":\"1.2.3.4\"}";
    }
    void Install(const std::string& text) { WriteFile(mRoot + "/runtime/manifests/chirpadoo_manifest.json", text); }
    void Publish(const std::string& text) { WriteFile(mServe + "/manifest.json", text); }
    // The values are pasted in without JSON escaping, so callers must pass text free of quotes and
    // backslashes.
    std::string Published(const std::string& ver, const std::string& package, const std::string& sha) {
        return "{\"ver\":\"" + ver + "\",\"package\":\"" + package + "\",\"sha256\":\"" + sha + "\",\"info\":{}}";
    }
    // Runs one check and pumps until it is over: the flag isUpdating went down, or a download
    // finished or failed.
    void Check(bool checkOnly = true) {
        // With checkOnly true a newer package is downloaded but not installed; with false it is
        // also handed to the updater.
        mApp->DoAppVersionCheck(checkOnly);
        Pump([&] { return Settled(); }, 60000);
        Pump([] { return false; }, 200);  // late events of the same request
    }
    // isUpdating alone cannot tell the end: it stays set after an up-to-date answer and after a
    // hand-over, so the up-to-date flag and the exit code are asked as well. The discard count
    // comes first because a failed download clears isUpdating while its temporary file still waits
    // for queued writes.
    bool Settled() {
        if (mApp->GetDiscardCount() != 0) return false;
        if (!AppFlag("isUpdating") || mApp->GetExitCode() != 0) return true;
        if (AppFlag("isAppVersionUpToDate")) return true;
        return AppFlag("appUpdateDownloaded");
    }
    // Lists the files whose name begins with "vq", the downloads not yet moved into place. rfind
    // with position 0 matches only at the start, so a finished "chirpadoo.1.3.tar.gz" is not among
    // them.
    std::vector<std::string> TempFiles() {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(mUserPath))
            if (e.path().filename().string().rfind("vq", 0) == 0) found.push_back(e.path().string());
        return found;
    }
    // Version "1.3" gives "chirpadoo.1.3.tar.gz" in the user folder. The version text becomes part
    // of a path, which is why the tests also publish versions that are not plain dotted numbers.
    std::string Finished(const std::string& ver) { return mUserPath + "/chirpadoo." + ver + ".tar.gz"; }
    // Call this before the check starts, or early reports are missed. First priority puts the gate
    // ahead of the application's own handler, so a held report does not reach it.
    void AddGate() {
        mGate = new ZK_NEW(kMemMisc, "cWriteGate") cWriteGate();
        mGateCb = NewCallback<cWriteGate, cZKEvent_OnAsyncWrite>(mGate.Get(), &cWriteGate::OnWrite, {}, "gate");
        mHandler->AddHandler(kEID_OnAsyncWrite, cIZKEvent::kPriorityFirst, mGateCb);
    }

    cTestCerts mCerts;
    cPeer mServer;
    uint16 mPort = 0;
    std::string mServe, mBase, mPackage;
    tAutoRefCount<cWriteGate> mGate;
    tAutoRefCount<CallbackBase> mGateCb;
};

TEST_F(UpdateTest, TheInstalledManifestGivesTheAddressOnlyOverHttps) {
    struct {
        const char* what;
        std::string text;
        bool stored;
    } cases[] = {
        {"https link", InstalledManifest(), true},
        {"plain http link", InstalledManifest("http://127.0.0.1:1/manifest.json"), false},
        {"no link", "{\"info\":{}}", false},
        {"not JSON", "this is no manifest", false},
        {"link not text", "{\"info\":{\"link\":7}}", false},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Both values are cleared for each case, so a result left by the case before cannot
        // satisfy the expectations.
        mAppConfig->SetString(cAssetKey::FromText("appManifestUrl"), "");
        mAppConfig->SetUint32(cAssetKey::FromText("appManifestHash"), 0);
        Install(tc.text);
        // Each case rewrites the same file name, so the cache is emptied to have the new text read
        // instead of the earlier one.
        mAssets->FlushCache(0);
        mApp->RequestAppManifest(cZKString("chirpadoo_manifest.json"));
        EXPECT_EQ(AppText("appManifestUrl").empty(), !tc.stored);
        // Address and hash go together: a manifest whose link is refused must not leave its hash
        // behind either.
        EXPECT_EQ(mAppConfig->GetUint32(cAssetKey::FromText("appManifestHash"), 0) != 0, tc.stored);
        if (tc.stored) {
            EXPECT_EQ(AppText("appManifestUrl"), mBase + "/manifest.json");
            // The stored hash covers the raw bytes of the file, not the parsed values, so a change
            // in blanks alone gives another hash.
            EXPECT_EQ(mAppConfig->GetUint32(cAssetKey::FromText("appManifestHash"), 0),
                      HashString(tc.text.data(), tc.text.size()));
        }
    }
    // Without an address a check sends nothing and stays idle.
    mApp->DoAppVersionCheck(true);
    EXPECT_FALSE(AppFlag("isUpdating"));
}

// There are two ways to be up to date: the published bytes equal the installed manifest, or the
// bytes differ but the version is the same. The log line shows which of them ended the check.
TEST_F(UpdateTest, UpToDateAnswersDownloadNothing) {
    const std::string installed = InstalledManifest();
    Install(installed);
    struct {
        const char* what;
        std::string published;
        const char* line;
    } cases[] = {
        {"byte-identical manifest", installed, "AppVersionCheck: manifest hash matched,up to date"},
        {"same version", Published("1.2.3.4", mBase + "/p.tar.gz", Sha256Hex("x")), "AppVersionCheck: version matched,up to date"},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Publish(tc.published);
        // An up-to-date answer leaves both flags set and a further check would stop at them, so
        // each case starts with them cleared.
        mAppConfig->SetBool(cAssetKey::FromText("isUpdating"), false);
        mAppConfig->SetBool(cAssetKey::FromText("isAppVersionUpToDate"), false);
        mAppConfig->SetUint32(cAssetKey::FromText("appManifestHash"), 0);
        ClearLog();
        Check();
        EXPECT_TRUE(Logged(tc.line));
        EXPECT_TRUE(AppFlag("isAppVersionUpToDate"));
        EXPECT_TRUE(AppFlag("isUpdating")) << "stays set until the next start";
        EXPECT_FALSE(AppFlag("appUpdateDownloaded"));
        EXPECT_TRUE(TempFiles().empty());
    }
    // A later check in the same run ends before the network.
    ClearLog();
    // The flags of the last case are left set on purpose; they are what ends this check early.
    mApp->DoAppVersionCheck(true);
    EXPECT_FALSE(Logged("AppVersionCheck\n") || Logged("manifest hash matched"));
}

TEST_F(UpdateTest, ANewerReleaseIsFetchedInPartsCheckedAndMovedIntoPlace) {
    // Packages of earlier downloads; files of other names are not the program's to remove.
    for (const char* name : {"chirpadoo.1.0.tar.gz", "chirpadoo.1.2.9.tar.gz", "chirpadoo.notes.tar.gz", "other.txt"})
        WriteFile(mUserPath + "/" + name, "x");
    Install(InstalledManifest());
    WriteFile(mServe + "/chirpadoo.tar.gz", mPackage);
    Publish(Published("1.2.10", mBase + "/chirpadoo.tar.gz", Sha256Hex(mPackage)));
    // The gate does not hold anything here, it only counts the write reports on their way to the
    // application.
    AddGate();
    Check();
    ASSERT_TRUE(AppFlag("appUpdateDownloaded"));
    EXPECT_TRUE(Logged("AppVersionCheck: version mismatch,get package for 1.2.10"));
    EXPECT_TRUE(Logged("DownloadFile: complete"));
    EXPECT_GE(mGate->mSeen, 3) << "the package came in several parts";
    EXPECT_EQ(AppText("AppVersionPending"), "1.2.10");
    EXPECT_EQ(AppText("appUpdateFilename"), Finished("1.2.10"));
    EXPECT_EQ(AppText("appUpdateSha256"), Sha256Hex(mPackage));
    EXPECT_FALSE(AppFlag("isAppVersionUpToDate"));
    // The fallback is 1, so this passes only if the hash was really stored as 0 and not if the key
    // is missing.
    EXPECT_EQ(mAppConfig->GetUint32(cAssetKey::FromText("appManifestHash"), 1), 0u);
    EXPECT_EQ(ReadFile(Finished("1.2.10")), mPackage);
    EXPECT_TRUE(TempFiles().empty());
    struct stat st {};
    ASSERT_EQ(stat(Finished("1.2.10").c_str(), &st), 0);
    // Only the owner may read and write the finished package; the mask drops the file type bits
    // from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the newest package is kept.
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(mUserPath)) left.insert(e.path().filename().string());
    // 1.0 and 1.2.9 are gone although 1.2.9 is also above the running version. "notes" is not a
    // version, so that file stays in spite of the matching start and end of its name.
    EXPECT_EQ(left, (std::set<std::string>{"chirpadoo.1.2.10.tar.gz", "chirpadoo.notes.tar.gz", "other.txt"}));
}

// The file name of 1.3 is recorded in both cases, so the appUpdateDownloaded flag alone decides
// whether that package stays. Packages of other versions go either way.
TEST_F(UpdateTest, AStartKeepsOnlyThePackageThatWaitsForItsInstall) {
    struct {
        const char* what;
        bool downloaded;
        std::set<std::string> left;
    } cases[] = {
        {"one waits", true, {"chirpadoo.1.3.tar.gz", "other.txt"}},
        {"installed or never complete", false, {"other.txt"}},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // The pruning of the case before removed some of these, so all three are written again.
        for (const char* name : {"chirpadoo.1.0.tar.gz", "chirpadoo.1.3.tar.gz", "other.txt"}) WriteFile(mUserPath + "/" + name, "x");
        mAppConfig->SetBool(cAssetKey::FromText("appUpdateDownloaded"), tc.downloaded);
        mAppConfig->SetString(cAssetKey::FromText("appUpdateFilename"), Finished("1.3").c_str());
        mApp->PrunePackagesAtStart();
        std::set<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(mUserPath)) left.insert(e.path().filename().string());
        EXPECT_EQ(left, tc.left);
    }
}

// Guards against taking the last part's report as the end of the download. Reports can arrive in
// any order, and moving the file with a write still open could put an incomplete package in place.
TEST_F(UpdateTest, TheFileMovesOnlyAfterEveryPartsWriteReported) {
    Install(InstalledManifest());
    WriteFile(mServe + "/chirpadoo.tar.gz", mPackage);
    Publish(Published("2.0", mBase + "/chirpadoo.tar.gz", Sha256Hex(mPackage)));
    AddGate();
    // Set before the check starts, so that not even the first report slips through to the
    // application.
    mGate->mHold = true;
    mApp->DoAppVersionCheck(true);
    // Every part is written; its report is held here.
    ASSERT_TRUE(Pump([&] { return mGate->mHeld.size() >= 3 && mGate->mHeld.back()->mPartIndex + 1 == mGate->mHeld.back()->mTotalParts; }, 60000));
    const size_t parts = mGate->mHeld.size();
    // As many reports as there are parts: none was missed and none came twice before the release
    // starts.
    ASSERT_EQ(static_cast<int32>(parts), mGate->mHeld.back()->mTotalParts);
    mGate->mReleasing = true;
    // The last part's report first, then the others backwards.
    for (size_t i = parts; i-- > 0;) {
        mHandler->PostEvent(mGate->mHeld[i].Get());
        // The condition never holds, so this pumps for the full 50 ms and gives a move made too
        // early time to show.
        Pump([] { return false; }, 50);
        // Until index 0 has been posted at least one report is outstanding, so neither the flag
        // nor the finished file may appear.
        if (i > 0) {
            EXPECT_FALSE(AppFlag("appUpdateDownloaded")) << "after the report of part " << i;
            EXPECT_FALSE(std::filesystem::exists(Finished("2.0"))) << "after the report of part " << i;
        }
    }
    EXPECT_TRUE(AppFlag("appUpdateDownloaded"));
    EXPECT_EQ(ReadFile(Finished("2.0")), mPackage);
    EXPECT_TRUE(TempFiles().empty());
}

// Covers refusals before the download, such as a bad version, a missing hash or a plain http
// address, and after it, such as a wrong hash or a short body. In each case the check must end
// with isUpdating down and no file left.
TEST_F(UpdateTest, RefusedReleasesLeaveNothingBehind) {
    Install(InstalledManifest());
    WriteFile(mServe + "/chirpadoo.tar.gz", mPackage);
    const std::string good = Sha256Hex(mPackage);
    struct {
        const char* what;
        std::string published;
        const char* ver;
    } cases[] = {
        {"wrong hash", Published("1.3", mBase + "/chirpadoo.tar.gz", Sha256Hex("other")), "1.3"},
        {"short body", Published("1.4", mBase + "/short/chirpadoo.tar.gz", good), "1.4"},
        {"package missing", Published("1.5", mBase + "/none.tar.gz", good), "1.5"},
        {"older version", Published("1.2.3", mBase + "/chirpadoo.tar.gz", good), "1.2.3"},
        {"malformed version", Published("1.2.3-beta", mBase + "/chirpadoo.tar.gz", good), "1.2.3-beta"},
        {"path in version", Published("../../x", mBase + "/chirpadoo.tar.gz", good), "../../x"},
        {"no hash", Published("1.6", mBase + "/chirpadoo.tar.gz", ""), "1.6"},
        {"package over http", Published("1.7", "http://127.0.0.1:1/chirpadoo.tar.gz", good), "1.7"},
        {"no package", "{\"ver\":\"1.8\"}", "1.8"},
        {"not JSON", "<html>not a manifest</html>", "x"},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Publish(tc.published);
        // Clears what the case before may have left, so that each case runs a check of its own
        // against the newly published text.
        mAppConfig->SetBool(cAssetKey::FromText("isUpdating"), false);
        mAppConfig->SetBool(cAssetKey::FromText("appUpdateDownloaded"), false);
        mAppConfig->SetUint32(cAssetKey::FromText("appManifestHash"), 0);
        Check();
        EXPECT_FALSE(AppFlag("isUpdating"));
        EXPECT_FALSE(AppFlag("appUpdateDownloaded"));
        EXPECT_TRUE(TempFiles().empty());
        EXPECT_FALSE(std::filesystem::exists(Finished(tc.ver)));
    }
    std::vector<std::string> left;
    // Looks at the whole folder, not just at the "vq" names, so a leftover under an unexpected
    // name is found as well.
    for (const auto& e : std::filesystem::directory_iterator(mUserPath)) left.push_back(e.path().string());
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
}

// A failed download cannot delete its file while writes are queued. It is counted as a discard
// until their reports are in, and only then is the file removed.
TEST_F(UpdateTest, AFailedDownloadRemovesItsFileOnlyAfterItsQueuedWritesReported) {
    Install(InstalledManifest());
    WriteFile(mServe + "/chirpadoo.tar.gz", mPackage);
    Publish(Published("1.4", mBase + "/short/chirpadoo.tar.gz", Sha256Hex(mPackage)));
    AddGate();
    mGate->mHold = true;
    mApp->DoAppVersionCheck(true);
    // The body ends early: the download fails while the report of a written part is held.
    ASSERT_TRUE(Pump([&] { return !AppFlag("isUpdating") && !mGate->mHeld.empty(); }, 60000));
    EXPECT_EQ(mApp->GetDiscardCount(), 1u);
    EXPECT_EQ(TempFiles().size(), 1u) << "a write may still come: the file waits for it";
    mGate->mReleasing = true;
    // mReleasing is set by now, so the gate lets these copies pass and the application can finish
    // the discard.
    for (auto& held : mGate->mHeld) mHandler->PostEvent(held.Get());
    ASSERT_TRUE(Pump([&] { return mApp->GetDiscardCount() == 0; }, 60000));
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_FALSE(AppFlag("appUpdateDownloaded"));
}

// The installed link names a file the server does not have. The error must bring isUpdating down
// again, or later checks would be blocked for the rest of the run.
TEST_F(UpdateTest, AManifestThatIsNotThereEndsTheCheck) {
    Install(InstalledManifest(mBase + "/nothing.json"));
    Check();
    EXPECT_FALSE(AppFlag("isUpdating"));
    EXPECT_TRUE(Logged("cChirpadoo_App::DoAppVersionCheck(404)"));
    // The next check may run.
    ClearLog();
    Check();
    EXPECT_TRUE(Logged("cChirpadoo_App::DoAppVersionCheck(404)"));
}

TEST_F(UpdateTest, AUserCheckHandsTheCheckedPackageToTheUpdater) {
    const std::string install = mRoot + "/install";
    std::filesystem::create_directories(install);
    // An empty file is enough: the updater only has to exist beside the program, since the
    // override below takes the place of starting it.
    WriteFile(install + "/vqupdate", "");
    SetText("ExeFullPath", install + "/chirpadoo");
    SetText("AppInstance", "201600010");
    std::vector<std::vector<std::string>> started;
    // Records the argument list and reports success, so the hand-over runs through without a real
    // process.
    mApp->mProcessExecuteOverride = [&started](const std::vector<std::string>& args) {
        started.push_back(args);
        return true;
    };
    // The run's own arguments go on to the next run as they were, quotes and blanks included.
    const std::vector<std::string> given = {"-PortBaseHTTP=9000", "-adminPassword=se cr\"et", "-cfg=/a b/c.cfg"};
    mApp->SetStartArguments(given);
    Install(InstalledManifest());
    WriteFile(mServe + "/chirpadoo.tar.gz", mPackage);
    Publish(Published("1.3", mBase + "/chirpadoo.tar.gz", Sha256Hex(mPackage)));
    // After the download the exit code is set for the hand-over, and that is what ends the wait
    // here, as isUpdating stays up.
    Check(false);
    ASSERT_EQ(started.size(), 1u);
    std::vector<std::string> expected = {install + "/vqupdate",
                                         "-app=" + install + "/chirpadoo",
                                         "-dir=" + mRoot,
                                         "-instance=201600010",
                                         "-ports=8080,8480",
                                         "-action=update",
                                         "-pkg=" + Finished("1.3"),
                                         "-backup=0",
                                         "-sha256=" + Sha256Hex(mPackage),
                                         "--"};
    // Everything after "--" belongs to the next run. The arguments are passed as separate strings,
    // so the blank and the quote in the password need no escaping.
    expected.insert(expected.end(), given.begin(), given.end());
    EXPECT_EQ(started[0], expected);
    EXPECT_EQ(mApp->GetExitCode(), AppExit::kAppExit);
    EXPECT_FALSE(AppFlag("appUpdateDownloaded")) << "a start that finds the old version does not hand over again";
    EXPECT_TRUE(AppFlag("isUpdating"));

    // The restart's arguments.
    started.clear();
    // A restart uses the same updater and the same leading arguments, but without the package,
    // backup and hash ones.
    mApp->RestartApplication();
    ASSERT_EQ(started.size(), 1u);
    expected = {install + "/vqupdate",
                "-app=" + install + "/chirpadoo",
                "-dir=" + mRoot,
                "-instance=201600010",
                "-ports=8080,8480",
                "-action=restart",
                "--"};
    expected.insert(expected.end(), given.begin(), given.end());
    EXPECT_EQ(started[0], expected);
}

// Port 9301 with instance id 1 goes on as base 9300. The old argument is taken out and the new one
// added at the end, so "-x=1" moves to the front.
TEST_F(UpdateTest, APortTheAdminPageChangedReplacesTheGivenPortBase) {
    SetText("AppInstanceId", "1");
    mAppConfig->SetUint16(cAssetKey::FromText("httpd[hostport]"), 9301);
    struct {
        const char* what;
        std::vector<std::string> args;
        bool changed;
        bool givenElsewhere;
        // The name is matched whole and without regard to case, with "=", ":" or a separate value.
        // "-PortBaseHTTPS" therefore stays, and "9000" as a separate argument goes together with
        // its name.
        std::vector<std::string> next;
    } cases[] = {
        {"no change", {"-PortBaseHTTP=9000", "-x=1"}, false, true, {"-PortBaseHTTP=9000", "-x=1"}},
        {"replaced", {"-PortBaseHTTP=9000", "-x=1"}, true, true, {"-x=1", "-PortBaseHTTP=9300"}},
        {"separate value", {"-PortBaseHTTP", "9000", "-x=1"}, true, true, {"-x=1", "-PortBaseHTTP=9300"}},
        {"other case and separator", {"-portbasehttp:9000"}, true, true, {"-PortBaseHTTP=9300"}},
        {"a like name stays", {"-PortBaseHTTPS=1"}, true, false, {"-PortBaseHTTPS=1"}},
        {"from the environment", {"-x=1"}, true, true, {"-x=1", "-PortBaseHTTP=9300"}},
        {"stored port used anyway", {"-x=1"}, true, false, {"-x=1"}},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // A new application object for each case, so that neither the arguments nor the
        // changed-port mark carries over.
        tAutoRefCount<cChirpadoo_App> app(new ZK_NEW(kMemSystem, "cChirpadoo_App") cChirpadoo_App());
        app->UseAppConfig(mAppConfig.Get());
        app->SetStartArguments(tc.args);
        // The last two cases differ only in this flag. A base given outside the arguments has to
        // be overridden on the next command line; when none was given, nothing is added.
        mConfig->SetBool(cAssetKey::FromText("PortBaseHTTPGiven"), tc.givenElsewhere);
        if (tc.changed) app->MarkPagePortChanged();
        EXPECT_EQ(app->NextRunArgs(), tc.next);
    }
}

TEST_F(UpdateTest, APendingPackageIsInstalledAtTheNextUserCheckOnlyWhileItStillMatches) {
    const std::string install = mRoot + "/install";
    std::filesystem::create_directories(install);
    SetText("ExeFullPath", install + "/chirpadoo");
    int starts = 0;
    mApp->mProcessExecuteOverride = [&starts](const std::vector<std::string>&) {
        ++starts;
        return true;
    };
    WriteFile(Finished("1.3"), mPackage);
    // A check can change these values, a refusal for one clears the downloaded flag, so the
    // waiting state is set up anew before each step.
    auto pending = [&] {
        mAppConfig->SetBool(cAssetKey::FromText("isUpdating"), false);
        mAppConfig->SetBool(cAssetKey::FromText("isAppVersionUpToDate"), false);
        mAppConfig->SetBool(cAssetKey::FromText("appUpdateDownloaded"), true);
        mAppConfig->SetString(cAssetKey::FromText("appUpdateFilename"), Finished("1.3").c_str());
        mAppConfig->SetString(cAssetKey::FromText("appUpdateSha256"), Sha256Hex(mPackage).c_str());
    };
    // No updater beside the program: nothing starts, the program keeps running.
    pending();
    // The results are read without pumping events, so a hand-over from a waiting package has to
    // happen inside this call.
    mApp->DoAppVersionCheck(false);
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(mApp->GetExitCode(), 0);
    mApp->RestartApplication();
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(mApp->GetExitCode(), 0);

    WriteFile(install + "/vqupdate", "");
    // The automatic check only downloads; it never installs.
    pending();
    mApp->DoAppVersionCheck(true);
    EXPECT_EQ(starts, 0);
    // The file changed on disk since it was checked: refused.
    pending();
    // The recorded hash is still that of the original bytes, so the longer file no longer matches.
    // The refusal also drops the downloaded flag, so the same file is not tried again.
    WriteFile(Finished("1.3"), mPackage + "tampered");
    mApp->DoAppVersionCheck(false);
    EXPECT_EQ(starts, 0);
    EXPECT_FALSE(AppFlag("appUpdateDownloaded"));
    EXPECT_EQ(mApp->GetExitCode(), 0);
    // Whole again: handed over without asking the network.
    WriteFile(Finished("1.3"), mPackage);
    pending();
    mApp->DoAppVersionCheck(false);
    // This is the first start in the whole test; the steps before it left the counter at 0.
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(mApp->GetExitCode(), AppExit::kAppExit);
}

TEST_F(UpdateTest, TheAutomaticScheduleUsesASaneInterval) {
    int checks = 0;
    // Replaces the real check, so the test needs no network and sees that the schedule asks for a
    // download only.
    mApp->mVersionCheckOverride = [&checks](bool checkOnly) {
        EXPECT_TRUE(checkOnly);
        ++checks;
    };
    struct {
        uint64 minutes;
        uint64 used;
    } cases[] = {{0, 1440}, {1, 60}, {59, 60}, {60, 60}, {1440, 1440}, {10080, 10080}};
    // 0 falls back to 1440 minutes, 1 to 59 are raised to 60, and larger values are used as they
    // are.
    mAppConfig->SetBool(cAssetKey::FromText("enableAutoUpdate"), true);
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.minutes);
        mAppConfig->SetUint64(cAssetKey::FromText("AutoUpdateInterval"), tc.minutes);
        mApp->SetNextUpdateCheck(1000);
        const int before = checks;
        // The time equals the due time here; a check starts only once the time is later than that.
        mApp->RunAutoUpdateCheck(1000);  // not past the due time yet
        EXPECT_EQ(checks, before);
        mApp->RunAutoUpdateCheck(5000);
        EXPECT_EQ(checks, before + 1);
        // The next time is counted from the moment of the run, 5000, not from the missed due time,
        // 1000. A setting of 1 minute gives 5000 + 60 * 60000 = 3605000.
        EXPECT_EQ(mApp->GetNextUpdateCheck(), 5000 + tc.used * 60000);
    }
    mAppConfig->SetBool(cAssetKey::FromText("enableAutoUpdate"), false);
    mApp->SetNextUpdateCheck(0);
    const int before = checks;
    // The due time 0 is long past, so only the switch keeps the check from running.
    mApp->RunAutoUpdateCheck(999999);
    EXPECT_EQ(checks, before);
}

}  // namespace
