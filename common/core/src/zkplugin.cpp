/*
 * Default behaviour of a plugin: an on/off setting kept in its configuration, switched by the
 * enable and disable commands, and neutral answers to the update and status calls.
 */
#include "zkplugin.h"

#include "zklog.h"

cZKPlugin::cZKPlugin() {}

cZKPlugin::~cZKPlugin() = default;

bool cZKPlugin::IsEnabled() { return mEnabled.Get(mConfig.Get()); }

// Returns true only where it wrote the setting. Enabling a plugin that is already enabled passes
// both tests by and yields false, just as an unknown command does.
bool cZKPlugin::Control(const cIAssetKey& command, const cZKString& /*argument*/) {
    // IsEnabled goes through the object's own table: a plugin that overrides it decides here too.
    if (command.IsEqual(kKey_enable) && !IsEnabled()) {
        if (mConfig.Get() == nullptr) {
            ZKLog(3, kLogMAIN, "cZKPlugin::Control( %s ) no configuration", command.GetKeyName());
            return false;
        }
        mConfig->SetBool(kKey_pluginEnabled, true);
        return true;
    }
    if (command.IsEqual(kKey_disable) && IsEnabled()) {
        if (mConfig.Get() == nullptr) {
            ZKLog(3, kLogMAIN, "cZKPlugin::Control( %s ) no configuration", command.GetKeyName());
            return false;
        }
        mConfig->SetBool(kKey_pluginEnabled, false);
        return true;
    }
    return false;
}

int32 cZKPlugin::GetWidgetStatus(Json::Value& /*widgets*/) { return 0; }

int32 cZKPlugin::Update(uint32 /*tick*/, float /*elapsed*/) { return 0; }

int32 cZKPlugin::GetStatus(Json::Value& /*out*/) { return 0; }

cZKString cZKPlugin::GetType() { return cZKString("extern"); }
