// Response time (p50/p99) of the viewers pages' handlers on a seeded database of 100,000 viewers
// (or the number given) and 1,000,000 statistics rows: the grid (first page, a sorted late page, a filter), nick
// completion (a rare text, a short one, and one every nick holds, also as a grid filter) and a
// 1000-bucket statistics series; with ADMIN_VIEWERS_CROSSING=1, the nick searches' statements
// through the trigram index beside a scan for texts more and more nicks hold. References in the same run: the statistics
// options (a handler without the database) and one bucket of the per-bucket form (one
// SelectAll per bucket), which a 1000-bucket series would run a thousand times.
//
//   admin_viewers_bench [iterations] [viewers]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "chirpadoo_app.h"
#include "config.h"
#include "dbconnectionsqlite.h"
#include "qxviewer_model.h"
#include "qxviewerstat_model.h"
#include "vqhttptransaction.h"
#include "zkcom_api.h"
#include "zkframework.h"

namespace {

int kViewers = 100000;
constexpr int kStats = 1000000;
constexpr int64_t kStart = 1700000000;
constexpr int64_t kSpan = 30 * 86400;

double MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void Report(const char* name, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&ms](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    std::printf("%-44s n=%4zu  p50 %9.3f ms  p99 %9.3f ms\n", name, ms.size(), at(0.50), at(0.99));
}

// Calls the handler with a GET of the path and the query pairs; the times of `n` calls. Every
// call must answer (1) with a body.
std::vector<double> Time(cChirpadoo_App* app, uint32 (cChirpadoo_App::*handler)(cHttpTransaction*), const char* path,
                         const std::vector<std::pair<const char*, std::string>>& query, int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        tAutoRefCount<cHttpTransaction> t(new ZK_NEW(kMemEvents, "cHttpTransaction") cHttpTransaction());
        t->mRequest.mMethod = cZKHttpRequest::kMethodGet;
        t->mRequest.mUrl = path;
        for (const auto& q : query) t->mRequest.mQuery.SetString(cAssetKey::FromText(q.first), q.second.c_str());
        const auto t0 = std::chrono::steady_clock::now();
        const uint32 answered = (app->*handler)(t.Get());
        ms.push_back(MsSince(t0));
        if (answered != 1 || t->mResponseBody.Length() == 0) {
            std::fprintf(stderr, "%s did not answer\n", path);
            std::exit(1);
        }
    }
    return ms;
}

