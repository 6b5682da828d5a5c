#pragma once
// A file held open under an exclusive flock for the life of the object: the database layer keeps
// one on its database file so that a second process pointed at the same file cannot open it and
// overwrite it. flock locks are separate from the POSIX record locks SQLite takes on the same
// file, so they never interfere with SQLite's own locking.
#include <string>

#include "zkplatform_types.h"

namespace ZKPlatform {

class cLockedFile {
public:
    cLockedFile() = default;
    ~cLockedFile() { Close(); }
    cLockedFile(const cLockedFile&) = delete;
    cLockedFile& operator=(const cLockedFile&) = delete;

    // Opens the file for reading and writing (O_CLOEXEC), creating it with `mode` when missing
    // (*created tells which), takes away any group and other permission bits of an existing
    // file, and takes flock(LOCK_EX | LOCK_NB). False with errno in *err: EWOULDBLOCK when
    // another open file holds the lock, EACCES or EROFS when the file cannot be written.
    bool Open(const std::string& path, uint32 mode, bool* created, int* err);
    // Drops the lock and closes. The caller closes every other descriptor of the file first
    // (closing any descriptor drops the process's POSIX record locks on it).
    void Close();
    bool IsOpen() const { return mFd >= 0; }

private:
    int mFd = -1;
};

// The file's permission bits, or -1 (errno in *err) when it cannot be read.
int32 FileModeBits(const std::string& path, int* err);

}  // namespace ZKPlatform
