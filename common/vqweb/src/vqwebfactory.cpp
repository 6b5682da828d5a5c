/*
 * Makes the web library's two servers available to the framework. A table pairs each class id with
 * the function that creates the object; Init registers its rows, and RegisterVQWebFactory hands a
 * new factory to the framework.
 */
#include "vqwebfactory.h"

#include "vqhttpd.h"
#include "vqwebsocketd.h"

namespace {

cIObject* CreateHttpd() {
    cVQHttpd* p = new ZK_NEW(kMemSystem, "cVQHttpd") cVQHttpd();
    return p ? static_cast<cIVQHttpd*>(p) : nullptr;
}

cIObject* CreateWebSocketD() {
    cVQWebSocketD* p = new ZK_NEW(kMemSystem, "cVQWebSocketD") cVQWebSocketD();
    return p ? static_cast<cIVQWebSocketD*>(p) : nullptr;
}

// The classes of the library.
struct cCreatorRow {
    uint32 mClassId;
    cIObject* (*mCreate)();
};
const cCreatorRow kCreators[] = {
    {kCID_cVQHttpd, &CreateHttpd},
    {kCID_cVQWebSocketD, &CreateWebSocketD},
};

}  // namespace

cVQWebFactory::cVQWebFactory() : mRegistered(false) {}

cVQWebFactory::~cVQWebFactory() = default;

bool cVQWebFactory::Init() {
    // The flag keeps a second Init from registering the rows again; Shutdown clears it, so the
    // next Init runs through the table once more.
    if (!mRegistered) {
        for (const cCreatorRow& row : kCreators) RegisterClass(row.mClassId, row.mCreate);
        mRegistered = true;
    }
    return mRegistered;
}

bool cVQWebFactory::Shutdown() {
    mRegistered = false;
    return true;
}

bool RegisterVQWebFactory() {
    tAutoRefCount<cIFactory> factory;
    factory = new ZK_NEW(kMemSystem, "cVQWebFactory") cVQWebFactory();
    return ZKRegisterFactory(factory.Get());
}
