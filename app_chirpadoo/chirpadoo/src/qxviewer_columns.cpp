/*
 * Keeps a list of the table columns that hold viewer ids, and runs the statements that move,
 * count, read or delete the rows behind them. Merging two viewers relies on it: a plugin declares
 * its columns, its watcher moves the rows to the remaining viewer, and StillNaming shows whether a
 * row was left behind. Table and column names become part of the SQL text, so the public functions
 * that take names from callers check them first, while ids are bound as values. The list has a
 * lock of its own, which is not held while statements run.
 */
#include "qxviewer_columns.h"

#include <map>
#include <mutex>
#include <utility>

#include "dbstatementsqlite.h"
#include "qxconnector_rows.h"
#include "qxdatabase.h"
#include "qxviewer_model.h"
#include "zklog.h"
#include "zkmemory.h"

namespace {

std::mutex& ColumnsLock() {
    static std::mutex lock;
    return lock;
}

// Callers must hold ColumnsLock for as long as they use the reference.
std::vector<qxviewercolumns::cColumn>& Columns() {
    static std::vector<qxviewercolumns::cColumn> columns;
    return columns;
}

// One statement over a declared column: the move, the count of rows naming a viewer, or
// whether the table exists. Names were checked as plain identifiers before they are filled in.
class cDBQueryViewerColumn : public cDBStatementSQLite {
public:
    enum eKind { kMove, kCount, kTableExists, kHeld, kDeleteRow };
    cDBQueryViewerColumn() { SetQueryName("cDBQueryViewerColumn"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        // SQL cannot bind table or column names, so they are formatted into the text; the kind and
        // the names must be set before Create.
        switch (mKind) {
            case kMove:
                // The binding order follows the question marks, the new id first: moving viewer 7
                // to 9 runs as SET column=9 WHERE column=7.
                SetSQL(cZKString::Formatted("UPDATE %s SET %s=? WHERE %s=?", mTable.c_str(), mColumn.c_str(),
                                            mColumn.c_str()));
                return Prepare(connection, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mTo, mFrom); }, 0,
                               {});
            case kCount:
                SetSQL(cZKString::Formatted("SELECT COUNT(1) FROM %s WHERE %s=?", mTable.c_str(), mColumn.c_str()));
                break;
            case kHeld:
                // Without a group column the constant 0 is selected, which puts all rows in one
                // group. The order by row id matters: LaterOfTwo takes an earlier position as the
                // older claim.
                SetSQL(cZKString::Formatted("SELECT %s, %s, %s FROM %s WHERE %s=? OR %s=? ORDER BY %s",
                                            mIdColumn.c_str(), mGroupColumn.empty() ? "0" : mGroupColumn.c_str(),
                                            mColumn.c_str(), mTable.c_str(), mColumn.c_str(), mColumn.c_str(),
                                            mIdColumn.c_str()));
                return Prepare(
                    connection, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mFrom, mTo); }, 3,
                    [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRowId, mGroup, mCount); });
            case kDeleteRow:
                // Here mFrom carries a row id, not a viewer id.
                SetSQL(cZKString::Formatted("DELETE FROM %s WHERE %s=?", mTable.c_str(), mIdColumn.c_str()));
                return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mFrom); }, 0, {});
            case kTableExists:
                // SQLite compares this name exactly, so a table declared in another letter case
                // than it was created with counts as absent.
                SetSQL(cZKString::Formatted("SELECT COUNT(1) FROM sqlite_master WHERE type='table' AND name='%s'",
                                            mTable.c_str()));
                return Prepare(connection, 0, {}, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mCount); });
        }
        // Reached by kCount only; the other kinds have returned.
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mFrom); }, 1,
            [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mCount); });
    }
    eKind mKind = kMove;
    std::string mTable, mColumn, mIdColumn, mGroupColumn;
    ZKDBSQLite::cBoundType<unsigned int, 8> mRowId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mGroup;
    ZKDBSQLite::cBoundType<unsigned int, 8> mFrom;
    ZKDBSQLite::cBoundType<unsigned int, 8> mTo;
    // The number for the counting kinds, but for kHeld the viewer id read from the column.
    ZKDBSQLite::cBoundType<unsigned int, 8> mCount;
};

