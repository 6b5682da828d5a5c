// The raffle entry token as a chat command expands it ("$(qxraffle_entry, <draw>)", one viewer
// after another entering a single-entry draw that costs 1 Point) on a database of 10,000 viewers
// and 100,000 entry rows, beside the loyalty plugin's Withdraw alone (the goal: the token's p99 at
// most 3 times Withdraw's). Both are measured call by call in turn, the order swapped at every
// call, in several rounds (a fresh draw each), each round's quantiles and ratio printed and then
// the median round's; then the same without the index over (drawid, viewerid) that the check
// for a second entry reads, and once more with the index while the worker copies the database to
// its file as in the program (until it has made two copies). Both sides warm up alike first.
// On a busy machine a call the thread was switched out in measures the scheduler: each figure
// also comes for the calls that ran through (bench_timing.h), and as the thread's CPU time.
// Pin the run to the measuring cores so that both sides share them: taskset -c 0,1 qxraffle_bench.
//
//   qxraffle_bench [calls per round (2000)] [rounds (3)] [calls per round without the index (300; 0: none)]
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
// Calls of each side before the measured rounds (a first round after fewer ran slower for the
// token alone, now and then), and the most rounds of calls while copying.
constexpr int kWarmUp = 9000;
constexpr int kCopyingRounds = 40;

struct cRound {
    cSeries token, withdraw;
};

double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// One round's figures; returns its wall-clock p99 ratio.
double Report(const char* label, int round, const cRound& r) {
    const double ratio = Ratio(At(r.token.wall, 0.99), At(r.withdraw.wall, 0.99));
    std::printf("%-18s round %d n=%5zu  token p50 %7.1f us p99 %7.1f us | Withdraw p50 %5.1f us p99 %6.1f us | "
                "p99 ratio %6.2f\n",
                label, round, r.token.wall.size(), At(r.token.wall, 0.5), At(r.token.wall, 0.99),
                At(r.withdraw.wall, 0.5), At(r.withdraw.wall, 0.99), ratio);
    std::printf("%-18s   ran through (token %zu, Withdraw %zu calls): token p50 %7.1f us p99 %7.1f us | Withdraw "
                "p50 %5.1f us p99 %6.1f us | p99 ratio %6.2f\n",
                "", r.token.steady.size(), r.withdraw.steady.size(), At(r.token.steady, 0.5),
                At(r.token.steady, 0.99), At(r.withdraw.steady, 0.5), At(r.withdraw.steady, 0.99),
                Ratio(At(r.token.steady, 0.99), At(r.withdraw.steady, 0.99)));
    std::printf("%-18s   CPU time: token p50 %7.1f us p99 %7.1f us | Withdraw p50 %5.1f us p99 %6.1f us | p99 ratio "
                "%6.2f | preempted: token %zu, Withdraw %zu | waited: token %zu, Withdraw %zu\n",
                "", At(r.token.cpu, 0.5), At(r.token.cpu, 0.99), At(r.withdraw.cpu, 0.5), At(r.withdraw.cpu, 0.99),
                Ratio(At(r.token.cpu, 0.99), At(r.withdraw.cpu, 0.99)), r.token.preempted, r.withdraw.preempted,
                r.token.waited, r.withdraw.waited);
    return ratio;
}

}  // namespace

