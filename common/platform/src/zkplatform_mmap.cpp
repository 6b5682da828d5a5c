#include "zkplatform_mmap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

}  // namespace ZKPlatform
