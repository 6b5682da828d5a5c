#include "dliveviewer_model.h"

#include <cinttypes>

namespace dlive {

const cQXConnectorViewer::cRoleRules& viewer::GetRoleRules() const {
    static const cRoleRules kRules{"", true, false};
    return kRules;
}

bool viewer::StoreRoleChange(uint32 bit) {
    const bool stored = UpdateRoles();
    if (bit != kRoleFollower) return stored;
    return stored && !mQXViewerId.IsNull() && Run<cDBQueryUpdateFollows_viewer>();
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
    CreateConnectorTable(connection, kTableName, GetCreateText(), kDefaultVersion, &viewer::ListUpgradeColumns,
                         {"CREATE UNIQUE INDEX IF NOT EXISTS beam_viewer_nick_UIDX ON qxdlive_viewer (nick)"},
                         "dlive::viewer");
    return true;
}

// --- Loads --------------------------------------------------------------------------------------

bool viewer::SelectByServiceId(uint64 accountId) {
    if (accountId == 0) return false;
    cZKString id;
    id.AppendFormat("%" PRIu64, static_cast<uint64_t>(accountId));
    return SelectRow<cDBQuerySelectByServiceId_viewer>([&id](auto& q) { q.mReq.mServiceId.Set(id); });
}

}  // namespace dlive
