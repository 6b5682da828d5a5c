// The Discord connector in the real program, driven from the admin web UI in headless Chromium:
// the streamer types the bot token on the connection page and switches the connector on; the bot
// looks the gateway up at the Discord stand-in (tests/e2e/discord_standin.py, over TLS with a
// certificate authority the test made) and logs in; every Discord page is drawn without a
// console error; the dashboard's status widget says the gateway is ready; a stop ends the
// gateway connection with a close frame. The token never reaches a page or the log. Skipped
// without Chromium.
#include "chat_e2e_support.h"
#include "discord_standin.h"
#include "ui_e2e_support.h"
#include "zktest_paths.h"

namespace {

using namespace e2e;

constexpr auto kLoginDeadline = 120s;  // the first connect's wait, a loaded machine
constexpr int kFeedWaitMs = 60000;     // the status feed comes every ten seconds
constexpr const char* kToken = "e2e-bot-token";

TEST(ChirpadooDiscordE2E, TheTokenAndTheSwitchFromTheBrowserLogTheBotInTheDashboardShowsItAndAStopClosesTheGateway) {
    if (webtest::Browser().empty())
        GTEST_SKIP() << "no Chromium found (/usr/bin/chromium): install the chromium package (scripts/setup.sh does)";
    cUiRun run(PickPortBase());
    ASSERT_TRUE(run.Prepare());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(run.Folder()));
    discordtest::cDiscordStandIn standIn;
    Json::Value plan(Json::objectValue);
    plan["token"] = kToken;
    ASSERT_TRUE(standIn.Start(zktest::SourcePath("tests/e2e/discord_standin.py"), run.Folder() + "/discord",
                              certs.mCert, certs.mKey, plan))
        << standIn.Output();

    // A first start makes the settings rows; Discord's hosts then point at the stand-in.
    {
        std::unique_ptr<cProgram> first = run.Start();
        cUiRun::Stop(*first);
    }
    SetConfigMembers(run.Db(), "qxdiscord", {{"api_url", standIn.ApiUrl()}, {"web_url", standIn.WebUrl()}});
    if (HasFatalFailure()) return;
    std::unique_ptr<cProgram> program = run.Start({"-NetTLSCAFile=" + certs.mCA});
    ASSERT_EQ(FinishInstall(run.Port(), "streamerbob").status, 303);
    const auto route = [&](const std::string& path) {
        return Curl("http://127.0.0.1:" + std::to_string(run.Port()) + path);
    };

    webtest::cBrowser& b = run.Browser();
    ASSERT_TRUE(b.Start()) << b.Error();
    ASSERT_TRUE(b.Guard({"http://localhost:" + std::to_string(run.Port())})) << b.Error();
    const auto show = [&](const std::string& page) {
        return run.Open(run.Home() + "#/plugins/qxdiscord/" + page);
    };
    const auto save = [&](const std::string& notice) {
        b.Eval("document.getElementById('notices').replaceChildren()");
        return b.Click("main form.form button[type=submit]") && run.Notice(notice) &&
               b.WaitFor(std::string("document.querySelector('main form.form').dataset.saved === 'true' && ") +
                         kPageReady)
                   .asBool();
    };
    const auto expectClean = [&](const std::string& where) {
        const Json::Value problems = b.Problems();
        EXPECT_EQ(problems.size(), 0u) << where << ": " << webtest::cBrowser::Text(problems);
    };

