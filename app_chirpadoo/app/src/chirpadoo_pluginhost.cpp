// The plugin host of the application: the registry read from the plugin manifests, activation of
// the built-in plugins through their registration table, deactivation, and the sweep of what a
// plugin left registered after its Shutdown.
#include <json/json.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "chirpadoo_app.h"
#include "chirpadoo_bootstrap.h"
#include "chirpadoo_fw.h"
#include "config.h"
#include "config_model.h"
#include "qxplugin_registry.h"
#include "qxplugin_services.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "vqhttptransaction.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkassert.h"
#include "zkassetmanager.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkrecord.h"

namespace {


// Each manifest becomes a cPluginInfo in mPluginInfos, the stored switches are laid over it, and
// RegisterPlugins starts the entries marked as loaded. Built-in and external activation both lead
// to AddPlugin, which compares script tokens and feeds before and after Init and keeps the
// difference in mInitAdditions under the plugin's object identity. That record feeds the
// off-guard, the feed gate, the plugin page and the sweep, which drops it while the plugin object
// still exists. mPluginWidgets keeps dashboard messages so that FollowPluginSwitches can take
// widgets away and replay them. The HTTP handlers at the end list, describe and switch plugins
// through the same calls.
constexpr const char* kManifestName = "qxplugin_manifest.json";

// Reads as off while there is no framework configuration, so it can be asked at any stage of
// startup.
bool SmokeLogOn() { return FwConfig() != nullptr && FwConfig()->GetBool(kKey_logSmokeTest, false); }

// The name goes through "%s", so a percent sign in it stays text. Storing and finding must both
// use this id. A hit means equal ids, not compared text, which is why OnHTTPConfigPlugin compares
// the name as well.
uint32 NameKey(const cZKString& name) { return cAssetKey("%s", name.GetString()).GetId(); }

// The object identity the registries compare owners by.
tAutoRefCount<cIObject> Identity(cIObject* object) {
    // A null object gives an empty reference, which callers test for. This pointer, not the
    // cIPlugin one, is stored as a token's mOwner and as the key of mInitAdditions, so any
    // comparison with those has to come through here too.
    tAutoRefCount<cIObject> identity;
    if (object != nullptr) object->QueryInterface(kIID_cIObject, reinterpret_cast<void**>(&identity));
    return identity;
}

// A required field: absent or null raises the manifest's error text.
void Require(const Json::Value& doc, const char* key, const char* what) {
    // isObject comes first because isMember raises the library's own error on a value such as an
    // array. A null document, which is what a failed parse leaves, fails here and is reported as
    // having no name.
    if (!doc.isObject() || !doc.isMember(key) || doc[key].isNull()) {
        std::string text = "qxplugin_manifest missing plugin ";
        text += what;
        text += "!";
        throw std::runtime_error(text);
    }
}

// A text field: anything but a string is the JSON library's type error.
cZKString StrictText(const Json::Value& doc, const char* key) {
    // The const lookup of an absent key yields a null value, which is no string either. Every
    // field read this way is therefore mandatory, also "ver", "support", "author" and "released",
    // which Require does not check.
    const Json::Value& v = doc[key];
    if (!v.isString()) throw Json::LogicError(std::string("Value is not convertible to string: \"") + key + "\"");
    return cZKString(v.asCString());
}

}  // namespace

// Returns true only when a new entry was stored. Parse errors and bad fields end as a log line and
// false, so one broken manifest does not stop the enumeration of the others.
bool cChirpadoo_App::AddManifest(const char* assetName, const std::string& text) {
    const char* name = assetName != nullptr ? assetName : "";
    try {
        Json::Value doc;
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        // A failed parse may leave a partly filled tree, so it is replaced by a null value and the
        // first Require rejects the manifest.
        if (!reader->parse(text.data(), text.data() + text.size(), &doc, &errors)) doc = Json::Value();
        Require(doc, "name", "name");
        Require(doc, "title", "title");
        Require(doc, "type", "type");
        const cZKString pluginName = StrictText(doc, "name");
        const uint32 key = NameKey(pluginName);
        // Tested before the remaining fields are read, so a repeated name returns quietly even if
        // its other fields are faulty.
        if (mPluginInfos.count(key) != 0) return false;  // the first manifest of a name wins

        tAutoRefCount<cPluginInfo> entry(new ZK_NEW(kMemMisc, "cPluginInfo") cPluginInfo());
        entry->pluginName = pluginName;
        entry->pluginTitle = StrictText(doc, "title");
        entry->pluginType = StrictText(doc, "type");
        entry->pluginVersion = StrictText(doc, "ver");
        entry->pluginSupport = StrictText(doc, "support");
        entry->pluginAuthor = StrictText(doc, "author");
        entry->pluginReleased = StrictText(doc, "released");
        const Json::Value& def = doc["default_isloaded"];
        // Absent or null counts as false. A JSON string, even "true", cannot be converted by
        // asBool and raises an exception that rejects the whole manifest.
        entry->defaultLoaded = def.isNull() ? false : def.asBool();
        // With a plugin configuration the stored switch decides and an unset one reads as false.
        // The manifest's default counts here only without a configuration; on a first start
        // ApplyStoredPluginStates brings it in.
        if (mPluginConfig.Get() != nullptr) {
            entry->isLoaded = mPluginConfig->GetBool(cAssetKey("%s.isloaded", pluginName.GetString()), false);
            entry->autoUpdate = mPluginConfig->GetBool(cAssetKey("%s.autoupdate", pluginName.GetString()), false);
        } else {
            entry->isLoaded = entry->defaultLoaded;
            entry->autoUpdate = false;
        }
        // Keeps the folder part: "./plugins/qxdemo/qxplugin_manifest.json" gives
        // "./plugins/qxdemo", and a name without a slash gives an empty path. ExternalLibraryName
        // later decides by this folder whether a library may be loaded.
        const char* slash = std::strrchr(name, '/');
        entry->libPath = slash != nullptr ? cZKString(std::string(name, slash - name).c_str()) : cZKString();
        // Stored last, after every field has been read, so a manifest that throws halfway leaves
        // no entry behind.
        mPluginInfos[key] = entry;
        return true;
    } catch (const Json::Exception& e) {
        ZKLog(6, kLogNETW, "EnumeratePluginManifests() - Json::Exception() %s", e.what());
    } catch (const std::exception& e) {
        ZKLog(6, kLogNETW, "EnumeratePluginManifests() - %s", e.what());
    }
    return false;
}

