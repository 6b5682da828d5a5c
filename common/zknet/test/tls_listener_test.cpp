// HTTPS listeners of the network manager with real TLS clients: curl, openssl s_client (default
// and TLS 1.2 only) and a python client that sends its ClientHello in two pieces.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "connectiontcp.h"
#include "net_test_support.h"
#include "zkconnectionpool.h"
#include "zkfile.h"
#include "zkfilepart.h"
#include "zkhttpresponse.h"

using namespace nettest;

namespace {

long RssKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

class TlsListener : public cNetFixture {
protected:
    void SetUp() override {
        cNetFixture::SetUp();
        ASSERT_TRUE(mCerts.Make(mRoot));
        std::filesystem::create_directories(mRoot + "/ssl");
        std::filesystem::copy_file(mCerts.mCert, mRoot + "/ssl/rerud.pem");
        std::filesystem::copy_file(mCerts.mKey, mRoot + "/ssl/rerud.key");
        // Every request is answered and the connection closed after the answer.
        mRec->mOnPacket = [](cZKEvent_OnPacket* e) {
            e->mpConnection->SendPacket(MakePacket(
                "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", cIZKPacket::kWriteDisconnect));
        };
        mListener = Listen(2, 1, &mPort);
        ASSERT_NE(mListener.Get(), nullptr);
        EXPECT_TRUE(mListener->HasFlags(cIZKConnection::kFlagsTLS));
    }
    void TearDown() override {
        mListener = nullptr;
        cNetFixture::TearDown();
    }
    // Runs a client command line while events are pumped; its exit status.
    int RunClient(const std::string& command) {
        cPeer client;
        EXPECT_TRUE(client.Start(command));
        int status = -1;
        Pump([&] {
            status = client.Wait(0);
            return status != -1;
        }, 30000);
        return status;
    }
    cTestCerts mCerts;
    tAutoRefCount<cIZKConnection> mListener;
    uint16 mPort = 0;
};

}  // namespace

TEST_F(TlsListener, CurlWithTheTestCAGetsTheAnswer) {
    const std::string out = mRoot + "/curl.out";
    EXPECT_EQ(RunClient("curl -s --max-time 20 --cacert '" + mCerts.mCA + "' -o '" + out + "' https://localhost:" +
                        std::to_string(mPort) + "/x"),
              0);
    EXPECT_EQ(ReadFile(out), "hello");
    ASSERT_EQ(mRec->mPackets.size(), 1u);
    EXPECT_EQ(mRec->mPackets[0].mBytes.rfind("GET /x HTTP/1.1", 0), 0u);
}

TEST_F(TlsListener, OpensslSClientTalksWithAndWithoutAVersionLimit) {
    const char* versions[] = {"", "-tls1_2"};
    for (const char* v : versions) {
        const std::string out = mRoot + "/sclient" + v + ".out";
        const std::string cmd = "(printf 'GET /s HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n'; sleep 1) | timeout 20 openssl s_client " +
                                std::string(v) + " -quiet -verify_return_error -CAfile '" + mCerts.mCA +
                                "' -servername localhost -connect 127.0.0.1:" + std::to_string(mPort) + " > '" + out +
                                "' 2>/dev/null";
        RunClient(cmd);
        EXPECT_NE(ReadFile(out).find("hello"), std::string::npos) << v;
    }
    EXPECT_EQ(mRec->mPackets.size(), 2u);
}

TEST_F(TlsListener, AClientHelloInTwoPiecesStillCompletes) {
    const char* client = R"(
import socket, ssl, sys, time
ctx = ssl.create_default_context(cafile=sys.argv[2])
inc, outg = ssl.MemoryBIO(), ssl.MemoryBIO()
obj = ctx.wrap_bio(inc, outg, server_hostname='localhost')
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
try: obj.do_handshake()
except ssl.SSLWantReadError: pass
hello = outg.read()
s.sendall(hello[:7]); time.sleep(0.3); s.sendall(hello[7:])
while True:
    try:
        obj.do_handshake(); break
    except ssl.SSLWantReadError:
        out = outg.read()
        if out: s.sendall(out)
        data = s.recv(65536)
        if not data: sys.exit(2)
        inc.write(data)
s.sendall(outg.read())
obj.write(b'GET /split HTTP/1.1\r\nHost: localhost\r\n\r\n'); s.sendall(outg.read())
got = b''
while b'hello' not in got:
    data = s.recv(65536)
    if not data: break
    inc.write(data)
    try: got += obj.read(65536)
    except ssl.SSLWantReadError: pass
    except ssl.SSLZeroReturnError: break
sys.exit(0 if b'hello' in got else 1)
)";
    EXPECT_EQ(RunClient("python3 " + WritePython("split.py", client) + " " + std::to_string(mPort) + " '" + mCerts.mCA + "'"), 0);
    ASSERT_EQ(mRec->mPackets.size(), 1u);
    EXPECT_EQ(mRec->mPackets[0].mBytes.rfind("GET /split", 0), 0u);
}

