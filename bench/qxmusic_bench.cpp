// The music plugin's song table on 100,000 songs: a title search (the first song whose title
// contains a text) and one grid page (the whole table's count and 10 rows sorted by title),
// through the record operations and beside the very same statements on the raw sqlite3 API,
// prepared per call, on the same connection in the same run. Goal: within 1.3x.
//
// The queue's step on every tick: with nothing playable (between cue attempts) and while a
// song plays, beside an empty tick in the same run. Goals: no statement on either tick (the
// "statements" counter), a playing tick within 1.2x of the empty one.
//
// A viewer's song request through the script service: "$(qxmusic_cue, text)" expanded for a
// 100-byte text with a video link and for a 4 KB text without one, beside the expansion of a
// constant token in the same run. Goal: the 4 KB text within 2x the link.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "bench_host.h"
#include "pluginconfig.h"
#include "qxmusic.h"
#include "qxmusic_model_playlist.h"
#include "qxmusic_model_playlistsong.h"
#include "qxmusic_queries.h"
#include "qxviewer_model.h"
#include "vqscript.h"

namespace {

constexpr int kSongs = 100000;

std::string Title(int i) { return "Song " + std::to_string(i * 7919 % kSongs) + " of the night"; }

struct cWorld : cBenchHost {
    cWorld() : cBenchHost("qxmusicbench", true), page(cZKString("title"), cZKString("asc"), 5000, 10) {
        cQXMusic_Song::CreateTable(db);
        db->BeginTransaction();
        for (int i = 0; i < kSongs; ++i) {
            cQXMusic_Song s;
            s.mTitle.Set(Title(i).c_str());
            s.mArtist.Set(("Artist " + std::to_string(i % 500)).c_str());
            s.mAlbum.Set("Album");
            s.mYTUrl.Set(("v" + std::to_string(1000000000 + i)).c_str());
            s.mYTIsValid.Set(true);
            s.Save();
        }
        db->Commit();
        cQXViewer viewer;
        viewer.mNick.Set("ann");
        viewer.mRoles.Set(0);
        viewer.mToken.Set("");
        viewer.mService.Set("qxtwitch");
        viewer.Save();
        viewerId = viewer.GetId();
        countSql = SqlOf<cDBQuerySelectCount_MusicSong>(db);
        pageSql = SqlOf<cDBQuerySelectAll_MusicSong>(db, &page);
        titleSql = SqlOf<cDBQuerySelectByTitle_MusicSong>(db);
    }
    sqlite3* Raw() { return db->GetHandle(); }

    cDBPredicate page;
    std::string countSql, pageSql, titleSql;
    uint32 viewerId = 0;
};

cWorld& World() {
    static cWorld world;
    return world;
}

// The song row's integer columns: id, lastplayedts, gnid.
constexpr uint64 kSongNumbers = (1u << 0) | (1u << 8) | (1u << 11);
typedef cRawRow<14> cSongRow;

// The searched texts: found at once ("Song 1 "), late ("night" matches every row, so the first),
// and never (a full scan).
const char* const kTexts[] = {"Song 1 of", "of the night", "no such title"};

void BM_TitleSearchRecords(benchmark::State& state) {
    World();
    const cZKString text(kTexts[state.range(0)]);
    for (auto _ : state) {
        cQXMusic_Song s;
        benchmark::DoNotOptimize(s.SelectByTitle(text));
    }
}
BENCHMARK(BM_TitleSearchRecords)->DenseRange(0, 2)->ArgName("text")->Unit(benchmark::kMicrosecond);

void BM_TitleSearchRaw(benchmark::State& state) {
    cWorld& w = World();
    const std::string pattern = ZKDB::ContainsPattern(cZKString(kTexts[state.range(0)]), 256).GetString();
    for (auto _ : state) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(w.Raw(), w.titleSql.c_str(), -1, &s, nullptr);
        sqlite3_bind_text(s, 1, pattern.c_str(), static_cast<int>(pattern.size()), SQLITE_STATIC);
        cSongRow row;
        if (sqlite3_step(s) == SQLITE_ROW) row.Read(s, kSongNumbers);
        sqlite3_finalize(s);
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_TitleSearchRaw)->DenseRange(0, 2)->ArgName("text")->Unit(benchmark::kMicrosecond);

void BM_GridPageRecords(benchmark::State& state) {
    cWorld& w = World();
    for (auto _ : state) {
        cQXMusic_Song s;
        int rows = 0;
        s.SelectAll(w.page, [&rows] { return ++rows, true; });
        if (rows != 10 || s.mCount != kSongs) state.SkipWithError("page incomplete");
    }
}
BENCHMARK(BM_GridPageRecords)->Unit(benchmark::kMicrosecond);

void BM_GridPageRaw(benchmark::State& state) {
    cWorld& w = World();
    for (auto _ : state) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(w.Raw(), w.countSql.c_str(), -1, &s, nullptr);
        sqlite3_step(s);
        const int count = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
        sqlite3_prepare_v2(w.Raw(), w.pageSql.c_str(), -1, &s, nullptr);
        sqlite3_bind_int64(s, 1, w.page.GetOffset());
        sqlite3_bind_int(s, 2, w.page.GetCount());
        cSongRow row;
        int rows = 0;
        while (sqlite3_step(s) == SQLITE_ROW) row.Read(s, kSongNumbers), ++rows;
        sqlite3_finalize(s);
        if (rows != 10 || count != kSongs) state.SkipWithError("page incomplete");
    }
}
BENCHMARK(BM_GridPageRaw)->Unit(benchmark::kMicrosecond);

