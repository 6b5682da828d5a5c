// The database layer's cost: inserts and indexed selects through the statement classes against
// the same statements on the raw sqlite3 API, in the same run and on the same kind of database
// file, the longest wait of a commit while the worker checkpoints 1 MB and 50 MB databases under
// 100 commits a second (beside the same commits without the worker), and the checkpoints an idle
// minute makes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "config.h"
#include "dbconnectionsqlite.h"
#include "dbstatementsqlite.h"
#include "zkcom_api.h"
#include "zkframework.h"

namespace {

const char kCreate[] = "CREATE TABLE bench(id INTEGER PRIMARY KEY, nick TEXT NOT NULL, points INTEGER)";
const char kIndex[] = "CREATE UNIQUE INDEX bench_nick ON bench(nick)";
const char kInsertSql[] = "INSERT INTO bench (nick,points) VALUES(?,?)";
const char kSelectSql[] = "SELECT id,nick,points FROM bench where nick=?";
constexpr int kRows = 10000;

class cRow : public tAtomicUnknown<cIDBBinding> {
public:
    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundUTF8<64> mNick;
    ZKDBSQLite::cBoundType<unsigned int, 8> mPoints;
};

class cDBQueryInsert_Bench : public cDBStatementSQLite {
public:
    cDBQueryInsert_Bench() { SetQueryName("cDBQueryInsert_Bench"); }
    bool Create(cIDBConnection* c) override {
        mConnection = c;
        SetSQL(cZKString(kInsertSql));
        return Prepare(c, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mNick, mRec.mPoints); }, 0, {});
    }
    cRow mRec;
};

class cDBQuerySelectByNick_Bench : public cDBStatementSQLite {
public:
    cDBQuerySelectByNick_Bench() { SetQueryName("cDBQuerySelectByNick_Bench"); }
    bool Create(cIDBConnection* c) override {
        mConnection = c;
        SetSQL(cZKString(kSelectSql));
        return Prepare(
            c, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mNick); }, 3,
            [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mOut.mId, mOut.mNick, mOut.mPoints); });
    }
    cRow mRec;
    cRow mOut;
};

std::string Nick(int64_t i) {
    std::string s("viewer_");
    s += std::to_string(i);
    return s;
}

// One framework, one temporary folder and one open connection for the whole run.
struct cBenchWorld {
    cBenchWorld() {
        char pattern[] = "/tmp/dbbenchXXXXXX";
        folder = mkdtemp(pattern);
        VQ(cIZKCOM::kCreate);
        cConfig* config = cConfig::Create();
        VQ()->Framework()->SetConfig(config);
        config->SetString(cAssetKey("DBFilePath"), (folder + "/bench.db").c_str());
        connection = new ZK_NEW(kMemSystem, "cDBConnectionSQLite") cDBConnectionSQLite();
        static_cast<cIDBConnection*>(connection)->AddRef();
        connection->Open(cZKString(folder.c_str()));
        connection->SimpleQuery(cZKString(kCreate), true, nullptr);
        connection->SimpleQuery(cZKString(kIndex), true, nullptr);
        // The service's kind of database (see cDBConnectionSQLite::Open).
        sqlite3_open_v2((folder + "/raw.db").c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-8192", nullptr,
                     nullptr, nullptr);
        sqlite3_exec(raw, kCreate, nullptr, nullptr, nullptr);
        sqlite3_exec(raw, kIndex, nullptr, nullptr, nullptr);
    }
    ~cBenchWorld() {
        sqlite3_close(raw);
        connection->Close();
        static_cast<cIDBConnection*>(connection)->Release();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::string folder;
    cDBConnectionSQLite* connection = nullptr;
    sqlite3* raw = nullptr;
    int64_t layerRows = 0;
    int64_t rawRows = 0;
};

cBenchWorld& World() {
    static cBenchWorld world;
    return world;
}

// Each iteration makes, runs and closes one query object, the way table code does.
void BM_InsertStatementClass(benchmark::State& state) {
    cBenchWorld& w = World();
    for (auto _ : state) {
        tAutoRefCount<cDBQueryInsert_Bench> q(new ZK_NEW(kMemDatabase, "cDBQueryInsert_Bench") cDBQueryInsert_Bench());
        const std::string nick = Nick(w.layerRows++);
        q->mRec.mNick.Set(nick.c_str(), static_cast<int32>(nick.size()));
        q->mRec.mPoints.Set(static_cast<uint32>(w.layerRows));
        if (!(q->Create(w.connection) && q->Execute())) state.SkipWithError("insert failed");
        q->Close();
    }
    state.SetItemsProcessed(state.iterations());
}

// The same statement on the raw API, prepared per insert as well (like-for-like).
void BM_InsertRawApi(benchmark::State& state) {
    cBenchWorld& w = World();
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(w.raw, kInsertSql, -1, &stmt, nullptr);
        const std::string nick = Nick(w.rawRows++);
        sqlite3_bind_text(stmt, 1, nick.c_str(), static_cast<int>(nick.size()), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, w.rawRows);
        if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
        sqlite3_finalize(stmt);
    }
    state.SetItemsProcessed(state.iterations());
}

