#include "zkpacket.h"

#include <cstring>

#include "zkassert.h"
#include "zkmemory.h"
#include "zkpacketheader.h"

cZKPacket::~cZKPacket() {
    if (mHeader != nullptr) mHeader->Release();
    ZKMem::Free(mBlock);
}

bool cZKPacket::QueryInterface(uint32 iid, void** out) {
    cIZKPacket* self = this;
    switch (iid) {
        case kIID_cIObject:
        case kIID_cIZKPacket:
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

bool cZKPacket::Read(cIZKIStream&) { return false; }
bool cZKPacket::Write(cIZKOStream&) { return false; }
bool cZKPacket::ReadCompressed(cIZKIStream&) { return false; }
bool cZKPacket::WriteCompressed(cIZKOStream&) { return false; }

void cZKPacket::SetByteOrder(int32 order) {
    cZKIStream::mByteOrder = order;
    cZKOStream::mByteOrder = order;
}

bool cZKPacket::GrowToHoldAdditional(uint64 count) {
    // Exact growth (no doubling): a socket read reserves one whole part and fills it.
    if (GetFreeSize() > count) return false;
    // A peer decides how much arrives, so the limit is checked before anything is allocated;
    // the sum is formed only once it cannot wrap.
    if (count > mMaxSize || mSize > mMaxSize - count) return false;
    uint64 capacity = (mSize + count + kGrowStep - 1) / kGrowStep * kGrowStep;
    if (capacity > mMaxSize) capacity = mMaxSize;
    if (capacity == 0) return false;
    uint8* data = static_cast<uint8*>(ZKMem::Alloc(kMemNetwork, "cZKPacket::mpData", capacity, 1, __FILE__, __LINE__));
    if (data == nullptr) return false;
    std::memset(data, 0, capacity);
    if (mData != nullptr && mSize > 0) std::memcpy(data, mData, mSize);
    ZKMem::Free(mBlock);
    mBlock = mData = data;
    mCapacity = capacity;
    return true;
}

void cZKPacket::ShrinkToFit() {
    const uint64 want = (mSize + kGrowStep - 1) / kGrowStep * kGrowStep;
    if (mData == nullptr || want == 0 || mCapacity < kShrinkFrom || want * 4 > mCapacity) return;
    uint8* data = static_cast<uint8*>(ZKMem::Alloc(kMemNetwork, "cZKPacket::mpData", want, 1, __FILE__, __LINE__));
    if (data == nullptr) return;
    std::memcpy(data, mData, mSize);
    std::memset(data + mSize, 0, want - mSize);
    ZKMem::Free(mBlock);
    mBlock = mData = data;
    mCapacity = want;
}

bool cZKPacket::SplitOffTail(cZKPacket* tail, uint64 at) {
    if (tail == nullptr || tail == this || tail->mSize != 0 || mData == nullptr || at == 0 || at >= mSize) return false;
    // Room for a zero after the bytes kept, as a cut message had before.
    const uint64 want = (at + kGrowStep) / kGrowStep * kGrowStep;
    uint8* data = static_cast<uint8*>(ZKMem::Alloc(kMemNetwork, "cZKPacket::mpData", want, 1, __FILE__, __LINE__));
    if (data == nullptr) return false;
    std::memcpy(data, mData, at);
    std::memset(data + at, 0, want - at);
    ZKMem::Free(tail->mBlock);
    tail->mBlock = mBlock;
    tail->mData = mData + at;
    tail->mSize = mSize - at;
    tail->mCapacity = mCapacity - at;
    tail->mReadPos = 0;
    tail->mError = false;
    mBlock = mData = data;
    mSize = at;
    mCapacity = want;
    if (mReadPos > mSize) mReadPos = mSize;
    return true;
}

void cZKPacket::UpdateSize(uint64 count) {
    mLastUpdate = count;
    if (GetFreeSize() >= count) {
        mSize += count;
        return;
    }
    ZK_ASSERT_FAIL("cZKPacket::UpdateSize() Attempt to set datasize greater than truesize");
}

void cZKPacket::SetDataSize(uint64 size) {
    // A size past the buffer would let every later read run off its end.
    if (size > mCapacity) {
        ZK_ASSERT_FAIL("cZKPacket::SetDataSize() Attempt to set datasize greater than truesize");
        return;
    }
    mSize = size;
    if (mReadPos > mSize) mReadPos = mSize;
}

void cZKPacket::SetHeader(cIZKPacketHeader* header, int32 direction) {
    if (header != mHeader) {
        // The new reference first, so that dropping the old header cannot free the new one.
        if (header != nullptr) header->AddRef();
        cIZKPacketHeader* old = mHeader;
        mHeader = header;
        if (old != nullptr) old->Release();
    }
    if (mHeader == nullptr) return;
    SetByteOrder(mHeader->GetByteOrder());
    mHeader->Attach(this, direction);
}

bool cZKPacket::Read(void* dst, uint64 count) {
    if (count > GetRemaining()) return false;
    if (count == 0) return true;
    if (dst == nullptr) return false;
    std::memmove(dst, mData + mReadPos, count);
    mReadPos += count;
    return true;
}

bool cZKPacket::Skip(uint64 count) {
    if (count > GetRemaining()) return false;
    mReadPos += count;
    return true;
}

bool cZKPacket::Seek(uint64 position) {
    if (position > mSize) {
        mError = true;
        ZK_ASSERT_FAIL("cZKPacket::Seek() tried to seek past the end of the stream");
        return false;
    }
    mReadPos = position;
    return true;
}

bool cZKPacket::Write(const void* src, uint64 count) {
    if (src == nullptr || count == 0) return false;
    // The source may be this packet's own bytes, which move with the growth.
    const uint8* from = static_cast<const uint8*>(src);
    const bool own = mData != nullptr && from >= mData && from < mData + mSize;
    const uint64 offset = own ? static_cast<uint64>(from - mData) : 0;
    GrowToHoldAdditional(count);
    if (GetFreeSize() < count) return false;
    if (own) from = mData + offset;
    std::memmove(mData + mSize, from, count);
    mSize += count;
    return true;
}
