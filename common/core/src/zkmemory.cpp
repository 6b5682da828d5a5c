#include "zkmemory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ZKMem {

void Init(uint32, const cPoolDef*) {}
void Shutdown() {}
void* Alloc(uint32, const char*, size_t size, int, const char*, int) noexcept { return std::malloc(size); }
void Free(void* p) noexcept { std::free(p); }
size_t GetBlockSize(void*) { return 0; }
void ReportPools(bool) {}
int LogSystemMemory() { return 0; }
cZKMemory* GetManager(int) { return nullptr; }

uint64 NextSTLNumber() {
    static std::atomic<uint64> counter{0};
    return ++counter;
}

void FormatSTLLabel(char* out, uint64 number, size_t bytes) {
    std::snprintf(out, 31, "stl%llu-%zu", static_cast<unsigned long long>(number), bytes);
}

}  // namespace ZKMem
