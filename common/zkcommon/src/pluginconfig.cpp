/*
 * Loads and saves a plugin's configuration by handing the object itself to the database service's
 * store, which is looked up afresh on each call. Load sets the asset name that Save later uses,
 * and both pass the address of the same row id, so what the store writes there in one call reaches
 * the next. Without the service both log and return false.
 */
#include "pluginconfig.h"

#include "zkcom_api.h"
#include "zkframework.h"
#include "zklog.h"
#include "zkprocess.h"

namespace {

// The configuration table's store, through the database service; null when there is none.
cIPluginConfigStore* FindStore() {
    cIPluginConfigStore* store = nullptr;
    ZKGetService(cPluginConfig::kDatabaseServiceId, cIPluginConfigStore::kIID, reinterpret_cast<void**>(&store));
    return store;
}

}  // namespace

cPluginConfig* cPluginConfig::Create() { return new ZK_NEW(kMemSystem, "cPluginConfig") cPluginConfig(); }

cPluginConfig::cPluginConfig() : mRowId(0) {}

cPluginConfig::~cPluginConfig() = default;

bool cPluginConfig::Load(const cIAssetKey& name) {
    // Set before the store is looked up, so the name stays even when the load fails.
    mName = cAssetKey(name);
    tAutoRefCount<cIPluginConfigStore> store;
    *store.GetAddress() = FindStore();
    if (store.Get() == nullptr) {
        ZKLog(3, kLogDB, "cPluginConfig::Load(%s) - no database service", mName.GetKeyName());
        return false;
    }
    return store->LoadConfig(mName, *this, &mRowId);
}

bool cPluginConfig::Save() {
    tAutoRefCount<cIPluginConfigStore> store;
    *store.GetAddress() = FindStore();
    if (store.Get() == nullptr) {
        ZKLog(3, kLogDB, "cPluginConfig::Save(%s) - no database service", mName.GetKeyName());
        return false;
    }
    return store->SaveConfig(mName, *this, &mRowId);
}
