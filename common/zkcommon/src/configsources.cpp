// The outside sources of a configuration: the command line (one string or an
// argument vector), environment variables, a key=value file, name/value lists, JSON arrays, and
// the registry profiles whose keys are written through to the registry.
//
// Linux: only '-' starts a switch ('/' starts absolute paths, so "-DBFilePath=/home/u/db" stores
// the path); the program path comes from /proc/self/exe; USERNAME falls back to USER.
#include <json/json.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "zkassert.h"
#include "zkfile.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkpathutils.h"
#include "zkplatform_fs.h"
#include "zkrecord.h"

namespace {

// Limits of the argument parser's working buffers (characters, terminator not counted).
constexpr size_t kMaxSwitchKey = 127;
constexpr size_t kMaxSwitchValue = 259;
// The tokeniser's argument vector: the program path and the closing null included.
constexpr size_t kMaxArguments = 4096;
// Command lines this long or longer raise the assertion.
constexpr size_t kMaxCommandLine = 2048;
// The program path block (a longer Linux path is taken whole).
constexpr size_t kProgramPathBlock = 260;
// The buffer a profiled text is read through.
constexpr uint32 kProfileTextBuffer = 260;

// At most `room` bytes, cut back to a UTF-8 character boundary.
std::string Cut(const char* text, size_t length, size_t room) {
    if (length > room) {
        length = room;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    return std::string(text, length);
}

bool StartsWithNoCase(const char* text, const char* word, size_t n) { return strncasecmp(text, word, n) == 0; }

// Restores the persist flag when the parse ends, however it ends.
class cPersistGuard {
public:
    cPersistGuard(bool& flag, bool off) : mFlag(flag), mSaved(flag) {
        if (off) mFlag = false;
    }
    ~cPersistGuard() { mFlag = mSaved; }
    cPersistGuard(const cPersistGuard&) = delete;
    cPersistGuard& operator=(const cPersistGuard&) = delete;

private:
    bool& mFlag;
    bool mSaved;
};

}  // namespace

// =============================================================================================
// Command line

void cConfig::SetCommandLine(char* pCommandLine, uint32 flags) {
    if (pCommandLine == nullptr) {
        ZK_ASSERT_MSG(pCommandLine != nullptr, "cConfig::SetCommandLine() passed NULL commandLine");
        return;
    }
    // Parsed all the same when the user lets the program go on.
    static_assert(kMaxCommandLine == 2048, "the assertion's text names the limit");
    ZK_ASSERT_MSG(strlen(pCommandLine) < 2048, "cConfig::SetCommandLine() commandLine too big");

    // Entry 0: the program's own path, in a block of its own.
    const std::string program = ZKPlatform::ProgramFilePath();
    const size_t blockSize = program.size() + 1 > kProgramPathBlock ? program.size() + 1 : kProgramPathBlock;
    char* programPath = new ZK_NEW(kMemSystem, "GetModuleFileName") char[blockSize];
    if (programPath == nullptr) {
        ZKLog(2, kLogMAIN, "cConfig::SetCommandLine() - no memory for the program path");
        return;
    }
    std::memset(programPath, 0, blockSize);
    std::memcpy(programPath, program.data(), program.size());

    std::vector<char*> argv;
    argv.reserve(64);
    argv.push_back(programPath);
    bool dropped = false;
    // Tokens are cut in place: each token's end becomes a NUL.
    char* p = pCommandLine;
    for (;;) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        char* start;
        char* end;
        if (*p == '"' || *p == '\'') {
            // A quoted token runs to the next quote of either kind.
            start = p + 1;
            end = start;
            while (*end != '\0' && *end != '"' && *end != '\'') ++end;
        } else {
            start = p;
            end = p;
            while (*end != '\0' && *end != ' ' && *end != ':' && *end != '=') ++end;
        }
        if (argv.size() < kMaxArguments - 1)
            argv.push_back(start);
        else
            dropped = true;
        if (*end == '\0') break;
        *end = '\0';
        p = end + 1;
    }
    if (dropped) ZKDebugLog("cConfig::SetCommandLine() - arguments beyond %zu left out", kMaxArguments - 2);
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    SetCommandLine(argc, argv.data(), flags);
    delete[] programPath;
}

