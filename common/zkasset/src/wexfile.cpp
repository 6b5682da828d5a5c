/*
 * Reads and writes one archive file: a fixed header, then the contents of the entries, then a
 * directory that says where each entry lies. For reading, Init checks the header and LoadDirectory
 * fills mEntryMap, used for lookups by id, and mEntryList, in file order; GetAssetRecord then
 * copies out single entries through the shared mFile. For writing, the order is BeginWrite,
 * AddEntry for each asset, then EndWrite, which appends the directory and rewrites the header to
 * point at it. On the reading side mLock keeps each seek together with the read that depends on
 * it.
 */
#include "wexfile.h"

#include <cinttypes>
#include <cstring>

#include "zkassert.h"
#include "zkassetmanager.h"
#include "zkcom_api.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zkprocess.h"

namespace {

constexpr uint32 kCID_cAssetKey = 123;
constexpr char kMagic[4] = {'Z', 'K', 'T', 'F'};
constexpr char kHeaderNotice[] = "Chirpadoo asset archive";
static_assert(sizeof kHeaderNotice <= cWexFile::kHeaderTextSize, "the notice keeps its terminator");

bool CreateObject(uint32 cid, uint32 iid, void** out) {
    cIZKCOM* com = ZKProcessSingleton();
    return com != nullptr && com->CreateObject(cid, iid, out, __FILE__, __LINE__) && *out != nullptr;
}

// The file is little-endian, and so is every machine the streams run on (zkstream.h).
template <class T>
bool ReadValue(cIZKFile* file, T* value) {
    return file->ReadExact(value, sizeof(T));
}

// Advances the caller's pointer past the value, so successive calls lay fields end to end without
// padding. The copy goes through memcpy because a 64-bit field may land on an unaligned address,
// such as 4 bytes into the buffer.
template <class T>
void Put(uint8*& at, T value) {
    std::memcpy(at, &value, sizeof(T));
    at += sizeof(T);
}

// Why an entry name must not be served, or null when it may. Entry names become asset names,
// and an asset name is a path below the working folder.
const char* NameRefusal(const char* name) {
    if (name == nullptr || *name == '\0') return "empty";
    if (name[0] == '/') return "absolute";
    const char* segment = name;
    // Looks at whole segments between slashes: "a/../b" is refused at its second segment, while
    // "a/..b" passes because that segment has three characters.
    for (;;) {
        const char* end = std::strchr(segment, '/');
        const size_t length = end != nullptr ? static_cast<size_t>(end - segment) : std::strlen(segment);
        if (length == 2 && segment[0] == '.' && segment[1] == '.') return "a '..' segment";
        if (end == nullptr) return nullptr;
        segment = end + 1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Directory entries

cWexFile::cWexFileDirectoryEntry::~cWexFileDirectoryEntry() { ZKMem::Free(mpEntryName); }

// The stored size counts the terminator, so "a.txt" gives 6. A null name or a failed allocation
// leaves a null pointer and size 0, which EndWrite writes as an entry without a name. The old name
// is freed first, so `name` must not point into it.
void cWexFile::cWexFileDirectoryEntry::SetEntryName(const char* name) {
    ZKMem::Free(mpEntryName);
    mpEntryName = nullptr;
    entryNameSize = 0;
    if (name == nullptr) return;
    const size_t n = std::strlen(name) + 1;
    mpEntryName = static_cast<char*>(ZKMem::Alloc(kMemFileIO, "mpEntryName", n, 0, __FILE__, __LINE__));
    if (mpEntryName == nullptr) return;
    std::memcpy(mpEntryName, name, n);
    entryNameSize = n;
}

// ---------------------------------------------------------------------------------------------
// Reading

cWexFile::~cWexFile() {
    // Whoever initialised the archive must call Shutdown before releasing it. BeginWrite does not
    // set mInitialized, so an abandoned writer passes the assertion and has its file closed here.
    ZK_ASSERT(!mInitialized);
    CloseFile();
}

bool cWexFile::OpenFile(const char* path, int32 access, int32 creation) {
    CloseFile();
    tAutoRefCount<cIZKFile> file;
    if (!CreateObject(cZKFile::kClassId, kIID_cIZKFile, &file)) return false;
    // Kept even when Open fails below, so a caller must run CloseFile after a failure. Init also
    // uses it to tell a file that would not open from a file object that could not be created.
    mFile = file.Get();
    mFile->SetFilename(cZKString(path));
    return mFile->Open(access, creation, cIZKFile::kShareRead);
}

void cWexFile::CloseFile() {
    if (mFile.Get() == nullptr) return;
    if (mFile->IsOpen()) mFile->Close();
    mFile = nullptr;
}

bool cWexFile::Init(const cIAssetKey* archive) {
    if (archive == nullptr) return false;
    if (mInitialized) {
        ZKDebugLog("[warning] cWexFile::Init() called on already Initialized object!");
        // Without this the new directory would be added to the entries of the old one.
        Shutdown();
    }
    const char* name = archive->GetKeyName();
    bool ok = OpenFile(name, cIZKFile::kAccessRead, cIZKFile::kOpenExisting);
    if (!ok) {
        if (mFile.Get() != nullptr) ZKDebugLog("cWexFile::Init() failed to open : %s", name);
    } else {
        char magic[4];
        uint32 version = 0;
        char text[kHeaderTextSize];
        uint32 directoryOffset = 0;
        // The conditions of this chain do the reading, each taking the next field in the order
        // WriteHeader wrote it, so they cannot be rearranged. Versions up to kVersion are accepted
        // and newer ones refused.
        if (!mFile->ReadExact(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0) {
            ZKDebugLog("cWexFile::Init() not a WexFile : %s", name);
            ok = false;
        } else if (!ReadValue(mFile.Get(), &version) || version > kVersion) {
            ZKDebugLog("cWexFile::Init() unknown WexFile version: %s", name);
            ok = false;
        } else if (!mFile->ReadExact(text, sizeof text) || !ReadValue(mFile.Get(), &directoryOffset)) {
            ZKLog(6, kLogFILE, "cWexFile: %s ends inside its header", name);
            bool rc = false;
            ZKDebugLog("cWexFile::LoadDirectory() failed");
            ZK_ASSERT_MSG(rc, "cWexFile::LoadDirectory failed");
            ok = false;
        } else {
            ok = LoadDirectory(directoryOffset);
        }
    }
    if (!ok) {
        // A refused archive keeps nothing: no descriptor and no half-read directory.
        CloseFile();
        mEntryMap.clear();
        mEntryList.clear();
        return false;
    }
    tAutoRefCount<cIAssetKey> key;
    if (!CreateObject(kCID_cAssetKey, kIID_cIAssetKey, &key)) {
        CloseFile();
        mEntryMap.clear();
        mEntryList.clear();
        return false;
    }
    // The archive fills a key object of its own from the caller's, rather than holding on to the
    // caller's object.
    key->Set(archive);
    mArchiveKey = key.Get();
    // Set last, so every earlier return leaves the object uninitialised and its destructor's
    // assertion satisfied.
    mInitialized = true;
    return true;
}

bool cWexFile::LoadDirectory(uint32 directoryOffset) {
    bool rc = false;
    if (mFile.Get() == nullptr || !mFile->IsOpen()) {
        ZK_ASSERT_FAIL("cWexFile::LoadDirectory() without an open file");
    } else {
        cZKScopedLock lock(mLock);
        const char* name = mFile->GetFilename();
        uint64 fileSize = 0;
        uint32 count = 0;
        // The next check widens the offset to 64 bits before adding, so 0xFFFFFFFE + 4 cannot wrap
        // round to 2 and pass as a position inside the file.
        if (!mFile->GetSize(&fileSize)) {
            ZK_ASSERT_FAIL("cWexFile::LoadDirectory() cannot size the file");
        } else if (static_cast<uint64>(directoryOffset) + sizeof count > fileSize) {
            ZKLog(6, kLogFILE, "cWexFile: %s: directory offset %u lies past the end (%" PRIu64 " bytes)", name,
                  directoryOffset, fileSize);
        } else if (!mFile->SetPosition(directoryOffset, cIZKFile::kFromStart) || !ReadValue(mFile.Get(), &count)) {
            ZK_ASSERT_FAIL("cWexFile::LoadDirectory() cannot read the entry count");
        } else if (count > (fileSize - directoryOffset - sizeof count) / kEntryFixedSize) {
            // Checked before anything is allocated for the entries.
            ZKLog(6, kLogFILE, "cWexFile: %s: %u entries cannot fit in the directory", name, count);
        } else {
            // The count has passed its bound. The fixed fields of an entry take 4 + 4 * 8 = 36
            // bytes, so 360 bytes after the count allow at most 10 entries, even if none had a
            // name. The check divides the space instead of multiplying the count, which leaves
            // nothing to overflow.
            rc = true;
            for (uint32 i = 0; i < count && rc; ++i) {
                // The position is taken before the entry is read, so that the log can say where a
                // skipped entry begins.
                uint64 position = 0;
                if (!mFile->GetPosition(&position)) {
                    ZK_ASSERT_FAIL("cWexFile::LoadDirectory() GetPosition failed");
                    rc = false;
                    break;
                }
                tAutoRefCount<cWexFileDirectoryEntry> entry(new ZK_NEW(kMemFileIO, "WexFileDirEntry")
                                                                cWexFileDirectoryEntry());
                if (entry.Get() == nullptr || !LoadEntry(entry.Get(), fileSize)) {
                    rc = false;
                    break;
                }
                // A refused name costs only this entry, because LoadEntry has already moved the
                // file to the start of the next one. A malformed entry, in contrast, fails the
                // whole archive.
                if (const char* why = NameRefusal(entry->GetEntryName())) {
                    ZKLog(6, kLogFILE, "cWexFile: %s: entry at 0x%08" PRIx64 " skipped, its name is %s", name,
                          position, why);
                    continue;
                }
                // The list keeps entries with a repeated id, while the map does not take the
                // second one. Both hold references to the same entry object.
                mEntryList.push_back(entry);
                // The first of two entries with one id answers lookups.
                mEntryMap.emplace(entry->entryId, entry);
            }
        }
    }
    if (!rc) {
        ZKDebugLog("cWexFile::LoadDirectory() failed");
        ZK_ASSERT_MSG(rc, "cWexFile::LoadDirectory failed");
    }
    return rc;
}

// Reads one entry at the file's current position and leaves the file just behind its name, where
// the next entry starts. The fields come as id, name size, offset, size and flags, which must
// match the order EndWrite writes.
bool cWexFile::LoadEntry(cWexFileDirectoryEntry* entry, uint64 fileSize) {
    const char* name = mFile->GetFilename();
    if (!ReadValue(mFile.Get(), &entry->entryId) || !ReadValue(mFile.Get(), &entry->entryNameSize) ||
        !ReadValue(mFile.Get(), &entry->offset) || !ReadValue(mFile.Get(), &entry->size) ||
        !ReadValue(mFile.Get(), &entry->flags)) {
        ZKLog(6, kLogFILE, "cWexFile: %s: the directory ends inside an entry", name);
        return false;
    }
    // Checked before the allocation, so a wrong length in the file cannot demand a huge block of
    // memory.
    if (entry->entryNameSize > kMaxNameSize) {
        ZKLog(6, kLogFILE, "cWexFile: %s: entry 0x%08x has a name of %" PRIu64 " bytes (at most %" PRIu64 ")", name,
              entry->entryId, entry->entryNameSize, kMaxNameSize);
        return false;
    }
    if (entry->entryNameSize != 0) {
        char* text = static_cast<char*>(
            ZKMem::Alloc(kMemFileIO, "mpEntryName", static_cast<size_t>(entry->entryNameSize), 0, __FILE__, __LINE__));
        if (text == nullptr) return false;
        // Handed to the entry at once, so its destructor frees the buffer on each failing return
        // below.
        entry->mpEntryName = text;
        if (!mFile->ReadExact(text, entry->entryNameSize)) {
            ZKLog(6, kLogFILE, "cWexFile: %s: the directory ends inside the name of entry 0x%08x", name,
                  entry->entryId);
            return false;
        }
        // The counted length includes the terminator. Later code treats the name as a C string, so
        // without this check strlen or a log line could run past the buffer.
        if (text[entry->entryNameSize - 1] != '\0') {
            ZKLog(6, kLogFILE, "cWexFile: %s: the name of entry 0x%08x is not zero-terminated", name, entry->entryId);
            return false;
        }
    }
    const uint64 stored = entry->StoredLength();
    // Compared by subtraction, since offset + stored could wrap in 64 bits. In a file of 1000
    // bytes an entry at 900 may store at most 100. The first test keeps the difference from going
    // below zero.
    if (entry->offset > fileSize || stored > fileSize - entry->offset) {
        ZKLog(6, kLogFILE, "cWexFile: %s: entry 0x%08x (%" PRIu64 " bytes at %" PRIu64 ") passes the end of the file",
              name, entry->entryId, stored, entry->offset);
        return false;
    }
    return true;
}

// The pointer is borrowed from the map and stays valid only until the directory is cleared, as
// Shutdown does.
const cWexFile::cWexFileDirectoryEntry* cWexFile::FindEntry(uint32 id) const {
    auto it = mEntryMap.find(id);
    return it != mEntryMap.end() ? it->second.Get() : nullptr;
}

bool cWexFile::GetAssetRecord(const cIAssetKey* key, uint32 iid, void** out) {
    if (key == nullptr || out == nullptr) return false;
    *out = nullptr;
    // Only the id is compared, never the name.
    auto found = mEntryMap.find(key->GetId());
    if (found == mEntryMap.end()) {
        ZKDebugLog("cWexFile::GetAssetRecord() - GetEntry failed");
        return false;
    }
    const cWexFileDirectoryEntry* entry = found->second.Get();
    if (entry->IsCompressed()) {
        // No compression method exists here: refused before anything is allocated or read for
        // a length the file claims.
        ZKDebugLog("cWexFile::GetAssetRecord() failed to readCompressed");
        return false;
    }
    tAutoRefCount<cIZKRecord> record;
    if (!CreateObject(cZKRecord::kClassId, kIID_cIZKRecord, &record)) {
        ZKDebugLog("cWexFile::GetAssetRecord() - Create Record failed");
        ZK_ASSERT_FAIL("cWexFile::GetAssetRecord() - Create Record failed");
        return false;
    }
    bool read = true;
    if (entry->size > 0) {
        // The result of growing is not looked at here: the size comparison below decides whether
        // the buffer fits the entry.
        record->GrowToHoldTotal(entry->size);
        // All readers share one file position, so another thread's seek between SetPosition and
        // ReadExact would deliver the wrong bytes.
        cZKScopedLock lock(mLock);
        read = record->GetSize() == entry->size && mFile.Get() != nullptr &&
               mFile->SetPosition(static_cast<int64>(entry->offset), cIZKFile::kFromStart) &&
               mFile->ReadExact(record->GetData(), entry->size);
    }
    if (!read) {
        ZKDebugLog("cWexFile::GetAssetRecord() failed to read uncompressed data");
        return false;
    }
    // An empty entry is an empty record, as an empty file on disk is.
    record->UpdateSize(entry->size);
    record->GetIStream()->Rewind();
    record->GetIStream()->SetAssetKey(key);
    return record->QueryInterface(iid, out);
}

bool cWexFile::RegisterAssets(cIZKAssetManager* manager) {
    if (manager == nullptr) return true;
    // Walks the map, so of several entries with one id only the one that answers lookups is
    // registered. The key is rebuilt from the name and the stored id is not used, so
    // GetAssetRecord finds the entry only if a key made from that name carries the id in the
    // directory.
    for (const auto& item : mEntryMap) {
        cAssetKey key;
        key.SetKeyName(item.second->GetEntryName(), cAssetKey::kNameSize);
        manager->RegisterAsset(&key);
    }
    return true;
}

bool cWexFile::UnregisterAssets(cIZKAssetManager* manager) {
    if (manager == nullptr) return true;
    // Builds the same keys as RegisterAssets. It has to run before Shutdown, since an emptied map
    // would leave the assets registered.
    for (const auto& item : mEntryMap) {
        cAssetKey key;
        key.SetKeyName(item.second->GetEntryName(), cAssetKey::kNameSize);
        manager->UnregisterAsset(&key);
    }
    return true;
}

bool cWexFile::Shutdown() {
    if (!mInitialized) return true;
    {
        // Waits for a read in progress before the file goes. A read that takes the lock afterwards
        // finds mFile null and fails.
        cZKScopedLock lock(mLock);
        CloseFile();
    }
    mEntryMap.clear();
    mEntryList.clear();
    mInitialized = false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Writing

bool cWexFile::WriteHeader(uint32 directoryOffset) {
    // Starts as zeros, so the part of the text field behind the notice is written as zeros. The
    // header goes to the file's current position, so EndWrite must seek to the start first.
    uint8 header[kHeaderSize] = {};
    uint8* at = header;
    std::memcpy(at, kMagic, sizeof kMagic);
    at += sizeof kMagic;
    Put<uint32>(at, kVersion);
    std::memcpy(at, kHeaderNotice, sizeof kHeaderNotice);
    // Steps over the whole text field, not just the notice, because Init reads the directory
    // offset at a fixed place.
    at += kHeaderTextSize;
    Put<uint32>(at, directoryOffset);
    return mFile->WriteExact(header, sizeof header);
}

bool cWexFile::BeginWrite(const char* path) {
    if (path == nullptr) return false;
    if (!OpenFile(path, cIZKFile::kAccessReadWrite, cIZKFile::kCreateAlways)) {
        CloseFile();
        return false;
    }
    // A provisional header that reserves the space, so the first entry lands at kHeaderSize. The
    // real directory offset is known only in EndWrite, which overwrites this one.
    if (!WriteHeader(kHeaderSize)) {
        ZKLog(6, kLogFILE, "cWexFile: cannot write the header of %s", path);
        CloseFile();
        return false;
    }
    return true;
}

bool cWexFile::AddEntry(const cIAssetKey* key, cIZKRecord* contents, bool compress) {
    if (mFile.Get() == nullptr || !mFile->IsOpen() || key == nullptr || contents == nullptr) return false;
    uint64 position = 0;
    // The current end of the data becomes this entry's offset. After a first entry of 100 bytes,
    // the second one starts at kHeaderSize + 100.
    if (!mFile->GetPosition(&position)) return false;
    tAutoRefCount<cWexFileDirectoryEntry> entry(new ZK_NEW(kMemFileIO, "WexFileDirEntry") cWexFileDirectoryEntry());
    if (entry.Get() == nullptr) return false;
    entry->entryId = key->GetId();
    entry->offset = position;
    // Taken before the compression step below, so it records the length of the contents as they
    // were passed in.
    entry->size = contents->GetSize();
    entry->SetEntryName(key->GetKeyName());
    entry->flags = 0;
    if (compress && contents->WriteCompressed(*contents->GetOStream()))
        entry->flags = kFlagCompressed | (contents->GetSize() & kStoredLengthMask);
    if (!mFile->WriteExact(contents->GetData(), contents->GetSize())) {
        ZKLog(6, kLogFILE, "cWexFile: cannot write entry %s to %s", key->GetKeyName(), mFile->GetFilename());
        return false;
    }
    // Listed only once the bytes are written, so a failed write leaves no directory entry pointing
    // at incomplete data.
    mEntryList.push_back(entry);
    return true;
}

bool cWexFile::EndWrite() {
    if (mFile.Get() == nullptr || !mFile->IsOpen()) return false;
    uint64 position = 0;
    if (!mFile->GetPosition(&position)) {
        CloseFile();
        return false;
    }
    // The header holds the directory offset in 32 bits: a larger archive could not be read back.
    if (position > UINT32_MAX) {
        ZKLog(6, kLogFILE, "cWexFile: %s is too large for an archive (%" PRIu64 " bytes)", mFile->GetFilename(),
              position);
        CloseFile();
        return false;
    }
    const uint32 directoryOffset = static_cast<uint32>(position);
    const uint32 entryCount = static_cast<uint32>(mEntryList.size());
    // Writing the header moves the file position to just behind it, so the second seek is what
    // keeps the entry count from overwriting the first entry's contents.
    bool ok = mFile->SetPosition(0, cIZKFile::kFromStart) && WriteHeader(directoryOffset) &&
              mFile->SetPosition(directoryOffset, cIZKFile::kFromStart) &&
              mFile->WriteExact(&entryCount, sizeof entryCount);
    uint32 counter = 0;
    for (const auto& entry : mEntryList) {
        if (!ok) break;
        // Filled in the order in which LoadEntry reads the fields. The name follows directly with
        // its terminator, and an entry without a name adds nothing.
        uint8 fixed[kEntryFixedSize];
        uint8* at = fixed;
        Put<uint32>(at, entry->entryId);
        Put<uint64>(at, entry->entryNameSize);
        Put<uint64>(at, entry->offset);
        Put<uint64>(at, entry->size);
        Put<uint64>(at, entry->flags);
        ok = mFile->WriteExact(fixed, sizeof fixed) &&
             (entry->entryNameSize == 0 || mFile->WriteExact(entry->mpEntryName, entry->entryNameSize));
        ZKDebugLog("%08x - %08x : %u, %08x, %s", entry->entryId, static_cast<uint32>(entry->offset),
                   static_cast<uint32>(entry->size), static_cast<uint32>(entry->flags),
                   entry->mpEntryName != nullptr ? entry->mpEntryName : "");
        ++counter;
    }
    // Tested only on success, because a failure ends the loop early and the counter may then
    // rightly fall short.
    if (ok) ZK_ASSERT(counter == entryCount);
    if (!ok) ZKLog(6, kLogFILE, "cWexFile: cannot write the directory of %s", mFile->GetFilename());
    CloseFile();
    return ok;
}

void cWexFile::Dump() {
    // Walks the list, so entries come in file order and those with a repeated id are shown too.
    // Sizes and offsets are narrowed to 32 bits for printing.
    for (const auto& entry : mEntryList) {
        ZKDebugLog("(0x%08x) %s : %d (%d) - offset (0x%08x)", entry->entryId,
                   entry->mpEntryName != nullptr ? entry->mpEntryName : "noname", static_cast<int>(entry->size),
                   static_cast<int>(entry->flags & kStoredLengthMask), static_cast<uint32>(entry->offset));
    }
}
