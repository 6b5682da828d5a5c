/*
 * Turns stop signals into a flag and a wake-up for a sleeping loop, and sends status text to a
 * service manager. The signal handler records the signal, sets the flag and posts a wake;
 * WaitForWake sleeps on a futex word until a wake, a signal or the time-out. This state lives in a
 * cProcessControl that handler and loop share through atomics, so the handler takes no lock.
 * cServiceNotifier stands apart: after a successful Open it sends datagrams to the socket named by
 * the environment.
 */
#include "zkplatform_process.h"

#include "zkplatform_thread.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Every module that links this layer statically has its own copy; the stop flag and the wake
// descriptor must be one per process, so the framework library exports them.
extern "C" ZKPlatform::cProcessControl* ZKCOM_ProcessControl() __attribute__((weak));

namespace ZKPlatform {

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
static_assert(std::atomic<uint32>::is_always_lock_free && sizeof(std::atomic<uint32>) == sizeof(uint32),
              "the signal handler needs a lock-free wake word the kernel can wait on");

namespace {

// The position here is also the slot in mPrevious, so install and restore must walk the same list.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGABRT};
constexpr int kStopSignalCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);

// Read by the handler, which must not run a function-static's first-use guard.
std::atomic<cProcessControl*> gHandlerControl{nullptr};

static_assert(sizeof(struct sigaction) <= sizeof(((cProcessControl*)nullptr)->mPrevious[0]), "room for a disposition");
static_assert(kStopSignalCount <= 3, "room for every stop signal");

struct sigaction* Previous(cProcessControl* pc, int i) {
    return reinterpret_cast<struct sigaction*>(pc->mPrevious[i]);
}

uint32* WakeWord(cProcessControl* pc) { return reinterpret_cast<uint32*>(&pc->mWakeWord); }

// The frame loop's sleep: true unless it ended by a signal. The loop sleeps 120 times a second,
// so on x86-64 the system call is made directly (no errno write on every time-out).
ZK_FRAME_PATH bool FutexSleep(uint32* word, const timespec* ts) {
#if defined(__x86_64__)
    // The kernel takes the fourth argument in r10, and the syscall instruction overwrites rcx and
    // r11, hence the clobbers. Errors come back as negative numbers, not through errno.
    register long r10 __asm__("r10") = reinterpret_cast<long>(ts);
    long ret = SYS_futex;
    __asm__ volatile("syscall"
                     : "+a"(ret)
                     : "D"(word), "S"(static_cast<long>(FUTEX_WAIT_PRIVATE)), "d"(0L), "r"(r10)
                     : "rcx", "r11", "memory");
    return ret != -EINTR;
#else
    return syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, 0u, ts, nullptr, 0) == 0 || errno != EINTR;
#endif
}

// Only the step from "nothing pending" wakes the sleeper; further wakes are already pending.
void PostWake(cProcessControl* pc) {
    // An atomic and a bare system call are all this needs, so it can run inside a signal handler.
    // Two posts before the loop looks leave the word at 1 and cost one wake.
    if (pc->mWakeWord.exchange(1, std::memory_order_acq_rel) != 0) return;
    syscall(SYS_futex, WakeWord(pc), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void OnStopSignal(int signal) {
    // The wake's system call may change errno, which the interrupted code could be about to read.
    int saved = errno;
    if (cProcessControl* pc = gHandlerControl.load(std::memory_order_acquire)) {
        // The number is stored before the flag's release store, so whoever sees the stop through
        // IsStopRequested also finds a signal number. The wake comes last so that the loop finds
        // the flag set.
        pc->mStopSignal.store(signal, std::memory_order_relaxed);
        pc->mStop.store(true, std::memory_order_release);
        PostWake(pc);
    }
    errno = saved;
}

}  // namespace

uint64 RaiseDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<uint64>(limit.rlim_cur);
}

cProcessControl* ProcessControl() {
    static cProcessControl local;
    if (ZKCOM_ProcessControl) return ZKCOM_ProcessControl();
    return &local;
}

bool InstallStopSignals() {
    cProcessControl* pc = ProcessControl();
    // Published before the handlers are set, so a signal arriving at once finds its target.
    gHandlerControl.store(pc, std::memory_order_release);

    std::lock_guard<std::mutex> lock(pc->mInstallLock);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (int i = 0; i < kStopSignalCount; ++i) {
        struct sigaction previous;
        if (sigaction(kStopSignals[i], &action, &previous) != 0) {
            ok = false;
            continue;
        }
        // A second install keeps the dispositions that were there before the first.
        if (!pc->mInstalled) *Previous(pc, i) = previous;
    }
    pc->mInstalled = true;
    return ok;
}

void RestoreStopSignals() {
    cProcessControl* pc = ProcessControl();
    std::lock_guard<std::mutex> lock(pc->mInstallLock);
    if (!pc->mInstalled) return;
    for (int i = 0; i < kStopSignalCount; ++i) sigaction(kStopSignals[i], Previous(pc, i), nullptr);
    pc->mInstalled = false;
}

