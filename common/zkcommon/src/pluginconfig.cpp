#include "pluginconfig.h"

#include "zklog.h"

cPluginConfig* cPluginConfig::Create() { return new ZK_NEW(kMemSystem, "cPluginConfig") cPluginConfig(); }

cPluginConfig::cPluginConfig() : mRowId(0) {}

cPluginConfig::~cPluginConfig() = default;

// The database service (id 326) and the framework object that hands it out do not exist yet:
// Load and Save fail until they do. This is where the row is selected, and written back.
bool cPluginConfig::Load(const cIAssetKey& name) {
    mName = cAssetKey(name);
    ZKLog(3, kLogDB, "cPluginConfig::Load(%s) - no database service", mName.GetKeyName());
    return false;
}

bool cPluginConfig::Save() {
    ZKLog(3, kLogDB, "cPluginConfig::Save(%s) - no database service", mName.GetKeyName());
    return false;
}
