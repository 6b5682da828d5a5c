#include "zkmemory.h"
#include "zkmemory_burst.h"

#include <malloc.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "zkassert.h"
#include "zklog.h"
#include "zkmemcache.h"
#include "zkmempool.h"
#include "zkmemory_debug.h"
#include "zkmemory_fallback.h"
#include "zkobject.h"
#include "zkplatform_debug.h"
#include "zkprocess.h"

void ZKMemDebugLog(const char* format, ...) {
    char line[1024];
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm utc;
    gmtime_r(&ts.tv_sec, &utc);
    int n = std::snprintf(line, sizeof line, "[%04d.%02d.%02d-%02d:%02d:%02d.%03d]", utc.tm_year + 1900,
                          utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                          static_cast<int>(ts.tv_nsec / 1000000));
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, format, args);
    va_end(args);
    std::strcat(line, "\n");
    ZKPlatform::DebugOutput(line);
}

namespace ZKMem {

// The manager. Every module works on the one object registered with the singleton, so its
// layout and methods are the same in all of them; it has no virtual operations of its own.
class cZKMemory : public tAtomicKnown<cIObject> {
public:
    enum eState : int32 { kNotConfigured = 0, kConfiguring = 1, kRunning = 2, kShuttingDown = 3 };

    cZKMemory() { mPolicies.reserve(20); }
    ~cZKMemory() override = default;

    void Configure(uint32 count, const cPoolDef* defs);
    void* Alloc(uint32 category, const char* name, size_t size, int fromTop, const char* file, int line);
    void DeAlloc(void* p);
    void Shutdown();
    size_t GetBlockSize(void* p);
    void ReportPools(bool detail);
    bool IsRunning() const { return mState.load(std::memory_order_acquire) == kRunning; }
    cZKMemPool* GetPools() const { return mPools; }
    const std::vector<cPoolDef*>& GetPolicies() const { return mPolicies; }
    FallbackCounts GetFallbacks() const { return {mFallbackAllocs.load(), mFallbackBytes.load()}; }

private:
    // Counts an allocation the pools could not hold; at most one log line a minute tells how
    // many there were (a flood of them must not flood the log or the terminal).
    void NoteFallback(size_t size);
    // Everything DeAlloc's cache path does not take, with the state it read.
    void DeAllocSlow(void* p, int32 state);
    void* FromPool(cZKMemPool* pool, const char* name, size_t size, int fromTop, const char* file, int line);
    size_t LiveBlocks();

    // The pools in mPools order with their ids and heap ranges side by side, so the hot paths
    // find a pool without walking the pool objects. A range is checked against the pool itself
    // before it is trusted (a released heap leaves its entry stale).
    struct cLookup {
        uint32 mId;
        uintptr_t mLo;
        uintptr_t mHi;
        cZKMemPool* mPool;
    };
    static constexpr uint32 kMaxLookup = 16;
    void BuildLookup();
    // Index into mLookup of the first pool whose heap range holds `a`; mLookupCount when none.
    uint32 FindRange(uintptr_t a) const;
    // Index into mLookup of the pool with id `category`; mLookupCount when none.
    uint32 FindId(uint32 category) const;

