// The random picks of the news and quote plugins beside the same SQL through the sqlite3 API in
// the same run (the goal: at most 1.5 times the raw statement at the median):
// - the news article record's random pick on 100,000 articles of which 10 % are enabled (the
//   threshold statement, drawn again when a draw finds nothing), and the news token as a chat
//   command expands it ("$(qxnews_news)", which first looks for an id and a name);
// - the quote token as a chat command expands it ("$(qxquote)") on 10,000 quotes, half enabled.
//
//   qxnewsquote_bench [picks per run]
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_host.h"
#include "bench_timing.h"
#include "pluginconfig.h"
#include "qxkeys.h"
#include "qxnews.h"
#include "qxnews_article_model.h"
#include "qxquote.h"

using namespace benchtiming;

namespace {

// One row of `sql` (a SELECT ending in " LIMIT ?, ?") through the sqlite3 API, prepared, bound
// (0, 1) and stepped up to `draws` times as the record runs it; true when a row came.
bool RawPick(sqlite3* db, const char* sql, int draws) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
    bool found = false;
    for (int i = 0; i < draws && !found; ++i) {
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, 0);
        sqlite3_bind_int(st, 2, 1);
        if (sqlite3_step(st) == SQLITE_ROW) {
            found = sqlite3_column_int64(st, 0) > 0 && sqlite3_column_text(st, 2) != nullptr;
        }
    }
    sqlite3_finalize(st);
    return found;
}

void Report(const char* label, const cSeries& ours, const cSeries& raw) {
    std::printf("%-34s n=%5zu  p50 %8.1f us p99 %8.1f us | raw sqlite3 p50 %8.1f us p99 %8.1f us | ratio p50 %5.2f\n",
                label, ours.wall.size(), At(ours.wall, 0.5), At(ours.wall, 0.99), At(raw.wall, 0.5),
                At(raw.wall, 0.99), At(ours.wall, 0.5) / At(raw.wall, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
    const int perRun = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    cBenchHost host("qxnewsquotebench", true);
    const auto exec = [&host](const std::string& sql) {
        if (!host.db->SimpleQuery(cZKString(sql.c_str()), true, nullptr)) {
            std::fprintf(stderr, "failed: %s\n", sql.c_str());
            std::exit(1);
        }
    };
    tAutoRefCount<cQXNews> news(new ZK_NEW(kMemMisc, "cQXNews") cQXNews());
    tAutoRefCount<cQXQuote> quotes(new ZK_NEW(kMemMisc, "cQXQuote") cQXQuote());
    if (!news->Init(0) || !quotes->Init(0)) return 1;
    news->GetConfig()->SetBool(kKey_pluginEnabled, true);
    quotes->GetConfig()->SetBool(kKey_pluginEnabled, true);
    exec("DELETE FROM qxnews_article");
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) INSERT INTO qxnews_article "
         "(articleid, isenabled, article, name) SELECT i, (i % 10 = 0), 'Article number ' || i, 'n' || i FROM n");
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) INSERT INTO qxquote_quote "
         "(quoteid, isenabled, quote, lastseents, seencount, addedbyviewerid, addedts) SELECT i, i % 2, "
         "'Quote number ' || i, '2026-01-01 10:00:00', 0, 0, '2026-01-01 10:00:00' FROM n");

    sqlite3* raw = host.db->GetHandle();
    tAutoRefCount<cIConfig> vars(cConfig::Create());
    vars->SetUint32(kKey_viewerid, 7);
    vars->SetString(kKey_viewername, "viewer");

    cSeries pick, pickRaw, newsToken, quoteToken, quoteRaw;
    const char* newsSql =
        "SELECT   articleid ,isenabled ,article ,name FROM qxnews_article WHERE isenabled=1  AND _ROWID_ >= "
        "(abs(random()) % (SELECT max(_ROWID_) FROM qxnews_article))+1  LIMIT ?, ?";
    const char* quoteSql =
        "SELECT  quoteid ,isenabled ,quote ,lastseents ,seencount ,addedbyviewerid ,addedts FROM qxquote_quote WHERE "
        "isenabled=1 ORDER BY RANDOM() LIMIT ?, ?";
    const cZKString newsText("$(qxnews_news)"), quoteText("$(qxquote)");
    // Each pair in a loop of its own, alternating: a statement that reads many rows leaves the
    // caches to the one after it.
    for (int i = 0; i < perRun; ++i) {
        bool ok = false;
        Measure(pick, [&] {
            cQXNews_Article a;
            ok = a.SelectRandom();
        });
        Measure(pickRaw, [&] { RawPick(raw, newsSql, cQXNews_Article::kRandomDraws); });
        if (!ok) {
            std::fprintf(stderr, "news pick failed\n");
            return 1;
        }
    }
    for (int i = 0; i < perRun; ++i) {
        cZKString reply;
        Measure(newsToken, [&] { host.script->Expand(reply, newsText, vars.Get()); });
        if (!reply.StartsWith(cZKString("Article number"))) {
            std::fprintf(stderr, "news token failed: %s\n", reply.GetString());
            return 1;
        }
    }
    for (int i = 0; i < perRun; ++i) {
        cZKString quote;
        Measure(quoteToken, [&] { host.script->Expand(quote, quoteText, vars.Get()); });
        Measure(quoteRaw, [&] { RawPick(raw, quoteSql, 1); });
        if (!quote.StartsWith(cZKString("Quote number"))) {
            std::fprintf(stderr, "quote pick failed: %s\n", quote.GetString());
            return 1;
        }
    }
    Report("news random pick, 100,000 articles", pick, pickRaw);
    Report("news token (id, name, then pick)", newsToken, pickRaw);
    Report("quote token, 10,000 quotes", quoteToken, quoteRaw);

    news->Shutdown();
    quotes->Shutdown();
    news = nullptr;
    quotes = nullptr;
    return 0;
}
