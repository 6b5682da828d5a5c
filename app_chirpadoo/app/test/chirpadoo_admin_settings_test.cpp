// The admin settings pages through the real web server: GET/POST round trips, partial bodies,
// the log masks, the web server port change and the first-install page.
#include <gtest/gtest.h>

#include "../../chirpadoo/test/qxpagefields_test_support.h"
#include "admin_test_support.h"
#include "chirpadoo_bootstrap.h"
#include "zkassetfactory.h"
#include "zkcommonfactory.h"
#include "zkaudioservice.h"
#include "zktest_configchanges.h"
#include "zktest_support.h"
#include "zklogger.h"

namespace {

using admintest::cAdminFixture;

// Fixture for the admin page tests: it wires the handlers under test to the routes the tests use,
// gives the asset manager a small set of themes and makes the temporary root the working folder.
// Tests then talk to the handlers either over HTTP with Ask and AskOne, or by calling them
// directly through the qxtest helpers, and check the result in mSettings, in mConfig and in the
// row read back by Stored().
class AdminSettingsTest : public cAdminFixture {
protected:
    void SetUp() override {
        cAdminFixture::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function alone, so the failure
        // has to be looked up here before anything is built on a half-made fixture.
        if (HasFatalFailure()) return;
        const struct {
            const char* route;
            admintest::tHandler handler;
        } kRoutes[] = {
            {"/admin/data/admin", &cChirpadoo_App::OnHttpGetAdmin},
            {"/admin/config/admin", &cChirpadoo_App::OnHttpPostAdmin},
            {"/admin/data/general", &cChirpadoo_App::OnHttpGetGeneral},
            {"/admin/config/general", &cChirpadoo_App::OnHttpPostGeneral},
            {"/admin/data/syslog", &cChirpadoo_App::OnHttpGetSyslog},
            {"/admin/config/syslog", &cChirpadoo_App::OnHttpPostSyslog},
            {"/admin/data/httpd", &cChirpadoo_App::OnHttpGetHttpd},
            {"/admin/config/httpd", &cChirpadoo_App::OnHttpPostHttpd},
            {"/install/data", &cChirpadoo_App::OnHttpGetInstall},
            {"/install/config", &cChirpadoo_App::OnHttpPostInstall},
        };
        for (const auto& r : kRoutes) AddRoute(r.route, r.handler);
        // The themes the general page's tests post, each a theme folder the list offers: the asset
        // manager scans the working folder, as the program's does.
        for (const std::string& id : {std::string("dark"), std::string("light"), std::string(64, 'a')}) {
            // The folder name is cut to eight characters while the manifest keeps the whole id:
            // the third theme sits in "aaaaaaaa" but is known by an id of 64 characters. The id in
            // the manifest is what a test posts, not the folder name.
            const std::string folder = mRoot + "/htdocs/themes/" + id.substr(0, 8);
            std::filesystem::create_directories(folder);
            WriteFile(folder + "/qxtheme_manifest.json", "{\"name\":\"" + id.substr(0, 8) + "\",\"id\":\"" + id + "\"}");
        }
        // Remembered before the switch to mRoot. The working folder belongs to the whole process,
        // so a test that did not put it back would change how later tests resolve relative paths.
        mOldCwd = std::filesystem::current_path();
        std::filesystem::current_path(mRoot);
        ASSERT_TRUE(RegisterCommonFactory());
        ASSERT_TRUE(RegisterAssetFactory());
        // Init comes after the theme folders are written and the working folder is set, since its
        // scan has to find both in place.
        ASSERT_TRUE(mAssets->Init());
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped early, so neither the asset manager nor the saved
        // folder can be taken for granted. An empty mOldCwd means the working folder was not
        // changed yet.
        if (mAssets.Get() != nullptr) mAssets->Shutdown();
        if (!mOldCwd.empty()) std::filesystem::current_path(mOldCwd);
        cAdminFixture::TearDown();
    }
    // Reads a text from the live settings, not from the stored row. The copy into a std::string is
    // made before the temporary that holds the characters is gone.
    std::string AppText(const char* key) { return mSettings->GetString(cAssetKey::FromText(key)).GetString(); }
    std::filesystem::path mOldCwd;
};

Json::Value Obj(const std::string& text) { return admintest::ParseJson(text); }

// Asks for the five pages in one batch with nothing set beforehand, so the bodies show what a page
// answers for missing keys. The answers are matched to the requests by position: a[0] is the admin
// page, a[4] the install page.
TEST_F(AdminSettingsTest, FreshSettingsAnswerTheGettersDefaults) {
    Json::Value list(Json::arrayValue);
    for (const char* path :
         {"/admin/data/admin", "/admin/data/general", "/admin/data/syslog", "/admin/data/httpd", "/install/data"})
        list.append(Request("GET", path));
    const Json::Value a = Ask(list);
    ASSERT_EQ(a.size(), 5u);
    for (const Json::Value& answer : a) {
        EXPECT_EQ(answer["status"].asInt(), 200);
        // A find result of 0 means the header starts with this text, so a charset after it does
        // not fail the test.
        EXPECT_EQ(answer["headers"]["content-type"].asString().find("application/json"), 0u);
    }
    EXPECT_EQ(Parse(a[0]["body"].asString()), Obj(R"({"streamer_nick":"","enableGreeting":false,"greeting":""})"));
    EXPECT_EQ(Parse(a[1]["body"].asString()),
              Obj(R"({"enableFirstInstall":false,"launchWebUI":false,"themeWebUI":"","enableAutoUpdate":false,
                      "AutoUpdateInterval":1440,"enableTelemetry":false,"enableHallOfFame":false,
                      "enableWidget_viewers":false})"));
    const Json::Value syslog = Parse(a[2]["body"].asString());
    // Thirteen channel flags plus log_enabled and loglevel make 15. The count catches a field that
    // is added to the page without a default being checked here.
    EXPECT_EQ(syslog.size(), 15u);
    for (const std::string& name : syslog.getMemberNames())
        if (name != "loglevel") {
            EXPECT_EQ(syslog[name], Json::Value(false)) << name;
        }
    EXPECT_EQ(syslog["loglevel"].asUInt(), 0u);
    EXPECT_EQ(Parse(a[3]["body"].asString()), Obj(R"({"enabled":true,"httpd_hostname":"","httpd[hostport]":0})"));
    EXPECT_EQ(Parse(a[4]["body"].asString()),
              Obj(R"({"streamer_nick":"","enableAutoUpdate":false,"enableTelemetry":false,"enableHallOfFame":false})"));
    // Only the install page writes its body itself: no cache-control there.
    EXPECT_EQ(a[0]["headers"]["cache-control"].asString(), "no-cache");
    EXPECT_FALSE(a[4]["headers"].isMember("cache-control"));
}

// Each page: a whole body reads back as posted and is in the stored row; a partial body stores
// the getters' defaults for what it leaves out.
TEST_F(AdminSettingsTest, PagesRoundTripAndPartialBodiesKeepWhatTheyOmit) {
    // One row per page. The last text is what the page must show after the whole body and then the
    // partial one: fields the partial body omits keep their values. On the general page, posting
    // the theme "light" and launchWebUI leaves enableTelemetry at the true stored by the first
    // post.
    const struct {
        const char* get;
        const char* post;
        const char* whole;
        const char* partial;
        const char* afterPartial;
    } kPages[] = {
        {"/admin/data/admin", "/admin/config/admin",
         R"({"streamer_nick":"Kim","enableGreeting":true,"greeting":"hi all"})", R"({"streamer_nick":"Kim"})",
         R"({"streamer_nick":"Kim","enableGreeting":true,"greeting":"hi all"})"},
        {"/admin/data/general", "/admin/config/general",
         R"({"enableFirstInstall":true,"launchWebUI":true,"themeWebUI":"dark","enableAutoUpdate":false,
             "AutoUpdateInterval":1440,"enableTelemetry":true,"enableHallOfFame":true,"enableWidget_viewers":true})",
         R"({"themeWebUI":"light","launchWebUI":true})",
         R"({"enableFirstInstall":true,"launchWebUI":true,"themeWebUI":"light","enableAutoUpdate":false,
             "AutoUpdateInterval":1440,"enableTelemetry":true,"enableHallOfFame":true,"enableWidget_viewers":true})"},
        {"/admin/data/syslog", "/admin/config/syslog",
         R"({"log_enabled":true,"loglevel":5,"logInit":true,"logMain":false,"logInput":true,"logNet":false,
             "logSim":true,"logWin":true,"logFileIO":false,"logFE":true,"logRenderer":false,"logDevice":true,
             "logSound":false,"logDB":true,"logScript":true})",
         R"({"logNet":true})",
         R"({"log_enabled":true,"loglevel":5,"logInit":true,"logMain":false,"logInput":true,"logNet":true,
             "logSim":true,"logWin":true,"logFileIO":false,"logFE":true,"logRenderer":false,"logDevice":true,
             "logSound":false,"logDB":true,"logScript":true})"},
    };
    // The four requests of a page depend on their order, because the partial post builds on what
    // the whole one stored. The pages run one after another against the same settings.
    for (const auto& page : kPages) {
        SCOPED_TRACE(page.post);
        Json::Value list(Json::arrayValue);
        list.append(Request("POST", page.post, page.whole));
        list.append(Request("GET", page.get));
        list.append(Request("POST", page.post, page.partial));
        list.append(Request("GET", page.get));
        const Json::Value a = Ask(list);
        ASSERT_EQ(a.size(), 4u);
        EXPECT_EQ(a[0]["status"].asInt(), 200);
        EXPECT_EQ(Parse(a[1]["body"].asString()), Obj(page.whole));
        EXPECT_EQ(Parse(a[3]["body"].asString()), Obj(page.afterPartial));
        // The row holds what the page answers.
        tAutoRefCount<cPluginConfig> stored = Stored();
        const Json::Value expected = Obj(page.afterPartial);
        for (const std::string& name : expected.getMemberNames()) {
            // Each field is read by its JSON type, with a fallback that cannot pass for the
            // expected value: the opposite for a bool, and 99 for a number, where 1440 and 5 are
            // expected. A key that was not stored therefore fails here instead of matching by
            // chance.
            const cAssetKey key = cAssetKey::FromText(name.c_str());
            if (expected[name].isBool())
                EXPECT_EQ(stored->GetBool(key, !expected[name].asBool()), expected[name].asBool()) << name;
            else if (expected[name].isString())
                EXPECT_EQ(std::string(stored->GetString(key).GetString()), expected[name].asString()) << name;
            else
                EXPECT_EQ(stored->GetUint64(key, 99), expected[name].asUInt64()) << name;
        }
    }
    // The admin page answers null; the others their status object.
    const Json::Value admin = AskOne("POST", "/admin/config/admin", R"({"streamer_nick":"Lou"})");
    // This checks the start of the body, so white space after the null is allowed.
    EXPECT_EQ(admin["body"].asString().find("null"), 0u);
    EXPECT_EQ(admin["headers"]["content-type"].asString().find("application/json"), 0u);
    EXPECT_EQ(Parse(AskOne("POST", "/admin/config/general", "{}")["body"].asString()),
              Obj(R"({"title":"Admin Setup","result":"Successful"})"));
    // The streamer nick went to the streamer-viewer update each time, the stored one when missing.
    EXPECT_EQ(mStreamerNicks, (std::vector<std::string>{"Kim", "Kim", "Lou"}));
}

