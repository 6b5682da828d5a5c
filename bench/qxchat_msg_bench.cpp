// The chat plugin's OnChannelMsg per chat line with 10 dashboards (the chat widget shown) and 10
// overlays (the chat on the overlay) connected to the real websocket server through the real web
// server, beside the websocket server's own broadcast of the same two messages, written
// beforehand, to the same 20 clients (reference): p50/p99 of the main thread's time per line,
// goal within 1.5x. Lines and reference broadcasts alternate; three runs.
//
//   qxchat_msg_bench [lines per run (5000)]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <json/json.h>

#include "bench_timing.h"
#include "bench_web.h"
#include "qxchat.h"
#include "qxevents.h"
#include "zklog.h"
#include "zkplatform_spawn.h"
#include "zktest_paths.h"

namespace {

constexpr int kClients = 10;
constexpr int kRuns = 3;
const char* kDashboard = "ChirpadooWS";
const char* kOverlay = "QXWSOverlay";
const char* kText = "a<b & 'c' hello everybody, how is the stream going today?";

// The widget's line and the overlay's text as the plugin sends them for the line, on the wire.
const char* kDashboardText =
    R"({"chat":"all","data":[{"icon":"/plugin/qxtwitch/icon-64.png","msg":"a&lt;b &amp; c hello everybody, how is )"
    R"(the stream going today?","nick":"alice","service":"qxtwitch","ts":1765770000,"type":"chat","viewerid":42}],)"
    R"("feed":"qxchat","service":"qxchat","widget":"qxchat"})";
const char* kOverlayText =
    R"({"overlay":[{"data":[{"duration":5000,"id":10000,"nick":"alice","txt":{"align":"left","fillStyle":"#fff","fontFamily":)"
    R"("arial","fontSize":20,"fromCenter":false,"strokeStyle":"#fff","strokeWidth":0,"text":"alicea&lt;b &amp; )"
    R"(&apos;c&apos; hello everybody, how is the stream going today?","x":500,"y":500}}],"plugin":"qxchatoverlay"}]})";

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
    ZKSetLogSink([](uint32, uint32, const char*, va_list, void*) {}, nullptr);
    std::string pattern = "/tmp/qxchatmsgbenchXXXXXX";
    const std::string folder = mkdtemp(pattern.data());
    int result = 0;
    {
        cBenchWeb bench(folder, true);
        tAutoRefCount<cQXChat> chat(new ZK_NEW(kMemMisc, "cQXChat") cQXChat());
        if (bench.Port() == 0 || !chat->Init(0)) {
            std::fprintf(stderr, "qxchat_msg_bench: the server or the plugin did not start\n");
            result = 1;
        } else {
            cIConfig* settings = chat->GetConfig();
            settings->SetBool(cAssetKey::FromText("enableWidget_qxchat"), true);
            settings->SetBool(cAssetKey::FromText("enableOverlay_qxchat"), true);
            Json::Value widgets(Json::arrayValue);
            widgets[0]["name"] = "qxchat";
            widgets[0]["src"] = "/plugin/qxchat/chat.html";
            chat->GetWidgetStatus(widgets);

            // The clients read every frame until they are stopped.
            ZKPlatform::cChildProcess clients[2];
            const std::string program = zktest::BuildPath(WSFANOUT_CLIENT);
            const std::string port = std::to_string(bench.Port());
            const cZKString dashboard(kDashboard), overlay(kOverlay);
            bool connected = ZKPlatform::SpawnProcess({program, port, std::to_string(kClients), "1000000000", kDashboard},
                                                      nullptr, &clients[0], nullptr) &&
                             ZKPlatform::SpawnProcess({program, port, std::to_string(kClients), "1000000000", kOverlay},
                                                      nullptr, &clients[1], nullptr);
            const auto all = [&] {
                return bench.mSockets->GetClientCount(dashboard) >= kClients &&
                       bench.mSockets->GetClientCount(overlay) >= kClients;
            };
            connected = connected && bench.mNet.Pump(all, 60);
            if (!connected) {
                std::fprintf(stderr, "qxchat_msg_bench: the clients did not connect\n");
                result = 1;
            } else {
                const cZKString dashboardText(kDashboardText), overlayText(kOverlayText);
                float elapsed = 0.0f;
                uint32 tick = 0;
                for (int run = 0; run < kRuns; ++run) {
                    benchtiming::cSeries plugin, broadcast;
                    for (int i = 0; i < lines; ++i) {
                        tAutoRefCount<cChannelMsg> msg(new ZK_NEW(kMemEvents, "cChannelMsg") cChannelMsg());
                        msg->mService = "qxtwitch";
                        msg->mChannel = "#chan";
                        msg->mViewerId = 42;
                        msg->mNick = "alice";
                        msg->mText = kText;
                        benchtiming::Measure(plugin, [&] { chat->OnChannelMsg(msg.Get()); });
                        benchtiming::Measure(broadcast, [&] {
                            bench.mSockets->Send(dashboard, dashboardText);
                            bench.mSockets->Send(overlay, overlayText);
                        });
                        // The clients keep up: a pause and the events of the network now and then.
                        if (i % 20 == 19) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            while (bench.mNet.mHandler->GetQueueLength() > 0) bench.mNet.mHandler->OnTick(++tick, elapsed);
                        }
                    }
                    const double p50 = benchtiming::At(plugin.wall, 0.5), p99 = benchtiming::At(plugin.wall, 0.99);
                    const double r50 = benchtiming::At(broadcast.wall, 0.5), r99 = benchtiming::At(broadcast.wall, 0.99);
                    std::printf("run %d, %d lines: broadcast to 20 clients (reference) p50 %7.2f us p99 %7.2f us | "
                                "OnChannelMsg p50 %7.2f us p99 %7.2f us (cpu p99 %7.2f us) | p50 ratio %4.2f, p99 ratio "
                                "%4.2f (goal <= 1.5)\n",
                                run + 1, lines, r50, r99, p50, p99, benchtiming::At(plugin.cpu, 0.99), p50 / r50,
                                p99 / r99);
                }
                const uint32 left = bench.mSockets->GetClientCount(dashboard) + bench.mSockets->GetClientCount(overlay);
                std::printf("clients connected at the end: %u of %d\n", left, 2 * kClients);
                if (left != 2 * kClients) result = 1;
            }
            for (ZKPlatform::cChildProcess& c : clients) {
                if (c.mPid > 0) kill(c.mPid, SIGTERM);
                ZKPlatform::WaitChild(c, 10000, nullptr);
            }
        }
        chat->Shutdown();
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return result;
}
