// The Discord connector in the real program, driven from the admin web UI in headless Chromium:
// the streamer types the bot token on the connection page and switches the connector on; the bot
// looks the gateway up at the Discord stand-in (tests/e2e/discord_standin.py, over TLS with a
// certificate authority the test made) and logs in; every Discord page is drawn without a
// console error; the dashboard's status widget says the gateway is ready; a stop ends the
// gateway connection with a close frame. The token never reaches a page or the log. Skipped
// without Chromium.
#include <regex>
#include <set>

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

// A voice server that keeps failing (Discord closes the voice connection with 4015, "voice server
// crashed") is joined again after a pause that grows; from the third failure in a row the
// channels page and the dashboard's status widget say so.
TEST(ChirpadooDiscordE2E, AVoiceServerThatKeepsFailingIsNamedOnTheChannelsPageAndTheWidget) {
    if (webtest::Browser().empty())
        GTEST_SKIP() << "no Chromium found (/usr/bin/chromium): install the chromium package (scripts/setup.sh does)";
    constexpr const char* kVoiceChannel = "900000000000000011";
    cUiRun run(PickPortBase());
    ASSERT_TRUE(run.Prepare());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(run.Folder()));
    discordtest::cDiscordStandIn standIn;
    Json::Value plan(Json::objectValue);
    plan["token"] = kToken;
    plan["voice_close_on_identify"] = 4015;
    plan["after_ready"].append(discordtest::cDiscordStandIn::Parse(R"({"op":0,"t":"GUILD_CREATE","d":{
        "id":"900000000000000001","name":"Bob's Server","owner_id":"900000000000000002","members":[],
        "channels":[{"id":"900000000000000010","name":"general","type":0},
                    {"id":"900000000000000011","name":"Lounge","type":2}]}})"));
    ASSERT_TRUE(standIn.Start(zktest::SourcePath("tests/e2e/discord_standin.py"), run.Folder() + "/discord",
                              certs.mCert, certs.mKey, plan))
        << standIn.Output();
    {
        std::unique_ptr<cProgram> first = run.Start();
        cUiRun::Stop(*first);
    }
    SetConfigMembers(run.Db(), "qxdiscord", {{"api_url", standIn.ApiUrl()}});
    if (HasFatalFailure()) return;
    std::unique_ptr<cProgram> program = run.Start({"-NetTLSCAFile=" + certs.mCA});
    ASSERT_EQ(FinishInstall(run.Port(), "streamerbob").status, 303);
    const std::string base = "http://127.0.0.1:" + std::to_string(run.Port());
    const auto post = [&](const std::string& path, const Json::Value& body) {
        const cHttpReply reply = PostJson(base + path, body, run.Folder());
        EXPECT_EQ(ParseJson(reply.body)["result"].asString(), "Successful") << path << " " << reply.body;
    };
    Json::Value connection(Json::objectValue);
    connection["client_id"] = "123";
    connection["token"] = kToken;
    connection["channel"] = "streamerbob";
    post("/plugin/qxdiscord/config/discord", connection);
    Json::Value channels(Json::objectValue);
    channels["chat_channel"] = "900000000000000010";
    channels["voice_channel"] = kVoiceChannel;
    post("/plugin/qxdiscord/config/channels", channels);
    Json::Value switches(Json::objectValue);
    switches["pluginEnabled"] = true;
    switches["enableWidget_status"] = true;
    post("/plugin/qxdiscord/config/plugin", switches);

    // Three failures: the joins five and ten seconds apart, then the words.
    const auto status = [&] {
        return ParseJson(Curl(base + "/plugin/qxdiscord/data/channels").body)["voice_status"].asString();
    };
    const std::string words = "The voice server keeps failing (close 4015); trying again";
    // Should the words not come, the program's Discord log lines tell where the joins stopped.
    const auto discordLines = [&] {
        std::istringstream log(ReadFile(run.Folder() + "/logs/chirpadoo.syslog"));
        std::string lines;
        for (std::string line; std::getline(log, line);)
            if (line.find("Discord") != std::string::npos || line.find("discord") != std::string::npos) lines += line + "\n";
        return lines.size() > 8000 ? lines.substr(lines.size() - 8000) : lines;
    };
    ASSERT_TRUE(WaitFor([&] { return status().rfind(words, 0) == 0; }, kLoginDeadline))
        << "voice status: \"" << status() << "\"\n"
        << program->Output() << standIn.Output() << discordLines();
    EXPECT_EQ(standIn.Records("voice_open").size(), 3u) << "no voice connection beyond the three";

    webtest::cBrowser& b = run.Browser();
    ASSERT_TRUE(b.Start()) << b.Error();
    ASSERT_TRUE(b.Guard({"http://localhost:" + std::to_string(run.Port())})) << b.Error();
    ASSERT_TRUE(run.Open(run.Home() + "#/plugins/qxdiscord/channels")) << b.Error();
    const Json::Value shown = b.Eval("[...document.querySelectorAll('main output.value')].map((o) => o.textContent)");
    bool named = false;
    for (const Json::Value& text : shown) named = named || text.asString().rfind(words, 0) == 0;
    EXPECT_TRUE(named) << webtest::cBrowser::Text(shown);

    ASSERT_TRUE(run.Open(run.Home() + "#/dashboard")) << b.Error();
    const std::string widget =
        "document.querySelector('.widget[data-widget=\"qxdiscord_status\"] iframe').contentDocument";
    EXPECT_TRUE(b.WaitFor(widget + ".querySelector('[data-part=stream] strong').textContent === 'server keeps failing'",
                          kFeedWaitMs)
                    .asBool())
        << b.Eval(widget + ".body.textContent");
    EXPECT_EQ(b.Eval(widget + ".querySelector('[data-part=comms] strong').textContent").asString(), "ready")
        << "chat goes on";

    // The voice channel cleared: nothing is tried any more, and the words go from both places.
    channels["voice_channel"] = "";
    post("/plugin/qxdiscord/config/channels", channels);
    EXPECT_TRUE(WaitFor([&] { return status().empty(); }, kLoginDeadline)) << "voice status: \"" << status() << "\"";
    ASSERT_TRUE(run.Open(run.Home() + "#/plugins/qxdiscord/channels")) << b.Error();
    EXPECT_FALSE(b.Eval("document.querySelector('main').textContent.includes(" + JsText(words) + ")").asBool());
    ASSERT_TRUE(run.Open(run.Home() + "#/dashboard")) << b.Error();
    EXPECT_TRUE(b.WaitFor(widget + ".querySelector('[data-part=stream] strong').textContent === 'off'",
                          kFeedWaitMs)
                    .asBool())
        << b.Eval(widget + ".body.textContent");
    cUiRun::Stop(*program);
}

}  // namespace

