/*
 * Runs a heap as one address-ordered chain of blocks, with the free ones also indexed by size
 * class in lists and a bitmap. Alloc and TakeCached both go through Carve, which finds a free
 * block, takes it out of the index and splits it; Free, ReturnCached and FlushBatches end in
 * Release, which merges neighbours and indexes the result. Batches of cached blocks are parked
 * between the two and flushed before a request fails. A block's extent follows from its links, so
 * it must leave the index before they change. No locking is done here.
 */
#include "zkmempool.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "assetkey.h"
#include "zkassert.h"
#include "zkmemory.h"
#include "zkmemcache.h"
#include "zkmemory_debug.h"
#include "zkplatform_mmap.h"
#include "zkprocess.h"

cZKMemPool::cZKMemPool() {
    std::memcpy(mMagic1, "POOL", 4);
    std::memcpy(mMagic2, "HEAP", 4);
    std::strcpy(mName, "nameless");
    ClearIndex();
}

cZKMemPool::~cZKMemPool() {
    if (mHeap) ReleaseHeap();
}

// Sizes are counted in units of 16 bytes. Below kExactClasses each unit count has its own class;
// above, each power of two is cut into eight ranges. On the range branch, 10240 bytes are 640
// units: the top bit is 9 and the next three bits are 2, giving kExactClasses + 8 + 2, shared by
// 640 to 703 units. Whatever lies beyond the table falls into the last class.
uint32 cZKMemPool::ClassOf(size_t extent) {
    const uint64 units = extent >> 4;
    if (units < kExactClasses) return static_cast<uint32>(units);
    const uint32 bit = 63u - static_cast<uint32>(__builtin_clzll(units));
    const uint32 c = kExactClasses + (bit - 8) * 8 + static_cast<uint32>((units >> (bit - 3)) & 7);
    return c < kClassCount ? c : kClassCount - 1;
}

// Forgets the free lists and batches without touching the blocks. The batch slots keep their old
// contents, but with a count of zero nothing reads them.
void cZKMemPool::ClearIndex() {
    std::memset(mFreeHeads, 0, sizeof mFreeHeads);
    std::memset(mFreeBits, 0, sizeof mFreeBits);
    std::memset(mBatchCount, 0, sizeof mBatchCount);
    mBatchBytes = 0;
    mBatchBlocks = 0;
}

// Pushes the block on the front of its class list and sets the class bit that FindFree searches.
// The block's extent must be final by now, because the class is worked out from it.
void cZKMemPool::Link(cBlock* b) {
    const uint32 c = ClassOf(ExtentOf(b));
    cFreeLinks* links = LinksOf(b);
    links->prev = nullptr;
    links->next = mFreeHeads[c];
    if (links->next) LinksOf(links->next)->prev = b;
    mFreeHeads[c] = b;
    mFreeBits[c / 64] |= 1ull << (c % 64);
}

void cZKMemPool::Unlink(cBlock* b) {
    // The class is that of the extent the block had when it was linked; callers unlink before
    // they change a free block's extent.
    const uint32 c = ClassOf(ExtentOf(b));
    cFreeLinks* links = LinksOf(b);
    if (links->prev)
        LinksOf(links->prev)->next = links->next;
    else
        mFreeHeads[c] = links->next;
    if (links->next) LinksOf(links->next)->prev = links->prev;
    // The bit has to drop with the last block: FindFree takes a set bit as proof that the list has
    // a head.
    if (mFreeHeads[c] == nullptr) mFreeBits[c / 64] &= ~(1ull << (c % 64));
}

