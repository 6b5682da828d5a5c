// The media library's grid on 10,000 rows: page 100 of 50 rows sorted by id, through the plugin's
// route handler (the request read into a predicate, the whole-table count, the page, the JSON
// answer) beside the same two statements on the raw sqlite3 API, prepared per call, on the same
// connection in the same run (the goal: the route at most 2 times the raw statements).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "bench_host.h"
#include "media_model.h"
#include "qxmedia.h"

namespace {

constexpr int kRows = 10000;

struct cWorld : cBenchHost {
    cWorld() : cBenchHost("qxmediabench", false) {
        cMedia::CreateTable(db);
        db->SimpleQuery(cZKString(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                   std::to_string(kRows) +
                                   ") INSERT INTO qxmedia_media (mimetype, asset, filename, size) SELECT 'audio/wav', "
                                   "'file', printf('/media/qxmedia/sound%05d.wav', i), i * 37 FROM n")
                                      .c_str()),
                        true, nullptr);
        plugin = new ZK_NEW(kMemMisc, "cQXMedia") cQXMedia();
        plugin->Init(0);
    }
    ~cWorld() { plugin->Shutdown(); }
    tAutoRefCount<cQXMedia> plugin;
};

cWorld& World() {
    static cWorld world;
    return world;
}

void BM_MediaGridRoute(benchmark::State& state) {
    cWorld& w = World();
    for (auto _ : state) {
        cHttpTransaction t;
        t.mRequest.mMethod = cZKHttpRequest::kMethodGet;
        t.mRequest.mUrl = "/plugin/qxmedia/data/medias";
        for (auto [k, v] : {std::pair{"sidx", "id"}, {"sord", "asc"}, {"page", "100"}, {"rows", "50"}})
            t.mRequest.mQuery.SetString(cAssetKey::FromText(k), v);
        w.plugin->OnHttpGet(&t);
        benchmark::DoNotOptimize(t.mResponseBody.Length());
    }
}
BENCHMARK(BM_MediaGridRoute)->Unit(benchmark::kMicrosecond);

void BM_MediaGridRawSqlite(benchmark::State& state) {
    sqlite3* raw = World().db->GetHandle();
    typedef cRawRow<5> cMediaRow;
    for (auto _ : state) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(raw, "SELECT  COUNT(1) FROM qxmedia_media", -1, &s, nullptr);
        sqlite3_step(s);
        benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
        sqlite3_prepare_v2(raw, "SELECT  id,mimetype,asset,filename,size FROM qxmedia_media ORDER BY id asc LIMIT ?,?", -1,
                           &s, nullptr);
        sqlite3_bind_int64(s, 1, 99 * 50);
        sqlite3_bind_int64(s, 2, 50);
        cMediaRow row;
        while (sqlite3_step(s) == SQLITE_ROW) row.Read(s, 0x11);
        benchmark::DoNotOptimize(row.numbers[0]);
        sqlite3_finalize(s);
    }
}
BENCHMARK(BM_MediaGridRawSqlite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
