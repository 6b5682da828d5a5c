#pragma once
// Standard-container storage on the system heap.
#include <cstddef>
#include <limits>
#include <new>

#include "zkmemory.h"

// Container storage from the system heap, never a pool: for the nodes a container keeps long, one
// per present viewer in a raid. In a pool each would take a 64-byte header and sit among the
// short-lived blocks of the burst that made it, keeping their pages from going back.
template <class T>
class cZKHeapSTLAllocator {
public:
    typedef T value_type;
    cZKHeapSTLAllocator() noexcept {}
    template <class U>
    cZKHeapSTLAllocator(const cZKHeapSTLAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        void* p = ZKMem::Alloc(kMemHeap, "heap-stl", n * sizeof(T), 0, __FILE__, __LINE__);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { ZKMem::Free(p); }
    size_t max_size() const noexcept { return std::numeric_limits<size_t>::max() / sizeof(T); }

    template <class U>
    bool operator==(const cZKHeapSTLAllocator<U>&) const noexcept {
        return true;
    }
};
