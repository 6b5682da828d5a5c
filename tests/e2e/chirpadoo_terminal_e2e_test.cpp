// What the terminal shows when outside data or outside I/O goes wrong: nothing, or the one line of
// the README's list that says what to do. Every program run of every e2e test is checked against
// that list by cProgram; the cases here make the trouble that used to reach the terminal (a
// refused body, a host that is no host, a bare chat line, another program's lock on the database).
#include <thread>

#include "chat_e2e_support.h"

namespace {

using namespace e2e;

// The check every run goes through: the README's rows with their wildcards, the address and the
// stop line pass; anything else (a refusal, a report, a call stack) is caught.
TEST(ChirpadooTerminalList, TheReadmesRowsAndTheAddressAndStopLinesAreAllThatPasses) {
    struct cCase {
        const char* line;
        bool listed;
    };
    const cCase cases[] = {
        {"Chirpadoo: the web UI is at http://localhost:28080/ (HTTPS on port 28480)", true},
        {"Chirpadoo stopped (code 0); the memory report is at the end of /tmp/x/logs/chirpadoo.syslog", true},
        {"Chirpadoo stopped (code -4)", true},
        {"[2026.12.17-15:04:29.060] INIT chirpadoo: port 9080 is in use by another program, so the web UI cannot "
         "start and the bot stops; start it with another port base",
         true},
        {"[2026.12.17-15:04:29.060] MAIN chirpadoo: Another instance of the bot is already running. This copy stops",
         true},
        {"[2026.12.17-15:04:29.060] DB__ chirpadoo: The data folder /srv/data is full: changes (quotes, points, "
         "settings) are not stored until space is freed there",
         true},
        {"[2026.12.17-15:04:29.060] DB__ chirpadoo: database file is locked by another connection: another program "
         "holds /srv/chirpadoo_0.db",
         true},
        {"[2026.12.17-15:04:29.060] INIT chirpadoo: the stored web server port 70000 is not usable; port 8080 is used",
         true},
        // A number where the row has N, a text where it has none.
        {"[2026.12.17-15:04:29.060] INIT chirpadoo: port web is in use by another program", false},
        {"[2026.12.17-15:04:20.423] MAIN chirpadoo: OnHttpPostAdmin - the body must be a JSON object; nothing changed",
         false},
        {"Debug Assertion Failed!", false},
        {"0x55d0c0 (/usr/bin/chirpadoo): (filename not available): cZKNetClient::SendNetRequest", false},
        // A row of the second table (for the log file only) is no terminal line.
        {"cQXOBS - OBS cannot be reached at localhost:4455; trying again every minute", false},
        {"Chirpadoo: the web UI is at http://localhost:28080/ and more", false},
    };
    for (const cCase& c : cases) EXPECT_EQ(UnlistedTerminalLines(c.line).empty(), c.listed) << c.line;
    EXPECT_EQ(UnlistedTerminalLines("Chirpadoo stopped (code 0)\nstray\n"), "stray\n");
}

// A broken JSON body and a refused field on settings routes are answered 400 and logged; the
// terminal has the address and the stop line only.
TEST_F(ChirpadooE2E, ARefusedBodyOrFieldOfASettingsRoutePrintsNothingOnTheTerminal) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    cProgram p(mDir.Path(), Args());
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
    const std::string before = p.Output();
    struct cCase {
        const char* route;
        std::string body;
    };
    const cCase cases[] = {{"/plugin/qxtimer/config/plugin", "{not json"},
                           {"/plugin/qxtimer/config/plugin", "[1, 2]"},
                           {"/plugin/qxobs/config/plugin", "{\"obsport\": \"not a port\"}"},
                           {"/plugin/qxobs/config/plugin", "{\"obshost\": \"" + std::string(300, 'h') + "\"}"}};
    for (const cCase& c : cases) {
        const cHttpReply reply = LocalHttp("127.0.0.1", mBase, "POST", c.route, c.body, "application/json");
        EXPECT_EQ(reply.status, 400) << c.route << " " << c.body.substr(0, 40) << ": " << reply.body;
    }
    const std::string logPath = mDir.Path() + "/logs/chirpadoo.syslog";
    EXPECT_TRUE(WaitFor([&] { return ReadFile(logPath).find("nothing changed") != std::string::npos; }, 30s));
    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(), 0);
    EXPECT_EQ(p.Output().substr(before.size()).find("nothing changed"), std::string::npos) << p.Output();
    EXPECT_EQ(LineCount(p.Output()), 2u) << p.Output();
}

// An OBS host that is no host ("walk ok", as typed into the field) stored before the start: each
// connect attempt (every 200 ms here) fails quietly in the log; the terminal stays as it was.
TEST_F(ChirpadooE2E, AnOBSHostThatIsNoHostPrintsNothingOnTheTerminalAtAnyAttempt) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    ASSERT_EQ(CleanRun(), 0);
    SetConfigMembers(Db(), "qxobs",
                     {{"obshost", "walk ok"}, {"obsport", "4455"}, {"obsRetryMs", "200"}, {"obsLaterRetryMs", "200"}});
    const std::string logPath = mDir.Path() + "/logs/chirpadoo.syslog";
    const size_t logBefore = ReadFile(logPath).size();
    cProgram p(mDir.Path(), Args());
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
    const auto attempts = [&] {
        const std::string log = ReadFile(logPath);
        size_t n = 0;
        for (size_t at = log.find("walk ok", logBefore); at != std::string::npos; at = log.find("walk ok", at + 1)) ++n;
        return n;
    };
    // Several attempts, each named in the log.
    EXPECT_TRUE(WaitFor([&] { return attempts() >= 5; }, 60s)) << ReadFile(logPath).substr(logBefore, 8000);
    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(), 0);
    EXPECT_EQ(LineCount(p.Output()), 2u) << p.Output();
    EXPECT_EQ(ReadFile(logPath).find("Debug Assertion Failed!", logBefore), std::string::npos)
        << "a host that is no host is no fault of the program";
}

