#pragma once
// A name with a 32-bit id that is the hash of the name.
#include <cstdarg>
#include <string_view>

#include "zkobject.h"

// h = h * 33 + c from 5381, bytes taken as signed chars; length 0 means up to the NUL. An empty
// text and a null pointer give 0.
uint32 HashString(const char* text, size_t length);

// The same hash at compile time, so that key constants get their ids during constant
// initialisation.
constexpr uint32 ZKHashConst(std::string_view text) {
    if (text.empty()) return 0;
    uint32 h = 5381;
    for (char c : text) h = h * 33u + static_cast<uint32>(static_cast<int32>(static_cast<signed char>(c)));
    return h;
}

class cIAssetKey : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIAssetKey;
    virtual bool IsValid() const = 0;
    virtual void Invalidate() = 0;
    virtual void Set(const cIAssetKey* other) = 0;
    virtual void FormatKeyName(const char* fmt, ...) ZK_PRINTF(2, 3) = 0;
    virtual void FormatKeyNameV(const char* fmt, va_list args) ZK_PRINTF(2, 0) = 0;
    virtual void SetKeyName(const char* pLabel, uint32 length) = 0;
    virtual cIAssetKey& SetId(uint32 id) = 0;
    virtual uint32 GetId() const = 0;
    virtual const char* GetKeyName() const = 0;
    virtual bool operator!=(const cIAssetKey& other) const = 0;
    virtual bool operator==(const cIAssetKey& other) const = 0;
    virtual bool IsEqual(const cIAssetKey& other) const = 0;
};

class cAssetKey : public tUnknown<cIAssetKey> {
public:
    static constexpr uint32 kNameSize = 256;

    // Tag of the constant-initialised form.
    struct tConstant {};
    static constexpr tConstant kConstant{};

    cAssetKey();
    // A key constant: the name taken literally (never formatted; at most 255 characters), the id
    // hashed at compile time. A global built this way is ready before any initialiser runs, so
    // other modules' static initialisers may read it.
    constexpr cAssetKey(tConstant, const char* name) : mName{}, mId(0) {
        size_t n = 0;
        while (name[n] != 0 && n < kNameSize - 1) {
            mName[n] = name[n];
            ++n;
        }
        mId = ZKHashConst(std::string_view(mName, n));
    }
    // The text is a printf format: use it for literals only. Text from outside goes
    // through FromText, which never formats.
    explicit cAssetKey(const char* fmt, ...) ZK_PRINTF(2, 3);
    explicit cAssetKey(uint32 id);
    cAssetKey(const cAssetKey& other);
    cAssetKey(const cIAssetKey& other);
    ~cAssetKey() override;
    cAssetKey& operator=(const cAssetKey& other);

    // A key named by `text` taken literally (at most `length` bytes, stopping at a NUL).
    static cAssetKey FromText(const char* text, uint32 length = kNameSize);
    static cAssetKey FromText(std::string_view text);

    bool operator<(const cAssetKey& other) const { return GetId() < other.GetId(); }

    bool IsValid() const override;
    void Invalidate() override;
    void Set(const cIAssetKey* other) override;
    ZK_PRINTF(2, 3) void FormatKeyName(const char* fmt, ...) override;
    ZK_PRINTF(2, 0) void FormatKeyNameV(const char* fmt, va_list args) override;
    void SetKeyName(const char* pLabel, uint32 length) override;
    cIAssetKey& SetId(uint32 id) override;
    uint32 GetId() const override { return mId; }
    const char* GetKeyName() const override { return mName; }
    bool operator!=(const cIAssetKey& other) const override;
    bool operator==(const cIAssetKey& other) const override;
    bool IsEqual(const cIAssetKey& other) const override;

private:
    char mName[kNameSize];
    uint32 mId;
};
