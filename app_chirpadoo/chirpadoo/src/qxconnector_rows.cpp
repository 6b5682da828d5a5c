/*
 * Keeps a list of tables with a qxviewerid column and deletes or relinks one viewer's rows in all
 * of them. Tables join through RegisterViewerTable, which checks the name because it is later
 * written into SQL text. Both bulk operations copy the list under its lock and then run one
 * statement per table. They also raise a generation counter, by which a holder of kept rows can
 * tell that these may be outdated.
 */
#include "qxconnector_rows.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dbstatementsqlite.h"
#include "qxviewer_columns.h"
#include "zklog.h"
#include "zkmemory.h"

namespace {

std::mutex& TablesLock() {
    static std::mutex lock;
    return lock;
}

std::vector<std::string>& Tables() {
    static std::vector<std::string> tables;
    return tables;
}

// "DELETE FROM <table> WHERE qxviewerid=?" or "UPDATE <table> SET qxviewerid=? WHERE qxviewerid=?".
class cDBQueryConnectorRows : public cDBStatementSQLite {
public:
    cDBQueryConnectorRows() { SetQueryName("cDBQueryConnectorRows"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        if (mRelink) {
            SetSQL(cZKString::Formatted("UPDATE %s SET qxviewerid=? WHERE qxviewerid=?", mTable.c_str()));
            // The new id must be bound first, as SET comes before WHERE: from 7 and to 9 gives SET
            // qxviewerid=9 WHERE qxviewerid=7.
            return Prepare(connection, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mTo, mFrom); }, 0, {});
        }
        SetSQL(cZKString::Formatted("DELETE FROM %s WHERE qxviewerid=?", mTable.c_str()));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mFrom); }, 0, {});
    }

    std::string mTable;
    bool mRelink = false;
    ZKDBSQLite::cBoundType<unsigned int, 8> mFrom;
    ZKDBSQLite::cBoundType<unsigned int, 8> mTo;
};

bool RunOnEveryTable(cIDBConnection* connection, bool relink, uint32 from, uint32 to) {
    // Id 0 is refused, so a call without a real viewer cannot touch rows that hold 0.
    if (connection == nullptr || from == 0) return false;
    std::vector<std::string> tables;
    {
        std::lock_guard<std::mutex> hold(TablesLock());
        // Working on a copy keeps the lock free while the statements run.
        tables = Tables();
    }
    bool ok = true;
    for (const std::string& table : tables) {
        tAutoRefCount<cDBQueryConnectorRows> query(new ZK_NEW(kMemDatabase, "cDBQueryConnectorRows")
                                                       cDBQueryConnectorRows());
        if (query.Get() == nullptr) return false;
        query->mTable = table;
        query->mRelink = relink;
        query->mFrom.Set(from);
        query->mTo.Set(to);
        if (!query->Create(connection) || !query->Execute()) {
            ZKLog(3, kLogDB, "qxconnectors: rows of %s for viewer %u could not be %s", table.c_str(), from,
                  relink ? "relinked" : "deleted");
            // A failed table does not stop the loop, so a false result can leave other tables
            // already changed. A caller that needs all or nothing must hold a transaction around
            // the call, as MergeLinkedViewer does.
            ok = false;
        }
        query->Close();
    }
    return ok;
}

}  // namespace

bool qxconnectors::IsPlainTableName(const char* name) {
    const size_t n = name != nullptr ? std::strlen(name) : 0;
    if (n == 0 || n > 64) return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = name[i];
        // A digit may not come first: "rows_2" passes, "2rows" does not. Quotes, spaces and dots
        // fail too, which keeps the name a single SQL identifier.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

bool qxconnectors::RegisterViewerTable(const char* table) {
    if (!IsPlainTableName(table)) return false;
    qxviewercolumns::Declare(table, "qxviewerid");
    std::lock_guard<std::mutex> hold(TablesLock());
    for (const std::string& t : Tables())
        if (t == table) return true;
    Tables().emplace_back(table);
    return true;
}

void qxconnectors::ClearViewerTables() {
    {
        std::lock_guard<std::mutex> hold(TablesLock());
        Tables().clear();
    }
    NoteViewerRowsWritten();
}

bool qxconnectors::DeleteConnectorRows(cIDBConnection* connection, uint32 qxviewerid) {
    // Raised before the statements and whatever their outcome, since a partly failed run may still
    // have changed rows.
    NoteViewerRowsWritten();
    return RunOnEveryTable(connection, false, qxviewerid, 0);
}

bool qxconnectors::RelinkConnectorRows(cIDBConnection* connection, uint32 from, uint32 to) {
    if (to == 0) return false;
    NoteViewerRowsWritten();
    return RunOnEveryTable(connection, true, from, to);
}

namespace {
std::atomic<uint64> gViewerRowsGeneration{1};
}  // namespace

uint64 qxconnectors::ViewerRowsGeneration() { return gViewerRowsGeneration.load(); }

void qxconnectors::NoteViewerRowsWritten() { gViewerRowsGeneration.fetch_add(1); }
