// The server against real clients on 127.0.0.1: built-in pages, routes and their keys, handler
// order and the exception guard, form bodies, keep-alive and pipelining, whole bodies, limits.
#include "httpd_test_support.h"
#include "zkassert_capture.h"
#include "zktime_fake.h"
#include "zktest_proc.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

using namespace webtest;

namespace {

const std::string kNotFoundPage =
    "<html><head><title>404 - Not Found</title></head><body>\n"
    "<!-- force IE to display this page  force IE to display this page  force IE to display this page "
    " force IE to display this page  force IE to display this page  force IE to display this page  force IE to "
    "display this page  force IE to display this page  force IE to display this page  force IE to display this "
    "page -->\n"
    "<a href=\"/\">Home</a><br><h1>404 - Not Found</h1>what you want isn't here.\n</body></html>";

// A request head, then (in a thread of its own, so that a server that stops reading cannot
// block the answer) its body from a file; every byte the server answers until it closes. With
// "expect", the body goes only after an interim "100 Continue" came first. Prints
// {"answer": text, "sent": body bytes the server took before it stopped reading}. It gives up
// after the given number of seconds without progress: no byte of the body taken and none of the
// answer come (a large body on a busy machine takes longer than that to go out whole).
const char* kBodyScript = R"PY(
import json, select, socket, sys, threading, time
head = open(sys.argv[1], 'rb').read()
body_file, port, wait = sys.argv[2], int(sys.argv[3]), float(sys.argv[5])
expect = len(sys.argv) > 6 and sys.argv[6] == 'expect'
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
# A small send buffer: "sent" then counts what the server took, not the kernel's buffer behind a
# late answer (a slow build answers late).
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 16)
s.settimeout(wait)
s.connect(('127.0.0.1', port))
s.sendall(head)
sent = [0]
progress = [time.monotonic()]
def send_body():
    try:
        with open(body_file, 'rb') as f:
            while True:
                block = f.read(1 << 20)
                if not block:
                    break
                s.sendall(block)
                sent[0] += len(block)
                progress[0] = time.monotonic()
    except Exception:
        pass
got = b''
sender = None
if not expect:
    sender = threading.Thread(target=send_body)
    sender.start()
try:
    while True:
        if expect and sender is None and b'\r\n\r\n' in got:
            if got.startswith(b'HTTP/1.1 100 '):
                sender = threading.Thread(target=send_body)
                sender.start()
            else:
                expect = False
        if not select.select([s], [], [], 1.0)[0]:
            if time.monotonic() - progress[0] > wait:
                raise TimeoutError('timed out')
            continue
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
        progress[0] = time.monotonic()
except Exception as e:
    got += b'\n<<' + repr(e).encode() + b'>>'
s.close()
if sender is not None:
    sender.join()
json.dump({'answer': got.decode('latin-1'), 'sent': sent[0]}, open(sys.argv[4], 'w'))
)PY";

// The body of `size` bytes in a file: as much as the kernel takes is written (`chunked`: in
// chunks of 1 MiB, ended by the last chunk).
std::string BodyFile(const std::string& path, uint64 size, bool chunked) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string block(1 << 20, 'b');
    for (uint64 done = 0; done < size;) {
        const uint64 n = std::min<uint64>(block.size(), size - done);
        if (chunked) {
            char line[32];
            std::snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(n));
            out << line;
        }
        out.write(block.data(), static_cast<std::streamsize>(n));
        if (chunked) out << "\r\n";
        done += n;
    }
    if (chunked) out << "0\r\n\r\n";
    return path;
}

// The process's peak resident size in kB, after the peak was set back to the current size
// (when the kernel lets it be): what a test does shows in the growth.
uint64 PeakKb(bool reset) {
    if (reset) std::ofstream("/proc/self/clear_refs") << "5";
    const long kb = zktest::ProcStatusKb("VmHWM:");
    return kb > 0 ? static_cast<uint64>(kb) : 0;
}

// How far the peak grew since `before` (PeakKb(true)). The kernel brings the peak up to date
// lazily, so a later reading can be a few kB under the first: that is no growth.
uint64 PeakGrowthKb(uint64 before) {
    const uint64 after = PeakKb(false);
    return after > before ? after - before : 0;
}

// The network layer's clock, kSlowdown times slower than the machine's from its start on: the
// server's own time-outs then follow a sanitizer build's slowdown as the test's waits do. (A
// connection that moves no byte for a minute is ended; an instrumented server may take longer
// than that to take in a large body it has read whole.)
class cSlowedNetClock : public cIZKClock {
public:
    cSlowedNetClock() : mStartNs(ZKNetNowMs() * 1000000ull), mRealStart(std::chrono::steady_clock::now()) {
        ZKNet::SetClock(this);
    }
    ~cSlowedNetClock() override { ZKNet::SetClock(nullptr); }
    cSlowedNetClock(const cSlowedNetClock&) = delete;
    cSlowedNetClock& operator=(const cSlowedNetClock&) = delete;

    uint64 TicksNow() override {
        const auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - mRealStart);
        return mStartNs + static_cast<uint64>(real.count()) / kSlowdown;
    }
    int64 WallNowNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

private:
    const uint64 mStartNs;
    const std::chrono::steady_clock::time_point mRealStart;
};