void cConfig::SetCommandLine(int argc, char** argv, uint32 flags) {
    if (argv == nullptr || argc <= 0) return;
    // Bit 0: values of this command line are not written through to the registry.
    cPersistGuard persist(mPersist, mPersist && (flags & 1u) != 0);

    if (argv[0] != nullptr && argv[0][0] != '\0') {
        const cZKString full = cZKString(argv[0]).ReplaceChar('\\', '/');
        cZKString drive, folder, filename, basename, extension;
        // A program file on Linux has no extension: split it as a file, not as a folder.
        ZKPath::SplitFilePath(&drive, &folder, &filename, &basename, &extension, full);
        SetString(kKey_ExeFullPath, full);
        SetString(kKey_ExeDrive, drive);
        SetString(kKey_ExePath, folder);
        SetString(kKey_ExeFilename, filename);
        SetString(kKey_ExeFile, basename);
        SetString(kKey_ExeExt, extension);
    }

    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const char* entry = argv[i];
        // A word that is not a switch ends the walk; it is not stored.
        if (entry[0] != '-') break;
        const char* name = entry + 1;
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (next != nullptr && next[0] != '-') {
            if (name[0] != '\0') SetString(cAssetKey::FromText(name), next, nullptr);
            ++i;
            continue;
        }
        const char* cut = std::strpbrk(name, " :=");
        if (cut != nullptr) {
            // "-key=value" given as one entry: parsed again as "-key" and "value".
            const std::string key = Cut(name, static_cast<size_t>(cut - name), kMaxSwitchKey);
            const std::string value = Cut(cut + 1, std::strlen(cut + 1), kMaxSwitchValue);
            std::string empty;
            std::string rebuilt = "-" + key;
            std::string valueCopy = value;
            char* sub[4] = {empty.data(), rebuilt.data(), valueCopy.data(), nullptr};
            SetCommandLine(3, sub, flags);
            continue;
        }
        if (name[0] == '\0') continue;  // a bare "-" names no key
        if (StartsWithNoCase(name, "?", 1) || StartsWithNoCase(name, "usage", 5) || StartsWithNoCase(name, "help", 4))
            SetBool(kKey_help, true, nullptr);
        else
            SetBool(cAssetKey::FromText(name), true, nullptr);
    }
}

// =============================================================================================
// Environment and files

void cConfig::ReadEnvironment(const char* name) {
    if (name == nullptr) return;
    const char* value = getenv(name);
    // Linux has USER where Windows has USERNAME; the key keeps the asked name.
    if (value == nullptr && std::strcmp(name, "USERNAME") == 0) value = getenv("USER");
    if (value == nullptr) return;
    // A copy: the command-line parser cuts its text in place, and the environment is never
    // written.
    std::string copy(value);
    if (std::strstr(name, "_ARGS") != nullptr)
        SetCommandLine(copy.data(), 1);
    else
        SetString(cAssetKey::FromText(name), copy.c_str(), nullptr);
}

void cConfig::LoadFile(const cIAssetKey& key) {
    if (!IsSwitchPresent(key)) return;
    const cZKString fileName(GetString(key));
    cZKFile file(fileName);
    if (!file.Open(cIZKFile::kAccessRead, cIZKFile::kOpenExisting, cIZKFile::kShareRead)) return;
    uint64 size = 0;
    cZKRecord record;
    if (file.GetSize(&size) && size > 0 && record.GrowToHoldTotal(size) &&
        file.ReadExact(record.GetWritePointer(), size)) {
        cZKIStream* in = record.GetIStream();
        if (in != nullptr) Read(*in);
    }
    file.Close();
}

// =============================================================================================
// Lists and JSON arrays

bool cConfig::ParseList(cZKString text, const cZKString& pairSeparator, const cZKString& itemSeparator) {
    while (text.Length() > 0) {
        const int64 at = itemSeparator.Length() > 0 ? text.FindString(itemSeparator) : -1;
        cZKString item;
        if (at < 0) {
            item = text;
            text = "";
        } else {
            item = text.Left(static_cast<size_t>(at));
            // Past the separator's first character only: the rest of a longer separator begins
            // the next item.
            text = text.From(static_cast<size_t>(at) + 1);
        }
        item.Trim(' ');
        const int64 pair = pairSeparator.Length() > 0 ? item.FindString(pairSeparator) : -1;
        if (pair < 0) continue;
        cZKString name = item.Left(static_cast<size_t>(pair));
        cZKString value = item.From(static_cast<size_t>(pair) + 1);
        name.Trim(' ');
        value.Trim(' ');
        if (name.Length() == 0) continue;  // no key to set
        SetString(cAssetKey::FromText(std::string_view(name.GetString(), name.Length())), value, nullptr);
    }
    return true;
}

