// The UDP connection: binding on the route interface, datagram reads and writes, and datagrams
// through the network manager's pools, on the loopback with fake route tables.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "connectionudp.h"
#include "fake_netqueries.h"
#include "net_test_support.h"
#include "zkassert_capture.h"

using namespace nettest;

namespace {

uint32 Ip(const char* dotted) { return ZKNet::ParseIPv4(cZKString(dotted)); }

bool WaitReadable(cIZKConnection* c) {
    ZKPlatform::cPollEntry e;
    e.mHandle = c->GetSocket();
    e.mEvents = ZKPlatform::kPollIn;
    return ZKPlatform::Poll(&e, 1, 20000) > 0;
}

tAutoRefCount<cIZKPacket> EmptyPacket() {
    tAutoRefCount<cZKPacket> p(new ZK_NEW_TOP(kMemNetwork, "cZKPacket") cZKPacket());
    return tAutoRefCount<cIZKPacket>(p.Get());
}

class UdpConnection : public ::testing::Test {
protected:
    void TearDown() override {
        if (mConnection.Get() != nullptr) {
            mConnection->Disconnect();
            ZKPlatform::SocketClose(mConnection->GetSocket());
            mConnection->SetSocket(kZKInvalidSocket);
        }
        ZKPlatform::SetNetQueries(mPrevious);
    }
    void Install(cLoopbackNet* net) { mPrevious = ZKPlatform::SetNetQueries(net); }
    tAutoRefCount<cZKConnectionUDP> Make(const char* remote, uint16 port, uint32 flags, uint32 protocol) {
        mConnection = new ZK_NEW(kMemNetwork, "cZKConnectionUDP") cZKConnectionUDP(1);
        mConnection->SetFlags(flags);
        mConnection->SetProtocol(protocol);
        mConnection->SetRemoteHost(cZKHostDef(cZKString(remote), NetOrder(port)));
        return mConnection;
    }
    ZKPlatform::cINetQueries* mPrevious = nullptr;
    tAutoRefCount<cZKConnectionUDP> mConnection;
};

TEST_F(UdpConnection, ConnectBindsTheRouteInterfaceOnThePortItSendsToWithTheMulticastInterface) {
    cLoopbackNet net("127.0.0.1");
    Install(&net);
    auto c = Make("239.255.255.250", 1900, cIZKConnection::kFlagsMulticast, 1);
    ASSERT_TRUE(c->Connect());
    EXPECT_EQ(c->GetState(), (uint32)cIZKConnection::kStateActive);
    EXPECT_EQ(c->GetConnectAttempts(), 9);
    const int fd = c->GetSocket();
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(local.sin_addr.s_addr, Ip("127.0.0.1"));
    EXPECT_EQ(ntohs(local.sin_port), 1900);
    in_addr multicastIf{};
    len = sizeof(multicastIf);
    ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &multicastIf, &len), 0);
    EXPECT_EQ(multicastIf.s_addr, Ip("127.0.0.1"));
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Not connected: answers from any host of the LAN come in.
    sockaddr_in peer{};
    len = sizeof(peer);
    EXPECT_NE(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(c->GetLocalHost()->GetPort(), 1900);

    // A second Connect on the Active socket gives up the socket and fails.
    EXPECT_FALSE(c->Connect());
    EXPECT_NE(c->GetState(), (uint32)cIZKConnection::kStateActive);
}

