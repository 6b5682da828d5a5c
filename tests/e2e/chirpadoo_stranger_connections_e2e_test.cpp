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
#include <fstream>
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

// 2,000 connections a second opened and closed, from many loopback addresses: bare ones to the
// plain listener for 10 s, and ones that each send a ClientHello before their end to the HTTPS
// listener for 20 s (the end waits behind the unread hello: the pool's report of the hang-up
// closes the handshake at once). The program holds hardly more descriptors than connections are
// open, and the logged-in client's fresh requests (plain and HTTPS) are all answered.
TEST_F(ChirpadooStrangerE2E, ConnectionsTheirPeersClosedGiveTheirDescriptorsBackAtOnce) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    cProgram program = Start(mDir.Path());
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    struct cRow {
        const char* mKind;
        bool mTls;
        int mSeconds;
    };
    for (const cRow& row : {cRow{"none", false, 10}, cRow{"hello", true, 20}}) {
        const std::string out = mDir.Path() + "/churn-" + row.mKind + ".json";
        const std::string asked = mDir.Path() + "/churn-ask-" + row.mKind + ".json";
        cLoggedIn client(mBase);
        // Fresh HTTPS requests of the logged-in client all along (about 8 a second).
        Capture(Driver("ask " + std::to_string(mBase + 400) + " 1 " + std::to_string(row.mSeconds * 8) + " '" +
                       kAuthorization + "' '" + asked + "'") +
                " > /dev/null 2>&1 & " +
                Driver("churn " + std::to_string(row.mTls ? mBase + 400 : mBase) + " " + std::to_string(program.Pid()) +
                       " " + std::to_string(row.mSeconds) + " 2000 '" + out + "' " + row.mKind) +
                "; wait");
        client.Stop();
        const Json::Value v = ReadJson(out);
        const Json::Value tls = ReadJson(asked);
        ASSERT_TRUE(v.isMember("most_over")) << ReadFile(out);
        EXPECT_GE(v["made"].asInt(), row.mSeconds * 1900) << row.mKind;
        EXPECT_LT(v["most_over"].asInt(), 1000) << row.mKind << ": descriptors held past the connections open";
        EXPECT_EQ(client.mFailed.load(), 0) << row.mKind << ": of " << client.mAsked.load();
        EXPECT_EQ(tls["failed"].asInt(), 0) << row.mKind << ": fresh HTTPS requests of the logged-in client";
        double tlsLongest = 0;
        for (const auto& ms : tls["ms"]) tlsLongest = std::max(tlsLongest, ms.asDouble());
        std::printf(
            "[ figures  ] churn %s: %d connections opened and closed in %d s: descriptors past those open at most "
            "%d; the logged-in client's longest wait %.1f ms (%d asked), over fresh HTTPS %.1f ms (%u answered, %d "
            "failed)\n",
            row.mKind, v["made"].asInt(), row.mSeconds, v["most_over"].asInt(), client.mLongest.load(),
            client.mAsked.load(), tlsLongest, tls["ms"].size(), tls["failed"].asInt());
    }
}

// 100,000 each of 404s, wrong Hosts, garbage TLS openings and bad bodies to a public route, all
// at once: the log files other than the access log grow by less than 100 KB, and no network line
// stands there more often in one shape than once a minute (its first, then one a minute later with
// its count, and so on while the flood lasts: some 100 s, twice; on a busy machine, minutes),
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
        if (std::string(kind) != "tls") {
            EXPECT_EQ(v["answers"].asInt(), kEach)
                << kind << ": connections without an answer ended by " << v["unanswered"].toStyledString();
        }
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
    // Every line of the flood is written by now: each shape may stand there once a minute since it began.
    const auto logged = std::chrono::steady_clock::now() - start;
    const int allowed = 1 + static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(logged).count());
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
    for (const auto& [shape, count] : shapes) EXPECT_LE(count, allowed) << shape;
}