int main(int argc, char** argv) {
    const auto count = [argc, argv](int i, int fallback, int most) {
        return argc > i ? std::max(10, std::min(most, std::atoi(argv[i]))) : fallback;
    };
    const int perRound = count(1, 2000, kViewers / 2);
    const int rounds = argc > 2 ? std::max(1, std::min(20, std::atoi(argv[2]))) : 3;
    // 0 calls without the index leave that part out (a profile of the indexed path alone).
    const int perRoundBare = argc > 3 && std::atoi(argv[3]) == 0 ? 0 : count(3, 300, kViewers / 2);
    cBenchHost host("qxrafflebench", true);
    tAutoRefCount<cBenchApp> app = cBenchApp::Start();
    tAutoRefCount<cQXRaffle> raffle(new ZK_NEW(kMemMisc, "cQXRaffle") cQXRaffle());
    raffle->Init(0);
    raffle->GetConfig()->SetBool(kKey_pluginEnabled, true);

    // 10,000 viewers with plenty of Points; 100,000 entries over 20 older draws; open draws of
    // 1 Point, one per round ("d1"... with the index, "b1"... without, "c1"... while copying, "w" to
    // warm up).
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
    // The older draws are kept as a streamer keeps them: closed, with a keyword and a description.
    exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 20) INSERT INTO qxraffle_draw "
         "(drawid, isenabled, ismultientry, name, keyword, desc, currencyid, currencycost) SELECT 100 + i, 0, 0, "
         "printf('older%02d', i), printf('prize%02d', i), 'A signed shirt from the stream, sent anywhere; one entry per "
         "viewer, drawn live at the end of the month.', 1, 1 FROM n");
    // The open draws came after them (viewers enter the newest draws).
    const auto addDraw = [&exec](int id, const std::string& name) {
        exec("INSERT INTO qxraffle_draw (drawid, isenabled, ismultientry, name, currencyid, currencycost) VALUES (" +
             std::to_string(id) + ", 1, 0, '" + name + "', 1, 1)");
    };
    addDraw(1000, "w");
    for (int r = 1; r <= rounds; ++r) {
        addDraw(1000 + r, "d" + std::to_string(r));
        addDraw(1040 + r, "b" + std::to_string(r));
    }
    for (int r = 1; r <= kCopyingRounds; ++r) addDraw(1100 + r, "c" + std::to_string(r));

    tAutoRefCount<cIConfig> vars(cConfig::Create());
    const auto run = [&](const std::string& draw, int calls) {
        cRound times;
        const cZKString text(("$(qxraffle_entry, " + draw + ")").c_str());
        for (int i = 0; i < calls; ++i) {
            const uint32 viewer = static_cast<uint32>(1 + i);
            vars->SetUint32(kKey_viewerid, viewer);
            vars->SetString(kKey_viewername, "viewer");
            cZKString reply;
            bool taken = false;
            const auto token = [&] { Measure(times.token, [&] { host.script->Expand(reply, text, vars.Get()); }); };
            const auto withdraw = [&] { Measure(times.withdraw, [&] { taken = app->mLoyalty->Withdraw(viewer, 1, 1); }); };
            // Neither side always runs first (warmer or colder caches).
            if (i % 2 == 0) {
                token();
                withdraw();
            } else {
                withdraw();
                token();
            }
            if (!(reply == "viewer has entered the draw.")) {
                std::fprintf(stderr, "%s: %s\n", draw.c_str(), reply.GetString());
                std::exit(1);
            }
            if (!taken) std::exit(1);
        }
        return times;
    };
    const auto rounded = [&](const char* label, const char* prefix, int calls) {
        std::vector<double> ratios, steadyRatios;
        for (int r = 1; r <= rounds; ++r) {
            const cRound times = run(prefix + std::to_string(r), calls);
            ratios.push_back(Report(label, r, times));
            steadyRatios.push_back(Ratio(At(times.token.steady, 0.99), At(times.withdraw.steady, 0.99)));
        }
        std::printf("%-18s   median of %d rounds: p99 ratio %.2f, ran through %.2f (goal <= 3)\n", label, rounds,
                    At(ratios, 0.5), At(steadyRatios, 0.5));
    };
    // Both sides warm up alike (statements, caches, the allocator) before anything is measured.
    run("w", kWarmUp);
    rounded("with the index", "d", perRound);
    cZKString index;
    exec("SELECT sql FROM sqlite_master WHERE name='qxraffle_entry_drawviewer'", &index);
    exec("DROP INDEX qxraffle_entry_drawviewer");
    if (perRoundBare > 0) rounded("without the index", "b", perRoundBare);
    // As in the program: the worker writes the log back into the file on its own connection
    // beside the calls. They go on (a fresh draw for each round of them) until it has run two
    // checkpoints, every 20 pages of log (far more often than the program does).
    exec(index.GetString());
    const uint64 copiesBefore = host.db->GetCheckpointCount();
    host.db->SetCheckpointPages(20);
    if (!host.db->StartCheckpointer()) std::exit(1);
    cRound copying;
    int copyingRounds = 0;
    const auto copies = [&] { return host.db->GetCheckpointCount() - copiesBefore; };
    while (copyingRounds < kCopyingRounds && (copyingRounds == 0 || copies() < 2)) {
        const cRound times = run("c" + std::to_string(++copyingRounds), perRound);
        copying.token.Append(times.token);
        copying.withdraw.Append(times.withdraw);
    }
    Report("checkpointing", 1, copying);
    std::printf("%-18s   checkpoints: %llu in %d rounds of calls\n", "",
                static_cast<unsigned long long>(copies()), copyingRounds);

    raffle->Shutdown();
    raffle = nullptr;
    app->Stop();
    return 0;
}
