// The chat connectors against their stand-ins, through the real program: Twitch chat coming back
// after the chat server was down, moderation through Helix as the signed-in bot account, a
// viewer's text kept as typed and the bot never a viewer of its own; replies said only in the chat
// of the line they answer; and the YouTube sign-in and connection pages in headless Chromium.
#include <regex>

#include "chat_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;

// What the streamer may expect: chat is up again this soon after the server is back.
constexpr auto kChatUpWithin = 40s;

// The PRIVMSG texts the bot sent to the channel, in order.
std::vector<std::string> Said(const cTwitchStandIn& standIn) {
    std::vector<std::string> out;
    for (const std::string& line : standIn.IrcLines())
        if (line.rfind("PRIVMSG #chan :", 0) == 0) out.push_back(line.substr(15));
    return out;
}

// How many pages of YouTube chat the program has read so far.
size_t ChatPagesRead(const cYouTubeStandIn& youtube) {
    size_t pages = 0;
    for (const Json::Value& r : youtube.Requests())
        if (r["path"].asString().rfind("/youtube/v3/liveChat/messages", 0) == 0) ++pages;
    return pages;
}

class ChirpadooConnectorsE2E : public ChatE2E {
protected:
    // The program with YouTube's stand-in, the Twitch account set up and "!hello" answered.
    void LaunchWithHello() {
        Launch(Json::Value(Json::objectValue), true);
        if (HasFatalFailure()) return;
        mInstall.SetUpChat("chirpbot", "chan", {ViewerCommand("!hello", "Hello $(name)!")});
    }
};

