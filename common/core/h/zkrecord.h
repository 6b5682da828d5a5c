#pragma once
// A growable, reference-counted byte record with an input and an output view over one buffer.
#include "zkstream.h"

class cIZKRecord : public cIZKSerializableStream {
public:
    static constexpr uint32 kIID = kIID_cIZKRecord;
    // Makes the record hold exactly n bytes for filling (the old bytes kept, the rest zero);
    // false when the capacity already sufficed (nothing changes) or the memory is not there.
    virtual bool GrowToHoldTotal(uint64 n) = 0;
    // Sets the end-of-stream flag (it is raised by a read, skip or seek past the end).
    virtual void SetEOF(bool eof) = 0;
    // Makes room for n more bytes behind the data (exactly n free bytes still grow); false when
    // nothing grew, which is no failure when the room was there already.
    virtual bool GrowToHoldAdditional(uint64 n) = 0;
    // Counts n bytes placed at the write pointer; more than the room there asserts and changes
    // nothing.
    virtual void UpdateSize(uint64 n) = 0;
    virtual uint8* GetReadPointer() = 0;
    virtual uint64 GetUnreadSize() const = 0;
    // Bytes allocated.
    virtual uint64 GetTrueSize() const = 0;
    // Bytes allocated and not yet holding data.
    virtual uint64 GetFreeSize() const = 0;
    // The error flag: a read, skip or seek went past the end, or a compressed form was asked for.
    virtual bool HasError() const = 0;
    virtual cIZKSerializable* GetSerializable() = 0;
    virtual cIZKSerializableStream* GetSerializableStream() = 0;
    virtual void SetError(bool error) = 0;
};

// One reference count (the input view's) governs the whole record, whichever view is used.
class cZKRecord : public cIZKRecord, public cZKIStream, public cZKOStream {
public:
    static constexpr uint32 kIID = kIID_cIZKRecord;
    static constexpr uint32 kClassId = 106;
    // Spare bytes added to every growth.
    static constexpr uint64 kGrowSlack = 128;

    cZKRecord() = default;
    // A record holding `size` zero bytes (GrowToHoldTotal).
    explicit cZKRecord(uint64 size);
    ~cZKRecord() override;
    cZKRecord(const cZKRecord&) = delete;
    cZKRecord& operator=(const cZKRecord&) = delete;

    // cIObject: 1, 13, 104 and 105 give the record, 15 the input view, 116 the output view.
    bool QueryInterface(uint32 iid, void** out) override;
    int32 AddRef() override { return cZKIStream::AddRef(); }
    int32 Release() override { return cZKIStream::Release(); }
    int32 GetRefCount() const { return cZKIStream::GetRefCount(); }

    // cIZKSerializable: an int32 length, then the bytes.
    bool Read(cIZKIStream& in) override;
    bool Write(cIZKOStream& out) override;
    // Records are never compressed: both fail.
    bool ReadCompressed(cIZKIStream& in) override;
    bool WriteCompressed(cIZKOStream& out) override;
    uint32 GetClassId() const override { return kClassId; }

    // cIZKSerializableStream.
    cZKOStream* GetOStream() override { return this; }
    cZKIStream* GetIStream() override { return this; }
    void SetByteOrder(int32 order) override;
    uint8* GetData() override { return mData; }
    uint8* GetWritePointer() override { return mData ? mData + mWritePos : nullptr; }
    uint64 GetSize() const override { return mSize; }

    // cIZKRecord.
    bool GrowToHoldTotal(uint64 n) override;
    void SetEOF(bool eof) override { mEOF = eof; }
    bool GrowToHoldAdditional(uint64 n) override;
    void UpdateSize(uint64 n) override;
    uint8* GetReadPointer() override { return mData ? mData + mReadPos : nullptr; }
    uint64 GetUnreadSize() const override { return mSize - mReadPos; }
    uint64 GetTrueSize() const override { return mCapacity; }
    uint64 GetFreeSize() const override { return mCapacity - mSize; }
    bool HasError() const override { return mEOF; }
    cIZKSerializable* GetSerializable() override { return this; }
    cIZKSerializableStream* GetSerializableStream() override { return this; }
    void SetError(bool error) override { mEOF = error; }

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
    uint64 GetWritePosition() const { return mWritePos; }

private:
    // Moves the bytes into a zeroed buffer of `capacity` bytes.
    bool Regrow(uint64 capacity, const char* label);

    uint8* mData = nullptr;
    uint64 mSize = 0;
    uint64 mCapacity = 0;
    uint64 mReadPos = 0;
    uint64 mWritePos = 0;
    bool mEOF = false;
};
