#include "config.h"

#include <json/json.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "zkassert.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkpathutils.h"
#include "zkprofileman.h"
#include "zksecret.h"

namespace {

// Deeper JSON than this is refused by the parser.
constexpr int kJsonDepthLimit = 64;
// Allocation labels hold at most 31 characters and the terminator.
constexpr size_t kLabelSize = 32;

const cZKString& EmptyString() { return kString_Empty; }

// "prefix" followed by the text, cut to the label size at a UTF-8 character boundary.
void MakeLabel(char (&label)[kLabelSize], const char* prefix, const char* text) {
    size_t n = std::strlen(prefix);
    std::memcpy(label, prefix, n);
    size_t room = kLabelSize - 1 - n;
    size_t length = std::strlen(text);
    if (length > room) {
        length = room;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(label + n, text, length);
    label[n + length] = '\0';
}


const Json::CharReaderBuilder& JsonReader() {
    static const Json::CharReaderBuilder builder = [] {
        Json::CharReaderBuilder b;
        b["allowComments"] = true;
        b["strictRoot"] = false;
        b["collectComments"] = true;
        b["stackLimit"] = kJsonDepthLimit;
        return b;
    }();
    return builder;
}

// The shortest text that reads back as the same double.
cZKString DoubleText(double v) {
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, v);
    if (r.ec != std::errc()) return cZKString();
    return cZKString(buffer, static_cast<size_t>(r.ptr - buffer));
}

// The decimal text of an integer, as "%d" or PRIu64 print it, into `out` without the formatter:
// a number is set for every chat command run.
template <class T>
void AssignDecimal(cZKString& out, T value) {
    char buffer[24];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.Assign(buffer, static_cast<size_t>(r.ptr - buffer));
}

// Profiler samples; several operations share one.
#define CONFIG_SAMPLE(label)                                                  \
    cZKProfileSample& Sample_##label() {                                      \
        static cZKProfileSample sample(#label, __FILE__, __LINE__);           \
        return sample;                                                        \
    }
CONFIG_SAMPLE(cConfig_AddConfigData)
CONFIG_SAMPLE(cConfig_FindConfigData)
CONFIG_SAMPLE(cConfig_IsSwichPresent)
CONFIG_SAMPLE(cConfig_GetSint8)
CONFIG_SAMPLE(cConfig_GetString)
CONFIG_SAMPLE(cConfig_GetUint64)
CONFIG_SAMPLE(cConfig_GetUint32)
CONFIG_SAMPLE(cConfig_GetSint32)
CONFIG_SAMPLE(cConfig_GetUint16)
CONFIG_SAMPLE(cConfig_GetBool)
CONFIG_SAMPLE(cConfig_GetHash)
CONFIG_SAMPLE(cConfig_SetUint64)
CONFIG_SAMPLE(cConfig_SetUint32)
CONFIG_SAMPLE(cConfig_SetString)
#undef CONFIG_SAMPLE

}  // namespace

// Times the rest of the enclosing function under the sample's name.
#define CONFIG_PROFILE(label) cZKProfileScope zkProfileScope_(&Sample_##label())

// =============================================================================================
// cConfigData: the value model

cConfigData::cConfigData(const cIAssetKey& key)
    : mHash(0), mUint32(0), mSint32(0), mUint64(0), mFloat(0.0f), mUint16(0), mBool(false), mKey(key) {}

cConfigData::cConfigData(const cConfigData& other)
    : tAtomicKnown<cIObject>(),
      mText(other.mText),
      mHash(other.mHash),
      mUint32(other.mUint32),
      mSint32(other.mSint32),
      mUint64(other.mUint64),
      mFloat(other.mFloat),
      mUint16(other.mUint16),
      mBool(other.mBool),
      mKey(other.mKey) {
    if (mText.IsUnset() && !other.mText.IsUnset()) mText.Reserve(1);
}

cConfigData::cConfigData(const cIAssetKey& key, const char* text) : cConfigData(key) { SetText(text); }
cConfigData::cConfigData(const cIAssetKey& key, uint32 value) : cConfigData(key) { SetUint32(value); }
cConfigData::cConfigData(const cIAssetKey& key, uint64 value) : cConfigData(key) { SetUint64(value); }
cConfigData::cConfigData(const cIAssetKey& key, float value) : cConfigData(key) { SetFloat(value); }
cConfigData::cConfigData(const cIAssetKey& key, bool value) : cConfigData(key) { SetBool(value); }

