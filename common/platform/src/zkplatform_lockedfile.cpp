#include "zkplatform_lockedfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ZKPlatform {

namespace {
void LockSetErr(int* err, int value) {
    if (err != nullptr) *err = value;
}
}  // namespace

bool cLockedFile::Open(const std::string& path, uint32 mode, bool* created, int* err) {
    Close();
    if (created != nullptr) *created = false;
    bool made = false;
    int fd = -1;
    for (;;) {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) break;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0) {
            made = true;
            break;
        }
        if (errno != EEXIST) break;  // made by someone else in between: open it as it is
    }
    if (fd < 0) {
        LockSetErr(err, errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        LockSetErr(err, e);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        LockSetErr(err, EINVAL);
        return false;
    }
    // The umask may have widened or narrowed a new file's mode; an old file may be readable by
    // others. Either way the file holds secrets.
    const mode_t wanted = made ? static_cast<mode_t>(mode) : (st.st_mode & 07777 & ~static_cast<mode_t>(077));
    if ((st.st_mode & 07777) != wanted) (void)::fchmod(fd, wanted);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        ::close(fd);
        LockSetErr(err, e);
        return false;
    }
    mFd = fd;
    if (created != nullptr) *created = made;
    return true;
}

void cLockedFile::Close() {
    if (mFd < 0) return;
    ::close(mFd);  // the flock goes with the last descriptor of this open file
    mFd = -1;
}

int32 FileModeBits(const std::string& path, int* err) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        LockSetErr(err, errno);
        return -1;
    }
    return static_cast<int32>(st.st_mode & 07777);
}

}  // namespace ZKPlatform
