// Framing details the table does not show: what a delivered HTTP packet holds after decoding,
// content-type sniffing, the request and response objects of parts, websocket header
// fields, BitTorrent sizes and the classes' fixed answers.
#include <gtest/gtest.h>

#include <string>

#include "framing_driver.h"
#include "zkassert_capture.h"
#include "zkpacketheaderbittorrent.h"
#include "zkkeys.h"
#include "zkpacketheaderhttp.h"
#include "zkpacketheadersmtp.h"
#include "zkpacketheadertelnet.h"

using nettest::cFakeConnection;
using nettest::cFramingDriver;

namespace {

tAutoRefCount<cFakeConnection> Outgoing() { return tAutoRefCount<cFakeConnection>(new cFakeConnection(3)); }

std::string Body(const nettest::cDelivery& d) { return d.mBytes.substr(d.mHeaderSize); }

// A packet holding `bytes`, framed by `framing` in `direction`.
tAutoRefCount<cZKPacket> Framed(cIZKPacketHeader* framing, const std::string& bytes, int32 direction) {
    tAutoRefCount<cZKPacket> p(new ZK_NEW(kMemNetwork, "cZKPacket") cZKPacket());
    p->SetHeader(framing, direction);
    if (!bytes.empty()) p->Write(bytes.data(), bytes.size());
    return p;
}

}  // namespace

TEST(HttpFraming, DechunkLeavesTheHeadAndTheChunkData) {
    auto connection = Outgoing();
    cFramingDriver driver(kCID_cZKPacketHeaderHTTP, 0, connection);
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
    const std::string body = "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n";
    driver.Read(head.data(), head.size());
    driver.Read(body.data(), body.size());
    ASSERT_EQ(driver.mDelivered.size(), 1u);
    const auto& d = driver.mDelivered[0];
    EXPECT_TRUE(d.mDechunked);
    EXPECT_EQ(d.mBytes.substr(0, head.size()), head);
    EXPECT_EQ(Body(d), "hello, world");
    EXPECT_EQ(d.mContentSize, 12u);
    EXPECT_FALSE(d.mPacket->GetHeader()->IsChunked());
    // The response object reports the decoded length.
    cZKHttpResponse* response = nullptr;
    ASSERT_TRUE(d.mPacket->GetHeader()->QueryResponse(kIID_cZKHttpResponse, reinterpret_cast<void**>(&response)));
    EXPECT_EQ(response->GetContentLength(), 12u);
    response->Release();
}

TEST(HttpFraming, ChunkScanGoesOnWhereItStopped) {
    tAutoRefCount<cZKPacketHeaderHTTP> framing(new ZK_NEW(kMemNetwork, "cZKPacketHeaderHTTP") cZKPacketHeaderHTTP());
    framing->Init(1);
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    auto packet = Framed(framing, head + "3\r\nabc\r\n", 0);
    EXPECT_EQ(framing->ValidatePacket(packet->GetSize()), cIZKPacketHeader::kIncomplete);
    EXPECT_EQ(framing->GetChunks().size(), 1u);
    packet->Write("4\r\ndefg\r\n", 9);
    EXPECT_EQ(framing->ValidatePacket(9), cIZKPacketHeader::kIncomplete);
    ASSERT_EQ(framing->GetChunks().size(), 2u) << "entries found earlier are not added again";
    EXPECT_EQ(framing->GetChunks()[1].mChunkSize, 4u);
    EXPECT_EQ(framing->GetChunks()[1].mSizeLineLength, 3u);
    packet->Write("0\r\n\r\n", 5);
    EXPECT_EQ(framing->ValidatePacket(5), cIZKPacketHeader::kComplete);
    EXPECT_EQ(framing->GetContentSize(), packet->GetSize() - head.size());
}

