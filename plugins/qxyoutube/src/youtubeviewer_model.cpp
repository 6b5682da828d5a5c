/*
 * Stores YouTube viewers in the SQLite table qxyoutube_viewer, one row per channel id, each able
 * to link to a row in qxviewer. Most of the work is left to the shared connector viewer base, and
 * this code supplies what differs: the isverified column, the role rules, the table's text and its
 * indexes. CreateTable has to run before rows can be loaded, and it hands over both the current
 * table text and the column list for copying an older table.
 */
#include "youtubeviewer_model.h"

cYoutubeViewer::cYoutubeViewer() { mIsVerified.SetNull(); }

cYoutubeViewer::cYoutubeViewer(const cYoutubeViewer& other) : tQXConnectorViewer(other) {
    // Set to null first so that the assignment below starts from a defined value; it then copies
    // the base columns and isverified together.
    mIsVerified.SetNull();
    *this = other;
}

cYoutubeViewer& cYoutubeViewer::operator=(const cYoutubeViewer& other) {
    if (this == &other) return *this;
    cQXConnectorViewer::operator=(other);
    CopyNullable(mIsVerified, other.mIsVerified);
    return *this;
}

const cQXConnectorViewer::cRoleRules& cYoutubeViewer::GetRoleRules() const {
    static const cRoleRules kRules{"cYoutubeViewer ", false, false};
    return kRules;
}

bool cYoutubeViewer::IsEmptyDate(const ZKDBSQLite::cBoundDateTime<15>& date) {
    if (const_cast<ZKDBSQLite::cBoundDateTime<15>&>(date).IsNull()) return true;
    // Midnight on 16 November 2006 stands for "no date" just as null does. One second later,
    // 00:00:01, already counts as a real date.
    const cZKSystemTime& t = date.GetTime();
    return t.mYear == 2006 && t.mMonth == 11 && t.mDay == 16 && t.mHour == 0 && t.mMinute == 0 && t.mSecond == 0;
}

// --- Table --------------------------------------------------------------------------------------

cZKString cYoutubeViewer::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxyoutube_viewer");
    // SQLite keeps the text of a CREATE TABLE with its comments, so the version stays readable in
    // the database. Version 2 is written as ver0002.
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
    // The names must match the columns in GetCreateText. Each one but the first brings its own
    // comma, so the order of the first entry matters.
    for (const char* c : {" viewerid", ",serviceid", ",qxviewerid", ",roles", ",nick", ",created", ",firstvisited",
                          ",lastvisited", ",visitcount", ",lastpart", ",firstfollowed", ",lastfollowed",
                          ",lastunfollowed", ",followcount", ",firstsub", ",lastsub", ",lasttimeout", ",timeoutcount",
                          ",lasttransfer", ",updated", ",isverified"})
        out.Append(c);
    if (storedVersion >= 2) out.Append(",xtradata");  // a version-1 table has none
}

bool cYoutubeViewer::CreateTable(cIDBConnection* connection) {
    // SQLite lets a unique index hold any number of nulls, so many rows may lack a qxviewerid, but
    // no two can share one.
    CreateConnectorTable(
        connection, kTableName, GetCreateText(), kDefaultVersion, &cYoutubeViewer::ListUpgradeColumns,
        {"CREATE UNIQUE INDEX IF NOT EXISTS qxyoutube_viewer_serviceid_UIDX ON qxyoutube_viewer (serviceid)",
         "CREATE UNIQUE INDEX IF NOT EXISTS qxyoutube_viewer_qxviewerid_UIDX ON qxyoutube_viewer (qxviewerid)",
         // Chat lookups by nick read an index instead of the whole table.
         "CREATE INDEX IF NOT EXISTS qxyoutube_viewer_nick_IDX ON qxyoutube_viewer (nick)"},
        "cYoutubeViewer");
    return true;
}

// --- Loads --------------------------------------------------------------------------------------

bool cYoutubeViewer::SelectByServiceId(const cZKString& channelId) {
    // An empty id, or one longer than the column allows, is refused without asking the database.
    if (channelId.Length() == 0 || channelId.Length() > static_cast<size_t>(kServiceIdBytes)) return false;
    return SelectRow<cDBQuerySelectByServiceId_YoutubeViewer>(
        [&channelId](auto& q) { q.mReq.mServiceId.Set(channelId); });
}