void cConfigData::ClearViews() {
    mHash = 0;
    mUint32 = 0;
    mSint32 = 0;
    mUint64 = 0;
    mFloat = 0.0f;
    mUint16 = 0;
    mBool = false;
}

void cConfigData::SetUint32(uint32 value) {
    AssignDecimal(mText, static_cast<int32>(value));
    mHash = value;
    mUint32 = value;
    mSint32 = static_cast<int32>(value);
    mUint64 = value;
    mFloat = static_cast<float>(value);
    mUint16 = static_cast<uint16>(value);
    mBool = value != 0;
}

void cConfigData::SetUint64(uint64 value) {
    const uint32 low = static_cast<uint32>(value);
    AssignDecimal(mText, value);
    mHash = low;
    mUint32 = low;
    mSint32 = static_cast<int32>(low);
    mUint64 = value;
    mFloat = static_cast<float>(low);
    mUint16 = static_cast<uint16>(low);
    mBool = value != 0;
}

void cConfigData::SetBool(bool value) {
    mText = value ? "true" : "false";
    mHash = mText.GetHash();
    mUint32 = value ? 1 : 0;
    mSint32 = value ? 1 : 0;
    mUint64 = value ? 1 : 0;
    mFloat = value ? 1.0f : 0.0f;
    mUint16 = value ? 1 : 0;
    mBool = value;
}

void cConfigData::SetFloat(float value) {
    mText.Format("%f", static_cast<double>(value));
    ClearViews();
    mFloat = value;
    mBool = value != 0.0f;  // a NaN counts as true
}

void cConfigData::SetText(const char* text) {
    // Assign copies safely from this entry's own buffer too.
    mText = text;
    // A text that was set, even to "", is never unset again: only an entry made from a key
    // alone has no text, and compares as changed against any text.
    if (mText.IsUnset()) mText.Reserve(1);
    if (mText == kInvalidText) {
        ClearViews();
        return;
    }
    mHash = mText.GetHash();
    // Only these exact lower-case words are flags; the entry then reads as the flag set.
    if (mText == "true" || mText == "on") {
        SetBool(true);
        return;
    }
    if (mText == "false") {
        SetBool(false);
        return;
    }
    mFloat = mText.ToFloat();
    const bool hex = mText.Find('x') >= 0;
    // An empty text is 0: a cleared value must not keep reading as the number it held before.
    const uint32 number = mText.Length() == 0 ? 0u : mText.ToUint32(hex ? 16 : 10);
    mSint32 = static_cast<int32>(number);
    mUint32 = number;
    mUint64 = number;
    // A whole number beyond 32 bits keeps its full 64-bit value, so that a number written as
    // text (file, JSON, database) reads back as the number that was stored.
    if (number == 0xFFFFFFFFu && mText.Find('-') < 0) {
        const uint64 wide = mText.ToUint64(hex ? 16 : 10);
        if (wide > 0xFFFFFFFFull) mUint64 = wide;
    }
    mUint16 = static_cast<uint16>(number);
    mBool = number != 0;
}

void cConfigData::CopyValue(const cConfigData& other) {
    if (&other == this) return;
    mText = other.mText;
    if (mText.IsUnset() && !other.mText.IsUnset()) mText.Reserve(1);
    mHash = other.mHash;
    mUint32 = other.mUint32;
    mSint32 = other.mSint32;
    mUint64 = other.mUint64;
    mFloat = other.mFloat;
    mUint16 = other.mUint16;
    mBool = other.mBool;
}

// =============================================================================================
// cConfig: construction, finding and adding

cConfig* cConfig::Create() { return new ZK_NEW(kMemSystem, "cConfig") cConfig(); }

cConfig::cConfig() : mStamp(ZKNewConfigStamp()), mUniqueKeys(true), mPersist(false) {}

cConfig::~cConfig() { Clear(); }

cConfig::tEntries::iterator cConfig::FindFirst(uint32 id) {
    tEntries::iterator it = mEntries.lower_bound(id);
    if (it != mEntries.end() && it->first.GetId() == id) return it;
    return mEntries.end();
}

bool cConfig::FindConfigData(const cIAssetKey& key, cConfigData** out) {
    CONFIG_PROFILE(cConfig_FindConfigData);
    tEntries::iterator it = FindFirst(key.GetId());
    if (it == mEntries.end()) return false;
    *out = it->second.Get();
    return true;
}