namespace {

using namespace e2e;

constexpr const char* kChatChannel = "900000000000000010";
constexpr const char* kGuildId = "900000000000000001";

// The real program with moderation, "!hello" and Discord on against the Discord stand-in, which
// reports its guild (the chat channel, a voice channel and `members`) after the login.
class cDiscordChatRun {
public:
    // `moreChannels`: channels the guild has besides its chat and voice channel.
    void Start(const Json::Value& members, int heartbeatMs = 41250, const Json::Value& moreChannels = Json::Value()) {
        ASSERT_TRUE(mCerts.Make(mInstall.Folder()));
        Json::Value guild = discordtest::cDiscordStandIn::Parse(R"({"op":0,"t":"GUILD_CREATE","d":{
            "id":"900000000000000001","name":"Bob's Server","owner_id":"900000000000000002",
            "channels":[{"id":"900000000000000010","name":"general","type":0},
                        {"id":"900000000000000011","name":"Lounge","type":2}]}})");
        guild["d"]["members"] = members;
        for (const Json::Value& channel : moreChannels) guild["d"]["channels"].append(channel);
        Json::Value plan(Json::objectValue);
        plan["token"] = kToken;
        plan["heartbeat_interval"] = heartbeatMs;
        plan["after_ready"].append(guild);
        ASSERT_TRUE(mStandIn.Start(zktest::SourcePath("tests/e2e/discord_standin.py"), mInstall.Folder() + "/discord",
                                   mCerts.mCert, mCerts.mKey, plan))
            << mStandIn.Output();
        mInstall.FirstRun();
        if (::testing::Test::HasFatalFailure()) return;
        mInstall.SetSettings("qxdiscord", {{"api_url", mStandIn.ApiUrl()}});
        mProgram = mInstall.Start(mCerts);
        ASSERT_TRUE(mProgram->WaitForHttp(mInstall.Port())) << mProgram->Output();

        mInstall.SwitchOn("qxmod");
        mInstall.PostOk("/plugin/qxcmds/config/command", ViewerCommand("!hello", "Hello $(name)!"), "successful");
        Json::Value connection(Json::objectValue);
        connection["client_id"] = "123";
        connection["token"] = kToken;
        connection["channel"] = "streamerbob";
        mInstall.PostOk("/plugin/qxdiscord/config/discord", connection);
        Json::Value channels(Json::objectValue);
        channels["chat_channel"] = kChatChannel;
        channels["voice_channel"] = "";
        mInstall.PostOk("/plugin/qxdiscord/config/channels", channels);
        Switch(true);
        // Online once the guild was reported (its invites asked for).
        ASSERT_TRUE(WaitFor([&] { return !mStandIn.Requests(std::string("/api/v10/guilds/") + kGuildId + "/invites").empty(); },
                            kLoginDeadline))
            << mProgram->Output() << mStandIn.Output();
    }
    void Switch(bool on) {
        Json::Value plugin(Json::objectValue);
        plugin["pluginEnabled"] = on;
        mInstall.PostOk("/plugin/qxdiscord/config/plugin", plugin);
    }
    // The author (and, when given, the member) says `content` in the chat channel; the text the
    // bot then posts there.
    std::string Say(const Json::Value& author, const Json::Value& member, const std::string& content) {
        const size_t before = mStandIn.Requests(PostPath()).size();
        Send(author, member, content);
        if (!WaitFor([&] { return mStandIn.Requests(PostPath()).size() > before; }, kLoginDeadline)) return "";
        const Json::Value post = mStandIn.Requests(PostPath())[before];
        EXPECT_EQ(post["method"].asString(), "POST");
        EXPECT_EQ(post["headers"]["authorization"].asString(), std::string("Bot ") + kToken);
        const Json::Value body = discordtest::cDiscordStandIn::Parse(post["body"].asString());
        EXPECT_EQ(body["nonce"].asString(), "chirpadoo.qx");
        return body["content"].asString();
    }
    // The author, a member of no role, says `content` in the chat channel; the stand-in's
    // command, nothing awaited.
    std::string SayOnly(const Json::Value& author, const std::string& content) {
        Json::Value member(Json::objectValue);
        member["roles"] = Json::Value(Json::arrayValue);
        member["joined_at"] = "2024-01-01T00:00:00.000000+00:00";
        return Send(author, member, content);
    }
    // Each author (a member of no role) says `content` of the same index in the chat channel, all
    // in one command of the stand-in; nothing awaited.
    std::string SayAll(const std::vector<Json::Value>& authors, const std::vector<std::string>& contents) {
        Json::Value say(Json::objectValue);
        say["op"] = "send";
        Json::Value member(Json::objectValue);
        member["roles"] = Json::Value(Json::arrayValue);
        member["joined_at"] = "2024-01-01T00:00:00.000000+00:00";
        for (size_t i = 0; i < authors.size(); ++i) say["frames"].append(MessageFrame(authors[i], contents[i], member));
        return mStandIn.Command(say);
    }
    std::string GatewayStatus() {
        return ParseJson(Curl(mInstall.Url("/plugin/qxdiscord/data/discord")).body)["gateway_status"].asString();
    }
    // The texts the bot posted into the chat channel.
    size_t Posts() const { return mStandIn.Requests(PostPath()).size(); }
    // The gateway connections the stand-in saw opened and the ones the bot closed.
    size_t Opened() const { return mStandIn.Records("upgrade").size(); }
    size_t Closed() const { return mStandIn.Records("closed").size(); }
    size_t Heartbeats() const { return mStandIn.Frames(1).size(); }
    size_t Identified() const { return mStandIn.Frames(2).size(); }
    std::string Trace() const {
        std::string out;
        for (const Json::Value& r : mStandIn.Log())
            out += Json::writeString(Json::StreamWriterBuilder(), r).substr(0, 400) + "\n";
        return out + mProgram->Output();
    }
    void Stop() {
        mProgram->Signal(SIGTERM);
        EXPECT_EQ(mProgram->WaitExit(), 0) << mProgram->Output();
    }

    cChatInstall mInstall{PickPortBase(), ProgramUnderTest()};
    cTestCerts mCerts;
    discordtest::cDiscordStandIn mStandIn;
    std::unique_ptr<cProgram> mProgram;

