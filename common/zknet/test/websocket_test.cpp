// The websocket client against python3-websockets (over ws and wss with a test CA) and against a
// hand-written server for what a library server never does: wrong or missing accept values, a
// refused upgrade, frames sent together with the 101 or just after it.
#include <memory>

#include "net_test_support.h"
#include "vqwebsocket.h"
#include "zkassert_capture.h"
#include "zkpacketheaderhttp.h"
#include "zktls.h"

using namespace nettest;

namespace {

const char* kLibraryServer = R"PY(
import asyncio, ssl, sys
import websockets
port = int(sys.argv[1]); ready = sys.argv[2]
async def handler(ws, path):
    if path == "/echo":
        await ws.send("ready")
        async for m in ws:
            await ws.send(m)
    elif path == "/ping":
        waiter = await ws.ping(b"abc")
        await asyncio.wait_for(waiter, 20)
        await ws.send("pong-ok")
        await ws.wait_closed()
    elif path == "/fragments":
        await ws.send(["frag-1|", "frag-2|", "frag-3"])
        await ws.send([b"\x01" * 70000, b"\x02" * 70000, b"\x03" * 60000])
        await ws.send("after")
        await ws.wait_closed()
    elif path == "/close":
        await ws.send("bye soon")
        await ws.close(code=4001, reason="done")
    elif path == "/closecode":
        await ws.send("ready")
        await ws.wait_closed()
        with open(ready + ".part", "w") as f: f.write(str(ws.close_code))
        __import__("os").rename(ready + ".part", ready + ".code")
    elif path == "/hello":
        await ws.send('{"op":0,"d":{"rpcVersion":1}}')
        answer = await ws.recv()
        await ws.send("got:" + answer)
        await ws.wait_closed()
async def main():
    ctx = None
    if len(sys.argv) > 4:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    async with websockets.serve(handler, "127.0.0.1", port, ssl=ctx, max_size=None, compression=None):
        open(ready, "w").close()
        await asyncio.Future()
asyncio.run(main())
)PY";

const char* kRawServer = R"PY(
import base64, hashlib, socket, sys, time
port = int(sys.argv[1]); ready = sys.argv[2]; mode = sys.argv[3]
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port)); s.listen(1)
open(ready, "w").close()
c, _ = s.accept()
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
c.settimeout(30)
data = b""
while b"\r\n\r\n" not in data:
    data += c.recv(4096)
key = [l.split(b":", 1)[1].strip() for l in data.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
if mode == "wrongaccept":
    accept = base64.b64encode(hashlib.sha1(b"x" + key + GUID).digest())
if mode == "caseaccept":
    accept = accept.swapcase()
answer = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n"
if mode == "noaccept":
    answer = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
if mode == "notfound":
    answer = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
if mode == "together":
    c.sendall(answer + b"\x81\x05hello" + b"\x81\x05world")
elif mode == "separate":
    c.sendall(answer); time.sleep(0.1); c.sendall(b"\x81\x05hello")
elif mode == "splitframe":
    big = b"\x82\x7e" + (300).to_bytes(2, "big") + bytes(i % 251 for i in range(300))
    c.sendall(answer + big[:100]); time.sleep(0.1); c.sendall(big[100:] + b"\x81\x05after")
else:
    c.sendall(answer)
# Then: every client frame is answered with a text frame saying whether it was masked and what
# it carried once unmasked; the server ends when the client goes.
buf = b""
def take(n):
    global buf
    while len(buf) < n:
        d = c.recv(65536)
        if not d: raise EOFError
        buf += d
    out, buf = buf[:n], buf[n:]
    return out
try:
    while True:
        h = take(2)
        masked = h[1] & 0x80; n = h[1] & 0x7F
        if n == 126: n = int.from_bytes(take(2), "big")
        elif n == 127: n = int.from_bytes(take(8), "big")
        mask = take(4) if masked else b"\0\0\0\0"
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(take(n)))
        reply = b"masked=%d opcode=%d " % (1 if masked else 0, h[0] & 0x0F) + payload
        c.sendall(bytes([0x81, len(reply)]) + reply if len(reply) < 126 else b"")
except Exception:
    pass
)PY";

// The Debian interpreter: python3-websockets is installed for it.
const char* kPython = "/usr/bin/python3";

std::string SplitPayload() {
    std::string s;
    for (int i = 0; i < 300; ++i) s.push_back(static_cast<char>(i % 251));
    return s;
}

