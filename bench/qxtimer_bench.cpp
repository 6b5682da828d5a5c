// The timer plugin's tick: Update over 100 running stopwatches with a running message, 10,000
// ticks of 1 ms on a moved clock, beside a loop that only writes the same six variables for 100
// timers into the script's token map (what every tick of a timer with a message must do). The
// goal: the plugin's tick at most 1.5 times the bare writes. Runs alternate so that the machine's
// own delays fall on both.
//
//   qxtimer_bench [runs]
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_host.h"
#include "pluginconfig.h"
#include "qxtimer.h"
#include "vqtest_websocketd.h"
#include "zkkeys.h"

namespace {

constexpr int kTimers = 100;
constexpr int kTicks = 10000;

double MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    cBenchHost host("qxtimerbench", true);
    tAutoRefCount<cVQTestWebSocketD> ws(new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD());
    VQ()->Framework()->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(ws.Get()), true);
    uint64 now = 1000000;
    tAutoRefCount<cQXTimer> plugin(new ZK_NEW(kMemMisc, "cQXTimer") cQXTimer());
    plugin->SetClock([&now] { return now; });
    if (!plugin->Init(0)) {
        std::fprintf(stderr, "the plugin did not start\n");
        return 1;
    }
    plugin->GetConfig()->SetBool(kKey_pluginEnabled, true);
    for (int i = 0; i < kTimers; ++i) {
        cQXTimer_Timer t;
        t.mName.Set(cZKString::Formatted("t%d", i));
        t.mTimerType.Set(cQXTimer_Timer::kTimerTypeStopwatch);
        t.mIsEnabled.Set(true);
        t.mMsgRunning.Set("Up for $(timer)");
        t.Save();
        plugin->StartTimer(t.mId.Get(), -1, 0);
    }

    auto& tokens = host.script->GetTokens();
    const cAssetKey keys[] = {cAssetKey::FromText("elapsed"),     cAssetKey::FromText("timer"),
                              cAssetKey::FromText("timer_days"),  cAssetKey::FromText("timer_hours"),
                              cAssetKey::FromText("timer_minutes"), cAssetKey::FromText("timer_seconds")};
    std::vector<double> plugged, bare;
    for (int run = 0; run < runs; ++run) {
        auto t0 = std::chrono::steady_clock::now();
        for (int tick = 0; tick < kTicks; ++tick) {
            ++now;
            plugin->Update(0, 0.0f);
        }
        plugged.push_back(MsSince(t0));

        t0 = std::chrono::steady_clock::now();
        char text[24];
        for (int tick = 0; tick < kTicks; ++tick) {
            for (int timer = 0; timer < kTimers; ++timer) {
                std::snprintf(text, sizeof text, "%" PRIu64, static_cast<uint64>(tick) * 1000 + timer);
                tokens[keys[0]].mValue = text;
                tokens[keys[1]].mValue = text;
                for (int part = 2; part < 6; ++part) {
                    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(tick + part) % 60);
                    tokens[keys[part]].mValue = text;
                }
            }
        }
        bare.push_back(MsSince(t0));
    }
    // Proof that the timers ran: the last one's value (the clock moved runs x ticks ms).
    std::printf("last elapsed %s ms; ", tokens[keys[0]].mValue.GetString());
    plugin->Update(0, 0.0f);
    std::printf("after one more tick %s ms\n", tokens[keys[0]].mValue.GetString());
    const double p = Median(plugged), b = Median(bare);
    std::printf("%d timers, %d ticks: Update %.1f ms, bare variable writes %.1f ms, ratio %.2f (goal <= 1.5)\n",
                kTimers, kTicks, p, b, p / b);
    plugin->Shutdown();
    return 0;
}
