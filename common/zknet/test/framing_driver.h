#pragma once
// Drives framing objects the way the connection pool does, over a fake connection: each read's
// bytes go into the pending packet, ValidatePacket decides, parts and overflow move into new
// packets (split before Dechunk), Finalize runs before delivery, and the zero-byte read asks
// CompleteAtEnd. The tests and the framing fuzz target share it; FuzzFramingOnce is the fuzz
// entry, also replayed over the seed corpus by the tests.
#include <json/json.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fake_connection.h"
#include "zkmemory.h"
#include "zknetevents.h"
#include "zknetfactory.h"
#include "zkpacket.h"
#include "zkpacketheader.h"

namespace nettest {

struct cDelivery {
    int32 mResult = 0;  // what delivered it: 3, 4, 5, or 5 from CompleteAtEnd
    uint32 mClassId = 0;
    uint32 mId = 0;
    uint64 mHeaderSize = 0;
    uint64 mContentSize = 0;
    uint64 mPacketSize = 0;
    uint32 mPartIndex = 0;
    uint32 mPartCount = 0;
    int32 mStatus = 0;
    uint32 mContentType = 0;
    uint32 mFlags = 0;  // the connection's flags after Finalize
    bool mDechunked = false;
    std::string mBytes;
    tAutoRefCount<cIZKPacket> mPacket;
};

// A net factory made once per program.
inline cIFactory* NetFactory() {
    static cZKNetFactory* sFactory = [] {
        cZKNetFactory* f = new ZK_NEW(kMemSystem, "cZKNetFactory") cZKNetFactory();
        f->AddRef();
        f->Init();
        return f;
    }();
    return sFactory;
}

class cFramingDriver {
public:
    static constexpr int32 kOpen = -1;

    cFramingDriver(uint32 classId, int32 direction, cFakeConnection* connection)
        : mDirection(direction), mConnection(connection) {
        mConnection->SetFramingClassId(classId);
    }

    // One read of `n` bytes; false once the connection is closed.
    bool Read(const void* data, size_t n) {
        if (mStopped != kOpen) return false;
        if (!mPending) mPending = NewPacket(mConnection->GetFramingClassId(), mNextId++);
        if (!mPending) return Stop(cIZKPacketHeader::kInvalid);
        if (n > 0 && !mPending->GetOStream()->Write(data, n)) return Stop(cIZKPacketHeader::kCorrupt);
        tAutoRefCount<cIZKPacket> packet = mPending;
        mPending = nullptr;
        return Frame(packet, n);
    }

    // The zero-byte read: the peer closed.
    void Close() {
        if (mStopped != kOpen) return;
        if (mPending && mPending->GetSize() > 0) {
            cIZKPacketHeader* framing = mPending->GetHeader();
            if (framing->CompleteAtEnd() == cIZKPacketHeader::kComplete) Deliver(mPending, framing, cIZKPacketHeader::kComplete);
        }
        mPending = nullptr;
        mStopped = 0;
    }

    uint64 PendingSize() const { return mPending ? mPending->GetSize() : 0; }
    cIZKPacket* Pending() const { return mPending.Get(); }

    std::vector<cDelivery> mDelivered;
    // Every result ValidatePacket gave, in order.
    std::vector<int32> mResults;
    // kOpen, or how the connection ended: kInvalid / kCorrupt from the framing, 0 closed.
    int32 mStopped = kOpen;
    // The read that returned kInvalid was dropped (the pool stops processing it).
    int mInvalidReads = 0;

private:
    tAutoRefCount<cIZKPacket> NewPacket(uint32 classId, uint32 id) {
        tAutoRefCount<cIZKPacket> packet;
        if (!NetFactory()->CreateObject(kCID_cZKPacket, kIID_cIZKPacket, &packet, __FILE__, __LINE__)) return packet;
        tAutoRefCount<cIZKPacketHeader> framing;
        if (!NetFactory()->CreateObject(classId, kIID_cIZKPacketHeader, &framing, __FILE__, __LINE__)) {
            packet = nullptr;
            return packet;
        }
        framing->Init(id);
        packet->SetHeader(framing, mDirection);
        return packet;
    }

