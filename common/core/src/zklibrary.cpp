/*
 * Loads one plugin library per object from a plugin folder and hands the objects returned by its
 * entry points to the caller's callbacks. OnLoad resolves the name inside the folder, opens the
 * module and looks up LoadPlugin; OnUnload looks up UnloadPlugin, runs it and closes the module.
 * The module handle ties them together: non-null blocks another load, null blocks an unload.
 */
#include "zklibrary.h"

#include <cerrno>
#include <mutex>
#include <string>

#include "zkassert.h"
#include "zklog.h"
#include "zkplatform_module.h"

namespace {

// Guards gDefaultFolder, which objects on different threads may read while it is being set.
std::mutex gFolderMutex;
std::string gDefaultFolder;  // empty: "plugins" beside the program

}  // namespace

// Null or an empty string brings back the "plugins" folder beside the program.
void cZKLibrary::SetDefaultPluginFolder(const char* folder) {
    std::lock_guard<std::mutex> lock(gFolderMutex);
    gDefaultFolder = folder ? folder : "";
}

cZKString cZKLibrary::GetDefaultPluginFolder() {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(gFolderMutex);
        folder = gDefaultFolder;
    }
    if (folder.empty()) {
        folder = ZKPlatform::ProgramFolder();
        // Without this check an unknown program folder would turn into "/plugins" at the root of
        // the file system.
        if (folder.empty()) return cZKString();
        folder += "/plugins";
    }
    return cZKString(folder.c_str());
}

// The default folder is read once, here; a later SetDefaultPluginFolder does not reach objects
// that already exist.
cZKLibrary::cZKLibrary() : mModule(nullptr), mPluginFolder(GetDefaultPluginFolder()) {}

// Closes the module without calling UnloadPlugin, so a plugin that must be told needs OnUnload
// first.
cZKLibrary::~cZKLibrary() {
    if (mModule != nullptr) {
        ZKPlatform::ModuleClose(mModule, nullptr);
        mModule = nullptr;
    }
}

void cZKLibrary::SetPluginFolder(const char* folder) { mPluginFolder = folder ? folder : ""; }

// The path is set only for kInside. A missing file gives kNotFound with the reason in err, while a
// plugin folder that doesn't resolve gives kRefused with err still 0.
cZKLibrary::eResolve cZKLibrary::ResolveInsideFolder(const char* name, cZKString* path, int* err) {
    *err = 0;
    if (name == nullptr || *name == 0) {
        *err = ENOENT;
        return kNotFound;
    }
    std::string folder;
    int folderErr = 0;
    if (!ZKPlatform::RealPath(mPluginFolder.GetString(), &folder, &folderErr)) {
        ZKLog(3, kLogMAIN, "cZKLibrary::OnLoad( %s ) refused: no plugin folder %s", name, mPluginFolder.GetString());
        return kRefused;
    }
    // An absolute name is taken as it stands but must pass the same folder check below.
    std::string candidate = name[0] == '/' ? std::string(name) : folder + "/" + name;
    std::string resolved;
    if (!ZKPlatform::RealPath(candidate.c_str(), &resolved, err)) return kNotFound;

    // Symlinks, "." and ".." are resolved by now: the file itself must lie below the folder.
    const std::string prefix = folder == "/" ? folder : folder + "/";
    // The slash ending the prefix matters: with folder /opt/plugins, the file /opt/plugins2/a.so
    // would match without it. A name of ../a.so resolves to /opt/a.so and is refused, as is the
    // folder itself, being shorter than the prefix.
    if (resolved.size() <= prefix.size() || resolved.compare(0, prefix.size(), prefix) != 0) {
        ZKLog(3, kLogMAIN, "cZKLibrary::OnLoad( %s ) refused: %s is outside the plugin folder %s", name,
              resolved.c_str(), folder.c_str());
        return kRefused;
    }
    *path = resolved.c_str();
    return kInside;
}

