#include "qxdatabase.h"

#include <sqlite3.h>

#include "dbstatementsqlite.h"
#include "qxconnector_rows.h"
#include "qxevents.h"
#include "zkcom_api.h"
#include "zkeventdelivery.h"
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

namespace {

// How many rows the database has changed so far: a write scope that saw it move wrote in the
// open window.
int64 ChangesOf(void* handle) { return sqlite3_total_changes64(static_cast<sqlite3*>(handle)); }

// A delivery's batch: the transaction its writes run in while one is open.
class cDeliveryBatch : public tUnknown<cIObject> {
public:
    explicit cDeliveryBatch(tAutoRefCount<cIDBConnection> connection) : mConnection(std::move(connection)) {}

    // Opens the batch's transaction, a new write window; false when another transaction is
    // open or BEGIN failed.
    bool Begin() {
        sqlite3* handle = mConnection->GetHandle();
        if (handle == nullptr || sqlite3_get_autocommit(handle) == 0) return false;
        mOpen = mConnection->BeginTransaction();
        if (mOpen) {
            mWindow = new ZK_NEW(kMemDatabase, "qxdb.window") cZKWriteRecord();
            ZKOpenWriteWindow(mWindow.Get(), &ChangesOf, handle);
        }
        return mOpen;
    }
    // Commits the open transaction. When that fails, or SQLite gave the transaction up on the
    // way (an I/O error, a full disk), its rows are gone together: logged, the window's record
    // says so to whatever holds it, and false.
    bool Commit() {
        if (!mOpen) return true;
        mOpen = false;
        const bool stored = mConnection->Commit();
        ZKCloseWriteWindow(stored);
        mWindow = nullptr;
        if (stored) return true;
        qxconnectors::NoteViewerRowsWritten();
        ZKLog(4, kLogDB, "the rows of a batch of chat events could not be committed; they are lost");
        return false;
    }
    // SQLite gave the open transaction up by itself: it is ended, so the next step can begin.
    void SettleGivenUp() {
        sqlite3* handle = mConnection->GetHandle();
        if (mOpen && handle != nullptr && sqlite3_get_autocommit(handle) != 0) Commit();
    }

private:
    tAutoRefCount<cIDBConnection> mConnection;
    bool mOpen = false;
    tAutoRefCount<cZKWriteRecord> mWindow;
};

// This thread's open batch, the steps (cTransaction) open now, and whether the batch commits.
thread_local cDeliveryBatch* tBatch = nullptr;
thread_local int tOpenSteps = 0;
thread_local bool tCommitting = false;

// Before a send: the batch's rows are committed first (unless a step of its own is open, which
// its owner ends), and the rest of the delivery goes on in a new transaction. False when the
// commit failed: what was about to leave may report rows that are gone.
bool CommitBeforeSend(void*) {
    if (tBatch == nullptr || tOpenSteps > 0 || tCommitting) return true;
    tCommitting = true;
    const bool stored = tBatch->Commit();
    tBatch->Begin();
    tCommitting = false;
    return stored;
}

// The delivery ended: the batch commits and closes.
void EndBatch(cIObject* object) {
    cDeliveryBatch* batch = static_cast<cDeliveryBatch*>(object);
    if (tBatch != batch) return;
    tBatch = nullptr;
    ZKSetBeforeSend(nullptr, nullptr);
    tCommitting = true;
    batch->Commit();
    tCommitting = false;
}

}  // namespace

bool qxdb::LineLost(const cChannelMsg& line, bool commitFirst) {
    for (const tAutoRefCount<cZKWriteRecord>& earlier : line.mMadeIn)
        if (earlier->Lost()) return true;
    cZKWriteRecord* window = line.mWrites.Get();
    if (window == nullptr) return false;
    if (commitFirst && !window->Settled() && window == ZKOpenWriteRecord()) ZKRunBeforeSend();
    return window->Lost();
}

bool qxdb::CommittedNow() {
    cZKWriteScope* writes = cZKWriteScope::Innermost();
    return writes != nullptr ? writes->Committed() : ZKRunBeforeSend();
}

bool qxdb::BatchUntilDeliveryEnd() {
    if (tBatch != nullptr) return true;
    tAutoRefCount<cIDBConnection> connection = FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<cDeliveryBatch> batch(new ZK_NEW(kMemDatabase, "qxdb.batch") cDeliveryBatch(connection));
    if (batch.Get() == nullptr || !batch->Begin()) return false;
    if (!ZKCallAtDeliveryEnd(batch.Get(), &EndBatch)) {
        // Not delivering (or too much owed already): nothing was written in it yet.
        batch->Commit();
        return false;
    }
    tBatch = batch.Get();
    ZKSetBeforeSend(&CommitBeforeSend, nullptr);
    return true;
}

qxdb::cTransaction::cTransaction(const char* savepoint) : mConnection(FindDatabase()), mSavepoint(savepoint) {
    if (mConnection.Get() == nullptr) return;
    if (tBatch != nullptr) tBatch->SettleGivenUp();
    sqlite3* handle = mConnection->GetHandle();
    mNested = handle != nullptr && sqlite3_get_autocommit(handle) == 0;
    mOpen = mNested ? mConnection->SimpleQuery(cZKString::Formatted("SAVEPOINT %s", mSavepoint.GetString()), true, nullptr)
                    : mConnection->BeginTransaction();
    if (mOpen) ++tOpenSteps;
}

qxdb::cTransaction::~cTransaction() {
    if (!mOpen) return;
    --tOpenSteps;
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
    if (ok) {
        mOpen = false;
        --tOpenSteps;
    }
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
