// Loyalty end to end: the real program with the Twitch stand-in; the grant page's award is
// refused below zero (nothing stored, nobody paid), and a round after a valid award pays each
// viewer present in chat exactly that award. Switched off, "!give" and "!pts" neither answer nor
// move points; switched on, a gift that moved nothing says so.
#include "chat_e2e_support.h"

namespace {

using namespace e2e;

TEST(ChirpadooLoyaltyE2E, ARefusedAwardPaysNothingAndAValidOnePaysEachPresentViewerExactlyIt) {
    cChatRig rig;
    cChatInstall& install = rig.mInstall;
    const std::string kChannel = "#chan";
    Json::Value plan;
    // The viewers arrive once the grant is set; the ping's answer tells their joins were read.
    plan["lines"].append(Json::Value(Json::objectValue))["continue"] = true;
    Json::Value joins;
    joins["send"] = ":ann!ann@ann.tmi.twitch.tv JOIN " + kChannel + "\r\n:bob!bob@bob.tmi.twitch.tv JOIN " + kChannel +
                    "\r\n" + ViewerLine("ann", kChannel, "!ping");
    joins["expect"] = "pong";
    plan["lines"].append(joins);
    rig.Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *rig.mTwitch;
    std::unique_ptr<cProgram>& program = rig.mProgram;

    install.SwitchOn("qxloyalty");
    // The grant made at the first start: every minute or two, to plain viewers, in Points.
    const std::string grant = Scalar(install.Db(), "SELECT min(grantid) FROM qxloyalty_grant");
    ASSERT_NE(grant, "");
    const auto shown = [&] { return ParseJson(Curl(install.Url("/plugin/qxloyalty/data/grant?id=" + grant)).body); };
    const Json::Value before = shown();
    Json::Value negative;
    negative["id"] = std::stoi(grant);
    negative["award"] = -5;
    const cHttpReply refused = install.Post("/plugin/qxloyalty/config/grant", negative);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(ParseJson(refused.body)["result"].asString(), "Failed") << refused.body;
    EXPECT_NE(ParseJson(refused.body)["message"].asString().find("award"), std::string::npos) << refused.body;
    EXPECT_EQ(shown(), before);

    Json::Value valid;
    valid["id"] = std::stoi(grant);
    valid["award"] = 7;
    valid["period"] = 1;
    install.PostOk("/plugin/qxloyalty/config/grant", valid);
    EXPECT_EQ(shown()["award"].asUInt(), 7u);
    EXPECT_EQ(shown()["period"].asUInt(), 1u);

    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!ping", "pong")});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(standIn.Continue());
    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output();
    ASSERT_NE(replies[replies.size() - 1].asString(), "") << replies;

    // One round pays both viewers together (one transaction); the next is a minute later.
    const std::string balances = "SELECT group_concat(nick || '=' || balance, ',') FROM (SELECT v.nick, a.balance "
                                 "FROM qxloyalty_account a JOIN qxviewer v ON v.qxviewerid = a.viewerid WHERE "
                                 "v.nick IN ('ann', 'bob') ORDER BY v.nick)";
    std::string paid;
    EXPECT_TRUE(WaitFor([&] { return !(paid = Scalar(install.Db(), balances)).empty(); }, kChatDeadline))
        << program->Output();
    EXPECT_EQ(paid, "ann=7,bob=7");
    // The refused award was never stored: nobody holds its wrapped value.
    EXPECT_EQ(Scalar(install.Db(), "SELECT count(*) FROM qxloyalty_account WHERE balance > 1000"), "0");
}

TEST(ChirpadooLoyaltyE2E, SwitchedOffGiveAndPointsDoNothingAndAGiftThatMovedNothingSaysSo) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    Json::Value plan;
    // Loyalty off, as installed: ann's gift and her balance get no answer; the ping tells the
    // lines were read.
    Json::Value whileOff;
    whileOff["send"] = ViewerLine("ann", "#chan", "!give bob 5") + "\r\n" + ViewerLine("ann", "#chan", "!pts") + "\r\n" +
                       ViewerLine("ann", "#chan", "!ping");
    whileOff["expect"] = "pong";
    plan["lines"].append(whileOff);
    plan["lines"].append(Json::Value(Json::objectValue))["continue"] = true;  // loyalty is switched on
    const struct {
        const char* line;
        const char* reply;
    } kOn[] = {
        {"!give nobodyhere 5", "ann: nobodyhere was never seen in the chat; nothing was given"},
        {"!give all 5", "ann: only the streamer gives to all; nothing was given"},
        {"!give bob 5", "ann gives bob 5 Points"},
        {"!pts", " 15 Points."},
    };
    for (const auto& step : kOn) plan["lines"].append(ChatStep("ann", step.line, step.reply));
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    if (HasFatalFailure()) return;
    SeedTwitchViewer(install.Db(), "ann", 2001, 20);
    SeedTwitchViewer(install.Db(), "bob", 2002, 0);
    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();

    install.SetUpChat("chirpbot", "chan",
                      {ViewerCommand("!give $who $amount", "$(qxloyalty_give, $who, $amount, Points)"),
                       ViewerCommand("!pts", "$(qxloyalty_balance)"), ViewerCommand("!ping", "pong")});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas("PRIVMSG #chan :pong"); }, kChatDeadline))
        << standIn.Output() << program->Output();
    EXPECT_EQ(PointsOf(install.Db(), "ann"), "20");
    EXPECT_EQ(PointsOf(install.Db(), "bob"), "0");

    install.SwitchOn("qxloyalty");
    ASSERT_TRUE(standIn.Continue());
    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output() << program->Output();
    std::vector<std::string> expected = {"pong"};
    for (const auto& step : kOn) expected.push_back(step.reply);
    EXPECT_EQ(WithoutGreeting(Said(replies)), expected);
    EXPECT_EQ(PointsOf(install.Db(), "ann"), "15");
    EXPECT_EQ(PointsOf(install.Db(), "bob"), "5");

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
}

}  // namespace
