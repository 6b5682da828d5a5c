#pragma once
// HTTP and websocket framing. The HTTP framing finds the end of a header block, lets its request
// or response object parse it, and then decides from the parsed fields where the message ends:
// by Content-Length (delivered in parts of at most 131072 bytes), by chunked coding (held whole,
// decoded with Dechunk), or by the peer closing the connection. The websocket framing cuts the
// byte stream after an upgrade into one packet per frame.
//
// How the connection pool drives a framing object, per read: SetHostDef, ValidatePacket(bytes
// added). On kPartComplete or kCompleteWithOverflow it copies the bytes from GetOverflowData /
// GetOverflowSize into a new packet and calls TruncateOverflow, before it asks IsChunked and
// Dechunk (the chunk offsets point into the undecoded packet), then Finalize. The new packet's
// framing continues this one (ContinueFrom) after kPartComplete and is a fresh object after
// kCompleteWithOverflow; either way it is validated at once, since it may already hold a whole
// message. On the zero-byte read the pool asks CompleteAtEnd of the pending packet.
#include <vector>

#include "zkhttprequest.h"
#include "zkhttpresponse.h"
#include "zkmemory.h"
#include "zkpacketheader.h"

namespace ZKNet {
// Largest websocket payload a peer may send in one frame.
constexpr uint64 kMaxWebSocketPayload = 16ull * 1024 * 1024;
}  // namespace ZKNet

// One chunk of a chunked body. Kept by value: a body of many tiny chunks must not cost an
// allocation per chunk.
struct cChunkEntry {
    uint32 mSizeLineLength;  // bytes of the chunk-size line including its CR LF
    uint32 mChunkSize;
    uint32 mDataOffset;  // position of the chunk's first data byte in the packet

    bool operator==(const cChunkEntry& other) const {
        return mChunkSize == other.mChunkSize && mDataOffset == other.mDataOffset;
    }
};

class cZKPacketHeaderHTTP : public tAtomicUnknown<cIZKPacketHeader> {
public:
    static constexpr uint32 kClassId = 230;
    static constexpr uint64 kDefaultMaxPartSize = 131072;
    // The most a request's first reads take before its head is complete.
    static constexpr uint64 kHeadReadSize = 16384;

    typedef std::vector<cChunkEntry, cNewZKSTLAllocator<cChunkEntry>> tChunkList;

    cZKPacketHeaderHTTP();
    ~cZKPacketHeaderHTTP() override;
    cZKPacketHeaderHTTP(const cZKPacketHeaderHTTP&) = delete;
    cZKPacketHeaderHTTP& operator=(const cZKPacketHeaderHTTP&) = delete;

    int32 GetByteOrder() override { return 0; }
    void Init(uint32 id) override;
    uint32 GetId() override { return mId; }
    uint32 GetPartIndex() override { return mPartIndex; }
    uint32 GetPartCount() override { return mPartCount; }
    bool IsChunked() override { return mChunked != 0; }
    int32 GetStatusCode() override;
    int32 ContinueFrom(cIZKPacketHeader* previous) override;
    void Attach(cIZKPacket* packet, int32 direction) override;
    void SetHostDef(const cZKHostDef& host) override;
    int32 ValidatePacket(uint64 bytesRead) override;
    int32 ValidateHeader() override;
    bool FindHeaderEnd() override;
    uint64 ComputeContentSize() override;
    uint32 DetermineContentType() override;
    uint64 GetHeaderSize() override { return mHeaderSize; }
    uint64 GetMessageOffset() override { return mMessageOffset; }
    uint64 GetContentSize() override { return mContentSize; }
    uint64 GetRemainingSize() override { return mRemainingSize; }
    uint32 GetContentType() override { return mContentType; }
    // The read reserve: a part, or for a chunked body (held whole) half of what it holds, so that
    // its buffer grows by half at a time instead of one part at a time.
    uint64 GetMaxPartSize() override;
    uint64 GetPacketSize() override;
    bool IsIncomplete() override;
    bool HasOverflow() override;
    uint8* GetOverflowData() override;
    uint64 GetOverflowSize() override;
    uint8* TruncateOverflow() override;
    uint32 GetClassId() override { return kClassId; }
    uint32 GetNextClassId() override { return kClassId; }
    bool QueryResponse(uint32 iid, void** out) override;
    bool QueryRequest(uint32 iid, void** out) override;
    int32 GetDirection() override { return mDirection; }
    bool Dechunk(cIZKPacket* target, cIZKPacket* source) override;
    bool Finalize(cIZKConnection* connection) override;
    int32 CompleteAtEnd() override;
    int32 TakeRequestNotice() override;
    // A chunked request body is refused as soon as it passes `bytes` (its route's limit); the
    // wire bytes it may hold meanwhile are bounded by twice that plus 64 KiB (chunk lines and
    // trailers cost bytes too). The global body limit is the default.
    void SetBodyLimit(uint64 bytes) override;
    uint64 GetAnnouncedBodyBytes() override { return mChunkDataTotal; }

