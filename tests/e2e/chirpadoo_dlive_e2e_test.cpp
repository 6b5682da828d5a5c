// DLive end to end: the real program against the DLive stand-in (the sign-in page and the token
// endpoint, over TLS), the plugin loaded through the plugin list. The streamer posts the
// application's credentials, signs in through the routes, switches the plugin on; a token lasting
// two seconds is refreshed; nothing but the token requests reaches DLive; a restart keeps the
// tokens; no secret reaches the log or a page; the program ends cleanly.
#include <regex>

#include "chat_e2e_support.h"
#include "dlive_standin.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;

TEST(ChirpadooDLiveE2E, SignInRefreshAndARestartKeepTheTokens) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    Json::Value plan(Json::objectValue);
    plan["expires_in"] = 2;
    cDLiveStandIn dlive(install.Folder() + "/dlive", certs.mCert, certs.mKey, plan);
    ASSERT_TRUE(dlive.Started()) << dlive.Output();
    install.FirstRun();
    if (HasFatalFailure()) return;
    // Off at first start.
    EXPECT_NE(ParseJson(ConfigRow(install.Db(), "qxplugins"))["qxdlive.isloaded"].asString(), "true");

    // Loaded through the plugin list; its addresses (on no page) pointed at the stand-in while
    // the program is down.
    {
        std::unique_ptr<cProgram> program = install.Start(certs);
        ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
        Json::Value load(Json::objectValue);
        load["name"] = "qxdlive";
        load["isloaded"] = true;
        const cHttpReply loaded = install.Post("/plugin/config", load);
        EXPECT_EQ(ParseJson(loaded.body)["result"].asString(), "qxdlive activated") << loaded.body;
        program->Signal(SIGTERM);
        ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    }
    std::map<std::string, std::string> addresses;
    const Json::Value settings = dlive.Settings();
    for (const std::string& k : settings.getMemberNames()) addresses[k] = settings[k].asString();
    install.SetSettings("qxdlive", addresses);

    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    Json::Value connection(Json::objectValue);
    connection["channel"] = "streamer";
    connection["client_id"] = "e2e dlive client";
    connection["client_secret"] = "e2e-dlive-secret";
    install.PostOk("/plugin/qxdlive/config/auth", connection);
    EXPECT_EQ(Curl(install.Url("/plugin/qxdlive/config/auth")).status, 405);

    // The sign-in as the browser makes it: the authorize route, the stand-in's page, the redirect
    // page's code route.
    const std::string authorize =
        Capture("curl -s --max-time 60 -o /dev/null -w '%{redirect_url}' '" + install.Url("/plugin/qxdlive/auth") + "'");
    ASSERT_EQ(authorize.rfind(settings["oauth_url"].asString(), 0), 0u) << authorize;
    const std::string back = Capture("curl -s --max-time 60 --cacert '" + certs.mCA +
                                     "' -o /dev/null -w '%{redirect_url}' '" + authorize + "'");
    std::smatch code, state;
    ASSERT_TRUE(std::regex_search(back, code, std::regex("[?&]code=([^&]+)"))) << back;
    ASSERT_TRUE(std::regex_search(back, state, std::regex("[?&]state=([0-9a-f]{32})"))) << back;
    EXPECT_EQ(back.rfind("http://localhost:" + std::to_string(install.Port()) + "/plugin/qxdlive/authenticate.html", 0),
              0u)
        << back;
    EXPECT_EQ(Curl(install.Url("/plugin/qxdlive/authenticate.html")).status, 200);
    EXPECT_EQ(Curl(install.Url("/plugin/qxdlive/token?code=" + code[1].str() + "&state=" + state[1].str())).status, 200);
    ASSERT_TRUE(WaitFor(
        [&] {
            return ParseJson(Curl(install.Url("/plugin/qxdlive/data/auth")).body)["token"].asString() ==
                   "/images/icons/valid-64.png";
        },
        kConnectorDeadline))
        << dlive.Output() << program->Output();
    // The state is good once only.
    EXPECT_EQ(Curl(install.Url("/plugin/qxdlive/token?code=" + code[1].str() + "&state=" + state[1].str())).status, 400);
    const Json::Value firstToken = dlive.Records("token")[0];
    EXPECT_NE(firstToken["body"].asString().find("client_id=e2e%20dlive%20client"), std::string::npos);

    // The plugin on: the token lasts 2 s and is refreshed within seconds.
    Json::Value on(Json::objectValue);
    on["pluginEnabled"] = true;
    on["enableWidget_status"] = true;
    on["enableChatBridge"] = true;
    install.PostOk("/plugin/qxdlive/config/plugin", on);
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const Json::Value& r : dlive.Records("token"))
                if (r["body"].asString().find("grant_type=refresh_token") != std::string::npos) return true;
            return false;
        },
        kConnectorDeadline))
        << dlive.Output();

    // The token requests are all the plugin sends to DLive.
    EXPECT_TRUE(dlive.Records("request").empty()) << dlive.Output();

    // No secret on a page.
    const std::string page = Curl(install.Url("/plugin/qxdlive/data/auth")).body;
    EXPECT_EQ(page.find("e2e-dlive-secret"), std::string::npos) << page;
    EXPECT_TRUE(ParseJson(page)["client_secret_set"].asBool());

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    // A restart keeps the tokens.
    const Json::Value stored = ParseJson(ConfigRow(install.Db(), "qxdlive"));
    EXPECT_FALSE(stored["token"].asString().empty());
    EXPECT_FALSE(stored["refresh_token"].asString().empty());
    program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    EXPECT_EQ(ParseJson(Curl(install.Url("/plugin/qxdlive/data/auth")).body)["token"].asString(),
              "/images/icons/valid-64.png");
    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();

    const std::string log = ReadFile(install.Folder() + "/logs/chirpadoo.syslog");
    EXPECT_EQ(log.find("e2e-dlive-secret"), std::string::npos);
    for (const Json::Value& r : dlive.Records("token")) {
        const std::string body = r["body"].asString();
        const size_t at = body.find("refresh_token=");
        if (at == std::string::npos) continue;
        const std::string refresh = body.substr(at + 14, body.find('&', at) - at - 14);
        EXPECT_EQ(log.find(refresh), std::string::npos) << "a refresh token in the log";
    }
    EXPECT_EQ(log.find("left registered after Shutdown"), std::string::npos) << "nothing swept";
}

