#include "youtubeviewer_model.h"

#include "qxconnector_rows.h"
#include "qxdatabase.h"
#include "youtubeviewer_queries.h"
#include "zklog.h"

namespace {

// Runs one select whose key fill sets, copying the row into `into` when one came.
template <class Q, class Fill>
bool SelectInto(const char* label, Fill&& fill, cYoutubeViewer& into) {
    return qxdb::RunOnDatabase<Q>(label, fill, [&into](Q& q) { into = q.mRec; });
}

}  // namespace

cYoutubeViewer::cYoutubeViewer() { ClearOwnFields(); }

cYoutubeViewer::cYoutubeViewer(const cYoutubeViewer& other) : cQXViewer(other) {
    ClearOwnFields();
    *this = other;
}

void cYoutubeViewer::ClearOwnFields() {
    for (ZKDB::cBindInfo* f : std::initializer_list<ZKDB::cBindInfo*>{
             &mViewerId, &mFirstVisited, &mLastVisited, &mVisitCount, &mLastPart, &mFirstFollowed, &mLastFollowed,
             &mLastUnfollowed, &mFollowCount, &mFirstSub, &mLastSub, &mLastTimeout, &mTimeoutCount, &mLastTransfer,
             &mIsVerified})
        f->SetNull();
}

cYoutubeViewer& cYoutubeViewer::operator=(const cYoutubeViewer& other) {
    if (this == &other) return *this;
    cQXViewer::operator=(other);
    CopyNullable(mCreated, other.mCreated);
    CopyNullable(mViewerId, other.mViewerId);
    CopyNullable(mFirstVisited, other.mFirstVisited);
    CopyNullable(mLastVisited, other.mLastVisited);
    CopyNullable(mVisitCount, other.mVisitCount);
    CopyNullable(mLastPart, other.mLastPart);
    CopyNullable(mFirstFollowed, other.mFirstFollowed);
    CopyNullable(mLastFollowed, other.mLastFollowed);
    CopyNullable(mLastUnfollowed, other.mLastUnfollowed);
    CopyNullable(mFollowCount, other.mFollowCount);
    CopyNullable(mFirstSub, other.mFirstSub);
    CopyNullable(mLastSub, other.mLastSub);
    CopyNullable(mLastTimeout, other.mLastTimeout);
    CopyNullable(mTimeoutCount, other.mTimeoutCount);
    CopyNullable(mLastTransfer, other.mLastTransfer);
    CopyNullable(mIsVerified, other.mIsVerified);
    return *this;
}

bool cYoutubeViewer::IsEmptyDate(const ZKDBSQLite::cBoundDateTime<15>& date) {
    if (const_cast<ZKDBSQLite::cBoundDateTime<15>&>(date).IsNull()) return true;
    const cZKSystemTime& t = date.GetTime();
    return t.mYear == 2006 && t.mMonth == 11 && t.mDay == 16 && t.mHour == 0 && t.mMinute == 0 && t.mSecond == 0;
}

// --- Table --------------------------------------------------------------------------------------

cZKString cYoutubeViewer::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxyoutube_viewer");
    sql.AppendFormat("/*ver%.4lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append(" viewerid INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.AppendFormat(",serviceid VARCHAR (%d) NOT NULL COLLATE RTRIM", kServiceIdBytes);
    sql.Append(",qxviewerid INTEGER");
    sql.Append(",roles INTEGER");
    sql.AppendFormat(",nick VARCHAR (%d) NOT NULL COLLATE NOCASE", kNickBytes);
    for (const char* c : {",created DATETIME", ",firstvisited DATETIME", ",lastvisited DATETIME",
                          ",visitcount INTEGER DEFAULT 1", ",lastpart DATETIME", ",firstfollowed DATETIME",
                          ",lastfollowed DATETIME", ",lastunfollowed DATETIME", ",followcount INTEGER",
                          ",firstsub DATETIME", ",lastsub DATETIME", ",lasttimeout DATETIME", ",timeoutcount INTEGER",
                          ",lasttransfer DATETIME", ",updated DATETIME", ",isverified INTEGER"})
        sql.Append(c);
    sql.AppendFormat(",xtradata VARCHAR (%d) COLLATE NOCASE", kXtraDataBytes);
    sql.Append(",FOREIGN KEY (qxviewerid) REFERENCES qxviewer (qxviewerid) ON UPDATE CASCADE ON DELETE CASCADE");
    sql.Append(")");
    return sql;
}

void cYoutubeViewer::ListUpgradeColumns(int32 storedVersion, cZKString& out) {
    for (const char* c : {" viewerid", ",serviceid", ",qxviewerid", ",roles", ",nick", ",created", ",firstvisited",
                          ",lastvisited", ",visitcount", ",lastpart", ",firstfollowed", ",lastfollowed",
                          ",lastunfollowed", ",followcount", ",firstsub", ",lastsub", ",lasttimeout", ",timeoutcount",
                          ",lasttransfer", ",updated", ",isverified"})
        out.Append(c);
    if (storedVersion >= 2) out.Append(",xtradata");  // a version-1 table has none
}

