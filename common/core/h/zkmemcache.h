#pragma once
// Per-thread caches of small pool blocks. Short-lived blocks (top-down requests of at most
// kMaxExtent bytes) are handed out and taken back by the thread's own cache without the pool's
// lock; a cache refills and spills in batches under it, and the pool keeps a spilled batch whole
// for the next refill of its size (moving a batch touches no block). Cached blocks, in a cache or
// in a pool's batch, stay in the pool's block list, flagged free and cached, so reports show them
// as free; what caches do to the pool's counters is kept per cache and added when the counters
// are read.
#include "zkmempool.h"

namespace ZKMemCache {

// Largest block extent (header included) a cache keeps.
constexpr size_t kMaxExtent = 1024;

struct cCounts {
    int64 mCur = 0;
    int64 mUsed = 0;
    int64 mAlltime = 0;
    int64 mReused = 0;
};

// A payload for a top-down request of extent `need` from the thread's cache of `pool`; null
// when the cache cannot serve it (the caller then asks the pool under its lock).
void* Alloc(cZKMemPool* pool, const char* label, size_t need);
// Takes back the in-use block `b` of `pool` into the thread's cache; false when the cache does
// not take it (the caller then releases it to the pool under its lock).
bool Free(cZKMemPool* pool, cZKMemPool::cBlock* b);
// What every thread's cache changed in the counters of `pool`.
cCounts Counts(const cZKMemPool* pool);
// Hands every cached block of `pool` back to it (the batches it keeps too) and folds the counts
// into the pool's counters (the pool's lock must not be held). For shutdown, while no other
// thread allocates.
void ReturnAll(cZKMemPool* pool);
// Drops every cache's hold on `pool`, whose heap goes away.
void ForgetPool(const cZKMemPool* pool);

}  // namespace ZKMemCache