// Returns a block that is still in the index, or null. `whole` tells Carve whether to take it
// entire or to split it.
cZKMemPool::cBlock* cZKMemPool::FindFree(size_t need, bool& whole) {
    // An exact fit first: it is taken whole and leaves no remainder.
    whole = true;
    // An exact class holds one size, so its head fits at once. A range class mixes sizes, so at
    // most kClassScan entries are compared; a fit further down is passed over to keep the search
    // short.
    const uint32 exact = ClassOf(need);
    if (exact < kExactClasses) {
        if (mFreeHeads[exact]) return mFreeHeads[exact];
    } else {
        uint32 n = 0;
        for (cBlock* b = mFreeHeads[exact]; b != nullptr && n < kClassScan; b = LinksOf(b)->next, ++n)
            if (ExtentOf(b) == need) return b;
    }
    // Else a block that splits: the remainder keeps room for a header and at least one byte.
    whole = false;
    // Rounds up to the next aligned extent that leaves a usable remainder. With need 96, alignment
    // 16 and a header of H bytes, H a multiple of 16, this gives 112 + H.
    const size_t split = (need + kHeaderSize + 1 + mAlignment - 1) & ~(mAlignment - 1);
    // The sum wrapped round for a huge request, and a small `split` would match blocks far too
    // short.
    if (split < need) return nullptr;
    uint32 c = ClassOf(split);
    if (c >= kExactClasses) {
        // A range class also holds blocks smaller than `split`: look at a few, then go up.
        uint32 n = 0;
        for (cBlock* b = mFreeHeads[c]; b != nullptr && n < kClassScan; b = LinksOf(b)->next, ++n)
            if (ExtentOf(b) >= split) return b;
        ++c;
    }
    for (uint32 w = c / 64; w < kClassWords; ++w) {
        uint64 bits = mFreeBits[w];
        // In the first word the classes below c are masked off. For c = 70 that is word 1 with
        // bits 0 to 5 cleared; later words are used in full, and the lowest set bit is the
        // smallest class that will do.
        if (w == c / 64) bits &= ~0ull << (c % 64);
        if (bits == 0) continue;
        const uint32 found = w * 64 + static_cast<uint32>(__builtin_ctzll(bits));
        cBlock* b = mFreeHeads[found];
        // The last class collects everything above it and may hold a block too small.
        if (found == kClassCount - 1) {
            for (; b != nullptr; b = LinksOf(b)->next)
                if (ExtentOf(b) >= split) return b;
            return nullptr;
        }
        return b;
    }
    return nullptr;
}

void cZKMemPool::MarkFree(cBlock* b) {
    SetFlags(b, kFlagFree);
    CopyFreeLabel(b->label);
    std::memset(b->guard, 'A', sizeof b->guard);
}

// Carve hands out blocks with no state set, so this must run before the payload goes to the
// caller.
void cZKMemPool::MarkUsed(cBlock* b, const char* label) {
    SetFlags(b, 0);
    CopyLabel(b->label, label);
    std::memset(b->guard, 'A', sizeof b->guard);
}

// The pool's own counter plus the share still held in the caches. The sum is signed because that
// share can be negative, for instance when cached frees outweigh cached allocations.
size_t cZKMemPool::GetTotalUsed() {
    return static_cast<size_t>(static_cast<int64>(mTotalUsed) + ZKMemCache::Counts(this).mUsed);
}

void cZKMemPool::ResetPeakUsed() { mPeakUsed = GetTotalUsed(); }

// Also writes: Alloc and FoldCacheCounts raise the mark from mTotalUsed alone, so the cached share
// enters the peak when this is called.
size_t cZKMemPool::GetPeakUsed() {
    const size_t now = GetTotalUsed();
    if (now > mPeakUsed) mPeakUsed = now;
    return mPeakUsed;
}

size_t cZKMemPool::GetAlltimeAllocs() {
    return static_cast<size_t>(static_cast<int64>(mAlltimeAllocs) + ZKMemCache::Counts(this).mAlltime);
}

size_t cZKMemPool::GetCurAllocs() {
    return static_cast<size_t>(static_cast<int64>(mCurAllocs) + ZKMemCache::Counts(this).mCur);
}

size_t cZKMemPool::GetReusedAllocs() {
    return static_cast<size_t>(static_cast<int64>(mReusedAllocs) + ZKMemCache::Counts(this).mReused);
}

// Adds signed differences from the caches to the pool's counters, and lifts the peak if the new
// total passes it.
void cZKMemPool::FoldCacheCounts(int64 cur, int64 used, int64 alltime, int64 reused) {
    mCurAllocs = static_cast<size_t>(static_cast<int64>(mCurAllocs) + cur);
    mTotalUsed = static_cast<size_t>(static_cast<int64>(mTotalUsed) + used);
    mAlltimeAllocs = static_cast<size_t>(static_cast<int64>(mAlltimeAllocs) + alltime);
    mReusedAllocs = static_cast<size_t>(static_cast<int64>(mReusedAllocs) + reused);
    if (mTotalUsed > mPeakUsed) mPeakUsed = mTotalUsed;
}

