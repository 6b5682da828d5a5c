// The viewer queue end to end: viewers join from Twitch chat, the dashboard page calls the next
// one up, the queue file follows; the settings page keeps its fields and uploads the alert's
// image. One suite: both runs write the plugin's media folder, so they never run side by side.
#include "chat_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;


class ChirpadooQueueE2E : public ChirpadooUiE2E {
protected:
    // Removes an upload again through the route the settings page's "Remove" uses.
    static void RemoveUpload(const std::string& url, const std::string& id) {
        EXPECT_EQ(Curl(url + "/media/qxqueue?id=" + id, "-X DELETE").status, 200) << id;
    }
};

TEST_F(ChirpadooQueueE2E, ViewersJoinFromChatAndTheDashboardCallsTheFirstUp) {
    cChatRig rig(mBase);
    cChatInstall& install = rig.mInstall;
    Json::Value plan;
    plan["lines"].append(ChatStep("carl", "!join", " carl joined the queue. you're #1 "));
    plan["lines"].append(ChatStep("dora", "!join", " dora joined the queue. you're #2 "));
    rig.Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *rig.mTwitch;
    std::unique_ptr<cProgram>& program = rig.mProgram;

    Json::Value on;
    on["pluginEnabled"] = true;
    on["enableWidget_qxqueue"] = true;
    on["enableQueueFile"] = true;
    install.PostOk("/plugin/qxqueue/config/plugin", on);
    // The file is there at once, empty.
    const cHttpReply empty = Curl(install.Url("/media/qxqueue/queuefile.txt"));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");

    // The alert's image, uploaded as a form does.
    const cHttpReply upload =
        Curl(install.Url("/media/qxqueue"),
             "-F 'displayNext_nextImage_files=@" + zktest::SourcePath("htlocal/media/qxmedia/coin.png") + ";type=image/png'");
    EXPECT_EQ(upload.status, 200) << upload.body;
    const std::string image = ParseJson(Curl(install.Url("/plugin/qxqueue/data/plugin")).body)["nextImage"].asString();
    EXPECT_NE(image, "") << upload.body;

    cDashboardClient dashboard(install.Folder(), install.Port());
    ASSERT_TRUE(dashboard.Ready()) << dashboard.Output();
    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!join", "$(qxqueue_join)")});
    if (HasFatalFailure()) return;

    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output();
    std::vector<std::string> said;
    for (const Json::Value& r : replies) said.push_back(r.isString() ? r.asString() : "(none)");
    EXPECT_EQ(WithoutGreeting(said), (std::vector<std::string>{" carl joined the queue. you're #1 ",
                                                                " dora joined the queue. you're #2 "}));
    EXPECT_EQ(Curl(install.Url("/media/qxqueue/queuefile.txt")).body, "1: carl\n2: dora\n");

    // The dashboard page lists both; its "next" calls carl up and leaves dora alone.
    ASSERT_EQ(FinishInstall(install.Port(), "streamer").status, 303);
    ASSERT_TRUE(OpenPage(B(), "http://localhost:" + std::to_string(install.Port()) + "/#/dashboard")) << B().Error();
    const std::string frame = "document.querySelector('.widget[data-widget=\"qxqueue\"] iframe')";
    const std::string line = "[..." + frame + ".contentDocument.querySelectorAll('#line li')].map((li) => li.textContent).join()";
    ASSERT_TRUE(B().WaitFor(frame + " && " + frame + ".contentDocument && " + frame +
                            ".contentDocument.getElementById('line') !== null && " + line + " === 'carl,dora'")
                    .asBool())
        << B().Error();
    B().Eval(frame + ".contentDocument.getElementById('next').click()");
    EXPECT_TRUE(B().WaitFor(line + " === 'dora'").asBool()) << B().Eval(line);
    const auto lineOfDora = [&] {
        for (const Json::Value& m : dashboard.Messages())
            if (m["service"].asString() == "qxqueue" && m["line"].asBool() && m["items"].size() == 1 &&
                m["items"][0]["msg"].asString() == "dora")
                return true;
        return false;
    };
    ASSERT_TRUE(WaitFor(lineOfDora, kChatDeadline)) << dashboard.Messages().size();
    EXPECT_EQ(Curl(install.Url("/media/qxqueue/queuefile.txt")).body, "1: dora\n");
    // The control, or the items as "action:nick" (a whole line as "line:nick,nick").
    std::vector<std::string> seen;
    for (const Json::Value& m : dashboard.Messages()) {
        if (m["service"].asString() != "qxqueue") continue;
        if (m.isMember("control")) {
            seen.push_back(m["control"].asString());
            continue;
        }
        std::string items;
        for (const Json::Value& i : m["items"])
            items += (items.empty() ? "" : ",") + (m["line"].asBool() ? "" : i["action"].asString() + ":") + i["msg"].asString();
        seen.push_back((m["line"].asBool() ? "line:" : "") + items);
    }
    // The page's arrival has the widget sent, with the line, to the page alone: the dashboard open
    // before it already has them.
    EXPECT_EQ(seen, (std::vector<std::string>{"add", "widgetPosition", "widgetSize", "join:carl", "join:dora",
                                              "announce:carl", "line:dora"}));
    EXPECT_EQ(B().Blocked().size(), 0u) << webtest::cBrowser::Text(B().Blocked());

    RemoveUpload("http://127.0.0.1:" + std::to_string(install.Port()), image);
    EXPECT_EQ(ParseJson(Curl(install.Url("/plugin/qxqueue/data/plugin")).body)["nextImage"].asUInt(), 0u) << "no image: 0";
    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
}

