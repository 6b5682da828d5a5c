// The HTTP client of the network manager against a python3 http.server that keeps connections
// alive (plain and TLS-wrapped with a test CA): the request bytes, keep-alive reuse and answer
// order, empty answers, made-up answers of closed connections, and the request context.
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "net_test_support.h"
#include "zkassert_capture.h"
#include "zkhttpresponse.h"
#include "zknetclient.h"
#include "zktls.h"
#include "zkwholeanswer.h"

using namespace nettest;

namespace {

// Binds a port of its own choosing and announces it in <ready> once listening.
const char* kServer = R"PY(
import http.server, socketserver, ssl, sys, os, time
ready = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    def log_message(self, *a): pass
    def answer(self, code, body, extra=()):
        self.send_response(code)
        self.send_header("Connection", "keep-alive")
        for k, v in extra: self.send_header(k, v)
        if code != 204: self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if code != 204 and body: self.wfile.write(body)
    def handle_any(self):
        n = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(n) if n else b""
        if self.path.startswith("/close"):
            self.close_connection = True
            return
        if self.path.startswith("/hold"):
            # A slow answer: held until the file <ready>.go exists.
            while not os.path.exists(ready + ".go"): time.sleep(0.02)
        if self.path.startswith("/nocontent"): return self.answer(204, b"")
        if self.path.startswith("/empty"): return self.answer(200, b"")
        head = self.raw_requestline + b"".join(("%s: %s\r\n" % (k, v)).encode() for k, v in self.headers.items())
        self.answer(200, head + b"\r\n" + body, [("X-Peer-Port", str(self.client_address[1]))])
    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
srv = S(("127.0.0.1", 0), H)
if len(sys.argv) > 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
announce(ready, srv.server_address[1])
srv.serve_forever()
)PY";

// A TLS server for one request that ends an answer without a length by closing, in two modes:
// "plain" closes the socket without a TLS close notice, as many HTTP servers do; "notice" sends
// the close notice and keeps the socket open until the client closes it, as openssl s_server
// does. A mode ending in "-1.0" answers with an HTTP/1.0 status line. Like kServer, it writes its
// port into <ready>.
const char* kTlsEndsServer = R"PY(
import os, socket, ssl, sys
ready = sys.argv[1]; mode = sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[2], sys.argv[3])
l = socket.socket()
l.bind(("127.0.0.1", 0)); l.listen(4)
announce(ready, l.getsockname()[1])
c, _ = l.accept()
t = ctx.wrap_socket(c, server_side=True)
t.settimeout(60)
data = b""
while b"\r\n\r\n" not in data:
    d = t.recv(4096)
    if not d: break
    data += d
version = b"HTTP/1.0" if mode.endswith("-1.0") else b"HTTP/1.1"
t.sendall(version + b" 200 OK\r\nContent-Type: text/plain\r\n\r\nthe body ends at the close")
if mode.startswith("plain"):
    t.shutdown(socket.SHUT_RDWR)  # the plain socket's shutdown: no close notice
    t.close()
else:
    raw = t.unwrap()
    raw.settimeout(60)
    raw.recv(1)
)PY";

// A scripted server (plain, or TLS with the certificate and key in argv 3 and 4) that reads
// requests on each connection it accepts and notes in the file <log> every accept ("accept N")
// and every whole request ("request N METHOD PATH", N the connection's number) before it acts:
//   /answer/V/C[/nolength]  answers "HTTP/V 200" with "Connection: C" ('+' for a blank; "none"
//                           for no such field) and "ok", by Content-Length unless "nolength",
//                           which ends the body by closing. Otherwise the connection stays open
//                           whatever the answer said: the client decides.
//   /drop-once/H/NAME       the first time: ends the connection without an answer, H "close"
//                           (a FIN) or "reset" (an RST); later: answers 200 "again".
//   /idle-close             answers 200 without a Connection field, then closes the connection
//                           and notes "closed N".
//   anything else           answers 200 "ok".
const char* kScriptedServer = R"PY(
import socket, ssl, struct, sys, threading
ready = sys.argv[1]; log = sys.argv[2]
ctx = None
if len(sys.argv) > 4:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[3], sys.argv[4])
lock = threading.Lock(); seen = {}
def note(line):
    with lock, open(log, "a") as f: f.write(line + "\n")
def answer(c, version, fields, body, length=True):
    head = "HTTP/%s 200 OK\r\nContent-Type: text/plain\r\n" % version + "".join(f + "\r\n" for f in fields)
    if length: head += "Content-Length: %d\r\n" % len(body)
    c.sendall((head + "\r\n").encode() + body)
def end(c, how):
    if how == "reset":
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    else:
        c.shutdown(socket.SHUT_RDWR)
    c.close()
def serve(c, n):
    try:
        if ctx: c = ctx.wrap_socket(c, server_side=True)
        data = b""
        while True:
            while b"\r\n\r\n" not in data:
                d = c.recv(65536)
                if not d: return
                data += d
            head, _, data = data.partition(b"\r\n\r\n")
            lines = head.decode().split("\r\n")
            method, path = lines[0].split(" ")[:2]
            length = 0
            for l in lines[1:]:
                k, _, v = l.partition(":")
                if k.strip().lower() == "content-length": length = int(v)
            while len(data) < length:
                d = c.recv(65536)
                if not d: return
                data += d
            data = data[length:]
            note("request %d %s %s" % (n, method, path))
            with lock:
                seen[path] = seen.get(path, 0) + 1
                first = seen[path] == 1
            part = path.split("/")
            if part[1] == "answer":
                fields = [] if part[3] == "none" else ["Connection: " + part[3].replace("+", " ")]
                if len(part) > 4 and part[4] == "nolength":
                    answer(c, part[2], fields, b"ok", False)
                    return end(c, "close")
                answer(c, part[2], fields, b"ok")
            elif part[1] == "drop-once":
                if first: return end(c, part[2])
                answer(c, "1.1", [], b"again")
            elif part[1] == "idle-close":
                answer(c, "1.1", [], b"ok")
                end(c, "close")
                return note("closed %d" % n)
            else:
                answer(c, "1.1", [], b"ok")
    except (OSError, ssl.SSLError):
        pass
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", 0)); l.listen(16)
announce(ready, l.getsockname()[1])
n = 0
while True:
    c, _ = l.accept()
    n += 1
    note("accept %d" % n)
    threading.Thread(target=serve, args=(c, n), daemon=True).start()
)PY";

// A send whose bytes begin with mPrefix is held on its thread once the bytes left: until
// released, or with mUntilHangUp until its socket was shut down (by the client's read thread). It
// stands for a thread that has sent a request and not yet gone on. kLongest only bounds a hold
// whose end never comes.
struct cHeldSend {
    static constexpr std::chrono::seconds kLongest{20 * kSlowdown};
    std::mutex mLock;
    std::condition_variable mChanged;
    std::string mPrefix;  // empty: no send is held
    bool mUntilHangUp = false;
    bool mHolding = false;
    bool mRelease = false;
    bool mHungUp = false;  // the hold ended with its socket shut down
};
cHeldSend gHeldSend;

