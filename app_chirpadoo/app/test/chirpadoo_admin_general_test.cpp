// The general admin pages over a real web server on 127.0.0.1 (python3 and curl as clients),
// and the telemetry report.
#include <fstream>
#include <regex>

#include "chirpadoo_telemetry.h"
#include "chirpadoo_test_fixture.h"
#include "zktime_fake.h"
#include "zktest_plugin.h"
#include "zkwinos.h"

namespace {

using namespace apptest;

// Checks the admin handlers of the application as a client sees them: each test stores settings,
// requests a page from a running local server and compares the status, headers, text or JSON.
// Routes are registered in SetUp through Add, which also remembers them for the sitemap check.
// Fetch runs curl and splits its output, and GetJson builds on it for JSON pages. A few tests call
// the application directly instead, where the state before an answer is sent matters or no server
// is needed. The settings are read at request time, so a test changes them between requests
// without restarting anything.
class AdminGeneralTest : public cAppFixture {
protected:
    void SetUp() override {
        cAppFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the code below would go on with a half-built fixture.
        if (HasFatalFailure()) return;
        // The server has to be started first, because its port goes into both HTTPPort and the
        // HTTPD address, and the links expected in the tests are built from the same number.
        mPort = StartPlain();
        mConfig->SetUint16(cAssetKey::FromText("HTTPPort"), mPort);
        SetText("HTTPD", "http://localhost:" + std::to_string(mPort));
        SetText("MakerWebSite", "https://maker.test");
        for (const char* route :
             {"/version", "/news", "/audio/options/outputdrivers", "/admin/theme", "/profile", "/admin/telemetry",
              "/admin/sendtelemetry", "/admin/options/themes", "/viewer/options/viewertypes",
              "/admin/options/sysloglevels"})
            Add(route, &cChirpadoo_App::OnHttpGet);
        Add("/shutdown", &cChirpadoo_App::OnHTTPShutdown);
        Add("/update", &cChirpadoo_App::OnHTTPUpdate);
        Add("/restart", &cChirpadoo_App::OnHTTPRestart);
        Add("/test", &cChirpadoo_App::OnHTTPTest);
        Add("/sitemap", &cChirpadoo_App::OnHTTPSitemap);
    }
    void Add(const char* route, uint32 (cChirpadoo_App::*handler)(cHttpTransaction*)) {
        mHttpd->AddUrlHandler(cZKString(route), NewCallback<cChirpadoo_App, cHttpTransaction>(mApp.Get(), handler, {}, route));
        // Kept so that the sitemap test can prove each route added here is known to the server.
        mRouteList.emplace_back(route);
    }
    // One GET with curl: {status, body, headers (lower-case names)}.
    Json::Value Fetch(const std::string& path) {
        const std::string head = mRoot + "/fetch.head", body = mRoot + "/fetch.body";
        // Old output is removed first, so a request that fails cannot pass by showing the answer
        // of the one before.
        std::filesystem::remove(head);
        std::filesystem::remove(body);
        EXPECT_EQ(RunPeer("curl -s -D '" + head + "' -o '" + body + "' 'http://127.0.0.1:" + std::to_string(mPort) + path + "'"), 0);
        Json::Value answer;
        std::istringstream lines(ReadFile(head));
        std::string line;
        bool first = true;
        while (std::getline(lines, line)) {
            // Header lines end in CR LF and getline takes off only the LF.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (first) {
                // In "HTTP/1.1 200 OK" the three characters from index 9 are "200". A status line
                // too short to hold them gives 0.
                answer["status"] = line.size() > 12 ? std::atoi(line.substr(9, 3).c_str()) : 0;
                first = false;
                continue;
            }
            const size_t colon = line.find(':');
            // The blank line that ends the headers has no colon and is skipped here.
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            // The cast to unsigned char is needed because tolower is undefined for negative
            // values, which a plain char can hold.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Skips the colon and the space after it. A header that occurs twice keeps its last
            // value.
            answer["headers"][name] = line.substr(colon + 2);
        }
        answer["body"] = ReadFile(body);
        return answer;
    }
    // Goes through a real request like Fetch, but drops the status and headers; use Fetch where
    // those are part of the check.
    Json::Value GetJson(const std::string& path) {
        Json::Value answer = Fetch(path);
        Json::Value body;
        cZKString(answer["body"].asCString()).ToJson(body);
        return body;
    }
    uint16 mPort = 0;
    std::vector<std::string> mRouteList;
};

