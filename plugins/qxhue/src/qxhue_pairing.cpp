// Pairing replies applied to the bridge row.
#include "qxhue_pairing.h"

#include "qxhue_json.h"

namespace qxhue {

namespace {

void ApplyElement(const Json::Value& element, uint32 rowId, const cPairingSinks& sinks) {
    if (!element.isObject()) return;
    const Json::Value& error = element["error"];
    if (!error.isNull()) {
        const std::string description = JsonText(error, "description");
        if (JsonInt(error, "type") == kLinkButtonNotPressed) {
            Emit(sinks.debug, "cQXHue::API_AuthorizeBridge() " + description);
            Emit(sinks.alert, description);
        } else {
            Emit(sinks.log, "cQXHue::API_AuthorizeBridge() err: " + description);
        }
        return;
    }
    const Json::Value& success = element["success"];
    if (success.isNull()) return;
    const std::string key = JsonText(success, "username");
    cQXHue_Device row;
    if (!row.SelectById(rowId)) return;
    row.mType.Set("bridge");
    row.mToken.Set(key.c_str());
    if (key.empty() || !row.Save(false)) {
        Emit(sinks.log, std::string("cQXHue::API_AuthorizeBridge() bridge ") + row.mBridgeId.c_str() + " not saved");
        return;
    }
    Emit(sinks.debug, std::string("bridge ") + row.mBridgeId.c_str() + " paired");
    if (sinks.paired) sinks.paired(row);
}

}  // namespace

void ApplyPairing(int32 status, const std::string& reason, const std::string& body, uint32 rowId,
                  const cPairingSinks& sinks) {
    if (status != 200) {
        Emit(sinks.log, "cQXHue::API_AuthorizeBridge() err: " + std::to_string(status) + " " + reason);
        return;
    }
    try {
        const Json::Value reply = ParseReply(body);
        if (!reply.isArray()) return;
        for (const Json::Value& element : reply) ApplyElement(element, rowId, sinks);
    } catch (const Json::Exception& e) {
        Emit(sinks.log, std::string("cQXHue::API_AuthorizeBridge() - Json::Exception() ") + e.what());
    }
}

}  // namespace qxhue
