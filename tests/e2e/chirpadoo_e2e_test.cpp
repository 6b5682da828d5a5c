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

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
// Generous: a loaded CI machine may start slowly.
constexpr auto kStartDeadline = 90s;
constexpr auto kExitDeadline = 90s;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool PortFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A port base whose first three HTTP and HTTPS ports are free (the machine is shared).
int PickPortBase() {
    std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (int tries = 0; tries < 200; ++tries) {
        const int base = 20000 + static_cast<int>(rng() % 30000);
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) ok = PortFree(base + i) && PortFree(base + 400 + i);
        if (ok) return base;
    }
    return 28080;
}

// The status line of GET / on 127.0.0.1:port, empty when nothing answered.
std::string HttpStatus(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        char req[128];
        snprintf(req, sizeof req, "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n", port);
        if (send(fd, req, strlen(req), MSG_NOSIGNAL) > 0) {
            char buf[512];
            const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
            if (n > 0) {
                buf[n] = 0;
                line = std::string(buf, strcspn(buf, "\r\n"));
            }
        }
    }
    close(fd);
    return line;
}

class cTempFolder {
public:
    cTempFolder() {
        char pattern[] = "/tmp/chirpadoo_e2e_XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~cTempFolder() { std::system(("rm -rf '" + mPath + "'").c_str()); }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

// One run of the program in the folder, with HOME and the lock folder inside it too.
class cProgram {
public:
    cProgram(const std::string& folder, std::vector<std::string> args, std::map<std::string, std::string> env = {})
        : mFolder(folder) {
        static int counter = 0;
        mOut = folder + "/run" + std::to_string(++counter) + ".out";
        mPid = fork();
        if (mPid == 0) {
            if (chdir(folder.c_str()) != 0) _exit(120);
            setenv("HOME", folder.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
            unsetenv("CHIRPADOO_ARGS");
            unsetenv("NOTIFY_SOCKET");
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            int fd = open(mOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(CHIRPADOO_PROGRAM));
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(CHIRPADOO_PROGRAM, argv.data());
            _exit(121);
        }
    }
    ~cProgram() {
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    // True once GET / answers with a status line.
    bool WaitForHttp(int port) {
        const auto end = std::chrono::steady_clock::now() + kStartDeadline;
        while (std::chrono::steady_clock::now() < end) {
            if (!HttpStatus(port).empty()) return true;
            if (Exited()) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    bool Exited() {
        if (mReaped) return true;
        int status = 0;
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mReaped = true;
            mStatus = status;
        }
        return mReaped;
    }
    // The exit status after waiting (-1000 - signal when killed by one, -1 on time-out).
    int WaitExit() {
        const auto end = std::chrono::steady_clock::now() + kExitDeadline;
        while (!Exited() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        if (!mReaped) return -1;
        if (WIFSIGNALED(mStatus)) return -1000 - WTERMSIG(mStatus);
        return WEXITSTATUS(mStatus);
    }
    void Signal(int sig) { kill(mPid, sig); }
    std::string Output() const { return ReadFile(mOut); }

private:
    std::string mFolder;
    std::string mOut;
    pid_t mPid = -1;
    bool mReaped = false;
    int mStatus = 0;
};

std::vector<std::string> Tables(const std::string& db) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st, nullptr);
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

// The stored text of the configuration row `name` ("" when none).
std::string ConfigRow(const std::string& db, const char* name) {
    std::string out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, "SELECT data FROM qxconfig WHERE name=?", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
        if (st != nullptr && sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

void Exec(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
}

Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    std::istringstream in(text);
    Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr);
    return v;
}

// True when the start-up settings dump shows key = value.
bool HasSetting(const std::string& output, const std::string& key, const std::string& value) {
    return std::regex_search(output, std::regex("\\[ *" + key + "\\] \\[" + value + "\\]"));
}

class ChirpadooE2E : public ::testing::Test {
protected:
    void SetUp() override { mBase = PickPortBase(); }
    std::string Db() const { return mDir.Path() + "/chirpadoo_0.db"; }
    std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {"-PortBaseHTTP=" + std::to_string(mBase)};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // A full clean run: start, wait for the web server, SIGTERM, exit code.
    int CleanRun(std::vector<std::string> extra = {}) {
        cProgram p(mDir.Path(), Args(extra));
        EXPECT_TRUE(p.WaitForHttp(mBase)) << p.Output();
        p.Signal(SIGTERM);
        return p.WaitExit();
    }

    cTempFolder mDir;
    int mBase = 0;
};

TEST_F(ChirpadooE2E, StartsAnswersAndStopsCleanlyWithTheSmokeLogInOrder) {
    cProgram p(mDir.Path(), Args({"-logSmokeTest=true"}));
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
    EXPECT_NE(HttpStatus(mBase).find("HTTP/1.1"), std::string::npos);
    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(), 0) << p.Output();

    EXPECT_FALSE(ReadFile(mDir.Path() + "/logs/chirpadoo.syslog").empty());
    const std::string smoke = ReadFile(mDir.Path() + "/logs/chirpadoo.smoke.syslog");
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
    EXPECT_EQ(row.size(), 37u);
    EXPECT_TRUE(std::regex_match(row["install_id"].asString(), std::regex("^[0-9a-f]{4}(-[0-9a-f]{4}){3}$")))
        << row["install_id"].asString();
    EXPECT_EQ(row["greeting"].asString(), "Chirpadoo is now online!");
    EXPECT_EQ(row["httpd[hostport]"].asString(), std::to_string(mBase));
    EXPECT_EQ(row["httpd_ssl_hostport"].asString(), std::to_string(mBase + 400));
    EXPECT_EQ(row["launched"].asString(), "1");
    EXPECT_EQ(row["crashes"].asString(), "0");
    EXPECT_EQ(ConfigRow(Db(), "qxplugins"), "{}");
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
    // The working folder links the web folders of the checkout, as scripts/run.sh does.
    ASSERT_EQ(symlink(CHIRPADOO_SOURCE_ROOT "/htlocal", (mDir.Path() + "/htlocal").c_str()), 0);
    ASSERT_EQ(CleanRun(), 0);
    const std::string log = ReadFile(mDir.Path() + "/logs/chirpadoo.syslog");
    const Json::Value states = ParseJson(ConfigRow(Db(), "qxplugins"));
    for (const char* id : {"qxtwitch", "qxmod", "qxcmds", "qxchance", "qxloyalty"}) {
        EXPECT_NE(log.find(std::string("CreatePluginByName( ") + id + " )"), std::string::npos) << id;
        EXPECT_EQ(states[std::string(id) + ".isloaded"].asString(), "true") << id;
    }
    EXPECT_EQ(log.find("AddPlugin:"), std::string::npos) << "every plugin started";
    EXPECT_EQ(log.find("left registered after Shutdown"), std::string::npos) << "nothing swept";
}

TEST_F(ChirpadooE2E, AnUnreadableSettingsRowIsLeftAlone) {
    ASSERT_EQ(CleanRun(), 0);
    Exec(Db(), "UPDATE qxconfig SET data='{not json' WHERE name='chirpadoo'");
    ASSERT_EQ(CleanRun(), 0);
    EXPECT_EQ(ConfigRow(Db(), "chirpadoo"), "{not json");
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
