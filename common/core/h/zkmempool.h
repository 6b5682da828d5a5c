#pragma once
// One named, fixed-size heap carved into blocks with 64-byte headers. The blocks tile the heap
// in address order (the report walks them); the free ones are also indexed by size, so finding
// a fit and releasing cost the same however many blocks live.
#include <cstring>

#include "zkcriticalsection.h"

class cZKOStream;

namespace ZKMem {
class cZKMemory;
}

class cZKMemPool {
public:
    // Headers sit on 16-byte boundaries, so one may straddle two cache lines; what a release
    // through a thread cache reads and writes (next, flags, the cache link) shares one aligned
    // 16-byte quarter and so always one line.
    struct cBlock {
        cBlock* prev;
        uint8 guard[4];
        uint8 reserved[4];
        cBlock* next;
        // While the block is cached (in a thread's cache or a pool's batch): the next block of
        // its list as a heap offset in 16-byte units plus one; 0 ends the list.
        uint32 cacheLink;
        uint8 reserved2[3];
        uint8 flags;
        char label[32];
    };
    static constexpr size_t kHeaderSize = sizeof(cBlock);
    static constexpr size_t kMinAlignment = 16;
    static constexpr uint8 kFlagFree = 0x80;
    // Together with kFlagFree: free, but held by a thread's block cache or a pool's batch (not
    // merged, not indexed).
    static constexpr uint8 kFlagCached = 0x40;
    static constexpr size_t kTooManyBlocks = 20000;
    static_assert(kHeaderSize == 64, "block header size");
    // Blocks of at most this extent are handed between the threads' caches and the pool in
    // batches: one list per 16 bytes of extent.
    static constexpr size_t kBatchMaxExtent = 1024;
    static constexpr uint32 kBatchClasses = kBatchMaxExtent / 16 + 1;
    // Batches a pool keeps per class.
    static constexpr uint32 kBatchSlots = 8;
    // The heap's pages are made resident a stretch at a time ahead of where the live set grows
    // into space never used (one call instead of a fault per page, see PopulatePages): the
    // stretch below a top-down block, or above a bottom-up one, that reaches into that space.
    static constexpr size_t kPopulateAhead = 128 * 1024;
    // A larger block's own pages are left to come in as they are written.
    static constexpr size_t kPopulateBlockMax = 64 * 1024;

    cZKMemPool();
    ~cZKMemPool();
    cZKMemPool(const cZKMemPool&) = delete;
    cZKMemPool& operator=(const cZKMemPool&) = delete;

    void Init(const char* name, size_t heapSize, int alignment, cZKMemPool* next);
    void* Alloc(const char* label, size_t size, int fromTop, const char* file, int line);
    bool Free(void* p);
    size_t GetBlockSize(void* p);
    bool Contains(const void* p) const {
        const char* c = static_cast<const char*>(p);
        return mHeap != nullptr && c >= mHeap && c < mHeap + mHeapSize;
    }
    void ReleaseHeap();
    cZKMemPool* GetNext() const { return mNext; }
    uint32 GetId() const { return mId; }
    const char* GetName() const { return mName; }
    cZKCriticalSection& GetLock() { return mLock; }
    void Report(bool detail);
    // The report written to a stream, each line ended by byte 10.
    void ReportTo(cZKOStream* out, bool detail);
    // Emits the report one line at a time; `streamForm` selects the output-stream texts.
    void ReportLines(bool detail, bool streamForm, void (*emit)(const char* line, void* ctx), void* ctx);