class HttpdPipeline : public cHttpdFixture {
protected:
    void SetUp() override {
        cHttpdFixture::SetUp();
        ClearLog();
        ZKSetLogSink(&CaptureLog, nullptr);
    }
    void TearDown() override {
        ZKSetLogSink(nullptr, nullptr);
        cHttpdFixture::TearDown();
        // Only once the server is down: the network's time jumps back to the machine's.
        mSlowedClock.reset();
    }
    // The network's time-outs from now on as long as this build needs them (see cSlowedNetClock).
    void ScaleNetworkTimeOuts() {
        if (kSlowdown > 1 && !mSlowedClock) mSlowedClock = std::make_unique<cSlowedNetClock>();
    }
    // Sends the head, then the body file, as kBodyScript does; its JSON result.
    Json::Value SendBody(uint16 port, const std::string& head, const std::string& bodyFile, bool expect = false) {
        const std::string in = mRoot + "/head" + std::to_string(++mRuns) + ".txt";
        const std::string out = in + ".json";
        WriteFile(in, head);
        const std::string script = WritePython("body.py", kBodyScript);
        EXPECT_EQ(RunPeer("python3 '" + script + "' '" + in + "' '" + bodyFile + "' " + std::to_string(port) + " '" + out +
                              "' " + std::to_string(60 * kSlowdown) + (expect ? " expect" : ""),
                          180000 * kSlowdown),
                  0);
        return ReadJson(out);
    }
    static std::string PostHead(const std::string& path, const std::string& length, const std::string& extra = "",
                                const std::string& type = "application/octet-stream") {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type + "\r\n" +
               (length.empty() ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + length + "\r\n") +
               extra + "\r\n";
    }

    std::unique_ptr<cSlowedNetClock> mSlowedClock;
};

}  // namespace

TEST_F(HttpdPipeline, NotFoundPageIsExactAndClosesTheConnection) {
    ASSERT_EQ(kNotFoundPage.size(), 462u);
    const uint16 port = StartPlain();
    const Json::Value a = Get(port, "/nothing/here");
    EXPECT_EQ(a["status"].asInt(), 404);
    EXPECT_EQ(a["body"].asString(), kNotFoundPage);
    EXPECT_EQ(a["headers"]["content-type"].asString(), "text/html");
    EXPECT_EQ(a["headers"]["x-content-type-options"].asString(), "nosniff");
    EXPECT_TRUE(a["close"].asBool());
}

TEST_F(HttpdPipeline, HomeIsTheBuiltInPageUntilTheWebFolderHasAnIndex) {
    const uint16 port = StartPlain();
    Json::Value a = Get(port, "/");
    EXPECT_EQ(a["status"].asInt(), 200);
    EXPECT_NE(a["body"].asString().find("<h1>Chirpadoo - Twitch Chatbot - Embedded HTTPD</h1>Start time: "),
              std::string::npos);
    EXPECT_NE(a["body"].asString().find("<a href=\"/config\">Application Config</a> </body></html>"), std::string::npos);
    WriteFile(mRoot + "/htdocs/index.html", "<p>own index</p>");
    std::filesystem::create_directories(mRoot + "/htdocs/sub");
    std::filesystem::create_directories(mRoot + "/htdocs/empty");
    WriteFile(mRoot + "/htdocs/sub/index.html", "sub index");
    WriteFile(mRoot + "/htdocs/app.js", "var x = 1;");
    Json::Value list(Json::arrayValue);
    for (const char* path : {"/", "/sub/", "/empty/", "/app.js"}) list.append(Request("GET", path));
    a = Requests(port, list);
    EXPECT_EQ(a[0]["body"].asString(), "<p>own index</p>");
    EXPECT_EQ(a[0]["headers"]["content-type"].asString(), "text/html");
    EXPECT_EQ(a[1]["body"].asString(), "sub index");
    EXPECT_EQ(a[2]["status"].asInt(), 404);
    EXPECT_EQ(a[3]["body"].asString(), "var x = 1;");
    EXPECT_EQ(a[3]["headers"]["x-content-type-options"].asString(), "nosniff");
}

TEST_F(HttpdPipeline, RoutesMatchTheWholePathOrThePartBeforeTheLastSlash) {
    Route("/plugin/qxcmds/config", &cRoutes::Text);
    Route("/js", &cRoutes::Text);
    WriteFile(mRoot + "/htdocs/favicon.ico", "icon");
    const uint16 port = StartPlain();
    Json::Value list(Json::arrayValue);
    for (const char* path : {"/plugin/qxcmds/config", "/js/app.js", "/favicon.ico", "/plugin/qxcmds"})
        list.append(Request("GET", path));
    const Json::Value a = Requests(port, list);
    EXPECT_EQ(a[0]["body"].asString(), "route /plugin/qxcmds/config");
    EXPECT_EQ(a[1]["body"].asString(), "route /js/app.js");
    EXPECT_EQ(a[2]["body"].asString(), "icon");
    EXPECT_EQ(a[3]["status"].asInt(), 404);
}

TEST_F(HttpdPipeline, HandlersRunInRegistrationOrderAndAThrowingOneIsAnswered500WithOneLine) {
    Route("/api/order", &cRoutes::First);
    Route("/api/order", &cRoutes::Second);
    Route("/api/throw", &cRoutes::Throw);
    Route("/api/throw", &cRoutes::Second);
    Route("/public/throw", &cRoutes::Throw, true);
    cZKAssertCapture asserts(ZKPlatform::kAssertIgnore);
    const uint16 port = StartPlain();
    ClearLog();
    Json::Value list(Json::arrayValue);
    list.append(Request("GET", "/api/order"));
    list.append(Request("GET", "/api/throw"));
    for (int i = 0; i < 20; ++i) list.append(Request("GET", "/public/throw"));
    const Json::Value a = Requests(port, list);
    EXPECT_EQ(a[0]["body"].asString(), "second answered");
    EXPECT_EQ(a[0]["headers"]["x-first"].asString(), "ran");
    EXPECT_EQ(a[1]["status"].asInt(), 500) << a[1];
    EXPECT_EQ(a[1]["body"].asString(), "500 - Internal Server Error");
    for (Json::ArrayIndex i = 2; i < a.size(); ++i) EXPECT_EQ(a[i]["status"].asInt(), 500) << a[i];
    EXPECT_EQ(mRoutes->mOrder[0], "first");
    EXPECT_EQ(mRoutes->mOrder[1], "second");
    EXPECT_EQ(mRoutes->mOrder[2], "throw");
    EXPECT_EQ(mRoutes->mOrder.size(), 23u) << "the handler after the one that threw does not run";
    EXPECT_EQ(asserts.Count(), 0u);
    // One line for the admin route; one for the twenty calls of the public route.
    EXPECT_EQ(LoggedCount("a handler of /api/throw failed: handler failed on purpose"), 1u);
    EXPECT_EQ(LoggedCount("a handler of /public/throw failed"), 1u);
    EXPECT_EQ(LoggedCount("handler failed on purpose"), 2u);
}

