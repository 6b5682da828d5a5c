/*
 * Answers network questions on Linux (name lookups, adapters, routes, addresses) in the terms of
 * Windows: results are Winsock or Win32 codes, with 0 for success. Callers reach the queries
 * through NetQueries, which yields the replacement set with SetNetQueries or else the real
 * implementation. The real one asks libc and reads /proc/net/route, /etc/resolv.conf and
 * /sys/class/net, leaving the first two formats to parsers that work on plain strings. Errno and
 * getaddrinfo results pass through two mapping functions, and the code tables then supply a name
 * and a text. IPv4 addresses stay in network byte order.
 */
#include "zkplatform_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace ZKPlatform {

namespace {

// One row serves both directions: errno to code, and code to name and text. Resolver rows hold
// errno 0 and sit in a table that the errno search does not read.
struct cWsaCode {
    int mErrno;
    int mCode;
    const char* mName;
    const char* mText;
};

// The Winsock codes the network layer prints, with the errno that stands for each.
const cWsaCode kWsaCodes[] = {
    {EINTR, 10004, "WSAEINTR", "A blocking operation was interrupted."},
    {EBADF, 10009, "WSAEBADF", "The file handle supplied is not valid."},
    {EACCES, 10013, "WSAEACCES",
     "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {EFAULT, 10014, "WSAEFAULT", "The system detected an invalid pointer address."},
    {EINVAL, 10022, "WSAEINVAL", "An invalid argument was supplied."},
    {EMFILE, 10024, "WSAEMFILE", "Too many open sockets."},
    {EAGAIN, 10035, "WSAEWOULDBLOCK", "A non-blocking socket operation could not be completed immediately."},
    {EINPROGRESS, 10036, "WSAEINPROGRESS", "A blocking operation is currently executing."},
    {EALREADY, 10037, "WSAEALREADY",
     "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {ENOTSOCK, 10038, "WSAENOTSOCK", "An operation was attempted on something that is not a socket."},
    {EDESTADDRREQ, 10039, "WSAEDESTADDRREQ", "A required address was omitted."},
    {EMSGSIZE, 10040, "WSAEMSGSIZE", "A message was larger than the internal buffer."},
    {EPROTOTYPE, 10041, "WSAEPROTOTYPE", "A protocol was specified that does not support the socket type."},
    {ENOPROTOOPT, 10042, "WSAENOPROTOOPT", "An unknown or invalid option was specified."},
    {EPROTONOSUPPORT, 10043, "WSAEPROTONOSUPPORT", "The requested protocol is not supported."},
    {EOPNOTSUPP, 10045, "WSAEOPNOTSUPP", "The operation is not supported for this type of object."},
    {EAFNOSUPPORT, 10047, "WSAEAFNOSUPPORT", "An address incompatible with the requested protocol was used."},
    {EADDRINUSE, 10048, "WSAEADDRINUSE", "Only one usage of each socket address is normally permitted."},
    {EADDRNOTAVAIL, 10049, "WSAEADDRNOTAVAIL", "The requested address is not valid in its context."},
    {ENETDOWN, 10050, "WSAENETDOWN", "The network is down."},
    {ENETUNREACH, 10051, "WSAENETUNREACH", "The network is unreachable."},
    {ENETRESET, 10052, "WSAENETRESET", "The connection was broken by keep-alive activity."},
    {ECONNABORTED, 10053, "WSAECONNABORTED",
     "An established connection was aborted by the software in your host machine."},
    {ECONNRESET, 10054, "WSAECONNRESET", "An existing connection was forcibly closed by the remote host."},
    // A send after the peer went away: Winsock reports the reset.
    {EPIPE, 10054, "WSAECONNRESET", "An existing connection was forcibly closed by the remote host."},
    {ENOBUFS, 10055, "WSAENOBUFS", "No buffer space is available."},
    {EISCONN, 10056, "WSAEISCONN", "The socket is already connected."},
    {ENOTCONN, 10057, "WSAENOTCONN", "The socket is not connected."},
    {ESHUTDOWN, 10058, "WSAESHUTDOWN", "The socket has been shut down."},
    {ETIMEDOUT, 10060, "WSAETIMEDOUT", "The connection attempt timed out."},
    {ECONNREFUSED, 10061, "WSAECONNREFUSED",
     "No connection could be made because the target machine actively refused it."},
    {ENAMETOOLONG, 10063, "WSAENAMETOOLONG", "A name component or a name was too long."},
    {EHOSTDOWN, 10064, "WSAEHOSTDOWN", "The destination host was down."},
    {EHOSTUNREACH, 10065, "WSAEHOSTUNREACH", "No route to host."},
};

// Resolver results with no errno of their own.
const cWsaCode kWsaResolverCodes[] = {
    {0, 11001, "WSAHOST_NOT_FOUND", "No such host is known."},
    {0, 11002, "WSATRY_AGAIN", "This is usually a temporary error during hostname resolution."},
    {0, 11003, "WSANO_RECOVERY", "A non-recoverable error occurred during a database lookup."},
    {0, 11004, "WSANO_DATA", "The requested name is valid, but no data of the requested type was found."},
    {0, 232, "ERROR_NO_DATA", "No addresses were found for the requested parameters."},
    // IP helper: no route or element.
    {0, 1168, "ERROR_NOT_FOUND", "Element not found."},
};

// The first row with the code wins. 10054 stands in two rows, for ECONNRESET and EPIPE, whose name
// and text agree, so it does not matter which one is returned.
const cWsaCode* FindCode(int code) {
    for (const cWsaCode& c : kWsaCodes)
        if (c.mCode == code) return &c;
    for (const cWsaCode& c : kWsaResolverCodes)
        if (c.mCode == code) return &c;
    return nullptr;
}

std::string ReadSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::string();
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns 0 for a missing file, a negative or overflowing number, or text that does not start with
// one, so callers cannot tell these from a real 0.
uint64 ReadNumberFile(const std::string& path) {
    const std::string text = ReadSmallFile(path);
    // strtoull accepts a minus sign and wraps the value, so -1 would become 18446744073709551615;
    // it is turned into 0 here.
    if (text.empty() || text[0] == '-') return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str()) return 0;
    return v;
}

// Eight hex digits are the most a uint32 holds, and the whole text must be consumed; out is
// written only on success.
bool ParseHex32(const std::string& text, uint32& out) {
    if (text.empty() || text.size() > 8) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (end != text.c_str() + text.size()) return false;
    out = static_cast<uint32>(v);
    return true;
}

bool IsLoopback(uint32 addressNet) { return (ntohl(addressNet) >> 24) == 127; }

class cRealNetQueries : public cINetQueries {
public:
    int Resolve(const std::string& name, std::vector<cNetAddrEntry>& out) override {
        addrinfo hints{};
        // No socket type is given, so the resolver may return one address several times, once per
        // type; these duplicates are passed on.
        hints.ai_family = AF_UNSPEC;
        addrinfo* list = nullptr;
        const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
        // errno matters only for EAI_SYSTEM, and must be read before another call can change it.
        if (rc != 0) return WinsockErrorFromGai(rc, errno);
        for (addrinfo* p = list; p; p = p->ai_next) {
            cNetAddrEntry e;
            e.mFamily = p->ai_family;
            if (p->ai_family == AF_INET && p->ai_addr) {
                e.mIPv4 = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            } else if (p->ai_family == AF_INET6 && p->ai_addr) {
                char text[INET6_ADDRSTRLEN] = {};
                inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr, text, sizeof(text));
                e.mText = text;
            }
            out.push_back(e);
        }
        freeaddrinfo(list);
        return 0;
    }

    int ReverseLookup(uint32 address, std::string& name) override {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = address;
        char host[1025] = {};
        // NI_NAMEREQD turns an address without a name into an error; otherwise the numeric address
        // would come back as if it were a host name.
        const int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof(sa), host, sizeof(host), nullptr, 0,
                                   NI_NUMERICSERV | NI_NAMEREQD);
        if (rc != 0) return WinsockErrorFromGai(rc, errno);
        name = host;
        return 0;
    }

