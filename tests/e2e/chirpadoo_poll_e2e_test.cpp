// Polls end to end: viewers answer a poll from Twitch chat through the command the settings page's
// help gives, the dashboard's widget gets the results over the websocket.
#include "chat_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;

// The chat command the settings page's help tells the streamer to make, as typed there: its
// Command (the first quoted text that starts with "!") and its Answer (the qxpoll_poll token).
std::pair<std::string, std::string> HelpRecipe() {
    const Json::Value definition = ParseJson(ReadFile(zktest::SourcePath("htlocal/plugin/qxpoll/definition.json")));
    std::string help;
    for (const Json::Value& page : definition["content"])
        if (page["id"].asString() == "plugin") help = page["help"].asString();
    std::string command, answer;
    const size_t bang = help.find("\"!");
    if (bang != std::string::npos) command = help.substr(bang + 1, help.find('"', bang + 1) - bang - 1);
    const size_t token = help.find("$(qxpoll_poll");
    if (token != std::string::npos) answer = help.substr(token, help.find(')', token) + 1 - token);
    return {command, answer};
}

TEST(ChirpadooPollE2E, TwoViewersVoteFromChatAndTheDashboardCountsThem) {
    cChatRig rig;
    cChatInstall& install = rig.mInstall;
    const std::string kChannel = "#chan";
    const std::string thanks = " for submitting to \"Poll #1: Which colour?\"";
    Json::Value plan;
    for (const char* nick : {"carl", "dora"}) {
        Json::Value step;
        step["send"] = ViewerLine(nick, kChannel, "!poll 1 2");
        step["expect"] = std::string("Thank you ") + nick + thanks;
        plan["lines"].append(step);
    }
    rig.Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *rig.mTwitch;
    std::unique_ptr<cProgram>& program = rig.mProgram;

    // The settings and a three-choice poll as the poll pages save them.
    Json::Value on;
    on["pluginEnabled"] = true;
    on["enableWidget_qxpoll"] = true;
    install.PostOk("/plugin/qxpoll/config/plugin", on);
    Json::Value poll;
    poll["id"] = -1;
    poll["name"] = "colour";
    poll["isenabled"] = true;
    poll["question"] = "Which colour?";
    poll["questiontypeid"] = 1;
    poll["startts"] = "";
    poll["endts"] = "";
    poll["answers[1][answer]"] = "Red";
    poll["answers[2][answer]"] = "Blue";
    poll["answers[3][answer]"] = "Green";
    install.PostOk("/plugin/qxpoll/config/question", poll);
    // Changes are POSTs: a GET of the delete route is nobody's.
    EXPECT_EQ(Curl(install.Url("/plugin/qxpoll/delete/question?id=1")).status, 405);

    cDashboardClient dashboard(install.Folder(), install.Port());
    ASSERT_TRUE(dashboard.Ready()) << dashboard.Output();
    const auto votesForBlue = [&]() -> int {
        int votes = -1;
        for (const Json::Value& m : dashboard.Messages())
            if (m["control"].asString() == "items" && m["service"].asString() == "qxpoll")
                for (const Json::Value& a : m["items"][0]["answers"])
                    if (a["answer"].asString() == "Blue") votes = a["votes"].asInt();
        return votes;
    };
    ASSERT_TRUE(WaitFor([&] { return !dashboard.Messages().empty(); }, kChatDeadline));
    // The dashboard page in Chromium, where there is one: its widget draws the poll's bars.
    webtest::cBrowser browser;
    const bool withBrowser = !webtest::Browser().empty();
    const std::string frame = "document.querySelector('.widget[data-widget=\"qxpoll\"] iframe')";
    const std::string blue = frame + ".contentDocument.querySelectorAll('#polls .choice .votes')[1].textContent";
    if (withBrowser) {
        ASSERT_EQ(FinishInstall(install.Port(), "streamer").status, 303);
        ASSERT_TRUE(browser.Start()) << browser.Error();
        ASSERT_TRUE(OpenPage(browser, "http://localhost:" + std::to_string(install.Port()) + "/#/dashboard"))
            << browser.Error();
        ASSERT_TRUE(browser.WaitFor(frame + " && " + frame + ".contentDocument && " + frame +
                                    ".contentDocument.querySelector('#polls section.poll[data-id=\"1\"]') !== null")
                        .asBool())
            << browser.Error();
    }
    const auto [command, answer] = HelpRecipe();
    ASSERT_FALSE(command.empty() || answer.empty()) << "the help gives no recipe";
    install.SetUpChat("chirpbot", "chan", {ViewerCommand(command, answer)});
    if (HasFatalFailure()) return;

    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output();
    std::vector<std::string> said;
    for (const Json::Value& r : replies) said.push_back(r.isString() ? r.asString() : "(none)");
    // The greeting may come between the two answers.
    said = WithoutGreeting(said);
    ASSERT_GE(said.size(), 2u) << ::testing::PrintToString(said);
    EXPECT_EQ(std::vector<std::string>(said.end() - 2, said.end()),
              (std::vector<std::string>{"Thank you carl" + thanks, "Thank you dora" + thanks}));
    ASSERT_TRUE(WaitFor([&] { return votesForBlue() == 2; }, kChatDeadline))
        << ::testing::PrintToString(dashboard.Messages().size());
    if (withBrowser) {
        // The bars changed with the answers: both for the second choice.
        EXPECT_TRUE(browser.WaitFor(blue + " === '2 (100%)'").asBool()) << browser.Eval(blue);
        browser.Stop();
    }
    std::vector<std::string> controls;
    for (const Json::Value& m : dashboard.Messages())
        if (m["service"].asString() == "qxpoll") controls.push_back(m["control"].asString());
    ASSERT_GE(controls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(controls.begin(), controls.begin() + 4),
              (std::vector<std::string>{"add", "widgetPosition", "widgetSize", "items"}));

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    EXPECT_EQ(Scalar(install.Db(), "SELECT group_concat(answer) FROM qxpoll_answer"), "2,2");
}

}  // namespace

