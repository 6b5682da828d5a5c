#pragma once
// State that must exist once per process although every module links the framework
// statically. The framework library holds it; a program without that library uses its own.
#include <atomic>
#include <mutex>

#include "zkcom_api.h"

struct cZKProcessMemState {
    static constexpr uint32 kMaxFormerHeaps = 64;
    struct cRange {
        uintptr_t mLo;
        uintptr_t mHi;
    };
    // More former heaps than the first table holds: tables of the same size, chained, made
    // with the system heap and never freed (readers look without a lock).
    struct cFormerChunk {
        std::atomic<uint32> mCount{0};
        cRange mRange[kMaxFormerHeaps];
        std::atomic<cFormerChunk*> mNext{nullptr};
    };
    // The former heaps beyond mFormer, and a flag held while a range is added (shutdowns of two
    // managers must not take the same entry).
    std::atomic<cFormerChunk*> mFormerMore{nullptr};
    std::atomic_flag mFormerWriting = ATOMIC_FLAG_INIT;
    std::atomic<uint64> mSTLCounter{0};
    // Heaps of pools that were shut down while blocks in them were still in use.
    std::atomic<uint32> mFormerCount{0};
    cRange mFormer[kMaxFormerHeaps];
    // The threads' block caches of every module (a list of ZKMemCache's records) and the
    // numbers that tell a pool from a later one at the same address.
    std::mutex mCacheLock;
    void* mThreadCaches = nullptr;
    std::atomic<uint64> mPoolSerial{0};
    // The memory manager registered with the current singleton, kept beside it by the singleton
    // so that every allocation finds it with one load instead of two calls into the framework
    // library. Null while no singleton exists or none is registered.
    std::atomic<cIObject*> mManager{nullptr};
};

// VQ(0) when the framework library is loaded, else null.
cIZKCOM* ZKProcessSingleton();
cZKProcessMemState* ZKProcessMemState();

// The process's framework (ZKProcessSingleton()->Framework()); null without a singleton or
// when it could not be made. No reference is added.
cIFramework* ZKProcessFramework();

// Asks `framework` (null: the process's) for service `serviceId` as `interfaceId`. True hands the
// caller one reference in *out, to release; false leaves *out untouched.
bool ZKGetService(uint32 serviceId, uint32 interfaceId, void** out, cIFramework* framework = nullptr);

// The same, the reference adopted by the holder (none added); empty when there is no such service.
template <class T>
tAutoRefCount<T> ZKServiceRef(uint32 serviceId, cIFramework* framework = nullptr) {
    tAutoRefCount<T> held;
    T* raw = nullptr;
    if (ZKGetService(serviceId, T::kIID, reinterpret_cast<void**>(&raw), framework) && raw != nullptr)
        *held.GetAddress() = raw;
    return held;
}