    cZKMemPool* mMainPool = nullptr;
    cZKMemPool* mPools = nullptr;
    cLookup mLookup[kMaxLookup];
    uint32 mLookupCount = 0;
    // The ids hashed into a small open table (entry + 1; 0 ends a probe), so a category is found
    // in a probe or two, and a category without a pool as fast.
    static constexpr uint32 kIdSlots = 64;
    static uint32 IdSlot(uint32 id) { return (id * 0x9E3779B1u) >> 26; }
    uint32 mIdKeys[kIdSlots] = {};
    uint8 mIdEntry[kIdSlots] = {};
    // The main heap in equal slices, each naming the lookup entry FindRange answers for every
    // address in it (entry + 1), or 0 where a slice is not covered by one entry alone.
    static constexpr uint32 kMapSlices = 512;
    uintptr_t mMapLo = 0;
    uintptr_t mMapSpan = 0;
    uint32 mMapShift = 0;
    uint8 mMap[kMapSlices] = {};
    cZKCriticalSection* mLock = nullptr;
    std::vector<cPoolDef*> mPolicies;
    std::atomic<int32> mState{kNotConfigured};
    std::atomic<uint64> mFallbackAllocs{0};
    std::atomic<uint64> mFallbackBytes{0};
    std::atomic<uint64> mReportedAllocs{0};
    std::atomic<int64> mNextFallbackReport{0};
};

namespace {

cZKProcessMemState* MemState() {
    static cZKProcessMemState* const state = ZKProcessMemState();
    return state;
}

// The manager registered with the current singleton: the singleton keeps a copy of it in the
// shared memory state, so this costs one load (no call into the framework library).
cZKMemory* Registered() {
    return static_cast<cZKMemory*>(MemState()->mManager.load(std::memory_order_acquire));
}

bool InFormerHeap(const void* p) {
    cZKProcessMemState* st = MemState();
    uint32 n = st->mFormerCount.load(std::memory_order_acquire);
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    for (uint32 i = 0; i < n && i < cZKProcessMemState::kMaxFormerHeaps; ++i)
        if (a >= st->mFormer[i].mLo && a < st->mFormer[i].mHi) return true;
    for (auto* c = st->mFormerMore.load(std::memory_order_acquire); c != nullptr; c = c->mNext.load(std::memory_order_acquire)) {
        n = c->mCount.load(std::memory_order_acquire);
        for (uint32 i = 0; i < n && i < cZKProcessMemState::kMaxFormerHeaps; ++i)
            if (a >= c->mRange[i].mLo && a < c->mRange[i].mHi) return true;
    }
    return false;
}

// Adds a range to the table, growing it when full. False only when no table could be made:
// the caller must then keep its heaps out of every free.
bool RememberFormerHeap(const char* heap, size_t size) {
    using cChunk = cZKProcessMemState::cFormerChunk;
    cZKProcessMemState* st = MemState();
    while (st->mFormerWriting.test_and_set(std::memory_order_acquire)) {
    }
    const cZKProcessMemState::cRange range{reinterpret_cast<uintptr_t>(heap), reinterpret_cast<uintptr_t>(heap) + size};
    bool stored = false;
    uint32 n = st->mFormerCount.load(std::memory_order_relaxed);
    if (n < cZKProcessMemState::kMaxFormerHeaps) {
        st->mFormer[n] = range;
        st->mFormerCount.store(n + 1, std::memory_order_release);
        stored = true;
    }
    std::atomic<cChunk*>* link = &st->mFormerMore;
    while (!stored) {
        cChunk* chunk = link->load(std::memory_order_acquire);
        if (chunk == nullptr) {
            // The system heap, not a pool: the table outlives every manager.
            void* mem = std::calloc(1, sizeof(cChunk));
            if (mem == nullptr) break;
            chunk = new (mem) cChunk();
            link->store(chunk, std::memory_order_release);
        }
        n = chunk->mCount.load(std::memory_order_relaxed);
        if (n < cZKProcessMemState::kMaxFormerHeaps) {
            chunk->mRange[n] = range;
            chunk->mCount.store(n + 1, std::memory_order_release);
            stored = true;
        }
        link = &chunk->mNext;
    }
    st->mFormerWriting.clear(std::memory_order_release);
    return stored;
}

}  // namespace

void cZKMemory::Configure(uint32 count, const cPoolDef* defs) {
    int32 expected = kNotConfigured;
    if (!mState.compare_exchange_strong(expected, kConfiguring)) return;
    mLock = new (std::nothrow) cZKCriticalSection(-1);
    if (mLock == nullptr || count == 0 || defs == nullptr) return;

    for (uint32 i = 0; i < count; ++i) {
        char label[160];
        std::snprintf(label, sizeof label, "%s_policy", defs[i].label);
        void* mem = ZKMem::Alloc(kMemMain, label, sizeof(cPoolDef), 0, __FILE__, __LINE__);
        if (mem == nullptr) continue;
        cPoolDef* copy = static_cast<cPoolDef*>(mem);
        std::memcpy(copy, &defs[i], sizeof(cPoolDef));
        mPolicies.push_back(copy);
    }

    auto bytes = [](const cPoolDef& d) { return static_cast<size_t>(static_cast<uint32>(d.sizeMB * 1024u * 1024u)); };
    cZKMemPool* main = new ZK_NEW(kMemMain, defs[0].label) cZKMemPool();
    if (main == nullptr) return;
    main->Init(defs[0].name, bytes(defs[0]), static_cast<int>(defs[0].alignment), nullptr);
    mMainPool = mPools = main;
    mState.store(kRunning, std::memory_order_release);

    for (uint32 i = 1; i < count; ++i) {
        cZKMemPool* pool = new ZK_NEW(kMemMain, defs[i].label) cZKMemPool();
        if (pool == nullptr) continue;
        pool->Init(defs[i].name, bytes(defs[i]), static_cast<int>(defs[i].alignment), mPools);
        mPools = pool;
    }
    BuildLookup();
}

void cZKMemory::BuildLookup() {
    uint32 n = 0;
    for (cZKMemPool* pool = mPools; pool != nullptr && n < kMaxLookup; pool = pool->GetNext(), ++n) {
        const uintptr_t lo = reinterpret_cast<uintptr_t>(pool->GetHeap());
        mLookup[n] = {pool->GetId(), lo, lo != 0 ? lo + pool->GetHeapSize() : 0, pool};
    }
    // A table longer than the lookup is served by the walk alone.
    mLookupCount = mPools == nullptr || n < kMaxLookup ? n : 0;

    // The first pool with an id is the one the walk would find.
    for (uint32 k = 0; k < kIdSlots; ++k) mIdEntry[k] = 0;
    for (uint32 i = 0; i < mLookupCount; ++i) {
        uint32 k = IdSlot(mLookup[i].mId);
        while (mIdEntry[k] != 0 && mIdKeys[k] != mLookup[i].mId) k = (k + 1) % kIdSlots;
        if (mIdEntry[k] != 0) continue;
        mIdKeys[k] = mLookup[i].mId;
        mIdEntry[k] = static_cast<uint8>(i + 1);
    }

    mMapSpan = 0;
    if (mMainPool == nullptr || mMainPool->GetHeap() == nullptr || mLookupCount == 0) return;
    const uintptr_t lo = reinterpret_cast<uintptr_t>(mMainPool->GetHeap());
    const uintptr_t span = mMainPool->GetHeapSize();
    uint32 shift = 12;
    while ((span >> shift) >= kMapSlices) ++shift;
    for (uint32 j = 0; j < kMapSlices; ++j) {
        const uintptr_t sLo = lo + (static_cast<uintptr_t>(j) << shift);
        const uintptr_t sHi = sLo + (static_cast<uintptr_t>(1) << shift);
        mMap[j] = 0;
        // The first entry that meets the slice decides: it answers for all of it only when it
        // covers the whole slice.
        for (uint32 i = 0; i < mLookupCount; ++i) {
            const cLookup& l = mLookup[i];
            if (l.mHi <= sLo || l.mLo >= sHi) continue;
            if (l.mLo <= sLo && l.mHi >= sHi) mMap[j] = static_cast<uint8>(i + 1);
            break;
        }
    }
    mMapLo = lo;
    mMapShift = shift;
    mMapSpan = span;
}

inline uint32 cZKMemory::FindRange(uintptr_t a) const {
    const uintptr_t off = a - mMapLo;
    if (off < mMapSpan) {
        if (const uint8 e = mMap[off >> mMapShift]) return e - 1u;
    }
    const uint32 count = mLookupCount;
    for (uint32 i = 0; i < count; ++i)
        if (a >= mLookup[i].mLo && a < mLookup[i].mHi) return i;
    return count;
}

inline uint32 cZKMemory::FindId(uint32 category) const {
    // At most kMaxLookup - 1 entries in kIdSlots slots: a probe always meets an empty slot.
    for (uint32 k = IdSlot(category);; k = (k + 1) % kIdSlots) {
        const uint8 e = mIdEntry[k];
        if (e == 0) return mLookupCount;
        if (mIdKeys[k] == category) return e - 1u;
    }
}

inline void* cZKMemory::FromPool(cZKMemPool* pool, const char* name, size_t size, int fromTop, const char* file, int line) {
    // Short-lived small blocks come from the thread's cache, without the pool's lock.
    if (fromTop) {
        const size_t need = pool->NeedFor(size);
        if (need >= size && need <= ZKMemCache::kMaxExtent) {
            if (void* p = ZKMemCache::Alloc(pool, name, need)) return p;
        }
    }
    cZKScopedLock lock(pool->GetLock());
    return pool->Alloc(name, size, fromTop, file, line);
}

inline void* cZKMemory::Alloc(uint32 category, const char* name, size_t size, int fromTop, const char* file, int line) {
    void* p = nullptr;
    if (category != kMemHeap) {
        const uint32 i = FindId(category);
        if (i < mLookupCount) p = FromPool(mLookup[i].mPool, name, size, fromTop, file, line);
        if (mLookupCount == 0) {
            for (cZKMemPool* pool = mPools; pool != nullptr; pool = pool->GetNext()) {
                if (pool->GetId() != category) continue;
                p = FromPool(pool, name, size, fromTop, file, line);
                break;
            }
        }
        if (p == nullptr && mMainPool != nullptr) p = FromPool(mMainPool, name, size, fromTop, file, line);
    }
    if (p == nullptr) {
        p = std::malloc(size);
        if (category != kMemHeap && p != nullptr) NoteFallback(size);  // the heap category is never pooled
    }
    return p;
}

namespace {

int64 MonotonicSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64>(ts.tv_sec);
}

std::atomic<int64 (*)()> gFallbackClock{&MonotonicSeconds};

}  // namespace

