// OBS remote control end to end: the real program pointed at the OBS stand-in through the plugin's
// settings page routes (its password posted there); OBS quits and starts again and is reconnected
// within a minute, with its lists asked again; then a viewer's "!scenegame" in the scripted Twitch
// chat switches OBS's scene and is announced in chat, and OBS's scene change runs the command
// event "On OBSSceneChange TO x" for that scene. In the browser: the settings page sets OBS up (a
// mistyped password is refused by OBS, which the page and the dashboard's status widget say, and
// is not tried again until it is changed; the password shows "set", never its value), its scene
// list is OBS's and the dashboard's status widget shows the connection ready.
#include "chat_e2e_support.h"
#include "obs_standin.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;


TEST(ChirpadooObsE2E, OBSStartedAgainIsReconnectedAndAChatCommandThenSwitchesItsScene) {
    cChatRig rig;
    cChatInstall& install = rig.mInstall;
    Json::Value obsPlan;
    obsPlan["password"] = "obs-e2e-password";
    obsPlan["scenes"].append("Intro");
    obsPlan["scenes"].append("Game");
    auto first = std::make_unique<cObsStandIn>(install.Folder() + "/obs", obsPlan);
    ASSERT_NE(first->Port(), 0) << first->Output();
    const int obsPort = first->Port();

    Json::Value plan;
    Json::Value step;
    step["send"] = ViewerLine("carl", "#chan", "!scenegame");
    step["expect"] = "Let's do some Game.";
    plan["lines"].append(step);
    Json::Value scene;
    scene["expect"] = "Scene is Game";
    plan["lines"].append(scene);
    rig.Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *rig.mTwitch;
    std::unique_ptr<cProgram>& program = rig.mProgram;

    // The settings page's form with the stand-in's address and password: connected at once.
    Json::Value form = ParseJson(Curl(install.Url("/plugin/qxobs/data/plugin")).body);
    EXPECT_FALSE(form["obsWSPassword_set"].asBool());
    form.removeMember("obsWSPassword_set");
    form["obshost"] = "127.0.0.1";
    form["obsport"] = obsPort;
    form["obsWSPassword"] = "obs-e2e-password";
    install.PostOk("/plugin/qxobs/config/plugin", form);
    const Json::Value shown = ParseJson(Curl(install.Url("/plugin/qxobs/data/plugin")).body);
    EXPECT_TRUE(shown["obsWSPassword_set"].asBool());
    EXPECT_EQ(Curl(install.Url("/plugin/qxobs/data/plugin")).body.find("obs-e2e-password"), std::string::npos);
    // Identified, and the scenes listed for the page.
    ASSERT_TRUE(WaitFor([&] { return ParseJson(Curl(install.Url("/plugin/qxobs/options/scenes")).body).size() == 3; },
                        kChatDeadline))
        << first->Output() << program->Output();
    EXPECT_EQ(Curl(install.Url("/plugin/qxobs/test?id=getversion")).body, "command accepted");
    // The dashboard's widget and chat lines carry the plugin's icon.
    EXPECT_EQ(Curl(install.Url("/plugin/qxobs/icon-64.png")).status, 200);

    // OBS quits; the plugin's next try (within 30 s of the drop) finds nothing and says so once.
    // OBS then starts again on its port: the try after (30 s later, then one a minute) reconnects,
    // is identified and asks for the lists again.
    first.reset();
    const std::string address = "127.0.0.1:" + std::to_string(obsPort);
    const auto logged = [&](const std::string& text) {
        const std::string log = ReadFile(install.Folder() + "/logs/chirpadoo.syslog");
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return logged("OBS cannot be reached at " + address) == 1; }, 60s)) << program->Output();
    obsPlan["port"] = obsPort;
    cObsStandIn obs(install.Folder() + "/obs-again", obsPlan);
    ASSERT_EQ(obs.Port(), obsPort) << obs.Output();
    ASSERT_TRUE(WaitFor([&] { return !obs.Requests("GetSceneList").empty(); }, 60s)) << obs.Output() << program->Output();
    ASSERT_TRUE(WaitFor([&] { return logged("OBS reached again at " + address) == 1; }, kChatDeadline));
    EXPECT_EQ(logged("OBS cannot be reached"), 1u);
    EXPECT_EQ(logged("TCP::Connect(" + address + ") - fail"), 0u) << "the plugin's tries are quiet in the network layer";

    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!scenegame", "$(qxobs_control, switchscene, Game)"),
                                           ViewerCommand("!scene", "Scene is Game")},
                      Json::Value(), [&] {
                          std::string command;
                          for (const Json::Value& option : ParseJson(Curl(install.Url("/plugin/qxcmds/options/commands")).body))
                              if (option["text"].asString() == "!scene") command = option["value"].asString();
                          ASSERT_FALSE(command.empty());
                          Json::Value event;
                          event["id"] = "-1";
                          event["enabled"] = "true";
                          event["event"] = "16";  // On OBSSceneChange TO x
                          event["launch"] = "0";
                          event["cmd"] = command;
                          event["condition[sceneName]"] = "Game";
                          install.PostOk("/plugin/qxcmds/config/event", event, "Successful");
                      });
    if (HasFatalFailure()) return;

    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output() << obs.Output();
    const std::vector<std::string> irc = standIn.IrcLines();
    EXPECT_EQ(std::count(irc.begin(), irc.end(), "PRIVMSG #chan :Let's do some Game."), 1)
        << ::testing::PrintToString(irc) << replies << standIn.Output() << obs.Output() << program->Output();
    EXPECT_EQ(std::count(irc.begin(), irc.end(), "PRIVMSG #chan :Scene is Game"), 1) << ::testing::PrintToString(irc);
    const std::vector<Json::Value> switches = obs.Requests("SetCurrentProgramScene");
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0]["requestData"]["sceneName"].asString(), "Game");

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    const std::string log = ReadFile(install.Folder() + "/logs/chirpadoo.syslog");
    EXPECT_EQ(log.find("obs-e2e-password"), std::string::npos);

    EXPECT_EQ(log.find("left registered after Shutdown"), std::string::npos) << "nothing swept";
}

