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

    virtual const char* GetFilename() const = 0;
    virtual bool Open(int32 access, int32 creationKind, int32 shareFlags) = 0;
    virtual bool Close() = 0;
    // True when the path names a file or a folder; the file need not be open.
    virtual bool Exists() = 0;
    virtual bool IsOpen() const = 0;
    // The length in bytes; the file position stays where it was.
    virtual bool GetSize(uint64* out) = 0;
    // True only when all `size` bytes arrived.
    virtual bool ReadExact(void* buffer, uint64 size) = 0;
    // True only when all `size` bytes were written.
    virtual bool WriteExact(const void* data, uint64 size) = 0;
};

class cZKFile : public tUnknown<cIZKFile> {
public:
    static constexpr uint32 kClassId = 75;
    // The error kept for a refused open: access denied and file exists have their own codes,
    // anything else keeps the C error number.
    static constexpr int32 kErrorAccessDenied = 0;
    static constexpr int32 kErrorFileExists = 1;

    explicit cZKFile(const cZKString& fileName);
    // Closes a file its owner left open, without the log line.
    ~cZKFile() override;
    cZKFile(const cZKFile&) = delete;
    cZKFile& operator=(const cZKFile&) = delete;

    const char* GetFilename() const override { return mFilename.GetString(); }
    bool Open(int32 access, int32 creationKind, int32 shareFlags) override;
    bool Close() override;
    bool Exists() override;
    bool IsOpen() const override { return mhFile >= 0; }
    bool GetSize(uint64* out) override;
    bool ReadExact(void* buffer, uint64 size) override;
    bool WriteExact(const void* data, uint64 size) override;

    int32 GetError() const { return mError; }
    int32 GetAccess() const { return mAccess; }
    int32 GetCreationKind() const { return mCreation; }
    int32 GetShareFlags() const { return mShare; }

private:
    void ResetModes();

    cZKString mFilename;
    int mhFile = -1;
    int32 mAccess = kAccessRead;
    int32 mCreation = kOpenExisting;
    int32 mShare = kShareRead;
    int32 mError = 0;
};