TEST_F(AdminSettingsTest, BodiesThatAreNoJsonObjectChangeNothing) {
    // Both values differ from what a fresh page shows, so a handler that fell back to defaults on
    // a bad body would be noticed.
    mSettings->SetString(cAssetKey::FromText("greeting"), "kept");
    mSettings->SetBool(cAssetKey::FromText("logDB"), true);
    Json::Value list(Json::arrayValue);
    // Five routes times five bodies give the 25 answers checked below. "[1,2]" and "42" are valid
    // JSON but no objects, the empty body has nothing to parse, and the last one breaks off in the
    // middle of a member.
    for (const char* post : {"/admin/config/admin", "/admin/config/general", "/admin/config/syslog",
                             "/admin/config/httpd", "/install/config"})
        for (const char* body : {"not json", "[1,2]", "42", "", "{\"greeting\":"})
            list.append(Request("POST", post, body));
    const Json::Value a = Ask(list);
    ASSERT_EQ(a.size(), 25u);
    for (const Json::Value& answer : a) EXPECT_EQ(answer["status"].asInt(), 400) << Text(answer);
    EXPECT_EQ(std::string(mSettings->GetString(cAssetKey::FromText("greeting")).GetString()), "kept");
    EXPECT_TRUE(mSettings->GetBool(cAssetKey::FromText("logDB"), false));
    EXPECT_TRUE(mStreamerNicks.empty());
}

