#include "qxviewer_model.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qxconnector_rows.h"
#include "qxdatabase.h"
#include "qxdate.h"
#include "qxviewer_columns.h"
#include "qxviewer_kept.h"
#include "qxviewer_queries.h"
#include "zklog.h"
#include "zktime.h"

namespace {

Json::Value JsonText(const cZKString& text) { return Json::Value(text.GetString(), text.GetString() + text.Length()); }

cQXViewer::tTokenSource& TokenSource() {
    static cQXViewer::tTokenSource source;
    return source;
}

bool ReadColumns(cIDBConnection* connection, const char* table, std::vector<std::string>& out) {
    tAutoRefCount<cDBQuerySelectColumns_QXViewer> query(new ZK_NEW(kMemDatabase, "cDBQuerySelectColumns_QXViewer")
                                                            cDBQuerySelectColumns_QXViewer());
    if (query.Get() == nullptr) return false;
    query->mTable.Set(table);
    bool ok = query->Create(connection) && query->Execute();
    while (ok && query->Fetch()) out.emplace_back(query->mColumn.c_str());
    ok = ok && query->IsEndOfRows();
    query->Close();
    return ok;
}

bool Contains(const std::vector<std::string>& columns, const char* name) {
    for (const std::string& c : columns)
        if (strcasecmp(c.c_str(), name) == 0) return true;
    return false;
}

// Checks the table a roles or extra-data update writes. Connectors' tables that declare no
// updated column are written without it; a table without the key or the written column is
// refused with a log line.
bool CheckWriteTable(cIDBConnection* connection, const char* operation, uint32 id, const char* table,
                     const char* column, bool* withUpdated) {
    *withUpdated = true;
    if (std::strcmp(table, "qxviewer") == 0) return true;
    if (!qxconnectors::IsPlainTableName(table)) {
        ZKLog(3, kLogDB, "cQXViewer::%s(%u) - table name is not a plain name; not written", operation, id);
        return false;
    }
    std::vector<std::string> columns;
    if (!ReadColumns(connection, table, columns)) {
        ZKLog(3, kLogDB, "cQXViewer::%s(%u) - the columns of %s could not be read; not written", operation, id, table);
        return false;
    }
    if (!Contains(columns, "qxviewerid") || !Contains(columns, column)) {
        ZKLog(3, kLogDB, "cQXViewer::%s(%u) - table %s has no column qxviewerid or %s; not written", operation, id,
              table, column);
        return false;
    }
    *withUpdated = Contains(columns, "updated");
    return true;
}

// The highest id the nicks' trigram index holds and the highest of the table; false when either
// cannot be read.
bool IndexedAndNewest(cIDBConnection* connection, unsigned long long& indexed, unsigned long long& newest) {
    cZKString upto, last;
    if (!connection->SimpleQuery(cZKString("SELECT n FROM qxviewer_nick_trigram_upto"), true, &upto) ||
        !connection->SimpleQuery(cZKString("SELECT ifnull(max(qxviewerid), 0) FROM qxviewer"), true, &last) ||
        upto.Length() == 0 || last.Length() == 0)
        return false;
    indexed = std::strtoull(upto.GetString(), nullptr, 10);
    newest = std::strtoull(last.GetString(), nullptr, 10);
    return true;
}

// IndexNewNicks on the connection, in a savepoint of its own.
bool IndexNicksAbove(cIDBConnection* connection, uint32 most) {
    unsigned long long from = 0, newest = 0;
    if (!IndexedAndNewest(connection, from, newest)) return false;
    if (newest <= from) return true;
    if (!connection->SimpleQuery(cZKString("SAVEPOINT qxnickindex"), true, nullptr)) return false;
    cZKString end;
    const bool ok =
        connection->SimpleQuery(cZKString::Formatted("SELECT max(qxviewerid) FROM (SELECT qxviewerid FROM qxviewer "
                                                     "WHERE qxviewerid > %llu ORDER BY qxviewerid LIMIT %u)",
                                                     from, std::max<uint32>(1, most)),
                                true, &end) &&
        end.Length() > 0 &&
        connection->SimpleQuery(
            cZKString::Formatted("INSERT INTO qxviewer_nick_trigram(rowid, nick) SELECT qxviewerid, nick FROM qxviewer "
                                 "WHERE qxviewerid > %llu AND qxviewerid <= %llu",
                                 from, std::strtoull(end.GetString(), nullptr, 10)),
            true, nullptr) &&
        connection->SimpleQuery(cZKString::Formatted("UPDATE qxviewer_nick_trigram_upto SET n = %llu",
                                                     std::strtoull(end.GetString(), nullptr, 10)),
                                true, nullptr);
    if (!ok) connection->SimpleQuery(cZKString("ROLLBACK TO qxnickindex"), true, nullptr);
    return connection->SimpleQuery(cZKString("RELEASE qxnickindex"), true, nullptr) && ok;
}


}  // namespace

// --- Record -------------------------------------------------------------------------------------

cQXViewer::cQXViewer() : mRecordCount(1) {}

cQXViewer::cQXViewer(const cQXViewer& other) : tAtomicUnknownTwo<cIQXViewer, cIDBBinding>(), mRecordCount(1) {
    *this = other;
}

cQXViewer& cQXViewer::operator=(const cQXViewer& other) {
    if (this == &other) return *this;
    mQXViewerId.Set(other.GetId());
    mNick.Set(other.GetNick());
    mToken.Set(other.mToken.Get());
    mService.Set(other.mService.Get());
    mServiceId.Set(other.GetServiceId());
    mRoles.Set(other.mRoles.Get());
    mCreated = other.mCreated;
    mUpdated = other.mUpdated;
    mNotes.Set(other.mNotes.Get());
    mXtraData.Set(other.mXtraData.Get());
    mDisplayName.Set(other.mDisplayName.Get());
    return *this;
}