    // Not part of the interface.
    // The response ends when the peer closes (no Content-Length, not chunked).
    bool IsCloseDelimited() const { return mCloseDelimited != 0; }
    // A message its owner gathered from its parts is framed again as one part of `bytes`.
    void SetMaxPartSize(uint64 bytes) { mMaxPartSize = bytes; }
    const tChunkList& GetChunks() const { return mChunks; }

protected:
    // How many of the `held` bytes that follow a 101 answer stay its body; the rest is overflow
    // for the framing the connection switches to.
    virtual uint64 BytesKeptAfterUpgrade(const uint8*, uint64) { return 0; }

private:
    enum eChunkScan : int32 {
        kScanIncomplete = 0,
        kScanComplete = 1,
        kScanCorrupt = 2,
        kScanTooLarge = 3,  // the chunks announce more body bytes than the body limit
    };
    enum eChunkState : uint8 {
        kChunkSizeLine = 0,
        kChunkData = 1,
        kChunkTrailer = 2,
        kChunkDone = 3,
    };

    // The chunk scan resumes where the previous call stopped.
    int32 ScanChunks();
    // The CR LF at or after `from` (searching only bytes not yet searched); false without one.
    bool FindLineEnd(uint64 from, uint64& at);
    // The message limit: header + content, but at most one part (chunked: never cut).
    uint64 GetLimit();
    // The header bag of the parsed message (response for direction 0, request otherwise).
    cIConfig* GetBag();
    // Drops an interim answer (1xx other than 101) from the packet's front and starts over.
    void DropInterimAnswer();
    void RecordContentLength();
    uint64 GetBodyBytesHeld();
    // A request head that cannot be read is answered with `status` by its server (the request
    // carries it) rather than dropped; kCorrupt when the bytes are no request at all.
    int32 RefuseRequestHead(int32 status, const char* why);
    // A request head past ZKNet::kMaxHttpHeadSize: 414 or 431.
    int32 RefuseOversizedHead();

    uint64 mEndMarkerLength;
    uint64 mMinStartLine;
    uint8 mHeaderValidated;
    uint64 mMaxPartSize;
    uint32 mId;
    uint32 mPartIndex;
    uint32 mPartCount;
    uint8 mChunked;
    uint8 mChunksComplete;
    tChunkList mChunks;
    tAutoRefCount<cZKHttpRequest> mpRequest;
    tAutoRefCount<cZKHttpResponse> mpResponse;
    cIZKPacket* mpPacket;
    int32 mDirection;
    int32 mStatusCode;
    uint64 mHeaderSize;
    uint64 mMessageOffset;
    uint64 mContentSize;
    uint64 mRemainingSize;
    uint32 mContentType;

    // Resumable searches: where the header search and the chunk scan go on.
    uint64 mHeaderSearchFrom;
    // A request line ended by LF alone was found while the head's end, or a chunk line's, was
    // searched.
    bool mBareLineFeed = false;
    uint8 mChunkState;
    uint64 mChunkScanPos;
    uint64 mLineSearchFrom;
    // A ComputeContentSize result the caller cannot see in the size (bad length, over a cap).
    uint8 mCorrupt;
    uint8 mCloseDelimited;
    // The answer's length is told by the close alone (kept when the last part clears
    // mCloseDelimited): its connection is not kept.
    uint8 mEndsAtClose = 0;
    // Held in one packet whatever its size: a chunked body (also once decoded) and the bytes
    // that followed an upgrade answer.
    uint8 mWhole;
    // Close-delimited bodies: the body bytes delivered in earlier parts (for the size cap).
    uint64 mBodyDelivered;
    // Chunked bodies: the data bytes the chunk-size lines announced so far, and whether they
    // ran past the body limit.
    uint64 mChunkDataTotal = 0;
    bool mBodyTooLarge = false;
    // A request's chunked body broke the chunk grammar: its server answers 400 and closes.
    bool mBodyFault = false;
    uint64 mBodyLimit = ZKNet::kMaxHttpBodySize;
    // The request notice not yet taken (eRequestNotice): the head's once per message, the body's
    // limit once.
    int32 mNotice = kNoticeNone;
    bool mTooLargeNoticed = false;
};

