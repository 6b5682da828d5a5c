#pragma once
// The address of a bridge the discovery service reports. The reply comes from the internet, so
// only an IP literal of the local network counts (loopback, private, link-local, unique-local):
// a host name or a public address could send the application key elsewhere.
#include <optional>
#include <string>

namespace qxhue {

// "https://<ip>" (IPv6 in brackets), with ":<port>" when a port other than 443 is given; empty
// with `why` set when the address or port is refused.
std::string BridgeUrl(const std::string& address, std::optional<long long> port, std::string& why);

}  // namespace qxhue