bool cYoutubeViewer::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return true;
    if (!ZKDB::CreateOrUpdateTable(connection, cZKString(kTableName), GetCreateText(), kDefaultVersion,
                                   &cYoutubeViewer::ListUpgradeColumns))
        ZKLog(3, kLogDB, "cYoutubeViewer::CreateTable - qxyoutube_viewer could not be upgraded; the old table stays");
    cZKString query("CREATE UNIQUE INDEX IF NOT EXISTS qxyoutube_viewer_serviceid_UIDX ON qxyoutube_viewer (serviceid)");
    connection->SimpleQuery(query, true, nullptr);
    query = "CREATE UNIQUE INDEX IF NOT EXISTS qxyoutube_viewer_qxviewerid_UIDX ON qxyoutube_viewer (qxviewerid)";
    connection->SimpleQuery(query, true, nullptr);
    // Chat lookups by nick read an index instead of the whole table.
    query = "CREATE INDEX IF NOT EXISTS qxyoutube_viewer_nick_IDX ON qxyoutube_viewer (nick)";
    connection->SimpleQuery(query, true, nullptr);
    // Foreign keys are off: whoever deletes an application viewer removes this table's row.
    qxconnectors::RegisterViewerTable(kTableName);
    return true;
}

// --- Loads --------------------------------------------------------------------------------------

bool cYoutubeViewer::SelectById(uint32 viewerId) {
    if (viewerId == 0) return false;
    return SelectInto<cDBQuerySelectById_YoutubeViewer>(
        "cDBQuerySelectById_YoutubeViewer", [viewerId](auto& q) { q.mReq.mViewerId.Set(viewerId); }, *this);
}

bool cYoutubeViewer::SelectByQXViewerId(uint32 qxViewerId) {
    if (qxViewerId == 0) return false;
    return SelectInto<cDBQuerySelectByQXViewerId_YoutubeViewer>(
        "cDBQuerySelectByQXViewerId_YoutubeViewer", [qxViewerId](auto& q) { q.mReq.mQXViewerId.Set(qxViewerId); },
        *this);
}

bool cYoutubeViewer::SelectByServiceId(const cZKString& channelId) {
    if (channelId.Length() == 0 || channelId.Length() > static_cast<size_t>(kServiceIdBytes)) return false;
    return SelectInto<cDBQuerySelectByServiceId_YoutubeViewer>(
        "cDBQuerySelectByServiceId_YoutubeViewer", [&channelId](auto& q) { q.mReq.mServiceId.Set(channelId); },
        *this);
}

bool cYoutubeViewer::SelectByNick(const cZKString& nick) {
    if (nick.Length() == 0 || nick.Length() > static_cast<size_t>(kNickBytes)) return false;
    return SelectInto<cDBQuerySelectByNick_YoutubeViewer>(
        "cDBQuerySelectByNick_YoutubeViewer", [&nick](auto& q) { q.mReq.mNick.Set(nick); }, *this);
}

bool cYoutubeViewer::SelectAll(uint32 startId, std::function<void()> perRow) {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<cDBQuerySelectAll_YoutubeViewer> list(
        new ZK_NEW(kMemDatabase, "cDBQuerySelectAll_YoutubeViewer") cDBQuerySelectAll_YoutubeViewer());
    if (list.Get() == nullptr) return false;
    list->mStartId = startId;
    mStop = false;
    bool loaded = false;
    if (list->Create(connection) && list->Execute()) {
        while (list->Fetch()) {
            *this = list->mReq;
            loaded = true;
            list->mReq = cYoutubeViewer();
            if (perRow) perRow();
            if (mStop) break;
        }
    }
    list->Close();
    return loaded;
}

// --- Writes -------------------------------------------------------------------------------------

bool cYoutubeViewer::Save() {
    if (mViewerId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_YoutubeViewer>(
            "cDBQueryInsert_YoutubeViewer", [this](auto& q) { q.mReq = *this; },
            [this](auto& q) { mViewerId.Set(q.mReq.mViewerId.Get()); });
    }
    return qxdb::RunOnDatabase<cDBQueryUpdate_YoutubeViewer>("cDBQueryUpdate_YoutubeViewer",
                                                             [this](auto& q) { q.mReq = *this; });
}

// --- Roles --------------------------------------------------------------------------------------

bool cYoutubeViewer::ChangeRole(uint32 bit, bool set) {
    const uint32 roles = GetRoles();
    if (set == HasFlag(roles, bit)) return set;  // nothing to change
    SetRoles(set ? RoleSet(roles, bit) : RoleClear(roles, bit));
    return UpdateRoles();
}

bool cYoutubeViewer::SetFollower() { return ChangeRole(kRoleFollower, true); }
bool cYoutubeViewer::ClearFollower() { return ChangeRole(kRoleFollower, false); }
bool cYoutubeViewer::SetSubscriber() { return ChangeRole(kRoleSubscriber, true); }

bool cYoutubeViewer::ClearSubscriber() {
    if (IsSubscriber(GetRoles())) ZKLog(6, kLogDB, "cYoutubeViewer %s has unsubscribed", GetNick().GetString());
    return ChangeRole(kRoleSubscriber, false);
}

bool cYoutubeViewer::SetModerator() {
    if (!IsModerator(GetRoles())) ZKLog(6, kLogDB, "cYoutubeViewer %s is now a mod", GetNick().GetString());
    return ChangeRole(kRoleModerator, true);
}

bool cYoutubeViewer::ClearModerator() { return ChangeRole(kRoleModerator, false); }
