// Host definitions and the address functions, against fake name-service and adapter tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_netqueries.h"
#include "zkassert_capture.h"
#include "zkhostdef.h"
#include "zkplatform_net.h"

namespace {

uint32 Ip(const char* dotted) { return ZKNet::ParseIPv4(cZKString(dotted)); }
uint16 NetPort(uint16 port) { return __builtin_bswap16(port); }


class HostDef : public ::testing::Test {
protected:
    void SetUp() override { mPrevious = ZKPlatform::SetNetQueries(&mFake); }
    void TearDown() override { ZKPlatform::SetNetQueries(mPrevious); }

    static ZKPlatform::cNetAddrEntry V4(const char* dotted) {
        ZKPlatform::cNetAddrEntry e;
        e.mFamily = 2;
        e.mIPv4 = Ip(dotted);
        return e;
    }
    static ZKPlatform::cNetAddrEntry V6(const char* text) {
        ZKPlatform::cNetAddrEntry e;
        e.mFamily = 10;
        e.mText = text;
        return e;
    }
    static ZKPlatform::cNetAdapter Adapter(uint32 index, uint32 type, const char* address, const char* gateway,
                                           const char* dns) {
        ZKPlatform::cNetAdapter a;
        a.mIndex = index;
        a.mName = "if" + std::to_string(index);
        a.mDescription = a.mName;
        a.mType = type;
        a.mUp = true;
        a.mAddress = Ip(address);
        a.mMask = Ip("255.255.255.0");
        a.mGateway = Ip(gateway);
        if (dns) a.mDnsServers.push_back(Ip(dns));
        return a;
    }

    cFakeNet mFake;
    ZKPlatform::cINetQueries* mPrevious = nullptr;
};

using AddressUtils = HostDef;

}  // namespace

TEST_F(HostDef, DottedNameNeedsNoLookup) {
    cZKHostDef h(cZKString("192.168.1.7"), NetPort(80));
    EXPECT_STREQ(h.GetIP().GetString(), "192.168.1.7");
    EXPECT_EQ(h.GetPort(), 80);
    EXPECT_TRUE(h.IsResolved());
    EXPECT_EQ(h.GetIPAddress(), Ip("192.168.1.7"));
    EXPECT_EQ(mFake.mResolveCalls, 0);
}

TEST_F(HostDef, UnresolvableNameLeavesItUnresolved) {
    cZKHostDef h(cZKString("nowhere.invalid"), NetPort(443));
    EXPECT_STREQ(h.GetIP().GetString(), "");
    EXPECT_FALSE(h.IsResolved());
    EXPECT_EQ(h.GetIPAddress(), cZKHostDef::kUnresolved);
    EXPECT_FALSE(h.IsResolved());
}

// The lookup failure goes to the debug output.
TEST_F(HostDef, InvalidNameLogsGetIPFailed) {
    cZKHostDef h(cZKString("x.invalid"), NetPort(80));
    ::testing::internal::CaptureStderr();
    const std::string ip = h.GetIP().GetString();
    const std::string output = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ip, "");
    EXPECT_FALSE(h.IsResolved());
    EXPECT_EQ(mFake.mResolveCalls, 1);
    EXPECT_NE(output.find("GetIP failed (x.invalid)"), std::string::npos) << output;
}

TEST_F(HostDef, NameResolvesOnFirstUseOnly) {
    mFake.mNames["bot.example"] = {V4("10.1.2.3")};
    cZKHostDef h(cZKString("bot.example"), NetPort(8080));
    EXPECT_EQ(h.GetIPAddress(), Ip("10.1.2.3"));
    EXPECT_STREQ(h.GetIP().GetString(), "10.1.2.3");
    EXPECT_EQ(mFake.mResolveCalls, 1);
}

TEST_F(HostDef, FirstIPv4ResultWinsAndIPv6AloneFails) {
    mFake.mNames["dual"] = {V6("2001:db8::1"), V4("10.0.0.9"), V4("10.0.0.10")};
    mFake.mNames["v6only"] = {V6("2001:db8::2")};
    uint32 address = 0x12345678u;
    EXPECT_TRUE(ZKNet::ResolveHostName(address, cZKString("dual")));
    EXPECT_EQ(address, Ip("10.0.0.9"));
    address = 0x12345678u;
    EXPECT_FALSE(ZKNet::ResolveHostName(address, cZKString("v6only")));
    EXPECT_EQ(address, 0x12345678u);
}

TEST_F(HostDef, GetHostReverseResolvesOrFallsBackToDotted) {
    mFake.mReverse[Ip("10.0.0.1")] = "gateway.lan";
    cZKHostDef named(Ip("10.0.0.1"), NetPort(80));
    EXPECT_STREQ(named.GetHost().GetString(), "gateway.lan");
    cZKHostDef unnamed(Ip("10.0.0.2"), NetPort(80));
    EXPECT_STREQ(unnamed.GetHost().GetString(), "10.0.0.2");
}

