// The routes anybody may call (sign-in returns, PayPal's notifications, the game's reports) in the
// real program: 60 MiB bodies sent to them from a foreign page, announced and chunked, as JSON and
// as form uploads, twenty at a time, are refused with 413 before the sender got far, and the
// program stays as small as it was;
// a logged-in dashboard's requests go on meanwhile. A report nested past the JSON depth limit is
// refused as any bad report is. The closing lines print the time to each 413 and the dashboard's
// /version p99 with and without the attack (figures, not assertions).
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "e2e_support.h"
#include "zktest_proc.h"

namespace {

using namespace e2e;

const std::string kPassword = "public routes";
const std::string kAuthorization = "Basic YWRtaW46cHVibGljIHJvdXRlcw==";  // admin:public routes
constexpr size_t kBodyBytes = 60u << 20;
constexpr int kSenders = 20;
// The attack on every route is repeated, and the quiet dashboard asked as often, so that each
// p99 stands on about a thousand answers rather than a few hundred.
constexpr int kRounds = 3;
constexpr size_t kQuietRequests = 1000;

const char* const kPublicRoutes[] = {
    "/plugin/qxcsgo/gamestate",   "/plugin/qxpaypal/ipn",    "/plugin/qxpaypal/test",
    "/plugin/qxpaypal/token",     "/plugin/qxtwitch/authorize", "/plugin/qxyoutube/token",
};

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// One sender of a large body: its head, then as much of the body as the program takes, until an
// answer comes or the connection ends.
struct cSender {
    int mFd = -1;
    std::string mHead;
    size_t mHeadSent = 0;
    size_t mBodySent = 0;  // body bytes (chunk lines included) the kernel took
    std::string mAnswer;
    bool mDone = false;
    std::chrono::steady_clock::time_point mStart, mAnswered;
};

// Twenty senders of one route and mode, all at once. Each gets its answer's first line in
// `status` (empty when none came), the body bytes it had written by then, and the time it took.
struct cBatch {
    std::vector<std::string> mStatus;
    std::vector<size_t> mSent;
    std::vector<double> mMs;
};

cBatch SendLargeBodies(int port, const std::string& route, bool chunked, bool form) {
    // The body: a block of 'a', framed as 1 MiB chunks when chunked.
    static const std::string kBlock(1u << 20, 'a');
    static const std::string kChunk = "100000\r\n" + kBlock + "\r\n";
    const std::string& unit = chunked ? kChunk : kBlock;
    const size_t total = chunked ? (kBodyBytes >> 20) * kChunk.size() : kBodyBytes;
    std::vector<cSender> senders(kSenders);
    for (cSender& s : senders) {
        s.mFd = LoopbackConnect(port, 60);
        s.mHead = "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nOrigin: https://evil.example\r\nContent-Type: " +
                  (form ? "multipart/form-data; boundary=b" : "application/json") + "\r\n" +
                  (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                           : "Content-Length: " + std::to_string(kBodyBytes) + "\r\n") +
                  "\r\n";
        s.mStart = std::chrono::steady_clock::now();
        if (s.mFd < 0) s.mDone = true;
        if (s.mFd >= 0) {
            // A send buffer of its own size: left to grow, the kernel takes up to 4 MiB of a body the
            // program never reads whenever its answer comes late on a busy machine, and "written"
            // would count the sender's own buffer. Capped, more than a few MiB written means the
            // program read the body.
            const int sendBuffer = 512 * 1024;
            setsockopt(s.mFd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
            fcntl(s.mFd, F_SETFL, fcntl(s.mFd, F_GETFL) | O_NONBLOCK);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + zktest::Scaled(120s);
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<cSender*> who;
        for (cSender& s : senders) {
            if (s.mDone) continue;
            const bool more = s.mHeadSent < s.mHead.size() || s.mBodySent < total;
            fds.push_back({s.mFd, static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0});
            who.push_back(&s);
        }
        if (fds.empty() || std::chrono::steady_clock::now() > deadline) break;
        if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            cSender& s = *who[i];
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                const ssize_t n = recv(s.mFd, buf, sizeof buf, 0);
                if (n > 0) {
                    if (s.mAnswer.empty()) s.mAnswered = std::chrono::steady_clock::now();
                    s.mAnswer.append(buf, static_cast<size_t>(n));
                    // The status line is all this needs: the sender stops there.
                    if (s.mAnswer.find("\r\n") != std::string::npos) s.mDone = true;
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    s.mDone = true;
                }
                if (s.mDone) continue;
            }
            if (fds[i].revents & POLLOUT) {
                if (s.mHeadSent < s.mHead.size()) {
                    const ssize_t n = send(s.mFd, s.mHead.data() + s.mHeadSent, s.mHead.size() - s.mHeadSent, MSG_NOSIGNAL);
                    if (n > 0) s.mHeadSent += static_cast<size_t>(n);
                } else {
                    const size_t at = s.mBodySent % unit.size();
                    const size_t n = std::min(unit.size() - at, total - s.mBodySent);
                    const ssize_t w = send(s.mFd, unit.data() + at, n, MSG_NOSIGNAL);
                    if (w > 0) s.mBodySent += static_cast<size_t>(w);
                    else if (errno != EAGAIN && errno != EWOULDBLOCK) s.mDone = true;
                }
            }
        }
    }
    cBatch batch;
    for (cSender& s : senders) {
        const size_t eol = s.mAnswer.find("\r\n");
        batch.mStatus.push_back(eol == std::string::npos ? s.mAnswer.substr(0, 40) : s.mAnswer.substr(0, eol));
        batch.mSent.push_back(s.mBodySent);
        batch.mMs.push_back(s.mAnswer.empty() ? -1.0 : Ms(s.mAnswered - s.mStart));
        if (s.mFd >= 0) close(s.mFd);
    }
    return batch;
}

// A logged-in dashboard asking for /version on one kept connection until told to stop; the time
// of each answer in milliseconds.
class cDashboard {
public:
    explicit cDashboard(int port) : mPort(port) {}
    std::vector<double> Run(const std::atomic<bool>& stop, size_t atLeast) {
        std::vector<double> times;
        int fd = -1;
        const std::string request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(mPort) +
                                    "\r\nAuthorization: " + kAuthorization + "\r\n\r\n";
        while (!stop.load() || times.size() < atLeast) {
            if (fd < 0) fd = LoopbackConnect(mPort, 60);
            if (fd < 0) break;
            const auto start = std::chrono::steady_clock::now();
            std::string in;
            bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
            size_t need = std::string::npos;
            while (ok) {
                const size_t head = in.find("\r\n\r\n");
                if (head != std::string::npos && need == std::string::npos) {
                    const size_t at = in.find("Content-Length: ");
                    need = head + 4 + (at != std::string::npos && at < head ? std::stoul(in.substr(at + 16)) : 0);
                }
                if (need != std::string::npos && in.size() >= need) break;
                char buf[8192];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) ok = false;
                else in.append(buf, static_cast<size_t>(n));
            }
            if (!ok || in.rfind("HTTP/1.1 200", 0) != 0) {
                ++mFailures;
                close(fd);
                fd = -1;
                if (mFailures > 20) break;
                continue;
            }
            times.push_back(Ms(std::chrono::steady_clock::now() - start));
        }
        if (fd >= 0) close(fd);
        return times;
    }
    int Failures() const { return mFailures; }

private:
    int mPort;
    int mFailures = 0;
};

