// The pieces of a bridge request: the key header only on https with a key, the pairing body.
#include <gtest/gtest.h>
#include <json/json.h>

#include "config.h"
#include "qxhue_request.h"

namespace {

TEST(HueRequest, TheKeyGoesOnlyToHttpsUrlsAndNeverEmpty) {
    const struct {
        const char* key;
        const char* url;
        bool sent;
    } kCases[] = {
        {"k-123", "https://127.0.0.2/clip/v2/resource/device", true},
        {"k-123", "HTTPS://127.0.0.2/clip/v2/resource/device", true},
        {"", "https://127.0.0.2/clip/v2/resource/device", false},
        {"k-123", "http://127.0.0.2/clip/v2/resource/device", false},
        {"k-123", "https:/", false},
        {"k-123", "", false},
    };
    const cAssetKey header = cAssetKey::FromText("hue-application-key");
    for (const auto& c : kCases) {
        cConfig headers;
        const bool sent = qxhue::KeyCustomiser(c.key)(3, headers, cZKString(c.url), cZKString(""), cZKString(""));
        EXPECT_EQ(c.sent, sent) << c.url;
        EXPECT_EQ(c.sent ? std::string(c.key) : std::string(), headers.GetString(header).GetString()) << c.url;
    }
}

TEST(HueRequest, ThePairingBodyIsJsonWhateverTheHostName) {
    const struct {
        const char* host;
        const char* type;
    } kCases[] = {
        {"studio-pc", "qxhue#studio-pc"},
        {"my.host_name", "qxhue#myhostname"},
        {"abcdefghijklmnopqrstuvwxyz", "qxhue#abcdefghijklmnopqrs"},
        {"\"}, \"x\":1", "qxhue#x1"},
        {"", "qxhue#"},
    };
    for (const auto& c : kCases) {
        const std::string type = qxhue::PairingDeviceType(c.host);
        EXPECT_EQ(c.type, type) << c.host;
        const std::string body = qxhue::PairingBody(type);
        EXPECT_EQ(std::string("{\"devicetype\":\"") + c.type + "\",\"generateclientkey\":true}", body);
    }
    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(qxhue::PairingBody("a\"b"), parsed));
    EXPECT_EQ("a\"b", parsed["devicetype"].asString());
}

}  // namespace