void cConfig::ToJSONArray(Json::Value& out, const cZKString& member, const std::vector<cZKString>& names) {
    Json::Value array(Json::arrayValue);
    for (const cZKString& name : names) {
        const cAssetKey key = cAssetKey::FromText(std::string_view(name.GetString(), name.Length()));
        if (GetBool(key, false)) array.append(Json::Value(name.UrlEncode().GetString()));
    }
    try {
        out[member.GetString()] = array;
    } catch (const Json::Exception& e) {
        // Only an object (or null) takes a member.
        ZKDebugLog("cConfig::ToJSONArray() - %s", e.what());
    }
}

// =============================================================================================
// Registry profiles

void cConfig::RegisterProfile(const cIAssetKey& registryPath) {
    cAssetKey* root = new ZK_NEW(kMemSystem, "RegisterProfile") cAssetKey(registryPath);
    if (root == nullptr) {
        ZKLog(2, kLogMAIN, "cConfig::RegisterProfile() - no memory for %s", registryPath.GetKeyName());
        return;
    }
    mProfileRoots.push_back(tAutoRefCount<cIAssetKey>(root));
}

namespace {

// The profile record, unless the key already has one.
template <class tProfileMap>
void AddProfileRecord(tProfileMap& profiles, const cIAssetKey& key, const cIAssetKey& registryPath,
                      const cIAssetKey& valueName, int32 type) {
    if (profiles.find(key.GetId()) != profiles.end()) return;
    cConfig::cProfileData* data =
        new ZK_NEW(kMemSystem, "cProfileData") cConfig::cProfileData(key, registryPath, valueName, type);
    if (data == nullptr) {
        ZKLog(2, kLogMAIN, "cConfig::AddProfile() - no memory for %s", key.GetKeyName());
        return;
    }
    profiles.emplace(key.GetId(), tAutoRefCount<cConfig::cProfileData>(data));
}

}  // namespace

void cConfig::AddProfile(const cIAssetKey& key, const cIAssetKey& registryPath, const cIAssetKey& valueName,
                         const cZKString& defaultText) {
    SetString(key, defaultText, nullptr);
    AddProfileRecord(mProfiles, key, registryPath, valueName, cProfileData::kText);
    mPersist = true;
}

void cConfig::AddProfile(const cIAssetKey& key, const cIAssetKey& registryPath, const cIAssetKey& valueName,
                         uint32 defaultValue) {
    SetUint32(key, defaultValue, nullptr);
    AddProfileRecord(mProfiles, key, registryPath, valueName, cProfileData::kNumber);
    mPersist = true;
}

void cConfig::LoadProfiles() {
    if (!mPersist) return;
    for (const tAutoRefCount<cIAssetKey>& root : mProfileRoots)
        if (root.Get() != nullptr) ZKReg::Init(*root);
    {
        cPersistGuard persist(mPersist, true);
        for (tProfiles::iterator it = mProfiles.begin(); it != mProfiles.end(); ++it) {
            const cProfileData& profile = *it->second;
            switch (profile.mType) {
                case cProfileData::kNumber: {
                    uint32 value = 0;
                    if (ZKReg::GetUint32(profile.mRegistryPath, profile.mValueName, &value))
                        SetUint32(profile.mKey, value, nullptr);
                    else if (!ZKReg::ValueExists(profile.mRegistryPath, profile.mValueName))
                        ZKReg::SetUint32(profile.mRegistryPath, profile.mValueName, GetUint32(profile.mKey, 0));
                    else
                        ZKDebugLog("cConfig::LoadProfiles() - %s is longer than the registry reader takes; kept",
                                   profile.mValueName.GetKeyName());
                    break;
                }
                case cProfileData::kText: {
                    char buffer[kProfileTextBuffer] = {};
                    if (ZKReg::GetString(profile.mRegistryPath, profile.mValueName, buffer, sizeof buffer)) {
                        buffer[sizeof buffer - 1] = '\0';
                        SetString(profile.mKey, buffer, nullptr);
                    } else if (!ZKReg::ValueExists(profile.mRegistryPath, profile.mValueName)) {
                        // Missing: the current value (the default) is written in its place. A
                        // value too long for the reader is left as it is, never overwritten.
                        ZKReg::SetString(profile.mRegistryPath, profile.mValueName,
                                         GetString(profile.mKey).GetString());
                    } else {
                        ZKDebugLog("cConfig::LoadProfiles() - %s is longer than the registry reader takes; kept",
                                   profile.mValueName.GetKeyName());
                    }
                    break;
                }
                default:
                    ZK_ASSERT_FAIL("Unsupported/unimplemented Profile data type");
                    break;
            }
        }
    }
}