// The steps build on each other, and calls lists the whole history up to that step, not what the
// step adds. Posting true twice leaves one entry, false adds the second, and the empty body keeps
// the stored false and so adds nothing.
TEST_F(AdminSettingsTest, GeneralPageSendsOrRemovesTheWidgetOnlyOnAChange) {
    const struct {
        const char* body;
        std::vector<bool> calls;
    } kSteps[] = {
        {R"({"enableWidget_viewers":true})", {true}},
        {R"({"enableWidget_viewers":true})", {true}},
        {R"({"enableWidget_viewers":false})", {true, false}},
        {R"({})", {true, false}},
    };
    for (const auto& step : kSteps) {
        AskOne("POST", "/admin/config/general", step.body);
        EXPECT_EQ(mWidgetCalls, step.calls) << step.body;
    }
}

TEST_F(AdminSettingsTest, AutoUpdateArmsTheNextCheckThirtyToOneEightySecondsAhead) {
    // Posting the setting as off must leave the planned time as it was, so the value is taken
    // before the first post.
    const uint64 before = mApp->GetNextUpdateCheck();
    AskOne("POST", "/admin/config/general", R"({"enableAutoUpdate":false})");
    EXPECT_EQ(mApp->GetNextUpdateCheck(), before);
    for (int i = 0; i < 3; ++i) {
        // The handler reads the clock somewhere between the two readings, so the lower bound
        // counts from the first and the upper bound from the second. With from = 1000 and to =
        // 1020 the check must fall at 31000 or later and before 181020. The posted interval of 60
        // minutes would be 3600000 ms, far outside this window: the first check does not wait for
        // a whole interval.
        const uint64 from = GetFrameworkTime();
        AskOne("POST", "/admin/config/general", R"({"enableAutoUpdate":true,"AutoUpdateInterval":60})");
        const uint64 to = GetFrameworkTime();
        EXPECT_GE(mApp->GetNextUpdateCheck(), from + 30000);
        EXPECT_LT(mApp->GetNextUpdateCheck(), to + 180000);
    }
}

