/*
 * Wraps one POSIX file descriptor with modes for access, creation and sharing. Open must succeed
 * before the calls that read, write, seek or size, which otherwise fail at once, while Delete and
 * Rename demand a closed file. Copy works by path through descriptors of its own, so it neither
 * needs an open file nor moves its position. When a system call fails, its errno goes through
 * ErrorCode into mError, and a later success does not clear that value. Reads, writes and seeks
 * share the kernel's single file position.
 */
#include "zkfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "zkassert.h"
#include "zklog.h"
#include "zkpath.h"
#include "zkplatform_fs.h"

namespace {

// One read or write call moves at most this much, so counts never overflow the call's result.
constexpr uint64 kChunk = 1u << 30;

// Two errno values become the class's own codes and the others pass through as raw errno. EEXIST,
// for example, comes from O_EXCL when kCreateNew meets an existing file.
int32 ErrorCode(int err) {
    if (err == EACCES) return cZKFile::kErrorAccessDenied;
    if (err == EEXIST) return cZKFile::kErrorFileExists;
    return err;
}

}  // namespace

cZKFile::cZKFile() : mFilename("./unknown") {}

cZKFile::cZKFile(const cZKString& fileName) : mFilename(fileName) {}

// The path may change only while no file is open, because Delete, Rename, Copy and the log lines
// go by mFilename and not by the descriptor.
bool cZKFile::SetFilename(const cZKString& path) {
    ZK_ASSERT_MSG(mhFile == -1, "cZKFile::SetFilename called before closing already open file");
    mFilename = path;
    return true;
}

// Closing the descriptor also drops the flock taken in Open.
cZKFile::~cZKFile() {
    if (mhFile >= 0) ::close(mhFile);
}

// Close calls this so that the recorded modes don't outlive the descriptor they described;
// mFilename and mError stay as they were.
void cZKFile::ResetModes() {
    mAccess = kAccessRead;
    mCreation = kOpenExisting;
    mShare = kShareRead;
}