    // Works in two passes: getifaddrs entries are first merged into one adapter per interface
    // name, then each adapter is completed from /sys, the routes and the resolver file. Pass an
    // empty vector: the second pass covers all of out and appends MAC bytes to what is there.
    int GetAdapters(std::vector<cNetAdapter>& out) override {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return WinsockErrorFromErrno(errno);
        // Stores positions and not pointers, since push_back may move the adapters.
        std::map<std::string, size_t> byName;
        for (ifaddrs* p = list; p; p = p->ifa_next) {
            if (!p->ifa_name) continue;
            auto it = byName.find(p->ifa_name);
            if (it == byName.end()) {
                cNetAdapter a;
                a.mName = p->ifa_name;
                a.mDescription = p->ifa_name;
                a.mIndex = if_nametoindex(p->ifa_name);
                it = byName.emplace(a.mName, out.size()).first;
                out.push_back(a);
            }
            cNetAdapter& a = out[it->second];
            // An interface can appear several times, once per address, so its flags accumulate
            // over the entries while the first IPv4 address, with its mask, is kept.
            a.mUp = a.mUp || ((p->ifa_flags & IFF_UP) && (p->ifa_flags & IFF_RUNNING));
            if (p->ifa_flags & IFF_LOOPBACK) a.mType = 24;
            if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET && a.mAddress == 0) {
                a.mAddress = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
                if (p->ifa_netmask) a.mMask = reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr;
            }
        }
        freeifaddrs(list);
        const auto gateways = ParseRouteGateways(ReadSmallFile("/proc/net/route"));
        std::vector<uint32> dns;
        for (uint32 d : ParseResolvConf(ReadSmallFile("/etc/resolv.conf")))
            if (!IsLoopback(d)) dns.push_back(d);
        for (cNetAdapter& a : out) {
            const std::string sys = "/sys/class/net/" + a.mName + "/";
            a.mMtu = static_cast<uint32>(ReadNumberFile(sys + "mtu"));
            const uint64 mbps = ReadNumberFile(sys + "speed");
            // The file gives megabits per second: 1000 becomes 1000000000. Unknown speeds read as
            // 0, and figures of ten million or more are dropped to 0 as well.
            a.mTxSpeed = a.mRxSpeed = mbps > 0 && mbps < 10000000ull ? mbps * 1000000ull : 0;
            std::string mac = ReadSmallFile(sys + "address");
            // Each byte takes two digits and a separator, so the step is 3: aa:bb:cc is read at 0,
            // 3 and 6. The i + 1 test ends the loop before a pair would run past the text.
            for (size_t i = 0; i + 1 < mac.size(); i += 3) {
                uint32 b = 0;
                if (!ParseHex32(mac.substr(i, 2), b)) break;
                a.mMac.push_back(static_cast<uint8>(b));
            }
            bool allZero = true;
            for (uint8 b : a.mMac) allZero = allZero && b == 0;
            if (allZero) a.mMac.clear();
            if (a.mType != 24) {
                struct stat st;
                const uint64 arpType = ReadNumberFile(sys + "type");
                // The wireless folder is tested first because the type file does not set such
                // adapters apart: a Wi-Fi interface normally reads 1 there, as a wired one does.
                if (stat((sys + "wireless").c_str(), &st) == 0)
                    a.mType = 71;
                else if (arpType == 1)
                    a.mType = 6;
                else if (arpType == 65534 || arpType == 768 || arpType == 776)
                    a.mType = 131;
            }
            for (const auto& g : gateways)
                if (g.first == a.mName) a.mGateway = g.second;
            // resolv.conf is process-wide; adapters that carry a default route get its servers.
            // With only a local stub resolver, the gateway stands in as the adapter's server.
            if (a.mType != 24 && a.mGateway != 0) {
                a.mDnsServers = dns;
                if (a.mDnsServers.empty()) a.mDnsServers.push_back(a.mGateway);
            }
        }
        return out.empty() ? 232 : 0;
    }

    // Lets the kernel choose: connecting a datagram socket sends nothing but picks the route and
    // the local address, and the adapter that owns that address gives the answer.
    int GetBestRoute(uint32 destination, cNetRoute& out) override {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return WinsockErrorFromErrno(errno);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        to.sin_addr.s_addr = destination;
        sockaddr_in local{};
        socklen_t len = sizeof(local);
        int rc = 0;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
            rc = WinsockErrorFromErrno(errno);
        close(fd);
        if (rc != 0) return rc;
        std::vector<cNetAdapter> adapters;
        GetAdapters(adapters);
        for (const cNetAdapter& a : adapters) {
            if (a.mAddress != local.sin_addr.s_addr) continue;
            out.mIfIndex = a.mIndex;
            // Equal network parts mean the destination is reached directly. With a 24-bit mask, a
            // destination that differs just in its last octet is its own next hop; one that
            // differs in the third goes to the gateway, if the adapter has one.
            const bool onLink = a.mMask != 0 && (a.mAddress & a.mMask) == (destination & a.mMask);
            out.mNextHop = (onLink || a.mGateway == 0 || a.mType == 24) ? destination : a.mGateway;
            return 0;
        }
        return 1168;  // ERROR_NOT_FOUND
    }

    // Unlike GetAdapters, gives a row for every IPv4 address, so an interface with two addresses
    // yields two rows with the same index. Finding no rows is still a success.
    int GetAddressTable(std::vector<cNetAddrRow>& out) override {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return WinsockErrorFromErrno(errno);
        for (ifaddrs* p = list; p; p = p->ifa_next) {
            if (!p->ifa_name || !p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
            cNetAddrRow r;
            r.mIndex = if_nametoindex(p->ifa_name);
            r.mAddress = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
            if (p->ifa_netmask) r.mMask = reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr;
            // ifa_broadaddr shares its storage with the peer address of a point-to-point link, so
            // the flag decides whether it may be read as a broadcast address.
            if ((p->ifa_flags & IFF_BROADCAST) && p->ifa_broadaddr)
                r.mBroadcast = reinterpret_cast<const sockaddr_in*>(p->ifa_broadaddr)->sin_addr.s_addr;
            out.push_back(r);
        }
        freeifaddrs(list);
        return 0;
    }
};

