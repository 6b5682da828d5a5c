#pragma once
// The network packet: a growable byte buffer read through its input view and written through
// its output view. Every message received or sent on a connection travels in one.
#include "zkstream.h"

class cIZKPacket : public cIZKSerializableStream {
public:
    static constexpr uint32 kIID = kIID_cIZKPacket;
};

// One reference count (the input view's) governs the whole packet, whichever view is used.
class cZKPacket : public cIZKPacket, public cZKIStream, public cZKOStream {
public:
    static constexpr uint32 kIID = kIID_cIZKPacket;
    static constexpr uint32 kClassId = 50;
    // Buffers grow in steps of this many bytes.
    static constexpr uint64 kGrowStep = 128;

    cZKPacket() = default;
    ~cZKPacket() override;
    cZKPacket(const cZKPacket&) = delete;
    cZKPacket& operator=(const cZKPacket&) = delete;

    // cIObject: 1, 8, 13 and 104 give the packet, 15 the input view, 116 the output view.
    bool QueryInterface(uint32 iid, void** out) override;
    int32 AddRef() override { return cZKIStream::AddRef(); }
    int32 Release() override { return cZKIStream::Release(); }
    int32 GetRefCount() const { return cZKIStream::GetRefCount(); }

    // cIZKSerializable: a packet is never loaded from or saved to a stream as a whole.
    bool Read(cIZKIStream& in) override;
    bool Write(cIZKOStream& out) override;
    bool ReadCompressed(cIZKIStream& in) override;
    bool WriteCompressed(cIZKOStream& out) override;
    uint32 GetClassId() const override { return kClassId; }

    // cIZKSerializableStream.
    cZKOStream* GetOStream() override { return this; }
    cZKIStream* GetIStream() override { return this; }
    void SetByteOrder(int32 order) override;
    uint8* GetData() override { return mData; }
    uint8* GetWritePointer() override { return mData ? mData + mSize : nullptr; }
    uint64 GetSize() const override { return mSize; }

    // Stream primitives.
    bool Read(void* dst, uint64 count) override;
    uint64 GetRemaining() const override { return mSize - mReadPos; }
    void Rewind() override { mReadPos = 0; }
    uint64 Tell() const override { return mReadPos; }
    bool Skip(uint64 count) override;
    bool Seek(uint64 position) override;
    bool IsEOF() const override { return mEOF; }
    bool Write(const void* src, uint64 count) override;
    void Flush() override {}

    uint64 GetCapacity() const { return mCapacity; }

private:
    // Room for n more bytes behind the data; false when the memory is not there.
    bool MakeRoom(uint64 n);

    uint8* mData = nullptr;
    uint64 mSize = 0;
    uint64 mCapacity = 0;
    uint64 mReadPos = 0;
    bool mEOF = false;
};
