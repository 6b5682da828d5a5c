#include "zkmemcache.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "zkprocess.h"

namespace ZKMemCache {
namespace {

typedef cZKMemPool::cBlock cBlock;

// One class per 16 bytes of extent, as the pool's batches.
constexpr uint32 kClasses = kMaxExtent / 16 + 1;
static_assert(kMaxExtent == cZKMemPool::kBatchMaxExtent, "the caches and the pools' batches share their classes");
// Pools one cache serves at once (the program has ten).
constexpr uint32 kSlots = 12;
// Blocks a class keeps before half of them go back (as one batch the pool keeps whole), blocks
// carved per refill when the pool keeps no batch of the size, and the bytes a cache keeps of one
// pool (at most a 32nd of its heap, so caches cannot starve a small pool).
constexpr uint32 kMaxPerClass = 32;
constexpr uint32 kRefill = 8;
constexpr size_t kMaxBytes = 256 * 1024;

// The cache of one pool. Only its thread touches the lists; the counts are read by others.
struct cSlot {
    std::atomic<const cZKMemPool*> mPool{nullptr};
    std::atomic<uint64> mSerial{0};
    cBlock* mHeads[kClasses];
    uint16 mCounts[kClasses];
    size_t mBytes = 0;
    size_t mCapBytes = 0;
    std::atomic<int64> mCur{0};
    std::atomic<int64> mUsed{0};
    std::atomic<int64> mAlltime{0};
    std::atomic<int64> mReused{0};
};

// A thread's caches. When its thread ends it stays in the process list as an orphan, blocks and
// counts included, and the next new thread adopts it: no pool is touched at thread exit.
struct cCache {
    cSlot mSlots[kSlots];
    cCache* mNext = nullptr;
    bool mOrphan = false;
};

cZKProcessMemState* State() {
    static cZKProcessMemState* state = ZKProcessMemState();
    return state;
}

cCache*& ListHead() { return reinterpret_cast<cCache*&>(State()->mThreadCaches); }

// Only the owning thread writes a slot's counts.
void Add(std::atomic<int64>& counter, int64 value) {
    counter.store(counter.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
}

void AddCounts(cCounts& out, const cSlot& s) {
    out.mCur += s.mCur.load(std::memory_order_relaxed);
    out.mUsed += s.mUsed.load(std::memory_order_relaxed);
    out.mAlltime += s.mAlltime.load(std::memory_order_relaxed);
    out.mReused += s.mReused.load(std::memory_order_relaxed);
}

bool Matches(const cSlot& s, const cZKMemPool* pool) {
    return s.mPool.load(std::memory_order_relaxed) == pool &&
           s.mSerial.load(std::memory_order_relaxed) == pool->GetSerial();
}

void Clear(cSlot& s) {
    s.mPool.store(nullptr, std::memory_order_relaxed);
    s.mSerial.store(0, std::memory_order_relaxed);
    for (uint32 k = 0; k < kClasses; ++k) {
        s.mHeads[k] = nullptr;
        s.mCounts[k] = 0;
    }
    s.mBytes = 0;
    s.mCur.store(0, std::memory_order_relaxed);
    s.mUsed.store(0, std::memory_order_relaxed);
    s.mAlltime.store(0, std::memory_order_relaxed);
    s.mReused.store(0, std::memory_order_relaxed);
}

// The slot this thread used last: most runs of allocations go to one pool. Plain pointer (no
// thread-exit hook), so reaching it costs no more than a load.
thread_local cSlot* tLastSlot = nullptr;

struct cHolder {
    cCache* mCache = nullptr;
    bool mGone = false;
    ~cHolder() {
        mGone = true;
        // The cache may be adopted by another thread from here on.
        tLastSlot = nullptr;
        if (mCache == nullptr) return;
        std::lock_guard<std::mutex> lock(State()->mCacheLock);
        mCache->mOrphan = true;
        mCache = nullptr;
    }
};
thread_local cHolder tHolder;

cCache* Mine() {
    cHolder& holder = tHolder;
    if (holder.mCache != nullptr) return holder.mCache;
    // Releases made by other thread-exit code after this thread's cache was let go.
    if (holder.mGone) return nullptr;
    std::lock_guard<std::mutex> lock(State()->mCacheLock);
    for (cCache* c = ListHead(); c != nullptr; c = c->mNext) {
        if (!c->mOrphan) continue;
        c->mOrphan = false;
        holder.mCache = c;
        return c;
    }
    void* mem = std::malloc(sizeof(cCache));
    if (mem == nullptr) return nullptr;
    cCache* c = new (mem) cCache();
    for (cSlot& s : c->mSlots) Clear(s);
    c->mNext = ListHead();
    ListHead() = c;
    holder.mCache = c;
    return c;
}

// The thread's slot for `pool` when it is not the one used last (made when missing).
cSlot* SlotFor(cCache* c, cZKMemPool* pool) {
    cSlot* found = nullptr;
    cSlot* empty = nullptr;
    for (cSlot& s : c->mSlots) {
        if (Matches(s, pool)) {
            found = &s;
            break;
        }
        if (empty == nullptr && s.mPool.load(std::memory_order_relaxed) == nullptr) empty = &s;
    }
    if (found != nullptr) return tLastSlot = found;
    if (empty == nullptr || pool->GetHeap() == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(State()->mCacheLock);
    Clear(*empty);
    const size_t share = pool->GetHeapSize() / 32;
    empty->mCapBytes = share < kMaxBytes ? share : kMaxBytes;
    empty->mSerial.store(pool->GetSerial(), std::memory_order_relaxed);
    empty->mPool.store(pool, std::memory_order_relaxed);
    return tLastSlot = empty;
}

inline cSlot* Slot(cZKMemPool* pool) {
    if (cSlot* last = tLastSlot; last != nullptr && Matches(*last, pool)) return last;
    cCache* c = Mine();
    return c != nullptr ? SlotFor(c, pool) : nullptr;
}

void Push(cSlot* s, const cZKMemPool* pool, cBlock* b, size_t extent) {
    const uint32 k = static_cast<uint32>(extent / 16);
    pool->SetCacheNext(b, s->mHeads[k]);
    s->mHeads[k] = b;
    ++s->mCounts[k];
    s->mBytes += extent;
}

// With the pool's lock held: what the cache counted goes into the pool's own counters, so they
// do not drift far from the truth (a block may be taken in one cache and given back in another).
void FoldLocked(cSlot* s, cZKMemPool* pool) {
    pool->FoldCacheCounts(s->mCur.load(std::memory_order_relaxed), s->mUsed.load(std::memory_order_relaxed),
                          s->mAlltime.load(std::memory_order_relaxed), s->mReused.load(std::memory_order_relaxed));
    s->mCur.store(0, std::memory_order_relaxed);
    s->mUsed.store(0, std::memory_order_relaxed);
    s->mAlltime.store(0, std::memory_order_relaxed);
    s->mReused.store(0, std::memory_order_relaxed);
}

// Called when the class of `need` is empty: takes a batch the pool keeps whole (one step under
// the lock, no block touched), else carves a few blocks.
bool Refill(cSlot* s, cZKMemPool* pool, size_t need) {
    const uint32 k = static_cast<uint32>(need / 16);
    size_t room = s->mBytes < s->mCapBytes ? (s->mCapBytes - s->mBytes) / need : 0;
    size_t want = room > kRefill ? kRefill : room;
    if (want == 0) want = 1;
    cBlock* got[kRefill];
    size_t n = 0;
    cBlock* batch = nullptr;
    uint32 count = 0;
    {
        cZKScopedLock lock(pool->GetLock());
        FoldLocked(s, pool);
        if (room > 0) batch = pool->TakeBatch(need, static_cast<uint32>(room < kMaxPerClass ? room : kMaxPerClass), count);
        if (batch == nullptr) n = pool->TakeCached(need, got, want);
    }
    if (batch != nullptr) {
        s->mHeads[k] = batch;
        s->mCounts[k] = static_cast<uint16>(count);
        s->mBytes += static_cast<size_t>(count) * need;
        return true;
    }
    for (size_t i = 0; i < n; ++i) Push(s, pool, got[i], need);
    return n > 0;
}

// Hands blocks of class `k` back to the pool until `keep` are left; with k = kClasses every
// class keeps half of what it holds. The lists are cut outside the lock (the blocks cut were
// released last, so their headers are at hand) and each part goes to the pool as one batch.
void Spill(cSlot* s, cZKMemPool* pool, uint32 k, uint32 keep) {
    struct cCut {
        cBlock* head;
        uint32 count;
        uint32 k;
    };
    cCut cuts[kClasses];
    uint32 cutCount = 0;
    const uint32 from = k < kClasses ? k : 0;
    const uint32 to = k < kClasses ? k + 1 : kClasses;
    for (uint32 c = from; c < to; ++c) {
        const uint32 left = k < kClasses ? keep : s->mCounts[c] / 2u;
        if (s->mCounts[c] <= left) continue;
        const uint32 move = s->mCounts[c] - left;
        cBlock* head = s->mHeads[c];
        cBlock* tail = head;
        for (uint32 i = 1; i < move; ++i) tail = pool->CacheNextOf(tail);
        s->mHeads[c] = pool->CacheNextOf(tail);
        pool->SetCacheNext(tail, nullptr);
        s->mCounts[c] = static_cast<uint16>(left);
        s->mBytes -= static_cast<size_t>(move) * c * 16;
        cuts[cutCount++] = {head, move, c};
    }
    cZKScopedLock lock(pool->GetLock());
    FoldLocked(s, pool);
    for (uint32 i = 0; i < cutCount; ++i) {
        if (pool->PutBatch(cuts[i].head, cuts[i].count, static_cast<size_t>(cuts[i].k) * 16)) continue;
        for (cBlock* b = cuts[i].head; b != nullptr;) {
            cBlock* next = pool->CacheNextOf(b);
            pool->ReturnCached(b);
            b = next;
        }
    }
}

}  // namespace

void* Alloc(cZKMemPool* pool, const char* label, size_t need) {
    if (need > kMaxExtent) return nullptr;
    cSlot* s = Slot(pool);
    if (s == nullptr) return nullptr;
    const uint32 k = static_cast<uint32>(need / 16);
    if (s->mHeads[k] == nullptr && !Refill(s, pool, need)) return nullptr;
    cBlock* b = s->mHeads[k];
    s->mHeads[k] = pool->CacheNextOf(b);
    --s->mCounts[k];
    s->mBytes -= need;
    // A cached block's neighbours never change its own next link, so it is read without the lock.
    const bool reused = b->next != nullptr;
    cZKMemPool::MarkUsedByCache(b, label);
    Add(s->mCur, 1);
    Add(s->mUsed, static_cast<int64>(need));
    Add(s->mAlltime, 1);
    if (reused) Add(s->mReused, 1);
    return reinterpret_cast<char*>(b) + cZKMemPool::kHeaderSize;
}

bool Free(cZKMemPool* pool, cBlock* b) {
    // Anything but a block in use (a second release) goes to the pool, which reports it.
    if (cZKMemPool::FlagsOf(b) != 0) return false;
    const size_t extent = pool->ExtentOf(b);
    if (extent > kMaxExtent) return false;
    cSlot* s = Slot(pool);
    if (s == nullptr) return false;
    const uint32 k = static_cast<uint32>(extent / 16);
    if (s->mCounts[k] >= kMaxPerClass) Spill(s, pool, k, kMaxPerClass / 2);
    if (s->mBytes + extent > s->mCapBytes) Spill(s, pool, kClasses, 0);
    if (s->mBytes + extent > s->mCapBytes) return false;
    cZKMemPool::MarkCachedByCache(b);
    Push(s, pool, b, extent);
    Add(s->mCur, -1);
    Add(s->mUsed, -static_cast<int64>(extent));
    return true;
}

cCounts Counts(const cZKMemPool* pool) {
    cCounts out;
    std::lock_guard<std::mutex> lock(State()->mCacheLock);
    for (cCache* c = ListHead(); c != nullptr; c = c->mNext) {
        for (const cSlot& s : c->mSlots) {
            if (Matches(s, pool)) AddCounts(out, s);
        }
    }
    return out;
}

void ReturnAll(cZKMemPool* pool) {
    // Collected under the list's lock, handed back under the pool's: never both at once.
    cBlock* chain = nullptr;
    cCounts sum;
    {
        std::lock_guard<std::mutex> lock(State()->mCacheLock);
        for (cCache* c = ListHead(); c != nullptr; c = c->mNext) {
            for (cSlot& s : c->mSlots) {
                if (!Matches(s, pool)) continue;
                for (uint32 k = 0; k < kClasses; ++k) {
                    while (s.mHeads[k] != nullptr) {
                        cBlock* b = s.mHeads[k];
                        s.mHeads[k] = pool->CacheNextOf(b);
                        pool->SetCacheNext(b, chain);
                        chain = b;
                    }
                }
                AddCounts(sum, s);
                Clear(s);
            }
        }
    }
    cZKScopedLock lock(pool->GetLock());
    while (chain != nullptr) {
        cBlock* b = chain;
        chain = pool->CacheNextOf(b);
        pool->ReturnCached(b);
    }
    pool->FlushBatches();
    pool->FoldCacheCounts(sum.mCur, sum.mUsed, sum.mAlltime, sum.mReused);
}

void ForgetPool(const cZKMemPool* pool) {
    std::lock_guard<std::mutex> lock(State()->mCacheLock);
    for (cCache* c = ListHead(); c != nullptr; c = c->mNext)
        for (cSlot& s : c->mSlots)
            if (Matches(s, pool)) Clear(s);
}

}  // namespace ZKMemCache
