#include "qxviewerstat_model.h"

#include "qxviewerstat_queries.h"
#include "zkassert.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zklog.h"
#include "zkprocess.h"

namespace {

constexpr uint32 kDatabaseService = 326;

cIDBConnection* FindConnection() {
    cIZKCOM* com = ZKProcessSingleton();
    cIFramework* fw = com != nullptr ? com->Framework() : nullptr;
    cIDBConnection* connection = nullptr;
    if (fw == nullptr || !fw->GetService(kDatabaseService, cIDBConnection::kIID, reinterpret_cast<void**>(&connection)))
        return nullptr;
    return connection;
}

}  // namespace

// --- Record and table ---------------------------------------------------------------------------

cQXViewerStat::cQXViewerStat() : mRecordCount(0) {}

cQXViewerStat::cQXViewerStat(const cQXViewerStat& other) : tAtomicUnknown<cIDBBinding>(), mRecordCount(0) {
    *this = other;
}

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
    const cZKString create = GetCreateText();
    const cZKString table("qxviewerstat");
    connection->SimpleQuery(create, true, nullptr);
    int32 stored = kDefaultVersion;
    // A rebuild that failed left the old table in place; the caller hears of it.
    if (!connection->CheckTable(&stored, kDefaultVersion, create, table))
        return connection->UpdateTable(table, stored, create, &cQXViewerStat::ColumnList);
    return true;
}

// --- Insert and list ----------------------------------------------------------------------------

bool cQXViewerStat::Insert() {
    tAutoRefCount<cIDBConnection> connection;
    *connection.GetAddress() = FindConnection();
    if (connection.Get() == nullptr) return false;
    if (!mId.IsNull()) {
        ZK_ASSERT_MSG(false, "permission denied: Cannot update qxviewerstat record");
        return false;
    }
    if (mService.IsOverflow() || mQXViewerNick.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXViewerStat::Insert - service or nick is longer than its column holds; not saved");
        return false;
    }
    tAutoRefCount<cDBQueryInsert_QXViewerStat> insert(new ZK_NEW(kMemDatabase, "cDBQueryInsert_QXViewerStat")
                                                          cDBQueryInsert_QXViewerStat());
    if (insert.Get() == nullptr) return false;
    insert->mRec = *this;
    const bool result = insert->Run(connection);
    if (result) mId.Set(insert->mRec.mId.Get());
    insert->Close();
    return result;
}

bool cQXViewerStat::SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow) {
    tAutoRefCount<cIDBConnection> connection;
    *connection.GetAddress() = FindConnection();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<cDBQuerySelectCount_QXViewerStat> count(new ZK_NEW(kMemDatabase, "cDBQuerySelectCount_QXViewerStat")
                                                              cDBQuerySelectCount_QXViewerStat());
    tAutoRefCount<cDBQuerySelectAll_QXViewerStat> list(new ZK_NEW(kMemDatabase, "cDBQuerySelectAll_QXViewerStat")
                                                           cDBQuerySelectAll_QXViewerStat());
    if (count.Get() == nullptr || list.Get() == nullptr) return false;
    mRecordCount = count->Run(connection) ? count->mCount.Get() : 0;
    count->Close();
    if (mRecordCount == 0) return false;

    list->mPredicate = predicate;
    list->mRec = *this;
    bool result = false;
    if (list->Create(connection) && list->Execute()) {
        while (list->Fetch()) {
            *this = list->mOut;
            result = true;
            if (!perRow || !perRow()) break;
        }
    }
    list->Close();
    return result;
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
    const cZKString create = GetCreateText_qxtwitch_streamer();
    const cZKString table("qxtwitch_streamer");
    connection->SimpleQuery(create, true, nullptr);
    int32 stored = 1;
    bool ok = true;
    if (!connection->CheckTable(&stored, 1, create, table))
        ok = connection->UpdateTable(table, stored, create, &StreamerColumns);
    connection->SimpleQuery(
        cZKString("CREATE UNIQUE INDEX IF NOT EXISTS qxtwitch_streamer_name_UIDX ON qxtwitch_streamer(name)"), true,
        nullptr);
    return ok;
}