// --- Table --------------------------------------------------------------------------------------

cZKString cQXViewer::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxviewer");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append("qxviewerid INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.AppendFormat(", nick VARCHAR (%d) COLLATE NOCASE", kNickBytes);
    sql.AppendFormat(", token VARCHAR (%d) NOT NULL COLLATE RTRIM", kTokenBytes);
    sql.AppendFormat(", notes VARCHAR (%d)", kNotesBytes);
    sql.AppendFormat(", xtradata VARCHAR (%d)", kDataBytes);
    sql.Append(", roles INTEGER");
    sql.Append(", created DATETIME");
    sql.Append(", updated DATETIME");
    sql.AppendFormat(", service VARCHAR (%d) NOT NULL COLLATE RTRIM DEFAULT \"\"", kServiceBytes);
    sql.AppendFormat(", serviceid VARCHAR (%d) NOT NULL COLLATE RTRIM DEFAULT \"\"", kServiceIdBytes);
    sql.Append(")");
    return sql;
}

void cQXViewer::ColumnList(int32 storedVersion, cZKString& out) {
    out.Append(" qxviewerid");
    out.Append(",nick");
    out.Append(",token");
    out.Append(",notes");
    out.Append(",xtradata");
    out.Append(",roles");
    out.Append(",created");
    out.Append(",updated");
    if (storedVersion >= 2) {
        out.Append(",service");
        out.Append(",serviceid");
    }
}

bool cQXViewer::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    const bool ok = ZKDB::CreateOrUpdateTable(connection, cZKString("qxviewer"), GetCreateText(), kDefaultVersion,
                                              &cQXViewer::ColumnList);
    // Lookups by nick and the admin grid's nick order read the index instead of the whole table.
    connection->SimpleQuery(cZKString("CREATE INDEX IF NOT EXISTS qxviewer_nick_IDX ON qxviewer(nick)"), true, nullptr);
    // Every new viewer's token is checked against those in use (and "!link" finds its owner): a
    // raid or a guild's members arriving draw thousands at once.
    connection->SimpleQuery(cZKString("CREATE INDEX IF NOT EXISTS qxviewer_token_IDX ON qxviewer(token)"), true,
                            nullptr);
    // A connector finds its viewer's application row by service and service id on every new chatter.
    connection->SimpleQuery(
        cZKString("CREATE INDEX IF NOT EXISTS qxviewer_service_IDX ON qxviewer(service, serviceid)"), true, nullptr);
    // The admin grid's total without a condition reads a row count the table keeps up to date
    // itself, instead of counting every row for every page. Counting reads the whole table, so it
    // is done only when the kept count cannot be trusted: its row or one of its triggers missing
    // (a rebuilt table loses its triggers, and rows written meanwhile went uncounted).
    cZKString kept;
    connection->SimpleQuery(
        cZKString("SELECT (SELECT count(*) FROM sqlite_master WHERE (type='trigger' AND name IN "
                  "('qxviewer_rowcount_add','qxviewer_rowcount_remove')) OR (type='table' AND "
                  "name='qxviewer_rowcount')) = 3"),
        true, &kept);
    if (kept == "1") {
        kept.Clear();
        connection->SimpleQuery(cZKString("SELECT count(*) FROM qxviewer_rowcount"), true, &kept);
    }
    if (kept != "1") {
        static const char* const kKeptCount[] = {
            "CREATE TABLE IF NOT EXISTS qxviewer_rowcount (n INTEGER NOT NULL)",
            "DELETE FROM qxviewer_rowcount",
            "INSERT INTO qxviewer_rowcount (n) SELECT COUNT(1) FROM qxviewer",
            "CREATE TRIGGER IF NOT EXISTS qxviewer_rowcount_add AFTER INSERT ON qxviewer "
            "BEGIN UPDATE qxviewer_rowcount SET n = n + 1; END",
            "CREATE TRIGGER IF NOT EXISTS qxviewer_rowcount_remove AFTER DELETE ON qxviewer "
            "BEGIN UPDATE qxviewer_rowcount SET n = n - 1; END",
        };
        for (const char* sql : kKeptCount) connection->SimpleQuery(cZKString(sql), true, nullptr);
    }
    // The admin's nick search (text anywhere in the nick) reads a trigram index of the nicks
    // instead of every row. New rows are indexed afterwards, many in one statement
    // (IndexNewNicks): FTS5 writes its pending entries out at every statement's savepoint, so a
    // row indexed by its own insert costs a raid's arrivals a segment each. qxviewer_nick_trigram_upto
    // holds the highest id indexed (ids only grow); the triggers keep the rows up to it, and the
    // searches read the rows above it by their ids. Built from the rows when a part is missing
    // (a new file, an earlier version's, a rebuilt table); the add trigger, made last, tells
    // that the build finished.
    kept.Clear();
    connection->SimpleQuery(
        cZKString("SELECT (SELECT count(*) FROM sqlite_master WHERE (type='trigger' AND name IN "
                  "('qxviewer_nick_trigram_add','qxviewer_nick_trigram_remove','qxviewer_nick_trigram_change')) "
                  "OR (type='table' AND name IN ('qxviewer_nick_trigram','qxviewer_nick_trigram_upto'))) = 5"),
        true, &kept);
    if (kept != "1") {
        static const char* const kTrigram[] = {
            "DROP TRIGGER IF EXISTS qxviewer_nick_trigram_add",
            "DROP TRIGGER IF EXISTS qxviewer_nick_trigram_remove",
            "DROP TRIGGER IF EXISTS qxviewer_nick_trigram_change",
            "DROP TABLE IF EXISTS qxviewer_nick_trigram",
            "DROP TABLE IF EXISTS qxviewer_nick_trigram_upto",
            "CREATE VIRTUAL TABLE qxviewer_nick_trigram USING fts5(nick, content='qxviewer', "
            "content_rowid='qxviewerid', tokenize='trigram')",
            "CREATE TABLE qxviewer_nick_trigram_upto (n INTEGER NOT NULL)",
            "INSERT INTO qxviewer_nick_trigram_upto (n) SELECT ifnull(max(qxviewerid), 0) FROM qxviewer",
            "CREATE TRIGGER qxviewer_nick_trigram_remove AFTER DELETE ON qxviewer "
            "WHEN old.qxviewerid <= (SELECT n FROM qxviewer_nick_trigram_upto) BEGIN "
            "INSERT INTO qxviewer_nick_trigram(qxviewer_nick_trigram, rowid, nick) "
            "VALUES ('delete', old.qxviewerid, old.nick); END",
            "CREATE TRIGGER qxviewer_nick_trigram_change AFTER UPDATE OF nick ON qxviewer "
            "WHEN old.qxviewerid <= (SELECT n FROM qxviewer_nick_trigram_upto) BEGIN "
            "INSERT INTO qxviewer_nick_trigram(qxviewer_nick_trigram, rowid, nick) "
            "VALUES ('delete', old.qxviewerid, old.nick); "
            "INSERT INTO qxviewer_nick_trigram(rowid, nick) VALUES (new.qxviewerid, new.nick); END",
            "INSERT INTO qxviewer_nick_trigram(qxviewer_nick_trigram) VALUES ('rebuild')",
            // A row given an id below the indexed one (by hand) is indexed at once.
            "CREATE TRIGGER qxviewer_nick_trigram_add AFTER INSERT ON qxviewer "
            "WHEN new.qxviewerid <= (SELECT n FROM qxviewer_nick_trigram_upto) BEGIN "
            "INSERT INTO qxviewer_nick_trigram(rowid, nick) VALUES (new.qxviewerid, new.nick); END",
        };
        for (const char* sql : kTrigram) connection->SimpleQuery(cZKString(sql), true, nullptr);
    }
    // Rows written while the program was not running (an import, a crash before the ticks
    // indexed them): searches stay exact without them, but read each one.
    IndexNicksAbove(connection, ~0u);
    connection->RegisterQuery(cAssetKey::FromText("cDBQuerySelectById_QXViewer"), &cDBQuerySelectById_QXViewer::Make);
    return ok;
}


