#pragma once
// The framework's string: a NUL-terminated byte string with an explicit length, a cached hash,
// and conversions to and from UTF-16, JSON, URL and XML forms. Used by value almost everywhere.
#include <cstdarg>
#include <cstddef>
#include <string_view>
#include <vector>

#include "zkobject.h"

class cIAssetKey;
namespace Json {
class Value;
}

// An unset string has no buffer; an empty one has a buffer and length 0. Both read as "",
// but comparisons tell them apart.
class cZKString : public tAtomicKnown<cIObject> {
public:
    // Reserved positions: from the first character / to or from the last one.
    static constexpr size_t kBegin = static_cast<size_t>(-16);
    static constexpr size_t kEnd = static_cast<size_t>(-15);
    // Comparison modes: exact bytes; any other value ignores ASCII case.
    static constexpr int kExact = 1;
    static constexpr int kNoCase = 0;

    cZKString();
    cZKString(const cZKString& other);
    // Takes the other's buffer when it holds text; otherwise as the copy (an unset result).
    cZKString(cZKString&& other) noexcept;
    cZKString(const char* text, bool hashNow = false);
    cZKString(const char* bytes, size_t n, bool hashNow = false);
    explicit cZKString(size_t n, bool hashNow = false);
    explicit cZKString(const Json::Value& value, bool hashNow = false);
    explicit cZKString(const cIAssetKey& key);
    explicit cZKString(const cIAssetKey* key);
    ~cZKString() override;

    // Access.
    const char* GetString() const { return mText ? mText : ""; }
    char* GetBuffer() { return mText; }
    const char* GetBuffer() const { return mText; }
    size_t Length() const { return mLength; }
    size_t Capacity() const { return mCapacity; }
    bool IsUnset() const { return mText == nullptr; }
    char At(size_t i) const { return i < mLength ? mText[i] : '\0'; }
    // After writing into GetBuffer: sets the length when it fits the buffer.
    void SetLength(size_t n);
    void Clear();
    void Truncate(size_t n);
    // Room for n further bytes (the terminator included) beyond the current length.
    bool Reserve(size_t n);
    // Regrows to exactly length + n rounded up to 8; false on failure (the old buffer stays).
    bool Grow(size_t n);

    // Assignment: each replaces the text.
    void Assign(const char* text);
    void Assign(const void* bytes, size_t n);
    cZKString& operator=(const cZKString& other);
    cZKString& operator=(cZKString&& other) noexcept;
    cZKString& operator=(const char* text);
    size_t Set(const cZKString& other);
    // UTF-16 in, UTF-8 stored; unpaired surrogates become U+FFFD.
    void AssignWide(const char16_t* text, size_t count);
    cZKString& operator=(const char16_t* text);
    // Compact one-line JSON of the value.
    void AssignJson(const Json::Value& value);
    // The four bytes of the value, little-endian.
    void AssignInt32Bytes(int32 value);

    // Appending.
    void AppendChar(char c);
    void Append(const char* text);
    void AppendBytes(const void* bytes, size_t n);
    void AppendString(const cZKString& other);
    cZKString& operator+=(const cZKString& other);
    cZKString& operator+=(const char* text);
    void AppendFormat(const char* format, ...) ZK_PRINTF(2, 3);
    void AppendFormatV(const char* format, va_list args) ZK_PRINTF(2, 0);
    void AppendJson(const Json::Value& value);
    // n letters from A..Y and a..y, drawn from the secure source (they serve as OAuth state,
    // nonces and viewer tokens).
    void AppendRandomLetters(size_t n);

    // Formatting. Formatted returns a new string; Format replaces this one's text. (A static and
    // a member function cannot share one name and parameter list, hence two names.)
    [[nodiscard]] static cZKString Formatted(const char* format, ...) ZK_PRINTF(1, 2);
    void Format(const char* format, ...) ZK_PRINTF(2, 3);
    // Prints into the start of the own buffer with at most `size` bytes (clamped to the buffer);
    // the caller has reserved the room.
    void FormatV(const char* format, size_t size, va_list args) ZK_PRINTF(2, 0);

