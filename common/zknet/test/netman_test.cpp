// The network manager over real loopback sockets: listeners, accepted and outgoing connections,
// retries and failures, rate-limited writes, framing switches, many connections, restarts.
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

#include "net_test_support.h"
#include "zkconnectionpool.h"
#include "zkplatform_net.h"
#include "zktime_fake.h"

using namespace nettest;

namespace {

// Name lookups that fail at once (and, optionally, no adapters), the rest real.
class cFailingQueries : public ZKPlatform::cINetQueries {
public:
    explicit cFailingQueries(bool noAdapters) : mNoAdapters(noAdapters) {}
    // A name containing ".invalid" gets an error code without a real lookup, so the result does
    // not depend on the machine's name service or its delays.
    int Resolve(const std::string& name, std::vector<ZKPlatform::cNetAddrEntry>& out) override {
        if (name.find(".invalid") != std::string::npos) return 11001;
        return ZKPlatform::RealNetQueries().Resolve(name, out);
    }
    int ReverseLookup(uint32 a, std::string& n) override { return ZKPlatform::RealNetQueries().ReverseLookup(a, n); }
    // With noAdapters set, the call reports an error and leaves the list untouched; otherwise the
    // system's adapters are returned.
    int GetAdapters(std::vector<ZKPlatform::cNetAdapter>& out) override {
        return mNoAdapters ? 232 : ZKPlatform::RealNetQueries().GetAdapters(out);
    }
    int GetBestRoute(uint32 d, ZKPlatform::cNetRoute& r) override { return ZKPlatform::RealNetQueries().GetBestRoute(d, r); }
    int GetAddressTable(std::vector<ZKPlatform::cNetAddrRow>& out) override {
        return ZKPlatform::RealNetQueries().GetAddressTable(out);
    }

private:
    bool mNoAdapters;
};

class NetMan : public cNetFixture {};

// The log lines written meanwhile (from any thread) that hold a text.
class cConnectLog {
public:
    // Hands this object to the sink as its context, so it has to stay in place until the
    // destructor has taken the sink out again.
    cConnectLog() { ZKSetLogSink(&cConnectLog::Sink, this); }
    ~cConnectLog() { ZKSetLogSink(nullptr, nullptr); }
    size_t Count(const std::string& part) {
        // Lines may be added by a pool thread while the test is counting, so both sides take the
        // same lock.
        std::lock_guard<std::mutex> hold(mLock);
        return static_cast<size_t>(
            std::count_if(mLines.begin(), mLines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }

private:
    static void Sink(uint32, uint32, const char* format, va_list args, void* context) {
        // The arguments are valid only during this call, so the text is formatted here and kept as
        // a string. Lines longer than 1023 characters are cut.
        char line[1024];
        vsnprintf(line, sizeof line, format, args);
        auto* self = static_cast<cConnectLog*>(context);
        std::lock_guard<std::mutex> hold(self->mLock);
        self->mLines.push_back(line);
    }
    std::mutex mLock;
    std::vector<std::string> mLines;
};

// Sends three requests over one connection: the first alone, then two in a single send, so that
// the framing has to split bytes that arrive together. The closing socket at the end produces the
// disconnect that the test waits for.
const char* kHttpClient = R"(
import socket, sys, time
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(b'GET /first HTTP/1.1\r\nHost: a\r\n\r\n')
time.sleep(0.2)
s.sendall(b'GET /second HTTP/1.1\r\nHost: a\r\n\r\nGET /third HTTP/1.1\r\nHost: a\r\n\r\n')
time.sleep(0.3)
s.close()
)";

}  // namespace

TEST_F(NetMan, AListenerAcceptsAndFramedPacketsReachTheMainThread) {
    uint16 port = 0;
    auto listener = Listen(1, 1, &port);
    ASSERT_NE(listener.Get(), nullptr);
    cPeer peer;
    ASSERT_TRUE(peer.Start("python3 " + WritePython("client.py", kHttpClient) + " " + std::to_string(port)));
    // The disconnect is the last thing the client causes, so once it is recorded the three packets
    // must be there too.
    ASSERT_TRUE(Pump([&] { return mRec->Count(cZKEvent_OnConnection::kDisconnect) == 1; }));
    EXPECT_EQ(peer.Wait(10000), 0);
    // One success and one disconnect at least. This is an ASSERT because the first and last
    // entries are read below.
    ASSERT_GE(mRec->mConnections.size(), 2u);
    EXPECT_EQ(mRec->mConnections[0].mResult, cZKEvent_OnConnection::kSuccess);
    EXPECT_EQ(mRec->mConnections[0].mConnection->GetRole(), (uint32)cIZKConnection::kTypeIncoming);
    ASSERT_EQ(mRec->mPackets.size(), 3u);
    const char* paths[] = {"GET /first ", "GET /second ", "GET /third "};
    for (size_t i = 0; i < 3; ++i) {
        // rfind with position 0 is a "starts with" test: it matches at the very beginning or not
        // at all.
        EXPECT_EQ(mRec->mPackets[i].mBytes.rfind(paths[i], 0), 0u) << mRec->mPackets[i].mBytes;
        // The bytes are read by a pool thread, but the handler has to run on the thread that
        // pumps.
        EXPECT_EQ(mRec->mPackets[i].mThread, mMainThread);
        EXPECT_EQ(mRec->mPackets[i].mId, mRec->mConnections[0].mId);
    }
    const cSeenConnection& gone = mRec->mConnections.back();
    EXPECT_EQ(gone.mResult, cZKEvent_OnConnection::kDisconnect);
    EXPECT_NE(gone.mText.find("closed gracefully"), std::string::npos) << gone.mText;
    EXPECT_EQ(gone.mText.rfind("(" + std::to_string(gone.mId) + ") 127.0.0.1:", 0), 0u) << gone.mText;
    EXPECT_EQ(mRec->Count(cZKEvent_OnConnection::kDisconnect), 1u) << "one event although both pools saw the close";
}

TEST_F(NetMan, BindOneListensOnLoopbackOnlyAndZeroOnEveryAddress) {
    const struct {
        int32 bind;
        uint32 address;
    } cases[] = {{1, 0x0100007Fu}, {0, 0u}};
    // 0x0100007F is the loopback address in network byte order, read as an integer on a
    // little-endian machine; 0 stands for every local address.
    for (const auto& c : cases) {
        auto listener = Listen(3, c.bind);
        ASSERT_NE(listener.Get(), nullptr);
        // Starts with all bits set, so that the case expecting 0 cannot pass unless the call
        // really wrote an address.
        uint32 address = 0xFFFFFFFFu;
        uint16 port = 0;
        ASSERT_TRUE(ZKPlatform::SocketLocalAddress(listener->GetSocket(), address, port));
        EXPECT_EQ(address, c.address) << "bind " << c.bind;
        // The port from the socket and the one kept in the host object are in opposite byte
        // orders, so one is converted before they are compared.
        EXPECT_EQ(NetOrder(port), listener->GetLocalHost()->GetPort());
        mNet->StopListening(listener);
        listener->Close();
    }
    // Port 0 must be refused, and the out pointer must stay null so that a caller has nothing to
    // release.
    cIZKConnection* none = nullptr;
    EXPECT_FALSE(mNet->Listen(&none, 1, 0, 1)) << "port 0";
    EXPECT_EQ(none, nullptr);
}

TEST_F(NetMan, ARefusedPortRetriesNineTimesThenFailsAndAnswersQueuedPackets) {
    // Nobody listens on this port, so the system refuses each connect and the retries run down
    // quickly.
    const uint16 port = FreePort();
    auto client = NewClient(port, 1);
    const uint64 ids[] = {70, 71};
    for (uint64 id : ids) {
        auto p = MakePacket("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        p->SetRequestId(id);
        // Queued before the connection is handed to the manager, so both packets are still waiting
        // when the last attempt fails.
        client->SendPacket(p);
    }
    mNet->AddPendingConnection(client);
    // The failure event and the two answers are separate events, so the pump waits for all of
    // them.
    ASSERT_TRUE(Pump([&] { return mRec->Count(cZKEvent_OnConnection::kFailed) == 1 && mRec->mPackets.size() == 2; }));
    std::vector<int32> retries;
    for (const auto& c : mRec->mConnections)
        if (c.mResult == cZKEvent_OnConnection::kRetry) retries.push_back(c.mRetry);
    // The count in the event is the number of retries left, starting at 9. Together with the first
    // attempt that makes ten connects before the failure is reported.
    EXPECT_EQ(retries, (std::vector<int32>{9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(mRec->mConnections.back().mResult, cZKEvent_OnConnection::kFailed);
    for (size_t i = 0; i < 2; ++i) {
        // Each queued packet gets an empty answer under its own request id, in the order of the
        // queue, so a caller waiting for a reply is not left hanging.
        EXPECT_EQ(mRec->mPackets[i].mRequestId, ids[i]);
        EXPECT_EQ(mRec->mPackets[i].mStatus, 0) << "a made-up answer is no server refusal";
        EXPECT_TRUE(mRec->mPackets[i].mBytes.empty());
        EXPECT_EQ(mRec->mPackets[i].mId, client->GetId());
    }
    EXPECT_EQ(client->GetSocket(), kZKInvalidSocket) << "a failed connect keeps no socket";
}

// A connection's owner may report failed connects itself (a peer that is often absent): its
// connection then logs none of its failures and retries; every other connection still does.
TEST_F(NetMan, AQuietConnectionsFailedConnectsAndRetriesLogNoLine) {
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "as usual");
        // The recorder keeps its events from one round to the next; without this the second round
        // would count the failure of the first and stop waiting at once.
        mRec->mConnections.clear();
        const uint16 port = FreePort();
        const std::string address = "127.0.0.1:" + std::to_string(port);
        cConnectLog log;
        auto client = NewClient(port, 1);
        client->SetVerbose(true);
        // Set before the connection is handed over, so the very first failure is already covered
        // by the flag.
        if (quiet) client->AddFlags(cIZKConnection::kFlagsQuietRetries);
        mNet->AddPendingConnection(client);
        ASSERT_TRUE(Pump([&] { return mRec->Count(cZKEvent_OnConnection::kFailed) == 1; }));
        EXPECT_EQ(mRec->Count(cZKEvent_OnConnection::kRetry), 9u) << "the retries themselves go on";
        // Ten failures are the first attempt and nine retries. The retry lines number nine,
        // because the last failure is followed by no further try.
        EXPECT_EQ(log.Count("TCP::Connect(" + address + ") - fail"), quiet ? 0u : 10u);
        EXPECT_EQ(log.Count(" - Retry "), quiet ? 0u : 9u);
        EXPECT_EQ(log.Count("OnConnection(retry)"), quiet ? 0u : 9u);
    }
}

TEST_F(NetMan, AnUnresolvableNameFailsOnceWithoutRetry) {
    cFailingQueries queries(false);
    // Returns the previous queries, which have to be put back before this function ends because
    // the replacement lives on its stack.
    ZKPlatform::cINetQueries* old = ZKPlatform::SetNetQueries(&queries);
    auto client = NewClient(80, 1, "no-such-host.invalid");
    mNet->AddPendingConnection(client);
    // The result is stored and checked only after the queries are restored: a failing ASSERT
    // returns at once and would leave a pointer to a dead object installed.
    const bool failed = Pump([&] { return mRec->Count(cZKEvent_OnConnection::kFailed) == 1; });
    ZKPlatform::SetNetQueries(old);
    ASSERT_TRUE(failed);
    EXPECT_EQ(mRec->Count(cZKEvent_OnConnection::kRetry), 0u);
    // The lookup fails before any connect is tried, so no attempt is counted and no socket is left
    // behind.
    EXPECT_EQ(client->GetConnectAttempts(), 0);
    EXPECT_EQ(client->GetSocket(), kZKInvalidSocket);
}

TEST_F(NetMan, ConnectionIdsFollowOneAnother) {
    uint32 ids[3];
    // The id is given out when the connection is created; none of the three is ever handed to the
    // manager.
    for (uint32& id : ids) id = NewClient(1, 1)->GetId();
    EXPECT_EQ(ids[1], ids[0] + 1);
    EXPECT_EQ(ids[2], ids[1] + 1);
}

TEST_F(NetMan, APacketRateSpacesWritesWithoutBusyCpuAndNotifiesWithTheSecondTag) {
    uint16 port = 0;
    auto listener = Listen(3, 1, &port);
    ASSERT_NE(listener.Get(), nullptr);
    auto client = NewClient(port, 3);
    // Two packets a second puts about 500 ms between writes. The check below asks for 400 ms,
    // which leaves room for timer and scheduling jitter.
    client->SetPacketRate(2);
    mNet->AddPendingConnection(client);
    // Both ends live in this process, so one connection gives two successes: the client's connect
    // and the listener's accept.
    ASSERT_TRUE(Pump([&] { return mRec->Count(cZKEvent_OnConnection::kSuccess) == 2; }));
    // CPU time is taken for the whole process from here on, so the cost of setting up the
    // connection is left out.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto wallStart = std::chrono::steady_clock::now();
    for (uint32 i = 0; i < 3; ++i) client->SendPacket(MakePacket("line " + std::to_string(i) + "\r\n", cIZKPacket::kWriteNotify, 11 + i));
    // The notifications belong to the sender and the packets to the receiver; the pump ends when
    // all three of each have arrived.
    ASSERT_TRUE(Pump([&] { return mRec->mPackets.size() == 3 && mRec->mNotify.size() == 3; }));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                       ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) + (after.ru_stime.tv_usec - before.ru_stime.tv_usec)) / 1e6;
    for (size_t i = 1; i < 3; ++i) {
        // The timestamps are in milliseconds. Three packets have two gaps, so the whole run takes
        // about a second, during which the pools should mostly sleep.
        const uint64 gap = mRec->mPackets[i].mTimestamp - mRec->mPackets[i - 1].mTimestamp;
        EXPECT_GE(gap, 400u) << "packet " << i;
    }
    // Each packet carries its own second tag, 11 to 13, and the notifications have to return them
    // in the order of sending.
    EXPECT_EQ(mRec->mNotify, (std::vector<int32>{11, 12, 13}));
    // The test thread pumps with short sleeps; the pools must add little to it.
    EXPECT_LT(cpu, wall * 0.5) << "cpu " << cpu << " s in " << wall << " s";
}

TEST_F(NetMan, AWebsocketFrameSentWithThe101IsDeliveredAndLaterFramesFollowTheSwitch) {
    // Sends the 101 and the first frame in one call, so that both can reach the client in one
    // read. The port is written to a temporary file that is then renamed, so the test cannot find
    // the file half written.
    const char* server = R"(
import socket, sys, time
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(('127.0.0.1', 0)); l.listen(1)
open(sys.argv[1] + '.tmp', 'w').write(str(l.getsockname()[1])); import os; os.rename(sys.argv[1] + '.tmp', sys.argv[1])
c, _ = l.accept()
data = b''
while b'\r\n\r\n' not in data: data += c.recv(4096)
c.sendall(b'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n' + b'\x81\x05hello')
time.sleep(0.3)
c.sendall(b'\x81\x05world')
time.sleep(0.5)
)";
    const std::string portFile = mRoot + "/ws.port";
    cPeer peer;
    ASSERT_TRUE(peer.Start("python3 " + WritePython("ws.py", server) + " " + portFile));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(portFile); }));
    const uint16 port = static_cast<uint16>(std::stoi(ReadFile(portFile)));
    auto client = NewClient(port, 9);
    // Set before the connection is handed over, so it is in place when the 101 arrives. It runs
    // while the test pumps.
    mRec->mOnPacket = [](cZKEvent_OnPacket* e) {
        // What the websocket client does once it has its 101.
        if (e->GetStatusCode() == 101) e->mpConnection->SetProtocol(10);
    };
    mNet->AddPendingConnection(client);
    ASSERT_TRUE(Pump([&] { return mRec->Count(cZKEvent_OnConnection::kSuccess) == 1; }));
    client->SendPacket(MakePacket("GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
    ASSERT_TRUE(Pump([&] { return mRec->mPackets.size() >= 2; }, 10000)) << mRec->mPackets.size();
    EXPECT_EQ(mRec->mPackets[0].mStatus, 101);
    // All packets are joined before the search, because it does not matter here whether the first
    // frame comes in a packet of its own or together with the 101.
    std::string all;
    for (const auto& p : mRec->mPackets) all += p.mBytes;
    EXPECT_NE(all.find("hello"), std::string::npos) << "the frame that came with the 101";
    EXPECT_NE(mRec->mPackets.back().mBytes.find("world"), std::string::npos);
    // The later frame must come from the framing that belongs to protocol 10, whose class id is
    // 406.
    EXPECT_EQ(mRec->mPackets.back().mFramingClass, 406u);
}

// A server's 101 (tagged to switch the connection to websocket) switches what the connection
// reads as soon as it is queued: a client may flood frames the moment its 101 arrives, before the
// write thread that sent it has switched, and read as an HTTP head those frames were refused as
// corrupt at 64 KB and the connection dropped (a loaded machine, 1 in 200 runs of the overlay
// flood). Here the write thread lags for certain: at one packet a second the 101 leaves a second
// after the line before it, and the client floods as soon as that line came.
TEST_F(NetMan, FramesThatFollowAQueued101AreReadAsWebsocketFramesBeforeThe101HasLeft) {
    uint16 port = 0;
    auto listener = Listen(1, 1, &port);
    ASSERT_NE(listener.Get(), nullptr);
    // Each frame has 7 bytes, so the flood is 70000 bytes, more than the 64 KB at which an HTTP
    // head is refused. A connection still reading HTTP would therefore be dropped.
    constexpr int kFrames = 10000;
    // Takes its own reference to the accepted connection, because the event that brings it ends
    // long before the test is done with it.
    tAutoRefCount<cIZKConnection> server;
    size_t frames = 0;
    size_t other = 0;
    mRec->mOnPacket = [&](cZKEvent_OnPacket* e) {
        // The first packet of all is the upgrade request; from then on the handle is set and each
        // further packet is counted as a frame or as something else.
        if (server.Get() == nullptr) {
            // The upgrade request: taken, the answer's first line at once and the rest (the 101's
            // end, which switches) a second later.
            server = e->mpConnection.Get();
            server->SetPacketRate(1);
            // Names the protocol to change to. The packet tagged kWriteNextProtocol, queued below,
            // is the one that triggers the change, so this has to come first.
            server->SetNextProtocol(10);
            // Just the first line of the answer: the client starts its flood on the first line
            // break, while the rest is held back by the packet rate.
            server->SendPacket(MakePacket("HTTP/1.1 101 Switching Protocols\r\n"));
            server->SendPacket(
                MakePacket("Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n", cIZKPacket::kWriteNextProtocol));
            return;
        }
        // The recorder has already stored the packet when it calls this handler, so the last entry
        // is the one being handled.
        const std::string& bytes = mRec->mPackets.back().mBytes;
        // The length is given because the frame contains zero bytes; without it the string would
        // stop after the first two.
        const bool frame = mRec->mPackets.back().mFramingClass == 406u && bytes == std::string("\x81\x81\0\0\0\0x", 7);
        (frame ? frames : other) += 1;
    };
    // Starts flooding after the first line of the answer and then reads on to the end of the head.
    // It exits with 1 if the connection closes before that, so its exit status tells whether the
    // 101 arrived whole.
    const char* client = R"(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(b'GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n')
data = b''
while b'\r\n' not in data: data += s.recv(4096)
s.sendall(b'\x81\x81\0\0\0\0x' * int(sys.argv[2]))
while b'\r\n\r\n' not in data:
    d = s.recv(4096)
    if not d: sys.exit(1)
    data += d
s.settimeout(60)
while s.recv(4096): pass
)";
    cPeer peer;
    ASSERT_TRUE(peer.Start("python3 " + WritePython("flood101.py", client) + " " + std::to_string(port) + " " +
                           std::to_string(kFrames)));
    // A disconnect ends the wait as well, so a dropped connection is reported right away instead
    // of after the full time-out.
    ASSERT_TRUE(Pump([&] { return frames + other == kFrames || mRec->Count(cZKEvent_OnConnection::kDisconnect) != 0; },
                     30000 * kSlowdown));
    EXPECT_EQ(frames, static_cast<size_t>(kFrames)) << other << " other packets";
    EXPECT_EQ(mRec->Count(cZKEvent_OnConnection::kDisconnect), 0u) << "the connection was dropped";
    ASSERT_NE(server.Get(), nullptr);
    EXPECT_EQ(server->GetFramingClassId(), 406u);
    // Ended once the 101 has left whole, which the client reads to its end.
    const uint64 answer =
        std::strlen("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    // The two packets of the answer have 34 and 43 bytes, 77 in all. The total is reached only
    // when the delayed second one has left.
    EXPECT_TRUE(Pump([&] { return server->GetBytesSent() == answer; }, 10000 * kSlowdown)) << server->GetBytesSent();
    // The client is still in its last read loop; closing the connection is what lets it finish.
    server->Disconnect();
    int status = -1;
    Pump(
        [&] {
            // Wait(0) only asks, with -1 meaning that the client is still running, so events go on
            // being pumped in between.
            status = peer.Wait(0);
            return status != -1;
        },
        30000 * kSlowdown);
    EXPECT_EQ(status, 0) << "the client did not get its whole 101";
}

TEST_F(NetMan, TwoHundredConnectionsAreServedWhileOnePeerDoesNotRead) {
    uint16 port = 0;
    auto listener = Listen(3, 1, &port);
    ASSERT_NE(listener.Get(), nullptr);
    // 8 MB for a peer that never reads: the write cannot complete, so this connection stays stuck
    // while the others are served.
    const std::string big(8 * 1024 * 1024, 'x');
    mRec->mOnPacket = [&big](cZKEvent_OnPacket* e) {
        // Packet data is bytes with a size, so the line is built from both. Its line ending is
        // taken off and a fresh one added, which keeps the echo the same however the framing
        // treats the ending.
        std::string line(reinterpret_cast<const char*>(e->mpPacket->GetData()), e->mpPacket->GetSize());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        line += "\r\n";
        // The slow peer gets far more than its socket buffers hold.
        e->mpConnection->SendPacket(MakePacket(line.rfind("slow", 0) == 0 ? big : "echo " + line));
    };
    // The slow peer connects first and gets 0.3 seconds' start, so its large answer is already
    // under way when the 200 others come. The script exits with 0 only if each of them reads back
    // exactly its own line.
    const char* clients = R"(
import socket, sys, time
port = int(sys.argv[1])
slow = socket.create_connection(('127.0.0.1', port)); slow.sendall(b'slow\r\n')
time.sleep(0.3)
socks = [socket.create_connection(('127.0.0.1', port)) for i in range(200)]
for i, s in enumerate(socks): s.sendall(b'ping %d\r\n' % i)
ok = 0
for i, s in enumerate(socks):
    s.settimeout(20); data = b''
    while not data.endswith(b'\r\n'): data += s.recv(100)
    ok += data == b'echo ping %d\r\n' % i
sys.exit(0 if ok == 200 else 1)
)";
    cPeer peer;
    ASSERT_TRUE(peer.Start("python3 " + WritePython("many.py", clients) + " " + std::to_string(port)));
    int status = -1;
    ASSERT_TRUE(Pump([&] {
        status = peer.Wait(0);
        return status != -1;
    }, 40000));
    EXPECT_EQ(status, 0);
    // The 200 echo clients and the slow one.
    EXPECT_GE(mRec->Count(cZKEvent_OnConnection::kSuccess), 201u);
}

