// The Hue plugin's admin routes: the setup, the bridges and devices, the rooms and the scenes.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "pluginconfig.h"
#include "qxhue.h"
#include "qxsettings_change.h"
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

// The longest address or file name the settings page takes (bytes), as its definition shows it.
constexpr int64 kPathBytes = 1024;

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

// A signed 32-bit record id; 0 for anything that is not one.
int32 SignedId(const cZKString& text) {
    if (text.Length() == 0) return 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.GetString(), &end, 10);
    if (end == nullptr || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return 0;
    return static_cast<int32>(v);
}

Json::Value Action(const char* title, const char* result) {
    Json::Value answer(Json::objectValue);
    answer["title"] = title;
    answer["result"] = result;
    return answer;
}

// What a set route is asked: the query's fields over the JSON body's members (the widget posts a
// query, the page its form as JSON), the switch JSON true or false in a body and "true" or
// "false" in a query.
struct cSetRequest {
    cZKString mId, mField;
    bool mOn = false;
};

// False once the refusal (naming the body or the switch) was answered into `answered`.
bool ReadSetRequest(cHttpTransaction* t, const char* title, cSetRequest& out, uint32& answered) {
    Json::Value body(Json::objectValue);
    if (t->mRequest.mBody.Length() > 0 && !qxweb::ReadJsonObject(t, title, body)) {
        answered = qxweb::Refuse(t, title, t->mBodyRefusal);
        return false;
    }
    const Json::Value& members = body;
    auto param = [&](const char* name) -> cZKString {
        const cZKString& query = t->mRequest.mQuery.GetString(Key(name));
        if (query.Length() > 0) return query;
        const Json::Value& v = members[name];
        if (v.isString()) return cZKString(v.asCString());
        if (v.isIntegral() && v.isInt64()) return cZKString(std::to_string(v.asInt64()).c_str());
        return cZKString();
    };
    out.mId = param("id");
    out.mField = param("field");
    const cZKString& value = t->mRequest.mQuery.GetString(Key("value"));
    if (value.Length() > 0) {
        if (value != "true" && value != "false") {
            answered = qxweb::Refuse(t, title, "value must be true or false");
            return false;
        }
        out.mOn = value == "true";
    } else if (body.isMember("value")) {
        if (!body["value"].isBool()) {
            answered = qxweb::Refuse(t, title, "value must be true or false");
            return false;
        }
        out.mOn = body["value"].asBool();
    }
    return true;
}

// The form of one row of `Rec` read and checked: a JSON object whose "id" is -1 (a new row, when
// `adds`) or the id of a stored row, which is loaded into `record`, and whose "name" fits the
// column. False once the refusal naming the field was answered into `answered`.
template <class Rec>
bool ReadRowForm(cHttpTransaction* t, const char* addTitle, const char* updateTitle, const char* noun, bool adds,
                 Rec& record, bool& insert, Json::Value& body, uint32& answered) {
    if (!qxweb::ReadJsonObject(t, updateTitle, body)) {
        answered = qxweb::Refuse(t, updateTitle, t->mBodyRefusal);
        return false;
    }
    std::string refused;
    const Json::Value& id = static_cast<const Json::Value&>(body)["id"];
    const std::string unknown = std::string("id must be ") + (adds ? "-1 or " : "") + "the id of a stored " + noun;
    if (!body.isMember("id") || !qxweb::CheckFields(body, {qxweb::IntField("id", -1, 0xFFFFFFFFll)}, refused)) {
        answered = qxweb::Refuse(t, updateTitle, body.isMember("id") ? refused : unknown);
        return false;
    }
    const int64 number = id.isString() ? std::strtoll(id.asCString(), nullptr, 10) : id.asInt64();
    insert = number == -1;
    const char* title = insert ? addTitle : updateTitle;
    if (insert && !adds) {
        answered = qxweb::Refuse(t, title, std::string("id: ") + noun + "s are added by discovery, not by this form");
        return false;
    }
    if (!insert && !record.SelectById(static_cast<uint32>(number))) {
        answered = qxweb::Refuse(t, title, unknown);
        return false;
    }
    if (!qxweb::CheckFields(body, {qxweb::TextField("name", Rec::kTextBytes)}, refused)) {
        answered = qxweb::Refuse(t, title, refused);
        return false;
    }
    return true;
}

