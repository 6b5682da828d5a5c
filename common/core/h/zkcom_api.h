#pragma once
// The process singleton held by the framework library, and its accessor VQ.
#include "zkobject.h"
#include "zkprofile_types.h"

#define ZKCOM_EXPORT __attribute__((visibility("default")))

class cIFactory;
class cIFramework;

class cIZKCOM : public cIObject {
public:
    enum eFrameWorkFlags : int32 {
        kGet = 0,
        kCreate = 1,
        kDropFramework = 2,
        kForget = 3,
    };
    // The registered memory manager, or null; no reference is added for the caller.
    virtual cIObject* GetMemoryManager() = 0;
    virtual void SetMemoryManager(cIObject* manager) = 0;
    // The framework object of the process, made on first use; no reference is added for the
    // caller. Null when it could not be made (the next call tries again).
    virtual cIFramework* Framework() = 0;
    // Framework()->RegisterFactory(factory); false without a framework.
    virtual bool RegisterFactory(cIFactory* factory) = 0;
    // Framework()->CreateObject(...); false without a framework.
    virtual bool CreateObject(uint32 cid, uint32 iid, void** out, const char* file, int line) = 0;
    virtual cZKProfileRoot* GetProfileRoot() = 0;
};

// 0 get, 1 create (a second create returns the existing one), 2 drop the framework,
// 3 forget the singleton (returns null). Returns the singleton after the action.
ZKCOM_EXPORT cIZKCOM* VQ(cIZKCOM::eFrameWorkFlags flags = cIZKCOM::kGet);
extern "C" ZKCOM_EXPORT cIZKCOM* LoadPlugin();
