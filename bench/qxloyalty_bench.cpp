// The loyalty plugin's periodic grant over 10,000 present viewers with 100,000 account rows (one
// transaction per round), and one Withdraw on that table; the account lookup alone as reference.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "config.h"
#include "config_model.h"
#include "dbconnectionsqlite.h"
#include "qxevents.h"
#include "qxloyalty.h"
#include "qxloyalty_account_model.h"
#include "qxviewer_model.h"
#include "zkcom.h"
#include "zkframework.h"
#include "zkservice.h"

#include "bench_host.h"

namespace {

constexpr int kViewers = 10000;
// Row i goes to viewer i/10+1 and currency i%10+1: i = 12345 lands on viewer 1235, currency 6.
// This fills ids 1 to kViewers, the range the benchmarks walk, so the count inside the SQL has to
// change along with these two.
constexpr int kAccounts = 100000;

struct cWorld : cBenchHost {
    cWorld() : cBenchHost("qxloyaltybench", false) {
        plugin = new ZK_NEW(kMemMisc, "cQXLoyalty") cQXLoyalty();
        // The lambda reads now through this, so the plugin's time stands still until a benchmark
        // moves it.
        plugin->SetClock([this]() { return now; });
        plugin->Init(0);
        // Without one transaction around the saves, SQLite would commit each of the 10,000 inserts
        // on its own.
        db->BeginTransaction();
        for (int i = 0; i < kViewers; ++i) {
            cQXViewer v;
            v.mNick.Set(("viewer" + std::to_string(i)).c_str());
            v.mRoles.Set(1);
            v.Save();
            cChannelJoin join;
            join.mViewerId = v.GetId();
            plugin->OnChannelJoin(&join);
        }
        db->Commit();
        // Ten currencies' worth of accounts: each viewer holds one row per currency id 1..10.
        db->SimpleQuery(cZKString("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<100000) "
                                  "INSERT INTO qxloyalty_account(viewerid,currencyid,balance) "
                                  "SELECT (i/10)+1, (i%10)+1, 1000000 FROM n"),
                        true, nullptr);
        (void)kAccounts;
    }
    ~cWorld() {
        // Members are destroyed in reverse order, now before plugin, so the reference is dropped
        // here while the clock can still read now.
        plugin->Shutdown();
        plugin = nullptr;
    }
    tAutoRefCount<cQXLoyalty> plugin;
    uint64 now = 1000;
};

cWorld& World() {
    // Built on the first call and shared by the benchmarks, which call World() before their timed
    // loops to keep the seeding out of the measure.
    static cWorld world;
    return world;
}

void BM_PeriodicGrantRound(benchmark::State& state) {
    cWorld& w = World();
    w.plugin->RunPeriodicGrants();  // schedules the default grant
    for (auto _ : state) {
        w.now += 10 * 60000;  // past the due time: every round pays
        w.plugin->RunPeriodicGrants();
    }
    state.SetItemsProcessed(state.iterations() * kViewers);
}
BENCHMARK(BM_PeriodicGrantRound)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Withdraw(benchmark::State& state) {
    cWorld& w = World();
    uint32 viewer = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.plugin->Withdraw(viewer, 5, 1));
        // Walks 1 to 10000 and wraps: 10000 % 10000 + 1 is 1, so 0 never comes up.
        viewer = viewer % kViewers + 1;
    }
}
BENCHMARK(BM_Withdraw)->Unit(benchmark::kMicrosecond);

void BM_AccountLookupReference(benchmark::State& state) {
    // Called only so that the tables exist, even when a filter runs this benchmark alone.
    World();
    uint32 viewer = 1;
    for (auto _ : state) {
        cQXLoyalty_Account a;
        benchmark::DoNotOptimize(cQXLoyalty_Account::SelectByViewerIdCurrencyId(a, viewer, 5));
        viewer = viewer % kViewers + 1;
    }
}
BENCHMARK(BM_AccountLookupReference)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
