#pragma once
// What the end-to-end tests share: a temporary folder, one run of the real program with its own
// HOME and lock folder, free ports, plain HTTP probes, looks into the database file and the
// fixture that picks the ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

namespace e2e {

using namespace std::chrono_literals;

// Generous: a loaded CI machine may start slowly.
constexpr auto kStartDeadline = 90s;
constexpr auto kExitDeadline = 90s;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool PortFree(int port) {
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
inline int PickPortBase() {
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
inline std::string HttpStatus(int port) {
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

// The first column of every row `sql` gives over the database, read-only; `bind` fills its one
// parameter when given.
inline std::vector<std::string> Column(const std::string& db, const char* sql, const char* bind = nullptr) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
        if (st != nullptr && bind != nullptr) sqlite3_bind_text(st, 1, bind, -1, SQLITE_STATIC);
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(st, 0);
            out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

inline std::vector<std::string> Tables(const std::string& db) {
    return Column(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
}

// The stored text of the configuration row `name` ("" when none).
inline std::string ConfigRow(const std::string& db, const char* name) {
    const std::vector<std::string> rows = Column(db, "SELECT data FROM qxconfig WHERE name=?", name);
    return rows.empty() ? std::string() : rows.front();
}

// SQLite's quick check of the whole file: "ok" when sound.
inline std::string QuickCheck(const std::string& db) {
    const std::vector<std::string> rows = Column(db, "PRAGMA quick_check");
    return rows.empty() ? std::string() : rows.front();
}

inline void Exec(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
}

inline Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    std::istringstream in(text);
    Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr);
    return v;
}

// True when the start-up settings dump shows key = value.
inline bool HasSetting(const std::string& output, const std::string& key, const std::string& value) {
    return std::regex_search(output, std::regex("\\[ *" + key + "\\] \\[" + value + "\\]"));
}

// Runs a command through the shell and gives its standard output.
inline std::string Capture(const std::string& command) {
    std::string out;
    if (FILE* f = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
    }
    return out;
}

// One request with curl: the status code and the body. `options` go to curl as they are.
struct cHttpReply {
    int status = 0;
    std::string body;
};
inline cHttpReply Curl(const std::string& url, const std::string& options = "") {
    const std::string out = Capture("curl -s --max-time 60 " + options + " -w '\\n%{http_code}' '" + url + "'");
    cHttpReply reply;
    const size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return reply;
    reply.status = std::atoi(out.c_str() + nl + 1);
    reply.body = out.substr(0, nl);
    return reply;
}

// The working folder links the checkout's web folders, as scripts/run.sh does.
inline bool LinkWebFolders(const std::string& folder) {
    bool ok = true;
    for (const char* web : {"htdocs", "htlocal"})
        ok = symlink((std::string(CHIRPADOO_SOURCE_ROOT) + "/" + web).c_str(), (folder + "/" + web).c_str()) == 0 && ok;
    return ok;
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

}  // namespace e2e
