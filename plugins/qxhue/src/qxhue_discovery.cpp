// Discovery replies applied to the bridge rows.
#include "qxhue_discovery.h"

#include <json/json.h>

#include <optional>

#include "qxhue_address.h"
#include "qxhue_json.h"
#include "qxhue_model_device.h"

namespace qxhue {

namespace {

void ApplyElement(const Json::Value& element, const tLogLine& log) {
    // JsonText and JsonInt throw on a missing or wrongly typed member. That ends the loop in
    // ApplyDiscovery: elements already saved stay, later ones are not looked at.
    const std::string id = JsonText(element, "id");
    const std::string address = JsonText(element, "internalipaddress");
    std::optional<long long> port;
    // The port may be absent, which BridgeUrl takes as the default, but if present it has to be a
    // whole number.
    if (element.isMember("port")) {
        port = JsonInt(element, "port");
    }
    std::string why;
    const std::string url = BridgeUrl(address, port, why);
    if (url.empty() || id.empty()) {
        log("cQXHue::API_GetHubIPAddress() bridge " + id + " refused: " + (id.empty() ? "empty id" : why));
        return;
    }
    cQXHue_Device row;
    if (row.SelectByBridgeId(cZKString(id.c_str()))) {
        // An unchanged address causes no write, which is the usual case when discovery is
        // repeated.
        if (cZKString(row.mUrl.c_str()).Compare(cZKString(url.c_str()), cZKString::kNoCase) == 0) return;
        // Only the address is changed in the loaded row, so a bridge that moved keeps its token
        // and need not be paired again.
        row.mUrl.Set(url.c_str());
        if (!row.Save(false)) log("cQXHue::API_GetHubIPAddress() bridge " + id + " not saved");
        return;
    }
    cQXHue_Device fresh;
    // The type makes Save choose the bridge insert. No token is set here, so ReadBridges passes
    // the row over until it is paired.
    fresh.mType.Set("bridge");
    fresh.mBridgeId.Set(id.c_str());
    fresh.mUrl.Set(url.c_str());
    if (!fresh.Save(true)) log("cQXHue::API_GetHubIPAddress() bridge " + id + " not saved");
}

}  // namespace

void ApplyDiscovery(int32 status, const std::string& reason, const std::string& body, const tLogLine& log) {
    if (status != 200) {
        log("cQXHue::API_GetHubIPAddress() err: " + std::to_string(status) + " " + reason);
        return;
    }
    try {
        const Json::Value reply = ParseReply(body);
        // A body that could not be parsed arrives as a null value and ends here too, without a log
        // line.
        if (!reply.isArray()) return;
        for (const Json::Value& element : reply) ApplyElement(element, log);
    } catch (const Json::Exception& e) {
        log(std::string("cQXHue::API_GetHubIPAddress() - Json::Exception() ") + e.what());
    }
}

}  // namespace qxhue
