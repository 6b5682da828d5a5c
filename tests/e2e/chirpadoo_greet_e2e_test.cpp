// Greetings and the chat log end to end: the real program with the Twitch stand-in, its stream
// live; two viewers who join in one read are each welcomed by name, in chat and, as chat got it,
// on the overlay in headless Chromium, in the dashboard's chat widget and in the bot's log; a
// viewer's line and join land in the chat log's files.
#include "chat_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;


// The first line of `file` holding `part`; "" when none does (yet).
std::string LineWith(const std::string& file, const std::string& part) {
    for (const std::string& line : Lines(ReadFile(file)))
        if (line.find(part) != std::string::npos) return line;
    return "";
}

// A greeting is a template the streamer wrote; its tokens may act (add a quote, give points). Each
// row welcomes ann and bob, who join in one read: with the chat overlay, the chat widget, the chat
// log and speech on, every one of them shows what chat got; on or off, a token acts once a line.
struct cGreetCase {
    const char* name;
    const char* greeting;  // the viewers' greeting (message 1); null: as shipped
    const char* admin;     // the bot's own line when it joins; null: as shipped
    bool receivers;        // chat overlay and widget, chat log and speech on
    int greetedQuotes;     // quotes "greeted" and "g2run" the greetings add
    int g2Quotes;
    int annPoints;  // what the greetings give ann (every balance together holds this)
};

const cGreetCase kGreetCases[] = {
    {"Plain", nullptr, nullptr, true, 0, 0, 0},
    {"QuoteShown", "/me welcomes $(name). $(qxquote_add, 1, greeted)", "G2 $(qxquote_add,1,g2run)", true, 2, 1, 0},
    {"QuoteUnshown", "/me welcomes $(name). $(qxquote_add, 1, greeted)", "G2 $(qxquote_add,1,g2run)", false, 2, 1, 0},
    {"PointsShown", "/me welcomes $(name). $(qxloyalty_give, ann, 10, 1)", nullptr, true, 0, 0, 20},
    {"PointsUnshown", "/me welcomes $(name). $(qxloyalty_give, ann, 10, 1)", nullptr, false, 0, 0, 20},
};

void PrintTo(const cGreetCase& row, std::ostream* out) { *out << row.name; }

class ChirpadooGreetE2E : public ::testing::TestWithParam<cGreetCase> {};

