#pragma once
// The framing interface: every packet carries one framing object that decides where a received
// message ends, how a long message is cut into parts and how a chunked body is decoded. The
// connection pool drives framings only through this interface.
#include "zkobject.h"
#include "zktypes.h"

class cIZKPacket;
class cIZKConnection;
class cZKHostDef;

// The slot order is the binary interface separately built modules rely on: new operations go at
// the end.
class cIZKPacketHeader : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKPacketHeader;

    // Framing results of ValidatePacket and ValidateHeader.
    enum eResult : int32 {
        kInvalid = 0,
        kIncomplete = 1,
        kCorrupt = 2,
        kPartComplete = 3,
        kCompleteWithOverflow = 4,
        kComplete = 5,
    };

    // Direction given by Attach.
    enum eDirection : int32 {
        kDirectionResponse = 0,  // an incoming response on a connection this program opened
        kDirectionRequest = 1,   // an incoming request on an accepted connection
        kDirectionStream = 2,    // a stream without requests and responses
    };

    // Data-type codes of received messages.
    enum eDataType : uint32 {
        kUnknownData = 0,
        kXmlData = 1,
        kWexData = 2,
        kHtmlData = 3,
        kCssData = 4,
        kGeoData = 5,
        kPngData = 6,
        kJpegData = 7,
        kTextData = 8,
        kBinaryData = 9,
        kDiskImageData = 10,
        kMultipartFormData = 11,
        kFormUrlEncodedData = 12,
        kTorrentData = 13,
        kJsonData = 14,
        kEcmaScriptData = 15,
        kJavaScriptData = 16,
    };

    // 0 little-endian, 1 big-endian; the packet's streams take it over in SetHeader.
    virtual int32 GetByteOrder() = 0;
    // Starts a new message: part 0 of 1.
    virtual void Init(uint32 id) = 0;
    virtual uint32 GetId() = 0;
    virtual uint32 GetPartIndex() = 0;
    virtual uint32 GetPartCount() = 0;
    // True while the body must go through Dechunk before delivery.
    virtual bool IsChunked() = 0;
    // Status code of a response message; 0 where there is none.
    virtual int32 GetStatusCode() = 0;
    // Becomes the framing of the next part of `previous`'s message.
    virtual int32 ContinueFrom(cIZKPacketHeader* previous) = 0;
    // Called by the packet's SetHeader; the packet is not counted.
    virtual void Attach(cIZKPacket* packet, int32 direction) = 0;
    virtual void SetHostDef(const cZKHostDef& host) = 0;
    // After each read, with the bytes that read added.
    virtual int32 ValidatePacket(uint64 bytesRead) = 0;
    virtual int32 ValidateHeader() = 0;
    virtual bool FindHeaderEnd() = 0;
    virtual uint64 ComputeContentSize() = 0;
    virtual uint32 DetermineContentType() = 0;
    virtual uint64 GetHeaderSize() = 0;
    virtual uint64 GetMessageOffset() = 0;
    virtual uint64 GetContentSize() = 0;
    virtual uint64 GetRemainingSize() = 0;
    virtual uint32 GetContentType() = 0;
    // The connection keeps this much free space in the packet before each read.
    virtual uint64 GetMaxPartSize() = 0;
    // Data size of the attached packet, 0 without one.
    virtual uint64 GetPacketSize() = 0;
    virtual bool IsIncomplete() = 0;
    virtual bool HasOverflow() = 0;
    virtual uint8* GetOverflowData() = 0;
    virtual uint64 GetOverflowSize() = 0;
    // Cuts the packet's data to the end of the message (or part).
    virtual uint8* TruncateOverflow() = 0;
    virtual uint32 GetClassId() = 0;
    // Framing class for the next packet on the same connection.
    virtual uint32 GetNextClassId() = 0;
    virtual bool QueryResponse(uint32 iid, void** out) = 0;
    virtual bool QueryRequest(uint32 iid, void** out) = 0;
    virtual int32 GetDirection() = 0;
    // Copies the source's message into the target with the transfer coding removed.
    virtual bool Dechunk(cIZKPacket* target, cIZKPacket* source) = 0;
    // Last step before delivery; false keeps the packet from being delivered.
    virtual bool Finalize(cIZKConnection* connection) = 0;
    // The byte stream ended where the packet ends: the peer closed the connection (the pool
    // calls it on the zero-byte read) or the datagram that filled the packet is over (UDP, after
    // each datagram). kComplete when that end is what ends the message (an HTTP response
    // without length or chunking); the pool then delivers the packet. kIncomplete otherwise:
    // the held bytes are not a message. Framings whose messages carry their own end keep this.
    virtual int32 CompleteAtEnd() { return kIncomplete; }

    // What an incoming request's framing tells its server before the body is read, once per
    // message (the pool then stops reading the connection until the server lets it go on).
    enum eRequestNotice : int32 {
        kNoticeNone = 0,
        kNoticeHead = 1,          // the head is in, body bytes it announces are still to come
        kNoticeBodyTooLarge = 2,  // a chunked body ran past the body limit
        kNoticeBodyFault = 3,     // a chunked body broke the chunk grammar
    };
    virtual int32 TakeRequestNotice() { return kNoticeNone; }
    // The largest body the message's server takes (an incoming request: its route's limit);
    // framings that hold no bodies whole ignore it.
    virtual void SetBodyLimit(uint64 bytes) { (void)bytes; }
    // The body bytes a chunked request's size lines announced so far (0 for other framings).
    virtual uint64 GetAnnouncedBodyBytes() { return 0; }
};
