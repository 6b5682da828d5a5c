#include "twitchviewer_model.h"

#include <type_traits>

#include "qxconnector_rows.h"
#include "twitchviewer_queries.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zktime.h"

namespace {

constexpr uint32 kDatabaseService = 326;

tAutoRefCount<cIDBConnection> FindDatabase() { return ZKServiceRef<cIDBConnection>(kDatabaseService); }

// Makes a statement of class Q, lets fill set its parameters, runs it and lets take read the
// outcome when it ran. False without a database or when the statement failed.
template <class Q, class Fill, class Take>
bool Run(const char* label, Fill&& fill, Take&& take) {
    tAutoRefCount<cIDBConnection> connection = FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<Q> query(new ZK_NEW(kMemDatabase, label) Q());
    if (query.Get() == nullptr) return false;
    fill(*query);
    const bool ran = query->Run(connection);
    if (ran) take(*query);
    query->Close();
    return ran;
}

template <class Q, class Fill>
bool Run(const char* label, Fill&& fill) {
    return Run<Q>(label, fill, [](Q&) {});
}

// Copies a nullable binder, NULL included (the binders' own copy is never NULL).
template <class B>
void CopyNullable(B& to, const B& from) {
    if (const_cast<B&>(from).IsNull()) {
        to = from;
        to.SetNull();
    } else {
        to = from;
    }
}

// Runs a select that was registered on the connection under its class name.
template <class Q, class Fill>
bool RunRegistered(const char* name, Fill&& fill, twitch::viewer& into) {
    tAutoRefCount<cIDBConnection> connection = FindDatabase();
    if (connection.Get() == nullptr) return false;
    cIDBQuery* made = nullptr;
    if (!connection->CreateQuery(cAssetKey::FromText(name), &made) || made == nullptr) return false;
    tAutoRefCount<cIDBQuery> holder;
    *holder.GetAddress() = made;
    Q* query = dynamic_cast<Q*>(made);
    if (query == nullptr) return false;
    fill(*query);
    bool found = false;
    if (query->Run(connection)) {
        into = query->mRec;
        found = true;
    }
    query->Close();
    return found;
}

void SetNow(ZKDBSQLite::cBoundDateTime<15>& field) { field.Set(ZKTime::GetSystemTime()); }

uint32 CountOf(ZKDBSQLite::cBoundType<unsigned int, 8>& field) { return field.IsNull() ? 0 : field.Get(); }

}  // namespace

namespace twitch {

viewer::viewer() { ClearOwnFields(); }

viewer::viewer(const viewer& other) : cQXViewer(other) {
    ClearOwnFields();
    *this = other;
}

void viewer::ClearOwnFields() {
    for (ZKDB::cBindInfo* f : std::initializer_list<ZKDB::cBindInfo*>{
             &mViewerId, &mFirstVisited, &mLastVisited, &mVisitCount, &mLastPart, &mFirstFollowed, &mLastFollowed,
             &mLastUnfollowed, &mFollowCount, &mSubCount, &mFirstSub, &mLastSub, &mLastTimeout, &mTimeoutCount,
             &mLastTransfer, &mIsNotified, &mCreated})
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
    // subcount is not copied: the table never gives it back.
    CopyNullable(mFirstSub, other.mFirstSub);
    CopyNullable(mLastSub, other.mLastSub);
    CopyNullable(mLastTimeout, other.mLastTimeout);
    CopyNullable(mTimeoutCount, other.mTimeoutCount);
    CopyNullable(mLastTransfer, other.mLastTransfer);
    CopyNullable(mIsNotified, other.mIsNotified);
    return *this;
}

// --- Table --------------------------------------------------------------------------------------

cZKString viewer::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxtwitch_viewer");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append("viewerid INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.AppendFormat(", serviceid VARCHAR (%d)", kServiceIdBytes);
    sql.Append(", qxviewerid INTEGER");
    sql.Append(", roles INTEGER");
    sql.AppendFormat(", nick VARCHAR (%d) COLLATE NOCASE", kNickBytes);
    sql.AppendFormat(", displayname VARCHAR (%d) COLLATE NOCASE", kNickBytes);
    sql.Append(", firstvisited DATETIME");
    sql.Append(", lastvisited INTEGER");
    sql.Append(", visitcount INTEGER DEFAULT 1");
    sql.Append(", lastpart DATETIME");
    sql.Append(", firstfollowed DATETIME");
    sql.Append(", lastfollowed DATETIME");
    sql.Append(", lastunfollowed DATETIME");
    sql.Append(", followcount INTEGER");
    sql.Append(", subcount INTEGER");
    sql.Append(", firstsub DATETIME");
    sql.Append(", lastsub DATETIME");
    sql.Append(", lasttimeout DATETIME");
    sql.Append(", timeoutcount INTEGER");
    sql.Append(", lasttransfer DATETIME");
    sql.Append(", isnotified INTEGER");
    sql.Append(", created DATETIME");
    sql.AppendFormat(", xtradata VARCHAR (%d)", kXtraDataBytes);
    sql.Append(", FOREIGN KEY (qxviewerid) REFERENCES qxviewer (qxviewerid) ON UPDATE CASCADE ON DELETE CASCADE");
    sql.Append(")");
    return sql;
}