// Sets up the pool's identity first and its heap last, so a pool that gets no heap still has its
// id, name and place in the list.
void cZKMemPool::Init(const char* name, size_t heapSize, int alignment, cZKMemPool* next) {
    mId = HashString(name, 0);
    mSerial = ++ZKProcessMemState()->mPoolSerial;
    CopyLabel(mName, name);
    // Payloads must be 16-byte aligned whatever the table asks for.
    size_t align = static_cast<size_t>(static_cast<int64>(alignment));
    // A power of two shares no bit with the number below it. 24 & 23 is 16, so 24 is refused; zero
    // fails the minimum, and a negative value, widened to a huge number, fails the bit test.
    if (align < kMinAlignment || (align & (align - 1)) != 0) align = kMinAlignment;
    mAlignment = align;
    // Rounded down, so the chain ends on an aligned address: 1000 bytes at alignment 16 become
    // 992.
    mHeapSize = heapSize & ~(mAlignment - 1);
    mNext = next;
    // Kept batches hold at most a 32nd of the heap (at most 1 MiB): a refill in one step, while
    // the space is still found by a request that needs it (the batches are let go first).
    mBatchCap = mHeapSize / 32 < (size_t{1} << 20) ? mHeapSize / 32 : (size_t{1} << 20);

    char label[32];
    // snprintf returns the length it wanted, so the check notices a label cut to fit the buffer.
    int len = std::snprintf(label, sizeof label, "%s heap", name ? name : "");
    ZK_ASSERT_MSG(len < 32, "len < 32");

    // The heap is itself an allocation tagged kMemMain, which is why ReleaseHeap gives it back
    // through ZKMem::Free.
    mHeap = static_cast<char*>(ZKMem::Alloc(kMemMain, label, mHeapSize, 0, __FILE__, __LINE__));
    if (mHeap == nullptr || mHeapSize < kHeaderSize + mAlignment) {
        // Without a heap the pool refuses every request; the manager falls back to the next source.
        ZKMemDebugLog("%s : no heap of %zu bytes could be obtained; the pool stays empty", mName, heapSize);
        if (mHeap) ZKMem::Free(mHeap);
        mHeap = nullptr;
        mHeapSize = 0;
        return;
    }
    // The marks bound the middle of the heap that has not been populated yet. Allocations from
    // below raise the low mark, those from the top lower the high one.
    mLowMark = mHeap;
    mHighMark = mHeap + mHeapSize;
    // The chain starts as one free block spanning the whole heap.
    cBlock* b = reinterpret_cast<cBlock*>(mHeap);
    b->prev = b->next = nullptr;
    MarkFree(b);
    mFirst = mLast = b;
    ClearIndex();
    Link(b);
}

// Inserting a block also shortens b, so b must already be out of the free index. mFirst needs no
// care, as nothing is ever put before b here.
void cZKMemPool::LinkAfter(cBlock* b, cBlock* added) {
    added->prev = b;
    added->next = b->next;
    if (b->next)
        b->next->prev = added;
    else
        mLast = added;
    b->next = added;
}

// Brings pages in ahead of use, in stretches. A small block of 4096 bytes at the low mark, with
// plenty of middle left, populates itself and kPopulateAhead bytes more, and the mark moves to
// that end; blocks that end below it then return at the first test.
void cZKMemPool::PopulateAhead(char* at, size_t extent, int fromTop) {
    char* const end = at + extent;
    if (mLowMark >= mHighMark || at >= mHighMark || end <= mLowMark) return;
    // A block above kPopulateBlockMax is not populated itself, only the stretch beyond it, so a
    // large request does not pull in all its pages at once.
    const bool withBlock = extent <= kPopulateBlockMax;
    char* from;
    char* to;
    if (fromTop) {
        from = at > mLowMark && static_cast<size_t>(at - mLowMark) > kPopulateAhead ? at - kPopulateAhead : mLowMark;
        to = withBlock ? (end < mHighMark ? end : mHighMark) : (at > from ? at : from);
        mHighMark = from;
    } else {
        to = end < mHighMark && static_cast<size_t>(mHighMark - end) > kPopulateAhead ? end + kPopulateAhead : mHighMark;
        from = withBlock ? (at > mLowMark ? at : mLowMark) : (end < to ? end : to);
        mLowMark = to;
    }
    if (to > from) ZKPlatform::PopulatePages(from, static_cast<size_t>(to - from));
}

