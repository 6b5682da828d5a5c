#pragma once
// The typed key/value configuration interface. It lives in core because the framework object
// holds the application's configuration; the implementation (cConfig) is in zkcommon.
#include <atomic>
#include <functional>
#include <stdexcept>
#include <vector>

#include "assetkey.h"
#include "zkobject.h"
#include "zkstring.h"
#include "zkstream.h"

class cConfigData;
namespace Json {
class Value;
}

// What ReadJson throws for text that is not JSON.
class cConfigParseError : public std::runtime_error {
public:
    cConfigParseError() : std::runtime_error("cConfig::LoadRawJSON() parse failed") {}
};

// Operations are declared in slot order; callers rely on it.
class cIConfig : public cIZKSerializable {
public:
    static constexpr uint32 kIID = kIID_cIConfig;

    // Change reports written through the optional `change` pointers of the setters.
    enum eChange : uint8 {
        kChangeOff = 0,        // a bool switched off (or a new bool entry that is false)
        kChangeOn = 1,         // changed (a bool: switched on)
        kChangeUnchanged = 2,
    };

    // Entry visitors. Both ForEach forms accept a lambda that takes a const entry, so such a
    // lambda is passed wrapped: ForEach(cIConfig::tConstVisitor([](...) {...})).
    typedef std::function<void(const cIAssetKey&, cConfigData&)> tVisitor;
    typedef std::function<void(const cIAssetKey&, const cConfigData&)> tConstVisitor;

    virtual void SetUniqueKeys(bool unique) = 0;
    // Copies the other store's entries; in unique-keys mode the entries this store has win.
    virtual void Append(cIConfig* other) = 0;
    virtual void Append(cIConfig& other) = 0;
    // Visits the child store of the key's entry; false (fn not called) when the key is missing.
    virtual bool ForEachChild(const cIAssetKey& key, tVisitor fn) = 0;
    // Every entry in store order (ascending key id, equal ids in insertion order). fn must not
    // add or remove entries of the same store.
    virtual void ForEach(tConstVisitor fn) = 0;
    virtual void ForEach(tVisitor fn) = 0;
    virtual void Clear() = 0;
    virtual bool Remove(const cIAssetKey& key) = 0;

    // Registry profiles and the outside sources.
    virtual void RegisterProfile(const cIAssetKey& registryPath) = 0;
    virtual void AddProfile(const cIAssetKey& key, const cIAssetKey& registryPath, const cIAssetKey& valueName,
                            const cZKString& defaultText) = 0;
    virtual void AddProfile(const cIAssetKey& key, const cIAssetKey& registryPath, const cIAssetKey& valueName,
                            uint32 defaultValue) = 0;
    virtual void LoadProfiles() = 0;
    virtual void ReadEnvironment(const char* name) = 0;
    virtual void LoadFile(const cIAssetKey& key) = 0;

    // Persistence of a plugin's configuration; false for a plain store.
    virtual bool Load(const cIAssetKey& name) = 0;
    virtual bool Save() = 0;

    // JSON text into the store, string members exactly as written (never form-decoded); false
    // (store unchanged) when the text is not JSON.
    virtual bool LoadRawJSON(const char* data, size_t length) = 0;
    virtual bool LoadJSON(const Json::Value& value, const cIAssetKey* parent) = 0;
    // The names that read true, form-encoded: whoever reads that member back decodes it.
    virtual void ToJSONArray(Json::Value& out, const cZKString& member, const std::vector<cZKString>& names) = 0;
    virtual bool ParseList(cZKString text, const cZKString& pairSeparator, const cZKString& itemSeparator) = 0;
    virtual void SetCommandLine(char* commandLine, uint32 flags) = 0;
    virtual void SetCommandLine(int argc, char** argv, uint32 flags) = 0;

    // Getters never create an entry.
    virtual bool IsSwitchPresent(const cIAssetKey& key) = 0;
    // The entry's text, valid while the entry lives; null when the key is missing.
    virtual const char* GetSint8(const cIAssetKey& key) = 0;
    virtual const cZKString& GetString(const cIAssetKey& key, const cIAssetKey& childKey) = 0;
    // A reference to the entry's text, or to a shared empty string when the key is missing.
    virtual const cZKString& GetString(const cIAssetKey& key) = 0;
    virtual uint64 GetUint64(const cIAssetKey& key) = 0;
    virtual uint32 GetUint32(const cIAssetKey& key, uint32 defaultValue) = 0;
    virtual int32 GetSint32(const cIAssetKey& key) = 0;
    virtual uint16 GetUint16(const cIAssetKey& key) = 0;
    virtual float GetFloat(const cIAssetKey& key) = 0;
    virtual bool GetBool(const cIAssetKey& key, bool defaultValue) = 0;
    virtual uint32 GetHash(const cIAssetKey& key) = 0;
    // A counter: 0 on a new key, then 1, 2, ...
    virtual uint32 GetAutoUint32(const cIAssetKey& key) = 0;