bool cConfig::AddNew(const cIAssetKey& key, cConfigData* data) {
    tEntryRef hold(data);  // an entry that is not added is freed here
    return AddConfigData(key, data);
}

bool cConfig::AddConfigData(const cIAssetKey& key, cConfigData* data) {
    CONFIG_PROFILE(cConfig_AddConfigData);
    if (data == nullptr) return false;
    if (mUniqueKeys && FindFirst(key.GetId()) != mEntries.end()) return false;
    // A multimap inserts after the entries with an equal key: insertion order is kept.
    // Built in place: a key is 256 bytes of name, copied once instead of three times.
    mEntries.emplace(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(data));
    return true;
}

namespace {

void NoMemory(const char* operation, const cIAssetKey& key) {
    ZKLog(2, kLogMAIN, "%s - no memory for the entry %s", operation, key.GetKeyName());
}

}  // namespace

// =============================================================================================
// Getters

bool cConfig::IsSwitchPresent(const cIAssetKey& key) {
    CONFIG_PROFILE(cConfig_IsSwichPresent);
    return FindFirst(key.GetId()) != mEntries.end();
}

const char* cConfig::GetSint8(const cIAssetKey& key) {
    CONFIG_PROFILE(cConfig_GetSint8);
    cConfigData* e;
    return FindConfigData(key, &e) ? e->mText.GetString() : nullptr;
}

const cZKString& cConfig::GetString(const cIAssetKey& key, const cIAssetKey& childKey) {
    cConfigData* e;
    return FindConfigData(key, &e) ? e->mChildren.GetString(childKey) : EmptyString();
}

const cZKString& cConfig::GetString(const cIAssetKey& key) {
    CONFIG_PROFILE(cConfig_GetString);
    cConfigData* e;
    return FindConfigData(key, &e) ? e->mText : EmptyString();
}

uint64 cConfig::GetUint64(const cIAssetKey& key) { return GetUint64(key, 0); }
uint64 cConfig::GetUint64(const cIAssetKey& key, uint64 defaultValue) {
    CONFIG_PROFILE(cConfig_GetUint64);
    cConfigData* e;
    return FindConfigData(key, &e) ? e->mUint64 : defaultValue;
}

uint32 cConfig::GetUint32(const cIAssetKey& key) { return GetUint32(key, 0); }
uint32 cConfig::GetUint32(const cIAssetKey& key, uint32 defaultValue) {
    CONFIG_PROFILE(cConfig_GetUint32);
    cConfigData* e;
    return FindConfigData(key, &e) ? e->mUint32 : defaultValue;
}

int32 cConfig::GetSint32(const cIAssetKey& key) { return GetSint32(key, 0); }
int32 cConfig::GetSint32(const cIAssetKey& key, int32 defaultValue) {
    CONFIG_PROFILE(cConfig_GetSint32);
    cConfigData* e;
    return FindConfigData(key, &e) ? e->mSint32 : defaultValue;
}

uint16 cConfig::GetUint16(const cIAssetKey& key) { return GetUint16(key, 0); }
uint16 cConfig::GetUint16(const cIAssetKey& key, uint16 defaultValue) {
    CONFIG_PROFILE(cConfig_GetUint16);
    cConfigData* e;
    return FindConfigData(key, &e) ? e->mUint16 : defaultValue;
}

float cConfig::GetFloat(const cIAssetKey& key) { return GetFloat(key, 0.0f); }
float cConfig::GetFloat(const cIAssetKey& key, float defaultValue) {
    CONFIG_PROFILE(cConfig_GetUint16);
    cConfigData* e;
    return FindConfigData(key, &e) ? e->mFloat : defaultValue;
}

bool cConfig::GetBool(const cIAssetKey& key) { return GetBool(key, false); }
bool cConfig::GetBool(const cIAssetKey& key, bool defaultValue) {
    CONFIG_PROFILE(cConfig_GetBool);
    cConfigData* e;
    return FindConfigData(key, &e) ? e->mBool : defaultValue;
}

uint32 cConfig::GetHash(const cIAssetKey& key) { return GetHash(key, 0); }
uint32 cConfig::GetHash(const cIAssetKey& key, uint32 defaultValue) {
    CONFIG_PROFILE(cConfig_GetHash);
    cConfigData* e;
    return FindConfigData(key, &e) ? e->mHash : defaultValue;
}