struct cSeen {
    std::vector<std::string> mMessages;
    std::vector<uint32> mOpcodes;
    std::vector<uint32> mThreads;
    int mConnects = 0;
    int mDisconnects = 0;
    uint16 mCloseCode = 0;
};

}  // namespace

class WebSocketClient : public cNetFixture {
protected:
    void SetUp() override {
        cNetFixture::SetUp();
        ASSERT_NE(mNet.Get(), nullptr);
        // The websocket client finds the network manager by the service lookup.
        ASSERT_TRUE(mFw->AddService(kSID_NetMan, mNet.Get(), true));
    }
    void TearDown() override {
        mWs = nullptr;
        Pump([] { return false; }, 0);
        for (auto& p : mPeers) p->Stop();
        mPeers.clear();
        ZKTls::SetExtraCAFile("");
        cNetFixture::TearDown();
    }
    // Starts a server; the URL base ("ws://127.0.0.1:port").
    std::string Start(const char* code, const std::string& args, bool tls) {
        const uint16 port = FreePort();
        const std::string ready = mRoot + "/ready" + std::to_string(++mStarts);
        std::string command = std::string("exec ") + kPython + " " + WritePython("ws" + std::to_string(mStarts) + ".py", code) +
                              " " + std::to_string(port) + " " + ready;
        if (!args.empty()) command += " " + args;
        if (tls) {
            if (mCerts.mCA.empty()) {
                EXPECT_TRUE(mCerts.Make(mRoot));
            }
            ZKTls::SetExtraCAFile(mCerts.mCA);
            command += " " + mCerts.mCert + " " + mCerts.mKey;
        }
        mPeers.push_back(std::make_unique<cPeer>());
        EXPECT_TRUE(mPeers.back()->Start(command));
        EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(ready); }));
        return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port);
    }
    // A new client with hooks that record into mSeen; `onMessage` runs after the recording.
    void Open(const std::string& url, std::function<void(cIVQWebSocket*, const std::string&)> onMessage = {}) {
        mSeen = cSeen();
        cIVQWebSocket* made = nullptr;
        ASSERT_TRUE(mFw->CreateObject(kCID_cVQWebSocket, kIID_cIVQWebSocket, reinterpret_cast<void**>(&made), __FILE__, __LINE__));
        mWs = made;
        made->Release();
        cIVQWebSocket* ws = mWs.Get();
        ws->OnConnect() = [this](const cZKEvent_OnConnection&) { ++mSeen.mConnects; };
        ws->OnDisconnect() = [this, ws](const cZKEvent_OnConnection&) {
            ++mSeen.mDisconnects;
            mSeen.mCloseCode = ws->GetCloseCode();
        };
        ws->OnMessage() = [this, ws, onMessage](const cZKEvent_OnPacket& e) {
            const uint8* p = e.GetPayload();
            const std::string text = p != nullptr ? std::string(reinterpret_cast<const char*>(p), e.GetContentSize()) : std::string();
            mSeen.mMessages.push_back(text);
            cIZKPacketHeader* h = e.mpPacket->GetHeader();
            mSeen.mOpcodes.push_back(h != nullptr ? static_cast<cZKPacketHeaderWebSocket*>(h)->GetOpcode() : 99);
            mSeen.mThreads.push_back(ZKThread::GetCurrentThreadId());
            if (onMessage) onMessage(ws, text);
        };
        ASSERT_TRUE(ws->Open(cZKString(url.c_str()), tAutoRefCount<cIConfig>(), false));
    }

    std::vector<std::unique_ptr<cPeer>> mPeers;
    tAutoRefCount<cIVQWebSocket> mWs;
    cSeen mSeen;
    cTestCerts mCerts;
    int mStarts = 0;
};

TEST_F(WebSocketClient, EchoesEveryPayloadSizeOverWsAndWss) {
    const size_t sizes[] = {0, 125, 126, 65535, 65536, 1024 * 1024};
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        const std::string base = Start(kLibraryServer, "", tls);
        std::vector<std::string> sent;
        Open(base + "/echo", [&](cIVQWebSocket* ws, const std::string& text) {
            // After the server's "ready" and after each echo: the next size.
            const size_t next = sent.size();
            if (text != "ready" && text != sent.back()) return;
            if (next >= sizeof sizes / sizeof sizes[0]) return;
            std::string payload(sizes[next], 'x');
            for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 7) % 26);
            sent.push_back(payload);
            cZKString data;
            data.Assign(payload.data(), payload.size());
            EXPECT_TRUE(ws->SendText(data));
        });
        ASSERT_TRUE(Pump([&] { return mSeen.mMessages.size() == 1 + sizeof sizes / sizeof sizes[0] || mSeen.mDisconnects > 0; }, 60000));
        ASSERT_EQ(mSeen.mMessages.size(), 1 + sizeof sizes / sizeof sizes[0]);
        EXPECT_EQ(mSeen.mConnects, 1);
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(mSeen.mMessages[i + 1].size(), sizes[i]);
            EXPECT_TRUE(mSeen.mMessages[i + 1] == sent[i]) << "size " << sizes[i];
        }
        for (uint32 t : mSeen.mThreads) EXPECT_EQ(t, mMainThread);
        mWs->Close();
        mWs = nullptr;
    }
}

