#include "dliveviewer_model.h"

#include <cinttypes>

#include "dliveviewer_queries.h"
#include "qxconnector_rows.h"
#include "qxdatabase.h"
#include "zklog.h"
#include "zktime.h"

namespace dlive {

namespace {

// Runs one keyed select whose key fill sets, copying the row into `into` when one came.
template <class Q, class Fill>
bool SelectInto(const char* label, Fill&& fill, viewer& into) {
    return qxdb::RunOnDatabase<Q>(label, fill, [&into](Q& q) { into = q.mRes; });
}

void SetNow(ZKDBSQLite::cBoundDateTime<15>& field) { field.Set(ZKTime::GetSystemTime()); }

}  // namespace

viewer::viewer() { ClearOwnFields(); }

viewer::viewer(const viewer& other) : cQXViewer(other) {
    ClearOwnFields();
    *this = other;
}

void viewer::ClearOwnFields() {
    for (ZKDB::cBindInfo* f : std::initializer_list<ZKDB::cBindInfo*>{
             &mViewerId, &mFirstVisited, &mLastVisited, &mVisitCount, &mLastPart, &mFirstFollowed, &mLastFollowed,
             &mLastUnfollowed, &mFollowCount, &mFirstSub, &mLastSub, &mLastTimeout, &mTimeoutCount, &mLastTransfer})
        f->SetNull();
}

viewer& viewer::operator=(const viewer& other) {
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
    return *this;
}

// --- Table --------------------------------------------------------------------------------------

cZKString viewer::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxdlive_viewer");
    sql.AppendFormat("/*ver%.4lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append("viewerid INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.Append(", roles INTEGER");
    sql.AppendFormat(", nick VARCHAR (%d) NOT NULL COLLATE NOCASE", kNickBytes);
    for (const char* c : {", serviceid UNSIGNED BIG INT", ", created DATETIME", ", qxviewerid INTEGER",
                          ", firstvisited DATETIME", ", lastvisited INTEGER", ", visitcount INTEGER DEFAULT 1",
                          ", lastpart DATETIME", ", firstfollowed DATETIME", ", lastfollowed DATETIME",
                          ", lastunfollowed DATETIME", ", followcount INTEGER", ", firstsub DATETIME",
                          ", lastsub DATETIME", ", lasttimeout DATETIME", ", timeoutcount INTEGER",
                          ", lasttransfer DATETIME"})
        sql.Append(c);
    sql.AppendFormat(", xtradata VARCHAR (%d)", kXtraDataBytes);
    sql.Append(", FOREIGN KEY (qxviewerid) REFERENCES qxviewer (qxviewerid) ON UPDATE CASCADE ON DELETE CASCADE");
    sql.Append(")");
    return sql;
}

void viewer::ListUpgradeColumns(int32 storedVersion, cZKString& out) {
    for (const char* c : {" viewerid", ",roles", ",nick", ",serviceid", ",created", ",qxviewerid", ",firstvisited",
                          ",lastvisited", ",visitcount", ",lastpart", ",firstfollowed", ",lastfollowed",
                          ",lastunfollowed", ",followcount", ",firstsub", ",lastsub", ",lasttimeout", ",timeoutcount",
                          ",lasttransfer"})
        out.Append(c);
    if (static_cast<uint32>(storedVersion) >= 2) out.Append(",xtradata");  // a version-1 table has none
}

bool viewer::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return true;
    if (!ZKDB::CreateOrUpdateTable(connection, cZKString(kTableName), GetCreateText(), kDefaultVersion,
                                   &viewer::ListUpgradeColumns))
        ZKLog(3, kLogDB, "dlive::viewer::CreateTable - qxdlive_viewer could not be upgraded; the old table stays");
    cZKString query("CREATE UNIQUE INDEX IF NOT EXISTS beam_viewer_nick_UIDX ON qxdlive_viewer (nick)");
    connection->SimpleQuery(query, true, nullptr);
    // Foreign keys are off: whoever deletes an application viewer removes this table's row.
    qxconnectors::RegisterViewerTable(kTableName);
    return true;
}

// --- Loads --------------------------------------------------------------------------------------

bool viewer::SelectById(uint32 viewerId) {
    if (viewerId == 0) return false;
    return SelectInto<cDBQuerySelectById_viewer>(
        "dlive::cDBQuerySelectById_viewer", [viewerId](auto& q) { q.mReq.mViewerId.Set(viewerId); }, *this);
}

bool viewer::SelectByQXViewerId(uint32 qxViewerId) {
    if (qxViewerId == 0) return false;
    return SelectInto<cDBQuerySelectByQXViewerId_viewer>(
        "dlive::cDBQuerySelectByQXViewerId_viewer", [qxViewerId](auto& q) { q.mReq.mQXViewerId.Set(qxViewerId); },
        *this);
}