void cZKMemory::NoteFallback(size_t size) {
    const uint64 allocs = mFallbackAllocs.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64 bytes = mFallbackBytes.fetch_add(size, std::memory_order_relaxed) + size;
    const int64 now = gFallbackClock.load(std::memory_order_relaxed)();
    int64 next = mNextFallbackReport.load(std::memory_order_relaxed);
    // One thread wins the minute; the line is written after the claim, so an allocation the
    // logger makes itself never writes a second one.
    if (now < next || !mNextFallbackReport.compare_exchange_strong(next, now + 60)) return;
    const uint64 since = allocs - mReportedAllocs.exchange(allocs);
    ZKLog(2, kLogMAIN,
          "ZKMem: the pools were full: %" PRIu64 " allocations from the system heap since the last report, %" PRIu64
          " in all (%" PRIu64 " bytes)",
          since, allocs, bytes);
}

inline void cZKMemory::DeAlloc(void* p) {
    const int32 state = mState.load(std::memory_order_acquire);
    if (state == kRunning) {
        // The first pool whose heap holds the address (sub-pools before the main pool) takes
        // a small block into the thread's cache; everything else takes the walk.
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        const uint32 i = FindRange(a);
        if (i < mLookupCount) {
            const cLookup& l = mLookup[i];
            if (a >= l.mLo + cZKMemPool::kHeaderSize && l.mPool->Contains(p) &&
                ZKMemCache::Free(l.mPool, reinterpret_cast<cZKMemPool::cBlock*>(a - cZKMemPool::kHeaderSize)))
                return;
        }
    }
    DeAllocSlow(p, state);
}

