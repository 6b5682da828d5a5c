// The TCP connection and its TLS layer on their own and with peer programs: flags and framings,
// the linger, writes to a reset peer, connect time-outs, certificate verification, trust entries,
// the server context and its files.
#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>

#include "net_test_support.h"
#include "zkplatform_net.h"
#include "zktime_fake.h"
#include "zktls.h"

using namespace nettest;

namespace {

tAutoRefCount<cZKConnectionTCP> NewTcp(uint32 id = 1) {
    return tAutoRefCount<cZKConnectionTCP>(new ZK_NEW(kMemNetwork, "cZKConnectionTCP") cZKConnectionTCP(id));
}

// A python server on a free port that writes the port to a file, then runs `body` with the
// accepted socket `c`.
std::string PortServer(const std::string& body) {
    return "import socket, sys, time, os, struct\n"
           "l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
           "l.bind(('127.0.0.1', 0)); l.listen(4)\n"
           "open(sys.argv[1] + '.tmp', 'w').write(str(l.getsockname()[1])); os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
           "c, _ = l.accept()\n" +
           body + "\n";
}

// A shutdown() of one descriptor held until the test lets it go: the caller has read the
// descriptor and not yet made the call (gHeldShutdown.mFd names it; -1: none is held).
struct cHeldShutdown {
    std::mutex mLock;
    std::condition_variable mChanged;
    int mFd = -1;
    bool mEntered = false;
    bool mRelease = false;
};
cHeldShutdown gHeldShutdown;

// An accepted loopback connection and its client: {accepted, client}; false when one failed.
bool LoopbackPair(int (&pair)[2]) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    pair[0] = pair[1] = -1;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (listener >= 0) close(listener);
        return false;
    }
    pair[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (pair[1] >= 0 && connect(pair[1], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        pair[0] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    return pair[0] >= 0 && pair[1] >= 0;
}

}  // namespace

// The program's own shutdown(): the C library's, held as gHeldShutdown says.
extern "C" int shutdown(int fd, int how) noexcept {
    using tShutdown = int (*)(int, int);
    static const tShutdown next = reinterpret_cast<tShutdown>(dlsym(RTLD_NEXT, "shutdown"));
    {
        std::unique_lock<std::mutex> lock(gHeldShutdown.mLock);
        if (fd >= 0 && fd == gHeldShutdown.mFd) {
            gHeldShutdown.mFd = -1;
            gHeldShutdown.mEntered = true;
            gHeldShutdown.mChanged.notify_all();
            gHeldShutdown.mChanged.wait_for(lock, std::chrono::seconds(60), [] { return gHeldShutdown.mRelease; });
        }
    }
    return next(fd, how);
}

TEST(ConnectionTCP, FlagsAndFramingsFollowTheirTables) {
    const struct {
        uint32 flags;
        uint32 word;
        bool tls;
    } flagCases[] = {{0x20, 0, false}, {0x08, 0x08, true}, {0x18, 0x18, true}, {0x10, 0, false}};
    for (const auto& c : flagCases) {
        auto tcp = NewTcp();
        tcp->SetFlags(c.flags);
        EXPECT_EQ(tcp->GetFlags(), c.word) << c.flags;
        EXPECT_EQ(tcp->UsesTLS(), c.tls) << c.flags;
    }
    auto tcp = NewTcp();
    tcp->AddFlags(cIZKConnection::kFlagsSingleUse);
    EXPECT_TRUE(tcp->HasFlags(cIZKConnection::kFlagsSingleUse | cIZKConnection::kFlagsTLS));
    const struct {
        uint32 protocol;
        uint32 framing;
    } framings[] = {{1, 230}, {2, 230}, {3, 311}, {4, 440}, {5, 440}, {6, 315}, {7, 319}, {8, 311}, {9, 407}, {10, 406}, {12, 0}};
    for (const auto& f : framings) {
        tcp->SetProtocol(f.protocol);
        EXPECT_EQ(tcp->GetFramingClassId(), f.framing) << f.protocol;
        EXPECT_EQ(tcp->GetProtocol(), f.protocol);
    }
}

TEST(ConnectionTCP, RequestIdsQueueOldestFirst) {
    auto tcp = NewTcp();
    EXPECT_EQ(tcp->PeekRequestId(), 0u);
    EXPECT_EQ(tcp->PopRequestId(), 0u);
    tcp->PushRequestId(5);
    tcp->PushRequestId(6);
    EXPECT_EQ(tcp->PeekRequestId(), 5u);
    EXPECT_EQ(tcp->PopRequestId(), 5u);
    EXPECT_EQ(tcp->PopRequestId(), 6u);
    EXPECT_EQ(tcp->PopRequestId(), 0u);
}

class ConnectionPeers : public cNetFixture {
protected:
    void SetUp() override {
        mClock = std::make_unique<cZKFakeClock>();
        ZKNet::SetClock(mClock.get());
        SetUpFramework(false);
        mClock->AdvanceMs(1000);
    }
    void TearDown() override {
        ZKTls::ClearHostTrust();
        ZKTls::SetExtraCAFile("");
        cNetFixture::TearDown();
        ZKNet::SetClock(nullptr);
        mClock.reset();
    }
    // Starts a python server; its port.
    uint16 StartServer(cPeer& peer, const std::string& body) {
        const std::string portFile = mRoot + "/p" + std::to_string(++mServers);
        EXPECT_TRUE(peer.Start("exec python3 " + WritePython("s" + std::to_string(mServers) + ".py", PortServer(body)) + " " +
                               portFile));
        EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(portFile); }));
        return static_cast<uint16>(std::stoi(ReadFile(portFile)));
    }
    tAutoRefCount<cZKConnectionTCP> Client(uint16 port, const char* host = "127.0.0.1", bool tls = false) {
        auto c = NewTcp(++mIds);
        c->SetRole(cIZKConnection::kTypeOutgoing);
        c->SetProtocol(4);
        c->SetRemoteHost(cZKHostDef(cZKString(host), NetOrder(port)));
        if (tls) c->SetFlags(cIZKConnection::kFlagsTLS);
        return c;
    }
    // Sends `packet` while another is pending, as the write thread sees it: it queues behind that
    // one and is the write thread's next once that one is cleared.
    static void SendBehindPending(cZKConnectionTCP& c, const tAutoRefCount<cIZKPacket>& packet) {
        ASSERT_TRUE(c.SendPacket(packet.Get()));
        EXPECT_TRUE(c.ClearPendingWritePacket());
        cIZKPacket* pending = nullptr;
        ASSERT_TRUE(c.GetPendingWritePacket(&pending));
        EXPECT_EQ(pending, packet.Get()) << "queued for the write thread";
        if (pending) pending->Release();
    }
    std::unique_ptr<cZKFakeClock> mClock;
    int mServers = 0;
    uint32 mIds = 100;
};

