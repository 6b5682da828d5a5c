#pragma once
// The framework's typed key/value store. Each entry keeps its value as text and, at the same
// time, as typed views (hash, 32-bit, 64-bit, 16-bit, float, bool) that every setter brings into
// step, so a value set as text reads as a number and a number reads as text. Entries are found
// by the key's 32-bit id alone. The store takes no lock: users that share one guard it.
#include <atomic>
#include <map>
#include <vector>

#include "assetkey.h"
#include "zkiconfig.h"
#include "zkmemory.h"
#include "zkstring.h"

class cConfigData;

// Orders keys by id as unsigned 32-bit numbers; lookups go by id alone.
struct cConfigKeyLess {
    typedef void is_transparent;
    bool operator()(const cAssetKey& a, const cAssetKey& b) const { return a.GetId() < b.GetId(); }
    bool operator()(const cAssetKey& a, uint32 b) const { return a.GetId() < b; }
    bool operator()(uint32 a, const cAssetKey& b) const { return a < b.GetId(); }
};

class cConfig : public tAtomicUnknownTwo<cIConfig, cIZKSerializable> {
public:
    static constexpr uint32 kClassId = 122;

    // A registry binding of one key (types: 5 number, 9 text).
    class cProfileData : public tAtomicKnown<cIObject> {
    public:
        enum eType : int32 { kNumber = 5, kText = 9 };
        cProfileData(const cIAssetKey& key, const cIAssetKey& registryPath, const cIAssetKey& valueName, int32 type)
            : mKey(key), mRegistryPath(registryPath), mValueName(valueName), mType(type) {}

        cAssetKey mKey;
        cAssetKey mRegistryPath;
        cAssetKey mValueName;
        int32 mType;
    };

    // Allocated with the framework's tagged allocator; count 0, the first holder takes the first
    // reference. Null when no memory is left.
    static cConfig* Create();

    cConfig();
    cConfig(const cConfig&) = delete;
    cConfig& operator=(const cConfig&) = delete;
    ~cConfig() override;

    // cIZKSerializable: "name=value" lines.
    bool Read(cIZKIStream& in) override;
    bool Write(cIZKOStream& out) override;
    bool ReadCompressed(cIZKIStream& in) override;
    bool WriteCompressed(cIZKOStream& out) override;
    uint32 GetClassId() const override { return kClassId; }

    // cIConfig, in slot order.
    void SetUniqueKeys(bool unique) override { mUniqueKeys = unique; }
    void Append(cIConfig* other) override;
    void Append(cIConfig& other) override;
    bool ForEachChild(const cIAssetKey& key, tVisitor fn) override;
    void ForEach(tConstVisitor fn) override;
    void ForEach(tVisitor fn) override;
    void Clear() override;
    bool Remove(const cIAssetKey& key) override;
    void RegisterProfile(const cIAssetKey& registryPath) override;
    void AddProfile(const cIAssetKey& key, const cIAssetKey& registryPath, const cIAssetKey& valueName,
                    const cZKString& defaultText) override;
    void AddProfile(const cIAssetKey& key, const cIAssetKey& registryPath, const cIAssetKey& valueName,
                    uint32 defaultValue) override;
    void LoadProfiles() override;
    void ReadEnvironment(const char* name) override;
    void LoadFile(const cIAssetKey& key) override;
    bool Load(const cIAssetKey& name) override;
    bool Save() override;
    bool LoadRawJSON(const char* data, size_t length) override;
    bool LoadJSON(const Json::Value& value, const cIAssetKey* parent) override;
    void ToJSONArray(Json::Value& out, const cZKString& member, const std::vector<cZKString>& names) override;
    bool ParseList(cZKString text, const cZKString& pairSeparator, const cZKString& itemSeparator) override;
    void SetCommandLine(char* commandLine, uint32 flags) override;
    void SetCommandLine(int argc, char** argv, uint32 flags) override;
    bool IsSwitchPresent(const cIAssetKey& key) override;
    const char* GetSint8(const cIAssetKey& key) override;
    const cZKString& GetString(const cIAssetKey& key, const cIAssetKey& childKey) override;
    const cZKString& GetString(const cIAssetKey& key) override;
    uint64 GetUint64(const cIAssetKey& key) override;
    uint32 GetUint32(const cIAssetKey& key, uint32 defaultValue) override;
    int32 GetSint32(const cIAssetKey& key) override;
    uint16 GetUint16(const cIAssetKey& key) override;
    float GetFloat(const cIAssetKey& key) override;
    bool GetBool(const cIAssetKey& key, bool defaultValue) override;
    uint32 GetHash(const cIAssetKey& key) override;
    uint32 GetAutoUint32(const cIAssetKey& key) override;
    bool SetHash(const cIAssetKey& key, uint32 value) override;
    bool SetUint64(const cIAssetKey& key, uint64 value) override;
    bool SetUint32(const cIAssetKey& key, uint32 value, uint8* change = nullptr) override;
    bool SetUint16(const cIAssetKey& key, uint16 value) override;
    bool SetSint32(const cIAssetKey& key, int32 value) override;
    bool SetFloat(const cIAssetKey& key, float value) override;
    bool SetBool(const cIAssetKey& key, bool value, uint8* change = nullptr) override;
    bool SetString(const cIAssetKey& key, const cIAssetKey& childKey, const cZKString& value) override;
    bool SetString(const cIAssetKey& key, const cZKString& value, uint8* change = nullptr) override;
    bool SetString(const cIAssetKey& key, const char* text, uint8* change = nullptr) override;
    size_t GetCount() override { return mEntries.size(); }
    void Dump(const char* title) override;
    ZK_PRINTF(3, 0) void FormatEntries(cZKString& out, const char* format) override;