// Whether the socket was shut down both ways, waiting up to cHeldSend::kLongest.
bool WaitForHangUp(int fd) {
    const auto end = std::chrono::steady_clock::now() + cHeldSend::kLongest;
    for (;;) {
        pollfd p{fd, 0, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The network layer's clock: it goes on from where the network's time stood with the machine's,
// and Skip moves it on at once, so a linger passes without being waited for.
class cSkippingNetClock : public cIZKClock {
public:
    cSkippingNetClock() : mStartNs(ZKNetNowMs() * 1000000ull), mRealStart(std::chrono::steady_clock::now()) {}
    uint64 TicksNow() override {
        const auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - mRealStart);
        return mStartNs + static_cast<uint64>(real.count()) + mSkippedNs.load();
    }
    int64 WallNowNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    void Skip(std::chrono::milliseconds by) { mSkippedNs += static_cast<uint64>(by.count()) * 1000000ull; }

private:
    const uint64 mStartNs;
    const std::chrono::steady_clock::time_point mRealStart;
    std::atomic<uint64> mSkippedNs{0};
};

}  // namespace

// The program's own send(): the C library's, held as gHeldSend says.
extern "C" ssize_t send(int fd, const void* data, size_t size, int flags) {
    using tSend = ssize_t (*)(int, const void*, size_t, int);
    static const tSend next = reinterpret_cast<tSend>(dlsym(RTLD_NEXT, "send"));
    const ssize_t n = next(fd, data, size, flags);
    const int error = errno;
    if (n > 0) {
        std::unique_lock<std::mutex> lock(gHeldSend.mLock);
        const std::string& prefix = gHeldSend.mPrefix;
        if (!prefix.empty() && static_cast<size_t>(n) >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0) {
            gHeldSend.mPrefix.clear();
            gHeldSend.mHolding = true;
            if (gHeldSend.mUntilHangUp) {
                lock.unlock();
                const bool hungUp = WaitForHangUp(fd);
                lock.lock();
                gHeldSend.mHungUp = hungUp;
            } else {
                gHeldSend.mChanged.wait_for(lock, cHeldSend::kLongest, [] { return gHeldSend.mRelease; });
            }
            gHeldSend.mHolding = false;
        }
    }
    errno = error;
    return n;
}

namespace {

struct cAnswer {
    int32 mStatus = -1;
    std::string mBody;
    std::string mPeerPort;
    std::string mClosedMark;
    uint32 mConnectionId = 0;
    uint32 mThread = 0;
    uint64 mRequestId = 0;
    bool mContextSeen = false;
};

// A context object the test finds again by request id.
class cContext : public tAtomicKnown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    std::string mName;
};

// The lines of an echoed request head, the request line first.
std::vector<std::string> Lines(const std::string& head) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < head.size()) {
        const size_t end = head.find("\r\n", at);
        if (end == std::string::npos || end == at) break;
        out.push_back(head.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// The request line of an echoed head; empty when the answer holds none (a failed exchange must
// fail the expectation, not index past the end).
std::string RequestLine(const std::string& head) {
    const std::vector<std::string> lines = Lines(head);
    return lines.empty() ? std::string() : lines[0];
}

}  // namespace

class HttpClient : public cNetFixture {
protected:
    void SetUp() override {
        cNetFixture::SetUp();
        ASSERT_NE(mNet.Get(), nullptr);
        ASSERT_TRUE(mFw->AddService(kSID_NetMan, mNet.Get(), true));
        // Callers reach the client through the service lookup, as cIZKNetMan.
        cIZKNetMan* netman = nullptr;
        ASSERT_TRUE(mFw->GetService(kSID_NetMan, kIID_cIZKNetMan, reinterpret_cast<void**>(&netman)));
        ASSERT_NE(netman, nullptr);
        mNetMan = netman;
        netman->Release();
        mConfig->SetUint32(cAssetKey::FromText("versionMajor"), 3);
        mConfig->SetUint32(cAssetKey::FromText("versionMinor"), 14);
    }
    void TearDown() override {
        ReleaseHeldSend();
        if (mServer) mServer->Stop();
        mServer.reset();
        mNetMan = nullptr;
        ZKTls::SetExtraCAFile("");
        cNetFixture::TearDown();
        // Only once the network is down: its time goes back to the framework's.
        if (mNetClock) {
            ZKNet::SetClock(nullptr);
            mNetClock.reset();
        }
    }
    // The network's clock from now on (see cSkippingNetClock).
    cSkippingNetClock& SkippingNetClock() {
        if (!mNetClock) {
            mNetClock = std::make_unique<cSkippingNetClock>();
            ZKNet::SetClock(mNetClock.get());
        }
        return *mNetClock;
    }
    // Starts the server; the base URL ("http://127.0.0.1:port").
    std::string StartServer(bool tls) {
        const std::string ready = mRoot + "/ready" + std::to_string(++mStarts);
        return StartPython("srv.py", kServer, ready, ready, tls);
    }
    // Starts the python `code` with `args`, then the certificate and key when `tls` (the test CA
    // trusted); it announces its port in the file `ready`. The base URL.
    std::string StartPython(const char* file, const char* code, const std::string& ready, const std::string& args, bool tls) {
        std::string command = "exec python3 " + WritePython(file, std::string(kPyAnnouncePort) + code) + " " + args;
        if (tls) {
            if (mCerts.mCA.empty()) {
                EXPECT_TRUE(mCerts.Make(mRoot));
            }
            ZKTls::SetExtraCAFile(mCerts.mCA);
            command += " " + mCerts.mCert + " " + mCerts.mKey;
        }
        mServer = std::make_unique<cPeer>();
        EXPECT_TRUE(mServer->Start(command));
        mPort = WaitForPortFile(ready);
        EXPECT_NE(mPort, 0) << "the server did not start";
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(mPort);
    }
    // The next send of bytes that begin with `prefix` is held once they left (see cHeldSend).
    void HoldSendOf(const std::string& prefix, bool untilHangUp = false) {
        std::lock_guard<std::mutex> lock(gHeldSend.mLock);
        gHeldSend.mPrefix = prefix;
        gHeldSend.mUntilHangUp = untilHangUp;
        gHeldSend.mRelease = false;
        gHeldSend.mHungUp = false;
    }
    bool SendIsHeld() {
        std::lock_guard<std::mutex> lock(gHeldSend.mLock);
        return gHeldSend.mHolding;
    }
    bool HeldSendSawHangUp() {
        std::lock_guard<std::mutex> lock(gHeldSend.mLock);
        return gHeldSend.mHungUp;
    }
    void ReleaseHeldSend() {
        std::lock_guard<std::mutex> lock(gHeldSend.mLock);
        gHeldSend.mPrefix.clear();
        gHeldSend.mRelease = true;
        gHeldSend.mChanged.notify_all();
    }
    // Sends and records the answer into `answers` (completion returns 1).
    bool Send(uint32 method, const std::string& url, const std::string& query, std::vector<cAnswer>& answers,
              const std::string& body = "", const std::string& type = "", tAutoRefCount<cIObject> context = {}) {
        return mNetMan->SendHTTP(
            {}, method, cZKString(url.c_str()), cZKString(query.c_str()), cZKString(body.c_str()), cZKString(type.c_str()),
            [this, &answers](cZKEvent_OnPacket* e) { return Record(e, answers); }, context, false);
    }
    int Record(cZKEvent_OnPacket* e, std::vector<cAnswer>& answers) {
        cAnswer a;
        a.mStatus = e->GetStatusCode();
        const uint8* p = e->GetPayload();
        if (p != nullptr) a.mBody.assign(reinterpret_cast<const char*>(p), e->GetPayloadSize());
        // Header names are found in any case.
        a.mPeerPort = e->GetResponseHeader("X-Peer-Port").GetString();
        a.mClosedMark = e->GetResponseHeader("x-qx-connection").GetString();
        a.mConnectionId = e->GetConnectionId();
        a.mThread = ZKThread::GetCurrentThreadId();
        a.mRequestId = e->mpPacket->GetRequestId();
        cIObject* context = nullptr;
        if (mNetMan->GetRequestContext(a.mRequestId, kIID_cIObject, reinterpret_cast<void**>(&context)) && context != nullptr) {
            a.mContextSeen = true;
            context->Release();
        }
        answers.push_back(a);
        return 1;
    }

    // Starts kTlsEndsServer in `mode` with the test CA trusted; its base URL. `ready` names the
    // file it made once listening.
    std::string StartTlsEnds(cPeer& server, const std::string& mode, std::string* ready) {
        if (mCerts.mCA.empty()) {
            EXPECT_TRUE(mCerts.Make(mRoot));
        }
        ZKTls::SetExtraCAFile(mCerts.mCA);
        *ready = mRoot + "/ready-" + mode;
        EXPECT_TRUE(server.Start("exec python3 " + WritePython("tlsends.py", std::string(kPyAnnouncePort) + kTlsEndsServer) + " " + *ready + " " +
                                 mCerts.mCert + " " + mCerts.mKey + " " + mode));
        const uint16 port = WaitForPortFile(*ready);
        EXPECT_NE(port, 0) << "the server did not start";
        return "https://localhost:" + std::to_string(port);
    }

    // Starts kScriptedServer (TLS with the test CA trusted); its base URL. Its notes go to
    // mScriptLog.
    std::string StartScripted(bool tls) {
        const std::string tag = std::to_string(++mStarts);
        const std::string ready = mRoot + "/scripted-ready" + tag;
        mScriptLog = mRoot + "/scripted" + tag + ".log";
        return StartPython("scripted.py", kScriptedServer, ready, ready + " " + mScriptLog, tls);
    }
    // The scripted server's notes that start with `prefix`.
    size_t Notes(const std::string& prefix) {
        size_t n = 0;
        std::istringstream lines(ReadFile(mScriptLog));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    // The requests for `path` the scripted server read, whatever connection they came on.
    size_t RequestsFor(const std::string& method, const std::string& path) {
        size_t n = 0;
        std::istringstream lines(ReadFile(mScriptLog));
        for (std::string line; std::getline(lines, line);) {
            const std::string tail = " " + method + " " + path;
            if (line.rfind("request ", 0) == 0 && line.size() >= tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                ++n;
        }
        return n;
    }

    tAutoRefCount<cIZKNetMan> mNetMan;
    std::unique_ptr<cSkippingNetClock> mNetClock;
    std::unique_ptr<cPeer> mServer;
    std::string mScriptLog;
    cTestCerts mCerts;
    uint16 mPort = 0;
    int mStarts = 0;
};

TEST_F(HttpClient, RequestBytesAreThePathTheQueryAndTheDefaultHeadersOverHttpAndHttps) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        const std::string base = StartServer(tls);
        std::vector<cAnswer> answers;
        ASSERT_TRUE(Send(1, base + "/echo/a%20b", "x=1&y=%2F&z", answers));
        ASSERT_TRUE(Pump([&] { return answers.size() == 1; }));
        const cAnswer& a = answers[0];
        EXPECT_EQ(a.mStatus, 200);
        EXPECT_EQ(a.mThread, mMainThread);
        const std::vector<std::string> lines = Lines(a.mBody);
        ASSERT_FALSE(lines.empty()) << a.mBody;
        EXPECT_EQ(lines[0], "GET /echo/a%20b?x=1&y=%2F&z HTTP/1.1");
        const std::set<std::string> headers(lines.begin() + 1, lines.end());
        const std::set<std::string> expected = {
            "Host: 127.0.0.1:" + std::to_string(mPort),
            "Accept: image/gif, image/png, image/jpeg, application/json, application/ecmascript, application/xaml+xml, */*",
            "Accept-Language: en-CA,en",
            "User-Agent: Chirpadoo/3.14 (Linux; x64)",
            "Connection: Keep-Alive",
            "Cache-Control: no-cache",
            "Pragma: no-cache",
        };
        EXPECT_EQ(headers, expected) << a.mBody;
        EXPECT_EQ(lines.size(), expected.size() + 1) << "no header twice, no Content-Type or Content-Length";
        EXPECT_FALSE(mNet->GetClient().HasRequest(a.mRequestId));
        mServer->Stop();
        mServer.reset();
    }
}

TEST_F(HttpClient, QueryTextGoesOutAsGivenAndUnsafeQueriesAreRefused) {
    const std::string base = StartServer(false);
    std::vector<cAnswer> answers;
    ASSERT_TRUE(Send(1, base + "/echo", "?already=1", answers));
    ASSERT_TRUE(Pump([&] { return answers.size() == 1; }));
    EXPECT_EQ(RequestLine(answers[0].mBody), "GET /echo?already=1 HTTP/1.1");
    const char* refused[] = {"a=1 HTTP/1.0", "a=1\r\nX-Evil: 1", "a=\n", "a= b"};
    for (const char* q : refused) {
        EXPECT_FALSE(Send(1, base + "/echo", q, answers)) << q;
    }
    cZKString withNul;
    withNul.Assign(static_cast<const void*>("a=\0b"), 4);
    EXPECT_FALSE(mNetMan->SendHTTP({}, 1, cZKString((base + "/echo").c_str()), withNul, cZKString(), cZKString(),
                                   [](cZKEvent_OnPacket*) { return 1; }, {}, false));
    EXPECT_EQ(mNet->GetClient().GetRequestCount(), 0u);
}

TEST_F(HttpClient, BodyGoesWithItsLengthAndTypeAndACustomiserMayAddOrRefuse) {
    const std::string base = StartServer(false);
    std::vector<cAnswer> answers;
    ASSERT_TRUE(Send(2, base + "/echo", "", answers, "{\"k\":1}", "application/json"));
    ASSERT_TRUE(Pump([&] { return answers.size() == 1; }));
    // A body without a content type still announces its length.
    ASSERT_TRUE(Send(3, base + "/echo", "", answers, "plain", ""));
    ASSERT_TRUE(Pump([&] { return answers.size() == 2; }));
    const std::vector<std::string> post = Lines(answers[0].mBody);
    EXPECT_EQ(RequestLine(answers[0].mBody), "POST /echo HTTP/1.1");
    EXPECT_NE(std::find(post.begin(), post.end(), "Content-Type: application/json"), post.end());
    EXPECT_NE(std::find(post.begin(), post.end(), "Content-Length: 7"), post.end());
    EXPECT_EQ(answers[0].mBody.substr(answers[0].mBody.size() - 7), "{\"k\":1}");
    const std::vector<std::string> put = Lines(answers[1].mBody);
    EXPECT_EQ(RequestLine(answers[1].mBody), "PUT /echo HTTP/1.1");
    EXPECT_NE(std::find(put.begin(), put.end(), "Content-Length: 5"), put.end());
    EXPECT_EQ(answers[1].mBody.substr(answers[1].mBody.size() - 5), "plain");

    bool called = false;
    EXPECT_FALSE(mNetMan->SendHTTP([&](uint32, cIConfig&, const cZKString&, const cZKString&, const cZKString&) { return false; }, 1,
                                   cZKString((base + "/echo").c_str()), cZKString(), cZKString(), cZKString(),
                                   [&](cZKEvent_OnPacket*) { return called = true, 1; }, {}, false));
    ASSERT_TRUE(mNetMan->SendHTTP(
        [](uint32, cIConfig& h, const cZKString&, const cZKString&, const cZKString&) {
            h.SetString(cAssetKey::FromText("Accept"), "text/x-mine");
            h.SetString(cAssetKey::FromText("User-Agent"), "Mine/1");
            return true;
        },
        1, cZKString((base + "/echo").c_str()), cZKString(), cZKString(), cZKString(),
        [this, &answers](cZKEvent_OnPacket* e) { return Record(e, answers); }, {}, false));
    ASSERT_TRUE(Pump([&] { return answers.size() == 3; }));
    const std::vector<std::string> custom = Lines(answers[2].mBody);
    // The caller's own Accept goes out as it is, without the browser-like list.
    EXPECT_NE(std::find(custom.begin(), custom.end(), "Accept: text/x-mine"), custom.end());
    EXPECT_EQ(std::count_if(custom.begin(), custom.end(), [](const std::string& l) { return l.rfind("Accept:", 0) == 0; }),
              1);
    EXPECT_NE(std::find(custom.begin(), custom.end(), "User-Agent: Mine/1"), custom.end());
    EXPECT_FALSE(called);
}

TEST_F(HttpClient, AnIdleKeptAliveConnectionIsReusedAndABusyOneIsNot) {
    const std::string base = StartServer(false);
    std::vector<cAnswer> answers;
    ASSERT_TRUE(Send(1, base + "/echo/1", "", answers));
    ASSERT_TRUE(Pump([&] { return answers.size() == 1; }));
    // The first is answered, so its connection takes the next. That one is held by the server, so
    // the connection is still waiting for its answer when the third is sent beside it: the third
    // gets a connection of its own. (An answer that came back at once would leave the connection
    // idle again, and rightly lent to the third.)
    ASSERT_TRUE(Send(1, base + "/hold/2", "", answers));
    ASSERT_TRUE(Send(1, base + "/echo/3", "", answers));
    ASSERT_TRUE(Pump([&] { return answers.size() == 2; }));
    WriteFile(mRoot + "/ready" + std::to_string(mStarts) + ".go", "");
    ASSERT_TRUE(Pump([&] { return answers.size() == 3; }));
    std::set<std::string> lines;
    for (const cAnswer& a : answers) {
        lines.insert(RequestLine(a.mBody));
        EXPECT_EQ(a.mThread, mMainThread);
    }
    EXPECT_EQ(lines, (std::set<std::string>{"GET /echo/1 HTTP/1.1", "GET /hold/2 HTTP/1.1", "GET /echo/3 HTTP/1.1"}));
    EXPECT_EQ(RequestLine(answers[0].mBody), "GET /echo/1 HTTP/1.1");
    EXPECT_EQ(RequestLine(answers[1].mBody), "GET /echo/3 HTTP/1.1");
    EXPECT_EQ(RequestLine(answers[2].mBody), "GET /hold/2 HTTP/1.1");
    EXPECT_EQ(answers[2].mPeerPort, answers[0].mPeerPort) << "the idle connection was not reused";
    EXPECT_NE(answers[1].mPeerPort, answers[0].mPeerPort) << "a request was lent a busy connection";
    // Both idle again: the next takes one of them, no third connection.
    ASSERT_TRUE(Send(1, base + "/echo/4", "", answers));
    ASSERT_TRUE(Pump([&] { return answers.size() == 4; }));
    EXPECT_TRUE(answers[3].mPeerPort == answers[0].mPeerPort || answers[3].mPeerPort == answers[1].mPeerPort);
    EXPECT_EQ(mNet->GetClient().GetRequestCount(), 0u);
}

TEST_F(HttpClient, ASlowAnswerHoldsNoRequestSentAfterIt) {
    const std::string base = StartServer(false);
    std::vector<cAnswer> answers;
    ASSERT_TRUE(Send(1, base + "/echo/warm", "", answers));
    ASSERT_TRUE(Pump([&] { return answers.size() == 1; }));
    ASSERT_TRUE(Send(1, base + "/hold", "", answers));
    ASSERT_TRUE(Send(1, base + "/echo/after", "", answers));
    // Queued behind the held answer on one connection, the second would wait as long as it.
    ASSERT_TRUE(Pump([&] { return answers.size() == 2; }, 15000)) << "the request after the slow one waited for it";
    EXPECT_EQ(RequestLine(answers[1].mBody), "GET /echo/after HTTP/1.1");
    WriteFile(mRoot + "/ready" + std::to_string(mStarts) + ".go", "");
    ASSERT_TRUE(Pump([&] { return answers.size() == 3; }));
    EXPECT_EQ(RequestLine(answers[2].mBody), "GET /hold HTTP/1.1");
    EXPECT_EQ(mNet->GetClient().GetRequestCount(), 0u);
}

TEST_F(HttpClient, NoContentAndZeroLengthAnswersCompleteAtOnce) {
    const std::string base = StartServer(false);
    std::vector<cAnswer> answers;
    ASSERT_TRUE(Send(1, base + "/nocontent", "", answers));
    ASSERT_TRUE(Pump([&] { return answers.size() == 1; }));
    ASSERT_TRUE(Send(1, base + "/empty", "", answers));
    ASSERT_TRUE(Pump([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers[0].mStatus, 204);
    EXPECT_EQ(answers[1].mStatus, 200);
    EXPECT_TRUE(answers[0].mBody.empty());
    EXPECT_TRUE(answers[1].mBody.empty());
    EXPECT_EQ(answers[1].mConnectionId, answers[0].mConnectionId);
}

TEST_F(HttpClient, ServerClosingEarlyGivesTheMadeUpAnswerWithTheContextReadable) {
    const std::string base = StartServer(false);
    std::vector<cAnswer> answers;
    tAutoRefCount<cContext> context(new ZK_NEW(kMemMisc, "cContext") cContext());
    ASSERT_TRUE(Send(1, base + "/close", "secret=1", answers, "", "", tAutoRefCount<cIObject>(context.Get())));
    ASSERT_EQ(mNet->GetClient().GetRequestCount(), 1u);
    ASSERT_TRUE(Pump([&] { return answers.size() == 1; }));
    const cAnswer& a = answers[0];
    EXPECT_EQ(a.mStatus, 0) << "made up, not the server's";
    EXPECT_EQ(a.mClosedMark, "closed");
    EXPECT_TRUE(a.mContextSeen);
    EXPECT_EQ(a.mThread, mMainThread);
    EXPECT_FALSE(mNet->GetClient().HasRequest(a.mRequestId));
    cIObject* none = nullptr;
    EXPECT_FALSE(mNetMan->GetRequestContext(a.mRequestId, kIID_cIObject, reinterpret_cast<void**>(&none)));
    // Answered once only.
    Pump([] { return false; }, 50);
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(HttpClient, CallbackReturningZeroKeepsItsEntryUntilTheConnectionCloses) {
    const std::string base = StartServer(false);
    int calls = 0;
    std::vector<int32> statuses;
    ASSERT_TRUE(mNetMan->SendHTTP({}, 1, cZKString((base + "/echo").c_str()), cZKString(), cZKString(), cZKString(),
                                  [&](cZKEvent_OnPacket* e) {
                                      ++calls;
                                      statuses.push_back(e->GetStatusCode());
                                      return 0;
                                  },
                                  {}, false));
    ASSERT_TRUE(Pump([&] { return calls == 1; }));
    EXPECT_EQ(mNet->GetClient().GetRequestCount(), 1u);
    mServer->Stop();
    ASSERT_TRUE(Pump([&] { return calls == 2; }));
    EXPECT_EQ(statuses, (std::vector<int32>{200, 0}));
    EXPECT_EQ(mNet->GetClient().GetRequestCount(), 0u);
}

TEST_F(HttpClient, AnAnswerEndedByATlsCloseIsDelivered) {
    for (const char* mode : {"plain", "notice", "plain-1.0", "notice-1.0"}) {
        SCOPED_TRACE(mode);
        cPeer server;
        std::string ready;
        const std::string base = StartTlsEnds(server, mode, &ready);
        std::vector<cAnswer> answers;
        ASSERT_TRUE(Send(1, base + "/x", "", answers));
        ASSERT_TRUE(Pump([&] { return !answers.empty(); }, 30000));
        Pump([] { return false; }, 50);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].mStatus, 200);
        EXPECT_EQ(answers[0].mBody, "the body ends at the close");
        server.Stop();
    }
}

TEST_F(HttpClient, AnUntrustedCertificateFailsOnceWithoutRetries) {
    const std::string base = StartServer(true);
    ZKTls::SetExtraCAFile("");
    std::vector<cAnswer> answers;
    ASSERT_TRUE(Send(1, "https://localhost:" + std::to_string(mPort) + "/x", "", answers));
    ASSERT_TRUE(Pump([&] { return !answers.empty(); }));
    Pump([] { return false; }, 200);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].mStatus, 0);
    EXPECT_EQ(mRec->Count(cZKEvent_OnConnection::kRetry), 0u) << "a refused certificate is final";
    EXPECT_EQ(mRec->Count(cZKEvent_OnConnection::kFailed), 1u);
}