uint32 cConfig::GetAutoUint32(const cIAssetKey& key) {
    const cStampOnExit stamp(*this);
    CONFIG_PROFILE(cConfig_GetUint64);
    cConfigData* e;
    if (FindConfigData(key, &e)) {
        e->SetUint32(e->mUint32 + 1);  // wraps at 2^32
        return e->mUint32;
    }
    cConfigData* n = new ZK_NEW(kMemSystem, "AutoCfgUint32") cConfigData(key, static_cast<uint32>(0));
    if (n == nullptr) NoMemory("cConfig::GetAutoUint32()", key);
    AddNew(key, n);
    return 0;
}

// =============================================================================================
// Setters

bool cConfig::SetUint32(const cIAssetKey& key, uint32 value, uint8* change) {
    const cStampOnExit stamp(*this);
    CONFIG_PROFILE(cConfig_SetUint32);
    cConfigData* e;
    if (FindConfigData(key, &e)) {
        if (change) *change = value != e->mUint32 ? kChangeOn : kChangeUnchanged;
        e->SetUint32(value);
    } else {
        cConfigData* n = new ZK_NEW(kMemSystem, "CfgUint32") cConfigData(key, value);
        if (n == nullptr) {
            NoMemory("cConfig::SetUint32()", key);
            return false;
        }
        if (change) *change = value != 0 ? kChangeOn : kChangeUnchanged;
        AddNew(key, n);
    }
    PersistNumber(key, value);
    return true;
}

bool cConfig::SetHash(const cIAssetKey& key, uint32 value) { return SetUint32(key, value, nullptr); }

bool cConfig::SetSint32(const cIAssetKey& key, int32 value) {
    return SetUint32(key, static_cast<uint32>(value), nullptr);
}

bool cConfig::SetUint64(const cIAssetKey& key, uint64 value) {
    const cStampOnExit stamp(*this);
    CONFIG_PROFILE(cConfig_SetUint64);
    cConfigData* e;
    if (mUniqueKeys && FindConfigData(key, &e)) {
        e->SetUint64(value);
        return true;
    }
    cConfigData* n = new ZK_NEW(kMemSystem, "CfgUint64") cConfigData(key, value);
    if (n == nullptr) {
        NoMemory("cConfig::SetUint64()", key);
        return false;
    }
    AddNew(key, n);
    return true;
}

bool cConfig::SetUint16(const cIAssetKey& key, uint16 value) {
    const cStampOnExit stamp(*this);
    cConfigData* e;
    if (mUniqueKeys && FindConfigData(key, &e)) {
        e->SetUint32(value);
    } else {
        cConfigData* n = new ZK_NEW(kMemSystem, "CfgUint16") cConfigData(key, static_cast<uint32>(value));
        if (n == nullptr) {
            NoMemory("cConfig::SetUint16()", key);
            return false;
        }
        AddNew(key, n);
    }
    PersistNumber(key, value);
    return true;
}

bool cConfig::SetFloat(const cIAssetKey& key, float value) {
    const cStampOnExit stamp(*this);
    CONFIG_PROFILE(cConfig_SetUint32);
    cConfigData* e;
    if (FindConfigData(key, &e)) {
        e->SetFloat(value);
        return true;
    }
    cConfigData* n = new ZK_NEW(kMemSystem, "CfgUint32") cConfigData(key, value);
    if (n == nullptr) {
        NoMemory("cConfig::SetFloat()", key);
        return false;
    }
    AddNew(key, n);
    return true;
}

bool cConfig::SetBool(const cIAssetKey& key, bool value, uint8* change) {
    const cStampOnExit stamp(*this);
    cConfigData* e;
    if (mUniqueKeys && FindConfigData(key, &e)) {
        if (change) {
            if (e->mBool == value)
                *change = kChangeUnchanged;
            else
                *change = value ? kChangeOn : kChangeOff;
        }
        e->SetBool(value);
    } else {
        cConfigData* n = new ZK_NEW(kMemSystem, "CfgBool") cConfigData(key, value);
        if (n == nullptr) {
            NoMemory("cConfig::SetBool()", key);
            return false;
        }
        if (change) *change = value ? kChangeOn : kChangeOff;
        AddNew(key, n);
    }
    PersistNumber(key, value ? 1 : 0);
    return value;
}

