/*
 * Makes the SQLite connection class creatable through the factory registry: registration hands
 * over a factory, and that factory's Init ties the class id to a function returning a new
 * connection.
 */
#include "dbfactorysqlite.h"

#include "dbconnectionsqlite.h"

namespace {

cIObject* CreateConnection() {
    cDBConnectionSQLite* p = new ZK_NEW(kMemSystem, "cDBConnectionSQLite") cDBConnectionSQLite();
    return p ? static_cast<cIDBConnection*>(p) : nullptr;
}

}  // namespace

cSQLiteFactory::cSQLiteFactory() : mInitialised(false) {}

cSQLiteFactory::~cSQLiteFactory() = default;

bool cSQLiteFactory::Init() {
    // A repeated Init fails until Shutdown has cleared the flag.
    if (mInitialised) return false;
    RegisterClass(kCID_cDBConnectionSQLite, &CreateConnection);
    mInitialised = true;
    return true;
}

bool cSQLiteFactory::Shutdown() {
    mInitialised = false;
    return true;
}

bool RegisterSQLiteFactory() {
    tAutoRefCount<cIFactory> factory;
    factory = new ZK_NEW(kMemSystem, "cSQLiteFactory") cSQLiteFactory();
    return ZKRegisterFactory(factory);
}
