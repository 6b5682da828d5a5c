// The Hue device table on 10,000 rows: a grid page of 25 rows (the whole-table count and the page)
// and 500 device upserts in one transaction (select by device id, then update or insert, as a
// device-list read does them), through the record operations and beside the very same statements
// on the raw sqlite3 API, prepared per call, on the same connection in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "bench_host.h"
#include "qxhue_device_queries.h"

namespace {

constexpr int kDevices = 10000;
constexpr int kUpserts = 500;  // half of them known devices, half new ones

std::string DeviceId(const char* prefix, int i) { return std::string(prefix) + std::to_string(i); }

void FillDevice(cQXHue_Device& d, const std::string& deviceId, int i) {
    d.mOwnerId.Set(1);
    d.mRoles.Set(0);
    d.mType.Set("light");
    d.mName.Set(("Lamp " + std::to_string(i * 7919 % kDevices)).c_str());
    d.mDeviceId.Set(deviceId.c_str());
    d.mZigbeeResId.Set(("zb-" + deviceId).c_str());
    d.mLightResId.Set(("li-" + deviceId).c_str());
    d.mEntertainmentResId.Set(("en-" + deviceId).c_str());
}

// The upsert's device: known for even i (seeded), new for odd i.
std::string UpsertId(int i) { return i % 2 == 0 ? DeviceId("dev-", i) : DeviceId("new-", i); }

struct cWorld : cBenchHost {
    cWorld() : cBenchHost("qxhuebench", false) {
        cQXHue_Device::CreateTable(db);
        db->BeginTransaction();
        for (int i = 0; i < kDevices; ++i) {
            cQXHue_Device d;
            FillDevice(d, DeviceId("dev-", i), i);
            d.Save(true);
        }
        db->Commit();
        tAutoRefCount<cIConfig> sorted(cConfig::Create());
        for (auto [k, v] : {std::pair{"sidx", "name"}, {"sord", "asc"}, {"page", "200"}, {"rows", "25"}})
            sorted->SetString(cAssetKey::FromText(k), v);
        pages[0] = cDBPredicate(*sorted, cQXHue_Device::kGridColumns);
        tAutoRefCount<cIConfig> first(cConfig::Create());
        first->SetString(cAssetKey::FromText("rows"), "25");
        pages[1] = cDBPredicate(*first, cQXHue_Device::kGridColumns);
        countSql = SqlOf<cDBQuerySelectCount_HueDevice>(db);
        for (int i = 0; i < 2; ++i) pageSql[i] = SqlOf<cDBQuerySelectAll_HueDevice>(db, &pages[i]);
        selectSql = SqlOf<cDBQuerySelectByDeviceId_HueDevice>(db);
        insertSql = SqlOf<cDBQueryInsert_HueDevice>(db);
        updateSql = SqlOf<cDBQueryUpdate_HueDevice>(db);
    }
    sqlite3* Raw() { return db->GetHandle(); }
    // Takes the new devices out again, so that every round upserts the same mix.
    void Reset() { db->SimpleQuery(cZKString("DELETE FROM qxhue_device WHERE deviceid LIKE 'new-%'"), true, nullptr); }

