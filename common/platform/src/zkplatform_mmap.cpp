#include "zkplatform_mmap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ZKPlatform {

bool cReadOnlyMapping::Open(const std::string& path, bool exclusive, int* err) {
    Close();
    int failure = 0;
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (err) *err = errno;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) failure = errno;
    else if (S_ISDIR(st.st_mode)) failure = EISDIR;
    else if (!S_ISREG(st.st_mode) || st.st_size <= 0) failure = EINVAL;
    else if (static_cast<uint64>(st.st_size) > SIZE_MAX) failure = EFBIG;
    if (failure == 0 && flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) failure = errno;
    void* view = MAP_FAILED;
    if (failure == 0) {
        view = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) failure = errno;
    }
    if (failure != 0) {
        close(fd);
        if (err) *err = failure;
        return false;
    }
    mFd = fd;
    mData = static_cast<const uint8*>(view);
    mSize = static_cast<uint64>(st.st_size);
    return true;
}

void cReadOnlyMapping::Close() {
    if (mData != nullptr) munmap(const_cast<uint8*>(mData), static_cast<size_t>(mSize));
    if (mFd >= 0) close(mFd);
    mFd = -1;
    mData = nullptr;
    mSize = 0;
}

namespace {

// One mapping of /proc/self/smaps, as far as the trim needs it.
struct cSmapsEntry {
    uintptr_t mStart = 0;
    uintptr_t mEnd = 0;
    bool mCandidate = false;  // private, not writable, backed by a file
    uint64 mRssKb = 0;
    uint64 mAnonymousKb = ~0ull;  // unknown until its line is read: not trimmed
};

uint64 TrimEntry(const cSmapsEntry& e) {
    if (!e.mCandidate || e.mRssKb == 0 || e.mAnonymousKb != 0 || e.mEnd <= e.mStart) return 0;
    // Only this process's page table entries go: a private file page that was never written is
    // the file's page, read again from the page cache on the next touch.
    if (madvise(reinterpret_cast<void*>(e.mStart), e.mEnd - e.mStart, MADV_DONTNEED) != 0) return 0;
    return e.mRssKb * 1024;
}

}  // namespace

uint64 TrimFileMappings() {
    FILE* file = std::fopen("/proc/self/smaps", "re");
    if (file == nullptr) return 0;
    uint64 trimmed = 0;
    cSmapsEntry entry;
    char line[512];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long start = 0, end = 0, offset = 0, inode = 0;
        char perms[8] = {0};
        char device[32] = {0};
        // A mapping's first line: "start-end perms offset device inode [path]".
        if (std::sscanf(line, "%lx-%lx %7s %lx %31s %lu", &start, &end, perms, &offset, device, &inode) == 6) {
            trimmed += TrimEntry(entry);
            entry = cSmapsEntry();
            entry.mStart = start;
            entry.mEnd = end;
            entry.mCandidate = inode != 0 && std::strlen(perms) == 4 && perms[1] != 'w' && perms[3] == 'p';
            continue;
        }
        unsigned long kb = 0;
        if (std::sscanf(line, "Rss: %lu kB", &kb) == 1)
            entry.mRssKb = kb;
        else if (std::sscanf(line, "Anonymous: %lu kB", &kb) == 1)
            entry.mAnonymousKb = kb;
    }
    trimmed += TrimEntry(entry);
    std::fclose(file);
    return trimmed;
}

uint64 ReleasePages(void* start, size_t bytes) {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(page - 1);
    if (bytes == 0 || to <= from) return 0;
    // Pages never touched cost nothing: count those present, and skip the call when none is.
    uint64 resident = 0;
    unsigned char present[1024];
    for (uintptr_t at = from; at < to;) {
        const uintptr_t pages = (to - at) / page < sizeof present ? (to - at) / page : sizeof present;
        if (mincore(reinterpret_cast<void*>(at), pages * page, present) != 0) {
            resident = ~0ull;  // unknown: release anyway
            break;
        }
        for (uintptr_t i = 0; i < pages; ++i) resident += present[i] & 1;
        at += pages * page;
    }
    if (resident == 0) return 0;
    if (madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) != 0) return 0;
    return resident == ~0ull ? 0 : resident * page;
}

bool PopulatePages(void* start, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
    (void)start;
    (void)bytes;
    return false;
#else
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Once refused, never asked again: the answer will not change while the program runs.
    static std::atomic<bool> unsupported{false};
    if (bytes == 0 || unsupported.load(std::memory_order_relaxed)) return false;
    const uintptr_t from = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(start) + bytes + page - 1) & ~(page - 1);
    if (madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0) return true;
    if (errno == EINVAL) unsupported.store(true, std::memory_order_relaxed);
    return false;
#endif
}

}  // namespace ZKPlatform