// The setup pages of the three connectors without a chat of their own (DLive, Smashcast, Steam)
// through the real server: a post changes only what it names, a refused one is a 400 naming the
// field and changes nothing, and a new start shows what was taken.
TEST(ChirpadooConnectorSetupE2E, PostsChangeOnlyWhatTheyNameAndANewStartShowsWhatWasTaken) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    install.FirstRun();
    if (HasFatalFailure()) return;
    const std::string longId = "{\"client_id\":\"" + std::string(129, 'i') + "\"}";
    const struct {
        const char* data;
        const char* config;
        const char* full;     // the page's form
        const char* partial;  // one field of it
        const char* kept;     // a field the partial post leaves as it was
        std::string refused;
        const char* field;    // the field the refusal names
    } pages[] = {
        {"/plugin/qxdlive/data/auth", "/plugin/qxdlive/config/auth",
         R"({"channel":"streamer","client_id":"id-1","client_secret":"s-1","gametype":"apples","audience":"teen"})",
         R"({"channel":"other"})", "client_id", longId, "client_id"},
        {"/plugin/qxdlive/data/plugin", "/plugin/qxdlive/config/plugin",
         R"({"enableWidget_viewers":true,"enableChatBridge":true})", R"({"enableChatBridge":false})",
         "enableWidget_viewers", R"({"enableWidget_viewers":"true"})", "enableWidget_viewers"},
        {"/plugin/qxsmashcast/data/auth", "/plugin/qxsmashcast/config/auth",
         R"({"name":"Streamer","client_id":"app-1","client_secret":"s-2"})", R"({"name":"Other"})", "client_id",
         R"({"client_secret":42})", "client_secret"},
        {"/plugin/qxsmashcast/data/plugin", "/plugin/qxsmashcast/config/plugin",
         R"({"enableWidget_status":true,"enableChatBridge":true})", R"({"enableChatBridge":false})",
         "enableWidget_status", R"({"enableWidget_status":1})", "enableWidget_status"},
        {"/plugin/qxsteam/data/plugin", "/plugin/qxsteam/config/plugin", R"({"steamurl":"streamer","enableAutoSetPlaying":true})",
         R"({"steamurl":"other"})", "enableAutoSetPlaying", R"({"api_url":true})", "api_url"},
    };
    std::vector<Json::Value> shown;
    {
        std::unique_ptr<cProgram> program = install.Start(certs);
        ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
        for (const char* plugin : {"qxdlive", "qxsmashcast", "qxsteam"}) install.LoadPlugin(plugin);
        for (const auto& p : pages) {
            SCOPED_TRACE(p.config);
            install.PostOk(p.config, ParseJson(p.full));
            const Json::Value before = ParseJson(Curl(install.Url(p.data)).body);
            install.PostOk(p.config, ParseJson(p.partial));
            Json::Value after = ParseJson(Curl(install.Url(p.data)).body);
            EXPECT_EQ(after[p.kept], before[p.kept]);
            EXPECT_NE(after, before);
            const cHttpReply refused = install.Post(p.config, ParseJson(p.refused));
            EXPECT_EQ(refused.status, 400) << refused.body;
            EXPECT_EQ(ParseJson(refused.body)["message"].asString().rfind(p.field, 0), 0u) << refused.body;
            install.PostOk(p.config, Json::Value(Json::objectValue));
            EXPECT_EQ(ParseJson(Curl(install.Url(p.data)).body), after);
            shown.push_back(after);
        }
        program->Signal(SIGTERM);
        ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    }
    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(ParseJson(Curl(install.Url(pages[i].data)).body), shown[i]) << pages[i].data;
    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
}

}  // namespace

