// The Twitch chat connection over a streamer's set-up, end to end against the Twitch stand-ins:
// the plugin switched on while the sign-in's code is still being exchanged, a room Twitch refuses
// to join, signing in again while connected, and the plugin switched off with chat on.
#include "chat_e2e_support.h"
#include "ui_e2e_support.h"

#include <set>
#include <thread>

namespace {

using namespace e2e;

// The chat connection's state as the connection page's data route gives it.
std::string SessionChatState(cChatInstall& install) {
    return ParseJson(Curl(install.Url("/plugin/qxtwitch/data/twitch")).body)["connectionState"].asString();
}

// How many of the bot's chat connections the stand-in holds open, as it last counted them.
int SessionOpenChats(const cTwitchStandIn& standIn) {
    const std::vector<std::string> counts = Lines(ReadFile(standIn.IrcLog() + ".open"));
    return counts.empty() ? 0 : std::stoi(counts.back());
}

size_t SessionWireCount(const cTwitchStandIn& standIn, const std::string& line) {
    const std::vector<std::string> lines = standIn.IrcLines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

void SessionSaveConnection(cChatInstall& install, const std::string& channel) {
    Json::Value connection;
    connection["client_id"] = "e2e-client";
    connection["client_secret"] = "e2e-secret";
    connection["botname"] = "chirpbot";
    connection["channel"] = channel;
    install.PostOk("/plugin/qxtwitch/config/twitch", connection);
}

void SessionSaveSwitches(cChatInstall& install, bool plugin, bool chat) {
    Json::Value form;
    form["pluginEnabled"] = plugin;
    form["chatEnabled"] = chat;
    form["enableWidget_status"] = true;
    install.PostOk("/plugin/qxtwitch/config/plugin", form);
}

// The browser's way back from the identity service (the sign-in's return): the code is
// exchanged in the background.
void SessionReturnFromSignIn(cChatInstall& install) {
    const std::string location = Capture("curl -s --max-time 60 -o /dev/null -w '%{redirect_url}' '" +
                                         install.Url("/plugin/qxtwitch/auth") + "'");
    std::smatch state;
    ASSERT_TRUE(std::regex_search(location, state, std::regex("[?&]state=([0-9a-f]+)"))) << location;
    ASSERT_EQ(
        Curl(install.Url("/plugin/qxtwitch/authorize?code=e2e-code&scope=chat%3Aread&state=" + state[1].str())).status,
        303);
}

bool SessionSignedIn(cChatInstall& install) {
    const std::string shown =
        ParseJson(Curl(install.Url("/plugin/qxtwitch/data/twitch")).body)["access_token"].asString();
    return shown.find("valid-64") != std::string::npos && shown.find("invalid") == std::string::npos;
}

// A fresh install signs in and switches Twitch on; the identity service holds its token answer
// until the plugin page is saved (the switch lands while the code is being exchanged), or answers
// before. Either way chat connects: the stand-in sees the JOIN and the page says "Connected".
class ChirpadooTwitchSignInOrderE2E : public ::testing::TestWithParam<bool>, protected cChatRig {};

TEST_P(ChirpadooTwitchSignInOrderE2E, ChatJoinsWhetherTheTokenIsAnsweredBeforeOrAfterTheSwitch) {
    const bool answeredFirst = GetParam();
    Json::Value plan;
    plan["hold_token"] = true;
    plan["lines"] = Json::Value(Json::arrayValue);
    Launch(plan);
    if (HasFatalFailure()) return;
    SessionSaveConnection(mInstall, "chan");
    ASSERT_NO_FATAL_FAILURE(SessionReturnFromSignIn(mInstall));
    ASSERT_TRUE(WaitFor([&] { return mTwitch->IrcHas("-- token request held"); }, kStartDeadline))
        << ReadFile(mTwitch->HttpLog());
    if (answeredFirst) {
        ASSERT_TRUE(mTwitch->Control("token-release"));
        ASSERT_TRUE(WaitFor([&] { return SessionSignedIn(mInstall); }, kStartDeadline));
        SessionSaveSwitches(mInstall, true, true);
    } else {
        SessionSaveSwitches(mInstall, true, true);
        ASSERT_TRUE(mTwitch->Control("token-release"));
    }
    ASSERT_TRUE(WaitFor([&] { return mTwitch->IrcHas("JOIN #chan"); }, kChatDeadline))
        << SessionChatState(mInstall) << "\n"
        << ReadFile(mTwitch->IrcLog()) << ReadFile(mTwitch->HttpLog());
    EXPECT_TRUE(WaitFor([&] { return SessionChatState(mInstall) == "connected"; }, kStartDeadline))
        << SessionChatState(mInstall);
    Stop();
}

INSTANTIATE_TEST_SUITE_P(Orders, ChirpadooTwitchSignInOrderE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("TokenBeforeTheSwitch")
                                               : std::string("SwitchBeforeTheToken");
                         });

// Two sign-ins while connected leave one chat connection open, joined, logged in with the newest
// token (the second sign-in's code takes a while to exchange: chat waits for its token); the
// plugin switched off (its chat switch on) leaves the room, closes the connection, and a viewer's
// line makes no row; switched on again, chat is back.
class ChirpadooTwitchSessionE2E : public ChatE2E {};

TEST_F(ChirpadooTwitchSessionE2E, ASignInReplacesTheChatConnectionAndThePluginSwitchedOffLeavesChat) {
    Json::Value plan;
    plan["lines"] = Json::Value(Json::arrayValue);
    Launch(plan);
    if (HasFatalFailure()) return;
    mInstall.SetUpChat("chirpbot", "chan", {});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return SessionChatState(mInstall) == "connected"; }, kChatDeadline))
        << SessionChatState(mInstall) << ReadFile(mTwitch->IrcLog());
    for (size_t signIn = 1; signIn <= 2; ++signIn) {
        if (signIn == 2) {
            ASSERT_TRUE(mTwitch->Control("token-hold"));
        }
        ASSERT_NO_FATAL_FAILURE(SessionReturnFromSignIn(mInstall));
        if (signIn == 2) {
            // The replaced connection is closed at once; the exchange is held a few seconds,
            // longer than chat's wait before it connects again.
            ASSERT_TRUE(WaitFor([&] { return SessionOpenChats(*mTwitch) == 0; }, kStartDeadline))
                << ReadFile(mTwitch->IrcLog());
            std::this_thread::sleep_for(std::chrono::seconds(3));
            ASSERT_TRUE(mTwitch->Control("token-release"));
        }
        ASSERT_TRUE(WaitFor([&] { return SessionWireCount(*mTwitch, "JOIN #chan") == signIn + 1; }, kChatDeadline))
            << "sign-in " << signIn << "\n"
            << ReadFile(mTwitch->IrcLog());
        ASSERT_TRUE(WaitFor([&] { return SessionChatState(mInstall) == "connected"; }, kStartDeadline))
            << SessionChatState(mInstall);
    }
    EXPECT_TRUE(WaitFor([&] { return SessionOpenChats(*mTwitch) == 1; }, kStartDeadline))
        << SessionOpenChats(*mTwitch) << " chat connections open\n"
        << ReadFile(mTwitch->IrcLog());
    EXPECT_EQ(SessionWireCount(*mTwitch, "PART #chan"), 2u) << "each replaced connection left the room";
    // One login a sign-in, each with its own token: none with the token a sign-in replaced.
    std::vector<std::string> logins;
    for (const std::string& line : mTwitch->IrcLines())
        if (line.rfind("PASS ", 0) == 0) logins.push_back(line);
    ASSERT_EQ(logins.size(), 3u) << ReadFile(mTwitch->IrcLog());
    EXPECT_EQ(std::set<std::string>(logins.begin(), logins.end()).size(), 3u) << ReadFile(mTwitch->IrcLog());

    SessionSaveSwitches(mInstall, false, true);
    EXPECT_TRUE(
        WaitFor([&] { return SessionWireCount(*mTwitch, "PART #chan") == 3 && SessionOpenChats(*mTwitch) == 0; },
                kStartDeadline))
        << SessionOpenChats(*mTwitch) << " chat connections open\n"
        << ReadFile(mTwitch->IrcLog());
    EXPECT_EQ(SessionChatState(mInstall), "off");
    // The stand-in has no connection of the bot's to say it on; a connection kept would make a row.
    EXPECT_EQ(Curl(mTwitch->BaseUrl() + "/control/say?nick=latecomer&text=hi", "-k -X POST").status, 409);
    EXPECT_EQ(Scalar(mInstall.Db(), "SELECT count(*) FROM qxtwitch_viewer WHERE nick='latecomer'"), "0");
    // Switched on again, chat comes back.
    SessionSaveSwitches(mInstall, true, true);
    EXPECT_TRUE(WaitFor([&] { return SessionWireCount(*mTwitch, "JOIN #chan") == 4; }, kChatDeadline))
        << ReadFile(mTwitch->IrcLog());
    Stop();
}

