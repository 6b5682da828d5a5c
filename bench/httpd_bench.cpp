// The web server as a benchmark target: a small JSON route and the web folder given, served on
// 127.0.0.1 until SIGTERM. bench/httpd_bench.sh drives it with wrk beside nginx and express.
//
//   httpd_bench <port> <web folder> <mode> [tick budget in ms (the event handler's default)]
// Modes: how the main thread dispatches the posted events.
//   tick   120 ticks per second, each the event handler's own tick, and between them the frames a
//          request wakes (as the frame loop runs them)
//   drain  120 ticks per second, each delivering every queued event
//   free   events delivered as soon as they are posted (no tick: the upper bound)
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "assetkey.h"
#include "bench_net.h"
#include "config.h"
#include "tcallback.h"
#include "vqhttpd.h"
#include "zkplatform_process.h"
#include "vqwebfactory.h"
#include "zkassetfactory.h"
#include "zkassetmanager.h"
#include "zkframework.h"

namespace {

std::atomic<bool> gStop{false};

void OnSignal(int) { gStop = true; }

double ThreadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

class cBenchRoutes : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    uint32 Json(cHttpTransaction* t) {
        Json::Value v;
        v["ok"] = true;
        v["count"] = ++mCount;
        v["text"] = "a small JSON answer";
        return static_cast<uint32>(t->SetJson(v));
    }
    uint32 mCount = 0;
};

// How the ticks went: events waiting at the start, the tick's wall time and how late it began.
struct cTickRecord {
    uint32 mWaiting;
    float mWallMs;
    float mLateMs;
};

