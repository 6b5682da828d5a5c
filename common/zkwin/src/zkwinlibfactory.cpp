/*
 * Registers creator functions for three platform classes, so a factory can build each by its class
 * id. RegisterWinLibFactory allocates the factory and hands it to ZKRegisterFactory; Init then
 * ties the ids to the creators, and a flag makes Init and Shutdown return false when called out of
 * turn.
 */
#include "zkwinlibfactory.h"

#include "zkinput.h"
#include "zkmouse.h"
#include "zkwin32.h"

namespace {

cIObject* CreateWin32() {
    cZKWin32* p = new ZK_NEW(kMemSystem, "cZKWin32") cZKWin32();
    return p ? static_cast<cIZKWin32*>(p) : nullptr;
}

cIObject* CreateInput32() {
    cZKInput32* p = new ZK_NEW(kMemSystem, "cZKInput32") cZKInput32();
    return p ? static_cast<cIZKInput*>(p) : nullptr;
}

cIObject* CreateMouse() {
    cZKMouse* p = new ZK_NEW(kMemSystem, "cZKMouse") cZKMouse();
    return p ? static_cast<cIZKMouse*>(p) : nullptr;
}

}  // namespace

cZKWinLibFactory::cZKWinLibFactory() : mInitialised(false) {}

cZKWinLibFactory::~cZKWinLibFactory() = default;

bool cZKWinLibFactory::Init() {
    if (mInitialised) return false;
    RegisterClass(kCID_cZKWin32, &CreateWin32);
    RegisterClass(kCID_cZKInput32, &CreateInput32);
    RegisterClass(kCID_cZKMouse, &CreateMouse);
    mInitialised = true;
    return true;
}

bool cZKWinLibFactory::Shutdown() {
    if (!mInitialised) return false;
    // Only the flag changes here, so a later Init runs the three registrations again.
    mInitialised = false;
    return true;
}

bool RegisterWinLibFactory() {
    tAutoRefCount<cIFactory> factory = new ZK_NEW(kMemSystem, "cZKWinLibFactory") cZKWinLibFactory();
    if (factory.Get() == nullptr) return false;
    return ZKRegisterFactory(factory.Get());
}
