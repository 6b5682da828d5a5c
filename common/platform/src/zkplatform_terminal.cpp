#include "zkplatform_terminal.h"

#include "zkplatform_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

// Every module that links this layer statically has its own copy of it; the terminal must be one
// per process. The framework library exports the one record; without it the module's own serves.
extern "C" ZKPlatform::cTerminalSlot* ZKCOM_TerminalSlot() __attribute__((weak));

namespace ZKPlatform {

namespace {

cTerminalSlot& Slot() {
    static cTerminalSlot local;
    if (ZKCOM_TerminalSlot) return *ZKCOM_TerminalSlot();
    return local;
}

}  // namespace

void HoldTerminal() {
    cTerminalSlot& slot = Slot();
    if (slot.mErr.load() >= 0) return;
    const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int hold = ::memfd_create("chirpadoo-output", MFD_CLOEXEC);
    if (out < 0 || err < 0 || hold < 0 || ::dup2(hold, STDOUT_FILENO) < 0 || ::dup2(hold, STDERR_FILENO) < 0) {
        // The descriptors stay as they were: the terminal keeps everything, as before.
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::close(out);
        }
        if (err >= 0) {
            ::dup2(err, STDERR_FILENO);
            ::close(err);
        }
        if (hold >= 0) ::close(hold);
        return;
    }
    slot.mOut = out;
    slot.mHold = hold;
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

bool SendOutputToFile(const char* path) {
    cTerminalSlot& slot = Slot();
    if (slot.mErr.load() < 0 || path == nullptr || path[0] == '\0') return false;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    const int hold = slot.mHold.exchange(-1);
    if (hold >= 0) {
        // Whole, in the order written: the lines before the log opened come first.
        char buffer[8192];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(hold, buffer, sizeof buffer, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            WriteAll(fd, buffer, static_cast<size_t>(n));
            at += n;
        }
    }
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    if (hold >= 0) ::close(hold);
    return true;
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
    GiveTerminalBack();
    // Nothing but stdio passes on, whoever forgot O_CLOEXEC: a listening socket carried over
    // would keep the next program off its own port.
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(args[0], args.data());
    const int err = errno;
    return err;
}

}  // namespace ZKPlatform
