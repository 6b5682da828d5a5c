/*
 * Stands in as a complete cIConfig that stores no entries, so its holder can query it like a real
 * one. Getters that take a default return that default; those without one return zero, false or an
 * empty text, except GetSint8, which returns null. Operations with a bool result report false, and
 * the void ones return silently. The only state is a change stamp fixed at construction.
 */
#pragma once
// The empty configuration the framework holds until the application installs its own: every
// lookup finds nothing, every change is refused, visitors are never called.
#include "zkiconfig.h"
#include "zkkeys.h"

class cConfigDummy : public tUnknown<cIConfig> {
public:
    static constexpr uint32 kClassId = 298;

    // The one empty text both GetString forms hand out.
    static const cZKString& EmptyText() { return kString_Empty; }

    // The stream is not touched: a failed Read consumes nothing and a failed Write leaves no
    // partial output.
    bool Read(cIZKIStream&) override { return false; }
    bool Write(cIZKOStream&) override { return false; }
    bool ReadCompressed(cIZKIStream&) override { return false; }
    bool WriteCompressed(cIZKOStream&) override { return false; }
    uint32 GetClassId() const override { return kClassId; }

    // With no result to return, these calls are dropped without the caller being told.
    void SetUniqueKeys(bool) override {}
    void Append(cIConfig*) override {}
    void Append(cIConfig&) override {}
    bool ForEachChild(const cIAssetKey&, tVisitor) override { return false; }
    void ForEach(tConstVisitor) override {}
    void ForEach(tVisitor) override {}
    void Clear() override {}
    bool Remove(const cIAssetKey&) override { return false; }

    void RegisterProfile(const cIAssetKey&) override {}
    // Profiles added here are not kept for later, so they have to be added again to the
    // configuration that replaces this one.
    void AddProfile(const cIAssetKey&, const cIAssetKey&, const cIAssetKey&, const cZKString&) override {}
    void AddProfile(const cIAssetKey&, const cIAssetKey&, const cIAssetKey&, uint32) override {}
    void LoadProfiles() override {}
    void ReadEnvironment(const char*) override {}
    void LoadFile(const cIAssetKey&) override {}

    bool Load(const cIAssetKey&) override { return false; }
    bool Save() override { return false; }

    // False says nothing about the JSON, which is not parsed: valid text is refused just like
    // broken text.
    bool LoadRawJSON(const char*, size_t) override { return false; }
    bool LoadJSON(const Json::Value&, const cIAssetKey*) override { return false; }
    // The output value is left as the caller passed it, not turned into an empty array.
    void ToJSONArray(Json::Value&, const cZKString&, const std::vector<cZKString>&) override {}
    bool ParseList(cZKString, const cZKString&, const cZKString&) override { return false; }
    void SetCommandLine(char*, uint32) override {}
    void SetCommandLine(int, char**, uint32) override {}

    bool IsSwitchPresent(const cIAssetKey&) override { return false; }
    // Null rather than an empty string, so a caller must check it before using it as text.
    const char* GetSint8(const cIAssetKey&) override { return nullptr; }
    // The result is a reference, so it has to name an object that outlives the call; a temporary
    // would dangle. The second key is ignored as well.
    const cZKString& GetString(const cIAssetKey&, const cIAssetKey&) override { return EmptyText(); }
    const cZKString& GetString(const cIAssetKey&) override { return EmptyText(); }
    uint64 GetUint64(const cIAssetKey&) override { return 0; }
    // GetUint32(key, 5) gives 5, while the form without a default gives 0.
    uint32 GetUint32(const cIAssetKey&, uint32 defaultValue) override { return defaultValue; }
    int32 GetSint32(const cIAssetKey&) override { return 0; }
    uint16 GetUint16(const cIAssetKey&) override { return 0; }
    float GetFloat(const cIAssetKey&) override { return 0.0f; }
    bool GetBool(const cIAssetKey&, bool defaultValue) override { return defaultValue; }
    uint32 GetHash(const cIAssetKey&) override { return 0; }
    uint32 GetAutoUint32(const cIAssetKey&) override { return 0; }

    bool SetHash(const cIAssetKey&, uint32) override { return false; }
    bool SetUint64(const cIAssetKey&, uint64) override { return false; }
    // The uint8 pointer is never written, so the caller's variable keeps its old value. Nothing is
    // stored either: after SetUint32(key, 7, p), GetUint32(key, 3) still gives 3.
    bool SetUint32(const cIAssetKey&, uint32, uint8*) override { return false; }
    bool SetUint16(const cIAssetKey&, uint16) override { return false; }
    bool SetSint32(const cIAssetKey&, int32) override { return false; }
    bool SetFloat(const cIAssetKey&, float) override { return false; }
    bool SetBool(const cIAssetKey&, bool, uint8*) override { return false; }
    bool SetString(const cIAssetKey&, const cIAssetKey&, const cZKString&) override { return false; }
    bool SetString(const cIAssetKey&, const cZKString&, uint8*) override { return false; }
    bool SetString(const cIAssetKey&, const char*, uint8*) override { return false; }

    size_t GetCount() override { return 0; }
    void Dump(const char*) override {}
    // The text argument is not cleared; whatever it held before the call remains.
    ZK_PRINTF(3, 0) void FormatEntries(cZKString&, const char*) override {}

    // The other configuration is neither read nor kept, and its reference count does not change.
    void Merge(cIConfig*) override {}
    void Merge(cIConfig&) override {}
    // The forms with a default hand the default back, as GetUint32 and GetBool do.
    uint64 GetUint64(const cIAssetKey&, uint64 defaultValue) override { return defaultValue; }
    uint32 GetUint32(const cIAssetKey&) override { return 0; }
    int32 GetSint32(const cIAssetKey&, int32 defaultValue) override { return defaultValue; }
    uint16 GetUint16(const cIAssetKey&, uint16 defaultValue) override { return defaultValue; }
    float GetFloat(const cIAssetKey&, float defaultValue) override { return defaultValue; }
    bool GetBool(const cIAssetKey&) override { return false; }
    uint32 GetHash(const cIAssetKey&, uint32 defaultValue) override { return defaultValue; }
    bool ReadJson(const char*, size_t) override { return false; }
    // Never changes.
    uint64 GetChangeStamp() const override { return mStamp; }

private:
    // Drawn once per object. Since no operation alters the contents, a reader that compares stamps
    // sees no change for as long as it looks at the same dummy.
    const uint64 mStamp = ZKNewConfigStamp();
};
