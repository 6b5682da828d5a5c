/*
 * Adds typed numbers, length-prefixed text and delimiter searches on top of a stream's raw Read,
 * Write, Seek, Skip and Tell calls. The 16-, 32- and 64-bit values meet in the unsigned readers
 * and writers, which swap bytes when BigEndian() says so; the signed and float forms pass through
 * them, so byte order is settled in one place. Reading up to a delimiter string looks ahead with
 * FindBytes, which rewinds, and only then takes the text and skips the delimiter. Success travels
 * back as a bool, so a caller must test it before using an output.
 */
#include "zkstream.h"

#include "zkmemory.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "zkassert.h"

namespace {

// FindBytes stores this in the position before it tests anything, so a failed search hands back a
// value that stands apart from real offsets.
constexpr uint64 kNotFound = UINT64_MAX;
constexpr char kLineEnd = 10;
// A terminator byte that ends a text without being written.
constexpr char kNoTerminator = 28;

}  // namespace

// Reports with an expression text of its own (the condition reported is the failure itself).
#define ZK_STREAM_REPORT(expression, message)                                           \
    do {                                                                                \
        static std::atomic<bool> zkStreamIgnore_{false};                                \
        if (!zkStreamIgnore_.load(std::memory_order_relaxed) &&                         \
            ZKAssert(false, expression, message, __LINE__, __FILE__, &zkStreamIgnore_)) \
            ZKDebugBreak();                                                             \
    } while (0)

// ---------------------------------------------------------------------------------------------
// Input

bool cZKIStream::ReadBool(bool& value) {
    // Read through a byte so that a stored 2 still becomes true; raw bytes copied into a bool
    // could form an invalid value.
    uint8 b;
    if (!Read(&b, 1)) return false;
    value = b != 0;
    return true;
}

bool cZKIStream::ReadInt8(int8& value) { return Read(&value, 1); }
bool cZKIStream::ReadUInt8(uint8& value) { return Read(&value, 1); }

// The bytes are loaded as stored and swapped when BigEndian() is true, which suits a little-endian
// host: stored bytes 01 02 load as 0x0201 and swap to 0x0102. The local variable keeps value
// unchanged when the read fails.
bool cZKIStream::ReadUInt16(uint16& value) {
    uint16 v;
    if (!Read(&v, sizeof v)) return false;
    value = BigEndian() ? ByteSwap16(v) : v;
    return true;
}

bool cZKIStream::ReadUInt32(uint32& value) {
    uint32 v;
    if (!Read(&v, sizeof v)) return false;
    value = BigEndian() ? ByteSwap32(v) : v;
    return true;
}

bool cZKIStream::ReadUInt64(uint64& value) {
    uint64 v;
    if (!Read(&v, sizeof v)) return false;
    value = BigEndian() ? ByteSwap64(v) : v;
    return true;
}

// The unsigned reader has already settled the byte order, so the cast only reinterprets the bits:
// 0xFFFF becomes -1.
bool cZKIStream::ReadInt16(int16& value) {
    uint16 v;
    if (!ReadUInt16(v)) return false;
    value = static_cast<int16>(v);
    return true;
}

bool cZKIStream::ReadInt32(int32& value) {
    uint32 v;
    if (!ReadUInt32(v)) return false;
    value = static_cast<int32>(v);
    return true;
}

bool cZKIStream::ReadInt64(int64& value) {
    uint64 v;
    if (!ReadUInt64(v)) return false;
    value = static_cast<int64>(v);
    return true;
}

// Byte order has to be settled while the bits are still an integer. memcpy then moves them without
// a numeric conversion or an aliasing violation.
bool cZKIStream::ReadFloat(float& value) {
    uint32 v;
    if (!ReadUInt32(v)) return false;
    std::memcpy(&value, &v, sizeof value);
    return true;
}

// length counts text bytes without the terminator, so the buffer must hold length + 1 bytes, and
// one byte even for an empty string. The layout is the one WriteString produces: a signed 32-bit
// count, then the bytes with no zero stored after them.
bool cZKIStream::ReadString(char* buffer, uint32 length) {
    const char* pData = buffer;
    ZK_ASSERT_MSG(pData != nullptr, "pData != nullptr");
    if (pData == nullptr) return false;

    // A refused string leaves the stream where it was: nothing of it counts as read.
    const uint64 start = Tell();
    int32 stored;
    if (!ReadInt32(stored)) return false;
    if (stored == 0) {
        buffer[0] = '\0';
        return true;
    }
    // Tested before the unsigned cast below, where a stored -1 would turn into 4294967295.
    if (stored < 0) {
        Seek(start);
        return false;
    }
    const uint32 len = static_cast<uint32>(stored);
    ZK_ASSERT_MSG(len <= length, "len <= length");
    if (len > length || !Read(buffer, len)) {
        Seek(start);
        return false;
    }
    buffer[len] = '\0';
    return true;
}