TEST_F(ConnectionPeers, CloseWaitsForTheLingerAfterAnActiveDisconnect) {
    cPeer peer;
    const uint16 port = StartServer(peer, "c.recv(1)");
    auto c = Client(port);
    ASSERT_TRUE(c->Connect());
    EXPECT_EQ(c->GetState(), (uint32)cIZKConnection::kStateActive);
    EXPECT_TRUE(ZKPlatform::SocketNoDelay(c->GetSocket())) << "a reply line leaves without waiting for an ACK";
    c->Disconnect();
    EXPECT_EQ(c->GetState(), (uint32)cIZKConnection::kStateDisconnecting);
    EXPECT_FALSE(c->Close()) << "within the linger";
    EXPECT_NE(c->GetSocket(), kZKInvalidSocket);
    mClock->AdvanceMs(5001);
    EXPECT_TRUE(c->Close());
    EXPECT_EQ(c->GetSocket(), kZKInvalidSocket);
    EXPECT_EQ(c->GetState(), (uint32)cIZKConnection::kStateInactive);
    EXPECT_TRUE(c->Close()) << "again: nothing more to do";
}

// A disconnect on one thread (the write thread once a closing answer has left, or the main
// thread) and the read thread's close of the same connection, which may begin as soon as the
// disconnect changed the state: the disconnect's shutdown never reaches the descriptor's number
// once the close gave it back and the system gave it to the next connection it accepted (that
// client would get the end of the stream and no answer). The disconnect is held in its shutdown
// here, its descriptor read and the call not made, while the close runs; the number goes to a
// second connection as soon as it is free.
TEST_F(ConnectionPeers, ADisconnectNeverShutsTheNumberOfADescriptorThatAConcurrentCloseGaveBack) {
    int first[2], second[2];
    ASSERT_TRUE(LoopbackPair(first));
    ASSERT_TRUE(LoopbackPair(second));
    auto c = NewTcp(++mIds);
    c->SetRole(cIZKConnection::kTypeIncoming);
    c->SetSocket(first[0]);
    c->SetState(cIZKConnection::kStateActive);
    const int number = first[0];
    {
        std::lock_guard<std::mutex> lock(gHeldShutdown.mLock);
        gHeldShutdown.mFd = number;
        gHeldShutdown.mEntered = false;
        gHeldShutdown.mRelease = false;
    }
    std::thread disconnecting([&] { c->Disconnect(); });
    {
        std::unique_lock<std::mutex> lock(gHeldShutdown.mLock);
        EXPECT_TRUE(
            gHeldShutdown.mChanged.wait_for(lock, std::chrono::seconds(20), [] { return gHeldShutdown.mEntered; }));
    }
    std::atomic<bool> closed{false};
    std::thread closing([&] {
        c->CloseAtOnce();
        closed = true;
    });
    bool given = false;
    const auto giveNumber = [&] {
        // The system hands out the lowest free number: the next accepted connection gets it.
        EXPECT_EQ(dup2(second[0], number), number);
        close(second[0]);
        given = true;
    };
    // A close that waits for the shutdown is waited for this long only.
    if (WaitFor([&] { return closed.load(); }, 500 * kSlowdown)) giveNumber();
    {
        std::lock_guard<std::mutex> lock(gHeldShutdown.mLock);
        gHeldShutdown.mRelease = true;
        gHeldShutdown.mChanged.notify_all();
    }
    disconnecting.join();
    closing.join();
    if (!given) giveNumber();
    EXPECT_EQ(c->GetSocket(), kZKInvalidSocket);
    // The second connection is untouched: its client has nothing to read (no end of the stream),
    // and what it is sent arrives.
    pollfd p{second[1], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "the second connection was shut by the first one's disconnect";
    EXPECT_EQ(send(number, "x", 1, MSG_NOSIGNAL), 1);
    char byte = 0;
    EXPECT_EQ(recv(second[1], &byte, 1, 0), 1);
    // The first one's client saw its end.
    EXPECT_EQ(recv(first[1], &byte, 1, 0), 0);
    close(number);
    close(second[1]);
    close(first[1]);
}

TEST_F(ConnectionPeers, AWriteToAPeerThatResetGivesMinusTwoAndTheProcessLives) {
    cPeer peer;
    const uint16 port = StartServer(
        peer, "c.recv(1); c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0)); c.close(); time.sleep(1)");
    auto c = Client(port);
    ASSERT_TRUE(c->Connect());
    auto first = MakePacket("x");
    ASSERT_EQ(c->WriteRecord(first), 1);
    ASSERT_EQ(peer.Wait(10000), 0);
    int32 w = 0;
    for (int i = 0; i < 50 && w >= 0; ++i) {
        auto p = MakePacket(std::string(64 * 1024, 'z'));
        w = c->WriteRecord(p);
        if (w == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(w, -2);
}

TEST_F(ConnectionPeers, ARefusedConnectUsesAnAttemptAndKeepsNoSocket) {
    auto c = Client(FreePort());
    EXPECT_FALSE(c->Connect());
    EXPECT_EQ(c->GetConnectAttempts(), cZKConnectionTCP::kConnectAttempts - 1);
    EXPECT_EQ(c->GetSocket(), kZKInvalidSocket);
    EXPECT_EQ(c->GetState(), (uint32)cIZKConnection::kStateInactive);
}

TEST_F(ConnectionPeers, AListenerQueuesFiveHundredConnectsAtOnce) {
    const uint16 port = FreePort();
    auto listener = NewTcp(++mIds);
    listener->SetRole(cIZKConnection::kTypeListener);
    listener->SetLocalHost(cZKHostDef(0x0100007Fu, NetOrder(port)));
    ASSERT_TRUE(listener->Bind());
    // Nobody accepts: a connect completes only when the queue has room for it. A short queue
    // drops the SYNs beyond it, and those connects never complete while it stays full.
    constexpr size_t kClients = 500;
    std::vector<ZKHandle> clients;
    std::vector<bool> done(kClients, false);
    for (size_t i = 0; i < kClients; ++i) {
        clients.push_back(ZKPlatform::SocketCreateTcp(true));
        ASSERT_GE(ZKPlatform::SocketConnect(clients.back(), 0x0100007Fu, NetOrder(port)), 0);
    }
    size_t connected = 0;
    WaitFor([&] {
        for (size_t i = 0; i < kClients; ++i) {
            if (done[i]) continue;
            ZKPlatform::cPollEntry e;
            e.mHandle = clients[i];
            e.mEvents = ZKPlatform::kPollOut;
            if (ZKPlatform::Poll(&e, 1, 0) == 1 && ZKPlatform::SocketPendingError(clients[i]) == 0) {
                done[i] = true;
                ++connected;
            }
        }
        return connected == kClients;
    });
    EXPECT_EQ(connected, kClients);
    for (ZKHandle s : clients) ZKPlatform::SocketClose(s);
    listener->Close();
}

TEST_F(ConnectionPeers, ATlsHandshakeWithASilentPeerTimesOutByTheClock) {
    cPeer peer;
    const uint16 port = StartServer(peer, "c.recv(4096); c.recv(1)");
    auto c = Client(port, "localhost", true);
    int32 step = c->BeginConnect();
    ASSERT_TRUE(WaitFor([&] {
        ZKPlatform::cPollEntry e;
        e.mHandle = c->GetSocket();
        e.mEvents = c->GetConnectWaitEvents();
        ZKPlatform::Poll(&e, 1, 10);
        step = c->ContinueConnect(e.mReady);
        return c->GetConnectWaitEvents() == ZKPlatform::kPollIn || step != cZKConnectionTCP::kConnectPending;
    }));
    ASSERT_EQ(step, cZKConnectionTCP::kConnectPending) << "the ClientHello went out, no answer yet";
    mClock->AdvanceMs(9000);
    EXPECT_EQ(c->ContinueConnect(0), cZKConnectionTCP::kConnectPending);
    mClock->AdvanceMs(1001);
    EXPECT_EQ(c->ContinueConnect(0), cZKConnectionTCP::kConnectFailed);
    EXPECT_EQ(c->GetSocket(), kZKInvalidSocket);
    EXPECT_TRUE(c->UsesTLS()) << "a retry is TLS again";
}

// openssl s_server with the test certificates on a free port, until stopped.
class TlsPeers : public ConnectionPeers {
protected:
    void SetUp() override {
        ConnectionPeers::SetUp();
        ASSERT_TRUE(mCerts.Make(mRoot));
    }
    // A port from FreePort() can be taken by another program before the server binds it; then
    // the server exits at once and a new one is tried.
    uint16 StartSServer(cPeer& peer) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const uint16 port = FreePort();
            if (StartSServerOn(peer, port)) return port;
        }
        ADD_FAILURE() << "openssl s_server did not start listening";
        return 0;
    }
    // One try on `port`: true once the server listens; false when it ended first (port taken).
    bool StartSServerOn(cPeer& peer, uint16 port) {
        peer = cPeer();
        EXPECT_TRUE(peer.Start("exec timeout 30 openssl s_server -quiet -accept " + std::to_string(port) + " -cert '" +
                               mCerts.mCert + "' -key '" + mCerts.mKey + "' >/dev/null 2>&1"));
        bool listening = false;
        WaitFor([&] { return (listening = ListensOn(port)) || peer.Wait(0) != -1; });
        if (listening) return true;
        peer.Stop();
        peer.Wait(5000);
        return false;
    }
    cTestCerts mCerts;
};

TEST_F(TlsPeers, AClientVerifiesTheServerWithTheAddedCAAndRefusesItWithout) {
    cPeer server;
    const uint16 port = StartSServer(server);
    const struct {
        const char* host;
        const char* ca;
        bool connects;
    } cases[] = {
        {"localhost", "", false},
        {"localhost", "ca", true},
        {"127.0.0.1", "ca", true},  // an address literal is checked as an address, without SNI
    };
    for (const auto& c : cases) {
        ZKTls::SetExtraCAFile(std::string(c.ca).empty() ? "" : mCerts.mCA);
        auto client = Client(port, c.host, true);
        EXPECT_EQ(client->Connect(), c.connects) << c.host << " " << c.ca;
        EXPECT_EQ(client->IsHandshakeDone(), c.connects);
        client->Close();
    }
    SetText("NetTLSCAFile", mCerts.mCA);
    ZKTls::SetExtraCAFile("");
    auto client = Client(port, "localhost", true);
    EXPECT_TRUE(client->Connect()) << "the setting adds the CA file";
    client->Close();
    server.Stop();
}

TEST_F(TlsPeers, TrustEntriesPinOrNameTheCertificate) {
    cPeer server;
    const uint16 port = StartSServer(server);
    const std::string pin = ZKTls::CertificateFileSha256(mCerts.mCert);
    ASSERT_EQ(pin.size(), 64u);
    const struct {
        std::string pin;
        std::string caFile;
        std::string name;
        bool connects;
    } cases[] = {
        {pin, "", "", true},
        {std::string(64, '0'), "", "", false},
        {"", mCerts.mCA, "localhost", true},
        {"", mCerts.mCA, "bridge-0017", false},  // the certificate names someone else
    };
    for (const auto& c : cases) {
        ZKTls::ClearHostTrust();
        if (!c.pin.empty())
            ASSERT_TRUE(ZKTls::AddHostPin("127.0.0.1", c.pin));
        else
            ASSERT_TRUE(ZKTls::AddHostTrust("127.0.0.1", c.caFile, c.name));
        auto client = Client(port, "127.0.0.1", true);
        EXPECT_EQ(client->Connect(), c.connects) << c.pin << c.name;
        client->Close();
    }
    EXPECT_FALSE(ZKTls::AddHostPin("x", "12"));
    server.Stop();
}

TEST_F(TlsPeers, ALearningEntryPinsTheFirstCertificateItSees) {
    cPeer server;
    const uint16 port = StartSServer(server);
    const std::string pin = ZKTls::CertificateFileSha256(mCerts.mCert);
    ZKTls::ClearHostTrust();
    ASSERT_TRUE(ZKTls::AddHostLearnPin("127.0.0.1"));
    EXPECT_EQ(ZKTls::GetHostPin("127.0.0.1"), "") << "nothing learnt before a connection";
    for (int i = 0; i < 2; ++i) {
        auto client = Client(port, "127.0.0.1", true);
        EXPECT_TRUE(client->Connect()) << "a self-signed or unknown certificate is taken the first time, then kept";
        client->Close();
        EXPECT_EQ(ZKTls::GetHostPin("127.0.0.1"), pin);
    }
    // Another certificate learnt first: this server's no longer passes, and the pin stays.
    const uint8 other[32] = {1};
    ASSERT_TRUE(ZKTls::AddHostLearnPin("127.0.0.1"));
    ASSERT_TRUE(ZKTls::LearnHostPin("127.0.0.1", other));
    auto client = Client(port, "127.0.0.1", true);
    EXPECT_FALSE(client->Connect());
    client->Close();
    EXPECT_EQ(ZKTls::GetHostPin("127.0.0.1"), "01" + std::string(62, '0'));
    EXPECT_FALSE(ZKTls::LearnHostPin("127.0.0.9", other)) << "no learning entry";
    EXPECT_FALSE(ZKTls::AddHostLearnPin(""));
    ZKTls::ClearHostTrust();
    server.Stop();
}

TEST_F(TlsPeers, ARetriedConnectionReachesTheServerAsTls) {
    ZKTls::SetExtraCAFile(mCerts.mCA);
    // The free port can be taken by another program before the server binds it (the machine is
    // shared): then the whole try goes again on another port.
    cPeer server;
    tAutoRefCount<cZKConnectionTCP> client;
    for (int attempt = 0; attempt < 5 && client.Get() == nullptr; ++attempt) {
        const uint16 port = FreePort();
        auto tried = Client(port, "localhost", true);
        EXPECT_FALSE(tried->Connect()) << "nobody listens yet";
        EXPECT_TRUE(tried->Close());
        if (StartSServerOn(server, port)) client = tried;
    }
    ASSERT_NE(client.Get(), nullptr) << "openssl s_server did not start listening";
    ASSERT_TRUE(client->Connect());
    EXPECT_TRUE(client->UsesTLS());
    EXPECT_TRUE(client->IsHandshakeDone()) << "a plaintext connect could not have finished a handshake";
    server.Stop();
}

// A closed connection lingers for seconds with its socket; its TLS session and buffers (some
// 20 KB) go at the disconnect, so a burst of API requests does not keep hundreds of them.
TEST_F(TlsPeers, AnActiveDisconnectGivesTheTlsStateBackBeforeTheLinger) {
    ZKTls::SetExtraCAFile(mCerts.mCA);
    cPeer server;
    const uint16 port = StartSServer(server);
    auto client = Client(port, "localhost", true);
    ASSERT_TRUE(client->Connect());
    EXPECT_TRUE(client->HoldsTlsState());
    client->Disconnect();
    EXPECT_EQ(client->GetState(), (uint32)cIZKConnection::kStateDisconnecting);
    EXPECT_FALSE(client->HoldsTlsState());
    EXPECT_FALSE(client->IsHandshakeDone());
    EXPECT_FALSE(client->Close()) << "the socket still lingers";
    EXPECT_NE(client->GetSocket(), kZKInvalidSocket);
    mClock->AdvanceMs(5001);
    EXPECT_TRUE(client->Close());
    EXPECT_TRUE(client->UsesTLS()) << "a retry is TLS again";
    ASSERT_TRUE(client->Connect()) << "a new session for the retried connection";
    EXPECT_TRUE(client->HoldsTlsState());
    EXPECT_TRUE(client->IsHandshakeDone());
    client->Close();
    server.Stop();
}

TEST_F(TlsPeers, FailedTlsAcceptsLeaveNoDescriptorBehind) {
    // AppCWD names a file: the certificate folder can be neither read nor made.
    const std::string notAFolder = mRoot + "/plain-file";
    WriteFile(notAFolder, "x");
    SetText("AppCWD", notAFolder);
    auto listener = NewTcp(500);
    listener->SetRole(cIZKConnection::kTypeListener);
    listener->SetProtocol(2);
    listener->SetFlags(cIZKConnection::kFlagsTLS);
    const uint16 port = FreePort();
    listener->SetLocalHost(cZKHostDef(0x0100007Fu, NetOrder(port)));
    ASSERT_TRUE(listener->Bind());
    testing::internal::CaptureStderr();
    const int before = ZKPlatform::CountOpenDescriptors();
    for (int i = 0; i < 100; ++i) {
        ZKHandle s = ZKPlatform::SocketCreateTcp(false);
        ASSERT_EQ(ZKPlatform::SocketConnect(s, 0x0100007Fu, NetOrder(port)), 1);
        cIZKConnection* accepted = nullptr;
        EXPECT_FALSE(listener->Accept(&accepted));
        EXPECT_EQ(accepted, nullptr);
        ZKPlatform::SocketClose(s);
    }
    const int after = ZKPlatform::CountOpenDescriptors();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(after, before);
    EXPECT_NE(err.find("DisplaySSLError(cZKConnectionTCP::ConfigSSLContext() failed)"), std::string::npos);
    listener->Close();
}

TEST_F(TlsPeers, AMissingCertificateIsMadeOnceWithAnOwnerOnlyKey) {
    auto listener = NewTcp(501);
    listener->SetRole(cIZKConnection::kTypeListener);
    listener->SetProtocol(2);
    listener->SetFlags(cIZKConnection::kFlagsTLS);
    const uint16 port = FreePort();
    listener->SetLocalHost(cZKHostDef(0x0100007Fu, NetOrder(port)));
    ASSERT_TRUE(listener->Bind());
    ZKHandle s = ZKPlatform::SocketCreateTcp(false);
    ASSERT_EQ(ZKPlatform::SocketConnect(s, 0x0100007Fu, NetOrder(port)), 1);
    cIZKConnection* accepted = nullptr;
    ASSERT_TRUE(listener->Accept(&accepted));
    tAutoRefCount<cIZKConnection> held(accepted);
    accepted->Release();
    EXPECT_TRUE(ZKPlatform::SocketNoDelay(held->GetSocket())) << "an accepted peer's answers leave at once too";
    ZKPlatform::SocketClose(s);
    struct stat st{};
    ASSERT_EQ(stat((mRoot + "/ssl/rerud.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string first = ZKTls::CertificateFileSha256(mRoot + "/ssl/rerud.pem");
    EXPECT_EQ(first.size(), 64u);
    mClock->AdvanceMs(6000);
    held->Close();
    listener->Close();
}

TEST_F(ConnectionPeers, ReceivedBytesReachTheLogOnlyOnRequestAndWithoutCredentials) {
    cPeer peer;
    // The same request twice, the second after the client asks for it.
    const uint16 port = StartServer(
        peer, "m = b'GET / HTTP/1.1\\r\\nAuthorization: Bearer s3cr3t\\r\\nCookie: id=c00kie\\r\\n\\r\\n"
              "{\\\"access_token\\\":\\\"t0k3n\\\",\\\"name\\\":\\\"bob\\\"}'\n"
              "c.sendall(m); c.recv(1); c.sendall(m); c.recv(1)");
    auto c = Client(port);
    ASSERT_TRUE(c->Connect());
    c->SetVerbose(true);
    const bool contentCases[] = {false, true};
    for (bool content : contentCases) {
        cZKConnectionTCP::SetLogContent(content);
        testing::internal::CaptureStderr();
        auto packet = MakePacket("");
        int32 n = -4;
        WaitFor([&] {
            n = c->ReadRecord(packet);
            return n != -4;
        });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_GT(n, 0);
        EXPECT_NE(err.find("::ReadRecord() " + std::to_string(n) + " bytes"), std::string::npos) << err;
        EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
        EXPECT_EQ(err.find("c00kie"), std::string::npos) << err;
        EXPECT_EQ(err.find("t0k3n"), std::string::npos) << err;
        EXPECT_EQ(content, err.find("\"name\":\"bob\"") != std::string::npos) << err;
        EXPECT_EQ(content, err.find("Authorization:") != std::string::npos) << err;
        auto ask = MakePacket("x");
        c->WriteRecord(ask);
    }
    cZKConnectionTCP::SetLogContent(false);
}

namespace {

// An event whose callback sends on a connection, as a route answering a request does.
class cSendNow : public cZKEvent {
public:
    static constexpr uint32 kIID = 7301;
    cSendNow() : cZKEvent(kIID) {}
    const char* GetName() override { return "cSendNow"; }
};

class cSender : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    uint32 OnSend(cSendNow*) {
        if (mSends++ == 0) {
            mConnection->SendPacket(mPacket.Get());
            mDue = mConnection->GetWriteDueTime();
        }
        return 1;
    }
    cZKConnectionTCP* mConnection = nullptr;
    tAutoRefCount<cIZKPacket> mPacket;
    uint64 mDue = 0;
    int mSends = 0;
};

}  // namespace

// A busy tick answers many connections: what its callbacks send goes to the write thread, which
// writes beside the tick; a quiet tick writes at once.
TEST_F(ConnectionPeers, APacketSentInABusyTickIsLeftToTheWriteThread) {
    cPeer peer;
    const uint16 port = StartServer(peer, "time.sleep(3)");
    auto c = Client(port);
    ASSERT_TRUE(c->Connect());
    tAutoRefCount<cSender> sender(new ZK_NEW(kMemMisc, "cSender") cSender());
    tAutoRefCount<CallbackBase> cb(NewCallback<cSender, cSendNow>(sender.Get(), &cSender::OnSend, {}, "test.send"));
    mHandler->AddHandler(cSendNow::kIID, cIZKEvent::kPriorityDefault, cb.Get());
    for (uint32 waiting : {1u, cZKEventHandler::kBusyTickEvents}) {
        sender->mConnection = c.Get();
        sender->mPacket = MakePacket("answer");
        sender->mSends = 0;
        for (uint32 i = 0; i < waiting; ++i) ASSERT_TRUE(mHandler->PostEvent(tAutoRefCount<cSendNow>(new ZK_NEW_TOP(kMemEvents, "cSendNow") cSendNow()).Get()));
        float elapsed = 0;
        mHandler->OnTick(1, elapsed);
        ASSERT_EQ(sender->mSends, static_cast<int>(waiting));
        if (waiting < cZKEventHandler::kBusyTickEvents) {
            EXPECT_EQ(sender->mDue, cIZKConnection::kNoWriteDue) << "written at once";
            continue;
        }
        EXPECT_EQ(sender->mDue, 0u) << "due at once on the write thread";
        cIZKPacket* pending = nullptr;
        ASSERT_TRUE(c->GetPendingWritePacket(&pending));
        EXPECT_EQ(pending, sender->mPacket.Get());
        if (pending) pending->Release();
        EXPECT_TRUE(c->ClearPendingWritePacket());
    }
    mHandler->RemoveHandler(cSendNow::kIID, cb.Get());
    c->Disconnect();
}

TEST_F(ConnectionPeers, APacketSentWhileNothingWaitsIsWrittenAtOnceAndWhatBlocksIsHandedOn) {
    cPeer peer;
    // Reads the first five bytes, records them, then reads nothing more for a while.
    const uint16 port = StartServer(peer,
                                    "d = b''\n"
                                    "while len(d) < 5: d += c.recv(5 - len(d))\n"
                                    "open(sys.argv[1] + '.got.tmp', 'wb').write(d); os.rename(sys.argv[1] + '.got.tmp', sys.argv[1] + '.got')\n"
                                    "time.sleep(3)");
    auto c = Client(port);
    ASSERT_TRUE(c->Connect());
    // No write thread serves this connection: only a write made at once reaches the peer.
    ASSERT_TRUE(c->SendPacket(MakePacket("hello")));
    EXPECT_EQ(c->GetWriteDueTime(), cIZKConnection::kNoWriteDue) << "nothing left for a write thread";
    const std::string got = mRoot + "/p" + std::to_string(mServers) + ".got";
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(got); }));
    EXPECT_EQ(ReadFile(got), "hello");

    // More than the socket takes: the rest waits for the write thread as its pending packet.
    auto big = MakePacket(std::string(32 * 1024 * 1024, 'b'));
    ASSERT_TRUE(c->SendPacket(big));
    EXPECT_EQ(c->GetWriteDueTime(), 0u) << "due at once";
    cIZKPacket* pending = nullptr;
    ASSERT_TRUE(c->GetPendingWritePacket(&pending));
    EXPECT_EQ(pending, big.Get());
    if (pending) pending->Release();
    // While it is pending, later packets queue behind it instead of overtaking it.
    SendBehindPending(*c.Get(), MakePacket("after"));
    EXPECT_TRUE(c->ClearPendingWritePacket());
    c->Disconnect();
}

