// Starts the real chirpadoo program in a temporary folder and checks what a streamer sees: the
// web server answers, SIGTERM stops it cleanly, the database holds the application's tables and
// settings, and a second copy is refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "zktest_paths.h"

namespace {

using namespace e2e;

TEST_F(ChirpadooE2E, StartsAnswersAndStopsCleanlyWithTheSmokeLogInOrder) {
    cProgram p(mDir.Path(), Args({"-logSmokeTest=true"}));
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
    EXPECT_NE(HttpStatus(mBase).find("HTTP/1.1"), std::string::npos);
    // A request is answered in a frame woken for it, possibly before the second tick: the stop
    // waits for that tick's line, or the order below would miss it.
    const std::string smokePath = mDir.Path() + "/logs/chirpadoo.smoke.syslog";
    EXPECT_TRUE(WaitFor([&] { return ReadFile(smokePath).find("OnTick:1") != std::string::npos; },
                        std::chrono::seconds(30)));
    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(), 0) << p.Output();

    EXPECT_FALSE(ReadFile(mDir.Path() + "/logs/chirpadoo.syslog").empty());
    const std::string smoke = ReadFile(smokePath);
    size_t at = 0;
    for (const char* stage : {"App_Main", "InitPreFramework", "AddLibraries", "AddFactories", "AddServices",
                              "InitServices", "InitApplication", "OnTick:0", "OnTick:1", "ShutdownApplication",
                              "ShutdownPostFramework"}) {
        const size_t found = smoke.find(stage, at);
        ASSERT_NE(found, std::string::npos) << stage << " missing or out of order in:\n" << smoke;
        at = found;
    }
    const auto tables = Tables(Db());
    for (const char* t : {"qxconfig", "qxmedia_media", "qxviewer", "qxviewerstat", "qxtwitch_streamer", "qxplaying"})
        EXPECT_NE(std::find(tables.begin(), tables.end(), t), tables.end()) << t;

    // A fresh database holds exactly the first-run defaults (crashes back at 0 after the clean stop).
    const Json::Value row = ParseJson(ConfigRow(Db(), "chirpadoo"));
    ASSERT_TRUE(row.isObject());
    EXPECT_EQ(row.size(), 38u);
    // The overlay key is made once, at the first start.
    EXPECT_TRUE(std::regex_match(row["overlayKey"].asString(), std::regex("^[0-9a-f]{32}$"))) << row["overlayKey"];
    EXPECT_TRUE(std::regex_match(row["install_id"].asString(), std::regex("^[0-9a-f]{4}(-[0-9a-f]{4}){3}$")))
        << row["install_id"].asString();
    EXPECT_EQ(row["greeting"].asString(), "Chirpadoo is now online!");
    EXPECT_EQ(row["httpd[hostport]"].asString(), std::to_string(mBase));
    EXPECT_EQ(row["httpd_ssl_hostport"].asString(), std::to_string(mBase + 400));
    EXPECT_EQ(row["launched"].asString(), "1");
    EXPECT_EQ(row["crashes"].asString(), "0");
    EXPECT_EQ(ConfigRow(Db(), "qxplugins"), "{}");

