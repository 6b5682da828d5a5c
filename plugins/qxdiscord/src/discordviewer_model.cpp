#include "discordviewer_model.h"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zklog.h"

namespace {

// Rows by Discord user id, read once and kept while no viewer row was written anywhere: every
// chat message looks its author up, and members seldom change. A write to the table (here, by
// the connector-row helpers, the role and data updates) or a rolled-back transaction changes the
// generation, and the next lookup starts from an empty cache.
struct cRowCache {
    // Looked up by the id's text as it stands in the message (no key string is made).
    struct cHash {
        using is_transparent = void;
        size_t operator()(std::string_view id) const { return std::hash<std::string_view>()(id); }
    };
    std::mutex lock;
    uint64 generation = 0;
    std::unordered_map<std::string, cDiscordViewer, cHash, std::equal_to<>> rows;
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

// Runs `use` on the row kept for that user id, under the cache's lock; false when none is kept.
template <class Use>
bool UseCachedRow(std::string_view id, Use&& use) {
    cRowCache& cache = RowCache();
    std::lock_guard<std::mutex> hold(cache.lock);
    SyncRowCache(cache);
    const auto found = cache.rows.find(id);
    if (found == cache.rows.end()) return false;
    use(found->second);
    return true;
}

}  // namespace

cDiscordViewer::cDiscordViewer() { mDiscriminator.SetNull(); }

cDiscordViewer::cDiscordViewer(const cDiscordViewer& other) : tQXConnectorViewer(other) {
    mDiscriminator.SetNull();
    *this = other;
}

cDiscordViewer& cDiscordViewer::operator=(const cDiscordViewer& other) {
    if (this == &other) return *this;
    cQXConnectorViewer::operator=(other);
    mDiscriminator.Set(other.mDiscriminator.Get());
    return *this;
}

const cQXConnectorViewer::cRoleRules& cDiscordViewer::GetRoleRules() const {
    static const cRoleRules kRules{"discord ", false, false};
    return kRules;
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
    return CreateConnectorTable(
        connection, kTableName, GetCreateText(), kDefaultVersion, &cDiscordViewer::ListUpgradeColumns,
        {"CREATE UNIQUE INDEX IF NOT EXISTS discord_viewer_serviceid_UIDX ON qxdiscord_viewer (serviceid)",
         "CREATE UNIQUE INDEX IF NOT EXISTS discord_viewer_qxviewerid_UIDX ON qxdiscord_viewer (qxviewerid)"},
        "cDiscordViewer");
}

void cDiscordViewer::ForgetCachedRows() {
    cRowCache& cache = RowCache();
    std::lock_guard<std::mutex> hold(cache.lock);
    cache.rows.clear();
    cache.generation = 0;
}

// --- Loads -----------------------------------------------------------------------------------

bool cDiscordViewer::FindIdAndRoles(const char* userId, uint32* qxViewerId, uint32* roles,
                                    qxdb::cKeptQuery<cSelectByServiceId>* kept) {
    const std::string_view id(userId != nullptr ? userId : "");
    if (id.empty() || id.size() > static_cast<size_t>(kServiceIdBytes)) return false;
    const auto take = [qxViewerId, roles](const cDiscordViewer& row) {
        *qxViewerId = row.GetId();
        *roles = row.GetRoles();
    };
    if (UseCachedRow(id, take)) return true;
    cDiscordViewer row;
    if (!row.SelectByServiceId(cZKString(id.data(), id.size()), kept)) return false;
    take(row);
    return true;
}

bool cDiscordViewer::SelectByServiceId(const cZKString& userId, qxdb::cKeptQuery<cSelectByServiceId>* kept) {
    if (userId.Length() == 0 || userId.Length() > static_cast<size_t>(kServiceIdBytes)) return false;
    const std::string key(userId.GetString(), userId.Length());
    if (UseCachedRow(key, [this](const cDiscordViewer& row) { *this = row; })) return true;
    cRowCache& cache = RowCache();
    const uint64 readAt = qxconnectors::ViewerRowsGeneration();
    mServiceId.Set(userId);
    if (!SelectRow<cSelectByServiceId>([&userId](auto& q) { q.mReq.mServiceId.Set(userId); }, kept)) return false;
    std::lock_guard<std::mutex> hold(cache.lock);
    SyncRowCache(cache);
    // A row read before a write that came meanwhile is not kept.
    if (cache.generation != readAt) return true;
    if (cache.rows.size() >= kCachedRowsMax) cache.rows.clear();
    cache.rows.insert_or_assign(key, *this);
    return true;
}