void cZKMemory::DeAllocSlow(void* p, int32 state) {
    if (state == kNotConfigured || state == kConfiguring) {
        if (!InFormerHeap(p)) std::free(p);
        return;
    }
    bool inPool = false;
    for (cZKMemPool* pool = mPools; pool != nullptr; pool = pool->GetNext()) {
        if (!pool->Contains(p)) continue;
        inPool = true;
        bool released;
        {
            cZKScopedLock lock(pool->GetLock());
            released = pool->Free(p);
        }
        if (released) return;
        ZKMemDebugLog("%s(%d) : cZKMemory::DeAlloc() error, block not found in parent pool(%s)", __FILE__, __LINE__,
                      pool->GetName());
        ZK_ASSERT_FAIL("false");
    }
    if (inPool || (mMainPool && mMainPool->Contains(p)) || InFormerHeap(p)) {
        // Never hand pool memory to the system heap.
        if (state == kRunning) ZKMemDebugLog("failed to dealloc memory?!");
        return;
    }
    cZKScopedLock lock(*mLock);
    std::free(p);
}

size_t cZKMemory::LiveBlocks() {
    // Blocks still in use, apart from the sub-pools' own objects and heaps inside the main pool.
    size_t live = 0;
    size_t internal = 0;
    for (cZKMemPool* pool = mPools; pool != nullptr; pool = pool->GetNext()) {
        if (pool == mMainPool) continue;
        live += pool->GetCurAllocs();
        if (mMainPool && mMainPool->Contains(pool)) ++internal;
        if (mMainPool && pool->GetHeap() && mMainPool->Contains(pool->GetHeap())) ++internal;
    }
    if (mMainPool) live += mMainPool->GetCurAllocs() - internal;
    return live;
}