// The general page against its route: each field takes what the page lets through and nothing
// more (an update check at most once an hour, at least once a year), a wrong value or a body that
// is no JSON object changes nothing, and an older install's interval of 0 shows as the day it
// counts as, so the page posts back a value its route takes.
TEST_F(AdminSettingsTest, TheGeneralPageTakesWhatItShowsAndNothingElse) {
    // These two call the handlers directly, without the web server in between. data returns the
    // parsed body of the page, post is handed on to the helpers that build the request.
    const auto data = [this] {
        return qxtest::CallRoute([this](cHttpTransaction* t) { return mApp->OnHttpGetGeneral(t); },
                                 cZKHttpRequest::kMethodGet, "/admin/data/general")
            .json;
    };
    const auto post = [this](cHttpTransaction* t) { return mApp->OnHttpPostGeneral(t); };
    const std::vector<qxtest::cPageField> fields =
        qxtest::ExpectFormKeepsItsRules("htlocal/admin/definition.json", "/admin/config/general", post, data);
    // Eight is the number of fields the general page answers, so a form that lost or gained one is
    // noticed.
    EXPECT_EQ(fields.size(), 8u);
    for (const uint64 stored : {0ull, 1ull, 59ull}) {
        // Written straight into the settings, past the route and its range check, to stand for
        // values the route would not take. 0 is shown as 1440, while 1 and 59 are raised to the
        // minimum of 60.
        mSettings->SetUint64(cAssetKey::FromText("AutoUpdateInterval"), stored);
        const Json::Value shown = data();
        EXPECT_EQ(shown["AutoUpdateInterval"].asUInt64(), stored == 0 ? 1440u : 60u) << stored;
        // What the page shows is posted back unchanged. It must be accepted and must read the same
        // afterwards, otherwise saving an untouched page would fail or alter a setting.
        const qxtest::cRouteReply saved = qxtest::CallRouteRaw(post, "/admin/config/general", qxtest::JsonText(shown));
        EXPECT_EQ(saved.status, 200) << saved.body;
        EXPECT_EQ(data(), shown);
    }
}

// The theme is one the themes list offers, or the one stored (a theme folder since removed keeps
// its setting); anything else is refused naming the field, with nothing changed.
TEST_F(AdminSettingsTest, TheThemeIsOneTheListOffersOrTheStoredOne) {
    mSettings->SetString(cAssetKey::FromText("themeWebUI"), "gone");
    // Saved as well as set, because a refused case compares the stored row too: the first case,
    // "zzz", expects to find "gone" there.
    ASSERT_TRUE(mSettings->Save());
    // The order carries meaning. "gone" has no theme folder and is taken while it is the stored
    // theme, but refused once "dark" has replaced it. "Dark", "light " and "../light" show that
    // the id must match exactly: in case, without a trailing space and without path parts. The
    // empty text is refused too.
    const struct {
        const char* theme;
        bool taken;
    } kCases[] = {
        {"zzz", false}, {"gone", true}, {"dark", true}, {"gone", false}, {"qxdefault", true}, {"", false},
        {"Dark", false}, {"light", true}, {"light ", false}, {"../light", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.theme);
        const std::string before = AppText("themeWebUI");
        Json::Value body(Json::objectValue);
        body["themeWebUI"] = c.theme;
        // The flag is flipped in each body next to the theme. When the theme is refused, the flag
        // must keep its old value as well, which shows that a post is taken whole or not at all.
        body["launchWebUI"] = !mSettings->GetBool(cAssetKey::FromText("launchWebUI"), false);
        const bool launch = body["launchWebUI"].asBool();
        Json::Value list(Json::arrayValue);
        list.append(Request("POST", "/admin/config/general", Text(body)));
        list.append(Request("GET", "/admin/data/general"));
        const Json::Value both = Ask(list);
        const Json::Value& a = both[0];
        const Json::Value answer = Parse(a["body"].asString());
        EXPECT_EQ(a["status"].asInt(), c.taken ? 200 : 400) << a["body"].asString();
        EXPECT_EQ(answer["result"].asString(), c.taken ? "Successful" : "Failed");
        if (!c.taken) {
            // rfind with position 0 can match at the start alone, so this asks for a message that
            // begins with the field name and a space.
            EXPECT_EQ(answer["message"].asString().rfind("themeWebUI ", 0), 0u) << a["body"].asString();
        }
        EXPECT_EQ(AppText("themeWebUI"), c.taken ? c.theme : before);
        EXPECT_EQ(std::string(Stored()->GetString(cAssetKey::FromText("themeWebUI")).GetString()),
                  c.taken ? c.theme : before);
        // The fallback is the opposite of the posted flag, so an accepted post that stored nothing
        // would fail.
        EXPECT_EQ(mSettings->GetBool(cAssetKey::FromText("launchWebUI"), !launch), c.taken ? launch : !launch);
        EXPECT_EQ(Parse(both[1]["body"].asString())["themeWebUI"].asString(), c.taken ? c.theme : before);
    }
}