TEST_F(AdminGeneralTest, VersionHasAnUpdateOnlyWhileOneIsPending) {
    mConfig->SetUint32(cAssetKey::FromText("versionMajor"), 3);
    mConfig->SetUint32(cAssetKey::FromText("versionMinor"), 1);
    mConfig->SetUint32(cAssetKey::FromText("versionBuild"), 7);
    SetText("AppVersionFriendly", "v3.1.0.7");
    // The setting is in minutes and the page answers in seconds: 120 * 60 = 7200.
    mAppConfig->SetUint64(cAssetKey::FromText("AutoUpdateInterval"), 120);
    mAppConfig->SetString(cAssetKey::FromText("AppVersionPending"), "3.2");
    // All four combinations of the two flags. Only the last, not up to date with the download
    // finished, may offer an update; a version that is merely known to be newer is not enough.
    struct {
        bool upToDate, downloaded, update;
    } cases[] = {{false, false, false}, {true, true, false}, {true, false, false}, {false, true, true}};
    for (auto& tc : cases) {
        // Puts the two flags in the failure text, for example "01" for the case that expects an
        // update.
        SCOPED_TRACE(std::to_string(tc.upToDate) + std::to_string(tc.downloaded));
        mAppConfig->SetBool(cAssetKey::FromText("isAppVersionUpToDate"), tc.upToDate);
        mAppConfig->SetBool(cAssetKey::FromText("appUpdateDownloaded"), tc.downloaded);
        Json::Value v = GetJson("/version");
        EXPECT_EQ(v["current"]["link"].asString(), "https://maker.test/chirpadoo/changelists/chirpadoo-3-1-0-7");
        EXPECT_EQ(v["current"]["title"].asString(), "v3.1.0.7");
        EXPECT_EQ(v["updateInterval"].asUInt64(), 7200u);
        // Checks that the member is absent, not just empty, when there is nothing to install.
        EXPECT_EQ(v.isMember("update"), tc.update);
        if (tc.update) {
            EXPECT_EQ(v["update"]["link"].asString(), "http://localhost:" + std::to_string(mPort) + "/update");
            EXPECT_EQ(v["update"]["title"].asString(), "3.2");
        }
    }
    mAppConfig->SetString(cAssetKey::FromText("newsTitle"), "Hello");
    mAppConfig->SetString(cAssetKey::FromText("newsLink"), "https://maker.test/n");
    mAppConfig->SetUint64(cAssetKey::FromText("AutoUpdateInterval"), 0);  // counts as a day
    Json::Value n = GetJson("/news");
    EXPECT_EQ(n["title"].asString(), "Hello");
    EXPECT_EQ(n["link"].asString(), "https://maker.test/n");
    // No excerpt was stored in this test, and the page still gives an empty text for it.
    EXPECT_EQ(n["excerpt"].asString(), "");
    EXPECT_EQ(n["updateInterval"].asUInt64(), 86400u);
}

TEST_F(AdminGeneralTest, OptionListsComeInTheirOrder) {
    Json::Value drivers = GetJson("/audio/options/outputdrivers");
    ASSERT_TRUE(drivers.isArray());
    ASSERT_GE(drivers.size(), 1u);
    // Only the first entry is fixed; the others depend on the audio drivers of the machine, hence
    // the check for at least one entry above.
    EXPECT_EQ(drivers[0]["text"].asString(), "None");
    EXPECT_EQ(drivers[0]["value"].asInt(), -1);

    // The single types are separate bits, so they can be combined: 1, 2, 4, 8 and 16, then 32768,
    // which is bit 15. All is 65535, the lower 16 bits set, and so includes bits that have no
    // entry of their own.
    const std::vector<std::pair<std::string, uint32>> types = {{"Viewer", 1},     {"Follower", 2}, {"Subscriber", 4},
                                                               {"Moderator", 8},  {"Host", 16},    {"Streamer", 32768},
                                                               {"All", 65535}};
    Json::Value v = GetJson("/viewer/options/viewertypes");
    // A fatal check, because the loop uses the answer's size to index the expected list and would
    // run past its end if the answer were longer.
    ASSERT_EQ(v.size(), types.size());
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i]["text"].asString(), types[i].first);
        EXPECT_EQ(v[i]["value"].asUInt(), types[i].second);
    }
    const char* const levels[] = {"0 - system is unusable",        "1 - action must be taken immediately",
                                  "2 - critical conditions",       "3 - error conditions",
                                  "4 - warning conditions",        "5 - normal but significant condition",
                                  "6 - informational",             "7 - debug-level messages"};
    Json::Value l = GetJson("/admin/options/sysloglevels");
    ASSERT_EQ(l.size(), 8u);
    for (Json::ArrayIndex i = 0; i < 8; ++i) {
        EXPECT_EQ(l[i]["text"].asString(), levels[i]);
        // Each level's value equals its position, so the order of the list carries meaning and is
        // checked together with the text.
        EXPECT_EQ(l[i]["value"].asInt(), static_cast<int>(i));
    }
}

