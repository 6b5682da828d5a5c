#include "zkplatform_terminal.h"

#include "zkplatform_debug.h"
#include "zkplatform_fs.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

// Every module that links this layer statically has its own copy of it; the terminal must be one
// per process. The framework library exports the one record; without it the module's own serves.
extern "C" ZKPlatform::cTerminalSlot* ZKCOM_TerminalSlot() __attribute__((weak));
// Present in sanitizer builds only: an exec ends the run without the at-exit leak report.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace ZKPlatform {

namespace {

cTerminalSlot& Slot() {
    static cTerminalSlot local;
    if (ZKCOM_TerminalSlot) return *ZKCOM_TerminalSlot();
    return local;
}

}  // namespace

// The pipe's reader. Made before the memory manager exists, so plain malloc and a pthread: the
// program's own operator new is not ready yet.
struct cHeldOutput {
    int mRead = -1;
    pthread_t mThread{};
    char* mText = nullptr;
    size_t mSize = 0;
    size_t mDropped = 0;
};

namespace {

void* ReadHeld(void* arg) {
    cHeldOutput* held = static_cast<cHeldOutput*>(arg);
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(held->mRead, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t take = std::min(static_cast<size_t>(n), kHeldOutputBytes - held->mSize);
        if (take > 0) {
            char* grown = static_cast<char*>(std::realloc(held->mText, held->mSize + take));
            if (grown == nullptr) {
                take = 0;
            } else {
                held->mText = grown;
                std::memcpy(held->mText + held->mSize, buffer, take);
                held->mSize += take;
            }
        }
        held->mDropped += static_cast<size_t>(n) - take;
    }
    return nullptr;
}

// Ends the hold once 1 and 2 point elsewhere: the reader sees the pipe's end and stops. The
// caller then owns the held text. Null when nothing was held.
cHeldOutput* EndHold() {
    cHeldOutput* held = Slot().mHold.exchange(nullptr);
    if (held == nullptr) return nullptr;
    // A child started before the log opened may keep the pipe's write end: the reader is then
    // waited for no longer than that child writes.
    ::pthread_join(held->mThread, nullptr);
    ::close(held->mRead);
    return held;
}

void FreeHeld(cHeldOutput* held) {
    if (held == nullptr) return;
    std::free(held->mText);
    std::free(held);
}

}  // namespace

void HoldTerminal() {
    cTerminalSlot& slot = Slot();
    if (slot.mErr.load() >= 0) return;
    const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int pipeFds[2] = {-1, -1};
    cHeldOutput* held = static_cast<cHeldOutput*>(std::calloc(1, sizeof(cHeldOutput)));
    bool ok = out >= 0 && err >= 0 && held != nullptr && ::pipe2(pipeFds, O_CLOEXEC) == 0;
    if (ok) {
        held->mRead = pipeFds[0];
        ok = ::pthread_create(&held->mThread, nullptr, ReadHeld, held) == 0;
    }
    if (!ok || ::dup2(pipeFds[1], STDOUT_FILENO) < 0 || ::dup2(pipeFds[1], STDERR_FILENO) < 0) {
        // The descriptors stay as they were: the terminal keeps everything, as before.
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::close(out);
        }
        if (err >= 0) {
            ::dup2(err, STDERR_FILENO);
            ::close(err);
        }
        if (pipeFds[1] >= 0) ::close(pipeFds[1]);
        if (ok) ::pthread_join(held->mThread, nullptr);
        if (pipeFds[0] >= 0) ::close(pipeFds[0]);
        std::free(held);
        return;
    }
    ::close(pipeFds[1]);
    slot.mOut = out;
    slot.mHold = held;
    slot.mErr = err;
}

int TerminalDescriptor() {
    const int fd = Slot().mErr.load();
    return fd >= 0 ? fd : STDERR_FILENO;
}

void TerminalWrite(const char* text, size_t size) {
    if (text != nullptr) WriteAll(TerminalDescriptor(), text, size);
}

void TerminalPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n > 0) {
        std::string line(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(line.data(), line.size(), format, args);
        TerminalWrite(line.data(), static_cast<size_t>(n));
    }
    va_end(args);
}