TEST_F(AdminSettingsTest, LogPageSetsTheChannelAndLevelMasks) {
    cZKSysLog* made = nullptr;
    ASSERT_TRUE(cZKSysLog::Create(&made));
    // The smart pointer holds a reference of its own, so the one that came with Create is given
    // back. From here on log keeps the logger alive.
    tAutoRefCount<cZKSysLog> log(made);
    made->Release();
    ASSERT_TRUE(log->Init(mRoot.c_str(), "admintest", 0, 128, 0));
    mFw->SetLogger(log.Get());
    const std::string all = R"("logMain":true,"logInit":true,"logInput":true,"logNet":true,"logSim":true,
        "logWin":true,"logFileIO":true,"logFE":true,"logRenderer":true,"logDevice":true,"logSound":true,
        "logDB":true,"logScript":true)";
    // The fourth case appends logMain and logScript again with true, so both names occur twice in
    // that body. The expected mask 0x10001 relies on the later value winning.
    const std::string none = R"("logMain":false,"logInit":false,"logInput":false,"logNet":false,"logSim":false,
        "logWin":false,"logFileIO":false,"logFE":false,"logRenderer":false,"logDevice":false,"logSound":false,
        "logDB":false,"logScript":false)";
    // In order: what a post leaves out keeps its value; a level outside 0..7 is refused.
    const struct {
        std::string body;
        int status;
        uint32 channels;
        uint32 levels;
    } kCases[] = {
        {R"({"logWin":true})", 200, 384, 1},
        {"{" + all + "}", 200, 0x1FDFF, 1},
        {R"({"logInput":false,"loglevel":7})", 200, 0x1FDE3, 255},
        {"{" + none + R"(,"logMain":true,"logScript":true,"loglevel":6})", 200, 0x10001, 127},
        {R"({"loglevel":"2"})", 200, 0x10001, 7},
        {R"({"loglevel":31})", 400, 0x10001, 7},
        {R"({"logDB":"maybe"})", 400, 0x10001, 7},
    };
    for (const auto& c : kCases) {
        const Json::Value a = AskOne("POST", "/admin/config/syslog", c.body);
        EXPECT_EQ(a["status"].asInt(), c.status) << c.body;
        if (c.status == 200)
            EXPECT_EQ(Parse(a["body"].asString()), Obj(R"({"title":"Admin Setup","result":"Successful"})"));
        else
            EXPECT_EQ(Parse(a["body"].asString())["result"].asString(), "Failed") << c.body;
        // The "log" setting and the running logger must agree after each post, also after a
        // refused one, where the values of the previous case still stand. 12345 is not among the
        // expected masks, so a missing key fails.
        EXPECT_EQ(mConfig->GetUint32(cAssetKey::FromText("log"), 12345), c.channels) << c.body;
        EXPECT_EQ(log->GetChannelMask(), c.channels) << c.body;
        EXPECT_EQ(log->GetLevelMask(), c.levels) << c.body;
    }
    // Detaches the logger from the framework before log goes out of scope.
    mFw->SetLogger(nullptr);
}

// Returns a port that, with its TLS partner, nothing listens on.
uint16 FreePortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const uint16 p = nettest::FreePort();
        if (p >= 1024 && p + 400 <= 65535 && cChirpadoo_App::IsPortFree(p) && cChirpadoo_App::IsPortFree(p + 400))
            return p;
    }
    return 0;
}

