// The socket layer of the network code over loopback: connects, errors as Winsock codes, poll
// with the wake-up descriptor, and sends to a closed peer without a signal.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zkplatform_socket.h"

namespace {

// On a little-endian machine this value lies in memory as the bytes 7F 00 00 01.
constexpr uint32 kLoopback = 0x0100007Fu;  // 127.0.0.1 in network order

struct cListener {
    cListener() {
        mSocket = ZKPlatform::SocketCreateTcp(true);
        ZKPlatform::SocketSetReuseAddress(mSocket);
        // Port 0 lets the system pick a free port, which SocketLocalAddress then reads back into
        // mPort for the tests to connect to.
        ZKPlatform::SocketBind(mSocket, kLoopback, 0);
        ZKPlatform::SocketListen(mSocket, 5);
        uint32 address = 0;
        ZKPlatform::SocketLocalAddress(mSocket, address, mPort);
    }
    ~cListener() { ZKPlatform::SocketClose(mSocket); }
    ZKHandle mSocket;
    uint16 mPort = 0;
};

}  // namespace

TEST(PlatformSocket, ErrorsComeBackAsWinsockCodes) {
    uint16 freePort = 0;
    {
        // The inner block closes this listener at once, leaving a port number on which nobody
        // listens.
        cListener gone;
        freePort = gone.mPort;
    }
    // In Winsock's numbering 10061 is a refused connection, 10035 an operation that would block
    // and 10048 an address in use.
    const struct {
        const char* what;
        std::function<int()> call;
        int code;
    } cases[] = {
        {"connect to a closed port", [&] {
             ZKHandle s = ZKPlatform::SocketCreateTcp(false);
             const int r = ZKPlatform::SocketConnect(s, kLoopback, freePort);
             // The error is read before SocketClose, so that the close has no chance to replace
             // it.
             const int e = r < 0 ? ZKPlatform::LastSocketError() : 0;
             ZKPlatform::SocketClose(s);
             return e;
         }, 10061},
        {"accept with nobody waiting", [&] {
             cListener l;
             uint32 a = 0;
             uint16 p = 0;
             return ZKPlatform::SocketAccept(l.mSocket, a, p) == kInvalidHandle ? ZKPlatform::LastSocketError() : 0;
         }, 10035},
        {"bind a port in use", [&] {
             cListener l;
             ZKHandle s = ZKPlatform::SocketCreateTcp(false);
             const bool ok = ZKPlatform::SocketBind(s, kLoopback, l.mPort);
             const int e = ok ? 0 : ZKPlatform::LastSocketError();
             ZKPlatform::SocketClose(s);
             return e;
         }, 10048},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.code) << c.what;
}

TEST(PlatformSocket, PollWakesOnTheEventAndOnData) {
    cListener l;
    ZKHandle client = ZKPlatform::SocketCreateTcp(true);
    // This connect may still be under way when it returns, so 0 passes as well as 1; the socket
    // created with false in the last test must answer 1.
    EXPECT_GE(ZKPlatform::SocketConnect(client, kLoopback, l.mPort), 0);
    ZKPlatform::cWakeEvent wake;
    ZKPlatform::cPollEntry e[2];
    e[0].mHandle = wake.GetHandle();
    e[0].mEvents = ZKPlatform::kPollIn;
    e[1].mHandle = l.mSocket;
    e[1].mEvents = ZKPlatform::kPollIn;
    // The result counts ready entries: the wake has not been signalled yet, so the listener alone
    // makes it 1.
    ASSERT_EQ(ZKPlatform::Poll(e, 2, 5000), 1) << "the pending connection";
    EXPECT_EQ(e[1].mReady, (uint32)ZKPlatform::kPollIn);
    uint32 a = 0;
    uint16 p = 0;
    ZKHandle server = ZKPlatform::SocketAccept(l.mSocket, a, p);
    ASSERT_NE(server, kInvalidHandle);
    EXPECT_EQ(a, kLoopback);
    wake.Signal();
    wake.Signal();
    // Just the first entry is polled from here on, so the listener cannot affect the count. Two
    // signals still make one ready entry, and the first Drain takes both.
    ASSERT_EQ(ZKPlatform::Poll(e, 1, 5000), 1);
    EXPECT_TRUE(wake.Drain());
    EXPECT_FALSE(wake.Drain()) << "one read empties the counter";
    EXPECT_EQ(ZKPlatform::Poll(e, 1, 0), 0);
    ZKPlatform::SocketClose(server);
    ZKPlatform::SocketClose(client);
}

TEST(PlatformSocket, NoDelayIsOffUntilSet) {
    ZKHandle s = ZKPlatform::SocketCreateTcp(true);
    ASSERT_NE(s, kInvalidHandle);
    EXPECT_FALSE(ZKPlatform::SocketNoDelay(s));
    EXPECT_TRUE(ZKPlatform::SocketSetNoDelay(s));
    EXPECT_TRUE(ZKPlatform::SocketNoDelay(s));
    ZKPlatform::SocketClose(s);
    EXPECT_FALSE(ZKPlatform::SocketSetNoDelay(s)) << "a closed handle";
}

TEST(PlatformSocket, SendingToAClosedPeerFailsWithoutASignal) {
    // Writing to a broken connection can raise SIGPIPE, whose default action would end the whole
    // test program.
    ZKPlatform::IgnoreSigPipe();
    cListener l;
    ZKHandle client = ZKPlatform::SocketCreateTcp(false);
    ASSERT_EQ(ZKPlatform::SocketConnect(client, kLoopback, l.mPort), 1);
    uint32 a = 0;
    uint16 p = 0;
    ZKPlatform::cPollEntry e;
    e.mHandle = l.mSocket;
    e.mEvents = ZKPlatform::kPollIn;
    // Waits until the connection can be accepted, since accepting on this listener does not block.
    ZKPlatform::Poll(&e, 1, 5000);
    ZKHandle server = ZKPlatform::SocketAccept(l.mSocket, a, p);
    ZKPlatform::SocketClose(server);
    // Counted after the server side is closed, so closing the client is the one change left: 12
    // open descriptors here must become 11.
    const int before = ZKPlatform::CountOpenDescriptors();
    std::string block(65536, 'x');
    int64 n = 0;
    // The first sends may succeed, because the kernel can take bytes before the peer's reset
    // arrives. The loop stops at the first negative result, or after 100 blocks of 65536 bytes,
    // 6553600 in all.
    for (int i = 0; i < 100 && n >= 0; ++i) n = ZKPlatform::SocketSend(client, block.data(), block.size());
    EXPECT_EQ(n, -1);
    const int code = ZKPlatform::LastSocketError();
    EXPECT_EQ(code, 10054) << "a reset or a broken pipe";
    ZKPlatform::SocketClose(client);
    EXPECT_EQ(ZKPlatform::CountOpenDescriptors(), before - 1);
}
