// The Hue plugin's admin routes: the setup, the bridges and devices, the rooms and the scenes.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "pluginconfig.h"
#include "qxhue.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "zkhttprequest.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zkprocess.h"
#include "zklog.h"
#include "zktls.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

const char* const kDataPlugin = "/plugin/qxhue/data/plugin";
const char* const kConfigPlugin = "/plugin/qxhue/config/plugin";
const char* const kDataDevices = "/plugin/qxhue/data/devices";
const char* const kDataDevice = "/plugin/qxhue/data/device";
const char* const kDeleteDevice = "/plugin/qxhue/delete/device";
const char* const kConfigBridge = "/plugin/qxhue/config/bridge";
const char* const kSetBridge = "/plugin/qxhue/set/bridge";
const char* const kSetLight = "/plugin/qxhue/set/light";
const char* const kDataGroup = "/plugin/qxhue/data/group";
const char* const kConfigGroup = "/plugin/qxhue/config/group";
const char* const kSetGroup = "/plugin/qxhue/set/group";
const char* const kDeleteGroup = "/plugin/qxhue/delete/group";
const char* const kDataGroups = "/plugin/qxhue/data/groups";
const char* const kGroupTypes = "/plugin/qxhue/options/grouptype";
const char* const kGroupClasses = "/plugin/qxhue/options/groupclass";
const char* const kDataScene = "/plugin/qxhue/data/scene";
const char* const kConfigScene = "/plugin/qxhue/config/scene";
const char* const kSetScene = "/plugin/qxhue/set/scene";
const char* const kDeleteScene = "/plugin/qxhue/delete/scene";
const char* const kDataScenes = "/plugin/qxhue/data/scenes";
const char* const kTest = "/plugin/qxhue/test";

constexpr uint32 kNewRecord = 0xFFFFFFFFu;

// Grid cells are HTML: the names a bridge reports are escaped; the marks the records write
// ("&#x2718;") stay as they are.
void EscapeCells(Json::Value& cells) {
    for (Json::Value& cell : cells)
        if (cell.isString() && cell.asString().rfind("&#x", 0) != 0) cell = qxweb::EscapeText(cell.asCString(), true);
}

const char* const kGroupTypeNames[] = {"Luminaire", "Lightsource", "LightGroup", "Room", "Entertainment", "Zone"};
const char* const kGroupClassNames[] = {
    "Living room", "Kitchen",  "Dining",  "Bedroom",   "Kids bedroom", "Bathroom",   "Nursery", "Recreation",
    "Office",      "Gym",      "Hallway", "Toilet",    "Front door",   "Garage",     "Terrace", "Garden",
    "Driveway",    "Carport",  "Other",   "Home",      "Downstairs",   "Upstairs",   "Top floor", "Attic",
    "Guest room",  "Staircase", "Lounge", "Man cave",  "Computer",     "Studio",     "Music",   "TV",
    "Reading",     "Closet",   "Storage", "Laundry room", "Balcony",   "Porch",      "Barbecue", "Pool"};

bool Is(cHttpTransaction* t, const char* route) { return t->mRequest.mUrl.StartsWith(cZKString(route)); }

// A name's key id: h = 5381, then h * 33 + c for each character taken as signed, modulo 2^32.
uint32 NameId(const char* name) {
    uint32 h = 5381;
    for (const char* c = name; *c != '\0'; ++c) h = h * 33u + static_cast<uint32>(static_cast<int32>(static_cast<signed char>(*c)));
    return h;
}

template <size_t N>
Json::Value Options(const char* const (&names)[N]) {
    Json::Value list(Json::arrayValue);
    for (const char* name : names) {
        Json::Value option(Json::objectValue);
        option["text"] = name;
        option["value"] = NameId(name);
        list.append(option);
    }
    return list;
}

// A request parameter: the query's field, else the JSON body's member of that name.
cZKString Param(cHttpTransaction* t, const char* name) {
    const cZKString& query = t->mRequest.mQuery.GetString(Key(name));
    if (query.Length() > 0) return query;
    const cZKString& body = t->mRequest.mBody;
    if (body.Length() == 0) return cZKString();
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (form.Get() == nullptr || !form->LoadRawJSON(body.GetString(), body.Length())) return cZKString();
    return cZKString(form->GetString(Key(name)));
}

