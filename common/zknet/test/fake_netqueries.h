/*
 * Answers network queries from tables a test fills in, so results do not depend on the machine.
 * Lookups match the key exactly, and a missing key gives a nonzero code with the output left
 * untouched. cLoopbackNet fills in one adapter and sends every destination through it, while
 * passing name lookups to the real system.
 */
#pragma once
// Fake adapter, route, address and name tables for the network-layer tests: installed with
// ZKPlatform::SetNetQueries in place of the system's.
#include <map>
#include <string>
#include <vector>

#include "zkhostdef.h"
#include "zkplatform_net.h"

class cFakeNet : public ZKPlatform::cINetQueries {
public:
    int Resolve(const std::string& name, std::vector<ZKPlatform::cNetAddrEntry>& out) override {
        // Counted before the lookup, so failed calls count too.
        ++mResolveCalls;
        auto it = mNames.find(name);
        if (it == mNames.end()) return 11001;
        out = it->second;
        return 0;
    }
    int ReverseLookup(uint32 address, std::string& name) override {
        auto it = mReverse.find(address);
        if (it == mReverse.end()) return 11004;
        name = it->second;
        return 0;
    }
    int GetAdapters(std::vector<ZKPlatform::cNetAdapter>& out) override {
        // A nonzero mAdapterError simulates a failing query; `out` then keeps what it had.
        if (mAdapterError) return mAdapterError;
        out = mAdapters;
        return 0;
    }
    int GetBestRoute(uint32 destination, ZKPlatform::cNetRoute& out) override {
        // No masks are applied: a route is found only for the very address it was stored under.
        auto it = mRoutes.find(destination);
        if (it == mRoutes.end()) return 1168;
        out = it->second;
        return 0;
    }
    int GetAddressTable(std::vector<ZKPlatform::cNetAddrRow>& out) override {
        // Built from the same adapters as GetAdapters, so the two agree on index, address and
        // mask. Rows are appended, not replaced, and mAdapterError has no effect here.
        for (const auto& a : mAdapters) {
            ZKPlatform::cNetAddrRow r;
            r.mIndex = a.mIndex;
            r.mAddress = a.mAddress;
            r.mMask = a.mMask;
            out.push_back(r);
        }
        return 0;
    }

    void GetDiscoveryGroup(std::string& address, uint16& port) override {
        // An empty mGroup means the test set none, and the base class answers.
        if (mGroup.empty()) return ZKPlatform::cINetQueries::GetDiscoveryGroup(address, port);
        address = mGroup;
        port = mGroupPort;
    }

    std::string mGroup;
    uint16 mGroupPort = 0;
    std::map<std::string, std::vector<ZKPlatform::cNetAddrEntry>> mNames;
    std::map<uint32, std::string> mReverse;
    std::vector<ZKPlatform::cNetAdapter> mAdapters;
    std::map<uint32, ZKPlatform::cNetRoute> mRoutes;
    int mAdapterError = 0;
    int mResolveCalls = 0;
};

// Route tables where every destination leaves by one loopback "adapter" with the given address;
// names resolve for real.
class cLoopbackNet : public cFakeNet {
public:
    explicit cLoopbackNet(const char* localAddress, const char* gateway = "127.0.0.1") {
        ZKPlatform::cNetAdapter a;
        // Must equal the mIfIndex that GetBestRoute returns, or the route would point to an
        // adapter that is not listed.
        a.mIndex = 7;
        a.mName = "lo";
        a.mDescription = "lo";
        a.mUp = true;
        a.mType = 6;
        a.mAddress = ZKNet::ParseIPv4(cZKString(localAddress));
        a.mMask = ZKNet::ParseIPv4(cZKString("255.0.0.0"));
        a.mGateway = ZKNet::ParseIPv4(cZKString(gateway));
        a.mDnsServers.push_back(ZKNet::ParseIPv4(cZKString("127.0.0.1")));
        mAdapters.push_back(a);
    }
    // Goes past the base class, so mNames is not consulted and mResolveCalls does not rise.
    int Resolve(const std::string& name, std::vector<ZKPlatform::cNetAddrEntry>& out) override {
        return ZKPlatform::RealNetQueries().Resolve(name, out);
    }
    int ReverseLookup(uint32 address, std::string& name) override {
        return ZKPlatform::RealNetQueries().ReverseLookup(address, name);
    }
    int GetBestRoute(uint32, ZKPlatform::cNetRoute& out) override {
        out.mIfIndex = 7;
        // Needs the adapter the constructor added: front() on an emptied mAdapters is undefined.
        // mRoutes is not used.
        out.mNextHop = mAdapters.front().mGateway;
        return 0;
    }
};