bool cQXViewer::IndexNewNicks(uint32 most) {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    return connection.Get() != nullptr && IndexNicksAbove(connection, most);
}

void cQXViewer::NarrowToNicksContaining(cDBPredicate& predicate, const cZKString& text) {
    const cZKString query = NickTrigramQuery(text);
    if (query.Length() == 0) return;
    predicate.mWhere.Append(" AND ");
    predicate.mWhere.Append(kNickTrigramNarrowing);
    predicate.AddWhereValue(query);
}

cQXViewer::sNickNarrowing cQXViewer::NarrowNickSearch(const cZKString& text) {
    const std::vector<cZKString> terms = ZKDB::TrigramTerms(text);
    if (terms.empty()) return {};
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return {};
    // The table's kept row count: no condition.
    uint32 rows = 0;
    if (!qxdb::RunQuery<cDBQuerySelectCount_QXViewer>(
            connection, "cDBQuerySelectCount_QXViewer", [](auto&) {}, [&rows](auto& q) { rows = q.mCount.Get(); }))
        return {};
    const uint32 bound = std::max(kNarrowFloor, static_cast<uint32>(rows * kNarrowShare));
    // Rows of the index that hold the query, counted up to `limit`; false when it cannot be read.
    const auto count = [&connection](const cZKString& query, uint32 limit, uint32& out) {
        return qxdb::RunQuery<cDBQueryCountNickTrigram_QXViewer>(
            connection, cDBQueryCountNickTrigram_QXViewer::kName,
            [&query, limit](auto& q) {
                q.mTerm.Set(query);
                q.mBound.Set(limit);
            },
            [&out](auto& q) { out = q.mCount.Get(); });
    };
    // Each trigram counted up to the bound: reading a common one's entries stops there.
    std::vector<std::pair<uint32, cZKString>> rare;
    for (const cZKString& term : terms) {
        uint32 held = bound;
        if (!count(term, bound, held)) return {};
        if (held < bound) rare.emplace_back(held, term);
    }
    // Trigrams that many nicks hold each can still be rare together ("0042" among numbered nicks):
    // the whole text as a phrase, counted up to the bound, reads only those trigrams' entries.
    cZKString together;
    uint32 togetherHeld = bound;
    if (rare.empty() && terms.size() > 1) {
        together = ZKDB::TrigramPhrase(text);
        if (together.Length() == 0 || !count(together, bound, togetherHeld)) return {};
    }
    if (rare.empty() && togetherHeld >= bound) return {};
    // The rows not indexed yet are read by their ids as well: as many as the bound, and the
    // index does not pay either.
    unsigned long long indexed = 0, newest = 0;
    if (!IndexedAndNewest(connection, indexed, newest)) return {};
    if (newest > indexed && newest - indexed >= bound) return {};
    const uint32 unindexed = newest > indexed ? static_cast<uint32>(newest - indexed) : 0;
    if (rare.empty()) return {together, togetherHeld + unindexed};
    std::stable_sort(rare.begin(), rare.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    sNickNarrowing narrowing{rare[0].second, rare[0].first};
    if (rare.size() > 1) {
        // The rows both hold: what the search will read apart.
        narrowing.mQuery.Append(" AND ");
        narrowing.mQuery.AppendString(rare[1].second);
        if (!count(narrowing.mQuery, rare[0].first, narrowing.mCandidates)) return {};
    }
    narrowing.mCandidates += unindexed;
    return narrowing;
}

bool cQXViewer::SelectFirstHolding(const cZKString& text, uint32 count, std::function<bool()> perRow) {
    const cZKString pattern = ZKDB::ContainsPattern(text);
    cDBPredicate predicate(cZKString("nick"), cZKString("asc"), 0, static_cast<int>(count));
    const sNickNarrowing narrowing = NarrowNickSearch(text);
    if (narrowing.mQuery.Length() > 0 && narrowing.mCandidates > 0) {
        // The scan over the first nicks in nick order: when `count` of them hold the text, they
        // are the first `count` of all.
        cDBPredicate early(predicate);
        early.mWhere.AppendFormat(
            " AND qxviewerid IN (SELECT qxviewerid FROM (SELECT qxviewerid, nick FROM qxviewer ORDER BY nick "
            "LIMIT %llu) WHERE nick LIKE ? ESCAPE '\\' LIMIT %u)",
            static_cast<unsigned long long>(narrowing.mCandidates) * kCandidateRows, count);
        early.AddWhereValue(pattern);
        std::vector<cQXViewer> found;
        SelectAllLikeNick(
            early, pattern,
            [this, &found] {
                found.push_back(*this);
                return true;
            },
            false);
        if (found.size() >= count) {
            for (const cQXViewer& row : found) {
                *this = row;
                if (!perRow()) break;
            }
            return true;
        }
    }
    if (narrowing.mQuery.Length() > 0) {
        predicate.mWhere.Append(" AND ");
        predicate.mWhere.Append(kNickTrigramNarrowing);
        predicate.AddWhereValue(narrowing.mQuery);
    }
    // The listing stops at its window, so it never counts.
    return SelectAllLikeNick(predicate, pattern, std::move(perRow), false);
}

// --- Row watchers -------------------------------------------------------------------------------

namespace {
std::mutex gWatchersLock;
std::vector<std::pair<const void*, cQXViewer::tRowWatcher>> gWatchers;

// False when a watcher answered false (only a merge's answer counts).
bool TellWatchers(uint32 id, uint32 into = 0) {
    std::vector<cQXViewer::tRowWatcher> watchers;
    {
        std::lock_guard<std::mutex> lock(gWatchersLock);
        if (gWatchers.empty()) return true;
        for (const auto& w : gWatchers) watchers.push_back(w.second);
    }
    bool all = true;
    for (const cQXViewer::tRowWatcher& watcher : watchers) all = watcher(id, into) && all;
    return all;
}

// The extra data of `to` with that of `from` carried in: the keys of `from`'s object that `to`'s
// lacks, or `from`'s whole text when `to` has none. False when both hold data that cannot be
// joined (not both objects) or the joined text is longer than the column.
bool JoinExtraData(const cZKString& from, const cZKString& to, std::string& out) {
    if (from.Length() == 0 || to.Length() == 0) {
        const cZKString& kept = to.Length() == 0 ? from : to;
        out.assign(kept.Length() > 0 ? kept.GetString() : "", kept.Length());
        return true;
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value a, b;
    std::string errors;
    if (!reader->parse(from.GetString(), from.GetString() + from.Length(), &a, &errors) || !a.isObject() ||
        !reader->parse(to.GetString(), to.GetString() + to.Length(), &b, &errors) || !b.isObject())
        return false;
    for (const std::string& key : a.getMemberNames())
        if (!b.isMember(key)) b[key] = a[key];
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    out = Json::writeString(writer, b);
    return out.size() <= static_cast<size_t>(cQXViewer::kDataBytes);
}
}  // namespace

void cQXViewer::WatchRows(const void* owner, tRowWatcher watcher) {
    std::lock_guard<std::mutex> lock(gWatchersLock);
    for (auto& w : gWatchers)
        if (w.first == owner) {
            w.second = std::move(watcher);
            return;
        }
    gWatchers.emplace_back(owner, std::move(watcher));
}

void cQXViewer::UnwatchRows(const void* owner) {
    std::lock_guard<std::mutex> lock(gWatchersLock);
    gWatchers.erase(
        std::remove_if(gWatchers.begin(), gWatchers.end(), [owner](const auto& w) { return w.first == owner; }),
        gWatchers.end());
}

// --- Loads --------------------------------------------------------------------------------------

bool cQXViewer::DeleteById(uint32 id) {
    if (id == 0) return false;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    // Foreign keys are off: the connectors' rows of this viewer go in the same transaction, or
    // they would point at a viewer that no longer exists.
    qxdb::cTransaction step("qxviewerdelete");
    if (!step.IsOpen()) return false;
    const bool ok = qxconnectors::DeleteConnectorRows(connection, id) &&
                    qxdb::RunQuery<cDBQueryDelete_QXViewer>(connection, "cDBQueryDelete_QXViewer",
                                                            [id](auto& q) { q.mRec.mQXViewerId.Set(id); });
    const bool committed = ok && step.Commit();
    if (committed) TellWatchers(id);
    return committed;
}

bool cQXViewer::MergeInto(uint32 from, uint32 to) {
    if (from == 0 || to == 0 || from == to) return false;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    qxdb::cTransaction step("qxviewermerge");
    if (!step.IsOpen()) return false;
    cQXViewer old, merged;
    if (!old.SelectById(from) || !merged.SelectById(to) || !old.SelectData() || !merged.SelectData()) {
        ZKLog(3, kLogDB, "cQXViewer::MergeInto(%u, %u) - a viewer could not be read; not merged", from, to);
        return false;
    }
    // Checked before any plugin is told: a plugin changes what it holds in memory as it moves its rows.
    std::string data;
    if (!JoinExtraData(old.mXtraData.Get(), merged.mXtraData.Get(), data)) {
        ZKLog(3, kLogDB, "cQXViewer::MergeInto(%u, %u) - the extra data of both cannot be joined; not merged", from,
              to);
        return false;
    }
    if (!TellWatchers(from, to)) {
        ZKLog(3, kLogDB, "cQXViewer::MergeInto(%u, %u) - a plugin's rows could not be moved; not merged", from, to);
        return false;
    }
    // What no watcher took (a plugin switched off now keeps its rows all the same) moves as it
    // is: the application's own rows (the viewer's statistics) among them.
    for (const qxviewercolumns::cColumn& c : qxviewercolumns::Declared()) {
        bool failed = false;
        const std::vector<std::string> left = qxviewercolumns::StillNaming(connection, from, &failed, &c);
        if (failed ||
            (!left.empty() && !qxviewercolumns::Move(connection, c.mTable.c_str(), c.mColumn.c_str(), from, to)))
            return false;
    }
    const cZKString& stored = merged.mXtraData.Get();
    if (data != std::string(stored.Length() > 0 ? stored.GetString() : "")) {
        merged.mXtraData.Set(data.c_str(), static_cast<int32>(data.size()));
        if (!merged.UpdateData()) return false;
    }
    bool failed = false;
    const std::vector<std::string> naming = qxviewercolumns::StillNaming(connection, from, &failed);
    for (const std::string& column : naming)
        ZKLog(3, kLogDB, "cQXViewer::MergeInto(%u, %u) - %s still names the old viewer; not merged", from, to,
              column.c_str());
    if (failed || !naming.empty()) return false;
    if (!DeleteById(from) || !step.Commit()) {
        ZKLog(3, kLogDB, "cQXViewer::MergeInto(%u, %u) - the old viewer could not be deleted; not merged", from, to);
        return false;
    }
    return true;
}

bool cQXViewer::DeleteOwnRow(cKept* kept) {
    if (mQXViewerId.IsNull() || GetId() == 0) return false;
    const uint32 id = GetId();
    int32 changed = 0;
    const bool ran = qxdb::RunKeptOrOnDatabase(
        kept != nullptr ? &kept->mDelete : nullptr, "cDBQueryDelete_QXViewer",
        [id](cDBQueryDelete_QXViewer& q) { q.mRec.mQXViewerId.Set(id); },
        [&changed](cDBQueryDelete_QXViewer& q) { changed = q.GetChangeCount(); });
    if (ran && changed > 0) TellWatchers(id);
    return ran && changed > 0;
}

bool cQXViewer::SelectById(uint32 id) {
    if (id == 0) return false;
    if (auto* kept = qxdb::CurrentKept<cDBQuerySelectById_QXViewer>()) return SelectById(id, *kept);
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    cIDBQuery* made = nullptr;
    if (!connection->CreateQuery(cAssetKey::FromText("cDBQuerySelectById_QXViewer"), &made)) return false;
    tAutoRefCount<cIDBQuery> holder;
    *holder.GetAddress() = made;
    // Another module could have registered a different class under the name first.
    cDBQuerySelectById_QXViewer* query = dynamic_cast<cDBQuerySelectById_QXViewer*>(made);
    if (query == nullptr) return false;
    query->mRec.mQXViewerId.Set(id);
    bool found = false;
    if (query->Run(connection)) {
        *this = query->mOut;
        found = true;
    }
    connection->CloseQuery(query);
    return found;
}

bool cQXViewer::SelectById(uint32 id, qxdb::cKeptQuery<cDBQuerySelectById_QXViewer>& kept) {
    if (id == 0) return false;
    // Its Run fetches the row: it ran when the row came.
    return kept.Run([id](auto& q) { q.mRec.mQXViewerId.Set(id); }, [this](auto& q) { *this = q.mOut; });
}

bool cQXViewer::SelectByToken(const cZKString& token) {
    if (token.Length() == 0 || token.Length() > static_cast<size_t>(kTokenBytes)) return false;
    return qxdb::RunOnDatabase<cDBQuerySelectByToken_QXViewer>(
        "cDBQuerySelectByToken_QXViewer", [&token](auto& q) { q.mRec.mToken.Set(token); },
        [this](auto& q) { *this = q.mOut; });
}

bool cQXViewer::SelectByNick(const cZKString& nick) {
    if (nick.Length() == 0 || nick.Length() > static_cast<size_t>(kNickBytes)) return false;
    return qxdb::RunOnDatabase<cDBQuerySelectByNick_QXViewer>(
        "cDBQuerySelectByNick_QXViewer", [&nick](auto& q) { q.mRec.mNick.Set(nick); },
        [this](auto& q) { *this = q.mOut; });
}

bool cQXViewer::SelectByServiceId(const cZKString& serviceId) { return SelectByServiceId(GetService(), serviceId); }

bool cQXViewer::SelectByServiceId(const cZKString& service, const cZKString& serviceId) {
    // Rows from before the service columns hold empty texts there: an empty key would pick one.
    if (service.Length() == 0 || service.Length() > static_cast<size_t>(kServiceBytes) || serviceId.Length() == 0 ||
        serviceId.Length() > static_cast<size_t>(kServiceIdBytes))
        return false;
    cDBPredicate predicate;
    predicate.mWhere = "service=? AND serviceid=?";
    predicate.AddWhereValue(service);
    predicate.AddWhereValue(serviceId);
    predicate.SetOrderBy(cZKString("qxviewerid"), cZKString("asc"));
    return SelectAll(predicate, [] { return false; });
}

bool cQXViewer::SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow) {
    return SelectPageCounted(predicate, false, std::move(perRow));
}

bool cQXViewer::SelectGridPage(const cDBPredicate& predicate, std::function<bool()> perRow) {
    return SelectPageCounted(predicate, true, std::move(perRow));
}

bool cQXViewer::SelectPageCounted(const cDBPredicate& predicate, bool countMatches, std::function<bool()> perRow) {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<cDBQuerySelectCount_QXViewer> count(new ZK_NEW(kMemDatabase, "cDBQuerySelectCount_QXViewer")
                                                          cDBQuerySelectCount_QXViewer());
    tAutoRefCount<cDBQuerySelectAll_QXViewer> list(new ZK_NEW(kMemDatabase, "cDBQuerySelectAll_QXViewer")
                                                       cDBQuerySelectAll_QXViewer());
    if (count.Get() == nullptr || list.Get() == nullptr) return false;
    if (countMatches) {
        // The condition counts, its order and window do not.
        count->mPredicate = predicate;
        count->mPredicate.mLimit = false;
        count->mPredicate.mSortColumn.Clear();
    }
    mRecordCount = count->Run(connection) ? count->mCount.Get() : 0;
    count->Close();
    if (mRecordCount == 0) return false;

    list->mPredicate = predicate;
    return qxdb::WalkRows(connection, *list, perRow, [this, &list] { *this = list->mRec; });
}

bool cQXViewer::SelectAllLikeNick(const cDBPredicate& predicate, const cZKString& pattern,
                                  std::function<bool()> perRow, bool countMatches) {
    if (pattern.Length() == 0 || pattern.Length() > static_cast<size_t>(kNickBytes)) {
        ZKLog(3, kLogDB, "cQXViewer::SelectAllLikeNick - the pattern must be 1 to %d bytes", kNickBytes);
        return false;
    }
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<cDBQuerySelectCountLikeNick_QXViewer> count(
        new ZK_NEW(kMemDatabase, "cDBQuerySelectCountLikeNick_QXViewer") cDBQuerySelectCountLikeNick_QXViewer());
    tAutoRefCount<cDBQuerySelectAllLikeNick_QXViewer> list(
        new ZK_NEW(kMemDatabase, "cDBQuerySelectAllLikeNick_QXViewer") cDBQuerySelectAllLikeNick_QXViewer());
    if (count.Get() == nullptr || list.Get() == nullptr) return false;

    // The total covers every page: the condition counts, its order and window do not.
    if (countMatches) {
        count->mRec.mNick.Set(pattern);
        count->mPredicate = predicate;
        count->mPredicate.mLimit = false;
        count->mPredicate.mSortColumn.Clear();
        if (count->Run(connection)) mRecordCount = count->mCount.Get();
        count->Close();
    }

    list->mRec.mNick.Set(pattern);
    list->mPredicate = predicate;
    return qxdb::WalkRows(connection, *list, perRow, [this, &list] { *this = list->mOut; });
}

bool cQXViewer::SelectNotes() {
    if (mQXViewerId.IsNull()) return false;
    return qxdb::RunOnDatabase<cDBQuerySelectNotes_QXViewer>(
        "cDBQuerySelectNotes_QXViewer", [this](auto& q) { q.mRec.mQXViewerId.Set(GetId()); },
        [this](auto& q) { mNotes.Set(q.mOut.mNotes.Get()); });
}

bool cQXViewer::SelectData() {
    if (mQXViewerId.IsNull()) return false;
    return qxdb::RunOnDatabase<cDBQuerySelectData_QXViewer>(
        "cDBQuerySelectData_QXViewer", [this](auto& q) { q.mRec.mQXViewerId.Set(GetId()); },
        [this](auto& q) { mXtraData.Set(q.mOut.mXtraData.Get()); });
}

// --- Stores -------------------------------------------------------------------------------------

bool cQXViewer::NewRowFits() const {
    // A text refused by its binder would be stored as empty text.
    if (!mNick.IsOverflow() && !mToken.IsOverflow() && !mService.IsOverflow() && !mServiceId.IsOverflow()) return true;
    ZKLog(3, kLogDB, "cQXViewer::Save - nick, token, service or service id is longer than its column holds; not saved");
    return false;
}

bool cQXViewer::Save(cKept* kept) {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) {
        ZKLog(3, kLogDB, "cQXViewer::Save(%u) - no database; not saved", GetId());
        return false;
    }
    if (mQXViewerId.IsNull() || GetId() == 0) {
        if (!NewRowFits()) return false;
        const bool result = qxdb::RunKeptOrOnDatabase(
            kept != nullptr ? &kept->mInsert : nullptr, "cDBQueryInsert_QXViewer",
            [this](cDBQueryInsert_QXViewer& q) { q.mRec = *this; },
            [this](cDBQueryInsert_QXViewer& q) { mQXViewerId.Set(q.mRec.GetId()); });
        if (!result) ZKLog(3, kLogDB, "cQXViewer::Save - the viewer could not be inserted");
        return result;
    }

    if (mNick.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXViewer::Save(%u) - nick is longer than its column holds (%d bytes); not saved", GetId(),
              kNickBytes);
        return false;
    }
    tAutoRefCount<cDBQueryUpdate_QXViewer> update(new ZK_NEW(kMemDatabase, "cDBQueryUpdate_QXViewer")
                                                      cDBQueryUpdate_QXViewer());
    if (update.Get() == nullptr) return false;
    update->mReq = *this;
    const bool ran = update->Run(connection);
    const int32 changed = update->GetChangeCount();
    update->Close();
    if (!ran) {
        ZKLog(3, kLogDB, "cQXViewer::Save(%u) - the viewer could not be updated", GetId());
        return false;
    }
    if (changed == 0) {
        // The row is gone: the roles and nick of this record are not stored anywhere.
        ZKLog(3, kLogDB, "cQXViewer::Save(%u) - no viewer row has this id; not saved", GetId());
        return false;
    }
    TellWatchers(GetId());
    return true;
}

