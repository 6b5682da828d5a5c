/*
 * Runs a procedure on a pthread and offers timed joining, thread ids, thread names and a monotonic
 * clock. Create and the new thread share one state object: the thread takes its own reference,
 * records its id and wakes Create, then later marks the end that TimedJoin waits for. Whichever
 * side drops the state last disposes of the pthread if no join did.
 */
#include "zkplatform_thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace ZKPlatform {

struct cOSThreadState {
    std::mutex mMutex;
    std::condition_variable mCond;
    pthread_t mThread{};
    uint32 mTid = 0;
    bool mHasTid = false;
    bool mFinished = false;
    bool mDisposed = false;  // joined or detached
    cOSThread::tProc mProc = nullptr;
    void* mArg = nullptr;
    // The new thread holds its own state alive until it has finished.
    std::shared_ptr<cOSThreadState> mSelf;

    // Runs with the last reference, in the owner or in the thread itself; detaching lets the
    // system reclaim a thread that was not joined.
    ~cOSThreadState() {
        if (!mDisposed) pthread_detach(mThread);
    }
};

namespace {

void* Trampoline(void* p) {
    std::shared_ptr<cOSThreadState> state;
    {
        cOSThreadState* raw = static_cast<cOSThreadState*>(p);
        std::lock_guard<std::mutex> lock(raw->mMutex);
        // Moving mSelf out breaks the cycle of the state owning itself. The local is declared
        // outside the block so that the mutex is unlocked before the state can be destroyed.
        state = std::move(raw->mSelf);
        state->mTid = CurrentThreadId();
        state->mHasTid = true;
    }
    state->mCond.notify_all();
    state->mProc(state->mArg);
    {
        std::lock_guard<std::mutex> lock(state->mMutex);
        state->mFinished = true;
    }
    state->mCond.notify_all();
    return nullptr;
}

}  // namespace

cOSThread::cOSThread() = default;
cOSThread::~cOSThread() = default;

bool cOSThread::Create(tProc proc, void* arg, size_t stackSize) {
    auto state = std::make_shared<cOSThreadState>();
    state->mProc = proc;
    state->mArg = arg;
    state->mSelf = state;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSize < kMinThreadStack ? kMinThreadStack : stackSize);
    int rc = pthread_create(&state->mThread, &attr, Trampoline, state.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread will take mSelf, so it must be cleared here or the state would leak; mDisposed
        // keeps the destructor from detaching a pthread that was not created.
        state->mSelf.reset();
        state->mDisposed = true;
        return false;
    }
    {
        std::unique_lock<std::mutex> lock(state->mMutex);
        // Waiting for the id lets GetThreadId read it without the lock once Create has returned.
        state->mCond.wait(lock, [&] { return state->mHasTid; });
    }
    mState = std::move(state);
    return true;
}

bool cOSThread::TimedJoin(uint32 ms) {
    std::shared_ptr<cOSThreadState> state = mState;
    if (!state) return true;
    std::unique_lock<std::mutex> lock(state->mMutex);
    auto done = [&] { return state->mFinished; };
    if (ms == 0xFFFFFFFFu) {
        state->mCond.wait(lock, done);
    } else if (!state->mCond.wait_for(lock, std::chrono::milliseconds(ms), done)) {
        return false;
    }
    // A repeated join finds mDisposed set and skips the pthread calls. Joining under the mutex
    // cannot deadlock, because the thread no longer takes it after setting mFinished.
    if (!state->mDisposed) {
        // Never join ourselves: a thread waiting for its own end only detaches.
        if (pthread_equal(state->mThread, pthread_self()))
            pthread_detach(state->mThread);
        else
            pthread_join(state->mThread, nullptr);
        state->mDisposed = true;
    }
    return true;
}

void cOSThread::Reset() { mState.reset(); }

uint32 cOSThread::GetThreadId() const { return mState ? mState->mTid : 0; }

namespace {
// The calling thread's id, asked of the kernel once per thread (a system call each time is
// dear, and the database asks at every statement). A forked child's one thread is a new one:
// it asks again.
thread_local uint32 tCachedTid = 0;
}  // namespace

uint32 CurrentThreadId() {
    // The handler is registered once, ahead of the first caching, and runs in the child on the
    // thread that called fork.
    static const bool kForgetInChild = [] {
        pthread_atfork(nullptr, nullptr, [] { tCachedTid = 0; });
        return true;
    }();
    (void)kForgetInChild;
    if (tCachedTid == 0) tCachedTid = static_cast<uint32>(syscall(SYS_gettid));
    return tCachedTid;
}

bool SetThreadName(uint32 threadId, const char* name) {
    // Linux limits a thread name to 15 bytes plus the terminator.
    char cut[16];
    std::snprintf(cut, sizeof cut, "%s", name ? name : "");
    if (threadId == CurrentThreadId()) return pthread_setname_np(pthread_self(), cut) == 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", threadId);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t len = std::strlen(cut);
    bool ok = write(fd, cut, len) == static_cast<ssize_t>(len);
    close(fd);
    return ok;
}

void GetThreadName(uint32 threadId, char* out, size_t size) {
    if (size == 0) return;
    out[0] = 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", threadId);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n < 0) n = 0;
    out[n] = 0;
    if (n > 0 && out[n - 1] == '\n') out[n - 1] = 0;
}

void SleepMs(uint32 ms) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Carries into seconds: 1500 ms added to 10 s and 700000000 ns gives 11 s and 1200000000 ns,
    // stored as 12 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // The deadline is absolute, so resuming after a signal does not lengthen the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

ZK_FRAME_PATH uint64 MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64>(ts.tv_sec) * 1000000000ull + static_cast<uint64>(ts.tv_nsec);
}

}  // namespace ZKPlatform