    bool Stop(int32 result) {
        mStopped = result;
        mPending = nullptr;
        return false;
    }

    bool Frame(tAutoRefCount<cIZKPacket> packet, uint64 bytes) {
        // A message per step; a read cannot hold more messages than bytes.
        for (uint64 step = 0; step <= bytes + 1; ++step) {
            cIZKPacketHeader* framing = packet->GetHeader();
            framing->SetHostDef(*mConnection->GetRemoteHost());
            const int32 r = framing->ValidatePacket(bytes);
            mResults.push_back(r);
            tAutoRefCount<cIZKPacket> next;
            switch (r) {
                case cIZKPacketHeader::kIncomplete:
                    mPending = packet;
                    return true;
                case cIZKPacketHeader::kInvalid:
                    ++mInvalidReads;
                    return true;
                case cIZKPacketHeader::kPartComplete:
                case cIZKPacketHeader::kCompleteWithOverflow: {
                    next = NewPacket(framing->GetClassId(), framing->GetId());
                    if (!next) return Stop(cIZKPacketHeader::kInvalid);
                    const uint64 size = framing->GetOverflowSize();
                    if (size > 0) next->GetOStream()->Write(framing->GetOverflowData(), size);
                    framing->TruncateOverflow();
                    if (r == cIZKPacketHeader::kPartComplete)
                        next->GetHeader()->ContinueFrom(framing);
                    else
                        next->GetHeader()->Init(mNextId++);
                    break;
                }
                case cIZKPacketHeader::kComplete:
                    break;
                default:
                    return Stop(r);
            }
            if (!Deliver(packet, framing, r)) return false;
            if (!next) return true;
            // The message before may have switched the framing class (an upgrade).
            if (next->GetHeader()->GetClassId() != mConnection->GetFramingClassId()) {
                tAutoRefCount<cIZKPacket> moved = NewPacket(mConnection->GetFramingClassId(), next->GetHeader()->GetId());
                if (!moved) return Stop(cIZKPacketHeader::kInvalid);
                if (next->GetSize() > 0) moved->GetOStream()->Write(next->GetData(), next->GetSize());
                next = moved;
            }
            packet = next;
            bytes = packet->GetSize();
        }
        return true;
    }

    bool Deliver(tAutoRefCount<cIZKPacket> packet, cIZKPacketHeader* framing, int32 result) {
        tAutoRefCount<cIZKPacketHeader> keep(framing);
        bool dechunked = false;
        if (framing->IsChunked()) {
            tAutoRefCount<cIZKPacket> target;
            if (!NetFactory()->CreateObject(kCID_cZKPacket, kIID_cIZKPacket, &target, __FILE__, __LINE__))
                return Stop(cIZKPacketHeader::kInvalid);
            target->SetHeader(framing, framing->GetDirection());
            if (!framing->Dechunk(target, packet)) return Stop(cIZKPacketHeader::kInvalid);
            packet = target;
            dechunked = true;
        }
        mConnection->SetFramingClassId(framing->GetNextClassId());
        if (framing->Finalize(mConnection)) {
            cDelivery d;
            d.mResult = result;
            d.mClassId = framing->GetClassId();
            d.mId = framing->GetId();
            d.mHeaderSize = framing->GetHeaderSize();
            d.mContentSize = framing->GetContentSize();
            d.mPacketSize = packet->GetSize();
            d.mPartIndex = framing->GetPartIndex();
            d.mPartCount = framing->GetPartCount();
            d.mStatus = framing->GetStatusCode();
            d.mContentType = framing->GetContentType();
            d.mFlags = mConnection->GetFlags();
            d.mDechunked = dechunked;
            if (packet->GetSize() > 0) d.mBytes.assign(reinterpret_cast<const char*>(packet->GetData()), packet->GetSize());
            d.mPacket = packet;
            mDelivered.push_back(d);
        }
        if (mConnection->HasFlags(cIZKConnection::kFlagsSingleUse)) return Stop(0);
        return true;
    }

