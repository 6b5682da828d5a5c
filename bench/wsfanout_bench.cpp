// The websocket server as the fan-out benchmark's target: the HTTP server upgrades the clients of
// bench/wsfanout_client on 127.0.0.1; once the given number of "QXWSOverlay" clients is there,
// it broadcasts a 200-byte alert every 5 ms (carrying its sequence number and the monotonic time
// in ns at which the broadcast started) until the count is sent, then waits for SIGTERM.
// bench/wsfanout_bench.sh runs it beside a Node `ws` server doing the same.
//
//   wsfanout_bench <port> <web folder> <clients> <broadcasts>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "assetkey.h"
#include "bench_web.h"
#include "config.h"
#include "vqhttpd.h"
#include "vqwebfactory.h"
#include "vqwebsocketd.h"
#include "zkassetmanager.h"
#include "zkframework.h"

namespace {

std::atomic<bool> gStop{false};

void OnSignal(int) { gStop = true; }

long long NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}

// A 200-byte alert text with the sequence number and the start time.
std::string Alert(int seq) {
    char head[96];
    const int n = std::snprintf(head, sizeof head, "{\"seq\":%d,\"t0\":%lld,\"type\":\"alert\",\"text\":\"", seq, NowNs());
    std::string text(head, static_cast<size_t>(n));
    text.append(200 - text.size() - 2, 'x');
    text += "\"}";
    return text;
}

// The overlay plugin's stand-in: it only registers the protocol.
class cBenchOverlay : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    uint32 OnProtocol(cZKEvent_OnConnection*) { return 0; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: wsfanout_bench <port> <web folder> <clients> <broadcasts>\n");
        return 2;
    }
    const uint16 port = static_cast<uint16>(std::atoi(argv[1]));
    const std::string folder = argv[2];
    const uint32 clients = static_cast<uint32>(std::atoi(argv[3]));
    const int broadcasts = std::atoi(argv[4]);
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    int result = 0;
    {
        cBenchNet net;
        net.SetWebFolder(folder);
        tAutoRefCount<cZKAssetManager> assets(new ZK_NEW(kMemFileIO, "cZKAssetManager") cZKAssetManager());
        net.mFramework->AddService(kSID_AssetManager, assets.Get(), true);
        RegisterVQWebFactory();
        tAutoRefCount<cVQHttpd> httpd = MakeService<cVQHttpd>(net.mFramework, kCID_cVQHttpd);
        tAutoRefCount<cVQWebSocketD> sockets = MakeService<cVQWebSocketD>(net.mFramework, kCID_cVQWebSocketD);
        httpd->SetRegistered(true);
        sockets->SetRegistered(true);
        net.mFramework->AddService(kSID_WebSocketServer, sockets.Get(), true);
        const cZKString overlay("QXWSOverlay");
        // A protocol is served once somebody handles it.
        tAutoRefCount<cBenchOverlay> plugin(new ZK_NEW(kMemMisc, "cBenchOverlay") cBenchOverlay());
        sockets->AddProtocolHandler(overlay, NewCallback<cBenchOverlay, cZKEvent_OnConnection>(
                                                 plugin.Get(), &cBenchOverlay::OnProtocol, {}, "cBenchOverlay::OnProtocol"));
        if (!httpd->Init() || !httpd->PostInit() || !sockets->Init() || !httpd->Start(port, 1)) {
            std::fprintf(stderr, "wsfanout_bench: the server did not start on port %u\n", static_cast<unsigned>(port));
            result = 1;
        } else {
            std::printf("ready\n");
            std::fflush(stdout);
            uint32 tick = 0;
            float elapsed = 0.0f;
            int sent = 0;
            auto next = tClock::now();
            while (!gStop) {
                while (net.mHandler->GetQueueLength() > 0) net.mHandler->OnTick(++tick, elapsed);
                if (sent < broadcasts && sockets->GetClientCount(overlay) >= clients && tClock::now() >= next) {
                    sockets->Send(overlay, cZKString(Alert(sent++).c_str()));
                    next = tClock::now() + std::chrono::milliseconds(5);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            httpd->Stop();
        }
        sockets->RemoveProtocolHandlers(plugin.Get());
        sockets->Shutdown();
        httpd->Shutdown();
    }
    return result;
}
