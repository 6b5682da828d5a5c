#include "zkmempool.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "assetkey.h"
#include "zkassert.h"
#include "zkmemory.h"
#include "zkmemory_debug.h"

namespace {

void CopyLabel(char (&dst)[32], const char* src) {
    std::strncpy(dst, src ? src : "", sizeof dst - 1);
    dst[sizeof dst - 1] = 0;
}

}  // namespace

cZKMemPool::cZKMemPool() {
    std::memcpy(mMagic1, "POOL", 4);
    std::memcpy(mMagic2, "HEAP", 4);
    std::strcpy(mName, "nameless");
}

cZKMemPool::~cZKMemPool() {
    if (mHeap) ReleaseHeap();
}

size_t cZKMemPool::ExtentOf(const cBlock* b) const {
    const char* end = b->next ? reinterpret_cast<const char*>(b->next) : mHeap + mHeapSize;
    return static_cast<size_t>(end - reinterpret_cast<const char*>(b));
}

size_t cZKMemPool::NeedFor(size_t size) const {
    return (size + kHeaderSize + 1 + mAlignment - 1) & ~(mAlignment - 1);
}

void cZKMemPool::MarkFree(cBlock* b) {
    b->flags = kFlagFree;
    CopyLabel(b->label, "free");
    std::memset(b->guard, 'A', sizeof b->guard);
}

void cZKMemPool::MarkUsed(cBlock* b, const char* label) {
    b->flags = 0;
    CopyLabel(b->label, label);
    std::memset(b->guard, 'A', sizeof b->guard);
}

void cZKMemPool::Init(const char* name, size_t heapSize, int alignment, cZKMemPool* next) {
    mId = HashString(name, 0);
    CopyLabel(mName, name);
    // Payloads must be 16-byte aligned whatever the table asks for.
    size_t align = static_cast<size_t>(static_cast<int64>(alignment));
    if (align < kMinAlignment || (align & (align - 1)) != 0) align = kMinAlignment;
    mAlignment = align;
    mHeapSize = heapSize & ~(mAlignment - 1);
    mNext = next;

    char label[32];
    int len = std::snprintf(label, sizeof label, "%s heap", name ? name : "");
    ZK_ASSERT_MSG(len < 32, "len < 32");

    mHeap = static_cast<char*>(ZKMem::Alloc(kMemMain, label, mHeapSize, 0, __FILE__, __LINE__));
    if (mHeap == nullptr || mHeapSize < kHeaderSize + mAlignment) {
        // Without a heap the pool refuses every request; the manager falls back to the next source.
        ZKMemDebugLog("%s : no heap of %zu bytes could be obtained; the pool stays empty", mName, heapSize);
        if (mHeap) ZKMem::Free(mHeap);
        mHeap = nullptr;
        mHeapSize = 0;
        return;
    }
    cBlock* b = reinterpret_cast<cBlock*>(mHeap);
    b->prev = b->next = nullptr;
    MarkFree(b);
    mFirst = mLast = b;
}

void* cZKMemPool::Alloc(const char* label, size_t size, int fromTop, const char*, int) {
    if (mHeap == nullptr) return nullptr;
    const size_t need = NeedFor(size);
    if (need < size || mHeapSize < need) return nullptr;

    cBlock* used = nullptr;
    auto fits = [&](cBlock* b, bool& whole) {
        if (!(b->flags & kFlagFree)) return false;
        size_t e = ExtentOf(b);
        if (e == need) {
            whole = true;
            return true;
        }
        whole = false;
        return e >= need + kHeaderSize + 1;
    };

    if (fromTop) {
        for (cBlock* b = mLast; b != nullptr; b = b->prev) {
            bool whole;
            if (!fits(b, whole)) continue;
            if (whole) {
                if (b->next) ++mReusedAllocs;
                used = b;
            } else {
                cBlock* u = reinterpret_cast<cBlock*>(reinterpret_cast<char*>(b) + ExtentOf(b) - need);
                u->prev = b;
                u->next = b->next;
                if (b->next)
                    b->next->prev = u;
                else
                    mLast = u;
                b->next = u;
                MarkFree(b);
                used = u;
            }
            break;
        }
        if (used == nullptr) return nullptr;
    } else {
        for (cBlock* b = mFirst; b != nullptr; b = b->next) {
            bool whole;
            if (!fits(b, whole)) continue;
            if (whole) {
                if (b->next) ++mReusedAllocs;
            } else {
                cBlock* rest = reinterpret_cast<cBlock*>(reinterpret_cast<char*>(b) + need);
                rest->prev = b;
                rest->next = b->next;
                if (b->next)
                    b->next->prev = rest;
                else
                    mLast = rest;
                b->next = rest;
                MarkFree(rest);
            }
            used = b;
            break;
        }
        if (used == nullptr) {
            ZKMemDebugLog("%s : %s - no free block large enough for the allocation was found", mName,
                          label ? label : "");
            return nullptr;
        }
    }

    MarkUsed(used, label);
    mTotalUsed += need;
    if (mTotalUsed > mPeakUsed) mPeakUsed = mTotalUsed;
    ++mAlltimeAllocs;
    ++mCurAllocs;
    if (!fromTop && mCurAllocs > kTooManyBlocks) {
        ZK_ASSERT_FAIL("seem to have a LOT of allocations here. what is causing it?");
    }
    return reinterpret_cast<char*>(used) + kHeaderSize;
}

