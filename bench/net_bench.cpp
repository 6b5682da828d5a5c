// The network layer over one loopback connection, against a plain blocking-socket echo written
// here: bytes per second and messages per second of an echo (line framing, packet events on the
// main thread, write queue) and the rate at which connections are set up.
//
//   net_bench [messages (100000)] [connections (500)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "assetkey.h"
#include "bench_net.h"
#include "config.h"
#include "corefactory.h"
#include "tcallback.h"
#include "zkcom_api.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkhostdef.h"
#include "zknetevents.h"
#include "zknetfactory.h"
#include "zknetman.h"
#include "zkplatform_socket.h"

namespace {

// Exchanges the two bytes of a port, so applying it twice gives the port back: 47000 is 0xB798 and
// becomes 0x98B7. The client lambda in main needs it for cZKHostDef, while the plain-socket runs
// pass the port from SocketLocalAddress on unchanged.
uint16 Swap(uint16 p) { return static_cast<uint16>((p >> 8) | (p << 8)); }

constexpr uint32 kLoopback = 0x0100007Fu;

// The echo and the counts, all on the main thread.
class cBenchSink : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    // Both ends of each connection live in this process and report to this one handler, so the
    // role tells them apart: the accepted end echoes, the connecting end counts.
    uint32 OnPacket(cZKEvent_OnPacket* e) {
        if (e->mpConnection->GetRole() == cIZKConnection::kTypeIncoming) {
            // Echo what the line framing delivered.
            tAutoRefCount<cZKPacket> reply(new ZK_NEW_TOP(kMemNetwork, "cZKPacket") cZKPacket());
            reply->Write(e->mpPacket->GetData(), e->mpPacket->GetSize());
            e->mpConnection->SendPacket(reply.Get());
        } else {
            // The line framing hands on every whole line one read brought: count lines.
            const uint8* d = e->mpPacket->GetData();
            // Counting packets would fall short, since one packet may hold several lines. The
            // filler is all 'm' and each line ends in one '\n', so a 64-byte packet of two 32-byte
            // lines adds 2.
            for (uint64 i = 0; i < e->mpPacket->GetSize(); ++i) mEchoes += d[i] == '\n';
            mEchoBytes += e->mpPacket->GetSize();
        }
        return 0;
    }
    // Counts successes at the connecting end only; the accepting end is in this process too, and
    // counting it as well could make one set-up look like two.
    uint32 OnConnection(cZKEvent_OnConnection* e) {
        if (e->mResult == cZKEvent_OnConnection::kSuccess && e->mpConnection->GetRole() == cIZKConnection::kTypeOutgoing) ++mConnected;
        return 0;
    }
    // The two echo counters are zeroed before each line size. mConnected runs on for the whole
    // program, so waits compare it with a value read beforehand.
    uint64 mEchoes = 0;
    uint64 mEchoBytes = 0;
    uint64 mConnected = 0;
};

// The connection runs reuse this with mMessages as the number of connections and mBytes 0.
struct cResult {
    double mSeconds;
    uint64 mMessages;
    uint64 mBytes;
};

void Print(const char* what, const cResult& r) {
    std::printf("%-38s %9.3f s  %12.0f msg/s  %10.1f MB/s\n", what, r.mSeconds, r.mMessages / r.mSeconds,
                r.mBytes / r.mSeconds / 1e6);
}

