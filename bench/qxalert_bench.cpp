// The alert plugin. (1) TriggerAlert by name among 1,000 alerts (overlay and shout-out off, so
// the lookup is what is timed) beside the very same name lookup on the raw sqlite3 API, prepared
// per call: p50/p99, goal within 3x. (2) A raid's burst of 5,000 joins of known viewers, 50 per
// tick as they arrive from the network, handled by the application's own join handlers and each
// firing the join alert: the main thread's time per tick (event delivery and the plugin's tick)
// p99 beside the same burst (other viewers) with the plugin switched off, goal within 1.5x; the
// queue never holds more than alertQueueMax.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app_host.h"
#include "bench_host.h"
#include "qxalert.h"
#include "qxalert_queries.h"
#include "vqtest_websocketd.h"
#include "zklog.h"

namespace {

constexpr int kAlerts = 1000;
constexpr int kRounds = 20000;
constexpr int kJoins = 5000;
constexpr int kJoinsPerTick = 50;
// Bursts of each kind, alternating, each with viewers of its own (the machine's noise is spread).
constexpr int kBursts = 3;

using tClock = std::chrono::steady_clock;

double Ms(tClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const char* name, std::vector<double> ms, double* p99 = nullptr) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&ms](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    std::printf("%-52s n=%6zu  p50 %8.4f ms  p99 %8.4f ms\n", name, ms.size(), at(0.50), at(0.99));
    if (p99 != nullptr) *p99 = at(0.99);
}

struct cWorld : cBenchHost {
    cWorld() : cBenchHost("qxalertbench", true) {
        ws = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        ws->mClients = 1;
        VQ()->Framework()->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(ws.Get()), true);
        plugin = new ZK_NEW(kMemMisc, "cQXAlert") cQXAlert();
        plugin->Init(1);
        plugin->GetConfig()->SetBool(kKey_pluginEnabled, true);
        db->BeginTransaction();
        for (int i = 0; i < kAlerts; ++i) {
            cQXAlert_Alert a;
            a.mId.SetNull();
            a.mIsEnabled.Set(true);
            a.mName.Set(("alert" + std::to_string(i)).c_str());
            a.mText.Set("$(name) did it");
            a.Save();
        }
        cQXAlert_Alert join;
        join.mId.SetNull();
        join.mIsEnabled.Set(true);
        join.mName.Set("join");
        join.mEnableOverlay.Set(true);
        join.mText.Set("$(name) joined");
        join.mDuration.Set(3000);
        join.Save();
        for (int i = 0; i < 2 * kBursts * kJoins; ++i) viewers.push_back(AddViewer(("viewer" + std::to_string(i)).c_str()));
        db->Commit();
    }
    ~cWorld() {
        plugin->Shutdown();
        plugin = nullptr;
        if (app.Get() != nullptr) app->ShutdownApplication();
        app = nullptr;
    }
    tAutoRefCount<cVQTestWebSocketD> ws;
    tAutoRefCount<cQXAlert> plugin;
    tAutoRefCount<cChirpadoo_App> app;
    std::vector<uint32> viewers;
};

void Lookup(cWorld& w) {
    const std::string sql = SqlOf<cDBQuerySelectByName_Alert>(w.db);
    std::vector<double> records, raw;
    for (int i = 0; i < kRounds; ++i) {
        const std::string name = "alert" + std::to_string(i * 7919 % kAlerts);
        const cZKString text(name.c_str());
        auto t0 = tClock::now();
        const int32 result = w.plugin->TriggerAlert(text, 0, cZKString("qxtwitch"), cZKString(""), 1, cZKString("a"));
        records.push_back(Ms(tClock::now() - t0));
        if (result != 0x2A) std::printf("unexpected result %x\n", static_cast<unsigned>(result));

        t0 = tClock::now();
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(w.db->GetHandle(), sql.c_str(), -1, &s, nullptr);
        sqlite3_bind_text(s, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
        cRawRow<30> row;
        if (sqlite3_step(s) == SQLITE_ROW) row.Read(s, ~0ull & ~((1ull << 2) | (1ull << 3) | (1ull << 4) | (1ull << 5) |
                                                              (1ull << 8) | (1ull << 14) | (1ull << 16) | (1ull << 17) |
                                                              (1ull << 19) | (1ull << 21)));
        sqlite3_finalize(s);
        raw.push_back(Ms(tClock::now() - t0));
    }
    double p99Records = 0, p99Raw = 0;
    Report("TriggerAlert by name, 1,000 alerts", records, &p99Records);
    Report("the same lookup, raw sqlite3 (reference)", raw, &p99Raw);
    std::printf("p99 ratio %.2f (goal <= 3)\n", p99Records / p99Raw);
}

// One burst of the viewers from `first` on; the main thread's time of each tick.
std::vector<double> Burst(cWorld& w, bool on, int first, size_t* most) {
    w.plugin->GetConfig()->SetBool(kKey_pluginEnabled, on);
    std::vector<double> ticks;
    uint32 tick = 0;
    float elapsed = 0.0f;
    for (int posted = 0; posted < kJoins || w.events->GetQueueLength() > 0;) {
        for (int i = 0; i < kJoinsPerTick && posted < kJoins; ++i, ++posted) {
            tAutoRefCount<cChannelJoin> e(new ZK_NEW(kMemEvents, cChannelJoin::kName) cChannelJoin());
            e->mService = "qxtwitch";
            e->mChannel = "#chan";
            e->mViewerId = w.viewers[static_cast<size_t>(first + posted)];
            e->mNick = ("viewer" + std::to_string(first + posted)).c_str();
            w.events->PostEvent(e.Get());
        }
        const auto t0 = tClock::now();
        w.events->OnTick(++tick, elapsed);
        w.plugin->Update(tick, 0.0f);
        ticks.push_back(Ms(tClock::now() - t0));
        *most = std::max(*most, w.plugin->QueuedCount(cZKString("#chan")));
    }
    return ticks;
}

}  // namespace

int main() {
    // A fire logs a line: the figures are of the work, not of a terminal.
    ZKSetLogSink([](uint32, uint32, const char*, va_list, void*) {}, nullptr);
    cWorld w;
    Lookup(w);
    // The application's join handlers take part in both bursts.
    w.app = StartJoinHandlers();
    size_t most = 0;
    double off = 0, on = 0;
    std::vector<double> offTicks, onTicks;
    for (int b = 0; b < kBursts; ++b) {
        const std::vector<double> o = Burst(w, false, 2 * b * kJoins, &most);
        offTicks.insert(offTicks.end(), o.begin(), o.end());
        const std::vector<double> n = Burst(w, true, (2 * b + 1) * kJoins, &most);
        onTicks.insert(onTicks.end(), n.begin(), n.end());
    }
    Report("3 x 5,000 joins, plugin off: time per tick (reference)", offTicks, &off);
    Report("3 x 5,000 joins, plugin on: time per tick", onTicks, &on);
    std::printf("p99 ratio %.2f (goal <= 1.5); the queue held at most %zu (alertQueueMax %u)\n", on / off, most,
                qxalert::kQueueMaxDefault);
    return 0;
}
