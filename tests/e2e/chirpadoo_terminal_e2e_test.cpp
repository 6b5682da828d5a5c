// What the terminal shows when outside data or outside I/O goes wrong: nothing, or the one line of
// the README's list that says what to do. Every program run of every e2e test is checked against
// that list by cProgram; the cases here make the trouble that used to reach the terminal (a
// refused body, a host that is no host, a bare chat line, another program's lock on the database).
#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <thread>

#include "chat_e2e_support.h"
#include "small_disk.h"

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
        {"[2026.12.17-15:04:29.060] INIT chirpadoo: -PortBaseHTTP=9O80 is not a usable port base (a whole number "
         "whose web ports, it and it + 400, are not 0), so the bot stops; start it with e.g. scripts/run.sh "
         "-PortBaseHTTP=9080",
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

// --- A database the program cannot use at its start ---------------------------------------------

// True once the program `pid` (the program itself, not the test's fork before it) holds `file`
// open.
bool HoldsOpen(pid_t pid, const std::string& file) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || exe.filename() != "chirpadoo") return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code link;
        if (std::filesystem::read_symlink(entry.path(), link).string() == file) return true;
    }
    return false;
}

enum class eStartTrouble { kLocked, kLockedAndStopped, kFullDisk, kFullDiskWithHome };
struct cStartCase {
    const char* name;
    eStartTrouble trouble;
    std::vector<std::string> say;  // the terminal names these
    std::vector<std::string> never;  // and never these
};
void PrintTo(const cStartCase& row, std::ostream* out) { *out << row.name; }

class ChirpadooStartRefusalE2E : public ChirpadooE2E, public ::testing::WithParamInterface<cStartCase> {};

// A database the program cannot use at its start is refused soon (within 5 s) with the one line
// that says what to do, exit status 254, the file as it was; a SIGTERM during the wait ends the
// program within a second.
TEST_P(ChirpadooStartRefusalE2E, ADatabaseItCannotUseAtTheStartIsRefusedSoonWithWhatToDo) {
    const cStartCase& row = GetParam();
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    ASSERT_EQ(CleanRun(), 0);
    std::string db = Db();
    std::vector<std::string> extra;
    cUnmountAtEnd unmount;
    std::map<std::string, std::string> env;
    const bool fullDisk = row.trouble == eStartTrouble::kFullDisk || row.trouble == eStartTrouble::kFullDiskWithHome;
    if (fullDisk) {
        // The database on a disk of its own with not a byte left.
        const std::string data = mDir.Path() + "/data";
        ASSERT_EQ(MountSmallDisk(data, 8), "") << "the test needs a tmpfs of its own (root, or user namespaces)";
        unmount.mFolder = data;
        db = data + "/chirpadoo_0.db";
        std::filesystem::copy_file(Db(), db);
        std::filesystem::remove(Db());
        if (row.trouble == eStartTrouble::kFullDiskWithHome) {
            // The settings the program keeps in its home (written before its log opens) cannot be
            // written either.
            std::filesystem::create_directories(data + "/home/.config");
            env = {{"HOME", data + "/home"}, {"XDG_CONFIG_HOME", data + "/home/.config"}};
        }
        ASSERT_TRUE(FillDisk(data + "/filler"));
        extra.push_back("-DBFilePath=" + db);
    }
    const std::string bytes = ReadFile(db);
    ASSERT_FALSE(bytes.empty());
    // Another program's write lock, held for the whole run.
    sqlite3* other = nullptr;
    if (!fullDisk) {
        ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    }
    const auto started = std::chrono::steady_clock::now();
    cProgram p(mDir.Path(), Args(extra), env);
    auto ended = started;
    int code = 0;
    if (row.trouble == eStartTrouble::kLockedAndStopped) {
        // In the wait: the program holds the file open, the lock not yet given up on.
        ASSERT_TRUE(WaitFor([&] { return HoldsOpen(p.Pid(), db) || p.Exited(); }, 30s));
        ASSERT_FALSE(p.Exited()) << p.Output();
        const auto signalled = std::chrono::steady_clock::now();
        p.Signal(SIGTERM);
        code = p.WaitExit();
        ended = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(ended - signalled).count();
        EXPECT_LT(seconds, 1.0) << "seconds from SIGTERM to the exit";
        std::printf("[ figures  ] %s: exit %.2f s after SIGTERM\n", row.name, seconds);
    } else {
        code = p.WaitExit();
        ended = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(ended - started).count();
        EXPECT_LT(seconds, 5.0) << "seconds from the start to the refusal";
        std::printf("[ figures  ] %s: refused %.2f s after the start\n", row.name, seconds);
    }
    EXPECT_EQ(code, 254) << p.Output();
    EXPECT_TRUE(HttpStatus(mBase).empty()) << "no web UI for a refused database";
    if (other != nullptr) {
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    const std::string terminal = p.Output();
    EXPECT_EQ(TerminalCaseProblems(terminal, row.say.empty() ? 0 : 1, row.say), "") << terminal;
    for (const std::string& text : row.never) EXPECT_EQ(terminal.find(text), std::string::npos) << terminal;
    EXPECT_EQ(ReadFile(db), bytes) << "the database file was written";
}

const cStartCase kStartCases[] = {
    {"LockedByAnotherProgram",
     eStartTrouble::kLocked,
     {"database file is locked by another connection",
      "stop the other program that has it open, then start the bot again"},
     {"restore a backup"}},
    {"LockedAndStoppedDuringTheWait", eStartTrouble::kLockedAndStopped, {}, {"locked"}},
    {"NoByteFreeOnItsDisk",
     eStartTrouble::kFullDisk,
     {"is full; free space there and start again"},
     {"restore a backup", "could not be read"}},
    {"NoByteFreeForTheDatabaseNorTheHome",
     eStartTrouble::kFullDiskWithHome,
     {"is full; free space there and start again"},
     {"restore a backup", "could not be read", "Could not"}},
};
INSTANTIATE_TEST_SUITE_P(AtTheStart, ChirpadooStartRefusalE2E, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<cStartCase>& info) { return std::string(info.param.name); });

