#pragma once
// What the end-to-end tests share: a temporary folder, one run of the real program with its own
// HOME and lock folder, free ports, plain HTTP probes, looks into the database file and the
// fixture that picks the ports.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <source_location>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "zktest_paths.h"
#include "zktest_slowdown.h"
#include "zktest_trace.h"

namespace e2e {

using namespace std::chrono_literals;

// Generous: a loaded CI machine may start slowly (a sanitizer build waits kSlowdown times longer).
constexpr auto kStartDeadline = 90s;
constexpr auto kExitDeadline = 90s;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// 127.0.0.1:port.
inline sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket connected to 127.0.0.1:port whose reads and writes give up after `seconds`; -1 when
// nothing accepts.
inline int LoopbackConnect(int port, int seconds) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool PortFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = Loopback(port);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Claims `port` for this test process: a lock on a file named after it in the temporary folder,
// held until the process ends. Test programs run side by side: a port that is free now may be one
// another test picked a moment ago and its program has not bound yet, or one whose program is
// between two starts. False when another process holds it; true when no lock file can be had (the
// free-port check alone decides then).
inline bool ClaimPort(int port, std::vector<int>& held) {
    static const std::filesystem::path folder = [] {
        const std::filesystem::path made = std::filesystem::temp_directory_path() / "chirpadoo-test-ports";
        std::error_code ignored;
        std::filesystem::create_directories(made, ignored);
        return made;
    }();
    const std::string path = (folder / std::to_string(port)).string();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    held.push_back(fd);
    return true;
}

// A port base whose first three HTTP and HTTPS ports are free (the machine is shared) and claimed
// by no other test process. One generator a process: the cases of a suite share a process, and a
// generator seeded afresh in the same second gave the next case the ports of the last, whose
// program may not have let go yet.
inline int PickPortBase() {
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    for (int tries = 0; tries < 200; ++tries) {
        // Below the kernel's ephemeral range (32768 up): no outgoing connection of a parallel test
        // can take the port between this check and the program's bind.
        const int base = 20000 + static_cast<int>(rng() % 12000);
        std::vector<int> held;
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i)
            ok = ClaimPort(base + i, held) && ClaimPort(base + 400 + i, held) && PortFree(base + i) &&
                 PortFree(base + 400 + i);
        // The locks stay with the process (the descriptors are kept open) once the base is taken.
        if (ok) return base;
        for (int fd : held) close(fd);
    }
    return 28080;
}

