#pragma once
// The two events the network layer tells its users everything with: a connection was set up,
// is retried, failed or went away (cZKEvent_OnConnection), and a framed message arrived on a
// connection (cZKEvent_OnPacket). Worker threads fill and post them; subscribers read them on
// the main thread and recognise theirs by the connection they carry.
#include "zkconnection.h"
#include "zkhttprequest.h"
#include "zkevent.h"
#include "zkpacket.h"
#include "zkstring.h"

namespace Json {
class Value;
}

class cZKEvent_OnConnection : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_OnConnection;

    enum eResult : int32 {
        kSuccess = 0,     // taken up: the connection sits in the read and write pools
        kFailed = 1,      // an outgoing connection failed with no attempts left
        kRetry = 2,       // an outgoing connection failed and is tried again (mRetryCount left)
        kDisconnect = 3,  // disconnected; mText says why
    };

    cZKEvent_OnConnection() : cZKEvent(kIID) {}
    ~cZKEvent_OnConnection() override;
    const char* GetName() override { return "cZKEvent_OnConnection"; }

    // 0 without a connection.
    uint32 GetConnectionId() const;

    int32 mResult = kFailed;
    cZKString mText;
    int32 mRetryCount = 0;
    // kDisconnect: the pool's reason, kReasonError (error or reset), kReasonClosed (the peer
    // closed) or kReasonTimeout (no activity); 0 when not known.
    enum eReason : int32 {
        kReasonError = -2,
        kReasonClosed = -3,
        kReasonTimeout = -5,
    };
    int32 mReason = 0;
    tAutoRefCount<cIZKConnection> mpConnection;
};

// An incoming request's head arrived on a connection that holds bodies for its server
// (kFlagsHoldBodies), and the body it announces is still to come; or its chunked body ran past
// the body limit. Reading that connection stops until the server calls HoldReading(false): it
// decides on the head alone, before the body is read (or answers and closes).
class cZKEvent_OnRequestHead : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_OnRequestHead;

    cZKEvent_OnRequestHead() : cZKEvent(kIID) {}
    ~cZKEvent_OnRequestHead() override;
    const char* GetName() override { return "cZKEvent_OnRequestHead"; }

    tAutoRefCount<cIZKConnection> mpConnection;
    // The parsed head (shared with the message's packets: read only).
    tAutoRefCount<cZKHttpRequest> mRequest;
    // The body length the head announced; 0 for a chunked body.
    uint64 mContentLength = 0;
    bool mChunked = false;
    // A chunked body: the data bytes its size lines announced in what was read with the head.
    uint64 mChunkedAnnounced = 0;
    bool mBodyTooLarge = false;
    // Its chunked body broke the chunk grammar (answered 400).
    bool mBodyFault = false;
};

class cZKEvent_OnPacket : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_OnPacket;

    cZKEvent_OnPacket() : cZKEvent(kIID) {}
    ~cZKEvent_OnPacket() override;
    const char* GetName() override { return "cZKEvent_OnPacket"; }

    // 0 without a connection.
    uint32 GetConnectionId() const;
    // The connection's protocol number; 0 without a connection.
    uint32 GetProtocol() const;
    // The first byte of the body (the packet's data after the header); null without data.
    uint8* GetPayload() const;
    // The body bytes this packet holds: a part of a longer message holds fewer than
    // GetContentSize says.
    uint64 GetPayloadSize() const;
    uint64 GetHeaderLength() const;
    uint64 GetContentSize() const;
    uint32 GetContentType() const;
    int32 GetStatusCode() const;
    uint32 GetHeaderId() const;
    uint32 GetPartIndex() const;
    uint32 GetPartCount() const;
    // Parses the body as JSON (comments allowed, nesting at most 64 deep) into `out`; false
    // when it is not JSON. Never throws.
    bool GetJson(Json::Value& out) const;
    // The value of the HTTP answer's header `name` (any case); empty when there is no such
    // header or the packet is no HTTP answer.
    cZKString GetResponseHeader(const char* name) const;

    tAutoRefCount<cIZKPacket> mpPacket;
    tAutoRefCount<cIZKConnection> mpConnection;
    // Datagram connections: who sent the datagram (network order); 0 elsewhere.
    uint32 mSenderAddress = 0;
    uint16 mSenderPort = 0;
    // Counted in the connection's queued events (CountQueuedEvent) until this event goes.
    bool mCounted = false;

private:
    // The packet's framing object; null (with an assertion) when there is none.
    cIZKPacketHeader* Framing() const;
};
