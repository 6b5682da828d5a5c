#pragma once
// The tagged memory manager: every allocation names a category (the hash of a pool name),
// a label stored in the block header, a placement flag and the caller's file and line.
#include <cstddef>
#include <limits>
#include <new>

#include "zktypes.h"

// Categories: HashString of the pool names.
enum eZKMemCategory : uint32 {
    kMemMain = 0x7C9A7F6Au,
    kMemSystem = 0x1CEEE48Au,
    kMemDatabase = 0x05E491DAu,
    kMemEvents = 0xFC089D5Au,
    kMemSTL = 0x0B88AB78u,
    kMemNetwork = 0x0B5502AFu,
    kMemFileIO = 0xFD76365Du,
    kMemMisc = 0x7C9AA2B1u,
    kMemAudio = 0x0F1C28B7u,
    kMemStrings = 0xAF09AFEFu,
    kMemFont = 0x7C96E4FCu,
    kMemUnknown = 0x3A834E55u,
    kMemHeap = 0x7C97D183u,  // never pooled
};

class cZKOStream;
class cZKMemPool;

namespace ZKMem {

struct cPoolDef {
    char name[64];
    char label[64];
    uint32 sizeMB;
    uint32 alignment;
};

class cZKMemory;

// Creates, registers and configures the process's manager (nothing when one is registered).
void Init(uint32 count, const cPoolDef* defs);
void Shutdown();
// Pool memory while a manager runs, otherwise malloc. Null when nothing is left.
void* Alloc(uint32 category, const char* name, size_t size, int fromTop, const char* file, int line) noexcept;
void Free(void* p) noexcept;
size_t GetBlockSize(void* p);
void ReportPools(bool detail);
// Every pool's report, newest pool first, one line per terminated write.
void ReportPoolsTo(cZKOStream* out, bool detail);
// Every pool's report appended to the file at `path` (made with mode 0600 when missing); false
// when nothing could be written.
bool ReportPoolsToFile(const char* path, bool detail);
// The report of the first pool with that id, or the line "Pool not found".
void ReportPool(cZKOStream* out, uint32 poolId, bool detail);
int LogSystemMemory();
cZKMemory* GetManager(int mode);
// The pools of the running manager, newest first (null when none).
cZKMemPool* FirstPool();
// Gives the free space of every pool's heap and of the system heap back to the system, whole
// pages only (for a process that has settled after its start-up). Returns the bytes of free pool
// pages that were resident.
size_t ReleaseFreePages();

// Next number of the container allocator's labels (one counter per process).
uint64 NextSTLNumber();
// Writes the container label "stl<n>-<bytes>" (at most 30 characters) into out[32].
void FormatSTLLabel(char* out, uint64 number, size_t bytes);

}  // namespace ZKMem

// Tagged forms: noexcept, null on failure (a new-expression then skips the constructor).
void* operator new(size_t size, uint32 category, const char* name, int fromTop, const char* file, int line) noexcept;
void* operator new[](size_t size, uint32 category, const char* name, int fromTop, const char* file, int line) noexcept;
void* operator new(size_t size, const char* poolName, const char* name, int fromTop, const char* file, int line) noexcept;
void* operator new[](size_t size, const char* poolName, const char* name, int fromTop, const char* file,
                     int line) noexcept;
void operator delete(void* p, uint32 category, const char* name, int fromTop, const char* file, int line) noexcept;
void operator delete[](void* p, uint32 category, const char* name, int fromTop, const char* file, int line) noexcept;
void operator delete(void* p, const char* poolName, const char* name, int fromTop, const char* file, int line) noexcept;
void operator delete[](void* p, const char* poolName, const char* name, int fromTop, const char* file,
                       int line) noexcept;

// new ZK_NEW(kMemSystem, "cClass") cClass(...)  — long-lived, placed from the pool's bottom.
#define ZK_NEW(category, label) (category, label, 0, __FILE__, __LINE__)
// Short-lived blocks, placed from the pool's top.
#define ZK_NEW_TOP(category, label) (category, label, 1, __FILE__, __LINE__)

// Routes standard-container storage into the "stl" pool with numbered labels.
template <class T>
class cNewZKSTLAllocator {
public:
    typedef T value_type;
    cNewZKSTLAllocator() noexcept {}
    template <class U>
    cNewZKSTLAllocator(const cNewZKSTLAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        char label[32];
        ZKMem::FormatSTLLabel(label, ZKMem::NextSTLNumber(), bytes);
        void* p = ZKMem::Alloc(kMemSTL, label, bytes, 1, __FILE__, __LINE__);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { ZKMem::Free(p); }
    size_t max_size() const noexcept { return std::numeric_limits<size_t>::max() / sizeof(T); }

    template <class U>
    bool operator==(const cNewZKSTLAllocator<U>&) const noexcept {
        return true;
    }
};
