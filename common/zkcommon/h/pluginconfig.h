#pragma once
// A plugin's configuration: a cConfig stored as one row of the application's configuration
// table, under the plugin's name.
//
// The table lives above this module, so the configuration reaches it through an interface: the
// database service (id 326) answers cIPluginConfigStore once the application has created the
// configuration table on it. Without that answer Load and Save fail as "no database service".
#include "config.h"

class cIPluginConfigStore : public cIObject {
public:
    static constexpr uint32 kIID = 329;

    // Loads the row named `name` into `config`; *rowId receives the row's id when a row was
    // found. True when a row was found and its text was applied.
    virtual bool LoadConfig(const cIAssetKey& name, cIConfig& config, uint64* rowId) = 0;
    // Writes every entry of `config` into its row: an update of *rowId, or an insert under
    // `name` (which sets *rowId). True when the row was written.
    virtual bool SaveConfig(const cIAssetKey& name, cIConfig& config, uint64* rowId) = 0;
};

class cPluginConfig : public cConfig {
public:
    static constexpr uint32 kDatabaseServiceId = 326;

    // Allocated with the framework's tagged allocator ("cPluginConfig"); count 0. Null when no
    // memory is left.
    static cPluginConfig* Create();

    cPluginConfig();
    ~cPluginConfig() override;

    // Keeps the name, then loads the row of that name into the store; false when there is no
    // database service or no such row.
    bool Load(const cIAssetKey& name) override;
    // Writes every entry back as one JSON object into the row (update, or insert under the kept
    // name); true when the statement succeeded.
    bool Save() override;

    const cAssetKey& GetName() const { return mName; }
    uint64 GetRowId() const { return mRowId; }

private:
    cAssetKey mName;  // the name the row is stored under
    uint64 mRowId;    // the row's number, 0 until the row is known
};
