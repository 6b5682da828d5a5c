#pragma once
// A read-only memory mapping of a whole existing file (open O_CLOEXEC, flock, mmap).
#include <string>

#include "zkplatform_types.h"

namespace ZKPlatform {

class cReadOnlyMapping {
public:
    cReadOnlyMapping() = default;
    ~cReadOnlyMapping() { Close(); }
    cReadOnlyMapping(const cReadOnlyMapping&) = delete;
    cReadOnlyMapping& operator=(const cReadOnlyMapping&) = delete;

    // Opens the existing file for reading (nothing is created or changed), takes a shared or,
    // when `exclusive`, an exclusive advisory lock without waiting, and maps all of it.
    // False with errno in *err: EISDIR for a folder, EINVAL for an empty file (nothing to map),
    // EWOULDBLOCK when another opener holds a conflicting lock.
    bool Open(const std::string& path, bool exclusive, int* err);
    // Unmaps and closes; harmless when nothing is open.
    void Close();
    bool IsOpen() const { return mData != nullptr; }
    const uint8* Data() const { return mData; }
    uint64 Size() const { return mSize; }

private:
    int mFd = -1;
    const uint8* mData = nullptr;
    uint64 mSize = 0;
};

}  // namespace ZKPlatform