bool cZKLibrary::OnLoad(const cIAssetKey* name, std::function<bool(cIObject*)> onLoaded) {
    if (name == nullptr) {
        ZKDebugLog("cZKLibrary::OnLoad() no library name");
        return false;
    }
    if (mModule != nullptr) {
        // One object holds one library; a second load would leak the first handle.
        ZKDebugLog("cZKLibrary::OnLoad( %s ) refused: %s is already loaded", name->GetKeyName(),
                   mName.GetKeyName());
        return false;
    }

    // Never through the library search path: only a file inside the plugins folder is opened.
    cZKString path;
    int err = 0;
    const eResolve where = ResolveInsideFolder(name->GetKeyName(), &path, &err);
    // A refusal was logged already and ends here; a file not found goes on to the log and assert
    // below.
    if (where == kRefused) return false;
    std::string error;
    if (where == kInside) {
        errno = 0;
        mModule = ZKPlatform::ModuleOpen(path.GetString(), &error);
        err = errno;
    } else {
        error = std::string(name->GetKeyName()) + ": not found in the plugin folder";
    }
    if (mModule == nullptr) {
        ZKDebugLog("cZKLibrary::OnLoad() LoadLibraryEx err %ul", static_cast<unsigned>(err));
        ZKDebugLog("cZKLibrary::OnLoad() %s", error.c_str());
        ZK_ASSERT_FAIL("cZKLibrary::OnLoad() LoadLibraryEx err");
        return false;
    }

    mName.Set(name);
    mPath = path;
    mVersion.Append("add version support");

    // Only an entry point of the library itself counts, not one of a library it links.
    errno = 0;
    void* entry = ZKPlatform::ModuleOwnSymbol(mModule, "LoadPlugin", &error);
    if (entry == nullptr) {
        ZKDebugLog("cZKLibrary::OnLoad() LoadPlugin not found %ul", static_cast<unsigned>(errno));
        ZKDebugLog("cZKLibrary::OnLoad() %s", error.c_str());
        ZK_ASSERT_FAIL("cZKLibrary::OnLoad() LoadPlugin not found");
        return false;
    }

    ZKLog(6, kLogINIT, "cZKLibrary::OnLoad( %s ) %s", mName.GetKeyName(), mVersion.GetString());

    // With no callback the load counts as done and LoadPlugin is not called.
    if (!onLoaded) return true;
    tEntryPoint loadPlugin = reinterpret_cast<tEntryPoint>(entry);
    // The callback's answer becomes the result, but a false one leaves the module open until
    // OnUnload or the destructor.
    return onLoaded(loadPlugin());
}

bool cZKLibrary::OnUnload(std::function<bool(cIObject*)> onUnloaded) {
    if (mModule == nullptr) {
        ZKDebugLog("cZKLibrary::OnUnload( %s ) no library loaded", mName.GetKeyName());
        ZK_ASSERT_FAIL("cZKLibrary::OnUnload() no library loaded");
        return false;
    }

    mVersion.Append("add version support");

    std::string error;
    errno = 0;
    void* entry = ZKPlatform::ModuleOwnSymbol(mModule, "UnloadPlugin", &error);
    if (entry == nullptr) {
        ZKDebugLog("cZKLibrary::OnUnload() UnloadPlugin not found %ul", static_cast<unsigned>(errno));
        ZKDebugLog("cZKLibrary::OnUnload() %s", error.c_str());
        ZK_ASSERT_FAIL("cZKLibrary::OnUnload() UnloadPlugin not found");
        return false;
    }

    ZKLog(6, kLogINIT, "cZKLibrary::OnUnload( %s ) %s", mName.GetKeyName(), mVersion.GetString());

    bool result = true;
    // UnloadPlugin runs only when there is a callback to take its object. Both calls must come
    // before ModuleClose, since entry points into the module's code.
    if (onUnloaded) {
        tEntryPoint unloadPlugin = reinterpret_cast<tEntryPoint>(entry);
        result = onUnloaded(unloadPlugin());
    }

    // The library goes also when the callback refused: nothing would unload it later.
    if (!ZKPlatform::ModuleClose(mModule, &error)) ZKDebugLog("cZKLibrary::OnUnload() %s", error.c_str());
    // A null handle lets this object load again and keeps the destructor from closing the module
    // twice.
    mModule = nullptr;
    return result;
}