// Runs one statement; for a count, `count` gets the row's number. False when it failed.
bool Run(cIDBConnection* connection, cDBQueryViewerColumn::eKind kind, const std::string& table,
         const std::string& column, uint32 from, uint32 to, uint32* count) {
    tAutoRefCount<cDBQueryViewerColumn> query(new ZK_NEW(kMemDatabase, "cDBQueryViewerColumn") cDBQueryViewerColumn());
    if (connection == nullptr || query.Get() == nullptr) return false;
    query->mKind = kind;
    query->mTable = table;
    query->mColumn = column;
    query->mFrom.Set(from);
    query->mTo.Set(to);
    bool ok = query->Create(connection) && query->Execute();
    if (ok && count != nullptr) {
        *count = 0;
        // A statement that ran but gave no row leaves the count at 0.
        if (query->Fetch()) *count = query->mCount.Get();
    }
    query->Close();
    return ok;
}

}  // namespace

namespace qxviewercolumns {

bool Declare(const char* table, const char* column) {
    if (!qxconnectors::IsPlainTableName(table) || !qxconnectors::IsPlainTableName(column)) return false;
    std::lock_guard<std::mutex> hold(ColumnsLock());
    // Declaring a column again succeeds without a second entry, so plugins can declare at every
    // start.
    for (const cColumn& c : Columns())
        if (c.mTable == table && c.mColumn == column) return true;
    Columns().push_back({table, column});
    return true;
}

std::vector<cColumn> Declared() {
    std::lock_guard<std::mutex> hold(ColumnsLock());
    // A copy, so callers can run slow statements over it without holding the lock.
    return Columns();
}

void Clear() {
    std::lock_guard<std::mutex> hold(ColumnsLock());
    Columns().clear();
}

// Gives every row naming `from` to `to`. An id of 0 on either side is refused without a log line;
// a failed statement is logged. Having no rows to move is not checked for.
bool Move(cIDBConnection* connection, const char* table, const char* column, uint32 from, uint32 to) {
    if (!qxconnectors::IsPlainTableName(table) || !qxconnectors::IsPlainTableName(column) || from == 0 || to == 0)
        return false;
    if (Run(connection, cDBQueryViewerColumn::kMove, table, column, from, to, nullptr)) return true;
    ZKLog(3, kLogDB, "qxviewercolumns: the rows of %s.%s naming viewer %u could not be moved to %u", table, column,
          from, to);
    return false;
}

// Returns "table.column" for each column that still holds `id`. `failed` is only ever set to true,
// so the caller must start it at false; an empty result proves nothing when it is set. With
// `only`, that one column is checked, declared or not.
std::vector<std::string> StillNaming(cIDBConnection* connection, uint32 id, bool* failed, const cColumn* only) {
    std::vector<std::string> naming;
    for (const cColumn& c : only != nullptr ? std::vector<cColumn>{*only} : Declared()) {
        uint32 tables = 0, rows = 0;
        // The table is looked for first, because counting in a missing table would fail. A plugin
        // whose table was never made thus counts as having no rows.
        if (!Run(connection, cDBQueryViewerColumn::kTableExists, c.mTable, c.mColumn, 0, 0, &tables) ||
            (tables > 0 && !Run(connection, cDBQueryViewerColumn::kCount, c.mTable, c.mColumn, id, 0, &rows))) {
            if (failed != nullptr) *failed = true;
            // The other columns are still checked, so the caller can report all it finds.
            continue;
        }
        if (rows > 0) naming.push_back(c.mTable + "." + c.mColumn);
    }
    return naming;
}

// Reads the rows in which `column` names viewer `a` or `b`, in row id order, ready for LaterOfTwo.
// A null `groupColumn` puts them all in group 0. `out` is emptied first, even when the call is
// then refused.
bool HeldBy(cIDBConnection* connection, const char* table, const char* idColumn, const char* groupColumn,
            const char* column, uint32 a, uint32 b, std::vector<cHeld>& out) {
    out.clear();
    const bool plainGroup = groupColumn == nullptr || qxconnectors::IsPlainTableName(groupColumn);
    if (!qxconnectors::IsPlainTableName(table) || !qxconnectors::IsPlainTableName(idColumn) ||
        !qxconnectors::IsPlainTableName(column) || !plainGroup || connection == nullptr)
        return false;
    tAutoRefCount<cDBQueryViewerColumn> query(new ZK_NEW(kMemDatabase, "cDBQueryViewerColumn") cDBQueryViewerColumn());
    if (query.Get() == nullptr) return false;
    query->mKind = cDBQueryViewerColumn::kHeld;
    query->mTable = table;
    query->mIdColumn = idColumn;
    query->mGroupColumn = groupColumn != nullptr ? groupColumn : "";
    query->mColumn = column;
    query->mFrom.Set(a);
    query->mTo.Set(b);
    const bool ok = query->Create(connection) && query->Execute();
    while (ok && query->Fetch()) out.push_back({query->mRowId.Get(), query->mGroup.Get(), query->mCount.Get()});
    query->Close();
    if (!ok)
        ZKLog(3, kLogDB, "qxviewercolumns: the rows of %s naming viewers %u and %u could not be read", table, a, b);
    return ok;
}

// Picks the rows to give up where two viewers both hold rows in a group: the viewer whose first
// row comes later loses all its rows there. With rows 1 (a) and 2, 3 (b) in group 5 and row 4 (b)
// in group 6, rows 2 and 3 are returned; group 6 has only one holder and stays. The ids must
// differ, since equal ones would return all of that viewer's rows.
std::vector<cHeld> LaterOfTwo(const std::vector<cHeld>& held, uint32 a, uint32 b) {
    // The first row of each viewer in each group, in the rows' order.
    std::map<uint32, std::pair<size_t, size_t>> first;  // group -> (index of a's first, of b's first)
    // One past the last index, so it can never be a real position.
    const size_t none = held.size();
    for (size_t i = 0; i < held.size(); ++i) {
        // emplace returns the group's existing entry if there is one, so positions found earlier
        // are kept.
        auto& f = first.emplace(held[i].mGroup, std::make_pair(none, none)).first->second;
        if (held[i].mViewer == a && f.first == none) f.first = i;
        if (held[i].mViewer == b && f.second == none) f.second = i;
    }
    std::vector<cHeld> later;
    for (const cHeld& row : held) {
        const auto& f = first[row.mGroup];
        if (f.first == none || f.second == none) continue;
        const uint32 loser = f.first < f.second ? b : a;
        if (row.mViewer == loser) later.push_back(row);
    }
    return later;
}

bool DeleteRow(cIDBConnection* connection, const char* table, const char* idColumn, uint32 rowId) {
    if (!qxconnectors::IsPlainTableName(table) || !qxconnectors::IsPlainTableName(idColumn) || connection == nullptr)
        return false;
    tAutoRefCount<cDBQueryViewerColumn> query(new ZK_NEW(kMemDatabase, "cDBQueryViewerColumn") cDBQueryViewerColumn());
    if (query.Get() == nullptr) return false;
    query->mKind = cDBQueryViewerColumn::kDeleteRow;
    query->mTable = table;
    query->mIdColumn = idColumn;
    query->mFrom.Set(rowId);
    // Success means that the statement ran; whether a row had this id is not checked.
    const bool ok = query->Create(connection) && query->Execute();
    query->Close();
    if (!ok) ZKLog(3, kLogDB, "qxviewercolumns: row %u of %s could not be deleted", rowId, table);
    return ok;
}

// Declares the columns and registers a watcher that moves their rows during a merge. WatchRows
// keeps one watcher per owner, so a second call with the same owner replaces the first watcher.
void MoveOnMerge(const void* owner, const std::vector<cColumn>& columns) {
    // A name refused here is refused by Move as well, which makes the watcher answer false and the
    // merge stop.
    for (const cColumn& c : columns) Declare(c.mTable.c_str(), c.mColumn.c_str());
    // The list is captured by copy, because the watcher outlives this call.
    cQXViewer::WatchRows(owner, [columns](uint32 id, uint32 into) {
        // Watchers are also told of saved and deleted viewers, with `into` at 0; there is nothing
        // to move then.
        if (into == 0) return true;
        tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
        // Stops at the first failure. MergeInto then returns before committing its transaction.
        for (const cColumn& c : columns)
            if (!Move(connection.Get(), c.mTable.c_str(), c.mColumn.c_str(), id, into)) return false;
        return true;
    });
}

}  // namespace qxviewercolumns