// A signed 32-bit record id; 0 for anything that is not one.
int32 SignedId(const cZKString& text) {
    if (text.Length() == 0) return 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.GetString(), &end, 10);
    if (end == nullptr || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return 0;
    return static_cast<int32>(v);
}

bool TextIsTrue(const cZKString& text) {
    tAutoRefCount<cIConfig> value(cConfig::Create());
    if (value.Get() == nullptr) return false;
    value->SetString(Key("value"), text);
    return value->GetBool(Key("value"), false);
}

Json::Value Action(const char* title, const char* result) {
    Json::Value answer(Json::objectValue);
    answer["title"] = title;
    answer["result"] = result;
    return answer;
}

// The form's "id": a record id, or kNewRecord for -1.
uint32 FormId(cIConfig* body) {
    const cZKString& text = body->GetString(kKey_id);
    if (text == "-1") return kNewRecord;
    return body->GetUint32(kKey_id, 0);
}

}  // namespace

void cQXHue::RegisterRoutes() {
    tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer);
    if (httpd.Get() == nullptr) return;
    typedef uint32 (cQXHue::*tHandler)(cHttpTransaction*);
    const struct {
        const char* mPath;
        tHandler mHandler;
        const char* mName;
        bool mPostOnly;
    } routes[] = {
        {kDataPlugin, &cQXHue::OnHttpPlugin, "cQXHue::OnHttpPlugin", false},
        {kConfigPlugin, &cQXHue::OnHttpPlugin, "cQXHue::OnHttpPlugin", true},
        {kDataDevices, &cQXHue::OnHttpDevices, "cQXHue::OnHttpDevices", false},
        {kDataDevice, &cQXHue::OnHttpDevices, "cQXHue::OnHttpDevices", false},
        {kDeleteDevice, &cQXHue::OnHttpDevices, "cQXHue::OnHttpDevices", true},
        {kConfigBridge, &cQXHue::OnHttpDevices, "cQXHue::OnHttpDevices", true},
        {kSetBridge, &cQXHue::OnHttpDevices, "cQXHue::OnHttpDevices", true},
        {kSetLight, &cQXHue::OnHttpLights, "cQXHue::OnHttpLights", true},
        {kDataGroup, &cQXHue::OnHttpGroups, "cQXHue::OnHttpGroups", false},
        {kConfigGroup, &cQXHue::OnHttpGroups, "cQXHue::OnHttpGroups", true},
        {kSetGroup, &cQXHue::OnHttpGroups, "cQXHue::OnHttpGroups", true},
        {kDeleteGroup, &cQXHue::OnHttpGroups, "cQXHue::OnHttpGroups", true},
        {kDataGroups, &cQXHue::OnHttpGroups, "cQXHue::OnHttpGroups", false},
        {kGroupTypes, &cQXHue::OnHttpGroups, "cQXHue::OnHttpGroups", false},
        {kGroupClasses, &cQXHue::OnHttpGroups, "cQXHue::OnHttpGroups", false},
        {kDataScene, &cQXHue::OnHttpScenes, "cQXHue::OnHttpScenes", false},
        {kConfigScene, &cQXHue::OnHttpScenes, "cQXHue::OnHttpScenes", true},
        {kSetScene, &cQXHue::OnHttpScenes, "cQXHue::OnHttpScenes", true},
        {kDeleteScene, &cQXHue::OnHttpScenes, "cQXHue::OnHttpScenes", true},
        {kDataScenes, &cQXHue::OnHttpScenes, "cQXHue::OnHttpScenes", false},
        {kTest, &cQXHue::OnHttpTest, "cQXHue::OnHttpTest", false},
    };
    for (const auto& r : routes)
        httpd->AddUrlHandler(cZKString(r.mPath),
                             NewCallback<cQXHue, cHttpTransaction>(
                                 this, r.mHandler,
                                 // Every change is a POST, which the server's cross-site check has passed.
                                 r.mPostOnly ? qxweb::Only(cZKHttpRequest::kMethodPost)
                                             : std::function<bool(cHttpTransaction*)>(),
                                 r.mName));
}

// --- Plugin ---------------------------------------------------------------------------------------

