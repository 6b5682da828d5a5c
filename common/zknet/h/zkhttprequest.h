#pragma once
// Outgoing and received requests: the network manager's view of any request (cZKNetRequest) and
// the HTTP request that parses itself from a received packet or serialises itself for sending.
#include <functional>

#include "config.h"
#include "zkconnection.h"
#include "zkhostdef.h"
#include "zkobject.h"
#include "zkstream.h"
#include "zkstring.h"

class cZKEvent_OnPacket;

namespace ZKNet {
// Limits on what a peer sends.
constexpr uint64 kMaxHttpHeadSize = 64ull * 1024;
constexpr uint64 kMaxHttpBodySize = 64ull * 1024 * 1024;
// Content-Length values beyond this are never read: header + content and the part count of any
// message then stay far from wrapping (2^48 bytes are 2^31 parts of 131072).
constexpr uint64 kMaxHttpContentLength = 1ull << 48;

// Splits a query text into the bag; returns the index of the '?' (has-path) or the length of
// the text when there is none, 0 without has-path.
size_t ParseQuery(const cZKString& text, cIConfig& bag, bool hasPath);
// The path a request target names, as the server reads every request's: cut at its first '?'
// (the query is split off while still encoded), then percent-decoded.
cZKString RequestTargetPath(const cZKString& target);
// A decimal number from a peer: digits only, no sign, at most `max`; false otherwise.
bool ParseDecimal(const cZKString& text, uint64 max, uint64& out);
}  // namespace ZKNet

class cZKNetRequest : public tAtomicKnown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cZKNetRequest;
    static constexpr uint32 kFlagsSingleUse = 0x20;

    typedef tZKPacketCallback tPacketCallback;

    explicit cZKNetRequest(uint64 requestId);
    ~cZKNetRequest() override;
    cZKNetRequest(const cZKNetRequest&) = delete;
    cZKNetRequest& operator=(const cZKNetRequest&) = delete;

    bool QueryInterface(uint32 iid, void** out) override;
    virtual void SetMethod(int32 code) { mMethod = code; }
    // Takes the transport, remote host and protocol of the connection (when given) and holds
    // it; null lets the held one go.
    void SetConnection(cIZKConnection* connection);
    uint64 GetRequestId() const { return mRequestId; }
    virtual bool Read(cIZKIStream& in);
    virtual bool Write(cIZKOStream& out);

    uint64 mRequestId;
    int32 mUserValue;
    int32 mTransport;
    uint32 mFlags;
    int32 mPacketRate;
    tAutoRefCount<cIZKConnection> mpConnection;
    cZKHostDef mHost;
    int32 mProtocol;
    int32 mMethod;
    cZKString mUrl;
    tPacketCallback mConnectionCallback;
    tPacketCallback mCompletion;
    tAutoRefCount<cIObject> mpContext;
    int64 mCreated;
    // For sending again after a kept connection failed (cZKNetClient): whether the connection
    // was an idle kept one lent from the pool, its byte counts when it was lent, and whether the
    // request already went out a second time.
    bool mReused = false;
    bool mResent = false;
    uint64 mSentBefore = 0;
    uint64 mReceivedBefore = 0;
};

class cZKHttpRequest : public cZKNetRequest {
public:
    static constexpr uint32 kIID = kIID_cZKHttpRequest;

    enum eMethod : int32 {
        kMethodUnknown = 0,
        kMethodGet = 1,
        kMethodPost = 2,
        kMethodPut = 3,
        kMethodMSearch = 4,
        kMethodDelete = 5,
        kMethodOptions = 6,
        kMethodPatch = 7,
        kMethodHead = 8,
    };

    explicit cZKHttpRequest(uint64 requestId);
    ~cZKHttpRequest() override;

    // GET, HEAD, OPTIONS, PUT and DELETE: sending one twice has the effect of sending it once.
    static bool IsIdempotent(int32 method);

    bool QueryInterface(uint32 iid, void** out) override;
    // Takes every field of `other` (the header bag is shared, the query and body are copied),
    // the callbacks and the context excepted.
    void CopyFrom(const cZKHttpRequest& other);
    void SetMethod(int32 code) override;
    // Parses the request line, the header fields, the query and (POST, PUT, PATCH) the body.
    bool Read(cIZKIStream& in) override;
    // Serialises the request; false (nothing written) when a method, path, version, host, header
    // or query text holds a line break.
    bool Write(cIZKOStream& out) override;
    bool ReadPayload(cIZKIStream& in);
    // Sets mHeadFault for a head whose framing fields a server may not take.
    void CheckFraming();
    // A head read whole that the server must refuse (`status`, `why`) and close on; the first
    // fault found is the one answered.
    void RefuseHead(int32 status, const char* why);
    // A head that cannot be read (`bytes` starts with a method and a blank): the method and as
    // much of the target as is plainly there, and the fault the server answers with.
    void RefuseUnreadHead(const uint8* bytes, uint64 size, int32 status, const char* why);
    // Reads the next `n` bytes of the stream as the body.
    bool ReadBody(cIZKIStream& in, uint64 n);
    // Appends "?name=value&..." (names and values URL-encoded); false when the bag is empty.
    bool GetQuery(cZKString& text);
    void SetContentType(uint32 code);
    bool IsXmlHttpRequest();

    // The header bag (created on demand).
    cIConfig& Headers();
    void SetHeaders(cIConfig* headers) { mpHeaders = headers; }

    uint32 mContentType;
    uint64 mContentLength;
    uint64 mHeaderSize;
    cZKString mMethodText;
    cZKString mVersion;
    tAutoRefCount<cIConfig> mpHeaders;
    cConfig mQuery;
    // The query as it came, still encoded (mQuery keeps the last value of a repeated name).
    cZKString mQueryText;
    cZKString mBody;
    // The body as received, kept when a server turns mBody into another form (form posts).
    cZKString mRawBody;
    // The login record of the connection the request came on (servers); 0 when none.
    uint32 mLoginId = 0;
    // A field the head must hold once came twice (Host, or Content-Length with two values): the
    // name, upper case; empty when none. A server refuses such a request (400).
    cZKString mRepeatedField;
    // A head the server must refuse and close on, whatever it asks: the status (431 a field name
    // longer than 255 bytes, or a head too long to read; 414 a request line too long to read;
    // 400 Content-Length beside Transfer-Encoding, a final transfer coding other than chunked,
    // chunked twice, a length that is no number, whitespace before a colon, a bare LF, a folded
    // or colon-less field line, a bare CR or a NUL in the head, Transfer-Encoding in HTTP/1.0; 413 a
    // length too large to read; 501 a coding other than chunked) and why; 0 when none.
    int32 mHeadFault = 0;
    const char* mHeadFaultText = "";
    // Where the body ends cannot be told (the transfer coding faults): nothing after the head
    // may be read as the next request.
    bool mBodyEndUnknown = false;
};
