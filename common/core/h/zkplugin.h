#pragma once
// The plugin interface and the plugin base. Every plugin can be switched on and off; the switch
// is the boolean entry "pluginEnabled" (kKey_pluginEnabled) of the plugin's own configuration
// store, flipped by the command words "enable" and "disable" (kKey_enable, kKey_disable).
#include "assetkey.h"
#include "zkiconfig.h"
#include "zkkeys.h"
#include "zkobject.h"
#include "zkstring.h"

namespace Json {
class Value;
}

// Operations are declared in slot order; the plugin host and external plugin libraries rely
// on it. A plugin that offers an interface of its own to other plugins declares its operations
// after GetName, in an interface class between the plugin and cZKPlugin.
class cIPlugin : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIPlugin;

    // Starts the plugin; `number` is the count of plugins the host already holds. Called once,
    // after SetLabel and SetName.
    virtual bool Init(uint32 number) = 0;
    // Stops the plugin: removes what Init registered. Called once.
    virtual bool Shutdown() = 0;
    // The switch: false when the configuration has no "pluginEnabled" entry.
    virtual bool IsEnabled() = 0;
    // A control request by command word; true when it changed something. The base knows
    // "enable" and "disable"; a plugin with words of its own calls the base first and handles
    // its words only when the base returns false.
    virtual bool Control(const cIAssetKey& command, const cZKString& argument) = 0;
    // Adjusts the web UI's widget definitions (an array) before they are cached: a plugin with
    // a widget finds it by "name", sets its "enabled" and keeps a copy. Callers ignore the result.
    virtual int32 GetWidgetStatus(Json::Value& widgets) = 0;
    // Per-tick work: the application's tick number, and always 0.0. Callers ignore the result.
    virtual int32 Update(uint32 tick, float elapsed) = 0;
    // Adds the plugin's status and counters to a JSON object. Callers ignore the result.
    virtual int32 GetStatus(Json::Value& out) = 0;
    // The number the plugin received in Init.
    virtual uint32 GetFlags() = 0;
    // The plugin id: lower case with the plugin prefix ("qxtwitch").
    virtual cZKString GetId() = 0;
    // The display label (the manifest's title).
    virtual void SetLabel(const cZKString& label) = 0;
    virtual cZKString GetLabel() = 0;
    // How the plugin is provided: "extern" or "builtin".
    virtual cZKString GetType() = 0;
    // The library path: the manifest's folder for a built-in plugin, the library's file name
    // for an external one (the key the host unloads it by).
    virtual void SetName(const cZKString& path) = 0;
    virtual cZKString GetName() = 0;
};

// The base of every plugin: answers interface ids 1 and 381 and gives every operation a default
// except Init, Shutdown and GetId. Each plugin's Init stores its number in mNumber first thing
// and its configuration store in mConfig before IsEnabled or Control can be called. A built-in
// plugin overrides GetType to return "builtin".
class cZKPlugin : public tUnknown<cIPlugin> {
public:
    cZKPlugin();
    ~cZKPlugin() override;
    cZKPlugin(const cZKPlugin&) = delete;
    cZKPlugin& operator=(const cZKPlugin&) = delete;

    // Without a configuration store the plugin reports disabled. Read through the store's change
    // stamp (cZKCachedSwitch): a plugin's event filters call it for every event, and every write
    // of the switch, whoever makes it, shows at the next call.
    bool IsEnabled() override;
    // "enable" on a disabled plugin and "disable" on an enabled one flip the switch (in the
    // store only; saving is the store's business) and return true; anything else returns false
    // and changes nothing. Without a store nothing can change: false. `argument` is not used.
    bool Control(const cIAssetKey& command, const cZKString& argument) override;
    // Change nothing and return 0.
    int32 GetWidgetStatus(Json::Value& widgets) override;
    int32 Update(uint32 tick, float elapsed) override;
    int32 GetStatus(Json::Value& out) override;
    uint32 GetFlags() override { return mNumber; }
    void SetLabel(const cZKString& label) override { mLabel = label; }
    cZKString GetLabel() override { return mLabel; }
    // "extern".
    cZKString GetType() override;
    void SetName(const cZKString& path) override { mName = path; }
    cZKString GetName() override { return mName; }

    cIConfig* GetConfig() const { return mConfig.Get(); }

protected:
    uint32 mNumber = 0;
    tAutoRefCount<cIConfig> mConfig;
    cZKString mName;  // the library path
    cZKString mLabel;

private:
    cZKCachedSwitch mEnabled{kKey_pluginEnabled};
};