bool cZKIStream::ReadUntil(cZKString& text, uint32* count, const cZKString& delimiter) {
    return ReadUntilText(text, count, delimiter.GetString(), delimiter.Length());
}

bool cZKIStream::ReadUntil(cZKString& text, uint32* count, const char* delimiter) {
    return ReadUntilText(text, count, delimiter, delimiter ? std::strlen(delimiter) : 0);
}

// With "key=val" ahead and "=" as delimiter, text becomes "key", count 3, and the stream stands at
// "val". If the delimiter does not occur, text is empty, count is 0 and the stream has not moved,
// because the search rewinds.
bool cZKIStream::ReadUntilText(cZKString& text, uint32* count, const char* delimiter, size_t delimiterLength) {
    text.Clear();
    uint64 n = 0;
    uint64 at;
    bool found = FindBytes(at, delimiter, delimiterLength);
    if (found) {
        n = at - Tell();
        if (n > 0) {
            // n is bounded by the bytes the stream holds, so the room asked for is real data.
            if (!text.Reserve(n + 1) || !Read(text.GetBuffer(), n)) {
                text.Clear();
                n = 0;
                found = false;
            } else {
                text.SetLength(n);
            }
        }
        if (found) Skip(delimiterLength);
    }
    if (count) *count = static_cast<uint32>(n);
    return found;
}

bool cZKIStream::ReadUntil(char* buffer, uint32 dstSize, uint32* count, const char* delimiter) {
    const char* pData = buffer;
    ZK_ASSERT_MSG(pData != nullptr, "pData != nullptr");
    if (pData == nullptr) {
        if (count) *count = 0;
        return false;
    }
    const size_t delimiterLength = delimiter ? std::strlen(delimiter) : 0;
    uint64 n = 0;
    uint64 at;
    const bool found = FindBytes(at, delimiter, delimiterLength);
    if (found) {
        const uint64 len = at - Tell();
        n = len;
        // Truncation still counts as success. With dstSize 4 and 10 bytes before a one-byte
        // delimiter, 4 bytes are stored and 10 - 4 + 1 = 7 are skipped, so the next read starts
        // after the delimiter as usual. The terminator goes to buffer[dstSize], so the buffer
        // needs one byte more than dstSize.
        if (dstSize < len) {
            ZK_STREAM_REPORT("dstSize < len", "Dst buffer too small - result truncated");
            n = dstSize;
        }
        if (n > 0) Read(buffer, n);
        buffer[n] = '\0';
        // Past the cut part as well, then past the delimiter.
        Skip(len - n + delimiterLength);
    }
    if (count) *count = static_cast<uint32>(n);
    return found;
}

// Reads byte by byte with no look-ahead, so unlike the delimiter-string forms it moves the stream
// even when the terminator never comes. The terminator itself is consumed but replaced by the
// zero.
bool cZKIStream::ReadUntilChar(char* buffer, uint32 length, uint32* count, char terminator) {
    const char* pData = buffer;
    ZK_ASSERT_MSG(pData != nullptr, "pData != nullptr");
    ZK_ASSERT_MSG(length > 0, "length > 0");
    // Without a buffer or room for the terminating zero nothing can be stored.
    if (pData == nullptr || length == 0) {
        if (count) *count = 0;
        return false;
    }
    bool found = false;
    uint32 i = 0;
    if (!IsEOF()) {
        while (i < length) {
            if (!Read(&buffer[i], 1)) break;
            if (buffer[i] == terminator) {
                found = true;
                break;
            }
            if (i == length - 1) break;
            ++i;
        }
        buffer[i] = '\0';
    }
    if (count) *count = i;
    return found;
}

bool cZKIStream::Find(uint64& position, const cZKString& pattern) {
    return FindBytes(position, pattern.GetString(), pattern.Length());
}