    // The terminal names the web UI's address; the memory report goes to the log, not to it.
    const std::string out = p.Output();
    EXPECT_NE(out.find("Chirpadoo: the web UI is at http://localhost:" + std::to_string(mBase) + "/ (HTTPS on port " +
                       std::to_string(mBase + 400) + ")"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Pool: "), std::string::npos);
    const std::string log = ReadFile(mDir.Path() + "/logs/chirpadoo.syslog");
    EXPECT_NE(log.find("the web UI is at http://localhost:" + std::to_string(mBase) + "/"), std::string::npos);
#ifdef ZK_NO_POOLS
    // Sanitizer builds keep plain malloc: no pools, so no memory report.
    EXPECT_NE(out.find("Chirpadoo stopped (code 0)\n"), std::string::npos) << out;
    EXPECT_EQ(log.find("Pool: "), std::string::npos);
#else
    EXPECT_NE(out.find("Chirpadoo stopped (code 0); the memory report is at the end of"), std::string::npos) << out;
    EXPECT_NE(log.find("Pool: "), std::string::npos);
#endif
}

TEST_F(ChirpadooE2E, LaunchAndCrashCountersFollowCleanAndKilledRuns) {
    ASSERT_EQ(CleanRun(), 0);
    {
        // The counters are on disk as soon as the web server answers.
        cProgram p(mDir.Path(), Args());
        ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
        const Json::Value row = ParseJson(ConfigRow(Db(), "chirpadoo"));
        EXPECT_EQ(row["launched"].asString(), "2");
        EXPECT_EQ(row["crashes"].asString(), "1");
        p.Signal(SIGKILL);
        EXPECT_EQ(p.WaitExit(), -1000 - SIGKILL);
    }
    ASSERT_EQ(CleanRun(), 0);
    const Json::Value row = ParseJson(ConfigRow(Db(), "chirpadoo"));
    EXPECT_EQ(row["launched"].asString(), "3");
    EXPECT_EQ(row["crashes"].asString(), "1");  // the killed run
}

TEST_F(ChirpadooE2E, ASecondCopyIsRefusedAndTheInstanceIsFreedByAKill) {
    // The settings dump of each run is in the shared log file, after what was there before it.
    const std::string logPath = mDir.Path() + "/logs/chirpadoo.syslog";
    cProgram first(mDir.Path(), Args());
    ASSERT_TRUE(first.WaitForHttp(mBase)) << first.Output();
    const std::string before = ConfigRow(Db(), "chirpadoo");

    size_t logged = ReadFile(logPath).size();
    cProgram second(mDir.Path(), Args());
    const int code = second.WaitExit();
    const std::string out = second.Output();
    EXPECT_EQ(code, 254) << out;  // start-up failed
    EXPECT_NE(out.find("Another instance of the bot is already running."), std::string::npos) << out;
    EXPECT_EQ(out.find("task bar"), std::string::npos) << "there is none";
    // Refused before it could make anything: no database of its own instance.
    EXPECT_FALSE(std::filesystem::exists(mDir.Path() + "/chirpadoo_1.db"));
    const std::string dump = ReadFile(logPath).substr(logged);
    EXPECT_TRUE(HasSetting(dump, "AppMultipleInstancesRunning", "true")) << dump;
    EXPECT_TRUE(HasSetting(dump, "AppInstanceId", "1"));
    EXPECT_TRUE(HasSetting(dump, "HTTPPort", std::to_string(mBase + 1)));
    EXPECT_TRUE(HasSetting(dump, "HTTPSPort", std::to_string(mBase + 401)));
    EXPECT_EQ(ConfigRow(Db(), "chirpadoo"), before);

    // A copy in another folder with another port is refused as well: one bot per user.
    {
        cTempFolder elsewhere;
        const int otherBase = PickPortBase();
        cProgram other(elsewhere.Path(), ProgramArgs(otherBase), {{"XDG_RUNTIME_DIR", mDir.Path()}});
        EXPECT_EQ(other.WaitExit(), 254) << other.Output();
        EXPECT_NE(other.Output().find("Another instance of the bot is already running."), std::string::npos)
            << other.Output();
        EXPECT_TRUE(HttpStatus(otherBase).empty());
    }

    first.Signal(SIGKILL);
    first.WaitExit();
    logged = ReadFile(logPath).size();
    cProgram third(mDir.Path(), Args());
    ASSERT_TRUE(third.WaitForHttp(mBase)) << third.Output();
    third.Signal(SIGTERM);
    EXPECT_EQ(third.WaitExit(), 0);
    const std::string thirdDump = ReadFile(logPath).substr(logged);
    EXPECT_TRUE(HasSetting(thirdDump, "AppInstanceId", "0"));
    EXPECT_TRUE(HasSetting(thirdDump, "AppMultipleInstancesRunning", "false"));
}

// Accepts connections to 127.0.0.1:port on a thread of its own and resets each at once, counting
// them: a peer that is there but never answers as OBS.
class cResettingListener {
public:
    explicit cResettingListener(int port) {
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in a = Loopback(port);
        mListening = bind(mFd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && listen(mFd, 16) == 0;
        if (mListening) mThread = std::thread([this] { Run(); });
    }
    ~cResettingListener() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        close(mFd);
    }
    bool Listening() const { return mListening; }
    int Accepted() const { return mAccepted.load(); }

private:
    void Run() {
        while (!mStop) {
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            linger reset{1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(c);
            ++mAccepted;
        }
    }
    int mFd = -1;
    bool mListening = false;
    std::atomic<bool> mStop{false};
    std::atomic<int> mAccepted{0};
    std::thread mThread;
};


// The terminal (the program's standard output and error) of a first start shows the web UI's
// address and no error; a stop adds one line; OBS away (its address a closed port, tried every
// 200 ms) adds none. The log file still has all the rest: the settings dump, each plugin's
// creation, the memory manager's last words.
TEST_F(ChirpadooE2E, TheTerminalShowsTheAddressAtStartOneLineAtStopAndNothingWhileOBSIsAway) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    const std::string logPath = mDir.Path() + "/logs/chirpadoo.syslog";
    const auto logCount = [&](const std::string& text) {
        const std::string log = ReadFile(logPath);
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    {
        cProgram p(mDir.Path(), Args());
        ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
        // Every start-up line is out once start-up has settled.
        ASSERT_TRUE(WaitFor([&] { return logCount("start-up settled") == 1; }, 60s));
        const std::string start = p.Output();
        EXPECT_LE(LineCount(start), 10u) << start;
        EXPECT_NE(start.find("Chirpadoo: the web UI is at http://localhost:" + std::to_string(mBase) + "/"),
                  std::string::npos)
            << start;
        EXPECT_EQ(start.find("ERROR"), std::string::npos) << start;
        p.Signal(SIGTERM);
        ASSERT_EQ(p.WaitExit(), 0) << p.Output();
        const std::string stop = p.Output().substr(start.size());
        EXPECT_LE(LineCount(stop), 2u) << stop;
        EXPECT_NE(stop.find("Chirpadoo stopped (code 0)"), std::string::npos) << stop;
    }
    const std::string log = ReadFile(logPath);
    EXPECT_NE(log.find("qx main - "), std::string::npos);
    EXPECT_NE(log.find("CreatePluginByName( qxobs )"), std::string::npos);
    // A first start has no streamer record yet, and that is no error.
    EXPECT_NE(log.find("first install: no streamer record yet"), std::string::npos);
    EXPECT_EQ(log.find("ERROR: app viewer db missing streamer record"), std::string::npos);
#ifndef ZK_NO_POOLS
    EXPECT_NE(log.find("Pool: "), std::string::npos);
#endif

    // Nothing listens on the port: the port is this test's own and no program binds it.
    const std::string closed = std::to_string(mBase + 2);
    SetConfigMembers(Db(), "qxobs",
                     {{"obshost", "127.0.0.1"}, {"obsport", closed}, {"obsRetryMs", "200"}, {"obsLaterRetryMs", "200"}});
    cProgram p(mDir.Path(), Args());
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
    ASSERT_TRUE(WaitFor([&] { return logCount("start-up settled") == 2; }, 60s));
    const std::string started = p.Output();
    const std::string address = "127.0.0.1:" + closed;
    ASSERT_TRUE(WaitFor([&] { return logCount("OBS cannot be reached at " + address) == 1; }, 60s))
        << ReadFile(logPath).substr(log.size());
    // The tries go on quietly (the log says nothing more of them): something on the port that
    // resets every connection counts them, ten more tries without a word on the terminal.
    cResettingListener listener(mBase + 2);
    ASSERT_TRUE(listener.Listening());
    ASSERT_TRUE(WaitFor([&] { return listener.Accepted() >= 10; }, 60s)) << listener.Accepted();
    EXPECT_EQ(logCount("OBS cannot be reached at " + address), 1u);
    EXPECT_EQ(p.Output(), started);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(), 0);
}

// The trouble cases the README sends a streamer to. Each puts at most three lines on the terminal,
// saying what happened and what to do; the reports of the checks that the bad file or the taken
// port fired go to the log file, call stack and all. (The full disk: its own test.)
enum class eTrouble { kNone, kUnreadableSettings, kNotADatabase, kPortInUse };
struct cTerminalCase {
    const char* name;
    eTrouble trouble;
    bool staysUp;                  // false: start-up stops, with a non-zero exit
    std::vector<std::string> say;  // what the lines name
    const char* logged;            // in the log file instead ("" for none)
};
void PrintTo(const cTerminalCase& row, std::ostream* out) { *out << row.name; }

class ChirpadooTerminalE2E : public ChirpadooE2E, public ::testing::WithParamInterface<cTerminalCase> {};

TEST_P(ChirpadooTerminalE2E, EachTroubleCaseSaysWhatHappenedAndWhatToDoInAFewPlainLines) {
    const cTerminalCase& row = GetParam();
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    const std::string logPath = mDir.Path() + "/logs/chirpadoo.syslog";
    std::unique_ptr<cResettingListener> taken;
    switch (row.trouble) {
        case eTrouble::kNone:
            break;
        case eTrouble::kUnreadableSettings:
            ASSERT_EQ(CleanRun(), 0);
            Exec(Db(), "UPDATE qxconfig SET data='{not json' WHERE name='chirpadoo'");
            break;
        case eTrouble::kNotADatabase: {
            std::ofstream f(Db(), std::ios::binary);
            f << std::string(8192, 'x');
            break;
        }
        case eTrouble::kPortInUse:
            taken = std::make_unique<cResettingListener>(mBase);
            ASSERT_TRUE(taken->Listening());
            break;
    }
    const size_t logBefore = ReadFile(logPath).size();

    cProgram p(mDir.Path(), Args());
    // Up once start-up has settled, or ended.
    ASSERT_TRUE(WaitFor(
        [&] { return p.Exited() || ReadFile(logPath).find("start-up settled", logBefore) != std::string::npos; }, 90s))
        << p.Output();
    if (row.staysUp) {
        ASSERT_FALSE(p.Exited()) << p.Output();
        p.Signal(SIGTERM);
        EXPECT_EQ(p.WaitExit(), 0) << p.Output();
    } else {
        EXPECT_TRUE(p.Exited()) << "it stays up:\n" << p.Output();
        if (!p.Exited()) p.Signal(SIGTERM);
        EXPECT_NE(p.WaitExit(), 0) << p.Output();
        EXPECT_TRUE(HttpStatus(mBase + 400).empty());
    }
    const std::string terminal = p.Output();
    EXPECT_EQ(TerminalCaseProblems(terminal, row.trouble == eTrouble::kNone ? 0 : 3, row.say), "") << terminal;
    const std::string log = ReadFile(logPath).substr(logBefore);
    if (*row.logged != 0) {
        EXPECT_NE(log.find(row.logged), std::string::npos) << log.substr(0, 4000);
    }
    if (row.trouble == eTrouble::kNotADatabase) {
        EXPECT_EQ(ReadFile(Db()), std::string(8192, 'x'));
    }
}

const cTerminalCase kTerminalCases[] = {
    {"NormalStart", eTrouble::kNone, true, {"Chirpadoo: the web UI is at", "Chirpadoo stopped (code 0)"}, ""},
    // The first-install page is the way on; the stored row stays as it was for a backup's sake.
    {"UnreadableSettings",
     eTrouble::kUnreadableSettings,
     true,
     {"settings cannot be read", "restore a backup"},
     "Msg: cConfig::LoadRawJSON() parse failed"},
    {"FileNotADatabase",
     eTrouble::kNotADatabase,
     false,
     {"database file is not a database", "restore a backup"},
     "Msg: cDBConnectionSQLite::Open failed"},
    {"PortInUse", eTrouble::kPortInUse, false, {"is in use", "-PortBaseHTTP="}, "Bind():bind():"},
};
INSTANTIATE_TEST_SUITE_P(TerminalLines, ChirpadooTerminalE2E, ::testing::ValuesIn(kTerminalCases),
                         [](const ::testing::TestParamInfo<cTerminalCase>& info) { return std::string(info.param.name); });

TEST_F(ChirpadooE2E, TheShippedManifestsStartTheBuiltInPluginsAndNoneLeavesAnythingBehind) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    ASSERT_EQ(CleanRun(), 0);
    // The first start imported the shipped default commands.
    const Json::Value defaults = ParseJson(ReadFile(zktest::SourcePath("htlocal/plugin/qxcmds/default_commands.json")));
    ASSERT_GT(defaults["cmds"].size(), 0u);
    EXPECT_EQ(RowCount(Db(), "qxcmds_cmd"), static_cast<int>(defaults["cmds"].size()));
    const std::string log = ReadFile(mDir.Path() + "/logs/chirpadoo.syslog");
    const Json::Value states = ParseJson(ConfigRow(Db(), "qxplugins"));
    for (const char* id : {"qxtwitch", "qxmod", "qxcmds", "qxchance", "qxloyalty", "qxyoutube", "qxspeech",
                           "qxdiscord", "qxraffle", "qxmusic", "qxtimer", "qxpoll", "qxalert", "qxmedia", "qxsfx", "qxobs", "qxnews", "qxquote", "qxqueue", "qxchat", "qxhost", "qxlog", "qxgreet", "qxsplatter", "qxcsgo", "qxmidi", "qxhue", "qxpastebin", "qxsms", "qxpaypal", "qxlyrics", "qxgracenote"}) {
        EXPECT_NE(log.find(std::string("CreatePluginByName( ") + id + " )"), std::string::npos) << id;
        EXPECT_EQ(states[std::string(id) + ".isloaded"].asString(), "true") << id;
    }
    // Built in, but off until the streamer loads it.
    for (const char* id : {"qxdlive", "qxsteam", "qxsmashcast"}) EXPECT_NE(states[std::string(id) + ".isloaded"].asString(), "true") << id;
    EXPECT_EQ(log.find("AddPlugin:"), std::string::npos) << "every plugin started";
    EXPECT_EQ(log.find("left registered after Shutdown"), std::string::npos) << "nothing swept";
}

// The README's plugin table against a fresh install's plugin list: every plugin in both, and its
// "on at first start" what the list's "On" says.
TEST_F(ChirpadooE2E, TheReadmesPluginTableSaysWhichPluginsAreOnAtTheFirstStart) {
    std::map<std::string, std::string> readme;  // id -> "yes" or "no"
    std::istringstream text(ReadFile(zktest::SourcePath("README.md")));
    for (std::string line; std::getline(text, line);) {
        if (line.rfind("| `qx", 0) != 0) continue;
        std::vector<std::string> columns;
        std::istringstream row(line);
        for (std::string c; std::getline(row, c, '|');) {
            const size_t a = c.find_first_not_of(" `"), b = c.find_last_not_of(" `");
            columns.push_back(a == std::string::npos ? std::string() : c.substr(a, b - a + 1));
        }
        // "", id, name, what it does, loaded at first start, on at first start
        ASSERT_EQ(columns.size(), 6u) << line;
        EXPECT_TRUE(columns[5] == "yes" || columns[5] == "no") << line;
        readme[columns[1]] = columns[5];
    }
    ASSERT_EQ(readme.size(), 35u);

    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    cProgram p(mDir.Path(), Args());
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
    // The list fills while the plugins start, after the web server answers.
    std::map<std::string, std::string> listed;
    cHttpReply reply;
    WaitFor(
        [&] {
            reply = Curl(Url("/plugins/data?rows=1000&sidx=name&sord=asc"));
            listed.clear();
            const Json::Value grid = ParseJson(reply.body);
            for (const Json::Value& row : grid["rows"])
                listed[row["id"].asString()] = row["cell"][0].asString() == "&#x2714;" ? "yes" : "no";
            return listed == readme;
        },
        kStartDeadline);
    EXPECT_EQ(readme, listed) << reply.status << " " << reply.body.substr(0, 300);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(), 0) << p.Output();
}

