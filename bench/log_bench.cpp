// Log lines per second through cZKSysLog: one disk flush per batch the writer takes against one
// per line, and the cost a caller pays per line.
// Run: build/bench/log_bench   (files go to $LOG_BENCH_DIR, default /var/tmp: a real disk)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "zkcom_api.h"
#include "zklog.h"
#include "zklogger.h"
#include "zkmemory.h"
#include "zkmempool_table.h"

namespace {

struct cStartUp {
    cStartUp() {
        VQ(cIZKCOM::kCreate);
        ZKMem::Init(10, ZKMem::kMainProgramPools);
    }
} gStartUp;

// A fresh folder for one benchmark's log file, removed afterwards.
class cBenchFolder {
public:
    cBenchFolder() {
        const char* base = getenv("LOG_BENCH_DIR");
        std::string pattern = std::string(base && *base ? base : "/var/tmp") + "/zklogbench-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) mPath = pattern;
    }
    ~cBenchFolder() {
        std::error_code ignored;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    const char* Path() const { return mPath.c_str(); }

private:
    std::string mPath;
};

constexpr uint32 kFileFlags = kLogToFile | kLogTimestamp | kLogChannelTag | kLogAppName;

// Each iteration logs range(0) lines and waits until they are on disk.
void LogThroughput(benchmark::State& state, uint32 flags) {
    cBenchFolder folder;
    cZKSysLog* log = nullptr;
    cZKSysLog::Create(&log);
    log->Init(folder.Path(), "chirpadoo", flags, 128, 0xFFFFFFFFu);
    const int64 lines = state.range(0);
    int64 n = 0;
    for (auto _ : state) {
        for (int64 i = 0; i < lines; ++i)
            log->Log(6, kLogMAIN, "viewer%lld: a chat line of ordinary length, with a little text in it",
                     static_cast<long long>(n++));
        log->Flush(600000);
    }
    state.SetItemsProcessed(state.iterations() * lines);
    log->Shutdown();
    log->Release();
}

void BM_LogSyncPerBatch(benchmark::State& state) { LogThroughput(state, kFileFlags); }
void BM_LogSyncPerLine(benchmark::State& state) { LogThroughput(state, kFileFlags | kLogSyncEachLine); }

// The caller's side alone: format into a pooled entry and queue it.
void BM_LogCallerCost(benchmark::State& state) {
    cBenchFolder folder;
    cZKSysLog* log = nullptr;
    cZKSysLog::Create(&log);
    log->Init(folder.Path(), "chirpadoo", kFileFlags, 128, 0xFFFFFFFFu);
    int64 n = 0;
    for (auto _ : state) log->Log(6, kLogMAIN, "viewer%lld: a chat line", static_cast<long long>(n++));
    state.SetItemsProcessed(state.iterations());
    log->Shutdown();
    log->Release();
}

}  // namespace

BENCHMARK(BM_LogSyncPerBatch)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogSyncPerLine)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogCallerCost)->UseRealTime();

BENCHMARK_MAIN();
