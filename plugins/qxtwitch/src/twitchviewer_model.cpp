/*
 * Loads and stores the Twitch side of a viewer as a row of qxtwitch_viewer. CreateTable prepares
 * the table and its indexes and registers queries by name. The two single-row selects create their
 * query by that same name and copy the found record over the object, while SelectAll builds its
 * own queries and walks through the rows. A null mViewerId marks a record that has no row yet:
 * Save then inserts, and UpdateFollow refuses.
 */
#include "twitchviewer_model.h"

#include "zklog.h"

namespace {

// Runs a select that was registered on the connection under its class name.
template <class Q, class Fill>
bool RunRegistered(const char* name, Fill&& fill, twitch::viewer& into) {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    cIDBQuery* made = nullptr;
    if (!connection->CreateQuery(cAssetKey::FromText(name), &made) || made == nullptr) return false;
    // The holder takes over the raw pointer, so the query is released on every return below.
    tAutoRefCount<cIDBQuery> holder;
    *holder.GetAddress() = made;
    // The name alone does not prove the type: if another class is registered under it, the load
    // fails here and no foreign record is read.
    Q* query = dynamic_cast<Q*>(made);
    if (query == nullptr) return false;
    fill(*query);
    bool found = false;
    if (query->Run(connection)) {
        // Copied only after a successful run, so a viewer that is not found leaves the target as
        // it was. It must also come before the query is closed.
        into = query->mRec;
        found = true;
    }
    query->Close();
    return found;
}

}  // namespace

namespace twitch {

viewer::viewer() {
    mIsNotified.SetNull();
    mCreated.SetNull();
}

viewer::viewer(const viewer& other) : tQXConnectorViewer(other) {
    // The assignment below works on fields that already exist, so they are first given a defined
    // null state.
    mIsNotified.SetNull();
    mCreated.SetNull();
    *this = other;
}

viewer& viewer::operator=(const viewer& other) {
    if (this == &other) return *this;
    cQXConnectorViewer::operator=(other);
    CopyNullable(mIsNotified, other.mIsNotified);
    return *this;
}

// The rules are built once and live as long as the program, so the reference stays valid for
// callers.
const cQXConnectorViewer::cRoleRules& viewer::GetRoleRules() const {
    static const cRoleRules kRules{"", true, true};
    return kRules;
}

// The follow update serves whichever role bit changed, so the bit is not needed. It fails for a
// viewer without a row.
bool viewer::StoreRoleChange(uint32 /*bit*/) { return UpdateFollow(); }

// --- Table --------------------------------------------------------------------------------------

cZKString viewer::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxtwitch_viewer");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append("viewerid INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.AppendFormat(", serviceid VARCHAR (%d)", kServiceIdBytes);
    sql.Append(", qxviewerid INTEGER");
    sql.Append(", roles INTEGER");
    // NOCASE makes comparisons on the names ignore the case of ASCII letters, so "Ann" and "ann"
    // match.
    sql.AppendFormat(", nick VARCHAR (%d) COLLATE NOCASE", kNickBytes);
    sql.AppendFormat(", displayname VARCHAR (%d) COLLATE NOCASE", kNickBytes);
    sql.Append(", firstvisited DATETIME");
    sql.Append(", lastvisited INTEGER");
    // Save sets the same 1 in memory after an insert; the two have to stay equal.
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
    // Where foreign keys are enforced, deleting the general viewer row deletes this one too, and a
    // changed id is carried over.
    sql.Append(", FOREIGN KEY (qxviewerid) REFERENCES qxviewer (qxviewerid) ON UPDATE CASCADE ON DELETE CASCADE");
    sql.Append(")");
    return sql;
}

// Names the columns a table of the stored version has. The first name carries no comma and the
// later ones bring their own, so the list can end at any point; a new column needs a version test
// like the one for xtradata.
void viewer::ColumnList(int32 storedVersion, cZKString& out) {
    static const char* const kColumns[] = {
        " viewerid",    ",serviceid",     ",qxviewerid",     ",roles",         ",nick",       ",displayname",
        ",firstvisited", ",lastvisited",  ",visitcount",     ",lastpart",      ",firstfollowed", ",lastfollowed",
        ",lastunfollowed", ",followcount", ",subcount",      ",firstsub",      ",lastsub",    ",lasttimeout",
        ",timeoutcount", ",lasttransfer", ",isnotified",     ",created"};
    for (const char* c : kColumns) out.Append(c);
    if (storedVersion >= 2) out.Append(",xtradata");  // version 1 tables have none
}

