// What strangers' connections may cost the real program, on the plain and the HTTPS listener: a
// request followed at once by the client's end is answered; connections opened and closed by the
// thousand give their descriptors back at once; floods of refused requests write little to the
// log; connections that start a TLS handshake or a head and stall are ended by the head rule. A
// logged-in client is answered meanwhile (its longest wait is printed as a figure).
//
// CHIRPADOO_E2E_PROGRAM, when set, names the program these tests start instead of the one built
// here (to run them against another build).
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "zktest_proc.h"

namespace stranger_e2e {

using namespace e2e;

const std::string kPassword = "strangers";
const std::string kAuthorization = "Basic YWRtaW46c3RyYW5nZXJz";  // admin:strangers

std::string Driver(const std::string& args) {
    return "python3 '" + zktest::SourcePath("tests/e2e/stranger_connections.py") + "' " + args;
}

long RssKb(pid_t pid) { return zktest::ProcStatusKb("VmRSS:", std::to_string(pid)); }

Json::Value ReadJson(const std::string& path) {
    std::istringstream text(ReadFile(path));
    Json::Value v;
    Json::CharReaderBuilder reader;
    std::string errors;
    Json::parseFromStream(reader, text, &v, &errors);
    return v;
}

// One request of the logged-in client on a fresh connection: its time in ms, or -1 unless 200.
double LoggedInAsk(int port) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = LoopbackConnect(port, 60);
    if (fd < 0) return -1;
    const std::string request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: " + kAuthorization + "\r\nConnection: close\r\n\r\n";
    std::string in;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (in.rfind("HTTP/1.1 200", 0) != 0) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The logged-in client asks every 100 ms until stopped: its longest wait and its failures.
class cLoggedIn {
public:
    explicit cLoggedIn(int port)
        : mThread([this, port] {
              while (!mStop.load()) {
                  const double ms = LoggedInAsk(port);
                  if (ms < 0)
                      ++mFailed;
                  else
                      mLongest = std::max(mLongest.load(), ms);
                  ++mAsked;
                  std::this_thread::sleep_for(100ms);
              }
          }) {}
    ~cLoggedIn() { Stop(); }
    void Stop() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }
    std::atomic<bool> mStop{false};
    std::atomic<double> mLongest{0};
    std::atomic<int> mFailed{0};
    std::atomic<int> mAsked{0};
    std::thread mThread;
};

// The bytes of the program's log files other than the access log, and of the access log.
std::pair<uintmax_t, uintmax_t> LogBytes(const std::string& folder) {
    uintmax_t other = 0, access = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/logs", error)) {
        const uintmax_t size = entry.file_size(error);
        if (entry.path().filename().string().rfind("access", 0) == 0)
            access += size;
        else
            other += size;
    }
    return {other, access};
}

class ChirpadooStrangerE2E : public ChirpadooE2E {
protected:
    cProgram Start(const std::string& folder) {
        return cProgram(folder, Args({"-adminPassword=" + kPassword}), {}, ProgramUnderTest());
    }
};

}  // namespace stranger_e2e

using namespace stranger_e2e;

// Each case is followed at once by the client's end (over TLS its close notice, then FIN): every
// request it sent is answered before the connection closes.
TEST_F(ChirpadooStrangerE2E, RequestsFollowedAtOnceByTheClientsEndAreAnswered) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    cProgram program = Start(mDir.Path());
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    const std::map<std::string, int> expected = {{"get", 1}, {"post", 1}, {"pipelined", 3}, {"close", 1}};
    // A few rounds: the client's end comes in the same read as its request or just after it.
    std::map<std::string, int> rows;
    for (int round = 0; round < 5; ++round) {
        std::istringstream lines(Capture(Driver("fin " + std::to_string(mBase) + " " + std::to_string(mBase + 400))));
        std::string listener, name;
        int answers = 0;
        while (lines >> listener >> name >> answers) {
            ++rows[listener + " " + name];
            EXPECT_EQ(answers, expected.at(name)) << listener << " " << name << " round " << round;
        }
    }
    EXPECT_EQ(rows.size(), 8u);
    for (const auto& [row, count] : rows) EXPECT_EQ(count, 5) << row;
}

