/*
 * Provides a counting semaphore that can be waited for together with other descriptors, and a
 * recursive mutex with a timeout. The semaphore's count changes under mMutex, while an eventfd
 * stays readable as long as the count is above zero; Wait polls that descriptor and then takes the
 * count under the lock. Being readable is therefore only a hint, and the count decides. The mutex
 * keeps an owner and a depth under a short internal lock, and waiters sleep on a condition
 * variable until the depth is zero.
 */
#include "zkplatform_sync.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "zkplatform_thread.h"

namespace ZKPlatform {

cCountingSemaphore::cCountingSemaphore(uint32 maxCount)
    : mMax(maxCount), mEventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

cCountingSemaphore::~cCountingSemaphore() {
    if (mEventFd >= 0) close(mEventFd);
}

// False means that nothing was added: the count is at its maximum or there is no descriptor.
bool cCountingSemaphore::Post() {
    std::lock_guard<std::mutex> lock(mMutex);
    const uint32 count = mCount.load(std::memory_order_relaxed);
    if (mEventFd < 0 || count >= mMax) return false;
    // The descriptor only mirrors "a count is there": it is written on the step from 0, so a
    // post costs a system call only when the semaphore was empty.
    if (count == 0) {
        uint64 one = 1;
        // Written before the count is stored: if the write fails the count stays 0, so no count
        // exists that a poll cannot see. A waiter woken early blocks on mMutex until the store is
        // done.
        if (write(mEventFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) return false;
    }
    mCount.store(count + 1, std::memory_order_release);
    return true;
}

// The caller holds mMutex. Going from 3 to 2 leaves the descriptor readable for other waiters;
// going from 1 to 0 clears it.
bool cCountingSemaphore::TakeLocked() {
    const uint32 count = mCount.load(std::memory_order_relaxed);
    if (count == 0) return false;
    mCount.store(count - 1, std::memory_order_release);
    if (count == 1) ClearLocked();
    return true;
}

// The caller holds mMutex; otherwise a Post in between could have its signal wiped while its count
// stays.
void cCountingSemaphore::ClearLocked() {
    // The descriptor's readiness goes with the last count.
    uint64 value;
    (void)!read(mEventFd, &value, sizeof value);
}

uint32 cCountingSemaphore::TryTake(uint32 max) {
    // Nothing there (the frame loop's idle ticks): no lock taken. A count posted meanwhile is
    // seen by the next look.
    if (mCount.load(std::memory_order_acquire) == 0) return 0;
    std::lock_guard<std::mutex> lock(mMutex);
    // Read again under the lock, as another thread may have taken counts since the first look.
    const uint32 count = mCount.load(std::memory_order_relaxed);
    if (mEventFd < 0 || max == 0 || count == 0) return 0;
    // With 5 counts and a max of 3 this takes 3 and leaves the descriptor readable; the next such
    // call takes 2 and clears it.
    const uint32 taken = count < max ? count : max;
    mCount.store(count - taken, std::memory_order_release);
    if (count == taken) ClearLocked();
    return taken;
}

uint32 cCountingSemaphore::GetCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCount.load(std::memory_order_relaxed);
}

// Returns 0 when a count was taken, i when handles[i - 1] is ready, or else kWaitTimedOut or
// kWaitError. Handles are only watched; nothing is read from them.
int32 cCountingSemaphore::Wait(uint32 timeoutMs, const ZKHandle* handles, uint32 handleCount) {
    if (mEventFd < 0) return kWaitError;
    {
        // A count that is there is taken without a system call.
        std::lock_guard<std::mutex> lock(mMutex);
        if (TakeLocked()) return 0;
    }
    // With handles given, a zero timeout goes on to poll them once.
    if (timeoutMs == 0 && handleCount == 0) return kWaitTimedOut;
    std::vector<pollfd> fds(handleCount + 1);
    fds[0] = {mEventFd, POLLIN, 0};
    for (uint32 i = 0; i < handleCount; ++i) fds[i + 1] = {handles[i], POLLIN, 0};

    const uint64 start = MonotonicNs();
    for (;;) {
        int wait = -1;
        if (timeoutMs != kInfinite) {
            // Measured from the start each round, so interruptions and lost races do not lengthen
            // the wait. Rounding down avoids ending early: at 20.9 ms of 50 it waits 30 more.
            uint64 elapsedMs = (MonotonicNs() - start) / 1000000ull;
            wait = elapsedMs >= timeoutMs ? 0 : static_cast<int>(timeoutMs - elapsedMs);
        }
        int n = poll(fds.data(), fds.size(), wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kWaitError;
        }
        if (n == 0) return kWaitTimedOut;
        // The semaphore is looked at first, so a count wins over handles that are ready at the
        // same time.
        if (fds[0].revents & POLLIN) {
            std::lock_guard<std::mutex> lock(mMutex);
            if (TakeLocked()) return 0;
            // Another waiter took the count first; keep waiting.
        }
        // The lowest ready index wins. A hang-up counts as ready, so the caller finds the end when
        // it reads.
        for (uint32 i = 1; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP)) return static_cast<int32>(i);
            if (fds[i].revents & (POLLERR | POLLNVAL)) return kWaitError;
        }
        if (fds[0].revents & (POLLERR | POLLNVAL)) return kWaitError;
    }
}

bool cTimedMutex::Lock(uint32 timeoutMs) {
    const uint32 self = CurrentThreadId();
    std::unique_lock<std::mutex> lock(mMutex);
    // The owner gets in again without waiting, whatever the timeout; each successful Lock needs
    // its own Unlock.
    if (mOwner == self) {
        ++mDepth;
        return true;
    }
    auto free = [&] { return mDepth == 0; };
    if (timeoutMs == kInfinite) {
        mCond.wait(lock, free);
    } else if (!mCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), free)) {
        // Timed out: owner and depth are untouched.
        return false;
    }
    mOwner = self;
    mDepth = 1;
    return true;
}

bool cTimedMutex::Unlock() {
    std::unique_lock<std::mutex> lock(mMutex);
    // Refuses a thread that does not hold the mutex, so it cannot release another's lock.
    if (mDepth == 0 || mOwner != CurrentThreadId()) return false;
    if (--mDepth == 0) {
        mOwner = 0;
        // Released before the notify, so that the woken thread does not run straight into a held
        // mMutex. Waking one is enough, since only one can become the owner.
        lock.unlock();
        mCond.notify_one();
    }
    return true;
}

}  // namespace ZKPlatform
