#include "zkcommonfactory.h"

#include "config.h"
#include "zkevent.h"
#include "zkeventhandler.h"
#include "zkfont.h"
#include "zkfontman.h"

namespace {

// Creators: a new object with count 0, or null when the memory is not there.
cIObject* CreateEventOnChar() {
    cZKEvent_OnChar* event = new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnChar") cZKEvent_OnChar();
    return event ? static_cast<cIZKEvent*>(event) : nullptr;
}

cIObject* CreateEventOnKey() {
    cZKEvent_OnKey* event = new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnKey") cZKEvent_OnKey();
    return event ? static_cast<cIZKEvent*>(event) : nullptr;
}

cIObject* CreateEventHandler() {
    cZKEventHandler* handler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
    return handler ? static_cast<cIZKEventHandler*>(handler) : nullptr;
}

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
    RegisterClass(kCID_cZKEvent_OnChar, &CreateEventOnChar);
    RegisterClass(kCID_cZKEvent_OnKey, &CreateEventOnKey);
    RegisterClass(kCID_cZKEventHandler, &CreateEventHandler);
    RegisterClass(kCID_cZKFontMan, &CreateZKFontMan);
    RegisterClass(kCID_cZKFont, &CreateZKFont);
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
