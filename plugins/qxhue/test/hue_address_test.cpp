// Which discovered bridge addresses are taken, and the URL made of them.
#include <gtest/gtest.h>

#include "qxhue_address.h"

namespace {

// Feeds address and port pairs to BridgeUrl and compares the URL it returns, where an empty string
// means the address was refused. Loopback, private and link-local literals of both IP versions are
// taken, while public addresses, a host name, text after the address and the ports 0 and 70000 are
// not.
TEST(HueBridgeAddress, OnlyLocalIpLiteralsAreTaken) {
    const struct {
        std::string address;
        // No port and 443, the https default, both give a URL without a port; 8443 is appended as
        // :8443.
        std::optional<long long> port;
        std::string url;  // empty: refused
    } kCases[] = {
        {"127.0.0.2", std::nullopt, "https://127.0.0.2"},
        {"127.0.0.3", 8443, "https://127.0.0.3:8443"},
        {"192.168.1.20", 443, "https://192.168.1.20"},
        {"10.0.0.5", std::nullopt, "https://10.0.0.5"},
        {"172.16.0.1", std::nullopt, "https://172.16.0.1"},
        {"172.31.255.1", std::nullopt, "https://172.31.255.1"},
        {"169.254.3.4", std::nullopt, "https://169.254.3.4"},
        {"::1", std::nullopt, "https://[::1]"},
        {"fe80::1", 444, "https://[fe80::1]:444"},
        {"fd12:3456::1", std::nullopt, "https://[fd12:3456::1]"},
        {"8.8.8.8", std::nullopt, ""},
        {"172.32.0.1", std::nullopt, ""},
        {"2001:db8::1", std::nullopt, ""},
        {"bridge.example.com", std::nullopt, ""},
        {"192.168.1.20/evil", std::nullopt, ""},
        {"192.168.1.20", 0, ""},
        {"192.168.1.20", 70000, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : kCases) {
        std::string why;
        EXPECT_EQ(c.url, qxhue::BridgeUrl(c.address, c.port, why)) << c.address;
        EXPECT_EQ(c.url.empty(), !why.empty()) << c.address;
    }
}

}  // namespace