// One more client costs the pools the same with a thousand idle connections open: their passes
// look at the connections with something to read or write, not at every one they hold.
TEST_F(NetMan, OneClientsExchangesCostThePoolsTheSameWithAThousandIdleConnectionsOpen) {
    uint16 port = 0;
    auto listener = Listen(3, 1, &port);
    ASSERT_NE(listener.Get(), nullptr);
    // Answers each line with an echo. The idle connections send nothing, so this runs for the one
    // active client alone.
    mRec->mOnPacket = [](cZKEvent_OnPacket* e) {
        std::string line(reinterpret_cast<const char*>(e->mpPacket->GetData()), e->mpPacket->GetSize());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        e->mpConnection->SendPacket(MakePacket("echo " + line + "\r\n"));
    };
    constexpr int kIdle = 1000, kExchanges = 50;
    // The idle ones from many loopback addresses (the manager takes a few hundred from one); the
    // exchanges start once the file `go` exists.
    const char* clients = R"(
import os, socket, sys, time
port, idle, exchanges, go = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
held = []
for i in range(idle):
    s = socket.socket(); s.bind(('127.0.%d.%d' % (1 + i // 200 // 250, 2 + (i // 200) % 250), 0))
    s.connect(('127.0.0.1', port)); held.append(s)
while not os.path.exists(go):
    time.sleep(0.02)
c = socket.create_connection(('127.0.0.1', port)); c.settimeout(20)
for i in range(exchanges):
    c.sendall(b'ping %d\r\n' % i); data = b''
    while not data.endswith(b'\r\n'): data += c.recv(100)
    if data != b'echo ping %d\r\n' % i: sys.exit(1)
sys.exit(0)
)";
    const std::string go = mRoot + "/go";
    cPeer peer;
    ASSERT_TRUE(peer.Start("python3 " + WritePython("idle.py", clients) + " " + std::to_string(port) + " " +
                           std::to_string(kIdle) + " " + std::to_string(kExchanges) + " " + go));
    // All idle connections have to be accepted before the counter is read; otherwise the work of
    // accepting them would be counted with the exchanges.
    ASSERT_TRUE(Pump([&] { return mRec->Count(cZKEvent_OnConnection::kSuccess) >= static_cast<size_t>(kIdle); }, 60000))
        << mRec->Count(cZKEvent_OnConnection::kSuccess);
    // The counter is static and keeps growing, so the cost of the exchanges is the difference
    // between two readings.
    const uint64 before = cZKConnectionPool::ConnectionsLookedAt();
    // The temporary stream is closed at the end of this statement. The script only checks that the
    // file exists, so its content does not matter.
    std::ofstream(go) << "go";
    int status = -1;
    ASSERT_TRUE(Pump([&] {
        status = peer.Wait(0);
        return status != -1;
    }, 60000));
    EXPECT_EQ(status, 0);
    const uint64 looked = cZKConnectionPool::ConnectionsLookedAt() - before;
    std::printf("[ figures  ] %d exchanges beside %d idle connections: the pools' passes looked at %llu connections\n",
                kExchanges, kIdle, static_cast<unsigned long long>(looked));
    // A few per exchange (the client's own, now and then another); a pass over every connection
    // would be a thousand.
    EXPECT_LT(looked, static_cast<uint64>(kExchanges) * 100);
}

TEST_F(NetMan, InitShutdownInitServesAgainAndNamesItsThreads) {
    // The fixture has started the manager already, so it is stopped first and then taken through
    // both start steps again.
    ASSERT_TRUE(mNet->Shutdown());
    EXPECT_FALSE(mNet->IsInitialised());
    ASSERT_TRUE(mNet->Init());
    ASSERT_TRUE(mNet->PostInit());
    // The system keeps 15 bytes of a thread name; the threads name themselves as they start.
    const std::string prefix = "NetMan" + std::to_string(mNet->GetInstanceId()) + "-";
    std::vector<std::string> expected;
    // The names are cut as the system cuts them: with instance 1, "NetMan1-ClientRead" becomes
    // "NetMan1-ClientR". With a two-digit id both client names shrink to the same text, which is
    // why lists are compared and not sets.
    for (const char* kind : {"ClientRead", "ClientWrite", "server"}) expected.push_back((prefix + kind).substr(0, 15));
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> names;
    // A thread may not have named itself yet when it is first looked at, so the whole list is read
    // afresh until it matches.
    const bool named = WaitFor([&] {
        names.clear();
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string comm = ReadFile(entry.path().string() + "/comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            if (comm.rfind(prefix, 0) == 0) names.push_back(comm);
        }
        std::sort(names.begin(), names.end());
        // The lists must be equal, so a missing thread fails the test, and so does an extra one
        // under the same prefix.
        return names == expected;
    }, 5000);
    EXPECT_TRUE(named) << testing::PrintToString(names);
    uint16 port = 0;
    auto listener = Listen(1, 1, &port);
    ASSERT_NE(listener.Get(), nullptr);
    cPeer peer;
    ASSERT_TRUE(peer.Start("python3 " + WritePython("client.py", kHttpClient) + " " + std::to_string(port)));
    // The same three requests as in the first test show that the restarted manager accepts, reads
    // and delivers again.
    ASSERT_TRUE(Pump([&] { return mRec->mPackets.size() == 3; }));
    EXPECT_EQ(peer.Wait(10000), 0);
}

TEST_F(NetMan, StartsWithoutALanRoute) {
    // Stopped so that the Init below runs from the start, this time with the failing queries in
    // place.
    ASSERT_TRUE(mNet->Shutdown());
    std::vector<std::string> lines;
    std::mutex lock;
    // A plain function is needed as the sink, so it cannot capture anything; the lock and the list
    // reach it through the context pointer.
    struct cSink {
        static void Fn(uint32, uint32, const char* format, va_list args, void* context) {
            char text[512];
            std::vsnprintf(text, sizeof text, format, args);
            auto* pair = static_cast<std::pair<std::mutex*, std::vector<std::string>*>*>(context);
            std::lock_guard<std::mutex> g(*pair->first);
            pair->second->emplace_back(text);
        }
    };
    std::pair<std::mutex*, std::vector<std::string>*> context(&lock, &lines);
    ZKSetLogSink(&cSink::Fn, &context);
    cFailingQueries queries(true);
    // Installed only around Init, and put back before the first check so that no early return can
    // leave the stack object in use.
    ZKPlatform::cINetQueries* old = ZKPlatform::SetNetQueries(&queries);
    const bool ok = mNet->Init();
    ZKPlatform::SetNetQueries(old);
    // Removing the sink waits for workers inside it: the stack objects it writes to stay theirs
    // until then, and are the test's alone afterwards.
    ZKSetLogSink(nullptr, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(mNet->IsInitialised());
    // Whole lines are compared here. The adapter query fails and is logged, yet Init still has to
    // succeed and log its own line.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "GetNetLanInfo() failed"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "NetMan Initialized"), lines.end());
}

// The framework clock is a hand-driven one here: time-outs pass when the test says so.
class NetManFakeClock : public cNetFixture {
protected:
    // The clock is installed before the framework starts, so nothing in it ever takes a time from
    // the real clock. The base SetUp is not called; SetUpFramework does that work here.
    void SetUp() override {
        mClock = std::make_unique<cZKFakeClock>();
        ZKNet::SetClock(mClock.get());
        SetUpFramework(true);
        mClock->AdvanceMs(1000);
    }
    void TearDown() override {
        // The framework goes down first, since its threads may read the clock until then. After
        // that the clock is uninstalled, and only then destroyed.
        cNetFixture::TearDown();
        ZKNet::SetClock(nullptr);
        mClock.reset();
    }
    std::unique_ptr<cZKFakeClock> mClock;
};

TEST_F(NetManFakeClock, AClosedPeerIsClosedAfterTheLingerAndASilentOneTimesOut) {
    // Accepts the connection and waits for a byte that the client never sends, so the connection
    // stays open and silent.
    const char* server = R"(
import socket, sys, time, os
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)
open(sys.argv[1] + '.tmp', 'w').write(str(l.getsockname()[1])); os.rename(sys.argv[1] + '.tmp', sys.argv[1])
c, _ = l.accept()
c.recv(1)
)";
    const std::string portFile = mRoot + "/silent.port";
    cPeer silent;
    ASSERT_TRUE(silent.Start("python3 " + WritePython("silent.py", server) + " " + portFile));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(portFile); }));
    auto client = NewClient(static_cast<uint16>(std::stoi(ReadFile(portFile))), 3);
    mNet->AddPendingConnection(client);
    ASSERT_TRUE(Pump([&] { return mRec->Count(cZKEvent_OnConnection::kSuccess) == 1; }));
    mClock->AdvanceMs(30000);
    // The pool sleeps in real time and does not notice the fake clock moving; waking it makes it
    // check its time-outs now.
    mNet->GetReadPool().Wake();
    // The condition is never true, so this pumps for the full 100 ms and gives a wrong early
    // time-out the chance to show up.
    Pump([] { return false; }, 100);
    EXPECT_EQ(mRec->Count(cZKEvent_OnConnection::kDisconnect), 0u) << "30 s of silence is allowed";
    // Adds up to 60001 ms of silence, just over a minute, which must end the connection.
    mClock->AdvanceMs(30001);
    mNet->GetReadPool().Wake();
    ASSERT_TRUE(Pump([&] { return mRec->Count(cZKEvent_OnConnection::kDisconnect) == 1; }));
    EXPECT_NE(mRec->mConnections.back().mText.find(":" + std::to_string(client->GetRemoteHost()->GetPort()) + " Timeout"),
              std::string::npos)
        << mRec->mConnections.back().mText;
    // The time-out is reported before the socket is closed: the connection is only closing and
    // keeps its handle for the linger.
    EXPECT_EQ(client->GetState(), (uint32)cIZKConnection::kStateClosing);
    EXPECT_NE(client->GetSocket(), kZKInvalidSocket) << "kept for the linger";
    // With 5001 ms more on the clock the linger is over; the socket is closed, the connection
    // turns inactive and the manager has no closed connections left to look after.
    mClock->AdvanceMs(5001);
    ASSERT_TRUE(WaitFor([&] { return client->GetSocket() == kZKInvalidSocket; }));
    EXPECT_EQ(client->GetState(), (uint32)cIZKConnection::kStateInactive);
    EXPECT_EQ(mNet->GetClosedCount(), 0u);
}

