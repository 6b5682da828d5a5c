#pragma once
// The plugin interface and the plugin base. Every plugin can be switched on and off; the switch
// is the boolean entry "pluginEnabled" of the plugin's own configuration store.
#include "assetkey.h"
#include "zkiconfig.h"
#include "zkobject.h"
#include "zkstring.h"

// Key of the switch (true = enabled), and the two command words that flip it.
extern const cAssetKey kKey_pluginEnabled;
extern const cAssetKey kKey_enable;
extern const cAssetKey kKey_disable;

// Operations are declared in slot order; the plugin host and external plugin libraries rely
// on it. The plugin's status, update, id, label, type and name operations follow Control.
class cIPlugin : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIPlugin;

    // Starts the plugin; `number` is the count of plugins the host already holds.
    virtual bool Init(uint32 number) = 0;
    virtual bool Shutdown() = 0;
    // The switch: false when the configuration has no "pluginEnabled" entry.
    virtual bool IsEnabled() = 0;
    // A control request by command word; true when it changed something. The base knows
    // "enable" and "disable"; a plugin with words of its own calls the base first and handles
    // its words only when the base returns false.
    virtual bool Control(const cIAssetKey& command, const cZKString& argument) = 0;
};

// The base of every plugin. Answers interface ids 1 and 381. Each plugin's Init stores the
// plugin's configuration store in mConfig before IsEnabled or Control can be called.
class cZKPlugin : public tUnknown<cIPlugin> {
public:
    cZKPlugin();
    ~cZKPlugin() override;
    cZKPlugin(const cZKPlugin&) = delete;
    cZKPlugin& operator=(const cZKPlugin&) = delete;

    // Without a configuration store the plugin reports disabled.
    bool IsEnabled() override;
    // "enable" on a disabled plugin and "disable" on an enabled one flip the switch (in the
    // store only; saving is the store's business) and return true; anything else returns false
    // and changes nothing. Without a store nothing can change: false. `argument` is not used.
    bool Control(const cIAssetKey& command, const cZKString& argument) override;

    cIConfig* GetConfig() const { return mConfig.Get(); }

protected:
    tAutoRefCount<cIConfig> mConfig;
};