// A room or scene form: an update renames the row, a new row takes the posted name.
template <class Rec>
uint32 SaveNamedRow(cHttpTransaction* t, const char* addTitle, const char* updateTitle, const char* noun) {
    Rec record;
    bool insert = false;
    Json::Value body;
    uint32 answered = 0;
    if (!ReadRowForm(t, addTitle, updateTitle, noun, true, record, insert, body, answered)) return answered;
    const char* title = insert ? addTitle : updateTitle;
    // What the form leaves out keeps its stored value.
    if (body.isMember("name")) record.mName.Set(body["name"].asCString());
    if (!record.Save(insert)) return qxweb::NotStored(t, title);
    return qxweb::Answer(t, qxweb::Result(title, true));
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

bool cQXHue::UpdatePluginSetup(const Json::Value& posted) {
    if (mConfig.Get() == nullptr) return false;
    const bool wasEnabled = IsEnabled(), wasWidget = mWidget.IsSwitchedOn();
    bool trustChanged = false;
    // What the post leaves out keeps its value; a save the store refuses leaves them all as they were.
    const bool saved = qxweb::SaveChange(*mConfig.Get(), [&] {
        for (const char* key : {"pluginEnabled", "enableWidget"})
            if (posted.isMember(key)) mConfig->SetBool(Key(key), posted[key].asBool());
        // The bridges' CA and the discovery service.
        for (const char* key : {"bridge_ca_file", "discovery_url"}) {
            if (!posted.isMember(key)) continue;
            const cZKString value(posted[key].asCString());
            if (value == Setting(key)) continue;
            mConfig->SetString(Key(key), value);
            trustChanged = true;
        }
    });
    if (!saved) return false;
    if (trustChanged) {
        // The trust entries follow the CA setting at once.
        for (const std::string& host : mTrustedHosts) ZKTls::RemoveHostTrust(host);
        mTrustedHosts.clear();
        TrustAllBridges();
    }
    if (IsEnabled() != wasEnabled) SetNextEvent(IsEnabled() ? qxhue::kEventEnable : qxhue::kEventDisable);
    if (mWidget.IsSwitchedOn() != wasWidget) mWidget.OnSwitch(mWidget.IsSwitchedOn() ? cIConfig::kChangeOn : cIConfig::kChangeOff);
    return true;
}

uint32 cQXHue::OnHttpPlugin(cHttpTransaction* t) {
    if (Is(t, kDataPlugin)) return qxweb::Answer(t, PluginData());
    if (Is(t, kConfigPlugin)) {
        const char* const title = "Update Plugin Setup";
        Json::Value posted;
        if (!qxweb::ReadJsonObject(t, title, posted)) return qxweb::Refuse(t, title, t->mBodyRefusal);
        // The page's fields and what each takes, as its definition shows them. The bridge's id
        // and address come from discovery and are only shown.
        std::string refused;
        if (!qxweb::CheckFields(posted,
                                {qxweb::FlagField("pluginEnabled"), qxweb::FlagField("enableWidget"),
                                 qxweb::TextField("bridge_ca_file", kPathBytes), qxweb::TextField("discovery_url", kPathBytes)},
                                refused))
            return qxweb::Refuse(t, title, refused);
        // An empty address is the default one, which the page shows: that address is posted instead.
        if (posted.isMember("discovery_url") && posted["discovery_url"].asString().empty())
            return qxweb::Refuse(t, title, "discovery_url must not be empty");
        if (!UpdatePluginSetup(posted)) return qxweb::NotStored(t, title);
        return qxweb::Answer(t, qxweb::Result(title, true));
    }
    return 0;
}

uint32 cQXHue::OnHttpTest(cHttpTransaction* t) { return qxweb::Answer(t, Action("Test Light", "Successful")); }

uint32 cQXHue::OnHttpLights(cHttpTransaction*) { return 0; }

// --- Bridges and devices --------------------------------------------------------------------------

uint32 cQXHue::SaveBridge(cHttpTransaction* t) {
    // Bridges enter through discovery only: a typed address could send the key anywhere.
    cQXHue_Device bridge;
    bool insert = false;
    Json::Value body;
    uint32 answered = 0;
    if (!ReadRowForm(t, "Add Bridge", "Update Bridge", "bridge", false, bridge, insert, body, answered)) return answered;
    if (body.isMember("name")) bridge.mName.Set(body["name"].asCString());
    if (!bridge.Save(false)) return qxweb::NotStored(t, "Update Bridge");
    return qxweb::Answer(t, qxweb::Result("Update Bridge", true));
}

uint32 cQXHue::PairBridge(cHttpTransaction* t) {
    const char* title = "Authorizing Bridge";
    cSetRequest request;
    uint32 answered = 0;
    if (!ReadSetRequest(t, title, request, answered)) return answered;
    const int32 id = SignedId(request.mId);
    if (id <= 0) return qxweb::Answer(t, Action(title, "invalid device id"));
    if (request.mField != "auth") return qxweb::Answer(t, Action(title, "invalid field"));
    cQXHue_Device bridge;
    if (!bridge.SelectById(static_cast<uint32>(id)) || cZKString(bridge.mType.c_str()) != "bridge")
        return qxweb::Answer(t, Action(title, "unknown bridge record"));
    if (request.mOn) {
        API_AuthorizeBridge(bridge, PairingDeviceType());
        return qxweb::Answer(t, Action(title, "success"));
    }
    // Un-pairing: the key is dropped and the certificate will be learnt again.
    bridge.mToken.Set("");
    if (!bridge.Save(false)) return qxweb::Answer(t, Action(title, "Failed"));
    ForgetBridgeTrust(bridge);
    return qxweb::Answer(t, Action(title, "bridge token cleared"));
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
    if (Is(t, kConfigBridge)) return SaveBridge(t);
    if (Is(t, kSetBridge)) return PairBridge(t);
    if (Is(t, kDeleteDevice)) {
        const uint32 id = qxweb::RequestId(t);
        return qxweb::Answer(t, qxweb::Result("Delete Device", id != 0 && cQXHue_Device::DeleteById(id)));
    }
    return 0;
}

// --- Rooms and scenes ------------------------------------------------------------------------------

uint32 cQXHue::SetGroup(cHttpTransaction* t) {
    const char* title = "Set Group State";
    cSetRequest request;
    uint32 answered = 0;
    if (!ReadSetRequest(t, title, request, answered)) return answered;
    const int32 id = SignedId(request.mId);
    if (id <= 0) return qxweb::Answer(t, Action(title, "invalid group id"));
    if (request.mField != "onoff") return qxweb::Answer(t, Action(title, "invalid field"));
    cQXHue_Group group;
    if (!group.SelectById(static_cast<uint32>(id))) return qxweb::Answer(t, Action(title, "unknown group record"));
    // No success for a command that cannot reach its bridge.
    if (!API_GroupOnOff(group, request.mOn)) return qxweb::Answer(t, Action(title, "bridge unavailable"));
    return qxweb::Answer(t, Action(title, request.mOn ? "Lights On" : "Lights Off"));
}

uint32 cQXHue::SetScene(cHttpTransaction* t) {
    const char* title = "Set Scene State";
    cSetRequest request;
    uint32 answered = 0;
    if (!ReadSetRequest(t, title, request, answered)) return answered;
    const int32 id = SignedId(request.mId);
    if (id <= 0) return qxweb::Answer(t, Action(title, "invalid scene id"));
    if (request.mField != "onoff") return qxweb::Answer(t, Action(title, "invalid field"));
    cQXHue_Scene scene;
    if (!scene.SelectById(static_cast<uint32>(id))) return qxweb::Answer(t, Action(title, "unknown scene record"));
    if (!request.mOn) return qxweb::Answer(t, Action(title, "Scene Not Active"));
    if (!API_SceneRecall(scene)) return qxweb::Answer(t, Action(title, "bridge unavailable"));
    return qxweb::Answer(t, Action(title, "Scene Active"));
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
    if (Is(t, kConfigGroup)) return SaveNamedRow<cQXHue_Group>(t, "Add Group", "Update Group", "group");
    if (Is(t, kSetGroup)) return SetGroup(t);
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
    if (Is(t, kConfigScene)) return SaveNamedRow<cQXHue_Scene>(t, "Add Scene", "Update Scene", "scene");
    if (Is(t, kSetScene)) return SetScene(t);
    if (Is(t, kDeleteScene)) {
        const uint32 id = qxweb::RequestId(t);
        return qxweb::Answer(t, qxweb::Result("Delete Scene", id != 0 && cQXHue_Scene::DeleteById(id)));
    }
    return 0;
}