TEST_F(TlsListener, NewCertificateFilesAreTakenUpByTheNextAccept) {
    const std::string second = mRoot + "/second";
    std::filesystem::create_directories(second);
    cTestCerts renewed;
    ASSERT_TRUE(renewed.Make(second));
    const auto curl = [&](const cTestCerts& trust) {
        return RunClient("curl -s --max-time 20 --cacert '" + trust.mCA + "' -o /dev/null https://localhost:" +
                         std::to_string(mPort) + "/");
    };
    EXPECT_EQ(curl(mCerts), 0);
    const auto overwrite = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(renewed.mCert, mRoot + "/ssl/rerud.pem", overwrite);
    std::filesystem::copy_file(renewed.mKey, mRoot + "/ssl/rerud.key", overwrite);
    EXPECT_EQ(curl(renewed), 0) << "the renewed pair is served";
    EXPECT_NE(curl(mCerts), 0) << "the old CA no longer fits";
}

// A burst of ClientHellos does not hold up a connection whose handshake is done: a read pass
// serves its other ready connections first and takes a few handshake steps only. Counted: the
// steps the read pool took between the established client's request and its handling. Nor does
// it hold up a new client from another address: the handshakes are stepped by address in turn,
// so its two flights are each answered in the pass that sees them (counted in read passes; a
// pass already past its look at the socket when a flight was sent is allowed for).
TEST_F(TlsListener, ABurstOfClientHellosWaitsBehindAnEstablishedConnection) {
    constexpr int kHellos = 2000;
    // As the web server's listeners: request heads are timed (the head rule).
    mListener->AddFlags(cIZKConnection::kFlagsHoldBodies);
    std::atomic<uint64> atServed{0};
    std::atomic<uint64> clocksAtServed{0};
    mRec->mOnPacket = [&](cZKEvent_OnPacket* e) {
        clocksAtServed = cZKConnectionPool::HandshakeClocksStartedWaiting();
        atServed = cZKConnectionPool::HandshakeSteps();
        e->mpConnection->SendPacket(MakePacket("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
    };
    // The ClientHello each stalled client sends (the same bytes serve them all).
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL* maker = SSL_new(ctx);
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(maker, BIO_new(BIO_s_mem()), out);
    SSL_set_connect_state(maker);
    SSL_do_handshake(maker);
    std::string hello;
    char buf[4096];
    for (int n; (n = BIO_read(out, buf, sizeof buf)) > 0;) hello.append(buf, static_cast<size_t>(n));
    SSL_free(maker);
    ASSERT_FALSE(hello.empty());
    auto connect = [&](uint32 from) -> int {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(mPort);
        to.sin_addr.s_addr = htonl(0x7F000001u);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        return fd;
    };
    const int established = connect(0x7F000001u);
    ASSERT_GE(established, 0);
    SSL* client = SSL_new(ctx);
    SSL_set_fd(client, established);
    ASSERT_EQ(SSL_connect(client), 1);
    // The stalled ones from 50 loopback addresses (an address holds 64 in handshake at most).
    constexpr int kAddresses = 50;
    std::vector<int> stalled;
    for (int i = 0; i < kHellos; ++i) {
        const int fd = connect(0x7F000000u | ((1u + i % kAddresses) << 8) | 2u);
        ASSERT_GE(fd, 0) << i;
        stalled.push_back(fd);
    }
    ASSERT_TRUE(Pump([&] { return mRec->Count(cZKEvent_OnConnection::kSuccess) >= kHellos + 1u; }, 60000));
    // The new client, from an address of its own, accepted before the burst.
    const int fresh = connect(0x7F00C807u);
    ASSERT_GE(fresh, 0);
    ASSERT_TRUE(Pump([&] { return mRec->Count(cZKEvent_OnConnection::kSuccess) >= kHellos + 2u; }, 60000));
    auto* freshServer = dynamic_cast<cZKConnectionTCP*>(mRec->mConnections.back().mConnection.Get());
    ASSERT_NE(freshServer, nullptr);
    const uint64 before = cZKConnectionPool::HandshakeSteps();
    const uint64 clocksBefore = cZKConnectionPool::HandshakeClocksStartedWaiting();
    for (int fd : stalled)
        ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    const uint64 sent = cZKConnectionPool::HandshakeSteps();
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(SSL_write(client, ping.data(), static_cast<int>(ping.size())), static_cast<int>(ping.size()));
    ASSERT_TRUE(Pump([&] { return atServed.load() != 0; }, 60000));
    const uint64 steps = atServed.load() - sent;
    std::printf(
        "[ figures  ] %d ClientHellos: %llu handshake steps while they were sent, %llu between the established "
        "client's request and its handling\n",
        kHellos, static_cast<unsigned long long>(sent - before), static_cast<unsigned long long>(steps));
    // The pass under way when the request came, and one or two more while the main thread took it
    // up; taken one after another, the hellos not yet answered would all come first.
    EXPECT_LE(steps, 5u * cZKConnectionPool::kMaxHandshakeStepsPerPass);
    // Each hello was stepped, or was seen waiting by the pass that served the request: the head
    // rule's clock of one left waiting runs from then, not from its first step.
    EXPECT_GE(clocksAtServed.load() - clocksBefore + (atServed.load() - before), static_cast<uint64>(kHellos));

    // The new client's handshake while most of the burst still waits, one flight at a time.
    SSL* fc = SSL_new(ctx);
    BIO* fin = BIO_new(BIO_s_mem());
    BIO* fout = BIO_new(BIO_s_mem());
    SSL_set_bio(fc, fin, fout);
    SSL_set_connect_state(fc);
    auto flight = [&] {
        std::string bytes;
        for (int n; (n = BIO_read(fout, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
        return bytes;
    };
    ASSERT_NE(SSL_do_handshake(fc), 1);
    const std::string freshHello = flight();
    const uint64 stepsLeft = static_cast<uint64>(kHellos) - (cZKConnectionPool::HandshakeSteps() - before);
    const uint64 firstSent = cZKConnectionPool::ReadPasses();
    ASSERT_EQ(send(fresh, freshHello.data(), freshHello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(freshHello.size()));
    uint64 firstAnswered = 0;
    while (SSL_do_handshake(fc) != 1) {
        const ssize_t got = recv(fresh, buf, sizeof buf, 0);
        ASSERT_GT(got, 0) << "the server closed the new client's handshake";
        if (firstAnswered == 0) firstAnswered = cZKConnectionPool::ReadPasses();
        BIO_write(fin, buf, static_cast<int>(got));
    }
    const std::string finished = flight();
    const uint64 secondSent = cZKConnectionPool::ReadPasses();
    ASSERT_EQ(send(fresh, finished.data(), finished.size(), MSG_NOSIGNAL), static_cast<ssize_t>(finished.size()));
    while (!freshServer->IsHandshakeDone()) std::this_thread::yield();
    const uint64 secondDone = cZKConnectionPool::ReadPasses();
    std::printf(
        "[ figures  ] a new client beside %llu waiting hellos from %d addresses: its hello answered in %llu read "
        "pass(es), its handshake finished %llu pass(es) after its last flight\n",
        static_cast<unsigned long long>(stepsLeft), kAddresses,
        static_cast<unsigned long long>(firstAnswered - firstSent),
        static_cast<unsigned long long>(secondDone - secondSent));
    EXPECT_GT(stepsLeft, 100u * cZKConnectionPool::kMaxHandshakeStepsPerPass)
        << "the burst was stepped through already";
    EXPECT_LE(firstAnswered - firstSent, 2u);
    EXPECT_LE(secondDone - secondSent, 2u);
    SSL_free(fc);
    close(fresh);
    SSL_free(client);
    close(established);
    for (int fd : stalled) close(fd);
    SSL_CTX_free(ctx);
}

// A client that sent its ClientHello and closed (or reset) can never finish its handshake: its
// connection is closed from the pool's report of the hang-up, in the pass that sees it, without a
// step that reads the hello first; a burst of stalled handshakes before it changes nothing.
TEST_F(TlsListener, HandshakesWhosePeerHungUpCloseWithoutWaitingForTheirStep) {
    constexpr int kStalled = 1000, kClosers = 200;
    mListener->AddFlags(cIZKConnection::kFlagsHoldBodies);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL* maker = SSL_new(ctx);
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(maker, BIO_new(BIO_s_mem()), out);
    SSL_set_connect_state(maker);
    SSL_do_handshake(maker);
    std::string hello;
    char buf[4096];
    for (int n; (n = BIO_read(out, buf, sizeof buf)) > 0;) hello.append(buf, static_cast<size_t>(n));
    SSL_free(maker);
    SSL_CTX_free(ctx);
    auto connect = [&](uint32 from) -> int {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(mPort);
        to.sin_addr.s_addr = htonl(0x7F000001u);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        return fd;
    };
    std::vector<int> stalled, closers;
    for (int i = 0; i < kStalled; ++i) stalled.push_back(connect(0x7F000000u | ((1u + i % 20u) << 8) | 3u));
    // The closers share the stalled ones' addresses: each waits behind fifty in its address's line.
    for (int i = 0; i < kClosers; ++i) closers.push_back(connect(0x7F000000u | ((1u + i % 20u) << 8) | 3u));
    for (int fd : stalled) ASSERT_GE(fd, 0);
    for (int fd : closers) ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        Pump([&] { return mRec->Count(cZKEvent_OnConnection::kSuccess) >= size_t(kStalled + kClosers); }, 60000));
    for (int fd : stalled)
        ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    const uint64 steps = cZKConnectionPool::HandshakeSteps();
    const uint64 hangUps = cZKConnectionPool::HandshakesEndedByHangUp();
    // Half of them close, half reset (an abortive close), each behind its unread hello.
    for (int i = 0; i < kClosers; ++i) {
        ASSERT_EQ(send(closers[i], hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
        if (i % 2 == 1) {
            linger l{1, 0};
            setsockopt(closers[i], SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(closers[i]);
    }
    ASSERT_TRUE(Pump([&] { return mRec->Count(cZKEvent_OnConnection::kDisconnect) >= size_t(kClosers); }, 60000));
    const uint64 stepped = cZKConnectionPool::HandshakeSteps() - steps;
    std::printf(
        "[ figures  ] %d handshakes whose peer hung up closed after %llu handshake steps (%d stalled waiting)\n",
        kClosers, static_cast<unsigned long long>(stepped), kStalled);
    EXPECT_GE(cZKConnectionPool::HandshakesEndedByHangUp() - hangUps, static_cast<uint64>(kClosers));
    // Taken in their turn, they would have waited behind the stalled ones' steps.
    EXPECT_LT(stepped, static_cast<uint64>(kClosers));
    for (int fd : stalled) close(fd);
}

// One address holds at most 64 connections in handshake: more are closed as they are accepted.
// A finished handshake gives its share back, so a client with many connections is never held.
TEST_F(TlsListener, AnAddressHoldsSixtyFourHandshakesAtOnce) {
    constexpr int kOpened = 70;
    auto connect = [&](uint32 from) -> int {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(mPort);
        to.sin_addr.s_addr = htonl(0x7F000001u);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        return fd;
    };
    std::vector<int> silent;
    for (int i = 0; i < kOpened; ++i) silent.push_back(connect(0x7F000505u));
    for (int fd : silent) ASSERT_GE(fd, 0);
    ASSERT_TRUE(Pump(
        [&] { return mRec->Count(cZKEvent_OnConnection::kSuccess) >= cZKNetMan::kMaxHandshakesPerAddress; }, 20000));
    // The refused ones see their end; the kept ones wait.
    std::vector<pollfd> polled;
    for (int fd : silent) polled.push_back(pollfd{fd, POLLIN, 0});
    size_t ended = 0;
    for (int round = 0; round < 300 && ended < kOpened - cZKNetMan::kMaxHandshakesPerAddress; ++round) {
        poll(polled.data(), polled.size(), 100);
        ended = 0;
        for (const pollfd& p : polled) ended += p.revents != 0 ? 1 : 0;
    }
    Pump([] { return false; }, 300);
    EXPECT_EQ(mRec->Count(cZKEvent_OnConnection::kSuccess), cZKNetMan::kMaxHandshakesPerAddress);
    EXPECT_EQ(ended, kOpened - cZKNetMan::kMaxHandshakesPerAddress);
    // Another address is not held by that one.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    std::vector<std::pair<int, SSL*>> done;
    auto handshake = [&](uint32 from) {
        const int fd = connect(from);
        if (fd < 0) return false;
        SSL* s = SSL_new(ctx);
        SSL_set_fd(s, fd);
        done.emplace_back(fd, s);
        return SSL_connect(s) == 1;
    };
    EXPECT_TRUE(handshake(0x7F000506u));
    for (int fd : silent) close(fd);
    // Finished handshakes hold no share: more than the bound of them from one address.
    for (int i = 0; i < kOpened; ++i) ASSERT_TRUE(handshake(0x7F000507u)) << i;
    for (auto& d : done) {
        SSL_free(d.second);
        close(d.first);
    }
    SSL_CTX_free(ctx);
}

// A file answer is read from the file as the socket takes it: 60 clients that ask a 5 MB file and
// read nothing hold one part of it each in memory (not the file), and a client that reads slowly
// still gets every byte.
TEST_F(TlsListener, AFileAnswerHoldsOnePartOfTheFileWhateverItsClientReads) {
    constexpr int kClients = 60;
    constexpr size_t kFileSize = 5u * 1024u * 1024u;
    std::string content(kFileSize, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 7);
    const std::string path = mRoot + "/media.bin";
    WriteFile(path, content);
    std::atomic<int> served{0};
    mRec->mOnPacket = [&](cZKEvent_OnPacket* e) {
        tAutoRefCount<cZKFile> file(new ZK_NEW(kMemMisc, "cZKFile") cZKFile(cZKString(path.c_str())));
        cZKHttpResponse response;
        response.SetStatusCode(200);
        EXPECT_TRUE(mNet->SendFileResponse(e->mpConnection.Get(), file.Get(), &response));
        ++served;
    };
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    const uint64 heldBefore = cZKFilePartPacket::BytesHeld();
    const long rssBefore = RssKb();
    std::vector<std::pair<int, SSL*>> clients;
    const std::string ask = "GET /media.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (int i = 0; i < kClients; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small window, so that the file waits in the program and not in the system's buffers.
        const int window = 32 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(mPort);
        to.sin_addr.s_addr = htonl(0x7F000001u);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        SSL* s = SSL_new(ctx);
        SSL_set_fd(s, fd);
        ASSERT_EQ(SSL_connect(s), 1) << i;
        ASSERT_EQ(SSL_write(s, ask.data(), static_cast<int>(ask.size())), static_cast<int>(ask.size()));
        clients.emplace_back(fd, s);
    }
    ASSERT_TRUE(Pump([&] { return served.load() == kClients; }, 60000));
    // The write thread has filled each socket as far as it takes: what stays is one part each.
    uint64 held = 0;
    Pump(
        [&] {
            const uint64 now = cZKFilePartPacket::BytesHeld() - heldBefore;
            const bool settled = now == held;
            held = now;
            return settled && now > 0;
        },
        5000);
    const long grown = RssKb() - rssBefore;
    std::printf(
        "[ figures  ] %d clients reading nothing of a %zu-byte file: %llu bytes of it held in file parts, resident "
        "size grown by %ld kB\n",
        kClients, kFileSize, static_cast<unsigned long long>(held), grown);
    EXPECT_LE(held, kClients * cZKNetClient::kFilePartSize);
    EXPECT_LT(grown, 30 * 1024) << "kB the process grew by";
    // A slow reader gets every byte, in order.
    std::string got;
    char buf[16384];
    SSL* slow = clients[0].second;
    size_t body = std::string::npos;
    while (body == std::string::npos || got.size() < body + kFileSize) {
        const int n = SSL_read(slow, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (body == std::string::npos && got.find("\r\n\r\n") != std::string::npos) body = got.find("\r\n\r\n") + 4;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(kFileSize) + "\r\n"), std::string::npos);
    EXPECT_TRUE(got.substr(body) == content) << got.size() - body << " body bytes";
    for (auto& c : clients) {
        SSL_free(c.second);
        close(c.first);
    }
    SSL_CTX_free(ctx);
}
