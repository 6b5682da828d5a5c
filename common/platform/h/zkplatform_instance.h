#pragma once
// Instance marks: one lock file per application id and instance number, held with flock for the
// life of the process. The kernel drops the lock when its holder ends, SIGKILL included, so a
// crashed instance never keeps its number (named POSIX semaphores would outlive it).
#include <string>

#include "zkplatform_types.h"

namespace ZKPlatform {

enum eInstanceLock : int32 {
    kInstanceLockTaken = 0,   // this process holds it now, until it ends
    kInstanceLockBusy = 1,    // another open file (another process) holds it
    kInstanceLockFailed = 2,  // no lock file could be used: folder refused, open failed
};

// Takes the lock of (appId, instance) with flock(LOCK_EX | LOCK_NB) and keeps its descriptor
// (O_CLOEXEC: started programs never inherit it) open until the process ends. On
// kInstanceLockFailed the errno value is in *err (when given).
eInstanceLock TakeInstanceLock(uint32 appId, uint32 instance, int* err);

// True while some process holds the lock of (appId, instance). Creates no file; the probe holds
// a shared lock for an instant, so it never makes another prober see the lock as held.
bool IsInstanceLockHeld(uint32 appId, uint32 instance);

// "vornquil-<appId>-<instance>.lock", both numbers unsigned decimal.
std::string InstanceLockFileName(uint32 appId, uint32 instance);

// The folder of the lock files: $XDG_RUNTIME_DIR when it is an absolute path to a directory
// (not a symlink) owned by this user; otherwise <fallback root>/vornquil-<uid>, made with mode
// 0700 and refused when it is a symlink, not a directory or owned by someone else. Empty when
// refused (errno value in *err when given).
std::string InstanceLockFolder(int* err);

// Test seam: the folder in which the fallback folder is made ("/tmp" by default; null restores).
void SetInstanceLockFallbackRoot(const char* root);

}  // namespace ZKPlatform
