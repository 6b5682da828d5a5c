#pragma once
// Path and registry helpers. ZKPath::Exists and zkmkdir live in core (zkpath.h);
// the rest is here. Paths use '/' as the separator.
//
// The registry is the file-backed store of platform.md: one JSON file per user at
// $XDG_CONFIG_HOME/vornquil/registry.json (default ~/.config/vornquil/registry.json), shared
// by the main program and the updater. Key paths are kept as written (backslashes and all) and
// found without regard to ASCII case, as the registry does; values are numbers (DWORD) or texts.
#include <memory>
#include <string>

#include "assetkey.h"
#include "zkiconfig.h"
#include "zkpath.h"
#include "zkstring.h"

namespace ZKPath {

// The process's current folder with backslashes turned into slashes, no trailing slash; empty
// when it cannot be read.
void GetWorkingDir(cZKString& out);
// The user's Documents folder ($XDG_DOCUMENTS_DIR, the user-dirs file, $HOME/Documents, $HOME),
// at most size - 1 bytes (cut at a UTF-8 character boundary), NUL-terminated. When no home is
// known the working folder stands in (on Windows it was "C:/"). Always true; a null buffer or a
// size of 0 copies nothing.
bool GetDocumentsFolder(char* buffer, uint32 size);
// The application's per-user data folder, <Documents>/Vornquil/<AppName>, created (0700) when
// missing. AppName is the text of the key "AppName" of the framework's configuration; it is
// made one safe folder name first (SafeName), so that it cannot leave the Vornquil folder.
// Always true.
bool GetAppDataFolder(cZKString& out);
// The application-data folder of platform.md, $XDG_DATA_HOME/chirpadoo (default
// ~/.local/share/chirpadoo), created (0700) when missing. False when no home is known or the
// folder cannot be made.
bool GetUserDataFolder(cZKString& out);
// True when stat succeeds and the entry is a folder.
bool IsDirectory(const cZKString& path);
// Moves (renames) a file or folder. A folder moves only within its parent (parents compared as
// the text before the last '/', trailing slashes ignored; a path without '/' lies in the
// working folder). When `to` exists: false without overwrite; with overwrite a file is
// replaced at once by the rename (never a moment with neither file), anything else is deleted
// first with Unlink. Across file systems a file is copied, fsync'ed and the source unlinked.
// "ZKPath::Move err: %d" on failure.
bool Move(const cZKString& from, const cZKString& to, bool overwrite);
// Deletes a file (or an empty folder); "ZKPath::Unlink err: %d" on failure.
bool Unlink(const cZKString& path);
// Creates a new empty file "vq" + six characters in GetAppDataFolder (mkstemp, mode 0600) and
// puts its path in out; returns out's text. A path of 260 characters or more raises the
// assertion "temp filename greater than MAXPATH" and is returned all the same. When no file can
// be made, out is empty.
const char* GetTempFilename(cZKString& out);
// The parts of a path by its last '.', last '/' and first ':'. Without a '.': the folder is the
// whole path, the rest empty. A '.' but no '/': only the extension (after the last '.'). Both:
// extension after the last '.', filename after the last '/', basename between them (empty when
// the '.' lies before the '/'), folder before the last '/'. The drive is the text before the
// first ':' when that ':' comes before every '/' (Linux paths have no drive; a ':' inside a
// folder name is not one). Null outputs are skipped.
void SplitPath(cZKString* drive, cZKString* folder, cZKString* filename, cZKString* basename, cZKString* extension,
               const cZKString& path);
// SplitPath for a path known to name a file: when its last part has no '.', the folder is the
// text before the last '/', the filename and the basename are the last part and the extension
// is empty (Linux programs have no extension). Otherwise as SplitPath.
void SplitFilePath(cZKString* drive, cZKString* folder, cZKString* filename, cZKString* basename,
                   cZKString* extension, const cZKString& path);
// One folder or file name made from outside text: '/', '\\' and control characters become '_',
// and the names "", "." and ".." become "_". The result never leaves the folder it is joined to.
cZKString SafeName(const char* name);
// Joins a name from outside text to a root folder: false (out untouched) when the name is empty,
// absolute, or has a "." or ".." part, so the result stays inside root.
bool JoinInside(const cZKString& root, const cZKString& name, cZKString& out);

// The setting naming the media library's folder (uploads, the files media rows name, what the
// web server answers under "/media/" and what sounds may play from).
constexpr const char* kMediaFolderSetting = "HTTPMedia";
// The web path the media folder is served under.
constexpr const char* kMediaWebPath = "/media";
// The media folder's name in the data folder.
constexpr const char* kMediaFolderName = "media";
// The media folder: the setting kMediaFolderSetting when it holds a path, else "<AppCWD>/media",
// the data folder's ("media", in the working folder, without AppCWD). Read from `config`, or the
// framework's configuration when null; the default alone when there is none.
cZKString MediaFolder(cIConfig* config = nullptr);
// The media the program ships, "<HTTPLocal>/media" ("htlocal/media" without HTTPLocal): put
// into the media folder at start. Before the media folder moved to the data folder it was the
// media folder itself, so it may hold a streamer's older uploads as well.
cZKString ShippedMediaFolder(cIConfig* config = nullptr);

}  // namespace ZKPath

