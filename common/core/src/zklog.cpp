#include "zklog.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "zkassert.h"
#include "zklogpeer.h"

namespace {
struct cSink {
    ZKLogSinkFn mFn;
    void* mContext;
    cSink* mNextRetired;
    // Calls inside mFn (or about to be): a replaced sink is not let go while any are.
    std::atomic<uint32> mCalls{0};
};
std::atomic<cSink*> gSink{nullptr};
// Replaced records are kept, never freed: another thread may still be about to count itself in
// one. The list keeps them reachable, so leak checkers do not count them.
std::atomic<cSink*> gRetired{nullptr};
// Sink calls the current thread is inside (a sink that logs or replaces the sink itself).
thread_local uint32 tCallsInside = 0;
}  // namespace

void ZKSetLogSink(ZKLogSinkFn fn, void* context) {
    cSink* next = fn ? new cSink{fn, context, nullptr} : nullptr;
    cSink* old = gSink.exchange(next);
    if (old == nullptr) return;
    // The caller may free the old sink's context as soon as this returns: wait until no other
    // thread is inside it. A call that counted itself in after the exchange sees the new sink
    // and leaves without calling the old one.
    while (old->mCalls.load() > tCallsInside) std::this_thread::yield();
    old->mNextRetired = gRetired.load();
    while (!gRetired.compare_exchange_weak(old->mNextRetired, old)) {
    }
}

bool ZKHasLogSink() { return gSink.load() != nullptr; }

namespace {
std::atomic<ZKDebugTextSinkFn> gDebugTextSink{nullptr};
}  // namespace

void ZKSetDebugTextSink(ZKDebugTextSinkFn fn) { gDebugTextSink.store(fn); }

ZKDebugTextSinkFn ZKGetDebugTextSink() { return gDebugTextSink.load(); }

void ZKLogV(uint32 level, uint32 channel, const char* format, va_list args) {
#ifdef ZK_FUZZ_BUILD
    // Fuzz builds log nothing (not even the formatting is done).
    return;
#endif
    while (cSink* sink = gSink.load()) {
        sink->mCalls.fetch_add(1);
        if (gSink.load() != sink) {
            // Replaced meanwhile: its remover may already have stopped waiting.
            sink->mCalls.fetch_sub(1);
            continue;
        }
        ++tCallsInside;
        sink->mFn(level, channel, format, args, sink->mContext);
        --tCallsInside;
        sink->mCalls.fetch_sub(1);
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

void ZKLogPeer(uint32 level, uint32 channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ZKLogV(level | kLogFromPeer, channel, format, args);
    va_end(args);
}

void ZKLogStreamer(uint32 level, uint32 channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ZKLogV(level | kLogForStreamer, channel, format, args);
    va_end(args);
}

void ZKLogKept(uint32 level, uint32 channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ZKLogV(level | kLogKept, channel, format, args);
    va_end(args);
}

namespace {
thread_local bool tPeerThread = false;
thread_local uint32 tPeerScopes = 0;
thread_local bool tVouched = false;
thread_local const char* tDebugFormat = nullptr;
thread_local uint32 tWholeRecords = 0;
}  // namespace

void ZKLogMarkPeerThread() { tPeerThread = true; }

bool ZKLogCausedByPeer() { return tWholeRecords == 0 && (tPeerThread || (tPeerScopes > 0 && !tVouched)); }

cZKLogWholeRecord::cZKLogWholeRecord() { ++tWholeRecords; }

cZKLogWholeRecord::~cZKLogWholeRecord() { --tWholeRecords; }

void ZKLogVouchForPeer() {
    if (tPeerScopes > 0) tVouched = true;
}

cZKLogPeerScope::cZKLogPeerScope() { ++tPeerScopes; }

cZKLogPeerScope::~cZKLogPeerScope() {
    if (--tPeerScopes == 0) tVouched = false;
}

const char* ZKLogDebugFormat() { return tDebugFormat; }

void ZKLogSetDebugFormat(const char* format) { tDebugFormat = format; }
