#include "discordviewer_model.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "discordviewer_queries.h"
#include "qxconnector_rows.h"
#include "qxdatabase.h"
#include "zklog.h"

namespace {

// Runs one select whose key fill sets, copying the row into `into` when one came.
template <class Q, class Fill>
bool SelectInto(const char* label, Fill&& fill, cDiscordViewer& into) {
    return qxdb::RunOnDatabase<Q>(label, fill, [&into](Q& q) { into = q.mRec; });
}

// Rows by Discord user id, read once and kept while no viewer row was written anywhere: every
// chat message looks its author up, and members seldom change. A write to the table (here, by
// the connector-row helpers, the role and data updates) or a rolled-back transaction changes the
// generation, and the next lookup starts from an empty cache.
struct cRowCache {
    std::mutex lock;
    uint64 generation = 0;
    std::unordered_map<std::string, cDiscordViewer> rows;
};

constexpr size_t kCachedRowsMax = 20000;

cRowCache& RowCache() {
    static cRowCache cache;
    return cache;
}

// Empties the cache when a write happened since it was filled; the caller holds the lock.
void SyncRowCache(cRowCache& cache) {
    const uint64 now = qxconnectors::ViewerRowsGeneration();
    if (cache.generation == now) return;
    cache.rows.clear();
    cache.generation = now;
}

}  // namespace

cDiscordViewer::cDiscordViewer() { ClearOwnFields(); }

cDiscordViewer::cDiscordViewer(const cDiscordViewer& other) : cQXViewer(other) {
    ClearOwnFields();
    *this = other;
}

void cDiscordViewer::ClearOwnFields() {
    for (ZKDB::cBindInfo* f : std::initializer_list<ZKDB::cBindInfo*>{
             &mViewerId, &mDiscriminator, &mFirstVisited, &mLastVisited, &mVisitCount, &mLastPart, &mFirstFollowed,
             &mLastFollowed, &mLastUnfollowed, &mFollowCount, &mLastTimeout, &mTimeoutCount})
        f->SetNull();
}

cDiscordViewer& cDiscordViewer::operator=(const cDiscordViewer& other) {
    if (this == &other) return *this;
    cQXViewer::operator=(other);
    CopyNullable(mCreated, other.mCreated);
    CopyNullable(mViewerId, other.mViewerId);
    mDiscriminator.Set(other.mDiscriminator.Get());
    CopyNullable(mFirstVisited, other.mFirstVisited);
    CopyNullable(mLastVisited, other.mLastVisited);
    CopyNullable(mVisitCount, other.mVisitCount);
    CopyNullable(mLastPart, other.mLastPart);
    CopyNullable(mFirstFollowed, other.mFirstFollowed);
    CopyNullable(mLastFollowed, other.mLastFollowed);
    CopyNullable(mLastUnfollowed, other.mLastUnfollowed);
    CopyNullable(mFollowCount, other.mFollowCount);
    CopyNullable(mLastTimeout, other.mLastTimeout);
    CopyNullable(mTimeoutCount, other.mTimeoutCount);
    return *this;
}

void cDiscordViewer::SetDiscriminator(const cZKString& text) {
    if (text.Length() == 0 || text.Length() > static_cast<size_t>(kDiscriminatorBytes))
        mDiscriminator.SetNull();
    else
        mDiscriminator.Set(text);
}

// --- Table --------------------------------------------------------------------------------------

