#include "zkplatform_spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "zkplatform_fs.h"
#include "zkplatform_terminal.h"
#include "zkplatform_thread.h"

extern char** environ;

namespace ZKPlatform {

namespace {

// The pids the background reaper reaped last, for WaitBackgroundReaped.
constexpr size_t kReapedRing = 64;
struct cReaped {
    std::mutex mLock;
    std::condition_variable mChanged;
    int32 mPids[kReapedRing] = {};
    size_t mNext = 0;
};

cReaped& Reaped() {
    static cReaped* reaped = [] {
        cReaped* r = new cReaped();
        // A fork while a reaper thread holds the lock must not leave the child's copy locked.
        pthread_atfork([] { Reaped().mLock.lock(); }, [] { Reaped().mLock.unlock(); }, [] { Reaped().mLock.unlock(); });
        return r;
    }();
    return *reaped;
}

void NoteReaped(int32 pid) {
    cReaped& r = Reaped();
    {
        std::lock_guard<std::mutex> lock(r.mLock);
        r.mPids[r.mNext] = pid;
        r.mNext = (r.mNext + 1) % kReapedRing;
    }
    r.mChanged.notify_all();
}

// One small thread per unattended child, blocked in waitpid until it ends: no SIGCHLD handler,
// which would also take the children other code waits for.
void ReapInBackground(int32 pid) {
    Reaped();
    try {
        std::thread([pid] {
            pthread_setname_np(pthread_self(), "zk-reaper");
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            NoteReaped(pid);
        }).detach();
    } catch (...) {
        // No thread: the child stays a zombie until this process ends, which is harmless.
    }
}

class cSpawnAttributes {
public:
    cSpawnAttributes() {
        mOk = posix_spawnattr_init(&mAttr) == 0;
        mActionsOk = posix_spawn_file_actions_init(&mActions) == 0;
    }
    ~cSpawnAttributes() {
        if (mOk) posix_spawnattr_destroy(&mAttr);
        if (mActionsOk) posix_spawn_file_actions_destroy(&mActions);
    }
    cSpawnAttributes(const cSpawnAttributes&) = delete;
    cSpawnAttributes& operator=(const cSpawnAttributes&) = delete;

