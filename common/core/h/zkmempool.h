#pragma once
// One named, fixed-size heap carved into blocks with 64-byte headers, first-fit from either end.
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
        uint8 pad[8];  // keeps payloads 16-byte aligned
    };
    static constexpr size_t kHeaderSize = sizeof(cBlock);
    static constexpr size_t kMinAlignment = 16;
    static constexpr uint8 kFlagFree = 0x80;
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
    size_t NeedFor(size_t size) const;
    size_t GetPeakUsed() const { return mPeakUsed; }
    size_t GetTotalUsed() const { return mTotalUsed; }
    size_t GetAlltimeAllocs() const { return mAlltimeAllocs; }
    size_t GetCurAllocs() const { return mCurAllocs; }
    size_t GetReusedAllocs() const { return mReusedAllocs; }
    size_t GetHeapSize() const { return mHeapSize; }
    size_t GetAlignment() const { return mAlignment; }
    char* GetHeap() const { return mHeap; }
    cBlock* GetFirst() const { return mFirst; }
    cBlock* GetLast() const { return mLast; }
    size_t ExtentOf(const cBlock* b) const;
    // The label stored in front of a pool payload.
    static const char* GetLabel(const void* payload) {
        return reinterpret_cast<const cBlock*>(reinterpret_cast<uintptr_t>(payload) - kHeaderSize)->label;
    }

private:
    friend class ZKMem::cZKMemory;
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
};
