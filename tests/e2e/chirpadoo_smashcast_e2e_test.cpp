// Smashcast and Steam end to end, in one run of the real program beside Twitch: the Smashcast
// stand-in (the API and the chat over TLS), the web-services stand-in answering for Steam and the
// Twitch stand-in; both plugins loaded through the plugin list. The streamer signs in to
// Smashcast through the routes and switches it on; a Smashcast viewer's line reaches Twitch's
// chat through its bridge; a closed chat is joined again; the game played on Steam becomes
// Twitch's; both plugins' pages open in headless Chromium without a problem; no secret reaches
// the log; the program ends cleanly. A second browser test signs in on the pages themselves.
#include <regex>

#include "chat_e2e_support.h"
#include "smashcast_standin.h"
#include "steam_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;

size_t Joins(const cSmashcastStandIn& standIn) {
    size_t n = 0;
    for (const Json::Value& f : standIn.Records("frame"))
        if (f["data"]["method"].asString() == "joinChannel") ++n;
    return n;
}

// In a first run the install is finished and both plugins are loaded through the plugin list;
// then, while the program is down, Smashcast's API is pointed at the stand-in (the address is on
// no page).
void LoadAndPoint(cChatInstall& install, const cTestCerts& certs, const cSmashcastStandIn& standIn) {
    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    EXPECT_EQ(FinishInstall(install.Port(), "streamer").status, 303);
    install.LoadPlugin("qxsmashcast");
    install.LoadPlugin("qxsteam");
    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    install.SetSettings("qxsmashcast", {{"api_url", standIn.ApiUrl()}});
}

// The browser tests' fixture, its program run by the test's own install on the same port.
class ChirpadooSmashcastE2E : public ChirpadooUiE2E {};

