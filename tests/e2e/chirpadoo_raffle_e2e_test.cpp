// Raffles end to end: viewers enter a draw from Twitch chat and pay in loyalty points, the
// streamer keeps draws and prizes on the raffle pages in headless Chromium.
#include "chat_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;

TEST(ChirpadooRaffleE2E, ViewersEnterADrawFromChatAndPayInPoints) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    const std::string kChannel = "#chan";
    const std::pair<std::string, std::string> steps[] = {
        {ViewerLine("carl", kChannel, "!enter tshirt"), "carl has entered the draw."},
        {ViewerLine("carl", kChannel, "!enter tshirt"), "carl has already entered the draw"},
        {ViewerLine("dora", kChannel, "!enter tshirt"), "qxraffle: unable to enter raffle. insufficient funds."},
    };
    Json::Value plan;
    for (const auto& [line, reply] : steps) {
        Json::Value step;
        step["send"] = line;
        step["expect"] = reply;
        plan["lines"].append(step);
    }
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    if (HasFatalFailure()) return;
    SeedTwitchViewer(install.Db(), "carl", 1001, 10);
    SeedTwitchViewer(install.Db(), "dora", 1002, 0);
    const std::string points = Scalar(install.Db(), "SELECT currencyid FROM qxloyalty_currency WHERE name='Points'");
    ASSERT_FALSE(points.empty());

    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    // The raffle as the draws page saves it: on, one draw costing 5 Points.
    install.SwitchOn("qxraffle");
    Json::Value draw;
    draw["draws_0__key"] = -1;
    draw["draws_0_name"] = "tshirt";
    draw["draws_0_isenabled"] = true;
    draw["draws_0_currencyId"] = std::stoi(points);
    draw["draws_0_currencyCost"] = 5;
    install.PostOk("/plugin/qxraffle/config/draw", draw);
    // Changes are POSTs: a GET of a delete route is answered 405, as on every other route.
    EXPECT_EQ(Curl(install.Url("/plugin/qxraffle/delete/draw?id=1")).status, 405);
    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!enter $d", "$(qxraffle_entry, $d)")});
    if (HasFatalFailure()) return;

    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output();
    const std::vector<std::string> said = Said(replies);
    ASSERT_GE(said.size(), std::size(steps)) << ::testing::PrintToString(said);
    std::vector<std::string> expected;
    for (const auto& step : steps) expected.push_back(step.second);
    EXPECT_EQ(WithoutGreeting(said), expected) << ::testing::PrintToString(said);

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    // Written back at the clean exit: one paid entry, carl's balance less its cost.
    EXPECT_EQ(PointsOf(install.Db(), "carl"), "5");
    EXPECT_EQ(PointsOf(install.Db(), "dora"), "0");
    EXPECT_EQ(Scalar(install.Db(), "SELECT group_concat(v.nick) FROM qxraffle_entry e JOIN qxviewer v ON "
                                   "v.qxviewerid=e.viewerid"),
              "carl");
}