bool IsStopRequested() { return ProcessControl()->mStop.load(std::memory_order_acquire); }

int32 GetStopSignal() { return ProcessControl()->mStopSignal.load(std::memory_order_relaxed); }

// Leaves mPrevious alone. If the first InstallStopSignals follows, the dispositions it saves for
// SIGINT and SIGTERM are this handler's, and RestoreStopSignals returns to it.
void CatchStopSignalsFirst() {
    cProcessControl* pc = ProcessControl();
    gHandlerControl.store(pc, std::memory_order_release);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    pc->mCaughtFirst.store(true, std::memory_order_release);
    // Unblocking comes after the handlers are in place: a signal held back until now reaches them
    // and not the default action, which would end the process.
    BlockStopSignals(false);
}

bool StopSignalsCaughtFirst() { return ProcessControl()->mCaughtFirst.load(std::memory_order_acquire); }

// Changes the mask of the calling thread; threads it starts later inherit it. SIGABRT is not
// affected.
void BlockStopSignals(bool block) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Leaves the wake word alone, so a wake still pending ends the next WaitForWake early.
void ClearStopRequest() {
    cProcessControl* pc = ProcessControl();
    pc->mStop.store(false, std::memory_order_release);
    pc->mStopSignal.store(0, std::memory_order_relaxed);
}

const char* SignalName(int32 signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGABRT:
            return "SIGABRT";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        case SIGKILL:
            return "SIGKILL";
        case SIGPIPE:
            return "SIGPIPE";
        case SIGUSR1:
            return "SIGUSR1";
        case SIGUSR2:
            return "SIGUSR2";
        default:
            return "SIG?";
    }
}

void WakeFrameLoop() { PostWake(ProcessControl()); }

bool WaitForWake(uint64 timeoutNs) { return WaitForWake(ProcessControl(), timeoutNs); }

ZK_FRAME_PATH bool WaitForWake(cProcessControl* pc, uint64 timeoutNs) {
    // A plain look first: the exchange (which takes every pending wake) only when there is one.
    auto take = [pc] {
        return pc->mWakeWord.load(std::memory_order_acquire) != 0 &&
               pc->mWakeWord.exchange(0, std::memory_order_acq_rel) != 0;
    };
    if (take()) return true;
    if (timeoutNs == 0) return false;
    timespec ts;
    // The kernel wants less than a second in tv_nsec: 1500000000 ns becomes 1 s and 500000000 ns.
    ts.tv_sec = static_cast<time_t>(timeoutNs / 1000000000ull);
    ts.tv_nsec = static_cast<long>(timeoutNs % 1000000000ull);
    // Sleeps only while the word still says "nothing pending": a wake posted since the look
    // above ends the wait at once.
    const bool signalled = !FutexSleep(WakeWord(pc), &ts);
    // take runs first so that a wake is consumed even when a signal ended the sleep, or when it
    // arrived just at the time-out. False means the time passed with neither.
    return take() || signalled;
}

cServiceNotifier::~cServiceNotifier() { Close(); }

bool cServiceNotifier::Open() {
    static_assert(sizeof(sockaddr_un) <= sizeof mAddress, "room for the address");
    Close();
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0') return false;
    size_t length = std::strlen(name);
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (length >= sizeof address.sun_path) return false;
    if (name[0] == '@') {
        // Abstract namespace: a leading NUL, the rest of the name, no terminator.
        address.sun_path[0] = '\0';
        std::memcpy(address.sun_path + 1, name + 1, length - 1);
        // The length marks where an abstract name ends, as it has no terminator: @abc gives offset
        // 2 + 4 = 6, while a path of four characters gives 2 + 4 + 1 = 7.
        mAddressLength = static_cast<uint32>(offsetof(sockaddr_un, sun_path) + length);
    } else if (name[0] == '/') {
        std::memcpy(address.sun_path, name, length + 1);
        mAddressLength = static_cast<uint32>(offsetof(sockaddr_un, sun_path) + length + 1);
    } else {
        return false;
    }
    int32 fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::memcpy(mAddress, &address, sizeof address);
    mFd = fd;
    return true;
}

bool cServiceNotifier::Send(const char* text) {
    if (mFd < 0 || text == nullptr) return false;
    // The socket is never connected, so each message carries the address. MSG_NOSIGNAL reports a
    // broken peer as an error instead of raising SIGPIPE.
    ssize_t n = sendto(mFd, text, std::strlen(text), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(mAddress),
                       static_cast<socklen_t>(mAddressLength));
    return n >= 0;
}

void cServiceNotifier::Close() {
    if (mFd >= 0) close(mFd);
    // Resetting the descriptor lets Close run again without closing a number that may since have
    // been reused.
    mFd = -1;
    mAddressLength = 0;
}

}  // namespace ZKPlatform