TEST(HttpFraming, ARequestHeadIsAnnouncedOnceBeforeItsBodyAndAChunkedBodyIsCutAtTheLimit) {
    struct {
        const char* what;
        int32 direction;
        std::string bytes;
        int32 result;
        int32 notice;
    } cases[] = {
        {"body to come", 1, "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", cIZKPacketHeader::kIncomplete,
         cIZKPacketHeader::kNoticeHead},
        {"body whole", 1, "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", cIZKPacketHeader::kComplete,
         cIZKPacketHeader::kNoticeNone},
        {"no body", 1, "GET /x HTTP/1.1\r\n\r\n", cIZKPacketHeader::kComplete, cIZKPacketHeader::kNoticeNone},
        {"the limit announced", 1, "POST /x HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", cIZKPacketHeader::kIncomplete,
         cIZKPacketHeader::kNoticeHead},
        {"chunks to come", 1, "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
         cIZKPacketHeader::kIncomplete, cIZKPacketHeader::kNoticeHead},
        // 0x4000001 bytes: one past 64 MiB, refused from the chunk's size line.
        {"a chunk past the limit", 1, "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\nab",
         cIZKPacketHeader::kIncomplete, cIZKPacketHeader::kNoticeBodyTooLarge},
        {"chunks adding up past it", 1,
         "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n4000000\r\n", cIZKPacketHeader::kIncomplete,
         cIZKPacketHeader::kNoticeBodyTooLarge},
        {"a response past it", 0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\nab",
         cIZKPacketHeader::kCorrupt, cIZKPacketHeader::kNoticeNone},
        // Heads the server refuses: announced for its answer, the bytes after them never read.
        {"a length that is no number", 1, "POST /x HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc",
         cIZKPacketHeader::kIncomplete, cIZKPacketHeader::kNoticeHead},
        {"a bare LF", 1, "GET /x HTTP/1.1\nHost: a\n\n", cIZKPacketHeader::kIncomplete, cIZKPacketHeader::kNoticeHead},
        {"a request line past 64 KiB", 1, "GET /" + std::string(70000, 'a'), cIZKPacketHeader::kIncomplete,
         cIZKPacketHeader::kNoticeHead},
        {"fields past 64 KiB", 1, "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'b'), cIZKPacketHeader::kIncomplete,
         cIZKPacketHeader::kNoticeHead},
        {"no request at all past 64 KiB", 1, std::string(70000, '{'), cIZKPacketHeader::kCorrupt,
         cIZKPacketHeader::kNoticeNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tAutoRefCount<cZKPacketHeaderHTTP> framing(new ZK_NEW(kMemNetwork, "cZKPacketHeaderHTTP") cZKPacketHeaderHTTP());
        framing->Init(1);
        auto packet = Framed(framing, c.bytes, c.direction);
        EXPECT_EQ(framing->ValidatePacket(packet->GetSize()), c.result);
        EXPECT_EQ(framing->TakeRequestNotice(), c.notice);
        EXPECT_EQ(framing->TakeRequestNotice(), cIZKPacketHeader::kNoticeNone) << "once";
    }
    // The request of a message in parts keeps the length its head announced.
    auto connection = tAutoRefCount<cFakeConnection>(new cFakeConnection(4, cIZKConnection::kTypeIncoming));
    cFramingDriver driver(kCID_cZKPacketHeaderHTTP, 1, connection);
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 200000\r\n\r\n";
    const std::string text = head + std::string(200000, 'x');
    driver.Read(text.data(), text.size());
    ASSERT_EQ(driver.mDelivered.size(), 2u);
    cZKHttpRequest* request = nullptr;
    ASSERT_TRUE(driver.mDelivered[1].mPacket->GetHeader()->QueryRequest(kIID_cZKHttpRequest, reinterpret_cast<void**>(&request)));
    EXPECT_EQ(request->mContentLength, 200000u);
    request->Release();
}

// A request is read as far as its head before its server decides on it, and a chunked body under
// a route's limit in head-sized steps: a refused body is never copied out of the socket by the
// score. Answers, and requests once decided on without a limit, are read in whole parts.
TEST(HttpFraming, ARequestIsReadAsFarAsItsHeadAndAChunkedBodyUnderARouteLimitInHeadSizedSteps) {
    const uint64 part = cZKPacketHeaderHTTP::kDefaultMaxPartSize;
    const uint64 head = cZKPacketHeaderHTTP::kHeadReadSize;
    ASSERT_LT(head, part);
    constexpr uint64 kNone = ~0ull;
    const struct {
        const char* what;
        int32 direction;
        std::string bytes;
        uint64 limit;  // kNone: none set
        uint64 most;
    } cases[] = {
        {"a request without its head", 1, "POST /x HTTP/1.1\r\nHost: a\r\n", kNone, head},
        {"an answer without its head", 0, "HTTP/1.1 200 OK\r\n", kNone, part},
        {"an announced body", 1, "POST /x HTTP/1.1\r\nContent-Length: 62914560\r\n\r\n", kNone, part},
        {"a chunked body without a route limit", 1, "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", kNone, part},
        {"a chunked body for a route taking none", 1, "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0, head},
        {"a chunked body for a route taking 64 KiB", 1, "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 65536,
         head},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tAutoRefCount<cZKPacketHeaderHTTP> framing(new ZK_NEW(kMemNetwork, "cZKPacketHeaderHTTP") cZKPacketHeaderHTTP());
        framing->Init(1);
        auto packet = Framed(framing, c.bytes, c.direction);
        framing->ValidatePacket(packet->GetSize());
        if (c.limit != kNone) framing->SetBodyLimit(c.limit);
        EXPECT_LE(framing->GetMaxPartSize(), c.most);
        EXPECT_GT(framing->GetMaxPartSize(), 0u);
    }
}

// A delivered part belongs to the main thread: the parts after it carry copies of their own of
// the message objects (equal fields, other objects), and the read thread never writes it again.
TEST(HttpFraming, PartsCarryTheirOwnCopiesOfTheMessageAndOneId) {
    auto connection = Outgoing();
    cFramingDriver driver(kCID_cZKPacketHeaderHTTP, 0, connection);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nConnection: keep-alive\r\n\r\n";
    const std::string text = head + std::string(200000, 'x');
    driver.Read(text.data(), text.size());
    ASSERT_EQ(driver.mDelivered.size(), 2u);
    cZKHttpResponse* first = nullptr;
    cZKHttpResponse* second = nullptr;
    ASSERT_TRUE(driver.mDelivered[0].mPacket->GetHeader()->QueryResponse(kIID_cZKHttpResponse, reinterpret_cast<void**>(&first)));
    ASSERT_TRUE(driver.mDelivered[1].mPacket->GetHeader()->QueryResponse(kIID_cZKHttpResponse, reinterpret_cast<void**>(&second)));
    EXPECT_NE(first, second);
    EXPECT_EQ(first->GetStatusCode(), second->GetStatusCode());
    EXPECT_EQ(second->mHeaders.GetString(kKey_CONTENT_LENGTH), cZKString("200000"));
    // Each part keeps the length it was delivered with.
    EXPECT_EQ(first->GetContentLength(), 200000u);
    EXPECT_EQ(second->GetContentLength(), head.size() + 200000u - 131072u);
    first->Release();
    second->Release();
    EXPECT_EQ(driver.mDelivered[0].mId, driver.mDelivered[1].mId);
    EXPECT_EQ(driver.mDelivered[1].mStatus, 200);

    // A request in parts: the host set on a later read never reaches a part already delivered.
    tAutoRefCount<cFakeConnection> incoming(new cFakeConnection(4, cIZKConnection::kTypeIncoming));
    incoming->SetRemoteHost(cZKHostDef(cZKString("peer.example"), 0));
    cFramingDriver server(kCID_cZKPacketHeaderHTTP, 1, incoming);
    const std::string post = "POST /up HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + std::string(150000, 'y');
    server.Read(post.data(), post.size());
    ASSERT_EQ(server.mDelivered.size(), 1u);
    cZKHttpRequest* delivered = nullptr;
    ASSERT_TRUE(server.mDelivered[0].mPacket->GetHeader()->QueryRequest(kIID_cZKHttpRequest, reinterpret_cast<void**>(&delivered)));
    incoming->SetRemoteHost(cZKHostDef(cZKString("other.example"), 0));
    const std::string rest(150000, 'y');
    server.Read(rest.data(), rest.size());
    ASSERT_EQ(server.mDelivered.size(), 3u);
    EXPECT_STREQ(delivered->mHost.GetHost().GetString(), "peer.example");
    EXPECT_EQ(delivered->mHeaderSize, post.size() - 150000) << "the delivered part keeps its head size";
    cZKHttpRequest* last = nullptr;
    ASSERT_TRUE(server.mDelivered[2].mPacket->GetHeader()->QueryRequest(kIID_cZKHttpRequest, reinterpret_cast<void**>(&last)));
    EXPECT_NE(last, delivered);
    EXPECT_STREQ(last->mUrl.GetString(), "/up");
    EXPECT_EQ(last->mContentLength, 300000u);
    last->Release();
    delivered->Release();
}

TEST(HttpFraming, InterimAnswersAreNeverDelivered) {
    auto connection = Outgoing();
    cFramingDriver driver(kCID_cZKPacketHeaderHTTP, 0, connection);
    const std::string text =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
        "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
    for (char c : text) driver.Read(&c, 1);
    ASSERT_EQ(driver.mDelivered.size(), 1u);
    EXPECT_EQ(driver.mDelivered[0].mStatus, 201);
    EXPECT_EQ(Body(driver.mDelivered[0]), "ok");
    cZKHttpResponse* response = nullptr;
    ASSERT_TRUE(driver.mDelivered[0].mPacket->GetHeader()->QueryResponse(kIID_cZKHttpResponse,
                                                                          reinterpret_cast<void**>(&response)));
    EXPECT_EQ(response->mHeaders.GetSint8(cAssetKey("LINK")), nullptr) << "the interim answer's fields are gone";
    response->Release();
}

TEST(HttpFraming, DatagramEndsAResponseWithoutLength) {
    tAutoRefCount<cZKPacketHeaderHTTP> framing(new ZK_NEW(kMemNetwork, "cZKPacketHeaderHTTP") cZKPacketHeaderHTTP());
    framing->Init(9);
    const std::string reply = "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://10.0.0.1/d.xml\r\n\r\n";
    auto packet = Framed(framing, reply, 0);
    EXPECT_EQ(framing->ValidatePacket(packet->GetSize()), cIZKPacketHeader::kIncomplete);
    EXPECT_TRUE(framing->IsCloseDelimited());
    EXPECT_EQ(framing->GetPartCount(), 2u) << "not the last part while the end is open";
    EXPECT_EQ(framing->CompleteAtEnd(), cIZKPacketHeader::kComplete);
    EXPECT_EQ(framing->GetContentSize(), 0u);
    EXPECT_EQ(framing->GetPartCount(), 1u);
    EXPECT_FALSE(framing->HasOverflow());
}

TEST(HttpFraming, CompleteAtEndKeepsMessagesThatCarryTheirLength) {
    tAutoRefCount<cZKPacketHeaderHTTP> framing(new ZK_NEW(kMemNetwork, "cZKPacketHeaderHTTP") cZKPacketHeaderHTTP());
    framing->Init(1);
    auto packet = Framed(framing, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0);
    EXPECT_EQ(framing->ValidatePacket(packet->GetSize()), cIZKPacketHeader::kIncomplete);
    EXPECT_EQ(framing->CompleteAtEnd(), cIZKPacketHeader::kIncomplete) << "a cut-off body is not a message";
}

TEST(HttpFraming, SniffingAndNosniff) {
    const struct {
        const char* fields;
        const char* body;
        uint32 type;
    } cases[] = {
        {"Content-Type: text/plain\r\n", "<?xml version=\"1.0\"?>", cIZKPacketHeader::kXmlData},
        {"Content-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n", "<?xml version=\"1.0\"?>",
         cIZKPacketHeader::kTextData},
        {"Content-Type: text/plain; charset=utf-8\r\n", "ZKTF....", cIZKPacketHeader::kWexData},
        {"Content-Type: text/plain\r\n", "\x89PNG....", cIZKPacketHeader::kPngData},
        {"Content-Type: text/plain\r\n", "ZK", cIZKPacketHeader::kTextData},
        {"Content-Type: application/json\r\n", "<?xml ", cIZKPacketHeader::kJsonData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        auto connection = Outgoing();
        cFramingDriver driver(kCID_cZKPacketHeaderHTTP, 0, connection);
        const std::string body = c.body;
        const std::string text = std::string("HTTP/1.1 200 OK\r\n") + c.fields +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        driver.Read(text.data(), text.size());
        ASSERT_EQ(driver.mDelivered.size(), 1u);
        EXPECT_EQ(driver.mDelivered[0].mContentType, c.type);
    }
}

TEST(HttpFraming, RequestFinalizeReadsTheBodyAndTheHost) {
    tAutoRefCount<cFakeConnection> connection(new cFakeConnection(4, cIZKConnection::kTypeIncoming));
    connection->SetRemoteHost(cZKHostDef(cZKString("peer.example"), 0));
    cFramingDriver driver(kCID_cZKPacketHeaderHTTP, 1, connection);
    const std::string text = "POST /form HTTP/1.1\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello";
    for (char c : text) driver.Read(&c, 1);
    ASSERT_EQ(driver.mDelivered.size(), 1u);
    cZKHttpRequest* request = nullptr;
    ASSERT_TRUE(
        driver.mDelivered[0].mPacket->GetHeader()->QueryRequest(kIID_cZKHttpRequest, reinterpret_cast<void**>(&request)));
    EXPECT_STREQ(request->mBody.GetString(), "hello");
    EXPECT_STREQ(request->mUrl.GetString(), "/form");
    EXPECT_EQ(request->mContentLength, 5u);
    EXPECT_STREQ(request->mHost.GetHost().GetString(), "peer.example");
    request->Release();
    EXPECT_EQ(driver.mDelivered[0].mStatus, 500) << "a request has no status of its own";
}

TEST(HttpFraming, FixedAnswers) {
    tAutoRefCount<cZKPacketHeaderHTTP> http(new ZK_NEW(kMemNetwork, "cZKPacketHeaderHTTP") cZKPacketHeaderHTTP());
    EXPECT_EQ(http->GetClassId(), 230u);
    EXPECT_EQ(http->GetNextClassId(), 230u);
    EXPECT_EQ(http->GetMaxPartSize(), 131072u);
    EXPECT_EQ(http->GetByteOrder(), 0);
    EXPECT_EQ(http->GetPacketSize(), 0u);
    EXPECT_EQ(http->GetPartCount(), 0u);
    http->Init(5);
    EXPECT_EQ(http->GetId(), 5u);
    EXPECT_EQ(http->GetPartCount(), 1u);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_FALSE(http->QueryResponse(kIID_cZKHttpResponse, nullptr));
    EXPECT_TRUE(http->QueryInterface(229, &out));
    http->Release();
    EXPECT_TRUE(http->QueryInterface(1, &out));
    http->Release();
    EXPECT_FALSE(http->QueryInterface(2, &out));
    tAutoRefCount<cZKPacketHeaderHTTPToWebSocket> upgrade(
        new ZK_NEW(kMemNetwork, "cZKPacketHeaderHTTPToWebSocket") cZKPacketHeaderHTTPToWebSocket());
    EXPECT_EQ(upgrade->GetClassId(), 407u);
    EXPECT_EQ(upgrade->GetNextClassId(), 408u);
    // A framing without a direction it knows is never delivered.
    auto packet = Framed(http, "x", 2);
    EXPECT_FALSE(http->Finalize(nullptr));
}

TEST(WebSocketFraming, HeaderFields) {
    tAutoRefCount<cZKPacketHeaderWebSocket> ws(new ZK_NEW(kMemNetwork, "cZKPacketHeaderWebSocket") cZKPacketHeaderWebSocket());
    ws->Init(2);
    auto packet = Framed(ws, std::string("\x81"), 2);
    EXPECT_EQ(ws->ValidatePacket(1), cIZKPacketHeader::kIncomplete);
    packet->Write("\xFE", 1);  // masked, 16-bit length follows
    EXPECT_EQ(ws->ValidatePacket(1), cIZKPacketHeader::kIncomplete);
    packet->Write("\x00\x03\xA1\xB2\xC3\xD4xyz", 9);
    EXPECT_EQ(ws->ValidatePacket(9), cIZKPacketHeader::kComplete);
    EXPECT_EQ(ws->mFrameWord, 0x81FE);
    EXPECT_EQ(ws->mPayloadLength, 3u);
    EXPECT_EQ(ws->mMaskingKey, 0xA1B2C3D4u);
    EXPECT_EQ(ws->GetHeaderSize(), 8u);
    EXPECT_TRUE(ws->IsFinal());
    EXPECT_EQ(ws->GetOpcode(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(packet->GetData()) + 8, 3), "xyz") << "payload stays masked as sent";
    EXPECT_EQ(ws->GetClassId(), 406u);
    EXPECT_EQ(ws->GetNextClassId(), 406u);
    EXPECT_EQ(ws->GetDirection(), 2);
    EXPECT_FALSE(ws->IsChunked());
}

TEST(WebSocketFraming, ContinuationFrameIsItsOwnPacket) {
    auto connection = Outgoing();
    cFramingDriver driver(kCID_cZKPacketHeaderWebSocket, 2, connection);
    const std::string frames = std::string("\x01\x02he", 4) + std::string("\x80\x01y", 3);
    driver.Read(frames.data(), frames.size());
    ASSERT_EQ(driver.mDelivered.size(), 2u);
    EXPECT_EQ(driver.mDelivered[1].mContentSize, 1u);
    EXPECT_NE(driver.mDelivered[0].mId, driver.mDelivered[1].mId);
}

TEST(StreamFraming, LineContentSizeAndTail) {
    tAutoRefCount<cZKPacketHeaderTelnet> telnet(new ZK_NEW(kMemNetwork, "cZKPacketHeaderTelnet") cZKPacketHeaderTelnet());
    telnet->Init(4);
    auto packet = Framed(telnet, "abc", 2);
    EXPECT_EQ(telnet->ValidatePacket(3), cIZKPacketHeader::kIncomplete);
    EXPECT_TRUE(telnet->IsIncomplete());
    EXPECT_FALSE(telnet->HasOverflow());
    packet->Write("\r\nde", 4);
    EXPECT_EQ(telnet->ValidatePacket(4), cIZKPacketHeader::kCompleteWithOverflow);
    EXPECT_EQ(telnet->GetContentSize(), 5u);
    EXPECT_EQ(telnet->GetOverflowSize(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(telnet->GetOverflowData()), 2), "de");
    telnet->TruncateOverflow();
    EXPECT_EQ(packet->GetSize(), 5u);
    EXPECT_EQ(telnet->GetPartIndex(), 1u);
    EXPECT_EQ(telnet->GetPartCount(), 0u);
    EXPECT_EQ(telnet->GetContentType(), cIZKPacketHeader::kTextData);
    EXPECT_EQ(telnet->GetMaxPartSize(), 32768u);
    tAutoRefCount<cZKPacketHeaderSMTP> smtp(new ZK_NEW(kMemNetwork, "cZKPacketHeaderSMTP") cZKPacketHeaderSMTP());
    EXPECT_EQ(smtp->GetMaxPartSize(), 65536u);
    EXPECT_EQ(smtp->GetClassId(), 319u);
}

TEST(StreamFraming, PendingHoldsAndIsCapped) {
    tAutoRefCount<cZKPacketHeaderPending> pending(new ZK_NEW(kMemNetwork, "cZKPacketHeaderPending") cZKPacketHeaderPending());
    auto packet = Framed(pending, "line\n", 2);
    EXPECT_EQ(pending->ValidatePacket(5), cIZKPacketHeader::kIncomplete);
    EXPECT_EQ(pending->CompleteAtEnd(), cIZKPacketHeader::kIncomplete);
    const std::string block(1 << 20, 'z');
    for (int i = 0; i < 16; ++i) packet->Write(block.data(), block.size());
    EXPECT_EQ(pending->ValidatePacket(block.size()), cIZKPacketHeader::kCorrupt) << "more than 16 MiB held";
    EXPECT_EQ(pending->GetClassId(), 408u);
}

TEST(StreamFraming, BitTorrentSizes) {
    tAutoRefCount<cZKPacketHeaderBitTorrentHandshake> hs(
        new ZK_NEW(kMemNetwork, "cZKPacketHeaderBitTorrent") cZKPacketHeaderBitTorrentHandshake());
    auto packet = Framed(hs, std::string(1, '\x13'), 2);
    EXPECT_EQ(hs->ComputeContentSize(), 0u) << "not all 48 bytes yet";
    packet->Write(std::string(47, 'x').data(), 47);
    EXPECT_EQ(hs->ComputeContentSize(), 48u);
    EXPECT_EQ(hs->GetByteOrder(), 1);
    EXPECT_EQ(hs->GetNextClassId(), 316u);

    tAutoRefCount<cZKPacketHeaderBitTorrentMessage> msg(
        new ZK_NEW(kMemNetwork, "cZKPacketHeaderBitTorrent") cZKPacketHeaderBitTorrentMessage());
    auto three = Framed(msg, std::string("\0\0\0", 3), 2);
    EXPECT_EQ(msg->ValidatePacket(3), cIZKPacketHeader::kIncomplete);
    EXPECT_EQ(three->GetIStream()->GetByteOrder(), 1) << "values read from the packet are big-endian";
    tAutoRefCount<cZKPacketHeaderBitTorrentPeerId> peer(
        new ZK_NEW(kMemNetwork, "cZKPacketHeaderBitTorrent") cZKPacketHeaderBitTorrentPeerId());
    EXPECT_EQ(peer->ComputeContentSize(), 20u);
    EXPECT_EQ(peer->GetNextClassId(), 314u);
    three->Write("\x05", 1);
    EXPECT_EQ(msg->ValidatePacket(1), cIZKPacketHeader::kComplete);
    EXPECT_EQ(msg->GetHeaderSize(), 4u);
    EXPECT_EQ(msg->GetContentSize(), 5u);
    EXPECT_TRUE(msg->IsIncomplete());
    EXPECT_EQ(msg->GetOverflowSize(), 0u) << "never wraps below the message end";
    EXPECT_EQ(msg->GetOverflowData(), nullptr);
}