// The write thread clears its packet a moment after the last byte went out, and on a busy machine
// the answer can arrive and be handed on first: the connection is free for the next request then
// (it queues behind the written packet), but not while the packet is only partly written.
TEST_F(ConnectionPeers, AConnectionIsFreeOnceItsAnswerCameThoughItsWrittenPacketIsNotClearedYet) {
    cPeer peer;
    const uint16 port = StartServer(peer, "time.sleep(3)");
    auto c = Client(port);
    // Sent before the connect: it waits for the write thread, whose steps the test takes.
    auto ask = MakePacket("GET /1 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(c->SendPacket(ask));
    ASSERT_TRUE(c->Connect());
    cIZKPacket* pending = nullptr;
    ASSERT_TRUE(c->GetPendingWritePacket(&pending));
    ASSERT_EQ(pending, ask.Get());
    pending->Release();
    EXPECT_FALSE(c->TryLend()) << "its request awaits an answer";
    ASSERT_GT(c->WriteRecord(ask), 0);
    c->PopRequestId();  // the answer came, before the write thread cleared the packet
    EXPECT_TRUE(c->TryLend()) << "an answered connection with its request written whole";
    auto next = MakePacket("GET /2 HTTP/1.1\r\n\r\n");
    SendBehindPending(*c.Get(), next);
    ASSERT_GT(c->WriteRecord(next), 0);
    c->PopRequestId();
    EXPECT_TRUE(c->ClearPendingWritePacket());

    // More than the socket takes: answered early, but its body is still going out.
    auto big = MakePacket(std::string(32 * 1024 * 1024, 'b'));
    ASSERT_TRUE(c->SendPacket(big));
    ASSERT_EQ(c->GetWriteDueTime(), 0u) << "partly written, the rest pending";
    c->PopRequestId();
    EXPECT_FALSE(c->TryLend()) << "a request not yet written whole";
    c->Disconnect();
}

// An idle kept connection is lent only while nothing came from its peer: one the peer closed,
// reset or sent anything on unasked is not, so that no request is written into a close.
TEST_F(ConnectionPeers, AnIdleConnectionIsNotLentOnceItsPeerClosedResetOrSentSomething) {
    // The peer acts once the client's byte came, so that the connect has finished by then.
    const struct {
        const char* mName;
        const char* mPeer;
        bool mInput;  // the client's socket becomes readable
    } cases[] = {
        {"quiet", "c.recv(1); c.recv(1)", false},
        {"closed", "c.recv(1); c.close(); time.sleep(30)", true},
        {"reset",
         "c.recv(1); c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0)); c.close(); time.sleep(30)",
         true},
        {"sent a byte", "c.recv(1); c.sendall(b'x'); c.recv(1)", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mName);
        cPeer peer;
        const uint16 port = StartServer(peer, k.mPeer);
        auto c = Client(port);
        ASSERT_TRUE(c->Connect());
        ASSERT_EQ(ZKPlatform::SocketSend(c->GetSocket(), "x", 1), 1);
        if (k.mInput) {
            ZKPlatform::cPollEntry e;
            e.mHandle = c->GetSocket();
            e.mEvents = ZKPlatform::kPollIn;
            ASSERT_EQ(ZKPlatform::Poll(&e, 1, 20000), 1) << "nothing came from the peer";
        }
        EXPECT_EQ(c->TryLend(), !k.mInput);
        c->Disconnect();
        peer.Stop();
    }
}

// A plain read into an empty packet takes a buffer of what arrived (rounded up to the growth
// step) when that is under a quarter of the read part, else the whole part; the bytes are the
// peer's and the rest of the buffer is zero.
TEST_F(ConnectionPeers, AReadIntoAnEmptyPacketGetsABufferOfWhatArrived) {
    const size_t sizes[] = {1, 100, 4095, 4097, 12000};
    cPeer peer;
    const uint16 port = StartServer(peer,
                                    "for i, n in enumerate([1, 100, 4095, 4097, 12000]):\n"
                                    "    c.recv(1); c.sendall(bytes([65 + i]) * n)\n"
                                    "c.recv(1)");
    auto c = Client(port);
    ASSERT_TRUE(c->Connect());
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        auto ask = MakePacket("x");
        c->WriteRecord(ask);
        // What is left of the last message first: a read part may not have taken all of it.
        auto packet = MakePacket("");
        int32 n = -4;
        WaitFor([&] {
            n = c->ReadRecord(packet);
            return n != -4;
        });
        ASSERT_GT(n, 0) << sizes[i];
        const uint64 k = static_cast<uint64>(n);
        const uint64 rounded = (k + cZKPacket::kGrowStep - 1) / cZKPacket::kGrowStep * cZKPacket::kGrowStep;
        cZKPacket* own = dynamic_cast<cZKPacket*>(packet.Get());
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->GetSize(), k);
        EXPECT_EQ(own->GetCapacity(), rounded * 4 <= 16384 ? rounded : 16384u) << k << " bytes";
        for (uint64 j = 0; j < k; ++j) ASSERT_EQ(own->GetData()[j], static_cast<uint8>(65 + i)) << j;
        for (uint64 j = k; j < own->GetCapacity(); ++j) ASSERT_EQ(own->GetData()[j], 0) << j;
        // The rest of a message that arrived in pieces.
        uint64 got = k;
        while (got < sizes[i]) {
            auto more = MakePacket("");
            WaitFor([&] {
                n = c->ReadRecord(more);
                return n != -4;
            });
            ASSERT_GT(n, 0);
            got += static_cast<uint64>(n);
        }
        EXPECT_EQ(got, sizes[i]);
    }
    auto done = MakePacket("x");
    c->WriteRecord(done);
}