class ChirpadooTerminalChatE2E : public ChatE2E {};

// A bare "PRIVMSG" from the chat server (no sender, no text): dropped with a log line, no viewer
// made; the next viewer's line is answered as ever.
TEST_F(ChirpadooTerminalChatE2E, ABarePrivmsgPrintsNothingAndStoresNoViewer) {
    Json::Value plan;
    Json::Value step;
    step["send"] = "PRIVMSG #chan\r\nPRIVMSG\r\n:tmi.twitch.tv PRIVMSG #chan\r\n" + ViewerLine("carl", "#chan", "!hello");
    step["expect"] = "Hello carl!";
    plan["lines"].append(step);
    Launch(plan);
    if (HasFatalFailure()) return;
    mInstall.SetUpChat("chirpbot", "chan", {ViewerCommand("!hello", "Hello $(name)!")});
    if (HasFatalFailure()) return;
    const Json::Value replies = mTwitch->WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << mTwitch->Output();
    EXPECT_EQ(WithoutGreeting(e2e::Said(replies)), (std::vector<std::string>{"Hello carl!"}));
    Stop();
    EXPECT_EQ(Scalar(mInstall.Db(), "SELECT count(*) FROM qxtwitch_viewer WHERE nick IS NULL OR nick=''"), "0");
    EXPECT_EQ(Scalar(mInstall.Db(), "SELECT count(*) FROM qxviewer WHERE nick IS NULL OR nick=''"), "0");
    EXPECT_EQ(Scalar(mInstall.Db(), "SELECT count(*) FROM qxtwitch_viewer WHERE nick='carl'"), "1");
    const std::string log = ReadFile(mInstall.Folder() + "/logs/chirpadoo.syslog");
    EXPECT_NE(log.find("a PRIVMSG without a sender was dropped"), std::string::npos);
    EXPECT_EQ(log.find("Debug Assertion Failed!"), std::string::npos) << "a bare line is no fault of the program";
    EXPECT_EQ(LineCount(mProgram->Output()), 2u) << mProgram->Output();
}

// Another program holds the database file's write lock for 15 s while viewers chat (new viewers,
// whose rows cannot be written meanwhile, and a known one, who is answered). The terminal says so
// at most once, in the words of the README's row (what to do is there); the fixture's check holds
// it to the README's list.
TEST_F(ChirpadooTerminalChatE2E, ADatabaseLockedByAnotherProgramForFifteenSecondsSaysSoAtMostOnce) {
    Json::Value plan;
    plan["lines"].append(ChatStep("ann", "!hello", "Hello ann!"));
    Json::Value hold;
    hold["continue"] = true;
    plan["lines"].append(hold);
    for (int i = 0; i < 4; ++i) {
        Json::Value step;
        step["send"] = ViewerLine("newcomer" + std::to_string(i), "#chan", "!hello") + "\r\n" +
                       ViewerLine("ann", "#chan", "!hello " + std::to_string(i));
        step["expect"] = "Hello ann!";
        plan["lines"].append(step);
    }
    plan["lines"].append(hold);
    plan["lines"].append(ChatStep("zoe", "!hello", "Hello zoe!"));
    Launch(plan);
    if (HasFatalFailure()) return;
    mInstall.SetUpChat("chirpbot", "chan", {ViewerCommand("!hello", "Hello $(name)!")});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return mTwitch->IrcHas("PRIVMSG #chan :Hello ann!"); }, kChatDeadline)) << mTwitch->Output();
    const size_t terminalBefore = mProgram->Output().size();
    {
        // The lock of another process: this test's own connection, a write transaction held open.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(mInstall.Db().c_str(), &other), SQLITE_OK);
        sqlite3_busy_timeout(other, 30000);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
        const auto until = std::chrono::steady_clock::now() + 15s;
        ASSERT_TRUE(mTwitch->Continue());
        // The episode lasts its 15 s whatever the chat does meanwhile.
        std::this_thread::sleep_until(until);
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    ASSERT_TRUE(mTwitch->Continue());
    const Json::Value replies = mTwitch->WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << mTwitch->Output();
    EXPECT_EQ(WithoutGreeting(e2e::Said(replies)).back(), "Hello zoe!");
    Stop();
    const std::string terminal = mProgram->Output().substr(terminalBefore);
    size_t lockLines = 0;
    for (const std::string& line : Lines(terminal)) lockLines += line.find("locked") != std::string::npos ? 1 : 0;
    EXPECT_LE(lockLines, 1u) << terminal;
    std::printf("[ figures  ] terminal lines naming the lock in a 15 s episode: %zu\n", lockLines);
    // Besides it, only the stop line.
    EXPECT_LE(LineCount(terminal), 2u) << terminal;
    const std::string log = ReadFile(mInstall.Folder() + "/logs/chirpadoo.syslog");
    EXPECT_EQ(log.find("Debug Assertion Failed!"), std::string::npos) << "another program's lock is no fault of ours";
    // The lock was real: writes were refused for it meanwhile.
    EXPECT_NE(log.find("database is locked"), std::string::npos);
}

}  // namespace
