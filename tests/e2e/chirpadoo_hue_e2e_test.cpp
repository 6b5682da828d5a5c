// Hue lights end to end: the real program finds the bridge stand-in through the discovery
// service, the streamer pairs it from the admin routes (first without, then with the link button
// pressed), the rooms are read, and a viewer's "!lights Kitchen on" in the scripted Twitch chat
// answers "lights on" and switches the room at the bridge. Switched off on its page, Hue neither
// answers "!lights" nor sends the bridge anything, and switched on again it searches for the
// bridges again. In the browser the plugin's pages open cleanly and the dashboard widget's "off"
// of the kitchen switches it off.
#include "chat_e2e_support.h"
#include "hue_standin.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;


class ChirpadooHueE2E : public ChirpadooUiE2E {};

// The bridge's requests of that method and path.
std::vector<Json::Value> Requests(const cHueStandIn& hue, const std::string& method, const std::string& path) {
    std::vector<Json::Value> out;
    for (const Json::Value& r : hue.Requests("2"))
        if (r["method"].asString() == method && r["path"].asString() == path) out.push_back(r);
    return out;
}

TEST_F(ChirpadooHueE2E, AViewerSwitchesAPairedBridgesRoomFromChatOnlyWhileHueIsOnAndTheWidgetSwitchesItOff) {
    cChatInstall install(mBase);
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    cHueStandIn hue(install.Folder() + "/hue", certs);
    ASSERT_TRUE(hue.Started()) << hue.Output();
    Json::Value plan;
    plan["lines"].append(ChatStep("carl", "!lights Kitchen on", "lights on"));
    plan["lines"].append(Json::Value(Json::objectValue))["continue"] = true;  // Hue is switched off
    Json::Value whileOff;
    whileOff["send"] = ViewerLine("carl", "#chan", "!lights Kitchen off") + "\r\n" + ViewerLine("carl", "#chan", "!ping");
    whileOff["expect"] = "pong";
    plan["lines"].append(whileOff);
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    if (HasFatalFailure()) return;
    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    cDashboardClient dashboard(install.Folder(), install.Port());
    ASSERT_TRUE(dashboard.Ready()) << dashboard.Output();

    // Switched on with the discovery service's address: both bridges are listed.
    Json::Value on;
    on["pluginEnabled"] = true;
    on["enableWidget"] = true;
    on["discovery_url"] = hue.DiscoveryHttps();
    install.PostOk("/plugin/qxhue/config/plugin", on);
    const auto records = [&](const char* route) {
        return ParseJson(Curl(install.Url(route)).body)["records"].asUInt();
    };
    ASSERT_TRUE(WaitFor([&] { return records("/plugin/qxhue/data/devices") == 2; }, kChatDeadline)) << program->Output();
    EXPECT_EQ(ParseJson(Curl(install.Url("/plugin/qxhue/data/device?id=1")).body)["url"].asString(), hue.BridgeUrl(2));

    // Pairing before the link button is pressed: the dashboard is told; then pressed: paired.
    const std::string pair = "/plugin/qxhue/set/bridge?id=1&field=auth&value=true";
    install.PostOk(pair, Json::Value(Json::objectValue), "success");
    const auto alerted = [&] {
        for (const Json::Value& m : dashboard.Messages())
            if (m["service"].asString() == "qxhue" && m["control"].asString() == "alert") return true;
        return false;
    };
    ASSERT_TRUE(WaitFor(alerted, kChatDeadline)) << dashboard.Output();
    // One press, waited for: a command dropped on every look is seldom done at the same look.
    const std::string press = hue.Command(cHueStandIn::Cmd("press", 2));
    ASSERT_TRUE(WaitFor([&] { return hue.Done(press); }, kChatDeadline)) << hue.Output();
    install.PostOk(pair, Json::Value(Json::objectValue), "success");
    ASSERT_TRUE(WaitFor([&] { return records("/plugin/qxhue/data/scenes") == 3; }, kChatDeadline))
        << hue.Output() << program->Output();
    EXPECT_EQ(records("/plugin/qxhue/data/groups"), 2u);
    EXPECT_EQ(ParseJson(Curl(install.Url("/plugin/qxhue/data/device?id=1")).body)["authorized"].asBool(), true);
    // Changes take POST only.
    EXPECT_EQ(Curl(install.Url("/plugin/qxhue/set/group?id=1&field=onoff&value=true")).status, 405);
    EXPECT_EQ(Curl(install.Url("/plugin/qxhue/delete/scene?id=1")).status, 405);

    // A viewer's command: "lights on" in chat and the room's PUT at the bridge, with the key.
    install.SetUpChat("chirpbot", "chan",
                      {ViewerCommand("!lights $room $state", "$(qxhue_room,$room,$state)"), ViewerCommand("!ping", "pong")});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas("PRIVMSG #chan :lights on"); }, kChatDeadline))
        << standIn.Output() << program->Output();
    const std::vector<std::string> irc = standIn.IrcLines();
    EXPECT_EQ(std::count(irc.begin(), irc.end(), "PRIVMSG #chan :lights on"), 1) << ::testing::PrintToString(irc);
    const std::string kitchen = "/clip/v2/resource/grouped_light/gl-kitchen-2";
    ASSERT_TRUE(WaitFor([&] { return Requests(hue, "PUT", kitchen).size() == 1; }, kChatDeadline)) << hue.Output();
    const Json::Value put = Requests(hue, "PUT", kitchen)[0];
    EXPECT_EQ(put["body"].asString(), R"({"on":{"on":true}})");
    const std::string key = put["key"].asString();
    EXPECT_FALSE(key.empty());

    // Switched off on its page: "!lights Kitchen off" gets no answer and reaches no bridge.
    Json::Value off = on;
    off["pluginEnabled"] = false;
    install.PostOk("/plugin/qxhue/config/plugin", off);
    const size_t searches = hue.Requests("discovery").size();
    ASSERT_TRUE(standIn.Continue());
    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output() << program->Output();
    EXPECT_EQ(WithoutGreeting(Said(replies)), (std::vector<std::string>{"lights on", "pong"}));
    // Switched on again: the bridges are searched for again (not only at the next start).
    install.PostOk("/plugin/qxhue/config/plugin", on);
    EXPECT_TRUE(WaitFor([&] { return hue.Requests("discovery").size() > searches; }, kChatDeadline)) << hue.Output();
    EXPECT_EQ(Requests(hue, "PUT", kitchen).size(), 1u) << "nothing of the command made while off";

    // The pages open cleanly; the dashboard widget lists the kitchen and its "off" switches it off.
    ASSERT_EQ(FinishInstall(install.Port(), "streamer").status, 303);
    const std::string home = "http://localhost:" + std::to_string(install.Port()) + "/";
    for (const char* page : {"plugin", "bridges", "bridge?id=1", "groups", "group?id=1", "scenes", "scene?id=1"}) {
        ASSERT_TRUE(OpenPage(B(), home + "#/plugins/qxhue/" + page)) << page << " " << B().Error();
        EXPECT_TRUE(B().WaitFor("document.querySelector('main form, main table') !== null").asBool()) << page;
        Visit(std::string("hue-") + page);
    }
    ASSERT_TRUE(OpenPage(B(), home + "#/dashboard")) << B().Error();
    const std::string frame = "document.querySelector('.widget[data-widget=\"qxhue_widget\"] iframe')";
    const std::string rooms = "[..." + frame + ".contentDocument.querySelectorAll('#rooms li .name')].map((n) => n.textContent).join()";
    ASSERT_TRUE(B().WaitFor(frame + " && " + frame + ".contentDocument && " + frame +
                            ".contentDocument.getElementById('rooms') !== null && " + rooms + " === 'Kitchen,Living room'")
                    .asBool())
        << B().Error();
    B().Eval("[..." + frame + ".contentDocument.querySelectorAll('#rooms li')].find((li) => li.textContent.startsWith('Kitchen'))"
             ".querySelectorAll('button')[1].click()");
    ASSERT_TRUE(WaitFor([&] { return Requests(hue, "PUT", kitchen).size() == 2; }, kChatDeadline)) << hue.Output();
    EXPECT_EQ(Requests(hue, "PUT", kitchen)[1]["body"].asString(), R"({"on":{"on":false}})");
    EXPECT_TRUE(B().WaitFor(frame + ".contentDocument.getElementById('answer').textContent === 'Lights Off'").asBool());
    // The other bridge, its link button not pressed: the dashboard and the widget say so.
    install.PostOk("/plugin/qxhue/set/bridge?id=2&field=auth&value=true", Json::Value(Json::objectValue), "success");
    EXPECT_TRUE(WaitForNotice(B(), "link button not pressed")) << B().Error();
    EXPECT_TRUE(B().WaitFor(frame + ".contentDocument.getElementById('answer').textContent === 'link button not pressed'").asBool());
    ExpectClean("dashboard");

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    // The key is in no log and on no page.
    for (const char* log : {"/logs/chirpadoo.syslog"})
        EXPECT_EQ(ReadFile(install.Folder() + log).find(key), std::string::npos) << log;
    EXPECT_EQ(program->Output().find(key), std::string::npos);
    EXPECT_EQ(ReadFile(install.Folder() + "/logs/chirpadoo.syslog").find("left registered after Shutdown"), std::string::npos);
}

}  // namespace
