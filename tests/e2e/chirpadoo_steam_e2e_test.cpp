// The Steam plugin end to end: loaded through the plugin list in the real program, it resolves
// the profile name at the web-services stand-in, and the game the profile plays becomes Twitch's
// now-playing text; its key never reaches the log.
#include "chat_e2e_support.h"
#include "steam_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;

TEST(ChirpadooSteamE2E, TheGamePlayedOnSteamBecomesTwitchsNowPlaying) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    cWebServicesStandIn services(install.Folder() + "/services", certs.mCert, certs.mKey);
    ASSERT_TRUE(services.Up()) << services.ReadFile(install.Folder() + "/services/standin.out");
    ASSERT_TRUE(SteamPlays(services, "Portal 2"));
    Json::Value plan(Json::objectValue);
    plan["lines"] = Json::Value(Json::arrayValue);
    cTwitchStandIn twitch(install.Folder(), certs, plan);
    ASSERT_TRUE(twitch.Ready()) << twitch.Output();
    install.Prepare(twitch);
    if (HasFatalFailure()) return;
    // Off at first start.
    EXPECT_NE(ParseJson(ConfigRow(install.Db(), "qxplugins"))["qxsteam.isloaded"].asString(), "true");

    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    install.LoadPlugin("qxsteam");
    install.SwitchOn("qxtwitch");

    SwitchSteamOn(install, services, "e2e-steam-key");
    EXPECT_EQ(Curl(install.Url("/plugin/qxsteam/config/plugin")).status, 405);
    ASSERT_TRUE(TwitchPlays(install, "Portal 2", kConnectorDeadline))
        << Curl(install.Url("/plugin/qxtwitch/data/stream")).body << program->Output();
    const Json::Value shown = ParseJson(Curl(install.Url("/plugin/qxsteam/data/plugin")).body);
    EXPECT_EQ(shown["steamnick"].asString(), "Ann");
    EXPECT_EQ(shown["playing"].asString(), "Portal 2");
    EXPECT_TRUE(shown["api_key_set"].asBool());
    EXPECT_EQ(services.Requests("/ISteamUser/ResolveVanityURL/v0001/").at(0)["query"].asString(),
              "key=e2e-steam-key&vanityurl=streamer&format=json");

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    const std::string log = ReadFile(install.Folder() + "/logs/chirpadoo.syslog");
    EXPECT_EQ(log.find("e2e-steam-key"), std::string::npos);
    EXPECT_EQ(log.find("left registered after Shutdown"), std::string::npos) << "nothing swept";
}

// The settings page, once the plugin is loaded: drawn without a console error or a failed
// request, it keeps what was saved and shows the key only as set.
class SteamUiE2E : public ChirpadooUiE2E {};

TEST_F(SteamUiE2E, TheSettingsPageKeepsItsSettings) {
    auto program = StartInstalled();
    Json::Value load(Json::objectValue);
    load["name"] = "qxsteam";
    load["isloaded"] = true;
    EXPECT_EQ(ParseJson(PostJson(Url("/plugin/config"), load, mRun->Folder()).body)["result"].asString(),
              "qxsteam activated");
    Show("#/plugins/qxsteam/plugin");
    Visit("steam-plugin");
    ASSERT_TRUE(B().Type(Input("steamurl"), "streamer"));
    ASSERT_TRUE(B().Type(Input("api_key"), "ui-steam-key"));
    ASSERT_TRUE(B().Click(Input("enableAutoSetPlaying")));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Plugin Setup: Successful")) << B().Error();
    Draw("#/plugins/qxsteam/plugin");
    EXPECT_EQ(Value(Input("steamurl")), "streamer");
    EXPECT_TRUE(Checked(Input("enableAutoSetPlaying")));
    EXPECT_FALSE(B().Eval("document.body.innerHTML.includes('ui-steam-key')").asBool());
    EXPECT_TRUE(Route("/plugin/qxsteam/data/plugin")["api_key_set"].asBool());
    Visit("steam-plugin-saved");
    cUiRun::Stop(*program);
    EXPECT_EQ(ReadFile(mRun->Folder() + "/logs/chirpadoo.syslog").find("ui-steam-key"), std::string::npos);
}

}  // namespace
