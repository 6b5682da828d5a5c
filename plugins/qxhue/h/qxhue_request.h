#pragma once
// The pieces of a bridge request: the key header's customiser, the light command bodies and the
// pairing body.
#include <string>

#include "zknetman.h"

namespace qxhue {

constexpr const char* kKeyHeader = "hue-application-key";
constexpr const char* kGroupOnBody = R"({"on":{"on":true}})";
constexpr const char* kGroupOffBody = R"({"on":{"on":false}})";
// The bridge takes it with the blank after the colon; sent as it is.
constexpr const char* kSceneRecallBody = R"({"recall":{"action": "active"}})";

// Adds the application key to a request; refuses (nothing is sent) when the key is empty or the
// URL is not https, so the key never travels in clear.
cIZKNetMan::tCustomiser KeyCustomiser(std::string key);

// "qxhue#" and up to 19 letters, digits or '-' of the host name (the bridge lists the device
// type on its pairing page).
std::string PairingDeviceType(const std::string& hostName);
// {"devicetype":<type>,"generateclientkey":true}, written by the JSON writer.
std::string PairingBody(const std::string& deviceType);

}  // namespace qxhue
