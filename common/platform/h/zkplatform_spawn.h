#pragma once
// Starting programs: posix_spawnp with an argv array (never a shell), each child in a session of
// its own, and reaping of the children nobody waits for.
#include <string>
#include <vector>

#include "zkplatform_sync.h"
#include "zkplatform_types.h"

namespace ZKPlatform {

// A started child whose caller keeps it: its pid and a pidfd that turns readable when it ends
// (kInvalidHandle where the kernel has no pidfds). Empty after WaitChild reaped it or
// ReleaseChild gave it up.
struct cChildProcess {
    int32 mPid = -1;
    ZKHandle mPidFd = kInvalidHandle;
};

// Starts argv[0] (looked up in PATH when it holds no slash) with argv and the caller's
// environment, in a new session (setsid), with default signal dispositions and an empty signal
// mask, stdin from /dev/null, stdout and stderr shared, and no other descriptor. `folder` (null:
// the caller's) is the child's working folder; a relative argv[0] with a slash is resolved in it.
// With `child`, the caller owns the child and must call WaitChild or ReleaseChild; without, the
// child is reaped in the background when it ends. False (errno value in *err, when given) when
// the program could not be started. With `outputFile` (null or empty: shared), stdout and
// stderr append to that file (created with mode 0600 when missing). Without, in the programs
// (which hold their terminal, zkplatform_terminal.h) they are a pipe this process reads into its
// own standard error (the log file), at most kChildOutputBytes a run, then one line counting the
// rest; elsewhere (tests, tools) they are the caller's own. Never the streamer's terminal. A program that must
// keep the terminal (the updater, the program started again) is exec'd, not spawned.
bool SpawnProcess(const std::vector<std::string>& argv, const char* folder, cChildProcess* child, int* err,
                  const char* outputFile = nullptr);

// Waits up to timeoutMs (kInfinite: no limit) for the child to end and reaps it. True once it
// has ended, with its wait status in *status (when given; -1 when someone else reaped it); the
// handle is then empty. False on time-out or for an empty handle.
bool WaitChild(cChildProcess& child, uint32 timeoutMs, int* status);

// Gives up the handle: a child still running is reaped in the background when it ends.
void ReleaseChild(cChildProcess& child);

// Test seam: waits up to timeoutMs for the background reaper to have reaped `pid` (it remembers
// the last 64 it reaped).
bool WaitBackgroundReaped(int32 pid, uint32 timeoutMs);

}  // namespace ZKPlatform
