#include "zkfactory.h"

#include "zkassert.h"
#include "zkframework.h"
#include "zkprocess.h"

namespace {

// Tells the framework of the process that `factory` serves `cid`. Without the framework
// library's singleton (a factory used on its own) there is nobody to tell.
void TellFramework(uint32 cid, cIFactory* factory) {
    cIZKCOM* singleton = ZKProcessSingleton();
    if (singleton == nullptr) return;
    cIFramework* framework = singleton->Framework();
    if (framework == nullptr) return;
    framework->RegisterClassFactory(cid, factory);
}

}  // namespace

bool ZKRegisterFactory(cIFactory* factory) {
    if (factory == nullptr) return false;
    cIZKCOM* singleton = ZKProcessSingleton();
    if (singleton == nullptr) return false;
    return singleton->RegisterFactory(factory);
}

cZKFactory::cZKFactory() : mStarted(false) {}

cZKFactory::~cZKFactory() { mClasses.clear(); }

bool cZKFactory::Insert(uint32 cid, const cEntry& entry) {
    // The first creator of an id stays; the framework's own class map decides between factories.
    mClasses.emplace(cid, entry);
    TellFramework(cid, this);
    return true;
}

bool cZKFactory::RegisterClassEx(uint32 cid, tCreatorEx creator) {
    cEntry e;
    e.mCreateEx = creator;
    e.mKind = kKindCreatorEx;
    return Insert(cid, e);
}

bool cZKFactory::RegisterClass(uint32 cid, tCreator creator) {
    cEntry e;
    e.mCreate = creator;
    e.mKind = kKindCreator;
    return Insert(cid, e);
}

bool cZKFactory::CreateObject(uint32 cid, uint32 iid, void** out, const char* /*file*/, int /*line*/) {
    if (out == nullptr) return false;
    tClassMap::const_iterator it = mClasses.find(cid);
    if (it == mClasses.end()) return false;
    const cEntry& e = it->second;
    switch (e.mKind) {
        case kKindCreator: {
            if (e.mCreate == nullptr) return false;
            cIObject* object = e.mCreate();
            if (object == nullptr) return false;
            if (object->QueryInterface(iid, out)) return true;
            // Nobody holds the new object: one reference taken and dropped destroys it.
            object->AddRef();
            object->Release();
            return false;
        }
        case kKindCreatorEx:
            if (e.mCreateEx == nullptr) return false;
            return e.mCreateEx(iid, out);
        default:
            ZK_ASSERT_FAIL("false");
            return false;
    }
}

bool cZKFactory::PostInit() {
    mStarted = true;
    return true;
}

bool cZKFactory::Clear() {
    if (mStarted) {
        mClasses.clear();
        mStarted = false;
    }
    return true;
}