// Plain blocking sockets: a server thread that echoes what it reads, a client that writes all
// lines from one thread and reads the echo (counting lines) on another.
cResult PlainEcho(uint64 messages, size_t size) {
    ZKHandle listener = ZKPlatform::SocketCreateTcp(false);
    ZKPlatform::SocketSetReuseAddress(listener);
    // Port 0 lets the system choose a free port; SocketLocalAddress below reads back which one it
    // was, for the client to connect to.
    ZKPlatform::SocketBind(listener, kLoopback, 0);
    ZKPlatform::SocketListen(listener, 5);
    uint32 a = 0;
    uint16 port = 0;
    ZKPlatform::SocketLocalAddress(listener, a, port);
    std::thread server([&] {
        uint32 pa = 0;
        uint16 pp = 0;
        // Blocking mode makes the accept below wait for the client, which connects only after this
        // thread has been started.
        ZKPlatform::SocketSetNonBlocking(listener, false);
        ZKHandle s = ZKPlatform::SocketAccept(listener, pa, pp);
        ZKPlatform::SocketSetNonBlocking(s, false);
        std::vector<char> buffer(65536);
        for (;;) {
            const int64 n = ZKPlatform::SocketRecv(s, buffer.data(), buffer.size());
            if (n <= 0) break;
            // A send may take only part of the data, so the loop goes on from the first byte not
            // yet sent.
            for (int64 off = 0; off < n;) {
                const int64 w = ZKPlatform::SocketSend(s, buffer.data() + off, static_cast<size_t>(n - off));
                if (w <= 0) break;
                off += w;
            }
        }
        ZKPlatform::SocketClose(s);
    });
    ZKHandle c = ZKPlatform::SocketCreateTcp(false);
    ZKPlatform::SocketConnect(c, kLoopback, port);
    // The two bytes taken off make room for "\r\n", so size counts the whole line: 32 gives 30 'm'
    // and the line end. A size below 2 would wrap around.
    std::string line(size - 2, 'm');
    line += "\r\n";
    const auto start = tClock::now();
    // Writing needs its own thread: if this one wrote everything before reading, the unread echo
    // could fill the socket buffers until server and client both blocked in send.
    std::thread writer([&] {
        for (uint64 i = 0; i < messages; ++i) {
            for (size_t off = 0; off < line.size();) {
                const int64 w = ZKPlatform::SocketSend(c, line.data() + off, line.size() - off);
                if (w <= 0) return;
                off += static_cast<size_t>(w);
            }
        }
    });
    uint64 lines = 0, bytes = 0;
    std::vector<char> buffer(65536);
    // Ends on the newline count, as reads need not match line boundaries. If the connection ends
    // early, the result carries the lines that did arrive.
    while (lines < messages) {
        const int64 n = ZKPlatform::SocketRecv(c, buffer.data(), buffer.size());
        if (n <= 0) break;
        bytes += static_cast<uint64>(n);
        for (int64 i = 0; i < n; ++i) lines += buffer[i] == '\n';
    }
    const double seconds = Seconds(start);
    // The order matters: the writer still uses c, so it is joined before the close, and the close
    // is what ends the server's receive loop so that its join returns.
    writer.join();
    ZKPlatform::SocketClose(c);
    server.join();
    ZKPlatform::SocketClose(listener);
    return {seconds, lines, bytes};
}

cResult PlainConnects(uint64 count) {
    ZKHandle listener = ZKPlatform::SocketCreateTcp(false);
    ZKPlatform::SocketSetReuseAddress(listener);
    ZKPlatform::SocketBind(listener, kLoopback, 0);
    // A connect can complete before the server thread accepts it, so the backlog gives the client
    // room to run ahead.
    ZKPlatform::SocketListen(listener, 128);
    uint32 a = 0;
    uint16 port = 0;
    ZKPlatform::SocketLocalAddress(listener, a, port);
    std::thread server([&] {
        for (uint64 i = 0; i < count; ++i) {
            uint32 pa = 0;
            uint16 pp = 0;
            ZKPlatform::cPollEntry e;
            e.mHandle = listener;
            e.mEvents = ZKPlatform::kPollIn;
            ZKPlatform::Poll(&e, 1, 5000);
            ZKPlatform::SocketClose(ZKPlatform::SocketAccept(listener, pa, pp));
        }
    });
    const auto start = tClock::now();
    for (uint64 i = 0; i < count; ++i) {
        ZKHandle c = ZKPlatform::SocketCreateTcp(false);
        ZKPlatform::SocketConnect(c, kLoopback, port);
        ZKPlatform::SocketClose(c);
    }
    // Joined before the clock is read, so the time covers accepting and closing every connection
    // as well as the client's connects.
    server.join();
    const double seconds = Seconds(start);
    ZKPlatform::SocketClose(listener);
    return {seconds, count, 0};
}

}  // namespace

