// The framing and connection interfaces as the packet and the requests use them, through small
// fakes (the real framings and connections build on the same declarations).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_connection.h"
#include "zkconnection.h"
#include "zkhostdef.h"
#include "zkhttprequest.h"
#include "zkmemory.h"
#include "zkpacket.h"
#include "zkpacketheader.h"
#include "zkpackettracker.h"

namespace {

// Records what the packet does to its framing object; big-endian so the byte order handed over
// is visible.
class cFakeFraming : public tAtomicUnknown<cIZKPacketHeader> {
public:
    explicit cFakeFraming(int32 byteOrder, bool* destroyed = nullptr)
        : mByteOrder(byteOrder), mDestroyed(destroyed) {}
    ~cFakeFraming() override {
        if (mDestroyed != nullptr) *mDestroyed = true;
    }

    int32 GetByteOrder() override { return mByteOrder; }
    void Init(uint32 id) override { mId = id; }
    uint32 GetId() override { return mId; }
    uint32 GetPartIndex() override { return 0; }
    uint32 GetPartCount() override { return 1; }
    bool IsChunked() override { return false; }
    int32 GetStatusCode() override { return 0; }
    int32 ContinueFrom(cIZKPacketHeader*) override { return kComplete; }
    void Attach(cIZKPacket* packet, int32 direction) override {
        mPacket = packet;
        mDirection = direction;
        ++mAttachCount;
    }
    void SetHostDef(const cZKHostDef&) override {}
    int32 ValidatePacket(uint64) override { return kComplete; }
    int32 ValidateHeader() override { return kComplete; }
    bool FindHeaderEnd() override { return true; }
    uint64 ComputeContentSize() override { return 0; }
    uint32 DetermineContentType() override { return kUnknownData; }
    uint64 GetHeaderSize() override { return 0; }
    uint64 GetMessageOffset() override { return 0; }
    uint64 GetContentSize() override { return 0; }
    uint64 GetRemainingSize() override { return 0; }
    uint32 GetContentType() override { return kUnknownData; }
    uint64 GetMaxPartSize() override { return 1024; }
    uint64 GetPacketSize() override { return mPacket != nullptr ? mPacket->GetSize() : 0; }
    bool IsIncomplete() override { return false; }
    bool HasOverflow() override { return false; }
    uint8* GetOverflowData() override { return nullptr; }
    uint64 GetOverflowSize() override { return 0; }
    uint8* TruncateOverflow() override { return nullptr; }
    uint32 GetClassId() override { return 9999; }
    uint32 GetNextClassId() override { return 9999; }
    bool QueryResponse(uint32, void** out) override {
        if (out != nullptr) *out = nullptr;
        return false;
    }
    bool QueryRequest(uint32, void** out) override {
        if (out != nullptr) *out = nullptr;
        return false;
    }
    int32 GetDirection() override { return mDirection; }
    bool Dechunk(cIZKPacket*, cIZKPacket*) override { return false; }
    bool Finalize(cIZKConnection*) override { return true; }

    int32 mByteOrder;
    bool* mDestroyed;
    uint32 mId = 0;
    cIZKPacket* mPacket = nullptr;
    int32 mDirection = -1;
    int mAttachCount = 0;
};

// A connection as a request takes it over: id 7, transport, protocol and remote host.
tAutoRefCount<nettest::cFakeConnection> NewConnection(uint32 transport, uint32 protocol, const cZKHostDef& remote) {
    tAutoRefCount<nettest::cFakeConnection> connection(
        new nettest::cFakeConnection(7, cIZKConnection::kTypeOutgoing, protocol));
    connection->mTransport = transport;
    connection->mRemote = remote;
    return connection;
}

tAutoRefCount<cZKPacket> NewPacket() {
    return tAutoRefCount<cZKPacket>(new ZK_NEW_TOP(kMemNetwork, "cZKPacket") cZKPacket());
}

}  // namespace