bool cQXViewer::UpdateNotes() {
    if (mQXViewerId.IsNull()) return false;
    if (mNotes.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXViewer::UpdateNotes(%u) - notes are longer than the column holds (%d bytes); not saved",
              GetId(), kNotesBytes);
        return false;
    }
    return qxdb::RunOnDatabase<cDBQueryUpdateNotes_QXViewer>("cDBQueryUpdateNotes_QXViewer", [this](auto& q) {
        q.mReq.mQXViewerId.Set(GetId());
        q.mReq.mNotes.Set(mNotes.Get());
    });
}

bool cQXViewer::UpdateData() {
    if (mQXViewerId.IsNull()) return false;
    if (mXtraData.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXViewer::UpdateData(%u) - data is longer than the column holds (%d bytes); not saved",
              GetId(), kDataBytes);
        return false;
    }
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    bool withUpdated = true;
    qxconnectors::NoteViewerRowsWritten();
    if (!CheckWriteTable(connection, "UpdateData", GetId(), GetTableName(), "xtradata", &withUpdated)) return false;
    return qxdb::RunQuery<cDBQueryUpdateData_QXViewer>(connection, "cDBQueryUpdateData_QXViewer", [&](auto& q) {
        q.mTableName = GetTableName();
        q.mWithUpdated = withUpdated;
        q.mReq.mQXViewerId.Set(GetId());
        q.mReq.mXtraData.Set(mXtraData.Get());
    });
}