// Gives back a block of exactly `need` bytes, out of the index but with no state set: the caller
// must mark it used or cached before anything walks the chain. `need` has to be an aligned extent,
// since the split point becomes a header.
cZKMemPool::cBlock* cZKMemPool::Carve(size_t need, int fromTop, bool& whole) {
    cBlock* b = FindFree(need, whole);
    if (b == nullptr) return nullptr;
    Unlink(b);
    if (whole) {
        PopulateAhead(reinterpret_cast<char*>(b), need, fromTop);
        return b;
    }
    if (fromTop) {
        // Carved from the free block's upper end; the rest stays free below it.
        cBlock* u = reinterpret_cast<cBlock*>(reinterpret_cast<char*>(b) + ExtentOf(b) - need);
        // Before the header is written: its page comes in with the stretch.
        PopulateAhead(reinterpret_cast<char*>(u), need, fromTop);
        LinkAfter(b, u);
        MarkFree(b);
        Link(b);
        return u;
    }
    // Populates first here too, because LinkAfter then writes the header of the remainder just
    // past the block.
    PopulateAhead(reinterpret_cast<char*>(b), need, fromTop);
    cBlock* rest = reinterpret_cast<cBlock*>(reinterpret_cast<char*>(b) + need);
    LinkAfter(b, rest);
    MarkFree(rest);
    Link(rest);
    return b;
}

// Fills `out` from the front and returns how many it got, which may be fewer than `count`. The use
// counters are left alone.
size_t cZKMemPool::TakeCached(size_t need, cBlock** out, size_t count) {
    if (mHeap == nullptr) return 0;
    size_t n = 0;
    for (; n < count; ++n) {
        bool whole;
        cBlock* b = Carve(need, 1, whole);
        // A flush sets mBatchBlocks to zero, so the retry cannot repeat without end.
        if (b == nullptr && mBatchBlocks != 0) {
            FlushBatches();
            b = Carve(need, 1, whole);
        }
        if (b == nullptr) break;
        MarkCached(b);
        out[n] = b;
    }
    return n;
}

// Unlike Free, this changes no counters, matching TakeCached.
void cZKMemPool::ReturnCached(cBlock* b) { Release(b); }

// Takes over a chain of `count` blocks, each of `extent` bytes, linked through CacheNextOf. On
// false nothing was stored and the chain stays with the caller.
bool cZKMemPool::PutBatch(cBlock* head, uint32 count, size_t extent) {
    const size_t k = extent / 16;
    const size_t bytes = static_cast<size_t>(count) * extent;
    if (mHeap == nullptr || head == nullptr || k >= kBatchClasses || mBatchCount[k] >= kBatchSlots ||
        mBatchBytes + bytes > mBatchCap)
        return false;
    mBatches[k][mBatchCount[k]++] = {head, count};
    mBatchBytes += bytes;
    mBatchBlocks += count;
    return true;
}

// Hands back the newest batch of this extent. If it has more than maxCount blocks the answer is
// null, without a look at the older ones. Byte and block totals drop by what PutBatch added.
cZKMemPool::cBlock* cZKMemPool::TakeBatch(size_t extent, uint32 maxCount, uint32& count) {
    const size_t k = extent / 16;
    if (k >= kBatchClasses || mBatchCount[k] == 0) return nullptr;
    const cBatch& top = mBatches[k][mBatchCount[k] - 1];
    if (top.count > maxCount) return nullptr;
    --mBatchCount[k];
    count = top.count;
    mBatchBytes -= static_cast<size_t>(top.count) * extent;
    mBatchBlocks -= top.count;
    return top.head;
}

void cZKMemPool::FlushBatches() {
    for (uint32 k = 0; k < kBatchClasses; ++k) {
        for (uint32 i = 0; i < mBatchCount[k]; ++i) {
            for (cBlock* b = mBatches[k][i].head; b != nullptr;) {
                // Read before Release, which relabels the block and writes free-list links into
                // it.
                cBlock* next = CacheNextOf(b);
                Release(b);
                b = next;
            }
        }
        mBatchCount[k] = 0;
    }
    mBatchBytes = 0;
    mBatchBlocks = 0;
}

void* cZKMemPool::Alloc(const char* label, size_t size, int fromTop, const char*, int) {
    if (mHeap == nullptr) return nullptr;
    const size_t need = NeedFor(size);
    // Adding the header and rounding can wrap for a size near the maximum; the result is then
    // smaller than the size asked for.
    if (need < size || mHeapSize < need) return nullptr;

    bool whole = false;
    cBlock* used = Carve(need, fromTop, whole);
    if (used == nullptr && mBatchBlocks != 0) {
        // The space the kept batches hold goes back into the free space before a request fails.
        FlushBatches();
        used = Carve(need, fromTop, whole);
    }
    if (used == nullptr) return nullptr;  // the manager counts the fallback to the system heap
    // A whole block counts as reused only when another follows it in the chain.
    if (whole && used->next) ++mReusedAllocs;

    MarkUsed(used, label);
    // Usage is counted in extents, header included. Free subtracts the block's extent, which Carve
    // made equal to this.
    mTotalUsed += need;
    if (mTotalUsed > mPeakUsed) mPeakUsed = mTotalUsed;
    ++mAlltimeAllocs;
    ++mCurAllocs;
    return reinterpret_cast<char*>(used) + kHeaderSize;
}