std::atomic<cINetQueries*> gQueries{nullptr};

}  // namespace

cINetQueries& RealNetQueries() {
    static cRealNetQueries real;
    return real;
}

cINetQueries& NetQueries() {
    cINetQueries* q = gQueries.load(std::memory_order_acquire);
    return q ? *q : RealNetQueries();
}

// Returns the previous replacement, or null if there was none, so that a caller can put it back;
// null selects the real queries again. Nothing here deletes the object, and a replaced one must
// live until users of earlier NetQueries references are done.
cINetQueries* SetNetQueries(cINetQueries* queries) { return gQueries.exchange(queries, std::memory_order_acq_rel); }

// Picks the IPv4 default routes from the text of /proc/net/route: destination 0, with the gateway
// flag and a gateway set. The first line is dropped because it holds column titles, and lines that
// do not parse are skipped.
std::vector<std::pair<std::string, uint32>> ParseRouteGateways(const std::string& text) {
    std::vector<std::pair<std::string, uint32>> out;
    std::istringstream lines(text);
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags;
        if (!(fields >> iface >> dest >> gateway >> flags)) continue;
        uint32 d = 0, g = 0, f = 0;
        if (!ParseHex32(dest, d) || !ParseHex32(gateway, g) || !ParseHex32(flags, f)) continue;
        // The kernel prints the network-order words as host numbers, so on this little-endian
        // machine the parsed value is already in network order. 0x2 = RTF_GATEWAY.
        if (d == 0 && (f & 0x2) && g != 0) out.emplace_back(iface, g);
    }
    return out;
}