    // Bytes a request of `size` takes in the heap.
    size_t NeedFor(size_t size) const { return (size + kHeaderSize + 1 + mAlignment - 1) & ~(mAlignment - 1); }
    // The counters, with what the threads' block caches did to them.
    size_t GetPeakUsed();
    // The peak starts again from what is in use now (under the pool's lock).
    void ResetPeakUsed();
    size_t GetTotalUsed();
    size_t GetAlltimeAllocs();
    size_t GetCurAllocs();
    size_t GetReusedAllocs();
    size_t GetHeapSize() const { return mHeapSize; }
    size_t GetAlignment() const { return mAlignment; }
    char* GetHeap() const { return mHeap; }
    cBlock* GetFirst() const { return mFirst; }
    cBlock* GetLast() const { return mLast; }
    size_t ExtentOf(const cBlock* b) const {
        const char* end = b->next ? reinterpret_cast<const char*>(b->next) : mHeap + mHeapSize;
        return static_cast<size_t>(end - reinterpret_cast<const char*>(b));
    }
    // Tells this pool from a later one made at the same address.
    uint64 GetSerial() const { return mSerial; }
    // A block's flags; blocks held by thread caches change theirs without the pool's lock.
    static uint8 FlagsOf(const cBlock* b) { return __atomic_load_n(&b->flags, __ATOMIC_RELAXED); }

    // For the threads' block caches, with the pool's lock held: carves up to `count` blocks of
    // extent `need` (a multiple of the alignment), marked cached, into `out`; returns how many.
    size_t TakeCached(size_t need, cBlock** out, size_t count);
    // Takes a cached block back as a free one.
    void ReturnCached(cBlock* b);
    // With the pool's lock held: keeps a thread cache's list of `count` cached blocks of extent
    // `extent` (linked through cacheLink) whole, for the next refill of that size; false when the
    // pool keeps no more (the caller then returns them one by one).
    bool PutBatch(cBlock* head, uint32 count, size_t extent);
    // With the pool's lock held: the newest kept batch of extent `extent` of at most `maxCount`
    // blocks, taken out whole with its length in `count`; null when there is none.
    cBlock* TakeBatch(size_t extent, uint32 maxCount, uint32& count);
    // With the pool's lock held: every kept batch back into the free space.
    void FlushBatches();
    // Blocks kept in batches (for the tests and the counters' checks).
    size_t GetBatchedBlocks() const { return mBatchBlocks; }
    // A cached block's successor in its list, and setting it (the links are heap offsets, so
    // they fit the header's line shared with the flags).
    cBlock* CacheNextOf(const cBlock* b) const {
        return b->cacheLink != 0 ? reinterpret_cast<cBlock*>(mHeap + (static_cast<size_t>(b->cacheLink - 1) << 4)) : nullptr;
    }
    void SetCacheNext(cBlock* b, const cBlock* next) const {
        b->cacheLink = next != nullptr ? static_cast<uint32>((reinterpret_cast<const char*>(next) - mHeap) >> 4) + 1 : 0;
    }
    // With the pool's lock held: gives the whole pages inside free blocks (past their header and
    // index links) back to the system; they read as zero when the space is used again. Blocks,
    // counters and reports stay as they are. Returns the bytes that were resident.
    size_t ReleaseFreePages();
    // Adds what a cache did to the counters.
    void FoldCacheCounts(int64 cur, int64 used, int64 alltime, int64 reused);
    // Without the lock, by the cache that holds the block (inline: the caches' hot path).
    // The caches' hot paths touch only what they must: the guard was written when the pool made
    // the header and nothing changes it, and a block a cache takes back keeps its old label
    // (reports print "free" for every free block), so the release writes the flags' line alone.
    static void MarkUsedByCache(cBlock* b, const char* label) {
        CopyLabel(b->label, label);
        SetFlags(b, 0);
    }
    static void MarkCachedByCache(cBlock* b) { SetFlags(b, kFlagFree | kFlagCached); }
    static void MarkCached(cBlock* b) {
        // Flagged before the label changes: a neighbour's release must never merge it.
        MarkCachedByCache(b);
        CopyFreeLabel(b->label);
        std::memset(b->guard, 'A', sizeof b->guard);
    }