void viewer::ColumnList(int32 storedVersion, cZKString& out) {
    static const char* const kColumns[] = {
        " viewerid",    ",serviceid",     ",qxviewerid",     ",roles",         ",nick",       ",displayname",
        ",firstvisited", ",lastvisited",  ",visitcount",     ",lastpart",      ",firstfollowed", ",lastfollowed",
        ",lastunfollowed", ",followcount", ",subcount",      ",firstsub",      ",lastsub",    ",lasttimeout",
        ",timeoutcount", ",lasttransfer", ",isnotified",     ",created"};
    for (const char* c : kColumns) out.Append(c);
    if (storedVersion >= 2) out.Append(",xtradata");  // version 1 tables have none
}

void viewer::RegisterQueries(cIDBConnection* db) {
    db->RegisterQuery(cAssetKey::FromText("cDBQuerySelectByQXViewerId_TwitchViewer"),
                      &cDBQuerySelectByQXViewerId_TwitchViewer::Make);
    db->RegisterQuery(cAssetKey::FromText("cDBQueryInsert_TwitchViewer"), &cDBQueryInsert_TwitchViewer::Make);
    db->RegisterQuery(cAssetKey::FromText("cDBQuerySelectByServiceId_TwitchViewer"),
                      &cDBQuerySelectByServiceId_TwitchViewer::Make);
}

bool viewer::CreateTable(cIDBConnection* db) {
    if (db == nullptr) return true;
    if (!ZKDB::CreateOrUpdateTable(db, cZKString(kTableName), GetCreateText(), kDefaultVersion, &viewer::ColumnList))
        ZKLog(3, kLogDB, "twitch::viewer::CreateTable - qxtwitch_viewer could not be upgraded; the old table stays");
    db->SimpleQuery(
        cZKString("CREATE UNIQUE INDEX IF NOT EXISTS twitch_viewer_qxviewerid_UIDX ON qxtwitch_viewer(qxviewerid)"),
        true, nullptr);
    // A join looks the viewer up by service id, then by nick: both read an index, not the whole table.
    db->SimpleQuery(cZKString("CREATE INDEX IF NOT EXISTS twitch_viewer_serviceid_IDX ON qxtwitch_viewer(serviceid)"),
                    true, nullptr);
    db->SimpleQuery(cZKString("CREATE INDEX IF NOT EXISTS twitch_viewer_nick_IDX ON qxtwitch_viewer(nick)"), true,
                    nullptr);
    RegisterQueries(db);
    qxconnectors::RegisterViewerTable(kTableName);
    return true;
}

bool viewer::Delete(uint32 viewerid) {
    if (viewerid == 0) return false;
    return Run<cDBQueryDelete_TwitchViewer>("cDBQueryDelete_TwitchViewer",
                                            [viewerid](auto& q) { q.mReq.mViewerId.Set(viewerid); });
}

// --- Loads --------------------------------------------------------------------------------------

bool viewer::SelectById(uint32 viewerid) {
    if (viewerid == 0) return false;
    return Run<cDBQuerySelectById_TwitchViewer>(
        "cDBQuerySelectById_TwitchViewer", [viewerid](auto& q) { q.mReq.mViewerId.Set(viewerid); },
        [this](auto& q) { *this = q.mRec; });
}

bool viewer::SelectByQXViewerId(uint32 qxviewerid) {
    if (qxviewerid == 0) return false;
    return RunRegistered<cDBQuerySelectByQXViewerId_TwitchViewer>(
        "cDBQuerySelectByQXViewerId_TwitchViewer", [qxviewerid](auto& q) { q.mReq.mQXViewerId.Set(qxviewerid); },
        *this);
}

bool viewer::SelectByServiceId(const cZKString& serviceid) {
    if (serviceid.Length() == 0 || serviceid.Length() > static_cast<size_t>(kServiceIdBytes)) return false;
    return RunRegistered<cDBQuerySelectByServiceId_TwitchViewer>(
        "cDBQuerySelectByServiceId_TwitchViewer", [&serviceid](auto& q) { q.mReq.mServiceId.Set(serviceid); },
        *this);
}

bool viewer::SelectByNick(const cZKString& nick) {
    if (nick.Length() == 0 || nick.Length() > static_cast<size_t>(kNickBytes)) return false;
    return Run<cDBQuerySelectByNick_TwitchViewer>(
        "cDBQuerySelectByNick_TwitchViewer", [&nick](auto& q) { q.mReq.mNick.Set(nick); },
        [this](auto& q) { *this = q.mRec; });
}

