// Which discovered bridge addresses are taken.
#include "qxhue_address.h"

#include <arpa/inet.h>

#include <cstdint>

namespace qxhue {

namespace {

// Takes the four octets in network order, as inet_pton writes them. The mask keeps the upper half
// of the second octet, so 172.16 to 172.31 pass: 20 & 0xF0 is 16, but 32 & 0xF0 is 32 and is
// refused.
bool LocalV4(const unsigned char* a) {
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254);
}

// Besides loopback this takes fe80::/10 and fc00::/7. An IPv4 address mapped into IPv6 matches
// none of them and is refused, even when the IPv4 part is local.
bool LocalV6(const unsigned char* a) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    bool loopback = true;
    for (int i = 0; i < 16; ++i) loopback = loopback && a[i] == kLoopback[i];
    return loopback || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) || (a[0] & 0xFE) == 0xFC;
}

}  // namespace

// An empty result means refused, with the cause in why; on success why is left untouched. Host
// names are refused too, as inet_pton reads numeric addresses only.
std::string BridgeUrl(const std::string& address, std::optional<long long> port, std::string& why) {
    unsigned char bytes[16];
    std::string host;
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        if (!LocalV4(bytes)) {
            why = "not a local network address: " + address;
            return {};
        }
        host = address;
    } else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        if (!LocalV6(bytes)) {
            why = "not a local network address: " + address;
            return {};
        }
        // The brackets keep the colons of the address apart from the one before the port; HostOf
        // takes them off again.
        host = "[" + address + "]";
    } else {
        why = "not an IP address: " + address;
        return {};
    }
    if (port && (*port < 1 || *port > 65535)) {
        why = "bad port: " + std::to_string(*port);
        return {};
    }
    // Port 443 is left out, so a reply that names it and one that does not give the same text, and
    // ApplyElement sees no change.
    std::string url = "https://" + host;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on ":" + std::string inlined.
    if (port && *port != 443) {
        url += ':';
        url += std::to_string(*port);
    }
    return url;
}

}  // namespace qxhue