    // The connection page: the token is typed once; afterwards the page only says one is stored.
    ASSERT_TRUE(show("connection")) << b.Error();
    EXPECT_EQ(b.Eval("document.querySelector('main .secret-state').textContent").asString(), "not set");
    ASSERT_TRUE(b.Type("input[name=\"client_id\"]", "123")) << b.Error();
    ASSERT_TRUE(b.Type("input[name=\"token\"]", kToken)) << b.Error();
    ASSERT_TRUE(save("Update Discord Connection Setup: Successful")) << b.Error();
    for (int shown = 0; shown < 2; ++shown) {  // after the save, and opened afresh
        SCOPED_TRACE(shown);
        if (shown == 1) {
            ASSERT_TRUE(show("connection")) << b.Error();
        }
        EXPECT_EQ(b.Eval("document.querySelector('main .secret-state').textContent").asString(), "set");
        EXPECT_EQ(b.Eval("document.querySelector('input[name=\"token\"]').value").asString(), "");
        EXPECT_EQ(b.Eval("document.querySelector('input[name=\"client_id\"]').value").asString(), "123");
        EXPECT_FALSE(b.Eval("document.body.innerHTML.includes(" + JsText(kToken) + ")").asBool());
    }
    const cHttpReply page = route("/plugin/qxdiscord/data/discord");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find(kToken), std::string::npos);
    EXPECT_TRUE(ParseJson(page.body)["token_set"].asBool());
    // The link that adds the bot to a server (drawn when the page opens) goes to Discord's page
    // and back to this program.
    const std::string link =
        b.WaitFor("(document.querySelector('main .action a') || {}).href", kFeedWaitMs).asString();
    EXPECT_EQ(link.rfind(standIn.WebUrl() + "/oauth2/authorize?&client_id=123&scope=bot+connections+identify+guilds"
                                            "&permissions=1117216&response_type=code&redirect_uri=http%3A%2F%2F",
                         0),
              0u)
        << link;
    EXPECT_NE(link.find("%2Fauthorize_discord.html"), std::string::npos) << link;
    // The page the link returns to, the icon chat lines carry and the widget's page are served.
    for (const char* file : {"/authorize_discord.html", "/plugin/qxdiscord/icon-64.png", "/widgets/status.html"})
        EXPECT_EQ(route(file).status, 200) << file;
    expectClean("connection");

    // The switch: one click, and the bot logs in.
    ASSERT_TRUE(show("plugin")) << b.Error();
    EXPECT_FALSE(b.Eval("document.querySelector('input[name=\"pluginEnabled\"]').checked").asBool());
    ASSERT_TRUE(b.Click("input[name=\"pluginEnabled\"]")) << b.Error();
    ASSERT_TRUE(save("Update Discord Plugin Setup: Successful")) << b.Error();
    EXPECT_TRUE(b.Eval("document.querySelector('input[name=\"pluginEnabled\"]').checked").asBool());
    ASSERT_TRUE(WaitFor([&] { return !standIn.Frames(2).empty(); }, kLoginDeadline))
        << program->Output() << standIn.Output();
    const Json::Value identify = standIn.Frames(2)[0]["data"]["d"];
    EXPECT_EQ(identify["token"].asString(), kToken);
    EXPECT_EQ(identify["intents"].asInt(), 37507);
    ASSERT_EQ(standIn.Requests("/api/v10/gateway").size(), 1u);
    EXPECT_EQ(standIn.Requests("/api/v10/gateway")[0]["headers"]["authorization"].asString(),
              std::string("Bot ") + kToken);
    expectClean("plugin");

    // Every Discord page of the navigation is drawn without a console error.
    const Json::Value pages =
        b.Eval("[...document.querySelectorAll('#pages a[data-group=\"qxdiscord\"]')].map((a) => a.getAttribute('href'))");
    EXPECT_EQ(pages.size(), 3u) << webtest::cBrowser::Text(pages);
    for (const Json::Value& href : pages) {
        ASSERT_TRUE(run.Follow("#pages a[href=\"" + href.asString() + "\"]")) << href << " " << b.Error();
        expectClean(href.asString());
    }

    // The dashboard's socket carries the status feed: the widget shows the gateway ready.
    ASSERT_TRUE(run.Open(run.Home() + "#/dashboard")) << b.Error();
    const std::string widget = "document.querySelector('.widget[data-widget=\"qxdiscord_status\"] iframe').contentDocument";
    EXPECT_TRUE(b.WaitFor(widget + ".querySelector('[data-part=comms] strong').textContent === 'ready'", kFeedWaitMs).asBool())
        << b.Eval(widget + ".body.textContent");
    EXPECT_EQ(b.Eval(widget + ".querySelector('[data-part=plugin] strong').textContent").asString(), "ready");
    EXPECT_EQ(b.Eval(widget + ".querySelector('[data-part=comms] .muted').textContent").asString(), "Gateway");
    expectClean("dashboard");
    EXPECT_EQ(b.Blocked().size(), 0u) << webtest::cBrowser::Text(b.Blocked());

    cUiRun::Stop(*program);
    ASSERT_TRUE(WaitFor([&] { return !standIn.Records("closed").empty(); }, kExitDeadline));
    const Json::Value closed = standIn.Records("closed")[0];
    EXPECT_EQ(closed["by"].asString(), "bot");
    EXPECT_EQ(closed["code"].asInt(), 1000) << "the bot ended the gateway connection with a close frame";

    const std::string log = ReadFile(run.Folder() + "/logs/chirpadoo.syslog");
    EXPECT_EQ(log.find(kToken), std::string::npos) << "the token is never logged";
    EXPECT_EQ(log.find("left registered after Shutdown"), std::string::npos) << "nothing swept";
    EXPECT_NE(log.find("logged in to the Discord gateway"), std::string::npos);
}

}  // namespace