cZKString cDiscordViewer::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxdiscord_viewer");
    sql.AppendFormat("/*ver%.4lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append("viewerid INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.AppendFormat(", serviceid VARCHAR (%d)", kServiceIdBytes);
    sql.Append(", qxviewerid INTEGER");
    sql.Append(", roles INTEGER");
    sql.AppendFormat(", nick VARCHAR (%d) NOT NULL COLLATE NOCASE", kNickBytes);
    sql.AppendFormat(", displayname VARCHAR (%d) COLLATE NOCASE", kNickBytes);
    sql.AppendFormat(", discriminator VARCHAR (%d) NOT NULL COLLATE NOCASE", kDiscriminatorBytes);
    sql.Append(", firstvisited DATETIME");
    sql.Append(", lastvisited\tINTEGER");
    for (const char* c : {", visitcount INTEGER DEFAULT 1", ", lastpart DATETIME", ", firstfollowed DATETIME",
                          ", lastfollowed DATETIME", ", lastunfollowed DATETIME", ", followcount INTEGER",
                          ", lasttimeout DATETIME", ", timeoutcount INTEGER", ", created DATETIME"})
        sql.Append(c);
    sql.AppendFormat(", xtradata VARCHAR (%d)", kXtraDataBytes);
    sql.Append(", FOREIGN KEY (qxviewerid) REFERENCES qxviewer (qxviewerid) ON UPDATE CASCADE ON DELETE CASCADE");
    sql.Append(")");
    return sql;
}

void cDiscordViewer::ListUpgradeColumns(int32 storedVersion, cZKString& out) {
    for (const char* c : {" viewerid", ",serviceid", ",qxviewerid", ",roles", ",nick", ",displayname",
                          ",discriminator", ",firstvisited", ",lastvisited", ",visitcount", ",lastpart",
                          ",firstfollowed", ",lastfollowed", ",lastunfollowed", ",followcount", ",lasttimeout",
                          ",timeoutcount", ",created"})
        out.Append(c);
    if (storedVersion >= 2) out.Append(",xtradata");  // a version-1 table has none
}

bool cDiscordViewer::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    qxconnectors::NoteViewerRowsWritten();  // a new database or table: no kept row holds
    const bool ok = ZKDB::CreateOrUpdateTable(connection, cZKString(kTableName), GetCreateText(), kDefaultVersion,
                                              &cDiscordViewer::ListUpgradeColumns);
    if (!ok) ZKLog(3, kLogDB, "cDiscordViewer::CreateTable - qxdiscord_viewer could not be upgraded; the old table stays");
    cZKString query("CREATE UNIQUE INDEX IF NOT EXISTS discord_viewer_serviceid_UIDX ON qxdiscord_viewer (serviceid)");
    connection->SimpleQuery(query, true, nullptr);
    query = "CREATE UNIQUE INDEX IF NOT EXISTS discord_viewer_qxviewerid_UIDX ON qxdiscord_viewer (qxviewerid)";
    connection->SimpleQuery(query, true, nullptr);
    // Foreign keys are off: whoever deletes an application viewer removes this table's row.
    qxconnectors::RegisterViewerTable(kTableName);
    return ok;
}

bool cDiscordViewer::DeleteById(uint32 viewerId) {
    if (viewerId == 0) return false;
    const bool ok = qxdb::RunOnDatabase<cDBQueryDelete_DiscordViewer>(
        "cDBQueryDelete_DiscordViewer", [viewerId](auto& q) { q.mReq.mViewerId.Set(viewerId); });
    qxconnectors::NoteViewerRowsWritten();
    return ok;
}

void cDiscordViewer::ForgetCachedRows() {
    cRowCache& cache = RowCache();
    std::lock_guard<std::mutex> hold(cache.lock);
    cache.rows.clear();
    cache.generation = 0;
}

// --- Loads --------------------------------------------------------------------------------------

bool cDiscordViewer::SelectById(uint32 viewerId) {
    if (viewerId == 0) return false;
    return SelectInto<cDBQuerySelectById_DiscordViewer>(
        "cDBQuerySelectById_DiscordViewer", [viewerId](auto& q) { q.mReq.mViewerId.Set(viewerId); }, *this);
}

bool cDiscordViewer::SelectByQXViewerId(uint32 qxViewerId) {
    if (qxViewerId == 0) return false;
    return SelectInto<cDBQuerySelectByQXViewerId_DiscordViewer>(
        "cDBQuerySelectByQXViewerId_DiscordViewer", [qxViewerId](auto& q) { q.mReq.mQXViewerId.Set(qxViewerId); },
        *this);
}