TEST_F(HttpClient, AnOldVersionAnswerFromOpensslIsRead) {
    ASSERT_TRUE(mCerts.Make(mRoot));
    ZKTls::SetExtraCAFile(mCerts.mCA);
    // openssl s_server answers HTTP/1.0 without a length and ends the connection.
    const uint16 port = FreePort();
    cPeer server;
    ASSERT_TRUE(server.Start("exec timeout 60 openssl s_server -quiet -www -accept " + std::to_string(port) + " -cert '" +
                             mCerts.mCert + "' -key '" + mCerts.mKey + "' >/dev/null 2>&1"));
    ASSERT_TRUE(WaitForListener(port));
    std::vector<cAnswer> answers;
    ASSERT_TRUE(Send(1, "https://localhost:" + std::to_string(port) + "/", "", answers));
    ASSERT_TRUE(Pump([&] { return !answers.empty(); }, 30000)) << "no completion";
    EXPECT_EQ(answers[0].mStatus, 200);
    EXPECT_NE(answers[0].mBody.find("</HTML>"), std::string::npos) << answers[0].mBody;
    server.Stop();
}

TEST_F(HttpClient, UnknownSchemeAndBadUrlsSendNothing) {
    cZKAssertCapture asserts;
    std::vector<cAnswer> answers;
    EXPECT_FALSE(Send(1, "ftp://127.0.0.1/x", "", answers));
    EXPECT_FALSE(Send(1, "not a url", "", answers));
    EXPECT_EQ(mNet->GetClient().GetRequestCount(), 0u);
    EXPECT_GE(asserts.Count(), 1u);
}

