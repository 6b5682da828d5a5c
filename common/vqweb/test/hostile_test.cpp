// The server against clients that try to exhaust it: many idle connections from one address,
// request heads that never end, and a process out of descriptors.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "connectiontcp.h"
#include "httpd_test_support.h"
#include "zktest_proc.h"
#include "zktime_fake.h"

using namespace webtest;

namespace {

// Opens `count` connections from the source address (each sends the start of a head that never
// ends when the mode is "head"), then one client from 127.0.0.1 asks for /api/get. Prints
// {"connected": n, "wanted": connections tried, "error": why the opening stopped early,
//  "answer": text, "closed": idle connections the server had closed by then}.
const char* kFloodScript = R"PY(
import json, resource, socket, sys
port, source, count, mode, out = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
# A machine whose descriptor limit is lower gets as many as it allows, with room to spare.
count = min(count, hard - 64)
held = []
error = ''
try:
    for i in range(count):
        s = socket.socket()
        s.bind((source, 0))
        s.settimeout(60)
        s.connect(('127.0.0.1', port))
        if mode == 'head':
            s.sendall(b'GET /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ')
        held.append(s)
except Exception as e:
    error = repr(e)
c = socket.create_connection(('127.0.0.1', port), timeout=120)
c.sendall(b'GET /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n')
got = b''
try:
    while True:
        d = c.recv(65536)
        if not d:
            break
        got += d
except Exception as e:
    got += repr(e).encode()
closed = 0
for s in held:
    s.setblocking(False)
    try:
        if s.recv(1) == b'':
            closed += 1
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
json.dump({'connected': len(held), 'wanted': count, 'error': error, 'answer': got.decode('latin-1'),
           'closed': closed}, open(out, 'w'))
)PY";

size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

class HttpdHostile : public cHttpdFixture {
protected:
    void SetUp() override {
        // The network's timers (head timeout, accept back-off, report interval) run on the test's clock.
        ZKNet::SetClock(&mClock);
        cHttpdFixture::SetUp();
        ClearLog();
        ZKSetLogSink(&CaptureLog, nullptr);
    }
    void TearDown() override {
        ZKSetLogSink(nullptr, nullptr);
        cHttpdFixture::TearDown();
        ZKNet::SetClock(nullptr);
    }
    std::string Flood(uint16 port, const char* source, int count, const char* mode, const std::string& out) {
        const std::string script = WritePython("flood.py", kFloodScript);
        return Python() + " '" + script + "' " + std::to_string(port) + " " + source + " " + std::to_string(count) + " " +
               mode + " '" + out + "'";
    }

    cZKFakeClock mClock;
};

}  // namespace

TEST_F(HttpdHostile, TwoThousandIdleConnectionsFromOneAddressLeaveOthersServedAndTheLogSmall) {
    Route("/api/get", &cRoutes::Echo);
    const uint16 port = StartPlain();
    const std::string out = mRoot + "/flood.json";
    ASSERT_EQ(RunPeer(Flood(port, "127.0.0.2", 2000, "idle", out), 120000), 0);
    Json::Value r;
    ASSERT_TRUE(cZKString(ReadFile(out).c_str()).ToJson(r));
    const int cap = static_cast<int>(cZKNetMan::kMaxConnectionsPerAddress);
    // Fewer than 2000 where the machine's descriptor limit is lower, but always well past the share.
    const int wanted = r["wanted"].asInt();
    ASSERT_GT(wanted, 2 * cap) << "the descriptor limit leaves too few connections for this test";
    EXPECT_EQ(r["connected"].asInt(), wanted) << r["error"].asString();
    EXPECT_EQ(r["answer"].asString().rfind("HTTP/1.1 200", 0), 0u) << r["answer"].asString().substr(0, 200);
    // The share is exact: a connection on its way into the read pool is counted too, and every
    // refusal was closed before the last client was taken.
    EXPECT_GE(r["closed"].asInt(), r["connected"].asInt() - cap);
    // The share is the flooding address's: the last client's own connection may still be in the
    // pool, on its way out after its answer (the client saw the close before the read thread
    // took the connection out).
    const uint32 flooder = ZKNet::ParseIPv4(cZKString("127.0.0.2"));
    size_t flooded = 0, others = 0;
    mNet->GetReadPool().CountConnections([&](cIZKConnection* c) {
        ++(c->GetRemoteHost()->GetIPAddress() == flooder ? flooded : others);
        return true;
    });
    EXPECT_LE(flooded, static_cast<size_t>(cap));
    EXPECT_LE(others, 1u) << "connections other than the flood's and the last client's";
    // One report of the refusals, not a line each.
    EXPECT_EQ(LoggedCount("the client's address holds its share"), 1u);
    EXPECT_LT(LoggedBytes(), 1024u * 1024u);
}