// Places paid for are kept: after a restart of the program, and after the plugin is switched off
// and on in the plugin list, the viewers stand where they stood and have paid once.
TEST_F(ChirpadooQueueE2E, ARestartAndThePluginSwitchedOffAndOnKeepTheLine) {
    cChatInstall install(mBase);
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    Json::Value plan;
    for (const char* nick : {"carl", "dora", "eve"})
        plan["lines"].append(ChatStep(nick, "!join", std::string(" ") + nick + " joined the queue. you're #" +
                                                         std::to_string(plan["lines"].size() + 1) + " "));
    Json::Value go;
    go["continue"] = true;
    plan["lines"].append(go);  // the program restarts
    plan["lines"].append(ChatStep("dora", "!where", " dora is #2 out of 3"));
    plan["lines"].append(go);  // the plugin is switched off and on
    plan["lines"].append(ChatStep("eve", "!where", " eve is #3 out of 3"));
    plan["lines"].append(ChatStep("carl", "!where", " carl is #1 out of 3"));
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    if (HasFatalFailure()) return;
    for (const char* nick : {"carl", "dora", "eve"}) SeedTwitchViewer(install.Db(), nick, 2000 + nick[0], 12);
    const std::string currency = Scalar(install.Db(), "SELECT currencyid FROM qxloyalty_currency WHERE name='Points'");
    ASSERT_FALSE(currency.empty());

    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    install.SwitchOn("qxloyalty");
    Json::Value on;
    on["pluginEnabled"] = true;
    on["enableQueueFile"] = true;
    on["currencyId"] = std::stoi(currency);
    on["currencyCost"] = 5;
    install.PostOk("/plugin/qxqueue/config/plugin", on);
    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!join", "$(qxqueue_join)"),
                                           ViewerCommand("!where", "$(qxqueue_position)")});
    if (HasFatalFailure()) return;
    // What the bot said or sent in chat: how often `line` came.
    auto sent = [&](const std::string& line) {
        const std::vector<std::string> irc = standIn.IrcLines();
        return std::count(irc.begin(), irc.end(), line);
    };
    auto joins = [&] { return sent("JOIN #chan"); };
    // The last join answered (the plan goes on only then), the line in the file.
    ASSERT_TRUE(WaitFor([&] { return sent("PRIVMSG #chan : eve joined the queue. you're #3 ") == 1; }, kChatDeadline))
        << standIn.Output() << program->Output();
    const std::string line = "1: carl\n2: dora\n3: eve\n";
    EXPECT_EQ(Curl(install.Url("/media/qxqueue/queuefile.txt")).body, line);
    ASSERT_EQ(joins(), 1);

    // A restart: the line is there again, in the file at once and for the viewers.
    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    EXPECT_TRUE(WaitFor([&] { return Curl(install.Url("/media/qxqueue/queuefile.txt")).body == line; }, kChatDeadline));
    ASSERT_TRUE(WaitFor([&] { return joins() == 2; }, kChatDeadline)) << standIn.Output();
    ASSERT_TRUE(standIn.Continue());
    ASSERT_TRUE(WaitFor([&] { return sent("PRIVMSG #chan : dora is #2 out of 3") == 1; }, kChatDeadline))
        << ::testing::PrintToString(standIn.IrcLines());

    // The plugin switched off and on in the plugin list: a new queue object, the same line.
    for (const bool loaded : {false, true}) {
        Json::Value load(Json::objectValue);
        load["name"] = "qxqueue";
        load["isloaded"] = loaded;
        const cHttpReply reply = install.Post("/plugin/config", load);
        EXPECT_EQ(ParseJson(reply.body)["result"].asString(), loaded ? "qxqueue activated" : "qxqueue deactivated")
            << reply.body;
    }
    EXPECT_EQ(Curl(install.Url("/media/qxqueue/queuefile.txt")).body, line);
    ASSERT_TRUE(standIn.Continue());
    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output();
    EXPECT_EQ(WithoutGreeting(Said(replies)),
              (std::vector<std::string>{" carl joined the queue. you're #1 ", " dora joined the queue. you're #2 ",
                                        " eve joined the queue. you're #3 ", " dora is #2 out of 3",
                                        " eve is #3 out of 3", " carl is #1 out of 3"}));
    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    // Each paid once.
    for (const char* nick : {"carl", "dora", "eve"}) EXPECT_EQ(PointsOf(install.Db(), nick), "7") << nick;
}