TEST_F(UdpConnection, FlagsProtocolsAndFixedAnswers) {
    cZKAssertCapture capture;
    cZKConnectionUDP c(3);
    c.SetFlags(0x08);
    EXPECT_EQ(c.GetFlags(), 0u);
    EXPECT_EQ(capture.Count(), 1u);
    c.SetFlags(0x0A);
    EXPECT_EQ(c.GetFlags(), 0x02u);
    c.AddFlags(cIZKConnection::kFlagsSingleUse);
    EXPECT_FALSE(c.HasFlags(cIZKConnection::kFlagsSingleUse));
    EXPECT_FALSE(c.HasFlags(cIZKConnection::kFlagsKeepAlive));
    EXPECT_FALSE(c.HasFlags(cIZKConnection::kFlagsNoTimeout));
    EXPECT_EQ(c.GetTransportType(), 1u);
    const std::pair<uint32, uint32> table[] = {{1, 230}, {2, 230}, {3, 311}, {6, 315}, {7, 319},
                                               {8, 0},   {9, 0},   {10, 0},  {11, 440}, {4, 0}};
    for (const auto& [protocol, framing] : table) {
        c.SetProtocol(protocol);
        EXPECT_EQ(c.GetFramingClassId(), framing) << protocol;
    }
    EXPECT_FALSE(c.Bind());
    cIZKConnection* accepted = nullptr;
    EXPECT_FALSE(c.Accept(&accepted));
    EXPECT_EQ(accepted, nullptr);
    // Without a remote address there is nothing to connect to, and no attempts left.
    c.SetRemoteHost(cZKHostDef(0xFFFFFFFFu, NetOrder(5000)));
    EXPECT_FALSE(c.Connect());
    EXPECT_EQ(c.GetConnectAttempts(), 0);
    // Nothing queued: the write pool has no reason to poll for writability.
    EXPECT_EQ(c.GetWriteDueTime(), cIZKConnection::kNoWriteDue);
    c.SendPacket(MakePacket("x"));
    EXPECT_EQ(c.GetWriteDueTime(), 0u);
    EXPECT_TRUE(c.Close());
    EXPECT_TRUE(c.Close());

    // Discovery searches the SSDP group unless a test says otherwise.
    std::string group;
    uint16 port = 0;
    ZKPlatform::RealNetQueries().GetDiscoveryGroup(group, port);
    EXPECT_EQ(group, "239.255.255.250");
    EXPECT_EQ(port, 1900);
}

TEST_F(UdpConnection, OversizedAndEmptyDatagramsReadAsNothingAndTheNextOneIsRead) {
    cLoopbackNet net("127.0.0.2");
    Install(&net);
    cPeerSocket peer("127.0.0.1");
    ASSERT_TRUE(peer.mBound);
    auto c = Make("127.0.0.1", peer.mPort, 0, 11);
    ASSERT_TRUE(c->Connect());
    // A unicast remote is connected: other senders are dropped by the kernel.
    cPeerSocket stranger("127.0.0.3");
    stranger.SendTo("stranger", "127.0.0.2", peer.mPort);

    peer.SendTo(std::string(20000, 'z'), "127.0.0.2", peer.mPort);
    peer.SendTo(std::string(), "127.0.0.2", peer.mPort);
    peer.SendTo("after", "127.0.0.2", peer.mPort);

    auto packet = EmptyPacket();
    ASSERT_TRUE(WaitReadable(c));
    EXPECT_EQ(c->ReadRecord(packet), -4);  // 20000 bytes into 16384 free
    EXPECT_EQ(packet->GetFreeSize(), cZKConnectionUDP::kReadReserve);
    EXPECT_EQ(packet->GetSize(), 0u);
    ASSERT_TRUE(WaitReadable(c));
    EXPECT_EQ(c->ReadRecord(packet), -4);  // empty: not a close
    EXPECT_EQ(c->GetState(), (uint32)cIZKConnection::kStateActive);
    ASSERT_TRUE(WaitReadable(c));
    ASSERT_EQ(c->ReadRecord(packet), 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet->GetData()), packet->GetSize()), "after");
    uint32 from = 0;
    uint16 fromPort = 0;
    ASSERT_TRUE(c->GetLastSender(from, fromPort));
    EXPECT_EQ(from, Ip("127.0.0.1"));
    EXPECT_EQ(fromPort, NetOrder(peer.mPort));
    // Nothing more (the stranger's datagram never arrived).
    EXPECT_EQ(c->ReadRecord(packet), -4);
    EXPECT_EQ(c->GetBytesReceived(), 0u);

    // Writes: one datagram each, to the remote host.
    EXPECT_EQ(c->WriteRecord(MakePacket("ping")), 4);
    EXPECT_EQ(peer.Receive(), "ping");
    EXPECT_EQ(c->GetBytesSent(), 0u);
    EXPECT_EQ(c->PeekRequestId(), 0u);
    c->TransferRate(0, 4, 0.0f);
    EXPECT_EQ(c->GetBytesSent(), 4u);
    EXPECT_EQ(c->GetLastBitsPerSecond(), 32);
}