bool cConfig::SetString(const cIAssetKey& key, const char* text, uint8* change) {
    const cStampOnExit stamp(*this);
    CONFIG_PROFILE(cConfig_SetString);
    if (text == nullptr) return false;
    cConfigData* e;
    if (mUniqueKeys && FindConfigData(key, &e)) {
        // An unset old text compares as different from any new one, the empty text included.
        if (change) *change = e->mText.Compare(cZKString(text), cZKString::kExact) != 0 ? kChangeOn : kChangeUnchanged;
        e->SetText(text);
    } else {
        char label[kLabelSize];
        // Allocation labels show in memory reports: a secret's text stays out of them.
        if (text[0] == '\0')
            MakeLabel(label, "Cfg_", "EmptyStr");
        else
            MakeLabel(label, "Cfg_", ZKIsSecretKeyName(key.GetKeyName()) ? kZKHiddenValue : text);
        cConfigData* n = new ZK_NEW(kMemSystem, label) cConfigData(key, text);
        if (n == nullptr) {
            NoMemory("cConfig::SetString()", key);
            return false;
        }
        if (change) *change = kChangeOn;
        AddNew(key, n);
    }
    PersistText(key, cZKString(text));
    return true;
}

bool cConfig::SetString(const cIAssetKey& key, const cZKString& value, uint8* change) {
    return SetString(key, value.GetString(), change);
}

bool cConfig::SetString(const cIAssetKey& key, const cIAssetKey& childKey, const cZKString& value) {
    const cStampOnExit stamp(*this);
    cConfigData* e;
    if (FindConfigData(key, &e)) return e->mChildren.SetString(childKey, value, nullptr);
    char label[kLabelSize];
    MakeLabel(label, "Cfg_", childKey.GetKeyName());
    cConfigData* n = new ZK_NEW(kMemSystem, label) cConfigData(key);
    if (n == nullptr) {
        NoMemory("cConfig::SetString()", key);
        return false;
    }
    tEntryRef hold(n);
    n->mChildren.SetUniqueKeys(false);
    n->mChildren.SetString(childKey, value, nullptr);
    mEntries.insert(tEntries::value_type(cAssetKey(key), hold));
    return true;
}

// Registry write-through of profiled keys: the value goes to the profile's registry
// value whatever the profile's type is.
void cConfig::PersistNumber(const cIAssetKey& key, uint32 value) {
    if (!mPersist) return;
    tProfiles::iterator it = mProfiles.find(key.GetId());
    if (it == mProfiles.end()) return;
    ZKReg::SetUint32(it->second->mRegistryPath, it->second->mValueName, value);
}

void cConfig::PersistText(const cIAssetKey& key, const cZKString& text) {
    if (!mPersist) return;
    tProfiles::iterator it = mProfiles.find(key.GetId());
    if (it == mProfiles.end()) return;
    ZKReg::SetString(it->second->mRegistryPath, it->second->mValueName, text.GetString());
}

// =============================================================================================
// Visiting, copying and removing

void cConfig::ForEach(tConstVisitor fn) {
    if (!fn) return;
    for (tEntries::iterator it = mEntries.begin(); it != mEntries.end(); ++it) {
        tEntryRef hold(it->second);  // the entry outlives a caller that drops it meanwhile
        fn(hold->mKey, *hold);
    }
}

void cConfig::ForEach(tVisitor fn) {
    const cStampOnExit stamp(*this);
    if (!fn) return;
    for (tEntries::iterator it = mEntries.begin(); it != mEntries.end(); ++it) {
        tEntryRef hold(it->second);
        fn(hold->mKey, *hold);
    }
}

bool cConfig::ForEachChild(const cIAssetKey& key, tVisitor fn) {
    const cStampOnExit stamp(*this);
    cConfigData* e;
    if (!FindConfigData(key, &e)) return false;
    tEntryRef hold(e);
    hold->mChildren.ForEach(fn);
    return true;
}

std::vector<cConfig::tEntryRef> cConfig::CopyEntries(cIConfig& other) {
    std::vector<tEntryRef> copies;
    copies.reserve(other.GetCount());
    other.ForEach(tConstVisitor([&copies](const cIAssetKey& key, const cConfigData& entry) {
        cConfigData* c = new ZK_NEW(kMemSystem, "CfgAppend") cConfigData(entry);
        if (c == nullptr)
            NoMemory("cConfig::Append()", key);
        else
            copies.push_back(tEntryRef(c));
    }));
    return copies;
}

void cConfig::Append(cIConfig* other) {
    if (other != nullptr) Append(*other);
}