TEST_F(AdminGeneralTest, ThemesAreFoundAgainOnEveryRequest) {
    // Before any folder is added the list holds just the default theme, which gives the later
    // sizes their base.
    Json::Value t = GetJson("/admin/options/themes");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]["text"].asString(), "Default");
    EXPECT_EQ(t[0]["value"].asString(), "qxdefault");
    // Theme folders added while the program runs.
    std::filesystem::create_directories(mRoot + "/htdocs/themes/blue");
    WriteFile(mRoot + "/htdocs/themes/blue/qxtheme_manifest.json", "{\"name\":\"Blue\",\"id\":\"qxblue\"}");
    std::filesystem::create_directories(mRoot + "/htdocs/themes/list");
    // This is valid JSON but an array, so it has no name or id to read. It adds no entry, leaves a
    // log line and does not keep the other themes from being listed: default plus Blue makes 2.
    WriteFile(mRoot + "/htdocs/themes/list/qxtheme_manifest.json", "[1,2]");
    t = GetJson("/admin/options/themes");
    ASSERT_EQ(t.size(), 2u) << t.toStyledString();
    EXPECT_EQ(t[1]["text"].asString(), "Blue");
    EXPECT_EQ(t[1]["value"].asString(), "qxblue");
    EXPECT_TRUE(Logged("OnAdminGet(RegisterTheme) - Json::Exception()"));
    std::filesystem::create_directories(mRoot + "/htdocs/themes/broken");
    // Text that does not parse behaves differently from the array above: it does add an entry, one
    // whose text and value are null, so the size grows to 3.
    WriteFile(mRoot + "/htdocs/themes/broken/qxtheme_manifest.json", "not json at all");
    t = GetJson("/admin/options/themes");
    ASSERT_EQ(t.size(), 3u) << t.toStyledString();
    bool nullEntry = false;
    // The entry may stand at any position, so all are searched. Reading a missing member of a
    // const value also gives null, so this accepts both an absent member and an explicit null.
    for (const auto& e : t) nullEntry |= e["text"].isNull() && e["value"].isNull();
    EXPECT_TRUE(nullEntry);
}

// Lower-case letters, digits and the underscore pass, as in "my_theme2". A path, markup, an empty
// text and an upper-case letter each fall back to "qxdefault", so a stored value never reaches the
// page unless it has the form of an id.
TEST_F(AdminGeneralTest, TheThemeIdIsPlainTextAndOnlyAnId) {
    struct {
        const char* stored;
        const char* served;
    } cases[] = {{"qxdark", "qxdark"}, {"my_theme2", "my_theme2"}, {"../../etc", "qxdefault"},
                 {"<script>", "qxdefault"}, {"", "qxdefault"}, {"Dark", "qxdefault"}};
    for (auto& tc : cases) {
        mAppConfig->SetString(cAssetKey::FromText("themeWebUI"), tc.stored);
        Json::Value a = Fetch("/admin/theme");
        EXPECT_EQ(a["status"].asInt(), 200);
        EXPECT_EQ(a["body"].asString(), tc.served) << tc.stored;
        // rfind with position 0 tests for a prefix, so a charset after the media type is accepted.
        EXPECT_EQ(a["headers"]["content-type"].asString().rfind("text/plain", 0), 0u) << a["headers"].toStyledString();
    }
}

