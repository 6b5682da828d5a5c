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
    struct cBlock {
        cBlock* prev;
        cBlock* next;
        char label[32];
        uint8 guard[4];
        uint8 reserved[3];
        uint8 flags;
        // A thread cache's list link while the block is cached (in the header, so taking and
        // giving back a cached block touch one cache line); also keeps payloads 16-byte aligned.
        cBlock* cacheNext;
    };
    static constexpr size_t kHeaderSize = sizeof(cBlock);
    static constexpr size_t kMinAlignment = 16;
    static constexpr uint8 kFlagFree = 0x80;
    // Together with kFlagFree: free, but held by a thread's block cache (not merged, not indexed).
    static constexpr uint8 kFlagCached = 0x40;
    static constexpr size_t kTooManyBlocks = 20000;
    static_assert(kHeaderSize == 64, "block header size");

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
    // Adds what a cache did to the counters.
    void FoldCacheCounts(int64 cur, int64 used, int64 alltime, int64 reused);
    // Without the lock, by the cache that holds the block (inline: the caches' hot path).
    static void MarkUsedByCache(cBlock* b, const char* label) {
        CopyLabel(b->label, label);
        std::memset(b->guard, 'A', sizeof b->guard);
        SetFlags(b, 0);
    }
    static void MarkCached(cBlock* b) {
        // Flagged before the label changes: a neighbour's release must never merge it.
        SetFlags(b, kFlagFree | kFlagCached);
        CopyFreeLabel(b->label);
        std::memset(b->guard, 'A', sizeof b->guard);
    }

    // The label stored in front of a pool payload.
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
    // Puts `added` into the block list right above `b`.
    void LinkAfter(cBlock* b, cBlock* added);
    // Marks the block free, merges it with free neighbours and indexes the result.
    void Release(cBlock* b);
    static void SetFlags(cBlock* b, uint8 flags) { __atomic_store_n(&b->flags, flags, __ATOMIC_RELAXED); }
    void MarkFree(cBlock* b);
    void MarkUsed(cBlock* b, const char* label);

    char mMagic1[4];
    cZKCriticalSection mLock;
    uint32 mId = 0;
    char mName[32];
    size_t mPeakUsed = 0;
    size_t mTotalUsed = 0;
    size_t mAlltimeAllocs = 0;
    size_t mCurAllocs = 0;
    size_t mReusedAllocs = 0;
    size_t mHeapSize = 0;
    size_t mAlignment = kMinAlignment;
    cBlock* mFirst = nullptr;
    cBlock* mLast = nullptr;
    char mMagic2[4];
    cZKMemPool* mNext = nullptr;
    char* mHeap = nullptr;
    uint64 mSerial = 0;
    cBlock* mFreeHeads[kClassCount];
    uint64 mFreeBits[kClassWords];
};