    int Prepare(const char* folder, const char* outputFile, int outputPipe) {
        if (!mOk || !mActionsOk) return ENOMEM;
        // Ignored signals (SIGPIPE) and blocked ones would otherwise pass to the new program.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        int r = posix_spawnattr_setsigdefault(&mAttr, &all);
        if (r == 0) r = posix_spawnattr_setsigmask(&mAttr, &none);
        if (r == 0)
            r = posix_spawnattr_setflags(&mAttr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        if (r == 0 && folder != nullptr && folder[0] != '\0')
            r = posix_spawn_file_actions_addchdir_np(&mActions, folder);
        if (r == 0) r = posix_spawn_file_actions_addopen(&mActions, 0, "/dev/null", O_RDONLY, 0);
        if (r == 0 && outputFile != nullptr && outputFile[0] != '\0') {
            r = posix_spawn_file_actions_addopen(&mActions, 1, outputFile, O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (r == 0) r = posix_spawn_file_actions_adddup2(&mActions, 1, 2);
        } else if (r == 0 && outputPipe >= 0) {
            r = posix_spawn_file_actions_adddup2(&mActions, outputPipe, 1);
            if (r == 0) r = posix_spawn_file_actions_adddup2(&mActions, outputPipe, 2);
        }
        // Nothing but stdio passes on, whoever forgot O_CLOEXEC.
        if (r == 0) r = posix_spawn_file_actions_addclosefrom_np(&mActions, 3);
        return r;
    }

    posix_spawnattr_t mAttr;
    posix_spawn_file_actions_t mActions;

private:
    bool mOk = false;
    bool mActionsOk = false;
};

// Copies what a child writes into this process's standard error (the log file) up to
// kChildOutputBytes, then counts what it drops; one line gives the count once the child (and
// whatever it started) has closed the pipe.
void ReadChildOutput(int fd, std::string name) {
    pthread_setname_np(pthread_self(), "zk-childout");
    char buffer[16384];
    size_t kept = 0;
    unsigned long long dropped = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const size_t take = std::min(static_cast<size_t>(n), kChildOutputBytes - kept);
        if (take > 0) {
            WriteAll(STDERR_FILENO, buffer, take);
            // The log's writer may be idle meanwhile: the bound holds without it.
            TurnOverOutputIfFull();
        }
        kept += take;
        dropped += static_cast<size_t>(n) - take;
    }
    close(fd);
    if (dropped > 0) {
        char line[512];
        const int n = std::snprintf(line, sizeof line, "%s: %llu more bytes of its output were not logged (%zu a run at most)\n",
                                    name.c_str(), dropped, kChildOutputBytes);
        if (n > 0) WriteAll(STDERR_FILENO, line, std::min(static_cast<size_t>(n), sizeof line - 1));
    }
}

}  // namespace

bool SpawnProcess(const std::vector<std::string>& argv, const char* folder, cChildProcess* child, int* err,
                  const char* outputFile) {
    if (argv.empty() || argv[0].empty()) {
        if (err) *err = ENOENT;
        return false;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // In the programs (their terminal held) a child's output reaches the log through a pipe this
    // process reads, so that no program can grow the log without bound.
    int output[2] = {-1, -1};
    if ((outputFile == nullptr || outputFile[0] == '\0') && TerminalDescriptor() != STDERR_FILENO &&
        pipe2(output, O_CLOEXEC) != 0) {
        output[0] = output[1] = -1;
    }
    cSpawnAttributes attributes;
    int r = attributes.Prepare(folder, outputFile, output[1]);
    pid_t pid = -1;
    if (r == 0) r = posix_spawnp(&pid, args[0], &attributes.mActions, &attributes.mAttr, args.data(), environ);
    if (output[1] >= 0) close(output[1]);
    if (r != 0) {
        if (output[0] >= 0) close(output[0]);
        if (err) *err = r;
        return false;
    }
    if (output[0] >= 0) {
        const std::string& program = argv[0];
        const size_t slash = program.find_last_of('/');
        try {
            std::thread(ReadChildOutput, output[0], slash == std::string::npos ? program : program.substr(slash + 1))
                .detach();
        } catch (...) {
            // No reader: the child's first write ends it (SIGPIPE); the log stays bounded.
            close(output[0]);
        }
    }
    if (child == nullptr) {
        ReapInBackground(pid);
        return true;
    }
    child->mPid = pid;
    // The child cannot be reaped before we wait, so its pid still names it here.
    // The raw call: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    child->mPidFd = fd >= 0 ? fd : kInvalidHandle;
    return true;
}

bool WaitChild(cChildProcess& child, uint32 timeoutMs, int* status) {
    if (child.mPid <= 0) return false;
    int options = 0;
    if (child.mPidFd != kInvalidHandle) {
        const uint64 deadline = MonotonicNs() + static_cast<uint64>(timeoutMs) * 1000000ull;
        for (;;) {
            int wait = -1;
            if (timeoutMs != kInfinite) {
                const uint64 now = MonotonicNs();
                wait = now >= deadline ? 0 : static_cast<int>((deadline - now + 999999ull) / 1000000ull);
            }
            pollfd p = {child.mPidFd, POLLIN, 0};
            const int n = poll(&p, 1, wait);
            if (n > 0) break;
            if (n == 0) return false;
            if (errno != EINTR) return false;
        }
    } else if (timeoutMs != kInfinite) {
        // No pidfd: look now, then at short intervals until the deadline.
        const uint64 deadline = MonotonicNs() + static_cast<uint64>(timeoutMs) * 1000000ull;
        for (;;) {
            int st = 0;
            const pid_t r = waitpid(child.mPid, &st, WNOHANG);
            if (r == child.mPid || (r < 0 && errno == ECHILD)) {
                if (status) *status = r == child.mPid ? st : -1;
                child.mPid = -1;
                return true;
            }
            if (MonotonicNs() >= deadline) return false;
            SleepMs(1);
        }
    }
    int st = 0;
    pid_t r;
    do {
        r = waitpid(child.mPid, &st, options);
    } while (r < 0 && errno == EINTR);
    if (status) *status = r == child.mPid ? st : -1;
    if (child.mPidFd != kInvalidHandle) close(child.mPidFd);
    child.mPidFd = kInvalidHandle;
    child.mPid = -1;
    return true;
}

void ReleaseChild(cChildProcess& child) {
    if (child.mPidFd != kInvalidHandle) close(child.mPidFd);
    child.mPidFd = kInvalidHandle;
    if (child.mPid > 0) ReapInBackground(child.mPid);
    child.mPid = -1;
}

bool WaitBackgroundReaped(int32 pid, uint32 timeoutMs) {
    cReaped& r = Reaped();
    auto seen = [&r, pid] {
        for (int32 p : r.mPids)
            if (p == pid) return true;
        return false;
    };
    std::unique_lock<std::mutex> lock(r.mLock);
    if (timeoutMs == kInfinite) {
        r.mChanged.wait(lock, seen);
        return true;
    }
    return r.mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), seen);
}

}  // namespace ZKPlatform