private:
    // The author's message frame (with `member` when given) dropped as the stand-in's command.
    std::string Send(const Json::Value& author, const Json::Value& member, const std::string& content) {
        Json::Value say(Json::objectValue);
        say["op"] = "send";
        say["frame"] = MessageFrame(author, content, member);
        return mStandIn.Command(say);
    }
    // A member's MESSAGE_CREATE in the chat channel (a member of no role when `member` is null).
    Json::Value MessageFrame(const Json::Value& author, const std::string& content,
                             const Json::Value& member = Json::Value()) {
        Json::Value frame(Json::objectValue);
        Json::Value d(Json::objectValue);
        d["id"] = std::to_string(900000000000000030ull + ++mMessages);
        d["channel_id"] = kChatChannel;
        d["guild_id"] = kGuildId;
        d["author"] = author;
        if (!member.isNull()) d["member"] = member;
        d["content"] = content;
        d["nonce"] = "1234";
        frame["op"] = 0;
        frame["t"] = "MESSAGE_CREATE";
        frame["d"] = d;
        return frame;
    }
    static std::string PostPath() { return std::string("/api/v10/channels/") + kChatChannel + "/messages"; }
    uint64_t mMessages = 0;
};

Json::Value Author(const char* id, const char* name) {
    Json::Value a(Json::objectValue);
    a["id"] = id;
    a["username"] = name;
    a["discriminator"] = "0";
    return a;
}