long RssKb(pid_t pid) { return zktest::ProcStatusKb("VmRSS:", std::to_string(pid)); }

// The senders on one half of the CPUs, the program and the dashboard on the other (with 4 or
// more; fewer: all where they were). A loopback wakeup puts the woken thread on the waker's CPU,
// and a sender busy copying 1 MiB sends is not preempted before its slice ends: the dashboard's
// and the program's threads would wait milliseconds for a CPU there, a tail of the test's own
// load generator, not the program's. Threads started and programs forked take the caller's set.
class cCpuHalves {
public:
    cCpuHalves() {
        CPU_ZERO(&mAll);
        CPU_ZERO(&mSenders);
        CPU_ZERO(&mServed);
        if (sched_getaffinity(0, sizeof mAll, &mAll) != 0 || CPU_COUNT(&mAll) < 4) return;
        const int half = CPU_COUNT(&mAll) / 2;
        for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &mAll)) CPU_SET(cpu, seen++ < half ? &mSenders : &mServed);
        mSplit = true;
    }
    // A test that stops early leaves no later one on half the CPUs.
    ~cCpuHalves() { All(); }
    cCpuHalves(const cCpuHalves&) = delete;
    cCpuHalves& operator=(const cCpuHalves&) = delete;
    // The calling thread on the senders' half, on the program's and dashboard's, or back on all.
    void Senders() const { Place(mSenders); }
    void Served() const { Place(mServed); }
    void All() const { Place(mAll); }