// A change whose write the store refused is answered 503 with the message the pages show, whatever
// the route made of it; a read is answered as its route said.
TEST_F(HttpdPipeline, AChangeWhoseWriteWasRefusedIsAnswered503WithTheMessage) {
    Route("/api/save", &cRoutes::WriteRefused);
    Route("/api/echo", &cRoutes::Echo);
    const uint16 port = StartPlain();
    Json::Value list(Json::arrayValue);
    list.append(Request("POST", "/api/save", "{}"));
    list.append(Request("GET", "/api/save"));
    list.append(Request("POST", "/api/echo", "{}"));
    const Json::Value a = Requests(port, list);
    ASSERT_EQ(a.size(), 3u) << a;
    EXPECT_EQ(a[0]["status"].asInt(), 503) << a[0];
    Json::Value said;
    const std::string body = a[0]["body"].asString();
    ASSERT_TRUE(Json::Reader().parse(body, said)) << body;
    EXPECT_EQ(said["message"].asString(), ZKWeb::kNotStoredMessage) << body;
    EXPECT_EQ(said["result"].asString(), "Failed") << body;
    EXPECT_EQ(a[1]["status"].asInt(), 200) << a[1];
    EXPECT_EQ(a[2]["status"].asInt(), 200) << "the next request's work is its own: " << a[2];
}

TEST_F(HttpdPipeline, AFormBodyReachesTheRouteAsJsonWithTheRawBodyKept) {
    Route("/api/echo", &cRoutes::Echo);
    const uint16 port = StartPlain();
    Json::Value headers;
    headers["Content-Type"] = "application/x-www-form-urlencoded";
    const std::string body = "a=1&b=&c=x+y&a%20b=1&flag&=skipped& d = 2 ";
    Json::Value list(Json::arrayValue);
    list.append(Request("POST", "/api/echo", body, headers));
    const Json::Value a = Requests(port, list);
    ASSERT_EQ(a[0]["status"].asInt(), 200) << a;
    Json::Value echo;
    std::istringstream text(a[0]["body"].asString());
    Json::CharReaderBuilder reader;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(reader, text, &echo, &errors));
    EXPECT_EQ(echo["raw"].asString(), body);
    Json::Value form;
    std::istringstream formText(echo["body"].asString());
    ASSERT_TRUE(Json::parseFromStream(reader, formText, &form, &errors));
    EXPECT_EQ(form["a"].asString(), "1");
    EXPECT_EQ(form["b"].asString(), "");
    EXPECT_EQ(form["c"].asString(), "x+y");
    EXPECT_EQ(form["a b"].asString(), "1");
    EXPECT_TRUE(form.isMember("flag"));
    EXPECT_EQ(form["flag"].asString(), "");
    EXPECT_EQ(form["d"].asString(), "2");
    EXPECT_FALSE(form.isMember(""));
    EXPECT_EQ(form.size(), 6u);
    // The first connection's login record: the counter starts at 1, so the id is 2.
    EXPECT_EQ(echo["login"].asUInt(), 2u);
}

// A browser or a peer waits on every answer: what a connection reads, the decision on a head
// whose body follows included, is delivered in a frame woken for it. The clock stands still and
// no tick ever runs, yet a page, a form, a body sent after its head and one sent after the
// interim answer are all answered.
TEST_F(HttpdPipeline, RequestsAreAnsweredInWokenFramesWithoutWaitingForTheNextTick) {
    Route("/api/echo", &cRoutes::Echo);
    Route("/api/upload", &cRoutes::Upload);
    const uint16 port = StartPlain();
    cZKFakeClock clock;
    const uint64 start = clock.TicksNow();
    const uint32 ticks = mTick;
    mWokenFramesOnly = true;
    Json::Value form;
    form["Content-Type"] = "application/x-www-form-urlencoded";
    Json::Value list(Json::arrayValue);
    list.append(Request("GET", "/"));
    list.append(Request("POST", "/api/echo", "a=1&b=2", form));
    const Json::Value a = Requests(port, list);
    ASSERT_EQ(a.size(), 2u) << a;
    EXPECT_EQ(a[0]["status"].asInt(), 200) << a;
    EXPECT_EQ(a[1]["status"].asInt(), 200) << a;
    const std::string body = BodyFile(mRoot + "/one.bin", 1000000, false);
    for (const bool expect : {false, true}) {
        const Json::Value b = SendBody(port, PostHead("/api/upload", "1000000", std::string(expect ? "Expect: 100-continue\r\n" : "") + "Connection: close\r\n"),
                                       body, expect);
        EXPECT_NE(b["answer"].asString().find("HTTP/1.1 200"), std::string::npos) << b["answer"].asString().substr(0, 200);
    }
    EXPECT_EQ(mRoutes->mUploadCalls, 2);
    EXPECT_EQ(mTick, ticks) << "no tick ran";
    EXPECT_EQ(clock.TicksNow(), start);
}

