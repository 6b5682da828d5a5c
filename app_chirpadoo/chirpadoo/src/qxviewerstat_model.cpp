/*
 * Stores viewer statistics records and the table of streamer names in SQLite, and adds up stored
 * values into time buckets for a chart. A record object is both the row to insert and the cursor
 * of a listing: SelectAll overwrites its fields with each row before the caller looks at them.
 * Insert, SelectAll and SumBuckets find the database themselves and return false without one,
 * while the two table creators work on the connection they are given.
 */
#include "qxviewerstat_model.h"

#include <cstdint>

#include "qxdatabase.h"
#include "qxviewer_columns.h"
#include "qxviewerstat_queries.h"
#include "zkassert.h"
#include "zklog.h"

// --- Record and table ---------------------------------------------------------------------------

cQXViewerStat::cQXViewerStat() : mRecordCount(0) {}

// The base is default-constructed instead of copied, and the count starts at 0, because the
// assignment below carries the column values alone.
cQXViewerStat::cQXViewerStat(const cQXViewerStat& other) : tAtomicUnknown<cIDBBinding>(), mRecordCount(0) {
    *this = other;
}

// Leaves mRecordCount untouched on purpose of use: SelectAll assigns each fetched row to the
// object that holds the total, and copying the count too would overwrite it.
cQXViewerStat& cQXViewerStat::operator=(const cQXViewerStat& other) {
    if (this == &other) return *this;
    mId = other.mId;
    mTs = other.mTs;
    mService.Set(other.mService.Get());
    mType = other.mType;
    mValue = other.mValue;
    mQXViewerId = other.mQXViewerId;
    mQXViewerNick.Set(other.mQXViewerNick.Get());
    return *this;
}

cZKString cQXViewerStat::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxviewerstat");
    // SQLite keeps the text of CREATE TABLE with its comments, so the version stays readable in
    // the schema; version 2 would be written as ver0002.
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append("id INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.Append(", ts INTEGER NOT NULL");
    sql.AppendFormat(", service VARCHAR(%d) NOT NULL COLLATE NOCASE", kServiceBytes);
    sql.Append(", type INTEGER NOT NULL");
    sql.Append(", value INTEGER NOT NULL");
    sql.Append(", qxviewerid INTEGER");
    sql.AppendFormat(", qxviewernick VARCHAR (%d) COLLATE NOCASE", kNickBytes);
    sql.Append(")");
    return sql;
}

// Ignores the version and gives one list for all of them. Names and order match GetCreateText, so
// a column added there has to be added here as well.
void cQXViewerStat::ColumnList(int32, cZKString& out) {
    out.Append(" id");
    out.Append(",ts");
    out.Append(",service");
    out.Append(",type");
    out.Append(",value");
    out.Append(",qxviewerid");
    out.Append(",qxviewernick");
}

bool cQXViewerStat::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    qxviewercolumns::Declare("qxviewerstat", "qxviewerid");
    // A rebuild that failed left the old table in place; the caller hears of it.
    const bool ok = ZKDB::CreateOrUpdateTable(connection, cZKString("qxviewerstat"), GetCreateText(), kDefaultVersion,
                                              &cQXViewerStat::ColumnList);
    // The statistics chart sums one service and kind over a time range: with the value in the
    // index it never reads the table's rows.
    connection->SimpleQuery(cZKString("CREATE INDEX IF NOT EXISTS qxviewerstat_chart_IDX ON "
                                      "qxviewerstat(service, type, ts, value)"),
                            true, nullptr);
    return ok;
}

// --- Insert and list ----------------------------------------------------------------------------

bool cQXViewerStat::Insert() {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    // Records are insert-only: one that already holds an id is refused, and nothing is written.
    if (!mId.IsNull()) {
        ZK_ASSERT_MSG(false, "permission denied: Cannot update qxviewerstat record");
        return false;
    }
    // SQLite does not enforce the length in VARCHAR(n), so a text that is too long has to be
    // caught before the query runs.
    if (mService.IsOverflow() || mQXViewerNick.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXViewerStat::Insert - service or nick is longer than its column holds; not saved");
        return false;
    }
    // The query works on its own copy of the record, so the id is copied back from it into this
    // object.
    return qxdb::RunOnDatabase<cDBQueryInsert_QXViewerStat>(
        "cDBQueryInsert_QXViewerStat", [this](auto& q) { q.mRec = *this; },
        [this](auto& q) { mId.Set(q.mRec.mId.Get()); });
}

cZKString cQXViewerStat::Describe() const {
    cZKString out;
    // Service "abc", type 2, viewer id 42 and nick "sam" give "(abc) 2: 000042/sam".
    out.Format("(%s) %d: %06d/%s", mService.Get().GetString(), static_cast<int>(mType.Get()),
               static_cast<int>(mQXViewerId.Get()), mQXViewerNick.Get().GetString());
    return out;
}