    // Comparison.
    int64 Compare(const cZKString& other, int mode = kExact) const;
    bool operator==(const cZKString& other) const { return Compare(other, kExact) == 0; }
    bool operator!=(const cZKString& other) const { return !(*this == other); }
    bool operator==(const char* text) const;
    bool operator!=(const char* text) const { return !(*this == text); }
    // Map order: unset < empty < non-empty texts in byte order.
    bool operator<(const cZKString& other) const;
    bool EqualsJson(const Json::Value& value) const;
    bool StartsWith(const cZKString& prefix, int mode = kExact) const;
    bool EndsWithChar(char c) const;

    // Search: indexes into this string, -1 when nothing is found.
    int64 Find(char c, size_t start = kBegin) const;
    int64 ReverseFind(char c, size_t start = kEnd) const;
    int64 FindString(const cZKString& pattern, size_t start = kBegin, int mode = kExact) const;
    int64 FindFirstOf(const cZKString& set, size_t start = kBegin, int mode = kExact) const;
    size_t CountPieces(const cZKString& separator) const;

    // Extraction.
    cZKString Left(size_t n) const;
    cZKString From(size_t n) const;
    cZKString Mid(size_t start, size_t end = kEnd) const;
    cZKString BeforeChar(char c) const;
    cZKString AfterLastChar(char c) const;
    cZKString Between(const cZKString& open, const cZKString& close) const;
    cZKString GetExtension() const;

    // Splitting; true when `out` grew.
    bool Tokenize(std::vector<cZKString>& out, const cZKString& delimiters) const;
    bool Split(std::vector<cZKString>& out, const cZKString& separator) const;

    // Modification.
    void Trim(char c = ' ');
    cZKString ReplaceChar(char from, char to) const;
    void ReplaceCharWithString(char c, const char* text);
    void MakeUpper();
    void MakeLower();
    cZKString ToUpper() const;
    cZKString ToLower() const;

    // Numbers: 0 for unset, empty or malformed text (any byte after the number).
    uint64 ToUint64(int base = 10) const;
    uint32 ToUint32(int base = 10) const;
    int32 ToInt32(int base = 10) const;
    float ToFloat() const;

    // Hash (HashString of the text), cached until the text changes.
    uint32 GetHash();
    uint32 PeekHash() const;

    // A UTF-16 copy owned by the string until the next call or its destruction; empty when the
    // text is not valid UTF-8. Never null.
    const char16_t* GetWide();

    // Encodings.
    cZKString UrlEncode() const;
    cZKString UriEncode() const;
    cZKString UrlDecode() const;
    cZKString XmlEscape(bool stripQuotes) const;
    cZKString XmlUnescape() const;

    // Parses the text; false for unset or empty text; throws on bad JSON (after logging).
    bool ToJson(Json::Value& out) const;

protected:
    // A constant's text: read in place from a literal, never written or freed (see
    // cZKStringConstant). An empty literal leaves the string without a buffer.
    struct tLiteral {};
    constexpr cZKString(tLiteral, const char* literal, size_t length)
        : mHash(0),
          mText(length > 0 ? const_cast<char*>(literal) : nullptr),
          mLength(length),
          mCapacity(length > 0 ? length + 1 : 0),
          mWide(nullptr) {}
    // Lets go of a literal before the destructor would free it.
    void ForgetLiteral() {
        mText = nullptr;
        mLength = 0;
        mCapacity = 0;
    }

private:
    // Makes room for n further bytes. With `keepOld` the previous buffer is handed back for the
    // caller to free after it has read from it (the source may lie in it).
    bool MakeRoom(size_t n, bool exact, char** keepOld);
    bool Regrow(size_t capacity, char** keepOld);
    bool Owns(const void* p) const;
    void FreeWide();

    uint32 mHash;
    char* mText;
    size_t mLength;
    size_t mCapacity;
    char16_t* mWide;
};

// A string constant built during constant initialisation, so it is usable from any static
// initialiser. Only ever read (it is declared const); a copy gets its own buffer.
class cZKStringConstant : public cZKString {
public:
    explicit constexpr cZKStringConstant(const char* literal)
        : cZKString(tLiteral{}, literal, std::char_traits<char>::length(literal)) {}
    ~cZKStringConstant() override { ForgetLiteral(); }
    cZKStringConstant(const cZKStringConstant&) = delete;
    cZKStringConstant& operator=(const cZKStringConstant&) = delete;
};

cZKString operator+(const cZKString& left, const cZKString& right);
cZKString operator+(const cZKString& left, const char* right);
cZKString operator+(const char* left, const cZKString& right);