    void Merge(cIConfig* other) override;
    void Merge(cIConfig& other) override;
    uint64 GetUint64(const cIAssetKey& key, uint64 defaultValue) override;
    uint32 GetUint32(const cIAssetKey& key) override;
    int32 GetSint32(const cIAssetKey& key, int32 defaultValue) override;
    uint16 GetUint16(const cIAssetKey& key, uint16 defaultValue) override;
    float GetFloat(const cIAssetKey& key, float defaultValue) override;
    bool GetBool(const cIAssetKey& key) override;
    uint32 GetHash(const cIAssetKey& key, uint32 defaultValue) override;
    bool ReadJson(const char* data, size_t length) override;
    uint64 GetChangeStamp() const override { return mStamp.load(std::memory_order_acquire); }

    bool IsUniqueKeys() const { return mUniqueKeys; }

protected:
    // The first entry with the key's id (names are never compared).
    bool FindConfigData(const cIAssetKey& key, cConfigData** out);
    // False (nothing inserted) in unique-keys mode when the id is present; otherwise inserts
    // after the entries with the same id.
    bool AddConfigData(const cIAssetKey& key, cConfigData* data);

private:
    typedef tAutoRefCount<cConfigData> tEntryRef;
    typedef std::multimap<cAssetKey, tEntryRef, cConfigKeyLess,
                          cNewZKSTLAllocator<std::pair<const cAssetKey, tEntryRef>>>
        tEntries;
    typedef std::map<uint32, tAutoRefCount<cProfileData>, std::less<uint32>,
                     cNewZKSTLAllocator<std::pair<const uint32, tAutoRefCount<cProfileData>>>>
        tProfiles;
    typedef std::vector<tAutoRefCount<cIAssetKey>, cNewZKSTLAllocator<tAutoRefCount<cIAssetKey>>> tProfileRoots;

    tEntries::iterator FindFirst(uint32 id);
    // AddConfigData for an entry made just now (count 0): one that is not added is freed.
    bool AddNew(const cIAssetKey& key, cConfigData* data);
    // Parses JSON text; logs the failure by length and parser message only (texts carry secrets).
    bool ParseJsonText(const char* data, size_t length, Json::Value& out);
    // Copies of the other store's entries, taken before any is added (the other may be this).
    static std::vector<tEntryRef> CopyEntries(cIConfig& other);
    // Registry write-through of a profiled key.
    void PersistNumber(const cIAssetKey& key, uint32 value);
    void PersistText(const cIAssetKey& key, const cZKString& text);

    // Takes a new stamp when the change that made it is done, on every return path.
    class cStampOnExit {
    public:
        explicit cStampOnExit(cConfig& config) : mConfig(config) {}
        ~cStampOnExit() { mConfig.mStamp.store(ZKNewConfigStamp(), std::memory_order_release); }
        cStampOnExit(const cStampOnExit&) = delete;
        cStampOnExit& operator=(const cStampOnExit&) = delete;

    private:
        cConfig& mConfig;
    };

    std::atomic<uint64> mStamp;
    bool mUniqueKeys;
    tEntries mEntries;
    bool mPersist;
    tProfiles mProfiles;
    tProfileRoots mProfileRoots;
};

// One entry of a cConfig: the text and its typed views, a child store, and the key it was set
// with. Every Set... call rewrites the text and all views at once.
class cConfigData : public tAtomicKnown<cIObject> {
public:
    // The text that marks an invalid value: every view reads 0.
    static constexpr const char* kInvalidText = "kInvalid";

    explicit cConfigData(const cIAssetKey& key);
    // Views, text and key; not the children.
    cConfigData(const cConfigData& other);
    cConfigData(const cIAssetKey& key, const char* text);
    cConfigData(const cIAssetKey& key, uint32 value);
    cConfigData(const cIAssetKey& key, uint64 value);
    cConfigData(const cIAssetKey& key, float value);
    cConfigData(const cIAssetKey& key, bool value);
    cConfigData& operator=(const cConfigData&) = delete;

    void SetText(const char* text);
    void SetUint32(uint32 value);
    void SetUint64(uint64 value);
    void SetFloat(float value);
    void SetBool(bool value);
    // Text and views of the other entry; key and children stay.
    void CopyValue(const cConfigData& other);

    const cZKString& GetText() const { return mText; }
    uint32 GetHash() const { return mHash; }
    uint32 GetUint32() const { return mUint32; }
    int32 GetSint32() const { return mSint32; }
    uint64 GetUint64() const { return mUint64; }
    float GetFloat() const { return mFloat; }
    uint16 GetUint16() const { return mUint16; }
    bool GetBool() const { return mBool; }
    const cAssetKey& GetKey() const { return mKey; }
    cConfig& GetChildren() { return mChildren; }
    const cConfig& GetChildren() const { return mChildren; }

private:
    friend class cConfig;
    void ClearViews();

    cZKString mText;
    uint32 mHash;
    uint32 mUint32;
    int32 mSint32;
    uint64 mUint64;
    float mFloat;
    uint16 mUint16;
    bool mBool;
    cConfig mChildren;
    cAssetKey mKey;
};
