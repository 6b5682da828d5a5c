/*
 * Stores game categories in the qxplaying table and reads them back, with the object itself
 * serving as the row buffer. The lookups build a predicate and hand it to Walk, which copies each
 * row into this object before calling perRow; afterwards the object holds the last row delivered.
 * Save inserts or updates depending on whether mId is null. Each database call finds the
 * connection anew and returns false without one.
 */
#include "qxplaying_model.h"

#include "qxdatabase.h"
#include "qxplaying_queries.h"
#include "zklog.h"

// --- Record and table ---------------------------------------------------------------------------

cQXPlaying::cQXPlaying() : mRecordCount(0) {}

// The base is default-constructed instead of copied, so the new object takes over none of its
// state, and its record count starts at 0.
cQXPlaying::cQXPlaying(const cQXPlaying& other) : tAtomicUnknown<cIDBBinding>(), mRecordCount(0) { *this = other; }

// mRecordCount is left out on purpose of the row copy: Walk assigns each row to this object, and
// the count from SelectAll has to survive that for perRow to read it.
cQXPlaying& cQXPlaying::operator=(const cQXPlaying& other) {
    if (this == &other) return *this;
    mId = other.mId;
    mTwitchId.Set(other.mTwitchId.Get());
    mTwitchTitle.Set(other.mTwitchTitle.Get());
    mTwitchBoxArt.Set(other.mTwitchBoxArt.Get());
    mIgdbId.Set(other.mIgdbId.Get());
    return *this;
}

cZKString cQXPlaying::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxplaying");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append(" id INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.AppendFormat(", twitchid VARCHAR(%d) COLLATE NOCASE", kTwitchIdBytes);
    sql.AppendFormat(", twitchtitle VARCHAR(%d) COLLATE NOCASE", kTitleBytes);
    sql.AppendFormat(", twitchboxart VARCHAR(%d) COLLATE NOCASE", kBoxArtBytes);
    sql.AppendFormat(", igdbid VARCHAR(%d) COLLATE NOCASE", kIgdbIdBytes);
    sql.Append(")");
    return sql;
}

bool cQXPlaying::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    connection->SimpleQuery(GetCreateText(), true, nullptr);
    return true;
}

// --- List and lookups ---------------------------------------------------------------------------

bool cQXPlaying::Walk(cIDBConnection* connection, const cDBPredicate& predicate, const std::function<bool()>& perRow) {
    tAutoRefCount<cDBQuerySelectAll_QXPlaying> list(new ZK_NEW(kMemDatabase, "cDBQuerySelectAll_QXPlaying")
                                                        cDBQuerySelectAll_QXPlaying());
    if (list.Get() == nullptr) return false;
    list->mPredicate = predicate;
    // The row is taken before perRow runs. An empty perRow ends the walk after the first row, and
    // one that returns false ends it at the current row; the result is true if at least one row
    // came.
    return qxdb::WalkRows(connection, *list, perRow, [this, &list] { *this = list->mRec; });
}

bool cQXPlaying::SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow) {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<cDBQuerySelectCount_QXPlaying> count(new ZK_NEW(kMemDatabase, "cDBQuerySelectCount_QXPlaying")
                                                           cDBQuerySelectCount_QXPlaying());
    if (count.Get() == nullptr) return false;
    // The count is run without the predicate, so it can exceed the number of rows walked. A failed
    // count is treated as 0 and ends the call below.
    mRecordCount = count->Run(connection) ? count->mCount.Get() : 0;
    count->Close();
    if (mRecordCount == 0) return false;
    return Walk(connection, predicate, perRow);
}

bool cQXPlaying::SelectByTwitchId(const cZKString& twitchId) {
    // Text longer than the column's declared size is turned away before a query is made.
    if (twitchId.Length() == 0 || twitchId.Length() > static_cast<size_t>(kTwitchIdBytes)) return false;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    cDBPredicate predicate;
    predicate.mWhere = "twitchid=?";
    predicate.AddWhereValue(twitchId);
    // Should several rows share the id, the one with the lowest row id is taken. The column is
    // NOCASE, so ASCII case does not matter in the match.
    predicate.SetOrderBy(cZKString("id"), cZKString("asc"));
    predicate.SetLimit(1);
    return Walk(connection, predicate, {});
}

bool cQXPlaying::SelectByTitle(const cZKString& text, uint32 maxRows, std::function<bool()> perRow) {
    if (text.Length() == 0 || text.Length() > static_cast<size_t>(kTitleBytes)) return false;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    // Zero asks for the default number of rows, and larger requests are cut to kMaxRows, which
    // also keeps the cast to int32 below in range.
    if (maxRows == 0) maxRows = kDefaultSearchRows;
    if (maxRows > cDBPredicate::kMaxRows) maxRows = cDBPredicate::kMaxRows;
    cDBPredicate predicate;
    // SQL receives a single backslash as the escape character, which lets the pattern hold "%" and
    // "_" as plain characters.
    predicate.mWhere = "twitchtitle LIKE ? ESCAPE '\\'";
    predicate.AddWhereValue(ZKDB::ContainsPattern(text));
    predicate.SetOrderBy(cZKString("twitchtitle"), cZKString("asc"));
    predicate.SetLimit(static_cast<int32>(maxRows));
    return Walk(connection, predicate, perRow);
}

// --- Save ---------------------------------------------------------------------------------------

bool cQXPlaying::Save() {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    // Texts from the service that do not fit would be stored as empty text.
    if (mTwitchId.IsOverflow() || mTwitchTitle.IsOverflow() || mTwitchBoxArt.IsOverflow() || mIgdbId.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXPlaying::Save(%u) - a text is longer than its column holds; not saved", mId.Get());
        return false;
    }
    if (mId.IsNull()) {
        tAutoRefCount<cDBQueryInsert_QXPlaying> insert(new ZK_NEW(kMemDatabase, "cDBQueryInsert_QXPlaying")
                                                           cDBQueryInsert_QXPlaying());
        if (insert.Get() == nullptr) return false;
        insert->mRec = *this;
        const bool result = insert->Run(connection);
        // The new row id is kept, so the next Save of this object updates the row instead of
        // inserting another.
        if (result) mId.Set(insert->mRec.mId.Get());
        insert->Close();
        if (!result) ZKLog(3, kLogDB, "cQXPlaying::Save - the category could not be inserted");
        return result;
    }
    tAutoRefCount<cDBQueryUpdate_QXPlaying> update(new ZK_NEW(kMemDatabase, "cDBQueryUpdate_QXPlaying")
                                                       cDBQueryUpdate_QXPlaying());
    if (update.Get() == nullptr) return false;
    update->mReq = *this;
    const bool ran = update->Run(connection);
    // Read before Close, while the statement is still open.
    const int32 changed = update->GetChangeCount();
    update->Close();
    // SQLite counts a matched row even when its values stay the same, so zero changes means that
    // the row is not there, for example because it was deleted since it was read.
    if (!ran || changed == 0) {
        ZKLog(3, kLogDB, "cQXPlaying::Save(%u) - %s; not saved", mId.Get(),
              ran ? "no category row has this id" : "the category could not be updated");
        return false;
    }
    return true;
}