TEST_F(ChirpadooConnectorsE2E, TwitchChatComesBackAfterTheServerWasDownAndModeratesThroughHelix) {
    // The bot is an account of its own, not the broadcaster's.
    Json::Value plan;
    plan["account"] = "chirpbot";
    plan["users"]["chan"] = "1234";
    plan["users"]["chirpbot"] = "9001";
    plan["users"]["spammer"] = "6666";
    plan["lines"].append(ChatStep("carl", "!say it's <b> & \"you\"", "You said: it's <b> & \"you\""));
    Json::Value drop;
    drop["drop"] = 8;
    plan["lines"].append(drop);
    plan["lines"].append(ChatStep("spammer", "visit spam.example.com now", "spammer is a link spammer"));
    plan["lines"].append(ChatStep("carl", "!hello", "Hello carl!"));
    Launch(plan);
    if (HasFatalFailure()) return;
    cChatInstall& install = mInstall;
    cTwitchStandIn& standIn = *mTwitch;

    // Links from viewers earn a 30 s timeout and a notice.
    const Json::Value moderation = LinkTimeoutModeration();
    // The chat server is down for the first 8 s after chat is switched on.
    std::chrono::steady_clock::time_point enabled;
    install.SetUpChat("chirpbot", "chan",
                      {ViewerCommand("!hello", "Hello $(name)!"), ViewerCommand("!say $msg", "You said: $($msg)")},
                      moderation, [&] {
                          EXPECT_TRUE(standIn.CloseChat(8));
                          enabled = std::chrono::steady_clock::now();
                      });
    if (HasFatalFailure()) return;
    EXPECT_TRUE(WaitFor([&] { return standIn.IrcHas("JOIN #chan"); }, kChatUpWithin))
        << "chat is not up within 40 s of being switched on while the server was down for 8 s\n"
        << ReadFile(standIn.IrcLog());
    const auto up = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - enabled);
    EXPECT_GT(up.count(), 7000) << "the port was closed: the first connects were refused";

    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output() << ReadFile(standIn.IrcLog());
    std::vector<std::string> said;
    for (const Json::Value& r : replies) said.push_back(r.isString() ? r.asString() : "(none)");
    // A viewer's text comes back as typed; the notice and the last answer follow the drop.
    EXPECT_EQ(WithoutGreeting(said), (std::vector<std::string>{"You said: it's <b> & \"you\"", "spammer is a link spammer",
                                              "Hello carl!"}));
    // After the drop (and 8 s of a closed port) chat was up again in time.
    std::smatch rejoined;
    const std::string irc = ReadFile(standIn.IrcLog());
    ASSERT_TRUE(std::regex_search(irc, rejoined, std::regex("-- rejoined after ([0-9.]+) s"))) << irc;
    EXPECT_LE(std::stod(rejoined[1].str()), 40.0) << irc;
    EXPECT_GE(std::stod(rejoined[1].str()), 7.5) << irc;

    // The timeout went to Helix as the bot account, for the spammer, 30 s; never as a chat line.
    const Json::Value ban = standIn.WaitForRequest("POST", "/helix/moderation/bans");
    ASSERT_TRUE(ban.isObject()) << "no timeout reached the stand-in";
    EXPECT_EQ(ban["path"].asString(), "/helix/moderation/bans?broadcaster_id=1234&moderator_id=9001");
    const Json::Value banBody = ParseJson(ban["body"].asString());
    EXPECT_EQ(banBody["data"]["user_id"].asString(), "6666") << ban["body"];
    EXPECT_EQ(banBody["data"]["duration"].asInt(), 30) << ban["body"];
    for (const std::string& text : Said(standIn)) EXPECT_NE(text.rfind("/", 0), 0u) << text;
    // The Helix calls asked for JSON alone, and the bot's own account was asked for once.
    size_t self = 0;
    for (const Json::Value& r : standIn.HttpRequests()) {
        const std::string path = r["path"].asString();
        if (path.rfind("/helix/", 0) == 0) {
            EXPECT_EQ(r["accept"].asString(), "application/json") << path;
        }
        if (r["method"].asString() == "GET" && path == "/helix/users") ++self;
    }
    EXPECT_EQ(self, 1u);
    Stop();

    // The bot's own login (in the names list and the join) is the bot's viewer, never a present
    // viewer: no viewer of the viewer role, no join counted.
    const std::string db = install.Db();
    EXPECT_EQ(Scalar(db, "SELECT count(*) FROM qxviewer WHERE nick='chirpbot' AND (roles & 16384) = 0"), "0");
    EXPECT_EQ(Scalar(db, "SELECT count(*) FROM qxtwitch_viewer t JOIN qxviewer v ON v.qxviewerid = t.qxviewerid "
                         "WHERE t.nick='chirpbot' AND (v.roles & 16384) != 0"),
              "1");
    EXPECT_EQ(Scalar(db, "SELECT count(*) FROM qxviewerstat WHERE qxviewernick='chirpbot'"), "0");
    EXPECT_NE(Scalar(db, "SELECT count(*) FROM qxviewerstat WHERE qxviewernick='carl'"), "0");
}

// A channel typed on the connection page as Twitch shows it ("#StreamerChan"): the bot joins the
// room Twitch keeps under the login, gets its chat there and answers there, and looks the
// channel up by its login; the page keeps what was typed.
TEST_F(ChirpadooConnectorsE2E, AChannelTypedAsTwitchShowsItGetsItsChatFromTheRoomOfItsLogin) {
    Json::Value plan;
    plan["users"]["streamerchan"] = "1234";
    plan["lines"].append(SayStep("carl", "!hello", "Hello carl!"));
    Launch(plan);
    if (HasFatalFailure()) return;
    cChatInstall& install = mInstall;
    cTwitchStandIn& standIn = *mTwitch;
    install.SetUpChat("chirpbot", "#StreamerChan", {ViewerCommand("!hello", "Hello $(name)!")});
    if (HasFatalFailure()) return;

    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas("JOIN "); }, kChatDeadline)) << ReadFile(standIn.IrcLog());
    ASSERT_TRUE(standIn.IrcHas("JOIN #streamerchan")) << ReadFile(standIn.IrcLog());
    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output() << ReadFile(standIn.IrcLog());
    EXPECT_EQ(WithoutGreeting(e2e::Said(replies)), std::vector<std::string>{"Hello carl!"});
    // The channel's id is asked for under its login.
    EXPECT_TRUE(standIn.WaitForRequest("GET", "/helix/users?login=streamerchan").isObject());
    EXPECT_EQ(ParseJson(Curl(install.Url("/plugin/qxtwitch/data/twitch")).body)["channel"].asString(), "#StreamerChan");
    Stop();
    for (const std::string& line : standIn.IrcLines()) {
        EXPECT_EQ(line.find("##"), std::string::npos) << line;
        EXPECT_EQ(line.find("StreamerChan"), std::string::npos) << line;
        if (line.rfind("PRIVMSG ", 0) == 0) {
            EXPECT_EQ(line.rfind("PRIVMSG #streamerchan :", 0), 0u) << line;
        }
    }
    for (const Json::Value& r : standIn.HttpRequests()) {
        const std::string path = r["path"].asString();
        EXPECT_EQ(path.find("%23"), std::string::npos) << path;
        EXPECT_EQ(path.find("StreamerChan"), std::string::npos) << path;
    }
}