TEST_F(HostDef, GetHostWithNothingAsserts) {
    cZKAssertCapture capture;
    cZKHostDef h;
    EXPECT_STREQ(h.GetHost().GetString(), "");
    EXPECT_TRUE(capture.Saw("cZKHostDef::GetHost failed"));
}

TEST_F(HostDef, CopiesEqualityAndOrder) {
    cZKHostDef a(cZKString("b.example"), NetPort(80));
    a.GetIP();  // unresolvable here, text stays empty
    cZKHostDef resolved(Ip("10.0.0.5"), NetPort(81));
    cZKHostDef copy(resolved);
    EXPECT_EQ(copy.GetIPAddress(), Ip("10.0.0.5"));
    EXPECT_STREQ(copy.GetIP().GetString(), "10.0.0.5");  // rebuilt on demand
    cZKHostDef assigned;
    assigned = resolved;
    EXPECT_TRUE(assigned.IsResolved());

    cZKHostDef same(cZKString("b.example"), NetPort(80));
    cZKHostDef otherPort(cZKString("b.example"), NetPort(81));
    cZKHostDef otherCase(cZKString("B.example"), NetPort(80));
    EXPECT_TRUE(a == same);
    EXPECT_TRUE(a != otherPort);
    EXPECT_TRUE(a != otherCase);
    cZKHostDef empty;
    EXPECT_TRUE(empty < a);
    EXPECT_FALSE(a < empty);
    EXPECT_TRUE(otherCase < a);  // byte-wise: 'B' < 'b'
    EXPECT_TRUE(a < otherPort);
    EXPECT_FALSE(a < same);
    EXPECT_FALSE(same < a);
}

TEST_F(AddressUtils, FormatAndParseIPv4) {
    cZKString text;
    const uint32 net = __builtin_bswap32(0x0A000001u);
    EXPECT_STREQ(ZKNet::FormatIPv4(text, net).GetString(), "10.0.0.1");
    EXPECT_EQ(ZKNet::ParseIPv4(cZKString("10.0.0.1")), net);
    EXPECT_STREQ(ZKNet::FormatIPv4(text, 0xFFFFFFFFu).GetString(), "255.255.255.255");
    const char* bad[] = {"",        "10.0.0", "10.0.0.1.2", "256.0.0.1", "1.2.3.4x",
                         "a.b.c.d", "1..2.3", " 1.2.3.4",   "1.2.3.0004"};
    for (const char* b : bad) EXPECT_EQ(ZKNet::ParseIPv4(cZKString(b)), 0xFFFFFFFFu) << b;
}

TEST_F(AddressUtils, RouteAdapterIsChosenByDefault) {
    // Wired adapter 2 and wireless adapter 3; the route to the DNS server leaves through 3.
    mFake.mAdapters = {Adapter(2, 6, "192.168.0.10", "192.168.0.1", "192.168.0.1"),
                       Adapter(3, 71, "192.168.5.20", "192.168.5.1", "192.168.5.1")};
    mFake.mRoutes[Ip("192.168.0.1")] = {3, Ip("192.168.5.1")};
    mFake.mRoutes[Ip("192.168.5.1")] = {3, Ip("192.168.5.1")};
    uint32 index = 0, address = 0, gateway = 0;
    ASSERT_TRUE(ZKNet::GetLanAdapterInfo(index, address, gateway, cZKString("")));
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(address, Ip("192.168.5.20"));
    EXPECT_EQ(gateway, Ip("192.168.5.1"));
    ASSERT_TRUE(ZKNet::GetLanAdapterInfo(index, address, gateway, cZKString("Physical")));
    EXPECT_EQ(index, 3u);
}

TEST_F(AddressUtils, PhysicalPriorityPicksTheWiredAdapter) {
    mFake.mAdapters = {Adapter(2, 6, "192.168.0.10", "192.168.0.1", "192.168.0.1"),
                       Adapter(3, 71, "192.168.5.20", "192.168.5.1", "192.168.5.1")};
    mFake.mRoutes[Ip("192.168.0.1")] = {3, Ip("192.168.5.1")};
    mFake.mRoutes[Ip("192.168.5.1")] = {3, Ip("192.168.5.1")};
    uint32 index = 0, address = 0, gateway = 0;
    ASSERT_TRUE(ZKNet::GetLanAdapterInfo(index, address, gateway, cZKString("physical")));
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(address, Ip("192.168.0.10"));
    EXPECT_EQ(gateway, Ip("192.168.0.1"));
}

TEST_F(AddressUtils, NoUsableAdapterFails) {
    ZKPlatform::cNetAdapter down = Adapter(2, 6, "192.168.0.10", "192.168.0.1", "192.168.0.1");
    down.mUp = false;
    ZKPlatform::cNetAdapter noDns = Adapter(3, 6, "192.168.5.20", "192.168.5.1", nullptr);
    mFake.mAdapters = {down, noDns};
    uint32 index = 0, address = 0, gateway = 0;
    EXPECT_FALSE(ZKNet::GetLanAdapterInfo(index, address, gateway, cZKString("physical")));
    EXPECT_EQ(index, 0xFFFFFFFFu);
    mFake.mAdapterError = 232;
    EXPECT_FALSE(ZKNet::GetLanAdapterInfo(index, address, gateway, cZKString("")));
}

