/*
 * Keeps the queue's line in an SQLite table, one row per place, so it outlives the plugin object.
 * The three statement classes each prepare and run one SQL statement through bound members; the
 * functions in qxqueue wrap them for callers. AddPlace hands back the new row's id in the place,
 * and RemovePlace later needs that id to delete the row. LoadLine rebuilds the line from the rows.
 */
#include "qxqueue_model.h"

#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "zkmemory.h"

namespace {

cZKString CreateText() {
    cZKString sql("CREATE TABLE if not exists qxqueue_entry");
    sql.AppendFormat("/*ver%04lu*/", 1ul);
    // AUTOINCREMENT keeps SQLite from reusing an id: after rows 1, 2, 3 lose row 3, the next join
    // gets 4. Entry ids therefore rise in join order, which cSelectLine sorts by.
    for (const char* piece : {"(", " entryid INTEGER PRIMARY KEY AUTOINCREMENT", ",viewerid INTEGER NOT NULL",
                              ",joinedts DATETIME NOT NULL", ")"})
        sql.Append(piece);
    return sql;
}

void ColumnList(int32, cZKString& out) { out.Append(" entryid,viewerid,joinedts"); }

class cInsertPlace : public cDBStatementSQLite {
public:
    cInsertPlace() { SetQueryName("cInsertPlace_qxqueue"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO qxqueue_entry (viewerid, joinedts) VALUES(?,DATETIME('now'))"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mViewerId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        // Reached only after a successful insert; on failure mEntryId is left as it was.
        mEntryId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    ZKDBSQLite::cBoundType<unsigned int, 8> mViewerId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mEntryId;
};

class cDeletePlace : public cDBStatementSQLite {
public:
    cDeletePlace() { SetQueryName("cDeletePlace_qxqueue"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE FROM qxqueue_entry WHERE entryid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mEntryId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    ZKDBSQLite::cBoundType<unsigned int, 8> mEntryId;
};

class cSelectLine : public cDBStatementSQLite {
public:
    cSelectLine() { SetQueryName("cSelectLine_qxqueue"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT entryid, viewerid FROM qxqueue_entry ORDER BY entryid"));
        return Prepare(connection, 0, {}, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mEntryId, mViewerId); });
    }
    bool Close() override { return Terminate(); }
    ZKDBSQLite::cBoundType<unsigned int, 8> mEntryId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mViewerId;
};

}  // namespace

namespace qxqueue {

bool CreateTable(cIDBConnection* connection) {
    return connection != nullptr &&
           ZKDB::CreateOrUpdateTable(connection, cZKString("qxqueue_entry"), CreateText(), 1, &ColumnList);
}

// Zero rows is a success that empties the caller's line; no database, or a statement that won't
// prepare or run, returns false and leaves it untouched.
bool LoadLine(std::deque<cPlace>& line) {
    // Declared before the statement so that it is destroyed after it, as locals go in reverse
    // order.
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<cSelectLine> list(new ZK_NEW(kMemDatabase, "cSelectLine_qxqueue") cSelectLine());
    if (list.Get() == nullptr) return false;
    std::deque<cPlace> stored;
    bool failed = false;
    // WalkRows answers whether a row came; an empty line is no failure, so the statement's own
    // run is checked here.
    if (!list->Create(connection.Get()) || !list->Execute()) failed = true;
    while (!failed && list->Fetch())
        stored.push_back({list->mEntryId.Get(), list->mViewerId.Get(), cZKString(), false});
    // Runs on the failure path too, hence before the check of failed.
    list->Close();
    if (failed) return false;
    line = std::move(stored);
    return true;
}

bool AddPlace(cPlace& place) {
    return qxdb::RunOnDatabase<cInsertPlace>(
        "cInsertPlace_qxqueue", [&place](cInsertPlace& q) { q.mViewerId.Set(place.mViewerId); },
        [&place](cInsertPlace& q) { place.mEntryId = q.mEntryId.Get(); });
}

// Deletes by entry id because a viewer can hold several places: with alice at entries 1 and 3,
// removing entry 1 keeps 3.
bool RemovePlace(const cPlace& place) {
    const uint32 id = place.mEntryId;
    return qxdb::RunOnDatabase<cDeletePlace>("cDeletePlace_qxqueue", [id](cDeletePlace& q) { q.mEntryId.Set(id); });
}

}  // namespace qxqueue