TEST_F(AdminSettingsTest, PortChangeIsAnsweredFirstAndTheListenersMoveAfterTheWrite) {
    // The settings are made to match the listener that is already running, so that the first post
    // below, with the same port, counts as no change.
    mSettings->SetString(cAssetKey::FromText("httpd_hostname"), "127.0.0.1");
    mSettings->SetUint16(cAssetKey::FromText("httpd[hostport]"), mPort);
    // The application hears the write notifications as it does when running.
    tAutoRefCount<CallbackBase> notify = NewCallback<cChirpadoo_App, cIZKEvent>(
        mApp.Get(), &cChirpadoo_App::OnWriteNotify, {}, "cChirpadoo_App::OnWriteNotify");
    // The move hangs on this notification: the route just answers, and the listeners change once
    // the write of the answer has been reported.
    mHandler->AddHandler(kEID_OnWriteNotify, cIZKEvent::kPriorityDefault, notify);
    int moves = 0;
    uint16 answeredPort = 0;
    uint16 newPort = FreePortPair();
    ASSERT_NE(newPort, 0);
    // Takes the place of the application's own port change, so the test can count the calls and
    // see which port was served at that time. The setting already holds the new port when this
    // runs, hence the restart reads it from there.
    mApp->mPortChangeOverride = [&] {
        // The page was written before this runs: the old listener still served it.
        ++moves;
        answeredPort = mHttpd->GetPort(1);
        mHttpd->Stop();
        mHttpd->Start(mSettings->GetUint16(cAssetKey::FromText("httpd[hostport]"), 0), 1);
    };

    const Json::Value same =
        AskOne("POST", "/admin/config/httpd", "{\"httpd[hostport]\":" + std::to_string(mPort) + "}");
    EXPECT_EQ(Parse(same["body"].asString()), Obj(R"({"title":"Httpd Setup","result":"No Changes"})"));
    EXPECT_EQ(moves, 0);

    // Another program on a busy machine may take the free pair before the route looks: the route
    // refuses it then, rightly, and another pair is tried.
    Json::Value page;
    for (int attempt = 0; attempt < 5; ++attempt) {
        page = AskOne("POST", "/admin/config/httpd", "{\"httpd[hostport]\":" + std::to_string(newPort) + "}");
        // Only the answer "is in use" leads to another try. Any other result, good or bad, leaves
        // the loop and is judged by the assertion below.
        if (page["status"].asInt() != 400 || page["body"].asString().find("is in use") == std::string::npos) break;
        newPort = FreePortPair();
        ASSERT_NE(newPort, 0);
    }
    ASSERT_EQ(page["status"].asInt(), 200) << Text(page);
    EXPECT_EQ(page["headers"]["content-type"].asString().find("text/html"), 0u);
    // The connection belongs to the listener that is about to stop, so the client is told not to
    // reuse it.
    EXPECT_EQ(page["headers"]["connection"].asString(), "close");
    const std::string home = "http://127.0.0.1:" + std::to_string(newPort);
    EXPECT_EQ(page["body"].asString(),
              "<html><head><title>Changing ports</title></head><body><a href=\"" + home +
                  "\">HOME</a><br><h1>Chirpadoo is changing the local web port</h1><a href=\"" + home +
                  "\">Click here to reconnect</a></body></html>");
    // The answer can arrive before the notification is handled, so events are pumped until the
    // move has happened. answeredPort then shows that the old port was still open when the move
    // began.
    ASSERT_TRUE(Pump([&] { return moves == 1; }));
    EXPECT_EQ(answeredPort, mPort);
    EXPECT_EQ(mHttpd->GetPort(1), newPort);
    EXPECT_EQ(std::string(mConfig->GetString(cAssetKey::FromText("HTTPD")).GetString()), home);
    EXPECT_EQ(std::string(mConfig->GetString(cAssetKey::FromText("HTTPSD")).GetString()),
              "https://127.0.0.1:" + std::to_string(newPort + 400));
    // Addresses and ports are kept apart in the process settings, and both must follow the change.
    // A new port of 20000 would give the TLS port 20400 in HTTPSD, in HTTPSPort and in the stored
    // row.
    EXPECT_EQ(mConfig->GetUint16(cAssetKey::FromText("HTTPPort"), 0), newPort);
    EXPECT_EQ(mConfig->GetUint16(cAssetKey::FromText("HTTPSPort"), 0), newPort + 400);
    tAutoRefCount<cPluginConfig> stored = Stored();
    EXPECT_EQ(stored->GetUint16(cAssetKey::FromText("httpd[hostport]"), 0), newPort);
    EXPECT_EQ(stored->GetUint16(cAssetKey::FromText("httpd_ssl_hostport"), 0), newPort + 400);

    // The server answers on the new port.
    mPort = newPort;
    const Json::Value after = AskOne("GET", "/admin/data/httpd");
    EXPECT_EQ(Parse(after["body"].asString())["httpd[hostport]"].asUInt(), newPort);
    mHandler->RemoveHandler(kEID_OnWriteNotify, notify);
}

