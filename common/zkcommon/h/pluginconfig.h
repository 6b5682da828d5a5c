#pragma once
// A plugin's configuration: a cConfig stored as one row of the application's configuration
// table, under the plugin's name.
#include "config.h"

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
    uint32 GetRowId() const { return mRowId; }

private:
    cAssetKey mName;  // the name the row is stored under
    uint32 mRowId;    // the row's number, 0 until the row is known
};