bool cDiscordViewer::SelectByServiceId(const cZKString& userId) {
    if (userId.Length() == 0 || userId.Length() > static_cast<size_t>(kServiceIdBytes)) return false;
    const std::string key(userId.GetString(), userId.Length());
    cRowCache& cache = RowCache();
    {
        std::lock_guard<std::mutex> hold(cache.lock);
        SyncRowCache(cache);
        const auto kept = cache.rows.find(key);
        if (kept != cache.rows.end()) {
            *this = kept->second;
            return true;
        }
    }
    const uint64 readAt = qxconnectors::ViewerRowsGeneration();
    mServiceId.Set(userId);
    if (!SelectInto<cDBQuerySelectByServiceId_DiscordViewer>(
            "cDBQuerySelectByServiceId_DiscordViewer", [this](auto& q) { q.mReq = *this; }, *this))
        return false;
    std::lock_guard<std::mutex> hold(cache.lock);
    SyncRowCache(cache);
    // A row read before a write that came meanwhile is not kept.
    if (cache.generation != readAt) return true;
    if (cache.rows.size() >= kCachedRowsMax) cache.rows.clear();
    cache.rows.insert_or_assign(key, *this);
    return true;
}

bool cDiscordViewer::SelectByNick(const cZKString& nick) {
    if (nick.Length() == 0 || nick.Length() > static_cast<size_t>(kNickBytes)) return false;
    mNick.Set(nick);
    return SelectInto<cDBQuerySelectByNick_DiscordViewer>(
        "cDBQuerySelectByNick_DiscordViewer", [this](auto& q) { q.mReq = *this; }, *this);
}

bool cDiscordViewer::SelectAll(uint32 startId, std::function<void()> perRow) {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<cDBQuerySelectAll_DiscordViewer> list(
        new ZK_NEW(kMemDatabase, "cDBQuerySelectAll_DiscordViewer") cDBQuerySelectAll_DiscordViewer());
    if (list.Get() == nullptr) return false;
    list->mStartId = startId;
    mStop = false;
    bool loaded = false;
    if (list->Create(connection) && list->Execute()) {
        while (list->Fetch()) {
            *this = list->mReq;
            loaded = true;
            list->mReq = cDiscordViewer();
            if (perRow) perRow();
            if (mStop) break;
        }
    }
    list->Close();
    return loaded;
}

// --- Writes -------------------------------------------------------------------------------------

bool cDiscordViewer::Save() {
    bool ok;
    if (mViewerId.IsNull()) {
        ok = qxdb::RunOnDatabase<cDBQueryInsert_DiscordViewer>(
            "cDBQueryInsert_DiscordViewer", [this](auto& q) { q.mReq = *this; },
            [this](auto& q) { mViewerId.Set(q.mReq.mViewerId.Get()); });
    } else {
        ok = qxdb::RunOnDatabase<cDBQueryUpdate_DiscordViewer>("cDBQueryUpdate_DiscordViewer",
                                                               [this](auto& q) { q.mReq = *this; });
    }
    qxconnectors::NoteViewerRowsWritten();
    return ok;
}

// --- Roles --------------------------------------------------------------------------------------

bool cDiscordViewer::ChangeRole(uint32 bit, bool set) {
    const uint32 roles = GetRoles();
    if (set == HasFlag(roles, bit)) return set;  // nothing to change
    SetRoles(set ? RoleSet(roles, bit) : RoleClear(roles, bit));
    return UpdateRoles();
}

bool cDiscordViewer::OnFollow() { return ChangeRole(kRoleFollower, true); }
bool cDiscordViewer::OnUnfollow() { return ChangeRole(kRoleFollower, false); }
bool cDiscordViewer::OnSubscribe() { return ChangeRole(kRoleSubscriber, true); }

bool cDiscordViewer::OnUnsubscribe() {
    if (IsSubscriber(GetRoles())) ZKLog(6, kLogDB, "discord %s has unsubscribed", GetNick().GetString());
    return ChangeRole(kRoleSubscriber, false);
}

bool cDiscordViewer::OnMod() {
    if (!IsModerator(GetRoles())) ZKLog(6, kLogDB, "discord %s is now a mod", GetNick().GetString());
    return ChangeRole(kRoleModerator, true);
}

bool cDiscordViewer::OnUnmod() { return ChangeRole(kRoleModerator, false); }
