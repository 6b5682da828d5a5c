// The raffle entry token as a chat command expands it ("$(qxraffle_entry, tshirt)", one viewer
// after another entering a single-entry draw that costs 1 Point) on a database of 10,000 viewers
// and 100,000 entry rows, beside the loyalty plugin's Withdraw alone in the same run (the goal:
// the token's p99 at most 3 times Withdraw's). Then the same without the index over (drawid,
// viewerid) that the check for a second entry reads. A reference in the same runs: six Withdraws
// in a row, as many statements as one entry runs (draw, viewer, earlier entry, the new entry and
// Withdraw's two), so that the machine's own delays show apart from the token's cost.
//
//   qxraffle_bench [entries per run]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_host.h"
#include "loyalty_bench.h"
#include "pluginconfig.h"
#include "qxkeys.h"
#include "qxraffle.h"

namespace {

constexpr int kViewers = 10000;
constexpr int kEntries = 100000;

struct cTimes {
    std::vector<double> token, withdraw, sixWithdraws;
};

void Report(const char* label, const cTimes& t) {
    const double tokenP99 = At(t.token, 0.99), withdrawP99 = At(t.withdraw, 0.99);
    std::printf("%-18s n=%5zu  token p50 %7.1f us p99 %7.1f us | Withdraw p50 %5.1f us p99 %6.1f us | "
                "p99 ratio %6.2f | six Withdraws p50 %6.1f us p99 %7.1f us\n",
                label, t.token.size(), At(t.token, 0.5), tokenP99, At(t.withdraw, 0.5), withdrawP99,
                tokenP99 / withdrawP99, At(t.sixWithdraws, 0.5), At(t.sixWithdraws, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    const int perRun = argc > 1 ? std::max(10, std::min(kViewers / 2, std::atoi(argv[1]))) : 2000;
    cBenchHost host("qxrafflebench", true);
    tAutoRefCount<cBenchApp> app = cBenchApp::Start();
    tAutoRefCount<cQXRaffle> raffle(new ZK_NEW(kMemMisc, "cQXRaffle") cQXRaffle());
    raffle->Init(0);
    raffle->GetConfig()->SetBool(kKey_pluginEnabled, true);

    // 10,000 viewers with plenty of Points; 100,000 entries over 20 older draws; two open draws
    // of 1 Point, one per run.
    const auto exec = [&host](const std::string& sql) {
        if (!host.db->SimpleQuery(cZKString(sql.c_str()), true, nullptr)) {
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
         "(1, 1, 0, 'tshirt', 1, 1), (2, 1, 0, 'mug', 1, 1)");

    tAutoRefCount<cIConfig> vars(cConfig::Create());
    const auto run = [&](const char* draw, int firstViewer, const char* label) {
        cTimes times;
        const cZKString text(("$(qxraffle_entry, " + std::string(draw) + ")").c_str());
        for (int i = 0; i < perRun; ++i) {
            const uint32 viewer = static_cast<uint32>(firstViewer + i);
            vars->SetUint32(kKey_viewerid, viewer);
            vars->SetString(kKey_viewername, "viewer");
            cZKString reply;
            auto t0 = std::chrono::steady_clock::now();
            host.script->Expand(reply, text, vars.Get());
            times.token.push_back(UsSince(t0));
            if (!(reply == "viewer has entered the draw.")) {
                std::fprintf(stderr, "%s: %s\n", label, reply.GetString());
                std::exit(1);
            }
            t0 = std::chrono::steady_clock::now();
            const bool taken = app->mLoyalty->Withdraw(viewer, 1, 1);
            times.withdraw.push_back(UsSince(t0));
            if (!taken) std::exit(1);
            t0 = std::chrono::steady_clock::now();
            for (uint32 k = 0; k < 6; ++k) app->mLoyalty->Withdraw(viewer, 1, 1);
            times.sixWithdraws.push_back(UsSince(t0));
        }
        Report(label, times);
    };
    run("tshirt", 1, "with the index");
    exec("DROP INDEX qxraffle_entry_drawviewer");
    run("mug", 1 + perRun, "without the index");

    raffle->Shutdown();
    raffle = nullptr;
    app->Stop();
    return 0;
}