TEST_P(ChirpadooGreetE2E, JoinsWhileLiveAreWelcomedOnceAndShownAsChatGotThem) {
    const cGreetCase& row = GetParam();
    cChatRig rig;
    cChatInstall& install = rig.mInstall;
    const std::string kChannel = "#chan";
    Json::Value plan;
    plan["live"] = true;
    plan["lines"].append(Json::Value(Json::objectValue))["continue"] = true;
    // Both joins arrive in one read.
    Json::Value joins;
    joins["send"] = ":ann!ann@ann.tmi.twitch.tv JOIN " + kChannel + "\r\n:bob!bob@bob.tmi.twitch.tv JOIN " + kChannel;
    joins["expect_start"] = "/me welcomes bob.";
    plan["lines"].append(joins);
    Json::Value chat;
    chat["send"] = ViewerLine("ann", kChannel, "  hi  ") + "\r\n" + ViewerLine("ann", kChannel, "!ping");
    chat["expect"] = "pong";
    plan["lines"].append(chat);
    rig.Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *rig.mTwitch;
    std::unique_ptr<cProgram>& program = rig.mProgram;

    // The streamer switches the greetings on through their pages' routes.
    install.SwitchOn("qxgreet");
    EXPECT_TRUE(ParseJson(Curl(install.Url("/plugin/qxgreet/data/plugin")).body)["pluginEnabled"].asBool());
    EXPECT_TRUE(ParseJson(Curl(install.Url("/plugin/qxgreet/data/greetsettings")).body)["greetEnabled"].asBool());
    EXPECT_EQ(Curl(install.Url("/plugin/qxgreet/delete/greeting?id=1")).status, 405);
    if (row.greeting != nullptr) {
        Json::Value message;
        message["id"] = 1;
        message["category"] = "greet";
        message["msg"] = row.greeting;
        install.PostOk("/plugin/qxgreet/config/greeting", message);
    }
    if (row.admin != nullptr) {
        Json::Value admin;
        admin["greeting"] = row.admin;
        EXPECT_EQ(install.Post("/admin/config/admin", admin).status, 200);
    }
    if (row.greetedQuotes > 0) install.SwitchOn("qxquote");
    // Points move only while loyalty is on.
    if (row.annPoints > 0) install.SwitchOn("qxloyalty");
    // Every place that shows, keeps or speaks chat: on or off as the row says.
    Json::Value chatOn;
    chatOn["pluginEnabled"] = true;
    chatOn["enableWidget_qxchat"] = row.receivers;
    chatOn["enableOverlay_qxchat"] = row.receivers;
    install.PostOk("/plugin/qxchat/config/plugin", chatOn);
    Json::Value logOn;
    logOn["pluginEnabled"] = row.receivers;
    logOn["enableChatLog"] = row.receivers;
    install.PostOk("/plugin/qxlog/config/plugin", logOn);
    Json::Value speech;
    speech["pluginEnabled"] = row.receivers;
    speech["tts[enableTTS]"] = row.receivers;
    speech["tts[enableChat]"] = row.receivers;
    install.PostOk("/plugin/qxspeech/config/plugin", speech);
    // The chat on the dashboard's widget and on the overlay: a dashboard and, where there is
    // Chromium, the overlay page, each open before anyone joins.
    std::unique_ptr<cDashboardClient> dashboard;
    webtest::cBrowser browser;
    const bool withBrowser = row.receivers && !webtest::Browser().empty();
    const std::string shownTexts = "[...document.querySelectorAll('[data-plugin=\"qxchatoverlay\"]')].map((e) => e.textContent)";
    if (row.receivers) {
        dashboard = std::make_unique<cDashboardClient>(install.Folder(), install.Port());
        ASSERT_TRUE(dashboard->Ready()) << dashboard->Output();
    }
    if (withBrowser) {
        ASSERT_EQ(FinishInstall(install.Port(), "streamer").status, 303);
        const std::string overlay = ParseJson(Curl(install.Url("/plugin/qxalert/data/plugin")).body)["overlay"].asString();
        ASSERT_NE(overlay.find("/overlay.html?key="), std::string::npos) << overlay;
        ASSERT_TRUE(browser.Start(1920, 1080)) << browser.Error();
        ASSERT_TRUE(browser.Open(overlay)) << browser.Error();
        ASSERT_TRUE(browser.WaitFor("document.documentElement.dataset.socket === 'open'").asBool()) << browser.Error();
        // The page is transparent over the stream: a dark stand-in for it shows the white text in
        // the picture.
        ASSERT_TRUE(browser.Eval("document.body.style.background = '#203040'; true").asBool());
        // Every chat text the overlay shows, kept after it went.
        ASSERT_TRUE(browser.Eval("window.__seen = []; new MutationObserver(() => " + shownTexts +
                                 ".forEach((t) => { if (!window.__seen.includes(t)) window.__seen.push(t); }))"
                                 ".observe(document.getElementById('stage'), {childList: true}); true")
                        .asBool());
    }
    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!ping", "pong")});
    if (HasFatalFailure()) return;

    // The stream is live once the program has heard so (its statistics keep the moment).
    ASSERT_TRUE(WaitFor(
        [&] {
            return Scalar(install.Db(), "SELECT count(*) FROM qxviewerstat WHERE service='qxtwitch' AND type=16 AND "
                                        "value=1") == "1" &&
                   standIn.IrcHas("JOIN " + kChannel);
        },
        kChatDeadline))
        << standIn.Output();
    ASSERT_TRUE(standIn.Continue());
    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output();
    // What chat got: the bot's own line first, then each viewer's greeting and the command's answer.
    std::vector<std::string> said;
    for (const std::string& line : Said(replies))
        if (line != kGreeting && line.rfind("G2 ", 0) != 0) said.push_back(line);
    ASSERT_EQ(said.size(), 3u) << ::testing::PrintToString(said);
    const std::string annSaid = said[0];
    EXPECT_EQ(annSaid.rfind("/me welcomes ann.", 0), 0u) << annSaid;
    EXPECT_EQ(said[1].rfind("/me welcomes bob.", 0), 0u) << said[1];
    EXPECT_EQ(said[2], "pong");
    if (row.greeting == nullptr) {
        EXPECT_EQ(annSaid, "/me welcomes ann.");
    }
    const std::vector<std::string> irc = standIn.IrcLines();
    EXPECT_EQ(std::count(irc.begin(), irc.end(), "PRIVMSG " + kChannel + " :" + annSaid), 1)
        << ::testing::PrintToString(irc);

    // Every other place shows the line chat got, never the template.
    if (withBrowser) {
        const std::string seen = "window.__seen.concat(" + shownTexts + ")";
        const std::string annShown = Json::FastWriter().write(Json::Value("chirpbot: " + annSaid));
        EXPECT_TRUE(browser.WaitFor(seen + ".includes(" + annShown + ")", 120000).asBool())
            << browser.Eval(seen).toStyledString();
        if (row.greeting == nullptr) {
            // The picture keeps ann's greeting alone.
            browser.Eval("document.querySelectorAll('[data-plugin=\"qxchatoverlay\"]').forEach((e) => { "
                         "if (e.textContent.endsWith('welcomes ann.')) e.dataset.keep = '1'; }); "
                         "document.head.append(Object.assign(document.createElement('style'), { textContent: "
                         "'[data-plugin=\"qxchatoverlay\"]:not([data-keep]) { visibility: hidden; }' })); true");
            EXPECT_TRUE(browser.Screenshot(Artifacts() + "/greeting-overlay.png")) << browser.Error();
        }
        EXPECT_TRUE(browser.WaitFor(seen + ".some((t) => t.startsWith('chirpbot: /me welcomes bob.'))", 60000).asBool())
            << browser.Eval(seen).toStyledString();
        EXPECT_FALSE(browser.Eval(seen + ".some((t) => t.includes('$('))").asBool()) << browser.Eval(seen).toStyledString();
        browser.Stop();
    }
    if (dashboard) {
        const auto widgetSaid = [&] {
            std::vector<std::string> lines;
            for (const Json::Value& m : dashboard->Messages())
                if (m["feed"].asString() == "qxchat" && m["service"].asString() == "qx")
                    for (const Json::Value& item : m["data"]) lines.push_back(item["msg"].asString());
            return lines;
        };
        EXPECT_TRUE(WaitFor(
            [&] {
                const std::vector<std::string> lines = widgetSaid();
                return std::count(lines.begin(), lines.end(), annSaid) == 1 &&
                       std::count(lines.begin(), lines.end(), said[1]) == 1;
            },
            kChatDeadline))
            << ::testing::PrintToString(widgetSaid());
    }

    // The chat log's files, named in the settings.
    const std::string logs = install.Folder() + "/logs";
    if (row.receivers) {
        std::string line, joined;
        EXPECT_TRUE(WaitFor(
            [&] {
                line = LineWith(logs + "/chat.syslog", " QXLOG qxtwitch ");
                joined = LineWith(logs + "/events.syslog", " JOIN qxtwitch ");
                return !line.empty() && !joined.empty();
            },
            kChatDeadline));
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\[\d{4}\.\d\d\.\d\d-\d\d:\d\d:\d\d\.\d{3}\] QXLOG qxtwitch \d+ ann hi$)")))
            << line;
        EXPECT_TRUE(std::regex_search(joined, std::regex(R"( JOIN qxtwitch \d+ ann$)"))) << joined;
        std::string welcomed;
        EXPECT_TRUE(WaitFor([&] { return !(welcomed = LineWith(logs + "/internal.syslog", "welcomes ann")).empty(); },
                            kChatDeadline));
        const std::string logged = "] QXLOG qx 0 qx " + annSaid;
        EXPECT_EQ(welcomed.size() >= logged.size() ? welcomed.substr(welcomed.size() - logged.size()) : welcomed, logged);
    }

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    if (!row.receivers) {
        EXPECT_EQ(LineWith(logs + "/internal.syslog", "welcomes ann"), "") << "the chat log was off";
    }
    EXPECT_EQ(ParseJson(ConfigRow(install.Db(), "qxgreet"))["pluginEnabled"].asString(), "true");
    // What the greetings' tokens did: once a line, whoever showed it.
    EXPECT_EQ(Scalar(install.Db(), "SELECT count(*) FROM qxquote_quote WHERE quote='greeted'"),
              std::to_string(row.greetedQuotes));
    EXPECT_EQ(Scalar(install.Db(), "SELECT count(*) FROM qxquote_quote WHERE quote='g2run'"), std::to_string(row.g2Quotes));
    EXPECT_EQ(Scalar(install.Db(), "SELECT coalesce(sum(balance), 0) FROM qxloyalty_account"),
              std::to_string(row.annPoints));
    EXPECT_EQ(Scalar(install.Db(), "SELECT coalesce(sum(a.balance), 0) FROM qxloyalty_account a JOIN qxviewer v ON "
                                   "v.qxviewerid = a.viewerid WHERE v.nick = 'ann'"),
              std::to_string(row.annPoints));
    const std::string log = ReadFile(install.Folder() + "/logs/chirpadoo.syslog");
    EXPECT_EQ(log.find("left registered after Shutdown"), std::string::npos) << "nothing swept";
}

