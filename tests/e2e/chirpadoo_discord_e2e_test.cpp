// The Discord connector in the real program: the streamer stores a bot token and switches the
// connector on through the admin routes; the bot looks the gateway up at the Discord stand-in
// (tests/e2e/discord_standin.py, over TLS with a certificate authority the test made), logs in,
// the dashboard's status widget says so, and a stop ends the gateway connection with a close
// frame. The token never reaches a page or the log.
#include "chat_e2e_support.h"
#include "discord_standin.h"

namespace {

using namespace e2e;
using webtest::Python;

constexpr auto kLoginDeadline = 120s;  // the first connect's wait, a loaded machine

// A dashboard: reads its socket until the Discord status feed reports the gateway ready and
// prints that message (or what it got instead).
const char* kDashboard = R"PY(
import asyncio, json, sys
import websockets
async def main():
    kw = {'open_timeout': 60, 'ping_interval': None, 'subprotocols': ['ChirpadooWS']}
    seen = []
    async with websockets.connect('ws://127.0.0.1:%d/ws' % int(sys.argv[1]), **kw) as ws:
        while True:
            m = json.loads(await asyncio.wait_for(ws.recv(), 60))
            seen.append(m)
            if m.get('service') == 'qxdiscord' and m.get('comms') == 'Ready':
                print(json.dumps(m))
                return
try:
    asyncio.run(main())
except Exception as e:
    print(json.dumps({'error': repr(e)}))
)PY";

TEST(ChirpadooDiscordE2E, ATokenAndTheSwitchLogTheBotInTheDashboardShowsItAndAStopClosesTheGateway) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    discordtest::cDiscordStandIn standIn;
    Json::Value plan(Json::objectValue);
    plan["token"] = "e2e-bot-token";
    ASSERT_TRUE(standIn.Start(CHIRPADOO_SOURCE_ROOT "/tests/e2e/discord_standin.py", install.Folder() + "/discord",
                              certs.mCert, certs.mKey, plan))
        << standIn.Output();

    install.FirstRun();
    if (HasFatalFailure()) return;
    install.SetSettings("qxdiscord", {{"api_url", standIn.ApiUrl()}, {"web_url", standIn.WebUrl()}});
    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();

    // The connection page: the token goes in and never comes back out.
    Json::Value connection;
    connection["client_id"] = "123";
    connection["token"] = "e2e-bot-token";
    connection["channel"] = "#discord";
    install.PostOk("/plugin/qxdiscord/config/discord", connection);
    const cHttpReply page = Curl(install.Url("/plugin/qxdiscord/data/discord"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("e2e-bot-token"), std::string::npos);
    const Json::Value shown = ParseJson(page.body);
    EXPECT_EQ(shown["token"].asString(), "");
    EXPECT_TRUE(shown["token_set"].asBool());
    const std::string link = shown["authorize_url"].asString();
    EXPECT_EQ(link.rfind(standIn.WebUrl() + "/oauth2/authorize?&client_id=123&scope=bot+connections+identify+guilds"
                                            "&permissions=1117216&response_type=code&redirect_uri=http%3A%2F%2F",
                         0),
              0u)
        << link;
    EXPECT_NE(link.find("%2Fauthorize_discord.html"), std::string::npos) << link;
    // The page the link returns to, the icon chat lines carry and the widget's page are served.
    for (const char* file : {"/authorize_discord.html", "/plugin/qxdiscord/icon-64.png", "/plugin/qxdiscord/status.html"})
        EXPECT_EQ(Curl(install.Url(file)).status, 200) << file;

    Json::Value switches;
    switches["pluginEnabled"] = true;
    switches["enableWidget_status"] = true;
    install.PostOk("/plugin/qxdiscord/config/plugin", switches);

    ASSERT_TRUE(cTwitchStandIn::WaitFor([&] { return !standIn.Frames(2).empty(); }, kLoginDeadline))
        << program->Output() << standIn.Output();
    const Json::Value identify = standIn.Frames(2)[0]["data"]["d"];
    EXPECT_EQ(identify["token"].asString(), "e2e-bot-token");
    EXPECT_EQ(identify["intents"].asInt(), 37507);
    ASSERT_EQ(standIn.Requests("/api/v10/gateway").size(), 1u);
    EXPECT_EQ(standIn.Requests("/api/v10/gateway")[0]["headers"]["authorization"].asString(), "Bot e2e-bot-token");

    // A dashboard sees the gateway ready (the feed comes every ten seconds).
    const std::string script = install.Folder() + "/dashboard.py";
    std::ofstream(script) << kDashboard;
    const Json::Value feed = ParseJson(Capture(Python() + " " + script + " " + std::to_string(install.Port())));
    EXPECT_EQ(feed["widget"].asString(), "qxdiscord_status") << feed.toStyledString();
    EXPECT_EQ(feed["plugin"].asString(), "Ready");
    EXPECT_EQ(feed["comms"].asString(), "Ready");
    const cHttpReply status = Curl(install.Url("/plugin/qxdiscord/data/plugin"));
    EXPECT_TRUE(ParseJson(status.body)["pluginEnabled"].asBool());

    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
    ASSERT_TRUE(cTwitchStandIn::WaitFor([&] { return !standIn.Records("closed").empty(); }, kExitDeadline));
    const Json::Value closed = standIn.Records("closed")[0];
    EXPECT_EQ(closed["by"].asString(), "bot");
    EXPECT_EQ(closed["code"].asInt(), 1000) << "the bot ended the gateway connection with a close frame";

    const std::string log = ReadFile(install.Folder() + "/logs/chirpadoo.syslog");
    EXPECT_EQ(log.find("e2e-bot-token"), std::string::npos) << "the token is never logged";
    EXPECT_EQ(log.find("left registered after Shutdown"), std::string::npos) << "nothing swept";
    EXPECT_NE(log.find("logged in to the Discord gateway"), std::string::npos);
}

}  // namespace