// Keeps the file's order. IPv6 servers fail inet_pton for AF_INET and are left out, and a comment
// line drops out because its first word is not nameserver.
std::vector<uint32> ParseResolvConf(const std::string& text) {
    std::vector<uint32> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string word, value;
        if (!(fields >> word >> value) || word != "nameserver") continue;
        in_addr a{};
        if (inet_pton(AF_INET, value.c_str(), &a) == 1) out.push_back(a.s_addr);
    }
    return out;
}

// An errno without a row is returned unchanged: ENOENT stays 2, which WinsockErrorText can still
// word through strerror.
int WinsockErrorFromErrno(int err) {
    if (err == 0) return 0;
    if (err == EWOULDBLOCK) return 10035;
    for (const cWsaCode& c : kWsaCodes)
        if (c.mErrno == err) return c.mCode;
    return err;
}

int WinsockErrorFromGai(int gaiError, int err) {
    switch (gaiError) {
        case 0:
            return 0;
        case EAI_NONAME:
            return 11001;
        case EAI_AGAIN:
            return 11002;
        case EAI_FAIL:
            return 11003;
#ifdef EAI_NODATA
        case EAI_NODATA:
            return 11004;
#endif
        case EAI_ADDRFAMILY:
            return 11004;
        case EAI_FAMILY:
            return 10047;
        case EAI_MEMORY:
            return 8;  // WSA_NOT_ENOUGH_MEMORY
        case EAI_SYSTEM:
            return WinsockErrorFromErrno(err);
        default:
            return 11003;
    }
}

// Returns an empty string, not null, for an unknown code, so the result can be printed directly.
// The pointer is to static text and must not be freed.
const char* WinsockErrorName(int code) {
    const cWsaCode* c = FindCode(code);
    return c ? c->mName : "";
}

std::string WinsockErrorText(int code) {
    const cWsaCode* c = FindCode(code);
    if (c) return c->mText;
    // The tables go first, so 232 and 1168 get their Windows texts although they lie in the range
    // handed to strerror. Unknown codes from 10000 up give an empty string.
    if (code > 0 && code < 10000) {
        const char* text = strerror(code);
        return text ? std::string(text) : std::string();
    }
    return std::string();
}

}  // namespace ZKPlatform