TEST_F(HttpdPipeline, KeepAliveAndPipelinedRequestsAnswerInOrder) {
    Route("/api", &cRoutes::Text);
    Route("/api/a", &cRoutes::Text);
    Route("/api/c", &cRoutes::Text);
    WriteFile(mRoot + "/htdocs/one.txt", "first file");
    const uint16 port = StartPlain();
    Json::Value list(Json::arrayValue);
    for (const char* path : {"/api", "/one.txt", "/api", "/one.txt"}) list.append(Request("GET", path));
    const Json::Value a = Requests(port, list);
    for (Json::ArrayIndex i = 0; i < 4; ++i) {
        EXPECT_EQ(a[i]["status"].asInt(), 200);
        EXPECT_FALSE(a[i]["close"].asBool());
    }
    const std::string answer = Raw(port,
                                   "GET /api/a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                   "GET /one.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                   "GET /api/c HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const size_t first = answer.find("route /api/a");
    const size_t second = answer.find("first file");
    const size_t third = answer.find("route /api/c");
    ASSERT_NE(first, std::string::npos) << answer;
    ASSERT_NE(second, std::string::npos) << answer;
    ASSERT_NE(third, std::string::npos) << answer;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

// Requests that wait together are answered in one tick, which looks a file up once; a route that
// changes the file in between makes the next request look again.
TEST_F(HttpdPipeline, AFileARouteChangesIsServedAnewToTheRequestsAfterIt) {
    Route("/api/rewrite", &cRoutes::Rewrite);
    WriteFile(mRoot + "/htdocs/page.txt", "old text");
    mRoutes->mRewritePath = mRoot + "/htdocs/page.txt";
    mRoutes->mRewriteText = "new text";
    const uint16 port = StartPlain();
    const std::string answer = Raw(port,
                                   "GET /page.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                   "GET /page.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                   "GET /api/rewrite HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                   "GET /page.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const size_t first = answer.find("old text");
    const size_t again = answer.find("old text", first + 1);
    const size_t rewritten = answer.find("rewritten");
    const size_t changed = answer.find("new text");
    ASSERT_NE(first, std::string::npos) << answer;
    ASSERT_NE(again, std::string::npos) << answer;
    ASSERT_NE(rewritten, std::string::npos) << answer;
    ASSERT_NE(changed, std::string::npos) << answer;
    EXPECT_LT(again, rewritten);
    EXPECT_LT(rewritten, changed);
    EXPECT_EQ(answer.find("old text", rewritten), std::string::npos) << answer;
}

TEST_F(HttpdPipeline, BasicAuthTestPageAsksThenAcceptsAnyCredentials) {
    const uint16 port = StartPlain();
    Json::Value list(Json::arrayValue);
    list.append(Request("GET", "/basic_auth"));
    Json::Value headers;
    headers["Authorization"] = "Basic anything";
    list.append(Request("GET", "/basic_auth", "", headers));
    headers["Authorization"] = "token";
    list.append(Request("GET", "/basic_auth", "", headers));
    const Json::Value a = Requests(port, list);
    EXPECT_EQ(a[0]["status"].asInt(), 401);
    EXPECT_EQ(a[0]["headers"]["www-authenticate"].asString(), "basic realm=\"Lumbrel\"");
    EXPECT_EQ(a[0]["body"].asString(),
              "<html><head><title>chirpadoo - auth</title></head><body><h1>401 - authentication required</h1></body></html>");
    EXPECT_EQ(a[1]["status"].asInt(), 200);
    EXPECT_EQ(a[1]["body"].asString(),
              "<html><head><title>chirpadoo - auth</title></head><body><h1>you authenticated!</h1><p>add decode_base64. "
              "and a passwd file. and .htaccess support. and dont use this, use cookies and sessions "
              "instead.</body></html>");
    EXPECT_EQ(a[2]["status"].asInt(), 200);
}

TEST_F(HttpdPipeline, ConfigPageEscapesValuesAndHidesSecrets) {
    SetText("greeting", "<b>hi</b> & \"you\"");
    SetText("twitchOauthToken", "s3cret-value");
    SetText("adminPasswordHint", "hint-value");
    const uint16 port = StartPlain();
    const Json::Value a = Get(port, "/config");
    ASSERT_EQ(a["status"].asInt(), 200);
    const std::string page = a["body"].asString();
    EXPECT_EQ(page.rfind("<html><head><title>Vornquil - Config</title></head><body><a href=\"/\">Home</a><br><h1>Config</h1><br><ul>", 0), 0u);
    EXPECT_NE(page.find("&lt;b&gt;hi&lt;/b&gt; &amp; &quot;you&quot;"), std::string::npos);
    EXPECT_EQ(page.find("s3cret-value"), std::string::npos);
    EXPECT_EQ(page.find("hint-value"), std::string::npos);
    EXPECT_NE(page.find("twitchOauthToken</label>(hidden)"), std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 19), "</ul></body></html>");
    // One access-log line per request: address, method and path (the log is complete once shut).
    mHttpd->Shutdown();
    const std::string log = ReadFile(mRoot + "/logs/access.log.syslog");
    EXPECT_NE(log.find("127.0.0.1 GET /config"), std::string::npos) << log;
}

TEST_F(HttpdPipeline, MemoryPageListsEveryPool) {
    const uint16 port = StartPlain();
    const Json::Value a = Get(port, "/memory?full=1");
    ASSERT_EQ(a["status"].asInt(), 200);
    EXPECT_EQ(a["body"].asString().rfind("<html><head><title>Vornquil - Memory Dump</title></head><body><a href=\"/\">Home</a><br><h1>Memory Dump</h1><a href=\"/memory\">All</a> ", 0), 0u);
    EXPECT_NE(a["body"].asString().find("<a href=\"/memory?full=1\">All</a> "), std::string::npos);
}

TEST_F(HttpdPipeline, AOneMegabytePostReachesItsRouteOnceAndWhole) {
    Route("/api/upload", &cRoutes::Upload);
    const uint16 port = StartPlain();
    std::string body(1024 * 1024, 'x');
    for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + (i / 997) % 26);
    Json::Value headers;
    headers["Content-Type"] = "application/octet-stream";
    Json::Value list(Json::arrayValue);
    list.append(Request("POST", "/api/upload", body, headers));
    list.append(Request("GET", "/api/upload"));
    const Json::Value a = Requests(port, list);
    EXPECT_EQ(a[0]["status"].asInt(), 200) << a[0];
    EXPECT_EQ(a[0]["body"].asString(), "1048576");
    EXPECT_EQ(a[1]["body"].asString(), "0");
    EXPECT_EQ(mRoutes->mUploadCalls, 2);
    EXPECT_EQ(mRoutes->mUploadSize, 0u);
    Route("/api/upload2", &cRoutes::Upload);
    list = Json::Value(Json::arrayValue);
    list.append(Request("POST", "/api/upload2", body, headers));
    Requests(port, list);
    EXPECT_EQ(mRoutes->mUploadBody, body);
}

TEST_F(HttpdPipeline, TheBodyLimitIsDecidedFromTheHeadExactlyAt64MiB) {
    // The exact case's body is read whole long before an instrumented server has taken in its
    // 128 KiB parts, and meanwhile its connection moves no byte.
    ScaleNetworkTimeOuts();
    Route("/api/upload", &cRoutes::Upload);
    const uint16 port = StartPlain();
    const std::string over = BodyFile(mRoot + "/over.bin", 67108865, false);
    // One byte over: refused from the head, before the body is read.
    const uint64 before = PeakKb(true);
    Json::Value a = SendBody(port, PostHead("/api/upload", "67108865"), over);
    const uint64 grown = PeakGrowthKb(before);
    EXPECT_EQ(a["answer"].asString().rfind("HTTP/1.1 413", 0), 0u) << a["answer"].asString().substr(0, 200);
    EXPECT_NE(a["answer"].asString().find("Connection: close"), std::string::npos);
    EXPECT_LT(grown, 8u * 1024) << "kB the server's peak grew by";
    EXPECT_EQ(mRoutes->mUploadCalls, 0);
    // Exactly the limit: the route gets it whole.
    a = SendBody(port, PostHead("/api/upload", "67108864", "Connection: close\r\n"),
                 BodyFile(mRoot + "/exact.bin", 67108864, false));
    EXPECT_EQ(a["answer"].asString().rfind("HTTP/1.1 200", 0), 0u) << a["answer"].asString().substr(0, 200);
    EXPECT_NE(a["answer"].asString().find("\r\n\r\n67108864"), std::string::npos) << a["answer"].asString().substr(0, 300);
    EXPECT_EQ(mRoutes->mUploadCalls, 1);
    // A chunked body is cut where it passes the limit, or where a chunk announces it would.
    a = SendBody(port, PostHead("/api/upload", ""), BodyFile(mRoot + "/chunked.bin", 67108865, true));
    EXPECT_EQ(a["answer"].asString().rfind("HTTP/1.1 413", 0), 0u) << a["answer"].asString().substr(0, 200);
    WriteFile(mRoot + "/announced.bin", "4000001\r\n" + std::string(1000, 'b'));
    a = SendBody(port, PostHead("/api/upload", ""), mRoot + "/announced.bin");
    EXPECT_EQ(a["answer"].asString().rfind("HTTP/1.1 413", 0), 0u) << a["answer"].asString().substr(0, 200);
    EXPECT_EQ(mRoutes->mUploadCalls, 1);
    // A chunked body within it arrives decoded.
    a = SendBody(port, PostHead("/api/upload", "", "Connection: close\r\n"), BodyFile(mRoot + "/small.bin", 3000000, true));
    EXPECT_NE(a["answer"].asString().find("\r\n\r\n3000000"), std::string::npos) << a["answer"].asString().substr(0, 300);
    EXPECT_EQ(mRoutes->mUploadCalls, 2);
}

TEST_F(HttpdPipeline, AClientThatExpects100ContinueGetsItOrItsRefusalAtOnce) {
    Route("/api/upload", &cRoutes::Upload);
    const uint16 port = StartPlain();
    const std::string body = BodyFile(mRoot + "/two.bin", 2000000, false);
    Json::Value a = SendBody(port, PostHead("/api/upload", "2000000", "Expect: 100-continue\r\nConnection: close\r\n"), body, true);
    const std::string answer = a["answer"].asString();
    EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("\r\n\r\n2000000"), std::string::npos);
    // Refused from the head: the final answer comes instead, and no body was asked for.
    a = SendBody(port, PostHead("/api/upload", "67108865", "Expect: 100-continue\r\n"), body, true);
    EXPECT_EQ(a["answer"].asString().rfind("HTTP/1.1 413", 0), 0u) << a["answer"].asString().substr(0, 200);
    EXPECT_EQ(a["sent"].asUInt64(), 0u);
    SetText("adminPassword", "pw");
    a = SendBody(port, PostHead("/api/upload", "2000000", "Expect: 100-continue\r\n"), body, true);
    EXPECT_EQ(a["answer"].asString().rfind("HTTP/1.1 401", 0), 0u) << a["answer"].asString().substr(0, 200);
    EXPECT_NE(a["answer"].asString().find("WWW-Authenticate: Basic realm=\"Chirpadoo\""), std::string::npos);
    EXPECT_EQ(a["sent"].asUInt64(), 0u);
    EXPECT_EQ(mRoutes->mUploadCalls, 1);
}

