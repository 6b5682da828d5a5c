#pragma once
// Typed input and output streams. The two stream classes implement every typed and text
// operation once, over a few primitives (block read/write, position, skip, seek, end flag)
// that each concrete byte container (record, packet) supplies. Streams own no bytes.
#include <bit>

#include "assetkey.h"
#include "zkobject.h"
#include "zkstring.h"

static_assert(std::endian::native == std::endian::little, "streams assume a little-endian machine");

inline uint16 ByteSwap16(uint16 v) { return __builtin_bswap16(v); }
inline uint32 ByteSwap32(uint32 v) { return __builtin_bswap32(v); }
inline uint64 ByteSwap64(uint64 v) { return __builtin_bswap64(v); }

// Byte orders of a stream: multi-byte values are stored little-endian (the machine's order)
// unless the order is kBigEndian.
enum eZKByteOrder : int32 {
    kLittleEndian = 0,
    kBigEndian = 1,
};

class cIZKIStream : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKIStream;

    // Primitive: copies exactly `count` bytes and advances, or copies nothing and fails.
    virtual bool Read(void* dst, uint64 count) = 0;
    virtual bool ReadBool(bool& value) = 0;
    virtual bool ReadInt8(int8& value) = 0;
    virtual bool ReadInt16(int16& value) = 0;
    virtual bool ReadInt32(int32& value) = 0;
    virtual bool ReadInt64(int64& value) = 0;
    virtual bool ReadFloat(float& value) = 0;
    virtual bool ReadUInt8(uint8& value) = 0;
    virtual bool ReadUInt16(uint16& value) = 0;
    virtual bool ReadUInt32(uint32& value) = 0;
    virtual bool ReadUInt64(uint64& value) = 0;
    // A counted string (int32 length, then the bytes) into a buffer of `length` + 1 bytes.
    virtual bool ReadString(char* buffer, uint32 length) = 0;
    // The text before the next delimiter; the read position moves past the delimiter.
    virtual bool ReadUntil(cZKString& text, uint32* count, const cZKString& delimiter) = 0;
    virtual bool ReadUntil(cZKString& text, uint32* count, const char* delimiter) = 0;
    // Into a buffer of `dstSize` + 1 bytes, cut to `dstSize` characters.
    virtual bool ReadUntil(char* buffer, uint32 dstSize, uint32* count, const char* delimiter) = 0;
    // Byte by byte up to `terminator` into a buffer of `length` bytes (the terminator is not kept).
    virtual bool ReadUntilChar(char* buffer, uint32 length, uint32* count, char terminator) = 0;
    // The stream position of the next occurrence of `pattern`; the read position does not move.
    virtual bool Find(uint64& position, const cZKString& pattern) = 0;
    // Primitives.
    virtual uint64 GetRemaining() const = 0;
    virtual void Rewind() = 0;
    virtual uint64 Tell() const = 0;
    virtual bool Skip(uint64 count) = 0;
    virtual bool Seek(uint64 position) = 0;
    virtual bool IsEOF() const = 0;
    // Gives the stream a key of its own, a copy of `key` (an invalid key for null).
    virtual void SetAssetKey(const cIAssetKey* key) = 0;
    // The key of the asset the bytes belong to (no reference added); null when none was set.
    virtual cIAssetKey* GetAssetKey() const = 0;
};

class cIZKOStream : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKOStream;

    // Modes of WriteString(const cZKString&, mode).
    static constexpr uint32 kStringRaw = 0;
    static constexpr uint32 kStringCounted = 1;  // every mode other than 0 and 2 writes this form
    static constexpr uint32 kStringLine = 2;

    // Primitive: appends `count` bytes; false for a null source or a count of 0.
    virtual bool Write(const void* src, uint64 count) = 0;
    virtual bool WriteBool(bool value) = 0;
    virtual bool WriteInt8(int8 value) = 0;
    virtual bool WriteInt16(int16 value) = 0;
    virtual bool WriteInt32(int32 value) = 0;
    virtual bool WriteInt64(int64 value) = 0;
    virtual bool WriteFloat(float value) = 0;
    virtual bool WriteUInt8(uint8 value) = 0;
    virtual bool WriteUInt16(uint16 value) = 0;
    virtual bool WriteUInt32(uint32 value) = 0;
    virtual bool WriteUInt64(uint64 value) = 0;
    // Counted string: int32 length, then the bytes.
    virtual bool WriteString(const char* text, uint32 length) = 0;
    virtual bool WriteString(const cZKString& text, uint32 mode) = 0;
    // The bytes, then one terminator byte (terminator 28 writes the bytes only and fails).
    virtual bool WriteTerminated(const char* text, uint32 length, char terminator) = 0;
    // Primitives.
    virtual void Flush() = 0;
    virtual bool IsEOF() const = 0;
};

