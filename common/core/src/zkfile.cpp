#include "zkfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "zklog.h"
#include "zkpath.h"

namespace {

// One read or write call moves at most this much, so counts never overflow the call's result.
constexpr uint64 kChunk = 1u << 30;

int32 ErrorCode(int err) {
    if (err == EACCES) return cZKFile::kErrorAccessDenied;
    if (err == EEXIST) return cZKFile::kErrorFileExists;
    return err;
}

}  // namespace

cZKFile::cZKFile(const cZKString& fileName) : mFilename(fileName) {}

cZKFile::~cZKFile() {
    if (mhFile >= 0) ::close(mhFile);
}

void cZKFile::ResetModes() {
    mAccess = kAccessRead;
    mCreation = kOpenExisting;
    mShare = kShareRead;
}

bool cZKFile::Open(int32 access, int32 creationKind, int32 shareFlags) {
    if (IsOpen()) return true;

    int flags = O_CLOEXEC;
    switch (access) {
        case kAccessRead:
            flags |= O_RDONLY;
            break;
        case kAccessWrite:
            flags |= O_WRONLY;
            break;
        case kAccessReadWrite:
            flags |= O_RDWR;
            break;
        default:
            return false;
    }
    switch (creationKind) {
        case kCreateNew:
            flags |= O_CREAT | O_EXCL;
            break;
        case kCreateAlways:
            flags |= O_CREAT | O_TRUNC;
            break;
        case kOpenAlways:
            flags |= O_CREAT;
            break;
        case kTruncateExisting:
            flags |= O_TRUNC;
            break;
        default:  // open an existing file only
            break;
    }

    // New files are readable and writable by their owner only: some of them hold secrets.
    int fd;
    do {
        fd = ::open(mFilename.GetString(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        mError = ErrorCode(errno);
        return false;
    }

    // A folder opens for reading on Linux, but it is no file.
    struct stat st;
    int statError = ::fstat(fd, &st) != 0 ? errno : 0;
    if (statError == 0 && S_ISDIR(st.st_mode)) statError = EISDIR;
    if (statError != 0) {
        ::close(fd);
        mError = ErrorCode(statError);
        return false;
    }

    // Without a share flag the file is taken alone; a shared opener is kept out meanwhile and
    // keeps an exclusive opener out in turn.
    const bool shared = (shareFlags & (kShareRead | kShareWrite)) != 0;
    if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        mError = ErrorCode(err);
        return false;
    }

    mhFile = fd;
    mAccess = access;
    mCreation = creationKind;
    mShare = shareFlags;
    return true;
}

bool cZKFile::Close() {
    if (!IsOpen()) return false;
    // Linux releases the descriptor even when close reports an error; the error is kept.
    if (::close(mhFile) != 0) mError = ErrorCode(errno);
    mhFile = -1;
    ResetModes();
    if (ZKHasLogSink()) ZKLog(6, kLogFILE, "File : %s - Closed", mFilename.GetString());
    return true;
}

bool cZKFile::Exists() { return ZKPath::Exists(mFilename); }

bool cZKFile::GetSize(uint64* out) {
    if (!IsOpen() || out == nullptr) return false;
    struct stat st;
    if (::fstat(mhFile, &st) != 0) {
        mError = ErrorCode(errno);
        return false;
    }
    *out = static_cast<uint64>(st.st_size);
    return true;
}

bool cZKFile::ReadExact(void* buffer, uint64 size) {
    if (!IsOpen()) return false;
    if (size == 0) return true;
    if (buffer == nullptr) return false;
    char* at = static_cast<char*>(buffer);
    uint64 left = size;
    while (left > 0) {
        const ssize_t r = ::read(mhFile, at, static_cast<size_t>(std::min(left, kChunk)));
        if (r < 0) {
            if (errno == EINTR) continue;
            mError = ErrorCode(errno);
            return false;
        }
        if (r == 0) return false;  // the file ended first
        at += r;
        left -= static_cast<uint64>(r);
    }
    return true;
}

bool cZKFile::WriteExact(const void* data, uint64 size) {
    if (!IsOpen()) return false;
    if (size == 0) return true;
    if (data == nullptr) return false;
    const char* at = static_cast<const char*>(data);
    uint64 left = size;
    while (left > 0) {
        const ssize_t w = ::write(mhFile, at, static_cast<size_t>(std::min(left, kChunk)));
        if (w < 0) {
            if (errno == EINTR) continue;
            mError = ErrorCode(errno);
            return false;
        }
        if (w == 0) return false;
        at += w;
        left -= static_cast<uint64>(w);
    }
    return true;
}
