// Path helpers (ZKPath) and the registry helpers (ZKReg) over the registry file of platform.md.
#include "zkpathutils.h"

#include <fcntl.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "zkassert.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zkkeys.h"
#include "zkplatform_fs.h"
#include "zkprocess.h"

namespace {

// The maker's folder under Documents.
constexpr const char* kMakerFolder = "Vornquil";
// The program's folder under the XDG data home.
constexpr const char* kDataFolderName = "chirpadoo";
// Longest path the Windows-sized buffers hold, terminator included.
constexpr size_t kMaxPath = 260;

// At most `room` bytes of text, cut back to a UTF-8 character boundary.
size_t CutLength(const char* text, size_t length, size_t room) {
    if (length <= room) return length;
    size_t n = room;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// The parent folder of a path for folder moves: trailing slashes ignored, the text before the
// last '/', "/" for an entry of the root, "" (the working folder) for a bare name.
std::string ParentOf(const char* path) {
    // Works on the text alone: "/a/b//" gives "/a", while "x" and "./x" count as having different
    // parents.
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

// The application name from the framework's configuration; null when there is none.
const char* ConfiguredAppName() {
    cIZKCOM* singleton = ZKProcessSingleton();
    if (singleton == nullptr) return nullptr;
    cIFramework* framework = singleton->Framework();
    if (framework == nullptr) return nullptr;
    cIConfig* config = framework->GetConfig();
    if (config == nullptr) return nullptr;
    return config->GetSint8(kKey_AppName);
}

}  // namespace

namespace ZKPath {

void GetWorkingDir(cZKString& out) {
    // With a null buffer and size 0, getcwd allocates as much as the path needs, hence the free
    // below. On failure out becomes empty.
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
        out = "";
        return;
    }
    out = cZKString(cwd).ReplaceChar('\\', '/');
    free(cwd);
}

// Returns true in every case, even for a null buffer or size 0, when nothing is written. Without a
// Documents folder the working folder is used, and "." if that is unknown too.
bool GetDocumentsFolder(char* buffer, uint32 size) {
    if (buffer == nullptr || size == 0) return true;
    std::string folder = ZKPlatform::DocumentsFolder();
    if (folder.empty()) {
        cZKString cwd;
        GetWorkingDir(cwd);
        folder = cwd.Length() > 0 ? cwd.GetString() : ".";
    }
    // One byte is held back for the terminator. A path that is too long is cut at a character
    // boundary, so the buffer ends up with valid but shorter text.
    const size_t n = CutLength(folder.c_str(), folder.size(), size - 1);
    std::memcpy(buffer, folder.data(), n);
    buffer[n] = '\0';
    return true;
}

// Builds Documents, the maker's folder and, if one is configured, the application's name, then
// tries to create that folder. The return value does not say whether that worked: out holds the
// path either way.
bool GetAppDataFolder(cZKString& out) {
    out.Clear();
    const char* appName = ConfiguredAppName();
    // Linux paths run longer than 260 bytes: the whole Documents path is taken.
    std::vector<char> documents(PATH_MAX);
    GetDocumentsFolder(documents.data(), static_cast<uint32>(documents.size()));
    out = documents.data();
    if (!out.EndsWithChar('/')) out.AppendChar('/');
    out.Append(kMakerFolder);
    // The name is a setting (the command line may set it): it stays one folder name.
    if (appName != nullptr && appName[0] != '\0') {
        out.AppendChar('/');
        out.AppendString(SafeName(appName));
    }
    zkmkdir(cZKString(out));
    return true;
}

// Unlike GetAppDataFolder, this returns false when the folder could not be created; out still
// holds the path then. It is empty only when there is no data home.
bool GetUserDataFolder(cZKString& out) {
    const std::string home = ZKPlatform::DataHomeFolder();
    if (home.empty()) {
        out = "";
        return false;
    }
    // A home of "/" is turned into empty text, so that the slash added next does not make the path
    // start with "//".
    out = (home == "/" ? std::string() : home).c_str();
    out.AppendChar('/');
    out.Append(kDataFolderName);
    return zkmkdir(cZKString(out)) == 0;
}

// stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// examined counts as none.
bool IsDirectory(const cZKString& path) {
    struct stat st;
    return ::stat(path.GetString(), &st) == 0 && S_ISDIR(st.st_mode);
}

// remove deletes a file or an empty folder. A folder with entries fails, which also makes Move
// refuse to replace such a folder.
bool Unlink(const cZKString& path) {
    if (::remove(path.GetString()) == 0) return true;
    ZKDebugLog("ZKPath::Unlink err: %d", errno);
    return false;
}

// A folder can be renamed within its parent but not moved elsewhere: "a/x" to "a/y" is allowed,
// "a/x" to "b/x" is refused. Files have no such limit here. The parents are compared as text by
// ParentOf, so both paths should be written in the same style.
bool Move(const cZKString& from, const cZKString& to, bool overwrite) {
    const bool fromFolder = IsDirectory(from);
    if (fromFolder && ParentOf(from.GetString()) != ParentOf(to.GetString())) return false;
    if (Exists(to)) {
        if (!overwrite) return false;
        // A file over a file: the rename replaces it in one step, so there is never a moment
        // without either. Folders are deleted first.
        if ((fromFolder || IsDirectory(to)) && !Unlink(to)) return false;
    }
    int err = 0;
    if (!ZKPlatform::MovePath(from.GetString(), to.GetString(), &err)) {
        ZKDebugLog("ZKPath::Move err: %d", err);
        return false;
    }
    return true;
}

// Creates the file in the application data folder rather than just choosing a name, so the caller
// has a file to remove later. The returned text belongs to dst and is good only while dst is
// unchanged; it is empty on failure.
const char* GetTempFilename(cZKString& dst) {
    cZKString folder;
    GetAppDataFolder(folder);
    std::string made;
    int err = 0;
    if (!ZKPlatform::MakeTempFile(std::string(folder.GetString()) + "/vqXXXXXX", &made, &err)) {
        ZKDebugLog("ZKPath::GetTempFilename err: %d", err);
        dst = "";
        return dst.GetString();
    }
    dst = made.c_str();
    ZK_ASSERT_MSG(dst.Length() < 260, "temp filename greater than MAXPATH");
    return dst.GetString();
}

namespace {

// The end is exclusive and is a position, not a length. Signed positions let callers pass slash +
// 1 when no slash was found (-1 + 1 = 0), and an end at or before the beginning gives empty text.
cZKString Piece(const cZKString& path, int64 begin, int64 end) {
    if (end <= begin) return cZKString("");
    return path.Mid(static_cast<size_t>(begin), static_cast<size_t>(end));
}

// A colon counts only if no slash comes before it: "C:/a" gives "C", while "/a:b" gives nothing.
cZKString DriveOf(const cZKString& path) {
    const int64 colon = path.Find(':');
    const int64 slash = path.Find('/');
    if (colon < 0 || (slash >= 0 && slash < colon)) return cZKString("");
    return path.Left(static_cast<size_t>(colon));
}

// Callers pass null for the parts they do not want.
void Put(cZKString* out, const cZKString& value) {
    if (out != nullptr) *out = value;
}

}  // namespace

// Splits at the last dot and the last slash: "/a/b.txt" gives folder "/a", filename "b.txt",
// basename "b" and extension "txt". A path without a dot is taken as a folder as a whole, and one
// without a slash gives only its extension, besides any drive. The path must not be one of the
// output strings, because it is read again after the first of them is written.
void SplitPath(cZKString* drive, cZKString* folder, cZKString* filename, cZKString* basename, cZKString* extension,
               const cZKString& path) {
    const int64 length = static_cast<int64>(path.Length());
    const int64 dot = path.ReverseFind('.');
    const int64 slash = path.ReverseFind('/');
    Put(drive, DriveOf(path));
    if (dot < 0) {
        Put(extension, cZKString(""));
        Put(basename, cZKString(""));
        Put(filename, cZKString(""));
        Put(folder, path.Length() > 0 ? path : cZKString(""));
        return;
    }
    Put(extension, Piece(path, dot + 1, length));
    if (slash < 0) {
        Put(basename, cZKString(""));
        Put(filename, cZKString(""));
        Put(folder, cZKString(""));
        return;
    }
    Put(basename, Piece(path, slash + 1, dot));
    Put(filename, Piece(path, slash + 1, length));
    Put(folder, Piece(path, 0, slash));
}

// For paths known to name a file. A dot counts only after the last slash, so "/a.b/c" gives folder
// "/a.b", filename and basename "c" and no extension, and "/a/b" is not taken for a folder as
// SplitPath would.
void SplitFilePath(cZKString* drive, cZKString* folder, cZKString* filename, cZKString* basename,
                   cZKString* extension, const cZKString& path) {
    const int64 length = static_cast<int64>(path.Length());
    const int64 slash = path.ReverseFind('/');
    const int64 dot = path.ReverseFind('.');
    if (dot > slash) {
        SplitPath(drive, folder, filename, basename, extension, path);
        return;
    }
    const cZKString name = Piece(path, slash + 1, length);
    Put(drive, DriveOf(path));
    // For an entry of the root, such as "/b", the folder is empty.
    Put(folder, slash > 0 ? Piece(path, 0, slash) : cZKString(""));
    Put(filename, name);
    Put(basename, name);
    Put(extension, cZKString(""));
}

// Turns text into a single folder name that is never empty, "." or "..". Separators and control
// characters are replaced one for one, so the length stays the same: "../x" becomes ".._x". Bytes
// of UTF-8 characters are from 0x80 up and pass through.
cZKString SafeName(const char* name) {
    if (name == nullptr || name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return cZKString("_");
    cZKString out(name);
    char* p = out.GetBuffer();
    for (size_t i = 0; i < out.Length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) p[i] = '_';
    }
    return out;
}

// Joins a relative name to root and refuses one that could lead out of it by its text: a leading
// separator, a "." or ".." part, or an empty name. Nothing on disk is consulted. When it returns
// false, out is unchanged.
bool JoinInside(const cZKString& root, const cZKString& name, cZKString& out) {
    const char* text = name.GetString();
    if (name.Length() == 0 || text[0] == '/' || text[0] == '\\') return false;
    // System calls end a path at the first NUL, so they would see a shorter name than the one
    // checked here.
    if (std::memchr(text, '\0', name.Length()) != nullptr) return false;
    // Every part between separators must be a plain name.
    size_t start = 0;
    // The index runs one past the last character so that the final part, which has no separator
    // after it, is checked too: in "a/.." the ".." is found at i = 4. Empty parts, as in "a//b",
    // are let through.
    for (size_t i = 0; i <= name.Length(); ++i) {
        if (i < name.Length() && text[i] != '/' && text[i] != '\\') continue;
        const size_t n = i - start;
        if ((n == 1 && text[start] == '.') || (n == 2 && text[start] == '.' && text[start + 1] == '.')) return false;
        start = i + 1;
    }
    // Built apart and assigned last, so out may be the same string as root or name.
    cZKString joined(root);
    if (!joined.EndsWithChar('/')) joined.AppendChar('/');
    joined.AppendString(name);
    out = joined;
    return true;
}

// Looks in three places in turn: the media folder setting, the media folder name under the
// configured working folder, and that name alone, which is relative to the process's folder. A
// null config means the framework's own, if there is one.
cZKString MediaFolder(cIConfig* config) {
    if (config == nullptr) {
        cIFramework* fw = ZKProcessFramework();
        config = fw != nullptr ? fw->GetConfig() : nullptr;
    }
    if (config != nullptr) {
        const cZKString& given = config->GetString(cAssetKey::FromText(kMediaFolderSetting));
        if (given.Length() > 0) return given;
    }
    // Beside the database and the logs, so that a backup of the data folder holds it and a
    // checkout's web folders take no uploads.
    cZKString data = config != nullptr ? config->GetString(kKey_AppCWD) : cZKString();
    if (data.Length() == 0) return cZKString(kMediaFolderName);
    if (!data.EndsWithChar('/')) data.AppendChar('/');
    data.Append(kMediaFolderName);
    return data;
}

// The web path is appended as it stands, with no slash added here. Without a setting the local
// folder is "htlocal".
cZKString ShippedMediaFolder(cIConfig* config) {
    if (config == nullptr) {
        cIFramework* fw = ZKProcessFramework();
        config = fw != nullptr ? fw->GetConfig() : nullptr;
    }
    cZKString local = config != nullptr ? config->GetString(kKey_HTTPLocal) : cZKString();
    if (local.Length() == 0) local = "htlocal";
    local.Append(kMediaWebPath);
    return local;
}

}  // namespace ZKPath

// =============================================================================================
// Registry

namespace ZKReg {

namespace {

// Largest registry file read (it holds a few settings).
constexpr uint64 kMaxFileBytes = 16u << 20;
// The registry's read buffer.
constexpr size_t kReadBuffer = 256;

// Opened by Init and closed by Reset. While it is 0, ReadValue answers false and WriteValue does
// nothing, so values read before Init look missing.
std::atomic<uint8> gUsable{0};
// Null stands for the default file store. The pointer is not owned, so a store put here must
// outlive its use.
std::atomic<cIStore*> gStore{nullptr};

// Constructed at the first call, which the language makes safe between threads.
cFileStore& DefaultStore() {
    static cFileStore store;
    return store;
}

bool SameNoCase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// The member that names `name`: the exact one, else the first equal without regard to case.
bool FindMember(const Json::Value& object, const std::string& name, std::string* found) {
    if (!object.isObject()) return false;
    // The exact name is tried first, so that it wins over an earlier member that differs only in
    // case.
    if (object.isMember(name)) {
        *found = name;
        return true;
    }
    for (Json::Value::const_iterator it = object.begin(); it != object.end(); ++it) {
        const std::string member = it.name();
        if (SameNoCase(name, member.c_str())) {
            *found = member;
            return true;
        }
    }
    return false;
}

bool ParseDocument(const std::string& text, Json::Value* root) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    // The registry needs two levels, keys and their values. The library throws when nesting passes
    // this limit, and the handler below turns that into an ordinary parse failure.
    builder["stackLimit"] = 64;
    std::string errors;
    try {
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (!reader->parse(text.data(), text.data() + text.size(), root, &errors)) return false;
    } catch (const Json::Exception&) {
        return false;
    }
    // A document whose top level is an array or a plain value counts as unreadable, since keys are
    // looked up as its members.
    return root->isObject();
}

std::string FolderOfFile(const std::string& path) { return ZKPlatform::FolderOf(path); }

// Errors that mean access is refused. A missing file or folder is not among them, because Write
// can still create it.
bool Denied(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// A number becomes four bytes, lowest first: 0x12345678 gives 78 56 34 12. GetUint32 puts them
// together again in the same order.
std::string Data(const cValue& v) {
    if (v.mType == kTypeNumber) {
        const char bytes[4] = {static_cast<char>(v.mNumber & 0xFF), static_cast<char>((v.mNumber >> 8) & 0xFF),
                               static_cast<char>((v.mNumber >> 16) & 0xFF), static_cast<char>((v.mNumber >> 24) & 0xFF)};
        return std::string(bytes, 4);
    }
    return v.mText;
}

bool ReadValue(const cIAssetKey& keyPath, const cIAssetKey& valueName, std::string* data) {
    if (!IsUsable()) return false;
    cValue v;
    if (GetStore()->Read(keyPath.GetKeyName(), valueName.GetKeyName(), &v) != kOk) return false;
    *data = Data(v);
    return true;
}

// Failures go to the log only, so callers of SetUint32 and SetString do not learn that a value was
// not stored.
void WriteValue(const cIAssetKey& keyPath, const cIAssetKey& valueName, const cValue& v) {
    if (!IsUsable()) return;
    const eResult r = GetStore()->Write(keyPath.GetKeyName(), valueName.GetKeyName(), v);
    if (r == kCreateFailed)
        ZKDebugLog("Could not create the registry key");
    else if (r != kOk)
        ZKDebugLog("Could not set the supported types.");
}

}  // namespace

// Empty when there is no configuration home; the file store then finds nothing and refuses to
// write. A home of "/" is dropped to avoid a path starting with "//".
std::string RegistryFilePath() {
    const std::string config = ZKPlatform::ConfigHomeFolder();
    if (config.empty()) return std::string();
    return (config == "/" ? std::string() : config) + "/vornquil/registry.json";
}

std::string cFileStore::GetPath() const { return mPath.empty() ? RegistryFilePath() : mPath; }

eResult cFileStore::OpenForWrite(const std::string& keyPath) {
    (void)keyPath;  // one file holds every key
    const std::string path = GetPath();
    if (path.empty()) return kNotFound;
    // Nothing is created here: the folder must let us replace the file, and the lock file (when
    // there is one) must open for writing.
    const std::string folder = FolderOfFile(path);
    // A missing folder is reported as kNotFound, not as a refusal: Write creates it when needed,
    // and Init accepts this answer.
    if (!ZKPath::Exists(cZKString(folder.c_str()))) return kNotFound;
    // Replacing a file by rename needs write and search permission on its folder, not on the file.
    // AT_EACCESS tests the effective user, as a real open would.
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 && Denied(errno)) return kAccessDenied;
    const std::string lock = folder + "/registry.lock";
    // A lock file that does not exist yet fails with ENOENT, which Denied does not count, so the
    // answer stays kOk.
    if (faccessat(AT_FDCWD, lock.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && Denied(errno)) return kAccessDenied;
    return kOk;
}

// Every failure is reported as kNotFound, be it a missing file, a broken document or a value of
// another type, and out is left as it was.
eResult cFileStore::Read(const std::string& keyPath, const std::string& valueName, cValue* out) {
    const std::string path = GetPath();
    if (path.empty()) return kNotFound;
    // No lock: the file is only ever replaced whole by a rename.
    std::string text;
    int err = 0;
    if (!ZKPlatform::ReadWholeFile(path, &text, kMaxFileBytes, &err)) return kNotFound;
    Json::Value root;
    if (!ParseDocument(text, &root)) return kNotFound;
    std::string key;
    // Key and value name are each matched without regard to case when there is no exact member.
    if (!FindMember(root, keyPath, &key)) return kNotFound;
    const Json::Value& values = root[key];
    std::string name;
    if (!FindMember(values, valueName, &name)) return kNotFound;
    const Json::Value& v = values[name];
    if (v.isString()) {
        out->mType = kTypeString;
        out->mText = v.asString();
        out->mNumber = 0;
        return kOk;
    }
    // Accepts whole numbers from 0 to 4294967295. Others such as -1 or 1.5, and booleans, fall
    // through to kNotFound.
    if (v.isUInt()) {
        out->mType = kTypeNumber;
        out->mNumber = v.asUInt();
        out->mText.clear();
        return kOk;
    }
    return kNotFound;
}

// Reads the whole file, changes one value and writes it all back, under the lock so that two
// writers do not lose each other's change. kCreateFailed means it stopped before holding the lock,
// kSetFailed that it failed afterwards.
eResult cFileStore::Write(const std::string& keyPath, const std::string& valueName, const cValue& value) {
    const std::string path = GetPath();
    if (path.empty()) return kCreateFailed;
    const std::string folder = FolderOfFile(path);
    if (zkmkdir(cZKString(folder.c_str()), 0700) != 0) return kCreateFailed;
    // The lock is a file of its own: the registry file is replaced by every write, so a lock on
    // it would be a lock on a file that is gone.
    ZKPlatform::cFileLock lock;
    int err = 0;
    if (!lock.Open(folder + "/registry.lock", 0600, &err) || !lock.Lock(&err)) return kCreateFailed;

    Json::Value root(Json::objectValue);
    std::string text;
    if (ZKPlatform::ReadWholeFile(path, &text, kMaxFileBytes, &err)) {
        if (!ParseDocument(text, &root)) {
            // Kept aside, never overwritten: someone may want what it held.
            const std::string bad = path + ".bad-" + std::to_string(static_cast<long long>(time(nullptr)));
            if (rename(path.c_str(), bad.c_str()) != 0) return kSetFailed;
            ZKDebugLog("ZKReg - the registry file could not be read; kept as %s", bad.c_str());
            root = Json::Value(Json::objectValue);
        }
    } else if (err != ENOENT) {
        // Only a missing file may count as an empty registry. After any other read error, going on
        // would replace every stored setting with just this one.
        return kSetFailed;
    }

    std::string key;
    // An existing key keeps its spelling: writing under "Volume" when "volume" is there updates
    // that member instead of adding a second one. The value name below is treated alike.
    if (!FindMember(root, keyPath, &key)) key = keyPath;
    // A member that is not an object cannot hold values, so it is replaced by an empty one. values
    // then refers into root, and the assignment below changes the document itself.
    if (!root[key].isObject()) root[key] = Json::Value(Json::objectValue);
    Json::Value& values = root[key];
    std::string name;
    if (!FindMember(values, valueName, &name)) name = valueName;
    if (value.mType == kTypeNumber)
        values[name] = Json::Value(static_cast<Json::UInt>(value.mNumber));
    else
        values[name] = Json::Value(value.mText);

    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    writer["emitUTF8"] = true;
    std::string out;
    try {
        out = Json::writeString(writer, root);
    } catch (const Json::Exception&) {
        return kSetFailed;
    }
    out += '\n';
    if (!ZKPlatform::WriteFileAtomic(path, out.data(), out.size(), 0600, &err)) return kSetFailed;
    return kOk;
}

cIStore* GetStore() {
    cIStore* s = gStore.load(std::memory_order_acquire);
    return s != nullptr ? s : &DefaultStore();
}

// Installs a store, or the default one for null, and returns the store in use before. Passing that
// result back restores it.
cIStore* SetStore(cIStore* store) {
    cIStore* previous = gStore.exchange(store, std::memory_order_acq_rel);
    return previous != nullptr ? previous : &DefaultStore();
}

// Only two refusals in a row leave the registry unusable; one other answer is enough. kNotFound
// also makes it usable, as the folder may be created by the first write.
void Init(const cIAssetKey& keyPath) {
    if (IsUsable()) return;
    cIStore* store = GetStore();
    if (store->OpenForWrite(keyPath.GetKeyName()) == kAccessDenied &&
        store->OpenForWrite(keyPath.GetKeyName()) == kAccessDenied)
        return;
    gUsable.store(1, std::memory_order_release);
}

bool IsUsable() { return gUsable.load(std::memory_order_acquire) != 0; }

// Clears the flag alone: the chosen store stays, and the next Init tests it again.
void Reset() { gUsable.store(0, std::memory_order_release); }

void SetUint32(const cIAssetKey& keyPath, const cIAssetKey& valueName, uint32 value) {
    cValue v;
    v.mType = kTypeNumber;
    v.mNumber = value;
    WriteValue(keyPath, valueName, v);
}

void SetString(const cIAssetKey& keyPath, const cIAssetKey& valueName, const char* text) {
    cValue v;
    v.mType = kTypeString;
    // Null is stored as an empty string, so the value exists afterwards.
    v.mText = text != nullptr ? text : "";
    WriteValue(keyPath, valueName, v);
}

// Takes the first four bytes of whatever is stored, lowest first, so a string is read as well: "A"
// gives 65. Shorter data is filled up with zeros, and data over 256 bytes is refused. With a null
// out the call only tests whether the value can be read.
bool GetUint32(const cIAssetKey& keyPath, const cIAssetKey& valueName, uint32* out) {
    std::string data;
    if (!ReadValue(keyPath, valueName, &data) || data.size() > kReadBuffer) return false;
    unsigned char buffer[kReadBuffer] = {};
    std::memcpy(buffer, data.data(), data.size());
    if (out != nullptr)
        *out = static_cast<uint32>(buffer[0]) | (static_cast<uint32>(buffer[1]) << 8) |
               (static_cast<uint32>(buffer[2]) << 16) | (static_cast<uint32>(buffer[3]) << 24);
    return true;
}

// A value over 256 bytes is refused, not cut. A value stored as a number arrives as its four raw
// bytes, not as digits. A null buffer or size 0 only tests whether the value can be read.
bool GetString(const cIAssetKey& keyPath, const cIAssetKey& valueName, char* buffer, uint32 size) {
    std::string data;
    if (!ReadValue(keyPath, valueName, &data) || data.size() > kReadBuffer) return false;
    // One byte beyond the registry's 256, so that a value of exactly 256 bytes ends too.
    char zeroed[kReadBuffer + 1] = {};
    std::memcpy(zeroed, data.data(), data.size());
    if (buffer != nullptr && size > 0) std::strncpy(buffer, zeroed, size);
    return true;
}

// Has no size limit, so it is true for a 300-byte string that GetString refuses. It is false while
// the registry is not usable, whatever the file holds.
bool ValueExists(const cIAssetKey& keyPath, const cIAssetKey& valueName) {
    std::string data;
    return ReadValue(keyPath, valueName, &data);
}

}  // namespace ZKReg