TEST_F(AdminSettingsTest, BusyPrivilegedOrOutOfRangePortsAreRefusedAndNothingChanges) {
    mSettings->SetString(cAssetKey::FromText("httpd_hostname"), "localhost");
    mSettings->SetUint16(cAssetKey::FromText("httpd[hostport]"), mPort);
    // A recognisable address that no port change would produce, to show later that the refused
    // posts did not rewrite it.
    mConfig->SetString(cAssetKey::FromText("HTTPD"), "http://localhost:1");
    // A busy port, and a port whose TLS partner is busy: a listener is held there.
    uint16 held = 0;
    tAutoRefCount<cIZKConnection> holder = Listen(1, 1, &held);
    ASSERT_NE(holder.Get(), nullptr);
    // Keeps held - 400 at 1024 or above. Otherwise that entry would be refused as a privileged
    // port and would say nothing about the busy TLS partner.
    ASSERT_GE(held, 1424);
    // The texts go into the body as they are, so "abc" needs its own quotes to be a JSON string.
    // 65136 is the first port whose partner, 65536, no longer exists. 70000 would become the
    // usable port 4464 if it were cut to 16 bits, so it must be refused before any such
    // conversion.
    const std::vector<std::string> kRefused = {"80",
                                               "0",
                                               "1023",
                                               "65535",
                                               "65136",
                                               "70000",
                                               "-5",
                                               "\"abc\"",
                                               "null",
                                               std::to_string(held),
                                               std::to_string(held - 400)};
    Json::Value list(Json::arrayValue);
    for (const std::string& port : kRefused)
        list.append(Request("POST", "/admin/config/httpd", "{\"httpd[hostport]\":" + port + "}"));
    const Json::Value a = Ask(list);
    ASSERT_EQ(a.size(), kRefused.size());
    for (Json::ArrayIndex i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i]["status"].asInt(), 400) << kRefused[i] << " " << Text(a[i]);
        EXPECT_EQ(Parse(a[i]["body"].asString())["title"].asString(), "Httpd Setup");
    }
    EXPECT_EQ(mSettings->GetUint16(cAssetKey::FromText("httpd[hostport]"), 0), mPort);
    EXPECT_EQ(std::string(mConfig->GetString(cAssetKey::FromText("HTTPD")).GetString()), "http://localhost:1");
    EXPECT_FALSE(mConfig->IsSwitchPresent(cAssetKey::FromText("HTTPSPort")));
    // The listener is held until the answers are in, since closing it earlier would free the port
    // that two of the entries depend on.
    holder->Close();
}

TEST_F(AdminSettingsTest, InstallPageClearsFirstInstallInBothStoresAndRedirectsHome) {
    // The flag lives in the application's settings and in the process settings, and both start as
    // true. The checks below use true as the fallback, so a flag that was merely removed would not
    // pass: false has to be written in both and in the stored row.
    mSettings->SetBool(cAssetKey::FromText("enableFirstInstall"), true);
    mConfig->SetBool(cAssetKey::FromText("enableFirstInstall"), true);
    mConfig->SetString(cAssetKey::FromText("HTTPD"), "http://localhost:8080");
    // Differs from the posted "Ann" on purpose, so the answer of the GET tells which of the two
    // stores the page reads. The posted nick is seen in the streamer-viewer update instead.
    mConfig->SetString(cAssetKey::FromText("streamer_nick"), "FwNick");
    Json::Value list(Json::arrayValue);
    list.append(
        Request("POST", "/install/config",
                R"({"streamer_nick":"Ann","enableAutoUpdate":true,"enableTelemetry":false,"enableHallOfFame":true})"));
    list.append(Request("GET", "/install/data"));
    const Json::Value a = Ask(list);
    ASSERT_EQ(a.size(), 2u);
    // 303 makes the browser follow with a GET, so reloading the home page does not repeat the
    // post. The target is the HTTPD address set above.
    EXPECT_EQ(a[0]["status"].asInt(), 303);
    EXPECT_EQ(a[0]["headers"]["location"].asString(), "http://localhost:8080");
    EXPECT_FALSE(mSettings->GetBool(cAssetKey::FromText("enableFirstInstall"), true));
    EXPECT_FALSE(mConfig->GetBool(cAssetKey::FromText("enableFirstInstall"), true));
    EXPECT_FALSE(Stored()->GetBool(cAssetKey::FromText("enableFirstInstall"), true));
    EXPECT_EQ(mStreamerNicks, (std::vector<std::string>{"Ann"}));
    // The install page reads the nick from the process settings.
    EXPECT_EQ(
        Parse(a[1]["body"].asString()),
        Obj(R"({"streamer_nick":"FwNick","enableAutoUpdate":true,"enableTelemetry":false,"enableHallOfFame":true})"));
}