void cChirpadoo_App::EnumeratePluginManifests() {
    tAutoRefCount<cIZKAssetManager> assets;
    if (!Fw()->GetService(kSID_AssetManager, kIID_cIZKAssetManager, reinterpret_cast<void**>(&assets)) ||
        assets.Get() == nullptr)
        return;
    assets->LoadLoggedFiles(cZKString(kManifestName), [this](const cIAssetKey* key, cIZKRecord* record) {
        if (key == nullptr || record == nullptr) return;
        const char* data = reinterpret_cast<const char*>(record->GetData());
        // The length comes from the record, so the data needs no closing NUL. A record without
        // data becomes an empty text, which AddManifest logs and refuses.
        const std::string text = data != nullptr ? std::string(data, record->GetSize()) : std::string();
        AddManifest(key->GetKeyName(), text);
    });
}

// On a first start the manifest defaults are written to the configuration; later the stored value
// is the only source. A plugin whose manifest turns up after the first start has no stored key and
// so stays off, even with default_isloaded true, until somebody switches it on.
void cChirpadoo_App::ApplyStoredPluginStates(bool firstStart) {
    if (mPluginConfig.Get() == nullptr) return;
    for (auto& row : mPluginInfos) {
        cPluginInfo* entry = row.second.Get();
        const cAssetKey key("%s.isloaded", entry->pluginName.GetString());
        if (firstStart) {
            entry->isLoaded = entry->defaultLoaded;
            mPluginConfig->SetBool(key, entry->defaultLoaded);
        } else {
            entry->isLoaded = mPluginConfig->GetBool(key, false);
            entry->autoUpdate =
                mPluginConfig->GetBool(cAssetKey("%s.autoupdate", entry->pluginName.GetString()), false);
        }
    }
    if (firstStart) SavePluginConfig();
}

void cChirpadoo_App::SavePluginConfig() {
    // With mConfigNoSave set, changes live in memory only and are gone after a restart.
    if (mPluginConfig.Get() != nullptr && !mConfigNoSave) mPluginConfig->Save();
}

// An unknown name gives an empty reference. Otherwise the caller shares the registry's own object,
// so a change to isLoaded through it is seen everywhere.
tAutoRefCount<cPluginInfo> cChirpadoo_App::GetPluginInfo(const cZKString& name) {
    auto it = mPluginInfos.find(NameKey(name));
    return it != mPluginInfos.end() ? it->second : tAutoRefCount<cPluginInfo>();
}