// A member's command in the chat channel is answered there, whether the guild report listed the
// member or not: without the presence intent Discord lists only the bot and members in voice
// channels, and the message's author and member make the viewer.
TEST(ChirpadooDiscordChatE2E, AMembersCommandInTheChatChannelIsAnsweredThere) {
    const Json::Value ann = Author("900000000000000020", "ann");
    Json::Value listed(Json::arrayValue);
    listed.append(Json::Value(Json::objectValue));
    listed[0]["user"] = ann;
    listed[0]["roles"] = Json::Value(Json::arrayValue);
    Json::Value botOnly(Json::arrayValue);
    botOnly.append(Json::Value(Json::objectValue));
    botOnly[0]["user"] = Author("100000000000000001", "chirpbot");
    botOnly[0]["user"]["bot"] = true;
    const struct {
        const char* mWhat;
        Json::Value mMembers;
    } cases[] = {
        {"listed in the guild report", listed},
        {"absent from the guild report", botOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        cDiscordChatRun run;
        run.Start(c.mMembers);
        if (HasFatalFailure()) return;
        Json::Value member(Json::objectValue);
        member["roles"] = Json::Value(Json::arrayValue);
        member["joined_at"] = "2024-01-01T00:00:00.000000+00:00";
        EXPECT_EQ(run.Say(ann, member, "!hello"), "Hello ann!") << run.Trace();
        run.Stop();
        EXPECT_EQ(Scalar(run.mInstall.Db(), "SELECT count(*) FROM qxdiscord_viewer d JOIN qxviewer v ON v.qxviewerid = "
                                            "d.qxviewerid WHERE d.nick='ann' AND v.service='discord'"),
                  "1");
    }
}

// 20 members' "!hello" in the chat channel in one burst, and the channels page saved with another
// chat channel at that moment: each reply is posted in the channel it was asked in or logged as
// left, none in the new channel.
TEST(ChirpadooDiscordChatE2E, RepliesOfMessagesReadBeforeTheChatChannelChangedStayInTheOldChannel) {
    constexpr const char* kNewChannel = "900000000000000012";
    Json::Value more(Json::arrayValue);
    more.append(discordtest::cDiscordStandIn::Parse(R"({"id":"900000000000000012","name":"second","type":0})"));
    cDiscordChatRun run;
    run.Start(Json::Value(Json::arrayValue), 41250, more);
    if (HasFatalFailure()) return;
    std::string last;
    for (int i = 0; i < 20; ++i) {
        const std::string id = std::to_string(900000000000000100ull + i), name = "mem" + std::to_string(i);
        last = run.SayOnly(Author(id.c_str(), name.c_str()), "!hello");
    }
    // The change as soon as the burst is on its way to the bot (a message of another channel is not
    // read): the members' lines are being read and answered while the page saves.
    const auto until = std::chrono::steady_clock::now() + zktest::Scaled(kLoginDeadline);
    const auto onItsWay = [&] {
        for (const Json::Value& r : run.mStandIn.Records("sent"))
            if (r["data"]["t"].asString() == "MESSAGE_CREATE") return true;
        return false;
    };
    while (!onItsWay() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(onItsWay()) << run.Trace();
    Json::Value channels(Json::objectValue);
    channels["chat_channel"] = kNewChannel;
    channels["voice_channel"] = "";
    run.mInstall.PostOk("/plugin/qxdiscord/config/channels", channels);
    const auto posts = [&](const char* channel) {
        size_t n = 0;
        for (const Json::Value& r : run.mStandIn.Requests(std::string("/api/v10/channels/") + channel + "/messages"))
            if (discordtest::cDiscordStandIn::Parse(r["body"].asString())["content"].asString().rfind("Hello mem", 0) ==
                0)
                ++n;
        return n;
    };
    // What was left is logged a second after the last one.
    EXPECT_TRUE(WaitFor([&] { return run.mStandIn.Done(last); }, kLoginDeadline)) << run.Trace();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    run.Stop();
    // The messages read before the change took effect (a member row each; one of the other
    // channel is not read).
    const size_t read =
        std::stoul(Scalar(run.mInstall.Db(), "SELECT count(*) FROM qxdiscord_viewer WHERE nick LIKE 'mem%'"));
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(run.mInstall.Folder() + "/logs"))
        if (entry.is_regular_file()) logs += ReadFile(entry.path().string());
    size_t left = 0;
    const std::regex line(std::string("discord: ([0-9]+) replies to ") + kChatChannel + " were not sent");
    for (auto it = std::sregex_iterator(logs.begin(), logs.end(), line); it != std::sregex_iterator(); ++it)
        left += std::stoul((*it)[1].str());
    EXPECT_EQ(posts(kNewChannel), 0u) << run.Trace();
    EXPECT_EQ(posts(kChatChannel) + left, read) << run.Trace();
    RecordProperty("read", static_cast<int>(read));
    RecordProperty("in_old_channel", static_cast<int>(posts(kChatChannel)));
    RecordProperty("left", static_cast<int>(left));
}

// The stop's lines in every log file of the install: how many stops began, and how many said
// that the connectors handed their replies over (one wait for all of them, once a stop).
std::pair<size_t, size_t> StopsAndHandovers(const std::string& logs) {
    const auto count = [&](const std::string& words) {
        size_t n = 0;
        for (size_t at = logs.find(words); at != std::string::npos; at = logs.find(words, at + 1)) ++n;
        return n;
    };
    return {count("stop: the stop began"), count("stop: the chat connectors' replies were handed over")};
}

// A clean stop (SIGTERM) 0, 50 and 300 ms after 40 members' "!addquote" lines reached the bot:
// every quote stored has its reply posted or named in the log as not sent, and the log shows the
// stop's handover as one wait.
class ChirpadooDiscordStopBurstE2E : public ::testing::TestWithParam<int> {};

TEST_P(ChirpadooDiscordStopBurstE2E, EachReplyOfAStoredLineIsPostedOrLoggedAsNotSent) {
    cDiscordChatRun run;
    run.Start(Json::Value(Json::arrayValue));
    if (HasFatalFailure()) return;
    run.mInstall.SwitchOn("qxquote");
    run.mInstall.PostOk("/plugin/qxcmds/config/command", ViewerCommand("!addquote $q", "$(qxquote_add, 1, $q)"),
                        "successful");
    std::string last;
    for (int i = 0; i < 40; ++i) {
        const std::string id = std::to_string(900000000000000200ull + i), name = "sq" + std::to_string(i);
        last = run.SayOnly(Author(id.c_str(), name.c_str()), "!addquote words of " + name);
    }
    ASSERT_TRUE(WaitFor([&] { return run.mStandIn.Done(last); }, kLoginDeadline)) << run.Trace();
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    const auto stopAt = std::chrono::steady_clock::now();
    run.Stop();
    // A figure for the note, not asserted: from the signal to the program's end.
    std::cout
        << "[ figure ] stop took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt).count()
        << " ms" << std::endl;

    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(run.mInstall.Folder() + "/logs"))
        if (entry.is_regular_file()) logs += ReadFile(entry.path().string());
    std::vector<std::string> posted;
    for (const Json::Value& r : run.mStandIn.Records("rest"))
        if (r["method"].asString() == "POST")
            posted.push_back(discordtest::cDiscordStandIn::Parse(r["body"].asString())["content"].asString());
    const std::string stored = Scalar(run.mInstall.Db(), "SELECT group_concat(quote, '|') FROM qxquote_quote");
    int taken = 0;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "sq" + std::to_string(i);
        if (stored.find("words of " + name + "|") == std::string::npos && !stored.ends_with("words of " + name))
            continue;
        ++taken;
        const std::string reply = " " + name + " added";
        const bool onWire = std::any_of(posted.begin(), posted.end(),
                                        [&](const std::string& p) { return p.find(reply) != std::string::npos; });
        const std::regex logged("discord: (not sent before the stop|no answer before the stop for): [^\n]*" + reply);
        EXPECT_TRUE(onWire || std::regex_search(logs, logged)) << name << "\n" << ::testing::PrintToString(posted);
    }
    const auto [stops, handovers] = StopsAndHandovers(logs);
    EXPECT_EQ(handovers, stops) << "one handover line a stop";
    RecordProperty("taken", taken);
    RecordProperty("posted", static_cast<int>(posted.size()));
}

INSTANTIATE_TEST_SUITE_P(Delays, ChirpadooDiscordStopBurstE2E, ::testing::Values(0, 50, 300),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "After" + std::to_string(info.param) + "ms";
                         });

// A clean stop right after 40 members' command whose answer is a direct message to each: every
// direct message the commands asked for was posted to the stand-in or is counted in the log as
// not sent, nothing else. Discord answers slowly: the posts, or the opening of the members'
// direct-message channels.
struct cDirectStopCase {
    const char* name;
    int openMs;  // how long the stand-in takes to open each direct-message channel
    int postMs;  // and to answer the first post; each further member's post 25 ms longer
};
void PrintTo(const cDirectStopCase& row, std::ostream* out) { *out << row.name; }

class ChirpadooDiscordDirectStopE2E : public ::testing::TestWithParam<cDirectStopCase> {};

