/*
 * Implements a key made of a fixed-size name and a 32-bit id, where the id is normally the hash of
 * the name. Text and formatted names end in SetKeyName, which copies, terminates and hashes in one
 * place. SetId and Invalidate instead store a placeholder name with an id that is not its hash, so
 * copies have to carry the id over separately.
 */
#include "assetkey.h"

#include <cstdio>
#include <cstring>

#include "zkassert.h"

// A length of 0 means "measure the text", so ("abc", 0) hashes all three characters and ("abc", 2)
// only "ab". Null gives 0, the id of an invalid key.
uint32 HashString(const char* text, size_t length) {
    if (text == nullptr) return 0;
    if (length == 0) length = std::strlen(text);
    return ZKHashConst(std::string_view(text, length));
}

cAssetKey::cAssetKey() { Invalidate(); }

cAssetKey::cAssetKey(const char* fmt, ...) : mId(0) {
    std::memset(mName, 0, sizeof mName);
    va_list args;
    va_start(args, fmt);
    FormatKeyNameV(fmt, args);
    va_end(args);
}

cAssetKey::cAssetKey(uint32 id) : mId(0) { SetId(id); }

cAssetKey::cAssetKey(const cAssetKey& other) : tUnknown<cIAssetKey>(), mId(0) {
    SetKeyName(other.GetKeyName(), kNameSize);
    // SetKeyName has just hashed the name. A key made by SetId(7) is called "noname", and without
    // this line its copy would get the hash of "noname" instead of 7.
    mId = other.GetId();
}

cAssetKey::cAssetKey(const cIAssetKey& other) : mId(0) {
    SetKeyName(other.GetKeyName(), kNameSize);
    mId = other.GetId();
}

cAssetKey::~cAssetKey() = default;

cAssetKey& cAssetKey::operator=(const cAssetKey& other) {
    if (this != &other) {
        SetKeyName(other.GetKeyName(), kNameSize);
        mId = other.GetId();
    }
    return *this;
}

cAssetKey cAssetKey::FromText(const char* text, uint32 length) {
    cAssetKey key;
    key.SetKeyName(text ? text : "", length);
    return key;
}

cAssetKey cAssetKey::FromText(std::string_view text) {
    // SetKeyName stops at the first NUL; a longer view is cut to the name's capacity.
    char buffer[kNameSize];
    // One byte is kept back for the terminator, which a view need not have.
    size_t n = text.size() < kNameSize - 1 ? text.size() : kNameSize - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return FromText(buffer, kNameSize);
}

bool cAssetKey::IsValid() const { return mId != 0; }

void cAssetKey::Invalidate() {
    mId = 0;
    std::strncpy(mName, "invalid", sizeof mName);
}

void cAssetKey::Set(const cIAssetKey* other) {
    if (other == nullptr) {
        Invalidate();
        return;
    }
    // strncpy must not be given overlapping buffers, so setting a key to itself skips the copy.
    if (other != this) {
        std::strncpy(mName, other->GetKeyName(), sizeof mName);
        mName[sizeof mName - 1] = 0;
    }
    mId = other->GetId();
}

void cAssetKey::FormatKeyName(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    FormatKeyNameV(fmt, args);
    va_end(args);
}

void cAssetKey::FormatKeyNameV(const char* fmt, va_list args) {
    // Longer output is cut here and again to the name's capacity, without the assertion on
    // overlong labels. A null format gives an empty name.
    char buffer[8192];
    buffer[0] = 0;
    if (fmt) std::vsnprintf(buffer, sizeof buffer, fmt, args);
    SetKeyName(buffer, kNameSize);
}

void cAssetKey::SetKeyName(const char* pLabel, uint32 length) {
    if (pLabel == nullptr) {
        ZK_ASSERT_MSG(pLabel != nullptr, "cAssetKey::SetKeyName passed a null Label");
        return;
    }
    if (length > kNameSize) {
        ZK_ASSERT_FAIL("cAssetKey::SetKeyName passed a label which is too long (max 256)");
        length = kNameSize;
    }
    // strncpy semantics, but the label may lie inside the name itself.
    size_t n = strnlen(pLabel, length);
    std::memmove(mName, pLabel, n);
    // Clears only up to length: putting "abc" with length 3 over "invalid" leaves old bytes behind
    // the terminator. Names must therefore be compared as strings, not as whole buffers.
    std::memset(mName + n, 0, length - n);
    if (length < kNameSize)
        mName[length] = 0;
    else
        mName[kNameSize - 1] = 0;
    // Hashed from the stored name, so a shortened label gets the id of what was kept.
    mId = HashString(mName, 0);
}

cIAssetKey& cAssetKey::SetId(uint32 id) {
    std::strncpy(mName, "noname", sizeof mName);
    mId = id;
    return *this;
}

// Both parts count: keys made by SetId share the name "noname" and differ by id, while two names
// with the same hash differ by text.
bool cAssetKey::IsEqual(const cIAssetKey& other) const {
    return mId == other.GetId() && std::strncmp(mName, other.GetKeyName(), kNameSize) == 0;
}

bool cAssetKey::operator==(const cIAssetKey& other) const { return IsEqual(other); }

bool cAssetKey::operator!=(const cIAssetKey& other) const { return !IsEqual(other); }