void cChirpadoo_App::RegisterPlugins() {
    if (SmokeLogOn()) ZKLog(6, 0x20000, "RegisterPlugins");
    ZKDebugLog("-------------------------- Register Plugins !!! %s", "ENABLED");
    const auto start = std::chrono::steady_clock::now();
    // A copy: activation may touch the registry's entries but never adds or removes one.
    std::vector<tAutoRefCount<cPluginInfo>> entries;
    for (auto& row : mPluginInfos) entries.push_back(row.second);
    for (auto& entry : entries) {
        // Plugins that already run are skipped, so this can be called again to retry those that
        // did not start.
        if (!entry->isLoaded || GetPlugin(entry->pluginName, nullptr)) continue;
        // One plugin that cannot start must not stop the bot: it stays inactive and its stored
        // state is left for the next start.
        try {
            ActivatePlugin(entry);
        } catch (const std::exception& e) {
            ZKLog(2, kLogINIT, "plugin %s failed to start: %s", entry->pluginName.GetString(), e.what());
        } catch (...) {
            ZKLog(2, kLogINIT, "plugin %s failed to start", entry->pluginName.GetString());
        }
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ZKLog(6, kLogINIT, "cChirpadoo_App::RegisterPlugins() %" PRIu64 " ms", static_cast<uint64>(ms));
}

// There is no result to test: a failing external plugin throws, while a built-in that is unknown
// or whose Init fails just returns, and an unknown type does nothing. A caller that needs the
// outcome asks GetPlugin afterwards, as OnHTTPConfigPlugin does.
void cChirpadoo_App::ActivatePlugin(tAutoRefCount<cPluginInfo> entry) {
    if (entry.Get() == nullptr) return;
    if (SmokeLogOn()) ZKLog(6, 0x20000, "ActivatePlugin: %s", entry->pluginName.GetString());
    if (entry->pluginType == cZKString("extern")) {
        ActivateExternalPlugin(entry);
        return;
    }
    if (!(entry->pluginType == cZKString("builtin"))) return;
    const auto start = std::chrono::steady_clock::now();
    tAutoRefCount<cIPlugin> plugin;
    if (CreatePluginByName(entry->pluginName, std::addressof(plugin))) {
        // The two types have to agree because activation goes by the manifest's type, while
        // DeactivatePlugin goes by the plugin's own when it decides whether a library must be
        // removed.
        ZK_ASSERT_MSG(plugin->GetType() == entry->pluginType, "pPlugin->GetType() == plugin->pluginType");
        plugin->SetLabel(entry->pluginTitle);
        plugin->SetName(entry->libPath);
        AddPlugin(entry, plugin);
    }
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    ZKLog(6, kLogINIT, "CreatePluginByName( %s ) %" PRIu64, entry->pluginName.GetString(), static_cast<uint64>(us));
}

// Decides whether an external plugin's library may be loaded, and under which relative name. The
// name is checked first, since the folder test and the result are both built from it. For "qxdemo"
// found in "./plugins/qxdemo" the result is "qxdemo/qxdemo.so".
bool cChirpadoo_App::ExternalLibraryName(const cPluginInfo& entry, cZKString* out) {
    const std::string name = entry.pluginName.GetString();
    // The name needs 3 to 32 characters, starts with "qx" and goes on in lower-case letters,
    // digits or underscores. "qxa" passes, while "qx" and "qxA" do not. Slashes and dots are
    // excluded, so the name cannot add a folder level to the path built from it.
    bool valid = name.size() >= 3 && name.size() <= 32 && name.compare(0, 2, "qx") == 0;
    for (size_t i = 2; valid && i < name.size(); ++i) {
        const char c = name[i];
        valid = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    }
    if (!valid) {
        ZKLog(2, kLogINIT, "plugin %s: not a plugin name; its library is not loaded", name.c_str());
        return false;
    }
    // Only a manifest of the working folder's own plugins folder names code to load; one found
    // in a web or upload folder never does.
    std::string folder = entry.libPath.GetString();
    // One leading "./" is dropped, so both spellings of the working folder match. The rest is
    // compared whole: "web/plugins/qxdemo" fails although it ends in the right folder.
    if (folder.compare(0, 2, "./") == 0) folder.erase(0, 2);
    if (folder != "plugins/" + name) {
        ZKLog(2, kLogINIT, "plugin %s: its manifest is in %s, not in plugins/%s; its library is not loaded",
              name.c_str(), entry.libPath.GetString(), name.c_str());
        return false;
    }
    // A null out is allowed and turns the call into a plain check.
    if (out != nullptr) *out = cZKString((name + "/" + name + ".so").c_str());
    return true;
}

void cChirpadoo_App::ActivateExternalPlugin(tAutoRefCount<cPluginInfo> entry) {
    cZKString file;
    if (!ExternalLibraryName(*entry, &file)) throw std::runtime_error("ActivatePlugin::Failed to add library");
    // DeactivatePlugin builds its key for RemoveLibrary from the same text, which it gets back
    // from the plugin's name. The SetName(file) below is what carries it there.
    const cAssetKey key = cAssetKey::FromText(file.GetString());
    // The library loader opens the file only inside the install's plugins folder and calls its
    // LoadPlugin, which hands over one reference to a new plugin object.
    const bool added = Fw()->AddLibrary(&key, [this, entry, file](cIObject* object) -> bool {
        if (object == nullptr) return false;
        tAutoRefCount<cIPlugin> plugin;
        const bool isPlugin =
            object->QueryInterface(kIID_cIPlugin, reinterpret_cast<void**>(&plugin)) && plugin.Get() != nullptr;
        // A successful QueryInterface took a reference of its own for plugin, so the one handed
        // over by LoadPlugin is given back on both paths. After a failed query the object may be
        // gone here and must not be touched again.
        object->Release();
        if (!isPlugin) {
            ZKLog(2, kLogINIT, "plugin %s: its library's LoadPlugin made no plugin", entry->pluginName.GetString());
            return false;
        }
        ZK_ASSERT_MSG(plugin->GetType() == entry->pluginType, "pPlugin->GetType() == plugin->pluginType");
        plugin->SetLabel(entry->pluginTitle);
        // Unlike a built-in, which gets its folder as name, an external plugin is named after its
        // library file, because deactivation needs that text to find the library.
        plugin->SetName(file);
        return AddPlugin(entry, plugin);
    });
    if (!added) throw std::runtime_error("ActivatePlugin::Failed to add library");
}

bool cChirpadoo_App::CreatePluginByName(const cZKString& id, tAutoRefCount<cIPlugin>* out) {
    if (out == nullptr) return false;
    if (QXPluginRegistry::Create(id, out)) return true;
    // Logged once per id: the registration retries at every RegisterPlugins.
    static std::set<std::string> logged;
    if (logged.insert(id.GetString()).second)
        ZKLog(2, kLogINIT, "no built-in plugin is registered as %s", id.GetString());
    return false;
}

// Takes a created plugin into service: note what is registered, run Init, record what was added,
// then either sweep or list it. False means no plugin, an id that already runs, or an Init that
// returned false or threw. In those cases neither the list nor the stored state changes.
bool cChirpadoo_App::AddPlugin(tAutoRefCount<cPluginInfo> entry, tAutoRefCount<cIPlugin> plugin) {
    if (plugin.Get() == nullptr) return false;
    const cZKString id = plugin->GetId();
    if (GetPlugin(id, nullptr)) return false;
    bool started = false;
    // Taken right before Init, since whatever is new afterwards is put down to this plugin. A name
    // that existed before is not counted as the plugin's, even if Init registers it again.
    const std::set<std::string> tokensBefore = TokenNames(), feedsBefore = FeedNames();
    try {
        // The argument is the number of plugins already listed, so the first one gets 0. The
        // plugin itself joins the list only after Init has succeeded.
        started = plugin->Init(static_cast<uint32>(mPlugins.size()));
    } catch (const std::exception& e) {
        ZKLog(2, kLogINIT, "AddPlugin: %s threw from Init: %s", id.GetString(), e.what());
    } catch (...) {
        ZKLog(2, kLogINIT, "AddPlugin: %s threw from Init", id.GetString());
    }
    // Runs also after a failed Init, because the sweep below finds tokens and feeds only through
    // this record.
    RecordInitAdditions(plugin.Get(), tokensBefore, feedsBefore);
    if (!started) {
        ZKLog(6, kLogINIT, "AddPlugin: %s failed", id.GetString());
        // Whatever Init registered before it failed goes with the plugin.
        SweepPluginLeftovers(plugin.Get());
        return false;
    }
    // The loaded state is set and stored only once Init has succeeded. RegisterPlugins relies on
    // this: a plugin that could not start keeps its stored switch as it was.
    if (entry.Get() != nullptr) entry->isLoaded = true;
    if (mPluginConfig.Get() != nullptr) {
        mPluginConfig->SetBool(cAssetKey("%s.isloaded", id.GetString()), true);
        SavePluginConfig();
    }
    mPlugins.push_back(plugin);
    // Byte-wise by id; the list sort is stable.
    mPlugins.sort([](const tAutoRefCount<cIPlugin>& a, const tAutoRefCount<cIPlugin>& b) {
        // The ids are kept in locals because the string views below point into them. Comparing
        // bytes puts upper case first, so "qxB" sorts before "qxa".
        const cZKString ia = a->GetId(), ib = b->GetId();
        return std::string_view(ia.GetString(), ia.Length()) < std::string_view(ib.GetString(), ib.Length());
    });
    return true;
}

// Takes a running plugin out of service, and returns false for null or a pointer that is not in
// the list. The order matters: store the state, Shutdown, sweep, leave the list, and last remove
// the library.
bool cChirpadoo_App::DeactivatePlugin(cIPlugin* plugin) {
    auto it = mPlugins.begin();
    for (; it != mPlugins.end(); ++it)
        if (it->Get() == plugin) break;
    if (plugin == nullptr || it == mPlugins.end()) return false;
    // Keeps the object alive when the list drops its reference, until this function has read all
    // it needs from it.
    tAutoRefCount<cIPlugin> hold(plugin);
    const cZKString id = plugin->GetId();
    tAutoRefCount<cPluginInfo> entry = GetPluginInfo(id);
    // The off state is recorded and saved before Shutdown runs, so it holds whatever Shutdown
    // does.
    if (entry.Get() != nullptr) entry->isLoaded = false;
    if (mPluginConfig.Get() != nullptr) {
        mPluginConfig->SetBool(cAssetKey("%s.isloaded", id.GetString()), false);
        SavePluginConfig();
    }
    ZKLog(6, kLogINIT, "Deactivated: %s", id.GetString());
    try {
        plugin->Shutdown();
    } catch (const std::exception& e) {
        ZKLog(2, kLogINIT, "%s threw from Shutdown: %s", id.GetString(), e.what());
    }
    // After Shutdown, so that only what the plugin did not remove itself is found and logged, and
    // before the references go, since the sweep asks the plugin for its identity and id.
    SweepPluginLeftovers(plugin);
    // Name and type are copied now because plugin must not be used once hold is released below.
    // The later steps work with these copies and id alone.
    const cZKString library = plugin->GetName();
    const bool external = plugin->GetType() == cZKString("extern");
    mPlugins.erase(it);
    // Dropped before the library is removed, so this function holds no reference to an object
    // whose code comes from that library.
    hold = nullptr;
    if (external) {
        // Without a completion function: the library's UnloadPlugin is not called. Its code
        // stays mapped (the loader opens it that way), so a reference a caller still holds
        // cannot run into unmapped code.
        const cAssetKey key = cAssetKey::FromText(library.GetString());
        if (!Fw()->RemoveLibrary(&key, nullptr))
            ZKLog(2, kLogINIT, "plugin %s: its library %s was not held", id.GetString(), library.GetString());
    }
    ReloadPluginDefs();
    return true;
}

// A snapshot of names, empty when there is no script service. AddPlugin and RecordInitAdditions
// use such sets to tell new registrations from old ones.
std::set<std::string> cChirpadoo_App::TokenNames() {
    std::set<std::string> names;
    tAutoRefCount<cIVQScript> script;
    if (Fw()->GetService(kSID_Script, kIID_cIVQScript, reinterpret_cast<void**>(&script)) && script.Get() != nullptr)
        for (const auto& token : script->GetTokens()) names.insert(token.first.GetKeyName());
    return names;
}

std::set<std::string> cChirpadoo_App::FeedNames() {
    std::set<std::string> names;
    tAutoRefCount<cIVQWebSocketD> ws;
    if (Fw()->GetService(kSID_WebSocketServer, kIID_cIVQWebSocketD, reinterpret_cast<void**>(&ws)) && ws.Get() != nullptr)
        ws->ForEachFeed([&names](const cZKString& name) { names.insert(name.GetString()); });
    return names;
}

void cChirpadoo_App::RecordInitAdditions(cIPlugin* plugin, const std::set<std::string>& tokensBefore,
                                         const std::set<std::string>& feedsBefore) {
    // Without an identity nothing could be matched to the plugin later, so nothing is recorded.
    tAutoRefCount<cIObject> owner = Identity(plugin);
    if (owner.Get() == nullptr) return;
    // Creates the record even if Init added nothing. The key is a raw pointer that keeps nothing
    // alive, so SweepPluginLeftovers has to erase the record while the plugin still exists.
    cInitAdditions& added = mInitAdditions[owner.Get()];
    tAutoRefCount<cIVQScript> script;
    if (Fw()->GetService(kSID_Script, kIID_cIVQScript, reinterpret_cast<void**>(&script)) && script.Get() != nullptr) {
        for (auto& token : script->GetTokens()) {
            // A token counts as the plugin's only if its name is new and no owner is set on it
            // yet. Setting mOwner lets the sweep tell it later from a token of the same name
            // registered by somebody else.
            if (tokensBefore.count(token.first.GetKeyName()) != 0 || token.second.mOwner != nullptr) continue;
            token.second.mOwner = owner.Get();
            added.mTokens.push_back(token.first);
            // A constant is a value the plugin publishes (the script reads the timer's own), not
            // an action: only handlers are guarded.
            if (token.second.mHandler && token.second.mValue.Length() == 0 &&
                !KeepsWorkingWhileOff(token.first.GetKeyName()))
                GuardWhileOff(token.second, owner.Get());
        }
    }
    // Feeds carry no owner here, so the difference in names is all there is to go by.
    for (const std::string& feed : FeedNames())
        if (feedsBefore.count(feed) == 0) added.mFeeds.push_back(feed);
}

bool cChirpadoo_App::KeepsWorkingWhileOff(const char* token) {
    // An alert fired from a command or a timer still plays while the Alerts plugin is off.
    static const std::set<std::string> kKeepWorking = {"qxalert_action"};
    return token != nullptr && kKeepWorking.count(token) != 0;
}

// Finds the listed plugin behind an owner pointer, which is only compared and not dereferenced.
// The result carries no extra reference and is good only while the plugin stays in mPlugins. A
// plugin still in its Init is not found yet.
cIPlugin* cChirpadoo_App::RunningPlugin(const cIObject* owner) {
    for (auto& plugin : mPlugins)
        if (plugin.Get() != nullptr && Identity(plugin.Get()).Get() == owner) return plugin.Get();
    return nullptr;
}

// A feed is closed only if a plugin's Init registered it and that plugin runs but is switched off.
// Feeds nobody recorded, and those whose plugin is not in the list, count as open.
bool cChirpadoo_App::IsFeedOpen(const cZKString& feed) {
    const char* name = feed.GetString() != nullptr ? feed.GetString() : "";
    for (const auto& [owner, added] : mInitAdditions)
        if (std::find(added.mFeeds.begin(), added.mFeeds.end(), name) != added.mFeeds.end()) {
            cIPlugin* plugin = RunningPlugin(owner);
            // No running plugin means open here, the opposite of GuardWhileOff, where a token
            // without a running plugin stays silent.
            return plugin == nullptr || plugin->IsEnabled();
        }
    return true;
}

// The gate for dashboard messages: true lets the message through, false holds it back. Widget
// messages of a plugin are also recorded while it is off, so that FollowPluginSwitches can send
// them once it is switched on.
bool cChirpadoo_App::PassWidgetMessage(const cZKString& protocol, const Json::Value& message) {
    if (!message.isObject()) return true;
    const Json::Value& feed = message["feed"];
    const Json::Value& service = message["service"];
    const Json::Value& widget = message["widget"];
    const Json::Value& control = message["control"];
    // Only messages on the dashboard feed with all four fields as strings concern widgets.
    // Everything else passes unrecorded.
    if (!feed.isString() || !service.isString() || !widget.isString() || !control.isString() ||
        feed.asString() != GetDashboardString()->GetString())
        return true;
    const std::string id = service.asString();
    cIPlugin* plugin = nullptr;
    for (auto& running : mPlugins)
        if (running.Get() != nullptr && running->GetId() == cZKString(id.c_str())) plugin = running.Get();
    // The application's own widgets ("qx") have no plugin switch.
    if (plugin == nullptr) return true;
    const std::string what = control.asString();
    const bool on = plugin->IsEnabled();
    auto shown = mPluginWidgets.find(id);
    // A remove passes even while the plugin is off. Its record goes too, otherwise the widget
    // would come back at the next switch-on.
    if (what == "remove") {
        if (shown != mPluginWidgets.end()) shown->second.mAdds.erase(widget.asString());
        return true;
    }
    if (what == "add") {
        if (shown == mPluginWidgets.end()) shown = mPluginWidgets.emplace(id, cPluginWidgets{plugin, on, {}}).first;
        // A repeated add starts the record afresh, dropping earlier positions and sizes. The add
        // message is the first entry of mSends, which the search below and the replay both rely
        // on. mShown notes whether this add was let through.
        shown->second.mAdds[widget.asString()] = {on, {{protocol, message}}};
    } else if (what == "widgetPosition" || what == "widgetSize") {
        // A position or size for a widget without a recorded add has nothing to attach to, so it
        // is not kept and simply passes or not by the switch.
        if (shown == mPluginWidgets.end()) return on;
        auto added = shown->second.mAdds.find(widget.asString());
        if (added == shown->second.mAdds.end()) return on;
        auto& sends = added->second.mSends;
        // Starts behind the add and keeps one message of each kind, the latest. Add, position A,
        // size S, position B leaves add, position B, size S.
        auto same = std::find_if(sends.begin() + 1, sends.end(),
                                 [&what](const auto& sent) { return sent.second["control"].asString() == what; });
        if (same != sends.end())
            same->second = message;
        else
            sends.emplace_back(protocol, message);
    } else {
        return true;
    }
    // A plugin that was stopped and started again is a new object under the same id, so the
    // pointer is renewed with each recorded message.
    shown->second.mPlugin = plugin;
    return on;
}

// Compares each plugin's switch with the state last seen and brings its dashboard widgets in line.
// Without a websocket server it returns before touching mOn, so a change is still noticed by a
// later call.
void cChirpadoo_App::FollowPluginSwitches() {
    if (mWebSocketD.Get() == nullptr) return;
    for (auto shown = mPluginWidgets.begin(); shown != mPluginWidgets.end();) {
        cPluginWidgets& widgets = shown->second;
        // mPlugin is a raw pointer that may be stale, so it is first looked up among the running
        // plugins by address and dereferenced only after it was found there.
        const bool running = std::any_of(mPlugins.begin(), mPlugins.end(),
                                         [&widgets](const auto& p) { return p.Get() == widgets.mPlugin; });
        // A plugin that stopped took its widgets away itself.
        if (!running) {
            // erase returns the next element, which is why the loop header has no increment and
            // the normal path advances at the end.
            shown = mPluginWidgets.erase(shown);
            continue;
        }
        const bool on = widgets.mPlugin->IsEnabled();
        if (on != widgets.mOn) {
            widgets.mOn = on;
            // Sent past the gate, which would take the remove for the plugin's own.
            // A widget the plugin itself added or removed in the meantime is left as it is.
            for (auto& [name, add] : widgets.mAdds) {
                const auto& sends = add.mSends;
                // Example: widget A is shown, the plugin goes off, and it then adds B, which is
                // held back with mShown false. This pass sends a remove for A and skips B. At the
                // next switch-on both have mShown false, so both are replayed.
                if (sends.empty() || add.mShown == on) continue;
                add.mShown = on;
                if (on) {
                    // Replayed in recorded order, so the add comes before the position and size
                    // that refer to the widget.
                    for (const auto& [protocol, message] : sends) {
                        cZKString text;
                        text.AssignJson(message);
                        mWebSocketD->Send(protocol, text);
                    }
                } else {
                    Json::Value remove(Json::objectValue);
                    remove["service"] = shown->first;
                    remove["feed"] = GetDashboardString()->GetString();
                    remove["widget"] = name;
                    remove["control"] = "remove";
                    cZKString text;
                    text.AssignJson(remove);
                    mWebSocketD->Send(sends.front().first, text);
                }
            }
        }
        ++shown;
    }
}

void cChirpadoo_App::GuardWhileOff(cToken& token, const cIObject* owner) {
    // A switched-off plugin's token does nothing and answers nothing, and nothing it was asked
    // while off is kept for later. The owner is looked up at each call rather than held: a copy
    // of the token in a list may outlive the plugin.
    qxplugin::GuardWhileOff(token, [this, owner] {
        cIPlugin* plugin = RunningPlugin(owner);
        return plugin != nullptr && plugin->IsEnabled();
    });
}

// Removes what is still registered for a plugin, after its Shutdown or after a failed Init, when
// it is not in the list. The plugin must still be alive. The counts serve the log line at the end,
// which appears only if something was found.
void cChirpadoo_App::SweepPluginLeftovers(cIPlugin* plugin) {
    tAutoRefCount<cIObject> owner = Identity(plugin);
    if (owner.Get() == nullptr) return;
    size_t handlers = 0, routes = 0, tokens = 0, feeds = 0;
    // What the plugin's Init added to the tokens and feeds and is still there.
    auto additions = mInitAdditions.find(owner.Get());
    if (additions != mInitAdditions.end()) {
        tAutoRefCount<cIVQScript> script;
        if (Fw()->GetService(kSID_Script, kIID_cIVQScript, reinterpret_cast<void**>(&script)) &&
            script.Get() != nullptr) {
            auto& map = script->GetTokens();
            for (const cAssetKey& key : additions->second.mTokens) {
                auto it = map.find(key);
                // Skips a token the plugin has already removed, and one whose name now belongs to
                // another owner.
                if (it == map.end() || it->second.mOwner != owner.Get()) continue;
                map.erase(it);
                ++tokens;
            }
        }
        tAutoRefCount<cIVQWebSocketD> sockets;
        if (!additions->second.mFeeds.empty() &&
            Fw()->GetService(kSID_WebSocketServer, kIID_cIVQWebSocketD, reinterpret_cast<void**>(&sockets)) &&
            sockets.Get() != nullptr) {
            // The present feeds are read again so that one the plugin closed itself is neither
            // unregistered twice nor counted as left behind.
            const std::set<std::string> now = FeedNames();
            for (const std::string& feed : additions->second.mFeeds) {
                if (now.count(feed) == 0) continue;
                sockets->UnregisterFeed(cZKString(feed.c_str()));
                ++feeds;
            }
        }
        // Outside the service checks, so the record goes even when the script or websocket service
        // is not there. It is the last use of the iterator.
        mInitAdditions.erase(additions);
    }
    tAutoRefCount<cIZKEventHandler> events;
    if (Fw()->GetService(kSID_EventHandler, kIID_cIZKEventHandler, reinterpret_cast<void**>(&events)) &&
        events.Get() != nullptr)
        handlers = events->RemoveHandlersByOwner(owner.Get());
    tAutoRefCount<cIVQHttpd> httpd;
    if (Fw()->GetService(kSID_WebServer, kIID_cIVQHttpd, reinterpret_cast<void**>(&httpd)) && httpd.Get() != nullptr) {
        // The number of removed routes is the difference between two counts of the URLs, taken
        // before and after the removal.
        size_t before = 0, after = 0;
        httpd->ForEachUrl([&before](const cZKString&) { ++before; });
        httpd->RemoveUrlHandlers(owner.Get());
        httpd->ForEachUrl([&after](const cZKString&) { ++after; });
        routes = before - after;
    }
    // The websocket server cannot count them; its removal is harmless when there are none.
    tAutoRefCount<cIVQWebSocketD> ws;
    if (Fw()->GetService(kSID_WebSocketServer, kIID_cIVQWebSocketD, reinterpret_cast<void**>(&ws)) && ws.Get() != nullptr)
        ws->RemoveProtocolHandlers(owner.Get());
    if (handlers != 0 || routes != 0 || tokens != 0 || feeds != 0)
        ZKLog(2, kLogINIT,
              "plugin %s left registered after Shutdown: %zu event handler(s), %zu route(s), %zu script token(s), "
              "%zu feed(s)",
              plugin->GetId().GetString(), handlers, routes, tokens, feeds);
}

namespace {

// A request parameter as an unsigned number; `fallback` when missing, 0 or not a plain number.
uint32 QueryNumber(cIConfig& query, const char* key, uint32 fallback) {
    const cZKString& text = query.GetString(cAssetKey("%s", key));
    // Nine digits are the limit because 999999999 still fits into 32 bits while ten digits may
    // not, so the conversion below cannot overflow.
    if (text.Length() == 0 || text.Length() > 9) return fallback;
    for (size_t i = 0; i < text.Length(); ++i)
        if (text.GetString()[i] < '0' || text.GetString()[i] > '9') return fallback;
    const uint32 value = static_cast<uint32>(std::strtoul(text.GetString(), nullptr, 10));
    return value == 0 ? fallback : value;
}

// Case-insensitive full compare with a byte-wise tie-break: a strict weak order.
int CompareText(const cZKString& a, const cZKString& b) {
    // "Abc" and "abc" are equal in the first compare, and the byte compare then puts "Abc" first,
    // so only identical texts count as equal.
    const int folded = strcasecmp(a.GetString(), b.GetString());
    if (folded != 0) return folded;
    return std::strcmp(a.GetString(), b.GetString());
}

// These are HTML entities for a check mark and a cross, so the cell must be used as markup and not
// escaped again.
const char* Mark(bool on) { return on ? "&#x2714;" : "&#x2718;"; }

}  // namespace

// Loaded and switched on are separate states: true needs an entry marked as loaded, a running
// plugin, and that plugin's own switch to be on.
bool cChirpadoo_App::PluginSwitchedOn(const cPluginInfo& entry) {
    cIPlugin* plugin = nullptr;
    if (!entry.isLoaded || !GetPlugin(entry.pluginName, &plugin) || plugin == nullptr) return false;
    tAutoRefCount<cIPlugin> hold(plugin);
    // GetPlugin hands out a reference of its own. Once hold has taken another, that one is given
    // back, and hold alone keeps the plugin alive to the end of the function.
    plugin->Release();
    return plugin->IsEnabled();
}

uint32 cChirpadoo_App::OnHttpGetPlugins(cHttpTransaction* transaction) {
    cIConfig& query = transaction->mRequest.mQuery;
    // QueryNumber does not return 0 with these fallbacks, so page - 1 cannot wrap around and the
    // division by rows below is valid.
    const uint32 page = QueryNumber(query, "page", 1);
    const uint32 rows = QueryNumber(query, "rows", 10);
    const std::string sidx = query.GetString(cAssetKey("sidx")).GetString();
    // Anything but exactly "asc" sorts in descending order, also when the parameter is absent.
    const bool asc = std::string(query.GetString(cAssetKey("sord")).GetString()) == "asc";

    std::vector<tAutoRefCount<cPluginInfo>> entries;
    // The switches are read once before sorting, so the comparison sees fixed values and does not
    // look plugins up again for each pair.
    std::map<const cPluginInfo*, bool> on;
    for (auto& row : mPluginInfos) {
        entries.push_back(row.second);
        on[row.second.Get()] = PluginSwitchedOn(*row.second.Get());
    }
    // Points to the text field to sort by. While it is null the sort goes by a flag: on,
    // autoupdate, or isLoaded for any other column name.
    const cZKString cPluginInfo::*text = nullptr;
    // The list shows each plugin by its title: "name" sorts by what the streamer reads.
    if (sidx == "name") text = &cPluginInfo::pluginTitle;
    else if (sidx == "type") text = &cPluginInfo::pluginType;
    else if (sidx == "version") text = &cPluginInfo::pluginVersion;
    else if (sidx == "support") text = &cPluginInfo::pluginSupport;
    const bool byAutoUpdate = sidx == "autoupdate";
    const bool byOn = sidx == "on";
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const tAutoRefCount<cPluginInfo>& a, const tAutoRefCount<cPluginInfo>& b) {
                         if (text != nullptr) {
                             const int c = CompareText(a.Get()->*text, b.Get()->*text);
                             // Descending order reverses the comparison instead of negating it.
                             // Negating would call equal entries smaller than each other, which
                             // the sort does not allow. Ties keep the registry's order in both
                             // directions.
                             return asc ? c < 0 : c > 0;
                         }
                         const bool fa = byOn ? on[a.Get()] : byAutoUpdate ? a->autoUpdate : a->isLoaded;
                         const bool fb = byOn ? on[b.Get()] : byAutoUpdate ? b->autoUpdate : b->isLoaded;
                         return asc ? (!fa && fb) : (fa && !fb);
                     });

    Json::Value answer(Json::objectValue);
    Json::Value list(Json::arrayValue);
    // Computed in 64 bits because page and rows can each have nine digits and their product would
    // wrap in 32. With 25 entries, page 3 and 10 rows, skip is 20 and entries 20 to 24 are listed.
    const uint64 skip = static_cast<uint64>(page - 1) * rows;
    for (uint64 i = skip; i < entries.size() && i < skip + rows; ++i) {
        const cPluginInfo* e = entries[i].Get();
        Json::Value row(Json::objectValue);
        row["id"] = e->pluginName.GetString();
        Json::Value cells(Json::arrayValue);
        // "On" is the plugin's own switch; a loaded plugin is switched on its own page, one not
        // loaded (it has no pages) first loaded on the list's page for it.
        cells.append(Mark(on[e]));
        // A plugin with an empty title is shown by its name. The text is escaped because the cells
        // carry markup, and so is the id, which goes into a link.
        cells.append(ZKNet::HtmlEscape(e->pluginTitle.Length() > 0 ? e->pluginTitle : e->pluginName).GetString());
        const std::string id = ZKNet::HtmlEscape(e->pluginName).GetString();
        cells.append(e->isLoaded ? "<a href=\"#/plugins/" + id + "/plugin\">Switch it on or off</a>"
                                 : "<a href=\"#/plugins/plugins/plugin?id=" + id + "\">Load it first</a>");
        cells.append(e->pluginType.GetString());
        cells.append(e->pluginVersion.GetString());
        row["cell"] = cells;
        list.append(row);
    }
    answer["page"] = page;
    // Rounded up so that a partly filled last page counts: 25 entries at 10 rows give 2.5 and so 3
    // pages.
    answer["total"] = std::ceil(static_cast<double>(entries.size()) / rows);
    answer["rows"] = list;
    answer["records"] = static_cast<Json::UInt>(entries.size());
    return static_cast<uint32>(transaction->SetJson(answer));
}

