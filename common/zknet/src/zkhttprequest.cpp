/*
 * Turns the bytes of an HTTP request into a method, path, query bag, header bag and body, and
 * builds such bytes again for sending. Reading runs in a fixed order: size limit, request line,
 * fields, framing check, query, then the body for methods that carry one. A head that can be
 * parsed but must not be served still reads successfully; its status and reason are left in
 * mHeadFault and mHeadFaultText, and mBodyEndUnknown tells that the next request cannot be
 * located. Writing checks every text first and sends the message in one call.
 */
#include "zkhttprequest.h"

#include "zkassert.h"
#include "zkhttphelpers.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkmemory.h"

// ---------------------------------------------------------------------------------------------
// Helpers

namespace ZKNet {

// Accepts plain digits only: no sign, blank or empty text. Twenty characters are enough for the
// largest 64-bit value, so longer texts fail even when they are padded with zeros. out is written
// only on success.
bool ParseDecimal(const cZKString& text, uint64 max, uint64& out) {
    if (text.Length() == 0 || text.Length() > 20) return false;
    uint64 v = 0;
    for (size_t i = 0; i < text.Length(); ++i) {
        const char c = text.At(i);
        if (c < '0' || c > '9') return false;
        const uint64 d = static_cast<uint64>(c - '0');
        // Tests before multiplying, so v never overflows. With max 999, v 99 and d 9 the bound is
        // (999 - 9) / 10 = 99 and 999 is accepted; v 100 with d 0 exceeds 99 and is refused. The
        // subtraction is unsigned and relies on max being at least 9.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

cZKString RequestTargetPath(const cZKString& target) {
    const int64 q = target.Find('?');
    // The cut comes before the decoding, so "/a%3Fb?x=1" yields "/a?b" and the encoded question
    // mark stays part of the path.
    return (q < 0 ? target : target.Left(static_cast<size_t>(q))).UrlDecode();
}

// Returns where the path ends: the index of '?', or the whole length when there is none. Read uses
// that index to cut out the raw query text. Without hasPath the text is all query and the result
// is 0.
size_t ParseQuery(const cZKString& text, cIConfig& bag, bool hasPath) {
    size_t start = 0;
    size_t result = 0;
    if (hasPath) {
        const int64 q = text.Find('?');
        if (q < 0) return text.Length();
        start = static_cast<size_t>(q) + 1;
        result = static_cast<size_t>(q);
    }
    // The text is still encoded here: pairs are split first and each name and value decoded on
    // its own, so an encoded '&' or '=' stays data.
    while (start < text.Length()) {
        const int64 amp = text.Find('&', start);
        const size_t end = amp < 0 ? text.Length() : static_cast<size_t>(amp);
        if (end <= start) break;
        // The second argument of Mid is an end index, not a count. For "a=1&b=2" the first round
        // takes 0 to 3, "a=1", and the next one starts at 4.
        const cZKString piece = text.Mid(start, end);
        // The value is everything after the first '=' ("state=abc==" keeps "abc==").
        const int64 eq = piece.Find('=');
        const cZKString name = (eq < 0 ? piece : piece.Left(static_cast<size_t>(eq))).UrlDecode();
        // A piece without '=' serves as both name and value, so "flag" is stored as flag=flag.
        const cZKString value = (eq < 0 ? piece : piece.From(static_cast<size_t>(eq) + 1)).UrlDecode();
        // The bracket is looked for in the decoded name, so "a%5Bb%5D=1" nests just like "a[b]=1".
        const int64 open = name.Find('[');
        if (name.Length() >= cAssetKey::kNameSize) {
            // A key holds at most kNameSize - 1 bytes: the pair is dropped, never cut to another key.
            ZKLog(3, kLogNETW, "ParseQuery() a query key longer than %u bytes was refused",
                  static_cast<unsigned>(cAssetKey::kNameSize - 1));
        } else if (open < 0) {
            bag.SetString(cAssetKey::FromText(name.GetString(), static_cast<uint32>(name.Length())), value);
        } else {
            const cZKString outer = name.Left(static_cast<size_t>(open));
            const int64 close = name.Find(']', static_cast<size_t>(open) + 1);
            // Without a closing bracket the rest of the name is the inner key: "a[b" gives "b".
            // Text after the closing bracket is ignored.
            cZKString inner = close < 0 ? name.From(static_cast<size_t>(open) + 1)
                                        : name.Mid(static_cast<size_t>(open) + 1, static_cast<size_t>(close));
            // "a[]" gets a single blank as its inner key. A second "a[]" therefore meets the same
            // key and replaces the first value.
            if (inner.Length() == 0) inner = " ";
            const cAssetKey outerKey = cAssetKey::FromText(outer.GetString(), static_cast<uint32>(outer.Length()));
            const cAssetKey innerKey = cAssetKey::FromText(inner.GetString(), static_cast<uint32>(inner.Length()));
            // A later pair replaces an earlier one, also inside the nested bag.
            bool replaced = false;
            bag.ForEachChild(outerKey, [&](const cIAssetKey& key, cConfigData& data) {
                if (!replaced && key.GetId() == innerKey.GetId()) {
                    data.SetText(value.GetString());
                    replaced = true;
                }
            });
            // Reached with replaced still false only when the outer key had no child of this name,
            // so no second entry with the same key is added.
            if (!replaced) bag.SetString(outerKey, innerKey, value);
        }
        if (amp < 0) break;
        start = end + 1;
    }
    return result;
}

}  // namespace ZKNet

namespace {

// Request line and header texts must not break the message's line structure.
bool IsSafeToken(const cZKString& text) {
    // An empty text passes. Blanks are refused as well as control characters, because a blank
    // separates the parts of the request line.
    for (size_t i = 0; i < text.Length(); ++i) {
        // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
        // would be refused as control characters.
        const unsigned char c = static_cast<unsigned char>(text.At(i));
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Null and empty names are refused too. A colon inside the name would move the point where the
// receiver splits name from value.
bool IsSafeHeaderName(const char* name) {
    if (!name || !*name) return false;
    for (const char* p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F || c == ':') return false;
    }
    return true;
}

// Looser than the name check: blanks, tabs and an empty value are allowed, since only a line end
// or a NUL would change the shape of the head.
bool IsSafeHeaderValue(const cZKString& text) {
    for (size_t i = 0; i < text.Length(); ++i) {
        const char c = text.At(i);
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

// A field name is a token: no blank before the colon, no folded line (RFC 9112 section 5).
bool IsFieldName(const cZKString& name) {
    // Catches a line that starts with its colon, such as ": x". Read cuts the name at the first
    // colon, so no colon needs to be looked for here.
    if (name.Length() == 0) return false;
    for (size_t i = 0; i < name.Length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name.At(i));
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Content-Length: digits, or a list of equal ones ("3, 3"); false for anything else.
bool ParseLengthList(const cZKString& text, uint64& out) {
    bool any = false;
    size_t at = 0;
    const size_t n = text.Length();
    // The bound is at <= n so that an empty text, or the empty item after a trailing comma, still
    // gets a round. "3," reaches at = 2 = n, hands ParseDecimal an empty text and fails.
    while (at <= n) {
        size_t end = at;
        while (end < n && text.At(end) != ',') ++end;
        size_t first = at, last = end;
        while (first < last && (text.At(first) == ' ' || text.At(first) == '\t')) ++first;
        while (last > first && (text.At(last - 1) == ' ' || text.At(last - 1) == '\t')) --last;
        uint64 value = 0;
        if (!ZKNet::ParseDecimal(text.Mid(first, last), UINT64_MAX, value)) return false;
        // out holds the previous item's value from the second round on, so "3, 4" fails here while
        // "3, 3" goes on.
        if (any && value != out) return false;
        out = value;
        any = true;
        at = end + 1;
    }
    return any;
}

// The codings of a Transfer-Encoding list, and how many of them are chunked.
void CountCodings(const cZKString& text, size_t& count, size_t& chunked) {
    const size_t n = text.Length();
    // Adds to both counters without resetting them, so the caller passes in zeros.
    for (size_t at = 0; at <= n;) {
        size_t end = at;
        while (end < n && text.At(end) != ',') ++end;
        size_t first = at, last = end;
        while (first < last && (text.At(first) == ' ' || text.At(first) == '\t')) ++first;
        while (last > first && (text.At(last - 1) == ' ' || text.At(last - 1) == '\t')) --last;
        // Empty items are skipped, unlike in ParseLengthList: "chunked,," counts as one coding.
        if (last > first) {
            ++count;
            if (ZKNet::IsChunkedFinal(text.Mid(first, last))) ++chunked;
        }
        at = end + 1;
    }
}

// The head (request line through the blank line) must end within the limit.
bool HeadWithinLimit(cIZKIStream& in) {
    uint64 at = 0;
    // The match position is where the blank line's four bytes begin, hence the + 4. Subtracting
    // Tell() measures the head from the current read position rather than from the start of the
    // stream.
    if (in.Find(at, cZKString("\r\n\r\n"))) return at + 4 - in.Tell() <= ZKNet::kMaxHttpHeadSize;
    // With no end of head in the stream, all that remains counts as head. A short incomplete head
    // passes here and fails later in Read, when a line end is not found.
    return in.GetRemaining() <= ZKNet::kMaxHttpHeadSize;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// cZKNetRequest

cZKNetRequest::cZKNetRequest(uint64 requestId)
    : mRequestId(requestId),
      mUserValue(0),
      mTransport(0),
      mFlags(0),
      mPacketRate(0),
      mProtocol(0),
      mMethod(0),
      mCreated(0) {}

cZKNetRequest::~cZKNetRequest() = default;

// Any other id sets out to null and returns false. The derived class tries its own id first and
// then falls back to this.
bool cZKNetRequest::QueryInterface(uint32 iid, void** out) {
    if (iid == kIID_cIObject || iid == kIID_cZKNetRequest) return ZKAnswer(this, this, out);
    *out = nullptr;
    return false;
}

// Takes over transport, host and protocol, so they stay readable after the connection is gone.
// Passing null drops only the pointer and keeps those values; a connection without a remote host
// keeps the previous mHost.
void cZKNetRequest::SetConnection(cIZKConnection* connection) {
    if (connection != nullptr) {
        mTransport = static_cast<int32>(connection->GetTransportType());
        if (cZKHostDef* remote = connection->GetRemoteHost()) mHost = *remote;
        mProtocol = static_cast<int32>(connection->GetProtocol());
    }
    mpConnection = connection;
}

// The base class has no wire format, so reading and writing both report failure; cZKHttpRequest
// supplies real ones.
bool cZKNetRequest::Read(cIZKIStream&) { return false; }

bool cZKNetRequest::Write(cIZKOStream&) { return false; }

// ---------------------------------------------------------------------------------------------
// cZKHttpRequest

cZKHttpRequest::cZKHttpRequest(uint64 requestId)
    : cZKNetRequest(requestId), mContentType(0), mContentLength(0), mHeaderSize(0), mMethodText("GET") {
    mProtocol = 1;
    mVersion = "HTTP/1.1";
    // A new request starts as a GET, with the code and the text set together.
    SetMethod(kMethodGet);
}

cZKHttpRequest::~cZKHttpRequest() = default;

// Members are copied one by one, so a member added to the class stays out of the copy until it
// gets a line here.
void cZKHttpRequest::CopyFrom(const cZKHttpRequest& r) {
    mRequestId = r.mRequestId;
    mUserValue = r.mUserValue;
    mTransport = r.mTransport;
    mFlags = r.mFlags;
    mPacketRate = r.mPacketRate;
    mpConnection = r.mpConnection;
    mHost = r.mHost;
    mProtocol = r.mProtocol;
    mMethod = r.mMethod;
    mUrl = r.mUrl;
    mQueryText = r.mQueryText;
    mCreated = r.mCreated;
    mReused = r.mReused;
    mResent = r.mResent;
    mSentBefore = r.mSentBefore;
    mReceivedBefore = r.mReceivedBefore;
    mContentType = r.mContentType;
    mContentLength = r.mContentLength;
    mHeaderSize = r.mHeaderSize;
    mMethodText = r.mMethodText;
    mVersion = r.mVersion;
    mpHeaders = r.mpHeaders;
    mQuery.Merge(const_cast<cConfig&>(r.mQuery));
    mBody = r.mBody;
    mRawBody = r.mRawBody;
    mLoginId = r.mLoginId;
    mRepeatedField = r.mRepeatedField;
    mHeadFault = r.mHeadFault;
    mHeadFaultText = r.mHeadFaultText;
    mBodyEndUnknown = r.mBodyEndUnknown;
}

// Methods whose repetition has the same effect as a single request. POST, PATCH, M-SEARCH and an
// unknown method give false.
bool cZKHttpRequest::IsIdempotent(int32 method) {
    return method == kMethodGet || method == kMethodHead || method == kMethodOptions || method == kMethodPut ||
           method == kMethodDelete;
}

bool cZKHttpRequest::QueryInterface(uint32 iid, void** out) {
    if (iid == kIID_cZKHttpRequest) return ZKAnswer(this, this, out);
    return cZKNetRequest::QueryInterface(iid, out);
}

// Write sends mMethodText and does not look at mMethod, so a change of method has to go through
// here to reach the wire.
void cZKHttpRequest::SetMethod(int32 code) {
    mMethod = code;
    switch (code) {
        case kMethodPost:
            mMethodText = "POST";
            break;
        case kMethodPut:
            mMethodText = "PUT";
            break;
        case kMethodMSearch:
            mMethodText = "M-SEARCH";
            break;
        case kMethodDelete:
            mMethodText = "DELETE";
            break;
        case kMethodPatch:
            mMethodText = "PATCH";
            break;
        case kMethodOptions:
            mMethodText = "OPTIONS";
            break;
        case kMethodHead:
            mMethodText = "HEAD";
            break;
        default:
            mMethodText = "GET";
            break;
    }
}

// Creates the bag on first use. Code that uses mpHeaders directly must either call this first, as
// Read does, or test for null, as Write does.
cIConfig& cZKHttpRequest::Headers() {
    if (!mpHeaders) mpHeaders = cConfig::Create();
    return *mpHeaders;
}

// False means that the head was too large or broke off. A head refused for its content returns
// true with mHeadFault set, so a caller has to look at that before serving the request.
bool cZKHttpRequest::Read(cIZKIStream& in) {
    // Comes before any parsing, so an oversized head is turned away without copying its parts.
    if (!HeadWithinLimit(in)) {
        ZKLog(3, kLogNETW, "cZKHttpRequest::Read() request head larger than %u bytes",
              static_cast<unsigned>(ZKNet::kMaxHttpHeadSize));
        return false;
    }
    if (!in.ReadUntil(mMethodText, nullptr, " ")) {
        ZKLog(3, kLogNETW, "cZKHttpRequest::Read() expected a space - not found");
        return false;
    }
    // Methods are case-sensitive and matched whole; any other is kept as unknown (a server
    // answers it with 501).
    static const struct {
        const char* mText;
        int32 mCode;
    } kMethods[] = {{"GET", kMethodGet},       {"M-SEARCH", kMethodMSearch}, {"POST", kMethodPost},
                    {"PUT", kMethodPut},       {"PATCH", kMethodPatch},      {"DELETE", kMethodDelete},
                    {"OPTIONS", kMethodOptions}, {"HEAD", kMethodHead}};
    int32 method = kMethodUnknown;
    for (const auto& m : kMethods) {
        if (mMethodText == cZKString(m.mText)) {
            method = m.mCode;
            break;
        }
    }
    if (method == kMethodUnknown) ZKDebugLog("cHTTPRequest::Read() unknown method: %s", mMethodText.GetString());
    // Sets the code alone: SetMethod would replace the text of an unknown method with "GET", while
    // here the received text is kept.
    mMethod = method;

    if (!in.ReadUntil(mUrl, nullptr, " ")) {
        ZKLog(3, kLogNETW, "cZKHttpRequest::Read() expected a space - not found");
        return false;
    }
    // Makes sure the bag exists even for a request without fields, because the code below and
    // CheckFraming use mpHeaders without a test.
    Headers();
    if (!in.ReadUntil(mVersion, nullptr, "\r\n")) {
        ZKLog(3, kLogNETW, "cZKHttpRequest::Read() expected a CRLF - not found");
        return false;
    }
    for (;;) {
        cZKString line;
        if (!in.ReadUntil(line, nullptr, "\r\n")) {
            ZKLog(3, kLogNETW, "cZKHttpRequest::Read() expected a CRLF - not found");
            return false;
        }
        // The blank line ends the head. Past this point the line has at least one character, which
        // At(0) relies on.
        if (line.Length() == 0) break;
        const char first = line.At(0);
        const int64 colon = line.Find(':');
        // Tested before the colon, because a folded line may contain one: " X: 1" must not be
        // stored as a field X.
        if (first == ' ' || first == '\t') {
            // A folded line continues the field before it for one reader and is a field of its
            // own, or none, for another (RFC 9112 section 5.2).
            RefuseHead(400, "a folded field line");
            continue;
        }
        if (colon < 0) {
            // No field: nothing after it is taken, and the head is refused.
            RefuseHead(400, "a field line without a colon");
            break;
        }
        // Names are stored in upper case, so "Host" and "host" meet under one key and the
        // comparisons below need only one spelling.
        const cZKString name = line.Left(static_cast<size_t>(colon)).ToUpper();
        if (!IsFieldName(name)) {
            // "Name : value": one reader takes the field and another does not, so where the body
            // ends is not known either (RFC 9112 section 5.1).
            RefuseHead(400, "whitespace in a field name or before its colon");
            continue;
        }
        if (name.Length() >= cAssetKey::kNameSize) {
            // Answered (431) and closed by the server rather than left unanswered.
            ZKLog(5, kLogNETW, "cZKHttpRequest::Read() header name longer than %u bytes",
                  static_cast<unsigned>(cAssetKey::kNameSize - 1));
            // Set by hand rather than through RefuseHead, which would also mark the body's end as
            // unknown. A fault found earlier keeps its status.
            if (mHeadFault == 0) {
                mHeadFault = 431;
                mHeadFaultText = "a header field name longer than 255 bytes";
            }
            continue;
        }
        cZKString value = line.From(static_cast<size_t>(colon) + 1);
        value.Trim();
        const cAssetKey key = cAssetKey::FromText(name.GetString(), static_cast<uint32>(name.Length()));
        // Two Host fields, or two lengths, would let this server and a proxy before it read
        // different requests out of the same bytes.
        if (mRepeatedField.Length() == 0 && mpHeaders->GetSint8(key) != nullptr &&
            (name == cZKString("HOST") || (name == cZKString("CONTENT-LENGTH") && mpHeaders->GetString(key) != value)))
            mRepeatedField = name;
        // Codings given in several fields make one list: "chunked" twice is found that way too.
        if (name == cZKString("TRANSFER-ENCODING") && mpHeaders->GetSint8(key) != nullptr)
            value = mpHeaders->GetString(key) + ", " + value;
        // For Transfer-Encoding the value is by now the joined list: a "gzip" field followed by a
        // "chunked" field is stored as "gzip, chunked", which CheckFraming then judges as a whole.
        mpHeaders->SetString(key, value);
    }
    // CheckFraming overwrites the fault it finds set, so it runs only on a head without one; the
    // first reason is the one reported.
    if (mHeadFault == 0) CheckFraming();
    // The query is split off the encoded target before anything is decoded: an encoded '?' or
    // '&' in the path or a value must not cut the target.
    const size_t queryAt = ZKNet::ParseQuery(mUrl, mQuery, true);
    // Must run before mUrl is replaced by the decoded path. For "/a?x=1" queryAt is 2 and the rest
    // from 3 is "x=1"; for "/a" and "/a?" queryAt + 1 is not below the length and the text is
    // empty.
    mQueryText = queryAt + 1 < mUrl.Length() ? mUrl.From(queryAt + 1) : cZKString();
    mUrl = ZKNet::RequestTargetPath(mUrl);

    // Only these methods have a body read here; for the others any body bytes stay in the stream.
    if (mMethod == kMethodPost || mMethod == kMethodPut || mMethod == kMethodPatch) {
        const cAssetKey& contentTypeKey = kKey_CONTENT_TYPE;
        if (mpHeaders->GetSint8(contentTypeKey) != nullptr) {
            const cZKString contentType = mpHeaders->GetString(contentTypeKey);
            const int64 slash = contentType.Find('/');
            cZKString major = slash < 0 ? contentType : contentType.Left(static_cast<size_t>(slash));
            major.Trim();
            cZKString minor = slash < 0 ? cZKString() : contentType.From(static_cast<size_t>(slash) + 1);
            const int64 semi = minor.Find(';');
            // Drops the parameters, so "text/html; charset=x" is looked up as "text/html".
            if (semi >= 0) minor = minor.Left(static_cast<size_t>(semi));
            mContentType = ZKNet::GetContentTypeCode(major + "/" + minor);
            if (mContentType == 11) {
                const int64 at = contentType.FindString(cZKString("boundary="));
                if (at >= 0) {
                    // 9 is the length of "boundary=". From "boundary=ab; charset=x" this leaves
                    // "ab; charset=x", and the cut at the semicolon below leaves "ab".
                    cZKString boundary = contentType.From(static_cast<size_t>(at) + 9);
                    const int64 end = boundary.Find(';');
                    if (end >= 0) boundary = boundary.Left(static_cast<size_t>(end));
                    mpHeaders->SetString(kKey_boundary, boundary);
                }
            }
        }
        ReadPayload(in);
    }
    return true;
}

// Decides whether the end of the body can be known from the fields. The checks run in order and
// each later one is skipped once a fault is found. Needs mpHeaders to exist.
void cZKHttpRequest::CheckFraming() {
    const cAssetKey& codingKey = kKey_TRANSFER_ENCODING;
    const bool hasLength = mpHeaders->GetSint8(kKey_CONTENT_LENGTH) != nullptr;
    int32 status = 400;
    const char* fault = nullptr;
    if (hasLength) {
        // A length that is no number would let body bytes pass for the next request; a list of
        // equal values is that value (RFC 9112 section 6.3).
        uint64 length = 0;
        if (!ParseLengthList(mpHeaders->GetString(kKey_CONTENT_LENGTH), length)) {
            fault = "a Content-Length that is no number, or two different ones";
        } else if (length > ZKNet::kMaxHttpContentLength) {
            // Only numbers that fit in 64 bits get here. A longer one already failed in
            // ParseLengthList and keeps status 400.
            status = 413;
            fault = "a Content-Length too large to read";
        } else {
            cZKString text;
            text.AppendFormat("%llu", static_cast<unsigned long long>(length));
            // Stores the plain number back, so "3, 3" becomes "3". ReadPayload parses the field
            // with ParseDecimal, which would refuse the comma and the blank.
            mpHeaders->SetString(kKey_CONTENT_LENGTH, text);
        }
    }
    if (fault == nullptr && mpHeaders->GetSint8(codingKey) != nullptr && mVersion == cZKString("HTTP/1.0")) {
        // HTTP/1.0 knows no transfer coding: a proxy of that version before this server ends
        // the body elsewhere (RFC 9112 section 6.1).
        fault = "Transfer-Encoding in an HTTP/1.0 request";
    }
    if (fault == nullptr && mpHeaders->GetSint8(codingKey) != nullptr) {
        // Both would let this server and a proxy before it end the body in different places; a
        // coding other than chunked last leaves its end unknown; chunked twice is refused by
        // its rule (RFC 9112 section 6.1); other codings this server does not decode.
        const cZKString codings = mpHeaders->GetString(codingKey);
        size_t count = 0, chunked = 0;
        CountCodings(codings, count, chunked);
        if (hasLength) {
            fault = "Content-Length beside Transfer-Encoding";
        } else if (!ZKNet::IsChunkedFinal(codings)) {
            fault = "a final transfer coding other than chunked";
        } else if (chunked > 1) {
            fault = "the chunked transfer coding applied more than once";
        } else if (count > 1) {
            // Reached by a list such as "gzip, chunked": the end of the body is clear, but the
            // coding is not supported, hence 501 and not 400. "chunked, chunked" was stopped by
            // the check before.
            status = 501;
            fault = "a transfer coding other than chunked";
        }
    }
    if (fault == nullptr) return;
    mHeadFault = status;
    mHeadFaultText = fault;
    mBodyEndUnknown = true;
}

// The first fault keeps its status and text, while the unknown body end is recorded every time.
void cZKHttpRequest::RefuseHead(int32 status, const char* why) {
    if (mHeadFault == 0) {
        mHeadFault = status;
        mHeadFaultText = why;
    }
    // Outside the test on purpose: an earlier 431 fault leaves this flag clear, and a later
    // malformed line still has to set it.
    mBodyEndUnknown = true;
}

// Fills in the request from raw bytes when the head is refused without going through Read. The
// bytes need no terminator, as each index is checked against size. It replaces any fault set
// before.
void cZKHttpRequest::RefuseUnreadHead(const uint8* bytes, uint64 size, int32 status, const char* why) {
    // Enough for the answer and the access log; nothing of it is served.
    constexpr uint64 kShownTarget = 256;
    uint64 i = 0;
    while (i < size && bytes[i] != ' ') ++i;
    // Without a blank all the bytes count as the method, and the target below is empty.
    const cZKString method(reinterpret_cast<const char*>(bytes), static_cast<size_t>(i));
    static const struct {
        const char* mText;
        int32 mCode;
    } kKnown[] = {{"GET", kMethodGet}, {"HEAD", kMethodHead}, {"POST", kMethodPost}, {"PUT", kMethodPut},
                  {"PATCH", kMethodPatch}, {"DELETE", kMethodDelete}, {"OPTIONS", kMethodOptions}};
    mMethod = kMethodUnknown;
    for (const auto& m : kKnown)
        if (method == cZKString(m.mText)) mMethod = m.mCode;
    mMethodText = method;
    // Steps over the blank, or stays at the end if there was none. For "GET /a HTTP/1.1" i is 3,
    // from is 4 and end stops at 6, which gives "/a".
    const uint64 from = i < size ? i + 1 : size;
    uint64 end = from;
    while (end < size && end - from < kShownTarget && bytes[end] > ' ' && bytes[end] != 0x7F) ++end;
    // The target is kept as received: not decoded, with its query still attached, and cut after
    // kShownTarget bytes or at the first blank or control character.
    mUrl = cZKString(reinterpret_cast<const char*>(bytes + from), static_cast<size_t>(end - from));
    Headers();
    mContentLength = 0;
    mHeadFault = status;
    mHeadFaultText = why;
    mBodyEndUnknown = true;
}

bool cZKHttpRequest::ReadPayload(cIZKIStream& in) {
    const cAssetKey& lengthKey = kKey_CONTENT_LENGTH;
    // A request without a length, a chunked one included, is no error here; its body is simply not
    // read by this method.
    if (!mpHeaders || mpHeaders->GetSint8(lengthKey) == nullptr) return true;
    uint64 n = 0;
    // This limit is separate from the kMaxHttpContentLength that CheckFraming applies, so a length
    // that passed there can still fail here.
    if (!ZKNet::ParseDecimal(mpHeaders->GetString(lengthKey), ZKNet::kMaxHttpBodySize, n)) {
        ZKLog(3, kLogNETW, "cZKHttpRequest::ReadPayload() bad or too large Content-Length (limit %u bytes)",
              static_cast<unsigned>(ZKNet::kMaxHttpBodySize));
        return false;
    }
    // The body is taken only when the stream holds exactly that many more bytes. Otherwise the
    // call succeeds and leaves mBody untouched, so true does not mean that a body was read.
    if (n != in.GetRemaining()) return true;
    return ReadBody(in, n);
}

bool cZKHttpRequest::ReadBody(cIZKIStream& in, uint64 n) {
    // An empty body also has to clear what an earlier read left in mBody.
    if (n == 0) {
        mBody.Clear();
        return true;
    }
    // The order matters: the buffer is written to only after Reserve has succeeded. One byte more
    // than the body is asked for.
    if (!mBody.Reserve(static_cast<size_t>(n) + 1) || !in.Read(mBody.GetBuffer(), n)) {
        ZKDebugLog("cZKHttpRequest::ReadPayload() failed to get payload. stream has insufficient data");
        return false;
    }
    // Read filled the buffer directly, so the string learns its length only now, once all n bytes
    // have arrived.
    mBody.SetLength(static_cast<size_t>(n));
    return true;
}

// Appends to text and does not replace it. With an empty bag it returns false and leaves text
// alone; a=1 and b=2 append "?a=1&b=2".
bool cZKHttpRequest::GetQuery(cZKString& text) {
    if (mQuery.GetCount() == 0) return false;
    cZKString query("?");
    bool first = true;
    mQuery.ForEach(cIConfig::tConstVisitor([&](const cIAssetKey& key, const cConfigData& data) {
        if (!first) query.AppendChar('&');
        first = false;
        // Name and value are encoded separately, the reverse of ParseQuery, so an '&' or '='
        // inside them is not taken for a separator.
        query += cZKString(key.GetKeyName()).UrlEncode();
        query.AppendChar('=');
        query += data.GetText().UrlEncode();
    }));
    text += query;
    return true;
}

// Changes the code and the header field together, creating the header bag if needed.
void cZKHttpRequest::SetContentType(uint32 code) {
    mContentType = code;
    Headers().SetString(kKey_Content_Type, ZKNet::GetMimeType(code));
}

bool cZKHttpRequest::IsXmlHttpRequest() {
    if (!mpHeaders) return false;
    // The comparison is exact, including case; a request without the field does not match.
    return mpHeaders->GetString(kKey_X_REQUESTED_WITH) == "XMLHttpRequest";
}

// Builds the whole message in memory and hands it over in one call. Apart from the Host line it
// sends only the fields in the bag, so a caller with a body has to set Content-Length there.
bool cZKHttpRequest::Write(cIZKOStream& out) {
    // Refuse before anything is written, so a text with a line break never reaches the wire.
    const char* refused = nullptr;
    if (!IsSafeToken(mMethodText))
        refused = "method";
    else if (!IsSafeToken(mUrl))
        refused = "path";
    else if (!IsSafeToken(mVersion))
        refused = "version";
    else if (!IsSafeToken(mHost.GetHost()))
        refused = "host";
    if (!refused && mpHeaders) {
        mpHeaders->ForEach(cIConfig::tConstVisitor([&](const cIAssetKey& key, const cConfigData& data) {
            if (!refused && (!IsSafeHeaderName(key.GetKeyName()) || !IsSafeHeaderValue(data.GetText())))
                refused = "header field";
        }));
    }
    if (refused) {
        ZKLog(3, kLogNETW, "cZKHttpRequest::Write() refused: a line break or control character in the %s", refused);
        return false;
    }
    cZKString text(mMethodText);
    text.AppendChar(' ');
    // A path that already has a '?' is sent as it is and the query bag is left out; otherwise the
    // bag is appended, so "/a" with x=1 is sent as "/a?x=1".
    if (mUrl.Find('?') < 0) {
        // Works on a copy, because GetQuery appends to its argument and mUrl must stay the bare
        // path for a second Write.
        cZKString path(mUrl);
        GetQuery(path);
        text += path;
    } else {
        text += mUrl;
    }
    text.AppendChar(' ');
    text += mVersion;
    text += "\r\nHost: ";
    text += mHost.GetHost();
    const uint16 port = mHost.GetPort();
    // The default ports of HTTP and HTTPS are left out whatever the transport is; another port is
    // written, as in "host:8080".
    if (port != 80 && port != 443) text.AppendFormat(":%u", static_cast<unsigned>(port));
    text += "\r\n";
    if (mpHeaders) {
        mpHeaders->ForEach(cIConfig::tConstVisitor([&](const cIAssetKey& key, const cConfigData& data) {
            text += key.GetKeyName();
            text += ": ";
            text += data.GetText();
            text += "\r\n";
        }));
    }
    // This blank line ends the head and is needed even when there are no fields and no body.
    text += "\r\n";
    if (mBody.Length() > 0) text += mBody;
    return out.Write(text.GetString(), text.Length());
}