bool cQXViewer::UpdateRoles() {
    if (mQXViewerId.IsNull()) return false;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    bool withUpdated = true;
    qxconnectors::NoteViewerRowsWritten();
    if (!CheckWriteTable(connection, "UpdateRoles", GetId(), GetTableName(), "roles", &withUpdated)) return false;
    return qxdb::RunQuery<cDBQueryUpdateRoles_QXViewer>(connection, "cDBQueryUpdateRoles_QXViewer", [&](auto& q) {
        q.mTableName = GetTableName();
        q.mWithUpdated = withUpdated;
        q.mReq.mQXViewerId.Set(GetId());
        q.mReq.mRoles.Set(GetRoles());
    });
}

bool cQXViewer::AddViewerRole() {
    SetRoles(RoleSet(GetRoles(), kRoleViewer));
    return UpdateRoles();
}

// --- Token --------------------------------------------------------------------------------------

void cQXViewer::SetTokenSource(tTokenSource source) { TokenSource() = std::move(source); }

bool cQXViewer::FindTokenOwner(const cZKString& token, bool* taken, cKept* kept) {
    *taken = false;
    // No row is an answer too: only a failed lookup is false.
    const auto look = [this, &token, taken](cIDBConnection* connection, cDBQuerySelectByToken_QXViewer& query) {
        query.mRec.mToken.Set(token);
        bool ok = query.Create(connection) && query.Execute();
        if (ok) {
            if (query.Fetch())
                *taken = mQXViewerId.IsNull() || query.mOut.GetId() != GetId();
            else
                ok = query.IsEndOfRows();
        }
        return ok;
    };
    if (kept != nullptr) return kept->mByToken.Use(look);
    return qxdb::UseStatement<cDBQuerySelectByToken_QXViewer>("cDBQuerySelectByToken_QXViewer", look);
}

