// Timers end to end: a countdown started from the test page runs its command in Twitch chat, a
// viewer's "!remindme" is answered when its time is up, and an overlay client opened with the
// install's key receives the running timers.
#include "chat_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;


// An overlay page's socket: connects with the key, prints the first timer message it receives.
const char* kTimerOverlayClient = R"PY(
import asyncio, json, sys
import websockets
address = sys.argv[1]
async def main():
    kw = {'open_timeout': 60, 'ping_interval': None, 'subprotocols': ['QXWSOverlay']}
    async with websockets.connect(address, **kw) as ws:
        while True:
            m = json.loads(await asyncio.wait_for(ws.recv(), 60))
            for entry in m.get('overlay', []):
                if entry.get('plugin') == 'qxtimer':
                    print(json.dumps(entry['data'][0]))
                    return
asyncio.run(main())
)PY";

TEST(ChirpadooTimerE2E, ACountdownRunsItsCommandRemindersAnswerAndOverlaysShowTimers) {
    cChatRig rig;
    cChatInstall& install = rig.mInstall;
    const std::string kChannel = "#chan";
    Json::Value plan;
    plan["lines"].append(Json::Value(Json::objectValue))["continue"] = true;
    plan["lines"].append(Json::Value(Json::objectValue))["expect"] = "Break is over!";
    Json::Value remind(Json::objectValue);
    remind["send"] = ViewerLine("carl", kChannel, "!remindme 2 s stretch $(qxcmds_help)");
    remind["expect"] = "carl: stretch $(qxcmds_help)";
    plan["lines"].append(remind);
    rig.Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *rig.mTwitch;
    std::unique_ptr<cProgram>& program = rig.mProgram;

    install.SwitchOn("qxtimer");
    install.SetUpChat("chirpbot", "chan",
                      {ViewerCommand("!breakover", "Break is over!"),
                       ViewerCommand("!remindme $p $u $m", "$(qxtimer_remindme,$p,$u,$m)")});
    if (HasFatalFailure()) return;
    std::string command;
    for (const Json::Value& option : ParseJson(Curl(install.Url("/plugin/qxcmds/options/commands")).body))
        if (option["text"].asString() == "!breakover") command = option["value"].asString();
    ASSERT_FALSE(command.empty());

    // The timers as the timer form saves them.
    auto addTimer = [&](const char* name, int type, int period, const char* running, const char* stopped,
                        const std::string& commandId) {
        Json::Value form;
        form["id"] = -1;
        form["name"] = name;
        form["timerTypeId"] = type;
        form["period"] = period;
        form["isenabled"] = true;
        form["msgRunning"] = running;
        form["msgStopped"] = stopped;
        form["onexpirycommandid"] = std::stoi(commandId);
        install.PostOk("/plugin/qxtimer/config/timer", form);
        const Json::Value grid = ParseJson(Curl(install.Url("/plugin/qxtimer/data/timers?rows=50")).body);
        for (const Json::Value& row : grid["rows"])
            if (row["cell"][2].asString() == name) return row["id"].asString();
        return std::string();
    };
    const std::string brk = addTimer("break", 2, 2, "Break $(timer)", "", command);
    addTimer("remindme", 2, 1, "", "$(viewername): $(reminderMsg)", "0");
    const std::string up = addTimer("uptime", 1, 0, "Up $(timer)", "", "0");
    ASSERT_FALSE(brk.empty());
    ASSERT_FALSE(up.empty());
    const Json::Value grid = ParseJson(Curl(install.Url("/plugin/qxtimer/data/timers?rows=50&sidx=name")).body);
    EXPECT_EQ(grid["records"].asUInt(), 3u);
    EXPECT_EQ(grid["rows"][0]["cell"][6].asString(), "!breakover");
    // Changes are POSTs: a GET of the delete route is not served.
    EXPECT_EQ(Curl(install.Url("/plugin/qxtimer/delete/timer?id=" + brk)).status, 405);

    // The countdown starts once the bot is in the channel.
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const std::string& line : standIn.IrcLines())
                if (line.find("JOIN " + kChannel) != std::string::npos) return true;
            return false;
        },
        kChatDeadline))
        << standIn.Output();
    const cHttpReply started = Curl(install.Url("/plugin/qxtimer/test?id=" + brk + "&on=1"));
    EXPECT_NE(started.body.find("Timer " + brk + " started"), std::string::npos) << started.body;
    ASSERT_TRUE(standIn.Continue());
    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output();
    std::vector<std::string> said;
    for (const Json::Value& r : replies) said.push_back(r.isString() ? r.asString() : "(none)");
    const std::vector<std::string> expected = {"Break is over!", "carl: stretch $(qxcmds_help)"};
    EXPECT_EQ(WithoutGreeting(said), expected);
    const std::vector<std::string> irc = standIn.IrcLines();
    EXPECT_EQ(std::count(irc.begin(), irc.end(), "PRIVMSG " + kChannel + " :carl: stretch $(qxcmds_help)"), 1)
        << ::testing::PrintToString(irc);

    // An overlay opened with the install's key gets the running stopwatch.
    const std::string address = ParseJson(Curl(install.Url("/plugin/qxtimer/data/plugin")).body)["overlayAddress"].asString();
    const size_t key = address.find("?key=");
    ASSERT_NE(key, std::string::npos) << address;
    EXPECT_NE(Curl(install.Url("/plugin/qxtimer/test?id=" + up + "&on=1")).body.find("started"), std::string::npos);
    const std::string script = install.Folder() + "/overlay.py";
    std::ofstream(script) << kTimerOverlayClient;
    const std::string ws = "ws://127.0.0.1:" + std::to_string(install.Port()) + "/ws" + address.substr(key);
    const Json::Value update = ParseJson(Capture(webtest::Python() + " '" + script + "' '" + ws + "' 2>&1"));
    EXPECT_EQ(update["id"].asString(), up) << update;
    EXPECT_EQ(update["txt"]["text"].asString().rfind("Up ", 0), 0u) << update;
    EXPECT_EQ(update["duration"].asUInt(), 1999u);

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    const std::string log = ReadFile(install.Folder() + "/logs/chirpadoo.syslog");
    EXPECT_EQ(log.find("left registered after Shutdown"), std::string::npos) << "nothing swept";
}