Json::Value cQXHue::PluginData() {
    Json::Value answer(Json::objectValue);
    answer["pluginEnabled"] = IsEnabled();
    for (const char* key : {"hub_id", "hub_ipaddr", "bridge_ca_file"}) answer[key] = Setting(key).GetString() ? Setting(key).GetString() : "";
    const cZKString discovery = Setting("discovery_url");
    answer["discovery_url"] = discovery.Length() > 0 ? discovery.GetString() : kDiscoveryDefault;
    answer["enableWidget"] = mWidget.IsSwitchedOn();
    return answer;
}

Json::Value cQXHue::UpdatePluginSetup(cIConfig* body) {
    const char* title = "Update Plugin Setup";
    if (body == nullptr || mConfig.Get() == nullptr) return Action(title, "Failed");
    uint8 enabled = cIConfig::kChangeUnchanged, widget = cIConfig::kChangeUnchanged;
    const bool wasEnabled = IsEnabled(), wasWidget = mWidget.IsSwitchedOn();
    mConfig->SetBool(kKey_pluginEnabled, body->GetBool(kKey_pluginEnabled, false));
    mConfig->SetBool(Key("enableWidget"), body->GetBool(Key("enableWidget"), false));
    if (IsEnabled() != wasEnabled) enabled = IsEnabled() ? cIConfig::kChangeOn : cIConfig::kChangeOff;
    if (mWidget.IsSwitchedOn() != wasWidget) widget = mWidget.IsSwitchedOn() ? cIConfig::kChangeOn : cIConfig::kChangeOff;
    bool changed = false;
    // The bridges' CA and the discovery service, when the page sends them.
    for (const char* key : {"bridge_ca_file", "discovery_url"}) {
        if (!body->IsSwitchPresent(Key(key))) continue;
        const cZKString value(body->GetString(Key(key)));
        if (value == Setting(key)) continue;
        mConfig->SetString(Key(key), value);
        changed = true;
    }
    // A save the store refuses is answered as failed, whatever it switched.
    if (!static_cast<cPluginConfig*>(mConfig.Get())->Save()) return Action(title, "Failed");
    if (changed) {
        // The trust entries follow the CA setting at once.
        for (const std::string& host : mTrustedHosts) ZKTls::RemoveHostTrust(host);
        mTrustedHosts.clear();
        TrustAllBridges();
    }
    const char* result = changed ? "Successful" : "No Change";
    if (enabled != cIConfig::kChangeUnchanged) {
        SetNextEvent(enabled == cIConfig::kChangeOn ? qxhue::kEventEnable : qxhue::kEventDisable);
        result = "Successful";
    }
    if (widget != cIConfig::kChangeUnchanged) {
        mWidget.OnSwitch(widget);
        result = "Successful";
    }
    return Action(title, result);
}

uint32 cQXHue::OnHttpPlugin(cHttpTransaction* t) {
    if (Is(t, kDataPlugin)) return qxweb::Answer(t, PluginData());
    if (Is(t, kConfigPlugin)) {
        // The page's fields and what each takes; what a post leaves out keeps its value. The
        // bridge's id and address come from discovery and are only shown.
        Json::Value refusal;
        tAutoRefCount<cIConfig> body = qxweb::ReadSettings(
            t, "Update Plugin Setup",
            {qxweb::FlagField("pluginEnabled"), qxweb::FlagField("enableWidget"), qxweb::TextField("hub_id", 256),
             qxweb::TextField("hub_ipaddr", 256), qxweb::TextField("bridge_ca_file", 1024),
             qxweb::TextField("discovery_url", 1024)},
            mConfig.Get(), refusal);
        if (body.Get() == nullptr) return qxweb::Answer(t, refusal);
        return qxweb::Answer(t, UpdatePluginSetup(body.Get()));
    }
    return 0;
}

uint32 cQXHue::OnHttpTest(cHttpTransaction* t) { return qxweb::Answer(t, Action("Test Light", "Successful")); }

uint32 cQXHue::OnHttpLights(cHttpTransaction*) { return 0; }

// --- Bridges and devices --------------------------------------------------------------------------