bool cQXViewer::DrawToken(const char* caller, const std::function<eDraw(const cZKString& token)>& use) {
    // A viewer types the token in chat to link an account, so it must not be guessable: always
    // the column's full 8 letters from the secure source (a shorter qxviewer_token_length is
    // not honoured), and never one that another viewer holds.
    const tTokenSource& source = TokenSource();
    for (int draw = 0; draw < kTokenDraws; ++draw) {
        const cZKString token =
            source ? source(kTokenBytes, kTokenAlphabet) : ZKRandom::SecureString(kTokenBytes, kTokenAlphabet);
        if (token.Length() != static_cast<size_t>(kTokenBytes)) {
            ZKLog(3, kLogDB, "cQXViewer::%s(%u) - no secure random source answered; token unchanged", caller, GetId());
            return false;
        }
        const eDraw result = use(token);
        if (result != eDraw::kTaken) return result == eDraw::kUsed;
    }
    ZKLog(3, kLogDB, "cQXViewer::%s(%u) - no unused token after %d draws; token unchanged", caller, GetId(),
          kTokenDraws);
    return false;
}

bool cQXViewer::GenerateToken(cKept* kept) {
    // The lookup would find another viewer's token in either letter case.
    return DrawToken("GenerateToken", [this, kept](const cZKString& token) {
        bool taken = false;
        if (!FindTokenOwner(token, &taken, kept)) {
            ZKLog(3, kLogDB, "cQXViewer::GenerateToken(%u) - tokens in use could not be looked up; token unchanged",
                  GetId());
            return eDraw::kFailed;
        }
        if (taken) return eDraw::kTaken;
        mToken.Set(token);
        return eDraw::kUsed;
    });
}

