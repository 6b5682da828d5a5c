#pragma once
// Asynchronous asset operations: the request a caller hands the asset manager's worker thread,
// and the events that carry the results back to the main thread.
#include <vector>

#include "assetkey.h"
#include "zkevent.h"
#include "zkobject.h"
#include "zkstream.h"
#include "zkstring.h"

// One read, write or SHA-1 digest for the worker. Every field starts at zero; the caller fills
// them before QueueAsyncRequest.
class cZKAsyncRequest : public tAtomicKnown<cIObject> {
public:
    static constexpr uint32 kClassId = 354;
    enum eType : int32 {
        kTypeRead = 0,
        kTypeWrite = 1,
        kTypeSHA1 = 2,
    };
    // mLength of a read: to the end of the assets; mOffset of a write: append.
    static constexpr uint64 kAll = ~0ull;

    int32 mType = kTypeRead;
    // Copied into the result event; a write's is (sequence number << 32) | key id.
    uint64 mRequestId = 0;
    // Read: bytes wanted (counted down as they arrive); write: bytes to write; SHA-1: bytes to
    // digest across the keys.
    uint64 mLength = 0;
    // Read: receives the data; write: holds it (from its read position on).
    tAutoRefCount<cIZKSerializableStream> mStream;
    // The assets in order; a write uses the first only.
    std::vector<tAutoRefCount<cIAssetKey>> mKeys;
    // Where the first asset starts; later assets start at 0.
    uint64 mOffset = 0;
    int32 mPartIndex = 0;
    int32 mTotalParts = 0;
};

class cZKEvent_OnAsyncRead : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_OnAsyncRead;
    cZKEvent_OnAsyncRead() : cZKEvent(kIID) {}
    const char* GetName() override { return "cZKEvent_OnAsyncRead"; }

    uint64 mRequestId = 0;
    // The request's stream, now holding the data, read position 0.
    tAutoRefCount<cIZKSerializableStream> mStream;
    // 1 success, 0 failure.
    int32 mStatus = 0;
    // The byte count the request asked for.
    uint64 mBytes = 0;
};

class cZKEvent_OnAsyncWrite : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_OnAsyncWrite;
    cZKEvent_OnAsyncWrite() : cZKEvent(kIID) {}
    const char* GetName() override { return "cZKEvent_OnAsyncWrite"; }

    // The subscribers' filter: the last part of the transfer has been written.
    bool IsLastPartWritten();

    uint64 mRequestId = 0;
    // Left empty.
    tAutoRefCount<cIZKSerializableStream> mStream;
    // 1 written, 0 not.
    int32 mStatus = 0;
    // The file position after the written bytes (the file's size after an append); 0 when
    // nothing was written.
    uint64 mBytes = 0;
    int32 mPartIndex = 0;
    int32 mTotalParts = 0;
};

class cZKEvent_OnAsyncSHA1HashCheck : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_OnAsyncSHA1HashCheck;
    cZKEvent_OnAsyncSHA1HashCheck() : cZKEvent(kIID) {}
    const char* GetName() override { return "cZKEvent_OnAsyncSHA1HashCheck"; }

    uint64 mRequestId = 0;
    // 20 bytes, each 32-bit word most significant byte first; empty for a request without keys.
    cZKString mDigest;
};
