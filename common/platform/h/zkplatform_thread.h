#pragma once
// Operating-system threads: creation with a name-able id, timed join, sleeping.
#include <memory>

#include "zkplatform_types.h"

namespace ZKPlatform {

// Threads never get less stack than this.
constexpr size_t kMinThreadStack = 1u << 20;

struct cOSThreadState;

// One operating-system thread. `Create` returns once the new thread has recorded its id.
// The thread is joined (by `TimedJoin` after it ended) or detached (when the last holder of
// its state goes away first) exactly once.
class cOSThread {
public:
    typedef void (*tProc)(void* arg);

    cOSThread();
    ~cOSThread();
    cOSThread(const cOSThread&) = default;
    cOSThread& operator=(const cOSThread&) = default;

    // False when the system refused to create the thread.
    bool Create(tProc proc, void* arg, size_t stackSize = kMinThreadStack);
    bool IsValid() const { return mState != nullptr; }
    // Waits up to `ms` milliseconds (-1: no limit) for the procedure to return; true when it has.
    bool TimedJoin(uint32 ms);
    // Forgets the thread (detaching it if nobody joined it yet).
    void Reset();
    uint32 GetThreadId() const;

private:
    std::shared_ptr<cOSThreadState> mState;
};

uint32 CurrentThreadId();
// Sets the kernel name of a thread of this process (cut to 15 bytes); false on failure.
bool SetThreadName(uint32 threadId, const char* name);
// Reads it back ("" when unknown).
void GetThreadName(uint32 threadId, char* out, size_t size);
// Sleeps at least `ms` milliseconds on the monotonic clock, resuming after signals.
void SleepMs(uint32 ms);
// Monotonic clock in nanoseconds.
uint64 MonotonicNs();

}  // namespace ZKPlatform