bool cQXViewer::InsertWithNewToken(cKept* kept) {
    if (!mQXViewerId.IsNull() && GetId() != 0) return false;
    if (!NewRowFits()) return false;
    const cZKString previous = mToken.Get();
    const bool made = DrawToken("InsertWithNewToken", [this, kept](const cZKString& token) {
        mToken.Set(token);
        bool inserted = false;
        const bool ran = qxdb::RunKeptOrOnDatabase(
            kept != nullptr ? &kept->mInsertWithToken : nullptr, cDBQueryInsertWithUnusedToken_QXViewer::kName,
            // Only what the statement binds: a whole record's copy would copy its notes and dates.
            [this](cDBQueryInsertWithUnusedToken_QXViewer& q) {
                q.mRec.mNick.Set(GetNick());
                q.mRec.mToken.Set(mToken.Get());
                q.mRec.mService.Set(mService.Get());
                q.mRec.mServiceId.Set(GetServiceId());
                q.mRec.mRoles.Set(GetRoles());
            },
            [this, &inserted](cDBQueryInsertWithUnusedToken_QXViewer& q) {
                inserted = q.GetChangeCount() == 1;
                if (inserted) mQXViewerId.Set(q.mRec.GetId());
            });
        if (!ran) {
            ZKLog(3, kLogDB, "cQXViewer::Save - the viewer could not be inserted");
            return eDraw::kFailed;
        }
        return inserted ? eDraw::kUsed : eDraw::kTaken;
    });
    if (!made) mToken.Set(previous);
    return made;
}