TEST_P(ChirpadooDiscordDirectStopE2E, EachDirectMessageAskedForIsPostedOrCountedAsNotSent) {
    const cDirectStopCase& row = GetParam();
    constexpr int kMembers = 40;
    cDiscordChatRun run;
    run.Start(Json::Value(Json::arrayValue));
    if (HasFatalFailure()) return;
    Json::Value command = ViewerCommand("!dm", "psst $(name)");
    command["whisperReply"] = true;
    run.mInstall.PostOk("/plugin/qxcmds/config/command", command, "successful");
    std::vector<Json::Value> authors;
    std::string last;
    for (int i = 0; i < kMembers; ++i) {
        const std::string id = std::to_string(900000000000000400ull + i), name = "dm" + std::to_string(i);
        authors.push_back(Author(id.c_str(), name.c_str()));
        Json::Value slow(Json::objectValue);
        slow["op"] = "rest";
        slow["route"] = "POST /api/v10/channels/dm-" + id + "/messages";
        Json::Value posted(Json::objectValue);
        posted["status"] = 200;
        posted["body"]["id"] = std::to_string(910000000000000000ull + i);
        posted["body"]["channel_id"] = "dm-" + id;
        posted["delay_ms"] = row.postMs + 25 * i;
        slow["answers"].append(posted);
        if (row.openMs > 0) {
            Json::Value open(Json::objectValue);
            open["op"] = "rest";
            open["route"] = "POST /api/v10/users/@me/channels";
            Json::Value opened(Json::objectValue);
            opened["status"] = 200;
            opened["body"]["id"] = "dm-" + id;
            opened["body"]["type"] = 1;
            opened["delay_ms"] = row.openMs;
            open["answers"].append(opened);
            run.mStandIn.Command(open);
        }
        last = run.mStandIn.Command(slow);
    }
    ASSERT_TRUE(WaitFor([&] { return run.mStandIn.Done(last); }, kLoginDeadline)) << run.Trace();
    const std::string said = run.SayAll(authors, std::vector<std::string>(kMembers, "!dm"));
    // The stop as soon as the first direct message is on its way.
    ASSERT_TRUE(WaitFor([&] { return !run.mStandIn.Requests("/api/v10/users/@me/channels").empty(); },
                        kLoginDeadline))
        << run.Trace();
    const auto stopAt = std::chrono::steady_clock::now();
    run.Stop();
    const auto stopMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt).count();

    const int asked = std::stoi(Scalar(run.mInstall.Db(), "SELECT executioncount FROM qxcmds_cmd WHERE cmd='!dm'"));
    std::set<std::string> posted;
    for (const Json::Value& r : run.mStandIn.Records("rest"))
        if (r["method"].asString() == "POST" && r["path"].asString().rfind("/api/v10/channels/dm-", 0) == 0) {
            EXPECT_TRUE(posted.insert(r["path"].asString()).second) << "posted twice: " << r["path"].asString();
        }
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(run.mInstall.Folder() + "/logs"))
        if (entry.is_regular_file()) logs += ReadFile(entry.path().string());
    int logged = 0;
    const std::regex counted("discord: ([0-9]+) direct messages to members were not sent: the bot stopped");
    for (auto it = std::sregex_iterator(logs.begin(), logs.end(), counted); it != std::sregex_iterator(); ++it)
        logged += std::stoi((*it)[1].str());
    std::printf("[ figures  ] %s: %d asked, %zu posted, %d counted as not sent, stop %lld ms\n", row.name, asked,
                posted.size(), logged, static_cast<long long>(stopMs));
    EXPECT_GT(asked, 0) << "no command ran before the stop";
    EXPECT_EQ(static_cast<int>(posted.size()) + logged, asked) << logs;
    const auto [stops, handovers] = StopsAndHandovers(logs);
    EXPECT_EQ(handovers, stops) << "one handover line a stop";
}

const cDirectStopCase kDirectStopCases[] = {
    {"PostsAnsweredIn1To2s", 0, 1000},
    // Longer than the stop waits: no channel is open in time, each message is counted.
    {"ChannelsOpenedIn6s", 6000, 0},
};
INSTANTIATE_TEST_SUITE_P(Rows, ChirpadooDiscordDirectStopE2E, ::testing::ValuesIn(kDirectStopCases),
                         [](const ::testing::TestParamInfo<cDirectStopCase>& info) {
                             return std::string(info.param.name);
                         });

// Where each stored "!addq" line's reply went: posted (Discord answered 2xx), named in the log
// at the stop, or counted in the log as not sent.
struct cReplyAccount {
    size_t mStored = 0;
    size_t mPosted = 0;
    size_t mNamed = 0;
    size_t mCounted = 0;
    // Names posted and also named "not sent" at the stop (none may be).
    size_t mTwice = 0;
    // The count lines of texts dropped past the channel's limit, and lines per drop.
    size_t mTooManyLines = 0;
    size_t mDropLines = 0;
};

