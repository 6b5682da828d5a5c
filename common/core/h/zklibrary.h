#pragma once
// One loaded plugin library: a shared object from the install's plugins folder with the
// extern "C" entry points LoadPlugin and UnloadPlugin (no arguments, each returning a framework
// object). The framework creates one per library it adds (class id 318) and calls OnLoad, and
// OnUnload when it removes the library.
#include <functional>

#include "assetkey.h"
#include "zkobject.h"
#include "zkplatform_types.h"
#include "zkstring.h"

// Operations are declared in slot order; separately built modules rely on it.
class cIZKLibrary : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKLibrary;

    // Loads the library named `name` (a file name inside the plugins folder) and, when
    // `onLoaded` holds a function, passes it what LoadPlugin returns; the result is the
    // callback's. False when the library cannot be loaded or has no LoadPlugin of its own.
    virtual bool OnLoad(const cIAssetKey* name, std::function<bool(cIObject*)> onLoaded) = 0;
    // Passes what UnloadPlugin returns to `onUnloaded` (when it holds a function) and lets the
    // library go; the result is the callback's (true without one).
    virtual bool OnUnload(std::function<bool(cIObject*)> onUnloaded) = 0;
};

// Answers interface ids 1 and 55.
class cZKLibrary : public tUnknown<cIZKLibrary> {
public:
    static constexpr uint32 kClassId = 318;

    typedef cIObject* (*tEntryPoint)();

    // The plugins folder every new library object starts with. Unset, it is the folder
    // "plugins" beside the running program.
    static void SetDefaultPluginFolder(const char* folder);
    static cZKString GetDefaultPluginFolder();

    cZKLibrary();
    ~cZKLibrary() override;
    cZKLibrary(const cZKLibrary&) = delete;
    cZKLibrary& operator=(const cZKLibrary&) = delete;

    bool OnLoad(const cIAssetKey* name, std::function<bool(cIObject*)> onLoaded) override;
    bool OnUnload(std::function<bool(cIObject*)> onUnloaded) override;

    // The only folder this object loads from. A name is taken relative to it; a name that
    // resolves outside it (through "..", an absolute path or a symlink) is refused.
    void SetPluginFolder(const char* folder);
    const cZKString& GetPluginFolder() const { return mPluginFolder; }

    bool IsLoaded() const { return mModule != nullptr; }
    ZKModule GetModule() const { return mModule; }
    const cAssetKey& GetName() const { return mName; }
    const cZKString& GetVersion() const { return mVersion; }
    // The file that was opened (symlinks resolved); empty when none.
    const cZKString& GetPath() const { return mPath; }

private:
    enum eResolve { kInside, kNotFound, kRefused };
    // Resolves `name` inside the plugins folder into `path`. kNotFound (errno in *err) when no
    // such file exists; kRefused (with a log line) when it lies outside the folder.
    eResolve ResolveInsideFolder(const char* name, cZKString* path, int* err);

    ZKModule mModule;
    cAssetKey mName;
    cZKString mVersion;
    cZKString mPluginFolder;
    cZKString mPath;
};