Json::Value cQXHue::SaveBridge(cIConfig* body) {
    if (body == nullptr) return Action("Update Bridge", "Failed");
    const uint32 id = FormId(body);
    // Bridges enter through discovery only: a typed address could send the key anywhere.
    if (id == kNewRecord) return Action("Add Bridge", "Failed");
    cQXHue_Device bridge;
    if (!bridge.SelectById(id)) return Action("Update Bridge", "Failed");
    bridge.mName.Set(body->GetString(Key("name")).GetString());
    return Action("Update Bridge", bridge.Save(false) ? "Successful" : "Failed");
}

Json::Value cQXHue::PairBridge(cHttpTransaction* t) {
    const char* title = "Authorizing Bridge";
    const int32 id = SignedId(Param(t, "id"));
    if (id <= 0) return Action(title, "invalid device id");
    if (Param(t, "field") != "auth") return Action(title, "invalid field");
    const bool pair = TextIsTrue(Param(t, "value"));
    cQXHue_Device bridge;
    if (!bridge.SelectById(static_cast<uint32>(id)) || cZKString(bridge.mType.c_str()) != "bridge")
        return Action(title, "unknown bridge record");
    if (pair) {
        API_AuthorizeBridge(bridge, PairingDeviceType());
        return Action(title, "success");
    }
    // Un-pairing: the key is dropped and the certificate will be learnt again.
    bridge.mToken.Set("");
    if (!bridge.Save(false)) return Action(title, "Failed");
    ForgetBridgeTrust(bridge);
    return Action(title, "bridge token cleared");
}

uint32 cQXHue::OnHttpDevices(cHttpTransaction* t) {
    if (Is(t, kDataDevices)) {
        return qxweb::Grid(t, cQXHue_Device::kGridColumns, [](cDBPredicate& predicate, Json::Value& rows) {
            cQXHue_Device device;
            device.SelectAll(predicate, [&] {
                rows.append(qxweb::GridRow(device.mId.Get(), [&](Json::Value& cells) {
                    device.ToJsonCells(cells);
                    EscapeCells(cells);
                }));
                return true;
            });
            return device.mCount;
        });
    }
    if (Is(t, kDataDevice)) {
        cQXHue_Device device;
        device.SelectById(qxweb::QueryId(t));
        Json::Value answer(Json::objectValue);
        device.ToJson(answer);
        return qxweb::Answer(t, answer);
    }
    if (Is(t, kConfigBridge)) {
        tAutoRefCount<cIConfig> body = qxweb::ReadObjectBody(t, "cQXHue::SaveBridge()");
        return qxweb::Answer(t, SaveBridge(body.Get()));
    }
    if (Is(t, kSetBridge)) return qxweb::Answer(t, PairBridge(t));
    if (Is(t, kDeleteDevice)) {
        const uint32 id = qxweb::RequestId(t);
        return qxweb::Answer(t, qxweb::Result("Delete Device", id != 0 && cQXHue_Device::DeleteById(id)));
    }
    return 0;
}

// --- Rooms and scenes ------------------------------------------------------------------------------

Json::Value cQXHue::SaveGroup(cIConfig* body) {
    if (body == nullptr) return Action("Update Group", "Failed");
    const uint32 id = FormId(body);
    const bool insert = id == kNewRecord;
    const char* title = insert ? "Add Group" : "Update Group";
    cQXHue_Group group;
    if (!insert && !group.SelectById(id)) return Action(title, "Failed");
    return Action(title, group.FromConfig(body) && group.Save(insert) ? "Successful" : "Failed");
}

Json::Value cQXHue::SaveScene(cIConfig* body) {
    if (body == nullptr) return Action("Update Scene", "Failed");
    const uint32 id = FormId(body);
    const bool insert = id == kNewRecord;
    const char* title = insert ? "Add Scene" : "Update Scene";
    cQXHue_Scene scene;
    if (!insert && !scene.SelectById(id)) return Action(title, "Failed");
    return Action(title, scene.FromConfig(body) && scene.Save(insert) ? "Successful" : "Failed");
}

Json::Value cQXHue::SetGroup(cHttpTransaction* t) {
    const char* title = "Set Group State";
    const int32 id = SignedId(Param(t, "id"));
    if (id <= 0) return Action(title, "invalid group id");
    if (Param(t, "field") != "onoff") return Action(title, "invalid field");
    const bool on = TextIsTrue(Param(t, "value"));
    cQXHue_Group group;
    if (!group.SelectById(static_cast<uint32>(id))) return Action(title, "unknown group record");
    // No success for a command that cannot reach its bridge.
    if (!API_GroupOnOff(group, on)) return Action(title, "bridge unavailable");
    return Action(title, on ? "Lights On" : "Lights Off");
}

