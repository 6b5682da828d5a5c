#include "qxviewerstat_model.h"

#include "qxdatabase.h"
#include "qxviewerstat_queries.h"
#include "zkassert.h"
#include "zklog.h"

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
    // A rebuild that failed left the old table in place; the caller hears of it.
    return ZKDB::CreateOrUpdateTable(connection, cZKString("qxviewerstat"), GetCreateText(), kDefaultVersion,
                                     &cQXViewerStat::ColumnList);
}

// --- Insert and list ----------------------------------------------------------------------------

bool cQXViewerStat::Insert() {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    if (!mId.IsNull()) {
        ZK_ASSERT_MSG(false, "permission denied: Cannot update qxviewerstat record");
        return false;
    }
    if (mService.IsOverflow() || mQXViewerNick.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXViewerStat::Insert - service or nick is longer than its column holds; not saved");
        return false;
    }
    return qxdb::RunQuery<cDBQueryInsert_QXViewerStat>(
        connection, "cDBQueryInsert_QXViewerStat", [this](auto& q) { q.mRec = *this; },
        [this](auto& q) { mId.Set(q.mRec.mId.Get()); });
}

cZKString cQXViewerStat::Describe() const {
    cZKString out;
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
    mRecordCount = count->Run(connection) ? count->mCount.Get() : 0;
    count->Close();
    if (mRecordCount == 0) return false;

    list->mPredicate = predicate;
    list->mRec = *this;
    return qxdb::WalkRows(connection, *list, perRow, [this, &list] { *this = list->mOut; });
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
    connection->SimpleQuery(
        cZKString("CREATE UNIQUE INDEX IF NOT EXISTS qxtwitch_streamer_name_UIDX ON qxtwitch_streamer(name)"), true,
        nullptr);
    return ok;
}