bool cQXViewer::UpdateToken() {
    if (mQXViewerId.IsNull()) return false;
    return qxdb::RunOnDatabase<cDBQueryUpdateToken_QXViewer>("cDBQueryUpdateToken_QXViewer", [this](auto& q) {
        if (!GenerateToken()) return false;
        q.mReq.mQXViewerId.Set(GetId());
        q.mReq.mToken.Set(mToken.Get());
        return true;
    });
}

// --- JSON form ----------------------------------------------------------------------------------

bool cQXViewer::ToJson(Json::Value& out) {
    out["id"] = Json::Value(static_cast<Json::UInt>(GetId()));
    out["nick"] = JsonText(GetNick());
    out["token"] = JsonText(mToken.Get());
    if (SelectData()) out["details"] = JsonText(mXtraData.Get());
    if (SelectNotes()) out["notes"] = JsonText(mNotes.Get());
    cZKString roles;
    FormatUserLevelFlags(GetRoles(), roles);
    out["roles"] = JsonText(roles);
    // A date never set shows empty, not the binder's unset value.
    out["created"] = qxdate::ShownDate(mCreated);
    out["updated"] = qxdate::ShownDate(mUpdated);
    return true;
}

// --- Role changes -------------------------------------------------------------------------------

bool cIQXViewer::ApplyRoleChange(uint32 kind, cIQXViewer* other) {
    const uint32 roles = GetRoles();
    switch (kind) {
        case kChangeViewer:
            SetRoles(RoleSet(roles, kRoleViewer));
            if (other != nullptr) other->AddViewerRole();
            break;
        case kChangeFollow:
            if (!IsFollower(roles)) SetRoles(RoleSet(roles, kRoleFollower));
            if (other != nullptr) other->Follow();
            break;
        case kChangeUnfollow:
            if (IsFollower(roles)) SetRoles(RoleClear(roles, kRoleFollower));
            if (other != nullptr) other->Unfollow();
            break;
        case kChangeSubscribe:
            if (!IsSubscriber(roles)) SetRoles(RoleSet(roles, kRoleSubscriber));
            if (other != nullptr) other->Subscribe();
            break;
        case kChangeUnsubscribe:
            if (IsSubscriber(roles)) SetRoles(RoleClear(roles, kRoleSubscriber));
            if (other != nullptr) other->Unsubscribe();
            break;
        case kChangeMod:
            if (!IsModerator(roles)) SetRoles(RoleSet(roles, kRoleModerator));
            if (other != nullptr) other->Mod();
            break;
        case kChangeUnmod:
            if (IsModerator(roles)) SetRoles(RoleClear(roles, kRoleModerator));
            if (other != nullptr) other->Unmod();
            break;
        case kChangeSetRoleX:
            if (!IsRoleX(roles)) {
                SetRoles(RoleSet(roles, kRoleX));
                if (other != nullptr) {
                    other->SetRoles(RoleSet(other->GetRoles(), kRoleX));
                    other->Save();
                }
            }
            break;
        case kChangeClearRoleX:
            if (IsRoleX(roles)) {
                SetRoles(RoleClear(roles, kRoleX));
                if (other != nullptr) {
                    other->SetRoles(RoleClear(other->GetRoles(), kRoleX));
                    other->Save();
                }
            }
            break;
        case kChangeClearFlag128:
            if (!IsRoleX(roles)) {
                SetRoles(RoleClear(roles, kRoleFlag128));
                if (other != nullptr) {
                    other->SetRoles(RoleClear(other->GetRoles(), kRoleFlag128));
                    other->Save();
                }
            }
            break;
        default:
            break;  // kinds 5, 6 and from 12 up change nothing
    }
    return Save();
}

void cIQXViewer::SyncQXViewerNick() {
    // Only the same account on the same service may rename the application viewer.
    if (GetService().Length() == 0 || GetServiceId().Length() == 0) return;
    cQXViewer linked;
    if (!linked.SelectById(GetId())) return;
    if (linked.GetService() != GetService() || linked.GetServiceId() != GetServiceId()) return;
    linked.mNick.Set(GetNick());
    linked.Save();
}
