#pragma once
// The configuration table qxconfig: one row per named configuration (a plugin's id, the
// application's name, "qxplugins"), holding all of its entries as one JSON object. The store
// below gives cPluginConfig its Load and Save through the database service.
#include "dbbinding.h"
#include "dbinterfaces.h"
#include "pluginconfig.h"

class cPluginConfigRecord : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int kNameBytes = 32;
    static constexpr int kDataBytes = 32768;
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kDefaultVersion = 1;

    cPluginConfigRecord();
    cPluginConfigRecord(const cPluginConfigRecord& other);
    cPluginConfigRecord& operator=(const cPluginConfigRecord& other);

    // Creates, checks and if needed rebuilds the table, creates its index and registers the
    // configuration store on the connection. True when the table is usable.
    static bool CreateTable(cIDBConnection* connection);
    // "CREATE TABLE if not exists qxconfig/*ver0002*/( configid ...)".
    static cZKString GetCreateText();
    // The columns a rebuild carries over, whatever the stored version.
    static void ColumnList(int32 storedVersion, cZKString& out);

    ZKDBSQLite::cBoundType<unsigned int, 8> mConfigId;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mName;
    ZKDBSQLite::cBoundUTF8<kDataBytes> mData;
};

// Loads and saves plugin configurations in qxconfig; answered by the database service for
// cIPluginConfigStore once CreateTable ran.
class cPluginConfigStore : public tAtomicUnknown<cIPluginConfigStore> {
public:
    bool LoadConfig(const cIAssetKey& name, cIConfig& config, uint64* rowId) override;
    bool SaveConfig(const cIAssetKey& name, cIConfig& config, uint64* rowId) override;

    // The configuration's entries as the row's JSON text: one member per entry, its text form
    // as a string, null for empty text; no blanks or line breaks, members sorted by name.
    static cZKString ToRowText(cIConfig& config);

private:
    // The row written (not committed yet inside a batch).
    static bool SaveRow(const cIAssetKey& name, cIConfig& config, uint64* rowId);
};

// The service name of the bot's own chat messages, "qx".
cZKString* GetQXString();
// The feed name of the admin dashboard's websocket messages, "dashboard".
cZKString* GetDashboardString();
