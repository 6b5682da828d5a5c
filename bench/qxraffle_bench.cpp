// The raffle entry token as a chat command expands it ("$(qxraffle_entry, tshirt)", one viewer
// after another entering a single-entry draw that costs 1 Point) on a database of 10,000 viewers
// and 100,000 entry rows, beside the loyalty plugin's Withdraw alone in the same run (the goal:
// the token's p99 at most 3 times Withdraw's). Then the same without the index over (drawid,
// viewerid) that the check for a second entry reads, and with it again while the worker copies
// the database to its file as in the program. A reference in the same runs: six Withdraws
// in a row (twelve statements, each prepared afresh), so that the machine's own delays show
// apart from the token's cost. Each
// figure also comes as the thread's CPU time, with how many of the measured calls the thread was
// switched out in (bench_timing.h).
//
//   qxraffle_bench [entries per run]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_host.h"
#include "bench_timing.h"
#include "loyalty_bench.h"
#include "pluginconfig.h"
#include "qxkeys.h"
#include "qxraffle.h"

using namespace benchtiming;

namespace {

constexpr int kViewers = 10000;
constexpr int kEntries = 100000;

struct cTimes {
    cSeries token, withdraw, sixWithdraws;
};

void Report(const char* label, const cTimes& t) {
    const double tokenP99 = At(t.token.wall, 0.99), withdrawP99 = At(t.withdraw.wall, 0.99);
    std::printf("%-18s n=%5zu  token p50 %7.1f us p99 %7.1f us | Withdraw p50 %5.1f us p99 %6.1f us | "
                "p99 ratio %6.2f | six Withdraws p50 %6.1f us p99 %7.1f us\n",
                label, t.token.wall.size(), At(t.token.wall, 0.5), tokenP99, At(t.withdraw.wall, 0.5), withdrawP99,
                tokenP99 / withdrawP99, At(t.sixWithdraws.wall, 0.5), At(t.sixWithdraws.wall, 0.99));
    const std::pair<const char*, const cSeries*> series[] = {
        {"token", &t.token}, {"Withdraw", &t.withdraw}, {"six Withdraws", &t.sixWithdraws}};
    for (const auto& [name, s] : series)
        std::printf("%-18s   %-13s CPU p50 %7.1f us p99 %7.1f us | switched out: preempted in %zu, waited in %zu\n",
                    "", name, At(s->cpu, 0.5), At(s->cpu, 0.99), s->preempted, s->waited);
    std::printf("%-18s   CPU-time p99 ratio %6.2f\n", "", At(t.token.cpu, 0.99) / At(t.withdraw.cpu, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    const int perRun = argc > 1 ? std::max(10, std::min(kViewers / 2, std::atoi(argv[1]))) : 2000;
    cBenchHost host("qxrafflebench", true);
    tAutoRefCount<cBenchApp> app = cBenchApp::Start();
    tAutoRefCount<cQXRaffle> raffle(new ZK_NEW(kMemMisc, "cQXRaffle") cQXRaffle());
    raffle->Init(0);
    raffle->GetConfig()->SetBool(kKey_pluginEnabled, true);

    // 10,000 viewers with plenty of Points; 100,000 entries over 20 older draws; three open draws
    // of 1 Point, one per run.
    const auto exec = [&host](const std::string& sql, cZKString* result = nullptr) {
        if (!host.db->SimpleQuery(cZKString(sql.c_str()), true, result)) {
            std::fprintf(stderr, "failed: %s\n", sql.c_str());
            std::exit(1);
        }
    };
    if (!AddPayingViewers(host, kViewers)) {
        std::fprintf(stderr, "the viewers were not stored\n");
        return 1;
    }
    exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(kEntries) +
         ") INSERT INTO qxraffle_entry (drawid, viewerid, addedts) SELECT 100 + i % 20, 1 + i % " +
         std::to_string(kViewers) + ", '2024-01-01 10:00:00' FROM n");
    exec("INSERT INTO qxraffle_draw (drawid, isenabled, ismultientry, name, currencyid, currencycost) VALUES "
         "(1, 1, 0, 'tshirt', 1, 1), (2, 1, 0, 'mug', 1, 1), (3, 1, 0, 'cap', 1, 1)");

    tAutoRefCount<cIConfig> vars(cConfig::Create());
    const auto run = [&](const char* draw, int firstViewer, const char* label) {
        cTimes times;
        const cZKString text(("$(qxraffle_entry, " + std::string(draw) + ")").c_str());
        for (int i = 0; i < perRun; ++i) {
            const uint32 viewer = static_cast<uint32>(firstViewer + i);
            vars->SetUint32(kKey_viewerid, viewer);
            vars->SetString(kKey_viewername, "viewer");
            cZKString reply;
            Measure(times.token, [&] { host.script->Expand(reply, text, vars.Get()); });
            if (!(reply == "viewer has entered the draw.")) {
                std::fprintf(stderr, "%s: %s\n", label, reply.GetString());
                std::exit(1);
            }
            bool taken = false;
            Measure(times.withdraw, [&] { taken = app->mLoyalty->Withdraw(viewer, 1, 1); });
            if (!taken) std::exit(1);
            Measure(times.sixWithdraws, [&] {
                for (uint32 k = 0; k < 6; ++k) app->mLoyalty->Withdraw(viewer, 1, 1);
            });
        }
        Report(label, times);
    };
    run("tshirt", 1, "with the index");
    cZKString index;
    exec("SELECT sql FROM sqlite_master WHERE name='qxraffle_entry_drawviewer'", &index);
    exec("DROP INDEX qxraffle_entry_drawviewer");
    run("mug", 1 + perRun, "without the index");
    // As in the program: the worker copies the working database to its file within a second of
    // each commit, taking the connection's lock a few pages at a time.
    exec(index.GetString());
    const uint64 copiesBefore = host.db->GetBackupCount();
    if (!host.db->StartBackupWorker()) std::exit(1);
    run("cap", 1, "copying as well");
    std::printf("%-18s   copies made to the file: %llu\n", "",
                static_cast<unsigned long long>(host.db->GetBackupCount() - copiesBefore));

    raffle->Shutdown();
    raffle = nullptr;
    app->Stop();
    return 0;
}