// The members "<prefix>0".."<prefix><n-1>" said "!addq words of <name>"; read after the stop.
cReplyAccount AccountReplies(cDiscordChatRun& run, const std::string& prefix, int n) {
    cReplyAccount account;
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(run.mInstall.Folder() + "/logs"))
        if (entry.is_regular_file()) logs += ReadFile(entry.path().string());
    std::string posted;
    for (const Json::Value& r : run.mStandIn.Records("answered"))
        if (r["method"].asString() == "POST" && r["status"].asInt() >= 200 && r["status"].asInt() < 300)
            posted += discordtest::cDiscordStandIn::Parse(r["body"].asString())["content"].asString() + "\n";
    // The stop's lines that name a text, by kind.
    std::string notSentLines, noAnswerLines;
    for (const std::string& l : Lines(logs)) {
        if (l.find("discord: not sent before the stop: ") != std::string::npos) notSentLines += l + "\n";
        if (l.find("discord: no answer before the stop for: ") != std::string::npos) noAnswerLines += l + "\n";
    }
    const std::string stored =
        "|" + Scalar(run.mInstall.Db(), "SELECT group_concat(quote, '|') FROM qxquote_quote") + "|";
    for (int i = 0; i < n; ++i) {
        const std::string name = prefix + std::to_string(i);
        if (stored.find("|words of " + name + "|") == std::string::npos) continue;
        ++account.mStored;
        const std::string reply = " " + name + " added";
        const bool onWire = posted.find(reply) != std::string::npos;
        const bool notSent = notSentLines.find(reply) != std::string::npos;
        const bool noAnswer = noAnswerLines.find(reply) != std::string::npos;
        if (onWire)
            ++account.mPosted;
        else if (notSent || noAnswer)
            ++account.mNamed;
        if (onWire && notSent) ++account.mTwice;
    }
    const std::regex line(std::string("discord: ([0-9]+) replies to ") + kChatChannel + " were not sent");
    for (auto it = std::sregex_iterator(logs.begin(), logs.end(), line); it != std::sregex_iterator(); ++it)
        account.mCounted += std::stoul((*it)[1].str());
    for (const std::string& l : Lines(logs)) {
        if (l.find("were not sent: more than 100 waited") != std::string::npos) ++account.mTooManyLines;
        if (l.find("the oldest was dropped") != std::string::npos) ++account.mDropLines;
    }
    return account;
}

// The texts posted into the chat channel that Discord took (2xx), while the program runs.
size_t TakenPosts(const cDiscordChatRun& run) {
    size_t n = 0;
    for (const Json::Value& r : run.mStandIn.Records("answered"))
        if (r["method"].asString() == "POST" && r["status"].asInt() >= 200 && r["status"].asInt() < 300 &&
            r["path"].asString().find("/channels/") != std::string::npos)
            ++n;
    return n;
}

// The "discord: N replies to <chat channel> were not sent" counts so far.
size_t CountedReplies(cDiscordChatRun& run) {
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(run.mInstall.Folder() + "/logs"))
        if (entry.is_regular_file()) logs += ReadFile(entry.path().string());
    size_t n = 0;
    const std::regex line(std::string("discord: ([0-9]+) replies to ") + kChatChannel + " were not sent");
    for (auto it = std::sregex_iterator(logs.begin(), logs.end(), line); it != std::sregex_iterator(); ++it)
        n += std::stoul((*it)[1].str());
    return n;
}

void AddQuoteCommand(cDiscordChatRun& run) {
    run.mInstall.SwitchOn("qxquote");
    run.mInstall.PostOk("/plugin/qxcmds/config/command", ViewerCommand("!addq $q", "$(qxquote_add, 1, $q)"),
                        "successful");
}

// 20 members' "!addq" lines, and the chat channel deleted (CHANNEL_DELETE; its posts answered
// 404 "Unknown Channel" from then on) as soon as the first reply is posted: each stored line's
// reply is posted before the deletion or counted in the log as not sent.
TEST(ChirpadooDiscordChatE2E, RepliesWaitingForAChatChannelThatIsDeletedArePostedOrCounted) {
    cDiscordChatRun run;
    run.Start(Json::Value(Json::arrayValue));
    if (HasFatalFailure()) return;
    AddQuoteCommand(run);
    for (int i = 0; i < 20; ++i) {
        const std::string id = std::to_string(900000000000000300ull + i), name = "dl" + std::to_string(i);
        run.SayOnly(Author(id.c_str(), name.c_str()), "!addq words of " + name);
    }
    ASSERT_TRUE(WaitFor([&] { return run.Posts() > 0; }, kLoginDeadline)) << run.Trace();
    Json::Value gone(Json::objectValue);
    gone["op"] = "plan";
    gone["set"]["deleted_channels"].append(kChatChannel);
    run.mStandIn.Command(gone);
    Json::Value deleted(Json::objectValue);
    deleted["op"] = "send";
    deleted["frame"] = discordtest::cDiscordStandIn::Parse(
        R"({"op":0,"t":"CHANNEL_DELETE","d":{"id":"900000000000000010","guild_id":"900000000000000001","name":"general","type":0}})");
    const std::string last = run.mStandIn.Command(deleted);
    ASSERT_TRUE(WaitFor([&] { return run.mStandIn.Done(last); }, kLoginDeadline)) << run.Trace();
    // Every reply gone somewhere (a count is logged a second after the last reply left).
    WaitFor([&] { return TakenPosts(run) + CountedReplies(run) >= 20; }, std::chrono::seconds(60));
    run.Stop();
    const cReplyAccount a = AccountReplies(run, "dl", 20);
    EXPECT_EQ(a.mStored, 20u);
    EXPECT_EQ(a.mPosted + a.mNamed + a.mCounted, a.mStored) << run.Trace();
    RecordProperty("posted", static_cast<int>(a.mPosted));
    RecordProperty("counted", static_cast<int>(a.mCounted));
}

// 300 members' "!addq" lines in one burst: more than the 100 texts a channel keeps waiting. With
// no rate limit, and with every post answered "X-RateLimit-Remaining: 0" or 429 and a stop 300 ms
// after the burst: each stored line's reply is posted, named at the stop, or counted ("more than
// 100 waited"), once.
struct cBurstLimit {
    const char* mName;
    Json::Value (*mAnswer)();  // null: Discord's own answer
    int mStopAfterMs;          // -1: no stop until every reply has gone
};

Json::Value RemainingZero() {
    return discordtest::cDiscordStandIn::Parse(
        R"({"status":200,"headers":{"X-RateLimit-Limit":"5","X-RateLimit-Remaining":"0","X-RateLimit-Reset-After":"2"},
            "body":{"id":"1","content":""}})");
}
Json::Value TooManyRequests() {
    return discordtest::cDiscordStandIn::Parse(
        R"({"status":429,"headers":{"Retry-After":"2"},
            "body":{"message":"You are being rate limited.","retry_after":2.0,"global":false}})");
}