void FillTo(cBenchWorld& w, int64_t rows) {
    while (w.layerRows < rows) {
        tAutoRefCount<cDBQueryInsert_Bench> q(new ZK_NEW(kMemDatabase, "cDBQueryInsert_Bench") cDBQueryInsert_Bench());
        const std::string nick = Nick(w.layerRows++);
        q->mRec.mNick.Set(nick.c_str(), static_cast<int32>(nick.size()));
        q->mRec.mPoints.Set(1);
        if (q->Create(w.connection)) q->Execute();
        q->Close();
    }
    while (w.rawRows < rows) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(w.raw, kInsertSql, -1, &stmt, nullptr);
        const std::string nick = Nick(w.rawRows++);
        sqlite3_bind_text(stmt, 1, nick.c_str(), static_cast<int>(nick.size()), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, 1);
        sqlite3_step(stmt);
        sqlite3_finalize(stmt);
    }
}

void BM_SelectByIndexStatementClass(benchmark::State& state) {
    cBenchWorld& w = World();
    FillTo(w, kRows);
    int64_t i = 0;
    for (auto _ : state) {
        tAutoRefCount<cDBQuerySelectByNick_Bench> q(new ZK_NEW(kMemDatabase, "cDBQuerySelectByNick_Bench")
                                                        cDBQuerySelectByNick_Bench());
        const std::string nick = Nick((i++ * 7919) % kRows);
        q->mRec.mNick.Set(nick.c_str(), static_cast<int32>(nick.size()));
        if (!(q->Create(w.connection) && q->Execute() && q->Fetch())) state.SkipWithError("select failed");
        benchmark::DoNotOptimize(q->mOut.mPoints.Get());
        q->Close();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SelectByIndexRawApi(benchmark::State& state) {
    cBenchWorld& w = World();
    FillTo(w, kRows);
    int64_t i = 0;
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(w.raw, kSelectSql, -1, &stmt, nullptr);
        const std::string nick = Nick((i++ * 7919) % kRows);
        sqlite3_bind_text(stmt, 1, nick.c_str(), static_cast<int>(nick.size()), SQLITE_STATIC);
        if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("select failed");
        uint32 id = static_cast<uint32>(sqlite3_column_int64(stmt, 0));
        std::string text(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                         static_cast<size_t>(sqlite3_column_bytes(stmt, 1)));
        uint32 points = static_cast<uint32>(sqlite3_column_int64(stmt, 2));
        benchmark::DoNotOptimize(id + points + text.size());
        sqlite3_finalize(stmt);
    }
    state.SetItemsProcessed(state.iterations());
}

// A connection of its own on <world folder>/<name>.db holding about `megabytes` MB.
cDBConnectionSQLite* OpenFilled(const std::string& name, int64_t megabytes) {
    cBenchWorld& w = World();
    VQ()->Framework()->GetConfig()->SetString(cAssetKey("DBFilePath"), (w.folder + "/" + name + ".db").c_str());
    auto* c = new ZK_NEW(kMemSystem, "cDBConnectionSQLite") cDBConnectionSQLite();
    static_cast<cIDBConnection*>(c)->AddRef();
    c->Open(cZKString(w.folder.c_str()));
    c->SimpleQuery(cZKString("CREATE TABLE filler(id INTEGER PRIMARY KEY, b BLOB)"), true, nullptr);
    c->SimpleQuery(cZKString("CREATE TABLE commits(id INTEGER PRIMARY KEY, n INTEGER)"), true, nullptr);
    cZKString fill;
    fill.Format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%lld) "
                "INSERT INTO filler(b) SELECT randomblob(4000) FROM n",
                static_cast<long long>(megabytes * 256));
    c->SimpleQuery(fill, true, nullptr);
    return c;
}

