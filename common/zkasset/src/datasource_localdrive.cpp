/*
 * Serves assets straight from ordinary files, using the key's name as the path once
 * IsAssetNameAllowed has accepted it. GetAssetRecord opens the file for a single call and loads it
 * whole into a new record, while ReadAsset reads a range and leaves the file open in mOpenFiles,
 * under the key's id, until Shutdown closes it. Both move their bytes through ReadFileIntoRecord,
 * which fills the space at the record's write pointer but does not count it, so the caller must
 * follow with UpdateSize. No lock guards mOpenFiles or the file positions, so calls that use them
 * must not overlap.
 */
#include <cinttypes>
#include <cstring>

#include "zkassert.h"
#include "zkcom_api.h"
#include "zkdatasource.h"
#include "zkframework.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zkrecord.h"

namespace {

// Bytes left between the write pointer and the end of the buffer: a true size of 100 with 30
// written gives 70. A record without a buffer has no room, and testing that first avoids
// arithmetic on null pointers.
uint64 RoomAtWritePointer(cIZKRecord* record) {
    if (record->GetData() == nullptr) return 0;
    const uint64 written = static_cast<uint64>(record->GetWritePointer() - record->GetData());
    return record->GetTrueSize() - written;
}

}  // namespace

cDataSource_LocalDrive::cDataSource_LocalDrive() : mInitialized(false) {}

cDataSource_LocalDrive::~cDataSource_LocalDrive() = default;

bool cDataSource_LocalDrive::Init() {
    mInitialized = true;
    return true;
}

bool cDataSource_LocalDrive::Shutdown() {
    if (mInitialized) {
        // Closed explicitly, because dropping the map's reference would not end a file that
        // someone else still holds.
        for (auto& entry : mOpenFiles) entry.second->Close();
        mOpenFiles.clear();
        mInitialized = false;
    }
    return true;
}

// An ordinary file is no container, so CanMount refuses it, while Mount and Unmount have nothing
// to do and succeed.
bool cDataSource_LocalDrive::CanMount(const cIAssetKey*) { return false; }
bool cDataSource_LocalDrive::Mount(const cIAssetKey*) { return true; }
bool cDataSource_LocalDrive::Unmount(const cIAssetKey*) { return true; }

bool cDataSource_LocalDrive::ReadFileIntoRecord(cIZKFile* file, cIZKSerializableStream* target, uint64 count) {
    if (file == nullptr || target == nullptr) return false;
    // The bytes go where the record counts them (UpdateSize works at the write pointer); in a
    // record being filled that is also its read pointer, and unread data is never overwritten.
    tAutoRefCount<cIZKRecord> record;
    if (!target->QueryInterface(kIID_cIZKRecord, &record) || record.Get() == nullptr) return false;
    uint8* at = record->GetWritePointer();
    // This method does not grow the record: the caller must have made the room first.
    if (at == nullptr || count > RoomAtWritePointer(record.Get())) return false;
    return file->ReadExact(at, count);
}

bool cDataSource_LocalDrive::GetAssetRecord(const cIAssetKey* key, uint32 iid, void** out) {
    ZK_PROFILE(cDataSource_LocalDrive_GetAssetRecord);
    if (key == nullptr || out == nullptr) return false;
    if (!ZKAsset::IsAssetNameAllowed(key->GetKeyName())) return false;

    cZKFile file(cZKString(key->GetKeyName()));
    if (!file.Open(cIZKFile::kAccessRead, cIZKFile::kOpenExisting, cIZKFile::kShareRead)) {
        ZKDebugLog("local file not found: %s", key->GetKeyName());
        return false;
    }
    uint64 size = 0;
    if (!file.GetSize(&size) || size > UINT32_MAX) {
        // Sizes travel as 32-bit counts: a larger file would be cut short without notice.
        ZKLog(6, kLogFILE, "cDataSource_LocalDrive: cannot load %s (%" PRIu64 " bytes)", key->GetKeyName(), size);
        file.Close();
        return false;
    }

    tAutoRefCount<cIZKRecord> record;
    cIZKCOM* com = ZKProcessSingleton();
    if (com == nullptr || !com->CreateObject(cZKRecord::kClassId, kIID_cIZKRecord, &record, __FILE__, __LINE__) ||
        record.Get() == nullptr) {
        ZKDebugLog("failed to allocate the record stream");
        ZK_ASSERT_FAIL("failed to allocate the record stream");
        file.Close();
        return false;
    }
    if (cZKIStream* in = record->GetIStream()) in->SetAssetKey(key);

    // An empty file is an empty record, not a failure.
    if (size > 0) {
        if (!record->GrowToHoldTotal(size) ||
            !ReadFileIntoRecord(&file, record.Get(), record->GetSize())) {
            ZK_ASSERT_FAIL("failed to read the file");
            file.Close();
            return false;
        }
        // The bytes are data now: later writes append behind them.
        record->UpdateSize(size);
    }
    record->GetIStream()->Rewind();
    file.Close();
    return record->QueryInterface(iid, out);
}

bool cDataSource_LocalDrive::ReadAsset(const cIAssetKey* key, cIZKSerializableStream* target, uint64 offset,
                                       uint64 count, uint64* bytesRead) {
    // Cleared before any check, so a caller that ignores the result still sees 0 after a failure.
    if (bytesRead != nullptr) *bytesRead = 0;
    if (key == nullptr || target == nullptr || bytesRead == nullptr) return false;
    if (!ZKAsset::IsAssetNameAllowed(key->GetKeyName())) return false;

    cIZKFile* file = nullptr;
    auto found = mOpenFiles.find(key->GetId());
    if (found != mOpenFiles.end()) {
        file = found->second.Get();
    } else {
        tAutoRefCount<cIZKFile> made;
        cIZKCOM* com = ZKProcessSingleton();
        if (com == nullptr || !com->CreateObject(cZKFile::kClassId, kIID_cIZKFile, &made, __FILE__, __LINE__) ||
            made.Get() == nullptr)
            return false;
        made->SetFilename(cZKString(key->GetKeyName()));
        if (!made->Open(cIZKFile::kAccessRead, cIZKFile::kOpenExisting, cIZKFile::kShareRead)) return false;
        // Stored only after a successful Open, so a file that was missing is tried again on the
        // next call. The map's reference also keeps the raw pointer below valid once `made` is
        // gone.
        mOpenFiles[key->GetId()] = made.Get();
        file = made.Get();
    }

    uint64 size = 0;
    if (!file->GetSize(&size)) return false;
    // Past the end nothing can be read; the unsigned difference must not wrap into a huge count.
    if (offset > size) return false;
    // With size 100 and offset 40, 60 bytes remain, and a count of 80 or all ones becomes 60. An
    // offset of exactly 100 leaves 0, which succeeds with nothing read.
    const uint64 remaining = size - offset;
    if (count == UINT64_MAX || count > remaining) count = remaining;
    if (count > UINT32_MAX) return false;
    if (count == 0) return true;

    tAutoRefCount<cIZKRecord> record;
    if (!target->QueryInterface(kIID_cIZKRecord, &record) || record.Get() == nullptr) return false;
    // A cached file stands wherever its last read ended, so every read has to seek first.
    if (!file->SetPosition(static_cast<int64>(offset), cIZKFile::kFromStart)) return false;
    // GrowToHoldAdditional is false also when the room was there already: the room decides.
    record->GrowToHoldAdditional(count);
    if (RoomAtWritePointer(record.Get()) < count) return false;
    if (!ReadFileIntoRecord(file, target, count)) return false;
    record->UpdateSize(count);
    *bytesRead = count;
    return true;
}