TEST_F(ChirpadooUiE2E, TheRafflePagesKeepDrawsAndPrizesAndShowEntries) {
    {
        auto first = mRun->Start();
        ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
        cUiRun::Stop(*first);
    }
    // A draw with two entries, one of them by a viewer since deleted.
    SeedViewers(mRun->Db(), 2);
    Exec(mRun->Db(), "INSERT INTO qxraffle_draw (isenabled, name, currencyid, currencycost) VALUES (1, 'tshirt', 1, 5)");
    Exec(mRun->Db(), "INSERT INTO qxraffle_entry (drawid, viewerid, addedts) SELECT 1, qxviewerid, "
                     "'2024-06-01 10:00:0'||qxviewerid FROM qxviewer WHERE nick LIKE 'viewer%'");
    Exec(mRun->Db(), "DELETE FROM qxviewer WHERE nick='viewer000002'");
    auto program = mRun->Start();
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));

    // Each page opens clean (Visit), the switch first.
    Show("#/plugins/qxraffle/plugin");
    Visit("raffle-plugin");
    ASSERT_TRUE(B().Click("input[name=\"pluginEnabled\"]"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Raffle Plugin Setup: Successful"));
    EXPECT_TRUE(Route("/plugin/qxraffle/data/plugin")["pluginEnabled"].asBool());

    // The draw's entries, newest first, the deleted viewer as "unknown".
    Show("#/plugins/qxraffle/draws");
    Visit("raffle-draws");
    const std::string entries = "[...document.querySelectorAll('section.entries[data-draw=\"1\"] tbody tr[data-id]')]"
                                ".map((r) => r.cells[1].textContent)";
    EXPECT_EQ(Strings(B().Eval(entries)), (std::vector<std::string>{"unknown", "viewer000001"}));
    EXPECT_EQ(Value("input[name=\"draws_0_name\"]"), "tshirt");
    EXPECT_EQ(Value("input[name=\"draws_0_startts\"]"), "") << "no time set shows empty";

    // A draw typed in, saved, and there again after a reload.
    ASSERT_TRUE(B().Click("main form.draws button.add"));
    ASSERT_TRUE(B().Type("input[name=\"draws_1_name\"]", "mug"));
    ASSERT_TRUE(B().Click("input[name=\"draws_1_isenabled\"]"));  // a new draw starts taking entries: off
    ASSERT_TRUE(B().Type("input[name=\"draws_1_currencyCost\"]", "3"));
    ASSERT_TRUE(B().Choose("select[name=\"draws_1_currencyId\"]", "Points"));
    ASSERT_TRUE(B().Type("input[name=\"draws_1_stopts\"]", "2030-01-01 00:00:00"));
    ASSERT_TRUE(B().Click("input[name=\"draws_1_isautoentered\"]"));
    B().Eval("document.getElementById('notices').replaceChildren()");
    ASSERT_TRUE(B().Click("main form.draws button[type=submit]"));
    ASSERT_TRUE(mRun->Notice("Update Draw: Successful"));
    Show("#/plugins/qxraffle/draws");
    EXPECT_EQ(Value("input[name=\"draws_1_name\"]"), "mug");
    EXPECT_EQ(Value("input[name=\"draws_1_currencyCost\"]"), "3");
    EXPECT_EQ(Value("input[name=\"draws_1_stopts\"]"), "2030-01-01 00:00:00");
    EXPECT_FALSE(Checked("input[name=\"draws_1_isenabled\"]"));
    EXPECT_TRUE(Checked("input[name=\"draws_1_isautoentered\"]"));
    const Json::Value mug = Route("/plugin/qxraffle/data/draw")["draws"]["2"];
    EXPECT_EQ(mug["name"].asString(), "mug");
    EXPECT_EQ(mug["currencyId"].asUInt(), 1u);
    EXPECT_TRUE(mug["isautoentered"].asBool());
    Visit("raffle-draws-saved");

    // A delete asks first: "Cancel" keeps the draw, "OK" removes it; an entry likewise.
    const std::string deleteMug = "fieldset[data-id=\"2\"] button.delete";
    ASSERT_TRUE(B().Click(deleteMug));
    ASSERT_TRUE(B().WaitFor("document.getElementById('ask').open").asBool());
    ASSERT_TRUE(B().Click("#ask-cancel"));
    EXPECT_TRUE(Route("/plugin/qxraffle/data/draw")["draws"].isMember("2"));
    ASSERT_TRUE(B().Click(deleteMug));
    ASSERT_TRUE(B().WaitFor("document.getElementById('ask').open").asBool());
    ASSERT_TRUE(B().Click("#ask-ok"));
    ASSERT_TRUE(mRun->Notice("Delete Raffle: Successful"));
    EXPECT_TRUE(B().WaitFor("document.querySelector('fieldset[data-id=\"2\"]') === null").asBool());
    EXPECT_FALSE(Route("/plugin/qxraffle/data/draw")["draws"].isMember("2"));
    ASSERT_TRUE(mRun->Ready());
    ASSERT_TRUE(B().Click("section.entries[data-draw=\"1\"] tbody tr:first-child button.delete"));
    ASSERT_TRUE(B().WaitFor("document.getElementById('ask').open").asBool());
    ASSERT_TRUE(B().Click("#ask-ok"));
    ASSERT_TRUE(mRun->Notice("Delete Raffle Entry: Successful"));
    EXPECT_TRUE(B().WaitFor(entries + ".join() === 'viewer000001'").asBool()) << B().Eval(entries);

    // A new prize shows in the list.
    Show("#/plugins/qxraffle/prizes");
    Visit("raffle-prizes");
    ASSERT_TRUE(B().Type("input[name=\"prize_0_name\"]", "Mug"));
    ASSERT_TRUE(B().Type("textarea[name=\"prize_0_desc\"]", "blue, ceramic"));
    B().Eval("document.getElementById('notices').replaceChildren()");
    ASSERT_TRUE(B().Click("main form.prize button[type=submit]"));
    ASSERT_TRUE(mRun->Notice("Update Prize: Successful"));
    const std::string prizes = "[...document.querySelectorAll('ul.prizes li .name')].map((n) => n.textContent)";
    EXPECT_TRUE(B().WaitFor(prizes + ".join() === 'Mug'").asBool()) << B().Eval(prizes);
    EXPECT_EQ(Route("/plugin/qxraffle/options/prizes")[1]["text"].asString(), "Mug");
    Visit("raffle-prizes-added");
    ASSERT_TRUE(B().Click("ul.prizes li button.delete"));
    ASSERT_TRUE(B().WaitFor("document.getElementById('ask').open").asBool());
    ASSERT_TRUE(B().Click("#ask-ok"));
    ASSERT_TRUE(mRun->Notice("Delete Prize: Successful"));
    EXPECT_TRUE(B().WaitFor("document.querySelectorAll('ul.prizes li').length === 0").asBool());
    ExpectClean("raffle pages");
    EXPECT_EQ(B().Blocked().size(), 0u) << webtest::cBrowser::Text(B().Blocked());
    cUiRun::Stop(*program);
}

}  // namespace