namespace {

using namespace e2e;

class DLiveUiE2E : public ChirpadooUiE2E {};

// In headless Chromium: the connection page takes the credentials, the sign-in goes through the
// stand-in's authorize page to the redirect page, which says "signed in" (and "failed" for a code
// DLive refuses); the plugin's pages open without problems and its widgets show on the dashboard.
TEST_F(DLiveUiE2E, TheStreamerSignsInOnThePagesAndTheDashboardShowsTheWidgets) {
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(mRun->Folder()));
    cDLiveStandIn dlive(mRun->Folder() + "/dlive", certs.mCert, certs.mKey);
    ASSERT_TRUE(dlive.Started()) << dlive.Output();
    const std::string ca = "-NetTLSCAFile=" + certs.mCA;
    {
        auto first = mRun->Start({ca});
        ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
        Curl(Url("/plugin/config"), "-X POST -H 'Content-Type: application/json' --data "
                                    "'{\"name\":\"qxdlive\",\"isloaded\":true}'");
        cUiRun::Stop(*first);
    }
    std::map<std::string, std::string> addresses;
    const Json::Value settings = dlive.Settings();
    for (const std::string& k : settings.getMemberNames()) addresses[k] = settings[k].asString();
    SetConfigMembers(mRun->Db(), "qxdlive", addresses);
    auto program = mRun->Start({ca});
    const std::string web = settings["oauth_url"].asString();
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase), web.substr(0, web.size() - 1)}));
    EXPECT_TRUE(Route("/plugin/data?id=qxdlive")["isloaded"].asBool());

    Show("#/plugins/qxdlive/connection");
    ASSERT_TRUE(B().Type(Input("channel"), "streamer"));
    ASSERT_TRUE(B().Type(Input("client_id"), "ui client"));
    ASSERT_TRUE(B().Type(Input("client_secret"), "ui-dlive-secret"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update DLive Connection Setup: Successful")) << B().Error();
    Visit("dlive-connection");

    const std::string result = "window.__result ? JSON.stringify(window.__result) : ''";
    ASSERT_TRUE(B().Open("about:blank") && B().Open(mRun->Home() + "plugin/qxdlive/auth"));
    ASSERT_TRUE(B().WaitFor("!!window.__result", 60000).asBool())
        << B().Eval("location.href") << B().Eval("document.body.textContent") << webtest::cBrowser::Text(B().Blocked())
        << dlive.Output();
    EXPECT_TRUE(B().Eval("window.__result.ok").asBool()) << B().Eval(result);
    EXPECT_NE(B().Eval("window.__result.text").asString().find("signed in"), std::string::npos) << B().Eval(result);
    EXPECT_EQ(Route("/plugin/qxdlive/data/auth")["token"].asString(), "/images/icons/valid-64.png");
    ExpectClean("sign-in");

    // A code DLive refuses.
    const std::string refused = dlive.Command([] {
        Json::Value c(Json::objectValue);
        c["op"] = "plan";
        c["set"]["code"] = "refused";
        return c;
    }());
    ASSERT_TRUE(WaitFor([&] { return dlive.Done(refused); }, 30s));
    ASSERT_TRUE(B().Open("about:blank") && B().Open(mRun->Home() + "plugin/qxdlive/auth"));
    ASSERT_TRUE(B().WaitFor("!!window.__result", 60000).asBool()) << B().Eval("document.body.textContent");
    EXPECT_FALSE(B().Eval("window.__result.ok").asBool()) << B().Eval(result);
    EXPECT_NE(B().Eval("window.__result.text").asString().find("failed"), std::string::npos) << B().Eval(result);
    Problems();

    // The plugin page switches the widgets on; the dashboard shows them.
    Show("#/plugins/qxdlive/plugin");
    ASSERT_TRUE(B().Click(Input("pluginEnabled")));
    ASSERT_TRUE(B().Click(Input("enableWidget_viewers")));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update DLive Plugin Setup: Successful")) << B().Error();
    Visit("dlive-plugin");
    Show("#/dashboard");
    for (const char* widget : {"qxdlive_status", "qxdlive_plot"})
        EXPECT_TRUE(B().WaitFor(std::string("!!document.querySelector('.widget[data-widget=\"") + widget + "\"] iframe')",
                                60000)
                        .asBool())
            << widget;
    const std::string status = "document.querySelector('.widget[data-widget=\"qxdlive_status\"] iframe').contentDocument";
    EXPECT_TRUE(B().WaitFor(status + ".querySelector('[data-part=plugin] strong').textContent === 'ready'", 60000).asBool())
        << B().Eval(status + ".body.textContent");
    Visit("dlive-dashboard");
    EXPECT_FALSE(B().Eval("document.body.innerHTML.includes('ui-dlive-secret')").asBool());

    cUiRun::Stop(*program);
    EXPECT_EQ(ReadFile(mRun->Folder() + "/logs/chirpadoo.syslog").find("ui-dlive-secret"), std::string::npos);
}

}  // namespace