bool cQXViewerStat::SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow) {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<cDBQuerySelectCount_QXViewerStat> count(new ZK_NEW(kMemDatabase, "cDBQuerySelectCount_QXViewerStat")
                                                              cDBQuerySelectCount_QXViewerStat());
    tAutoRefCount<cDBQuerySelectAll_QXViewerStat> list(new ZK_NEW(kMemDatabase, "cDBQuerySelectAll_QXViewerStat")
                                                           cDBQuerySelectAll_QXViewerStat());
    if (count.Get() == nullptr || list.Get() == nullptr) return false;
    // The count query is given neither the predicate nor this record's fields. A failed count is
    // taken as 0, so false from here can mean an empty result as well as an error.
    mRecordCount = count->Run(connection) ? count->mCount.Get() : 0;
    count->Close();
    if (mRecordCount == 0) return false;

    list->mPredicate = predicate;
    // The fields set by the caller must reach the query now, since the first row copied into this
    // object replaces them.
    list->mRec = *this;
    return qxdb::WalkRows(connection, *list, perRow, [this, &list] { *this = list->mOut; });
}

bool cQXViewerStat::SumBuckets(uint64 rangeMin, uint64 width, uint32 steps, std::vector<int64>& sums) {
    sums.assign(steps, 0);
    // Besides having nothing to sum, steps of 0 would divide by zero in the span below.
    if (steps == 0 || width == 0) return true;
    // Stored times are signed 64-bit: a range that begins above them holds no row, and bounds
    // above them are cut to the largest time a row can have.
    constexpr uint64 kMaxTs = static_cast<uint64>(INT64_MAX);
    if (rangeMin > kMaxTs) return true;
    // Both limits are tested by division and subtraction, so neither the product nor the sum can
    // wrap. With rangeMin 100, width 10 and 3 steps, span is 30 and hi is 130.
    const uint64 span = width > kMaxTs / steps ? kMaxTs : width * steps;
    const uint64 hi = span > kMaxTs - rangeMin ? kMaxTs : rangeMin + span;
    const int64 boundWidth = static_cast<int64>(width > kMaxTs ? kMaxTs : width);
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<cDBQuerySumBuckets_QXViewerStat> query(
        new ZK_NEW(kMemDatabase, "cDBQuerySumBuckets_QXViewerStat") cDBQuerySumBuckets_QXViewerStat());
    if (query.Get() == nullptr) return false;
    query->mRec = *this;
    // The three minimums must stay equal, and so must the two widths below; change them together.
    query->mMin.Set(static_cast<int64>(rangeMin));
    query->mMin2.Set(static_cast<int64>(rangeMin));
    query->mMin3.Set(static_cast<int64>(rangeMin));
    query->mWidth.Set(boundWidth);
    query->mWidth2.Set(boundWidth);
    query->mMax.Set(static_cast<int64>(hi));
    bool ran = query->Create(connection) && query->Execute();
    if (ran) {
        while (query->Fetch()) {
            const int64 bucket = query->mBucket.Get();
            const int64 sum = query->mSum.Get();
            // A negative bucket would become a huge index once cast to size_t.
            if (bucket < 0) continue;
            if (bucket < static_cast<int64>(steps)) sums[static_cast<size_t>(bucket)] += sum;
            // A group flagged as edge counts in the bucket before it too. With 3 steps, an edge
            // group in bucket 1 adds to sums[1] and sums[0], and one in bucket 3 adds to sums[2]
            // alone.
            if (query->mEdge.Get() != 0 && bucket > 0 && bucket <= static_cast<int64>(steps))
                sums[static_cast<size_t>(bucket - 1)] += sum;
        }
        // Fetch also returns false on an error, so the end of the rows has to be confirmed before
        // the sums count as complete.
        ran = query->IsEndOfRows();
    }
    query->Close();
    if (!ran) {
        // Drops partial sums, so a failed call leaves the same zeros as an empty range.
        sums.assign(steps, 0);
        ZKLog(3, kLogDB, "cQXViewerStat::SumBuckets - the statistics query failed");
    }
    return ran;
}

// --- Streamer names -----------------------------------------------------------------------------

cZKString GetCreateText_qxtwitch_streamer() {
    cZKString sql("CREATE TABLE if not exists qxtwitch_streamer");
    sql.AppendFormat("/*ver%04lu*/", 2ul);
    sql.Append("(");
    sql.Append(" streamerid INTEGER PRIMARY KEY AUTOINCREMENT ");
    sql.AppendFormat(", name VARCHAR (%d) NOT NULL COLLATE NOCASE", 64);
    sql.Append(")");
    return sql;
}

namespace {
void StreamerColumns(int32, cZKString& out) {
    out.Append(" streamerid");
    out.Append(",name");
}
}  // namespace

bool CreateTable_qxtwitch_streamer(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    const bool ok = ZKDB::CreateOrUpdateTable(connection, cZKString("qxtwitch_streamer"),
                                              GetCreateText_qxtwitch_streamer(), 1, &StreamerColumns);
    // The index takes the column's NOCASE collation, so "Anna" and "ANNA" count as the same name
    // and cannot both be stored.
    connection->SimpleQuery(
        cZKString("CREATE UNIQUE INDEX IF NOT EXISTS qxtwitch_streamer_name_UIDX ON qxtwitch_streamer(name)"), true,
        nullptr);
    return ok;
}
