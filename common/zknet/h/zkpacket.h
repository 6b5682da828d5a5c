#pragma once
// The network packet: a growable byte buffer read through its input view and written through
// its output view. Every message received or sent on a connection travels in one, together with
// the framing object that knows where its message begins and ends.
#include "zkstream.h"
#include "zktime.h"

class cIZKPacketHeader;

// The slot order is the binary interface separately built modules rely on: new operations go at
// the end.
class cIZKPacket : public cIZKSerializableStream {
public:
    static constexpr uint32 kIID = kIID_cIZKPacket;

    // Write flags a sender puts in the first tag; the write pool acts on them once the packet
    // has left completely.
    enum eWriteFlags : uint32 {
        kWriteDisconnect = 0x01,  // close the connection after this packet
        kWriteNotify = 0x02,      // post a write notification carrying the second tag
        // Switch the connection to its next protocol: what it reads switches when the packet is
        // queued (the peer may answer it before the write pool gets to it), so the write pool's
        // switch after the packet has left finds it done.
        kWriteNextProtocol = 0x08,
    };

    // Makes room for `count` more bytes behind the data; true only when it reallocated.
    virtual bool GrowToHoldAdditional(uint64 count) = 0;
    // Counts `count` bytes that were written straight to the write pointer.
    virtual void UpdateSize(uint64 count) = 0;
    virtual uint8* GetReadPointer() = 0;
    virtual uint64 GetUnreadSize() const = 0;
    virtual uint64 GetTrueSize() const = 0;
    virtual uint64 GetFreeSize() const = 0;
    // Always false on the packet itself; the stream views report the error flag (IsEOF).
    virtual bool HasError() const = 0;
    virtual cTimer* GetTimer() = 0;
    virtual void SetRequestId(uint64 id) = 0;
    virtual uint64 GetRequestId() const = 0;
    // Milliseconds chosen by the owner.
    virtual void SetTimestamp(uint64 ms) = 0;
    virtual uint64 GetTimestamp() const = 0;
    // Replaces the framing object; a new one hands its byte order to the packet and is attached.
    virtual void SetHeader(cIZKPacketHeader* header, int32 direction) = 0;
    // No reference is added.
    virtual cIZKPacketHeader* GetHeader() const = 0;
    virtual void SetTags(uint32 first, uint32 second) = 0;
    virtual uint32 GetFirstTag() const = 0;
    virtual uint32 GetSecondTag() const = 0;
    // Cuts the data (framing drops bytes that follow a message); never beyond the true size.
    virtual void SetDataSize(uint64 size) = 0;
    virtual uint64 GetLastUpdateSize() const = 0;
    // The most bytes the packet may hold. A framing lowers it to its own limit for what a peer
    // sends; growth past it fails.
    virtual void SetMaxSize(uint64 size) = 0;
    virtual uint64 GetMaxSize() const = 0;
};

// One reference count (the input view's) governs the whole packet, whichever view is used.
// A packet has no lock: one thread at a time fills or reads it; only the count is shared.
class cZKPacket : public cIZKPacket, public cZKIStream, public cZKOStream {
public:
    static constexpr uint32 kIID = kIID_cIZKPacket;
    static constexpr uint32 kClassId = 50;
    // Buffers grow in steps of this many bytes.
    static constexpr uint64 kGrowStep = 128;
    // ShrinkToFit leaves smaller buffers as they are.
    static constexpr uint64 kShrinkFrom = 4096;
    // Generous but finite: the largest body a peer may send.
    static constexpr uint64 kDefaultMaxSize = 64ull * 1024 * 1024;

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

    // cIZKPacket.
    bool GrowToHoldAdditional(uint64 count) override;
    void UpdateSize(uint64 count) override;
    uint8* GetReadPointer() override { return mData ? mData + mReadPos : nullptr; }
    uint64 GetUnreadSize() const override { return mSize - mReadPos; }
    uint64 GetTrueSize() const override { return mCapacity; }
    uint64 GetFreeSize() const override { return mCapacity - mSize; }
    bool HasError() const override { return false; }
    cTimer* GetTimer() override { return &mTimer; }
    void SetRequestId(uint64 id) override { mRequestId = id; }
    uint64 GetRequestId() const override { return mRequestId; }
    void SetTimestamp(uint64 ms) override { mTimestamp = ms; }
    uint64 GetTimestamp() const override { return mTimestamp; }
    void SetHeader(cIZKPacketHeader* header, int32 direction) override;
    cIZKPacketHeader* GetHeader() const override { return mHeader; }
    void SetTags(uint32 first, uint32 second) override {
        mFirstTag = first;
        mSecondTag = second;
    }
    uint32 GetFirstTag() const override { return mFirstTag; }
    uint32 GetSecondTag() const override { return mSecondTag; }
    void SetDataSize(uint64 size) override;
    uint64 GetLastUpdateSize() const override { return mLastUpdate; }
    void SetMaxSize(uint64 size) override { mMaxSize = size; }
    uint64 GetMaxSize() const override { return mMaxSize; }

    // Stream primitives. The error flag (a failed seek) is what both views' IsEOF report.
    bool Read(void* dst, uint64 count) override;
    uint64 GetRemaining() const override { return mSize - mReadPos; }
    void Rewind() override { mReadPos = 0; }
    uint64 Tell() const override { return mReadPos; }
    bool Skip(uint64 count) override;
    bool Seek(uint64 position) override;
    bool IsEOF() const override { return mError; }
    bool Write(const void* src, uint64 count) override;
    void Flush() override {}

    // The true size, under the name the first users of the packet know.
    uint64 GetCapacity() const { return mCapacity; }
    // Gives back most of the room a read reserved and did not fill (a short request read into
    // a whole part), so that the packet costs its size wherever it is released.
    void ShrinkToFit();
    // Splits this packet at `at`: it keeps its first `at` bytes in a buffer of their own (a copy
    // of those only), and `tail` (empty) takes the rest where it lies, without a copy. Framing a
    // read of many small messages then costs their bytes, not the rest of the read per message.
    bool SplitOffTail(cZKPacket* tail, uint64 at);

private:
    uint64 mRequestId = 0;
    uint64 mTimestamp = 0;
    // The allocation, and where in it this packet's bytes begin (past the front a split took).
    uint8* mBlock = nullptr;
    uint8* mData = nullptr;
    uint64 mSize = 0;
    uint64 mCapacity = 0;
    uint64 mReadPos = 0;
    uint64 mLastUpdate = 0;
    bool mError = false;
    uint32 mFirstTag = 0;
    uint32 mSecondTag = 0;
    // Counted: the packet owns its framing object, which points back without a count.
    cIZKPacketHeader* mHeader = nullptr;
    cTimer mTimer;
    uint64 mMaxSize = kDefaultMaxSize;
};
