/*
 * Assertion hook storage, debug text output, stack traces and debugger checks for the process. The
 * hook pointer and the output descriptor are atomics, so threads can swap and read them without a
 * lock. Debug text goes through WriteAll when a descriptor is set and to stderr otherwise.
 */
#include "zkplatform_debug.h"

#include "zkplatform_fs.h"

#include <cxxabi.h>
#include <errno.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Every module that links this layer statically has its own copy of it; the hook must still
// be one per process. The framework library exports the one slot; without it (a program
// that does not load the library) the module's own slot serves.
extern "C" std::atomic<const ZKPlatform::cAssertHook*>* ZKCOM_AssertHookSlot() __attribute__((weak));

namespace ZKPlatform {

namespace {

// The weak symbol has a null address when no loaded module defines it, so the test picks the
// shared slot or this copy's own.
std::atomic<const cAssertHook*>* HookSlot() {
    static std::atomic<const cAssertHook*> localSlot{nullptr};
    if (ZKCOM_AssertHookSlot) return ZKCOM_AssertHookSlot();
    return &localSlot;
}

}  // namespace

// Returns the previous hook so the caller can restore it. Only the pointer is stored, so the hook
// must outlive its time in the slot.
const cAssertHook* SetAssertHook(const cAssertHook* hook) { return HookSlot()->exchange(hook); }

const cAssertHook* GetAssertHook() { return HookSlot()->load(); }

// Unset or unrecognised values both give kAssertRetry.
eAssertAnswer AssertAnswerFromEnvironment() {
    const char* v = std::getenv("ZK_ASSERT");
    if (v == nullptr) return kAssertRetry;
    if (std::strcmp(v, "ignore") == 0) return kAssertIgnore;
    if (std::strcmp(v, "abort") == 0) return kAssertAbort;
    return kAssertRetry;
}

namespace {
// A negative value means stderr.
std::atomic<int> gDebugOutputFd{-1};
}  // namespace

void SetDebugOutputDescriptor(int fd) { gDebugOutputFd.store(fd); }

int DebugOutputDescriptor() { return gDebugOutputFd.load(); }

void DebugOutput(const char* text) {
#ifdef ZK_FUZZ_BUILD
    // Fuzz builds log nothing.
    (void)text;
    return;
#endif
    if (text == nullptr) return;
    const int fd = gDebugOutputFd.load();
    if (fd >= 0) {
        WriteAll(fd, text, std::strlen(text));
        return;
    }
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// Frame 0 is CallStack itself, hence the +1: skipFrames 0 starts at its caller. At most 64 frames
// are captured, and snprintf cuts an entry longer than 1023 characters.
std::string CallStack(int skipFrames) {
    void* frames[64];
    int n = backtrace(frames, 64);
    std::string out;
    char line[1024];
    for (int i = skipFrames + 1; i < n; ++i) {
        Dl_info info;
        const char* module = "(module-name not available)";
        const char* function = "(function-name not available)";
        char* demangled = nullptr;
        if (dladdr(frames[i], &info) != 0) {
            if (info.dli_fname && *info.dli_fname) module = info.dli_fname;
            if (info.dli_sname) {
                int status = 0;
                demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
                function = (status == 0 && demangled) ? demangled : info.dli_sname;
            }
        }
        std::snprintf(line, sizeof line, "%p (%s): %s: %s\n", frames[i], module, "(filename not available)",
                      function);
        // __cxa_demangle allocates with malloc; free accepts the null left when nothing was
        // demangled.
        std::free(demangled);
        out += line;
    }
    return out;
}

std::string ProgramPath() {
    char path[4096];
    // readlink adds no terminator, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "<vornquil app>";
    path[n] = 0;
    return path;
}

bool DebuggerAttached() {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    const char* p = std::strstr(buf, "TracerPid:");
    // The offset 10 is the length of "TracerPid:". atoi skips the tab after it, and 0 means no
    // tracer.
    return p != nullptr && std::atoi(p + 10) != 0;
}

// With a debugger the trap stops here and execution can continue afterwards; without one the
// process ends.
void Break() {
    if (DebuggerAttached())
        raise(SIGTRAP);
    else
        std::abort();
}

}  // namespace ZKPlatform