TEST_F(AdminGeneralTest, SmallPages) {
    Json::Value a = Fetch("/test");
    EXPECT_EQ(a["body"].asString(), "nothing here");
    a = Fetch("/profile");
    EXPECT_EQ(a["body"].asString(), "<p>profile dump");
    Json::Value s = GetJson("/admin/sendtelemetry");
    EXPECT_EQ(s["title"].asString(), "Upload Telemetry Report");
    EXPECT_EQ(s["result"].asString(), "Successful");
    a = Fetch("/sitemap");
    std::string expected = "<html><head><title>Sitemap - registered URLS</title></head><body><ul>";
    std::vector<std::string> all;
    // The expected page is built from the server's own list, because that may hold URLs beyond
    // those added here and its order decides the order of the links.
    mHttpd->ForEachUrl([&all](const cZKString& url) { all.emplace_back(url.GetString()); });
    // Without this check a route missing from the server would be missing from both the page and
    // the expected text, and the comparison below would still pass.
    for (const auto& route : mRouteList) EXPECT_NE(std::find(all.begin(), all.end(), route), all.end()) << route;
    for (const auto& url : all)
        expected += "<li><a href=\"http://localhost:" + std::to_string(mPort) + url + "\">" + url + "</a></li>";
    expected += "</ul></body></html>";
    EXPECT_EQ(a["body"].asString(), expected);
}

TEST_F(AdminGeneralTest, ShutdownRestartAndUpdateActOnlyAfterTheAnswerWasWritten) {
    int restarts = 0, checks = 0;
    // The overrides replace the real restart and version check with counters, so the test process
    // itself is not restarted and no update is looked up.
    mApp->mRestartOverride = [&restarts] { ++restarts; };
    mApp->mVersionCheckOverride = [&checks](bool checkOnly) {
        // An update asked for by the user must do more than check, so the flag has to be false.
        EXPECT_FALSE(checkOnly);
        ++checks;
    };
    // The handlers themselves only mark the answer.
    tAutoRefCount<cHttpTransaction> t(new ZK_NEW(kMemEvents, "cHttpTransaction") cHttpTransaction());
    // Called on a bare transaction that no server will send, so nothing that waits for the written
    // answer can happen; the exit code and both counters must stay at 0.
    mApp->OnHTTPShutdown(t.Get());
    mApp->OnHTTPRestart(t.Get());
    mApp->OnHTTPUpdate(t.Get());
    EXPECT_EQ(mApp->GetExitCode(), 0);
    EXPECT_EQ(restarts + checks, 0);

    const std::string out = mRoot + "/restart.out";
    ASSERT_EQ(RunPeer("curl -s -o '" + out + "' http://127.0.0.1:" + std::to_string(mPort) + "/restart"), 0);
    // The wait is on the counter and not on curl's result, because the action comes after the
    // answer and may still be outstanding when curl has finished.
    Pump([&] { return restarts == 1; });
    EXPECT_EQ(ReadFile(out),
              "<html><head><title> - Application Restarting</title></head><body><a href=\"/\">Home</a><br>"
              "<h3>Application Restarting</h3></body></html>");
    EXPECT_EQ(restarts, 1);

    const std::string head = mRoot + "/update.head";
    ASSERT_EQ(RunPeer("curl -s -D '" + head + "' -o /dev/null http://127.0.0.1:" + std::to_string(mPort) + "/update"), 0);
    Pump([&] { return checks == 1; });
    EXPECT_EQ(checks, 1);
    std::string h = ReadFile(head);
    EXPECT_NE(h.find("HTTP/1.1 303"), std::string::npos) << h;
    // The port in the address tells the remote page which local server to come back to.
    EXPECT_NE(h.find("https://maker.test/chirpadoo/update/?port=" + std::to_string(mPort)), std::string::npos) << h;
    // Restart and update have both run by now and must not have set an exit code; this also shows
    // that the change below comes from the shutdown request.
    EXPECT_EQ(mApp->GetExitCode(), 0);

    const std::string shut = mRoot + "/shutdown.head";
    ASSERT_EQ(RunPeer("curl -s -D '" + shut + "' -o /dev/null http://127.0.0.1:" + std::to_string(mPort) + "/shutdown"), 0);
    // Waits for any exit code other than 0; which one it is gets checked at the end.
    Pump([&] { return mApp->GetExitCode() != 0; });
    h = ReadFile(shut);
    EXPECT_NE(h.find("HTTP/1.1 303"), std::string::npos) << h;
    EXPECT_NE(h.find("Location: https://maker.test/chirpadoo/shutdown?port=" + std::to_string(mPort)), std::string::npos) << h;
    EXPECT_EQ(mApp->GetExitCode(), AppExit::kAppExit);
}