// The names here must match those passed to RunRegistered letter for letter, or the load finds no
// query and returns false.
void viewer::RegisterQueries(cIDBConnection* db) {
    db->RegisterQuery(cAssetKey::FromText("cDBQuerySelectByQXViewerId_TwitchViewer"),
                      &cDBQuerySelectByQXViewerId_TwitchViewer::Make);
    db->RegisterQuery(cAssetKey::FromText("cDBQueryInsert_TwitchViewer"), &cDBQueryInsert_TwitchViewer::Make);
    db->RegisterQuery(cAssetKey::FromText("cDBQuerySelectByServiceId_TwitchViewer"),
                      &cDBQuerySelectByServiceId_TwitchViewer::Make);
}

bool viewer::CreateTable(cIDBConnection* db) {
    // No database means nothing to set up, which is reported as success.
    if (db == nullptr) return true;
    CreateConnectorTable(
        db, kTableName, GetCreateText(), kDefaultVersion, &viewer::ColumnList,
        {"CREATE UNIQUE INDEX IF NOT EXISTS twitch_viewer_qxviewerid_UIDX ON qxtwitch_viewer(qxviewerid)",
         // A join looks the viewer up by service id, then by nick: both read an index, not the whole table.
         "CREATE INDEX IF NOT EXISTS twitch_viewer_serviceid_IDX ON qxtwitch_viewer(serviceid)",
         "CREATE INDEX IF NOT EXISTS twitch_viewer_nick_IDX ON qxtwitch_viewer(nick)"},
        "twitch::viewer");
    RegisterQueries(db);
    return true;
}

// --- Loads --------------------------------------------------------------------------------------

bool viewer::SelectByQXViewerId(uint32 qxviewerid) {
    // 0 stands for no viewer, so the database is not asked.
    if (qxviewerid == 0) return false;
    return RunRegistered<cDBQuerySelectByQXViewerId_TwitchViewer>(
        "cDBQuerySelectByQXViewerId_TwitchViewer", [qxviewerid](auto& q) { q.mReq.mQXViewerId.Set(qxviewerid); },
        *this);
}

bool viewer::SelectByServiceId(const cZKString& serviceid) {
    // An id longer than its column is declared is refused before a query is made.
    if (serviceid.Length() == 0 || serviceid.Length() > static_cast<size_t>(kServiceIdBytes)) return false;
    return RunRegistered<cDBQuerySelectByServiceId_TwitchViewer>(
        "cDBQuerySelectByServiceId_TwitchViewer", [&serviceid](auto& q) { q.mReq.mServiceId.Set(serviceid); },
        *this);
}

// Loads the rows one after another into this same object and calls perRow after each; a false from
// it ends the walk. Afterwards the object holds the last row read. The result is true if at least
// one row was loaded.
bool viewer::SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow) {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<cDBQuerySelectCount_TwitchViewer> count(
        new ZK_NEW(kMemDatabase, "cDBQuerySelectCount_TwitchViewer") cDBQuerySelectCount_TwitchViewer());
    tAutoRefCount<cDBQuerySelectAll_TwitchViewer> list(new ZK_NEW(kMemDatabase, "cDBQuerySelectAll_TwitchViewer")
                                                           cDBQuerySelectAll_TwitchViewer());
    if (count.Get() == nullptr || list.Get() == nullptr) return false;
    // The count query is given no predicate, so mRowCount can be larger than the number of rows
    // perRow sees. A failed count is taken as 0 and ends the load.
    mRowCount = count->Run(connection) ? count->mCount.Get() : 0;
    count->Close();
    if (mRowCount == 0) return false;
    list->mPredicate = predicate;
    bool loaded = false;
    if (list->Create(connection) && list->Execute()) {
        while (list->Fetch()) {
            *this = list->mRec;
            loaded = true;
            // The record is emptied before the next fetch, so that no value of this row can show
            // up in the following one.
            list->mRec = twitch::viewer();
            if (perRow && !perRow()) break;
        }
    }
    // Reached after a failed create and after an early stop as well, so the query does not stay
    // open.
    list->Close();
    return loaded;
}

// --- Writes -------------------------------------------------------------------------------------

bool viewer::Save() {
    // A name comes from the chat server or Twitch's answers: a row without one is refused, not
    // stored (nothing could find it again, and it would show as a blank viewer).
    if (GetNick().Length() == 0) {
        ZKLog(6, kLogDB, "twitch viewer: a row without a name (service id \"%s\") is not stored",
              GetServiceId().GetString());
        return false;
    }
    // Has to be read before the base class saves, because a successful insert can give the record
    // its id.
    const bool inserting = mViewerId.IsNull();
    if (!tQXConnectorViewer::Save()) return false;
    // The row starts with one visit; the record follows it so that the next visit counts 2 and
    // not 1 again.
    if (inserting && mVisitCount.IsNull()) mVisitCount.Set(1);
    return true;
}

bool viewer::UpdateFollow() {
    // Without a row id there is no row to update.
    if (mViewerId.IsNull()) return false;
    return Run<cDBQuerUpdateFollow_TwitchViewer>();
}

}  // namespace twitch