// The HTTP exchange that opens a websocket: the whole frames that came in the same read as the
// 101 answer travel as its body; a partial frame after them is overflow, which the connection
// holds in the pending framing until the websocket client switches it to websocket framing.
class cZKPacketHeaderHTTPToWebSocket : public cZKPacketHeaderHTTP {
public:
    static constexpr uint32 kClassId = 407;
    uint32 GetClassId() override { return kClassId; }
    uint32 GetNextClassId() override { return 408; }

protected:
    uint64 BytesKeptAfterUpgrade(const uint8* body, uint64 held) override;
};

namespace ZKNet {
// The size of the whole websocket frame at the front of the bytes; 0 while it is incomplete or
// when its payload is over kMaxWebSocketPayload.
uint64 WebSocketFrameLength(const uint8* bytes, uint64 n);
}  // namespace ZKNet

class cZKPacketHeaderWebSocket : public tAtomicUnknown<cIZKPacketHeader> {
public:
    static constexpr uint32 kClassId = 406;

    enum eOpcode : uint32 {
        kContinuation = 0,
        kText = 1,
        kBinary = 2,
        kClose = 8,
        kPing = 9,
        kPong = 10,
    };

    cZKPacketHeaderWebSocket() = default;
    ~cZKPacketHeaderWebSocket() override = default;
    cZKPacketHeaderWebSocket(const cZKPacketHeaderWebSocket&) = delete;
    cZKPacketHeaderWebSocket& operator=(const cZKPacketHeaderWebSocket&) = delete;

    int32 GetByteOrder() override { return 0; }
    void Init(uint32 id) override;
    uint32 GetId() override { return mId; }
    uint32 GetPartIndex() override { return mPartIndex; }
    uint32 GetPartCount() override { return mPartCount; }
    bool IsChunked() override { return false; }
    int32 GetStatusCode() override { return mStatusCode; }
    int32 ContinueFrom(cIZKPacketHeader* previous) override;
    void Attach(cIZKPacket* packet, int32) override { mpPacket = packet; }
    void SetHostDef(const cZKHostDef&) override {}
    int32 ValidatePacket(uint64 bytesRead) override;
    int32 ValidateHeader() override { return kComplete; }
    bool FindHeaderEnd() override { return GetPacketSize() > 1; }
    uint64 ComputeContentSize() override { return mPayloadLength; }
    uint32 DetermineContentType() override {
        mContentType = kUnknownData;
        return mContentType;
    }
    uint64 GetHeaderSize() override { return mHeaderSize; }
    uint64 GetMessageOffset() override { return 0; }
    uint64 GetContentSize() override { return mPayloadLength; }
    // The payload bytes still to arrive.
    uint64 GetRemainingSize() override;
    uint32 GetContentType() override { return mContentType; }
    uint64 GetMaxPartSize() override { return mMaxPartSize; }
    uint64 GetPacketSize() override;
    bool IsIncomplete() override;
    bool HasOverflow() override;
    uint8* GetOverflowData() override;
    uint64 GetOverflowSize() override;
    uint8* TruncateOverflow() override;
    uint32 GetClassId() override { return kClassId; }
    uint32 GetNextClassId() override { return kClassId; }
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

    uint32 GetOpcode() const { return (mFrameWord >> 8) & 0x0F; }
    bool IsFinal() const { return (mFrameWord & 0x8000) != 0; }
    bool IsMasked() const { return (mFrameWord & 0x0080) != 0; }

    // Read directly by the websocket client.
    uint16 mFrameWord = 0;
    uint64 mPayloadLength = 0;
    uint32 mMaskingKey = 0;

private:
    uint8 mHeaderParsed = 0;
    uint64 mMaxPartSize = 131072;
    uint32 mId = 0;
    uint32 mPartIndex = 0;
    uint32 mPartCount = 0;
    uint8 mChunked = 0;
    cIZKPacket* mpPacket = nullptr;
    int32 mStatusCode = 0;
    uint64 mHeaderSize = 0;
    uint64 mRemainingSize = 0;
    uint32 mContentType = 0;
};
