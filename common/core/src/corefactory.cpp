/*
 * Makes three core classes creatable by class id: RegisterCoreFactory hands over a factory whose
 * Init ties each id to a creator function.
 */
#include "corefactory.h"

#include "assetkey.h"
#include "zklibrary.h"
#include "zkrecord.h"

namespace {

// Creators: a new object with count 0, or null when the memory is not there.
cIObject* CreateAssetKey() { return new ZK_NEW_TOP(kMemMisc, "cAssetKey") cAssetKey(); }

cIObject* CreateLibrary() { return new ZK_NEW(kMemSystem, "cZKLibrary") cZKLibrary(); }

cIObject* CreateRecord() {
    cZKRecord* record = new ZK_NEW(kMemFileIO, "cZKRecord") cZKRecord();
    return record ? static_cast<cIZKRecord*>(record) : nullptr;
}

}  // namespace

cCoreFactory::cCoreFactory() : mRegistered(false) {}

cCoreFactory::~cCoreFactory() = default;

bool cCoreFactory::Init() {
    // A repeated Init registers nothing and returns false.
    if (mRegistered) return false;
    RegisterClass(kCID_cAssetKey, &CreateAssetKey);
    RegisterClass(kCID_cZKLibrary, &CreateLibrary);
    RegisterClass(kCID_cZKRecord, &CreateRecord);
    mRegistered = true;
    return true;
}

bool cCoreFactory::Shutdown() {
    if (!mRegistered) return false;
    // Only the flag is cleared; the class registrations are not undone here.
    mRegistered = false;
    return true;
}

bool RegisterCoreFactory() {
    // The new factory starts with count 0, so this reference owns it during the call.
    tAutoRefCount<cIFactory> factory;
    factory = new ZK_NEW(kMemSystem, "cCoreFactory") cCoreFactory();
    return ZKRegisterFactory(factory);
}