// Describes one plugin for its page. An unknown id gives an empty object, and a plugin that is not
// running gives empty token and feed lists.
uint32 cChirpadoo_App::OnHttpGetPlugin(cHttpTransaction* transaction) {
    Json::Value answer(Json::objectValue);
    tAutoRefCount<cPluginInfo> e = GetPluginInfo(transaction->mRequest.mQuery.GetString(cAssetKey("id")));
    if (e.Get() != nullptr) {
        answer["displayname"] = e->pluginTitle.GetString();
        answer["name"] = e->pluginName.GetString();
        answer["type"] = e->pluginType.GetString();
        answer["version"] = e->pluginVersion.GetString();
        answer["support"] = e->pluginSupport.GetString();
        answer["author"] = e->pluginAuthor.GetString();
        answer["released"] = e->pluginReleased.GetString();
        answer["isloaded"] = e->isLoaded;
        answer["autoupdate"] = e->autoUpdate;
        answer["libpath"] = e->libPath.GetString();
        // The script tokens (handlers, not published values) the running plugin's Init added.
        Json::Value tokens(Json::arrayValue);
        cIPlugin* plugin = nullptr;
        if (GetPlugin(e->pluginName, &plugin) && plugin != nullptr) {
            tAutoRefCount<cIPlugin> hold(plugin);
            plugin->Release();
            const tAutoRefCount<cIObject> owner = Identity(plugin);
            // Looked up with find, so that merely viewing the page does not create an empty
            // record.
            auto added = mInitAdditions.find(owner.Get());
            tAutoRefCount<cIVQScript> script;
            if (added != mInitAdditions.end() &&
                Fw()->GetService(kSID_Script, kIID_cIVQScript, reinterpret_cast<void**>(&script)) &&
                script.Get() != nullptr) {
                const auto& map = script->GetTokens();
                for (const cAssetKey& key : added->second.mTokens) {
                    auto it = map.find(key);
                    // The same test for handlers that RecordInitAdditions uses, plus the owner, so
                    // a token that was removed or taken over since Init is not listed. Tokens
                    // exempt from the guard are listed as well.
                    if (it != map.end() && it->second.mOwner == owner.Get() && it->second.mHandler &&
                        it->second.mValue.Length() == 0)
                        tokens.append(key.GetKeyName());
                }
            }
        }
        answer["tokens"] = tokens;
        // The websocket feeds its Init registered (closed while it is off).
        Json::Value feeds(Json::arrayValue);
        if (plugin != nullptr) {
            auto added = mInitAdditions.find(Identity(plugin).Get());
            if (added != mInitAdditions.end())
                for (const std::string& feed : added->second.mFeeds) feeds.append(feed);
        }
        answer["feeds"] = feeds;
    }
    return static_cast<uint32>(transaction->SetJson(answer));
}