TEST_F(HttpClient, CreateRequestSetsFlagsByMethodAndScheme) {
    const struct {
        const char* mUrl;
        uint32 mMethod;
        uint32 mFlags;
        int32 mProtocol;
    } cases[] = {
        {"http://h/x", 1, 0, 1},
        {"http://h/x", 3, cIZKConnection::kFlagsSingleUse, 1},
        {"https://h/x", 3, cIZKConnection::kFlagsTLS, 1},
        {"wss://h/x", 1, cIZKConnection::kFlagsTLS, 1},
        {"irc://h:6667", 1, 0, 8},
    };
    for (const auto& c : cases) {
        cZKNetRequest* r = nullptr;
        ASSERT_TRUE(mNetMan->CreateRequestFromUrl(7, cZKString(c.mUrl), c.mMethod, nullptr, kIID_cZKNetRequest,
                                                  reinterpret_cast<void**>(&r)))
            << c.mUrl;
        EXPECT_EQ(r->mFlags, c.mFlags) << c.mUrl;
        EXPECT_EQ(r->mProtocol, c.mProtocol) << c.mUrl;
        EXPECT_EQ(r->mRequestId, 7u);
        r->Release();
    }
}

TEST_F(HttpClient, UnreachableHostGetsAMadeUpAnswerOnTheMainThread) {
    std::vector<cAnswer> answers;
    tAutoRefCount<cContext> context(new ZK_NEW(kMemMisc, "cContext") cContext());
    ASSERT_TRUE(Send(1, "http://127.0.0.1:" + std::to_string(FreePort()) + "/x", "", answers, "", "",
                     tAutoRefCount<cIObject>(context.Get())));
    ASSERT_TRUE(Pump([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0].mStatus, 0);
    EXPECT_EQ(answers[0].mThread, mMainThread);
    EXPECT_TRUE(answers[0].mContextSeen);
    EXPECT_EQ(mNet->GetClient().GetRequestCount(), 0u);
    Pump([] { return false; }, 50);
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(HttpClient, ManagerFromTheServiceLookupCompletesSendHTTPAndRestartsWithOneSubscriptionEach) {
    const std::string base = StartServer(false);
    cIZKNetMan* found = nullptr;
    ASSERT_TRUE(mFw->GetService(kSID_NetMan, kIID_cIZKNetMan, reinterpret_cast<void**>(&found)));
    ASSERT_NE(found, nullptr);
    tAutoRefCount<cIZKNetMan> netman(found);
    found->Release();
    cIZKNetMan* direct = nullptr;
    ASSERT_TRUE(mNet->QueryInterface(kIID_cIZKNetMan, reinterpret_cast<void**>(&direct)));
    EXPECT_EQ(netman.Get(), direct);
    direct->Release();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The test's recorder and the manager: one subscription each, also after a restart.
        EXPECT_EQ(mHandler->GetHandlerCount(kEID_OnConnection), 2u);
        EXPECT_EQ(mHandler->GetHandlerCount(kEID_OnPacket), 2u);
        EXPECT_EQ(mHandler->GetHandlerCount(kEID_OnAsyncWrite), 1u);
        int calls = 0;
        int32 status = -1;
        std::string body;
        const std::string query = "round=" + std::to_string(round);
        ASSERT_TRUE(netman->SendHTTP({}, 1, cZKString((base + "/echo").c_str()), cZKString(query.c_str()), cZKString(), cZKString(),
                                     [&](cZKEvent_OnPacket* e) {
                                         ++calls;
                                         status = e->GetStatusCode();
                                         const uint8* p = e->GetPayload();
                                         if (p != nullptr) body.assign(reinterpret_cast<const char*>(p), e->GetPayloadSize());
                                         return 1;
                                     },
                                     {}, false));
        ASSERT_TRUE(Pump([&] { return calls >= 1; }));
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body.rfind("GET /echo?" + query + " HTTP/1.1\r\n", 0), 0u) << body;
        // A second answer to the first request would be dispatched ahead of the next request's.
        int after = 0;
        ASSERT_TRUE(netman->SendHTTP({}, 1, cZKString((base + "/echo").c_str()), cZKString(), cZKString(), cZKString(),
                                     [&](cZKEvent_OnPacket*) { return ++after, 1; }, {}, false));
        ASSERT_TRUE(Pump([&] { return after == 1; }));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(mNet->GetClient().GetRequestCount(), 0u);
        if (round == 0) {
            ASSERT_TRUE(mNet->Shutdown());
            EXPECT_EQ(mHandler->GetHandlerCount(kEID_OnConnection), 1u);
            EXPECT_EQ(mHandler->GetHandlerCount(kEID_OnPacket), 1u);
            EXPECT_EQ(mHandler->GetHandlerCount(kEID_OnAsyncWrite), 0u);
            ASSERT_TRUE(mNet->Init());
            ASSERT_TRUE(mNet->PostInit());
        }
    }
}