class ChirpadooDiscordQueueLimitE2E : public ::testing::TestWithParam<cBurstLimit> {};

TEST_P(ChirpadooDiscordQueueLimitE2E, EachStoredLinesReplyIsPostedNamedOrCountedOnce) {
    const cBurstLimit& limit = GetParam();
    constexpr int kLines = 300;
    cDiscordChatRun run;
    run.Start(Json::Value(Json::arrayValue));
    if (HasFatalFailure()) return;
    AddQuoteCommand(run);
    if (limit.mAnswer != nullptr) {
        Json::Value answers(Json::objectValue);
        answers["op"] = "rest";
        answers["route"] = std::string("POST /api/v10/channels/") + kChatChannel + "/messages";
        for (int i = 0; i < 2 * kLines; ++i) answers["answers"].append(limit.mAnswer());
        run.mStandIn.Command(answers);
    }
    std::vector<Json::Value> authors;
    std::vector<std::string> contents;
    for (int i = 0; i < kLines; ++i) {
        const std::string id = std::to_string(900000000000001000ull + i), name = "qb" + std::to_string(i);
        authors.push_back(Author(id.c_str(), name.c_str()));
        contents.push_back("!addq words of " + name);
    }
    const std::string last = run.SayAll(authors, contents);
    ASSERT_TRUE(WaitFor([&] { return run.mStandIn.Done(last); }, kLoginDeadline)) << run.Trace();
    if (limit.mStopAfterMs >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(limit.mStopAfterMs));
        // The stop comes while more than a channel's 100 replies wait: a machine busy with other
        // work may have read fewer lines by then, and the stop waits for them.
        WaitFor(
            [&] {
                return std::stoul("0" + Scalar(run.mInstall.Db(), "SELECT count(*) FROM qxquote_quote WHERE quote LIKE "
                                                                  "'words of qb%'")) > 100;
            },
            kLoginDeadline);
    } else {
        WaitFor([&] { return TakenPosts(run) + CountedReplies(run) >= kLines; }, std::chrono::seconds(120));
    }
    run.Stop();
    const cReplyAccount a = AccountReplies(run, "qb", kLines);
    // A stop soon after the burst may come before every line was read (those are not taken).
    if (limit.mStopAfterMs < 0) {
        EXPECT_EQ(a.mStored, static_cast<size_t>(kLines));
    }
    EXPECT_GT(a.mStored, 100u);
    EXPECT_EQ(a.mPosted + a.mNamed + a.mCounted, a.mStored) << run.Trace().substr(0, 20000);
    EXPECT_EQ(a.mTwice, 0u);
    // More than 100 waited in every row: counted an episode at a time, never a line a drop.
    EXPECT_GE(a.mTooManyLines, 1u);
    EXPECT_LE(a.mTooManyLines, 3u);
    EXPECT_EQ(a.mDropLines, 0u);
    RecordProperty("posted", static_cast<int>(a.mPosted));
    RecordProperty("named", static_cast<int>(a.mNamed));
    RecordProperty("counted", static_cast<int>(a.mCounted));
}

INSTANTIATE_TEST_SUITE_P(Limits, ChirpadooDiscordQueueLimitE2E,
                         ::testing::Values(cBurstLimit{"NoRateLimit", nullptr, -1},
                                           cBurstLimit{"RemainingZeroStopAfter300ms", &RemainingZero, 300},
                                           cBurstLimit{"TooManyRequestsStopAfter300ms", &TooManyRequests, 300}),
                         [](const ::testing::TestParamInfo<cBurstLimit>& info) { return info.param.mName; });

// The switch posted off and on again within a few milliseconds, across a tick or not (a few
// rounds: a tick comes every 17 ms): the bot is online again each time, and answers chat.
TEST(ChirpadooDiscordChatE2E, SwitchedOffAndOnWithinATickTheBotIsOnlineAgain) {
    const Json::Value ann = Author("900000000000000020", "ann");
    cDiscordChatRun run;
    // Heartbeats every second: one sent after the posts shows the program ticked on since.
    run.Start(Json::Value(Json::arrayValue), 1000);
    if (HasFatalFailure()) return;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const size_t beats = run.Heartbeats(), closed = run.Closed();
        run.Switch(false);
        run.Switch(true);
        // Either the connection was ended (the off taken at a tick) or it went on beating.
        ASSERT_TRUE(WaitFor([&] { return run.Closed() > closed || run.Heartbeats() >= beats + 2; }, kLoginDeadline))
            << run.Trace();
        // Then one connection is up and logged in, and the connection page says so.
        ASSERT_TRUE(WaitFor([&] { return run.Opened() == run.Closed() + 1 && run.Identified() == run.Opened(); },
                            kLoginDeadline))
            << run.Trace();
        EXPECT_TRUE(WaitFor([&] { return run.GatewayStatus() == "online"; }, kLoginDeadline)) << run.GatewayStatus();
    }
    EXPECT_EQ(run.Say(ann, Json::Value(), "!hello"), "Hello ann!") << run.Trace();
    run.Stop();
}

