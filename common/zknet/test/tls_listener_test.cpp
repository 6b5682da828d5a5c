// HTTPS listeners of the network manager with real TLS clients: curl, openssl s_client (default
// and TLS 1.2 only) and a python client that sends its ClientHello in two pieces.
#include "net_test_support.h"

using namespace nettest;

namespace {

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