// --- A port base the web UI cannot listen on ---------------------------------------------------

struct cPortBaseCase {
    const char* name;
    const char* value;
    int httpPort;  // where the web UI would have been (0: none)
};
void PrintTo(const cPortBaseCase& row, std::ostream* out) { *out << row.name; }

class ChirpadooPortBaseRefusalE2E : public ChirpadooE2E, public ::testing::WithParamInterface<cPortBaseCase> {};

// A port base that is no whole number, or whose web port (HTTP or HTTPS, wrapped to 16 bits) is 0,
// is refused at once with the one line naming the switch and its value, exit status 254, and no
// address line: nothing listens.
TEST_P(ChirpadooPortBaseRefusalE2E, APortBaseWithNoUsableWebPortIsRefusedAtTheStart) {
    const cPortBaseCase& row = GetParam();
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    const std::string given = std::string("-PortBaseHTTP=") + row.value;
    cProgram p(mDir.Path(), {given});
    // Not the exit deadline: a program that took the base runs on until it is stopped.
    ASSERT_TRUE(WaitFor([&] { return p.Exited(); }, 20s)) << "still running with " << given << ":\n" << p.Output();
    EXPECT_EQ(p.WaitExit(), 254) << p.Output();
    const std::string terminal = p.Output();
    EXPECT_EQ(TerminalCaseProblems(terminal, 1, {given + " is not a usable port base"}), "") << terminal;
    EXPECT_EQ(terminal.find("the web UI is at"), std::string::npos) << terminal;
    if (row.httpPort != 0) {
        EXPECT_TRUE(HttpStatus(row.httpPort).empty()) << "port " << row.httpPort << " answers";
    }
    EXPECT_FALSE(std::filesystem::exists(Db())) << "a refused start made a database";
}

const cPortBaseCase kPortBaseCases[] = {
    {"Letters", "abc", 0},
    {"ALetterForADigit", "9O80", 0},
    {"Zero", "0", 0},
    {"HttpsWrapsToZero", "65136", 65136},
};
INSTANTIATE_TEST_SUITE_P(AtTheStart, ChirpadooPortBaseRefusalE2E, ::testing::ValuesIn(kPortBaseCases),
                         [](const ::testing::TestParamInfo<cPortBaseCase>& info) {
                             return std::string(info.param.name);
                         });

