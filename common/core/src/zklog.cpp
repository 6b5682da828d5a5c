#include "zklog.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "zkassert.h"

namespace {
struct cSink {
    ZKLogSinkFn mFn;
    void* mContext;
    cSink* mNextRetired;
};
std::atomic<cSink*> gSink{nullptr};
// Replaced records are kept, never freed: another thread may still be reading one. The list
// keeps them reachable, so leak checkers do not count them.
std::atomic<cSink*> gRetired{nullptr};
}  // namespace

void ZKSetLogSink(ZKLogSinkFn fn, void* context) {
    cSink* next = fn ? new cSink{fn, context, nullptr} : nullptr;
    cSink* old = gSink.exchange(next);
    if (old == nullptr) return;
    old->mNextRetired = gRetired.load();
    while (!gRetired.compare_exchange_weak(old->mNextRetired, old)) {
    }
}

bool ZKHasLogSink() { return gSink.load() != nullptr; }

void ZKLogV(uint32 level, uint32 channel, const char* format, va_list args) {
    if (cSink* sink = gSink.load()) {
        sink->mFn(level, channel, format, args, sink->mContext);
        return;
    }
    char buffer[8196];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    ZKDebugLog("%s", buffer);
}

void ZKLog(uint32 level, uint32 channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ZKLogV(level, channel, format, args);
    va_end(args);
}