Json::Value cQXHue::SetScene(cHttpTransaction* t) {
    const char* title = "Set Scene State";
    const int32 id = SignedId(Param(t, "id"));
    if (id <= 0) return Action(title, "invalid scene id");
    if (Param(t, "field") != "onoff") return Action(title, "invalid field");
    const bool on = TextIsTrue(Param(t, "value"));
    cQXHue_Scene scene;
    if (!scene.SelectById(static_cast<uint32>(id))) return Action(title, "unknown scene record");
    if (!on) return Action(title, "Scene Not Active");
    if (!API_SceneRecall(scene)) return Action(title, "bridge unavailable");
    return Action(title, "Scene Active");
}

uint32 cQXHue::OnHttpGroups(cHttpTransaction* t) {
    if (Is(t, kGroupTypes)) return qxweb::Answer(t, Options(kGroupTypeNames));
    if (Is(t, kGroupClasses)) return qxweb::Answer(t, Options(kGroupClassNames));
    if (Is(t, kDataGroups)) {
        return qxweb::Grid(t, cQXHue_Group::kGridColumns, [](cDBPredicate& predicate, Json::Value& rows) {
            cQXHue_Group group;
            group.SelectAll(predicate, [&] {
                rows.append(qxweb::GridRow(group.mId.Get(), [&](Json::Value& cells) {
                    group.ToJsonCells(cells);
                    EscapeCells(cells);
                }));
                return true;
            });
            return group.mCount;
        });
    }
    if (Is(t, kDataGroup)) {
        cQXHue_Group group;
        group.SelectById(qxweb::QueryId(t));
        Json::Value answer(Json::objectValue);
        group.ToJson(answer);
        return qxweb::Answer(t, answer);
    }
    if (Is(t, kConfigGroup)) {
        tAutoRefCount<cIConfig> body = qxweb::ReadObjectBody(t, "cQXHue::SaveGroup()");
        return qxweb::Answer(t, SaveGroup(body.Get()));
    }
    if (Is(t, kSetGroup)) return qxweb::Answer(t, SetGroup(t));
    if (Is(t, kDeleteGroup)) {
        const uint32 id = qxweb::RequestId(t);
        return qxweb::Answer(t, qxweb::Result("Delete Group", id != 0 && cQXHue_Group::DeleteById(id)));
    }
    return 0;
}

uint32 cQXHue::OnHttpScenes(cHttpTransaction* t) {
    if (Is(t, kDataScenes)) {
        return qxweb::Grid(t, cQXHue_Scene::kGridColumns, [](cDBPredicate& predicate, Json::Value& rows) {
            cQXHue_Scene scene;
            scene.SelectAll(predicate, [&] {
                rows.append(qxweb::GridRow(scene.mId.Get(), [&](Json::Value& cells) {
                    scene.ToJsonCells(cells);
                    // The room the scene belongs to, when it was read.
                    cQXHue_Group group;
                    if (scene.mGroupId.c_str()[0] != '\0' && group.SelectByGroupId(cZKString(scene.mGroupId.c_str())))
                        cells.append(group.mName.c_str());
                    EscapeCells(cells);
                }));
                return true;
            });
            return scene.mCount;
        });
    }
    if (Is(t, kDataScene)) {
        cQXHue_Scene scene;
        scene.SelectById(qxweb::QueryId(t));
        Json::Value answer(Json::objectValue);
        scene.ToJson(answer);
        return qxweb::Answer(t, answer);
    }
    if (Is(t, kConfigScene)) {
        tAutoRefCount<cIConfig> body = qxweb::ReadObjectBody(t, "cQXHue::SaveScene()");
        return qxweb::Answer(t, SaveScene(body.Get()));
    }
    if (Is(t, kSetScene)) return qxweb::Answer(t, SetScene(t));
    if (Is(t, kDeleteScene)) {
        const uint32 id = qxweb::RequestId(t);
        return qxweb::Answer(t, qxweb::Result("Delete Scene", id != 0 && cQXHue_Scene::DeleteById(id)));
    }
    return 0;
}