// The plugin's queue without its services: its settings and tables, a clock that stands still
// (so that a failed cue is not tried again within the run).
class cBenchMusic : public cQXMusic {
public:
    cBenchMusic() {
        cQXMusic_Playlist::CreateTable(World().db);
        cQXMusic_PlaylistSong::CreateTable(World().db);
        tAutoRefCount<cPluginConfig> settings(cPluginConfig::Create());
        mConfig = settings.Get();
        SetClock([] { return uint64(1000000); });
    }
    void Playing() {
        mCurrentPlaylist = 1;
        mCueList = {1, 2, 3};
        mCurrentSong = 1;
    }
    // The least a tick does: one call into the plugin.
    void Empty() { ProcessPendingRequests(); }
    void ForgetRequests() { mPendingRequests.clear(); }
};

int gStatements = 0;
int CountStatement(unsigned, void*, void*, void*) { return ++gStatements, 0; }

// Runs `tick` once to settle (a first cue attempt), then counts the statements of the timed ones.
template <typename F>
void Ticks(benchmark::State& state, F tick) {
    sqlite3* raw = World().Raw();
    tick();
    gStatements = 0;
    sqlite3_trace_v2(raw, SQLITE_TRACE_STMT, &CountStatement, nullptr);
    int64_t ticks = 0;
    for (auto _ : state) {
        tick();
        ++ticks;
    }
    sqlite3_trace_v2(raw, 0, nullptr, nullptr);
    state.counters["statements"] = benchmark::Counter(double(gStatements) / double(ticks > 0 ? ticks : 1));
}

void BM_TickEmpty(benchmark::State& state) {
    cBenchMusic music;
    Ticks(state, [&] { music.Empty(); });
}
BENCHMARK(BM_TickEmpty)->Unit(benchmark::kNanosecond);

void BM_TickNothingPlayable(benchmark::State& state) {
    cBenchMusic music;
    Ticks(state, [&] { music.NextSong(); });
}
BENCHMARK(BM_TickNothingPlayable)->Unit(benchmark::kNanosecond);

void BM_TickPlaying(benchmark::State& state) {
    cBenchMusic music;
    music.Playing();
    Ticks(state, [&] { music.NextSong(); });
}
BENCHMARK(BM_TickPlaying)->Unit(benchmark::kNanosecond);

// The texts of the request benchmark: a link (100 bytes), a 4 KB text without one, and a constant
// token for the scale.
std::string CueText(int64_t which) {
    if (which == 2) return "$(qxmusicbench_constant)";
    std::string text;
    if (which == 0) {
        text = "https://www.youtube.com/watch?v=v1000000004&feature=share&list=PL0123456789abcdefghij&index=7";
        text.resize(100, 'x');
    } else {
        while (text.size() < 4096) text += "play that song about the night drive again please ";
        text.resize(4096);
    }
    return "$(qxmusic_cue, " + text + ")";
}

void BM_CueExpansion(benchmark::State& state) {
    cWorld& w = World();
    cBenchMusic music;
    music.RegisterTokens();
    w.script->GetTokens()[cAssetKey::FromText("qxmusicbench_constant")] = cToken(cZKString("constant"));
    // The linked video is a stored song (the request refers to it).
    cQXMusic_Song song;
    song.mYTUrl.Set("v1000000004");
    if (!song.SelectByYTUrl(cZKString("v1000000004"))) state.SkipWithError("no linked song");
    const cZKString text(CueText(state.range(0)).c_str());
    tAutoRefCount<cIConfig> vars(cConfig::Create());
    vars->SetUint32(cAssetKey::FromText("viewerid"), w.viewerId);
    for (auto _ : state) {
        cZKString out;
        w.script->Expand(out, text, vars.Get());
        benchmark::DoNotOptimize(out);
        music.ForgetRequests();
    }
    music.RemoveTokens();
}
BENCHMARK(BM_CueExpansion)->DenseRange(0, 2)->ArgName("text")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