TEST_F(NetMan, AnAnswerThatEndsWithTheConnectionIsDeliveredBeforeTheClose) {
    // The answer has no Content-Length, so its body ends where the connection does. The framing
    // can complete the packet only when it learns of the close.
    const char* server = R"(
import socket, sys, os
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)
open(sys.argv[1] + '.tmp', 'w').write(str(l.getsockname()[1])); os.rename(sys.argv[1] + '.tmp', sys.argv[1])
c, _ = l.accept()
data = b''
while b'\r\n\r\n' not in data: data += c.recv(4096)
c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end')
c.close()
)";
    const std::string portFile = mRoot + "/close.port";
    cPeer peer;
    ASSERT_TRUE(peer.Start("python3 " + WritePython("close.py", server) + " " + portFile));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(portFile); }));
    auto client = NewClient(static_cast<uint16>(std::stoi(ReadFile(portFile))), 1);
    auto request = MakePacket("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // The id is set on the request and has to come back on the answer, even though the answer is
    // completed by the close.
    request->SetRequestId(42);
    client->SendPacket(request);
    mNet->AddPendingConnection(client);
    ASSERT_TRUE(Pump([&] { return mRec->Count(cZKEvent_OnConnection::kDisconnect) == 1; }));
    // The pump stopped at the disconnect, so the packet must have been delivered by then; one that
    // came after it would be missing here.
    ASSERT_EQ(mRec->mPackets.size(), 1u);
    EXPECT_EQ(mRec->mPackets[0].mStatus, 200);
    EXPECT_EQ(mRec->mPackets[0].mRequestId, 42u);
    EXPECT_NE(mRec->mPackets[0].mBytes.find("until the end"), std::string::npos);
    EXPECT_NE(mRec->mConnections.back().mText.find("closed gracefully"), std::string::npos);
}