bool SendOutputToFile(const char* path, int* err) {
    cTerminalSlot& slot = Slot();
    if (slot.mErr.load() < 0 || path == nullptr || path[0] == '\0') return false;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (err != nullptr) *err = errno;
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    std::snprintf(slot.mLogPath, sizeof slot.mLogPath, "%s", path);
    slot.mOnFile = true;
    if (cHeldOutput* held = EndHold()) {
        // What was said before the log opened, then how much of it did not fit.
        if (held->mSize > 0) WriteAll(fd, held->mText, held->mSize);
        if (held->mDropped > 0) {
            char line[160];
            const int n = std::snprintf(line, sizeof line,
                                        "%zu more bytes written before the log file opened were not kept\n",
                                        held->mDropped);
            if (n > 0) WriteAll(fd, line, static_cast<size_t>(n));
        }
        FreeHeld(held);
    }
    ::close(fd);
    return true;
}

bool DropOutput() {
    cTerminalSlot& slot = Slot();
    if (slot.mErr.load() < 0) return false;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
    FreeHeld(EndHold());
    return true;
}

bool OutputHeld() { return Slot().mHold.load() != nullptr; }

namespace {

// 1 and 2 are no close-on-exec copies: what the process starts inherits them.
void PutOn(int fd, int target) {
    if (target <= STDERR_FILENO)
        ::dup2(fd, target);
    else
        ::dup3(fd, target, O_CLOEXEC);
}

bool Same(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

}  // namespace

bool RotateOutputFile(const char* path, int fileFd, size_t limit) {
    if (path == nullptr || path[0] == '\0' || fileFd < 0) return false;
    cTerminalSlot& slot = Slot();
    // The log's writer and the readers of the children's output may look at once.
    std::lock_guard<std::mutex> lock(slot.mRotateLock);
    struct stat st {};
    struct stat named {};
    if (::fstat(fileFd, &st) != 0) return false;
    const bool present = ::stat(path, &named) == 0;
    if (present && !Same(named, st)) {
        // Turned over by another writer meanwhile: this descriptor follows to the new file.
        const int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return false;
        PutOn(fd, fileFd);
        ::close(fd);
        return true;
    }
    if (!present || static_cast<size_t>(st.st_size) <= limit) return false;
    const std::string older = std::string(path) + ".1";
    if (::rename(path, older.c_str()) != 0) return false;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // No new file: the old one stays in use under its old name.
        ::rename(older.c_str(), path);
        return false;
    }
    PutOn(fd, fileFd);
    struct stat other {};
    // 1 and 2 and the debug output, where they still append to the file that was turned over.
    if (slot.mOnFile.load()) {
        if (::fstat(STDOUT_FILENO, &other) == 0 && Same(other, st)) PutOn(fd, STDOUT_FILENO);
        if (::fstat(STDERR_FILENO, &other) == 0 && Same(other, st)) PutOn(fd, STDERR_FILENO);
    }
    const int debug = DebugOutputDescriptor();
    if (debug >= 0 && ::fstat(debug, &other) == 0 && Same(other, st)) PutOn(fd, debug);
    ::close(fd);
    return true;
}

void TurnOverOutputPast(size_t bytes) { Slot().mRotateBytes = bytes; }

void TurnOverOutputIfFull() {
    cTerminalSlot& slot = Slot();
    const size_t bytes = slot.mRotateBytes.load();
    if (bytes != 0 && slot.mOnFile.load() && slot.mLogPath[0] != '\0')
        RotateOutputFile(slot.mLogPath, STDERR_FILENO, bytes);
}

void GiveTerminalBack() {
    cTerminalSlot& slot = Slot();
    const int out = slot.mOut.load();
    const int err = slot.mErr.load();
    if (out < 0 || err < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
}

int ExecOnTerminal(const std::vector<std::string>& argv, const char* folder) {
    if (argv.empty() || argv[0].empty()) return ENOENT;
    if (folder != nullptr && folder[0] != '\0' && ::chdir(folder) != 0) return errno;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // While 1 and 2 are still the log: the report lands there, and the hand-over goes on.
    if (__lsan_do_recoverable_leak_check) __lsan_do_recoverable_leak_check();
    GiveTerminalBack();
    // Nothing but stdio passes on, whoever forgot O_CLOEXEC: a listening socket carried over
    // would keep the next program off its own port.
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
    ::signal(SIGPIPE, SIG_DFL);
    // Nothing blocked but the stop signals: a Ctrl+C from here on stays pending across the exec
    // and reaches the new program's handler (an exec resets a handled signal to its default).
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::sigprocmask(SIG_SETMASK, &stops, nullptr);
    ::execvp(args[0], args.data());
    const int err = errno;
    ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    return err;
}

}  // namespace ZKPlatform