TEST_F(HttpClient, AnAnswersVersionAndConnectionTokensDecideWhetherItsConnectionIsReused) {
    const struct {
        const char* mName;
        const char* mPath;  // the first request's (see kScriptedServer)
        int32 mStatus;
        size_t mConnections;  // accepted for the two requests
    } cases[] = {
        {"1.1 without the field", "/answer/1.1/none", 200, 1},
        {"1.1 keep-alive", "/answer/1.1/keep-alive", 200, 1},
        {"1.1 upgrade on a 200", "/answer/1.1/Upgrade", 200, 1},
        {"1.1 close", "/answer/1.1/close", 200, 2},
        {"1.1 close in any case in a list", "/answer/1.1/Keep-Alive,+CLOSE", 200, 2},
        {"1.1 keep-alive without a length", "/answer/1.1/keep-alive/nolength", 200, 2},
        // HTTP/1.0 keeps the connection only when the answer asks for it.
        {"1.0 keep-alive", "/answer/1.0/keep-alive", 200, 1},
        {"1.0 without the field", "/answer/1.0/none", 200, 2},
        {"1.0 without a length", "/answer/1.0/none/nolength", 200, 2},
        {"1.0 keep-alive without a length", "/answer/1.0/keep-alive/nolength", 200, 2},
    };
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(tls ? "https " : "http ") + c.mName);
            const std::string base = StartScripted(tls);
            std::vector<cAnswer> answers;
            ASSERT_TRUE(Send(1, base + c.mPath, "", answers));
            ASSERT_TRUE(Pump([&] { return answers.size() == 1; }));
            EXPECT_EQ(answers[0].mStatus, c.mStatus);
            if (c.mStatus == 200) {
                EXPECT_EQ(answers[0].mBody, "ok");
            }
            ASSERT_TRUE(Send(1, base + "/second", "", answers));
            ASSERT_TRUE(Pump([&] { return answers.size() == 2; }));
            EXPECT_EQ(answers[1].mStatus, 200);
            EXPECT_EQ(Notes("accept "), c.mConnections);
            EXPECT_EQ(RequestsFor("GET", "/second"), 1u) << "sent once";
            EXPECT_EQ(answers[1].mConnectionId == answers[0].mConnectionId, c.mConnections == 1);
            EXPECT_EQ(mNet->GetClient().GetRequestCount(), 0u);
            mServer->Stop();
            mServer.reset();
        }
    }
}