namespace ZKReg {

// The value kinds of the store, named after the registry's types.
enum eType : int32 {
    kTypeNone = 0,
    kTypeString = 1,  // REG_SZ
    kTypeNumber = 4,  // REG_DWORD
};

struct cValue {
    eType mType = kTypeNone;
    uint32 mNumber = 0;
    std::string mText;
};

// Results of the store's operations.
enum eResult : int32 {
    kOk = 0,
    kNotFound,       // the key or the value is missing
    kAccessDenied,   // the store may not be written
    kCreateFailed,   // the key (the store's folder or lock) could not be made
    kSetFailed,      // the value could not be written
};

// Where values live. The default is the registry file; tests may put a fake in its place.
class cIStore {
public:
    virtual ~cIStore() = default;
    // Whether the key can be opened for writing (kOk, kNotFound or kAccessDenied).
    virtual eResult OpenForWrite(const std::string& keyPath) = 0;
    virtual eResult Read(const std::string& keyPath, const std::string& valueName, cValue* out) = 0;
    // Creates the key when missing and sets the value.
    virtual eResult Write(const std::string& keyPath, const std::string& valueName, const cValue& value) = 0;
};

// The registry file: reads without a lock (a reader sees the old file or the new one); every
// write locks "registry.lock" beside the file with flock, reads the file, changes one value,
// writes a temporary file (0600), fsyncs it and renames it over the file. The folder is made
// 0700. A file that is not a JSON object is kept as "registry.json.bad-<time>" before a write starts a
// new one.
class cFileStore : public cIStore {
public:
    // An empty path: the file is found anew on every call from $XDG_CONFIG_HOME / $HOME.
    explicit cFileStore(std::string path = std::string()) : mPath(std::move(path)) {}
    eResult OpenForWrite(const std::string& keyPath) override;
    eResult Read(const std::string& keyPath, const std::string& valueName, cValue* out) override;
    eResult Write(const std::string& keyPath, const std::string& valueName, const cValue& value) override;
    // The registry file's path; empty when no home is known.
    std::string GetPath() const;

private:
    std::string mPath;
};

// The process's store (the registry file unless replaced). SetStore(null) puts the registry
// file back; it returns the store it replaced. The caller keeps ownership of what it sets.
cIStore* GetStore();
cIStore* SetStore(cIStore* store);
// $XDG_CONFIG_HOME/vornquil/registry.json (default ~/.config/...); empty without a home.
std::string RegistryFilePath();

// Decides once whether the registry can be written: the key is opened for writing; refused
// twice with access denied, the registry stays unusable; any other outcome makes it usable.
// Nothing once it is usable. While it is not, the setters write nothing and the getters fail.
void Init(const cIAssetKey& keyPath);
bool IsUsable();
// Back to "not decided" (tests).
void Reset();
// A number value. "Could not create the registry key" / "Could not set the supported types."
// on failure.
void SetUint32(const cIAssetKey& keyPath, const cIAssetKey& valueName, uint32 value);
// A text value: the text's bytes without the terminator.
void SetString(const cIAssetKey& keyPath, const cIAssetKey& valueName, const char* text);
// The first four bytes of the value's data (little-endian, zero-padded); false (out untouched)
// when the value is missing or holds more than 256 bytes.
bool GetUint32(const cIAssetKey& keyPath, const cIAssetKey& valueName, uint32* out);
// The value's data through a zeroed 256-byte buffer, copied with strncpy(buffer, data, size):
// NUL-terminated only when shorter than size. False when missing or longer than 256 bytes.
bool GetString(const cIAssetKey& keyPath, const cIAssetKey& valueName, char* buffer, uint32 size);
// True when the value exists, whatever its size (false while the registry is unusable).
bool ValueExists(const cIAssetKey& keyPath, const cIAssetKey& valueName);

}  // namespace ZKReg
