#include "zkplatform_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>

namespace ZKPlatform {

namespace {

std::mutex gRootLock;
std::string gFallbackRoot = "/tmp";

std::string FallbackRoot() {
    std::lock_guard<std::mutex> lock(gRootLock);
    return gFallbackRoot;
}

// Opens `path` as a directory of this user. The final component must not be a symlink; the
// checks run on the open descriptor, so the folder cannot be swapped between check and use.
int OpenOwnedFolder(const std::string& path, bool tighten, int* err) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *err = errno;
        close(fd);
        return -1;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        *err = EPERM;
        close(fd);
        return -1;
    }
    // The fallback lives in a shared folder: nobody else may add files to it.
    if (tighten && (st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
        *err = errno;
        close(fd);
        return -1;
    }
    return fd;
}

int OpenLockFolder(std::string* pathOut, int* err) {
    int ignored = 0;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        const int fd = OpenOwnedFolder(runtime, false, &ignored);
        if (fd >= 0) {
            if (pathOut) *pathOut = runtime;
            return fd;
        }
    }
    char name[48];
    std::snprintf(name, sizeof name, "/vornquil-%" PRIu64, static_cast<uint64>(geteuid()));
    const std::string path = FallbackRoot() + name;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *err = errno;
        return -1;
    }
    const int fd = OpenOwnedFolder(path, true, err);
    if (fd >= 0 && pathOut) *pathOut = path;
    return fd;
}

}  // namespace

std::string InstanceLockFileName(uint32 appId, uint32 instance) {
    char name[64];
    std::snprintf(name, sizeof name, "vornquil-%" PRIu32 "-%" PRIu32 ".lock", appId, instance);
    return name;
}

std::string InstanceLockFolder(int* err) {
    int e = 0;
    std::string path;
    const int fd = OpenLockFolder(&path, &e);
    if (fd < 0) {
        if (err) *err = e;
        return std::string();
    }
    close(fd);
    return path;
}

void SetInstanceLockFallbackRoot(const char* root) {
    std::lock_guard<std::mutex> lock(gRootLock);
    gFallbackRoot = root != nullptr ? root : "/tmp";
}

eInstanceLock TakeInstanceLock(uint32 appId, uint32 instance, int* err) {
    int e = 0;
    const int dir = OpenLockFolder(nullptr, &e);
    if (dir < 0) {
        if (err) *err = e;
        return kInstanceLockFailed;
    }
    const std::string name = InstanceLockFileName(appId, instance);
    const int fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    e = errno;
    close(dir);
    if (fd < 0) {
        if (err) *err = e;
        return kInstanceLockFailed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (err) *err = EPERM;
        close(fd);
        return kInstanceLockFailed;
    }
    int r;
    do {
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        e = errno;
        close(fd);
        if (e == EWOULDBLOCK) return kInstanceLockBusy;
        if (err) *err = e;
        return kInstanceLockFailed;
    }
    // The open descriptor is the instance's mark: it stays open, unnamed, until the process ends.
    return kInstanceLockTaken;
}

bool IsInstanceLockHeld(uint32 appId, uint32 instance) {
    int e = 0;
    const int dir = OpenLockFolder(nullptr, &e);
    if (dir < 0) return false;
    const std::string name = InstanceLockFileName(appId, instance);
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dir);
    if (fd < 0) return false;  // never made, so nobody holds it
    int r;
    do {
        r = flock(fd, LOCK_SH | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    const bool held = r != 0 && errno == EWOULDBLOCK;
    close(fd);  // also drops the shared lock when it was granted
    return held;
}

}  // namespace ZKPlatform