TEST_F(HttpdPipeline, OnePathsHandlersForDifferentMethodsAreNoDuplicateButTwoForOneMethodAre) {
    // The debug lines (standard error) one registration wrote about its path.
    const auto registering = [&](const char* path, std::function<bool(cHttpTransaction*)> filter) {
        testing::internal::CaptureStderr();
        Route(path, &cRoutes::Echo, false, filter);
        const std::string written = testing::internal::GetCapturedStderr();
        return written.find(std::string("duplicate url being registered: ") + path) != std::string::npos;
    };
    EXPECT_FALSE(registering("/api/both", Only(cZKHttpRequest::kMethodGet)));
    EXPECT_FALSE(registering("/api/both", Only(cZKHttpRequest::kMethodPost)));
    EXPECT_FALSE(registering("/api/any", {}));
    const struct {
        const char* mPath;
        std::function<bool(cHttpTransaction*)> mFilter;
    } kDuplicates[] = {
        {"/api/both", Only(cZKHttpRequest::kMethodPost)},  // a second POST handler
        {"/api/any", {}},                                   // the first takes every method
        {"/api/any", Only(cZKHttpRequest::kMethodGet)},
    };
    for (const auto& d : kDuplicates) EXPECT_TRUE(registering(d.mPath, d.mFilter)) << d.mPath;
    // Both methods of the path reach their handlers.
    const uint16 port = StartPlain();
    Json::Value list(Json::arrayValue);
    list.append(Request("GET", "/api/both"));
    list.append(Request("POST", "/api/both"));
    const Json::Value a = Requests(port, list);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0]["status"].asInt(), 200);
    EXPECT_EQ(a[1]["status"].asInt(), 200);
}