class ObsUiE2E : public ChirpadooUiE2E {};

TEST_F(ObsUiE2E, TheStreamerConnectsOBSOnTheSettingsPageAndTheDashboardShowsIt) {
    const char* const kPassword = "obs-ui-password";
    Json::Value obsPlan;
    obsPlan["password"] = kPassword;
    obsPlan["scenes"].append("Intro");
    obsPlan["scenes"].append("Game");
    cObsStandIn obs(mRun->Folder() + "/obs", obsPlan);
    ASSERT_NE(obs.Port(), 0) << obs.Output();
    auto program = mRun->Start();
    ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));
    EXPECT_TRUE(Route("/plugin/data?id=qxobs")["isloaded"].asBool());

    Show("#/plugins/qxobs/plugin");
    Visit("obs-plugin");
    EXPECT_EQ(B().Eval("document.querySelector('main .secret-state').textContent").asString(), "not set");
    EXPECT_EQ(Value(Input("obsport")), "4455");
    ASSERT_TRUE(B().Type(Input("obshost"), "127.0.0.1"));
    ASSERT_TRUE(B().Type(Input("obsport"), std::to_string(obs.Port())));
    // A mistyped password first: OBS refuses it.
    ASSERT_TRUE(B().Type(Input("obsWSPassword"), std::string(kPassword) + "x"));
    ASSERT_TRUE(B().Click(Input("enableWidget_status")));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update OBS: Successful")) << B().Error();
    const std::string kRefused = "OBS refused the password: check it on this page";
    ASSERT_TRUE(
        WaitFor([&] { return Route("/plugin/qxobs/data/plugin")["connectionStatus"].asString() == kRefused; }, 120s))
        << obs.Output();
    const auto connection = [&] {
        return B().Eval("[...document.querySelectorAll('main output')].map((o) => o.textContent).join('|')").asString();
    };
    Draw("#/plugins/qxobs/plugin");
    EXPECT_NE(connection().find(kRefused), std::string::npos) << connection();
    Visit("obs-plugin-refused");
    Show("#/dashboard");
    const std::string widget = "document.querySelector('.widget[data-widget=\"qxobs_status\"] iframe').contentDocument";
    EXPECT_TRUE(
        B().WaitFor(widget + ".querySelector('[data-part=comms] strong').textContent === " + JsText(kRefused), 60000)
            .asBool())
        << B().Eval(widget + ".body.textContent");
    Visit("obs-dashboard-refused");
    // The same password would be refused again: no attempt more (the next one used to come 30 s
    // after the first, then one a minute).
    std::this_thread::sleep_for(40s);
    EXPECT_EQ(obs.Records("upgrade").size(), 1u);

    // The right password: connected at once.
    Show("#/plugins/qxobs/plugin");
    ASSERT_TRUE(B().Type(Input("obsWSPassword"), kPassword));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update OBS: Successful")) << B().Error();
    // Identified: OBS's scenes are listed.
    ASSERT_TRUE(WaitFor([&] { return Route("/plugin/qxobs/options/scenes").size() == 3; }, 120s)) << obs.Output();

    Draw("#/plugins/qxobs/plugin");
    EXPECT_EQ(B().Eval("document.querySelector('main .secret-state').textContent").asString(), "set");
    EXPECT_EQ(Value(Input("obsWSPassword")), "");
    EXPECT_FALSE(B().Eval("document.body.innerHTML.includes(" + JsText(kPassword) + ")").asBool());
    EXPECT_EQ(Value(Input("obshost")), "127.0.0.1");
    EXPECT_TRUE(Checked(Input("enableWidget_status")));
    EXPECT_EQ(webtest::cBrowser::Text(B().Eval("[...document.querySelectorAll('main select[name=scene] option')]"
                                               ".map((o) => o.textContent)")),
              R"(["Intro","Game","---"])");
    EXPECT_EQ(B().Eval("document.querySelector('main select[name=scene]').selectedOptions[0].textContent").asString(),
              "Intro");
    EXPECT_EQ(connection().find(kRefused), std::string::npos) << connection();
    Visit("obs-plugin-connected");

    // The dashboard's status widget: the connection ready.
    Show("#/dashboard");
    EXPECT_TRUE(B().WaitFor(widget + ".querySelector('[data-part=comms] strong').textContent === 'ready'", 60000).asBool())
        << B().Eval(widget + ".body.textContent");
    EXPECT_EQ(B().Eval(widget + ".querySelector('[data-part=plugin] strong').textContent").asString(), "ready");
    Visit("obs-dashboard");

    cUiRun::Stop(*program);
    EXPECT_EQ(ReadFile(mRun->Folder() + "/logs/chirpadoo.syslog").find(kPassword), std::string::npos);
}

}  // namespace