// Floods of each refusal the request parser makes (a bad or huge Content-Length, a length beside
// a chunked coding, unknown or doubled codings, folded, colon-less and spaced field lines, a field
// name or a query key over 255 bytes, a head over 64 KiB, a chunked body past the route's limit,
// a bad chunk line, an unknown method or version, a bad request line, a missing or doubled Host),
// 100,000 each, and 60,000 resets: wherever a line they cause is written (a network thread, the
// handling of a stranger's request, the socket layer's debug lines), no line shape stands in the
// grown log more than once per started minute of the floods plus its count line.
TEST_F(ChirpadooStrangerE2E, FloodsOfEachRefusalAndOfResetsWriteEachLineOnceAMinute) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    cProgram program = Start(mDir.Path());
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    constexpr int each = 100000;
    const std::vector<std::string> kinds = {"length",    "huge",   "dual",   "coding", "twicechunked", "fold",
                                            "colon",     "space",  "field",  "query",  "bighead",      "chunked",
                                            "chunkline", "method", "nohost", "twice",  "line",         "version"};
    std::this_thread::sleep_for(1s);
    const std::string logPath = mDir.Path() + "/logs/chirpadoo.syslog";
    const uintmax_t logBefore = std::filesystem::file_size(logPath);
    const auto before = LogBytes(mDir.Path());
    const auto start = std::chrono::steady_clock::now();
    std::string command;
    auto flood = [&](const std::string& kind, int count) {
        command += Driver("flood " + kind + " " + std::to_string(mBase) + " " + std::to_string(count) + " '" +
                          mDir.Path() + "/flood-" + kind + ".json'") +
                   " & ";
    };
    for (const std::string& kind : kinds) flood(kind, each);
    flood("reset", each * 6 / 10);
    Capture(command + "wait");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const std::string& kind : kinds) {
        const Json::Value v = ReadJson(mDir.Path() + "/flood-" + kind + ".json");
        EXPECT_EQ(v["sent"].asInt(), each) << kind;
    }
    EXPECT_EQ(ReadJson(mDir.Path() + "/flood-reset.json")["sent"].asInt(), each * 6 / 10);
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
    const std::string log = ReadFile(logPath).substr(static_cast<size_t>(logBefore));
    // Shapes: the line with its time and numbers left out; the count a limited line carries too.
    std::map<std::string, int> shapes;
    std::istringstream lines(log);
    const std::regex digits("[0-9]+");
    const std::regex note(" \\(# more like it not logged\\)$");
    for (std::string line; std::getline(lines, line);) {
        const size_t text = line.find("] ");
        std::string shape = std::regex_replace(text == std::string::npos ? line : line.substr(text + 2), digits, "#");
        ++shapes[std::regex_replace(shape, note, "")];
    }
    const int minutes = static_cast<int>(seconds / 60.0) + 1;
    int most = 0;
    for (const auto& [shape, count] : shapes) {
        EXPECT_LE(count, minutes + 1) << shape;
        most = std::max(most, count);
    }
    std::printf(
        "[ figures  ] %d each of %zu refusals and %d resets in %.1f s: the log grew by %ju bytes in %zu line "
        "shapes, the most lines of one shape %d; the access log grew by %ju bytes\n",
        each, kinds.size(), each * 6 / 10, seconds, last.first - before.first, shapes.size(), most,
        last.second - before.second);
}