// The timer pages in headless Chromium: the switch, a timer saved in the form shows in the list,
// the test page.
TEST_F(ChirpadooUiE2E, TheTimerPagesSaveATimerThatTheListShows) {
    auto program = StartInstalled();
    if (HasFailure()) return;

    Show("#/plugins/qxtimer/plugin");
    Visit("timer-plugin");
    ASSERT_TRUE(B().Click("input[name=\"pluginEnabled\"]"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Timer Plugin Setup: Successful"));
    EXPECT_TRUE(Route("/plugin/qxtimer/data/plugin")["pluginEnabled"].asBool());

    // A new timer from the list's "add"; saved, the form goes back to the list.
    Show("#/plugins/qxtimer/timers");
    ASSERT_TRUE(mRun->Follow("main a.add")) << B().Error();
    Visit("timer-form");
    ASSERT_TRUE(B().Type("input[name=\"name\"]", "brb"));
    ASSERT_TRUE(B().Click("input[name=\"isenabled\"]"));
    ASSERT_TRUE(B().Choose("select[name=\"timerTypeId\"]", "Countdown"));
    ASSERT_TRUE(B().Type("input[name=\"period\"]", "300"));
    ASSERT_TRUE(B().Type("input[name=\"msgRunning\"]", "Back in $(timer)"));
    ASSERT_TRUE(B().Choose("select[name=\"triggerId\"]", "On Bot Joined Chat"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Add Timer: Successful"));
    const Json::Value saved = Route("/plugin/qxtimer/data/timer?id=1");
    EXPECT_EQ(saved["name"].asString(), "brb");
    EXPECT_EQ(saved["timerTypeId"].asUInt(), 2u);
    EXPECT_EQ(saved["period"].asUInt(), 300u);
    EXPECT_EQ(saved["triggerId"].asUInt(), 2u);
    EXPECT_TRUE(saved["isenabled"].asBool());

    const std::string rows = "[...document.querySelectorAll('main tbody tr[data-id]')].map((r) => r.cells[2].textContent)";
    EXPECT_TRUE(B().WaitFor(rows + ".join() === 'brb'").asBool()) << B().Eval(rows);
    Visit("timer-list");
    Show("#/plugins/qxtimer/test");
    Visit("timer-test");
    ExpectClean("timer pages");
    EXPECT_EQ(B().Blocked().size(), 0u) << webtest::cBrowser::Text(B().Blocked());
    cUiRun::Stop(*program);
}

}  // namespace
