#include "qxdatabase.h"

#include <sqlite3.h>

#include "dbstatementsqlite.h"
#include "qxconnector_rows.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zklog.h"
#include "zkprocess.h"

namespace {
constexpr uint32 kDatabaseService = 326;
}  // namespace

tAutoRefCount<cIDBConnection> qxdb::FindDatabase() { return ZKServiceRef<cIDBConnection>(kDatabaseService); }

namespace {
thread_local qxdb::cKeptSet* tKeptSet = nullptr;
}

qxdb::cKeptScope::cKeptScope(cKeptSet& set) : mOuter(tKeptSet) { tKeptSet = &set; }

qxdb::cKeptScope::~cKeptScope() { tKeptSet = mOuter; }

qxdb::cKeptSet* qxdb::CurrentKeptSet() { return tKeptSet; }

bool qxdb::WalkRows(cIDBConnection* connection, cDBStatementSQLite& list, const std::function<bool()>& perRow,
                    const std::function<void()>& takeRow) {
    bool delivered = false;
    if (list.Create(connection) && list.Execute()) {
        while (list.Fetch()) {
            takeRow();
            delivered = true;
            if (!perRow || !perRow()) break;
        }
    }
    list.Close();
    return delivered;
}

qxdb::cTransaction::cTransaction(const char* savepoint) : mConnection(FindDatabase()), mSavepoint(savepoint) {
    if (mConnection.Get() == nullptr) return;
    sqlite3* handle = mConnection->GetHandle();
    mNested = handle != nullptr && sqlite3_get_autocommit(handle) == 0;
    mOpen = mNested ? mConnection->SimpleQuery(cZKString::Formatted("SAVEPOINT %s", mSavepoint.GetString()), true, nullptr)
                    : mConnection->BeginTransaction();
}

qxdb::cTransaction::~cTransaction() {
    if (!mOpen) return;
    // Rows read and kept in memory inside the transaction may be gone now.
    qxconnectors::NoteViewerRowsWritten();
    if (mNested) {
        mConnection->SimpleQuery(cZKString::Formatted("ROLLBACK TO %s", mSavepoint.GetString()), true, nullptr);
        mConnection->SimpleQuery(cZKString::Formatted("RELEASE %s", mSavepoint.GetString()), true, nullptr);
    } else {
        mConnection->Rollback();
    }
}

bool qxdb::cTransaction::Commit() {
    if (!mOpen) return false;
    const bool ok = mNested ? mConnection->SimpleQuery(cZKString::Formatted("RELEASE %s", mSavepoint.GetString()), true,
                                                       nullptr)
                            : mConnection->Commit();
    if (ok) mOpen = false;
    return ok;
}

bool qxdb::WriteBatch(const char* label, const std::function<void(const tBatchOpen& open)>& write) {
    {
        cTransaction batch("qxbatch");
        if (batch.IsOpen()) {
            sqlite3* handle = batch.GetConnection()->GetHandle();
            bool given = false;
            const tBatchOpen open = [handle, &given] {
                // SQLite gives a transaction up by itself on some errors (full disk, I/O): the
                // rows after that would each be committed alone and then twice.
                if (handle != nullptr && sqlite3_get_autocommit(handle) != 0) given = true;
                return !given;
            };
            write(open);
            if (!given && open() && batch.Commit()) return true;
        }
    }
    ZKLog(3, kLogDB, "%s: the rows could not be written in one transaction; each is written on its own", label);
    write([] { return true; });
    return false;
}
