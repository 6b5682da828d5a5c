// The connection and packet events, the net factory and the shared connection-id counter.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "framing_driver.h"
#include "zkassert_capture.h"
#include "zknetevents.h"
#include "zknetfactory.h"

using nettest::cFakeConnection;
using nettest::cFramingDriver;

namespace {

// The packet of one HTTP response with `body`, as the pool delivers it.
nettest::cDelivery Response(const std::string& body, cFakeConnection* connection) {
    // The driver plays the part of the pool: it takes the raw bytes of the response and collects
    // what the HTTP framing hands out in mDelivered.
    cFramingDriver driver(kCID_cZKPacketHeaderHTTP, 0, connection);
    // Content-Length is taken from the body itself, so the framing sees a complete response in a
    // single read; {"a":1} announces 7 bytes.
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
    driver.Read(text.data(), text.size());
    // An ASSERT cannot be used in a function that returns a value, so the check is an EXPECT and
    // the next line has to cope with an empty list.
    EXPECT_EQ(driver.mDelivered.size(), 1u);
    return driver.mDelivered.empty() ? nettest::cDelivery() : driver.mDelivered[0];
}

// Fills in just the two members that the accessors work from. A test may set either back to null
// afterwards to see what the accessors answer then.
tAutoRefCount<cZKEvent_OnPacket> PacketEvent(cIZKPacket* packet, cIZKConnection* connection) {
    tAutoRefCount<cZKEvent_OnPacket> e(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnPacket") cZKEvent_OnPacket());
    e->mpPacket = packet;
    e->mpConnection = connection;
    return e;
}

}  // namespace

TEST(NetEvents, ANewConnectionEventReadsAsFailed) {
    tAutoRefCount<cZKEvent_OnConnection> e(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnConnection") cZKEvent_OnConnection());
    // The result starts as failed, so an event that nobody filled in cannot pass for a successful
    // connect.
    EXPECT_EQ(e->mResult, cZKEvent_OnConnection::kFailed);
    EXPECT_EQ(e->mText.Length(), 0u);
    EXPECT_EQ(e->mRetryCount, 0);
    EXPECT_EQ(e->GetConnectionId(), 0u);
    EXPECT_EQ(e->GetEventID(), 222u);
    EXPECT_STREQ(e->GetName(), "cZKEvent_OnConnection");
    // The 42 given to the fake is its id. The event stores no id of its own: GetConnectionId
    // answers 0 until mpConnection is set and then asks the connection.
    tAutoRefCount<cFakeConnection> connection(new cFakeConnection(42));
    e->mpConnection = connection.Get();
    EXPECT_EQ(e->GetConnectionId(), 42u);
}

TEST(NetEvents, PacketAccessorsReadTheFraming) {
    // The last argument is the protocol number that GetProtocol reads back through the event
    // below.
    tAutoRefCount<cFakeConnection> connection(new cFakeConnection(8, cIZKConnection::kTypeOutgoing, 2));
    const nettest::cDelivery d = Response("{\"a\":1}", connection);
    auto e = PacketEvent(d.mPacket, connection);
    EXPECT_EQ(e->GetEventID(), 223u);
    EXPECT_STREQ(e->GetName(), "cZKEvent_OnPacket");
    EXPECT_EQ(e->GetConnectionId(), 8u);
    EXPECT_EQ(e->GetProtocol(), 2u);
    EXPECT_EQ(e->GetStatusCode(), 200);
    EXPECT_EQ(e->GetContentSize(), 7u);
    EXPECT_EQ(e->GetHeaderLength(), d.mHeaderSize);
    // The string is built with an explicit length because the payload is a piece of the packet and
    // need not end in a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e->GetPayload()), 7), "{\"a\":1}");
    EXPECT_EQ(e->GetContentType(), cIZKPacketHeader::kJsonData);
    EXPECT_EQ(e->GetHeaderId(), d.mId);
    EXPECT_EQ(e->GetPartIndex(), 0u);
    EXPECT_EQ(e->GetPartCount(), 1u);
    // Without its connection the event still has a packet, but the id and the protocol come from
    // the connection and fall back to 0.
    e->mpConnection = nullptr;
    EXPECT_EQ(e->GetConnectionId(), 0u);
    EXPECT_EQ(e->GetProtocol(), 0u);
}

TEST(NetEvents, GetJsonOnGoodAndBadBodies) {
    tAutoRefCount<cFakeConnection> connection(new cFakeConnection(1));
    const struct {
        const char* body;
        bool ok;
    } cases[] = {
        {"{\"name\": \"chirp\", \"n\": [1, 2]}", true},
        {"// a comment\n{\"x\": true}", true},
        {"[1, 2", false},
        {"not json", false},
        {"{\"a\": }", false},
    };
    // The second case starts with a comment line, which the parser has to accept. The last three
    // are cut short, no JSON at all, and a member without a value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const nettest::cDelivery d = Response(c.body, connection);
        auto e = PacketEvent(d.mPacket, connection);
        // Starts as the number 7 so that the isNull check below means something: a failed GetJson
        // has to clear the value, not merely leave it alone.
        Json::Value v(7);
        EXPECT_EQ(e->GetJson(v), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(v.isNull()) << "nothing half-parsed is handed out";
        }
    }
    const nettest::cDelivery good = Response("{\"name\": \"chirp\"}", connection);
    Json::Value v;
    // The event is a temporary that ends with this statement, so the next line reads the parsed
    // value without it.
    ASSERT_TRUE(PacketEvent(good.mPacket, connection)->GetJson(v));
    EXPECT_EQ(v["name"].asString(), "chirp");
}

TEST(NetEvents, GetJsonRefusesDeepNestingWithoutThrowing) {
    tAutoRefCount<cFakeConnection> connection(new cFakeConnection(1));
    // 5000 opening and 5000 closing brackets are well-formed JSON, so a refusal can only come from
    // the depth. An exception leaving GetJson would fail the test as well.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const nettest::cDelivery d = Response(deep, connection);
    Json::Value v;
    EXPECT_FALSE(PacketEvent(d.mPacket, connection)->GetJson(v));
}

TEST(NetEvents, GetJsonReadsOnlyTheBytesOfThePart) {
    // The first part of a long body reports the whole content size; parsing must stop at the
    // packet's end (ASan would see a read beyond it).
    tAutoRefCount<cFakeConnection> connection(new cFakeConnection(1));
    cFramingDriver driver(kCID_cZKPacketHeaderHTTP, 0, connection);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nConnection: keep-alive\r\n\r\n";
    // Head and body together make exactly 131072 bytes: the head has 67, then come one bracket and
    // 131004 spaces.
    const std::string text = head + "[" + std::string(131072 - head.size() - 1, ' ');
    driver.Read(text.data(), text.size());
    ASSERT_EQ(driver.mDelivered.size(), 0u);
    // At exactly 131072 bytes nothing is delivered yet; one byte more makes the framing hand out
    // the first part.
    driver.Read(" ", 1);
    ASSERT_EQ(driver.mDelivered.size(), 1u);
    auto e = PacketEvent(driver.mDelivered[0].mPacket, connection);
    EXPECT_EQ(e->GetContentSize(), 200000u);
    // The part holds 131072 bytes including the head, so its payload is 131072 - 67 = 131005
    // bytes, far fewer than the 200000 announced.
    EXPECT_EQ(e->GetPayloadSize(), 131072u - head.size());
    Json::Value v;
    // An opening bracket followed by spaces is incomplete JSON, so the parse has to fail at the
    // end of the part.
    EXPECT_FALSE(e->GetJson(v));
}

TEST(NetEvents, AccessorsWithoutAPacketAssertAndAnswerZero) {
    // Set up before the accessors run, so that the assertion they raise is recorded and can be
    // looked up at the end.
    cZKAssertCapture asserts;
    tAutoRefCount<cZKEvent_OnPacket> e(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnPacket") cZKEvent_OnPacket());
    EXPECT_EQ(e->GetConnectionId(), 0u);
    EXPECT_EQ(e->GetContentSize(), 0u);
    EXPECT_EQ(e->GetPayload(), nullptr);
    Json::Value v;
    EXPECT_FALSE(e->GetJson(v));
    EXPECT_TRUE(asserts.Saw("cZKEvent_OnPacket without a packet"));
}

TEST(NetFactory, InitAndShutdownTwice) {
    tAutoRefCount<cZKNetFactory> factory(new ZK_NEW(kMemSystem, "cZKNetFactory") cZKNetFactory());
    EXPECT_STREQ(factory->GetName(), "net");
    EXPECT_FALSE(factory->Shutdown()) << "before Init";
    ASSERT_TRUE(factory->Init());
    // Kept to compare with the count after the second Init, which must return false and add no
    // class.
    const size_t classes = factory->GetClassCount();
    EXPECT_GE(classes, 11u);
    EXPECT_FALSE(factory->Init());
    EXPECT_EQ(factory->GetClassCount(), classes) << "nothing registered twice";
    EXPECT_TRUE(factory->Shutdown());
    EXPECT_FALSE(factory->Shutdown());
    EXPECT_TRUE(factory->Serves(kCID_cZKPacketHeaderHTTP)) << "creators stay until Clear";
}

TEST(NetFactory, EveryClassIsMadeWithItsIds) {
    tAutoRefCount<cZKNetFactory> factory(new ZK_NEW(kMemSystem, "cZKNetFactory") cZKNetFactory());
    ASSERT_TRUE(factory->Init());
    // Ten framing classes; with the packet class made at the end they account for the eleven that
    // the previous test asks for at least.
    const uint32 framings[] = {230, 407, 406, 311, 408, 319, 315, 316, 314, 440};
    for (uint32 cid : framings) {
        SCOPED_TRACE(cid);
        tAutoRefCount<cIZKPacketHeader> framing;
        ASSERT_TRUE(factory->CreateObject(cid, kIID_cIZKPacketHeader, &framing, __FILE__, __LINE__));
        EXPECT_EQ(framing->GetClassId(), cid);
        void* out = nullptr;
        // A successful QueryInterface hands out a reference in a raw pointer, which no smart
        // pointer gives back; hence the Release on the next line.
        ASSERT_TRUE(framing->QueryInterface(kIID_cIObject, &out));
        static_cast<cIObject*>(out)->Release();
    }
    tAutoRefCount<cIZKPacket> packet;
    ASSERT_TRUE(factory->CreateObject(kCID_cZKPacket, kIID_cIZKPacket, &packet, __FILE__, __LINE__));
}

TEST(ConnectionIds, OneTwoThreeFromSeveralThreads) {
    cZKConnectionIdCounter counter;
    std::vector<uint32> ids(3);
    std::vector<std::thread> threads;
    // Each thread writes its own slot of a vector that already has its full size, so no lock is
    // needed. The index is captured by value because the loop goes on changing it.
    for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { ids[static_cast<size_t>(i)] = counter.Next(); });
    for (auto& t : threads) t.join();
    // The threads may draw their numbers in any order, so only the sorted result is fixed.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint32>{1, 2, 3}));
}

TEST(ConnectionIds, NoDuplicatesUnderContention) {
    cZKConnectionIdCounter counter;
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    // One list per thread, all created beforehand, so the threads share nothing but the counter.
    std::vector<std::vector<uint32>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) got[static_cast<size_t>(t)].push_back(counter.Next());
        });
    for (auto& t : threads) t.join();
    std::set<uint32> all;
    for (const auto& v : got) all.insert(v.begin(), v.end());
    // 8 threads times 2000 draws must give 16000 different ids. With 1 as the smallest and 16000
    // as the largest, there can be no gap either.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), static_cast<uint32>(kThreads * kEach));
}

TEST(ConnectionIds, TheProcessCounterIsOne) {
    // Two calls must return the same object; separate counters would give out the same ids twice.
    EXPECT_EQ(&ZKNet::ConnectionIds(), &ZKNet::ConnectionIds());
}
