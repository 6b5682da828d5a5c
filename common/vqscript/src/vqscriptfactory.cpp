/*
 * Gives out script services through a factory registered with the framework. Init ties the class
 * id to the creator function, and a flag makes a repeated Init or Shutdown return false.
 */
#include "vqscriptfactory.h"

#include "vqscript.h"

namespace {

// A new service with count 0, or null when the memory is not there.
cIObject* CreateScript() {
    cVQScript* p = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
    return p ? static_cast<cIVQScript*>(p) : nullptr;
}

}  // namespace

cVQScriptFactory::cVQScriptFactory() : mInitialised(false) {}

cVQScriptFactory::~cVQScriptFactory() = default;

bool cVQScriptFactory::Init() {
    // Returns before RegisterClass, so a repeated Init with no Shutdown between does not register
    // twice.
    if (mInitialised) return false;
    RegisterClass(kCID_cVQScript, &CreateScript);
    mInitialised = true;
    return true;
}

bool cVQScriptFactory::Shutdown() {
    if (!mInitialised) return false;
    mInitialised = false;
    return true;
}

bool RegisterVQScriptFactory() {
    tAutoRefCount<cIFactory> factory;
    factory = new ZK_NEW(kMemSystem, "cVQScriptFactory") cVQScriptFactory();
    return ZKRegisterFactory(factory);
}