void cZKMemory::Shutdown() {
    int32 state = mState.load();
    if (state == kRunning) {
        mState.store(kShuttingDown);
        mLookupCount = 0;
        mMapSpan = 0;
        // Blocks the threads' caches hold are free: they go back before anything is counted.
        for (cZKMemPool* pool = mPools; pool != nullptr; pool = pool->GetNext()) ZKMemCache::ReturnAll(pool);
        size_t live = LiveBlocks();
        if (live != 0) {
            // Objects still hold pool blocks: keep every heap where it is and remember its range,
            // so that their later release touches neither the pools nor the system heap.
            ZKMemDebugLog("ZKMem::Shutdown: %zu blocks still in use; their pool memory is kept", live);
            for (cZKMemPool* pool = mPools; pool != nullptr; pool = pool->GetNext())
                if (pool->GetHeap() && !RememberFormerHeap(pool->GetHeap(), pool->GetHeapSize()))
                    ZKMemDebugLog("ZKMem::Shutdown: no memory to record the heap of pool %s", pool->GetName());
        } else {
            cZKMemPool* pool = mPools;
            while (pool != nullptr) {
                cZKMemPool* next = pool->GetNext();
                if (pool != mMainPool) {
                    pool->ReleaseHeap();
                    pool->~cZKMemPool();
                    ZKMem::Free(pool);
                }
                mPools = next;
                pool = next;
            }
            // The main heap goes back to the system heap only now that nothing lives in it.
            char* heap = mMainPool->GetHeap();
            mMainPool->mHeap = nullptr;
            mMainPool->mFirst = mMainPool->mLast = nullptr;
            mState.store(kNotConfigured);
            std::free(heap);
            mMainPool->~cZKMemPool();
            std::free(mMainPool);
        }
        mPools = nullptr;
        mMainPool = nullptr;
    }
    mState.store(kNotConfigured);
    for (cPoolDef* def : mPolicies)
        if (!InFormerHeap(def)) std::free(def);
    mPolicies.clear();
    delete mLock;
    mLock = nullptr;
}

size_t cZKMemory::GetBlockSize(void* p) {
    if (mLock == nullptr) return 0;
    cZKScopedLock lock(*mLock);
    for (cZKMemPool* pool = mPools; pool != nullptr; pool = pool->GetNext())
        if (pool->Contains(p)) return pool->GetBlockSize(p);
    return 0;
}

void cZKMemory::ReportPools(bool detail) {
    for (cZKMemPool* pool = mPools; pool != nullptr; pool = pool->GetNext()) pool->Report(detail);
}

void Init(uint32 count, const cPoolDef* defs) {
#ifdef ZK_NO_POOLS
    // Sanitizer builds: every allocation stays with malloc so the sanitizer sees it.
    (void)count;
    (void)defs;
#else
    cIZKCOM* com = ZKProcessSingleton();
    if (com == nullptr || com->GetMemoryManager() != nullptr) return;
    cZKMemory* m = new (std::nothrow) cZKMemory();
    if (m == nullptr) return;
    com->SetMemoryManager(m);
    m->Configure(count, defs);
#endif
}

void Shutdown() {
    cIZKCOM* com = ZKProcessSingleton();
    if (com == nullptr) return;
    cZKMemory* m = static_cast<cZKMemory*>(com->GetMemoryManager());
    if (m == nullptr) return;
    m->Shutdown();
    com->SetMemoryManager(nullptr);
}

void* Alloc(uint32 category, const char* name, size_t size, int fromTop, const char* file, int line) noexcept {
    cZKMemory* m = Registered();
    if (m != nullptr && m->IsRunning()) return m->Alloc(category, name, size, fromTop, file, line);
    return std::malloc(size);
}

