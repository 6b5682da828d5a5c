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

// Lets go of the page mappings of the process's unmodified read-only file mappings (program and
// library code and constants): the pages stay in the page cache and are mapped again when next
// used. Writable and shared mappings, and those holding a page of their own (a copy made by a
// write, as relocated data has), are left as they are. Returns the bytes that were mapped in
// the mappings let go (0 when the process's map cannot be read).
//
// Why: on a virtual machine with shadow paging the cost of every return to user mode grows with
// the pages a process has mapped; a long-running idle program that keeps its start-up code mapped
// pays for it on every wake.
uint64 TrimFileMappings();

// Gives the whole pages inside [start, start + bytes) of private anonymous memory back to the
// system (MADV_DONTNEED): the range stays mapped and its pages read as zero when next used. For
// memory whose contents nobody needs any more (free space of a heap). Returns the bytes of those
// pages that were resident.
uint64 ReleasePages(void* start, size_t bytes);

// Makes the pages that [start, start + bytes) touches of private anonymous memory resident and
// writable in one call (MADV_POPULATE_WRITE), as a write to each would, without changing a byte.
// False when the system cannot (kernels before 5.14): the pages then come in at first use.
//
// Why: on a virtual machine a first touch costs a fault of tens of microseconds per page; taken
// in one call the same pages cost a fraction of that.
bool PopulatePages(void* start, size_t bytes);

}  // namespace ZKPlatform