// 10,000 connections from 50 addresses that send a ClientHello (HTTPS) or the start of a head
// (plain) and then nothing are ended by the head rule, 20 s after their first byte, not by the
// 60 s no-traffic time-out (those past an address's share of handshakes are closed as they
// come); what they held is given back. Meanwhile every fresh HTTPS connection of the logged-in
// client is answered under 2 s, and all but at most one of twenty within three times its longest
// time before the burst: the handshakes are stepped by address in turn. Their cost a connection (once stepped) and the
// logged-in client's waits are printed (figures).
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
        // Fresh HTTPS connections of the logged-in client, before the burst and during it.
        auto askTls = [&](int count, const std::string& name) {
            const std::string out = mDir.Path() + "/" + name + ".json";
            Capture(Driver("ask " + std::to_string(mBase + 400) + " 1 " + std::to_string(count) + " '" +
                           kAuthorization + "' '" + out + "'"));
            return ReadJson(out);
        };
        const Json::Value quiet = askTls(10, "quiet-" + what);
        double quietLongest = 0;
        for (const auto& ms : quiet["ms"]) quietLongest = std::max(quietLongest, ms.asDouble());
        EXPECT_EQ(quiet["failed"].asInt(), 0) << what;
        cLoggedIn client(mBase);
        Capture(Driver(std::string("stall ") + (tls ? "tls " : "plain ") + std::to_string(tls ? mBase + 400 : mBase) +
                       " " + std::to_string(kStalled) + " '" + ready + "'") +
                " > '" + ready + ".out' 2>&1 &");
        ASSERT_TRUE(WaitFor([&] { return !ReadFile(ready).empty(); }, 120s)) << what;
        int pid = 0, opened = 0, refused = 0;
        std::istringstream(ReadFile(ready)) >> pid >> opened >> refused;
        EXPECT_EQ(opened + refused, kStalled) << what;
        const Json::Value busy = askTls(20, "busy-" + what);
        double busyLongest = 0;
        int overThreeTimes = 0;
        for (const auto& ms : busy["ms"]) {
            busyLongest = std::max(busyLongest, ms.asDouble());
            if (ms.asDouble() >= 3 * quietLongest) ++overThreeTimes;
        }
        EXPECT_EQ(busy["failed"].asInt(), 0) << what;
        // Waiting behind the burst's handshakes shows in every connection made while it is
        // stepped (seconds each); a machine shared with other work can hold back the odd one of
        // twenty for a moment, so one over three times its time before, under 2 s, is let be.
        EXPECT_LT(busyLongest, 2000.0) << what;
        EXPECT_LE(overThreeTimes, 1)
            << what << ": the logged-in client's fresh HTTPS connections, longest before the burst " << quietLongest
            << " ms, during it " << busyLongest << " ms";
        // The held handshakes are all stepped by now (16 a pass): what each holds then.
        std::this_thread::sleep_for(4s);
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
            "[ figures  ] %s: %d stalled connections (%d refused as they came) held %.1f kB each; all closed %.1f s "
            "after their bytes at the latest; resident size %ld kB before, %ld kB held, %ld kB after; the logged-in "
            "client's longest wait %.1f ms; its fresh HTTPS connections at most %.1f ms before the burst, %.1f ms "
            "during it (%d of 20 over three times the longest before)\n",
            what.c_str(), opened, refused, perConnection[tls ? 1 : 0], done["longest_s"].asDouble(), before, held,
            after, client.mLongest.load(), quietLongest, busyLongest, overThreeTimes);
    }
    // The head rule ended them (its line is written once a minute), never the no-traffic time-out.
    const std::string log = ReadFile(logPath).substr(static_cast<size_t>(logBefore));
    EXPECT_NE(log.find("request head not complete in 20 s"), std::string::npos);
    EXPECT_EQ(log.find("cZKConnectionPool::DoSelect.timeout"), std::string::npos);
}

// 60 clients each ask a 5 MB media file (public) and read nothing: the program reads the file as
// each socket takes it, so its resident size grows by less than 30 MB; a client that then reads
// slowly still gets the whole file.
TEST_F(ChirpadooStrangerE2E, SixtyUnreadFileAnswersHoldLittleMemory) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    constexpr int kClients = 60;
    constexpr size_t kFileSize = 5u * 1024u * 1024u;
    std::string content(kFileSize, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 7);
    std::filesystem::create_directories(mDir.Path() + "/media");
    std::ofstream(mDir.Path() + "/media/big.bin", std::ios::binary) << content;
    cProgram program = Start(mDir.Path());
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    std::this_thread::sleep_for(1s);
    const long before = RssKb(program.Pid());
    const std::string ask = "GET /media/big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(mBase) + "\r\n\r\n";
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small window: the file waits in the program, not in the system's buffers.
        const int window = 32 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        const sockaddr_in a = Loopback(mBase);
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
        clients.push_back(fd);
    }
    // Each answer goes as far as its socket takes it, then waits.
    std::this_thread::sleep_for(3s);
    const long held = RssKb(program.Pid());
    EXPECT_LT(held - before, 30 * 1024) << "kB the program grew by, " << before << " kB before";
    // A slow reader gets every byte.
    std::string got;
    char buf[16384];
    size_t body = std::string::npos;
    timeval tv{20, 0};
    setsockopt(clients[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (body == std::string::npos || got.size() < body + kFileSize) {
        const ssize_t n = recv(clients[0], buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (body == std::string::npos && got.find("\r\n\r\n") != std::string::npos) body = got.find("\r\n\r\n") + 4;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_NE(body, std::string::npos) << got.substr(0, 200);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
    EXPECT_TRUE(got.substr(body) == content) << got.size() - body << " body bytes of " << kFileSize;
    std::printf(
        "[ figures  ] %d clients reading nothing of a %zu-byte file: resident size %ld kB before, %ld kB with "
        "them (+%ld kB)\n",
        kClients, kFileSize, before, held, held - before);
    for (int fd : clients) close(fd);
}