    // Setters create a missing entry. `change` may be null (see eChange).
    virtual bool SetHash(const cIAssetKey& key, uint32 value) = 0;
    virtual bool SetUint64(const cIAssetKey& key, uint64 value) = 0;
    virtual bool SetUint32(const cIAssetKey& key, uint32 value, uint8* change = nullptr) = 0;
    virtual bool SetUint16(const cIAssetKey& key, uint16 value) = 0;
    virtual bool SetSint32(const cIAssetKey& key, int32 value) = 0;
    virtual bool SetFloat(const cIAssetKey& key, float value) = 0;
    // Returns the value set.
    virtual bool SetBool(const cIAssetKey& key, bool value, uint8* change = nullptr) = 0;
    virtual bool SetString(const cIAssetKey& key, const cIAssetKey& childKey, const cZKString& value) = 0;
    virtual bool SetString(const cIAssetKey& key, const cZKString& value, uint8* change = nullptr) = 0;
    // False for a null text (nothing changes).
    virtual bool SetString(const cIAssetKey& key, const char* text, uint8* change = nullptr) = 0;

    virtual size_t GetCount() = 0;
    // One debug line per entry; values of secret-looking keys print as "(hidden)".
    virtual void Dump(const char* title) = 0;
    // Appends format(key name, text) per entry. The format holds two "%s" (and "%%" for a
    // percent sign), nothing else: the texts are never handed to printf as a format.
    virtual void FormatEntries(cZKString& out, const char* format) ZK_PRINTF(3, 0) = 0;

    // --- Further forms that other callers use --------------------------------------------------

    // Copies the other store's entries; in unique-keys mode the other's values win (equal keys
    // are overwritten), in multi-value mode every entry is added.
    virtual void Merge(cIConfig* other) = 0;
    virtual void Merge(cIConfig& other) = 0;
    // Getters with the default value the caller names, and without one.
    virtual uint64 GetUint64(const cIAssetKey& key, uint64 defaultValue) = 0;
    virtual uint32 GetUint32(const cIAssetKey& key) = 0;
    virtual int32 GetSint32(const cIAssetKey& key, int32 defaultValue) = 0;
    virtual uint16 GetUint16(const cIAssetKey& key, uint16 defaultValue) = 0;
    virtual float GetFloat(const cIAssetKey& key, float defaultValue) = 0;
    virtual bool GetBool(const cIAssetKey& key) = 0;
    virtual uint32 GetHash(const cIAssetKey& key, uint32 defaultValue) = 0;
    // JSON text into the store, throwing cConfigParseError (store unchanged) when the text is not
    // JSON. Callers that answer a peer catch it.
    virtual bool ReadJson(const char* data, size_t length) = 0;
    // A stamp that moves on with every change of the store's entries (setters, loads, merges,
    // removals, a visitor that may write). Stamps come from ZKNewConfigStamp: no two stores, and
    // no two states of one store, share one. One atomic load: hot paths compare it with the
    // stamp they cached a value under instead of looking the value up.
    virtual uint64 GetChangeStamp() const = 0;
};

// A fresh stamp for a configuration store: unique in the process, never 0.
uint64 ZKNewConfigStamp();

// A switch of a configuration store read through the store's change stamp: the entry is looked
// up again only after the store (or the store asked) changed, so every way a setting is written
// (a route, a page, a reload, a command) shows at the next read. Safe to read from several
// threads; the store itself is guarded by its users as always.
class cZKCachedSwitch {
public:
    // What the switch reads of its entry.
    enum eRead : uint8 {
        kReadBool,      // the entry's value as a switch
        kReadNotEmpty,  // whether the entry holds a text (a token, an id that is known or not)
    };
    explicit cZKCachedSwitch(const cIAssetKey& key, eRead read = kReadBool) : mKey(key), mRead(read) {}
    cZKCachedSwitch(const cZKCachedSwitch&) = delete;
    cZKCachedSwitch& operator=(const cZKCachedSwitch&) = delete;

    // The entry's value (or whether it holds a text); false without a store or without the entry.
    bool Get(cIConfig* config) const {
        if (config == nullptr) return false;
        const uint64 stamp = config->GetChangeStamp();
        const uint64 cached = mCache.load(std::memory_order_relaxed);
        if ((cached >> 1) == stamp) return (cached & 1) != 0;
        const bool on = mRead == kReadNotEmpty ? config->GetString(mKey).Length() > 0 : config->GetBool(mKey, false);
        mCache.store((stamp << 1) | (on ? 1 : 0), std::memory_order_relaxed);
        return on;
    }
    const cAssetKey& GetKey() const { return mKey; }

private:
    cAssetKey mKey;
    eRead mRead;
    // The stamp the value was read under, shifted left, and the value in bit 0; 0 matches no
    // store (stamps are never 0).
    mutable std::atomic<uint64> mCache{0};
};
