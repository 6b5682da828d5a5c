// Script expansion throughput: a chat reply template with three tokens, and one-megabyte texts.
// Run: build/bench/script_bench
#include <benchmark/benchmark.h>

#include <string>

#include "config.h"
#include "vqscript.h"
#include "zkcom_api.h"
#include "zkmemory.h"
#include "zkmempool_table.h"

namespace {

// Measures how fast a script expands text holding tokens, from a short chat reply up to several
// megabytes. Each benchmark creates its own script and fills the token table before its loop, so
// only clearing the output and expanding into it are timed. The shared setup runs in the
// constructor of a global object, which finishes before the main function at the end starts any
// benchmark, so the pools are initialised before the first ZK_NEW there.
struct cStartUp {
    cStartUp() {
        VQ(cIZKCOM::kCreate);
        ZKMem::Init(10, ZKMem::kMainProgramPools);
    }
} gStartUp;

void SetValue(cIVQScript* script, const char* name, const char* value) {
    script->GetTokens()[cAssetKey::FromText(name)] = cToken(cZKString(value));
}

// The per-message values a plugin sets before it expands its reply.
void BM_ChatTemplateThreeValues(benchmark::State& state) {
    tAutoRefCount<cVQScript> script(new ZK_NEW(kMemSystem, "cVQScript") cVQScript());
    SetValue(script, "name", "SomeViewer");
    SetValue(script, "balance", "1250");
    SetValue(script, "currency", "gold coins");
    const cZKString text("@$(name) you have $(balance) $(currency)!");
    cZKString out;
    for (auto _ : state) {
        // One output string serves every iteration, so it is emptied first; that clearing is part
        // of the measured time.
        out.Clear();
        script->Expand(out, text, nullptr);
        // Keeps the compiler from dropping the expansion as work whose result nobody reads.
        benchmark::DoNotOptimize(out.GetBuffer());
    }
    // One item is one expanded message, so the reported rate reads as messages per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChatTemplateThreeValues);

// A value, a handler, and a handler with a parameter filled from the caller's variables.
void BM_ChatTemplateThreeTokenKinds(benchmark::State& state) {
    tAutoRefCount<cVQScript> script(new ZK_NEW(kMemSystem, "cVQScript") cVQScript());
    SetValue(script, "name", "SomeViewer");
    script->GetTokens()[cAssetKey::FromText("qx_time")] =
        cToken(cTokenHelp(), [](const cZKString&, cIConfig*) { return cZKString("21:04"); });
    tAutoRefCount<cIConfig> params(cConfig::Create());
    // The handler's one parameter is named "who": $(qx_greet,$user) passes the value of $user
    // under that name, giving "welcome SomeViewer".
    params->SetUint32(cAssetKey::FromText("argc"), 1);
    params->SetString(cAssetKey::FromText("arg0"), "who");
    script->GetTokens()[cAssetKey::FromText("qx_greet")] =
        cToken(cTokenHelp(), params,
               [](const cZKString&, cIConfig* v) { return "welcome " + v->GetString(cAssetKey::FromText("who")); });
    tAutoRefCount<cIConfig> vars(cConfig::Create());
    vars->SetString(cAssetKey::FromText("$user"), "SomeViewer");
    vars->SetString(cAssetKey::FromText("viewerid"), "17");
    const cZKString text("$(qx_greet,$user), it is $(qx_time) and $(name) is here");
    cZKString out;
    for (auto _ : state) {
        out.Clear();
        script->Expand(out, text, vars);
        benchmark::DoNotOptimize(out.GetBuffer());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChatTemplateThreeTokenKinds);

// Shape 0: a variable every 60 bytes, 1: "$(" without any ")", 2: "%" only (environment form);
// 1 MB and 4 MB, to show the time grows linearly with the text.
void BM_Megabytes(benchmark::State& state) {
    tAutoRefCount<cVQScript> script(new ZK_NEW(kMemSystem, "cVQScript") cVQScript());
    SetValue(script, "name", "SomeViewer");
    // The second argument is in units of 2^20 bytes, so 4 gives 4194304.
    const size_t kSize = static_cast<size_t>(state.range(1)) << 20;
    std::string text;
    const int64_t shape = state.range(0);
    // Only whole pieces are appended, so shape 0 can overshoot: 17773 pieces of 59 bytes make
    // 1048607 bytes for a target of 1048576.
    while (text.size() < kSize) {
        if (shape == 0)
            text += "plain chat text of a long message with one name: $(name) ..";
        else if (shape == 1)
            text += "$(";
        else
            text += "%";
    }
    const cZKString input(text.data(), text.size());
    cZKString out;
    for (auto _ : state) {
        out.Clear();
        if (shape == 2)
            script->ExpandEnvironment(out, input);
        else
            script->Expand(out, input, nullptr);
        benchmark::DoNotOptimize(out.GetBuffer());
    }
    // Counts input bytes at their real length, overshoot included, not the size of the expanded
    // output.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
// The product gives six runs, each shape at both sizes; the first list feeds range(0), the second
// range(1).
BENCHMARK(BM_Megabytes)->ArgsProduct({{0, 1, 2}, {1, 4}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