// --- Other programs the bot starts, and libraries inside it -------------------------------------

void WriteScript(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
}

std::string PathWith(const std::string& folder) {
    const char* path = std::getenv("PATH");
    return folder + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// On a desktop the web UI opens at the start (-enableUI=1, as after a restart; the setting does the
// same after a first install), and the web UI's font list asks fontconfig, here given a broken
// fonts.conf: what the browser opener writes (on both outputs, also while the bot runs on) and
// fontconfig's complaints go to the log file. The terminal has the address and the stop line.
TEST_F(ChirpadooE2E, TheBrowserOpenerAndFontconfigWriteToTheLogNotTheTerminal) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    const std::string bin = mDir.Path() + "/bin";
    std::filesystem::create_directories(bin);
    WriteScript(bin + "/xdg-open",
                "#!/bin/sh\necho \"opener: out $1\"\necho \"opener: no display for $1\" >&2\n"
                "sleep 1\necho 'opener: still here' >&2\n");
    std::ofstream(mDir.Path() + "/fonts.conf") << "<?xml version=\"1.0\"?>\n<fontconfig><dir>unclosed</fontconfig\n";
    cProgram p(mDir.Path(), Args({"-enableUI=1"}),
               {{"DISPLAY", ":97"}, {"PATH", PathWith(bin)}, {"FONTCONFIG_FILE", mDir.Path() + "/fonts.conf"}});
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
    const cHttpReply fonts = LocalHttp("127.0.0.1", mBase, "GET", "/plugin/qxalert/options/fonts");
    EXPECT_EQ(fonts.status, 200) << fonts.body;
    const std::string log = mDir.Path() + "/logs/chirpadoo.syslog";
    for (const char* text :
         {"opener: out http://", "opener: no display for http://", "opener: still here", "Fontconfig"})
        EXPECT_TRUE(WaitFor([&] { return ReadFile(log).find(text) != std::string::npos; }, 30s)) << text;
    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(), 0);
    EXPECT_EQ(LineCount(p.Output()), 2u) << p.Output();
}

// A chat command runs a program of the streamer's that writes to both its outputs: both go to the
// log file, at each run; the terminal stays as it was.
TEST_F(ChirpadooTerminalChatE2E, ACommandsProgramWritesToTheLogNotTheTerminal) {
    const std::string program = mInstall.Folder() + "/both-outputs.sh";
    WriteScript(program, "#!/bin/sh\necho 'command program: out'\necho 'command program: err' >&2\n");
    Json::Value plan;
    plan["lines"].append(ChatStep("ann", "!run", "ran"));
    plan["lines"].append(ChatStep("bob", "!run", "ran"));
    Launch(plan);
    if (HasFatalFailure()) return;
    const size_t terminalBefore = mProgram->Output().size();
    mInstall.SetUpChat("chirpbot", "chan", {ViewerCommand("!run", "$(qxcmds_run, " + program + ")ran")}, Json::Value(),
                       [&] {
                           Json::Value allow;
                           allow["pluginEnabled"] = true;
                           allow["qxcmds_run_allow"] = program;
                           mInstall.PostOk("/plugin/qxcmds/config/plugin", allow);
                       });
    if (HasFatalFailure()) return;
    const Json::Value replies = mTwitch->WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << mTwitch->Output();
    const std::string log = mInstall.Folder() + "/logs/chirpadoo.syslog";
    const auto count = [&](const char* text) {
        const std::string all = ReadFile(log);
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return count("command program: out") == 2 && count("command program: err") == 2; }, 30s))
        << ReadFile(log).substr(0, 4000);
    Stop();
    EXPECT_LE(LineCount(mProgram->Output().substr(terminalBefore)), 1u) << mProgram->Output();
}