// The streamer typing in their own chat, with the broadcaster's badge as Twitch sends it, is the
// streamer: their "!give ann 100" gives ann 100 Points and takes none from them, and a command
// for the streamer alone answers them.
TEST_F(ChirpadooConnectorsE2E, TheChannelsOwnAccountGivesPointsAndUsesTheStreamersCommands) {
    Json::Value plan;
    plan["users"]["chan"] = "1234";
    plan["lines"].append(SayStep("ann", "!hello", "Hello ann!"));
    plan["lines"].append(SayStep("chan", "!give ann 100", "chan gives ann 100 Points"));
    plan["lines"].append(SayStep("chan", "!horn", "Horn!"));
    Launch(plan);
    if (HasFatalFailure()) return;
    cChatInstall& install = mInstall;
    cTwitchStandIn& standIn = *mTwitch;
    Json::Value horn = ViewerCommand("!horn", "Horn!");
    horn["permissions[0][forViewer]"] = false;
    horn["permissions[0][forStreamer]"] = true;
    install.SwitchOn("qxloyalty");
    install.SetUpChat("chirpbot", "chan",
                      {ViewerCommand("!hello", "Hello $(name)!"),
                       ViewerCommand("!give $who $amount", "$(qxloyalty_give, $who, $amount, Points)"), horn});
    if (HasFatalFailure()) return;

    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output() << ReadFile(standIn.IrcLog());
    EXPECT_EQ(WithoutGreeting(e2e::Said(replies)),
              (std::vector<std::string>{"Hello ann!", "chan gives ann 100 Points", "Horn!"}));
    Stop();
    const std::string db = install.Db();
    EXPECT_EQ(PointsOf(db, "ann"), "100");
    EXPECT_EQ(Scalar(db, "SELECT coalesce(sum(balance), 0) FROM qxloyalty_account"), "100")
        << "nothing taken from chan";
    // The channel's own Twitch row and its viewer are the streamer's; ann stays a viewer; one
    // viewer each.
    EXPECT_EQ(Scalar(db, "SELECT group_concat(r, ',') FROM (SELECT t.nick || '=' || (t.roles & 32768) || '/' || "
                         "(v.roles & 32768) AS r FROM qxtwitch_viewer t JOIN qxviewer v ON v.qxviewerid = t.qxviewerid "
                         "WHERE t.nick IN ('ann', 'chan') ORDER BY t.nick)"),
              "ann=0/0,chan=32768/32768");
    EXPECT_EQ(Scalar(db, "SELECT count(*) FROM qxviewer WHERE nick IN ('ann', 'chan')"), "2");
}

