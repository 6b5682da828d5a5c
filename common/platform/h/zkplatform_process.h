#pragma once
// Process control for the frame loop: the stop signals (SIGINT, SIGTERM, SIGABRT), the wake
// descriptor the loop sleeps on, and the service manager's notify socket (systemd Type=notify).
#include <atomic>
#include <mutex>

#include "zkplatform_types.h"

namespace ZKPlatform {

// One per process. The framework library exports the one instance (see zkcom.cpp); a program
// without that library uses its own. Only lock-free atomics, so the signal handler may touch it.
struct cProcessControl {
    std::atomic<bool> mStop{false};
    // The signal that raised mStop (0 when none did).
    std::atomic<int32> mStopSignal{0};
    // 1 while a wake is pending, else 0; the frame loop sleeps on it as a futex (a plain timed
    // sleep in the kernel, as cheap as the bare wait a loop without wakes would use).
    std::atomic<uint32> mWakeWord{0};

    // The dispositions the stop handler replaced (struct sigaction each), for RestoreStopSignals.
    // Not touched by the handler.
    std::mutex mInstallLock;
    bool mInstalled = false;
    // Set by CatchStopSignalsFirst: a stop before the frame loop starts belongs to this run.
    std::atomic<bool> mCaughtFirst{false};
    alignas(16) uint8 mPrevious[3][256];
};

cProcessControl* ProcessControl();

// Installs the handler of SIGINT, SIGTERM and SIGABRT, which sets the stop flag and wakes the
// frame loop. The dispositions it replaced are kept for RestoreStopSignals. False when the
// system refused a handler.
bool InstallStopSignals();
// Puts back the dispositions InstallStopSignals replaced (nothing when it never ran).
void RestoreStopSignals();
bool IsStopRequested();
// The signal that set the stop flag, 0 when none did.
int32 GetStopSignal();
void ClearStopRequest();

// First thing in the main of a program a hand-over execs (the program, the updater): SIGINT and
// SIGTERM get the stop handler for the whole process's life (RestoreStopSignals puts it back, not
// the default), then they are unblocked, so a Ctrl+C that came while the exec ran (blocked, so
// pending across it) reaches the handler. A stop that came before the frame loop then stays.
void CatchStopSignalsFirst();
bool StopSignalsCaughtFirst();
// Blocks (or unblocks) SIGINT and SIGTERM in the calling thread: before an exec, so that a Ctrl+C
// meanwhile waits for the new program's handler instead of meeting the default action.
void BlockStopSignals(bool block);
// "SIGTERM", "SIGINT", ...; "SIG?" for a number without a name here.
const char* SignalName(int32 signal);

// Raises the soft limit of open descriptors to the hard one (every connection holds one; the
// usual soft limit is 1,024). The soft limit in force afterwards, 0 when it cannot be read.
uint64 RaiseDescriptorLimit();

// Wakes the frame loop's wait at once. Any thread may call it; it is async-signal-safe.
void WakeFrameLoop();
// Sleeps up to timeoutNs nanoseconds or until a wake or a signal arrives; a wake that came while
// nobody waited is taken at once. True when woken, false on time-out.
bool WaitForWake(uint64 timeoutNs);
// The same on `pc`, the process control the caller already holds (ProcessControl()).
bool WaitForWake(cProcessControl* pc, uint64 timeoutNs);

// Status lines for the service manager: one datagram per Send to the socket named by
// $NOTIFY_SOCKET (a path, or '@' for the abstract namespace).
class cServiceNotifier {
public:
    cServiceNotifier() = default;
    ~cServiceNotifier();
    cServiceNotifier(const cServiceNotifier&) = delete;
    cServiceNotifier& operator=(const cServiceNotifier&) = delete;

    // Reads NOTIFY_SOCKET and opens a datagram socket; false when the variable is unset, empty
    // or not an address.
    bool Open();
    bool IsOpen() const { return mFd >= 0; }
    // One datagram holding `text` ("READY=1", "STATUS=...", lines joined by '\n').
    bool Send(const char* text);
    void Close();

private:
    int32 mFd = -1;
    uint32 mAddressLength = 0;
    alignas(8) uint8 mAddress[128];
};

}  // namespace ZKPlatform
