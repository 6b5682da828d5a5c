// HTTP requests and responses: parsing received messages and writing outgoing ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zkassert_capture.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zkhttpresponse.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zkpacket.h"

namespace {

void Fill(cZKPacket& p, const std::string& text) {
    if (!text.empty()) p.Write(text.data(), text.size());
}

std::string Text(cZKPacket& p) {
    return p.GetSize() ? std::string(reinterpret_cast<const char*>(p.GetData()), p.GetSize()) : std::string();
}

std::string Header(cIConfig& bag, const char* name) { return bag.GetString(cAssetKey::FromText(name)).GetString(); }

bool Has(cIConfig& bag, const char* name) { return bag.GetSint8(cAssetKey::FromText(name)) != nullptr; }

// Parses `text` as a request; the object lives for the test.
struct cParsed {
    tAutoRefCount<cZKHttpRequest> mRequest;
    bool mResult = false;
};

cParsed Parse(const std::string& text) {
    cParsed r;
    r.mRequest = new ZK_NEW(kMemNetwork, "cZKHttpRequest") cZKHttpRequest(1);
    cZKPacket p;
    Fill(p, text);
    r.mResult = r.mRequest->Read(p);
    return r;
}

struct cLogCapture {
    cLogCapture() { ZKSetLogSink(&cLogCapture::Sink, this); }
    ~cLogCapture() { ZKSetLogSink(nullptr, nullptr); }
    static void Sink(uint32, uint32, const char* format, va_list args, void* context) {
        char line[1024];
        vsnprintf(line, sizeof line, format, args);
        static_cast<cLogCapture*>(context)->mLines.push_back(line);
    }
    bool Saw(const std::string& part) const {
        for (const std::string& l : mLines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> mLines;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests

TEST(HttpRequest, InterfacesAndDefaults) {
    tAutoRefCount<cZKHttpRequest> r(new ZK_NEW(kMemNetwork, "cZKHttpRequest") cZKHttpRequest(77));
    EXPECT_EQ(r->GetRequestId(), 77u);
    EXPECT_EQ(r->mProtocol, 1);
    EXPECT_EQ(r->mMethod, 1);
    EXPECT_STREQ(r->mMethodText.GetString(), "GET");
    EXPECT_STREQ(r->mVersion.GetString(), "HTTP/1.1");
    const uint32 ids[] = {1, 320, 339};
    for (uint32 id : ids) {
        void* out = nullptr;
        ASSERT_TRUE(r->QueryInterface(id, &out)) << id;
        EXPECT_EQ(out, static_cast<void*>(r.Get()));
        r->Release();
    }
    void* out = reinterpret_cast<void*>(1);
    EXPECT_FALSE(r->QueryInterface(341, &out));
    EXPECT_EQ(out, nullptr);

    tAutoRefCount<cZKNetRequest> plain(new ZK_NEW(kMemNetwork, "cZKNetRequest") cZKNetRequest(5));
    EXPECT_FALSE(plain->QueryInterface(339, &out));
    cZKPacket p;
    EXPECT_FALSE(plain->Read(p));
    EXPECT_FALSE(plain->Write(p));
}

TEST(HttpRequest, MethodTexts) {
    const struct {
        int32 mCode;
        const char* mText;
    } cases[] = {{0, "GET"},    {1, "GET"},     {2, "POST"},  {3, "PUT"}, {4, "M-SEARCH"},
                 {5, "DELETE"}, {6, "OPTIONS"}, {7, "PATCH"}, {8, "HEAD"}, {99, "GET"}};
    cZKHttpRequest r(1);
    for (const auto& c : cases) {
        r.SetMethod(c.mCode);
        EXPECT_EQ(r.mMethod, c.mCode);
        EXPECT_STREQ(r.mMethodText.GetString(), c.mText) << c.mCode;
    }
}

TEST(HttpRequest, RequestLineDecodesAndSplitsTheQuery) {
    cParsed r = Parse("GET /a%20b/c?x=1&y=%41+B HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r.mResult);
    EXPECT_EQ(r.mRequest->mMethod, 1);
    EXPECT_STREQ(r.mRequest->mUrl.GetString(), "/a b/c");
    EXPECT_EQ(Header(r.mRequest->mQuery, "x"), "1");
    EXPECT_EQ(Header(r.mRequest->mQuery, "y"), "A B");
    EXPECT_STREQ(r.mRequest->mVersion.GetString(), "HTTP/1.1");
    EXPECT_EQ(Header(*r.mRequest->mpHeaders, "HOST"), "h");
}

TEST(HttpRequest, QuerySplitting) {
    const struct {
        const char* mTarget;
        std::vector<std::pair<const char*, const char*>> mEntries;
        size_t mCount;
    } cases[] = {
        // Pairs are split before decoding: an encoded '&' or '=' is data.
        {"/p?q=a%26b", {{"q", "a&b"}}, 1},
        {"/p?a%3Db=c", {{"a=b", "c"}}, 1},
        {"/a&b/p?x=1", {{"x", "1"}}, 1},
        // The value is the text after the first '='.
        {"/p?a=1=2", {{"a", "1=2"}}, 1},
        {"/p?state=abc==", {{"state", "abc=="}}, 1},
        {"/p?flag", {{"flag", "flag"}}, 1},
        {"/p?a=1&&b=2", {{"a", "1"}}, 1},
        {"/p?a=1&a=3", {{"a", "3"}}, 1},
        {"/p", {}, 0},
        {"/p?", {}, 0},
    };
    for (const auto& c : cases) {
        cParsed r = Parse(std::string("GET ") + c.mTarget + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(r.mResult) << c.mTarget;
        EXPECT_STREQ(r.mRequest->mUrl.GetString(), cZKString(c.mTarget).BeforeChar('?').GetString()) << c.mTarget;
        EXPECT_EQ(r.mRequest->mQuery.GetCount(), c.mCount) << c.mTarget;
        for (const auto& e : c.mEntries) EXPECT_EQ(Header(r.mRequest->mQuery, e.first), e.second) << c.mTarget;
    }
}

TEST(HttpRequest, EncodedQuestionMarkStaysInThePath) {
    cParsed r = Parse("GET /p%3Fx%26y?y=1 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r.mResult);
    EXPECT_STREQ(r.mRequest->mUrl.GetString(), "/p?x&y");
    EXPECT_EQ(r.mRequest->mQuery.GetCount(), 1u);
    EXPECT_EQ(Header(r.mRequest->mQuery, "y"), "1");
}

TEST(HttpRequest, NestedQueryNames) {
    cParsed r = Parse("GET /p?a[]=1&a[]=2&b[k]=v&c[open=w HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r.mResult);
    cIConfig& q = r.mRequest->mQuery;
    EXPECT_EQ(q.GetCount(), 3u);
    EXPECT_STREQ(q.GetString(cAssetKey("a"), cAssetKey(" ")).GetString(), "2");
    size_t children = 0;
    q.ForEachChild(cAssetKey("a"), [&](const cIAssetKey&, cConfigData&) { ++children; });
    EXPECT_EQ(children, 1u);
    EXPECT_STREQ(q.GetString(cAssetKey("b"), cAssetKey("k")).GetString(), "v");
    EXPECT_STREQ(q.GetString(cAssetKey("c"), cAssetKey("open")).GetString(), "w");
}

TEST(HttpRequest, HeaderFields) {
    cParsed r = Parse(
        "GET / HTTP/1.1\r\ncontent-type:   text/html  \r\nX-Name : v\r\nDup: 1\r\ndup: 2\r\nX-Requested-With: "
        "XMLHttpRequest\r\nbroken line\r\nAfter: never\r\n\r\n");
    ASSERT_TRUE(r.mResult);
    cIConfig& h = *r.mRequest->mpHeaders;
    EXPECT_EQ(Header(h, "CONTENT-TYPE"), "text/html");
    // Whitespace before the colon: the field is not taken and the head is refused.
    EXPECT_FALSE(Has(h, "X-NAME "));
    EXPECT_FALSE(Has(h, "X-NAME"));
    EXPECT_EQ(r.mRequest->mHeadFault, 400);
    EXPECT_TRUE(r.mRequest->mBodyEndUnknown);
    EXPECT_EQ(Header(h, "DUP"), "2");
    EXPECT_FALSE(Has(h, "AFTER"));
    EXPECT_TRUE(r.mRequest->IsXmlHttpRequest());
    cZKHttpRequest fresh(2);
    EXPECT_FALSE(fresh.IsXmlHttpRequest());
}

TEST(HttpRequest, ContentTypesOfBodies) {
    cParsed multi =
        Parse("POST /up HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(multi.mResult);
    EXPECT_EQ(multi.mRequest->mContentType, 11u);
    EXPECT_EQ(Header(*multi.mRequest->mpHeaders, "boundary"), "XyZ");
    cParsed html = Parse("POST /p HTTP/1.1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n");
    ASSERT_TRUE(html.mResult);
    EXPECT_EQ(html.mRequest->mContentType, 3u);
    // Only POST, PUT and PATCH look at the body.
    cParsed get = Parse("GET /p HTTP/1.1\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nab");
    ASSERT_TRUE(get.mResult);
    EXPECT_EQ(get.mRequest->mContentType, 0u);
    EXPECT_EQ(get.mRequest->mBody.Length(), 0u);
}

TEST(HttpRequest, BodyIsTakenOnlyWhenTheLengthMatches) {
    const std::string head = "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    cParsed exact = Parse(head + "hello");
    ASSERT_TRUE(exact.mResult);
    EXPECT_STREQ(exact.mRequest->mBody.GetString(), "hello");
    cParsed more = Parse(head + "hello!");
    ASSERT_TRUE(more.mResult);
    EXPECT_EQ(more.mRequest->mBody.Length(), 0u);
    cParsed fewer = Parse(head + "hell");
    ASSERT_TRUE(fewer.mResult);
    EXPECT_EQ(fewer.mRequest->mBody.Length(), 0u);
    // Binary bytes survive.
    cParsed binary = Parse(std::string("PUT /p HTTP/1.1\r\nContent-Length: 3\r\n\r\n") + std::string("a\0b", 3));
    ASSERT_TRUE(binary.mResult);
    EXPECT_EQ(std::string(binary.mRequest->mBody.GetString(), binary.mRequest->mBody.Length()), std::string("a\0b", 3));
}

TEST(HttpRequest, BadContentLengthIsACleanError) {
    const char* bad[] = {"-1", "abc", "5x", "99999999999999999999999", "67108865", " "};
    for (const char* value : bad) {
        cZKHttpRequest r(1);
        cZKPacket p;
        Fill(p, std::string("Content-Length: ") + value);
        r.Headers().SetString(cAssetKey("CONTENT-LENGTH"), value);
        cLogCapture log;
        EXPECT_FALSE(r.ReadPayload(p)) << value;
        EXPECT_EQ(r.mBody.Length(), 0u);
    }
    cZKHttpRequest none(1);
    cZKPacket p;
    EXPECT_TRUE(none.ReadPayload(p));
}

TEST(HttpRequest, EveryMethodParsesAndOnlyWholeKnownNamesGetTheirCode) {
    // A server answers what it does not serve (405, 501): the request must parse to be answered.
    const struct {
        const char* mMethod;
        int32 mCode;
    } cases[] = {{"OPTIONS", cZKHttpRequest::kMethodOptions},
                 {"HEAD", cZKHttpRequest::kMethodHead},
                 {"GET", cZKHttpRequest::kMethodGet},
                 {"DELETE", cZKHttpRequest::kMethodDelete},
                 {"GETX", cZKHttpRequest::kMethodUnknown},
                 {"get", cZKHttpRequest::kMethodUnknown},
                 {"TRACE", cZKHttpRequest::kMethodUnknown},
                 {"BREW", cZKHttpRequest::kMethodUnknown}};
    for (const auto& c : cases) {
        cParsed r = Parse(std::string(c.mMethod) + " /x HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(r.mResult) << c.mMethod;
        EXPECT_EQ(r.mRequest->mMethod, c.mCode) << c.mMethod;
        EXPECT_STREQ(r.mRequest->mMethodText.GetString(), c.mMethod);
        EXPECT_STREQ(r.mRequest->mUrl.GetString(), "/x");
    }
}

TEST(HttpRequest, MalformedRequestLinesAreLoggedAndFail) {
    const struct {
        const char* mText;
        const char* mMessage;
    } cases[] = {
        {"GET", "cZKHttpRequest::Read() expected a space - not found"},
        {"GET /x", "cZKHttpRequest::Read() expected a space - not found"},
        {"GET /x HTTP/1.1", "cZKHttpRequest::Read() expected a CRLF - not found"},
        {"GET /x HTTP/1.1\r\nHost: a", "cZKHttpRequest::Read() expected a CRLF - not found"},
    };
    for (const auto& c : cases) {
        // Peer bytes: a log line, never an assertion.
        cZKAssertCapture capture;
        cLogCapture log;
        EXPECT_FALSE(Parse(c.mText).mResult) << c.mText;
        EXPECT_TRUE(log.Saw(c.mMessage)) << c.mText;
        EXPECT_EQ(capture.Count(), 0u) << c.mText;
    }
}

TEST(HttpRequest, HeadLargerThanTheLimitIsRefused) {
    std::string text = "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
    cLogCapture log;
    EXPECT_FALSE(Parse(text).mResult);
    std::string fits = "GET / HTTP/1.1\r\nX-Big: " + std::string(60 * 1024, 'a') + "\r\n\r\n";
    EXPECT_TRUE(Parse(fits).mResult);
}

TEST(HttpRequest, WriteWithQueryAndPort) {
    cZKHttpRequest r(1);
    r.mUrl = "/p";
    r.mHost.Set(cZKString("api.example"), __builtin_bswap16(8080));
    r.mQuery.SetString(cAssetKey("a"), "1");
    r.mQuery.SetString(cAssetKey("b"), "x y&z=\xC3\xA9");
    r.Headers().SetString(cAssetKey("Accept"), "*/*");
    r.mBody = "body";
    cZKPacket p;
    ASSERT_TRUE(r.Write(p));
    // Key-id order: "a" hashes below "b".
    const bool aFirst = cAssetKey("a").GetId() < cAssetKey("b").GetId();
    const std::string query = aFirst ? "a=1&b=x+y%26z%3d%c3%a9" : "b=x+y%26z%3d%c3%a9&a=1";
    EXPECT_EQ(Text(p), "GET /p?" + query + " HTTP/1.1\r\nHost: api.example:8080\r\nAccept: */*\r\n\r\nbody");
}

TEST(HttpRequest, WriteDefaultPortsAndAPathWithItsOwnQuery) {
    cZKHttpRequest r(1);
    r.SetMethod(2);
    r.mUrl = "/p?own=1";
    r.mHost.Set(cZKString("h"), __builtin_bswap16(443));
    r.mQuery.SetString(cAssetKey("ignored"), "1");
    cZKPacket p;
    ASSERT_TRUE(r.Write(p));
    EXPECT_EQ(Text(p), "POST /p?own=1 HTTP/1.1\r\nHost: h\r\n\r\n");
    cZKHttpRequest empty(2);
    cZKString s("x");
    EXPECT_FALSE(empty.GetQuery(s));
    EXPECT_STREQ(s.GetString(), "x");
}

TEST(HttpRequest, LineBreaksAreRefused) {
    const struct {
        const char* mWhat;
        void (*mSpoil)(cZKHttpRequest&);
    } cases[] = {
        {"header value", [](cZKHttpRequest& r) { r.Headers().SetString(cAssetKey("X-A"), "v\r\nX-Evil: 1"); }},
        {"header value LF", [](cZKHttpRequest& r) { r.Headers().SetString(cAssetKey("X-A"), "v\nX"); }},
        {"path NUL", [](cZKHttpRequest& r) { r.mUrl = cZKString("/p\0x", size_t{4}); }},
        {"method NUL", [](cZKHttpRequest& r) { r.mMethodText = cZKString("GET\0", size_t{4}); }},
        {"header name", [](cZKHttpRequest& r) { r.Headers().SetString(cAssetKey::FromText("X-A\r\nX-B"), "v"); }},
        {"path", [](cZKHttpRequest& r) { r.mUrl = "/p\r\nX-Evil: 1"; }},
        {"path space", [](cZKHttpRequest& r) { r.mUrl = "/p HTTP/1.0"; }},
        {"method", [](cZKHttpRequest& r) { r.mMethodText = "GET\r\n"; }},
        {"host", [](cZKHttpRequest& r) { r.mHost.Set(cZKString("h\r\nX: 1"), __builtin_bswap16(80)); }},
    };
    for (const auto& c : cases) {
        cZKHttpRequest r(1);
        r.mUrl = "/p";
        r.mHost.Set(cZKString("h"), __builtin_bswap16(80));
        c.mSpoil(r);
        cLogCapture log;
        cZKPacket p;
        EXPECT_FALSE(r.Write(p)) << c.mWhat;
        EXPECT_EQ(p.GetSize(), 0u) << c.mWhat;
        EXPECT_TRUE(log.Saw("refused")) << c.mWhat;
    }
    // Query values are encoded, so a line break there cannot reach the wire.
    cZKHttpRequest r(1);
    r.mUrl = "/p";
    r.mHost.Set(cZKString("h"), __builtin_bswap16(80));
    r.mQuery.SetString(cAssetKey("q"), "a\r\nb");
    cZKPacket p;
    ASSERT_TRUE(r.Write(p));
    EXPECT_EQ(Text(p), "GET /p?q=a%0d%0ab HTTP/1.1\r\nHost: h\r\n\r\n");
}

// The header bag keeps texts up to a NUL, so a NUL given to a header never reaches the wire.
TEST(HttpMessage, NulInAHeaderValueNeverReachesTheWire) {
    cZKHttpRequest request(1);
    request.mUrl = "/p";
    request.mHost.Set(cZKString("h"), __builtin_bswap16(80));
    request.Headers().SetString(cAssetKey("X-A"), cZKString("v\0X-Evil: 1", size_t{11}));
    cZKPacket written;
    if (request.Write(written)) {
        EXPECT_EQ(Text(written).find('\0'), std::string::npos);
    }

    cZKHttpResponse response;
    response.mHeaders.SetString(cAssetKey("X-A"), cZKString("v\0X-Evil: 1", size_t{11}));
    cZKPacket head;
    if (response.Write(head)) {
        EXPECT_EQ(Text(head).find('\0'), std::string::npos);
    }
}

TEST(HttpRequest, SetContentTypeFillsTheHeader) {
    cZKHttpRequest r(1);
    r.SetContentType(14);
    EXPECT_EQ(r.mContentType, 14u);
    EXPECT_EQ(Header(*r.mpHeaders, "Content-Type"), "application/json");
    EXPECT_FALSE(Has(*r.mpHeaders, "CONTENT-TYPE"));
}

TEST(HttpRequest, ParsedRequestWritesBackTheSameLine) {
    cParsed r = Parse("PUT /items/7?k=v HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
    ASSERT_TRUE(r.mResult);
    r.mRequest->mHost.Set(cZKString("h"), __builtin_bswap16(80));
    cZKPacket p;
    ASSERT_TRUE(r.mRequest->Write(p));
    EXPECT_EQ(Text(p), "PUT /items/7?k=v HTTP/1.1\r\nHost: h\r\nCONTENT-LENGTH: 2\r\n\r\nhi");
}

// ---------------------------------------------------------------------------------------------
// Responses

namespace {

struct cResponseParse {
    tAutoRefCount<cZKHttpResponse> mResponse;
    bool mResult = false;
};

cResponseParse ParseResponse(const std::string& text, uint64 headerSize) {
    cResponseParse r;
    r.mResponse = new ZK_NEW(kMemNetwork, "cZKHttpResponse") cZKHttpResponse();
    r.mResponse->SetHeaderSize(headerSize);
    cZKPacket p;
    Fill(p, text);
    r.mResult = r.mResponse->Read(p);
    return r;
}

cResponseParse ParseResponse(const std::string& text) {
    const size_t end = text.find("\r\n\r\n");
    return ParseResponse(text, end == std::string::npos ? text.size() : end + 4);
}

}  // namespace

TEST(HttpResponse, InterfacesAndDefaults) {
    tAutoRefCount<cZKHttpResponse> r(new ZK_NEW(kMemNetwork, "cZKHttpResponse") cZKHttpResponse());
    EXPECT_EQ(r->GetStatusCode(), 400);
    void* out = nullptr;
    ASSERT_TRUE(r->QueryInterface(341, &out));
    r->Release();
    ASSERT_TRUE(r->QueryInterface(1, &out));
    r->Release();
    EXPECT_FALSE(r->QueryInterface(339, &out));
    cZKNetResponse base;
    cZKPacket p;
    EXPECT_FALSE(base.Read(p));
    EXPECT_FALSE(base.Write(p));
}

TEST(HttpResponse, StatusLineAndHeaders) {
    cResponseParse r = ParseResponse("HTTP/1.1 404 Not Found\r\ncontent-type : text/html\r\nX-Two:  2 \r\n\r\nbody");
    ASSERT_TRUE(r.mResult);
    EXPECT_EQ(r.mResponse->GetStatusCode(), 404);
    EXPECT_EQ(Header(r.mResponse->mHeaders, "CONTENT-TYPE"), "text/html");
    EXPECT_EQ(Header(r.mResponse->mHeaders, "X-TWO"), "2");
    EXPECT_EQ(r.mResponse->mHeaders.GetCount(), 2u);
}

TEST(HttpResponse, StatusCodesFromThePeerAreChecked) {
    const struct {
        const char* mStatus;
        int32 mCode;
    } cases[] = {{"200", 200}, {"20x", 0}, {"-200", 0}, {"4294967497", 0}, {"99999999999999999999999", 0}, {"1000", 0}};
    for (const auto& c : cases) {
        cResponseParse r = ParseResponse(std::string("HTTP/1.1 ") + c.mStatus + " X\r\n\r\n");
        EXPECT_TRUE(r.mResult) << c.mStatus;
        EXPECT_EQ(r.mResponse->GetStatusCode(), c.mCode) << c.mStatus;
    }
}

TEST(HttpResponse, OtherVersionsAndBrokenHeadsFail) {
    // HTTP/1.0 answers are read as 1.1 ones are; other versions are not.
    {
        cResponseParse old = ParseResponse("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
        EXPECT_TRUE(old.mResult);
        EXPECT_EQ(old.mResponse->GetStatusCode(), 200);
    }
    for (const char* version : {"HTTP/2.0", "HTTP/1.2", "HTTP/0.9", "http/1.1"})
        EXPECT_FALSE(ParseResponse(std::string(version) + " 200 OK\r\n\r\n").mResult) << version;
    EXPECT_FALSE(ParseResponse("HTTP/1.1").mResult);
    {
        cLogCapture log;
        EXPECT_FALSE(ParseResponse("HTTP/1.1 200").mResult);
        EXPECT_TRUE(log.Saw("cZKHttpResponse::Read() expected a space - not found"));
    }
    {
        cLogCapture log;
        EXPECT_FALSE(ParseResponse("HTTP/1.1 200 OK").mResult);
        EXPECT_TRUE(log.Saw("cZKHttpResponse::Read() expected a CRLF - not found"));
    }
    // A head without its final line end fails instead of looping.
    EXPECT_FALSE(ParseResponse("HTTP/1.1 200 OK\r\nA: 1", 100).mResult);
    {
        // Fields running past the head the framing found (into the body) are a logged refusal.
        cZKAssertCapture capture;
        cLogCapture log;
        EXPECT_FALSE(ParseResponse("HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", 20).mResult);
        EXPECT_FALSE(ParseResponse("HTTP/1.1 10\xff\xffpue\r\n\r\nHTTP/1.0 200 body with spaces\r\n\r\n").mResult);
        EXPECT_TRUE(ParseResponse("HTTP/1.1 200 OK\r\n\r\nbody with\r\n lines").mResult) << "a body stays a body";
        EXPECT_TRUE(log.Saw("cZKHttpResponse::Read() malformed head - a field runs past its end"));
        EXPECT_EQ(capture.Count(), 0u);
    }
    // A header line without ':' ends the block with success.
    cResponseParse alert = ParseResponse("HTTP/1.1 200 OK\r\nA: 1\r\nbroken\r\nB: 2\r\n\r\n");
    EXPECT_TRUE(alert.mResult);
    EXPECT_TRUE(Has(alert.mResponse->mHeaders, "A"));
    EXPECT_FALSE(Has(alert.mResponse->mHeaders, "B"));
    // A recorded head size beyond the limit is refused.
    cLogCapture log;
    EXPECT_FALSE(ParseResponse("HTTP/1.1 200 OK\r\n\r\n", 70 * 1024).mResult);
}

TEST(HttpResponse, WriteOfAFreshResponse) {
    cZKHttpResponse r;
    cZKPacket p;
    ASSERT_TRUE(r.Write(p));
    const std::string expected = std::string("HTTP/1.1 400 Bad Request\r\n") +
                                 cZKHttpResponse::ServerLine().GetString() +
                                 "Content-Length: 0\r\nContent-Type: text/plain\r\nX-Content-Type-Options: "
                                 "nosniff\r\nX-XSS-Protection: 1; mode=block\r\n\r\n";
    EXPECT_EQ(Text(p), expected);
    const std::string server = cZKHttpResponse::ServerLine().GetString();
    EXPECT_EQ(server.rfind("Server: ", 0), 0u);
    EXPECT_EQ(server.substr(server.size() - 11), "-HTTP/1.0\r\n");
}

TEST(HttpResponse, WriteWithCloseTypeAndHeaders) {
    cZKHttpResponse r;
    r.SetStatusCode(200);
    r.SetContentLength(12);
    r.SetContentType(14);
    r.SetFirstTag(1);
    r.mHeaders.SetString(cAssetKey("X-A"), "1");
    cZKPacket p;
    ASSERT_TRUE(r.Write(p));
    const std::string text = Text(p);
    EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(text.find("Content-Length: 12\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(text.find("X-XSS-Protection: 1; mode=block\r\nConnection: close\r\nX-A: 1\r\n\r\n"), std::string::npos);
}

TEST(HttpResponse, RedirectAndRefusedHeaders) {
    cZKHttpResponse r;
    EXPECT_STREQ(r.RedirectToAdmin(cZKString("/admin/")).GetString(), "Redirecting to admin page");
    EXPECT_EQ(r.GetStatusCode(), 303);
    EXPECT_EQ(Header(r.mHeaders, "Location"), "/admin/");
    cZKPacket ok;
    ASSERT_TRUE(r.Write(ok));
    EXPECT_NE(Text(ok).find("HTTP/1.1 303 See Other\r\n"), std::string::npos);

    const struct {
        const char* mWhat;
        void (*mSpoil)(cZKHttpResponse&);
    } cases[] = {
        {"value CR LF", [](cZKHttpResponse& e) { e.RedirectToAdmin(cZKString("/a\r\nSet-Cookie: x=1")); }},
        {"value LF", [](cZKHttpResponse& e) { e.mHeaders.SetString(cAssetKey("X-A"), "a\nb"); }},
        {"name CR", [](cZKHttpResponse& e) { e.mHeaders.SetString(cAssetKey::FromText("X-A\rB"), "v"); }},
        {"name colon", [](cZKHttpResponse& e) { e.mHeaders.SetString(cAssetKey::FromText("X-A: b"), "v"); }},
    };
    for (const auto& c : cases) {
        cZKHttpResponse evil;
        c.mSpoil(evil);
        cLogCapture log;
        cZKPacket p;
        EXPECT_FALSE(evil.Write(p)) << c.mWhat;
        EXPECT_EQ(p.GetSize(), 0u) << c.mWhat;
        EXPECT_TRUE(log.Saw("refused")) << c.mWhat;
    }
}

// Framing fields a server may not take are noted with the status it answers, and where the body
// ends is then unknown; a list of equal lengths is that length.
TEST(HttpRequest, FramingFieldsItMayNotTakeAreNotedWithTheirStatus) {
    const struct {
        const char* mFields;
        int32 mFault;
        const char* mLength;  // the Content-Length kept, when there is one
    } kCases[] = {
        {"Content-Length: 3\r\n", 0, "3"},
        {"Content-Length: 3, 3\r\n", 0, "3"},
        {"Content-Length: 3 ,3\r\n", 0, "3"},
        {"Content-Length: 3, 4\r\n", 400, nullptr},
        {"Content-Length: +3\r\n", 400, nullptr},
        {"Content-Length: -1\r\n", 400, nullptr},
        {"Content-Length: 0x10\r\n", 400, nullptr},
        {"Content-Length: 3,\r\n", 400, nullptr},
        {"Content-Length: 18446744073709551617\r\n", 400, nullptr},
        {"Content-Length: 281474976710657\r\n", 413, nullptr},  // 2^48 + 1
        {"Transfer-Encoding: chunked\r\n", 0, nullptr},
        {"Transfer-Encoding: gzip, chunked\r\n", 501, nullptr},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501, nullptr},
        {"Transfer-Encoding: chunked, chunked\r\n", 400, nullptr},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400, nullptr},
        {"Transfer-Encoding : chunked\r\n", 400, nullptr},
        {"Host : a\r\n", 400, nullptr},
        {" Host: a\r\n", 400, nullptr},
    };
    for (const auto& c : kCases) {
        const cParsed r = Parse(std::string("POST /x HTTP/1.1\r\n") + c.mFields + "\r\n");
        ASSERT_TRUE(r.mResult) << c.mFields;
        EXPECT_EQ(r.mRequest->mHeadFault, c.mFault) << c.mFields;
        EXPECT_EQ(r.mRequest->mBodyEndUnknown, c.mFault != 0) << c.mFields;
        if (c.mLength != nullptr) {
            EXPECT_EQ(Header(r.mRequest->Headers(), "CONTENT-LENGTH"), c.mLength) << c.mFields;
        }
    }
}

TEST(HttpMessages, OverlongHeaderNamesAreRefusedWithoutAssertion) {
    const std::string longName(300, 'X');
    cZKAssertCapture capture;
    cLogCapture log;
    // A request's is the server's to answer (431): the head is read, the fault noted.
    const cParsed request = Parse("GET / HTTP/1.1\r\n" + longName + ": 1\r\nAccept: x\r\n\r\n");
    EXPECT_TRUE(request.mResult);
    EXPECT_EQ(request.mRequest->mHeadFault, 431);
    EXPECT_EQ(Header(request.mRequest->Headers(), "ACCEPT"), "x");
    EXPECT_TRUE(log.Saw("cZKHttpRequest::Read() header name longer than 255 bytes"));
    const std::string response = "HTTP/1.1 200 OK\r\n" + longName + ": 1\r\n\r\n";
    EXPECT_FALSE(ParseResponse(response).mResult);
    EXPECT_TRUE(log.Saw("cZKHttpResponse::Read() header name longer than 255 bytes"));
    // A query key too long for a key drops its pair; the rest of the request stands.
    cParsed query = Parse("GET /p?" + std::string(300, 'k') + "=1&" + std::string(300, 'n') + "[x]=2&ok=3 HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(query.mResult);
    EXPECT_EQ(query.mRequest->mQuery.GetCount(), 1u);
    EXPECT_EQ(Header(query.mRequest->mQuery, "ok"), "3");
    EXPECT_TRUE(log.Saw("ParseQuery() a query key longer than 255 bytes was refused"));
    EXPECT_EQ(capture.Count(), 0u);
}

TEST(HttpResponse, WhetherTheConnectionIsKeptFollowsTheVersionAndTheConnectionTokens) {
    const struct {
        const char* mVersion;
        int32 mStatus;
        const char* mConnection;  // null: no such field
        bool mKept;
    } cases[] = {
        {"HTTP/1.1", 200, nullptr, true},
        {"HTTP/1.1", 200, "keep-alive", true},
        {"HTTP/1.1", 200, "Upgrade", true},
        {"HTTP/1.1", 200, "closed", true},
        {"HTTP/1.1", 200, "close", false},
        {"HTTP/1.1", 404, "Close", false},
        {"HTTP/1.1", 200, "keep-alive, close", false},
        {"HTTP/1.1", 101, "Upgrade", false},
        {"HTTP/1.0", 200, nullptr, false},
        {"HTTP/1.0", 200, "Keep-Alive", true},
        {"HTTP/1.0", 200, "keep-alive, close", false},
        {"HTTP/1.0", 200, "x-keep-alive", false},
        {"HTTP/2.0", 200, "keep-alive", false},
        {"", 200, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mVersion) + " " + std::to_string(c.mStatus) + " " + (c.mConnection ? c.mConnection : "-"));
        tAutoRefCount<cZKHttpResponse> r(new ZK_NEW(kMemNetwork, "cZKHttpResponse") cZKHttpResponse());
        r->mVersion = c.mVersion;
        r->SetStatusCode(c.mStatus);
        if (c.mConnection != nullptr) r->mHeaders.SetString(kKey_CONNECTION, c.mConnection);
        EXPECT_EQ(r->KeepsConnection(), c.mKept);
    }
    // As received: the version is kept, and repeated Connection fields make one list.
    cResponseParse kept = ParseResponse("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(kept.mResult);
    EXPECT_EQ(std::string(kept.mResponse->mVersion.GetString()), "HTTP/1.1");
    EXPECT_TRUE(kept.mResponse->KeepsConnection());
    cResponseParse twice = ParseResponse("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(twice.mResult);
    EXPECT_EQ(std::string(twice.mResponse->mHeaders.GetString(kKey_CONNECTION).GetString()), "keep-alive, close");
    EXPECT_FALSE(twice.mResponse->KeepsConnection());
}
