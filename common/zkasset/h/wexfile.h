#pragma once
// Packed asset archives (".wex"): an 80-byte header, the entries' bytes, then a directory that
// names every entry and says where its bytes lie. All integers little-endian, no padding.
// cWexFile reads and writes one archive; cDataSource_WexFile serves the entries of mounted
// archives to the asset manager.
#include <list>
#include <map>
#include <string>
#include <vector>

#include "assetkey.h"
#include "zkcriticalsection.h"
#include "zkdatasource.h"
#include "zkfile.h"
#include "zkobject.h"
#include "zkrecord.h"

class cIZKAssetManager;

class cWexFile : public tAtomicKnown<cIObject> {
public:
    // File layout.
    static constexpr uint32 kHeaderSize = 80;
    static constexpr uint32 kHeaderTextSize = 68;
    static constexpr uint32 kVersion = 1;
    // A directory entry without its name.
    static constexpr uint64 kEntryFixedSize = 36;
    // The longest name field, terminator included: what an asset key holds.
    static constexpr uint64 kMaxNameSize = cAssetKey::kNameSize;
    // Flags: the entry is stored compressed, and its stored length.
    static constexpr uint64 kFlagCompressed = 0x80000000ull;
    static constexpr uint64 kStoredLengthMask = 0x7FFFFFFFull;

    class cWexFileDirectoryEntry : public tAtomicKnown<cIObject> {
    public:
        cWexFileDirectoryEntry() = default;
        ~cWexFileDirectoryEntry() override;
        cWexFileDirectoryEntry(const cWexFileDirectoryEntry&) = delete;
        cWexFileDirectoryEntry& operator=(const cWexFileDirectoryEntry&) = delete;

        // Copies the text with its terminator; entryNameSize becomes strlen + 1. Null clears it.
        void SetEntryName(const char* name);
        const char* GetEntryName() const { return mpEntryName; }
        bool IsCompressed() const { return (flags & kFlagCompressed) != 0; }
        // Bytes the entry takes in the file.
        uint64 StoredLength() const { return IsCompressed() ? (flags & kStoredLengthMask) : size; }

        uint32 entryId = 0;
        uint64 offset = 0;
        uint64 size = 0;
        uint64 flags = 0;
        uint64 entryNameSize = 0;
        char* mpEntryName = nullptr;
    };

    cWexFile() = default;
    ~cWexFile() override;
    cWexFile(const cWexFile&) = delete;
    cWexFile& operator=(const cWexFile&) = delete;

    // Opens the archive named by the key and loads its directory. Nothing in the file is
    // trusted: a bad header or directory is refused with a log line, and the file is closed.
    bool Init(const cIAssetKey* archive);
    // Closes the file and forgets the directory; always true.
    bool Shutdown();
    // Loads one plain entry into a new record, answered as `iid`.
    bool GetAssetRecord(const cIAssetKey* key, uint32 iid, void** out);
    // Registers (or unregisters) every entry name with the manager, in ascending id order.
    bool RegisterAssets(cIZKAssetManager* manager);
    bool UnregisterAssets(cIZKAssetManager* manager);
    const cIAssetKey* GetKey() const { return mArchiveKey.Get(); }

    // Writing: BeginWrite, any number of AddEntry, EndWrite (which closes the file).
    bool BeginWrite(const char* path);
    bool AddEntry(const cIAssetKey* key, cIZKRecord* contents, bool compress);
    bool EndWrite();
    // One debug line per entry.
    void Dump();

    // Inspection.
    bool IsInitialized() const { return mInitialized; }
    size_t GetEntryCount() const { return mEntryList.size(); }
    // The entry a lookup of the id finds (the first in directory order), or null.
    const cWexFileDirectoryEntry* FindEntry(uint32 id) const;
    const std::list<tAutoRefCount<cWexFileDirectoryEntry>>& GetEntries() const { return mEntryList; }

private:
    bool OpenFile(const char* path, int32 access, int32 creation);
    void CloseFile();
    bool WriteHeader(uint32 directoryOffset);
    bool LoadDirectory(uint32 directoryOffset);
    // Reads one entry and checks it against the file's size (`fileSize`).
    bool LoadEntry(cWexFileDirectoryEntry* entry, uint64 fileSize);

    bool mInitialized = false;
    tAutoRefCount<cIAssetKey> mArchiveKey;
    tAutoRefCount<cIZKFile> mFile;
    std::list<tAutoRefCount<cWexFileDirectoryEntry>> mEntryList;
    std::map<uint32, tAutoRefCount<cWexFileDirectoryEntry>> mEntryMap;
    cZKCriticalSection mLock;
};

// The data source of mounted archives (class id 192).
class cDataSource_WexFile : public tAtomicUnknown<cIZKDataSource> {
public:
    static constexpr uint32 kClassId = 192;

    cDataSource_WexFile() = default;
    ~cDataSource_WexFile() override;
    cDataSource_WexFile(const cDataSource_WexFile&) = delete;
    cDataSource_WexFile& operator=(const cDataSource_WexFile&) = delete;

    bool Init() override;
    bool Shutdown() override;
    // True when the key's name contains ".wex" anywhere (case-sensitive).
    bool CanMount(const cIAssetKey* key) override;
    bool Mount(const cIAssetKey* key) override;
    bool Unmount(const cIAssetKey* key) override;
    // Archives serve whole entries only.
    bool ReadAsset(const cIAssetKey*, cIZKSerializableStream*, uint64, uint64, uint64*) override { return false; }
    // Asks the archives in order; the one that answered moves to the front.
    bool GetAssetRecord(const cIAssetKey* key, uint32 iid, void** out) override;
    bool ReadFileIntoRecord(cIZKFile*, cIZKSerializableStream*, uint64) override { return false; }

    // Inspection.
    bool IsInitialized() const { return mInitialized; }
    size_t GetArchiveCount();
    // The archive keys' names in search order.
    std::vector<std::string> GetArchiveNames();

private:
    static cIZKAssetManager* FetchManager(tAutoRefCount<cIZKAssetManager>& holder);

    bool mInitialized = false;
    cZKCriticalSection mLock;
    std::list<tAutoRefCount<cWexFile>> mArchives;
};