TEST_F(HttpdHostile, HeadsThatNeverEndAreClosedAndAProcessOutOfDescriptorsBacksOff) {
    Route("/api/get", &cRoutes::Echo);
    const uint16 port = StartPlain();
    const std::string out = mRoot + "/slow.json";
    cPeer peer;
    ASSERT_TRUE(peer.Start(Flood(port, "127.0.0.3", 100, "head", out)));
    // Room for a few dozen connections only: the rest of the flood waits in the listen queue.
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit low = before;
    low.rlim_cur = OpenDescriptors() + 30;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_TRUE(Pump([] { return Logged("out of descriptors"); }, 60000));
    // The connections accepted before the limit may still be on their way into the read pool.
    size_t heldAtTheLimit = 0;
    Pump([&] {
        heldAtTheLimit = mNet->GetReadPool().GetConnectionCount();
        return heldAtTheLimit > 0;
    }, 10000);
    EXPECT_GT(heldAtTheLimit, 0u);
    EXPECT_LT(heldAtTheLimit, 40u);
    // The heads run out of time, their descriptors go back, and the waiting clients are taken.
    int status = -1;
    for (int round = 0; round < 20 && status == -1; ++round) {
        mClock.AdvanceMs(cZKConnectionPool::kHeadTimeoutMs);
        mNet->GetReadPool().Wake();
        Pump([&] {
            status = peer.Wait(0);
            return status != -1;
        }, 3000);
    }
    setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_EQ(status, 0);
    Json::Value r;
    ASSERT_TRUE(cZKString(ReadFile(out).c_str()).ToJson(r));
    EXPECT_EQ(r["answer"].asString().rfind("HTTP/1.1 200", 0), 0u) << r["answer"].asString().substr(0, 200);
    EXPECT_GE(LoggedCount("request head not complete"), heldAtTheLimit);
    // At most one report a minute (the clock went 20 s a round), never a line per failed accept.
    EXPECT_LE(LoggedCount("out of descriptors"), 8u);
    EXPECT_EQ(LoggedCount("cZKConnectionTCP::Accept()"), 0u);
}

namespace {

int LoopbackClient(uint16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Idle clients leaving together (thousands of them at once) must not hold the server up in
// proportion to the square of their count: a kept client asking meanwhile waits while the server
// lets go of them, and four times as many may cost about four times as long, never sixteen.
TEST_F(HttpdHostile, ClosingManyIdleConnectionsAtOnceCostsInProportionToTheirCount) {
    Route("/api/get", &cRoutes::Echo);
    const uint16 port = StartPlain();
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit raised = before;
    raised.rlim_cur = raised.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    // Both ends of every connection are this process's descriptors.
    const int most = 4000;
    ASSERT_GE(raised.rlim_cur, static_cast<rlim_t>(2 * most + 512))
        << "the hard limit of open descriptors (" << raised.rlim_max << ") is too low for " << most
        << " connections held at both ends: raise it (ulimit -Hn) to at least " << 2 * most + 512;
    mNet->SetMaxConnectionsPerAddress(2 * most);
    const std::string ask = "GET /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    struct sCost {
        double mWall;
        double mCpu;
    };
    // What closing `count` idle connections costs until the server has let go of every one and
    // the kept client (the newest connection) has the answer it asked for meanwhile.
    auto closing = [&](int count) -> sCost {
        std::vector<int> idle;
        for (int i = 0; i < count; ++i) {
            const int fd = LoopbackClient(port);
            if (fd < 0) break;
            idle.push_back(fd);
        }
        EXPECT_EQ(static_cast<int>(idle.size()), count) << "connect: " << strerror(errno);
        const int kept = LoopbackClient(port);
        EXPECT_GE(kept, 0);
        std::string got;
        auto answered = [&] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = recv(kept, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) break;
                got.append(buffer, static_cast<size_t>(n));
            }
            return got.rfind("HTTP/1.1 200", 0) == 0 && got.find("\r\n\r\n") != std::string::npos;
        };
        EXPECT_EQ(send(kept, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
        EXPECT_TRUE(Pump(answered, 60000)) << got.substr(0, 200);
        const size_t held = static_cast<size_t>(idle.size()) + 1;
        EXPECT_TRUE(Pump([&] { return mNet->GetReadPool().GetConnectionCount() == held; }, 60000))
            << mNet->GetReadPool().GetConnectionCount() << " of " << held << " connections taken";
        got.clear();
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = zktest::ProcessCpuSeconds();
        for (int fd : idle) close(fd);
        EXPECT_EQ(send(kept, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
        bool served = false;
        EXPECT_TRUE(Pump([&] {
            served = served || answered();
            return served && mNet->GetReadPool().GetConnectionCount() == 1;
        }, 300000)) << mNet->GetReadPool().GetConnectionCount() << " connections left";
        const sCost cost{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                         zktest::ProcessCpuSeconds() - cpuStart};
        close(kept);
        EXPECT_TRUE(Pump([&] { return mNet->GetReadPool().GetConnectionCount() == 0; }, 60000));
        // Their descriptors go after the linger: the next round starts from none. The clock moves
        // on while waiting: the last close may be noted after any one step of it.
        EXPECT_TRUE(Pump([&] {
            mClock.AdvanceMs(cZKConnectionTCP::kLingerMs + 1000);
            return mNet->GetClosedCount() == 0;
        }, 60000)) << mNet->GetClosedCount() << " still linger";
        return cost;
    };
    // The best of three rounds each: a busy machine only ever adds to a round. The work is
    // compared by processor time, which waits for a core do not inflate; the wall time is shown.
    sCost few{1e9, 1e9}, many{1e9, 1e9};
    for (int round = 0; round < 3 && !HasFailure(); ++round) {
        const sCost f = closing(most / 4);
        const sCost m = closing(most);
        few = {std::min(few.mWall, f.mWall), std::min(few.mCpu, f.mCpu)};
        many = {std::min(many.mWall, m.mWall), std::min(many.mCpu, m.mCpu)};
    }
    setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_FALSE(HasFailure());
    RecordProperty("close_1000_ms", std::to_string(few.mWall * 1000));
    RecordProperty("close_4000_ms", std::to_string(many.mWall * 1000));
    EXPECT_LT(many.mCpu, 8 * few.mCpu) << "closing " << most << " took " << many.mCpu * 1000 << " ms of processor time, closing "
                                       << most / 4 << " " << few.mCpu * 1000 << " ms";
    std::printf("closing %d idle connections: %.1f ms (%.1f ms of processor time), %d: %.1f ms (%.1f ms)\n", most / 4,
                few.mWall * 1000, few.mCpu * 1000, most, many.mWall * 1000, many.mCpu * 1000);
}
