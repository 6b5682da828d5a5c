#pragma once
// A DLive user the bot has met: one row of qxdlive_viewer, linked to the application's viewer
// (qxviewer) by qxviewerid. The DLive account id is kept as the decimal text of a 64-bit number
// in serviceid, a column of integer affinity, so it compares as a number.
#include "qxconnector_viewer.h"

namespace dlive {

struct cViewerSql;

class viewer : public tQXConnectorViewer<viewer, cViewerSql> {
public:
    static constexpr const char* kTableName = "qxdlive_viewer";

    // cIQXViewer: role updates write this connector's own row.
    const char* GetTableName() const override { return kTableName; }

    // Creates or upgrades the table and its unique nick index and registers it with the
    // connector-row helper. Always true.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ListUpgradeColumns(int32 storedVersion, cZKString& out);

    bool SelectByServiceId(uint64 accountId);

protected:
    const cRoleRules& GetRoleRules() const override;
    // The roles, and with a follow bit the follow count and times of the row linked to this
    // viewer.
    bool StoreRoleChange(uint32 bit) override;
};

}  // namespace dlive

#include "dliveviewer_queries.h"