// 2,000 connections a second opened and closed for 10 s, from many loopback addresses: the
// program holds hardly more descriptors than connections are open, and the logged-in client is
// answered all along.
TEST_F(ChirpadooStrangerE2E, ConnectionsTheirPeersClosedGiveTheirDescriptorsBackAtOnce) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    cProgram program = Start(mDir.Path());
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    const std::string out = mDir.Path() + "/churn.json";
    cLoggedIn client(mBase);
    Capture(Driver("churn " + std::to_string(mBase) + " " + std::to_string(program.Pid()) + " 10 2000 '" + out + "'"));
    client.Stop();
    const Json::Value v = ReadJson(out);
    ASSERT_TRUE(v.isMember("most_over")) << ReadFile(out);
    EXPECT_GE(v["made"].asInt(), 19000);
    EXPECT_LT(v["most_over"].asInt(), 1000) << "descriptors held past the connections open";
    EXPECT_EQ(client.mFailed.load(), 0) << "of " << client.mAsked.load();
    std::printf(
        "[ figures  ] %d connections opened and closed in 10 s: descriptors past those open at most %d; the "
        "logged-in client's longest wait %.1f ms (%d asked)\n",
        v["made"].asInt(), v["most_over"].asInt(), client.mLongest.load(), client.mAsked.load());
}

// 100,000 each of 404s, wrong Hosts, garbage TLS openings and bad bodies to a public route, all
// at once: the log files other than the access log grow by less than 100 KB, and no network line
// stands there more than twice in one shape (its first, and one a minute later with its count),
// whatever the site that wrote it.
TEST_F(ChirpadooStrangerE2E, FloodsOfRefusedRequestsWriteLittleToTheLog) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    cProgram program = Start(mDir.Path());
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    constexpr int kEach = 100000;
    std::this_thread::sleep_for(1s);
    const auto before = LogBytes(mDir.Path());
    const std::string logPath = mDir.Path() + "/logs/chirpadoo.syslog";
    const uintmax_t logBefore = std::filesystem::file_size(logPath);
    const auto start = std::chrono::steady_clock::now();
    std::string command;
    for (const char* kind : {"404", "host", "body", "tls"}) {
        const int port = std::string(kind) == "tls" ? mBase + 400 : mBase;
        command += Driver(std::string("flood ") + kind + " " + std::to_string(port) + " " + std::to_string(kEach) +
                          " '" + mDir.Path() + "/flood-" + kind + ".json'") +
                   " & ";
    }
    Capture(command + "wait");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const char* kind : {"404", "host", "body", "tls"}) {
        const Json::Value v = ReadJson(mDir.Path() + "/flood-" + kind + ".json");
        EXPECT_EQ(v["sent"].asInt(), kEach) << kind;
        if (std::string(kind) != "tls")
            EXPECT_EQ(v["answers"].asInt(), kEach)
                << kind << ": connections without an answer ended by " << v["unanswered"].toStyledString();
    }
    // Written: the sizes stay the same for a second.
    auto last = LogBytes(mDir.Path());
    WaitFor(
        [&] {
            std::this_thread::sleep_for(1s);
            const auto now = LogBytes(mDir.Path());
            const bool same = now == last;
            last = now;
            return same;
        },
        60s);
    const uintmax_t grown = last.first - before.first;
    EXPECT_LT(grown, 100u * 1024u) << "bytes the log files other than the access log grew by";
    std::printf(
        "[ figures  ] %d each of 404s, wrong Hosts, bad public-route bodies and garbage TLS openings in %.1f s: "
        "the log grew by %ju bytes, the access log by %ju\n",
        kEach, seconds, grown, last.second - before.second);
    // Shapes: the line with its time and numbers left out.
    const std::string log = ReadFile(logPath).substr(static_cast<size_t>(logBefore));
    std::map<std::string, int> shapes;
    std::istringstream lines(log);
    const std::regex digits("[0-9]+");
    for (std::string line; std::getline(lines, line);) {
        const size_t text = line.find("] ");
        if (line.find("] NETW ") == std::string::npos) continue;
        const std::string shape =
            std::regex_replace(text == std::string::npos ? line : line.substr(text + 2), digits, "#");
        ++shapes[shape];
    }
    for (const auto& [shape, count] : shapes) EXPECT_LE(count, 2) << shape;
}