TEST_F(WebSocketClient, PingIsAnsweredWithPong) {
    Open(Start(kLibraryServer, "", false) + "/ping");
    ASSERT_TRUE(Pump([&] { return !mSeen.mMessages.empty() || mSeen.mDisconnects > 0; }));
    ASSERT_EQ(mSeen.mMessages.size(), 1u);
    EXPECT_EQ(mSeen.mMessages[0], "pong-ok");
}

TEST_F(WebSocketClient, FragmentedMessagesAreReassembled) {
    Open(Start(kLibraryServer, "", false) + "/fragments");
    ASSERT_TRUE(Pump([&] { return mSeen.mMessages.size() == 3 || mSeen.mDisconnects > 0; }));
    ASSERT_EQ(mSeen.mMessages.size(), 3u);
    EXPECT_EQ(mSeen.mMessages[0], "frag-1|frag-2|frag-3");
    EXPECT_EQ(mSeen.mOpcodes[0], 1u);
    EXPECT_TRUE(mSeen.mMessages[1] == std::string(70000, '\x01') + std::string(70000, '\x02') + std::string(60000, '\x03'));
    EXPECT_EQ(mSeen.mOpcodes[1], 2u);
    EXPECT_EQ(mSeen.mMessages[2], "after");
}

TEST_F(WebSocketClient, CloseCodeReachesTheDisconnectHookOnce) {
    Open(Start(kLibraryServer, "", false) + "/close");
    ASSERT_TRUE(Pump([&] { return mSeen.mDisconnects > 0; }));
    Pump([] { return false; }, 50);
    EXPECT_EQ(mSeen.mDisconnects, 1);
    EXPECT_EQ(mSeen.mCloseCode, 4001);
    EXPECT_EQ(mWs->GetCloseCode(), 4001);
    ASSERT_EQ(mSeen.mMessages.size(), 1u);
    EXPECT_EQ(mSeen.mMessages[0], "bye soon");
    EXPECT_EQ(static_cast<cVQWebSocket*>(mWs.Get())->GetConnection(), nullptr);
}