// Commands' programs that write 40 MB each, many at once: each run gets at most 1 MiB into the
// log and one line counting the rest, the log is turned over to chirpadoo.syslog.1 past 16 MiB
// (programs still writing then go on into the new file), so the log folder stays under about
// twice 16 MiB; the terminal stays the streamer's, and the chat is answered throughout.
TEST_F(ChirpadooTerminalChatE2E, CommandsProgramsWritingWithoutEndKeepTheLogFolderBounded) {
    const std::string program = mInstall.Folder() + "/floods.sh";
    WriteScript(program, "#!/bin/sh\nhead -c 40000000 /dev/zero | tr '\\000' x\n");
    constexpr int kRuns = 20;
    Json::Value plan;
    for (int i = 0; i < kRuns; ++i) plan["lines"].append(ChatStep("v" + std::to_string(i), "!flood", "flooded"));
    Launch(plan);
    if (HasFatalFailure()) return;
    const size_t terminalBefore = mProgram->Output().size();
    mInstall.SetUpChat("chirpbot", "chan", {ViewerCommand("!flood", "$(qxcmds_run, " + program + ")flooded")},
                       Json::Value(), [&] {
                           Json::Value allow;
                           allow["pluginEnabled"] = true;
                           allow["qxcmds_run_allow"] = program;
                           mInstall.PostOk("/plugin/qxcmds/config/plugin", allow);
                       });
    if (HasFatalFailure()) return;
    const Json::Value replies = mTwitch->WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << mTwitch->Output();
    const std::string logs = mInstall.Folder() + "/logs";
    const auto both = [&] { return ReadFile(logs + "/chirpadoo.syslog.1") + ReadFile(logs + "/chirpadoo.syslog"); };
    const auto count = [&](const std::string& all, const char* text) {
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    };
    size_t peak = 0;
    const auto folderSize = [&] {
        size_t total = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(logs, ec))
            if (e.path().filename().string().rfind("chirpadoo.syslog", 0) == 0) total += e.file_size(ec);
        peak = std::max(peak, total);
        return total;
    };
    EXPECT_TRUE(WaitFor(
        [&] {
            folderSize();
            return count(both(), "more bytes of its output were not logged") == kRuns;
        },
        120s))
        << count(both(), "more bytes of its output were not logged");
    folderSize();
    const std::string all = both();
    EXPECT_EQ(count(all, "more bytes of its output were not logged"), static_cast<size_t>(kRuns));
    EXPECT_TRUE(std::filesystem::exists(logs + "/chirpadoo.syslog.1"));
    EXPECT_LT(peak, (2u * 16u + 1u) << 20) << "the log folder grew past its bound";
    std::printf("[ figures  ] %d runs of 40 MB: log folder at most %zu bytes\n", kRuns, peak);
    Stop();
    EXPECT_LE(LineCount(mProgram->Output().substr(terminalBefore)), 1u) << mProgram->Output();
}

// The log file's place taken by a folder: one terminal line says the bot runs without a log, and
// what the bot and its libraries write goes to /dev/null, not into memory held for the whole run.
TEST_F(ChirpadooE2E, ALogFileThatCannotBeOpenedIsSaidOnceAndNothingIsHeld) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    std::filesystem::create_directories(mDir.Path() + "/logs/chirpadoo.syslog");
    cProgram p(mDir.Path(), Args());
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
    char target[PATH_MAX] = {};
    const ssize_t n = readlink(("/proc/" + std::to_string(p.Pid()) + "/fd/1").c_str(), target, sizeof target - 1);
    EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), "/dev/null");
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(), 0);
    const std::string terminal = p.Output();
    EXPECT_EQ(TerminalCaseProblems(terminal, 1, {"cannot be opened", "runs without a log file"}), "") << terminal;
}

// The log page's "Database" channel switched off, then another program holds the database file
// while a setting is saved: the lock line (a README row, what to do) still reaches the terminal.
TEST_F(ChirpadooE2E, TheLockLineReachesTheTerminalWithTheDatabaseChannelOff) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    cProgram p(mDir.Path(), Args());
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
    Json::Value channels;
    channels["log_enabled"] = true;
    channels["loglevel"] = 7;
    for (const char* key : {"logMain", "logInit", "logInput", "logNet", "logSim", "logWin", "logFileIO", "logFE",
                            "logRenderer", "logDevice", "logSound", "logScript"})
        channels[key] = true;
    channels["logDB"] = false;
    const std::string body = Json::writeString(Json::StreamWriterBuilder(), channels);
    ASSERT_EQ(LocalHttp("127.0.0.1", mBase, "POST", "/admin/config/syslog", body, "application/json").status, 200);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Db().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    LocalHttp("127.0.0.1", mBase, "POST", "/admin/config/syslog", body, "application/json");
    EXPECT_TRUE(WaitFor(
        [&] { return p.Output().find("database file is locked by another connection") != std::string::npos; }, 60s))
        << p.Output();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(), 0);
}