bool cZKMemPool::Free(void* p) {
    if (!Contains(p)) return false;
    cBlock* b;
    bool ownHeap = false;
    if (mId == kMemMain && p == static_cast<void*>(mFirst)) {
        // The main pool's own heap handed back at shutdown: the release of its first block.
        b = mFirst;
        ownHeap = true;
    } else {
        char* c = static_cast<char*>(p);
        if (c < mHeap + kHeaderSize) return false;
        b = reinterpret_cast<cBlock*>(c - kHeaderSize);
    }
    if (!ownHeap && (b->flags & kFlagFree)) {
        ZKMemDebugLog("Double Free of addr 0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
        ZK_ASSERT_FAIL("Double Free");
        return false;
    }
    if (b->flags & kFlagFree) return false;

    MarkFree(b);
    mTotalUsed -= ExtentOf(b);
    while (b->prev && (b->prev->flags & kFlagFree)) {
        cBlock* prev = b->prev;
        prev->next = b->next;
        if (b->next)
            b->next->prev = prev;
        else
            mLast = prev;
        b = prev;
    }
    while (b->next && (b->next->flags & kFlagFree)) {
        cBlock* next = b->next;
        b->next = next->next;
        if (next->next)
            next->next->prev = b;
        else
            mLast = b;
    }
    --mCurAllocs;
    return true;
}

size_t cZKMemPool::GetBlockSize(void* p) {
    if (!Contains(p) || static_cast<char*>(p) < mHeap + kHeaderSize) return 0;
    cBlock* b = reinterpret_cast<cBlock*>(static_cast<char*>(p) - kHeaderSize);
    if (b->next == nullptr) return 0;
    return ExtentOf(b) - kHeaderSize;
}

void cZKMemPool::ReleaseHeap() {
    char* heap = mHeap;
    // Cleared first, so the release is offered to the pool that holds this heap, not to this one.
    mHeap = nullptr;
    mFirst = mLast = nullptr;
    if (heap) ZKMem::Free(heap);
}

namespace {
void EmitToDebugLog(const char* line, void*) { ZKMemDebugLog("%s", line); }
}  // namespace

void cZKMemPool::Report(bool detail) { ReportLines(detail, false, &EmitToDebugLog, nullptr); }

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
        size_t size = extent > kHeaderSize + 1 ? extent - kHeaderSize - 1 : 0;
        if (b->flags & kFlagFree) {
            totalFree += size;
            if (size > largestFree) largestFree = size;
        } else {
            totalUsed += size;
        }
        if (detail) {
            unsigned long long addr = reinterpret_cast<uintptr_t>(b);
            if (streamForm)
                std::snprintf(line, sizeof line, "%04u  %32s     %09zu          %llx", row + 1, b->label, size, addr);
            else
                std::snprintf(line, sizeof line, "%.4u  %32s     %.9zu          %llx", row, b->label, size, addr);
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
    std::snprintf(line, sizeof line, "                          peak    used     %09zu", mPeakUsed);
    emit(line, ctx);
    std::snprintf(line, sizeof line, "                       (2)total   used     %09zu", mTotalUsed);
    emit(line, ctx);
    if (!streamForm) {
        std::snprintf(line, sizeof line, "                      cur allocs           %09zu", mCurAllocs);
        emit(line, ctx);
        std::snprintf(line, sizeof line, "                  alltime allocs           %09zu", mAlltimeAllocs);
        emit(line, ctx);
        std::snprintf(line, sizeof line, "                   reused allocs           %09zu", mReusedAllocs);
        emit(line, ctx);
    }
    emit(" --- --- --- --- --- --- --- --- --- --- --- --- --- --- --- -- \n\n", ctx);
}