TEST_F(WebSocketClient, CloseSendsANormalClosureAndCloseWithItsOwnCodeTheServerSees) {
    const struct {
        const char* mWhat;
        std::function<void(cIVQWebSocket*)> mClose;
        const char* mCode;
    } cases[] = {
        {"Close", [](cIVQWebSocket* ws) { ws->Close(); }, "1000"},
        {"CloseWith", [](cIVQWebSocket* ws) { ws->CloseWith(4000); }, "4000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        const size_t disconnects = mRec->Count(cZKEvent_OnConnection::kDisconnect);
        Open(Start(kLibraryServer, "", false) + "/closecode");
        ASSERT_TRUE(Pump([&] { return !mSeen.mMessages.empty() || mSeen.mDisconnects > 0; }));
        ASSERT_EQ(mSeen.mMessages, std::vector<std::string>{"ready"});
        c.mClose(mWs.Get());
        const std::string codeFile = mRoot + "/ready" + std::to_string(mStarts) + ".code";
        // The server answers the close frame and ends the connection; the server sees the code.
        ASSERT_TRUE(Pump([&] {
            return std::filesystem::exists(codeFile) && mRec->Count(cZKEvent_OnConnection::kDisconnect) > disconnects;
        }));
        EXPECT_EQ(ReadFile(codeFile), c.mCode);
        EXPECT_EQ(mSeen.mDisconnects, 0) << "Close calls no hook";
    }
}

TEST_F(WebSocketClient, CloseEndsTheConnectionWhenThePeerNeverAnswersTheCloseFrame) {
    // The raw server answers every frame, the close frame too, with a text frame: never with a
    // close frame of its own.
    Open(Start(kRawServer, "separate", false) + "/raw");
    ASSERT_TRUE(Pump([&] { return !mSeen.mMessages.empty() || mSeen.mDisconnects > 0; }));
    ASSERT_EQ(mSeen.mMessages, std::vector<std::string>{"hello"});
    mWs->Close();
    ASSERT_TRUE(Pump([&] { return mRec->Count(cZKEvent_OnConnection::kDisconnect) > 0; }));
    EXPECT_EQ(mSeen.mDisconnects, 0) << "Close calls no hook";
}

TEST_F(WebSocketClient, ServerHelloIsAnsweredLikeAnObsPeer) {
    Open(Start(kLibraryServer, "", true) + "/hello", [](cIVQWebSocket* ws, const std::string& text) {
        if (text.rfind("{\"op\":0", 0) == 0) ws->SendText(cZKString("{\"op\":1,\"d\":{\"rpcVersion\":1}}"));
    });
    ASSERT_TRUE(Pump([&] { return mSeen.mMessages.size() == 2 || mSeen.mDisconnects > 0; }));
    ASSERT_EQ(mSeen.mMessages.size(), 2u);
    EXPECT_EQ(mSeen.mMessages[1], "got:{\"op\":1,\"d\":{\"rpcVersion\":1}}");
}

TEST_F(WebSocketClient, FramesSentWithTheUpgradeAnswerOrJustAfterAreDelivered) {
    const struct {
        const char* mMode;
        std::vector<std::string> mExpected;
    } cases[] = {
        {"together", {"hello", "world"}},
        {"separate", {"hello"}},
        // The answer's read ends inside a frame whose rest comes later.
        {"splitframe", {SplitPayload(), "after"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mMode);
        Open(Start(kRawServer, c.mMode, false) + "/raw");
        ASSERT_TRUE(Pump([&] { return mSeen.mMessages.size() == c.mExpected.size() || mSeen.mDisconnects > 0; }));
        EXPECT_EQ(mSeen.mMessages, c.mExpected);
        // And the client's own frames go out masked.
        ASSERT_TRUE(mWs->SendText(cZKString("abcdef")));
        ASSERT_TRUE(Pump([&] { return mSeen.mMessages.size() == c.mExpected.size() + 1 || mSeen.mDisconnects > 0; }));
        EXPECT_EQ(mSeen.mMessages.back(), "masked=1 opcode=1 abcdef");
        EXPECT_EQ(mSeen.mDisconnects, 0);
        mWs->Close();
        mWs = nullptr;
    }
}

TEST_F(WebSocketClient, BadUpgradeAnswersDisconnectSoTheOwnerHears) {
    for (const char* mode : {"wrongaccept", "caseaccept", "noaccept", "notfound"}) {
        SCOPED_TRACE(mode);
        Open(Start(kRawServer, mode, false) + "/raw");
        ASSERT_TRUE(Pump([&] { return mSeen.mDisconnects > 0; }));
        EXPECT_EQ(mSeen.mDisconnects, 1);
        EXPECT_TRUE(mSeen.mMessages.empty());
        EXPECT_EQ(static_cast<cVQWebSocket*>(mWs.Get())->GetConnection(), nullptr);
        mWs = nullptr;
    }
}

TEST_F(WebSocketClient, AHookMayReleaseItsOwnClient) {
    Open(Start(kLibraryServer, "", false) + "/close");
    bool released = false;
    mWs->OnDisconnect() = [&](const cZKEvent_OnConnection&) {
        mWs = nullptr;
        released = true;
    };
    ASSERT_TRUE(Pump([&] { return released; }));
    EXPECT_EQ(mWs.Get(), nullptr);
}

TEST_F(WebSocketClient, OpenRefusesUnknownSchemesAndCloseIsIdempotent) {
    cIVQWebSocket* made = nullptr;
    ASSERT_TRUE(mFw->CreateObject(kCID_cVQWebSocket, kIID_cIVQWebSocket, reinterpret_cast<void**>(&made), __FILE__, __LINE__));
    tAutoRefCount<cIVQWebSocket> ws(made);
    made->Release();
    {
        cZKAssertCapture asserts;
        EXPECT_FALSE(ws->Open(cZKString("ftp://127.0.0.1/x"), tAutoRefCount<cIConfig>(), false));
    }
    ws->Close();
    ws->Close();
    EXPECT_FALSE(ws->SendText(cZKString("x")));
    EXPECT_EQ(ws->GetCloseCode(), 0);
}