// A pool's wake-up: signals given before the pool drains it make one wake-up; after the drain
// the next signal wakes it again.
TEST(PoolSignal, SignalsBeforeADrainMakeOneWakeUpAndTheNextAfterItWakesAgain) {
    tAutoRefCount<cZKPoolSignal> signal(new ZK_NEW(kMemNetwork, "cZKPoolSignal") cZKPoolSignal());
    // Polls with a time-out of 0, so it reports whether the handle is ready without waiting and
    // without using up the signal.
    auto readable = [&] {
        ZKPlatform::cPollEntry e;
        e.mHandle = signal->GetHandle();
        e.mEvents = ZKPlatform::kPollIn;
        return ZKPlatform::Poll(&e, 1, 0) == 1;
    };
    EXPECT_FALSE(readable());
    EXPECT_EQ(signal->Reset(), 0) << "nothing to drain";
    for (int round = 0; round < 3; ++round) {
        // Five signals in a row must all succeed, yet the single Reset after them returns 1 and
        // leaves the handle quiet. The three rounds show that the signal can be used again after
        // each drain.
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(signal->Signal());
        EXPECT_TRUE(readable()) << round;
        EXPECT_EQ(signal->Reset(), 1) << round;
        EXPECT_FALSE(readable()) << round;
        EXPECT_EQ(signal->Reset(), 0) << round;
    }
    EXPECT_TRUE(signal->Signal());
    EXPECT_EQ(signal->Wait(0), static_cast<uint32>(kWaitSignaled));
    // The successful Wait above has used up the signal, so the second one finds nothing and times
    // out.
    EXPECT_EQ(signal->Wait(0), static_cast<uint32>(kWaitTimeout));
}