TEST_F(HttpdPipeline, HeadOptionsAndOtherMethodsAreAnsweredAtOnceAndTheConnectionGoesOn) {
    Route("/api/get", &cRoutes::Echo, false, Only(cZKHttpRequest::kMethodGet));
    Route("/api/post", &cRoutes::Echo, false, Only(cZKHttpRequest::kMethodPost));
    Route("/api/any", &cRoutes::Echo);
    WriteFile(mRoot + "/htdocs/page.html", "<p>a page</p>");
    WriteFile(mRoot + "/htdocs/big.bin", std::string(300000, 'z'));
    const uint16 port = StartPlain();
    struct {
        const char* method;
        const char* path;
        int status;
        const char* allow;
    } cases[] = {
        {"GET", "/page.html", 200, ""},
        {"HEAD", "/page.html", 200, ""},
        {"HEAD", "/big.bin", 200, ""},
        {"HEAD", "/", 200, ""},
        {"HEAD", "/config", 200, ""},
        {"HEAD", "/api/get", 405, "GET"},
        {"HEAD", "/api/any", 405, "GET, POST, PUT, DELETE, PATCH"},
        {"OPTIONS", "/api/get", 405, "GET"},
        {"OPTIONS", "/page.html", 405, "GET, HEAD"},
        {"OPTIONS", "/config", 405, "GET, POST, PUT, DELETE, PATCH, HEAD"},
        {"POST", "/api/get", 405, "GET"},
        {"DELETE", "/api/post", 405, "POST"},
        {"PUT", "/page.html", 405, "GET, HEAD"},
        {"TRACE", "/api/get", 501, ""},
        {"BREW", "/page.html", 501, ""},
        {"GET", "/api/get", 200, ""},
    };
    Json::Value list(Json::arrayValue);
    for (const auto& c : cases) list.append(Request(c.method, c.path));
    const Json::Value a = Requests(port, list);
    ASSERT_EQ(a.size(), std::size(cases));
    for (Json::ArrayIndex i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].method) + " " + cases[i].path);
        EXPECT_EQ(a[i]["status"].asInt(), cases[i].status) << a[i];
        if (cases[i].status == 405 || cases[i].status == 501) {
            EXPECT_FALSE(a[i]["close"].asBool()) << "the connection goes on";
        }
        if (cases[i].status == 405) {
            EXPECT_EQ(a[i]["headers"]["allow"].asString(), cases[i].allow);
        }
        if (std::string(cases[i].method) == "HEAD") {
            EXPECT_EQ(a[i]["body"].asString(), "");
        }
    }
    // HEAD gets the head GET gets.
    EXPECT_EQ(a[1]["headers"]["content-length"], a[0]["headers"]["content-length"]);
    EXPECT_EQ(a[1]["headers"]["content-type"], a[0]["headers"]["content-type"]);
    EXPECT_EQ(a[2]["headers"]["content-length"].asString(), "300000");
    EXPECT_EQ(mRoutes->mEchoCalls, 1) << "only the last GET reached a handler";
    // The head of a missing file is the not-found page's, without it.
    const std::string head = Raw(port, "HEAD /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: 462\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) << "no body: " << head;
}

TEST_F(HttpdPipeline, ABodyAnnouncedOver64MiBIsRefusedWith413AndClosed) {
    Route("/api/upload", &cRoutes::Upload);
    const uint16 port = StartPlain();
    std::string head = "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                       "Content-Length: 100000000\r\n\r\n";
    // The first part and one byte beyond it (a part is delivered once a byte of the next one
    // came): the server has read all that was sent when it closes.
    const std::string bytes = head + std::string(131072 - head.size() + 1, 'y');
    const std::string answer = Raw(port, bytes);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_EQ(mRoutes->mUploadCalls, 0);
}

TEST_F(HttpdPipeline, AMultipartPostRunsTheRoutesOnceWithTheHeadThenGets404WithoutAnUploadFolder) {
    Route("/api/upload", &cRoutes::First);
    const uint16 port = StartPlain();
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nhello\r\n--XyZ--\r\n";
    const std::string answer = Raw(port, "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                                         "boundary=XyZ\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("{\"files\":[{\"error\":\"no upload folder for this address\",\"name\":\"\"}]}"), std::string::npos)
        << answer;
    EXPECT_EQ(mRoutes->mOrder, (std::vector<std::string>{"first"}));
}

TEST_F(HttpdPipeline, AWebsocketUpgradeIsAnswered101AndABadVersion400) {
    const uint16 port = StartPlain();
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::string answer = Raw(port, upgrade, true);
    EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
    EXPECT_NE(answer.find("Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << answer;
    answer = Raw(port,
                 "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
                 true);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    answer = Raw(port,
                 "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
}

TEST_F(HttpdPipeline, AHeadWithTwoHostsOrTwoLengthsIsRefusedWith400AndClosed) {
    Route("/api/get", &cRoutes::Echo);
    const uint16 port = StartPlain();
    // Read only when the first request was taken.
    const std::string kNext = "GET /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const struct {
        const char* mFields;
        int mStatus;
    } kCases[] = {
        {"Host: 127.0.0.1\r\nHost: evil.example\r\n", 400},
        {"Host: 127.0.0.1\r\nhost: 127.0.0.1\r\n", 400},
        {"Host: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n", 400},
        {"Host: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n", 200},
    };
    for (const auto& c : kCases) {
        const std::string answer = Raw(port, std::string("POST /api/get HTTP/1.1\r\n") + c.mFields + "\r\nabc" + kNext);
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.mStatus), 0), 0u) << c.mFields << answer.substr(0, 200);
        if (c.mStatus == 400) {
            EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.mFields;
            EXPECT_EQ(answer.find("HTTP/1.1", 5), std::string::npos) << "nothing after the refusal is read: " << c.mFields;
        } else {
            EXPECT_NE(answer.find("HTTP/1.1 200", 5), std::string::npos) << answer;
        }
    }
}