// The write thread notes a request's last bytes a moment after they left, and on a busy machine
// the answer can be handed on first: a request sent from that answer still finds the connection
// idle, and no second one is opened.
TEST_F(HttpClient, ARequestSentOnAnAnswerReusesItsConnectionBeforeTheWriterNotedTheLastBytes) {
    const std::string base = StartScripted(false);
    std::vector<cAnswer> answers;
    HoldSendOf("GET /first ");
    ASSERT_TRUE(Send(1, base + "/first", "", answers));
    ASSERT_TRUE(Pump([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0].mStatus, 200);
    EXPECT_TRUE(SendIsHeld());
    // The writer goes on a moment after the second request was sent, whether or not that waits.
    std::thread releaser([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ReleaseHeldSend();
    });
    const bool sent = Send(1, base + "/second", "", answers);
    releaser.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(Pump([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers[1].mStatus, 200);
    EXPECT_EQ(Notes("accept "), 1u);
    EXPECT_EQ(answers[1].mConnectionId, answers[0].mConnectionId);
    EXPECT_EQ(RequestsFor("GET", "/second"), 1u);
    EXPECT_EQ(mNet->GetClient().GetRequestCount(), 0u);
}

// A request lent a kept connection whose answer ends it: the client's read thread may end the
// connection before the sending thread has gone on from its send. It stays ended, and is not
// connected again once its linger is over.
TEST_F(HttpClient, AKeptConnectionItsAnswerEndedBeforeTheSendReturnedIsNotConnectedAgain) {
    cSkippingNetClock& clock = SkippingNetClock();
    const std::string base = StartScripted(false);
    std::vector<cAnswer> answers;
    ASSERT_TRUE(Send(1, base + "/first", "", answers));
    ASSERT_TRUE(Pump([&] { return answers.size() == 1; }));
    // This thread writes it at once, on the connection kept from the first.
    HoldSendOf("GET /answer/1.1/close ", true);
    ASSERT_TRUE(Send(1, base + "/answer/1.1/close", "", answers));
    EXPECT_TRUE(HeldSendSawHangUp()) << "the connection was not ended while its send was held: nothing was shown";
    ASSERT_TRUE(Pump([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers[1].mStatus, 200);
    EXPECT_EQ(answers[1].mConnectionId, answers[0].mConnectionId);
    clock.Skip(std::chrono::milliseconds(cZKConnectionTCP::kLingerMs + 1000));
    Pump([] { return false; }, 1000);
    EXPECT_EQ(Notes("accept "), 1u) << "the ended connection was connected again";
    EXPECT_EQ(mNet->GetClient().GetRequestCount(), 0u);
}

TEST_F(HttpClient, AKeptConnectionTheServerClosedWhileIdleIsNotUsedAgain) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        const std::string base = StartScripted(tls);
        std::vector<cAnswer> answers;
        ASSERT_TRUE(Send(1, base + "/idle-close", "", answers));
        ASSERT_TRUE(Pump([&] { return answers.size() == 1 && Notes("closed ") == 1; }));
        EXPECT_EQ(answers[0].mStatus, 200);
        ASSERT_TRUE(Send(1, base + "/after", "", answers));
        ASSERT_TRUE(Pump([&] { return answers.size() == 2; }));
        EXPECT_EQ(answers[1].mStatus, 200);
        EXPECT_EQ(answers[1].mBody, "ok");
        EXPECT_NE(answers[1].mConnectionId, answers[0].mConnectionId);
        EXPECT_EQ(Notes("accept "), 2u);
        EXPECT_EQ(RequestsFor("GET", "/after"), 1u) << "sent once, on the new connection";
        EXPECT_EQ(mNet->GetClient().GetRequestCount(), 0u);
        mServer->Stop();
        mServer.reset();
    }
}

// A kept TLS connection was checked against the host's trust of its handshake: once a pin, a CA
// file or the name expected changes, the next request makes a handshake of its own (and fails
// where the server does not meet the new trust) instead of riding on the old check.
TEST_F(HttpClient, AKeptTlsConnectionIsUsedAgainOnlyWhileItsHostIsTrustedAsAtItsHandshake) {
    const std::string host = "127.0.0.1";
    const std::string otherPin(64, '0');
    const struct {
        const char* mName;
        bool mLearnFirst;                // the first connection learns the host's pin
        std::function<void()> mBetween;  // what changes between the two requests
        int32 mSecondStatus;
        size_t mConnections;
    } cases[] = {
        {"nothing changed", false, [] {}, 200, 1},
        {"a pin learnt by the first connection", true, [] {}, 200, 1},
        {"the learnt pin given again", true, [&] { ZKTls::AddHostPin(host, ZKTls::GetHostPin(host)); }, 200, 1},
        {"another pin", false, [&] { ZKTls::AddHostPin(host, otherPin); }, 0, 2},
        {"the learnt pin replaced", true, [&] { ZKTls::AddHostPin(host, otherPin); }, 0, 2},
        {"a CA file expecting another name", false,
         [&] { ZKTls::AddHostTrust(host, mCerts.mCA, "bridge.example"); }, 0, 2},
        {"the extra CA file dropped", false, [] { ZKTls::SetExtraCAFile(""); }, 0, 2},
        {"the learnt pin forgotten (the certificate still names the host)", true,
         [&] { ZKTls::RemoveHostTrust(host); }, 200, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        ZKTls::ClearHostTrust();
        const std::string base = StartScripted(true);
        if (c.mLearnFirst) {
            ASSERT_TRUE(ZKTls::AddHostLearnPin(host));
        }
        std::vector<cAnswer> answers;
        ASSERT_TRUE(Send(1, base + "/first", "", answers));
        ASSERT_TRUE(Pump([&] { return answers.size() == 1; }));
        EXPECT_EQ(answers[0].mStatus, 200);
        if (c.mLearnFirst) {
            EXPECT_EQ(ZKTls::GetHostPin(host).size(), 64u) << "learnt";
        }
        c.mBetween();
        ASSERT_TRUE(Send(1, base + "/second", "", answers));
        ASSERT_TRUE(Pump([&] { return answers.size() == 2; }));
        EXPECT_EQ(answers[1].mStatus, c.mSecondStatus);
        EXPECT_EQ(Notes("accept "), c.mConnections);
        EXPECT_EQ(RequestsFor("GET", "/second"), c.mSecondStatus == 200 ? 1u : 0u);
        EXPECT_EQ(mNet->GetClient().GetRequestCount(), 0u);
        mServer->Stop();
        mServer.reset();
    }
    ZKTls::ClearHostTrust();
}

TEST_F(HttpClient, ARequestAKeptConnectionDroppedUnansweredGoesOutAgainOnlyWhenItsMethodIsIdempotent) {
    const struct {
        uint32 mMethod;
        const char* mMethodText;
        const char* mHow;  // how the server ends the connection after reading the request
        bool mAgain;
    } cases[] = {
        {cZKHttpRequest::kMethodGet, "GET", "close", true},
        {cZKHttpRequest::kMethodGet, "GET", "reset", true},
        {cZKHttpRequest::kMethodDelete, "DELETE", "close", true},
        {cZKHttpRequest::kMethodPost, "POST", "close", false},
        {cZKHttpRequest::kMethodPost, "POST", "reset", false},
        {cZKHttpRequest::kMethodPatch, "PATCH", "close", false},
    };
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(tls ? "https " : "http ") + c.mMethodText + " " + c.mHow);
            const std::string base = StartScripted(tls);
            std::vector<cAnswer> answers;
            ASSERT_TRUE(Send(1, base + "/warm", "", answers));
            ASSERT_TRUE(Pump([&] { return answers.size() == 1; }));
            // Lent the idle kept connection, which the server ends once it has read the request.
            const std::string path = std::string("/drop-once/") + c.mHow + "/x";
            const bool body = c.mMethod == cZKHttpRequest::kMethodPost || c.mMethod == cZKHttpRequest::kMethodPatch;
            ASSERT_TRUE(Send(c.mMethod, base + path, "", answers, body ? "a=1" : "", body ? "text/plain" : ""));
            // Its one answer: the server's to the second sending, or the made-up failure.
            ASSERT_TRUE(Pump([&] { return answers.size() == 2; }));
            EXPECT_EQ(RequestsFor(c.mMethodText, path), c.mAgain ? 2u : 1u);
            EXPECT_EQ(Notes("accept "), c.mAgain ? 2u : 1u);
            if (c.mAgain) {
                EXPECT_EQ(answers[1].mStatus, 200);
                EXPECT_EQ(answers[1].mBody, "again");
                EXPECT_NE(answers[1].mConnectionId, answers[0].mConnectionId);
            } else {
                EXPECT_EQ(answers[1].mStatus, 0) << "made up, not the server's";
                EXPECT_EQ(answers[1].mClosedMark, "closed");
            }
            EXPECT_EQ(mNet->GetClient().GetRequestCount(), 0u);
            mServer->Stop();
            mServer.reset();
        }
    }
}

namespace {

// Answers of a chosen size, their body bytes a pattern the test recomputes (byte i is
// (i * 7 + 3) % 251), written in pieces of at most 1000 bytes with a short pause between some,
// so that the client reads each answer in many reads. Like kServer, it writes its port into
// <ready>.
//   /length/N     N body bytes with their Content-Length
//   /total/N      a Content-Length answer whose head and body are N bytes together
//   /chunked/N    N body bytes in chunks of at most 5000
//   /atclose/N    N body bytes without a length, ended by the close
//   /cut/N        announces N bytes, sends half of them, then closes
const char* kSizedServer = R"PY(
import socket, sys, threading, time
ready = sys.argv[1]
def body(n): return bytes((i * 7 + 3) % 251 for i in range(n))
def pieces(c, data):
    for i in range(0, len(data), 1000):
        c.sendall(data[i:i + 1000])
        if i % 50000 == 0: time.sleep(0.002)
def head(fields): return ("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + "".join(f + "\r\n" for f in fields) + "\r\n").encode()
def serve(c):
    try:
        data = b""
        while True:
            while b"\r\n\r\n" not in data:
                d = c.recv(65536)
                if not d: return
                data += d
            line, _, data = data.partition(b"\r\n\r\n")
            _, kind, n = line.split(b" ")[1].decode().split("/")[:3]
            n = int(n)
            if kind == "length":
                pieces(c, head(["Content-Length: %d" % n]) + body(n))
            elif kind == "total":
                length = next(L for L in range(n - 200, n) if len(head(["Content-Length: %d" % L])) + L == n)
                pieces(c, head(["Content-Length: %d" % length]) + body(length))
            elif kind == "chunked":
                b = body(n); out = head(["Transfer-Encoding: chunked"])
                for i in range(0, n, 5000): out += b"%x\r\n" % len(b[i:i + 5000]) + b[i:i + 5000] + b"\r\n"
                pieces(c, out + b"0\r\n\r\n")
            elif kind == "atclose":
                pieces(c, head(["Connection: close"]) + body(n)); c.shutdown(socket.SHUT_RDWR); return
            elif kind == "cut":
                pieces(c, head(["Content-Length: %d" % n]) + body(n // 2)); c.shutdown(socket.SHUT_RDWR); return
    except OSError:
        pass
    finally:
        c.close()
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", 0)); l.listen(16)
announce(ready, l.getsockname()[1])
while True:
    c, _ = l.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

std::string PatternBody(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + 3) % 251);
    return out;
}

struct cWholeCase {
    const char* name;
    const char* path;
    size_t body;     // the body the caller must see whole (ignored when it must fail)
    bool fails;      // the caller gets one failure instead
    uint64 refused;  // the size a refusal names (0: a failure of the network)
};
void PrintTo(const cWholeCase& row, std::ostream* out) { *out << row.name; }

// The body of a "/total/N" answer: N less its head.
size_t BodyOfTotal(size_t n) {
    for (size_t length = n - 200; length < n; ++length) {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
            "\r\n\r\n";
        if (head.size() + length == n) return length;
    }
    return 0;
}

}  // namespace

class WholeAnswer : public HttpClient, public ::testing::WithParamInterface<cWholeCase> {};

// Whatever the framing does with a long answer (parts of about 128 KiB, a chunked body held
// whole, a body ended by the close), the caller is called once: with the whole body, or with the
// failure that ended it, never with a cut body.
TEST_P(WholeAnswer, TheCallerGetsTheWholeBodyOnceOrOneFailure) {
    const cWholeCase& row = GetParam();
    const std::string ready = mRoot + "/sized-ready";
    const std::string base = StartPython("sized.py", kSizedServer, ready, ready, false);
    std::vector<cAnswer> answers;
    std::vector<uint64> refused;
    ASSERT_TRUE(mNetMan->SendHTTP(
        {}, 1, cZKString((base + row.path).c_str()), cZKString(), cZKString(), cZKString(),
        [&](cZKEvent_OnPacket* e) {
            refused.push_back(ZKNet::AnswerRefusedSize(e));
            return Record(e, answers);
        },
        {}, false));
    ASSERT_TRUE(Pump([&] { return !answers.empty(); }, 60000));
    // Nothing more comes for it.
    Pump([] { return false; }, 300);
    ASSERT_EQ(answers.size(), 1u);
    if (row.fails) {
        EXPECT_EQ(answers[0].mStatus, 0);
        EXPECT_TRUE(answers[0].mBody.empty()) << answers[0].mBody.size() << " bytes of a cut body reached the caller";
        EXPECT_EQ(refused[0], row.refused);
    } else {
        EXPECT_EQ(answers[0].mStatus, 200);
        EXPECT_EQ(answers[0].mBody.size(), row.body);
        EXPECT_TRUE(answers[0].mBody == PatternBody(row.body)) << "the body came whole but not as sent";
        EXPECT_EQ(refused[0], 0u);
    }
    EXPECT_EQ(mNet->GetClient().GetRequestCount(), 0u);
}

const cWholeCase kWholeCases[] = {
    {"Short", "/length/1000", 1000, false, 0},
    {"ThreeHundredKiBInManyReads", "/length/307200", 307200, false, 0},
    {"HeadAndBodyExactlyOnePart", "/total/131072", BodyOfTotal(131072), false, 0},
    {"HeadAndBodyOnePartAndOneByte", "/total/131073", BodyOfTotal(131073), false, 0},
    {"ManyParts", "/length/3000000", 3000000, false, 0},
    {"Chunked", "/chunked/307200", 307200, false, 0},
    {"EndedByTheClose", "/atclose/307200", 307200, false, 0},
    {"ClosedInTheMiddle", "/cut/307200", 0, true, 0},
    {"ClosedInTheFirstPart", "/cut/100000", 0, true, 0},
    {"LargerThanTheBound", "/length/16777217", 0, true, 16777217},
    {"AtTheBound", "/length/16777216", 16777216, false, 0},
};
INSTANTIATE_TEST_SUITE_P(Sizes, WholeAnswer, ::testing::ValuesIn(kWholeCases),
                         [](const ::testing::TestParamInfo<cWholeCase>& info) { return std::string(info.param.name); });