    // The label stored in front of a pool payload (a block in a thread cache may still carry the
    // label of its last use).
    static const char* GetLabel(const void* payload) {
        return reinterpret_cast<const cBlock*>(reinterpret_cast<uintptr_t>(payload) - kHeaderSize)->label;
    }

private:
    friend class ZKMem::cZKMemory;
    // Labels are short: a plain loop beats two library calls on the allocation path.
    static void CopyLabel(char (&dst)[32], const char* src) {
        size_t n = 0;
        if (src != nullptr)
            for (; n < sizeof dst - 1 && src[n] != 0; ++n) dst[n] = src[n];
        dst[n] = 0;
    }
    static void CopyFreeLabel(char (&dst)[32]) { std::memcpy(dst, "free", 5); }
    static constexpr size_t kLineSize = 64;
    // Free blocks are kept in one list per size class: extents below 4096 bytes one class per
    // 16 bytes (every block of such a class fits its size exactly), larger ones eight classes
    // per power of two. The list links live in the free block's payload.
    static constexpr uint32 kExactClasses = 256;
    static constexpr uint32 kClassCount = kExactClasses + 8 * 48;
    static constexpr uint32 kClassWords = (kClassCount + 63) / 64;
    // Blocks of a range class looked at for a fit before moving to a larger class.
    static constexpr uint32 kClassScan = 8;
    struct cFreeLinks {
        cBlock* prev;
        cBlock* next;
    };
    static uint32 ClassOf(size_t extent);
    static cFreeLinks* LinksOf(cBlock* b) { return reinterpret_cast<cFreeLinks*>(reinterpret_cast<char*>(b) + kHeaderSize); }
    void Link(cBlock* b);
    void Unlink(cBlock* b);
    void ClearIndex();
    // A free block that fits `need`, from the index; `whole` when its extent is exactly `need`.
    cBlock* FindFree(size_t need, bool& whole);
    // Takes a block of extent `need` out of the free space, split from a larger one when it
    // must be; null when nothing fits. `whole` when a free block fitted exactly.
    cBlock* Carve(size_t need, int fromTop, bool& whole);
    void PopulateAhead(char* at, size_t extent, int fromTop);
    // Puts `added` into the block list right above `b`.
    void LinkAfter(cBlock* b, cBlock* added);
    // Marks the block free, merges it with free neighbours and indexes the result.
    void Release(cBlock* b);
    static void SetFlags(cBlock* b, uint8 flags) { __atomic_store_n(&b->flags, flags, __ATOMIC_RELAXED); }
    void MarkFree(cBlock* b);
    void MarkUsed(cBlock* b, const char* label);

    // What every cached allocation and release reads (set by Init, then never written) sits on
    // cache lines of its own: sharing one with the lock or the counters, which other threads
    // write at each spill and refill, made each of those reads a miss with many threads.
    char mMagic1[4];
    char mPadFront[kLineSize];
    size_t mHeapSize = 0;
    size_t mAlignment = kMinAlignment;
    char* mHeap = nullptr;
    uint64 mSerial = 0;
    cZKMemPool* mNext = nullptr;
    uint32 mId = 0;
    char mPadBack[kLineSize];
    cZKCriticalSection mLock;
    char mName[32];
    size_t mPeakUsed = 0;
    size_t mTotalUsed = 0;
    size_t mAlltimeAllocs = 0;
    size_t mCurAllocs = 0;
    size_t mReusedAllocs = 0;
    cBlock* mFirst = nullptr;
    cBlock* mLast = nullptr;
    char mMagic2[4];
    cBlock* mFreeHeads[kClassCount];
    uint64 mFreeBits[kClassWords];
    // Batches handed back by thread caches, per class, newest last. They stay flagged cached
    // (listed as free, never merged) until a refill takes them or the pool needs the space.
    struct cBatch {
        cBlock* head;
        uint32 count;
    };
    cBatch mBatches[kBatchClasses][kBatchSlots];
    uint8 mBatchCount[kBatchClasses];
    size_t mBatchBytes = 0;
    size_t mBatchBlocks = 0;
    size_t mBatchCap = 0;
    // The heap's middle the pool has not populated: top-down blocks grow into it from above,
    // bottom-up ones from below. Empty once they meet.
    char* mLowMark = nullptr;
    char* mHighMark = nullptr;
};