// A Twitch viewer's command is answered in Twitch chat alone, a YouTube viewer's in YouTube chat
// alone; a line the streamer starts from the dashboard's command shelf reaches both.
TEST_F(ChirpadooConnectorsE2E, RepliesGoOnlyToTheChatOfTheLineTheyAnswer) {
    // The Twitch viewer speaks once the YouTube chat is read too.
    Json::Value plan;
    plan["lines"].append(ContinueStep());
    plan["lines"].append(ChatStep("carl", "!hello", "Hello carl!"));
    Launch(plan, true);
    if (HasFatalFailure()) return;
    cChatInstall& install = mInstall;
    cTwitchStandIn& standIn = *mTwitch;
    cYouTubeStandIn& youtube = *mYouTube;

    // The streamer's own viewer: the shelf presses run as the streamer.
    Json::Value admin;
    admin["streamer_nick"] = "streamer";
    EXPECT_EQ(install.Post("/admin/config/admin", admin).status, 200);
    Json::Value horn = ViewerCommand("!horn", "Horn!");
    horn["permissions[0][forStreamer]"] = true;
    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!hello", "Hello $(name)!"), horn});
    if (HasFatalFailure()) return;
    install.SetUpYouTube("UCstreamer");
    if (HasFatalFailure()) return;

    // With both chats read: the Twitch viewer first, then the YouTube viewer.
    ASSERT_TRUE(WaitFor([&] { return ChatPagesRead(youtube) > 0; }, kStartDeadline)) << youtube.Output();
    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas("JOIN #chan"); }, kStartDeadline));
    ASSERT_TRUE(standIn.Continue());
    ASSERT_TRUE(standIn.WaitForOut(kChatDeadline).isArray()) << standIn.Output();
    ASSERT_TRUE(youtube.Say("UCyuki", "Yuki", "!hello"));
    ASSERT_TRUE(WaitFor([&] { return !youtube.Said().empty(); }, kStartDeadline)) << youtube.Output();

    // A shelf press from the dashboard.
    const std::string press = install.Folder() + "/press.py";
    {
        std::ofstream f(press);
        f << "import asyncio, websockets\n"
             "async def main():\n"
             "    async with websockets.connect('ws://127.0.0.1:"
          << install.Port()
          << "/ws', subprotocols=['ChirpadooWS'], open_timeout=60) as ws:\n"
             "        await ws.send('{\"feed\":\"qxcmds_shelf\",\"control\":\"exe\"}')\n"
             "asyncio.run(main())\n";
    }
    const std::string pressed = Capture(webtest::Python() + " '" + press + "' 2>&1 && echo pressed");
    EXPECT_NE(pressed.find("pressed"), std::string::npos) << pressed;
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::vector<std::string> twitch = Said(standIn), yt = youtube.Said();
            return std::count(twitch.begin(), twitch.end(), "Horn!") == 1 && std::count(yt.begin(), yt.end(), "Horn!") == 1;
        },
        kStartDeadline))
        << ::testing::PrintToString(Said(standIn)) << ::testing::PrintToString(youtube.Said());
    Stop();
    // Each chat heard its own viewer's answer and the shelf's line, nothing of the other chat.
    EXPECT_EQ(WithoutGreeting(Said(standIn)), (std::vector<std::string>{"Hello carl!", "Horn!"}));
    EXPECT_EQ(youtube.Said(), (std::vector<std::string>{"Hello Yuki!", "Horn!"}));
}

// A YouTube viewer's name with a blank ("Jane Doe") stays whole in the chat log: a dashboard
// opened afterwards shows the line again under that name, with the text alone.
TEST_F(ChirpadooConnectorsE2E, AYouTubeNameWithABlankStaysWholeInTheChatLogAndTheChatWidget) {
    Launch(Json::Value(Json::objectValue), true);
    if (HasFatalFailure()) return;
    cChatInstall& install = mInstall;
    cYouTubeStandIn& youtube = *mYouTube;
    install.SetUpChat("chirpbot", "chan", {});
    if (HasFatalFailure()) return;
    install.SetUpYouTube("UCstreamer");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return ChatPagesRead(youtube) > 0; }, kStartDeadline)) << youtube.Output();
    // The replay leaves out the first line it reads (maybe cut): Jane's comes second.
    ASSERT_TRUE(youtube.Say("UCyuki", "Yuki", "first"));
    const std::string log = install.Folder() + "/logs/chat.syslog";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find(" first\n") != std::string::npos; }, kStartDeadline))
        << ReadFile(log);
    ASSERT_TRUE(youtube.Say("UCjane", "Jane Doe", "hello there"));
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find(" hello there\n") != std::string::npos; }, kStartDeadline))
        << ReadFile(log);

    // The chat widget (on from the first start) fills a new dashboard with the log's end.
    cDashboardClient dashboard(install.Folder(), install.Port());
    ASSERT_TRUE(dashboard.Ready()) << dashboard.Output();
    const auto replayed = [&] {
        std::vector<std::string> items;
        for (const Json::Value& m : dashboard.Messages())
            if (m["feed"].asString() == "qxchat" && m["control"].asString() == "items")
                for (const Json::Value& item : m["data"]) items.push_back(item["nick"].asString() + "|" + item["msg"].asString());
        return items;
    };
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::vector<std::string> items = replayed();
            return std::find(items.begin(), items.end(), "Jane Doe|hello there") != items.end();
        },
        kStartDeadline))
        << ::testing::PrintToString(replayed()) << "\n" << ReadFile(log);
    Stop();
}