// A room Twitch refuses to join (a suspended or unknown channel: a NOTICE and no echo) is never
// "Connected": the connection page in headless Chromium says why.
class ChirpadooTwitchJoinPageE2E : public ChirpadooUiE2E {};

TEST_F(ChirpadooTwitchJoinPageE2E, ARefusedJoinIsNamedOnTheConnectionPage) {
    cChatRig rig(mBase);
    cChatInstall& install = rig.mInstall;
    Json::Value plan;
    plan["refuse_join"].append("#gone");
    plan["lines"] = Json::Value(Json::arrayValue);
    rig.Launch(plan);
    if (HasFatalFailure()) return;
    ASSERT_EQ(FinishInstall(install.Port(), "streamer").status, 303);
    install.SetUpChat("chirpbot", "gone", {});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return rig.mTwitch->IrcHas("-- join of #gone refused"); }, kChatDeadline))
        << ReadFile(rig.mTwitch->IrcLog());
    ASSERT_TRUE(WaitFor([&] { return SessionChatState(install) == "joinrefused"; }, kStartDeadline))
        << SessionChatState(install);
    ASSERT_TRUE(OpenPage(B(), "http://localhost:" + std::to_string(install.Port()) + "/#/plugins/qxtwitch/connection"))
        << B().Error();
    const std::string shown =
        B().Eval("[...document.querySelectorAll('main output')].map((o) => o.textContent).join('|')").asString();
    EXPECT_NE(shown.find("Twitch refused to join the channel: it does not exist or has been suspended"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("Connected"), std::string::npos) << shown;
    rig.Stop();
}