int main(int argc, char** argv) {
    const uint64 messages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const uint64 connections = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500;
    // The C library's allocator: the echo queues all its lines at once (megabytes), more than
    // the program's network pool holds, and the pools would measure their overflow path.
    cBenchNet bench(false);
    cIFramework* fw = bench.mFramework;
    cZKEventHandler* handler = bench.mHandler.Get();
    cZKNetMan* net = bench.mNet.Get();
    tAutoRefCount<cBenchSink> sink(new ZK_NEW(kMemMisc, "cBenchSink") cBenchSink());
    tAutoRefCount<CallbackBase> onPacket(NewCallback<cBenchSink, cZKEvent_OnPacket>(sink.Get(), &cBenchSink::OnPacket, {}, "bench.packet"));
    tAutoRefCount<CallbackBase> onConnection(
        NewCallback<cBenchSink, cZKEvent_OnConnection>(sink.Get(), &cBenchSink::OnConnection, {}, "bench.connection"));
    handler->AddHandler(kEID_OnPacket, cIZKEvent::kPriorityDefault, onPacket);
    handler->AddHandler(kEID_OnConnection, cIZKEvent::kPriorityDefault, onConnection);
    auto pump = [&](const std::function<bool()>& done) { bench.Pump(done, 120); };

    cIZKConnection* made = nullptr;
    uint16 port = 0;
    // Takes the first port from 47000 to 47099 on which Listen yields a connection object; port
    // keeps that number for the clients.
    for (uint16 p = 47000; p < 47100 && made == nullptr; ++p)
        if (net->Listen(&made, 3, p, 1)) port = p;
    tAutoRefCount<cIZKConnection> listener(made);
    // The smart pointer holds its own reference, so the one received through the out parameter is
    // given back.
    made->Release();

    // Builds an outgoing connection with the listener's protocol number, 3. Nothing connects until
    // the caller passes it to AddPendingConnection.
    auto client = [&]() {
        cIZKConnection* c = nullptr;
        fw->CreateObject(kCID_cZKConnectionTCP, kIID_cIZKConnection, reinterpret_cast<void**>(&c), __FILE__, __LINE__);
        tAutoRefCount<cIZKConnection> conn(c);
        c->Release();
        conn->SetProtocol(3);
        conn->SetRole(cIZKConnection::kTypeOutgoing);
        conn->SetRemoteHost(cZKHostDef(kLoopback, Swap(port)));
        return conn;
    };

    std::printf("net_bench: %llu messages, %llu connections, one loopback connection each way, event handler at %d ticks/s\n",
                (unsigned long long)messages, (unsigned long long)connections, cBenchNet::kTickRate);
    for (size_t size : {32u, 1024u}) {
        auto conn = client();
        // Read before the connection is handed over, so the wait below is for this set-up and not
        // an earlier one.
        const uint64 before = sink->mConnected;
        net->AddPendingConnection(conn);
        pump([&] { return sink->mConnected > before; });
        std::string line(size - 2, 'm');
        line += "\r\n";
        sink->mEchoes = 0;
        sink->mEchoBytes = 0;
        // The clock starts once the connection stands, so set-up is not part of the echo time.
        const auto start = tClock::now();
        for (uint64 i = 0; i < messages; ++i) {
            tAutoRefCount<cZKPacket> p(new ZK_NEW_TOP(kMemNetwork, "cZKPacket") cZKPacket());
            p->Write(line.data(), line.size());
            conn->SendPacket(p.Get());
        }
        // Echoes are sent and counted in handlers on this thread, so they make progress while it
        // pumps, after the loop above has queued every line.
        pump([&] { return sink->mEchoes >= messages; });
        const cResult framed{Seconds(start), sink->mEchoes, sink->mEchoBytes};
        const cResult plain = PlainEcho(messages, size);
        char label[64];
        std::snprintf(label, sizeof label, "echo %zu-byte lines, network manager", size);
        Print(label, framed);
        std::snprintf(label, sizeof label, "echo %zu-byte lines, plain sockets", size);
        Print(label, plain);
        conn->RequestDisconnect(nullptr);
    }
    {
        // Holds a reference to every connection made in this block, through the burst and the
        // batches of 4.
        std::vector<tAutoRefCount<cIZKConnection>> conns;
        const uint64 before = sink->mConnected;
        const auto start = tClock::now();
        for (uint64 i = 0; i < connections; ++i) {
            conns.push_back(client());
            net->AddPendingConnection(conns.back());
        }
        pump([&] { return sink->mConnected >= before + connections; });
        const cResult made{Seconds(start), sink->mConnected - before, 0};
        const cResult plain = PlainConnects(connections);
        std::printf("%-38s %9.3f s  %12.0f conn/s\n", "connection set-up, network manager", made.mSeconds, made.mMessages / made.mSeconds);
        // The same connections in batches of 4: the latency of one set-up, not of a burst.
        const uint64 before4 = sink->mConnected;
        const auto start4 = tClock::now();
        for (uint64 i = 0; i < connections; i += 4) {
            for (uint64 j = i; j < i + 4 && j < connections; ++j) {
                conns.push_back(client());
                net->AddPendingConnection(conns.back());
            }
            // The target is cumulative and capped at the total: with 10 connections the batches
            // wait for 4, 8 and then 10 above before4.
            const uint64 want = before4 + std::min<uint64>(i + 4, connections);
            pump([&] { return sink->mConnected >= want; });
        }
        std::printf("%-38s %9.3f s  %12.0f conn/s\n", "connection set-up in 4s, network mgr", Seconds(start4),
                    (sink->mConnected - before4) / Seconds(start4));
        std::printf("%-38s %9.3f s  %12.0f conn/s\n", "connection set-up, plain sockets", plain.mSeconds, plain.mMessages / plain.mSeconds);
    }
    // Locals are destroyed in reverse order, so the sink goes before bench and its event handler;
    // the callbacks into it are taken out first.
    handler->RemoveHandler(kEID_OnPacket, onPacket);
    handler->RemoveHandler(kEID_OnConnection, onConnection);
    return 0;
}
