#pragma once
// A read-only file served from a memory mapping of the whole file: reads are memory copies.
// Writing, copying, renaming and deleting are refused.
#include "zkfile.h"
#include "zkplatform_mmap.h"

class cZKMemFile : public tUnknown<cIZKFile> {
public:
    static constexpr uint32 kClassId = 260;

    // The path "./unknown".
    cZKMemFile();
    explicit cZKMemFile(const cZKString& fileName);
    ~cZKMemFile() override = default;
    cZKMemFile(const cZKMemFile&) = delete;
    cZKMemFile& operator=(const cZKMemFile&) = delete;

    // Any state; the new name counts from the next Open.
    bool SetFilename(const cZKString& path) override;
    const char* GetFilename() const override { return mFilename.GetString(); }
    // Maps an existing, non-empty file (creation kind 3 only: the kinds that create or truncate
    // fail and leave the file as it was). The access value is only kept: the mapping is read-only.
    bool Open(int32 access, int32 creationKind, int32 shareFlags) override;
    bool Close() override;
    bool Copy(const cZKString&) override { return false; }
    bool Delete() override { return false; }
    bool Rename(const char*) override { return false; }
    bool Exists() override;
    bool IsOpen() const override { return mMapping.IsOpen(); }
    // Origin 2 counts the offset back from the end (size - offset). Seeking past the end asserts.
    bool SetPosition(int64 offset, int32 origin) override;
    bool GetPosition(uint64* out) override;
    // The size taken at Open: 0 before the first Open, kNoSize after Close.
    bool GetSize(uint64* out) override;
    uint64 GetLength() override { return mSize; }
    bool ReadExact(void* buffer, uint64 size) override;
    bool WriteExact(const void*, uint64) override { return false; }
    bool SetSize(uint64) override { return false; }
    // All of *count bytes or nothing (asserting); *count is never reduced.
    bool ReadWithCount(void* buffer, uint64* count) override;
    bool WriteWithCount(const void*, uint64*) override { return false; }
    // Not computed for mapped files.
    uint32 GetCRC() override { return 0; }

    int32 GetAccess() const { return mAccess; }
    int32 GetCreationKind() const { return mCreation; }
    int32 GetShareFlags() const { return mShare; }
    // The errno of the last failed Open (0 after a successful one).
    int32 GetError() const { return mError; }

private:
    ZKPlatform::cReadOnlyMapping mMapping;
    uint64 mPosition = 0;
    int32 mAccess = kAccessRead;
    int32 mCreation = kOpenExisting;
    int32 mShare = kShareRead;
    uint64 mSize = 0;
    cZKString mFilename;
    int32 mError = 0;
};