// Google's tokens as they are today: short-lived (20 s here), revoked at any time, and a chat's
// first page that holds its recent history. YouTube chat goes on through every refresh.
TEST_F(ChirpadooConnectorsE2E, YouTubeChatGoesOnThroughShortLivedAndRevokedTokens) {
    LaunchWithHello();
    if (HasFatalFailure()) return;
    cChatInstall& install = mInstall;
    cYouTubeStandIn& youtube = *mYouTube;
    ASSERT_TRUE(youtube.ShortTokens(20));
    install.SetUpYouTube("UCstreamer");
    if (HasFatalFailure()) return;
    auto connection = [&] { return ParseJson(Curl(install.Url("/plugin/qxyoutube/data/auth")).body); };

    // Chat is read: its first page held Oldie's hour-old "!hello".
    ASSERT_TRUE(WaitFor([&] { return ChatPagesRead(youtube) >= 2; }, kStartDeadline)) << youtube.Output();
    // A viewer's "!hello" is answered in each of five token lifetimes in a row.
    for (size_t lifetime = 1; lifetime <= 5; ++lifetime) {
        SCOPED_TRACE(lifetime);
        const size_t refreshes = youtube.Refreshes();
        ASSERT_TRUE(youtube.Say("UCyuki", "Yuki", "!hello"));
        ASSERT_TRUE(WaitFor([&] { return youtube.SaidCount("Hello Yuki!") == lifetime; }, kStartDeadline))
            << ::testing::PrintToString(youtube.Said()) << " " << connection()["connectionStatus"].asString();
        // The next line is said with the next token.
        ASSERT_TRUE(WaitFor([&] { return youtube.Refreshes() > refreshes; }, kStartDeadline));
    }
    // A refresh goes back to the chat at once: with the broadcast check that follows it kept
    // unanswered, a viewer's "!hello" is answered meanwhile and the page says "connected".
    ASSERT_TRUE(youtube.HoldBroadcasts(true));
    const size_t held = youtube.Refreshes();
    ASSERT_TRUE(WaitFor([&] { return youtube.Refreshes() > held; }, kStartDeadline));
    ASSERT_TRUE(youtube.Say("UCyuki", "Yuki", "!hello"));
    EXPECT_TRUE(WaitFor([&] { return youtube.SaidCount("Hello Yuki!") == 6; }, kStartDeadline))
        << ::testing::PrintToString(youtube.Said()) << " " << connection()["connectionStatus"].asString();
    EXPECT_EQ(connection()["connectionState"].asString(), "connected");
    ASSERT_TRUE(youtube.HoldBroadcasts(false));

    // Google revokes the access token: chat is back within 10 s, through the refresh.
    // Counted before the revocation: a refresh due to the token's age may land in between.
    const size_t refreshes = youtube.Refreshes();
    ASSERT_TRUE(youtube.Revoke(false));
    ASSERT_TRUE(youtube.Say("UCyuki", "Yuki", "!hello"));
    EXPECT_TRUE(WaitFor([&] { return youtube.SaidCount("Hello Yuki!") == 7; }, 10s))
        << ::testing::PrintToString(youtube.Said()) << " " << connection()["connectionStatus"].asString();
    EXPECT_GT(youtube.Refreshes(), refreshes);
    Stop();
    // The history's command was never answered; no token reached the log.
    EXPECT_EQ(youtube.SaidCount("Hello Oldie!"), 0u);
    const std::string log = ReadFile(install.Folder() + "/logs/chirpadoo.syslog") + mProgram->Output();
    EXPECT_EQ(log.find("yt-e2e-access"), std::string::npos);
    EXPECT_EQ(log.find("yt-e2e-refresh"), std::string::npos);
}

