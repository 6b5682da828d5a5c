#include "zkcom.h"

#include <atomic>
#include <new>

#include "zkassert.h"
#include "zkmemory.h"
#include "zkprocess.h"
#include "zkplatform_debug.h"

namespace {

class cZKCOM : public cIZKCOM {
public:
    static cZKCOM* spZKCom;

    // The frame record is linked at construction, so that no two first callers race on it.
    cZKCOM() { mProfileRoot.mFrame = &mFrameRecord; }

    ~cZKCOM() override {
        mMemoryManager.Release();
    }

    bool QueryInterface(uint32 iid, void** out) override {
        if (iid == kIID_cIObject) return ZKAnswer(this, static_cast<cIObject*>(this), out);
        *out = nullptr;
        return false;
    }
    int32 AddRef() override { return mCount.fetch_add(1) + 1; }
    int32 Release() override {
        int32 r = mCount.fetch_sub(1) - 1;
        if (r > 0) return r;
        delete this;
        return 0;
    }

    cIObject* GetMemoryManager() override { return mMemoryManager.Get(); }
    void SetMemoryManager(cIObject* manager) override { mMemoryManager = manager; }

    cZKProfileRoot* GetProfileRoot() override {
        return &mProfileRoot;
    }

    void DropFramework() {
        // The framework object arrives with the framework; nothing is held yet.
    }

private:
    std::atomic<int32> mCount{0};
    cZKProfileRoot mProfileRoot;
    cZKProfileScope mFrameRecord;
    tAutoRefCount<cIObject> mMemoryManager;
};

cZKCOM* cZKCOM::spZKCom = nullptr;

}  // namespace

ZKCOM_EXPORT cIZKCOM* VQ(cIZKCOM::eFrameWorkFlags flags) {
    switch (flags) {
        case cIZKCOM::kCreate:
            if (cZKCOM::spZKCom == nullptr) {
                cZKCOM::spZKCom = new ZK_NEW(kMemSystem, "cZKCOM") cZKCOM();
                ZK_ASSERT_MSG(cZKCOM::spZKCom != nullptr, "cZKCOM::spZKCom != nullptr");
            }
            break;
        case cIZKCOM::kDropFramework:
            if (cZKCOM::spZKCom == nullptr) {
                ZK_ASSERT_FAIL("VQ(2) called without a singleton");
                break;
            }
            cZKCOM::spZKCom->DropFramework();
            break;
        case cIZKCOM::kForget:
            cZKCOM::spZKCom = nullptr;
            break;
        default:
            break;
    }
    return cZKCOM::spZKCom;
}

extern "C" ZKCOM_EXPORT cIZKCOM* LoadPlugin() { return VQ(cIZKCOM::kGet); }

// The one assertion hook of the process (see zkplatform_debug.cpp).
extern "C" ZKCOM_EXPORT std::atomic<const ZKPlatform::cAssertHook*>* ZKCOM_AssertHookSlot() {
    static std::atomic<const ZKPlatform::cAssertHook*> slot{nullptr};
    return &slot;
}

extern "C" ZKCOM_EXPORT cIZKCOM* ZKCOM_Singleton() { return VQ(cIZKCOM::kGet); }

// The memory state every module shares: the container label counter and the heaps of pools
// that were shut down while still in use.
extern "C" ZKCOM_EXPORT cZKProcessMemState* ZKCOM_MemoryState() {
    static cZKProcessMemState state;
    return &state;
}

// The library's own allocation road, for callers that must give a block back where it was
// taken (and for checking that blocks cross module boundaries).
extern "C" ZKCOM_EXPORT void* ZKCOM_Alloc(uint32 category, const char* label, size_t size) {
    return ZKMem::Alloc(category, label, size, 0, __FILE__, __LINE__);
}

extern "C" ZKCOM_EXPORT void ZKCOM_Free(void* p) { ZKMem::Free(p); }
