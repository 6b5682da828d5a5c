#pragma once
// A Discord member the bot has met on its server: one row of qxdiscord_viewer, linked one to one
// to the application's viewer (qxviewer) by qxviewerid. Members are known by their Discord user
// id (serviceid); the user name (nick) is what chat shows and what whispers are addressed to.
#include "qxconnector_viewer.h"

struct cDiscordViewerSql;
struct cDiscordViewerRows;

class cDiscordViewer : public tQXConnectorViewer<cDiscordViewer, cDiscordViewerSql> {
public:
    static constexpr int kDiscriminatorBytes = 4;
    static constexpr const char* kTableName = "qxdiscord_viewer";

    cDiscordViewer();
    cDiscordViewer(const cDiscordViewer& other);
    // The connector viewer part, then the discriminator.
    cDiscordViewer& operator=(const cDiscordViewer& other);

    // cIQXViewer.
    const char* GetTableName() const override { return kTableName; }

    // Creates or upgrades the table and its two unique indexes and registers it with the
    // connector-row helper. False only when an upgrade failed (the old table then stays).
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ListUpgradeColumns(int32 storedVersion, cZKString& out);
    static bool DeleteById(uint32 viewerId) { return DeleteRowById(viewerId); }
    // Drops the rows kept in memory by SelectByServiceId (the plugin's shutdown).
    static void ForgetCachedRows();

    using cSelectByServiceId = tQXConnectorSelectBy<cDiscordViewer, cDiscordViewerRows, eQXViewerKey::kServiceId>;
    // Answered from memory while no viewer row was written since the row was read; otherwise
    // read on `kept` when given.
    bool SelectByServiceId(const cZKString& userId, qxdb::cKeptQuery<cSelectByServiceId>* kept = nullptr);

    // The application viewer id and roles of the member's row, without a record: from memory
    // while kept there, else read as SelectByServiceId reads it. False when there is no row.
    static bool FindIdAndRoles(const char* userId, uint32* qxViewerId, uint32* roles,
                               qxdb::cKeptQuery<cSelectByServiceId>* kept);

    // Discord's discriminator: 1 to 4 bytes; anything else is kept as no discriminator.
    void SetDiscriminator(const cZKString& text);

    ZKDBSQLite::cBoundUTF8<kDiscriminatorBytes> mDiscriminator;

protected:
    const cRoleRules& GetRoleRules() const override;
};

#include "discordviewer_queries.h"
