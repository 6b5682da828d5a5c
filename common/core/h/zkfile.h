#pragma once
// A file on disk, read and written through its descriptor, always in binary mode.
#include "zkobject.h"
#include "zkstring.h"

class cIZKFile : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKFile;

    // Access kinds.
    static constexpr int32 kAccessRead = 1;
    static constexpr int32 kAccessWrite = 2;
    static constexpr int32 kAccessReadWrite = 3;
    // Creation kinds (any other value acts as kOpenExisting).
    static constexpr int32 kCreateNew = 1;         // fails when the file exists
    static constexpr int32 kCreateAlways = 2;      // creates, or truncates an existing file
    static constexpr int32 kOpenExisting = 3;      // creates nothing
    static constexpr int32 kOpenAlways = 4;        // creates the file when missing
    static constexpr int32 kTruncateExisting = 5;  // fails when the file is missing
    // Share flags: either bit lets other openers read and write meanwhile; none asks for the
    // file alone.
    static constexpr int32 kShareRead = 1;
    static constexpr int32 kShareWrite = 2;
    // Origins of SetPosition.
    static constexpr int32 kFromStart = 0;
    static constexpr int32 kFromCurrent = 1;
    static constexpr int32 kFromEnd = 2;
    // What GetSize stores when there is no size to give.
    static constexpr uint64 kNoSize = ~0ull;

    virtual bool SetFilename(const cZKString& path) = 0;
    virtual const char* GetFilename() const = 0;
    virtual bool Open(int32 access, int32 creationKind, int32 shareFlags) = 0;
    virtual bool Close() = 0;
    // Copies the named file over `target`; the old target stays whole until the copy is complete.
    virtual bool Copy(const cZKString& target) = 0;
    // Removes the named file; refused while open.
    virtual bool Delete() = 0;
    // Moves the named file to `target` (replacing it at once) and takes `target` as its path.
    virtual bool Rename(const char* target) = 0;
    // True when the path names a file or a folder; the file need not be open.
    virtual bool Exists() = 0;
    virtual bool IsOpen() const = 0;
    virtual bool SetPosition(int64 offset, int32 origin) = 0;
    virtual bool GetPosition(uint64* out) = 0;
    // The length in bytes; the file position stays where it was.
    virtual bool GetSize(uint64* out) = 0;
    // What GetSize stores (kNoSize when it fails).
    virtual uint64 GetLength() = 0;
    // True only when all `size` bytes arrived.
    virtual bool ReadExact(void* buffer, uint64 size) = 0;
    // True only when all `size` bytes were written.
    virtual bool WriteExact(const void* data, uint64 size) = 0;
    virtual bool SetSize(uint64 size) = 0;
    // Reads up to *count bytes; *count becomes what came (0 at the end of the file, and false).
    virtual bool ReadWithCount(void* buffer, uint64* count) = 0;
    // Writes *count bytes; *count becomes what was written.
    virtual bool WriteWithCount(const void* data, uint64* count) = 0;
    // A quick checksum of the first 4096 bytes (h = 33 * h + signed byte).
    virtual uint32 GetCRC() = 0;
};

class cZKFile : public tUnknown<cIZKFile> {
public:
    static constexpr uint32 kClassId = 75;
    // The error kept for a refused open: access denied and file exists have their own codes,
    // anything else keeps the C error number.
    static constexpr int32 kErrorAccessDenied = 0;
    static constexpr int32 kErrorFileExists = 1;
    // How much of the file GetCRC covers.
    static constexpr uint64 kCRCBlock = 4096;

    // The path "./unknown".
    cZKFile();
    explicit cZKFile(const cZKString& fileName);
    // Closes a file its owner left open, without the log line.
    ~cZKFile() override;
    cZKFile(const cZKFile&) = delete;
    cZKFile& operator=(const cZKFile&) = delete;

    bool SetFilename(const cZKString& path) override;
    const char* GetFilename() const override { return mFilename.GetString(); }
    bool Open(int32 access, int32 creationKind, int32 shareFlags) override;
    bool Close() override;
    bool Copy(const cZKString& target) override;
    bool Delete() override;
    bool Rename(const char* target) override;
    bool Exists() override;
    bool IsOpen() const override { return mhFile >= 0; }
    bool SetPosition(int64 offset, int32 origin) override;
    bool GetPosition(uint64* out) override;
    bool GetSize(uint64* out) override;
    uint64 GetLength() override;
    bool ReadExact(void* buffer, uint64 size) override;
    bool WriteExact(const void* data, uint64 size) override;
    bool SetSize(uint64 size) override;
    bool ReadWithCount(void* buffer, uint64* count) override;
    bool WriteWithCount(const void* data, uint64* count) override;
    uint32 GetCRC() override;

    int32 GetError() const { return mError; }
    int32 GetAccess() const { return mAccess; }
    int32 GetCreationKind() const { return mCreation; }
    int32 GetShareFlags() const { return mShare; }

    // The checksum GetCRC gives for these bytes (all of them).
    static uint32 ChecksumOf(const void* data, uint64 size);

private:
    void ResetModes();
    // Writes every byte, retrying short writes; false on an error.
    bool WriteAll(const void* data, uint64 size, uint64* written);

    cZKString mFilename;
    int mhFile = -1;
    int32 mAccess = kAccessRead;
    int32 mCreation = kOpenExisting;
    int32 mShare = kShareRead;
    int32 mError = 0;
};