// Discord's gateway asks for a new connection (op 7) in the middle of chat, connections drop, and
// sessions end: the bot resumes its session where Discord keeps it (the "!hello" said meanwhile is
// answered once) and logs in afresh where Discord ended it.
TEST(ChirpadooDiscordChatE2E, TheBotResumesItsSessionAfterOp7OrADropAndLogsInAfreshAfterOp9) {
    const Json::Value ann = Author("900000000000000020", "ann");
    cDiscordChatRun run;
    run.Start(Json::Value(Json::arrayValue));
    if (HasFatalFailure()) return;
    discordtest::cDiscordStandIn& standIn = run.mStandIn;
    const auto command = [&](const char* json) { standIn.Command(discordtest::cDiscordStandIn::Parse(json)); };
    // The session of the newest READY, and the last sequence sent on the newest connection.
    const auto session = [&] {
        std::string id;
        for (const Json::Value& r : standIn.Records("sent"))
            if (r["data"]["t"] == "READY") id = r["data"]["d"]["session_id"].asString();
        return id;
    };
    const auto lastSeq = [&] {
        const int conn = standIn.Records("upgrade").back()["conn"].asInt();
        int seq = 0;
        for (const Json::Value& r : standIn.Records("sent"))
            if (r["conn"].asInt() == conn && r["data"]["s"].isInt()) seq = r["data"]["s"].asInt();
        return seq;
    };
    const size_t identified = run.Identified();
    const struct {
        const char* mWhat;
        const char* mEnd;
        std::chrono::milliseconds mSayAfter;  // the "!hello" is said this long after the end
        bool mResume;
        bool mHeld;  // said while the bot is away: the stand-in holds it for the resume
    } cases[] = {
        {"op 7", R"({"op":"send","frame":{"op":7,"d":null}})", 2s, true, false},
        {"dropped", R"({"op":"drop"})", 0s, true, true},
        {"op 9 d:false", R"({"op":"send","frame":{"op":9,"d":false}})", 0s, false, false},
    };
    size_t logins = identified;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        const std::string before = session();
        const int seq = lastSeq();
        const size_t resumes = standIn.Frames(6).size();
        const size_t posts = run.Posts();
        const size_t held = standIn.Records("held").size();
        command(c.mEnd);
        if (c.mResume) {
            std::this_thread::sleep_for(c.mSayAfter);
        } else {
            // Discord ended the session: what is said before the new login is not the bot's.
            ++logins;
            ASSERT_TRUE(WaitFor([&] { return run.Identified() == logins && session() != before; }, kLoginDeadline))
                << run.Trace();
        }
        EXPECT_EQ(run.Say(ann, Json::Value(), "!hello"), "Hello ann!") << run.Trace();
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(run.Posts(), posts + 1) << "answered once";
        if (c.mResume) {
            ASSERT_EQ(standIn.Frames(6).size(), resumes + 1) << run.Trace();
            const Json::Value resume = standIn.Frames(6).back();
            EXPECT_EQ(resume["data"]["d"]["session_id"].asString(), before);
            EXPECT_EQ(resume["data"]["d"]["seq"].asInt(), seq);
            EXPECT_EQ(resume["data"]["d"]["token"].asString(), kToken);
            EXPECT_EQ(standIn.Records("upgrade").back()["listener"].asString(), "resume");
            EXPECT_EQ(run.Identified(), logins) << "no new login";
            if (c.mHeld) {
                EXPECT_EQ(standIn.Records("held").size(), held + 1);
                ASSERT_FALSE(standIn.Records("resumed").empty());
                EXPECT_EQ(standIn.Records("resumed").back()["replayed"].asInt(), 1) << "the held line, replayed";
            }
        } else {
            EXPECT_EQ(standIn.Frames(6).size(), resumes);
            EXPECT_EQ(standIn.Records("upgrade").back()["listener"].asString(), "gateway");
        }
    }
    run.Stop();
    const std::string log = ReadFile(run.mInstall.Folder() + "/logs/chirpadoo.syslog");
    EXPECT_NE(log.find("resumed the Discord gateway session"), std::string::npos);
    EXPECT_EQ(log.find(kToken), std::string::npos) << "the token is never logged";
}

// Discord closes the gateway with 4010-4013 (invalid shard, sharding required, invalid API
// version, invalid intents): its table says not to reconnect, so the bot stops, the connection
// page says why, and a save of that page tries again.
TEST(ChirpadooDiscordChatE2E, AGatewayThatRefusesTheLoginsShardVersionOrIntentsStopsTheLoginsWithItsWords) {
    const Json::Value ann = Author("900000000000000020", "ann");
    cDiscordChatRun run;
    run.Start(Json::Value(Json::arrayValue));
    if (HasFatalFailure()) return;
    const struct {
        int mCode;
        const char* mWords;
    } cases[] = {
        {4010, "Discord refused the bot's login (close 4010: invalid shard): save this page or switch the plugin to "
               "try again"},
        {4011, "Discord refused the bot's login (close 4011: sharding required): save this page or switch the plugin "
               "to try again"},
        {4012, "Discord refused the bot's login (close 4012: invalid API version): save this page or switch the "
               "plugin to try again"},
        {4013, "Discord refused the bot's login (close 4013: invalid intents): save this page or switch the plugin "
               "to try again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mCode);
        const size_t opened = run.Opened();
        Json::Value close(Json::objectValue);
        close["op"] = "close";
        close["code"] = c.mCode;
        run.mStandIn.Command(close);
        ASSERT_TRUE(WaitFor([&] { return run.GatewayStatus() == c.mWords; }, kLoginDeadline))
            << run.GatewayStatus() << "\n" << run.Trace();
        // Longer than the pause a new login would have waited after a session that worked.
        std::this_thread::sleep_for(8s);
        EXPECT_EQ(run.Opened(), opened) << "no new login";
        EXPECT_EQ(run.GatewayStatus(), c.mWords);

        Json::Value connection(Json::objectValue);
        connection["client_id"] = "123";
        connection["token"] = "";  // the stored token stays
        connection["channel"] = "streamerbob";
        run.mInstall.PostOk("/plugin/qxdiscord/config/discord", connection);
        ASSERT_TRUE(WaitFor([&] { return run.GatewayStatus() == "online" && run.Identified() == opened + 1; },
                            kLoginDeadline))
            << run.GatewayStatus() << "\n" << run.Trace();
    }
    EXPECT_EQ(run.Say(ann, Json::Value(), "!hello"), "Hello ann!") << run.Trace();
    run.Stop();
    const std::string log = ReadFile(run.mInstall.Folder() + "/logs/chirpadoo.syslog");
    for (const auto& c : cases) {
        const std::string line = "Discord refused the bot's login (close " + std::to_string(c.mCode);
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        EXPECT_EQ(count, 1u) << line;
    }
}

}  // namespace