    cDBPredicate pages[2];
    std::string countSql, pageSql[2], selectSql, insertSql, updateSql;
};

cWorld& World() {
    static cWorld world;
    return world;
}

// The device row's integer columns: the first three.
constexpr uint64 kDeviceNumbers = 0x7;
typedef cRawRow<14> cDeviceRow;

// firstpage:0 is page 200 sorted by name (every row sorted), firstpage:1 the first page unsorted.
void BM_GridPageRecords(benchmark::State& state) {
    cWorld& w = World();
    const cDBPredicate& page = w.pages[state.range(0)];
    for (auto _ : state) {
        cQXHue_Device d;
        int rows = 0;
        d.SelectAll(page, [&rows] { return ++rows, true; });
        if (rows != 25 || d.mCount < static_cast<uint32>(kDevices)) state.SkipWithError("page incomplete");
    }
}
BENCHMARK(BM_GridPageRecords)->Arg(0)->Arg(1)->ArgName("firstpage")->Unit(benchmark::kMicrosecond);

void BM_GridPageRaw(benchmark::State& state) {
    cWorld& w = World();
    const cDBPredicate& page = w.pages[state.range(0)];
    const std::string& sql = w.pageSql[state.range(0)];
    for (auto _ : state) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(w.Raw(), w.countSql.c_str(), -1, &s, nullptr);
        sqlite3_step(s);
        const uint32 count = static_cast<uint32>(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
        sqlite3_prepare_v2(w.Raw(), sql.c_str(), -1, &s, nullptr);
        sqlite3_bind_int64(s, 1, page.GetOffset());
        sqlite3_bind_int(s, 2, page.GetCount());
        cDeviceRow row;
        int rows = 0;
        while (sqlite3_step(s) == SQLITE_ROW) row.Read(s, kDeviceNumbers), ++rows;
        sqlite3_finalize(s);
        if (rows != 25 || count < static_cast<uint32>(kDevices)) state.SkipWithError("page incomplete");
    }
}
BENCHMARK(BM_GridPageRaw)->Arg(0)->Arg(1)->ArgName("firstpage")->Unit(benchmark::kMicrosecond);

void BM_UpsertsRecords(benchmark::State& state) {
    cWorld& w = World();
    for (auto _ : state) {
        w.db->BeginTransaction();
        for (int i = 0; i < kUpserts; ++i) {
            const std::string id = UpsertId(i);
            cQXHue_Device d;
            const bool known = d.SelectByDeviceId(cZKString(id.c_str()));
            FillDevice(d, id, i + 1);
            if (!d.Save(!known)) state.SkipWithError("upsert failed");
        }
        w.db->Commit();
        state.PauseTiming();
        w.Reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kUpserts);
}
BENCHMARK(BM_UpsertsRecords)->Unit(benchmark::kMillisecond);

void BindText(sqlite3_stmt* s, int index, const std::string& text) {
    sqlite3_bind_text(s, index, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void BM_UpsertsRaw(benchmark::State& state) {
    cWorld& w = World();
    for (auto _ : state) {
        w.db->BeginTransaction();
        for (int i = 0; i < kUpserts; ++i) {
            const std::string id = UpsertId(i);
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(w.Raw(), w.selectSql.c_str(), -1, &s, nullptr);
            BindText(s, 1, id);
            cDeviceRow row;
            const bool known = sqlite3_step(s) == SQLITE_ROW;
            if (known) row.Read(s, kDeviceNumbers);
            sqlite3_finalize(s);
            const std::string name = "Lamp " + std::to_string((i + 1) * 7919 % kDevices);
            const std::string zb = "zb-" + id, li = "li-" + id, en = "en-" + id;
            if (known) {
                // ownerid, roles, type, name, url, bridgeid, deviceid, timezone, token, bridgeresid,
                // zigbeeresid, lightresid, entertainmentresid, id
                sqlite3_prepare_v2(w.Raw(), w.updateSql.c_str(), -1, &s, nullptr);
                sqlite3_bind_int64(s, 1, 1);
                sqlite3_bind_int64(s, 2, 0);
                BindText(s, 3, "light");
                BindText(s, 4, name);
                for (int p : {5, 6, 8, 9, 10}) BindText(s, p, row.texts[p]);  // kept as read
                BindText(s, 7, id);
                BindText(s, 11, zb);
                BindText(s, 12, li);
                BindText(s, 13, en);
                sqlite3_bind_int64(s, 14, row.numbers[0]);
            } else {
                sqlite3_prepare_v2(w.Raw(), w.insertSql.c_str(), -1, &s, nullptr);
                sqlite3_bind_int64(s, 1, 1);
                sqlite3_bind_int64(s, 2, 0);
                BindText(s, 3, "light");
                BindText(s, 4, name);
                BindText(s, 5, id);
                BindText(s, 6, zb);
                BindText(s, 7, li);
                BindText(s, 8, en);
            }
            if (sqlite3_step(s) != SQLITE_DONE) state.SkipWithError("upsert failed");
            benchmark::DoNotOptimize(sqlite3_last_insert_rowid(w.Raw()));
            sqlite3_finalize(s);
        }
        w.db->Commit();
        state.PauseTiming();
        w.Reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kUpserts);
}
BENCHMARK(BM_UpsertsRaw)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