private:
    void Place(const cpu_set_t& set) const {
        if (mSplit) sched_setaffinity(0, sizeof set, &set);
    }
    cpu_set_t mAll, mSenders, mServed;
    bool mSplit = false;
};

// The processor time (microseconds) the program's read threads, which serve every connection,
// used so far.
long ReadThreadMicroseconds(pid_t pid) {
    long long ns = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        if (ReadFile(task.path().string() + "/comm").find("-ClientR") == std::string::npos) continue;
        // The first field: the time on a CPU in nanoseconds.
        ns += std::atoll(ReadFile(task.path().string() + "/schedstat").c_str());
    }
    return static_cast<long>(ns / 1000);
}

class ChirpadooPublicRoutesE2E : public ChirpadooE2E {};

}  // namespace

TEST_F(ChirpadooPublicRoutesE2E, LargeBodiesFromAForeignPageGet413BeforeTheyAreReadAndTheProgramStaysSmall) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    const cCpuHalves cpus;
    cpus.Served();
    cProgram program(mDir.Path(), Args({"-adminPassword=" + kPassword}));
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    // Every route is there and public: a GET without login is not refused for want of one.
    for (const char* route : kPublicRoutes) {
        const cHttpReply reply = LocalHttp("127.0.0.1", mBase, "GET", route);
        EXPECT_NE(reply.status, 401) << route;
        EXPECT_NE(reply.status, 404) << route;
    }

    // The dashboard alone first.
    cDashboard dashboard(mBase);
    std::atomic<bool> stop{true};
    const std::vector<double> quiet = dashboard.Run(stop, kQuietRequests);
    const long before = RssKb(program.Pid());
    ASSERT_GT(before, 0);

    stop = false;
    std::vector<double> during;
    std::thread client([&] { during = dashboard.Run(stop, 0); });
    cpus.Senders();
    std::vector<double> announcedMs, chunkedMs, formMs;
    size_t mostSent = 0, mostFormSent = 0;
    long peak = before;
    for (int round = 0; round < kRounds; ++round) {
    for (const char* route : kPublicRoutes) {
        for (const bool chunked : {false, true}) {
            // A form upload is held to the route's limit as any other body is.
            for (const bool form : {false, true}) {
                const cBatch batch = SendLargeBodies(mBase, route, chunked, form);
                peak = std::max(peak, RssKb(program.Pid()));
                const std::string what =
                    std::string(route) + (chunked ? " chunked" : " announced") + (form ? " form" : "");
                for (int i = 0; i < kSenders; ++i) {
                    EXPECT_EQ(batch.mStatus[i].rfind("HTTP/1.1 413", 0), 0u) << what << ": " << batch.mStatus[i];
                    EXPECT_LT(batch.mSent[i], 4u << 20) << what;
                    (form ? mostFormSent : mostSent) = std::max(form ? mostFormSent : mostSent, batch.mSent[i]);
                    (form ? formMs : chunked ? chunkedMs : announcedMs).push_back(batch.mMs[i]);
                }
            }
        }
    }
    }
    stop = true;
    client.join();
    cpus.All();
    // Closed connections' sockets linger a few seconds before they go. The sanitizers
    // keep freed memory aside (quarantine, their allocator's caches), which the resident size
    // would count: there it is only shown.
    long after = 0;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    WaitFor([&] { return (after = RssKb(program.Pid())) - before < 8 * 1024; }, 10s);
#else
    EXPECT_TRUE(WaitFor([&] { return (after = RssKb(program.Pid())) - before < 8 * 1024; }, 60s))
        << "kB the program's resident size grew by (" << before << " -> " << after << ")";
