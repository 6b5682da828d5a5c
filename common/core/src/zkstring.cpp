/*
 * Implements a growable byte string that owns one heap buffer, tracks its length separately from
 * its capacity and may hold NUL bytes. Growth runs through MakeRoom, whose requests include the
 * terminating zero, and Regrow, which installs a new block and can hand back the old one while its
 * bytes are still needed. A cached hash of 0 means "not computed", so code that changes the text
 * must reset it. Wide text sits in a second buffer, rebuilt on each GetWide call. The void
 * assigning and appending methods do not report a failed allocation.
 */
#include "zkstring.h"

#include "zksecret.h"

#include <json/json.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>
#include <stdexcept>
#include <string>
#include <string_view>

#include "assetkey.h"
#include "zkassert.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zktime.h"

namespace {

// Blocks are labelled with a fixed name: a label taken from the text would copy the start of
// tokens and passwords into the pool reports.
constexpr const char* kTextLabel = "cZKString";
constexpr const char* kWideLabel = "ZKString::wchar_t";
// Nesting allowed in parsed JSON; deeper input comes from no honest peer.
constexpr int kJsonDepthLimit = 64;

// 13 gives 16, 16 stays 16 and 0 stays 0. Values within 7 of SIZE_MAX would wrap to a small size,
// which MakeRoom and Grow rule out before calling.
size_t RoundUp8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// ASCII character classes, independent of the C locale.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool IsAlpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// _strnicmp over exactly n bytes of both sides (callers guarantee both hold n bytes).
int NoCaseCompare(const char* a, const char* b, size_t n) {
    // Bytes are compared as unsigned after lowering, so UTF-8 bytes from 0x80 up sort after ASCII
    // whatever the signedness of char. Only A to Z are folded.
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ca = static_cast<unsigned char>(Lower(a[i]));
        const unsigned char cb = static_cast<unsigned char>(Lower(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
}

// Every mode other than kExact ignores case. Both sides must hold at least n bytes, as no
// terminator is looked for.
bool SameBytes(const char* a, const char* b, size_t n, int mode) {
    return mode == cZKString::kExact ? std::memcmp(a, b, n) == 0 : NoCaseCompare(a, b, n) == 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsUnreserved(unsigned char c) {
    return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above U+10FFFF.
// Returns the UTF-16 length, or -1 for invalid input; writes when out is not null.
int64 Utf8ToUtf16(const char* text, size_t n, char16_t* out) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    int64 units = 0;
    while (i < n) {
        const unsigned char c = s[i];
        uint32 cp;
        size_t extra;
        // The smallest code point that needs this many bytes. It rejects overlong forms: C0 AF
        // decodes to 0x2F, which is below 0x80.
        uint32 min;
        if (c < 0x80) {
            cp = c, extra = 0, min = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F, extra = 1, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F, extra = 2, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07, extra = 3, min = 0x10000;
        } else {
            return -1;
        }
        // Checked before the continuation bytes are touched, so a sequence cut off at the end of
        // the text is refused without reading past n. i < n holds here, so the subtraction cannot
        // wrap.
        if (extra > n - i - 1) return -1;
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
        // 0x20AC.
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return -1;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
        i += extra + 1;
        if (cp >= 0x10000) {
            if (out) {
                out[units] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                out[units + 1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            }
            units += 2;
        } else {
            if (out) out[units] = static_cast<char16_t>(cp);
            units += 1;
        }
    }
    return units;
}

// Appends one code point as UTF-8 to a small buffer; returns the byte count.
size_t EncodeUtf8(uint32 cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

const Json::StreamWriterBuilder& CompactWriter() {
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        // An empty indentation makes the JSON writer put everything on one line without padding.
        b["indentation"] = "";
        return b;
    }();
    return builder;
}

// The compact text of a JSON value, handed to `take`. Each thread keeps one writer, stream and
// buffer: making the writer and a string stream per value cost more than writing a small one.
template <class tTake>
void WriteCompact(const Json::Value& value, tTake&& take) {
    // The sink has no put area, so single characters arrive through overflow and runs through
    // xsputn, and both append to mText.
    class cSink : public std::streambuf {
    public:
        std::string mText;

    protected:
        int_type overflow(int_type c) override {
            if (!traits_type::eq_int_type(c, traits_type::eof())) mText.push_back(traits_type::to_char_type(c));
            return traits_type::not_eof(c);
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            mText.append(s, static_cast<size_t>(n));
            return n;
        }
    };
    struct cThreadWriter {
        // Must stay declared before mStream, which is built with its address.
        cSink mSink;
        std::ostream mStream{&mSink};
        std::unique_ptr<Json::StreamWriter> mWriter{CompactWriter().newStreamWriter()};
        bool mBusy = false;
    };
    thread_local cThreadWriter tWriter;
    if (tWriter.mBusy) {
        // Never expected (the writer calls nothing back), but a nested use must not share it.
        const std::string text = Json::writeString(CompactWriter(), value);
        take(text.data(), text.size());
        return;
    }
    // Marks the writer busy for the scope and clears the flag in the destructor, so an exception
    // from the writer or from `take` cannot leave it stuck. The destructor runs after `take`,
    // which keeps the text alive for it.
    struct cUse {
        cThreadWriter& mW;
        explicit cUse(cThreadWriter& w) : mW(w) {
            mW.mBusy = true;
            mW.mSink.mText.clear();
            mW.mStream.clear();
        }
        ~cUse() {
            // One large value must not keep its buffer for the thread's life.
            if (mW.mSink.mText.capacity() > 64 * 1024) std::string().swap(mW.mSink.mText);
            mW.mBusy = false;
        }
    } use(tWriter);
    tWriter.mWriter->write(value, &tWriter.mStream);
    take(tWriter.mSink.mText.data(), tWriter.mSink.mText.size());
}

const Json::CharReaderBuilder& FullReader() {
    static const Json::CharReaderBuilder builder = [] {
        Json::CharReaderBuilder b;
        b["allowComments"] = true;
        // Accepts a root that is not an object or array, such as a bare number or string.
        b["strictRoot"] = false;
        b["collectComments"] = true;
        // Going past this depth makes the parser throw instead of returning false, so ToJson has
        // to handle Json::Exception as well as a failed parse.
        b["stackLimit"] = kJsonDepthLimit;
        return b;
    }();
    return builder;
}


}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and storage

cZKString::cZKString() : mHash(0), mText(nullptr), mLength(0), mCapacity(0), mWide(nullptr) {}

cZKString::cZKString(const cZKString& other)
    : tAtomicKnown<cIObject>(), mHash(0), mText(nullptr), mLength(0), mCapacity(0), mWide(nullptr) {
    Assign(other.mText, other.mLength);
}

// Takes over the buffer and leaves the source empty but usable. The wide buffer is not moved: each
// string frees its own. A source of length 0 keeps its buffer, and the new string starts with
// none.
cZKString::cZKString(cZKString&& other) noexcept : cZKString() {
    if (other.mLength == 0) return;
    mText = other.mText;
    mLength = other.mLength;
    mCapacity = other.mCapacity;
    mHash = other.mHash;
    other.mText = nullptr;
    other.mLength = 0;
    other.mCapacity = 0;
    other.mHash = 0;
}

cZKString::cZKString(const char* text, bool hashNow) : cZKString() {
    Assign(text);
    if (hashNow) GetHash();
}

cZKString::cZKString(const char* bytes, size_t n, bool hashNow) : cZKString() {
    Assign(bytes, n);
    if (hashNow) GetHash();
}

// Only reserves room for n bytes, terminator included; the length stays 0.
cZKString::cZKString(size_t n, bool hashNow) : cZKString() {
    Reserve(n);
    if (hashNow) GetHash();
}

cZKString::cZKString(const Json::Value& value, bool hashNow) : cZKString() {
    AssignJson(value);
    if (hashNow) GetHash();
}

cZKString::cZKString(const cIAssetKey& key) : cZKString() { Assign(key.GetKeyName()); }

cZKString::cZKString(const cIAssetKey* key) : cZKString() {
    if (key) Assign(key->GetKeyName());
}

cZKString::~cZKString() {
    if (mText) ZKMem::Free(mText);
    mText = nullptr;
    mLength = 0;
    mCapacity = 0;
    FreeWide();
}

void cZKString::FreeWide() {
    if (mWide) ZKMem::Free(mWide);
    mWide = nullptr;
}

// Covers the whole capacity, not just the text, so the terminator and spare bytes count as owned
// too.
bool cZKString::Owns(const void* p) const {
    // Compared as integers: relational operators on unrelated pointers are unspecified.
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t b = reinterpret_cast<uintptr_t>(mText);
    return mText != nullptr && a >= b && a < b + mCapacity;
}

// The capacity must be at least mLength. On failure the current text is untouched. With keepOld
// the caller becomes the owner of the old block and must free it, otherwise it is freed here.
bool cZKString::Regrow(size_t capacity, char** keepOld) {
    if (capacity == 0) return false;
    char* fresh = static_cast<char*>(ZKMem::Alloc(kMemStrings, kTextLabel, capacity, 1, __FILE__, __LINE__));
    if (fresh == nullptr) return false;
    // Zero filling also supplies the terminator after the copied text whenever the capacity
    // exceeds the length.
    std::memset(fresh, 0, capacity);
    if (mText) std::memcpy(fresh, mText, mLength);
    if (keepOld)
        *keepOld = mText;
    else if (mText)
        ZKMem::Free(mText);
    mText = fresh;
    mCapacity = capacity;
    return true;
}

// n is the room wanted beyond the current length, including the terminator. keepOld receives null
// when the buffer was large enough, so callers may free it on a simple non-null test.
bool cZKString::MakeRoom(size_t n, bool exact, char** keepOld) {
    mHash = 0;
    if (keepOld) *keepOld = nullptr;
    // Leaves space for the rounding as well, so neither the sum nor RoundUp8 can wrap.
    if (n > SIZE_MAX - 8 - mLength) return false;
    const size_t need = mLength + n;
    if (mText && need <= mCapacity) return true;
    // With length 15 and capacity 16, AppendChar asks for 2: the need is 17, which rounds to 24,
    // and doubling raises it to 32. An exact request would stop at 24.
    size_t capacity = RoundUp8(need);
    // Appends grow geometrically so that building a text byte by byte stays linear.
    if (!exact && mCapacity <= SIZE_MAX / 4 && capacity < mCapacity * 2) capacity = mCapacity * 2;
    return Regrow(capacity, keepOld);
}

bool cZKString::Reserve(size_t n) { return MakeRoom(n, true, nullptr); }

// Unlike Reserve, this reallocates even when the buffer is large enough, and so may shrink it:
// length 5 with capacity 64 and n = 0 ends with capacity 8.
bool cZKString::Grow(size_t n) {
    mHash = 0;
    if (n > SIZE_MAX - 8 - mLength) return false;
    if (n == 0 && mText == nullptr) return false;
    // Never below the text and its terminator: a zero request must not cut the buffer to the
    // bare length.
    return Regrow(RoundUp8(mLength + (n > 0 ? n : 1)), nullptr);
}

// For use after bytes were written straight into the buffer. A length that leaves no room for the
// terminator is ignored, and raising the length exposes whatever bytes are there.
void cZKString::SetLength(size_t n) {
    mHash = 0;
    if (mText && n < mCapacity) {
        mLength = n;
        mText[n] = '\0';
    }
}

// Keeps the buffer for reuse. A cleared string therefore differs from one that never had a buffer,
// which matters to operator== and operator<.
void cZKString::Clear() {
    mHash = 0;
    mLength = 0;
    if (mText) mText[0] = '\0';
}

void cZKString::Truncate(size_t n) {
    if (mLength > 0 && n < mLength) {
        mText[n] = '\0';
        mLength = n;
        mHash = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Assignment

void cZKString::Assign(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        Clear();
        return;
    }
    Assign(text, std::strlen(text));
}

// The length decides, so NUL bytes are stored like others. After a failed allocation the string is
// left empty, since it was cleared first.
void cZKString::Assign(const void* bytes, size_t n) {
    if (bytes != nullptr && n > 0 && Owns(bytes)) {
        // A slice of this very text: move it down in place (clearing first would clobber it).
        std::memmove(mText, bytes, n);
        mLength = n;
        mText[n] = '\0';
        mHash = 0;
        return;
    }
    Clear();
    if (bytes == nullptr || n == 0) return;
    if (!MakeRoom(n + 1, true, nullptr)) return;
    std::memcpy(mText, bytes, n);
    mLength = n;
    mText[n] = '\0';
}

cZKString& cZKString::operator=(const cZKString& other) {
    if (this != &other) Assign(other.mText, other.mLength);
    return *this;
}

// An empty source leaves this string's buffer in place, cleared. Otherwise that buffer is freed
// and the source's adopted. Wide text is not transferred, so a pointer from GetWide still shows
// the text as it was at that call.
cZKString& cZKString::operator=(cZKString&& other) noexcept {
    if (this == &other) return *this;
    if (other.mLength == 0) {
        Clear();
        return *this;
    }
    if (mText) ZKMem::Free(mText);
    mText = other.mText;
    mLength = other.mLength;
    mCapacity = other.mCapacity;
    mHash = other.mHash;
    other.mText = nullptr;
    other.mLength = 0;
    other.mCapacity = 0;
    other.mHash = 0;
    return *this;
}

cZKString& cZKString::operator=(const char* text) {
    Assign(text);
    return *this;
}

size_t cZKString::Set(const cZKString& other) {
    *this = other;
    return mLength;
}

void cZKString::AssignWide(const char16_t* text, size_t count) {
    Clear();
    if (text == nullptr || count == 0) return;
    // Measure first so the text is stored with one allocation.
    size_t bytes = 0;
    // Both loops must pair surrogates by the same test, or the measured size would not match the
    // bytes written.
    for (size_t i = 0; i < count; ++i) {
        const uint32 u = text[i];
        if (u < 0x80)
            bytes += 1;
        else if (u < 0x800)
            bytes += 2;
        else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            bytes += 4;
            ++i;
        } else
            bytes += 3;  // a BMP character, or U+FFFD for an unpaired surrogate
    }
    if (!MakeRoom(bytes + 1, true, nullptr)) return;
    char* out = mText;
    for (size_t i = 0; i < count; ++i) {
        uint32 cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in
            // UTF-8.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        out += EncodeUtf8(cp, out);
    }
    mLength = bytes;
    mText[mLength] = '\0';
}

cZKString& cZKString::operator=(const char16_t* text) {
    Clear();
    if (text == nullptr) return *this;
    size_t count = 0;
    while (text[count] != 0) ++count;
    AssignWide(text, count);
    return *this;
}

void cZKString::AssignJson(const Json::Value& value) {
    WriteCompact(value, [this](const char* text, size_t n) { Assign(text, n); });
}

// Stores the value as four raw bytes, lowest first, on a host of either byte order: 1 becomes 01
// 00 00 00. The explicit length is needed because such bytes often contain zeros.
void cZKString::AssignInt32Bytes(int32 value) {
    const uint32 u = static_cast<uint32>(value);
    const char bytes[4] = {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                           static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
    Assign(bytes, 4);
}

// ---------------------------------------------------------------------------------------------
// Appending

void cZKString::AppendChar(char c) {
    // Two bytes: the character and the terminator.
    if (!MakeRoom(2, false, nullptr)) return;
    mText[mLength++] = c;
    mText[mLength] = '\0';
}

void cZKString::Append(const char* text) {
    if (text == nullptr) return;
    AppendBytes(text, std::strlen(text));
}

// If the allocation fails the text stays as it was. n arrives by value, so appending a string to
// itself copies its original length even though mLength changes.
void cZKString::AppendBytes(const void* bytes, size_t n) {
    if (bytes == nullptr || n == 0) return;
    // The source may be this text itself: keep the old buffer alive until the copy is done.
    char* old = nullptr;
    if (!MakeRoom(n + 1, false, &old)) return;
    std::memcpy(mText + mLength, bytes, n);
    mLength += n;
    mText[mLength] = '\0';
    if (old) ZKMem::Free(old);
}

void cZKString::AppendString(const cZKString& other) { AppendBytes(other.mText, other.mLength); }

cZKString& cZKString::operator+=(const cZKString& other) {
    AppendString(other);
    return *this;
}

cZKString& cZKString::operator+=(const char* text) {
    Append(text);
    return *this;
}

void cZKString::AppendFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    AppendFormatV(format, args);
    va_end(args);
}

void cZKString::AppendFormatV(const char* format, va_list args) {
    va_list measure;
    // A va_list is used up by vsnprintf, so measuring runs on a copy and printing on the original.
    va_copy(measure, args);
    const int m = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (m < 0) return;
    // Arguments may point into this text: the old buffer lives until printing is done.
    char* old = nullptr;
    if (!MakeRoom(static_cast<size_t>(m) + 1, false, &old)) return;
    const int printed = std::vsnprintf(mText + mLength, static_cast<size_t>(m) + 1, format, args);
    if (printed > 0) mLength += static_cast<size_t>(printed < m ? printed : m);
    mText[mLength] = '\0';
    if (old) ZKMem::Free(old);
}

void cZKString::AppendJson(const Json::Value& value) {
    WriteCompact(value, [this](const char* text, size_t n) { AppendBytes(text, n); });
}

void cZKString::AppendRandomLetters(size_t n) {
    if (n == 0 || !MakeRoom(n + 1, true, nullptr)) return;
    // One secure byte per letter: below 250 its bit 0 picks the case (1 upper) and its upper
    // bits one of 25 letters evenly (the range excludes its top, so Z and z never occur).
    uint8 pool[64];
    // Starts as "used up", so the first pass fills the pool.
    size_t used = sizeof pool;
    size_t added = 0;
    while (added < n) {
        if (used == sizeof pool) {
            // When secure bytes run out the loop stops, and the text gains fewer than n letters;
            // the length counts only those actually written.
            if (!ZKRandom::SecureBytes(pool, sizeof pool)) break;
            used = 0;
        }
        const uint8 b = pool[used++];
        // 250 is 2 * 125, so b >> 1 runs from 0 to 124 and each of the 25 remainders comes up five
        // times. Keeping the bytes above would favour the first letters. For example, 77 is odd
        // and 38 % 25 is 13, which gives N.
        if (b >= 250) continue;
        const char base = (b & 1) ? 'A' : 'a';
        mText[mLength + added++] = static_cast<char>(base + (b >> 1) % 25);
    }
    mLength += added;
    mText[mLength] = '\0';
}

cZKString operator+(const cZKString& left, const cZKString& right) {
    cZKString out(left);
    out.AppendString(right);
    return out;
}

cZKString operator+(const cZKString& left, const char* right) {
    cZKString out(left);
    out.Append(right);
    return out;
}

cZKString operator+(const char* left, const cZKString& right) {
    cZKString out(left);
    out.AppendString(right);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Formatting

cZKString cZKString::Formatted(const char* format, ...) {
    cZKString out;
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int m = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // The size includes the terminator. A format that cannot be measured, or a failed allocation,
    // yields an empty string.
    if (m >= 0 && out.Reserve(static_cast<size_t>(m) + 1)) out.FormatV(format, static_cast<size_t>(m) + 1, args);
    va_end(args);
    return out;
}

void cZKString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int m = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // Printed into a fresh buffer: an argument may be this very text.
    cZKString fresh;
    if (m >= 0 && fresh.Reserve(static_cast<size_t>(m) + 1)) fresh.FormatV(format, static_cast<size_t>(m) + 1, args);
    va_end(args);
    if (fresh.mText == nullptr) {
        Clear();
        return;
    }
    // Freed only now that printing is over. Ownership then passes from fresh to this string, and
    // fresh is emptied so that its destructor does not free the same block.
    if (mText) ZKMem::Free(mText);
    mText = fresh.mText;
    mLength = fresh.mLength;
    mCapacity = fresh.mCapacity;
    mHash = 0;
    fresh.mText = nullptr;
    fresh.mLength = fresh.mCapacity = 0;
}

// Prints over the text from its start and never allocates, so room has to be reserved beforehand;
// without a buffer it does nothing.
void cZKString::FormatV(const char* format, size_t size, va_list args) {
    mHash = 0;
    if (mText == nullptr || size == 0) return;
    if (size > mCapacity) size = mCapacity;
    const int printed = std::vsnprintf(mText, size, format, args);
    // A short size truncates the text: the length never exceeds what the buffer holds.
    size_t length = printed > 0 ? static_cast<size_t>(printed) : 0;
    // vsnprintf returns the full length it wanted, not what it stored: with size 8 and 12
    // characters to print, the length becomes 7.
    if (length > size - 1) length = size - 1;
    mLength = length;
    mText[mLength] = '\0';
}

// ---------------------------------------------------------------------------------------------
// Comparison

int64 cZKString::Compare(const cZKString& other, int mode) const {
    if (mLength > 0 && other.mLength == 0) return 1;
    if (mLength == 0 && other.mLength > 0) return -1;
    if (mText == nullptr) return -1;
    if (mode == kExact) {
        // Byte order over the whole lengths: texts may hold NUL bytes.
        const size_t n = mLength < other.mLength ? mLength : other.mLength;
        // The length test keeps memcmp away from a null buffer when both texts are empty.
        const int r = n ? std::memcmp(mText, other.mText, n) : 0;
        if (r != 0) return r < 0 ? -1 : 1;
        if (mLength == other.mLength) return 0;
        return mLength < other.mLength ? -1 : 1;
    }
    // Only this string's length is compared, so a prefix of the other text compares equal;
    // past the other's end its terminator takes part, as _strnicmp would see it.
    if (mLength <= other.mLength) return NoCaseCompare(mText, other.mText, mLength);
    const int r = NoCaseCompare(mText, other.mText, other.mLength);
    if (r != 0) return r;
    return static_cast<unsigned char>(Lower(mText[other.mLength])) != 0 ? 1 : 0;
}

// A string without a buffer equals only a null pointer, while a cleared one equals "". Comparing
// lengths first means a text with an embedded NUL never equals a C string.
bool cZKString::operator==(const char* text) const {
    if (mText == nullptr) return text == nullptr;
    if (text == nullptr) return false;
    return std::strlen(text) == mLength && std::memcmp(mText, text, mLength) == 0;
}

// States without text are settled before Compare: no buffer sorts first, then a buffer of length
// 0, then real text. Equal states give false, as a strict ordering requires.
bool cZKString::operator<(const cZKString& other) const {
    if (mText == nullptr) return other.mText != nullptr;
    if (other.mText == nullptr) return false;
    if (mLength == 0) return other.mLength > 0;
    if (other.mLength == 0) return false;
    return Compare(other, kExact) < 0;
}

// No buffer corresponds to JSON null. Otherwise only JSON strings can match, so the text 5 does
// not equal the number 5.
bool cZKString::EqualsJson(const Json::Value& value) const {
    if (mText == nullptr) return value.isNull();
    if (!value.isString()) return false;
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!value.getString(&begin, &end)) return mLength == 0;
    const size_t n = static_cast<size_t>(end - begin);
    return n == mLength && (n == 0 || std::memcmp(begin, mText, n) == 0);
}

// An empty prefix does not count as a match.
bool cZKString::StartsWith(const cZKString& prefix, int mode) const {
    if (mLength == 0 || prefix.mLength == 0 || prefix.mLength > mLength) return false;
    return SameBytes(mText, prefix.mText, prefix.mLength, mode);
}

bool cZKString::EndsWithChar(char c) const { return mLength > 0 && mText[mLength - 1] == c; }

// ---------------------------------------------------------------------------------------------
// Search

int64 cZKString::Find(char c, size_t start) const {
    if (start == kBegin) start = 0;
    if (mLength == 0 || start >= mLength) return -1;
    const void* p = std::memchr(mText + start, c, mLength - start);
    return p ? static_cast<const char*>(p) - mText : -1;
}

int64 cZKString::ReverseFind(char c, size_t start) const {
    if (mLength == 0) return -1;
    if (start == kEnd) start = mLength - 1;
    if (start >= mLength) return -1;
    // start itself is examined first. Testing before the decrement lets the unsigned index reach 0
    // without wrapping: in "a.b.c" with start 2, a search for the dot checks 2, then 1, and
    // returns 1.
    for (size_t i = start + 1; i-- > 0;)
        if (mText[i] == c) return static_cast<int64>(i);
    return -1;
}

int64 cZKString::FindString(const cZKString& pattern, size_t start, int mode) const {
    if (start == kBegin) start = 0;
    if (mLength == 0 || start >= mLength || pattern.mLength == 0) return -1;
    // start is below mLength here, so the subtraction cannot wrap.
    if (pattern.mLength > mLength - start) return -1;
    const std::string_view text(mText, mLength);
    const std::string_view pat(pattern.mText, pattern.mLength);
    if (mode == kExact) {
        const size_t at = text.find(pat, start);
        return at == std::string_view::npos ? -1 : static_cast<int64>(at);
    }
    const char first = Lower(pat[0]);
    for (size_t i = start; i + pat.size() <= mLength; ++i) {
        // The first character is compared alone to skip most positions cheaply; the remaining
        // bytes are compared after it matches.
        if (Lower(mText[i]) == first && NoCaseCompare(mText + i + 1, pat.data() + 1, pat.size() - 1) == 0)
            return static_cast<int64>(i);
    }
    return -1;
}

// Returns the earliest position in this text holding any character of the set, not a position in
// the set: "key=v;x" with ";=" gives 3.
int64 cZKString::FindFirstOf(const cZKString& set, size_t start, int mode) const {
    if (start == kBegin) start = 0;
    if (mLength == 0 || start >= mLength || set.mLength == 0) return -1;
    for (size_t i = start; i < mLength; ++i) {
        const char c = mode == kExact ? mText[i] : Lower(mText[i]);
        for (size_t k = 0; k < set.mLength; ++k) {
            const char s = mode == kExact ? set.mText[k] : Lower(set.mText[k]);
            if (c == s) return static_cast<int64>(i);
        }
    }
    return -1;
}

size_t cZKString::CountPieces(const cZKString& separator) const {
    if (mLength == 0) return 0;
    // An empty separator occurs nowhere (it would otherwise match at every position forever).
    if (separator.mLength == 0) return 1;
    const std::string_view text(mText, mLength);
    const std::string_view sep(separator.mText, separator.mLength);
    size_t count = 1;
    // Matches do not overlap, as each search resumes after the last separator. Empty pieces count,
    // a trailing one too: "a," gives 2 here, while Split yields one piece for it.
    for (size_t at = text.find(sep); at != std::string_view::npos; at = text.find(sep, at + sep.size())) ++count;
    return count;
}

// ---------------------------------------------------------------------------------------------
// Extraction

cZKString cZKString::Left(size_t n) const {
    if (n == kBegin) return cZKString();
    if (n == kEnd || n == static_cast<size_t>(-1)) return *this;
    if (n > mLength) return cZKString();
    return cZKString(mText, n);
}

cZKString cZKString::From(size_t n) const {
    if (n >= mLength) return cZKString();
    return cZKString(mText + n, mLength - n);
}

// end is exclusive and is cut to the length: "abcdef" with 2 and 4 gives "cd".
cZKString cZKString::Mid(size_t start, size_t end) const {
    if (start == kBegin) start = 0;
    if (end == kEnd || end == static_cast<size_t>(-1) || end > mLength) end = mLength;
    if (mLength == 0 || start >= mLength || end <= start) return cZKString();
    return cZKString(mText + start, end - start);
}

cZKString cZKString::BeforeChar(char c) const {
    if (c == '\0') return cZKString();
    const int64 at = Find(c, kBegin);
    // Without the character the whole text counts as lying before it. AfterLastChar follows the
    // same rule, so a plain file name passes through a search for a slash unchanged.
    if (at < 0) return *this;
    return cZKString(mText, static_cast<size_t>(at));
}

cZKString cZKString::AfterLastChar(char c) const {
    const int64 at = ReverseFind(c, kEnd);
    if (at < 0) return *this;
    return From(static_cast<size_t>(at) + 1);
}

cZKString cZKString::Between(const cZKString& open, const cZKString& close) const {
    const int64 a = FindString(open, kBegin, kExact);
    if (a < 0) return cZKString();
    const size_t inner = static_cast<size_t>(a) + open.mLength;
    // The closing mark is searched only after the opening one, so both may be the same text. For
    // "[ x ]" the inner range is 1 to 4, and trimming leaves "x".
    const int64 b = FindString(close, inner, kExact);
    if (b < 0) return cZKString();
    cZKString out = Mid(inner, static_cast<size_t>(b));
    out.Trim(' ');
    return out;
}

cZKString cZKString::GetExtension() const {
    const int64 at = ReverseFind('.', kEnd);
    if (at < 0) return cZKString();
    return From(static_cast<size_t>(at) + 1);
}

// ---------------------------------------------------------------------------------------------
// Splitting

bool cZKString::Tokenize(std::vector<cZKString>& out, const cZKString& delimiters) const {
    const size_t before = out.size();
    const std::string_view delims(delimiters.GetString(), delimiters.mLength);
    size_t i = 0;
    while (i < mLength) {
        while (i < mLength && delims.find(mText[i]) != std::string_view::npos) ++i;
        const size_t begin = i;
        while (i < mLength && delims.find(mText[i]) == std::string_view::npos) ++i;
        // Nothing but delimiters was left, so no empty piece is added for them.
        if (i == begin) break;
        out.emplace_back(mText + begin, i - begin);
    }
    return out.size() > before;
}

bool cZKString::Split(std::vector<cZKString>& out, const cZKString& separator) const {
    const size_t before = out.size();
    if (mLength == 0) return false;
    // A single space is a special case: it stands for runs of any ASCII whitespace, and no empty
    // pieces come out.
    if (separator.mLength == 1 && separator.mText[0] == ' ') {
        size_t i = 0;
        while (i < mLength) {
            while (i < mLength && IsSpace(static_cast<unsigned char>(mText[i]))) ++i;
            const size_t begin = i;
            while (i < mLength && !IsSpace(static_cast<unsigned char>(mText[i]))) ++i;
            if (i > begin) out.emplace_back(mText + begin, i - begin);
        }
        return out.size() > before;
    }
    if (separator.mLength == 0) {
        // Nothing separates: the whole text is the one piece.
        out.push_back(*this);
        return true;
    }
    const std::string_view text(mText, mLength);
    const std::string_view sep(separator.mText, separator.mLength);
    size_t begin = 0;
    // The separator is matched as a whole and empty pieces between two of them are kept: "a,,b"
    // gives "a", "" and "b".
    for (size_t at = text.find(sep); at != std::string_view::npos; at = text.find(sep, begin)) {
        out.emplace_back(mText + begin, at - begin);
        begin = at + sep.size();
    }
    if (begin < mLength) out.emplace_back(mText + begin, mLength - begin);
    return out.size() > before;
}

// ---------------------------------------------------------------------------------------------
// Modification

void cZKString::Trim(char c) {
    mHash = 0;
    if (mLength == 0) return;
    // ASCII whitespace is stripped along with c, in any mixture: trimming x from "x a x" leaves
    // "a".
    auto strip = [c](char b) { return b == c || IsSpace(static_cast<unsigned char>(b)); };
    size_t begin = 0;
    size_t end = mLength;
    while (begin < end && strip(mText[begin])) ++begin;
    while (end > begin && strip(mText[end - 1])) --end;
    if (begin > 0) std::memmove(mText, mText + begin, end - begin);
    mLength = end - begin;
    mText[mLength] = '\0';
}

// A zero byte as `to` deletes the character. The result is never longer than the source, so one
// reservation lets the loop write directly.
cZKString cZKString::ReplaceChar(char from, char to) const {
    cZKString out;
    if (mLength == 0) return out;
    if (!out.Reserve(mLength + 1)) return out;
    for (size_t i = 0; i < mLength; ++i) {
        if (mText[i] != from)
            out.mText[out.mLength++] = mText[i];
        else if (to != '\0')
            out.mText[out.mLength++] = to;
    }
    out.mText[out.mLength] = '\0';
    return out;
}

void cZKString::ReplaceCharWithString(char c, const char* text) {
    if (mLength == 0) return;
    const size_t textLength = text ? std::strlen(text) : 0;
    // Built separately, so text may point into this string. The reservation is only a starting
    // size, since appending grows it when the replacement is longer than one byte.
    cZKString out(mLength + 1);
    for (size_t i = 0; i < mLength; ++i) {
        if (mText[i] != c)
            out.AppendChar(mText[i]);
        else
            out.AppendBytes(text, textLength);
    }
    *this = out;
}

// ASCII letters only: bytes of multi-byte UTF-8 characters pass unchanged, so the encoding stays
// intact.
void cZKString::MakeUpper() {
    mHash = 0;
    for (size_t i = 0; i < mLength; ++i) mText[i] = Upper(mText[i]);
}

void cZKString::MakeLower() {
    mHash = 0;
    for (size_t i = 0; i < mLength; ++i) mText[i] = Lower(mText[i]);
}

cZKString cZKString::ToUpper() const {
    cZKString out(*this);
    out.MakeUpper();
    return out;
}

cZKString cZKString::ToLower() const {
    cZKString out(*this);
    out.MakeLower();
    return out;
}

// ---------------------------------------------------------------------------------------------
// Numbers. `long` is 64-bit here; the 32-bit conversions saturate and wrap exactly as the C
// functions do on a 32-bit long.

uint64 cZKString::ToUint64(int base) const {
    if (mLength == 0) return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(mText, &end, base);
    // The whole text has to be a number: "12ab", "12 " and text with an embedded NUL all give 0,
    // which a caller cannot tell from a real zero. Leading whitespace is accepted.
    if (end != mText + mLength) return 0;
    return static_cast<uint64>(v);
}

uint32 cZKString::ToUint32(int base) const {
    if (mLength == 0) return 0;
    size_t i = 0;
    while (i < mLength && IsSpace(static_cast<unsigned char>(mText[i]))) ++i;
    const bool negative = i < mLength && mText[i] == '-';
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(mText, &end, base);
    const bool range = errno == ERANGE;
    // Completeness is tested before the range, so an overlong number followed by other characters
    // gives 0 rather than the maximum.
    if (end != mText + mLength) return 0;
    if (range) return 0xFFFFFFFFu;
    // strtoull hands back the negated magnitude; 32-bit strtoul saturates on the magnitude and
    // then negates within 32 bits.
    const unsigned long long magnitude = negative ? 0ull - v : v;
    if (magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    const uint32 m32 = static_cast<uint32>(magnitude);
    return negative ? 0u - m32 : m32;
}

int32 cZKString::ToInt32(int base) const {
    if (mLength == 0) return 0;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(mText, &end, base);
    if (end != mText + mLength) return 0;
    // strtoll saturates at 64 bits itself, so these two tests also cover numbers of any length:
    // "3000000000" gives 2147483647.
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32>(v);
}

float cZKString::ToFloat() const {
    if (mLength == 0) return 0.0f;
    char* end = nullptr;
    // strtof takes its decimal point from the C locale and also accepts words such as "inf" and
    // "nan".
    const float v = std::strtof(mText, &end);
    if (end != mText + mLength) return 0.0f;
    return v;
}

// ---------------------------------------------------------------------------------------------
// Hash and wide text

uint32 cZKString::GetHash() {
    // A text whose hash really is 0 is simply hashed again on each call.
    if (mHash == 0) mHash = HashString(GetString(), mLength);
    return mHash;
}

uint32 cZKString::PeekHash() const { return mHash != 0 ? mHash : HashString(GetString(), mLength); }

// The pointer stays valid until the next GetWide call or the string's destruction, and later
// changes to the text do not show in it. Invalid UTF-8 gives an empty wide string, not a partial
// one.
const char16_t* cZKString::GetWide() {
    static const char16_t kEmpty[1] = {0};
    FreeWide();
    int64 units = mLength ? Utf8ToUtf16(mText, mLength, nullptr) : 0;
    if (units < 0) units = 0;
    const size_t bytes = (static_cast<size_t>(units) + 1) * sizeof(char16_t);
    mWide = static_cast<char16_t*>(ZKMem::Alloc(kMemStrings, kWideLabel, bytes, 1, __FILE__, __LINE__));
    if (mWide == nullptr) return kEmpty;
    // Supplies the terminating unit, which Utf8ToUtf16 does not write.
    std::memset(mWide, 0, bytes);
    if (units > 0) Utf8ToUtf16(mText, mLength, mWide);
    return mWide;
}

// ---------------------------------------------------------------------------------------------
// Encodings

cZKString cZKString::UrlEncode() const {
    static const char kHex[] = "0123456789abcdef";
    cZKString out(mLength + 1);
    for (size_t i = 0; i < mLength; ++i) {
        // Unsigned, because a negative char would index outside the digit table.
        const unsigned char c = static_cast<unsigned char>(mText[i]);
        if (IsUnreserved(c)) {
            out.AppendChar(static_cast<char>(c));
        } else if (c == ' ') {
            out.AppendChar('+');
        } else {
            const char enc[3] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
            out.AppendBytes(enc, 3);
        }
    }
    return out;
}

cZKString cZKString::UriEncode() const {
    cZKString out(mLength + 1);
    for (size_t i = 0; i < mLength; ++i) {
        const unsigned char c = static_cast<unsigned char>(mText[i]);
        if (IsUnreserved(c))
            out.AppendChar(static_cast<char>(c));
        else if (c == ' ')
            out.AppendBytes("%20", 3);
        else
            out.AppendFormat("%%%02X", c);
    }
    return out;
}

// Decodes once, so "%2541" becomes "%41" and no further. An escape may produce a NUL byte, so use
// the result by its length.
cZKString cZKString::UrlDecode() const {
    cZKString out(mLength + 1);
    for (size_t i = 0; i < mLength; ++i) {
        const char c = mText[i];
        if (c == '+') {
            out.AppendChar(' ');
        } else if (c == '%') {
            // Drops only the percent sign: "100%" becomes "100" and "%4" becomes "4".
            if (i + 2 >= mLength) continue;  // not followed by two characters: dropped
            const int hi = HexValue(mText[i + 1]);
            const int lo = HexValue(mText[i + 2]);
            if (hi < 0 || lo < 0) {
                out.AppendChar('%');  // not an escape: kept as written
                continue;
            }
            // "%41" gives 4 * 16 + 1 = 65, the letter A. The two digits are then stepped over here
            // and the percent sign by the loop.
            out.AppendChar(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.AppendChar(c);
        }
    }
    return out;
}

// Escapes character by character in a single pass, so the ampersands it writes are not escaped
// again. stripQuotes removes both kinds of quote instead of encoding them.
cZKString cZKString::XmlEscape(bool stripQuotes) const {
    cZKString out(mLength + 1);
    for (size_t i = 0; i < mLength; ++i) {
        switch (mText[i]) {
            case '&': out.AppendBytes("&amp;", 5); break;
            case '<': out.AppendBytes("&lt;", 4); break;
            case '>': out.AppendBytes("&gt;", 4); break;
            case '"':
                if (!stripQuotes) out.AppendBytes("&quot;", 6);
                break;
            case '\'':
                if (!stripQuotes) out.AppendBytes("&apos;", 6);
                break;
            default: out.AppendChar(mText[i]); break;
        }
    }
    return out;
}

cZKString cZKString::XmlUnescape() const {
    static const struct {
        const char* entity;
        size_t length;
        char c;
    } kEntities[] = {{"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'}, {"&apos;", 6, '\''}, {"&quot;", 6, '"'}};
    cZKString out(mLength + 1);
    for (size_t i = 0; i < mLength; ++i) {
        if (mText[i] != '&') {
            out.AppendChar(mText[i]);
            continue;
        }
        for (const auto& e : kEntities) {
            if (e.length <= mLength - i && std::memcmp(mText + i, e.entity, e.length) == 0) {
                out.AppendChar(e.c);
                // Moves to the entity's last character and the loop steps past it. Decoded output
                // is not scanned again, so a doubly escaped text loses just one level.
                i += e.length - 1;
                break;
            }
        }
        // An '&' that begins no known entity is dropped.
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// JSON. Parse failures are logged by length and parser message only: the texts are replies that
// carry tokens and secrets.

bool cZKString::ToJson(Json::Value& out) const {
    if (mLength == 0) return false;
    std::string errors;
    try {
        std::unique_ptr<Json::CharReader> reader(FullReader().newCharReader());
        // Parsed into a local value and swapped in at the end, so out keeps its old content when
        // parsing fails.
        Json::Value parsed;
        if (!reader->parse(mText, mText + mLength, &parsed, &errors)) {
            ZKLog(6, kLogNETW, "cZKString::ToJson() - %zu bytes not parsed: %s", mLength,
                  ZKRedactParserMessage(errors).c_str());
            // Caught by the std::exception handler below, which logs again and rethrows it to the
            // caller.
            throw std::runtime_error("parsing failed");
        }
        out.swap(parsed);
        return true;
    } catch (const Json::Exception& e) {
        ZKLog(6, kLogNETW, "cZKString::ToJson() - Json::Exception() %s", ZKRedactParserMessage(e.what()).c_str());
        ZKDebugLog("cZKString::ToJson() parse failed");
        ZKDebugLog("data: %zu bytes", mLength);
        ZKDebugLog("ERRORS:\n%s\n\n", ZKRedactParserMessage(errors).c_str());
        throw;
    } catch (const std::exception& e) {
        ZKLog(6, kLogNETW, "cZKString::ToJson() - %s", e.what());
        throw;
    } catch (...) {
        ZKLog(6, kLogNETW, "cZKString::ToJson() ");
        throw;
    }
}