// The data folder on a disk mounted read-only: whatever cannot be written there, the terminal has
// the README's rows only (the fixture's check): the log file's and the database's.
TEST_F(ChirpadooE2E, AReadOnlyDataFolderPrintsOnlyTheReadmesRows) {
    const std::string data = mDir.Path() + "/data";
    ASSERT_EQ(MountSmallDisk(data, 16), "") << "the test needs a tmpfs of its own (root, or user namespaces)";
    const cUnmountAtEnd unmount{data};
    ASSERT_TRUE(LinkWebFolders(data));
    ASSERT_EQ(CleanRun({"-AppCWD=" + data}), 0);
    ASSERT_EQ(mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    cProgram p(mDir.Path(), Args({"-AppCWD=" + data}));
    // It may refuse the start or run on without storing: either way it is stopped here.
    if (p.WaitForHttp(mBase)) p.Signal(SIGTERM);
    p.WaitExit();
    const std::string terminal = p.Output();
    // The log file there cannot be opened either: its row and the database's.
    EXPECT_EQ(TerminalCaseProblems(terminal, 2, {"make the file and its folder writable", "runs without a log file"}), "")
        << terminal;
    std::printf("[ figures  ] read-only data folder: %zu terminal lines\n", LineCount(terminal));
}

// A working folder given at the start that does not exist: the program and the updater refuse it
// with the README's row, exit status 254, and make nothing.
TEST_F(ChirpadooE2E, AMissingWorkingFolderIsRefusedAtTheStart) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    const std::string missing = mDir.Path() + "/no/such/folder";
    struct cCase {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    const std::string cfg = mDir.Path() + "/given.cfg";
    std::ofstream(cfg) << "AppCWD=" << missing << "\n";
    const cCase cases[] = {
        {"the switch", zktest::BuildPath(CHIRPADOO_PROGRAM), Args({"-AppCWD=" + missing}), {}},
        {"CHIRPADOO_ARGS", zktest::BuildPath(CHIRPADOO_PROGRAM), Args(), {{"CHIRPADOO_ARGS", "-AppCWD=" + missing}}},
        {"a cfg file", zktest::BuildPath(CHIRPADOO_PROGRAM), Args({"-cfg=" + cfg}), {}},
        {"the updater", zktest::BuildPath(VQUPDATE_PROGRAM), {"-AppCWD=" + missing, "-action=restart"}, {}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.name);
        cProgram p(mDir.Path(), c.args, c.env, c.program);
        EXPECT_EQ(p.WaitExit(), 254) << p.Output();
        const std::string terminal = p.Output();
        EXPECT_EQ(TerminalCaseProblems(terminal, 1, {"-AppCWD=" + missing + " is not a folder the bot can use"}), "")
            << terminal;
        EXPECT_EQ(LineCount(terminal), 1u) << terminal;
    }
    EXPECT_FALSE(std::filesystem::exists(mDir.Path() + "/no")) << "a refused start made the folder";
    EXPECT_FALSE(std::filesystem::exists(Db())) << "a refused start made a database";
}

// A report a sanitizer build writes to the program's standard error at its end (a stand-in, as
// LeakSanitizer writes one) lands in the log file, where the fixture's check still finds it.
TEST_F(ChirpadooE2E, ASanitizersReportOnStandardErrorIsStillFound) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    cProgram p(mDir.Path(), Args(), {{"LD_PRELOAD", zktest::BuildPath(STDERR_REPORT_LIBRARY)}});
    p.ExpectSanitizerReport();
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(), 0);
    EXPECT_NE(p.SanitizerReports().find("LeakSanitizer: detected memory leaks"), std::string::npos)
        << ReadFile(mDir.Path() + "/logs/chirpadoo.syslog").substr(0, 2000);
    EXPECT_EQ(LineCount(p.Output()), 2u) << p.Output();
}

}  // namespace
