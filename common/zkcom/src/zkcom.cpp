#include "zkcom.h"

#include <atomic>
#include <mutex>
#include <new>

#include "zkassert.h"
#include "zkframework.h"
#include "zklogger.h"
#include "zkmemory.h"
#include "zkplatform_debug.h"
#include "zkplatform_process.h"
#include "zkplatform_terminal.h"
#include "zkprocess.h"

extern "C" ZKCOM_EXPORT cZKProcessMemState* ZKCOM_MemoryState();

namespace {

class cZKCOM : public cIZKCOM {
public:
    static cZKCOM* spZKCom;

    // The frame record is linked at construction, so that no two first callers race on it.
    cZKCOM() { mProfileRoot.mFrame = &mFrameRecord; }

    ~cZKCOM() override {
        // The framework first: its blocks go back through the memory manager.
        DropFramework();
        if (spZKCom == this) PublishManager(nullptr);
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
    void SetMemoryManager(cIObject* manager) override {
        // Published before the old manager can go, withdrawn before it is released.
        if (spZKCom == this) PublishManager(manager);
        mMemoryManager = manager;
    }

    // The allocation path's copy of the current singleton's manager (see cZKProcessMemState).
    static void PublishManager(cIObject* manager) {
        ZKCOM_MemoryState()->mManager.store(manager, std::memory_order_release);
    }

    cIFramework* Framework() override {
        if (cIFramework* held = mFramework.load(std::memory_order_acquire)) return held;
        // Made once even when two threads ask first at the same time.
        std::lock_guard<std::mutex> lock(mFrameworkLock);
        if (cIFramework* held = mFramework.load(std::memory_order_acquire)) return held;
        cFramework* made = nullptr;
        try {
            made = new ZK_NEW(kMemSystem, "cFrameWork") cFramework();
        } catch (...) {
            made = nullptr;  // the tagged delete gave the block back; the next call tries again
        }
        if (made == nullptr) return nullptr;
        made->AddRef();
        mFramework.store(made, std::memory_order_release);
        return made;
    }

    bool RegisterFactory(cIFactory* factory) override {
        cIFramework* framework = Framework();
        return framework != nullptr && framework->RegisterFactory(factory);
    }

    bool CreateObject(uint32 cid, uint32 iid, void** out, const char* file, int line) override {
        cIFramework* framework = Framework();
        return framework != nullptr && framework->CreateObject(cid, iid, out, file, line);
    }

    cZKProfileRoot* GetProfileRoot() override {
        return &mProfileRoot;
    }

    // The framework goes with its last reference; a later Framework() makes a fresh one.
    void DropFramework() {
        cIFramework* held = nullptr;
        {
            std::lock_guard<std::mutex> lock(mFrameworkLock);
            held = mFramework.exchange(nullptr, std::memory_order_acq_rel);
        }
        if (held != nullptr) held->Release();
    }

private:
    std::atomic<int32> mCount{0};
    cZKProfileRoot mProfileRoot;
    cZKProfileScope mFrameRecord;
    tAutoRefCount<cIObject> mMemoryManager;
    std::mutex mFrameworkLock;
    std::atomic<cIFramework*> mFramework{nullptr};
};

cZKCOM* cZKCOM::spZKCom = nullptr;

}  // namespace

ZKCOM_EXPORT cIZKCOM* VQ(cIZKCOM::eFrameWorkFlags flags) {
    switch (flags) {
        case cIZKCOM::kCreate:
            if (cZKCOM::spZKCom == nullptr) {
                cZKCOM::spZKCom = new ZK_NEW(kMemSystem, "cZKCOM") cZKCOM();
                ZK_ASSERT_MSG(cZKCOM::spZKCom != nullptr, "cZKCOM::spZKCom != nullptr");
                if (cZKCOM::spZKCom != nullptr) cZKCOM::PublishManager(cZKCOM::spZKCom->GetMemoryManager());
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
            cZKCOM::PublishManager(nullptr);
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

// The process's one terminal record (see zkplatform_terminal.cpp).
extern "C" ZKCOM_EXPORT ZKPlatform::cTerminalSlot* ZKCOM_TerminalSlot() {
    static ZKPlatform::cTerminalSlot slot;
    return &slot;
}

extern "C" ZKCOM_EXPORT cIZKCOM* ZKCOM_Singleton() { return VQ(cIZKCOM::kGet); }

// The stop flag and the frame loop's wake descriptor (see zkplatform_process.cpp).
extern "C" ZKCOM_EXPORT ZKPlatform::cProcessControl* ZKCOM_ProcessControl() {
    static ZKPlatform::cProcessControl control;
    return &control;
}

// Every module's ZKLog route (see framework.cpp). The framework's SetLogger hands its logger to
// all of them; a module loaded later gets the current one when it registers. Only constant-
// initialised state here: modules register from their static initialisers.
namespace {
typedef void (*ZKLogRouteFn)(cIZKLogger* logger);
constexpr uint32 kMaxLogRoutes = 64;
std::mutex gRouteLock;
ZKLogRouteFn gRoutes[kMaxLogRoutes];
uint32 gRouteCount = 0;
cIZKLogger* gRoutedLogger = nullptr;  // holds one reference
}  // namespace

extern "C" ZKCOM_EXPORT void ZKCOM_AddLogRoute(ZKLogRouteFn route) {
    if (route == nullptr) return;
    cIZKLogger* current = nullptr;
    {
        std::lock_guard<std::mutex> lock(gRouteLock);
        for (uint32 i = 0; i < gRouteCount; ++i)
            if (gRoutes[i] == route) return;
        if (gRouteCount == kMaxLogRoutes) return;
        gRoutes[gRouteCount++] = route;
        current = gRoutedLogger;
        if (current != nullptr) current->AddRef();
    }
    if (current != nullptr) {
        route(current);
        current->Release();
    }
}

extern "C" ZKCOM_EXPORT void ZKCOM_RouteLogs(cIZKLogger* logger) {
    ZKLogRouteFn routes[kMaxLogRoutes];
    uint32 count = 0;
    cIZKLogger* old = nullptr;
    if (logger != nullptr) logger->AddRef();
    {
        std::lock_guard<std::mutex> lock(gRouteLock);
        count = gRouteCount;
        for (uint32 i = 0; i < count; ++i) routes[i] = gRoutes[i];
        old = gRoutedLogger;
        gRoutedLogger = logger;
    }
    for (uint32 i = 0; i < count; ++i) routes[i](logger);
    if (old != nullptr) old->Release();
}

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