// A chat page with a malformed item (a text message without its text details) before a viewer's
// "!hello": the malformed item is skipped with one log line, the "!hello" is answered.
TEST_F(ChirpadooConnectorsE2E, AYouTubeChatPagesLineAfterAMalformedItemIsAnswered) {
    LaunchWithHello();
    if (HasFatalFailure()) return;
    cChatInstall& install = mInstall;
    cYouTubeStandIn& youtube = *mYouTube;
    install.SetUpYouTube("UCstreamer");
    if (HasFatalFailure()) return;
    // The first page is the chat's history, left as it is.
    ASSERT_TRUE(WaitFor([&] { return ChatPagesRead(youtube) > 0; }, kStartDeadline)) << youtube.Output();
    Json::Value page;
    Json::Value& broken = page.append(Json::Value(Json::objectValue));
    broken["author"] = "UCmallory";
    broken["name"] = "Mallory";
    broken["text"] = "!hello";
    broken["malformed"] = true;
    Json::Value& good = page.append(Json::Value(Json::objectValue));
    good["author"] = "UCyuki";
    good["name"] = "Yuki";
    good["text"] = "!hello";
    ASSERT_TRUE(youtube.SayOnOnePage(page));
    EXPECT_TRUE(WaitFor([&] { return youtube.SaidCount("Hello Yuki!") == 1; }, kStartDeadline))
        << ::testing::PrintToString(youtube.Said());
    Stop();
    EXPECT_EQ(youtube.Said(), std::vector<std::string>{"Hello Yuki!"});
    const std::string log = ReadFile(install.Folder() + "/logs/chirpadoo.syslog");
    size_t skipped = 0;
    for (const std::string& line : Lines(log)) skipped += line.find("the live chat item") != std::string::npos ? 1 : 0;
    EXPECT_EQ(skipped, 1u) << log;
}

// The sign-in page Google sends the browser back to says "connected" only once the token is
// stored; Google answers the exchange as it does without offline access (no refresh token).
TEST_F(ChirpadooConnectorsE2E, TheYouTubeSignInPageSaysConnectedOnlyOnceTheTokenIsStored) {
    const std::string browser = webtest::Browser();
    if (browser.empty()) GTEST_SKIP() << "no Chromium installed (scripts/setup.sh installs it)";
    Launch(Json::Value(Json::objectValue), true);
    if (HasFatalFailure()) return;
    cChatInstall& install = mInstall;
    cYouTubeStandIn& youtube = *mYouTube;
    install.ConnectYouTube("UCstreamer");
    auto auth = [&] { return ParseJson(Curl(install.Url("/plugin/qxyoutube/data/auth")).body); };

    // Google's answer to the exchange waits until the test lets it go.
    ASSERT_TRUE(youtube.HoldToken(true));
    cBrowserRun run(install.Folder(), browser,
                    "http://localhost:" + std::to_string(install.Port()) + "/plugin/qxyoutube/auth");
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const Json::Value& r : youtube.Requests())
                if (r["method"].asString() == "POST" && r["path"].asString() == "/o/oauth2/token") return true;
            return false;
        },
        kStartDeadline))
        << youtube.Output() << ReadFile(youtube.Log()) << ReadFile(install.Folder() + "/browser.out")
        << ReadFile(install.Folder() + "/browser.json");
    // The page goes on asking meanwhile; it claims nothing while the exchange has no answer. The
    // window is two seconds of real time, not scaled as the waits for the program are: the page's
    // own 30 s limit runs meanwhile, and a sanitizer build does not stretch that.
    const auto window = std::chrono::steady_clock::now() + 2s;
    while (!run.Done() && std::chrono::steady_clock::now() < window) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(run.Done()) << ReadFile(install.Folder() + "/browser.json");
    EXPECT_EQ(auth()["auth_status"].asString(), "pending");
    EXPECT_EQ(auth()["access_token"].asString(), "/images/icons/invalid-64.png");

    ASSERT_TRUE(youtube.HoldToken(false));
    ASSERT_TRUE(WaitFor([&] { return run.Done(); }, kStartDeadline));
    const Json::Value result = run.Result();
    EXPECT_TRUE(result["ok"].asBool()) << Json::FastWriter().write(result);
    EXPECT_NE(result["text"].asString().find("connected"), std::string::npos) << result["text"].asString();
    EXPECT_EQ(auth()["auth_status"].asString(), "signed in");
    EXPECT_EQ(auth()["access_token"].asString(), "/images/icons/valid-64.png");
    // Google was asked for offline access.
    bool offline = false;
    for (const Json::Value& r : youtube.Requests())
        if (r["path"].asString().rfind("/o/oauth2/auth?", 0) == 0)
            offline = r["path"].asString().find("access_type=offline&prompt=consent") != std::string::npos;
    EXPECT_TRUE(offline);
    Stop();
    EXPECT_EQ(ConfigRow(install.Db(), "qxyoutube").find("yt-e2e-access") != std::string::npos, true)
        << "the token was stored";
}