#endif
    EXPECT_EQ(dashboard.Failures(), 0);
    EXPECT_FALSE(during.empty());

    // A report nested past the depth limit is a bad report: answered 200 as every report is,
    // refused in one line a minute in the log file, with no assertion; the terminal says nothing.
    const std::string logPath = mDir.Path() + "/logs/chirpadoo.syslog";
    const size_t logged = ReadFile(logPath).size();
    const size_t said = program.Output().size();
    const std::string deep(60000, '[');
    for (int i = 0; i < 20; ++i) {
        const cHttpReply reply = LocalHttp("127.0.0.1", mBase, "POST", "/plugin/qxcsgo/gamestate", deep, "application/json");
        EXPECT_EQ(reply.status, 200);
    }
    EXPECT_TRUE(WaitFor([&] { return ReadFile(logPath).find("game-state report refused", logged) != std::string::npos; },
                        30s));
    const std::string output = ReadFile(logPath).substr(logged);
    EXPECT_EQ(program.Output().substr(said), "");
    size_t refusals = 0;
    for (size_t at = output.find("game-state report refused"); at != std::string::npos;
         at = output.find("game-state report refused", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 1u) << output.substr(0, 2000);
    // No assertion, no call stack, no handler failure.
    for (const char* word : {"ASSERT", "not available)", "failed:", "threw"})
        EXPECT_EQ(output.find(word), std::string::npos) << word << ": " << output.substr(0, 2000);

    std::printf("[ figures  ] time to 413 (ms), announced: median %.1f, max %.1f; chunked: median %.1f, max %.1f\n",
                Percentile(announcedMs, 0.5), Percentile(announcedMs, 1.0), Percentile(chunkedMs, 0.5),
                Percentile(chunkedMs, 1.0));
    std::printf("[ figures  ] time to 413 (ms), form uploads: median %.1f, max %.1f\n", Percentile(formMs, 0.5),
                Percentile(formMs, 1.0));
    std::printf("[ figures  ] most body bytes a sender wrote before its 413: %zu (form uploads: %zu)\n", mostSent,
                mostFormSent);
    std::printf("[ figures  ] dashboard /version p99 (ms): %.2f alone (%zu requests), %.2f during the attack (%zu)\n",
                Percentile(quiet, 0.99), quiet.size(), Percentile(during, 0.99), during.size());
    std::printf("[ figures  ] resident size (kB): %ld before, %ld at most between batches, %ld after\n", before, peak,
                after);
}

// A chunked body from a foreign page is refused alike on both listeners: twenty senders at once,
// curl (which waits for "100 Continue") and a client of the test's own that sends at once, each
// answered 413 after less than 4 MiB of its 60 MiB. The read thread's processor time per batch
// is printed for each listener (figures).
TEST_F(ChirpadooPublicRoutesE2E, AChunkedBodyFromAForeignPageGets413EarlyOnBothListeners) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    cProgram program(mDir.Path(), Args({"-adminPassword=" + kPassword}));
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    const std::string body = mDir.Path() + "/body.bin";
    {
        std::ofstream out(body, std::ios::binary);
        const std::string block(1u << 20, 'a');
        for (size_t i = 0; i < (kBodyBytes >> 20); ++i) out << block;
    }
    const std::string route = "/plugin/qxpaypal/ipn";
    const struct {
        bool mTls;
        bool mCurl;
    } kRows[] = {{false, true}, {true, true}, {false, false}, {true, false}};
    for (const auto& row : kRows) {
        const int port = row.mTls ? mBase + 400 : mBase;
        const std::string what = std::string(row.mTls ? "https" : "http") + (row.mCurl ? " curl" : " own client");
        const long micros = ReadThreadMicroseconds(program.Pid());
        std::string out;
        if (row.mCurl) {
            // Each curl prints its status and the bytes it uploaded; "Expect: 100-continue" has it
            // send the body only after the interim answer.
            const std::string curl = "curl -k -s -o /dev/null --max-time 100 -w '%{http_code}\\t%{size_upload}\\n' "
                                     "-H 'Origin: https://evil.example' -H 'Content-Type: application/json' "
                                     "-H 'Transfer-Encoding: chunked' -H 'Expect: 100-continue' --data-binary '@" +
                                     body + "' '" + Url(route, row.mTls) + "'";
            out = Capture("for i in $(seq " + std::to_string(kSenders) + "); do " + curl + " & done; wait");
        } else {
            out = Capture("python3 '" + zktest::SourcePath("tests/e2e/chunked_sender.py") + "' " + std::to_string(port) +
                          (row.mTls ? " tls " : " plain ") + route + " " + std::to_string(kSenders) + " " +
                          std::to_string(kBodyBytes >> 20));
        }
        const long used = ReadThreadMicroseconds(program.Pid()) - micros;
        std::istringstream lines(out);
        std::string line;
        int answers = 0;
        size_t most = 0;
        while (std::getline(lines, line)) {
            const size_t tab = line.find('\t');
            ASSERT_NE(tab, std::string::npos) << what << ": " << out;
            const std::string status = line.substr(0, tab);
            const size_t sent = std::stoull(line.substr(tab + 1));
            EXPECT_TRUE(status == "413" || status.rfind("HTTP/1.1 413", 0) == 0) << what << ": " << line;
            EXPECT_LT(sent, 4u << 20) << what;
            most = std::max(most, sent);
            ++answers;
        }
        EXPECT_EQ(answers, kSenders) << what << ": " << out;
        std::printf("[ figures  ] %s: %d senders, most body bytes written before the 413: %zu; read threads' "
                    "processor time %.1f ms\n",
                    what.c_str(), answers, most, used / 1000.0);
        if (row.mCurl) {
            // What as many curl connections cost the read threads without a body (a GET each, its
            // TLS handshake included): the rest is what the bodies cost.
            const long start = ReadThreadMicroseconds(program.Pid());
            Capture("for i in $(seq " + std::to_string(kSenders) + "); do curl -k -s -o /dev/null --max-time 100 '" +
                    Url("/version", row.mTls) + "' & done; wait");
            const long connections = ReadThreadMicroseconds(program.Pid()) - start;
            std::printf("[ figures  ] %s: %d connections with a GET each %.1f ms; the bodies' part %.1f ms\n", what.c_str(),
                        kSenders, connections / 1000.0, (used - connections) / 1000.0);
        }
        // The program answers right after.
        EXPECT_EQ(LocalHttp("127.0.0.1", mBase, "GET", "/version").status, 401) << what;
    }
}