TEST_F(HttpdPipeline, AChunkedBodyWithoutTheLoginIsRefusedFromItsHeadAndNeverRead) {
    Route("/api/upload", &cRoutes::Upload);
    const uint16 port = StartPlain();
    SetText("adminPassword", "pw");
    const std::string body = BodyFile(mRoot + "/chunked.bin", 64ull * 1024 * 1024, true);
    const uint64 before = PeakKb(true);
    const Json::Value a = SendBody(port, PostHead("/api/upload", ""), body);
    const uint64 grown = PeakGrowthKb(before);
    EXPECT_EQ(a["answer"].asString().rfind("HTTP/1.1 401", 0), 0u) << a["answer"].asString().substr(0, 200);
    EXPECT_NE(a["answer"].asString().find("Connection: close"), std::string::npos);
    EXPECT_LT(a["sent"].asUInt64(), 16ull * 1024 * 1024) << "body bytes the server took before it closed";
    EXPECT_LT(grown, 8u * 1024) << "kB the server's peak grew by";
    EXPECT_EQ(mRoutes->mUploadCalls, 0);
}

TEST_F(HttpdPipeline, AHeadAnnouncingOneByteOver64MiBGets413AndTheCloseBeforeAnyBodyByte) {
    Route("/api/upload", &cRoutes::Upload);
    const uint16 port = StartPlain();
    // A route, a path nobody serves, and a chunked body whose first chunk announces too much.
    for (const std::string& head : {PostHead("/api/upload", "67108865"), PostHead("/no/such/route", "67108865"),
                                    PostHead("/api/upload", "") + "4000001\r\n"}) {
        const std::string answer = Raw(port, head);
        EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << head << answer.substr(0, 200);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << head;
    }
    EXPECT_EQ(mRoutes->mUploadCalls, 0);
}