// The YouTube connection page in headless Chromium says "Connected" only while a live broadcast's
// chat is read: no live broadcast, or its chat ended while YouTube still lists it live, says "No
// live broadcast"; a used-up quota says when it comes back, and nothing is asked meanwhile.
class ChirpadooConnectorPagesE2E : public ChirpadooUiE2E {
protected:
    // The YouTube connection's state as the connection page's data route gives it.
    static std::string ConnectionState(cChatInstall& install) {
        return ParseJson(Curl(install.Url("/plugin/qxyoutube/data/auth")).body)["connectionState"].asString();
    }
    // The connection page as the streamer opens it: the connection's line in words.
    std::string ConnectionPageWords(cChatInstall& install) {
        if (!OpenPage(B(), "http://localhost:" + std::to_string(install.Port()) + "/#/plugins/qxyoutube/connection"))
            return std::string("(page not drawn) ") + B().Error();
        return B().Eval("[...document.querySelectorAll('main output')].map((o) => o.textContent).join('|')").asString();
    }
};

TEST_F(ChirpadooConnectorPagesE2E, TheYouTubeConnectionPageSaysWhenThereIsNoLiveChatToRead) {
    cChatRig rig(mBase);
    cChatInstall& install = rig.mInstall;
    rig.Launch(Json::Value(Json::objectValue), true);
    if (HasFatalFailure()) return;
    cYouTubeStandIn& youtube = *rig.mYouTube;
    std::unique_ptr<cProgram>& program = rig.mProgram;
    ASSERT_EQ(FinishInstall(install.Port(), "streamer").status, 303);
    install.SetUpYouTube("UCstreamer");
    if (HasFatalFailure()) return;

    auto state = [&] { return ConnectionState(install); };
    // The page as the streamer opens it: the connection's line in words.
    auto shown = [&] { return ConnectionPageWords(install); };
    const struct {
        const char* mBroadcast;  // the stand-in's broadcast from now on (none: as it starts)
        const char* mState;
        const char* mWords;
    } kSteps[] = {
        {nullptr, "connected", "Connected"}, {"none", "nobroadcast", "No live broadcast"},
        {"live", "connected", "Connected"},  {"chat-ended", "nobroadcast", "No live broadcast"},
        {"live", "connected", "Connected"},
    };
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.mBroadcast != nullptr ? step.mBroadcast : "start");
        if (step.mBroadcast != nullptr) {
            ASSERT_TRUE(youtube.Broadcast(step.mBroadcast));
        }
        ASSERT_TRUE(WaitFor([&] { return state() == step.mState; }, kStartDeadline)) << state();
        const std::string page = shown();
        EXPECT_NE(page.find(step.mWords), std::string::npos) << page;
        EXPECT_EQ(page.find(std::string(step.mState) == "connected" ? "No live broadcast" : "Connected"),
                  std::string::npos)
            << page;
    }

    // The quota used up: the page says it comes back at midnight Pacific time (07:00 or 08:00
    // UTC, by daylight time), and not one Data API call goes out meanwhile, where a broadcast
    // poll went every 15 s.
    ASSERT_TRUE(youtube.QuotaUsedUp(true));
    ASSERT_TRUE(WaitFor([&] { return state() == "quota"; }, kStartDeadline)) << state();
    const std::string page = shown();
    EXPECT_TRUE(std::regex_search(
        page, std::regex("YouTube quota used up; it comes back at midnight Pacific time \\(0[78]:00 UTC\\)")))
        << page;
    auto calls = [&] {
        size_t n = 0;
        for (const Json::Value& r : youtube.Requests()) n += r["path"].asString().rfind("/youtube/v3/", 0) == 0 ? 1 : 0;
        return n;
    };
    const size_t asked = calls();
    std::this_thread::sleep_for(20s);
    EXPECT_EQ(calls(), asked);
    EXPECT_EQ(state(), "quota");
    Visit("youtube-quota-used-up");
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
}

