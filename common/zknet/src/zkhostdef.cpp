/*
 * Stores a network endpoint as a name, an IPv4 address or both, and wraps the platform's network
 * queries behind plain functions. The endpoint type fills in its missing half on demand: asking
 * for the name runs a reverse lookup, asking for the address parses or resolves the name, and the
 * result is cached in the object. Addresses and ports are held in network byte order throughout
 * and swapped only for text, arithmetic or GetPort. The ZKNet functions report failure by their
 * return value or a log line. Adapter selection builds on the route and address table helpers.
 */
#include "zkhostdef.h"

#include <cinttypes>
#include <cstring>
#include <mutex>
#include <vector>

#include "zkassert.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zkplatform_net.h"
#include "zkprocess.h"

namespace {

constexpr int kFamilyInet = 2;
constexpr int kFamilyInet6 = 10;

// The swap is unconditional, so these helpers convert between network and host order on a
// little-endian machine only.
uint32 NetToHost32(uint32 v) { return __builtin_bswap32(v); }
uint32 HostToNet32(uint32 v) { return __builtin_bswap32(v); }
uint16 NetToHost16(uint16 v) { return __builtin_bswap16(v); }

// Returns null when the process object, its framework or the config does not exist yet, so a
// caller has to test the result.
cIConfig* AppConfig() {
    cIZKCOM* com = ZKProcessSingleton();
    cIFramework* framework = com ? com->Framework() : nullptr;
    return framework ? framework->GetConfig() : nullptr;
}

cZKString Dotted(uint32 address) {
    cZKString text;
    return ZKNet::FormatIPv4(text, address);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// cZKHostDef

cZKHostDef::cZKHostDef() : mPort(0), mAddress(kUnresolved) {
    mHostName.Reserve(128);
    mAddressText.Reserve(16);
}

// Delegating to the default constructor first sets the unresolved marker and reserves the strings
// before Set runs.
cZKHostDef::cZKHostDef(uint32 address, uint16 port) : cZKHostDef() { Set(address, port); }

cZKHostDef::cZKHostDef(const cZKString& hostName, uint16 port) : cZKHostDef() { Set(hostName, port); }

// The address text is left out of the copy; GetIP formats it again from mAddress when it is first
// asked.
cZKHostDef::cZKHostDef(const cZKHostDef& other)
    : mPort(other.mPort), mHostName(other.mHostName), mAddress(other.mAddress) {}

cZKHostDef& cZKHostDef::operator=(const cZKHostDef& other) {
    if (this == &other) return *this;
    mPort = other.mPort;
    mHostName = other.mHostName;
    mAddressText = other.mAddressText;
    mAddress = other.mAddress;
    return *this;
}

// Both arguments are in network byte order. On a little-endian machine port 80 is passed and
// stored as 0x5000, and GetPort swaps it back to 0x0050.
bool cZKHostDef::Set(uint32 address, uint16 port) {
    mAddress = address;
    mPort = port;
    ZKNet::FormatIPv4(mAddressText, address);
    return true;
}

// Stores the name without any lookup, so this call does not block on the network; resolution waits
// for GetIP or GetIPAddress.
bool cZKHostDef::Set(const cZKString& hostName, uint16 port) {
    mPort = port;
    mHostName = hostName;
    return true;
}

// A stored name wins; otherwise the address is looked up in reverse and the answer kept.
// LookupHostName falls back to the dotted address, so the name returned here may itself be a
// dotted quad. The stored name is also what operator== and operator< compare from then on.
const cZKString& cZKHostDef::GetHost() {
    if (mHostName.Length() > 0) return mHostName;
    if (IsResolved()) {
        ZKNet::LookupHostName(mHostName, mAddress);
        return mHostName;
    }
    ZK_ASSERT_FAIL("cZKHostDef::GetHost failed");
    return mHostName;
}

uint16 cZKHostDef::GetPort() const { return NetToHost16(mPort); }

// Tries the cheapest source first: the cached text, then the name read as a dotted quad, and only
// then the resolver. A failed lookup leaves mAddress unresolved and the text empty, so the next
// call tries again.
const cZKString& cZKHostDef::GetIP() {
    if (mAddressText.Length() > 0) return mAddressText;
    if (!IsResolved() && mHostName.Length() > 0) {
        mAddress = ZKNet::ParseIPv4(mHostName);
        if (mAddress == kUnresolved || mAddress == 0) {
            mAddress = kUnresolved;
            uint32 resolved = kUnresolved;
            if (ZKNet::ResolveHostName(resolved, mHostName)) mAddress = resolved;
        }
    }
    if (mAddress != 0 && mAddress != kUnresolved) {
        ZKNet::FormatIPv4(mAddressText, mAddress);
    } else {
        ZKDebugLog("GetIP failed (%s)", mHostName.GetString());
    }
    return mAddressText;
}

// Goes straight to the resolver without trying ParseIPv4 first. The reference points at the member
// itself, so it is valid only while this object lives, and on failure it still shows the
// unresolved value.
uint32& cZKHostDef::GetIPAddress() {
    if (!IsResolved() && mHostName.Length() > 0) {
        if (ZKNet::ResolveHostName(mAddress, mHostName))
            ZKNet::FormatIPv4(mAddressText, mAddress);
        else
            ZKDebugLog("GetIPAddress failed (%s)", mHostName.GetString());
    }
    return mAddress;
}

// The address takes no part, so resolving one of two equal hosts through GetIP does not make them
// unequal.
bool cZKHostDef::operator==(const cZKHostDef& other) const {
    return mPort == other.mPort && mHostName == other.mHostName;
}

// Orders by name and then port, with nameless hosts before named ones. Ports are compared as
// stored, in network order, so the order is consistent but not numeric: on a little-endian machine
// port 256 is stored as 1 and sorts before port 1, stored as 256.
bool cZKHostDef::operator<(const cZKHostDef& other) const {
    const int64 c = mHostName.Compare(other.mHostName, cZKString::kExact);
    if (mHostName.Length() == 0 || other.mHostName.Length() == 0) {
        if (mHostName.Length() != other.mHostName.Length()) return mHostName.Length() == 0;
    } else if (c != 0) {
        return c < 0;
    }
    return mPort < other.mPort;
}

// ---------------------------------------------------------------------------------------------
// ZKNet address functions

namespace ZKNet {

// Takes the first IPv4 entry of the answer; entries of other families ahead of it are only logged.
// When the query fails or holds no IPv4 entry, address keeps its former value, which GetIPAddress
// relies on.
bool ResolveHostName(uint32& address, const cZKString& hostName) {
    // Lookups run one at a time, so a slow one holds up the others. LookupHostName has its own
    // lock, so forward and reverse lookups can overlap.
    static std::mutex sLock;
    std::lock_guard<std::mutex> lock(sLock);
    std::vector<ZKPlatform::cNetAddrEntry> entries;
    const int rc = ZKPlatform::NetQueries().Resolve(hostName.GetString(), entries);
    if (rc != 0) {
        ZKDebugLog("getaddrinfo failed with %u", static_cast<unsigned>(rc));
        return false;
    }
    for (const ZKPlatform::cNetAddrEntry& e : entries) {
        if (e.mFamily == kFamilyInet) {
            address = e.mIPv4;
            return true;
        }
        if (e.mFamily == 0) {
            ZKDebugLog("Unspecified");
        } else if (e.mFamily == kFamilyInet6) {
            ZKDebugLog("AF_INET6 (IPv6)");
            if (e.mText.empty())
                ZKDebugLog("WSAAddressToString failed with %u", 10022u);
            else
                ZKDebugLog("\tIPv6 address %s", e.mText.c_str());
        } else {
            ZKDebugLog("Other %ld", static_cast<long>(e.mFamily));
        }
    }
    return false;
}

// Returns true in every case: when no name is found, hostName receives the dotted address instead.
bool LookupHostName(cZKString& hostName, uint32 address) {
    static std::mutex sLock;
    std::lock_guard<std::mutex> lock(sLock);
    std::string name;
    const int rc = ZKPlatform::NetQueries().ReverseLookup(address, name);
    // A successful query with an empty name counts as a miss too, so that an empty name is not
    // stored.
    if (rc == 0 && !name.empty()) {
        hostName = name.c_str();
    } else {
        ZKDebugLog("getaddrinfo failed with %u", static_cast<unsigned>(rc));
        FormatIPv4(hostName, address);
    }
    return true;
}

cZKString& FormatIPv4(cZKString& out, uint32 address) {
    const uint32 h = NetToHost32(address);
    out.Format("%u.%u.%u.%u", (h >> 24) & 0xFF, (h >> 16) & 0xFF, (h >> 8) & 0xFF, h & 0xFF);
    return out;
}

uint32 ParseIPv4(const cZKString& text) {
    // Strict dotted quad: four decimal parts of at most 255, nothing else.
    const char* p = text.GetString();
    uint32 value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.') return 0xFFFFFFFFu;
            ++p;
        }
        if (*p < '0' || *p > '9') return 0xFFFFFFFFu;
        uint32 n = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + static_cast<uint32>(*p - '0');
            // Checking after each digit keeps n small enough not to overflow. Leading zeros pass
            // within three digits: "001" is 1, while "0001" is refused.
            if (++digits > 3 || n > 255) return 0xFFFFFFFFu;
            ++p;
        }
        value = (value << 8) | n;
    }
    // The length comparison catches a string with an embedded zero byte, where the pointer stops
    // before the real end.
    if (*p != '\0' || static_cast<size_t>(p - text.GetString()) != text.Length()) return 0xFFFFFFFFu;
    return HostToNet32(value);
}

