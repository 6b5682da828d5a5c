#pragma once
// A name with a 32-bit id that is the hash of the name.
#include <cstdarg>
#include <string_view>

#include "zkobject.h"

// h = h * 33 + c from 5381, bytes taken as signed chars; length 0 means up to the NUL.
uint32 HashString(const char* text, size_t length);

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

    cAssetKey();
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
