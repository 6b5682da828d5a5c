// The replaced global operators: untagged allocations take the tagged road as "unknown".
#include <cstdlib>
#include <new>

#include "assetkey.h"
#include "zkmemory.h"

#ifndef ZK_NO_POOLS

// Zero bytes become a request for one, so `new char[0]` style sizes still ask the pools for a
// block. This plain form must not return null, since the language lets the caller use the result
// unchecked, so a failed Alloc turns into std::bad_alloc.
void* operator new(size_t size) {
    void* p = ZKMem::Alloc(kMemUnknown, "unknown-new", size ? size : 1, 1, __FILE__, __LINE__);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* operator new[](size_t size) {
    void* p = ZKMem::Alloc(kMemUnknown, "unknown-new[]", size ? size : 1, 1, __FILE__, __LINE__);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// The nothrow form passes Alloc's null straight to the caller, who has to test for it.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return ZKMem::Alloc(kMemUnknown, "unknown-new", size ? size : 1, 1, __FILE__, __LINE__);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return ZKMem::Alloc(kMemUnknown, "unknown-new[]", size ? size : 1, 1, __FILE__, __LINE__);
}

// Each delete form ends in ZKMem::Free, which gets the address alone; the size or nothrow argument
// is dropped. The array and single forms may share it because both kinds of new draw from
// ZKMem::Alloc.
void operator delete(void* p) noexcept { ZKMem::Free(p); }
void operator delete[](void* p) noexcept { ZKMem::Free(p); }
void operator delete(void* p, size_t) noexcept { ZKMem::Free(p); }
void operator delete[](void* p, size_t) noexcept { ZKMem::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ZKMem::Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ZKMem::Free(p); }
#endif  // sanitizer builds keep the runtime's own operators

#ifdef ZK_NO_POOLS
// Sanitizer builds: tagged objects come from the runtime's own operators, so that the delete
// expressions that free them match.
void* operator new(size_t size, uint32, const char*, int, const char*, int) noexcept {
    // The tags are dropped here. The nothrow call matters: this operator is noexcept, so a
    // throwing one would end the program instead of giving null.
    return ::operator new(size, std::nothrow);
}
void* operator new[](size_t size, uint32, const char*, int, const char*, int) noexcept {
    return ::operator new[](size, std::nothrow);
}
void* operator new(size_t size, const char*, const char*, int, const char*, int) noexcept {
    return ::operator new(size, std::nothrow);
}
void* operator new[](size_t size, const char*, const char*, int, const char*, int) noexcept {
    return ::operator new[](size, std::nothrow);
}
// The language calls these placement forms only when a constructor throws inside the matching
// tagged new; an ordinary delete expression goes to the untagged operators.
void operator delete(void* p, uint32, const char*, int, const char*, int) noexcept { ::operator delete(p); }
void operator delete[](void* p, uint32, const char*, int, const char*, int) noexcept { ::operator delete[](p); }
void operator delete(void* p, const char*, const char*, int, const char*, int) noexcept { ::operator delete(p); }
void operator delete[](void* p, const char*, const char*, int, const char*, int) noexcept { ::operator delete[](p); }
#else
// The category goes to Alloc unchanged as the pool id. Because the operator is noexcept, a null
// result makes the new expression yield null without running the constructor.
void* operator new(size_t size, uint32 category, const char* name, int fromTop, const char* file, int line) noexcept {
    return ZKMem::Alloc(category, name, size ? size : 1, fromTop, file, line);
}

void* operator new[](size_t size, uint32 category, const char* name, int fromTop, const char* file,
                     int line) noexcept {
    return ZKMem::Alloc(category, name, size ? size : 1, fromTop, file, line);
}

// A pool given by name is looked up by HashString(poolName, 0), the same call with the same seed
// from which cZKMemPool::Init takes mId; change one and the other must follow.
void* operator new(size_t size, const char* poolName, const char* name, int fromTop, const char* file,
                   int line) noexcept {
    return ZKMem::Alloc(HashString(poolName, 0), name, size ? size : 1, fromTop, file, line);
}

void* operator new[](size_t size, const char* poolName, const char* name, int fromTop, const char* file,
                     int line) noexcept {
    return ZKMem::Alloc(HashString(poolName, 0), name, size ? size : 1, fromTop, file, line);
}

void operator delete(void* p, uint32, const char*, int, const char*, int) noexcept { ZKMem::Free(p); }
void operator delete[](void* p, uint32, const char*, int, const char*, int) noexcept { ZKMem::Free(p); }
void operator delete(void* p, const char*, const char*, int, const char*, int) noexcept { ZKMem::Free(p); }
void operator delete[](void* p, const char*, const char*, int, const char*, int) noexcept { ZKMem::Free(p); }
#endif