// 10,000 connections that send a ClientHello (HTTPS) or the start of a head (plain) and then
// nothing are ended by the head rule, 20 s after their first byte, not by the 60 s no-traffic
// time-out; what they held is given back. Their cost a connection and the logged-in client's
// longest wait meanwhile are printed (figures).
TEST_F(ChirpadooStrangerE2E, StalledHandshakesAndHeadsAreEndedByTheHeadRule) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    cProgram program = Start(mDir.Path());
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    constexpr int kStalled = 10000;
    const std::string logPath = mDir.Path() + "/logs/chirpadoo.syslog";
    double perConnection[2] = {0, 0};
    const uintmax_t logBefore = std::filesystem::file_size(logPath);
    for (const bool tls : {false, true}) {
        const std::string what = tls ? "https" : "http";
        std::this_thread::sleep_for(1s);
        const long before = RssKb(program.Pid());
        const std::string ready = mDir.Path() + "/stall-" + what;
        cLoggedIn client(mBase);
        Capture(Driver(std::string("stall ") + (tls ? "tls " : "plain ") + std::to_string(tls ? mBase + 400 : mBase) +
                       " " + std::to_string(kStalled) + " '" + ready + "'") +
                " > '" + ready + ".out' 2>&1 &");
        ASSERT_TRUE(WaitFor([&] { return !ReadFile(ready).empty(); }, 120s)) << what;
        int pid = 0, opened = 0;
        std::istringstream(ReadFile(ready)) >> pid >> opened;
        EXPECT_EQ(opened, kStalled) << what;
        std::this_thread::sleep_for(2s);
        const long held = RssKb(program.Pid());
        perConnection[tls ? 1 : 0] = static_cast<double>(held - before) / opened;
        ASSERT_TRUE(WaitFor([&] { return !ReadFile(ready + ".done").empty(); }, 120s)) << what;
        client.Stop();
        const Json::Value done = ReadJson(ready + ".done");
        EXPECT_EQ(done["closed"].asInt(), opened) << what << ": closed by the program";
        // Given back: no more than half of what they held is still in use (the memory pools
        // give free pages back once a burst is over).
        const long bound = before + (held - before) / 2 + 4096;
        EXPECT_TRUE(WaitFor([&] { return RssKb(program.Pid()) < bound; }, 30s))
            << what << ": " << RssKb(program.Pid()) << " kB, before " << before << " kB, held " << held << " kB";
        const long after = RssKb(program.Pid());
        EXPECT_EQ(client.mFailed.load(), 0) << what;
        std::printf(
            "[ figures  ] %s: %d stalled connections held %.1f kB each; all closed %.1f s after their bytes at "
            "the latest; resident size %ld kB before, %ld kB held, %ld kB after; the logged-in client's "
            "longest wait %.1f ms\n",
            what.c_str(), opened, perConnection[tls ? 1 : 0], done["longest_s"].asDouble(), before, held, after,
            client.mLongest.load());
    }
    // The head rule ended them (its line is written once a minute), never the no-traffic time-out.
    const std::string log = ReadFile(logPath).substr(static_cast<size_t>(logBefore));
    EXPECT_NE(log.find("request head not complete in 20 s"), std::string::npos);
    EXPECT_EQ(log.find("cZKConnectionPool::DoSelect.timeout"), std::string::npos);
}
