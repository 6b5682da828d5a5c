// Bridge resource replies applied to the Hue tables.
#include "qxhue_reads.h"

#include <strings.h>

#include "qxdatabase.h"
#include "qxhue_json.h"
#include "qxhue_model_group.h"
#include "qxhue_model_scene.h"

namespace qxhue {

namespace {

bool Same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

const char* Name(eHueRead read) { return read == eHueRead::kBridge ? "API_ResourceBridge" : "API_ResourceDevices"; }

const Json::Value& Data(const Json::Value& reply) {
    const Json::Value& data = reply["data"];
    if (!data.isArray()) throw Json::LogicError("member \"data\" is not an array");
    return data;
}

std::string Name(const Json::Value& element) { return JsonText(element["metadata"], "name"); }

bool ApplyBridge(const Json::Value& reply, cQXHue_Device& bridge) {
    for (const Json::Value& e : Data(reply)) {
        if (!Same(JsonText(e, "bridge_id"), bridge.mBridgeId.c_str())) continue;
        bridge.mDeviceId.Set(JsonText(e["owner"], "rid").c_str());
        bridge.mBridgeResId.Set(JsonText(e, "id").c_str());
        bridge.mTimezone.Set(JsonText(e["time_zone"], "time_zone").c_str());
        bridge.Save(false);
        return true;
    }
    return false;
}

void ApplyDevices(const Json::Value& reply, const cQXHue_Device& bridge, const cReadSinks& sinks) {
    for (const Json::Value& e : Data(reply)) {
        const std::string id = JsonText(e, "id");
        const std::string name = Name(e);
        const Json::Value& services = e["services"];
        bool isBridge = false;
        for (const Json::Value& s : services) isBridge = isBridge || Same(JsonText(s, "rtype"), "bridge");
        cQXHue_Device d;
        bool found = d.SelectByDeviceId(cZKString(id.c_str()));
        // The bridge's own entry belongs to the bridge row: a second, key-less bridge row would
        // be paired by nobody.
        if (!found && isBridge) {
            d = bridge;
            found = true;
        }
        if (!found || d.mDeviceId.c_str()[0] == '\0') d.mDeviceId.Set(id.c_str());
        d.mOwnerId.Set(bridge.mId.Get());
        d.mName.Set(name.c_str());
        for (const Json::Value& s : services) {
            const std::string rtype = JsonText(s, "rtype");
            const std::string rid = JsonText(s, "rid");
            if (Same(rtype, "light")) {
                d.mType.Set(rtype.c_str());
                d.mLightResId.Set(rid.c_str());
            } else if (Same(rtype, "bridge")) {
                d.mType.Set(rtype.c_str());
                d.mBridgeResId.Set(rid.c_str());
            } else if (Same(rtype, "zigbee_connectivity")) {
                d.mZigbeeResId.Set(rid.c_str());
            } else if (Same(rtype, "entertainment")) {
                d.mEntertainmentResId.Set(rid.c_str());
            }
        }
        if (!d.Save(!found)) Emit(sinks.log, "cQXHue::API_ResourceDevices() device " + id + " not saved");
    }
}

void ApplyRooms(const Json::Value& reply, const cQXHue_Device& bridge, const cReadSinks& sinks) {
    for (const Json::Value& e : Data(reply)) {
        const std::string id = JsonText(e, "id");
        const std::string name = Name(e);
        const std::string type = JsonText(e, "type");
        cQXHue_Group g;
        const bool found = g.SelectByGroupId(cZKString(id.c_str()));
        if (!found) g.mGroupId.Set(id.c_str());
        g.mOwnerId.Set(bridge.mId.Get());
        g.mName.Set(name.c_str());
        g.mType.Set(type.c_str());
        for (const Json::Value& s : e["services"])
            if (Same(JsonText(s, "rtype"), "grouped_light")) g.mLightGroupResId.Set(JsonText(s, "rid").c_str());
        if (!(found ? g.UpdateAll() : g.Save(true)))
            Emit(sinks.log, "cQXHue::API_ResourceDevices() room " + id + " not saved");
    }
}

void ApplyScenes(const Json::Value& reply, const cQXHue_Device& bridge, const cReadSinks& sinks) {
    for (const Json::Value& e : Data(reply)) {
        const std::string id = JsonText(e, "id");
        const std::string name = Name(e);
        const std::string room = JsonText(e["group"], "rid");
        cQXHue_Scene s;
        const bool found = s.SelectBySceneId(cZKString(id.c_str()));
        if (!found) s.mSceneId.Set(id.c_str());
        s.mOwnerId.Set(bridge.mId.Get());
        s.mName.Set(name.c_str());
        s.mGroupId.Set(room.c_str());
        if (!(found ? s.UpdateAll() : s.Save(true)))
            Emit(sinks.log, "cQXHue::API_ResourceDevices() scene " + id + " not saved");
    }
}

}  // namespace

bool ApplyRead(eHueRead read, int32 status, const std::string& reason, const std::string& body, uint32 rowId,
               cQXHue_Device& bridge, const cReadSinks& sinks) {
    const std::string name = Name(read);
    if (status != 200) {
        Emit(sinks.log, "cQXHue::" + name + "() err: " + std::to_string(status) + " " + reason);
        return false;
    }
    qxdb::cTransaction transaction("qxhue_read");
    bool next = false;
    try {
        const Json::Value reply = ParseReply(body);
        const Json::Value& errors = reply.isObject() ? reply["errors"] : Json::Value::nullSingleton();
        if (errors.isArray() && !errors.empty()) {
            if (read != eHueRead::kBridge) {
                Emit(sinks.debug, body);
                Emit(sinks.log, "API_ResourceDevices error");
            }
            return false;
        }
        if (!bridge.SelectById(rowId)) return false;
        switch (read) {
            case eHueRead::kBridge:
                next = ApplyBridge(reply, bridge);
                break;
            case eHueRead::kDevices:
                ApplyDevices(reply, bridge, sinks);
                next = true;
                break;
            case eHueRead::kRooms:
                ApplyRooms(reply, bridge, sinks);
                next = true;
                break;
            case eHueRead::kScenes:
                ApplyScenes(reply, bridge, sinks);
                break;
        }
    } catch (const Json::Exception& e) {
        Emit(sinks.log, "cQXHue::" + name + "() - Json::Exception() " + e.what());
        next = false;
    }
    // Rows written before a malformed element stay.
    if (transaction.IsOpen()) transaction.Commit();
    return next;
}

}  // namespace qxhue
