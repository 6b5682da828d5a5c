// The pieces of a bridge request.
#include "qxhue_request.h"

#include <json/json.h>
#include <strings.h>

#include <cctype>

#include "zkiconfig.h"

namespace qxhue {

cIZKNetMan::tCustomiser KeyCustomiser(std::string key) {
    return [key = std::move(key)](uint32, cIConfig& headers, const cZKString& url, const cZKString&,
                                  const cZKString&) {
        if (key.empty()) return false;
        if (url.Length() < 8 || strncasecmp(url.GetString(), "https://", 8) != 0) return false;
        headers.SetString(cAssetKey::FromText(kKeyHeader), key.c_str());
        return true;
    };
}

std::string PairingDeviceType(const std::string& hostName) {
    std::string type = "qxhue#";
    size_t kept = 0;
    for (char c : hostName) {
        if (kept == 19) break;
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
            type += c;
            ++kept;
        }
    }
    return type;
}

std::string PairingBody(const std::string& deviceType) {
    Json::Value body(Json::objectValue);
    body["devicetype"] = deviceType;
    body["generateclientkey"] = true;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, body);
}

}  // namespace qxhue