// A system whose memory the test chooses.
class cFakeSystem : public ZKPlatform::cISystemInfo {
public:
    // Reports that no processor sample is available, so the report has to be complete without one.
    bool SampleCpu(ZKPlatform::cCpuSample*) override { return false; }
    uint32 GetProcessorCount() override { return 2; }
    bool GetTotalPhysicalMemoryKB(uint64* out) override {
        *out = mKiB;
        return true;
    }
    // Read at each call, so it can be set at any time before the request that uses it.
    uint64 mKiB = 0;
};

TEST_F(AdminGeneralTest, TheTelemetryReport) {
    // The sizes are in KiB and a unit is 1024 * 1000 of them, rounded down: 16777216 / 1024000 is
    // 16.384 and gives 16, 1023999 gives 0 and 1024000 gives 1.
    EXPECT_EQ(std::string(FormatMemoryGB(16777216).GetString()), "16GB");
    EXPECT_EQ(std::string(FormatMemoryGB(1023999).GetString()), "0GB");
    EXPECT_EQ(std::string(FormatMemoryGB(1024000).GetString()), "1GB");

    cZKFakeClock clock(1700000000);
    cFakeSystem system;
    system.mKiB = 16777216;
    // The source is a pointer to a local object. It has to be reset before this test ends, so no
    // check that returns early may be put between here and the reset.
    SetSystemInfoSource(&system);
    // AppUptime holds the start time, not a duration. The start lies 90061 seconds before the fake
    // clock: 86400 + 3600 + 60 + 1, which the report shows as "1 days, 1:01:01".
    mConfig->SetUint64(cAssetKey::FromText("AppUptime"), 1700000000 - 90061);
    SetText("AppName", "chirpadoo");
    mAppConfig->SetString(cAssetKey::FromText("install_id"), "0a1b-2c3d-4e5f-6071");
    mAppConfig->SetString(cAssetKey::FromText("firstrun"), "2026-01-02 03:04:05");
    mAppConfig->SetBool(cAssetKey::FromText("enableAutoUpdate"), true);
    mAppConfig->SetUint32(cAssetKey::FromText("launched"), 9);
    // The stored count already includes the current run, so 3 must be reported as 2.
    mAppConfig->SetUint32(cAssetKey::FromText("crashes"), 3);
    Json::Value r = GetJson("/admin/telemetry");
    SetSystemInfoSource(nullptr);

    // The exact members of each object, with the empty key standing for the report itself.
    // getMemberNames returns sorted names, so these lists must be in alphabetical order, and an
    // additional member fails the test as well as a missing one.
    const std::map<std::string, std::vector<std::string>> members = {
        {"", {"ident", "platform", "plugins", "setup", "stats"}},
        {"ident", {"app", "firstrun", "install_id", "ver"}},
        {"platform", {"cpu", "cpuload", "mem", "vid", "vidh", "vidw"}},
        {"setup", {"enabledAutoUpdate"}},
        {"stats", {"crashes", "launched", "uptime"}},
    };
    for (const auto& [object, names] : members) {
        // Indexing a non-const value adds a null member when the name is missing. The root is
        // still compared unchanged, because the empty key sorts first in the map.
        const Json::Value& o = object.empty() ? r : r[object];
        EXPECT_EQ(o.getMemberNames(), names) << object;
    }
    EXPECT_EQ(r["ident"]["app"].asString(), "chirpadoo");
    EXPECT_EQ(r["ident"]["ver"].asString(), "1.2.3.4");
    EXPECT_EQ(r["ident"]["install_id"].asString(), "0a1b-2c3d-4e5f-6071");
    EXPECT_EQ(r["ident"]["firstrun"].asString(), "2026-01-02 03:04:05");
    EXPECT_EQ(r["platform"]["mem"].asString(), "16GB");
    EXPECT_TRUE(r["platform"]["cpu"].isDouble());
    EXPECT_TRUE(r["setup"]["enabledAutoUpdate"].asBool());
    EXPECT_EQ(r["stats"]["uptime"].asString(), "1 days, 1:01:01");
    EXPECT_EQ(r["stats"]["launched"].asUInt(), 9u);
    EXPECT_EQ(r["stats"]["crashes"].asUInt(), 2u) << "this run is not counted";
    EXPECT_TRUE(r["plugins"].isArray());
    EXPECT_EQ(r["plugins"].size(), 0u);
    EXPECT_TRUE(Logged("CPUInfo: "));
}

