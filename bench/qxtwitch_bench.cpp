// The Twitch chat client end to end: a chat server written here (plain TCP on 127.0.0.1) logs the
// bot in and then sends PRIVMSG lines; the network manager frames them, the plugin parses them on
// the main thread and posts cChannelMsg events, which the event handler delivers at the frame
// loop's 120 ticks a second. Measured: lines per second into delivered events (the server sends
// as fast as the client reads), and the latency from a line's sending to its event at a steady
// 1000 lines a second (p50, p99). Reference in the same run: the plugin's own per-line work
// (parse, viewer lookup, event post) called directly, without network or event delivery.
//
//   qxtwitch_bench [lines (50000)] [latency lines (3000)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "config.h"
#include "config_model.h"
#include "dbconnectionsqlite.h"
#include "qxevents.h"
#include "qxtwitch.h"
#include "qxviewer_model.h"
#include "tcallback.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "zknetevents.h"
#include "zkframework.h"

namespace {

constexpr int kChatters = 200;

uint64 NowNs() { return static_cast<uint64>(tClock::now().time_since_epoch().count()); }

// The chat server: answers the login, then sends what the test asks for.
class cServer {
public:
    cServer() {
        mListen = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(mListen, 4);
        socklen_t len = sizeof(a);
        getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
        mThread = std::thread([this] { Run(); });
    }
    ~cServer() {
        mStop = true;
        shutdown(mListen, SHUT_RDWR);
        close(mListen);
        if (mConn >= 0) shutdown(mConn, SHUT_RDWR);
        mThread.join();
        if (mConn >= 0) close(mConn);
    }
    // Sends `count` lines, at most `perSecond` a second (0: as fast as the client reads).
    void Send(int count, int perSecond) {
        mPerSecond = perSecond;
        mCount = count;
        mGo = true;
    }
    bool Joined() const { return mJoined; }
    bool Done() const { return !mGo; }
    uint16 mPort = 0;

private:
    void Say(const std::string& text) {
        const std::string line = text + "\r\n";
        size_t off = 0;
        while (off < line.size()) {
            const ssize_t n = send(mConn, line.data() + off, line.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    void Run() {
        mConn = accept(mListen, nullptr, nullptr);
        if (mConn < 0) return;
        int one = 1;
        setsockopt(mConn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::string in;
        char buffer[4096];
        while (!mJoined && !mStop) {
            const ssize_t n = recv(mConn, buffer, sizeof(buffer), 0);
            if (n <= 0) return;
            in.append(buffer, static_cast<size_t>(n));
            size_t eol;
            while ((eol = in.find("\r\n")) != std::string::npos) {
                const std::string line = in.substr(0, eol);
                in.erase(0, eol + 2);
                if (line.rfind("NICK ", 0) == 0) {
                    for (const char* r : {"001", "002", "003", "004"}) Say(std::string(":tmi.twitch.tv ") + r + " bot :-");
                } else if (line.rfind("CAP REQ :", 0) == 0) {
                    Say(":tmi.twitch.tv CAP * ACK :" + line.substr(9));
                } else if (line.rfind("JOIN ", 0) == 0) {
                    mJoined = true;
                }
            }
        }
        uint64 seq = 0;
        while (!mStop) {
            if (!mGo) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const auto start = tClock::now();
            std::string batch;
            for (int i = 0; i < mCount && !mStop; ++i) {
                if (mPerSecond > 0) {
                    const auto due = start + std::chrono::microseconds(1000000ll * i / mPerSecond);
                    std::this_thread::sleep_until(due);
                }
                const int who = static_cast<int>(seq++ % kChatters);
                char line[200];
                std::snprintf(line, sizeof(line),
                              "@badges=;color=#00FF00 :v%d!v%d@tmi.twitch.tv PRIVMSG #streamer :hello there %llu",
                              who, who, static_cast<unsigned long long>(NowNs()));
                if (mPerSecond > 0) {
                    Say(line);
                } else {
                    batch += line;
                    batch += "\r\n";
                    if (batch.size() > 16384 || i + 1 == mCount) {
                        // The stamp is when the batch leaves, which is close to when it arrives.
                        Say(batch.substr(0, batch.size() - 2));
                        batch.clear();
                    }
                }
            }
            mGo = false;
        }
    }

    int mListen = -1;
    int mConn = -1;
    std::thread mThread;
    std::atomic<bool> mStop{false}, mGo{false}, mJoined{false};
    std::atomic<int> mCount{0}, mPerSecond{0};
};

// Counts the delivered chat events and their latency (main thread).
class cSink : public tAtomicUnknown<cIObject> {
public:
    uint32 OnMsg(cChannelMsg* e) {
        if (e->mService != "qxtwitch") return 0;
        ++mCount;
        const char* text = e->mText.GetString();
        const char* stamp = std::strrchr(text, ' ');
        if (stamp != nullptr && mKeep) mLatencyUs.push_back((NowNs() - std::strtoull(stamp + 1, nullptr, 10)) / 1000.0);
        return 0;
    }
    // The packet events of the chat connection (the stage before): latency of each line in them.
    uint32 OnPacket(cZKEvent_OnPacket* e) {
        if (!mKeep || e->GetPayload() == nullptr) return 0;
        const std::string data(reinterpret_cast<const char*>(e->GetPayload()), e->GetPayloadSize());
        const uint64 now = NowNs();
        size_t at = 0;
        while ((at = data.find("hello there ", at)) != std::string::npos) {
            at += 12;
            mPacketLatencyUs.push_back((now - std::strtoull(data.c_str() + at, nullptr, 10)) / 1000.0);
        }
        return 0;
    }
    uint64 mCount = 0;
    bool mKeep = false;
    std::vector<double> mLatencyUs;
    std::vector<double> mPacketLatencyUs;
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::atoi(argv[1]) : 50000;
    const int latencyLines = argc > 2 ? std::atoi(argv[2]) : 3000;
    char pattern[] = "/tmp/qxtwitchbenchXXXXXX";
    const std::string folder = mkdtemp(pattern);
    {
        cBenchNet net;
        cIFramework* fw = net.mFramework;
        fw->GetConfig()->SetString(cAssetKey("DBFilePath"), (folder + "/bench.db").c_str());
        cDBConnectionSQLite* db = new ZK_NEW(kMemSystem, "cDBConnectionSQLite") cDBConnectionSQLite();
        static_cast<cIDBConnection*>(db)->AddRef();
        db->Open(cZKString(folder.c_str()));
        fw->AddService(kSID_Database, static_cast<cIZKService*>(db), true);
        cPluginConfigRecord::CreateTable(db);
        cQXViewer::CreateTable(db);
        tAutoRefCount<cVQScript> script(new ZK_NEW(kMemSystem, "cVQScript") cVQScript());
        fw->AddService(kSID_Script, static_cast<cIZKService*>(script.Get()), true);
        tAutoRefCount<cVQTestWebSocketD> ws(new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD());
        fw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(ws.Get()), true);

        tAutoRefCount<cSink> sink(new ZK_NEW(kMemMisc, "cSink") cSink());
        tAutoRefCount<CallbackBase> onMsg(NewCallback<cSink, cChannelMsg>(sink.Get(), &cSink::OnMsg, {}, "sink"));
        net.mHandler->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, onMsg.Get());
        tAutoRefCount<CallbackBase> onPacket(
            NewCallback<cSink, cZKEvent_OnPacket>(sink.Get(), &cSink::OnPacket, {}, "sink.packet"));
        net.mHandler->AddHandler(kEID_OnPacket, kQXPriorityOthers, onPacket.Get());

        cServer server;
        tAutoRefCount<cQXTwitch> plugin(new ZK_NEW(kMemSystem, "cQXTwitch") cQXTwitch());
        plugin->Init(1);
        cIConfig* config = plugin->GetConfig();
        config->SetBool(cAssetKey("pluginEnabled"), true);
        config->SetString(cAssetKey("access_token"), "bench");
        config->SetString(cAssetKey("botname"), "chirpbot");
        config->SetString(cAssetKey("channel"), "streamer");
        config->SetString(cAssetKey("twitchirc_hostname"), "127.0.0.1");
        config->SetUint16(cAssetKey("twitchirc_port"), server.mPort);
        config->SetBool(cAssetKey("twitchirc_tls"), false);
        // Straight to the connect: the boot and offline waits are the machine's, not the load's.
        plugin->SetIRCState(cQXTwitch::kIRCConnect);
        auto tick = [&](const std::function<bool()>& done) {
            return [&, done] {
                plugin->StepIRC(0);  // the authorization machine's ready state does this each tick
                return done();
            };
        };
        if (!net.Pump(tick([&] { return plugin->GetIRCState() == cQXTwitch::kIRCReady; }), 30)) {
            std::fprintf(stderr, "chat did not get ready\n");
            return 1;
        }
        // Every chatter once, so their rows exist (a first line creates the viewer).
        server.Send(kChatters, 0);
        net.Pump(tick([&] { return sink->mCount >= static_cast<uint64>(kChatters); }), 60);

        sink->mCount = 0;
        const auto start = tClock::now();
        server.Send(lines, 0);
        net.Pump(tick([&] { return sink->mCount >= static_cast<uint64>(lines); }), 300);
        const double seconds = Seconds(start);
        const uint64 got = sink->mCount;

        sink->mCount = 0;
        sink->mKeep = true;
        server.Send(latencyLines, 1000);
        net.Pump(tick([&] { return sink->mCount >= static_cast<uint64>(latencyLines); }), 120);
        sink->mKeep = false;

        // Reference: the per-line work called directly (parse, viewer lookup, event post).
        const int refLines = 20000;
        const auto refStart = tClock::now();
        for (int i = 0; i < refLines; ++i) {
            char line[200];
            std::snprintf(line, sizeof(line), "@badges=;color=#00FF00 :v%d!v%d@tmi.twitch.tv PRIVMSG #streamer :hi",
                          i % kChatters, i % kChatters);
            cTwitchMessage m;
            cQXTwitch::ParseIRC(cZKString(line), m);
            plugin->IRC_OnMessage(m);
        }
        const double refSeconds = Seconds(refStart);
        net.mHandler->RemoveHandler(cChannelMsg::kIID, onMsg.Get());
        net.mHandler->RemoveHandler(kEID_OnPacket, onPacket.Get());
        net.Pump([&] { return net.mHandler->GetQueueLength() == 0; }, 60);

        std::printf("lines delivered as events: %llu of %d in %.2f s = %.0f lines/s\n",
                    static_cast<unsigned long long>(got), lines, seconds, got / seconds);
        std::printf("latency at 1000 lines/s over %zu lines: p50 %.2f ms, p99 %.2f ms, max %.2f ms (tick %.2f ms)\n",
                    sink->mLatencyUs.size(), Percentile(sink->mLatencyUs, 0.5) / 1000,
                    Percentile(sink->mLatencyUs, 0.99) / 1000, Percentile(sink->mLatencyUs, 1.0) / 1000,
                    1000.0 / cBenchNet::kTickRate);
        std::printf("  of which to the packet event (one stage earlier): p50 %.2f ms, p99 %.2f ms\n",
                    Percentile(sink->mPacketLatencyUs, 0.5) / 1000, Percentile(sink->mPacketLatencyUs, 0.99) / 1000);
        std::printf("reference, the per-line work called directly: %.0f lines/s\n", refLines / refSeconds);
        plugin->IRCDisconnect(cZKString("bench end"));
        plugin->Shutdown();
        db->Close();
        static_cast<cIDBConnection*>(db)->Release();
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