void LogSystemError(const char* context, int code) {
    const std::string text = ZKPlatform::WinsockErrorText(code);
    if (text.empty()) return;
    ZKDebugLog("Error: %s - %s", context, text.c_str());
}

// When an interface has several addresses, the first row in the table wins. Without a match
// address is left as it was.
bool GetInterfaceAddress(uint32& address, uint32 interfaceIndex) {
    std::vector<ZKPlatform::cNetAddrRow> rows;
    if (ZKPlatform::NetQueries().GetAddressTable(rows) != 0) return false;
    for (const ZKPlatform::cNetAddrRow& r : rows) {
        if (r.mIndex == interfaceIndex) {
            address = r.mAddress;
            return true;
        }
    }
    return false;
}

// interfaceIndex is set as soon as a route is found, even if the address lookup then fails;
// GetLanAdapterInfo uses the index without looking at the result.
bool GetBestInterfaceAddress(uint32 destination, uint32& address, uint32& interfaceIndex) {
    ZKPlatform::cNetRoute route;
    if (ZKPlatform::NetQueries().GetBestRoute(destination, route) != 0) return false;
    interfaceIndex = route.mIfIndex;
    return GetInterfaceAddress(address, route.mIfIndex);
}

bool GetAdapterAddresses(uint32 interfaceIndex, uint32& address, uint32& gateway) {
    std::vector<ZKPlatform::cNetAdapter> adapters;
    const int rc = ZKPlatform::NetQueries().GetAdapters(adapters);
    if (rc != 0) {
        ZKDebugLog("GetAdaptersInfo failed with error: %d\n", rc);
        return false;
    }
    for (const ZKPlatform::cNetAdapter& a : adapters) {
        if (a.mIndex != interfaceIndex) continue;
        const cZKString ip = Dotted(a.mAddress), mask = Dotted(a.mMask), gw = Dotted(a.mGateway);
        ZKDebugLog("GetPrimaryInterfaceInfo_XP");
        ZKDebugLog("\tIP Address: \t%s", ip.GetString());
        ZKDebugLog("\tIP Mask: \t%s", mask.GetString());
        ZKDebugLog("\tGateway: \t%s", gw.GetString());
        address = ParseIPv4(ip);
        gateway = ParseIPv4(gw);
        return true;
    }
    return false;
}