uint32 cChirpadoo_App::OnHTTPConfigPlugin(cHttpTransaction* transaction) {
    // A state change: only a POST (which the server's cross-site check has passed) may switch.
    if (transaction->mRequest.mMethod != cZKHttpRequest::kMethodPost) return 0;
    const char* const title = "Plugin Setup";
    Json::Value answer(Json::objectValue);
    answer["title"] = title;
    // Only a page's JSON object is a request to switch; anything else is refused and says why.
    Json::Value body;
    if (!qxweb::ReadJsonObject(transaction, "cChirpadoo_App::OnHTTPConfigPlugin()", body))
        return qxweb::Refuse(transaction, title, transaction->mBodyRefusal);
    // The name as posted, whole: a text cut short at a NUL names no plugin.
    const Json::Value& posted = body["name"];
    // A name that is not a string becomes an empty text and is then looked up like any other name.
    const std::string text = posted.isString() ? posted.asString() : std::string();
    const cZKString name(text.c_str());
    tAutoRefCount<cPluginInfo> entry = GetPluginInfo(name);
    // The lookup goes by id, so the text itself is compared as well. The length check catches a
    // NUL inside: "qxdemo", a NUL and "x" are 8 characters as posted but 6 in name. The answer
    // then holds the title alone.
    if (entry.Get() == nullptr || mPluginConfig.Get() == nullptr || !(entry->pluginName == name) ||
        text.size() != name.Length())
        return static_cast<uint32>(transaction->SetJson(answer));
    // The switches are JSON true or false; any other value switches nothing.
    std::string refused;
    // Both switches are checked before anything is stored, so one bad value also keeps the other
    // from taking effect.
    if (!qxweb::CheckFields(body, {qxweb::FlagField("isloaded"), qxweb::FlagField("autoupdate")}, refused)) {
        ZKLog(3, kLogMAIN, "cChirpadoo_App::OnHTTPConfigPlugin() - %s; nothing changed", refused.c_str());
        return qxweb::Refuse(transaction, title, refused);
    }

    const cAssetKey loadedKey("%s.isloaded", name.GetString());
    // This is the stored switch, not whether the plugin runs at the moment. The branches below act
    // on the change from was to want.
    const bool was = mPluginConfig->GetBool(loadedKey, false);
    // A switch the post leaves out keeps its state.
    const bool want = body.isMember("isloaded") ? body["isloaded"].asBool() : was;
    // Switching on stores false first (want true, was false) and saves it before activation. If
    // the process ends during Init, the next start finds the plugin off and does not try it again.
    mPluginConfig->SetBool(loadedKey, want && was);  // true only once the plugin runs
    if (entry->pluginType == cZKString("extern") && body.isMember("autoupdate"))
        mPluginConfig->SetBool(cAssetKey("%s.autoupdate", name.GetString()), body["autoupdate"].asBool());
    SavePluginConfig();

    cZKString result;
    if (want && !was) {
        try {
            ActivatePlugin(entry);
        } catch (const std::exception& e) {
            ZKLog(2, kLogINIT, "plugin %s failed to start: %s", name.GetString(), e.what());
        }
        // ActivatePlugin returns nothing and a built-in may fail without an exception, so whether
        // the plugin now runs is what decides. On failure the false saved above stays.
        if (GetPlugin(name, nullptr)) {
            mPluginConfig->SetBool(loadedKey, true);
            SavePluginConfig();
            result.Format("%s activated", name.GetString());
        } else {
            result.Format("%s activation failed", name.GetString());
        }
    } else if (was && !want) {
        cIPlugin* plugin = nullptr;
        if (GetPlugin(name, &plugin)) {
            // Holds the plugin through DeactivatePlugin, which removes it from the list and drops
            // that reference.
            tAutoRefCount<cIPlugin> hold(plugin);
            plugin->Release();
            if (DeactivatePlugin(plugin)) result.Format("%s deactivated", name.GetString());
        }
    } else if (want && was) {
        mPluginConfig->SetBool(loadedKey, true);
        SavePluginConfig();
    }
    ReloadPluginDefs();
    // A post that changed no loaded state gets no result text, so the page sees the title alone.
    if (result.Length() != 0) answer["result"] = result.GetString();
    return static_cast<uint32>(transaction->SetJson(answer));
}