bool viewer::SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow) {
    tAutoRefCount<cIDBConnection> connection = FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<cDBQuerySelectCount_TwitchViewer> count(
        new ZK_NEW(kMemDatabase, "cDBQuerySelectCount_TwitchViewer") cDBQuerySelectCount_TwitchViewer());
    tAutoRefCount<cDBQuerySelectAll_TwitchViewer> list(new ZK_NEW(kMemDatabase, "cDBQuerySelectAll_TwitchViewer")
                                                           cDBQuerySelectAll_TwitchViewer());
    if (count.Get() == nullptr || list.Get() == nullptr) return false;
    mRowCount = count->Run(connection) ? count->mCount.Get() : 0;
    count->Close();
    if (mRowCount == 0) return false;
    list->mPredicate = predicate;
    bool loaded = false;
    if (list->Create(connection) && list->Execute()) {
        while (list->Fetch()) {
            *this = list->mRec;
            loaded = true;
            list->mRec = twitch::viewer();
            if (perRow && !perRow()) break;
        }
    }
    list->Close();
    return loaded;
}

// --- Writes -------------------------------------------------------------------------------------

bool viewer::Save() {
    ZK_ASSERT_MSG((GetNick().Length() || GetServiceId().Length()), "viewer::Save without name or service id?!");
    if (FindDatabase().Get() == nullptr) return false;
    if (mViewerId.IsNull()) {
        return Run<cDBQueryInsert_TwitchViewer>(
            "cDBQueryInsert_TwitchViewer", [this](auto& q) { q.mReq = *this; },
            [this](auto& q) {
                mViewerId.Set(q.mReq.mViewerId.Get());
                // The row starts with one visit; the record follows it so that the next visit
                // counts 2 and not 1 again.
                if (mVisitCount.IsNull()) mVisitCount.Set(1);
            });
    }
    return Run<cDBQueryUpdate_TwitchViewer>("cDBQueryUpdate_TwitchViewer", [this](auto& q) { q.mReq = *this; });
}

bool viewer::UpdateFollow() {
    if (mViewerId.IsNull()) return false;
    return Run<cDBQuerUpdateFollow_TwitchViewer>("cDBQuerUpdateFollow_TwitchViewer",
                                                 [this](auto& q) { q.mReq = *this; });
}

bool viewer::UpdateLogin() {
    if (FindDatabase().Get() == nullptr) return false;
    mVisitCount.Set(CountOf(mVisitCount) + 1);
    return Run<cDBQuerUpdateLogin_TwitchViewer>("cDBQuerUpdateLogin_TwitchViewer", [this](auto& q) {
        CopyNullable(q.mReq.mViewerId, mViewerId);
        q.mReq.mVisitCount.Set(mVisitCount.Get());
    });
}

bool viewer::UpdateLogout() {
    return Run<cDBQuerUpdateLogout_TwitchViewer>("cDBQuerUpdateLogout_TwitchViewer",
                                                 [this](auto& q) { CopyNullable(q.mReq.mViewerId, mViewerId); });
}

// --- Role changes -------------------------------------------------------------------------------

bool viewer::OnFollow() {
    if (IsFollower(GetRoles())) return true;
    SetRoles(RoleSet(GetRoles(), kRoleFollower));
    mFollowCount.Set(CountOf(mFollowCount) + 1);
    SetNow(mLastFollowed);
    if (mFollowCount.Get() == 1) {
        SetNow(mFirstFollowed);
        ZKLog(6, kLogDB, "%s first follow", GetNick().GetString());
    } else {
        ZKLog(6, kLogDB, "%s re-follow", GetNick().GetString());
    }
    return UpdateFollow();
}

bool viewer::OnUnfollow() {
    if (!IsFollower(GetRoles())) return false;
    SetRoles(RoleClear(GetRoles(), kRoleFollower));
    SetNow(mLastUnfollowed);
    return UpdateFollow();
}

bool viewer::OnSubscribe() {
    if (IsSubscriber(GetRoles())) return true;
    SetRoles(RoleSet(GetRoles(), kRoleSubscriber));
    mSubCount.Set(CountOf(mSubCount) + 1);
    SetNow(mLastSub);
    if (mSubCount.Get() == 1) {
        SetNow(mFirstSub);
        ZKLog(6, kLogDB, "%s first sub", GetNick().GetString());
    } else {
        ZKLog(6, kLogDB, "%s re-sub", GetNick().GetString());
    }
    return UpdateFollow();
}

bool viewer::OnUnsubscribe() {
    if (!IsSubscriber(GetRoles())) return false;
    SetRoles(RoleClear(GetRoles(), kRoleSubscriber));
    ZKLog(6, kLogDB, "%s has unsubscribed", GetNick().GetString());
    return UpdateFollow();
}

bool viewer::OnMod() {
    if (IsModerator(GetRoles())) return true;
    SetRoles(RoleSet(GetRoles(), kRoleModerator));
    ZKLog(6, kLogDB, "%s is now a mod", GetNick().GetString());
    return UpdateFollow();
}

bool viewer::OnUnmod() {
    if (!IsModerator(GetRoles())) return false;
    SetRoles(RoleClear(GetRoles(), kRoleModerator));
    return UpdateFollow();
}

}  // namespace twitch