namespace {

// These names serve the log only. Type 6 alone also affects the choice in GetLanAdapterInfo, which
// compares the number itself.
const char* AdapterTypeName(uint32 type) {
    switch (type) {
        case 6:
            return "ethernet";
        case 9:
            return "token ring";
        case 23:
            return "PPP";
        case 24:
            return "loopback";
        case 37:
            return "ATM";
        case 71:
            return "IEEE 802.11 wireless";
        case 131:
            return "tunnel";
        case 144:
            return "firewire";
        default:
            return "other";
    }
}

}  // namespace

bool GetLanAdapterInfo(uint32& interfaceIndex, uint32& address, uint32& gateway) {
    cZKString priority;
    // Without a config the priority stays empty, and the adapter that carries the DNS route is
    // chosen.
    if (cIConfig* config = AppConfig()) priority = config->GetString(cAssetKey("netAdapterPriority"));
    return GetLanAdapterInfo(interfaceIndex, address, gateway, priority);
}

// Picks the adapter through which its own first DNS server is reached, or a wired one if the
// priority is "physical". With ethernet adapter 3 and wireless adapter 7, both up and both routing
// DNS through 7, "physical" gives 3 and any other priority gives 7. Read address and gateway only
// after a true result, since the loop also writes to address.
bool GetLanAdapterInfo(uint32& interfaceIndex, uint32& address, uint32& gateway, const cZKString& adapterPriority) {
    // Set before anything can fail, so every false return leaves the index at the "none" value.
    interfaceIndex = 0xFFFFFFFFu;
    std::vector<ZKPlatform::cNetAdapter> adapters;
    const int rc = ZKPlatform::NetQueries().GetAdapters(adapters);
    if (rc != 0) {
        ZKDebugLog("Call to GetAdaptersAddresses failed with error: %d", rc);
        if (rc == 232)
            ZKDebugLog("\tNo addresses were found for the requested parameters");
        else
            LogSystemError("GetPrimaryInterface", rc);
        return false;
    }
    uint32 routeAdapter = 0xFFFFFFFFu;
    uint32 wiredAdapter = 0xFFFFFFFFu;
    for (const ZKPlatform::cNetAdapter& a : adapters) {
        ZKDebugLog("Adapter(%d): %s", static_cast<int>(a.mIndex), a.mDescription.c_str());
        ZKDebugLog("\tAlias: %s", a.mName.c_str());
        if (!a.mMac.empty()) {
            cZKString mac;
            for (size_t i = 0; i < a.mMac.size(); ++i) mac.AppendFormat(i ? "-%02X" : "%02X", a.mMac[i]);
            ZKDebugLog("\tMAC: %s", mac.GetString());
        }
        ZKDebugLog("\tStatus: %s", a.mUp ? "up" : "down");
        ZKDebugLog("\tIP: %s", a.mDhcp ? "dhcp" : "static");
        ZKDebugLog("\tType: %s", AdapterTypeName(a.mType));
        ZKDebugLog("\tMTU: %lu", static_cast<unsigned long>(a.mMtu));
        ZKDebugLog("\tTX: %llu", static_cast<unsigned long long>(a.mTxSpeed));
        ZKDebugLog("\tRX: %llu", static_cast<unsigned long long>(a.mRxSpeed));
        // Adapters that are down or have no DNS server are logged above but cannot be chosen.
        if (!a.mUp || a.mDnsServers.empty()) continue;
        const uint32 dns = a.mDnsServers.front();
        // Reset for each adapter, so a failed route query cannot reuse the index found for the
        // previous one.
        uint32 bestIndex = 0xFFFFFFFFu;
        GetBestInterfaceAddress(dns, address, bestIndex);
        // This block only feeds the log; the choice below rests on bestIndex.
        if (dns != 0) {
            uint32 own = 0, ownGateway = 0;
            GetAdapterAddresses(a.mIndex, own, ownGateway);
            ZKPlatform::cNetRoute route;
            const int routeRc = ZKPlatform::NetQueries().GetBestRoute(dns, route);
            if (routeRc == 0)
                ZKDebugLog("\tifIndex=%lu nextHop=%lx", static_cast<unsigned long>(route.mIfIndex),
                           static_cast<unsigned long>(route.mNextHop));
            else
                LogSystemError("GetPrimaryInterface", routeRc);
        }
        ZKDebugLog("\tifIndex=%lu current IfIdx=%lu", static_cast<unsigned long>(bestIndex),
                   static_cast<unsigned long>(a.mIndex));
        // There is no early exit, so the last matching adapter in the list wins, for the routed
        // and the wired choice alike.
        if (bestIndex == a.mIndex) routeAdapter = a.mIndex;
        if (a.mType == 6) wiredAdapter = a.mIndex;
    }
    uint32 chosen = 0xFFFFFFFFu;
    // A wired adapter counts only with the "physical" priority. If one exists but no adapter
    // matches its DNS route, any other priority ends in a false return.
    if (wiredAdapter != 0xFFFFFFFFu && adapterPriority == "physical")
        chosen = wiredAdapter;
    else if (routeAdapter != 0xFFFFFFFFu)
        chosen = routeAdapter;
    if (chosen == 0xFFFFFFFFu) return false;
    GetAdapterAddresses(chosen, address, gateway);
    interfaceIndex = chosen;
    return true;
}