// The plugin page saved in quick turns while chat is connected: off then on with no pause, 10
// times; 400 alternating saves ending on; the same ending off. The stored switch, read after the
// bot's JOIN echo (waited for, at most 30 s) and again once the page reads connected (or off),
// is the one last saved.
struct cQuickSaves {
    const char* mName;
    int mSaves;  // saves in all, alternating off and on from the first
    bool mLastOn;
};

bool StoredSwitch(cChatInstall& install) {
    return ParseJson(Curl(install.Url("/plugin/qxtwitch/data/plugin")).body)["pluginEnabled"].asString() == "true";
}

class ChirpadooTwitchQuickSavesE2E : public ::testing::TestWithParam<cQuickSaves>, protected cChatRig {};

TEST_P(ChirpadooTwitchQuickSavesE2E, TheStoredSwitchIsTheLastSaveAndChatFollowsIt) {
    const cQuickSaves& row = GetParam();
    Json::Value plan;
    plan["lines"] = Json::Value(Json::arrayValue);
    Launch(plan);
    if (HasFatalFailure()) return;
    mInstall.SetUpChat("chirpbot", "chan", {});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return SessionChatState(mInstall) == "connected"; }, kChatDeadline))
        << SessionChatState(mInstall) << ReadFile(mTwitch->IrcLog());
    const size_t joins = SessionWireCount(*mTwitch, "JOIN #chan");
    for (int i = 0; i < row.mSaves; ++i) {
        const bool on = row.mLastOn ? (row.mSaves - i) % 2 == 1 : (row.mSaves - i) % 2 == 0;
        SessionSaveSwitches(mInstall, on, true);
    }
    // A JOIN after the saves, if chat left at all (at most 30 s).
    WaitFor([&] { return SessionWireCount(*mTwitch, "JOIN #chan") > joins; }, std::chrono::seconds(30));
    EXPECT_EQ(StoredSwitch(mInstall), row.mLastOn) << "after the JOIN";
    const std::string wanted = row.mLastOn ? "connected" : "off";
    EXPECT_TRUE(WaitFor([&] { return SessionChatState(mInstall) == wanted; }, kStartDeadline))
        << SessionChatState(mInstall) << "\n"
        << ReadFile(mTwitch->IrcLog());
    EXPECT_EQ(StoredSwitch(mInstall), row.mLastOn) << "once the page reads " << wanted;
    Stop();
}

INSTANTIATE_TEST_SUITE_P(Saves, ChirpadooTwitchQuickSavesE2E,
                         ::testing::Values(cQuickSaves{"OffThenOnTenTimes", 20, true},
                                           cQuickSaves{"FourHundredAlternatingEndingOn", 400, true},
                                           cQuickSaves{"FourHundredAlternatingEndingOff", 400, false}),
                         [](const ::testing::TestParamInfo<cQuickSaves>& info) { return info.param.mName; });

// 2,000 saves of the plugin page while the plugin is off, the chat switch alternating, then the
// plugin switched on: chat joins with one chat connection opened.
TEST_F(ChirpadooTwitchSessionE2E, TwoThousandSavesWhileOffThenOnOpenOneChatConnection) {
    Json::Value plan;
    plan["lines"] = Json::Value(Json::arrayValue);
    Launch(plan);
    if (HasFatalFailure()) return;
    mInstall.SetUpChat("chirpbot", "chan", {});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return SessionChatState(mInstall) == "connected"; }, kChatDeadline))
        << SessionChatState(mInstall) << ReadFile(mTwitch->IrcLog());
    SessionSaveSwitches(mInstall, false, true);
    ASSERT_TRUE(WaitFor([&] { return SessionChatState(mInstall) == "off"; }, kStartDeadline))
        << SessionChatState(mInstall);
    for (int i = 0; i < 2000; ++i) SessionSaveSwitches(mInstall, false, i % 2 == 1);
    const size_t logins = SessionWireCount(*mTwitch, "NICK chirpbot");
    const size_t joins = SessionWireCount(*mTwitch, "JOIN #chan");
    SessionSaveSwitches(mInstall, true, true);
    ASSERT_TRUE(WaitFor([&] { return SessionWireCount(*mTwitch, "JOIN #chan") > joins; }, kChatDeadline))
        << ReadFile(mTwitch->IrcLog());
    EXPECT_TRUE(WaitFor([&] { return SessionChatState(mInstall) == "connected"; }, kStartDeadline));
    EXPECT_EQ(SessionWireCount(*mTwitch, "NICK chirpbot"), logins + 1) << ReadFile(mTwitch->IrcLog());
    Stop();
}

}  // namespace