TEST_F(ChirpadooSmashcastE2E, SmashcastsChatAndSteamsGameReachTwitch) {
    cChatInstall install(mBase);
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    Json::Value plan(Json::objectValue);
    plan["access_token"] = "e2e-smashcast-token";
    plan["request_token"] = "e2e-request";
    plan["redirect_uri"] = "http://localhost:" + std::to_string(install.Port()) + "/authorize_smashcast.html";
    cSmashcastStandIn smashcast(install.Folder() + "/smashcast", certs.mCert, certs.mKey, plan);
    ASSERT_TRUE(smashcast.Started()) << smashcast.Output();
    cWebServicesStandIn services(install.Folder() + "/services", certs.mCert, certs.mKey);
    ASSERT_TRUE(services.Up()) << services.ReadFile(install.Folder() + "/services/standin.out");
    Json::Value twitchPlan(Json::objectValue);
    twitchPlan["lines"] = Json::Value(Json::arrayValue);
    cTwitchStandIn twitch(install.Folder(), certs, twitchPlan);
    ASSERT_TRUE(twitch.Ready()) << twitch.Output();
    install.Prepare(twitch);
    if (HasFatalFailure()) return;
    // Both off at first start.
    const Json::Value plugins = ParseJson(ConfigRow(install.Db(), "qxplugins"));
    EXPECT_NE(plugins["qxsmashcast.isloaded"].asString(), "true");
    EXPECT_NE(plugins["qxsteam.isloaded"].asString(), "true");
    LoadAndPoint(install, certs, smashcast);
    if (HasFatalFailure()) return;

    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    install.SetUpChat("chan", "chan", {});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return twitch.IrcHas("JOIN #chan"); }, kConnectorDeadline)) << twitch.Output();
    Json::Value bridge(Json::objectValue);
    bridge["enableChatBridge"] = true;
    install.Post("/plugin/qxtwitch/config/stream", bridge);

    Json::Value login(Json::objectValue);
    login["name"] = "Streamer";
    login["client_id"] = "e2e-app";
    login["client_secret"] = "e2e-smashcast-secret";
    install.PostOk("/plugin/qxsmashcast/config/auth", login);
    EXPECT_EQ(Curl(install.Url("/plugin/qxsmashcast/config/auth")).status, 405);

    // The sign-in as the browser makes it: the authorize route, the stand-in's login page, the
    // redirect page's token route.
    const std::string authorize = Capture("curl -s --max-time 60 -o /dev/null -w '%{redirect_url}' '" +
                                          install.Url("/plugin/qxsmashcast/auth") + "'");
    ASSERT_EQ(authorize.rfind(smashcast.ApiUrl() + "/oauth/login?app_token=e2e-app&state=", 0), 0u) << authorize;
    const std::string back = Capture("curl -s --max-time 60 --cacert '" + certs.mCA +
                                     "' -o /dev/null -w '%{redirect_url}' '" + authorize + "'");
    std::smatch state;
    ASSERT_TRUE(std::regex_search(back, state, std::regex("[?&]state=([0-9a-f]{32})"))) << back;
    EXPECT_EQ(back.rfind(plan["redirect_uri"].asString() + "?request_token=e2e-request&", 0), 0u) << back;
    EXPECT_EQ(Curl(install.Url("/authorize_smashcast.html")).status, 200);
    EXPECT_EQ(Curl(install.Url("/plugin/qxsmashcast/token?code=e2e-request&state=" + state[1].str())).status, 200);
    ASSERT_TRUE(WaitFor(
        [&] {
            return ParseJson(Curl(install.Url("/plugin/qxsmashcast/data/auth")).body)["token"].asString() ==
                   "/images/icons/valid-64.png";
        },
        kConnectorDeadline))
        << smashcast.Output() << program->Output();
    EXPECT_EQ(Curl(install.Url("/plugin/qxsmashcast/token?code=e2e-request&state=" + state[1].str())).status, 400);

    // On: the chat is joined; a viewer's line goes to Twitch's chat as a relayed line, never
    // expanded.
    install.SwitchOn("qxsmashcast");
    ASSERT_TRUE(WaitFor([&] { return Joins(smashcast) == 1 && !smashcast.Records("sent").empty(); }, kConnectorDeadline))
        << smashcast.Output() << program->Output();
    const Json::Value join = smashcast.Records("frame")[0]["data"];
    EXPECT_EQ(join["params"]["channel"].asString(), "streamer");
    EXPECT_EQ(join["params"]["token"].asString(), "e2e-smashcast-token");
    smashcast.Chat("bob", "hi $(qxcmds_help)");
    ASSERT_TRUE(WaitFor([&] { return twitch.IrcHas("PRIVMSG #chan :[Smashcast] bob: hi $(qxcmds_help)"); }, kConnectorDeadline))
        << ReadFile(twitch.IrcLog());
    // bob is a viewer of his own.
    EXPECT_TRUE(WaitFor(
        [&] {
            return Scalar(install.Db(), "SELECT count(*) FROM qxviewer WHERE service='smashcast' AND serviceid='bob'") ==
                   "1";
        },
        kConnectorDeadline));

    // The stand-in closes the chat: the plugin joins again.
    smashcast.CloseChat();
    ASSERT_TRUE(WaitFor([&] { return Joins(smashcast) == 2; }, kConnectorDeadline)) << smashcast.Output();

    // Steam on: the game its stand-in says the profile plays becomes Twitch's.
    EXPECT_NE(ParseJson(Curl(install.Url("/plugin/qxtwitch/data/stream")).body)["playing"].asString(), "Portal 2");
    ASSERT_TRUE(SteamPlays(services, "Portal 2"));
    SwitchSteamOn(install, services, "e2e-steam-key");
    ASSERT_TRUE(TwitchPlays(install, "Portal 2", kConnectorDeadline))
        << Curl(install.Url("/plugin/qxtwitch/data/stream")).body << program->Output();

    // Both plugins' pages, in the browser: drawn without a console error or a failed request,
    // no secret shown.
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(install.Port())}));
    for (const char* page : {"qxsmashcast/login", "qxsmashcast/plugin", "qxsteam/plugin"}) {
        Show(std::string("#/plugins/") + page);
        for (const char* secret : {"e2e-smashcast-secret", "e2e-smashcast-token", "e2e-steam-key"})
            EXPECT_FALSE(B().Eval(std::string("document.body.innerHTML.includes('") + secret + "')").asBool())
                << page << " shows " << secret;
        Visit(std::string("e2e-") + page);
    }

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    const std::string log = ReadFile(install.Folder() + "/logs/chirpadoo.syslog");
    for (const char* secret : {"e2e-smashcast-secret", "e2e-smashcast-token", "e2e-steam-key"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find("left registered after Shutdown"), std::string::npos) << "nothing swept";
}

