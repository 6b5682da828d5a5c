#include "zkmemfile.h"

#include <errno.h>

#include <cstring>

#include "zkassert.h"
#include "zkpath.h"

cZKMemFile::cZKMemFile() : mFilename("./unknown") {}

cZKMemFile::cZKMemFile(const cZKString& fileName) : mFilename(fileName) {}

bool cZKMemFile::SetFilename(const cZKString& path) {
    mFilename = path;
    return true;
}

bool cZKMemFile::Exists() { return ZKPath::Exists(mFilename); }

bool cZKMemFile::Open(int32 access, int32 creationKind, int32 shareFlags) {
    if (IsOpen()) return true;
    mPosition = 0;
    mSize = 0;
    if ((shareFlags & (kShareRead | kShareWrite)) == 0)
        ZK_ASSERT_FAIL("Error: Memory Mapping File does not support file deletion");
    if ((shareFlags & kShareWrite) != 0) ZK_ASSERT_FAIL("Error: Memory Mapping File does not support file writing");
    // The mapping is read-only: a kind that would create or truncate the file is refused before
    // the file is touched, so an existing file stays exactly as it was.
    if (creationKind != kOpenExisting) {
        mError = EINVAL;
        return false;
    }
    int err = 0;
    // Without read sharing the file is taken alone, as the ordinary file does.
    if (!mMapping.Open(mFilename.GetString(), (shareFlags & kShareRead) == 0, &err)) {
        mError = err;
        return false;
    }
    mError = 0;
    mAccess = access;
    mCreation = creationKind;
    mShare = shareFlags;
    mSize = mMapping.Size();
    return true;
}

bool cZKMemFile::Close() {
    if (!IsOpen()) return false;
    mMapping.Close();
    mSize = kNoSize;
    mAccess = 0;
    mCreation = 0;
    mShare = 0;
    return true;
}

bool cZKMemFile::SetPosition(int64 offset, int32 origin) {
    if (!IsOpen()) return false;
    // Unsigned arithmetic: a position below 0 wraps to a huge value and counts as past the end.
    const uint64 step = static_cast<uint64>(offset);
    uint64 target;
    switch (origin) {
        case kFromStart:
            target = step;
            break;
        case kFromCurrent:
            target = mPosition + step;
            break;
        case kFromEnd:
            target = step <= mSize ? mSize - step : kNoSize;
            break;
        default:
            return false;
    }
    if (target > mSize) {
        ZK_ASSERT_FAIL("cZKMemFile::SetPosition() tried to seek past the end of the file");
        return false;
    }
    mPosition = target;
    return true;
}

bool cZKMemFile::GetPosition(uint64* out) {
    if (out == nullptr) return false;
    *out = mPosition;
    return true;
}

bool cZKMemFile::GetSize(uint64* out) {
    if (out == nullptr) return false;
    *out = mSize;
    return true;
}

bool cZKMemFile::ReadExact(void* buffer, uint64 size) {
    uint64 count = size;
    return ReadWithCount(buffer, &count);
}

bool cZKMemFile::ReadWithCount(void* buffer, uint64* count) {
    if (!IsOpen() || count == nullptr) return false;
    if (*count == 0) return true;
    if (buffer == nullptr) return false;
    if (mPosition > mSize || *count > mSize - mPosition) {
        ZK_ASSERT_FAIL("cZKMemFile::ReadWithCount() Tried to get more data than is available");
        return false;
    }
    std::memcpy(buffer, mMapping.Data() + mPosition, *count);
    mPosition += *count;
    return true;
}
