// Allocation throughput of the pooled manager against glibc malloc, and string building.
// Run: build/bench/core_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "zkcom_api.h"
#include "zkmemory.h"
#include "zkmempool_table.h"
#include "zkstring.h"

namespace {

struct cStartUp {
    cStartUp() {
        VQ(cIZKCOM::kCreate);
        ZKMem::Init(10, ZKMem::kMainProgramPools);
    }
} gStartUp;

// A mix of short-lived blocks as events and packets make them: sizes 16..512, with range(0)
// blocks alive per thread (each step releases the oldest and allocates a new one).
template <class tAlloc, class tFree>
void Churn(benchmark::State& state, tAlloc alloc, tFree release) {
    std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
    std::uniform_int_distribution<size_t> size(16, 512);
    const size_t alive = static_cast<size_t>(state.range(0));
    std::vector<void*> live(alive, nullptr);
    size_t i = 0;
    for (auto _ : state) {
        void*& slot = live[i++ % alive];
        if (slot) release(slot);
        slot = alloc(size(rng));
        benchmark::DoNotOptimize(slot);
    }
    for (void* p : live)
        if (p) release(p);
    state.SetItemsProcessed(state.iterations());
}

// Events are few and short-lived: 8 alive per thread keeps 8 threads inside the 2 MiB pool.
void BM_PoolEvents(benchmark::State& state) {
    Churn(
        state, [](size_t n) { return ZKMem::Alloc(kMemEvents, "bench", n, 1, __FILE__, __LINE__); },
        [](void* p) { ZKMem::Free(p); });
}

// Every plain new of the program: the main pool.
void BM_PoolUntaggedNew(benchmark::State& state) {
    Churn(
        state, [](size_t n) { return ::operator new(n); }, [](void* p) { ::operator delete(p); });
}

// The reference.
void BM_GlibcMalloc(benchmark::State& state) {
    Churn(
        state, [](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}

BENCHMARK(BM_PoolEvents)->Arg(8)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_PoolUntaggedNew)->Arg(8)->Arg(2048)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_GlibcMalloc)->Arg(8)->Arg(2048)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// Builds a 1 MB text from short pieces, as log lines and HTTP bodies are built.
void BM_StringBuild1MB(benchmark::State& state) {
    for (auto _ : state) {
        cZKString s;
        while (s.Length() < 1024 * 1024) {
            s.Append("viewer_");
            s.AppendFormat("%d;", static_cast<int>(s.Length() & 1023));
        }
        benchmark::DoNotOptimize(s.GetString());
    }
    state.SetBytesProcessed(state.iterations() * 1024 * 1024);
}
BENCHMARK(BM_StringBuild1MB);

void BM_StdStringBuild1MB(benchmark::State& state) {
    char buf[32];
    for (auto _ : state) {
        std::string s;
        while (s.size() < 1024 * 1024) {
            s.append("viewer_");
            std::snprintf(buf, sizeof buf, "%d;", static_cast<int>(s.size() & 1023));
            s.append(buf);
        }
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(state.iterations() * 1024 * 1024);
}
BENCHMARK(BM_StdStringBuild1MB);

}  // namespace

BENCHMARK_MAIN();