// YouTube refuses the polls of a live broadcast's chat while the broadcast stays listed live:
// the connection page in headless Chromium says why, by the reason YouTube gave, the log has one
// line for each, and "Connected" comes back once the chat is answered again.
TEST_F(ChirpadooConnectorPagesE2E, TheYouTubeConnectionPageNamesWhyYouTubeRefusesTheLiveChat) {
    cChatRig rig(mBase);
    cChatInstall& install = rig.mInstall;
    rig.Launch(Json::Value(Json::objectValue), true);
    if (HasFatalFailure()) return;
    cYouTubeStandIn& youtube = *rig.mYouTube;
    std::unique_ptr<cProgram>& program = rig.mProgram;
    ASSERT_EQ(FinishInstall(install.Port(), "streamer").status, 303);
    install.SetUpYouTube("UCstreamer");
    if (HasFatalFailure()) return;

    auto state = [&] { return ConnectionState(install); };
    auto shown = [&] { return ConnectionPageWords(install); };
    ASSERT_TRUE(WaitFor([&] { return state() == "connected"; }, kStartDeadline)) << state();
    const struct {
        const char* mReason;
        const char* mWords;
    } kRefusals[] = {
        {"liveChatDisabled", "Live chat is turned off for this broadcast: turn it on in YouTube Studio"},
        {"forbidden", "YouTube does not let this account read the live chat: sign in with the channel's account"},
        {"liveChatNotFound", "YouTube cannot find the broadcast's live chat: it is asked for again at the next check"},
    };
    for (const auto& refusal : kRefusals) {
        SCOPED_TRACE(refusal.mReason);
        ASSERT_TRUE(youtube.RefuseChat(refusal.mReason));
        ASSERT_TRUE(WaitFor([&] { return state() == "chatrefused"; }, kStartDeadline)) << state();
        // The chat is asked for again with each broadcast check: two more refusals, one episode.
        const size_t polls = ChatPagesRead(youtube);
        ASSERT_TRUE(WaitFor([&] { return ChatPagesRead(youtube) >= polls + 2; }, kStartDeadline));
        EXPECT_EQ(state(), "chatrefused");
        const std::string page = shown();
        EXPECT_NE(page.find(refusal.mWords), std::string::npos) << page;
        EXPECT_EQ(page.find("Connected"), std::string::npos) << page;
        // The cause goes: the chat is answered again, and so are its viewers.
        ASSERT_TRUE(youtube.RefuseChat("none"));
        ASSERT_TRUE(WaitFor([&] { return state() == "connected"; }, kStartDeadline)) << state();
        const std::string back = shown();
        EXPECT_NE(back.find("Connected"), std::string::npos) << back;
        EXPECT_EQ(back.find(refusal.mWords), std::string::npos) << back;
    }
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
    const std::string log = ReadFile(install.Folder() + "/logs/chirpadoo.syslog");
    for (const auto& refusal : kRefusals) {
        const std::string line = std::string("YouTube refused the live chat (") +
                                 (std::string(refusal.mReason) == "liveChatNotFound" ? "404 " : "403 ") +
                                 refusal.mReason + ")";
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        EXPECT_EQ(count, 1u) << line << " once an episode";
    }
}

}  // namespace