// False means the address was not released here, either because it lies outside the heap or
// because its block is already free.
bool cZKMemPool::Free(void* p) {
    if (!Contains(p)) return false;
    cBlock* b;
    bool ownHeap = false;
    // Here p is the start of the heap, the address of the first header and not of a payload, so no
    // header size is taken off.
    if (mId == kMemMain && p == static_cast<void*>(mFirst)) {
        // The main pool's own heap handed back at shutdown: the release of its first block.
        b = mFirst;
        ownHeap = true;
    } else {
        char* c = static_cast<char*>(p);
        if (c < mHeap + kHeaderSize) return false;
        b = reinterpret_cast<cBlock*>(c - kHeaderSize);
    }
    if (!ownHeap && (FlagsOf(b) & kFlagFree)) {
        ZKMemDebugLog("Double Free of addr 0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
        ZK_ASSERT_FAIL("Double Free");
        return false;
    }
    if (FlagsOf(b) & kFlagFree) return false;

    // Must come before Release: merging changes extents, and the header may end up inside a larger
    // block.
    mTotalUsed -= ExtentOf(b);
    Release(b);
    --mCurAllocs;
    return true;
}

// Marks the block free, absorbs free neighbours on both sides and indexes the result once. A
// 48-byte block between free ones of 64 and 96 becomes a single block of 208.
void cZKMemPool::Release(cBlock* b) {
    MarkFree(b);
    // Cached blocks count as taken: only plain free neighbours merge.
    while (b->prev && FlagsOf(b->prev) == kFlagFree) {
        cBlock* prev = b->prev;
        // The neighbour leaves the index while its old extent still names the right class; the
        // next line changes it.
        Unlink(prev);
        prev->next = b->next;
        if (b->next)
            b->next->prev = prev;
        else
            mLast = prev;
        b = prev;
    }
    // The same towards higher addresses. Here b keeps its address and the neighbour's header
    // becomes plain free space.
    while (b->next && FlagsOf(b->next) == kFlagFree) {
        cBlock* next = b->next;
        Unlink(next);
        b->next = next->next;
        if (next->next)
            next->next->prev = b;
        else
            mLast = b;
    }
    Link(b);
}

size_t cZKMemPool::ReleaseFreePages() {
    size_t released = 0;
    // Decided once before the walk, because the loop moves the marks and would otherwise change
    // its own rule halfway.
    const bool noMiddle = mLowMark >= mHighMark;
    size_t widest = 0;
    // Only plain free blocks: a cached one belongs to a thread's cache or a kept batch.
    for (cBlock* b = mFirst; b != nullptr; b = b->next) {
        if (FlagsOf(b) != kFlagFree) continue;
        // The header and the free-list links stay out of the range, as the chain and the index
        // still need them after the pages are gone.
        char* from = reinterpret_cast<char*>(b) + kHeaderSize + sizeof(cFreeLinks);
        char* to = reinterpret_cast<char*>(b) + ExtentOf(b);
        if (to <= from) continue;
        released += ZKPlatform::ReleasePages(from, static_cast<size_t>(to - from));
        // Space given back is space to populate ahead of again: the widest stretch when the
        // untouched middle was used up, else the middle grows by what meets it.
        if (noMiddle) {
            if (static_cast<size_t>(to - from) > widest) {
                widest = static_cast<size_t>(to - from);
                mLowMark = from;
                mHighMark = to;
            }
        } else if (from <= mHighMark && to >= mLowMark) {
            if (from < mLowMark) mLowMark = from;
            if (to > mHighMark) mHighMark = to;
        }
    }
    return released;
}

// The payload room of the block, which can exceed the size asked for because extents are rounded
// up. Zero stands for an address with no answer.
size_t cZKMemPool::GetBlockSize(void* p) {
    if (!Contains(p) || static_cast<char*>(p) < mHeap + kHeaderSize) return 0;
    cBlock* b = reinterpret_cast<cBlock*>(static_cast<char*>(p) - kHeaderSize);
    if (b->next == nullptr) return 0;
    return ExtentOf(b) - kHeaderSize;
}

void cZKMemPool::ReleaseHeap() {
    // Kept in a local, since the member is cleared before the memory is given back.
    char* heap = mHeap;
    // Cleared first, so the release is offered to the pool that holds this heap, not to this one.
    mHeap = nullptr;
    mFirst = mLast = nullptr;
    ClearIndex();
    // Blocks threads still cache lie in the heap that goes.
    ZKMemCache::ForgetPool(this);
    if (heap) ZKMem::Free(heap);
}

namespace {
void EmitToDebugLog(const char* line, void*) { ZKMemDebugLog("%s", line); }
}  // namespace

void cZKMemPool::Report(bool detail) { ReportLines(detail, false, &EmitToDebugLog, nullptr); }

// Walks the chain in address order and passes each line to `emit`. Most lines share one buffer, so
// an emitter must use or copy the text before it returns.
void cZKMemPool::ReportLines(bool detail, bool streamForm, void (*emit)(const char*, void*), void* ctx) {
    static const char kRule[] = "----------------------------------------------------------------------";
    char line[256];
    if (streamForm)
        std::snprintf(line, sizeof line, "Pool: %12s - size : %09zd", mName, static_cast<ssize_t>(mHeapSize));
    else
        std::snprintf(line, sizeof line, "Pool: %12s - size : %.9d", mName, static_cast<int>(mHeapSize));
    emit(line, ctx);

    if (detail) {
        emit(kRule, ctx);
        emit("id   |  block                           |    size      |       address   ", ctx);
        emit("----   --------------------------------   ------------   -------------", ctx);
    }
    size_t largestFree = 0, totalFree = 0, totalUsed = 0;
    unsigned row = 0;
    for (cBlock* b = mFirst; b != nullptr; b = b->next, ++row) {
        size_t extent = ExtentOf(b);
        // Header and one further byte are taken off; a block too small for that counts as zero
        // instead of wrapping round.
        size_t size = extent > kHeaderSize + 1 ? extent - kHeaderSize - 1 : 0;
        // Tests the free bit alone, while Release compares the whole flag value.
        if (FlagsOf(b) & kFlagFree) {
            totalFree += size;
            if (size > largestFree) largestFree = size;
        } else {
            totalUsed += size;
        }
        if (detail) {
            unsigned long long addr = reinterpret_cast<uintptr_t>(b);
            const char* label = (FlagsOf(b) & kFlagFree) ? "free" : b->label;
            // Rows are numbered from 1 in the stream form and from 0 in the debug log.
            if (streamForm)
                std::snprintf(line, sizeof line, "%04u  %32s     %09zu          %llx", row + 1, label, size, addr);
            else
                std::snprintf(line, sizeof line, "%.4u  %32s     %.9zu          %llx", row, label, size, addr);
            emit(line, ctx);
        }
    }
    emit(kRule, ctx);
    auto total = [&](const char* text, size_t value) {
        if (streamForm)
            std::snprintf(line, sizeof line, "%s%09zu", text, value);
        else
            std::snprintf(line, sizeof line, "%s%.9zu", text, value);
        emit(line, ctx);
    };
    total("                          largest free     ", largestFree);
    total("                          total   free     ", totalFree);
    total("                          total   used     ", totalUsed);
    total("                          total   avail    ", mHeapSize);
    // This and the next total come from the counters, which include headers and the caches' share,
    // so they need not agree with the sum over the chain above.
    std::snprintf(line, sizeof line, "                          peak    used     %09zu", GetPeakUsed());
    emit(line, ctx);
    std::snprintf(line, sizeof line, "                       (2)total   used     %09zu", GetTotalUsed());
    emit(line, ctx);
    // The allocation counts go to the debug log form only.
    if (!streamForm) {
        std::snprintf(line, sizeof line, "                      cur allocs           %09zu", GetCurAllocs());
        emit(line, ctx);
        std::snprintf(line, sizeof line, "                  alltime allocs           %09zu", GetAlltimeAllocs());
        emit(line, ctx);
        std::snprintf(line, sizeof line, "                   reused allocs           %09zu", GetReusedAllocs());
        emit(line, ctx);
    }
    emit(" --- --- --- --- --- --- --- --- --- --- --- --- --- --- --- -- \n\n", ctx);
}
