#pragma once
// Name service, adapter, route and address queries (the stand-ins of the Windows IP helper and
// resolver calls), behind one interface that tests replace with fake tables, plus the mapping of
// errno and resolver errors to the Winsock codes the network layer prints.
#include <string>
#include <vector>

#include "zkplatform_types.h"

namespace ZKPlatform {

// One result of a forward name lookup.
struct cNetAddrEntry {
    int mFamily = 0;    // AF_INET, AF_INET6, or another family number
    uint32 mIPv4 = 0;   // AF_INET: the address in network byte order
    std::string mText;  // AF_INET6: the address as text
};

// One network adapter, in the shape the network layer asks for.
struct cNetAdapter {
    uint32 mIndex = 0;
    std::string mName;         // interface name ("eth0")
    std::string mDescription;  // what the system says about it (the name on Linux)
    std::vector<uint8> mMac;   // physical address; empty when it has none
    bool mUp = false;
    bool mDhcp = false;  // not known on Linux: false ("static")
    uint32 mType = 1;    // 6 ethernet, 24 loopback, 71 wireless, 131 tunnel, 1 other
    uint32 mMtu = 0;
    uint64 mTxSpeed = 0;  // bits per second, 0 when unknown
    uint64 mRxSpeed = 0;
    std::vector<uint32> mDnsServers;  // IPv4, network byte order
    uint32 mAddress = 0;              // first IPv4 address, network order (0 when none)
    uint32 mMask = 0;
    uint32 mGateway = 0;  // default gateway through this adapter (0 when none)
};

// One row of the IPv4 address table.
struct cNetAddrRow {
    uint32 mIndex = 0;
    uint32 mAddress = 0;  // network order
    uint32 mMask = 0;
    uint32 mBroadcast = 0;
    uint32 mReassembly = 65535;
    uint32 mType = 1;  // 1 primary
};

// The best route to a destination.
struct cNetRoute {
    uint32 mIfIndex = 0;
    uint32 mNextHop = 0;  // network order
};

class cINetQueries {
public:
    virtual ~cINetQueries() = default;
    // Forward lookup with the family left open; 0 or a Winsock error code.
    virtual int Resolve(const std::string& name, std::vector<cNetAddrEntry>& out) = 0;
    // Reverse lookup of an IPv4 address (network order); 0 or a Winsock error code.
    virtual int ReverseLookup(uint32 address, std::string& name) = 0;
    // The adapter list; 0 or an error code (232 when there is none).
    virtual int GetAdapters(std::vector<cNetAdapter>& out) = 0;
    // The best route to `destination` (network order); 0 or an error code.
    virtual int GetBestRoute(uint32 destination, cNetRoute& out) = 0;
    // The IPv4 address table; 0 or an error code.
    virtual int GetAddressTable(std::vector<cNetAddrRow>& out) = 0;
    // Where UPnP discovery searches: the SSDP multicast group and port (host order). A test
    // points it at a responder on the loopback.
    virtual void GetDiscoveryGroup(std::string& address, uint16& port) {
        address = "239.255.255.250";
        port = 1900;
    }
};

// The queries in use: the real ones unless a test installed its own.
cINetQueries& NetQueries();
// Installs `queries` (not owned); null restores the real ones. Returns the one before.
cINetQueries* SetNetQueries(cINetQueries* queries);
// The real backend (getaddrinfo, getifaddrs, /proc/net/route, /etc/resolv.conf, a connected UDP
// socket for the best route).
cINetQueries& RealNetQueries();

// Parsers of the two system files, exposed so tests can feed them text.
// /proc/net/route: per interface name, its default gateway (network order).
std::vector<std::pair<std::string, uint32>> ParseRouteGateways(const std::string& text);
// /etc/resolv.conf: the IPv4 "nameserver" entries in order (network order).
std::vector<uint32> ParseResolvConf(const std::string& text);

// errno → Winsock code (EAGAIN → 10035, ECONNRESET → 10054 ...); unknown values map to
// themselves, 0 to 0.
int WinsockErrorFromErrno(int err);
// getaddrinfo's EAI_ codes → Winsock codes (EAI_NONAME → 11001 ...); EAI_SYSTEM maps errno.
int WinsockErrorFromGai(int gaiError, int err);
// The name of a Winsock code ("WSAEWOULDBLOCK"); "" when unknown.
const char* WinsockErrorName(int code);
// The message of a Winsock or system code; "" when none is known.
std::string WinsockErrorText(int code);

}  // namespace ZKPlatform
