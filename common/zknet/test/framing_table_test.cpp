// One table of byte streams, each fed to its framing in one read and again one byte per read,
// through the pool's steps on a fake connection: what each delivered packet reports (header and
// content size, part index and count, status, the connection's flags after it), what the first
// deciding result was, what stays pending and how the connection ends.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framing_driver.h"
#include "zkassert_capture.h"

using nettest::cDelivery;
using nettest::cFakeConnection;
using nettest::cFramingDriver;

namespace {

constexpr int32 kAny = -2;
constexpr int32 kOpen = cFramingDriver::kOpen;
constexpr int32 kClosed = 0;
constexpr uint32 kKeep = cIZKConnection::kFlagsKeepAlive;
constexpr uint32 kSingle = cIZKConnection::kFlagsSingleUse;

struct cExpect {
    uint64 mHeader;
    uint64 mContent;
    uint64 mSize;
    uint32 mIndex;
    uint32 mCount;
    uint32 mFlags;
    int32 mStatus = kAny;
};

struct cRow {
    const char* mName;
    uint32 mClassId;
    int32 mDirection;
    std::string mInput;
    bool mClose;
    // The first result other than kIncomplete when everything arrives in one read.
    int32 mFirstResult;
    std::vector<cExpect> mDeliveries;
    int32 mEnd;  // kOpen, kCorrupt, or kClosed (single use or peer close)
    uint64 mPending;
    bool mInvalid = false;  // a read was dropped as kInvalid
    // Where one byte per read differs from one read (a line framing delivers each line as it
    // comes).
    std::optional<std::vector<cExpect>> mBytewise = std::nullopt;
    std::optional<uint64> mBytewisePending = std::nullopt;
    std::optional<int32> mBytewiseEnd = std::nullopt;
    bool mBlockOnly = false;
};

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

std::string Filler(size_t n, char seed = 'a') {
    std::string s(n, seed);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
    return s;
}

// A response head of exactly `total` bytes ending in the blank line.
std::string HeadOfSize(size_t total, const std::string& fields) {
    const std::string start = "HTTP/1.1 200 OK\r\n" + fields;
    const std::string pad = "X-Pad: ";
    const size_t fixed = start.size() + pad.size() + 2 + 2;
    return start + pad + std::string(total - fixed, 'p') + "\r\n\r\n";
}

const std::string kKeepAlive = "Connection: keep-alive\r\n";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeepAlive + "\r\n";

std::string Chunked(const std::vector<std::string>& chunks) {
    std::string s;
    for (const std::string& c : chunks) {
        char line[32];
        snprintf(line, sizeof line, "%zx\r\n", c.size());
        s += line + c + "\r\n";
    }
    return s + "0\r\n\r\n";
}

std::vector<cRow> Rows() {
    std::vector<cRow> rows;
    const int32 req = cIZKPacketHeader::kDirectionRequest;
    const int32 resp = cIZKPacketHeader::kDirectionResponse;
    const int32 stream = cIZKPacketHeader::kDirectionStream;
    const uint32 http = kCID_cZKPacketHeaderHTTP;

    // Requests on an accepted connection.
    rows.push_back({"get_18_bytes", http, req, "GET / HTTP/1.1\r\n\r\n", false, 5, {{18, 0, 18, 0, 1, 0}}, kOpen, 0});
    rows.push_back({"header_17_bytes_corrupt", http, req, "GET / HTTP/1.\r\n\r\n", false, 2, {}, 2, 0});
    // Any method token makes a request (the server answers one it does not serve); other bytes do not.
    rows.push_back({"lower_case_method_parses", http, req, "get / HTTP/1.1\r\n\r\n", false, 5, {{18, 0, 18, 0, 1, 0}}, kOpen, 0});
    rows.push_back({"unknown_method_parses", http, req, "BREW / HTTP/1.1\r\n\r\n", false, 5, {{19, 0, 19, 0, 1, 0}}, kOpen, 0});
    rows.push_back({"not_a_method_corrupt", http, req, "{\"a\":1} / HTTP/1.1\r\n\r\n", false, 2, {}, 2, 0});
    rows.push_back({"mixed_case_method_passes", http, req, "Get / HTTP/1.1\r\n\r\n", false, 5, {{18, 0, 18, 0, 1, 0}}, kOpen, 0});
    const std::string post3 = "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
    rows.push_back({"request_body_by_length", http, req, post3 + "abc", false, 5, {{post3.size(), 3, post3.size() + 3, 0, 1, 0}},
                    kOpen, 0});
    rows.push_back({"request_without_length_has_no_body", http, req,
                    "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", false, 4,
                    {{19, 0, 19, 0, 1, 0}, {19, 0, 19, 0, 1, 0}}, kOpen, 0});
    const std::string post0 = "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    rows.push_back({"request_length_0_complete", http, req, post0, false, 5, {{post0.size(), 0, post0.size(), 0, 1, 0}}, kOpen, 0});
    // Heads a server must refuse are held for its answer (400, 431), never delivered as requests.
    const std::string badLength = "POST /x HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n";
    rows.push_back({"invalid_content_length_held_for_the_answer", http, req, badLength, false, -1, {}, kOpen,
                    badLength.size()});
    const std::string bigHead = "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'b');
    rows.push_back({"head_over_64k_held_for_the_answer", http, req, bigHead, false, -1, {}, kOpen, bigHead.size()});

    // Responses on a connection this program opened.
    const std::string ok10 = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + kKeepAlive + "\r\n";
    rows.push_back({"length_10_with_15_gives_overflow_5", http, resp, ok10 + Filler(15), false, 4,
                    {{ok10.size(), 10, ok10.size() + 10, 0, 1, kKeep, 200}}, kOpen, 5});
    {
        const std::string head = HeadOfSize(300, "Content-Length: 300000\r\n" + kKeepAlive);
        rows.push_back({"three_parts_keep_alive", http, resp, head + Filler(300000), false, 3,
                        {{300, 300000, 131072, 0, 3, kKeep}, {0, 169228, 131072, 1, 3, kKeep}, {0, 38156, 38156, 2, 3, kKeep}},
                        kOpen, 0});
        const std::string closing = HeadOfSize(300, "Content-Length: 300000\r\nConnection: close\r\n");
        rows.push_back({"three_parts_close_only_last_single_use", http, resp, closing + Filler(300000), false, 3,
                        {{300, 300000, 131072, 0, 3, 0}, {0, 169228, 131072, 1, 3, 0}, {0, 38156, 38156, 2, 3, kSingle}},
                        kClosed, 0});
    }
    {
        // HTTP/1.1 keeps the connection unless a Connection token says "close".
        const std::string noField = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
        rows.push_back({"no_connection_field_keeps_http_1_1", http, resp, noField + "ok", false, 5,
                        {{noField.size(), 2, noField.size() + 2, 0, 1, kKeep}}, kOpen, 0});
        const std::string upgrade = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Upgrade\r\n\r\n";
        rows.push_back({"connection_upgrade_on_a_200_keeps", http, resp, upgrade + "ok", false, 5,
                        {{upgrade.size(), 2, upgrade.size() + 2, 0, 1, kKeep}}, kOpen, 0});
        const std::string ka = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\n";
        rows.push_back({"keep_alive_any_case", http, resp, ka + "ok", false, 5, {{ka.size(), 2, ka.size() + 2, 0, 1, kKeep}},
                        kOpen, 0});
        const struct {
            const char* mName;
            const char* mFields;
            uint32 mFlags;
        } persistence[] = {
            {"close_any_case_single_use", "Connection: CLOSE\r\n", kSingle},
            {"close_in_a_list_single_use", "Connection: Upgrade ,close\r\n", kSingle},
            {"close_beside_keep_alive_single_use", "Connection: keep-alive, close\r\n", kSingle},
            {"close_in_a_repeated_field_single_use", "Connection: keep-alive\r\nConnection: close\r\n", kSingle},
            {"token_only_like_close_keeps", "Connection: closed, x-close\r\n", kKeep},
            {"empty_connection_field_keeps", "Connection:\r\n", kKeep},
        };
        for (const auto& p : persistence) {
            const std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") + p.mFields + "\r\n";
            rows.push_back({p.mName, http, resp, head + "ok", false, 5, {{head.size(), 2, head.size() + 2, 0, 1, p.mFlags}},
                            p.mFlags == kSingle ? kClosed : kOpen, 0});
        }
        // An answer whose length only the close tells ends its connection, whatever it says.
        const std::string byClose = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n";
        rows.push_back({"keep_alive_without_a_length_ends_at_close", http, resp, byClose + "hello", true, -1,
                        {{byClose.size(), 5, byClose.size() + 5, 0, 1, kSingle, 200}}, kClosed, 0});
    }
    rows.push_back({"chunked_body", http, resp, kChunkedHead + "5\r\nhello\r\n0\r\n\r\n", false, 5,
                    {{kChunkedHead.size(), 5, kChunkedHead.size() + 5, 0, 1, kKeep}}, kOpen, 0});
    rows.push_back({"chunk_extension", http, resp, kChunkedHead + "5;name=v\r\nhello\r\n0\r\n\r\n", false, 5,
                    {{kChunkedHead.size(), 5, kChunkedHead.size() + 5, 0, 1, kKeep}}, kOpen, 0});
    rows.push_back({"chunk_size_blank_before_extension", http, resp, kChunkedHead + "5 ;x\r\nhello\r\n0\r\n\r\n", false, 5,
                    {{kChunkedHead.size(), 5, kChunkedHead.size() + 5, 0, 1, kKeep}}, kOpen, 0});
    {
        const std::string mixed = "HTTP/1.1 200 OK\r\nTransfer-Encoding: ChUnKeD\r\n" + kKeepAlive + "\r\n";
        rows.push_back({"chunked_any_case", http, resp, mixed + "3\r\nabc\r\n0\r\n\r\n", false, 5,
                        {{mixed.size(), 3, mixed.size() + 3, 0, 1, kKeep}}, kOpen, 0});
    }
    rows.push_back({"chunked_trailer_accepted", http, resp, kChunkedHead + "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", false, 5,
                    {{kChunkedHead.size(), 5, kChunkedHead.size() + 5, 0, 1, kKeep}}, kOpen, 0});
    rows.push_back({"bad_chunk_size_corrupt", http, resp, kChunkedHead + "zz\r\nhello\r\n0\r\n\r\n", false, 2, {}, 2, 0});
    rows.push_back({"chunk_size_with_junk_corrupt", http, resp, kChunkedHead + "5 x\r\nhello\r\n0\r\n\r\n", false, 2, {}, 2,
                    0});
    rows.push_back({"chunk_without_crlf_corrupt", http, resp, kChunkedHead + "5\r\nhelloXX0\r\n\r\n", false, 2, {}, 2, 0});
    {
        const std::string body = Chunked({Filler(0x10000, 'c'), Filler(140000 - 0x10000, 'd')});
        const std::string next = "HTTP/1.1 204 No Content\r\n" + kKeepAlive + "\r\n";
        rows.push_back({"bytes_after_large_chunked_body_kept", http, resp, kChunkedHead + body + next, false, 4,
                        {{kChunkedHead.size(), 140000, kChunkedHead.size() + 140000, 0, 1, kKeep, 200},
                         {next.size(), 0, next.size(), 0, 1, kKeep, 204}},
                        kOpen, 0});
    }
    {
        const std::string noContent = "HTTP/1.1 204 No Content\r\n" + kKeepAlive + "\r\n";
        rows.push_back({"status_204_complete_at_head", http, resp, noContent, false, 5,
                        {{noContent.size(), 0, noContent.size(), 0, 1, kKeep, 204}}, kOpen, 0});
        const std::string notModified = "HTTP/1.1 304 Not Modified\r\n" + kKeepAlive + "\r\n";
        rows.push_back({"status_304_complete_at_head", http, resp, notModified, false, 5,
                        {{notModified.size(), 0, notModified.size(), 0, 1, kKeep, 304}}, kOpen, 0});
        const std::string zero = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + kKeepAlive + "\r\n";
        rows.push_back({"length_0_complete_at_head", http, resp, zero, false, 5,
                        {{zero.size(), 0, zero.size(), 0, 1, kKeep, 200}}, kOpen, 0});
    }
    {
        const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + kKeepAlive + "\r\n";
        rows.push_back({"continue_dropped_before_200", http, resp, cont + ok + "ok", false, 5,
                        {{ok.size(), 2, ok.size() + 2, 0, 1, kKeep, 200}}, kOpen, 0});
    }
    {
        const std::string sw = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        const std::string frame = Bytes({0x81, 0x02, 'h', 'i'});
        const uint32 up = kCID_cZKPacketHeaderHTTPToWebSocket;
        cRow withFrame{"upgrade_101_keeps_following_frame", up, resp, sw + frame, false, 5,
                       {{sw.size(), 4, sw.size() + 4, 0, 1, 0, 101}}, kOpen, 0};
        // One byte per read: the answer is whole at its blank line; the frame is held pending.
        withFrame.mBytewise = std::vector<cExpect>{{sw.size(), 0, sw.size(), 0, 1, 0, 101}};
        withFrame.mBytewisePending = 4;
        rows.push_back(withFrame);
        rows.push_back({"upgrade_101_alone_completes_at_once", up, resp, sw, false, 5, {{sw.size(), 0, sw.size(), 0, 1, 0, 101}},
                        kOpen, 0});
        // A frame cut by the end of the read is no body: it waits, to be framed whole after the
        // switch.
        const std::string half = Bytes({0x82, 0x06, 'a', 'b', 'c'});
        cRow withHalf{"upgrade_101_keeps_whole_frames_and_leaves_half_a_frame", up, resp, sw + frame + half, false, 4,
                      {{sw.size(), 4, sw.size() + 4, 0, 1, 0, 101}}, kOpen, half.size()};
        withHalf.mBytewise = std::vector<cExpect>{{sw.size(), 0, sw.size(), 0, 1, 0, 101}};
        withHalf.mBytewisePending = frame.size() + half.size();
        rows.push_back(withHalf);
    }
    {
        const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
        rows.push_back({"close_delimited_ends_at_close", http, resp, head + "hello", true, -1,
                        {{head.size(), 5, head.size() + 5, 0, 1, kSingle, 200}}, kClosed, 0});
        const size_t total = head.size() + 200000;
        rows.push_back({"close_delimited_in_parts", http, resp, head + Filler(200000), true, 3,
                        {{head.size(), 131072 - head.size(), 131072, 0, 2, 0}, {0, total - 131072, total - 131072, 1, 2, kSingle}},
                        kClosed, 0});
        rows.push_back({"close_delimited_open_until_close", http, resp, head + "hello", false, -1, {}, kOpen, head.size() + 5});
    }

    // Websocket frames.
    const uint32 ws = kCID_cZKPacketHeaderWebSocket;
    rows.push_back({"ws_length_0", ws, stream, Bytes({0x89, 0x00}), false, 5, {{2, 0, 2, 0, 1, 0}}, kOpen, 0});
    rows.push_back({"ws_length_125", ws, stream, Bytes({0x81, 0x7D}) + Filler(125), false, 5, {{2, 125, 127, 0, 1, 0}}, kOpen, 0});
    rows.push_back({"ws_length_126_16bit", ws, stream, Bytes({0x82, 0x7E, 0x01, 0x00}) + Filler(256), false, 5,
                    {{4, 256, 260, 0, 1, 0}}, kOpen, 0});
    rows.push_back({"ws_length_127_64bit", ws, stream, Bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0x11, 0x70}) + Filler(70000), false, 5,
                    {{10, 70000, 70010, 0, 1, 0}}, kOpen, 0});
    rows.push_back({"ws_masked", ws, stream, Bytes({0x81, 0x85, 1, 2, 3, 4}) + Filler(5), false, 5, {{6, 5, 11, 0, 1, 0}}, kOpen, 0});
    rows.push_back({"ws_two_frames_and_a_byte", ws, stream, Bytes({0x81, 0x01, 'a', 0x8A, 0x00, 0x81}), false, 4,
                    {{2, 1, 3, 0, 1, 0}, {2, 0, 2, 0, 1, 0}}, kOpen, 1});
    {
        // Unknown opcodes are framed like any frame: the websocket reading them fails the
        // connection with 1002.
        rows.push_back({"ws_opcode_3_framed", ws, stream, Bytes({0x83, 0x00}), false, 5, {{2, 0, 2, 0, 1, 0}}, kOpen, 0});
        rows.push_back({"ws_opcode_11_framed", ws, stream, Bytes({0x8B, 0x00}), false, 5, {{2, 0, 2, 0, 1, 0}}, kOpen, 0});
    }
    rows.push_back({"ws_length_over_cap_corrupt", ws, stream, Bytes({0x82, 0x7F, 0, 0, 0, 0, 0x01, 0, 0, 1}), false, 2, {}, 2, 0});
    rows.push_back({"ws_length_top_bit_corrupt", ws, stream, Bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 5}), false, 2, {}, 2, 0});

    // Line, pending, BitTorrent and raw framings.
    const uint32 telnet = kCID_cZKPacketHeaderTelnet;
    {
        cRow lines{"two_lines_and_a_half", telnet, stream, "PRIVMSG a\r\nPING b\nhal", false, 4, {{0, 18, 18, 1, 0, 0}}, kOpen, 3};
        lines.mBytewise = std::vector<cExpect>{{0, 11, 11, 1, 0, 0}, {0, 7, 7, 1, 0, 0}};
        rows.push_back(lines);
        rows.push_back({"lone_cr_ends_no_line", telnet, stream, "abc\r", false, -1, {}, kOpen, 4});
        rows.push_back({"no_line_feed_tail_over_16k_corrupt", telnet, stream, Filler(17000), false, 2, {}, 2, 0});
        cRow tail{"tail_over_16k_after_line_corrupt", telnet, stream, "ok\n" + Filler(17000), false, 2, {}, 2, 0};
        tail.mBytewise = std::vector<cExpect>{{0, 3, 3, 1, 0, 0}};
        rows.push_back(tail);
        cRow smtp{"smtp_lines", kCID_cZKPacketHeaderSMTP, stream, "250 OK\r\n250 X\r\n", false, 5, {{0, 15, 15, 1, 0, 0}}, kOpen, 0};
        smtp.mBytewise = std::vector<cExpect>{{0, 8, 8, 1, 0, 0}, {0, 7, 7, 1, 0, 0}};
        rows.push_back(smtp);
    }
    rows.push_back({"pending_never_delivers", kCID_cZKPacketHeaderPending, stream, "any\nbytes\n", true, -1, {}, kClosed, 0});
    {
        const std::string handshake = Bytes({19}) + "BitTorrent protocol" + std::string(8, '\0') + Filler(20, 'h');
        cRow bt{"bittorrent_handshake_48", kCID_cZKPacketHeaderBitTorrentHandshake, stream, handshake, false, 5,
                {{0, 48, 48, 0, 1, 0}}, kOpen, 0};
        bt.mBlockOnly = true;  // delivered as soon as its first byte is there
        rows.push_back(bt);
        cRow msg{"bittorrent_message_prefix", kCID_cZKPacketHeaderBitTorrentMessage, stream, Bytes({0, 0, 0, 5}), false, 5,
                 {{4, 5, 4, 0, 1, 0}}, kOpen, 0};
        msg.mBlockOnly = true;
        rows.push_back(msg);
    }
    {
        cRow raw{"raw_passes_bytes", kCID_cZKPacketHeaderRaw, stream, "\x01\x02\x03", false, 5, {{0, 3, 3, 0, 1, 0}}, kOpen, 0};
        raw.mBlockOnly = true;  // one packet per read, whatever the read held
        rows.push_back(raw);
    }
    return rows;
}

