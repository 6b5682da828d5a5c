#pragma once
// Responses: the empty base and the HTTP response that parses a received status line and header
// block (client side) or writes its head (server side).
#include "config.h"
#include "zkobject.h"
#include "zkstream.h"
#include "zkstring.h"

class cZKNetResponse : public tAtomicKnown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cZKHttpResponse;

    cZKNetResponse() = default;
    ~cZKNetResponse() override = default;
    cZKNetResponse(const cZKNetResponse&) = delete;
    cZKNetResponse& operator=(const cZKNetResponse&) = delete;

    bool QueryInterface(uint32 iid, void** out) override;
    virtual bool Read(cIZKIStream& in);
    virtual bool Write(cIZKOStream& out);
};

class cZKHttpResponse : public cZKNetResponse {
public:
    cZKHttpResponse();
    ~cZKHttpResponse() override = default;

    bool QueryInterface(uint32 iid, void** out) override;
    // Takes every field of `other`; the header fields are copied.
    void CopyFrom(const cZKHttpResponse& other);
    // Parses the status line and header fields; mHeaderSize must hold the head's size.
    bool Read(cIZKIStream& in) override;
    // Writes the head; false (nothing written) when a header field holds a line break.
    bool Write(cIZKOStream& out) override;
    // Whether the connection stays open for another request after this answer (client side):
    // HTTP/1.1 keeps it unless a Connection token says "close", HTTP/1.0 closes it unless one
    // says "keep-alive". A 101 answer hands the connection to another protocol: never kept.
    bool KeepsConnection() const;

    void SetStatusCode(int32 code) { mStatusCode = code; }
    int32 GetStatusCode() const { return mStatusCode; }
    // Location = url, status 303; returns the body text to send.
    cZKString RedirectToAdmin(const cZKString& url);

    void SetFirstTag(uint32 tag) { mFirstTag = tag; }
    uint32 GetFirstTag() const { return mFirstTag; }
    void SetSecondTag(uint32 tag) { mSecondTag = tag; }
    uint32 GetSecondTag() const { return mSecondTag; }
    void SetContentType(uint32 code) { mContentType = code; }
    uint32 GetContentType() const { return mContentType; }
    void SetContentLength(uint32 length) { mContentLength = length; }
    uint32 GetContentLength() const { return mContentLength; }
    void SetHeaderSize(uint64 size) { mHeaderSize = size; }
    uint64 GetHeaderSize() const { return mHeaderSize; }

    // The answer to a HEAD request: the head announces the body a GET would get, and the send
    // operations write the head alone.
    void SetHeadOnly(bool headOnly) { mHeadOnly = headOnly; }
    bool IsHeadOnly() const { return mHeadOnly; }

    // "Server: <AppName>-HTTP/1.0\r\n", made once per process.
    static const cZKString& ServerLine();

    cConfig mHeaders;
    // The status line's version as received ("HTTP/1.1"); empty on a response made here.
    cZKString mVersion;
    uint64 mHeaderSize;
    int32 mStatusCode;
    uint32 mFirstTag;
    uint32 mSecondTag;
    uint32 mContentType;
    uint32 mContentLength;
    bool mHeadOnly = false;
};