class SmashcastUiE2E : public ChirpadooUiE2E {};

// In headless Chromium: the login page takes the credentials, the sign-in goes through the
// stand-in's login page to the redirect page, which says the service is connected once the token
// is stored; the plugin page switches the plugin on; no page shows the secret.
TEST_F(SmashcastUiE2E, TheStreamerSignsInOnThePages) {
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(mRun->Folder()));
    cSmashcastStandIn smashcast(mRun->Folder() + "/smashcast", certs.mCert, certs.mKey);
    ASSERT_TRUE(smashcast.Started()) << smashcast.Output();
    const std::string ca = "-NetTLSCAFile=" + certs.mCA;
    {
        auto first = mRun->Start({ca});
        ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
        Curl(Url("/plugin/config"), "-X POST -H 'Content-Type: application/json' --data "
                                    "'{\"name\":\"qxsmashcast\",\"isloaded\":true}'");
        cUiRun::Stop(*first);
    }
    SetConfigMembers(mRun->Db(), "qxsmashcast", {{"api_url", smashcast.ApiUrl()}});
    Json::Value redirect(Json::objectValue);
    redirect["redirect_uri"] = mRun->Home() + "authorize_smashcast.html";
    const std::string planned = smashcast.Plan(redirect);
    auto program = mRun->Start({ca});
    ASSERT_TRUE(WaitFor([&] { return smashcast.Done(planned); }, 30s));
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase), smashcast.ApiUrl()}));
    EXPECT_TRUE(Route("/plugin/data?id=qxsmashcast")["isloaded"].asBool());

    Show("#/plugins/qxsmashcast/login");
    ASSERT_TRUE(B().Type(Input("name"), "Streamer"));
    ASSERT_TRUE(B().Type(Input("client_id"), "ui-app"));
    ASSERT_TRUE(B().Type(Input("client_secret"), "ui-smashcast-secret"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Plugin Setup: Successful")) << B().Error();
    Visit("smashcast-login");

    const std::string result = "window.__result ? JSON.stringify(window.__result) : ''";
    ASSERT_TRUE(B().Open("about:blank") && B().Open(mRun->Home() + "plugin/qxsmashcast/auth"));
    ASSERT_TRUE(B().WaitFor("!!window.__result", 60000).asBool())
        << B().Eval("location.href") << B().Eval("document.body.textContent") << webtest::cBrowser::Text(B().Blocked())
        << smashcast.Output();
    EXPECT_TRUE(B().Eval("window.__result.ok").asBool()) << B().Eval(result);
    EXPECT_NE(B().Eval("window.__result.text").asString().find("connected"), std::string::npos) << B().Eval(result);
    EXPECT_EQ(Route("/plugin/qxsmashcast/data/auth")["token"].asString(), "/images/icons/valid-64.png");
    // The page handed Smashcast's request token on.
    EXPECT_NE(smashcast.Api("/oauth/exchange").at(0)["body"].asString().find(R"("request_token":"standin-request")"),
              std::string::npos);
    ExpectClean("sign-in");

    Show("#/plugins/qxsmashcast/plugin");
    ASSERT_TRUE(B().Click(Input("pluginEnabled")));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Plugin Setup: Successful")) << B().Error();
    Visit("smashcast-plugin");
    EXPECT_TRUE(Route("/plugin/qxsmashcast/data/plugin")["pluginEnabled"].asBool());
    Show("#/plugins/qxsmashcast/login");
    EXPECT_EQ(Value(Input("name")), "Streamer");
    EXPECT_FALSE(B().Eval("document.body.innerHTML.includes('ui-smashcast-secret')").asBool());
    Visit("smashcast-login-saved");

    cUiRun::Stop(*program);
    EXPECT_EQ(ReadFile(mRun->Folder() + "/logs/chirpadoo.syslog").find("ui-smashcast-secret"), std::string::npos);
}

}  // namespace