// Waits (bounded) until `done` holds; false when the deadline (longer in a sanitizer build) passed first.
template <typename tDone>
bool WaitFor(tDone done, std::chrono::seconds deadline, std::source_location where = std::source_location::current()) {
    zktest::cTraceStep trace("wait", std::string(std::filesystem::path(where.file_name()).filename()) + ":" +
                                         std::to_string(where.line()));
    const auto end = std::chrono::steady_clock::now() + zktest::Scaled(deadline);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            trace.Deadline();
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The status line of GET / on 127.0.0.1:port, empty when nothing answered.
inline std::string HttpStatus(int port) {
    const int fd = LoopbackConnect(port, 5);
    if (fd < 0) return std::string();
    std::string line;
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

// The lines the program may put on its terminal: the web UI's address, the line at the stop, and
// the rows of the README's first table under "Log lines you may see" (read from the README, so the
// table and the code stay one list). In a row's quoted text "..." (with a space before it) stands
// for any text and a lone N or M for a number; a line passes when one of them is found in it (a log
// line carries its time and channel in front).
inline const std::vector<std::regex>& TerminalLinePatterns() {
    static const std::vector<std::regex> patterns = [] {
        std::vector<std::regex> out;
        out.emplace_back(R"(^Chirpadoo: the web UI is at https?://[^ ]+/ \(HTTPS on port [0-9]+\)$)");
        out.emplace_back(R"(^Chirpadoo stopped \(code -?[0-9]+\)(; the memory report is at the end of .+)?$)");
        const auto pattern = [](const std::string& text) {
            std::string re;
            for (size_t i = 0; i < text.size(); ++i) {
                const auto word = [&](size_t at) {
                    return at < text.size() && std::isalnum(static_cast<unsigned char>(text[at])) != 0;
                };
                // "running ..." stands for "running. This copy stops": the space goes with the dots.
                const bool dots = text.compare(i, 3, "...") == 0;
                if (dots || text.compare(i, 3, "\xe2\x80\xa6") == 0) {  // or the one-character ellipsis
                    if (!re.empty() && re.back() == ' ') re.pop_back();
                    re += ".*";
                    i += 2;
                } else if ((text[i] == 'N' || text[i] == 'M') && (i == 0 || !word(i - 1)) && !word(i + 1)) {
                    re += "-?[0-9]+";
                } else {
                    if (std::strchr("\\^$.|?*+()[]{}", text[i]) != nullptr) re += '\\';
                    re += text[i];
                }
            }
            return re;
        };
        std::istringstream readme(ReadFile(zktest::SourcePath("README.md")));
        bool section = false, table = false;
        static const std::regex kQuoted("\"([^\"]+)\"");
        for (std::string line; std::getline(readme, line);) {
            if (line.rfind("## ", 0) == 0) section = line.rfind("## Log lines you may see", 0) == 0;
            if (!section) continue;
            if (line.rfind("|", 0) != 0) {
                if (table) break;  // the first table only: the second is of lines for the log file
                continue;
            }
            table = true;
            const std::string cell = line.substr(1, line.find('|', 1) - 1);
            for (std::sregex_iterator it(cell.begin(), cell.end(), kQuoted), end; it != end; ++it)
                out.emplace_back(pattern((*it)[1].str()));
        }
        return out;
    }();
    return patterns;
}

// Lines in `text`.
inline size_t LineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The lines of `terminal` that the README does not list for the terminal, each with a line feed.
inline std::string UnlistedTerminalLines(const std::string& terminal) {
    const std::vector<std::regex>& patterns = TerminalLinePatterns();
    std::string unlisted;
    std::istringstream in(terminal);
    for (std::string line; std::getline(in, line);) {
        bool listed = false;
        for (const std::regex& p : patterns) listed = listed || std::regex_search(line, p);
        if (!listed) unlisted += line + "\n";
    }
    return unlisted;
}

// The lines of `text` that are a sanitizer's report (AddressSanitizer, LeakSanitizer,
// ThreadSanitizer, UndefinedBehaviorSanitizer), each with a line feed.
inline std::string SanitizerReportLines(const std::string& text) {
    std::string found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find("Sanitizer: ") != std::string::npos || line.find(": runtime error: ") != std::string::npos)
            found += line + "\n";
    return found;
}

// The program a test runs: the build's, or the one CHIRPADOO_E2E_PROGRAM names (a landed build to
// compare against).
inline std::string ProgramUnderTest() {
    const char* other = std::getenv("CHIRPADOO_E2E_PROGRAM");
    return other != nullptr && *other != '\0' ? std::string(other) : zktest::BuildPath(CHIRPADOO_PROGRAM);
}

// One run of the program in the folder, with HOME and the lock folder inside it too. Whatever the
// run put on its terminal (standard output and error) is checked at the end: a line the README's
// list does not hold fails the test. The program's standard error goes to its log file (and the
// updater's to its own): a sanitizer's report found there, or on the terminal, fails the test too.
class cProgram {
public:
    // `program` stands in for the built chirpadoo (a copy in an install folder of the test's).
    cProgram(const std::string& folder, std::vector<std::string> args, std::map<std::string, std::string> env = {},
             std::string program = zktest::BuildPath(CHIRPADOO_PROGRAM))
        : mFolder(folder) {
        for (const std::string& log : LogFiles()) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(log, ec);
            mLogFrom.push_back(ec ? 0 : static_cast<size_t>(size));
            struct stat st {};
            mLogInode.push_back(stat(log.c_str(), &st) == 0 ? st.st_ino : 0);
        }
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
            argv.push_back(program.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(121);
        }
    }
    ~cProgram() {
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        CheckTerminal();
    }
    // The sanitizer reports of this run so far: on the terminal, or in the log files since the start.
    std::string SanitizerReports() const {
        std::string reports = SanitizerReportLines(Output());
        const std::vector<std::string> logs = LogFiles();
        for (size_t i = 0; i < logs.size(); ++i) reports += SanitizerReportLines(LogSinceStart(i));
        return reports;
    }
    // The run makes a sanitizer's report on purpose: the check at the end asks for one instead.
    void ExpectSanitizerReport() { mReportExpected = true; }
    // Fails the test on each terminal line the README does not list, and on a sanitizer's report
    // (once a run).
    void CheckTerminal() {
        if (mTerminalChecked || mPid <= 0) return;
        mTerminalChecked = true;
        const std::string reports = SanitizerReports();
        if (mReportExpected)
            EXPECT_NE(reports, "") << "no sanitizer report found for " << mOut;
        else
            EXPECT_EQ(reports, "") << "a sanitizer's report in the run of " << mOut;
        const std::string unlisted = UnlistedTerminalLines(Output());
        if (unlisted.empty()) return;
        size_t count = 0;
        for (char c : unlisted) count += c == '\n' ? 1 : 0;
        ADD_FAILURE() << count << " terminal line(s) of " << mOut
                      << " are not in README's \"Log lines you may see\" (the first shown):\n"
                      << unlisted.substr(0, 4000);
    }
    // True once GET / answers with a status line.
    bool WaitForHttp(int port) {
        zktest::cTraceStep trace("program answers", "port " + std::to_string(port));
        const auto end = std::chrono::steady_clock::now() + zktest::Scaled(kStartDeadline);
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
        zktest::cTraceStep trace("program exits");
        const auto end = std::chrono::steady_clock::now() + zktest::Scaled(kExitDeadline);
        while (!Exited() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        if (!mReaped) {
            trace.Deadline();
            return -1;
        }
        if (WIFSIGNALED(mStatus)) return -1000 - WTERMSIG(mStatus);
        return WEXITSTATUS(mStatus);
    }
    void Signal(int sig) { kill(mPid, sig); }
    pid_t Pid() const { return mPid; }
    std::string Output() const { return ReadFile(mOut); }

private:
    std::vector<std::string> LogFiles() const {
        return {mFolder + "/logs/chirpadoo.syslog", mFolder + "/logs/vqupdate.syslog"};
    }
    // What log `i` took since the start: a log turned over to "<log>.1" meanwhile is read on from
    // there, then the new file whole.
    std::string LogSinceStart(size_t i) const {
        const std::string log = LogFiles()[i];
        struct stat now {};
        if (stat(log.c_str(), &now) != 0) return std::string();
        const std::string text = ReadFile(log);
        if (now.st_ino == mLogInode[i] || mLogInode[i] == 0) {
            if (mLogInode[i] == 0) return text;
            return text.substr(std::min(text.size(), mLogFrom[i]));
        }
        struct stat older {};
        const std::string previous = ReadFile(log + ".1");
        const bool same = stat((log + ".1").c_str(), &older) == 0 && older.st_ino == mLogInode[i];
        return (same ? previous.substr(std::min(previous.size(), mLogFrom[i])) : previous) + text;
    }

    std::string mFolder;
    std::string mOut;
    std::vector<size_t> mLogFrom;
    std::vector<ino_t> mLogInode;
    pid_t mPid = -1;
    bool mReaped = false;
    bool mTerminalChecked = false;
    bool mReportExpected = false;
    int mStatus = 0;
};

// A read-only look into the database file; it waits while the running program writes a copy.
inline bool OpenForLooking(const std::string& db, sqlite3** h) {
    if (sqlite3_open_v2(db.c_str(), h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return false;
    sqlite3_busy_timeout(*h, 30000);
    return true;
}

// The chirpadoo processes whose working folder is `folder`: a program the updater started again
// is no child of the test.
inline std::vector<pid_t> ProgramPids(const std::string& folder) {
    std::vector<pid_t> pids;
    char real[PATH_MAX];
    if (realpath(folder.c_str(), real) == nullptr) return pids;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            const std::string base = std::string("/proc/") + entry->d_name;
            char cwd[PATH_MAX];
            const ssize_t n = readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
            if (n <= 0 || std::string(cwd, static_cast<size_t>(n)) != real) continue;
            std::string comm = ReadFile(base + "/comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            if (comm == "chirpadoo") pids.push_back(pid);
        }
        closedir(proc);
    }
    return pids;
}

// Ends the programs running in `folder` (SIGTERM, then SIGKILL for one that stays); true when
// they ended on SIGTERM.
inline bool StopPrograms(const std::string& folder) {
    zktest::cTraceStep trace("stop programs");
    for (pid_t pid : ProgramPids(folder)) kill(pid, SIGTERM);
    const bool ended = WaitFor([&] { return ProgramPids(folder).empty(); }, kExitDeadline);
    for (pid_t pid : ProgramPids(folder)) kill(pid, SIGKILL);
    return ended;
}

// The first column of every row `sql` gives over the database, read-only; `bind` fills its one
// parameter when given.
inline std::vector<std::string> Column(const std::string& db, const char* sql, const char* bind = nullptr) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    if (OpenForLooking(db, &h)) {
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

// The first column of the first row of a query on the database file, with `values` bound to its
// parameters in order ("" when none).
inline std::string Scalar(const std::string& db, const std::string& sql, const std::vector<std::string>& values = {}) {
    std::string out;
    sqlite3* h = nullptr;
    if (OpenForLooking(db, &h)) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
        for (size_t i = 0; st != nullptr && i < values.size(); ++i)
            sqlite3_bind_text(st, static_cast<int>(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT);
        if (st != nullptr && sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

// The stored text of the configuration row `name` ("" when none).
inline std::string ConfigRow(const std::string& db, const char* name) {
    return Scalar(db, "SELECT data FROM qxconfig WHERE name=?", {name});
}

// The rows of a table (-1 when it cannot be read).
inline int RowCount(const std::string& db, const char* table) {
    const std::string count = Scalar(db, std::string("SELECT count(*) FROM ") + table);
    return count.empty() ? -1 : std::atoi(count.c_str());
}

// A database file of about `megabytes` MB, as a streamer's grows: a filler table, written while
// the program is not running.
inline void FillDatabase(const std::string& db, int megabytes) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    const std::string fill = "PRAGMA synchronous=OFF; CREATE TABLE crash_filler(b BLOB); "
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                             std::to_string(megabytes * 256) + ") INSERT INTO crash_filler SELECT randomblob(4000) FROM n";
    EXPECT_EQ(sqlite3_exec(h, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
}

// What PRAGMA integrity_check says of the file, with the log a killed process left replayed
// (read-write, as the program opens it).
inline std::string IntegrityCheck(const std::string& db) {
    std::string out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(h, 30000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr);
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
            out += (out.empty() ? "" : "\n") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    } else {
        out = sqlite3_errmsg(h);
    }
    sqlite3_close(h);
    return out;
}

// One second of 16-bit mono silence at 8 kHz as a wav file.
inline bool WriteSilence(const std::string& path) {
    const uint32_t rate = 8000, bytes = rate * 2;
    auto le = [](std::ofstream& f, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::ofstream f(path, std::ios::binary);
    f << "RIFF";
    le(f, 36 + bytes, 4);
    f << "WAVEfmt ";
    le(f, 16, 4);
    le(f, 1, 2);
    le(f, 1, 2);
    le(f, rate, 4);
    le(f, rate * 2, 4);
    le(f, 2, 2);
    le(f, 16, 2);
    f << "data";
    le(f, bytes, 4);
    f << std::string(bytes, '\0');
    return bool(f);
}

inline Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    std::istringstream in(text);
    Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr);
    return v;
}

// Sets members of the configuration row `name` (a plugin's settings) while the program is not
// running.
inline void SetConfigMembers(const std::string& db, const char* name, const std::map<std::string, std::string>& members) {
    Json::Value row = ParseJson(ConfigRow(db, name));
    ASSERT_TRUE(row.isObject()) << ConfigRow(db, name);
    for (auto& [key, value] : members) row[key] = value;
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    const std::string text = Json::FastWriter().write(row);
    sqlite3_prepare_v2(h, "UPDATE qxconfig SET data=? WHERE name=?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, text.c_str(), static_cast<int>(text.size()) - 1, SQLITE_TRANSIENT);  // no newline
    sqlite3_bind_text(st, 2, name, -1, SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(h);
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

// The status code and the body of one request (status 0 when nothing answered).
struct cHttpReply {
    int status = 0;
    std::string body;
};

// One plain HTTP request to a port of this machine, made in this process as curl makes it
// (HTTP/1.1, "Connection: close", the body of a chunked answer joined, no redirect followed):
// the tests look at the program's routes all the time, and a curl started for each look cost
// tens of milliseconds of two busy cores.
inline cHttpReply LocalHttp(const std::string& host, int port, const std::string& method, const std::string& target,
                            const std::string& body = std::string(), const std::string& contentType = std::string()) {
    cHttpReply reply;
    const int fd = LoopbackConnect(port, 60);  // curl's --max-time of these requests
    if (fd < 0) return reply;
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                          "\r\nUser-Agent: chirpadoo-e2e\r\nAccept: */*\r\nConnection: close\r\n";
    if (!contentType.empty()) request += "Content-Type: " + contentType + "\r\n";
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    std::string in;
    bool sent = true;
    for (size_t done = 0; sent && done < request.size();) {
        const ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n <= 0) sent = false;
        else done += static_cast<size_t>(n);
    }
    // Read until the answer is whole: its length, its last chunk or the end of the connection.
    size_t head = std::string::npos;
    long long length = -1;
    bool chunked = false;
    const auto complete = [&] {
        if (head == std::string::npos) {
            head = in.find("\r\n\r\n");
            if (head == std::string::npos) return false;
            std::string lower = in.substr(0, head);
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const size_t cl = lower.find("\r\ncontent-length:");
            if (cl != std::string::npos) length = std::atoll(lower.c_str() + cl + 17);
            chunked = lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
            const int status = std::atoi(in.c_str() + in.find(' ') + 1);
            if (status == 204 || status == 304 || (status >= 100 && status < 200)) length = 0;
        }
        if (chunked) return in.find("\r\n0\r\n\r\n", head) != std::string::npos;
        return length >= 0 && in.size() >= head + 4 + static_cast<size_t>(length);
    };
    char buf[65536];
    while (sent && !complete()) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (head == std::string::npos || in.compare(0, 5, "HTTP/") != 0) return reply;
    reply.status = std::atoi(in.c_str() + in.find(' ') + 1);
    std::string rest = in.substr(head + 4);
    if (chunked) {
        for (size_t at = 0; at < rest.size();) {
            const size_t eol = rest.find("\r\n", at);
            if (eol == std::string::npos) break;
            const size_t size = std::strtoul(rest.c_str() + at, nullptr, 16);
            if (size == 0) break;
            reply.body.append(rest, eol + 2, size);
            at = eol + 2 + size + 2;
        }
    } else {
        reply.body = length >= 0 ? rest.substr(0, static_cast<size_t>(length)) : rest;
    }
    return reply;
}

// The host, port and target of a plain http:// address of this machine; false for others.
inline bool LocalAddress(const std::string& url, std::string& host, int& port, std::string& target) {
    static const std::regex local("http://(127\\.0\\.0\\.1|localhost):([0-9]+)(/[^ ]*)?");
    std::smatch m;
    if (!std::regex_match(url, m, local)) return false;
    host = m[1].str();
    port = std::atoi(m[2].str().c_str());
    target = m[3].matched ? m[3].str() : "/";
    return true;
}

// One request: the status code and the body. A plain GET of this machine's http:// address is
// made in this process; others (`options` given, HTTPS) by curl, which takes `options` as they are.
inline cHttpReply Curl(const std::string& url, const std::string& options = "") {
    zktest::cTraceStep trace("curl", url.substr(0, 100));
    std::string host, target;
    int port = 0;
    if (options.empty() && LocalAddress(url, host, port, target)) return LocalHttp(host, port, "GET", target);
    trace.Detail("curl process " + url.substr(0, 100));
    const std::string out = Capture("curl -s --max-time 60 " + options + " -w '\\n%{http_code}' '" + url + "'");
    cHttpReply reply;
    const size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return reply;
    reply.status = std::atoi(out.c_str() + nl + 1);
    reply.body = out.substr(0, nl);
    return reply;
}

// The value of the option whose text is `text` in a picker list; empty without one.
inline std::string OptionValue(const Json::Value& options, const std::string& text) {
    for (const Json::Value& o : options)
        if (o["text"].asString() == text) return o["value"].asString();
    return std::string();
}

// The value of the option `text` once the picker list at `url` offers it, as a streamer reopens a
// page until the choice is there (a service lists some only after its start); empty without it.
inline std::string ListedOption(const std::string& url, const std::string& text) {
    std::string value;
    WaitFor([&] { return !(value = OptionValue(ParseJson(Curl(url).body), text)).empty(); }, kStartDeadline);
    return value;
}

// A JSON body posted as the admin pages post it; with `options` (for curl) the body goes through a
// file in `folder`.
inline cHttpReply PostJson(const std::string& url, const Json::Value& body, const std::string& folder,
                          const std::string& options = "") {
    const std::string text = Json::FastWriter().write(body);
    std::string host, target;
    int port = 0;
    if (options.empty() && LocalAddress(url, host, port, target)) {
        zktest::cTraceStep trace("post", url.substr(0, 100));
        return LocalHttp(host, port, "POST", target, text, "application/json");
    }
    static int bodies = 0;
    const std::string file = folder + "/body" + std::to_string(++bodies) + ".json";
    {
        std::ofstream f(file);
        f << text;
    }
    return Curl(url, "-X POST -H 'Content-Type: application/json' --data-binary '@" + file + "' " + options);
}

// One route of the program's route table and the methods its handlers take.
struct cRoute {
    std::string path;
    std::set<std::string> methods;
};

// The program's route table as its "/routes" answers it (`baseUrl` like "http://127.0.0.1:N"):
// tests that must cover every route take their list here, so a route added later is covered.
inline std::vector<cRoute> RouteTable(const std::string& baseUrl) {
    std::vector<cRoute> table;
    const Json::Value answer = ParseJson(Curl(baseUrl + "/routes").body);
    for (const Json::Value& r : answer["routes"]) {
        cRoute route{r["path"].asString(), {}};
        for (const Json::Value& m : r["methods"]) route.methods.insert(m.asString());
        table.push_back(std::move(route));
    }
    return table;
}

// The routes that take a body that may store something: POST or PUT.
inline std::vector<cRoute> StoringRoutes(const std::string& baseUrl) {
    std::vector<cRoute> storing;
    for (cRoute& r : RouteTable(baseUrl))
        if (r.methods.count("POST") != 0 || r.methods.count("PUT") != 0) storing.push_back(std::move(r));
    return storing;
}

// A command as the commands page posts it: enabled, for every viewer, no cooldown.
inline Json::Value ViewerCommand(const std::string& cmd, const std::string& script) {
    Json::Value c;
    c["id"] = "-1";
    c["enabled"] = true;
    c["cmd"] = cmd;
    c["desc"] = "";
    c["script"] = script;
    c["cooldown"] = "0";
    c["permissions[0][forViewer]"] = true;
    return c;
}

// The working folder links the checkout's web folders, as scripts/run.sh does.
inline bool LinkWebFolders(const std::string& folder) {
    bool ok = true;
    for (const char* web : {"htdocs", "htlocal"})
        ok = symlink(zktest::SourcePath(web).c_str(), (folder + "/" + web).c_str()) == 0 && ok;
    return ok;
}

// "" when what a trouble case put on the terminal is for a streamer: beside the web UI's address and
// the line at the stop, at most `maxLines` lines, no assertion report and no call stack, and every
// text of `mustName` (what happened, what to do) on it; otherwise what is wrong.
inline std::string TerminalCaseProblems(const std::string& terminal, size_t maxLines,
                                        const std::vector<std::string>& mustName) {
    std::vector<std::string> lines;
    std::istringstream in(terminal);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Chirpadoo: the web UI is at ", 0) != 0 && line.rfind("Chirpadoo stopped (code ", 0) != 0)
            lines.push_back(line);
    std::string problems;
    if (lines.size() > maxLines)
        problems += std::to_string(lines.size()) + " lines, not at most " + std::to_string(maxLines) + "; ";
    if (terminal.find("Assertion") != std::string::npos) problems += "an assertion report; ";
    static const std::regex kFrame(R"(0x[0-9a-f]+ \(.*\): )");
    if (std::regex_search(terminal, kFrame)) problems += "a call stack; ";
    for (const std::string& text : mustName)
        if (terminal.find(text) == std::string::npos) problems += "\"" + text + "\" not named; ";
    return problems;
}

// The arguments of a program run in a folder of the test's: its port base, then `extra`. Its media
// folder is the default, "media" in that folder (uploads land there, never in the checkout's
// htlocal that the folder links).
inline std::vector<std::string> ProgramArgs(int base, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"-PortBaseHTTP=" + std::to_string(base)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

class ChirpadooE2E : public ::testing::Test {
protected:
    void SetUp() override { mBase = PickPortBase(); }
    // A program the updater started again is no child of the test: it is ended here.
    void TearDown() override { StopPrograms(mDir.Path()); }
    std::string Db() const { return mDir.Path() + "/chirpadoo_0.db"; }
    std::string Url(const std::string& path, bool tls = false) const {
        return std::string(tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(tls ? mBase + 400 : mBase) +
               path;
    }
    std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
        return ProgramArgs(mBase, std::move(extra));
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