// Datagrams through the network manager: a request with transport 1 opens the socket, packets
// go out through the write pool and answers reach a subscriber on the main thread.
class UdpPool : public cNetFixture {
protected:
    void SetUp() override {
        mPrevious = ZKPlatform::SetNetQueries(&mNet127);
        cNetFixture::SetUp();
    }
    void TearDown() override {
        cNetFixture::TearDown();
        ZKPlatform::SetNetQueries(mPrevious);
    }
    cLoopbackNet mNet127{"127.0.0.2"};
    ZKPlatform::cINetQueries* mPrevious = nullptr;
};

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST_F(UdpPool, DatagramsRoundTripToTheMainThreadAndAnIdleSocketCostsNoCpu) {
    cPeerSocket peer("127.0.0.1");
    ASSERT_TRUE(peer.mBound);
    tAutoRefCount<cZKNetRequest> request(new ZK_NEW(kMemNetwork, "cZKNetRequest") cZKNetRequest(mNet->NextRequestId()));
    request->mTransport = 1;
    request->mProtocol = 11;
    request->mHost = cZKHostDef(cZKString("127.0.0.1"), NetOrder(peer.mPort));
    request->mUserValue = 77;
    ASSERT_TRUE(mNet->OpenConnection(request));
    tAutoRefCount<cIZKConnection> c(request->mpConnection.Get());
    ASSERT_NE(c.Get(), nullptr);
    EXPECT_EQ(c->GetTransportType(), 1u);
    ASSERT_TRUE(Pump([&] { return mRec->Count(cZKEvent_OnConnection::kSuccess) == 1; }));
    EXPECT_EQ(c->GetUserValue(), 77);

    ASSERT_TRUE(mNet->SendData(c, "hello", 5, 0, 0));
    uint16 fromPort = 0;
    EXPECT_EQ(peer.Receive(&fromPort), "hello");
    EXPECT_EQ(fromPort, peer.mPort);  // bound on the port it sends to

    uint32 sender = 0;
    mRec->mOnPacket = [&](cZKEvent_OnPacket* e) { sender = e->mSenderAddress; };
    peer.SendTo(std::string(), "127.0.0.2", peer.mPort);
    peer.SendTo("world", "127.0.0.2", peer.mPort);
    ASSERT_TRUE(Pump([&] { return !mRec->mPackets.empty(); }));
    ASSERT_EQ(mRec->mPackets.size(), 1u);
    EXPECT_EQ(mRec->mPackets[0].mBytes, "world");
    EXPECT_EQ(mRec->mPackets[0].mThread, mMainThread);
    EXPECT_EQ(mRec->mPackets[0].mFramingClass, 440u);
    EXPECT_EQ(sender, Ip("127.0.0.1"));
    EXPECT_EQ(mRec->Count(cZKEvent_OnConnection::kDisconnect), 0u);

    // Idle: both pools hold the socket and nothing happens. A pool spinning on the readable or
    // always-writable socket would burn a whole core.
    const double before = ProcessCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double cpu = ProcessCpuSeconds() - before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    EXPECT_LT(cpu, 0.3 * wall) << "cpu " << cpu << " s in " << wall << " s";
    EXPECT_EQ(c->GetState(), (uint32)cIZKConnection::kStateActive);
}

}  // namespace

namespace {

// A client socket of a server that answers whichever port asked: bound to a port of the
// system's choice, answers to that port come back.
TEST_F(UdpPool, AnEphemeralPortSocketSendsFromAPortOfItsOwnAndGetsItsAnswers) {
    cPeerSocket peer("127.0.0.1");
    ASSERT_TRUE(peer.mBound);
    tAutoRefCount<cZKNetRequest> request(new ZK_NEW(kMemNetwork, "cZKNetRequest") cZKNetRequest(mNet->NextRequestId()));
    request->mTransport = 1;
    request->mProtocol = 11;
    request->mFlags = cIZKConnection::kFlagsEphemeralPort;
    request->mHost = cZKHostDef(cZKString("127.0.0.1"), NetOrder(peer.mPort));
    ASSERT_TRUE(mNet->OpenConnection(request));
    tAutoRefCount<cIZKConnection> c(request->mpConnection.Get());
    ASSERT_NE(c.Get(), nullptr);
    ASSERT_TRUE(Pump([&] { return mRec->Count(cZKEvent_OnConnection::kSuccess) == 1; }));
    ASSERT_TRUE(mNet->SendData(c, "ping", 4, 0, 0));
    uint16 fromPort = 0;
    EXPECT_EQ(peer.Receive(&fromPort), "ping");
    EXPECT_NE(fromPort, peer.mPort);
    EXPECT_NE(fromPort, 0);
    peer.SendTo("pong", "127.0.0.2", fromPort);
    ASSERT_TRUE(Pump([&] { return !mRec->mPackets.empty(); }));
    EXPECT_EQ(mRec->mPackets[0].mBytes, "pong");
}

}  // namespace