// The typed reads over the concrete class's primitives.
class cZKIStream : public tAtomicUnknown<cIZKIStream> {
public:
    cZKIStream() = default;
    ~cZKIStream() override = default;
    cZKIStream(const cZKIStream&) = delete;
    cZKIStream& operator=(const cZKIStream&) = delete;

    bool ReadBool(bool& value) override;
    bool ReadInt8(int8& value) override;
    bool ReadInt16(int16& value) override;
    bool ReadInt32(int32& value) override;
    bool ReadInt64(int64& value) override;
    bool ReadFloat(float& value) override;
    bool ReadUInt8(uint8& value) override;
    bool ReadUInt16(uint16& value) override;
    bool ReadUInt32(uint32& value) override;
    bool ReadUInt64(uint64& value) override;
    bool ReadString(char* buffer, uint32 length) override;
    bool ReadUntil(cZKString& text, uint32* count, const cZKString& delimiter) override;
    bool ReadUntil(cZKString& text, uint32* count, const char* delimiter) override;
    bool ReadUntil(char* buffer, uint32 dstSize, uint32* count, const char* delimiter) override;
    bool ReadUntilChar(char* buffer, uint32 length, uint32* count, char terminator) override;
    bool Find(uint64& position, const cZKString& pattern) override;
    void SetAssetKey(const cIAssetKey* key) override;
    cIAssetKey* GetAssetKey() const override { return mAssetKey.Get(); }

    int32 GetByteOrder() const { return mByteOrder; }

protected:
    bool BigEndian() const { return mByteOrder == kBigEndian; }
    bool ReadUntilText(cZKString& text, uint32* count, const char* delimiter, size_t delimiterLength);
    bool FindBytes(uint64& position, const char* pattern, size_t n);

    tAutoRefCount<cIAssetKey> mAssetKey;
    int32 mByteOrder = kLittleEndian;
};

// The typed writes over the concrete class's primitives.
class cZKOStream : public tAtomicUnknown<cIZKOStream> {
public:
    cZKOStream() = default;
    ~cZKOStream() override = default;
    cZKOStream(const cZKOStream&) = delete;
    cZKOStream& operator=(const cZKOStream&) = delete;

    bool WriteBool(bool value) override;
    bool WriteInt8(int8 value) override;
    bool WriteInt16(int16 value) override;
    bool WriteInt32(int32 value) override;
    bool WriteInt64(int64 value) override;
    bool WriteFloat(float value) override;
    bool WriteUInt8(uint8 value) override;
    bool WriteUInt16(uint16 value) override;
    bool WriteUInt32(uint32 value) override;
    bool WriteUInt64(uint64 value) override;
    bool WriteString(const char* text, uint32 length) override;
    bool WriteString(const cZKString& text, uint32 mode) override;
    bool WriteTerminated(const char* text, uint32 length, char terminator) override;

    int32 GetByteOrder() const { return mByteOrder; }

protected:
    bool BigEndian() const { return mByteOrder == kBigEndian; }

    int32 mByteOrder = kLittleEndian;
};

// An object that reads and writes itself.
class cIZKSerializable : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKSerializable;
    virtual bool Read(cIZKIStream& in) = 0;
    virtual bool Write(cIZKOStream& out) = 0;
    virtual bool ReadCompressed(cIZKIStream& in) = 0;
    virtual bool WriteCompressed(cIZKOStream& out) = 0;
    virtual uint32 GetClassId() const = 0;
};

// A byte container with an input and an output view (records, packets).
class cIZKSerializableStream : public cIZKSerializable {
public:
    static constexpr uint32 kIID = kIID_cIZKSerializableStream;
    virtual cZKOStream* GetOStream() = 0;
    virtual cZKIStream* GetIStream() = 0;
    // Sets the byte order of both views at once.
    virtual void SetByteOrder(int32 order) = 0;
    virtual uint8* GetData() = 0;
    // Where the next written byte goes.
    virtual uint8* GetWritePointer() = 0;
    virtual uint64 GetSize() const = 0;
};

// Writes the text's bytes as they are (no count, no terminator).
cZKOStream& operator<<(cZKOStream& stream, const cZKString& text);