// One client on each listener writes 20,000 pipelined requests for the sign-in page's public
// script and reads none of the answers: the program holds a few of them, not all, and its
// resident size stays within 16 MB of what it was; with nothing moving, the program ends the
// connection after its no-traffic time-out.
TEST_F(ChirpadooPublicRoutesE2E, PipelinedRequestsWhoseAnswersNobodyReadsAreHeldInTheClientsSocket) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    cProgram program(mDir.Path(), Args({"-adminPassword=" + kPassword}));
    ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
    const std::string path = "/js/form.js";
    ASSERT_EQ(LocalHttp("127.0.0.1", mBase, "GET", path).status, 200);
    constexpr int kRequests = 20000;
    const std::string peak = "/proc/" + std::to_string(program.Pid()) + "/clear_refs";
    struct cRow {
        bool mTls;
        std::string mStatus;
    };
    cRow rows[] = {{false, ""}, {true, ""}};
    auto status = [](const cRow& row) {
        std::istringstream text(ReadFile(row.mStatus));
        Json::Value v;
        Json::CharReaderBuilder reader;
        std::string errors;
        Json::parseFromStream(reader, text, &v, &errors);
        return v;
    };
    for (cRow& row : rows) {
        const std::string what = row.mTls ? "https" : "http";
        row.mStatus = mDir.Path() + "/flood-" + what + ".json";
        // The peak set back to the current size: what this client costs shows in its growth.
        std::ofstream(peak) << "5";
        const long before = zktest::ProcStatusKb("VmHWM:", std::to_string(program.Pid()));
        // The client ends by itself once the program closed its connection (or after 300 s).
        Capture("python3 '" + zktest::SourcePath("tests/e2e/pipeline_flood.py") + "' " +
                std::to_string(row.mTls ? mBase + 400 : mBase) + (row.mTls ? " tls " : " plain ") +
                std::to_string(kRequests) + " " + path + " '" + row.mStatus + "' 300 > '" + row.mStatus +
                ".out' 2>&1 &");
        // Settled: the request bytes the program took stayed the same for two seconds.
        Json::UInt64 last = ~0ull;
        auto since = std::chrono::steady_clock::now();
        WaitFor(
            [&] {
                const Json::Value v = status(row);
                if (!v.isMember("sent")) return false;
                if (!v["established"].asBool()) return true;
                if (v["sent"].asUInt64() != last) {
                    last = v["sent"].asUInt64();
                    since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - since > 2s;
            },
            120s);
        const long grown = zktest::ProcStatusKb("VmHWM:", std::to_string(program.Pid())) - before;
        const Json::Value v = status(row);
        EXPECT_TRUE(v["established"].asBool()) << what;
        EXPECT_LT(grown, 16 * 1024) << what << ": kB the program's peak resident size grew by";
        std::printf("[ figures  ] %s: %d pipelined requests, %llu request bytes taken, peak resident size grew by "
                    "%ld kB\n",
                    what.c_str(), kRequests, static_cast<unsigned long long>(v["sent"].asUInt64()), grown);
    }
    // Nothing moves on either connection: the program ends both after its no-traffic time-out.
    for (cRow& row : rows) {
        EXPECT_TRUE(WaitFor([&] { return !status(row)["established"].asBool(); }, 150s)) << (row.mTls ? "https" : "http");
    }
    // And it answers as before.
    EXPECT_EQ(LocalHttp("127.0.0.1", mBase, "GET", path).status, 200);
}

