// The errno → Winsock code mapping and the parsers of the route and resolver files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

#include "zkplatform_net.h"

// Each row is checked in both directions that matter: errno to code, then code to name and a
// non-empty text.
TEST(AddressPlatform, ErrnoToWinsockCodes) {
    const struct {
        int mErrno;
        int mCode;
        const char* mName;
    } cases[] = {
        {EAGAIN, 10035, "WSAEWOULDBLOCK"},
        {EWOULDBLOCK, 10035, "WSAEWOULDBLOCK"},
        {EINPROGRESS, 10036, "WSAEINPROGRESS"},
        {EALREADY, 10037, "WSAEALREADY"},
        {ENOTSOCK, 10038, "WSAENOTSOCK"},
        {EMSGSIZE, 10040, "WSAEMSGSIZE"},
        {EADDRINUSE, 10048, "WSAEADDRINUSE"},
        {EADDRNOTAVAIL, 10049, "WSAEADDRNOTAVAIL"},
        {ENETDOWN, 10050, "WSAENETDOWN"},
        {ENETUNREACH, 10051, "WSAENETUNREACH"},
        {ECONNABORTED, 10053, "WSAECONNABORTED"},
        {ECONNRESET, 10054, "WSAECONNRESET"},
        {EPIPE, 10054, "WSAECONNRESET"},
        {ENOBUFS, 10055, "WSAENOBUFS"},
        {EISCONN, 10056, "WSAEISCONN"},
        {ENOTCONN, 10057, "WSAENOTCONN"},
        {ETIMEDOUT, 10060, "WSAETIMEDOUT"},
        {ECONNREFUSED, 10061, "WSAECONNREFUSED"},
        {EHOSTUNREACH, 10065, "WSAEHOSTUNREACH"},
        {EINTR, 10004, "WSAEINTR"},
        {EINVAL, 10022, "WSAEINVAL"},
    };
    // Several errno values may share a code: EPIPE and ECONNRESET both give 10054, whose name is
    // then WSAECONNRESET for both. On Linux EAGAIN and EWOULDBLOCK are the same number.
    for (const auto& c : cases) {
        EXPECT_EQ(ZKPlatform::WinsockErrorFromErrno(c.mErrno), c.mCode) << c.mErrno;
        EXPECT_STREQ(ZKPlatform::WinsockErrorName(c.mCode), c.mName) << c.mCode;
        EXPECT_FALSE(ZKPlatform::WinsockErrorText(c.mCode).empty()) << c.mCode;
    }
    // Zero stays zero, so success passes through the mapping, and an unknown code yields an empty
    // name, not a null pointer.
    EXPECT_EQ(ZKPlatform::WinsockErrorFromErrno(0), 0);
    EXPECT_STREQ(ZKPlatform::WinsockErrorName(12345), "");
}

TEST(AddressPlatform, ResolverErrorsToWinsockCodes) {
    EXPECT_EQ(ZKPlatform::WinsockErrorFromGai(0, 0), 0);
    EXPECT_EQ(ZKPlatform::WinsockErrorFromGai(EAI_NONAME, 0), 11001);
    EXPECT_EQ(ZKPlatform::WinsockErrorFromGai(EAI_AGAIN, 0), 11002);
    EXPECT_EQ(ZKPlatform::WinsockErrorFromGai(EAI_FAIL, 0), 11003);
    // EAI_SYSTEM means the reason is in errno, so the second argument decides: ECONNREFUSED gives
    // 10061, as in the plain errno mapping.
    EXPECT_EQ(ZKPlatform::WinsockErrorFromGai(EAI_SYSTEM, ECONNREFUSED), 10061);
    EXPECT_STREQ(ZKPlatform::WinsockErrorName(11001), "WSAHOST_NOT_FOUND");
}

// The first eth0 row alone has both a zero destination and a nonzero gateway. The second eth0 row
// is a subnet route, the wlan0 row is a default route without a gateway, and the header and the
// malformed line must be skipped.
TEST(AddressPlatform, RouteFileGateways) {
    const std::string text =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "wlan0\t00000000\t00000000\t0001\t0\t0\t600\t00000000\t0\t0\t0\n"
        "garbage line\n";
    const auto gateways = ZKPlatform::ParseRouteGateways(text);
    ASSERT_EQ(gateways.size(), 1u);
    EXPECT_EQ(gateways[0].first, "eth0");
    in_addr expected{};
    inet_pton(AF_INET, "192.168.1.1", &expected);
    EXPECT_EQ(gateways[0].second, expected.s_addr);
    EXPECT_TRUE(ZKPlatform::ParseRouteGateways("").empty());
}

TEST(AddressPlatform, ResolvConfServers) {
    const auto servers = ZKPlatform::ParseResolvConf(
        "# comment\nsearch lan\nnameserver 10.0.0.53\nnameserver ::1\nnameserver  8.8.4.4 \nnameserver bad\n");
    ASSERT_EQ(servers.size(), 2u);
    in_addr a{}, b{};
    inet_pton(AF_INET, "10.0.0.53", &a);
    inet_pton(AF_INET, "8.8.4.4", &b);
    EXPECT_EQ(servers[0], a.s_addr);
    EXPECT_EQ(servers[1], b.s_addr);
}

TEST(AddressPlatform, RealQueriesDoNotFailWithoutANetwork) {
    std::vector<ZKPlatform::cNetAddrRow> rows;
    EXPECT_EQ(ZKPlatform::RealNetQueries().GetAddressTable(rows), 0);
    std::vector<ZKPlatform::cNetAdapter> adapters;
    ZKPlatform::RealNetQueries().GetAdapters(adapters);
    bool loopback = false;
    for (const auto& a : adapters) loopback = loopback || a.mType == 24;
    // Loopback is required just when adapters were listed, so an environment that reports none
    // still passes.
    EXPECT_TRUE(loopback || adapters.empty());
    std::string name;
    const int rc = ZKPlatform::RealNetQueries().ReverseLookup(htonl(INADDR_LOOPBACK), name);
    // Either outcome of the lookup is accepted, but success must come with a name and failure
    // without one.
    EXPECT_EQ(rc == 0, !name.empty());
}
