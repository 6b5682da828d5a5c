/*
 * Makes the asset classes available for creation by class id. Each creator function allocates one
 * object under the kMemFileIO memory kind and returns it as a cIObject pointer, and Init ties
 * these functions to their ids through RegisterClass. Shutdown only clears the flag that Init
 * sets. RegisterAssetFactory builds the factory object and hands it to ZKRegisterFactory.
 */
#include "zkassetfactory.h"

#include "wexfile.h"
#include "zkassetmanager.h"
#include "zkasyncrequest.h"
#include "zkdatasource.h"
#include "zkfile.h"
#include "zkmemfile.h"
#include "zkrecord.h"

namespace {

// Creators: a new object with count 0, or null when the memory is not there.
cIObject* CreateAssetManager() {
    cZKAssetManager* p = new ZK_NEW(kMemFileIO, "cZKAssetManager") cZKAssetManager();
    // The cast through cIZKAssetManager fixes which base supplies the returned cIObject pointer.
    // The null test comes first, so a failed allocation is passed on as null.
    return p ? static_cast<cIZKAssetManager*>(p) : nullptr;
}

cIObject* CreateFile() {
    cZKFile* p = new ZK_NEW(kMemFileIO, "cZKFile") cZKFile();
    return p ? static_cast<cIZKFile*>(p) : nullptr;
}

cIObject* CreateRecord() {
    cZKRecord* p = new ZK_NEW(kMemFileIO, "cZKRecord") cZKRecord();
    return p ? static_cast<cIZKRecord*>(p) : nullptr;
}

cIObject* CreateWexSource() {
    cDataSource_WexFile* p = new ZK_NEW(kMemFileIO, "cDataSource_WexFile") cDataSource_WexFile();
    return p ? static_cast<cIZKDataSource*>(p) : nullptr;
}

cIObject* CreateLocalDrive() {
    cDataSource_LocalDrive* p = new ZK_NEW(kMemFileIO, "cDataSource_LocalDrive") cDataSource_LocalDrive();
    return p ? static_cast<cIZKDataSource*>(p) : nullptr;
}

cIObject* CreateMemFile() {
    cZKMemFile* p = new ZK_NEW(kMemFileIO, "cZKMemFile") cZKMemFile();
    return p ? static_cast<cIZKFile*>(p) : nullptr;
}

cIObject* CreateAsyncRequest() {
    cZKAsyncRequest* p = new ZK_NEW(kMemFileIO, "cZKAsyncRequest") cZKAsyncRequest();
    return p ? static_cast<cIObject*>(p) : nullptr;
}

}  // namespace

cZKAssetFactory::cZKAssetFactory() : mInitialised(false) {}

cZKAssetFactory::~cZKAssetFactory() = default;

// A second call while the flag is set returns false before RegisterClass is reached, so the same
// ids are not registered twice in a row.
bool cZKAssetFactory::Init() {
    if (mInitialised) return false;
    // Table order.
    RegisterClass(kCID_cZKAssetManager, &CreateAssetManager);
    RegisterClass(kCID_cZKFile, &CreateFile);
    RegisterClass(kCID_cZKRecord_Asset, &CreateRecord);
    RegisterClass(kCID_cDataSource_WexFile, &CreateWexSource);
    RegisterClass(kCID_cDataSource_LocalDrive, &CreateLocalDrive);
    RegisterClass(kCID_cZKMemFile, &CreateMemFile);
    RegisterClass(kCID_cZKAsyncRequest, &CreateAsyncRequest);
    mInitialised = true;
    return true;
}

bool cZKAssetFactory::Shutdown() {
    if (!mInitialised) return false;
    mInitialised = false;
    return true;
}

bool RegisterAssetFactory() {
    // This local reference keeps the factory alive while ZKRegisterFactory runs and is given up on
    // return.
    tAutoRefCount<cIFactory> factory;
    factory = new ZK_NEW(kMemSystem, "cZKAssetFactory") cZKAssetFactory();
    return ZKRegisterFactory(factory);
}
