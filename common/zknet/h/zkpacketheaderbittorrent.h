#pragma once
// BitTorrent peer-wire framing: the handshake up to the info hash, then the 20-byte peer id,
// then length-prefixed messages, each framing naming the next. A packet is delivered as soon as
// the start of its message is there; the receiver compares GetHeaderSize + GetContentSize with
// what it holds. Values read from the packets are big-endian.
#include "zkpacketheadertelnet.h"

class cZKPacketHeaderBitTorrentMessage : public cZKPacketHeaderStream {
public:
    static constexpr uint32 kClassId = 314;
    cZKPacketHeaderBitTorrentMessage() : cZKPacketHeaderStream(16384, 0, 1, kUnknownData) {}

    int32 GetByteOrder() override { return kBigEndianOrder; }
    void Init(uint32 id) override {
        mId = id;
        mPartIndex = 0;
        mPartCount = 1;
    }
    // A 4-byte length prefix.
    bool FindHeaderEnd() override;
    // The length prefix.
    uint64 ComputeContentSize() override;
    uint32 DetermineContentType() override {
        mContentType = kUnknownData;
        return mContentType;
    }
    int32 ValidatePacket(uint64 bytesRead) override;
    uint32 GetClassId() override { return kClassId; }
    uint32 GetNextClassId() override { return kClassId; }
};

class cZKPacketHeaderBitTorrentHandshake : public cZKPacketHeaderBitTorrentMessage {
public:
    static constexpr uint32 kClassId = 315;
    bool FindHeaderEnd() override;
    // Length byte, protocol name, 8 reserved bytes and the 20-byte info hash, once all present.
    uint64 ComputeContentSize() override;
    uint32 GetClassId() override { return kClassId; }
    uint32 GetNextClassId() override { return 316; }
};

class cZKPacketHeaderBitTorrentPeerId : public cZKPacketHeaderBitTorrentMessage {
public:
    static constexpr uint32 kClassId = 316;
    bool FindHeaderEnd() override;
    uint64 ComputeContentSize() override {
        mContentSize = 20;
        return mContentSize;
    }
    uint32 GetClassId() override { return kClassId; }
    uint32 GetNextClassId() override { return 314; }
};