void LogAddressTable() {
    std::vector<ZKPlatform::cNetAddrRow> rows;
    if (ZKPlatform::NetQueries().GetAddressTable(rows) != 0) return;
    ZKDebugLog("\tKnown Interfaces: %ld", static_cast<long>(rows.size()));
    int i = 0;
    for (const ZKPlatform::cNetAddrRow& r : rows) {
        const cZKString ip = Dotted(r.mAddress), mask = Dotted(r.mMask), bcast = Dotted(r.mBroadcast);
        ZKDebugLog("\n\tInterface Index[%d]:\t%ld", i, static_cast<long>(r.mIndex));
        ZKDebugLog("\tIP Address[%d]:     \t%s", i, ip.GetString());
        ZKDebugLog("\tSubnet Mask[%d]:    \t%s", i, mask.GetString());
        ZKDebugLog("\tBroadCast[%d]:      \t%s (%ld)", i, bcast.GetString(), static_cast<long>(r.mBroadcast != 0));
        ZKDebugLog("\tReassembly size[%d]:\t%ld", i, static_cast<long>(r.mReassembly));
        ZKDebugLog("\tType and State[%d]:", i);
        // The type is a set of bits tested one by one, so a single address can produce several of
        // these lines.
        if (r.mType & 1) ZKDebugLog("\tPrimary IP Address");
        if (r.mType & 4) ZKDebugLog("\tDynamic IP Address");
        if (r.mType & 8) ZKDebugLog("\tAddress is on disconnected interface");
        if (r.mType & 0x40) ZKDebugLog("\tAddress is being deleted");
        if (r.mType & 0x80) ZKDebugLog("\tTransient address");
        ++i;
    }
}