// A machine without adapters, or without a route out of them: "not found" in the debug output,
// no adapter chosen, no assertion.
TEST_F(AddressUtils, NoAdapterOrNoRouteLogsNotFound) {
    const struct {
        const char* mWhat;
        bool mAdapters;
        const char* mLogged;
    } cases[] = {
        {"no adapter", false, "No addresses were found for the requested parameters"},
        {"no route", true, "Error: GetPrimaryInterface - Element not found."},
    };
    for (const auto& c : cases) {
        mFake.mAdapters.clear();
        mFake.mRoutes.clear();
        mFake.mAdapterError = c.mAdapters ? 0 : 232;
        if (c.mAdapters) mFake.mAdapters = {Adapter(2, 6, "192.168.0.10", "192.168.0.1", "192.168.0.1")};
        cZKAssertCapture asserts;
        uint32 index = 0, address = 0, gateway = 0;
        ::testing::internal::CaptureStderr();
        const bool found = ZKNet::GetLanAdapterInfo(index, address, gateway, cZKString(""));
        const std::string output = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(found) << c.mWhat;
        EXPECT_EQ(index, 0xFFFFFFFFu) << c.mWhat;
        EXPECT_NE(output.find(c.mLogged), std::string::npos) << c.mWhat << ": " << output;
        EXPECT_EQ(asserts.Count(), 0u) << c.mWhat;
    }
}

TEST_F(AddressUtils, InterfaceAndRouteQueries) {
    mFake.mAdapters = {Adapter(4, 6, "10.9.0.2", "10.9.0.1", "10.9.0.1")};
    mFake.mRoutes[Ip("8.8.8.8")] = {4, Ip("10.9.0.1")};
    uint32 address = 0, index = 0;
    EXPECT_TRUE(ZKNet::GetBestInterfaceAddress(Ip("8.8.8.8"), address, index));
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(address, Ip("10.9.0.2"));
    EXPECT_FALSE(ZKNet::GetBestInterfaceAddress(Ip("1.1.1.1"), address, index));
    EXPECT_FALSE(ZKNet::GetInterfaceAddress(address, 99));
    uint32 gateway = 0;
    EXPECT_FALSE(ZKNet::GetAdapterAddresses(99, address, gateway));
    EXPECT_TRUE(ZKNet::IsRoutedVia(cZKString("8.8.8.8"), cZKString("10.9.0.1")));
    EXPECT_FALSE(ZKNet::IsRoutedVia(cZKString("8.8.8.8"), cZKString("10.9.0.7")));
    EXPECT_FALSE(ZKNet::IsRoutedVia(cZKString("1.1.1.1"), cZKString("10.9.0.1")));
    ZKNet::LogAddressTable();
}

// The real machine: must not fail without a network, only be consistent when there is one.
TEST(AddressSmoke, RealMachine) {
    uint32 index = 0, address = 0, gateway = 0;
    if (ZKNet::GetLanAdapterInfo(index, address, gateway, cZKString(""))) {
        EXPECT_NE(index, 0xFFFFFFFFu);
        cZKString text;
        ZKNet::FormatIPv4(text, address);
        EXPECT_EQ(ZKNet::ParseIPv4(text), address);
    }
    uint32 loop = 0;
    if (ZKNet::ResolveHostName(loop, cZKString("localhost"))) {
        EXPECT_EQ(loop & 0xFFu, 127u);
    }
    cZKString name;
    EXPECT_TRUE(ZKNet::LookupHostName(name, Ip("127.0.0.1")));
    EXPECT_GT(name.Length(), 0u);
}

// The per-address caps count an IPv4 address on its own and an IPv6 address by its /64.
TEST(AddressShare, IPv4ByAddressIPv6ByItsSlash64) {
    auto v6 = [](const char* text) {
        uint8 bytes[16] = {};
        EXPECT_EQ(inet_pton(AF_INET6, text, bytes), 1) << text;
        return ZKNet::AddressShareKeyIPv6(bytes);
    };
    struct cCase {
        const char* a;
        const char* b;
        bool same;
    };
    const cCase cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"fe80::1", "fe80::abcd:1", true},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1", true},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.2", false},
    };
    for (const cCase& c : cases) EXPECT_EQ(v6(c.a) == v6(c.b), c.same) << c.a << " / " << c.b;
    EXPECT_NE(ZKNet::AddressShareKey(Ip("127.0.0.1")), ZKNet::AddressShareKey(Ip("127.0.0.2")));
    EXPECT_EQ(v6("::ffff:127.0.0.1"), ZKNet::AddressShareKey(Ip("127.0.0.1")));
    // No IPv6 block shares a key with an IPv4 address.
    EXPECT_NE(v6("::1"), ZKNet::AddressShareKey(Ip("0.0.0.1")));
    EXPECT_NE(v6("::"), ZKNet::AddressShareKey(Ip("0.0.0.0")));
}