void cConfig::Append(cIConfig& other) {
    const cStampOnExit stamp(*this);
    // Copies are taken first: appending a store to itself must not visit the new entries.
    for (const tEntryRef& c : CopyEntries(other)) AddConfigData(c->mKey, c.Get());
}

void cConfig::Merge(cIConfig* other) {
    if (other != nullptr) Merge(*other);
}

void cConfig::Merge(cIConfig& other) {
    const cStampOnExit stamp(*this);
    if (&other == static_cast<cIConfig*>(this)) return;
    for (const tEntryRef& c : CopyEntries(other)) {
        cConfigData* e;
        if (mUniqueKeys && FindConfigData(c->mKey, &e))
            e->CopyValue(*c);
        else
            AddConfigData(c->mKey, c.Get());
    }
}

bool cConfig::Remove(const cIAssetKey& key) {
    const cStampOnExit stamp(*this);
    tEntries::iterator it = FindFirst(key.GetId());
    if (it == mEntries.end()) return false;
    mEntries.erase(it);
    mProfiles.erase(key.GetId());
    return true;
}

void cConfig::Clear() {
    const cStampOnExit stamp(*this);
    mEntries.clear();
    mProfiles.clear();
    mProfileRoots.clear();
}

// =============================================================================================
// Output

void cConfig::Dump(const char* title) {
    if (title == nullptr) title = "";
    for (tEntries::iterator it = mEntries.begin(); it != mEntries.end(); ++it) {
        const cConfigData& e = *it->second;
        const char* name = e.mKey.GetKeyName();
        const char* value = ZKIsSecretKeyName(name) ? kZKHiddenValue : e.mText.GetString();
        ZKDebugLog("%s - %.8x [%16s] [%s]", title, e.mKey.GetId(), name, value);
    }
}

void cConfig::FormatEntries(cZKString& out, const char* format) {
    if (format == nullptr) return;
    // The format is checked once and expanded by hand: only "%s" and "%%" are allowed.
    int strings = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (*p != 's' || ++strings > 2) {
            ZK_ASSERT_FAIL("cConfig::FormatEntries() takes a format of two %s");
            return;
        }
    }
    for (tEntries::iterator it = mEntries.begin(); it != mEntries.end(); ++it) {
        const cConfigData& e = *it->second;
        const char* args[2] = {e.mKey.GetKeyName(), e.mText.GetString()};
        int next = 0;
        for (const char* p = format; *p; ++p) {
            if (*p != '%') {
                out.AppendChar(*p);
            } else if (*++p == '%') {
                out.AppendChar('%');
            } else {
                out.Append(next < 2 ? args[next] : "");
                ++next;
            }
        }
    }
}

// =============================================================================================
// Serialisation: one "name=value" line per entry

bool cConfig::Write(cIZKOStream& out) {
    bool ok = true;
    for (tEntries::iterator it = mEntries.begin(); it != mEntries.end(); ++it) {
        const cConfigData& e = *it->second;
        const char* name = e.mKey.GetKeyName();
        // A line break in the name or value, or an '=' in the name, would read back as other
        // keys than the ones written: such an entry is left out.
        if (std::strpbrk(name, "=\r\n") != nullptr || e.mText.Find('\n') >= 0 || e.mText.Find('\r') >= 0) {
            ZKLog(3, kLogFILE, "cConfig::Write() - entry %.8x left out: its name or value breaks the line", e.mKey.GetId());
            continue;
        }
        cZKString line(name);
        line.AppendChar('=');
        line.AppendString(e.mText);
        if (!out.WriteString(line, cIZKOStream::kStringLine)) ok = false;
    }
    return ok;
}

namespace {

void ReadLine(cConfig& config, const cZKString& line) {
    if (line.Length() >= 2 && line.At(0) == '/' && line.At(1) == '/') return;
    const int64 at = line.Find('=');
    if (at < 0) return;
    // The name ends at the first '=': values may hold '=' themselves.
    cZKString name = line.Left(static_cast<size_t>(at));
    cZKString value = line.From(static_cast<size_t>(at) + 1);
    name.Trim(' ');
    value.Trim(' ');
    const cAssetKey key = cAssetKey::FromText(std::string_view(name.GetString(), name.Length()));
    config.SetString(key, value, nullptr);
}

}  // namespace