TEST_F(ChirpadooE2E, AnUnreadableSettingsRowIsLeftAlone) {
    ASSERT_EQ(CleanRun(), 0);
    Exec(Db(), "UPDATE qxconfig SET data='{not json' WHERE name='chirpadoo'");
    {
        // The admin page takes the nick for this run only, and writes no streamer record.
        cProgram p(mDir.Path(), Args());
        ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
        const cHttpReply answer =
            Curl("http://127.0.0.1:" + std::to_string(mBase) + "/admin/config/admin",
                 "-X POST -H 'Content-Type: application/json' --data '{\"streamer_nick\":\"ann\",\"greeting\":\"hi\"}'");
        EXPECT_EQ(answer.status, 200);
        const Json::Value body = ParseJson(answer.body);
        EXPECT_EQ(body["result"].asString(), "Changed until the program stops; not saved") << answer.body;
        EXPECT_EQ(ParseJson(Curl("http://127.0.0.1:" + std::to_string(mBase) + "/admin/data/admin").body)["streamer_nick"],
                  "ann");
        p.Signal(SIGTERM);
        ASSERT_EQ(p.WaitExit(), 0) << p.Output();
    }
    EXPECT_EQ(ConfigRow(Db(), "chirpadoo"), "{not json");
    EXPECT_EQ(RowCount(Db(), "qxviewer"), 0);
}

