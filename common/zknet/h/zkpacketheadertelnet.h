#pragma once
// Framings of byte streams that carry neither requests nor responses (direction 2): the line
// framing of telnet, IRC and SMTP connections, the pending framing that holds the bytes between
// an upgrade answer and the switch to websocket framing, and the raw framing that hands on
// whatever arrived for protocols without framing of their own.
#include "zkpacketheader.h"

namespace ZKNet {
// The unterminated tail a line framing keeps for the next read: room for a chat line of 8,191
// bytes of tags before its 512 bytes of message, with a margin for the reader to cut it.
constexpr uint64 kMaxLineTail = 16ull * 1024;
// What the pending framing holds at most.
constexpr uint64 kMaxPendingSize = 16ull * 1024 * 1024;
}  // namespace ZKNet

// What every stream framing shares.
class cZKPacketHeaderStream : public tAtomicUnknown<cIZKPacketHeader> {
public:
    cZKPacketHeaderStream(uint64 maxPartSize, uint32 partIndex, uint32 partCount, uint32 contentType)
        : mMaxPartSize(maxPartSize), mPartIndex(partIndex), mPartCount(partCount), mContentType(contentType) {}
    ~cZKPacketHeaderStream() override = default;
    cZKPacketHeaderStream(const cZKPacketHeaderStream&) = delete;
    cZKPacketHeaderStream& operator=(const cZKPacketHeaderStream&) = delete;

    int32 GetByteOrder() override { return kLittleEndianOrder; }
    void Init(uint32 id) override { mId = id; }
    uint32 GetId() override { return mId; }
    uint32 GetPartIndex() override { return mPartIndex; }
    uint32 GetPartCount() override { return mPartCount; }
    bool IsChunked() override { return false; }
    int32 GetStatusCode() override { return 0; }
    int32 ContinueFrom(cIZKPacketHeader*) override { return kComplete; }
    void Attach(cIZKPacket* packet, int32) override { mpPacket = packet; }
    void SetHostDef(const cZKHostDef&) override {}
    int32 ValidateHeader() override { return kComplete; }
    uint64 GetHeaderSize() override { return mHeaderSize; }
    uint64 GetMessageOffset() override { return 0; }
    uint64 GetContentSize() override { return mContentSize; }
    uint64 GetRemainingSize() override { return 0; }
    uint32 GetContentType() override { return mContentType; }
    uint64 GetMaxPartSize() override { return mMaxPartSize; }
    uint64 GetPacketSize() override;
    bool IsIncomplete() override;
    bool HasOverflow() override;
    uint8* GetOverflowData() override;
    uint64 GetOverflowSize() override;
    uint8* TruncateOverflow() override;
    bool QueryResponse(uint32, void** out) override {
        if (out != nullptr) *out = nullptr;
        return false;
    }
    bool QueryRequest(uint32, void** out) override {
        if (out != nullptr) *out = nullptr;
        return false;
    }
    int32 GetDirection() override { return kDirectionStream; }
    bool Dechunk(cIZKPacket*, cIZKPacket*) override { return false; }
    bool Finalize(cIZKConnection*) override { return true; }

protected:
    static constexpr int32 kLittleEndianOrder = 0;
    static constexpr int32 kBigEndianOrder = 1;

    // Where the first message ends: header + content.
    uint64 MessageEnd() const { return mHeaderSize + mContentSize; }

    uint64 mMaxPartSize;
    uint32 mId = 0;
    uint32 mPartIndex;
    uint32 mPartCount;
    cIZKPacket* mpPacket = nullptr;
    uint8 mFound = 0;
    uint64 mHeaderSize = 0;
    uint64 mContentSize = 0;
    uint32 mContentType;
};

// Line framing: a packet is delivered up to and including its last line feed; an unterminated
// tail goes on to the next packet, so a half line is never taken for a whole one.
class cZKPacketHeaderLine : public cZKPacketHeaderStream {
public:
    explicit cZKPacketHeaderLine(uint64 maxPartSize) : cZKPacketHeaderStream(maxPartSize, 1, 0, kTextData) {}

    bool FindHeaderEnd() override {
        mHeaderSize = 0;
        return true;
    }
    // Bytes up to and including the last line feed; 0 without one.
    uint64 ComputeContentSize() override;
    uint32 DetermineContentType() override {
        mContentType = kTextData;
        return mContentType;
    }
    int32 ValidatePacket(uint64 bytesRead) override;
    bool IsIncomplete() override;
    bool HasOverflow() override;
};

class cZKPacketHeaderTelnet : public cZKPacketHeaderLine {
public:
    static constexpr uint32 kClassId = 311;
    cZKPacketHeaderTelnet() : cZKPacketHeaderLine(32768) {}
    uint32 GetClassId() override { return kClassId; }
    uint32 GetNextClassId() override { return kClassId; }
};

// Holds every byte until the connection's framing class changes; never delivers.
class cZKPacketHeaderPending : public cZKPacketHeaderTelnet {
public:
    static constexpr uint32 kClassId = 408;
    int32 ValidatePacket(uint64 bytesRead) override;
    uint32 GetClassId() override { return kClassId; }
    uint32 GetNextClassId() override { return kClassId; }
};

// Hands on whatever one read brought (protocols 4 and 5 on TCP, 11 on UDP).
class cZKPacketHeaderRaw : public cZKPacketHeaderStream {
public:
    static constexpr uint32 kClassId = 440;
    cZKPacketHeaderRaw() : cZKPacketHeaderStream(65536, 0, 1, kUnknownData) {}

    void Init(uint32 id) override {
        mId = id;
        mPartIndex = 0;
        mPartCount = 1;
    }
    bool FindHeaderEnd() override {
        mHeaderSize = 0;
        return GetPacketSize() > 0;
    }
    uint64 ComputeContentSize() override {
        mContentSize = GetPacketSize();
        return mContentSize;
    }
    uint32 DetermineContentType() override { return mContentType; }
    int32 ValidatePacket(uint64 bytesRead) override;
    uint32 GetClassId() override { return kClassId; }
    uint32 GetNextClassId() override { return kClassId; }
};