// A plugin whose status names itself differently.
class cRenamingPlugin : public cZKTestPlugin {
public:
    explicit cRenamingPlugin(const char* id, const char* name) : cZKTestPlugin(id), mName(name) {}
    int32 GetStatus(Json::Value& out) override {
        // With a null name the "name" already in the object is left as it is, so one class covers
        // both a plugin that renames itself and one that does not.
        if (mName != nullptr) out["name"] = mName;
        out["state"] = "ok";
        return 1;
    }
    // Only the pointer is kept, so the text must outlive the plugin; the string literals used here
    // do.
    const char* mName;
};

TEST_F(AdminGeneralTest, TelemetryListsThePluginsInListOrderWithTheirStatus) {
    // Added in the opposite order to the one expected in the report, so the test fails if plugins
    // are simply listed in the order they were added.
    ASSERT_TRUE(mApp->AddPlugin(nullptr, tAutoRefCount<cIPlugin>(new ZK_NEW(kMemMisc, "cRenamingPlugin")
                                                                     cRenamingPlugin("qxzeta", nullptr))));
    ASSERT_TRUE(mApp->AddPlugin(nullptr, tAutoRefCount<cIPlugin>(new ZK_NEW(kMemMisc, "cRenamingPlugin")
                                                                     cRenamingPlugin("qxalpha", "Alpha"))));
    Json::Value report(Json::objectValue);
    mApp->Telemetry(report);
    ASSERT_EQ(report["plugins"].size(), 2u);
    EXPECT_EQ(report["plugins"][0]["name"].asString(), "Alpha") << "the status replaces the id it was given";
    // This plugin gives no name of its own, so the id it was registered with remains.
    EXPECT_EQ(report["plugins"][1]["name"].asString(), "qxzeta");
    EXPECT_EQ(report["plugins"][1]["state"].asString(), "ok");
    // A path that is none of the handler's is left to the next stage.
    tAutoRefCount<cHttpTransaction> t(new ZK_NEW(kMemEvents, "cHttpTransaction") cHttpTransaction());
    t->mRequest.mUrl = "/admin/other";
    // A result of 0 together with an empty body means the request was not handled; a handler that
    // wrote something and still returned 0 would fail the next check.
    EXPECT_EQ(mApp->OnHttpGet(t.Get()), 0u);
    EXPECT_EQ(t->mResponseBody.Length(), 0u);
}

// Returns the value of the first line that starts with the name, so on a machine with several
// processors it describes the first one listed. A line "vendor_id : GenuineIntel" gives
// "GenuineIntel". The result is empty when the file cannot be read or no line matches.
std::string CpuInfoField(const std::string& name) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // This is a prefix test, so a short name can hit a longer one; ask for "model name" in
        // full, since "model" also starts other lines.
        if (line.rfind(name, 0) != 0) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // Drops the blanks after the colon; a value made only of blanks becomes empty.
        value.erase(0, value.find_first_not_of(" \t"));
        return value;
    }
    return std::string();
}

TEST_F(AdminGeneralTest, TheProcessorLineMatchesTheSystemsDescription) {
    const cCPUInfo cpu;
#if defined(__x86_64__) || defined(__i386__)
    // Fatal, because the comparisons below mean nothing without processor data. On other processor
    // types this whole block is left out and only the log line is checked.
    ASSERT_TRUE(cpu.mAvailable);
    EXPECT_EQ(std::string(cpu.mVendor.GetString()), CpuInfoField("vendor_id"));
    std::string brand = cpu.mBrand.GetString();
    // The brand text from CPUID can be padded with spaces, so both ends are trimmed before it is
    // compared with the kernel's version.
    brand.erase(0, brand.find_first_not_of(' '));
    brand.erase(brand.find_last_not_of(' ') + 1);
    // Under a hypervisor the kernel may keep the name it read at boot while CPUID answers
    // another one now; then only the vendor is compared.
    if (CpuInfoField("flags").find("hypervisor") == std::string::npos)
        EXPECT_EQ(brand, CpuInfoField("model name"));
    else
        EXPECT_FALSE(brand.empty());
    EXPECT_NE(cpu.mSignature, 0u);
#endif
    // Cleared so that the line found below must come from this call and not from earlier logging.
    ClearLog();
    mApp->LogCPUInfo();
    // The log line is expected with the brand as the object holds it, not the trimmed copy from
    // above.
    EXPECT_TRUE(Logged(std::string("CPUInfo: ") + cpu.mBrand.GetString() + " - " + cpu.mVendor.GetString()));
}

}  // namespace