INSTANTIATE_TEST_SUITE_P(Greetings, ChirpadooGreetE2E, ::testing::ValuesIn(kGreetCases),
                         [](const ::testing::TestParamInfo<cGreetCase>& info) { return std::string(info.param.name); });

// The pages of the greetings, hosts and chat log in headless Chromium: every form keeps what it
// saved, the message list pages and sorts, and a delete asks first.
class GreetUiE2E : public ChirpadooUiE2E {};

TEST_F(GreetUiE2E, TheGreetingHostAndChatLogPagesSaveWhatTheyShow) {
    auto program = mRun->Start();
    ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));
    // A plugin's switch page: switched on, saved, and so stored.
    auto switchOn = [&](const std::string& plugin, const std::string& notice) {
        Show("#/plugins/" + plugin + "/plugin");
        Visit(plugin + "-plugin");
        ASSERT_TRUE(B().Click("main input[name=\"pluginEnabled\"]"));
        ASSERT_TRUE(Save());
        ASSERT_TRUE(mRun->Notice(notice));
        EXPECT_TRUE(Route("/plugin/" + plugin + "/data/plugin")["pluginEnabled"].asBool()) << plugin;
    };
    switchOn("qxgreet", "Update Greet Plugin Setup: Successful");
    if (HasFatalFailure()) return;

    Show("#/plugins/qxgreet/greetsettings");
    Visit("greet-settings");
    // A select shows the text of its chosen option.
    auto chosen = [&](const char* key) {
        return B().Eval(std::string("document.querySelector('main select[name=\"") + key +
                        "\"]').selectedOptions[0].textContent").asString();
    };
    EXPECT_EQ(chosen("currentGreetId"), "/me welcomes $(name).");
    ASSERT_TRUE(B().Choose("main select[name=\"nextGreetRule\"]", "Random"));
    ASSERT_TRUE(B().Type("main input[name=\"massGreetDelay\"]", "30"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Greet Message Setup: Successful"));
    Json::Value greet = Route("/plugin/qxgreet/data/greetsettings");
    EXPECT_EQ(greet["nextGreetRule"].asUInt(), 2u) << greet;
    EXPECT_EQ(greet["massGreetDelay"].asUInt(), 30u) << greet;
    EXPECT_EQ(greet["currentGreetId"].asUInt(), 1u) << greet;
    EXPECT_EQ(greet["currentMassGreetId"].asUInt(), 3u) << greet;
    EXPECT_TRUE(greet["greetEnabled"].asBool());

    Show("#/plugins/qxgreet/partsettings");
    Visit("greet-part-settings");
    EXPECT_EQ(chosen("currentMassPartId"), "G'bye $(names) quitters.");
    ASSERT_TRUE(B().Click("main input[name=\"massPartEnabled\"]"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Part Message Setup: Successful"));
    const Json::Value part = Route("/plugin/qxgreet/data/partsettings");
    EXPECT_FALSE(part["massPartEnabled"].asBool()) << part;
    EXPECT_EQ(part["currentPartId"].asUInt(), 2u) << part;
    EXPECT_EQ(part["massPartDelay"].asUInt(), 15u) << part;

    // A message from the list's "add"; saved, the form goes back to the list.
    Show("#/plugins/qxgreet/messages");
    Visit("greet-messages");
    ASSERT_TRUE(mRun->Follow("main a.add")) << B().Error();
    Visit("greet-message-new");
    ASSERT_TRUE(B().Choose("main select[name=\"category\"]", "Welcome"));
    ASSERT_TRUE(B().Type("main input[name=\"msg\"]", "Hi <b>$(name)</b>!"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Add Greeting: Successful"));
    const Json::Value saved = Route("/plugin/qxgreet/data/greeting?id=6");
    EXPECT_EQ(saved["category"].asString(), "greet") << saved;
    EXPECT_EQ(saved["msg"].asString(), "Hi <b>$(name)</b>!") << saved;
    EXPECT_EQ(Route("/plugin/qxgreet/options/greetings").size(), 3u);
    Show("#/plugins/qxgreet/message?id=6");
    EXPECT_EQ(Value("main input[name=\"msg\"]"), "Hi <b>$(name)</b>!");
    EXPECT_EQ(chosen("category"), "Welcome");

    Show("#/plugins/qxgreet/messages");
    const std::string ids = "[...document.querySelectorAll('main table.rows tbody tr[data-id]')].map((r) => r.dataset.id)";
    EXPECT_TRUE(B().WaitFor(ids + ".join() === '1,2,3,4,5,6'").asBool()) << B().Eval(ids);
    EXPECT_EQ(B().Eval("document.querySelector('main tr[data-id=\"6\"]').cells[2].textContent").asString(),
              "Hi <b>$(name)</b>!");
    ASSERT_TRUE(B().Click("main button.sort[data-column=\"msgid\"]"));
    EXPECT_TRUE(B().WaitFor(ids + ".join() === '6,5,4,3,2,1'").asBool()) << B().Eval(ids);
    ASSERT_TRUE(DeleteRow("6", false));
    EXPECT_EQ(Route("/plugin/qxgreet/data/greeting?id=6")["id"].asInt(), 6);
    ASSERT_TRUE(DeleteRow("6", true));
    ASSERT_TRUE(mRun->Notice("Delete Greeting: Successful"));
    EXPECT_TRUE(B().WaitFor(ids + ".join() === '5,4,3,2,1'").asBool()) << B().Eval(ids);
    EXPECT_EQ(Route("/plugin/qxgreet/data/greeting?id=6")["id"].asInt(), -1);

    switchOn("qxhost", "Update Host Plugin Setup: Successful");
    if (HasFatalFailure()) return;

    Show("#/plugins/qxlog/plugin");
    Visit("log-plugin");
    EXPECT_TRUE(Checked("main input[name=\"enableChatLog\"]"));
    EXPECT_NE(B().Eval("document.querySelector('main form').textContent").asString().find(mRun->Folder() + "/logs"),
              std::string::npos);
    ASSERT_TRUE(B().Click("main input[name=\"enableServiceChatLog\"]"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Log Plugin Setup: Successful"));
    const Json::Value log = Route("/plugin/qxlog/data/plugin");
    EXPECT_TRUE(log["enableServiceChatLog"].asBool()) << log;
    EXPECT_TRUE(log["enableChatLog"].asBool()) << log;
    Show("#/plugins/qxlog/plugin");
    EXPECT_TRUE(Checked("main input[name=\"enableServiceChatLog\"]"));
    ExpectClean("greeting, host and chat log pages");
    EXPECT_EQ(B().Blocked().size(), 0u) << webtest::cBrowser::Text(B().Blocked());
    cUiRun::Stop(*program);
}

}  // namespace