// On an object already open this succeeds without looking at the arguments: the descriptor, modes
// and lock of the first call stay in force. Changing the mode takes a Close first.
bool cZKFile::Open(int32 access, int32 creationKind, int32 shareFlags) {
    if (IsOpen()) {
        if (ZKHasLogSink()) ZKLog(6, kLogFILE, "File: %s - Opened", mFilename.GetString());
        return true;
    }

    // O_CLOEXEC keeps the descriptor from leaking into programs started by exec. The two switches
    // add to it: kAccessReadWrite with kCreateAlways gives O_CLOEXEC | O_RDWR | O_CREAT | O_TRUNC.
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
    // A signal can interrupt open before it finishes; that is no failure, so the call is repeated.
    do {
        fd = ::open(mFilename.GetString(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        mError = ErrorCode(errno);
        return false;
    }

    // A folder opens for reading on Linux, but it is no file.
    struct stat st;
    // The error is put into a variable before close runs, since close may overwrite errno.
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
    // LOCK_NB makes a conflicting lock fail at once instead of blocking the caller. The lock is
    // advisory: it binds only programs that call flock themselves.
    if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        mError = ErrorCode(err);
        return false;
    }

    // Members change only after every check has passed, so a failed Open leaves the object closed
    // with its earlier modes.
    mhFile = fd;
    mAccess = access;
    mCreation = creationKind;
    mShare = shareFlags;
    if (ZKHasLogSink()) ZKLog(6, kLogFILE, "File: %s - Opened", mFilename.GetString());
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

// The out value is kNoSize on every failure with a non-null pointer, which is what lets GetLength
// return it without checking the result.
bool cZKFile::GetSize(uint64* out) {
    if (out == nullptr) return false;
    *out = kNoSize;
    if (!IsOpen()) return false;
    struct stat st;
    if (::fstat(mhFile, &st) != 0) {
        mError = ErrorCode(errno);
        return false;
    }
    *out = static_cast<uint64>(st.st_size);
    return true;
}

// Loops because read may deliver less than asked. If 100 bytes are wanted and 60 arrive, the next
// call asks for 40 at buffer + 60. On failure the buffer may be partly filled and the position has
// moved past what was read.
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

// A size of 0 succeeds here, before WriteWithCount, which treats a zero count as a failure.
bool cZKFile::WriteExact(const void* data, uint64 size) {
    if (!IsOpen()) return false;
    if (ZKHasLogSink()) ZKLog(6, kLogFILE, "File: %s - Writing to File", mFilename.GetString());
    if (size == 0) return true;
    uint64 count = size;
    return WriteWithCount(data, &count) && count == size;
}

// Repeats write until nothing is left, advancing by what each call accepted. The caller must have
// checked that the file is open and that both pointers are valid.
bool cZKFile::WriteAll(const void* data, uint64 size, uint64* written) {
    const char* at = static_cast<const char*>(data);
    uint64 left = size;
    *written = 0;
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
        *written += static_cast<uint64>(w);
    }
    return true;
}

// The count goes in as the bytes wanted and comes back as the bytes written. A failed write sets
// it to 0, though some bytes may have reached the file; a failed commit leaves the full count but
// still returns false. EINVAL from fdatasync means the descriptor can't be synced, as with a pipe,
// and is accepted.
bool cZKFile::WriteWithCount(const void* data, uint64* count) {
    if (!IsOpen() || count == nullptr || *count == 0) return false;
    if (data == nullptr) {
        *count = 0;
        return false;
    }
    uint64 written = 0;
    if (!WriteAll(data, *count, &written)) {
        *count = 0;
        return false;
    }
    *count = written;
    // Writes are durable when this returns; a commit that fails is a failed write.
    if (::fdatasync(mhFile) != 0 && errno != EINVAL) {
        mError = ErrorCode(errno);
        return false;
    }
    return true;
}

// One successful read, so fewer bytes than asked is still success and the count tells how many.
// End of file returns false with count 0 and mError untouched, which sets it apart from a read
// error.
bool cZKFile::ReadWithCount(void* buffer, uint64* count) {
    if (count == nullptr) return false;
    if (!IsOpen() || *count == 0 || buffer == nullptr) {
        *count = 0;
        return false;
    }
    ssize_t r;
    do {
        r = ::read(mhFile, buffer, static_cast<size_t>(std::min(*count, kChunk)));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
        if (r < 0) mError = ErrorCode(errno);
        *count = 0;
        return false;
    }
    *count = static_cast<uint64>(r);
    return true;
}

bool cZKFile::SetPosition(int64 offset, int32 origin) {
    if (!IsOpen()) return false;
    int whence;
    switch (origin) {
        case kFromStart:
            whence = SEEK_SET;
            break;
        case kFromCurrent:
            whence = SEEK_CUR;
            break;
        case kFromEnd:
            whence = SEEK_END;
            break;
        default:
            return false;
    }
    if (::lseek(mhFile, static_cast<off_t>(offset), whence) < 0) {
        mError = ErrorCode(errno);
        return false;
    }
    return true;
}

// Seeking by 0 from the current place moves nothing and returns the offset.
bool cZKFile::GetPosition(uint64* out) {
    if (!IsOpen() || out == nullptr) return false;
    const off_t at = ::lseek(mhFile, 0, SEEK_CUR);
    if (at < 0) {
        mError = ErrorCode(errno);
        return false;
    }
    *out = static_cast<uint64>(at);
    return true;
}

uint64 cZKFile::GetLength() {
    uint64 size = kNoSize;
    GetSize(&size);
    return size;
}

// ftruncate leaves the file position alone; growing the file fills the new part with zeros.
bool cZKFile::SetSize(uint64 size) {
    // The whole 64-bit length is kept: a file of 2 GiB or more must not be cut short.
    if (!IsOpen() || size > static_cast<uint64>(INT64_MAX)) return false;
    int r;
    do {
        r = ::ftruncate(mhFile, static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        mError = ErrorCode(errno);
        return false;
    }
    return true;
}

// Multiplies by 33 and adds each byte as a signed value, wrapping modulo 2^32. The bytes 01 FF
// give 1, then 1 * 33 - 1 = 32. Reading them as unsigned would change the result for bytes from
// 0x80 up.
uint32 cZKFile::ChecksumOf(const void* data, uint64 size) {
    const int8* bytes = static_cast<const int8*>(data);
    uint32 h = 0;
    for (uint64 i = 0; i < size; ++i) h = h * 33u + static_cast<uint32>(static_cast<int32>(bytes[i]));
    return h;
}

// Covers at most the first kCRCBlock bytes, as far as one read delivers them, so files that differ
// only further on get the same value. The position ends at the start, wherever it was before. A
// closed file and an empty one both give 0.
uint32 cZKFile::GetCRC() {
    if (ZKHasLogSink()) ZKLog(6, kLogFILE, "File : %s - Calculating CRC", mFilename.GetString());
    if (!IsOpen()) return 0;
    SetPosition(0, kFromStart);
    char block[kCRCBlock];
    uint64 count = sizeof block;
    if (!ReadWithCount(block, &count)) count = 0;
    SetPosition(0, kFromStart);
    return ChecksumOf(block, count);
}

bool cZKFile::Delete() {
    if (IsOpen()) return false;
    if (::unlink(mFilename.GetString()) != 0) {
        mError = ErrorCode(errno);
        return false;
    }
    return true;
}

bool cZKFile::Rename(const char* target) {
    if (IsOpen() || target == nullptr || *target == '\0') return false;
    // rename(2) replaces the target at once; across file systems the helper copies beside the
    // target and renames over it, so the old target is never removed before the new one is whole.
    int err = 0;
    if (!ZKPlatform::MovePath(mFilename.GetString(), target, &err)) {
        mError = ErrorCode(err);
        return false;
    }
    // The object follows the file to its new name, so the next Open finds it there.
    SetFilename(cZKString(target));
    return true;
}

bool cZKFile::Copy(const cZKString& target) {
    if (target.Length() == 0) return false;
    const int in = ::open(mFilename.GetString(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        mError = ErrorCode(errno);
        return false;
    }
    struct stat st;
    // Only regular files are copied; a folder, pipe or device is turned down with EISDIR.
    const int statError = ::fstat(in, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EISDIR);
    if (statError != 0) {
        mError = ErrorCode(statError);
        ::close(in);
        return false;
    }
    // The copy is made complete beside the target first (a new file, 0600) and then renamed
    // over it, so a reader sees the old target or the new one, never a part.
    std::string temp;
    int err = 0;
    // The temporary file sits in the target's own folder, which lets the last step be a plain
    // rename within one file system.
    if (!ZKPlatform::MakeTempFile(ZKPlatform::FolderOf(target.GetString()) + "/.zkcopyXXXXXX", &temp, &err)) {
        mError = ErrorCode(err);
        ::close(in);
        return false;
    }
    bool ok = false;
    const int out = ::open(temp.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (out >= 0) {
        ok = true;
        static constexpr size_t kBuffer = 65536;
        std::unique_ptr<char[]> buffer(new char[kBuffer]);
        for (;;) {
            const ssize_t n = ::read(in, buffer.get(), kBuffer);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            const char* at = buffer.get();
            size_t left = static_cast<size_t>(n);
            // One write may take only part of the block: with 65536 bytes read and 40000 accepted,
            // the next pass writes the remaining 25536.
            while (ok && left > 0) {
                const ssize_t w = ::write(out, at, left);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) ok = false;
                else at += w, left -= static_cast<size_t>(w);
            }
            if (!ok) break;
        }
        if (!ok) err = errno;
        // The data is forced to disk before the rename, or a crash could leave the target's name
        // on a file whose contents never arrived.
        if (ok && ::fsync(out) != 0) ok = false, err = errno;
        // The descriptor is closed in either case, but its error counts only if nothing failed
        // earlier, so the first error is the one reported.
        if (::close(out) != 0 && ok) ok = false, err = errno;
    } else {
        err = errno;
    }
    ::close(in);
    if (ok) ok = ZKPlatform::MovePath(temp, target.GetString(), &err);
    if (!ok) {
        ::unlink(temp.c_str());
        mError = ErrorCode(err);
    }
    return ok;
}
