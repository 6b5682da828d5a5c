#pragma once
// One end of a connection (host name, port, IPv4 address resolved on first use) and the address
// functions of the network layer: name lookups, dotted texts, the choice of the LAN adapter.
#include "zkstring.h"
#include "zktypes.h"

class cZKHostDef {
public:
    static constexpr uint32 kUnresolved = 0xFFFFFFFFu;

    cZKHostDef();
    // Address and port in network byte order.
    cZKHostDef(uint32 address, uint16 port);
    // Port in network byte order.
    cZKHostDef(const cZKString& hostName, uint16 port);
    // Port, name and address; the address text is rebuilt on demand.
    cZKHostDef(const cZKHostDef& other);
    cZKHostDef& operator=(const cZKHostDef& other);

    bool Set(uint32 address, uint16 port);
    bool Set(const cZKString& hostName, uint16 port);

    // The host name; reverse-resolved from the address when only that is known.
    const cZKString& GetHost();
    // Host byte order.
    uint16 GetPort() const;
    // The dotted address; resolves the name when needed; empty when that fails.
    const cZKString& GetIP();
    // The address (network order), resolving the name when needed; kUnresolved when that fails.
    uint32& GetIPAddress();
    bool IsResolved() const { return mAddress != kUnresolved; }

    bool operator==(const cZKHostDef& other) const;
    bool operator!=(const cZKHostDef& other) const { return !(*this == other); }
    bool operator<(const cZKHostDef& other) const;

private:
    uint16 mPort;
    cZKString mHostName;
    cZKString mAddressText;
    uint32 mAddress;
};

namespace ZKNet {

// The share of the per-address connection caps a source address counts in: an IPv4 address on
// its own, an IPv6 address by its /64 (what one site or host is given), an IPv4-mapped IPv6
// address as its IPv4 address. IPv4 keys lie in ffff:ffff::/32, multicast, which no peer sends from.
uint64 AddressShareKey(uint32 ipv4NetworkOrder);
uint64 AddressShareKeyIPv6(const uint8 (&address)[16]);

// The first IPv4 address of the name (network order); false (out unchanged) without one.
bool ResolveHostName(uint32& address, const cZKString& hostName);
// The name of the address, or its dotted form when the reverse lookup fails. Always true.
bool LookupHostName(cZKString& hostName, uint32 address);
// "a.b.c.d" of a network-order address, into `out`; returns `out`.
cZKString& FormatIPv4(cZKString& out, uint32 address);
// The network-order address of a dotted text; 0xFFFFFFFF when the text is not one.
uint32 ParseIPv4(const cZKString& text);
// The LAN adapter's interface index, address and gateway (network order); the choice follows
// the configuration text netAdapterPriority.
bool GetLanAdapterInfo(uint32& interfaceIndex, uint32& address, uint32& gateway);
// As above with the priority text given (tests, callers without a framework).
bool GetLanAdapterInfo(uint32& interfaceIndex, uint32& address, uint32& gateway, const cZKString& adapterPriority);
bool GetBestInterfaceAddress(uint32 destination, uint32& address, uint32& interfaceIndex);
bool GetInterfaceAddress(uint32& address, uint32 interfaceIndex);
bool GetAdapterAddresses(uint32 interfaceIndex, uint32& address, uint32& gateway);
void LogSystemError(const char* context, int code);
void LogAddressTable();
// True when a best route to `destination` exists and its next hop is 127.0.0.1 or `nextHop`.
bool IsRoutedVia(const cZKString& destination, const cZKString& nextHop);

}  // namespace ZKNet