FallbackCounts GetFallbackCounts() {
    cZKMemory* m = Registered();
    return m != nullptr ? m->GetFallbacks() : FallbackCounts{};
}

void SetFallbackClock(int64 (*now)()) { gFallbackClock.store(now != nullptr ? now : &MonotonicSeconds); }

void Free(void* p) noexcept {
    if (p == nullptr) return;
    if (cZKMemory* m = Registered()) {
        m->DeAlloc(p);
        return;
    }
    if (InFormerHeap(p)) return;
    std::free(p);
}

size_t GetBlockSize(void* p) {
    if (p == nullptr) return 0;
    cZKMemory* m = Registered();
    return m ? m->GetBlockSize(p) : 0;
}

void ReportPools(bool detail) {
    if (cZKMemory* m = Registered()) m->ReportPools(detail);
}

int LogSystemMemory() {
    struct sysinfo info;
    size_t total = 0, avail = 0;
    if (sysinfo(&info) == 0) {
        total = static_cast<size_t>(info.totalram) * info.mem_unit;
        avail = static_cast<size_t>(info.freeram + info.bufferram) * info.mem_unit;
    }
    ZKMemDebugLog("MEMORY: Total Physical = %zu, Available = %zu", total, avail);
    return 0;
}

cZKMemory* GetManager(int mode) {
    cIZKCOM* com = ZKProcessSingleton();
    if (com == nullptr) return nullptr;
    if (mode == 0) Shutdown();
    if (com->GetMemoryManager() == nullptr) {
        cZKMemory* m = new (std::nothrow) cZKMemory();
        if (m) com->SetMemoryManager(m);
    }
    if (mode == 2) Shutdown();
    return static_cast<cZKMemory*>(com->GetMemoryManager());
}

uint64 NextSTLNumber() { return ++MemState()->mSTLCounter; }

void FormatSTLLabel(char* out, uint64 number, size_t bytes) {
    std::snprintf(out, 31, "stl%" PRIu64 "-%zu", number, bytes);
}

// Lets tests and the memory page walk the pools.
cZKMemPool* FirstPool() {
    cZKMemory* m = Registered();
    return m ? m->GetPools() : nullptr;
}

size_t ReleaseFreePages() {
    size_t released = 0;
    cZKMemory* m = Registered();
    if (m != nullptr && m->IsRunning()) {
        for (cZKMemPool* pool = m->GetPools(); pool != nullptr; pool = pool->GetNext()) {
            cZKScopedLock lock(pool->GetLock());
            // The batches thread caches handed back (up to a megabyte a pool) would keep their
            // pages resident: they go back into the free space first.
            pool->FlushBatches();
            released += pool->ReleaseFreePages();
        }
    }
#ifndef ZK_NO_POOLS
    malloc_trim(0);  // the system heap's free space, in the main and every thread's arena
#endif
    return released;
}

size_t ReleaseAfterBurst(size_t burst, bool waiting) {
    cZKMemory* m = Registered();
    if (waiting || m == nullptr || !m->IsRunning()) return 0;
    size_t used = 0, peak = 0;
    for (cZKMemPool* pool = m->GetPools(); pool != nullptr; pool = pool->GetNext()) {
        used += pool->GetTotalUsed();
        peak += pool->GetPeakUsed();
    }
    // The system heap (the database's pages, what full pools handed over) counts by the free
    // bytes it keeps: a burst's are returned once, not looked at again until as many more are free.
    static size_t sHeapFreeKept = 0;
#ifndef ZK_NO_POOLS
    const size_t heapFree = mallinfo2().fordblks;
#else
    const size_t heapFree = 0;
#endif
    if (heapFree < sHeapFreeKept) sHeapFreeKept = heapFree;
    const bool heapBurst = heapFree >= sHeapFreeKept + burst;
    if (peak < used + burst && !heapBurst) return 0;
    sHeapFreeKept = heapFree;
    for (cZKMemPool* pool = m->GetPools(); pool != nullptr; pool = pool->GetNext()) {
        cZKScopedLock lock(pool->GetLock());
        pool->ResetPeakUsed();
    }
    return ReleaseFreePages();
}

}  // namespace ZKMem