bool cZKIStream::FindBytes(uint64& position, const char* pattern, size_t n) {
    position = kNotFound;
    if (IsEOF() || pattern == nullptr || n == 0) return false;

    // After a mismatch the match falls back to the longest prefix of the pattern that ends the
    // bytes matched so far, and the byte that broke the match is tested again; so every
    // occurrence is seen, also one that starts inside a failed partial match.
    size_t local[32];
    std::vector<size_t> large;
    size_t* fallback = local;
    // Patterns of up to 32 bytes use the stack table, which spares a heap allocation for ordinary
    // delimiters.
    if (n > sizeof local / sizeof local[0]) {
        large.resize(n);
        fallback = large.data();
    }
    fallback[0] = 0;
    // fallback[i] is the length of the longest proper prefix of the pattern that also ends at i.
    // For "aab" the table is 0, 1, 0.
    for (size_t i = 1, k = 0; i < n; ++i) {
        while (k > 0 && pattern[i] != pattern[k]) k = fallback[k - 1];
        if (pattern[i] == pattern[k]) ++k;
        fallback[i] = k;
    }

    const uint64 start = Tell();
    bool found = false;
    size_t matched = 0;
    char c;
    // Searching "aaab" for "aab": two bytes match, the third a breaks the match, matched falls to
    // 1 and rises to 2 again, then b completes it. Four bytes were read, so the position is start
    // + 4 - 3 = start + 1.
    while (Read(&c, 1)) {
        while (matched > 0 && c != pattern[matched]) matched = fallback[matched - 1];
        if (c == pattern[matched]) ++matched;
        if (matched == n) {
            found = true;
            position = Tell() - n;
            break;
        }
    }
    // Rewinds on success as well as failure, since callers measure the distance from Tell() to the
    // position found.
    Seek(start);
    return found;
}

// ---------------------------------------------------------------------------------------------
// Output

bool cZKOStream::WriteBool(bool value) {
    const uint8 b = value ? 1 : 0;
    return Write(&b, 1);
}

bool cZKOStream::WriteInt8(int8 value) { return Write(&value, 1); }
bool cZKOStream::WriteUInt8(uint8 value) { return Write(&value, 1); }

bool cZKOStream::WriteUInt16(uint16 value) {
    const uint16 v = BigEndian() ? ByteSwap16(value) : value;
    return Write(&v, sizeof v);
}

bool cZKOStream::WriteUInt32(uint32 value) {
    const uint32 v = BigEndian() ? ByteSwap32(value) : value;
    return Write(&v, sizeof v);
}

bool cZKOStream::WriteUInt64(uint64 value) {
    const uint64 v = BigEndian() ? ByteSwap64(value) : value;
    return Write(&v, sizeof v);
}

bool cZKOStream::WriteInt16(int16 value) { return WriteUInt16(static_cast<uint16>(value)); }
bool cZKOStream::WriteInt32(int32 value) { return WriteUInt32(static_cast<uint32>(value)); }
bool cZKOStream::WriteInt64(int64 value) { return WriteUInt64(static_cast<uint64>(value)); }

bool cZKOStream::WriteFloat(float value) {
    uint32 v;
    std::memcpy(&v, &value, sizeof v);
    return WriteUInt32(v);
}

// Writes the count first and then the bytes without a terminator, the form ReadString expects. An
// empty text is just the four-byte count.
bool cZKOStream::WriteString(const char* text, uint32 length) {
    const char* pData = text;
    ZK_ASSERT_MSG(pData != nullptr, "pData != nullptr");
    // A count without its bytes, or one that reads back negative, would corrupt the stream.
    if ((pData == nullptr && length != 0) || length > static_cast<uint32>(INT32_MAX)) return false;
    if (!WriteInt32(static_cast<int32>(length))) return false;
    if (length == 0) return true;
    return Write(text, length);
}

bool cZKOStream::WriteString(const cZKString& text, uint32 mode) {
    const size_t length = text.Length();
    if (mode == kStringRaw) return Write(text.GetString(), length);
    // The line and prefixed forms narrow the length to 32 bits; unchecked, 4294967301 bytes would
    // be announced as 5. The raw form has returned already because it narrows nothing.
    if (length > UINT32_MAX) return false;
    if (mode == kStringLine) return WriteTerminated(text.GetString(), static_cast<uint32>(length), kLineEnd);
    return WriteString(text.GetString(), static_cast<uint32>(length));
}

bool cZKOStream::WriteTerminated(const char* text, uint32 length, char terminator) {
    const char* pData = text;
    ZK_ASSERT_MSG(pData != nullptr, "pData != nullptr");
    if (length != 0 && !Write(text, length)) return false;
    if (terminator == kNoTerminator) return false;
    return Write(&terminator, 1);
}

cZKOStream& operator<<(cZKOStream& stream, const cZKString& text) {
    stream.WriteString(text, cIZKOStream::kStringRaw);
    return stream;
}

void cZKIStream::SetAssetKey(const cIAssetKey* key) {
    // Dropped first, so if the allocation below gives null the stream does not go on using the
    // earlier key.
    mAssetKey.Release();
    // The same class the core factory makes for id 123, built here so that a stream never
    // depends on which factories a program registered.
    cAssetKey* fresh = new ZK_NEW(kMemMisc, "cAssetKey") cAssetKey();
    if (fresh == nullptr) return;
    fresh->Set(key);
    mAssetKey = fresh;
}