bool viewer::SelectByServiceId(uint64 accountId) {
    if (accountId == 0) return false;
    cZKString id;
    id.AppendFormat("%" PRIu64, static_cast<uint64_t>(accountId));
    return SelectInto<cDBQuerySelectByServiceId_viewer>(
        "dlive::cDBQuerySelectByServiceId_viewer", [&id](auto& q) { q.mReq.mServiceId.Set(id); }, *this);
}

bool viewer::SelectByNick(const cZKString& nick) {
    if (nick.Length() == 0 || nick.Length() > static_cast<size_t>(kNickBytes)) return false;
    return SelectInto<cDBQuerySelectByNick_viewer>(
        "dlive::cDBQuerySelectByNick_viewer", [&nick](auto& q) { q.mReq.mNick.Set(nick); }, *this);
}

bool viewer::SelectAll(uint32 afterId, std::function<void()> perRow) {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<cDBQuerySelectAll_viewer> list(
        new ZK_NEW(kMemDatabase, "dlive::cDBQuerySelectAll_viewer") cDBQuerySelectAll_viewer());
    if (list.Get() == nullptr) return false;
    list->mReq = *this;
    list->mAfterId = afterId;
    bool loaded = false;
    if (list->Create(connection) && list->Execute()) {
        while (list->Fetch()) {
            loaded = true;
            *this = list->mRes;
            list->mRes = viewer();
            if (perRow) perRow();
            if (mStop) break;
        }
    }
    list->Close();
    return loaded;
}

// --- Writes -------------------------------------------------------------------------------------

bool viewer::Save() {
    if (mViewerId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_viewer>(
            "dlive::cDBQueryInsert_viewer", [this](auto& q) { q.mReq = *this; },
            [this](auto& q) { mViewerId.Set(q.mReq.mViewerId.Get()); });
    }
    return qxdb::RunOnDatabase<cDBQueryUpdate_viewer>("dlive::cDBQueryUpdate_viewer",
                                                      [this](auto& q) { q.mReq = *this; });
}

bool viewer::UpdateLogin() {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    mVisitCount.Set((mVisitCount.IsNull() ? 0u : mVisitCount.Get()) + 1);
    return qxdb::RunQuery<cDBQueryUpdateLogin_viewer>(connection, "dlive::cDBQueryUpdateLogin_viewer",
                                                      [this](auto& q) { q.mReq = *this; });
}

bool viewer::UpdateLogout() {
    return qxdb::RunOnDatabase<cDBQueryUpdateLogout_viewer>("dlive::cDBQueryUpdateLogout_viewer",
                                                            [this](auto& q) { q.mReq = *this; });
}

bool viewer::UpdateFollows() {
    if (mQXViewerId.IsNull()) return false;
    return qxdb::RunOnDatabase<cDBQueryUpdateFollows_viewer>("dlive::cDBQueryUpdateFollows_viewer",
                                                             [this](auto& q) { q.mReq = *this; });
}

// --- Roles --------------------------------------------------------------------------------------

bool viewer::ChangeRole(uint32 bit, bool set, const std::function<void()>& changed) {
    const uint32 roles = GetRoles();
    if (set == HasFlag(roles, bit)) return set;  // nothing to change
    SetRoles(set ? RoleSet(roles, bit) : RoleClear(roles, bit));
    if (changed) changed();
    return UpdateRoles();
}

bool viewer::OnFollow() {
    bool unchanged = true;
    const bool stored = ChangeRole(kRoleFollower, true, [this, &unchanged] {
        mFollowCount.Set((mFollowCount.IsNull() ? 0u : mFollowCount.Get()) + 1);
        SetNow(mLastFollowed);
        if (mFollowCount.Get() == 1) {
            SetNow(mFirstFollowed);
            ZKLog(6, kLogDB, "%s first follow", GetNick().GetString());
        } else {
            ZKLog(6, kLogDB, "%s re-follow", GetNick().GetString());
        }
        unchanged = false;
    });
    if (unchanged) return stored;  // was a follower already, or the roles were not stored
    return stored && UpdateFollows();
}

bool viewer::OnUnfollow() {
    bool changed = false;
    const bool stored = ChangeRole(kRoleFollower, false, [this, &changed] {
        SetNow(mLastUnfollowed);
        changed = true;
    });
    return changed ? stored && UpdateFollows() : stored;
}

bool viewer::OnSubscribe() { return ChangeRole(kRoleSubscriber, true, {}); }

bool viewer::OnUnsubscribe() {
    return ChangeRole(kRoleSubscriber, false,
                      [this] { ZKLog(6, kLogDB, "%s has unsubscribed", GetNick().GetString()); });
}

bool viewer::OnMod() {
    return ChangeRole(kRoleModerator, true, [this] { ZKLog(6, kLogDB, "%s is now a mod", GetNick().GetString()); });
}

bool viewer::OnUnmod() { return ChangeRole(kRoleModerator, false, {}); }

}  // namespace dlive