bool cConfig::Read(cIZKIStream& in) {
    cZKString line;
    uint32 count = 0;
    while (in.ReadUntil(line, &count, "\n")) ReadLine(*this, line);
    // A last line without a line end still counts.
    const uint64 rest = in.GetRemaining();
    if (rest > 0) {
        line.Clear();
        if (line.Reserve(static_cast<size_t>(rest) + 1) && in.Read(line.GetBuffer(), rest)) {
            line.SetLength(static_cast<size_t>(rest));
            ReadLine(*this, line);
        }
    }
    return false;
}

bool cConfig::ReadCompressed(cIZKIStream& in) {
    (void)in;
    ZKDebugLog("TODO : cConfig::ReadCompressed() stream loading not implemented");
    return false;
}

bool cConfig::WriteCompressed(cIZKOStream& out) {
    (void)out;
    ZKDebugLog("TODO : cConfig::WriteCompressed() stream writing not implemented");
    return false;
}

// =============================================================================================
// JSON

bool cConfig::ParseJsonText(const char* data, size_t length, Json::Value& out) {
    if (data == nullptr) length = 0;
    static const char kNothing = '\0';
    const char* begin = data ? data : &kNothing;
    std::string errors;
    bool ok = false;
    try {
        std::unique_ptr<Json::CharReader> reader(JsonReader().newCharReader());
        ok = reader->parse(begin, begin + length, &out, &errors);
    } catch (const Json::Exception& e) {
        errors = e.what();
        ok = false;
    }
    if (ok) return true;
    // Logged by length and parser message only: posted bodies carry tokens and passwords.
    ZKDebugLog("cConfig::LoadRawJSON() parse failed");
    ZKDebugLog("data: %zu bytes", length);
    ZKDebugLog("ERRORS:\n%s", ZKRedactParserMessage(errors).c_str());
    return false;
}

bool cConfig::LoadRawJSON(const char* data, size_t length) {
    Json::Value value;
    if (!ParseJsonText(data, length, value)) {
        // The text came from outside (a stored row, a posted body): its report belongs in the log.
        ZK_ASSERT_INPUT_FAIL("cConfig::LoadRawJSON() parse failed");
        return false;
    }
    return LoadJSON(value, nullptr);
}

bool cConfig::ReadJson(const char* data, size_t length) {
    Json::Value value;
    if (!ParseJsonText(data, length, value)) throw cConfigParseError();
    return LoadJSON(value, nullptr);
}

bool cConfig::LoadJSON(const Json::Value& value, const cIAssetKey* parent) {
    (void)parent;  // nested members land in this same store, under their own names
    if (!value.isObject()) return true;
    for (Json::Value::const_iterator it = value.begin(); it != value.end(); ++it) {
        const std::string name = it.name();
        const cAssetKey key = cAssetKey::FromText(std::string_view(name));
        const Json::Value& member = *it;
        cZKString text("");
        switch (member.type()) {
            case Json::nullValue: break;
            case Json::booleanValue: text = member.asBool() ? "true" : "false"; break;
            case Json::objectValue:
                SetString(key, "1", nullptr);
                LoadJSON(member, &key);
                continue;
            case Json::stringValue: {
                const char* begin = nullptr;
                const char* end = nullptr;
                if (member.getString(&begin, &end)) text.Assign(begin, static_cast<size_t>(end - begin));
                break;
            }
            case Json::intValue:
            case Json::uintValue:
            case Json::realValue:
                // Every number keeps its value: whole numbers in decimal, fractions in the
                // shortest text that reads back the same.
                if (member.isInt())
                    text.Format("%d", member.asInt());
                else if (member.isInt64())
                    text.Format("%" PRId64, static_cast<int64>(member.asInt64()));
                else if (member.isUInt64())
                    text.Format("%" PRIu64, static_cast<uint64>(member.asUInt64()));
                else
                    text = DoubleText(member.asDouble());
                break;
            default:
                try {
                    text = member.asString().c_str();
                } catch (const Json::Exception& e) {
                    ZKDebugLog("\n\nWinMain() - Json::Exception caught: %s\n\n", e.what());
                    text = "";
                }
                break;
        }
        // JSON text arrives as typed: a '+' or "%41" in a password or a greeting is meant. Only
        // form-encoded bodies are decoded, once, where they are read.
        SetString(key, text, nullptr);
    }
    return true;
}

// =============================================================================================
// Plain stores are not persisted.

bool cConfig::Load(const cIAssetKey& name) {
    (void)name;
    return false;
}

bool cConfig::Save() { return false; }