void CloseFilled(cDBConnectionSQLite* c) {
    c->Close();
    static_cast<cIDBConnection*>(c)->Release();
}

// 100 commits a second for `seconds` on this thread, each one (BeginTransaction to Commit)
// measured.
benchtiming::cSeries CommitAtHundredPerSecond(cDBConnectionSQLite* c, int seconds) {
    benchtiming::cSeries times;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < seconds * 100; ++i) {
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        cZKString sql;
        sql.Format("INSERT INTO commits(n) VALUES(%d)", i);
        benchtiming::Measure(times, [&] {
            c->BeginTransaction();
            c->SimpleQuery(sql, true, nullptr);
            c->Commit();
        });
    }
    return times;
}

// The main thread's longest commit while the worker writes the log back into the file: commits
// at 100 a second against a database of state.range(0) MB, first with no worker (the commits'
// own cost), then with the worker checkpointing every 50 pages of log (far more often than the
// program's 1,000). Beside the wall-clock figures: the longest commit in CPU time and how many
// commits the thread was switched out in.
void BM_CommitWaitWhileCheckpointing(benchmark::State& state) {
    constexpr int kSeconds = 10;
    cDBConnectionSQLite* c = OpenFilled("wait" + std::to_string(state.range(0)), state.range(0));
    c->SetCheckpointPages(50);
    for (auto _ : state) {
        const benchtiming::cSeries alone = CommitAtHundredPerSecond(c, kSeconds);
        const uint64 before = c->GetCheckpointCount();
        c->StartCheckpointer();
        const benchtiming::cSeries checkpointing = CommitAtHundredPerSecond(c, kSeconds);
        state.counters["checkpoints"] = static_cast<double>(c->GetCheckpointCount() - before);
        state.counters["max_ms_alone"] = benchtiming::At(alone.wall, 1.0) / 1e3;
        state.counters["p99_ms_alone"] = benchtiming::At(alone.wall, 0.99) / 1e3;
        state.counters["max_ms_checkpointing"] = benchtiming::At(checkpointing.wall, 1.0) / 1e3;
        state.counters["p99_ms_checkpointing"] = benchtiming::At(checkpointing.wall, 0.99) / 1e3;
        state.counters["cpu_max_ms_checkpointing"] = benchtiming::At(checkpointing.cpu, 1.0) / 1e3;
        state.counters["preempted_alone"] = static_cast<double>(alone.preempted);
        state.counters["preempted_checkpointing"] = static_cast<double>(checkpointing.preempted);
    }
    CloseFilled(c);
}

// Checkpoints while nothing changes for a minute (after one change written back), with the
// program's settings: the quiet wakes write nothing.
void BM_IdleCheckpointsPerMinute(benchmark::State& state) {
    cDBConnectionSQLite* c = OpenFilled("idle", 1);
    c->StartCheckpointer();
    c->SimpleQuery(cZKString("INSERT INTO commits(n) VALUES(1)"), true, nullptr);
    c->WaitForCheckpointCount(0, std::chrono::seconds(60));
    for (auto _ : state) {
        const uint64 before = c->GetCheckpointCount();
        std::this_thread::sleep_for(std::chrono::minutes(1));
        state.counters["checkpoints_per_minute"] = static_cast<double>(c->GetCheckpointCount() - before);
    }
    CloseFilled(c);
}

BENCHMARK(BM_InsertStatementClass)->Iterations(20000);
BENCHMARK(BM_InsertRawApi)->Iterations(20000);
BENCHMARK(BM_SelectByIndexStatementClass);
BENCHMARK(BM_SelectByIndexRawApi);
BENCHMARK(BM_CommitWaitWhileCheckpointing)->Arg(1)->Arg(50)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_IdleCheckpointsPerMinute)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