    int32 mDirection;
    cFakeConnection* mConnection;
    tAutoRefCount<cIZKPacket> mPending;
    uint32 mNextId = 1;
};

// What every delivered packet must satisfy, whatever the bytes were.
inline bool DeliveryIsSound(const cDelivery& d, cFakeConnection* connection) {
    cIZKPacketHeader* framing = d.mPacket->GetHeader();
    const uint32 cid = d.mClassId;
    const bool inParts = cid == kCID_cZKPacketHeaderHTTP || cid == kCID_cZKPacketHeaderHTTPToWebSocket ||
                         cid == kCID_cZKPacketHeaderWebSocket;
    // Line framings report part 1 of 0 by design; the others count their parts.
    if (inParts && (d.mPartCount == 0 || d.mPartIndex >= d.mPartCount)) return false;
    const bool measured = cid == kCID_cZKPacketHeaderHTTP || cid == kCID_cZKPacketHeaderHTTPToWebSocket ||
                          cid == kCID_cZKPacketHeaderWebSocket || cid == kCID_cZKPacketHeaderTelnet ||
                          cid == kCID_cZKPacketHeaderSMTP;
    if (measured) {
        // Nothing beyond the message (or part) is left in a delivered packet, and the body
        // lies within it.
        if (framing->GetOverflowSize() != 0) return false;
        if (d.mHeaderSize > d.mPacketSize) return false;
        if (d.mPacketSize > d.mHeaderSize + d.mContentSize) return false;
    }
    tAutoRefCount<cZKEvent_OnPacket> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnPacket") cZKEvent_OnPacket());
    event->mpPacket = d.mPacket;
    event->mpConnection = connection;
    const uint8* payload = event->GetPayload();
    const uint64 payloadSize = event->GetPayloadSize();
    if (payload != nullptr && payload + payloadSize > d.mPacket->GetData() + d.mPacket->GetSize()) return false;
    Json::Value json;
    event->GetJson(json);
    return true;
}

// The fuzz entry. Byte 0 picks the framing and direction, byte 1 seeds the read sizes; the rest
// arrives in reads of varying size, then the peer closes. False when a delivered packet breaks
// an invariant.
inline bool FuzzFramingOnce(const uint8* data, size_t size) {
    if (size < 2) return true;
    static const struct {
        uint32 mClassId;
        int32 mDirection;
    } kKinds[] = {
        {kCID_cZKPacketHeaderHTTP, cIZKPacketHeader::kDirectionResponse},
        {kCID_cZKPacketHeaderHTTP, cIZKPacketHeader::kDirectionRequest},
        {kCID_cZKPacketHeaderHTTPToWebSocket, cIZKPacketHeader::kDirectionResponse},
        {kCID_cZKPacketHeaderWebSocket, cIZKPacketHeader::kDirectionStream},
        {kCID_cZKPacketHeaderTelnet, cIZKPacketHeader::kDirectionStream},
        {kCID_cZKPacketHeaderSMTP, cIZKPacketHeader::kDirectionStream},
        {kCID_cZKPacketHeaderPending, cIZKPacketHeader::kDirectionStream},
        {kCID_cZKPacketHeaderBitTorrentHandshake, cIZKPacketHeader::kDirectionStream},
        {kCID_cZKPacketHeaderRaw, cIZKPacketHeader::kDirectionStream},
    };
    const auto& kind = kKinds[data[0] % (sizeof kKinds / sizeof kKinds[0])];
    uint32 seed = data[1];
    data += 2;
    size -= 2;

    tAutoRefCount<cFakeConnection> connection(new cFakeConnection(
        1, kind.mDirection == cIZKPacketHeader::kDirectionRequest ? cIZKConnection::kTypeIncoming : cIZKConnection::kTypeOutgoing));
    cFramingDriver driver(kind.mClassId, kind.mDirection, connection);
    size_t at = 0;
    while (at < size && driver.mStopped == cFramingDriver::kOpen) {
        seed = seed * 1103515245u + 12345u;
        // Mostly small reads, sometimes everything at once.
        size_t n = (seed >> 16) % 64 == 0 ? size - at : 1 + (seed >> 16) % 97;
        if (n > size - at) n = size - at;
        driver.Read(data + at, n);
        at += n;
    }
    driver.Close();
    for (const cDelivery& d : driver.mDelivered)
        if (!DeliveryIsSound(d, connection)) return false;
    return true;
}

}  // namespace nettest
