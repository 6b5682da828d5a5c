#pragma once
// Data sources: where the asset manager finds an asset's bytes, and the local-drive source,
// which serves ordinary files whose path is the key's name.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "assetkey.h"
#include "zkfile.h"
#include "zkobject.h"
#include "zkstream.h"

// The slot order is the binary interface separately built modules rely on.
class cIZKDataSource : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKDataSource;

    // The manager adds a source to its list only when this returns true.
    virtual bool Init() = 0;
    // True when the source is no longer initialised.
    virtual bool Shutdown() = 0;
    // True when the source can open the asset as a container of further assets.
    virtual bool CanMount(const cIAssetKey* key) = 0;
    virtual bool Mount(const cIAssetKey* key) = 0;
    virtual bool Unmount(const cIAssetKey* key) = 0;
    // Reads `count` bytes (all ones: to the end) from `offset` into `target` at its read
    // position and adds them to its size; `*bytesRead` gets the number read.
    virtual bool ReadAsset(const cIAssetKey* key, cIZKSerializableStream* target, uint64 offset, uint64 count,
                           uint64* bytesRead) = 0;
    // The whole asset in a new record, answered as `iid`.
    virtual bool GetAssetRecord(const cIAssetKey* key, uint32 iid, void** out) = 0;
    // `count` bytes from the file's position into `target` at its read position.
    virtual bool ReadFileIntoRecord(cIZKFile* file, cIZKSerializableStream* target, uint64 count) = 0;
};

namespace ZKAsset {

// The one check every source and the asset manager apply to a name before it touches the disk.
// Refused: an empty name, a NUL inside it, a ".." segment, and a name whose real path (for a
// file that does not exist yet, that of its nearest existing folder) lies outside every allowed
// root: the working folder and the targets of its links "htdocs" and "htlocal", the data folder
// (setting AppUserPath) and the setting RuntimeLocation. A refusal logs a line on FILE.
bool IsAssetNameAllowed(std::string_view name);
// The allowed roots as real paths (those that exist), for diagnostics and tests.
std::vector<std::string> GetAllowedRoots();

}  // namespace ZKAsset

class cDataSource_LocalDrive : public tUnknown<cIZKDataSource> {
public:
    static constexpr uint32 kClassId = 193;

    cDataSource_LocalDrive();
    ~cDataSource_LocalDrive() override;
    cDataSource_LocalDrive(const cDataSource_LocalDrive&) = delete;
    cDataSource_LocalDrive& operator=(const cDataSource_LocalDrive&) = delete;

    bool Init() override;
    bool Shutdown() override;
    bool CanMount(const cIAssetKey* key) override;
    bool Mount(const cIAssetKey* key) override;
    bool Unmount(const cIAssetKey* key) override;
    bool ReadAsset(const cIAssetKey* key, cIZKSerializableStream* target, uint64 offset, uint64 count,
                   uint64* bytesRead) override;
    bool GetAssetRecord(const cIAssetKey* key, uint32 iid, void** out) override;
    bool ReadFileIntoRecord(cIZKFile* file, cIZKSerializableStream* target, uint64 count) override;

    bool IsInitialized() const { return mInitialized; }
    size_t GetOpenFileCount() const { return mOpenFiles.size(); }

private:
    std::map<uint32, tAutoRefCount<cIZKFile>> mOpenFiles;
    bool mInitialized;
};