TEST_F(ChirpadooE2E, AGarbageDatabaseFileStopsStartUpAndStaysAsItWas) {
    std::string garbage(8192, '\0');
    std::mt19937 rng(7);
    for (char& c : garbage) c = static_cast<char>(rng());
    {
        std::ofstream f(Db(), std::ios::binary);
        f << garbage;
    }
    cProgram p(mDir.Path(), Args());
    const int code = p.WaitExit();
    EXPECT_NE(code, 0);
    EXPECT_NE(p.Output().find("file is not a database"), std::string::npos) << p.Output();
    EXPECT_EQ(ReadFile(Db()), garbage);
}

TEST_F(ChirpadooE2E, ServiceModeReportsToTheNotifySocketAndMakesNoWindow) {
    const std::string sockPath = mDir.Path() + "/notify.sock";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sockPath.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    cProgram p(mDir.Path(), Args({"-s=true"}), {{"NOTIFY_SOCKET", sockPath}});
    std::string all;
    const auto end = std::chrono::steady_clock::now() + kStartDeadline;
    while (all.find("READY=1") == std::string::npos && std::chrono::steady_clock::now() < end && !p.Exited()) {
        char buf[1024];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) all.append(buf, static_cast<size_t>(n)).append("\n");
    }
    ASSERT_NE(all.find("READY=1"), std::string::npos) << all << p.Output();
    EXPECT_FALSE(HttpStatus(mBase).empty());
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(), 0);
    for (;;) {
        char buf[1024];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n)).append("\n");
    }
    close(fd);
    EXPECT_NE(all.find("STOPPING=1"), std::string::npos) << all;
    const std::string out = p.Output();
    EXPECT_EQ(out.find("Pre-Initializing Windowing System"), std::string::npos);
    EXPECT_EQ(out.find("cChirpadoo_Win"), std::string::npos);
}

}  // namespace