TEST_F(ChirpadooQueueE2E, TheSettingsPageKeepsEveryFieldAndUploadsTheAlertsImage) {
    auto program = StartInstalled();
    if (HasFailure()) return;

    Show("#/plugins/qxqueue/plugin");
    Visit("queue-plugin");
    const std::vector<std::string> switches = {"pluginEnabled",      "enableWidget_qxqueue",       "enableUniqueOnly",
                                               "enableEndOfTheLine", "enableQueueFile",            "displayNext[enableOverlay]",
                                               "displayCount[enableOverlay]"};
    for (const std::string& key : switches) {
        EXPECT_FALSE(Checked(Input(key))) << key;
        ASSERT_TRUE(B().Click(Input(key))) << key;
    }
    // The loyalty plugin's first currency, and a cost.
    const std::string currency =
        B().Eval("document.querySelector(" + JsText(Input("currencyId")) + ").options[1].textContent").asString();
    ASSERT_FALSE(currency.empty());
    ASSERT_TRUE(B().Choose(Input("currencyId"), currency));
    ASSERT_TRUE(B().Type(Input("currencyCost"), "5"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Queue Plugin Setup: Successful"));

    Show("#/plugins/qxqueue/plugin");
    for (const std::string& key : switches) EXPECT_TRUE(Checked(Input(key))) << key;
    EXPECT_EQ(Value(Input("currencyCost")), "5");
    const Json::Value saved = Route("/plugin/qxqueue/data/plugin");
    EXPECT_NE(saved["currencyId"].asUInt(), 0u);
    EXPECT_EQ(saved["currencyCost"].asUInt(), 5u);
    EXPECT_TRUE(saved["displayNext"]["enableOverlay"].asBool());
    EXPECT_TRUE(saved["displayCount"]["enableOverlay"].asBool());
    // The alert plugin answers the overlay interface: both alerts exist.
    EXPECT_GE(saved["displayNext"]["overlayId"].asInt(), 1);
    EXPECT_GE(saved["displayCount"]["overlayId"].asInt(), 1);

    // The image: a small PNG handed to the upload field as a picked file.
    const std::string pick =
        "(() => { const input = document.querySelector('main .upload input[type=file]');"
        "  const bytes = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg=='), (c) => c.charCodeAt(0));"
        "  const files = new DataTransfer(); files.items.add(new File([bytes], 'next.png', { type: 'image/png' }));"
        "  input.files = files.files; input.dispatchEvent(new Event('change', { bubbles: true })); return true; })()";
    ASSERT_TRUE(B().Eval(pick).asBool()) << B().Error();
    ASSERT_TRUE(mRun->Notice("Uploaded next.png")) << B().Error();
    const std::string image = Route("/plugin/qxqueue/data/plugin")["nextImage"].asString();
    EXPECT_NE(Route("/plugin/qxqueue/data/plugin")["nextImage"].asUInt(), 0u) << "the upload's media id";
    EXPECT_EQ(Route("/plugin/qxqueue/data/plugin")["nextSfx"].asUInt(), 0u) << "no sound: 0";
    Visit("queue-plugin-saved");
    EXPECT_EQ(B().Blocked().size(), 0u) << webtest::cBrowser::Text(B().Blocked());

    RemoveUpload(Url(""), image);
    cUiRun::Stop(*program);
}

}  // namespace

namespace {

using namespace e2e;

// The plugin list's "Loaded" switch: unloading the queue takes its widget off both open
// dashboards; loading it again gives it back to them and to one opened meanwhile, showing the line
// at once; the plugin page's switch then still clears all three.
TEST_F(ChirpadooQueueE2E, ThePluginListsLoadedSwitchTakesTheWidgetOffEveryDashboardAndGivesItBack) {
    cChatInstall install(mBase);
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    Json::Value plan;
    plan["lines"] = Json::Value(Json::arrayValue);
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    if (HasFatalFailure()) return;
    for (const char* nick : {"carl", "dora"}) {
        SeedTwitchViewer(install.Db(), nick, 4000 + nick[0], 0);
        Exec(install.Db(), std::string("INSERT INTO qxqueue_entry (viewerid, joinedts) SELECT qxviewerid, "
                                       "'2024-01-01 10:00:00' FROM qxviewer WHERE nick='") +
                               nick + "'");
    }
    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    Json::Value on;
    on["pluginEnabled"] = true;
    on["enableWidget_qxqueue"] = true;
    install.PostOk("/plugin/qxqueue/config/plugin", on);

    // How often the queue's widget was added and removed, and the line it showed last.
    struct cSeen {
        int adds = 0, removes = 0;
        std::string line;
    };
    const auto seen = [](const cDashboardClient& dashboard) {
        cSeen s;
        for (const Json::Value& m : dashboard.Messages()) {
            if (m["service"].asString() != "qxqueue") continue;
            const std::string control = m["control"].asString();
            if (control == "add") {
                ++s.adds;
                s.line.clear();
            }
            if (control == "remove") {
                ++s.removes;
                s.line.clear();
            }
            if (m["line"].asBool()) {
                s.line.clear();
                for (const Json::Value& i : m["items"]) s.line += (s.line.empty() ? "" : ",") + i["msg"].asString();
            }
        }
        return s;
    };
    const auto load = [&](bool loaded) {
        Json::Value body(Json::objectValue);
        body["name"] = "qxqueue";
        body["isloaded"] = loaded;
        EXPECT_EQ(ParseJson(install.Post("/plugin/config", body).body)["result"].asString(),
                  loaded ? "qxqueue activated" : "qxqueue deactivated");
    };
    const auto all = [&](const std::vector<const cDashboardClient*>& dashboards, int adds, int removes,
                         const std::string& line) {
        return WaitFor(
            [&] {
                for (const cDashboardClient* d : dashboards) {
                    const cSeen s = seen(*d);
                    if (s.adds != adds || s.removes != removes || s.line != line) return false;
                }
                return true;
            },
            kChatDeadline);
    };
    cDashboardClient first(install.Folder(), install.Port(), "first");
    cDashboardClient second(install.Folder(), install.Port(), "second");
    ASSERT_TRUE(first.Ready() && second.Ready()) << first.Output() << second.Output();
    ASSERT_TRUE(all({&first, &second}, 1, 0, "carl,dora"));

    load(false);
    EXPECT_TRUE(all({&first, &second}, 1, 1, "")) << seen(first).removes << " " << seen(second).removes;
    cDashboardClient third(install.Folder(), install.Port(), "third");
    ASSERT_TRUE(third.Ready()) << third.Output();
    load(true);
    EXPECT_TRUE(all({&first, &second}, 2, 1, "carl,dora"))
        << seen(first).adds << " " << seen(second).adds << " " << seen(first).line;
    EXPECT_TRUE(all({&third}, 1, 0, "carl,dora")) << seen(third).adds << " " << seen(third).line;

    // The plugin page's switch still reaches every dashboard.
    Json::Value off;
    off["pluginEnabled"] = false;
    install.PostOk("/plugin/qxqueue/config/plugin", off);
    EXPECT_TRUE(all({&first, &second}, 2, 2, "")) << seen(first).removes << " " << seen(second).removes;
    EXPECT_TRUE(all({&third}, 1, 1, "")) << seen(third).removes;
    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
}

}  // namespace