// Also true when the route leads to the local machine, whatever nextHop says. Both texts have to
// be dotted quads, as names are not resolved here.
bool IsRoutedVia(const cZKString& destination, const cZKString& nextHop) {
    ZKPlatform::cNetRoute route;
    if (ZKPlatform::NetQueries().GetBestRoute(ParseIPv4(destination), route) != 0) return false;
    return route.mNextHop == ParseIPv4(cZKString("127.0.0.1")) || route.mNextHop == ParseIPv4(nextHop);
}

uint64 AddressShareKey(uint32 ipv4NetworkOrder) {
    uint8 bytes[4];
    std::memcpy(bytes, &ipv4NetworkOrder, sizeof bytes);
    return 0xFFFFFFFF00000000ull | (uint64(bytes[0]) << 24) | (uint64(bytes[1]) << 16) | (uint64(bytes[2]) << 8) |
           bytes[3];
}

uint64 AddressShareKeyIPv6(const uint8 (&address)[16]) {
    static const uint8 kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(address, kMapped, sizeof kMapped) == 0) {
        uint32 v4;
        std::memcpy(&v4, address + 12, sizeof v4);
        return AddressShareKey(v4);
    }
    uint64 prefix = 0;
    for (int i = 0; i < 8; ++i) prefix = (prefix << 8) | address[i];
    return prefix;
}

}  // namespace ZKNet
