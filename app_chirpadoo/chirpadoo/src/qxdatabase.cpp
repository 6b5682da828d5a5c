#include "qxdatabase.h"

#include <sqlite3.h>

#include "dbstatementsqlite.h"
#include "qxconnector_rows.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkprocess.h"

namespace {
constexpr uint32 kDatabaseService = 326;
}  // namespace

tAutoRefCount<cIDBConnection> qxdb::FindDatabase() { return ZKServiceRef<cIDBConnection>(kDatabaseService); }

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
