#include "qxdiscordfactory.h"

#include <mutex>

#include "zkmemory.h"

cIObject* CreateDiscordPacketHeader() {
    cQXDiscordPacketHeader* p = new ZK_NEW(kMemNetwork, "cQXDiscordPacketHeader") cQXDiscordPacketHeader();
    return p ? static_cast<cIZKPacketHeader*>(p) : nullptr;
}

bool cQXDiscordFactory::Init() {
    if (mInitialised) return false;
    RegisterClass(kCID_cQXDiscordPacketHeader, &CreateDiscordPacketHeader);
    mInitialised = true;
    return true;
}

bool cQXDiscordFactory::Shutdown() {
    if (!mInitialised) return false;
    mInitialised = false;
    return true;
}

bool RegisterDiscordFactory() {
    // The factory handed over last, with a reference of its own. While a framework still keeps
    // it, its count is above that one reference and there is nothing to do; once the framework
    // that kept it is gone (tests make one after the other), the next one gets a fresh factory.
    // The last one stays reachable until the process ends.
    static std::mutex lock;
    static cQXDiscordFactory* handed = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (handed != nullptr) {
        if (handed->GetRefCount() > 1) return true;
        handed->Release();
        handed = nullptr;
    }
    cQXDiscordFactory* factory = new ZK_NEW(kMemSystem, "cQXDiscordFactory") cQXDiscordFactory();
    if (factory == nullptr) return false;
    factory->AddRef();
    if (!ZKRegisterFactory(factory)) {
        factory->Release();
        return false;
    }
    handed = factory;
    return true;
}
