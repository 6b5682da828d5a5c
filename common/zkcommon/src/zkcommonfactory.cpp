#include "zkcommonfactory.h"

#include "config.h"

namespace {

// Creators: a new object with count 0, or null when the memory is not there.
cIObject* CreateConfig() {
    cConfig* config = new ZK_NEW(kMemSystem, "cConfig") cConfig();
    return config ? static_cast<cIConfig*>(config) : nullptr;
}

}  // namespace

cZKCommonFactory::cZKCommonFactory() : mRegistered(false) {}

cZKCommonFactory::~cZKCommonFactory() = default;

bool cZKCommonFactory::Init() {
    if (mRegistered) return false;
    // The table's order: 63 cZKEvent_OnChar and 96 cZKEvent_OnKey ("events", top), 62
    // cZKEventHandler ("system"), 250 cZKFontMan and 248 cZKFont ("font") go here, ahead of
    // cConfig, as their classes arrive.
    RegisterClass(kCID_cConfig, &CreateConfig);
    mRegistered = true;
    return true;
}

bool cZKCommonFactory::Shutdown() {
    if (!mRegistered) return false;
    mRegistered = false;
    return true;
}

bool RegisterCommonFactory() {
    tAutoRefCount<cIFactory> factory;
    factory = new ZK_NEW(kMemSystem, "cZKCommonFactory") cZKCommonFactory();
    return ZKRegisterFactory(factory);
}
