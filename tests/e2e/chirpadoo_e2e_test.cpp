// Starts the real chirpadoo program in a temporary folder and checks what a streamer sees: the
// web server answers, SIGTERM stops it cleanly, the database holds the application's tables and
// settings, and a second copy is refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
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
    cProgram first(mDir.Path(), Args());
    ASSERT_TRUE(first.WaitForHttp(mBase)) << first.Output();
    const std::string before = ConfigRow(Db(), "chirpadoo");

    cProgram second(mDir.Path(), Args());
    const int code = second.WaitExit();
    const std::string out = second.Output();
    EXPECT_EQ(code, 254) << out;  // start-up failed
    EXPECT_NE(out.find("Another instance of the bot is already running."), std::string::npos) << out;
    EXPECT_EQ(out.find("task bar"), std::string::npos) << "there is none";
    // Refused before it could make anything: no database of its own instance.
    EXPECT_FALSE(std::filesystem::exists(mDir.Path() + "/chirpadoo_1.db"));
    EXPECT_TRUE(HasSetting(out, "AppMultipleInstancesRunning", "true")) << out;
    EXPECT_TRUE(HasSetting(out, "AppInstanceId", "1"));
    EXPECT_TRUE(HasSetting(out, "HTTPPort", std::to_string(mBase + 1)));
    EXPECT_TRUE(HasSetting(out, "HTTPSPort", std::to_string(mBase + 401)));
    EXPECT_EQ(ConfigRow(Db(), "chirpadoo"), before);

    first.Signal(SIGKILL);
    first.WaitExit();
    cProgram third(mDir.Path(), Args());
    ASSERT_TRUE(third.WaitForHttp(mBase)) << third.Output();
    third.Signal(SIGTERM);
    EXPECT_EQ(third.WaitExit(), 0);
    EXPECT_TRUE(HasSetting(third.Output(), "AppInstanceId", "0"));
    EXPECT_TRUE(HasSetting(third.Output(), "AppMultipleInstancesRunning", "false"));
}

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