// What 10,000 connections that send nothing cost, on each listener, in a program of its own: the
// HTTPS listener's within twice the plain one's (a TLS connection's state and buffers come with
// its first bytes). The time of the next answers after they all close is printed (figures).
TEST_F(ChirpadooPublicRoutesE2E, IdleConnectionsCostAboutTheSameOnBothListeners) {
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    constexpr int kIdle = 10000;
    auto fds = [](pid_t pid) {
        std::error_code error;
        const std::filesystem::directory_iterator list("/proc/" + std::to_string(pid) + "/fd", error);
        return error ? 0 : static_cast<int>(std::distance(list, std::filesystem::directory_iterator()));
    };
    // One request on `fd` (a kept connection when open), answered whole: its time in ms, or -1.
    auto ask = [this](int& fd) {
        const auto start = std::chrono::steady_clock::now();
        if (fd < 0) fd = LoopbackConnect(mBase, 60);
        const std::string request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(mBase) + "\r\n\r\n";
        if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return -1.0;
        std::string in;
        for (;;) {
            const size_t head = in.find("\r\n\r\n");
            if (head != std::string::npos) {
                const size_t at = in.find("Content-Length: ");
                const size_t need = head + 4 + (at != std::string::npos && at < head ? std::stoul(in.substr(at + 16)) : 0);
                if (in.size() >= need) break;
            }
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return -1.0;
            in.append(buf, static_cast<size_t>(n));
        }
        return Ms(std::chrono::steady_clock::now() - start);
    };
    long grown[2] = {0, 0};
    for (const bool tls : {false, true}) {
        const std::string what = tls ? "https" : "http";
        const std::string folder = mDir.Path() + "/" + what;
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        ASSERT_TRUE(LinkWebFolders(folder));
        cProgram program(folder, Args({"-adminPassword=" + kPassword}));
        ASSERT_TRUE(program.WaitForHttp(mBase)) << program.Output();
        int kept = -1;
        ASSERT_GE(ask(kept), 0.0);
        const long before = RssKb(program.Pid());
        const int openBefore = fds(program.Pid());
        // The connections come from many loopback addresses (the program takes a few hundred
        // from one); the peer holds them until it is killed, when they close at once.
        const std::string ready = folder + "/idle.ready";
        Capture("python3 '" + zktest::SourcePath("tests/e2e/idle_connections.py") + "' " +
                std::to_string(tls ? mBase + 400 : mBase) + " " + std::to_string(kIdle) + " '" + ready + "' > '" +
                ready + ".out' 2>&1 &");
        ASSERT_TRUE(WaitFor([&] { return !ReadFile(ready).empty(); }, 60s)) << what;
        pid_t peer = 0;
        int opened = 0;
        std::istringstream(ReadFile(ready)) >> peer >> opened;
        ASSERT_GT(peer, 0);
        EXPECT_EQ(opened, kIdle) << what;
        // Taken up: the program's descriptors grew by them (a few of its own may have closed meanwhile).
        EXPECT_TRUE(WaitFor([&] { return fds(program.Pid()) >= openBefore + kIdle - kIdle / 100; }, 30s))
            << what << ": " << fds(program.Pid()) - openBefore;
        // Settled: the accepted connections are in their pools.
        std::this_thread::sleep_for(2s);
        grown[tls ? 1 : 0] = RssKb(program.Pid()) - before;
        EXPECT_GE(ask(kept), 0.0) << what;
        kill(peer, SIGKILL);
        const double keptMs = ask(kept);
        int fresh = -1;
        const double freshMs = ask(fresh);
        EXPECT_GE(keptMs, 0.0) << what;
        EXPECT_GE(freshMs, 0.0) << what;
        std::printf("[ figures  ] %s: %d idle connections grew the resident size by %ld kB; after they closed, the "
                    "kept client's next answer %.1f ms, a fresh client's %.1f ms\n",
                    what.c_str(), kIdle, grown[tls ? 1 : 0], keptMs, freshMs);
        if (kept >= 0) close(kept);
        if (fresh >= 0) close(fresh);
    }
    // The plain listener's cost, a few MB, is taken as at least 4 MB: the resident size moves by
    // that much on its own.
    EXPECT_LE(grown[1], 2 * std::max(grown[0], 4096L)) << "kB: https " << grown[1] << ", http " << grown[0];
}