TEST(PacketFraming, SetHeaderAttachesCountsAndTakesTheByteOrder) {
    tAutoRefCount<cZKPacket> packet = NewPacket();
    bool destroyed = false;
    tAutoRefCount<cFakeFraming> framing(new cFakeFraming(1, &destroyed));
    packet->SetHeader(framing.Get(), cIZKPacketHeader::kDirectionRequest);

    EXPECT_EQ(packet->GetHeader(), framing.Get());
    EXPECT_EQ(framing->mPacket, static_cast<cIZKPacket*>(packet.Get()));
    EXPECT_EQ(framing->mDirection, 1);
    EXPECT_EQ(framing->GetRefCount(), 2);
    // The big-endian order reaches the packet's streams: a 16-bit write lands high byte first.
    packet->GetOStream()->WriteUInt16(0x0102);
    ASSERT_EQ(packet->GetSize(), 2u);
    EXPECT_EQ(packet->GetData()[0], 0x01);
    EXPECT_EQ(packet->GetData()[1], 0x02);

    // The packet's reference keeps the framing alive until the packet goes.
    framing.Release();
    EXPECT_FALSE(destroyed);
    packet.Release();
    EXPECT_TRUE(destroyed);
}

TEST(PacketFraming, ReplacingOrClearingTheHeaderReleasesTheOldOne) {
    tAutoRefCount<cZKPacket> packet = NewPacket();
    bool firstGone = false;
    bool secondGone = false;
    packet->SetHeader(new cFakeFraming(0, &firstGone), 0);
    auto* second = new cFakeFraming(0, &secondGone);
    packet->SetHeader(second, 2);
    EXPECT_TRUE(firstGone);
    EXPECT_FALSE(secondGone);
    EXPECT_EQ(second->mDirection, 2);

    // The same framing again re-attaches (a new direction) without a second reference.
    packet->SetHeader(second, 0);
    EXPECT_EQ(second->GetRefCount(), 1);
    EXPECT_EQ(second->mAttachCount, 2);
    EXPECT_EQ(second->mDirection, 0);

    packet->SetHeader(nullptr, 0);
    EXPECT_TRUE(secondGone);
    EXPECT_EQ(packet->GetHeader(), nullptr);
}

TEST(PacketFraming, FramingAnswersItsInterfaceId) {
    tAutoRefCount<cFakeFraming> framing(new cFakeFraming(0));
    tAutoRefCount<cIZKPacketHeader> asHeader;
    EXPECT_TRUE(framing->QueryInterface(229, &asHeader));
    EXPECT_EQ(asHeader.Get(), static_cast<cIZKPacketHeader*>(framing.Get()));
}

TEST(HttpRequestConnection, SetConnectionTakesTransportHostAndProtocol) {
    // Port in network byte order.
    cZKHostDef remote(cZKString("example.test"), static_cast<uint16>((8080 >> 8) | ((8080 & 0xFF) << 8)));
    tAutoRefCount<nettest::cFakeConnection> connection = NewConnection(1, 9, remote);
    tAutoRefCount<cZKHttpRequest> request(new ZK_NEW_TOP(kMemNetwork, "cZKHttpRequest") cZKHttpRequest(5));
    EXPECT_EQ(request->mProtocol, 1);

    request->SetConnection(connection.Get());
    EXPECT_EQ(request->mpConnection.Get(), static_cast<cIZKConnection*>(connection.Get()));
    EXPECT_EQ(request->mTransport, 1);
    EXPECT_EQ(request->mProtocol, 9);
    EXPECT_EQ(request->mHost.GetPort(), 8080);
    EXPECT_EQ(std::string(request->mHost.GetHost().GetString()), "example.test");
    EXPECT_EQ(connection->GetRefCount(), 2);

    // Null lets the connection go and leaves what was taken over.
    request->SetConnection(nullptr);
    EXPECT_EQ(request->mpConnection.Get(), nullptr);
    EXPECT_EQ(connection->GetRefCount(), 1);
    EXPECT_EQ(request->mProtocol, 9);
}

TEST(HttpRequestConnection, WriteNotificationHoldsAConnection) {
    tAutoRefCount<nettest::cFakeConnection> connection = NewConnection(0, 1, cZKHostDef());
    tAutoRefCount<cZKEvent_OnWriteNotify> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnWriteNotify")
                                                    cZKEvent_OnWriteNotify());
    event->mpConnection = connection.Get();
    EXPECT_EQ(connection->GetRefCount(), 2);
    event.Release();
    EXPECT_EQ(connection->GetRefCount(), 1);
}
