/*
 * A growable byte buffer that is read and written as a stream, and that can be loaded from or
 * saved to another stream as a 32-bit length followed by the bytes. Reading and writing keep
 * separate positions in the same buffer. A write beyond the capacity moves the data to a larger
 * block, while a read beyond the data is refused and sets mEOF.
 */
#include "zkrecord.h"

#include <algorithm>
#include <cstring>

#include "zkassert.h"
#include "zkmemory.h"

cZKRecord::cZKRecord(uint64 size) { GrowToHoldTotal(size); }

cZKRecord::~cZKRecord() { ZKMem::Free(mData); }

bool cZKRecord::QueryInterface(uint32 iid, void** out) {
    cIZKRecord* self = this;
    switch (iid) {
        case kIID_cIObject:
        case kIID_cIZKRecord:
            return ZKAnswer(self, self, out);
        case kIID_cIZKSerializable:
            return ZKAnswer(self, static_cast<cIZKSerializable*>(self), out);
        case kIID_cIZKSerializableStream:
            return ZKAnswer(self, static_cast<cIZKSerializableStream*>(self), out);
        case kIID_cIZKIStream:
            return ZKAnswer(self, static_cast<cIZKIStream*>(this), out);
        case kIID_cIZKOStream:
            return ZKAnswer(self, static_cast<cIZKOStream*>(this), out);
        default:
            *out = nullptr;
            return false;
    }
}

bool cZKRecord::Read(cIZKIStream& in) {
    int32 stored = 0;
    // A length that can't be read counts as 0, which gives an empty record and a result of true.
    if (!in.ReadInt32(stored)) stored = 0;
    // The length comes from outside: it must name bytes that are really there before any
    // memory is taken for it.
    if (stored < 0 || static_cast<uint64>(stored) > in.GetRemaining()) {
        mEOF = true;
        return false;
    }
    const uint64 length = static_cast<uint64>(stored);
    if (length > mCapacity && !Regrow(length + kGrowSlack, "cZKRecord:GrowToHoldTotal")) {
        mEOF = true;
        return false;
    }
    if (length > 0 && !in.Read(mData, length)) {
        mEOF = true;
        return false;
    }
    // Size and positions change only once the bytes have arrived; the record is then read from its
    // start and written at its end.
    mSize = length;
    mReadPos = 0;
    mWritePos = length;
    return true;
}

bool cZKRecord::Write(cIZKOStream& out) {
    // The length is saved as a signed 32-bit number, so a larger record can't be written.
    if (mSize > static_cast<uint64>(INT32_MAX)) return false;
    if (!out.WriteInt32(static_cast<int32>(mSize))) return false;
    return mSize == 0 || out.Write(mData, mSize);
}

bool cZKRecord::ReadCompressed(cIZKIStream&) {
    mEOF = true;
    return false;
}

bool cZKRecord::WriteCompressed(cIZKOStream&) {
    ZK_ASSERT_FAIL("Couldn't create a compressed record\n");
    return false;
}

bool cZKRecord::GrowToHoldAdditional(uint64 n) {
    // True means that the buffer was moved. False covers a failure as well as room that already
    // sufficed.
    if (n < GetFreeSize()) return false;
    // Written as a subtraction so that the check itself can't overflow, as the sum below could.
    if (n > UINT64_MAX - kGrowSlack - mSize) return false;
    return Regrow(mSize + n + kGrowSlack, "cZKRecord::GrowToHoldAdditional");
}

void cZKRecord::UpdateSize(uint64 n) {
    // Bytes are placed at the write pointer, so the room that counts is the room behind it.
    if (mCapacity - mWritePos < n) {
        ZK_ASSERT_FAIL("cZKRecord::UpdateSize() Attempt to set datasize greater than truesize");
        return;
    }
    mWritePos += n;
    mSize = std::max(mSize, mWritePos);
}

void cZKRecord::SetByteOrder(int32 order) {
    cZKIStream::mByteOrder = order;
    cZKOStream::mByteOrder = order;
}

// The old block is freed last, so a failed allocation leaves the record as it was. The capacity
// must not be below mSize, because the copy isn't clipped to it. Pointers into the old buffer are
// invalid after success.
bool cZKRecord::Regrow(uint64 capacity, const char* label) {
    uint8* data = static_cast<uint8*>(ZKMem::Alloc(kMemFileIO, label, capacity, 1, __FILE__, __LINE__));
    if (data == nullptr) return false;
    std::memset(data, 0, capacity);
    if (mData != nullptr && mSize > 0) std::memcpy(data, mData, mSize);
    ZKMem::Free(mData);
    mData = data;
    mCapacity = capacity;
    return true;
}

bool cZKRecord::GrowToHoldTotal(uint64 n) {
    if (mCapacity >= n || n > UINT64_MAX - kGrowSlack) return false;
    if (!Regrow(n + kGrowSlack, "cZKRecord:GrowToHoldTotal")) return false;
    // The record counts as n bytes long though nothing was written; bytes beyond the former
    // content are zero. Writing restarts at the front and fills the record from there.
    mSize = n;
    mWritePos = 0;
    return true;
}

bool cZKRecord::Read(void* dst, uint64 count) {
    if (count > GetRemaining()) {
        mEOF = true;
        return false;
    }
    if (count == 0) return true;
    if (dst == nullptr) return false;
    std::memmove(dst, mData + mReadPos, count);
    mReadPos += count;
    return true;
}

bool cZKRecord::Skip(uint64 count) {
    if (count > GetRemaining()) {
        mEOF = true;
        ZK_ASSERT_FAIL("cZKRecord::Skip() tried to skip past the end of the stream");
        return false;
    }
    mReadPos += count;
    return true;
}

bool cZKRecord::Seek(uint64 position) {
    // The end itself is a valid position: with a size of 10, Seek(10) succeeds and leaves nothing
    // to read.
    if (position > mSize) {
        mEOF = true;
        ZK_ASSERT_FAIL("cZKRecord::Seek() tried to seek past the end of the stream");
        return false;
    }
    mReadPos = position;
    return true;
}

bool cZKRecord::Write(const void* src, uint64 count) {
    if (src == nullptr || count == 0) return false;
    if (count > UINT64_MAX - kGrowSlack - mWritePos) return false;
    const uint64 end = mWritePos + count;
    if (end > mCapacity) {
        // The source may be this record's own bytes, which move with the growth.
        const uint8* from = static_cast<const uint8*>(src);
        const bool own = mData != nullptr && from >= mData && from < mData + mSize;
        const uint64 offset = own ? static_cast<uint64>(from - mData) : 0;
        if (!Regrow(end + kGrowSlack, "cZKRecord::GrowToHoldAdditional")) return false;
        if (own) src = mData + offset;
    }
    std::memmove(mData + mWritePos, src, count);
    mWritePos = end;
    // A write inside the data overwrites in place: with size 10 and write position 4, 3 bytes end
    // at 7 and the size stays 10.
    mSize = std::max(mSize, end);
    return true;
}