void Check(const cRow& row, bool bytewise) {
    SCOPED_TRACE(std::string(row.mName) + (bytewise ? " (one byte per read)" : " (one read)"));
    const bool accepted = row.mDirection == cIZKPacketHeader::kDirectionRequest;
    tAutoRefCount<cFakeConnection> connection(
        new cFakeConnection(7, accepted ? cIZKConnection::kTypeIncoming : cIZKConnection::kTypeOutgoing));
    cFramingDriver driver(row.mClassId, row.mDirection, connection);
    if (bytewise) {
        for (char c : row.mInput) driver.Read(&c, 1);
    } else {
        driver.Read(row.mInput.data(), row.mInput.size());
    }
    if (row.mClose) driver.Close();

    if (!bytewise) {
        int32 first = -1;
        for (int32 r : driver.mResults) {
            if (r != cIZKPacketHeader::kIncomplete) {
                first = r;
                break;
            }
        }
        EXPECT_EQ(first, row.mFirstResult) << "first deciding result";
    }
    const std::vector<cExpect>& want = bytewise && row.mBytewise ? *row.mBytewise : row.mDeliveries;
    ASSERT_EQ(driver.mDelivered.size(), want.size()) << "deliveries";
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("delivery " + std::to_string(i));
        const cDelivery& d = driver.mDelivered[i];
        EXPECT_EQ(d.mHeaderSize, want[i].mHeader) << "header size";
        EXPECT_EQ(d.mContentSize, want[i].mContent) << "content size";
        EXPECT_EQ(d.mPacketSize, want[i].mSize) << "packet size";
        EXPECT_EQ(d.mPartIndex, want[i].mIndex) << "part index";
        EXPECT_EQ(d.mPartCount, want[i].mCount) << "part count";
        EXPECT_EQ(d.mFlags, want[i].mFlags) << "connection flags";
        if (want[i].mStatus != kAny) {
            EXPECT_EQ(d.mStatus, want[i].mStatus) << "status";
        }
        EXPECT_TRUE(nettest::DeliveryIsSound(d, connection));
    }
    // The parts of one message share its id; different messages do not.
    for (size_t i = 1; i < driver.mDelivered.size(); ++i) {
        const bool samePart = row.mClassId == kCID_cZKPacketHeaderHTTP && driver.mDelivered[i].mPartIndex > 0;
        if (samePart) {
            EXPECT_EQ(driver.mDelivered[i].mId, driver.mDelivered[i - 1].mId);
        }
    }
    const uint64 pending = bytewise && row.mBytewisePending ? *row.mBytewisePending : row.mPending;
    EXPECT_EQ(driver.PendingSize(), pending) << "bytes left pending (overflow)";
    const int32 end = bytewise && row.mBytewiseEnd ? *row.mBytewiseEnd : row.mEnd;
    EXPECT_EQ(driver.mStopped, end) << "how the connection ended";
    EXPECT_EQ(driver.mInvalidReads > 0, row.mInvalid) << "a read dropped as invalid";
}

class FramingTable : public ::testing::TestWithParam<cRow> {};

void PrintTo(const cRow& row, std::ostream* os) { *os << row.mName; }

}  // namespace

TEST_P(FramingTable, OneRead) {
    cZKAssertCapture asserts;
    Check(GetParam(), false);
}

TEST_P(FramingTable, OneBytePerRead) {
    if (GetParam().mBlockOnly) GTEST_SKIP() << "the framing delivers the start of a message";
    cZKAssertCapture asserts;
    Check(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FramingTable, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<cRow>& info) { return std::string(info.param.mName); });