TEST_F(AdminSettingsTest, InstallPageRefusesWhatTheAdminPagesRefuseAndStaysShown) {
    mSettings->SetBool(cAssetKey::FromText("enableFirstInstall"), true);
    mConfig->SetBool(cAssetKey::FromText("enableFirstInstall"), true);
    // Set to true so that a refused body which still reset the flag would show.
    mSettings->SetBool(cAssetKey::FromText("enableTelemetry"), true);
    // The nick is refused with an embedded NUL, with bytes that are no UTF-8, at 65 characters and
    // as a number. The flags take JSON true or false, not 1 or "true". Where the nick "Ann" is
    // fine and a flag is wrong, no nick may be passed on either. In the second body the literal is
    // split after \xfe, because the b that follows would otherwise be read as part of the hex
    // escape.
    const struct {
        const char* field;
        std::string body;
    } kRefused[] = {
        {"streamer_nick", R"({"streamer_nick":"a\u0000b"})"},
        {"streamer_nick", "{\"streamer_nick\":\"a\xff\xfe" "b\"}"},
        {"streamer_nick", "{\"streamer_nick\":\"" + std::string(65, 'n') + "\"}"},
        {"streamer_nick", R"({"streamer_nick":42})"},
        {"enableAutoUpdate", R"({"streamer_nick":"Ann","enableAutoUpdate":"yes"})"},
        {"enableTelemetry", R"({"streamer_nick":"Ann","enableTelemetry":1})"},
        {"enableHallOfFame", R"({"streamer_nick":"Ann","enableHallOfFame":"true"})"},
    };
    // Handed over as the web server hands a body over: byte for byte.
    const auto post = [this](cHttpTransaction* t) { return mApp->OnHttpPostInstall(t); };
    for (const auto& r : kRefused) {
        SCOPED_TRACE(r.body);
        const qxtest::cRouteReply reply = qxtest::CallRouteRaw(post, "/install/config", r.body);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(reply.json["title"].asString(), "Install");
        EXPECT_EQ(reply.json["message"].asString().rfind(std::string(r.field) + " ", 0), 0u) << reply.body;
    }
    EXPECT_TRUE(mSettings->GetBool(cAssetKey::FromText("enableFirstInstall"), false));
    EXPECT_TRUE(mConfig->GetBool(cAssetKey::FromText("enableFirstInstall"), false));
    EXPECT_TRUE(mSettings->GetBool(cAssetKey::FromText("enableTelemetry"), false));
    EXPECT_TRUE(mStreamerNicks.empty());
    // The flag was set in memory without a save, so its absence from the row shows that no refused
    // post saved the settings.
    EXPECT_FALSE(Stored()->IsSwitchPresent(cAssetKey::FromText("enableFirstInstall")));
}

TEST_F(AdminSettingsTest, MusicFoldersAreKeptWithTheSettingsAndComeBackUnlessGivenAtStart) {
    const cAssetKey key = cAssetKey::FromText(ZKSound::kMusicFoldersSetting);
    const cAssetKey given = cAssetKey::FromText(Chirpadoo::kMusicFoldersGiven);
    // Records the keys of the configuration events sent through the handler, which is how the test
    // sees that others are told about a restored setting.
    tAutoRefCount<cZKConfigChanges> seen(new ZK_NEW(kMemMisc, "cZKConfigChanges") cZKConfigChanges());
    tAutoRefCount<CallbackBase> cb = NewCallback<cZKConfigChanges, cZKEvent_OnConfig>(
        seen.Get(), &cZKConfigChanges::OnConfig, {}, "cZKConfigChanges::OnConfig");
    mHandler->AddHandler(kEID_OnConfig, cIZKEvent::kPriorityDefault, cb);
    // Hands the event to the application directly and not through the handler, so these calls
    // leave no trace in seen. The single key expected there later comes from
    // ApplyStoredMusicFolders alone.
    auto changed = [&](const cAssetKey& which) {
        tAutoRefCount<cZKEvent_OnConfig> e(new ZK_NEW(kMemEvents, "cZKEvent_OnConfig") cZKEvent_OnConfig());
        e->mKey = which;
        return mApp->OnConfig(e.Get());
    };
    // Nothing stored: nothing applied.
    EXPECT_FALSE(mApp->ApplyStoredMusicFolders());
    // A page's change of the framework setting is stored in the settings row; other keys are not.
    mConfig->SetString(key, "/srv/music");
    mConfig->SetString(cAssetKey::FromText("greeting"), "hi");
    EXPECT_EQ(changed(cAssetKey::FromText("greeting")), 0u);
    EXPECT_EQ(changed(key), 0u);
    EXPECT_STREQ(Stored()->GetString(key).GetString(), "/srv/music");
    EXPECT_FALSE(Stored()->IsSwitchPresent(cAssetKey::FromText("greeting")));
    // The next start: the stored folders come back and the audio service is told.
    mConfig->SetString(key, "/from/before");
    // With the given flag off, the stored folders replace whatever the process settings hold, here
    // "/from/before". With it on, further down, the call changes nothing and returns false.
    mConfig->SetBool(given, false);
    EXPECT_TRUE(mApp->ApplyStoredMusicFolders());
    EXPECT_STREQ(mConfig->GetString(key).GetString(), "/srv/music");
    EXPECT_EQ(seen->mKeys, (std::vector<std::string>{"audioMusicFolders"}));
    // Given on the command line (or CHIRPADOO_ARGS, cfg): that one stays.
    mConfig->SetString(key, "/given");
    mConfig->SetBool(given, true);
    EXPECT_FALSE(mApp->ApplyStoredMusicFolders());
    EXPECT_STREQ(mConfig->GetString(key).GetString(), "/given");
    // An emptied setting is kept as empty (the user's Music folder then applies).
    mConfig->SetString(key, "");
    changed(key);
    // Presence is checked apart from the text, because an absent key could read as empty too. An
    // emptied setting must remain in the row to count as a choice.
    EXPECT_TRUE(Stored()->IsSwitchPresent(key));
    EXPECT_STREQ(Stored()->GetString(key).GetString(), "");
    mHandler->RemoveHandler(kEID_OnConfig, cb);
}

}  // namespace
