#pragma once
// A Twitch account the bot has met: one row of qxtwitch_viewer, linked to the application's
// viewer (qxviewer) by qxviewerid, with the account's visit, follow and subscription history.
#include <functional>

#include "dbpredicate.h"
#include "qxconnector_viewer.h"

namespace twitch {

struct cViewerSql;

class viewer : public tQXConnectorViewer<viewer, cViewerSql> {
public:
    static constexpr const char* kTableName = "qxtwitch_viewer";

    viewer();
    viewer(const viewer& other);
    viewer& operator=(const viewer& other);

    // cIQXViewer.
    // A new row starts with one visit, and so does the record.
    bool Save() override;
    const char* GetTableName() const override { return kTableName; }

    // Creates or upgrades the table, its unique index on qxviewerid, registers the creatable
    // queries and the table with the connector-row helper. Always true.
    static bool CreateTable(cIDBConnection* db);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);
    static void RegisterQueries(cIDBConnection* db);
    static bool Delete(uint32 viewerid) { return DeleteRowById(viewerid); }

    bool SelectByQXViewerId(uint32 qxviewerid);
    bool SelectByServiceId(const cZKString& serviceid);
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow);

    // The roles with the follow and subscription history.
    bool UpdateFollow();

    ZKDBSQLite::cBoundType<unsigned int, 8> mIsNotified;  // 0 or 1
    uint32 mRowCount = 0;

protected:
    const cRoleRules& GetRoleRules() const override;
    // Every role change is stored with the history (UpdateFollow).
    bool StoreRoleChange(uint32 bit) override;
};

}  // namespace twitch

#include "twitchviewer_queries.h"