namespace {

using namespace e2e;

// What the stand-in saw and sent, for a failure's message.
std::string StandInLog(const discordtest::cDiscordStandIn& standIn) {
    std::string out;
    for (const Json::Value& r : standIn.Log()) out += Json::writeString(Json::StreamWriterBuilder(), r).substr(0, 400) + "\n";
    return out;
}

// A Discord member's command in the chat channel, answered there: the real program with
// moderation and commands on, the Discord stand-in reporting its guild (the member ann and the
// chat channel) after the login, then ann's "!hello".
TEST(ChirpadooDiscordChatE2E, AMembersCommandInTheChatChannelIsAnsweredThere) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    const char* chat = "900000000000000010";
    Json::Value guild = discordtest::cDiscordStandIn::Parse(R"({"op":0,"t":"GUILD_CREATE","d":{
        "id":"900000000000000001","name":"Bob's Server","owner_id":"900000000000000002",
        "channels":[{"id":"900000000000000010","name":"general","type":0},
                    {"id":"900000000000000011","name":"Lounge","type":2}],
        "members":[{"user":{"id":"900000000000000020","username":"ann","discriminator":"0"},"roles":[]}]}})");
    Json::Value plan(Json::objectValue);
    plan["token"] = kToken;
    plan["after_ready"].append(guild);
    discordtest::cDiscordStandIn standIn;
    ASSERT_TRUE(standIn.Start(zktest::SourcePath("tests/e2e/discord_standin.py"), install.Folder() + "/discord",
                              certs.mCert, certs.mKey, plan))
        << standIn.Output();

    install.FirstRun();
    if (HasFatalFailure()) return;
    install.SetSettings("qxdiscord", {{"api_url", standIn.ApiUrl()}});
    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();

    Json::Value moderation(Json::objectValue);
    moderation["pluginEnabled"] = true;
    install.PostOk("/plugin/qxmod/config/plugin", moderation);
    install.PostOk("/plugin/qxcmds/config/command", ViewerCommand("!hello", "Hello $(name)!"), "successful");
    Json::Value connection(Json::objectValue);
    connection["client_id"] = "123";
    connection["token"] = kToken;
    connection["channel"] = "streamerbob";
    install.PostOk("/plugin/qxdiscord/config/discord", connection);
    Json::Value channels(Json::objectValue);
    channels["chat_channel"] = chat;
    channels["voice_channel"] = "";
    install.PostOk("/plugin/qxdiscord/config/channels", channels);
    Json::Value on(Json::objectValue);
    on["pluginEnabled"] = true;
    install.PostOk("/plugin/qxdiscord/config/plugin", on);

    // Once the guild was reported (its invites asked for), ann speaks in the chat channel.
    ASSERT_TRUE(WaitFor(
        [&] { return !standIn.Requests("/api/v10/guilds/900000000000000001/invites").empty(); }, kLoginDeadline))
        << program->Output() << standIn.Output();
    Json::Value hello(Json::objectValue);
    hello["op"] = "send";
    hello["frame"] = discordtest::cDiscordStandIn::Parse(R"({"op":0,"t":"MESSAGE_CREATE","d":{
        "id":"900000000000000030","channel_id":"900000000000000010","guild_id":"900000000000000001",
        "author":{"id":"900000000000000020","username":"ann","discriminator":"0"},
        "content":"!hello","nonce":"1234"}})");
    standIn.Command(hello);
    const std::string path = std::string("/api/v10/channels/") + chat + "/messages";
    ASSERT_TRUE(WaitFor([&] { return !standIn.Requests(path).empty(); }, kLoginDeadline))
        << program->Output() << StandInLog(standIn);
    const Json::Value post = standIn.Requests(path)[0];
    EXPECT_EQ(post["method"].asString(), "POST");
    EXPECT_EQ(post["headers"]["authorization"].asString(), std::string("Bot ") + kToken);
    const Json::Value body = discordtest::cDiscordStandIn::Parse(post["body"].asString());
    EXPECT_EQ(body["content"].asString(), "Hello ann!");
    EXPECT_EQ(body["nonce"].asString(), "chirpadoo.qx");

    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
    EXPECT_EQ(Scalar(install.Db(), "SELECT count(*) FROM qxdiscord_viewer d JOIN qxviewer v ON v.qxviewerid = "
                                   "d.qxviewerid WHERE d.nick='ann' AND v.service='discord'"),
              "1");
}

}  // namespace