// Where a nick search through the trigram index stops paying: for texts that more and more nicks
// hold (the seed's nicks are "viewer" and six digits), the grid's two statements (the count and the
// first page in id order) and the typeahead's (the first ten in nick order) through the index and
// by a scan, as plain SQL on the connection (ADMIN_VIEWERS_CROSSING=1). The index reads the
// query the program would use, or the text's whole phrase where the program scans.
void Crossing(cDBConnectionSQLite* connection, int n) {
    const char* kTexts[] = {"12345", "iewer0999", "1234", "0042", "iewer099", "123", "r099",
                            "iewer09",   "r09",  "iewer0", "wer0", "viewer"};
    const auto time = [connection, n](const std::vector<std::string>& sqls) {
        std::vector<double> ms;
        for (int i = 0; i < n; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            for (const std::string& sql : sqls) {
                cZKString out;
                connection->SimpleQuery(cZKString(sql.c_str()), true, &out);
            }
            ms.push_back(MsSince(t0));
        }
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    };
    std::printf("%-10s %8s %8s %10s | %-25s | %-25s | %s\n", "text", "matches", "share", "candidates",
                "grid index / scan p50 ms", "typeahead index / scan", "program's query (estimate ms)");
    for (const char* text : kTexts) {
        const auto t0 = std::chrono::steady_clock::now();
        const cZKString chosen = cQXViewer::NickTrigramQuery(cZKString(text));
        const double estimate = MsSince(t0);
        std::string query = chosen.Length() > 0 ? chosen.GetString() : ZKDB::TrigramPhrase(cZKString(text)).GetString();
        for (size_t i = query.find('\''); i != std::string::npos; i = query.find('\'', i + 2)) query.insert(i, "'");
        const std::string like = std::string("nick LIKE '%") + text + "%' ESCAPE '\\'";
        const std::string index =
            "qxviewerid IN (SELECT rowid FROM qxviewer_nick_trigram WHERE qxviewer_nick_trigram MATCH '" + query +
            "') AND ";
        const auto count = [](const std::string& where) { return "SELECT count(1) FROM qxviewer WHERE " + where; };
        const auto page = [](const std::string& where, const char* order) {
            return "SELECT group_concat(qxviewerid) FROM (SELECT qxviewerid FROM qxviewer WHERE " + where +
                   " ORDER BY " + order + " LIMIT 0, 10)";
        };
        cZKString matches, candidates;
        connection->SimpleQuery(cZKString(count(like).c_str()), true, &matches);
        connection->SimpleQuery(
            cZKString(("SELECT count(1) FROM qxviewer_nick_trigram WHERE qxviewer_nick_trigram MATCH '" + query + "'")
                          .c_str()),
            true, &candidates);
        std::printf("%-10s %8s %7.3f%% %10s | %11.3f / %11.3f | %11.3f / %11.3f | %s (%.3f)\n", text,
                    matches.GetString(), 100.0 * std::atof(matches.GetString()) / kViewers, candidates.GetString(),
                    time({count(index + like), page(index + like, "qxviewerid")}),
                    time({count(like), page(like, "qxviewerid")}), time({page(index + like, "nick")}),
                    time({page(like, "nick")}), chosen.Length() > 0 ? chosen.GetString() : "scan", estimate);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
    if (argc > 2) kViewers = std::max(1000, std::atoi(argv[2]));
    char pattern[] = "/tmp/adminviewersbenchXXXXXX";
    const std::string folder = mkdtemp(pattern);
    VQ(cIZKCOM::kCreate);
    cIFramework* fw = VQ()->Framework();
    cConfig* config = cConfig::Create();
    fw->SetConfig(config);
    config->SetString(cAssetKey::FromText("DBFilePath"), (folder + "/bench.db").c_str());
    auto* connection = new ZK_NEW(kMemSystem, "cDBConnectionSQLite") cDBConnectionSQLite();
    static_cast<cIDBConnection*>(connection)->AddRef();
    if (!connection->Open(cZKString(folder.c_str())) ||
        !fw->AddService(326, static_cast<cIZKService*>(connection), true) || !cQXViewer::CreateTable(connection) ||
        !cQXViewerStat::CreateTable(connection)) {
        std::fprintf(stderr, "database set-up failed\n");
        return 1;
    }

    // The seed: one transaction, rows generated by the database itself, the indexes made again
    // afterwards (building an index once is cheaper than keeping it up to date row by row).
    auto t0 = std::chrono::steady_clock::now();
    const bool seeded =
        connection->SimpleQuery(cZKString("DROP INDEX qxviewer_nick_IDX"), true, nullptr) &&
        connection->SimpleQuery(cZKString("DROP INDEX qxviewerstat_chart_IDX"), true, nullptr) &&
        connection->SimpleQuery(cZKString("BEGIN"), true, nullptr) &&
        connection->SimpleQuery(
            cZKString::Formatted(
                "INSERT INTO qxviewer (nick, token, roles, created, updated, service, serviceid) "
                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<%d) "
                "SELECT printf('viewer%%06d', (i*7919)%%%d), printf('T%%07d', i), 1+(i%%64), "
                "datetime(%lld + i*20, 'unixepoch'), datetime(%lld + i*20, 'unixepoch'), 'twitch', i FROM c",
                kViewers, kViewers, static_cast<long long>(kStart), static_cast<long long>(kStart)),
            true, nullptr) &&
        connection->SimpleQuery(
            cZKString::Formatted(
                "INSERT INTO qxviewerstat (ts, service, type, value, qxviewerid, qxviewernick) "
                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<%d) "
                "SELECT %lld + (i*7919)%%%lld, CASE i%%3 WHEN 0 THEN 'youtube' ELSE 'twitch' END, 1+(i%%16), 1+(i%%5), "
                "1+(i%%%d), 'viewer' FROM c",
                kStats, static_cast<long long>(kStart), static_cast<long long>(kSpan), kViewers),
            true, nullptr) &&
        connection->SimpleQuery(cZKString("COMMIT"), true, nullptr) && cQXViewer::CreateTable(connection) &&
        cQXViewerStat::CreateTable(connection) && cQXViewer::IndexNewNicks(kViewers);
    if (!seeded) {
        std::fprintf(stderr, "seeding failed\n");
        return 1;
    }
    std::printf("seeded %d viewers and %d statistics rows in %.0f ms\n", kViewers, kStats, MsSince(t0));

    tAutoRefCount<cChirpadoo_App> app(new ZK_NEW(kMemSystem, "cChirpadoo_App") cChirpadoo_App());
    cChirpadoo_App* a = app.Get();
    const std::string lo = std::to_string(kStart), hi = std::to_string(kStart + kSpan);

    Report("reference: /viewers/options/stats",
           Time(a, &cChirpadoo_App::OnHTTPViewerStats, "/viewers/options/stats", {}, n));
    Report("grid: first page of 10", Time(a, &cChirpadoo_App::OnHTTPViewers, "/viewers/data/search", {}, n));
    Report("grid: first page of 10 by nick asc",
           Time(a, &cChirpadoo_App::OnHTTPViewers, "/viewers/data/search", {{"sidx", "nick"}, {"sord", "asc"}}, n));
    Report("grid: page 5000 of 10 by nick desc", Time(a, &cChirpadoo_App::OnHTTPViewers, "/viewers/data/search",
                                                      {{"sidx", "nick"}, {"sord", "desc"}, {"page", "5000"}}, n));
    Report("grid: filter nick contains \"0042\"",
           Time(a, &cChirpadoo_App::OnHTTPViewers, "/viewers/data/search",
                {{"_search", "true"},
                 {"filters", R"({"groupOp":"AND","rules":[{"field":"nick","op":"cn","data":"0042"}]})"}},
                n));
    Report("typeahead: \"iewer0999\"",
           Time(a, &cChirpadoo_App::OnHTTPViewers, "/viewers/data/typeahead", {{"query", "iewer0999"}}, n));
    Report("typeahead: \"v\" (many matches)",
           Time(a, &cChirpadoo_App::OnHTTPViewers, "/viewers/data/typeahead", {{"query", "v"}}, n));
    Report("grid: filter nick contains \"viewer\" (every nick)",
           Time(a, &cChirpadoo_App::OnHTTPViewers, "/viewers/data/search",
                {{"_search", "true"},
                 {"filters", R"({"groupOp":"AND","rules":[{"field":"nick","op":"cn","data":"viewer"}]})"}},
                n));
    Report("typeahead: \"viewer\" (every nick)",
           Time(a, &cChirpadoo_App::OnHTTPViewers, "/viewers/data/typeahead", {{"query", "viewer"}}, n));
    if (std::getenv("ADMIN_VIEWERS_CROSSING") != nullptr) Crossing(connection, std::max(5, n / 5));
    Report("stats: 1000 buckets over 30 days",
           Time(a, &cChirpadoo_App::OnHTTPViewerStats, "/viewers/data/stats",
                {{"type", "6"}, {"service", "twitch"}, {"rangemin", lo}, {"rangemax", hi}, {"rangesteps", "1000"}}, n));

    // The per-bucket form: one SelectAll for one bucket of the same series.
    std::vector<double> bucket;
    for (int i = 0; i < std::max(10, n / 5); ++i) {
        cQXViewerStat filter;
        filter.mService.Set("twitch");
        filter.mType.Set(6);
        cDBPredicate predicate;
        const long long x = kStart + (i % 1000) * (kSpan / 1000);
        predicate.mWhere = cZKString::Formatted(" AND ts>=%lld AND ts<=%lld AND ts<=%lld", x, x + kSpan / 1000,
                                                static_cast<long long>(kStart + kSpan));
        int64_t sum = 0;
        t0 = std::chrono::steady_clock::now();
        filter.SelectAll(predicate, [&] {
            sum += filter.mValue.Get();
            return true;
        });
        bucket.push_back(MsSince(t0));
    }
    Report("reference: one bucket of the per-bucket form", bucket);

    app = nullptr;
    connection->Close();
    static_cast<cIDBConnection*>(connection)->Release();
    fw->SetConfig(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