namespace {

using namespace e2e;

// A suite of its own: CTest runs each suite as one process under one time limit.
class ChirpadooPollUiE2E : public ChirpadooUiE2E {};

TEST_F(ChirpadooPollUiE2E, ThePollPagesKeepSettingsAndQuestionsAndTheDashboardShowsResults) {
    auto program = StartInstalled();
    if (HasFailure()) return;

    // The settings: both switches saved and shown again; the alert plugin answers the overlay
    // interface, so the overlay switch is there.
    Show("#/plugins/qxpoll/plugin");
    Visit("poll-plugin");
    EXPECT_FALSE(B().Eval("document.querySelector('input[name=\"enableOverlay\"]').closest('.field').hidden").asBool());
    ASSERT_TRUE(B().Click("input[name=\"pluginEnabled\"]"));
    ASSERT_TRUE(B().Click("input[name=\"enableWidget_qxpoll\"]"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Poll Plugin Setup: Successful"));
    Show("#/plugins/qxpoll/plugin");
    EXPECT_TRUE(Checked("input[name=\"pluginEnabled\"]"));
    EXPECT_TRUE(Checked("input[name=\"enableWidget_qxpoll\"]"));
    EXPECT_TRUE(Route("/plugin/qxpoll/data/plugin")["enableWidget_qxpoll"].asBool());

    // No poll yet: the open polls page says so.
    Show("#/plugins/qxpoll/active");
    EXPECT_EQ(B().Eval("document.querySelector('main .active-polls').textContent").asString(), "No poll is open.");

    // A three-choice question typed in from the grid's "Add", saved (the page goes back to the
    // grid), and there again after a reload.
    Show("#/plugins/qxpoll/questions");
    ASSERT_TRUE(mRun->Follow("main a.button.add")) << B().Error();
    Visit("poll-question-new");
    ASSERT_TRUE(B().Type("input[name=\"name\"]", "colour"));
    ASSERT_TRUE(B().Click("input[name=\"isenabled\"]"));
    ASSERT_TRUE(B().Type("textarea[name=\"question\"]", "Which colour?"));
    ASSERT_TRUE(B().Choose("select[name=\"questiontypeid\"]", "Multiple Choice"));
    ASSERT_TRUE(B().Type("input[name=\"answers[1][answer]\"]", "Red"));
    ASSERT_TRUE(B().Type("input[name=\"answers[2][answer]\"]", "Blue"));
    ASSERT_TRUE(B().Type("input[name=\"answers[3][answer]\"]", "Green & <b>"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Add Question: Successful"));
    const Json::Value saved = Route("/plugin/qxpoll/data/question?id=1");
    EXPECT_EQ(saved["name"].asString(), "colour");
    // Every choice the page offers is shown, the three typed and the seven left empty.
    int typed = 0;
    for (const Json::Value& choice : saved["answers"]) typed += choice["answer"].asString().empty() ? 0 : 1;
    EXPECT_EQ(typed, 3) << saved.toStyledString();
    EXPECT_EQ(saved["answers"].size(), 10u) << saved.toStyledString();
    Show("#/plugins/qxpoll/question?id=1");
    EXPECT_EQ(Value("input[name=\"name\"]"), "colour");
    EXPECT_EQ(Value("textarea[name=\"question\"]"), "Which colour?");
    EXPECT_EQ(Value("input[name=\"answers[3][answer]\"]"), "Green & <b>");
    EXPECT_EQ(Value("input[name=\"answers[4][answer]\"]"), "");
    EXPECT_TRUE(Checked("input[name=\"isenabled\"]"));
    Visit("poll-question-saved");

    // The grid: two questions, sorted by name, a delete asks first.
    Json::Value second;
    second["id"] = -1;
    second["name"] = "apple";
    second["question"] = "Long?";
    second["questiontypeid"] = 2;
    EXPECT_EQ(ParseJson(PostJson(Url("/plugin/qxpoll/config/question"), second, mRun->Folder()).body)["result"].asString(),
              "Successful");
    Show("#/plugins/qxpoll/questions");
    Visit("poll-questions");
    const std::string ids = "[...document.querySelectorAll('main table.rows tbody tr[data-id]')].map((r) => r.dataset.id)";
    EXPECT_EQ(Strings(B().Eval(ids)), (std::vector<std::string>{"2", "1"}));
    ASSERT_TRUE(B().Click("main button.sort[data-column=\"name\"]"));
    EXPECT_TRUE(B().WaitFor(ids + ".join() === '2,1' && document.querySelector('main .grid').dataset.loading === 'false'").asBool());
    ASSERT_TRUE(B().Click("main button.sort[data-column=\"name\"]"));
    EXPECT_TRUE(B().WaitFor(ids + ".join() === '1,2'").asBool()) << B().Eval(ids);
    ASSERT_TRUE(B().Click("main tr[data-id=\"2\"] button.delete"));
    ASSERT_TRUE(B().WaitFor("document.getElementById('ask').open").asBool());
    ASSERT_TRUE(B().Click("#ask-cancel"));
    EXPECT_EQ(Route("/plugin/qxpoll/data/question?id=2")["id"].asInt(), 2);
    ASSERT_TRUE(B().Click("main tr[data-id=\"2\"] button.delete"));
    ASSERT_TRUE(B().WaitFor("document.getElementById('ask').open").asBool());
    ASSERT_TRUE(B().Click("#ask-ok"));
    ASSERT_TRUE(mRun->Notice("Delete Question: Successful"));
    EXPECT_TRUE(B().WaitFor(ids + ".join() === '1'").asBool()) << B().Eval(ids);
    EXPECT_EQ(Route("/plugin/qxpoll/data/question?id=2")["id"].asInt(), -1);

    // The open poll with its question, its choices in order and their counts, as text.
    Show("#/plugins/qxpoll/active");
    Visit("poll-active");
    const std::string poll = "document.querySelector('main .active-polls section.poll[data-id=\"1\"]')";
    EXPECT_EQ(B().Eval(poll + ".querySelector('h2').textContent").asString(), "#1 (colour): Which colour?");
    EXPECT_EQ(B().Eval("[..." + poll + ".querySelectorAll('tbody tr')].map((r) => [...r.cells].map((c) => "
                       "c.textContent).join('/')).join('|')").asString(),
              "1/Red/0|2/Blue/0|3/Green & <b>/0");
    EXPECT_EQ(B().Eval(poll + ".querySelector('.total').textContent").asString(), "0 answers");
    EXPECT_EQ(B().Eval("document.querySelector('main .active-polls').textContent.includes('2006')").asBool(), false);

    // The dashboard adds the widget and draws the poll's bars.
    Show("#/dashboard");
    const std::string frame = "document.querySelector('.widget[data-widget=\"qxpoll\"] iframe')";
    ASSERT_TRUE(B().WaitFor(frame + " && " + frame + ".contentDocument && " + frame +
                            ".contentDocument.querySelector('#polls section.poll[data-id=\"1\"]') !== null")
                    .asBool())
        << B().Error();
    EXPECT_EQ(B().Eval(frame + ".contentDocument.querySelector('#polls .total').textContent").asString(), "0 answers");
    Visit("poll-dashboard");

    // The poll and queue widgets opened by themselves (a streaming program's browser source) have
    // no dashboard to hand them anything: they say where they work, never "No poll is on."
    // while one is.
    for (const std::string plugin : {"qxpoll", "qxqueue"}) {
        const std::string page = "plugin/" + plugin + "/widget.html";
        ASSERT_TRUE(B().Open(mRun->Home() + page, "alone")) << page << " " << B().Error();
        EXPECT_TRUE(B().WaitFor("document.readyState === 'complete' && document.getElementById('empty').textContent"
                                ".includes('works only on the dashboard')",
                                60000, "alone")
                        .asBool())
            << page << ": " << B().Eval("document.body.textContent", "alone").toStyledString();
        EXPECT_TRUE(B().Screenshot(Artifacts() + "/widget-alone-" + plugin + ".png", "alone"));
        ASSERT_TRUE(B().CloseTab("alone"));
    }
    EXPECT_EQ(B().Blocked().size(), 0u) << webtest::cBrowser::Text(B().Blocked());
    cUiRun::Stop(*program);
}

}  // namespace