// Public routes take no more body than they declare, whoever sends it and however: an announced
// body over the limit is refused from its head, a chunked one where it passes the limit, a body
// that came whole with its head before the route sees it; each refusal closes the connection.
TEST_F(HttpdPipeline, APublicRouteTakesNoBodyOverItsDeclaredLimit) {
    Route("/hook", &cRoutes::Upload, true);
    mHttpd->SetRouteMaxBody(cZKString("/hook"), 65536);
    Route("/signin", &cRoutes::Upload, true);  // declares nothing: takes no body
    SetText("adminPassword", "pw");
    const uint16 port = StartPlain();
    const std::string origin = "Origin: https://evil.example\r\n";
    const std::string big = BodyFile(mRoot + "/big.bin", 60ull * 1024 * 1024, false);
    const std::string bigChunked = BodyFile(mRoot + "/bigchunked.bin", 60ull * 1024 * 1024, true);
    ClearLog();
    const uint64 before = PeakKb(true);
    // Whatever the body's type: a form upload to a public route is held to its limit too (its
    // chunked form goes the same way from the head; the rows are kept few, since the refusal log
    // line below is counted within one minute).
    const char* kTypes[] = {"application/octet-stream", "multipart/form-data; boundary=b"};
    for (const char* path : {"/hook", "/signin"}) {
        for (const bool chunked : {false, true}) {
            for (const char* type : kTypes) {
                if (chunked && type == kTypes[1]) continue;
                const Json::Value a =
                    SendBody(port, PostHead(path, chunked ? "" : "62914560", origin, type), chunked ? bigChunked : big);
                const std::string answer = a["answer"].asString();
                EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << path << chunked << type << answer.substr(0, 200);
                EXPECT_NE(answer.find("Connection: close"), std::string::npos) << path << chunked << type;
                EXPECT_LT(a["sent"].asUInt64(), 4ull * 1024 * 1024)
                    << "body bytes the server let in: " << path << chunked << type;
            }
        }
    }
    EXPECT_LT(PeakGrowthKb(before), 8u * 1024) << "kB the server's peak grew by";
    EXPECT_EQ(mRoutes->mUploadCalls, 0);
    // A small body over the limit that arrives with its head, announced or chunked.
    const std::string over(70000, 'x');
    char size[32];
    std::snprintf(size, sizeof size, "%zx", over.size());
    for (const std::string& request :
         {PostHead("/hook", std::to_string(over.size()), origin) + over,
          PostHead("/hook", std::to_string(over.size()), origin, kTypes[1]) + over,
          PostHead("/hook", "", origin) + size + "\r\n" + over + "\r\n0\r\n\r\n",
          PostHead("/signin", "1", origin) + "x", PostHead("/signin", "1", origin, kTypes[1]) + "x"}) {
        const std::string answer = Raw(port, request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    }
    EXPECT_EQ(mRoutes->mUploadCalls, 0);
    // Anybody may send these: one line a minute per route, whatever the count.
    EXPECT_EQ(LoggedCount("refused for /hook"), 1u);
    EXPECT_EQ(LoggedCount("refused for /signin"), 1u);
    // Within the limit the route takes it, announced and chunked; a sign-in return its GET.
    const std::string fits(65536, 'y');
    std::snprintf(size, sizeof size, "%zx", fits.size());
    for (const std::string& request :
         {PostHead("/hook", std::to_string(fits.size()), "Connection: close\r\n" + origin) + fits,
          PostHead("/hook", "", "Connection: close\r\n" + origin) + size + "\r\n" + fits + "\r\n0\r\n\r\n",
          std::string("GET /signin?code=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n") + origin + "\r\n"}) {
        const std::string answer = Raw(port, request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
    }
    EXPECT_EQ(mRoutes->mUploadCalls, 3);
    EXPECT_EQ(mRoutes->mUploadSize, 0u);
}

namespace {

// Header fields of about `size` bytes in all, each line short.
std::string Fields(size_t size) {
    std::string out;
    for (size_t i = 0; out.size() < size; ++i) out += "X-Fill-" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
    return out;
}

}  // namespace

// Heads that break the framing rules are answered at once and the connection closes: nothing
// after them is read as a request.
TEST_F(HttpdPipeline, HeadsThatBreakTheFramingRulesAreRefusedAtOnceAndClosed) {
    Route("/api/get", &cRoutes::Echo);
    const uint16 port = StartPlain();
    const std::string kNext = "GET /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string longName(256, 'X');
    const struct {
        std::string mHead;
        int mStatus;
    } kCases[] = {
        {"GET /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\n" + longName + ": 1\r\n\r\n", 431},
        {"GET /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\n" + longName.substr(1) + ": 1\r\n\r\n", 200},
        {"GET /api/get HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
        {"GET /api/get HTTP/1.0\r\nAccept: */*\r\n\r\n", 200},
        {"POST /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n",
         400},
        {"POST /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 400},
        {"POST /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
        {"POST /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: Chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200},
        // Whitespace before the colon: one reader takes the field, another another one.
        {"POST /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nTransfer-Encoding : chunked\r\n\r\nabc", 400},
        {"GET /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept\t: */*\r\n\r\n", 400},
        // Chunked applied twice, in one field or two; a coding this server does not decode.
        {"POST /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
        {"POST /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n",
         400},
        {"POST /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"POST /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n",
         501},
        // A length that is no number, or too big for one, is answered; a list of one value is that value.
        {"POST /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: +3\r\n\r\nabc", 400},
        {"POST /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\nabc", 400},
        {"POST /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0x10\r\n\r\nabc", 400},
        {"POST /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 18446744073709551617\r\n\r\nabc", 400},
        {"POST /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3, 4\r\n\r\nabc", 400},
        {"POST /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3, 3\r\n\r\nabc", 200},
        // Heads too long to read: a request line, then the fields.
        {"GET /api/" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414},
        {"GET /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Fields(2 * 1024 * 1024) + "\r\n", 431},
        // Lines ended by a bare LF: refused at once, not waited on.
        {"GET /api/get HTTP/1.1\nHost: 127.0.0.1\n\n", 400},
        {"GET /api/get HTTP/1.1\r\nHost: 127.0.0.1\nAccept: */*\r\n\r\n", 400},
        // A folded field line, a bare CR in a value, a NUL: one reader takes them, another not.
        {"GET /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one\r\n two\r\n\r\n", 400},
        {"GET /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one\r\n\ttwo: three\r\n\r\n", 400},
        {"GET /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one\rtwo\r\n\r\n", 400},
        {"GET /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one" + std::string(1, '\0') + "two\r\n\r\n", 400},
        // HTTP/1.0 knows no chunked coding: where such a body ends is not known.
        {"POST /api/get HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
    };
    for (const auto& c : kCases) {
        const std::string answer = Raw(port, c.mHead + kNext);
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.mStatus), 0), 0u) << c.mHead << answer.substr(0, 200);
        if (c.mStatus != 200) {
            EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.mHead;
            EXPECT_EQ(answer.find("HTTP/1.1", 5), std::string::npos) << "nothing after the refusal is read: " << c.mHead;
        } else {
            EXPECT_NE(answer.find("HTTP/1.1 200", 5), std::string::npos) << c.mHead << answer;
        }
    }
}

// A chunked body whose size lines or data ends break the grammar is answered 400 and closed:
// nothing after it is read as a request.
TEST_F(HttpdPipeline, ChunkedBodiesThatBreakTheGrammarAreAnswered400AndClosed) {
    Route("/api/get", &cRoutes::Echo);
    const uint16 port = StartPlain();
    const std::string kHead = "POST /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string kNext = "GET /api/get HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const struct {
        std::string mBody;
        int mStatus;
    } kCases[] = {
        {"3\r\nabc\r\n0\r\n\r\n", 200},
        {"3;name=value\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n", 200},
        {"-3\r\nabc\r\n0\r\n\r\n", 400},
        {"0x3\r\nabc\r\n0\r\n\r\n", 400},
        {" 3\r\nabc\r\n0\r\n\r\n", 400},
        {"3\r\nabcd\r\n0\r\n\r\n", 400},
        {"3\r\nabc0\r\n\r\n", 400},
        {"3\nabc\r\n0\r\n\r\n", 400},
        {"3\r\nabc\r\n0\n\n", 400},
        {"3\r\nabc\r\n0\r\nX-Trailer: 1\n\r\n", 400},
        {"3;name=a\nb\r\nabc\r\n0\r\n\r\n", 400},
    };
    for (const auto& c : kCases) {
        const std::string answer = Raw(port, kHead + c.mBody + kNext);
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.mStatus), 0), 0u) << c.mBody << answer.substr(0, 200);
        if (c.mStatus != 200) {
            EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.mBody;
            EXPECT_EQ(answer.find("HTTP/1.1", 5), std::string::npos) << "nothing after the refusal is read: " << c.mBody;
        } else {
            EXPECT_NE(answer.find("HTTP/1.1 200", 5), std::string::npos) << c.mBody << answer;
        }
    }
}

// A request target of any length a head may hold is answered, and the lines it is logged in
// fit the log's line: the target is cut where it is logged.
TEST_F(HttpdPipeline, ALongTargetIsAnswered404AndLoggedInLinesThatFit) {
    cZKAssertCapture asserts(ZKPlatform::kAssertIgnore);
    const uint16 port = StartPlain();
    ClearLog();
    const std::string path = "/" + std::string(9000, 'a');
    const std::string answer =
        Raw(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer.substr(0, 200);
    EXPECT_TRUE(Logged("OnPacket( 404 ) /aaaa"));
    EXPECT_LT(LongestLoggedLine(), 8000u);
    EXPECT_EQ(asserts.Count(), 0u);
}