void PrintTickSpread(std::vector<cTickRecord>& ticks) {
    // Only the ticks that had work: the quiet ones before and after wrk would hide the spread.
    ticks.erase(std::remove_if(ticks.begin(), ticks.end(), [](const cTickRecord& t) { return t.mWaiting == 0; }),
                ticks.end());
    if (ticks.empty()) return;
    auto at = [&](auto field, double q) {
        std::vector<double> v;
        for (const cTickRecord& t : ticks) v.push_back(field(t));
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
    };
    auto waiting = [](const cTickRecord& t) { return static_cast<double>(t.mWaiting); };
    auto wall = [](const cTickRecord& t) { return static_cast<double>(t.mWallMs); };
    auto late = [](const cTickRecord& t) { return static_cast<double>(t.mLateMs); };
    std::fprintf(stderr,
                 "httpd_bench: %zu ticks with work; waiting events p1 %.0f p10 %.0f p50 %.0f p90 %.0f p99 %.0f max %.0f; "
                 "tick ms p50 %.2f p90 %.2f p99 %.2f max %.2f; late ms p50 %.2f p90 %.2f p99 %.2f max %.2f\n",
                 ticks.size(), at(waiting, 0.01), at(waiting, 0.1), at(waiting, 0.5), at(waiting, 0.9), at(waiting, 0.99), at(waiting, 1.0), at(wall, 0.5),
                 at(wall, 0.9), at(wall, 0.99), at(wall, 1.0), at(late, 0.5), at(late, 0.9), at(late, 0.99),
                 at(late, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: httpd_bench <port> <web folder> <tick|drain|free>\n");
        return 2;
    }
    const uint16 port = static_cast<uint16>(std::atoi(argv[1]));
    const std::string folder = argv[2];
    const std::string mode = argv[3];
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    int result = 0;
    {
        cBenchNet net;
        if (argc > 4) net.mHandler->SetTickBudgetMs(static_cast<uint32>(std::atoi(argv[4])));
        cIConfig* config = net.mFramework->GetConfig();
        net.SetWebFolder(folder);
        // bench/hostile_bench.sh: routes behind the admin login.
        if (const char* password = std::getenv("HTTPD_BENCH_PASSWORD"))
            config->SetString(cAssetKey::FromText("adminPassword"), password);
        // Uploads (bench/upload_bench.sh): temporary files beside the web folder.
        config->SetString(cAssetKey::FromText("AppUserPath"), (folder + "/../user").c_str());
        RegisterAssetFactory();
        tAutoRefCount<cZKAssetManager> assets(new ZK_NEW(kMemFileIO, "cZKAssetManager") cZKAssetManager());
        net.mFramework->AddService(kSID_AssetManager, assets.Get(), true);
        RegisterVQWebFactory();
        cIZKService* service = nullptr;
        net.mFramework->CreateObject(kCID_cVQHttpd, kIID_cIZKService, reinterpret_cast<void**>(&service), __FILE__,
                                     __LINE__);
        tAutoRefCount<cVQHttpd> httpd(dynamic_cast<cVQHttpd*>(service));
        service->Release();
        httpd->SetRegistered(true);
        tAutoRefCount<cBenchRoutes> routes(new ZK_NEW(kMemMisc, "cBenchRoutes") cBenchRoutes());
        if (!httpd->Init() || !httpd->PostInit() || !httpd->Start(port, 1)) {
            std::fprintf(stderr, "httpd_bench: the server did not start on port %u\n", static_cast<unsigned>(port));
            result = 1;
        } else {
            httpd->AddUrlHandler(cZKString("/bench/json"), NewCallback<cBenchRoutes, cHttpTransaction>(
                                                              routes.Get(), &cBenchRoutes::Json, {}, "bench.json"));
            httpd->SetUploadFolder(cZKString("/media/bench"), cZKString("bench"));
            std::printf("ready\n");
            std::fflush(stdout);
            const auto period = std::chrono::nanoseconds(1000000000 / 120);
            auto next = tClock::now();
            uint32 tick = 0;
            float elapsed = 0.0f;
            // Where the ticks' time goes: a tick waiting for a lock or the CPU spends its budget
            // as surely as one working.
            double tickWall = 0, tickCpu = 0;
            uint32 ticksAtBudget = 0;
            std::vector<cTickRecord> ticks;
            ticks.reserve(120 * 600);
            while (!gStop) {
                if (mode == "free") {
                    net.Pump([] { return gStop.load(); }, 1);
                    continue;
                }
                next += period;
                if (mode == "tick") {
                    // As the frame loop: a post asked for soon (a request read) wakes a frame
                    // that delivers it before the tick.
                    for (auto now = tClock::now(); now < next; now = tClock::now())
                        if (ZKPlatform::WaitForWake(static_cast<uint64>(std::chrono::nanoseconds(next - now).count())))
                            net.mHandler->OnIdle(tick, elapsed);
                } else {
                    std::this_thread::sleep_until(next);
                }
                if (mode == "tick") {
                    const auto begin = tClock::now();
                    const double cpuBegin = ThreadCpuSeconds();
                    const size_t waiting = net.mHandler->GetQueueLength();
                    net.mHandler->OnTick(++tick, elapsed);
                    const double wall = Seconds(begin);
                    tickWall += wall;
                    tickCpu += ThreadCpuSeconds() - cpuBegin;
                    if (wall * 1000.0 >= net.mHandler->GetTickBudgetMs()) ++ticksAtBudget;
                    if (ticks.size() < ticks.capacity())
                        ticks.push_back({static_cast<uint32>(waiting), static_cast<float>(wall * 1000.0),
                                         static_cast<float>(std::chrono::duration<double, std::milli>(begin - next).count())});
                } else {
                    while (net.mHandler->GetQueueLength() > 0) net.mHandler->OnTick(++tick, elapsed);
                }
            }
            if (mode == "tick")
                std::fprintf(stderr, "httpd_bench: %u ticks, %u of them used the whole budget; the ticks took %.3f s, %.3f s of it on the CPU\n",
                             tick, ticksAtBudget, tickWall, tickCpu);
            if (mode == "tick") PrintTickSpread(ticks);
            httpd->RemoveUrlHandlers(routes.Get());
            httpd->Stop();
        }
        httpd->Shutdown();
    }
    return result;
}
