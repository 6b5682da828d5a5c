#pragma once
// The web server's tests: the network fixture with an asset manager and a started server, test
// routes, and peer clients (curl, a python3 http.client script) whose results come back as JSON.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <json/json.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "../../zknet/test/net_test_support.h"
#include "browser_driver.h"
#include "vqhttpd.h"
#include "vqwebfactory.h"
#include "vqwebsocket.h"
#include "vqwebsocketd.h"
#include "zkassetmanager.h"
#include "zkeventdelivery.h"

namespace webtest {

// Log lines captured by a test (ZKSetLogSink(&CaptureLog, nullptr)).
inline std::mutex gLogMutex;
inline std::vector<std::string> gLog;
inline void CaptureLog(uint32, uint32, const char* format, va_list args, void*) {
    char line[16384];
    vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.push_back(line);
}
inline void ClearLog() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.clear();
}
// The lines holding `part`.
inline size_t LoggedCount(const std::string& part) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    size_t n = 0;
    for (const auto& l : gLog) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
}
inline bool Logged(const std::string& part) { return LoggedCount(part) > 0; }
// The length of the longest captured line.
inline size_t LongestLoggedLine() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    size_t n = 0;
    for (const auto& l : gLog) n = std::max(n, l.size());
    return n;
}
// Bytes of every captured line.
inline size_t LoggedBytes() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    size_t n = 0;
    for (const auto& l : gLog) n += l.size() + 1;
    return n;
}

using namespace nettest;

// The requests of one client run: each entry is {method, path, headers{}, body, new}; "new"
// opens a fresh connection before the request. Answers: {status, body, headers{}, close} or
// {error}.
inline const char* kClientScript = R"PY(
import http.client, json, ssl, sys
plan = json.load(open(sys.argv[1]))
def connect():
    if plan.get('tls'):
        ctx = ssl.create_default_context(cafile=plan['ca'])
        return http.client.HTTPSConnection(plan['host'], plan['port'], context=ctx, timeout=30)
    src = (plan['source'], 0) if plan.get('source') else None
    return http.client.HTTPConnection(plan['host'], plan['port'], timeout=30, source_address=src)
out = []
c = connect()
for r in plan['requests']:
    try:
        if r.get('new'):
            c.close()
            c = connect()
        body = r.get('body')
        if body is not None:
            body = body.encode('latin-1')
        c.request(r.get('method', 'GET'), r['path'], body=body, headers=r.get('headers', {}))
        resp = c.getresponse()
        data = resp.read()
        out.append({'status': resp.status, 'body': data.decode('latin-1'),
                    'headers': {k.lower(): v for k, v in resp.getheaders()}, 'close': resp.will_close})
        if resp.will_close:
            c.close()
            c = connect()
    except Exception as e:
        out.append({'error': repr(e)})
        c.close()
        c = connect()
json.dump(out, open(sys.argv[2], 'w'))
)PY";

// Raw bytes to the server, everything it answers until it closes (or 30 s pass).
inline const char* kRawScript = R"PY(
import socket, sys, threading
data = open(sys.argv[1], 'rb').read()
s = socket.create_connection(('127.0.0.1', int(sys.argv[3])), timeout=30)
# Sent beside the reading: a server that answers a long head early and closes is still heard.
def send():
    try:
        s.sendall(data)
    except Exception:
        pass
sender = threading.Thread(target=send)
sender.start()
head_only = len(sys.argv) > 4 and sys.argv[4] == 'head'
got = b''
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
        if head_only and b'\r\n\r\n' in got:
            break
except Exception as e:
    got += b'\n<<' + repr(e).encode() + b'>>'
try:
    s.shutdown(socket.SHUT_RDWR)  # a send the server no longer reads ends here
except OSError:
    pass
sender.join()
open(sys.argv[2], 'wb').write(got)
)PY";

// A dashboard's websocket client: connects with the protocol "ChirpadooWS", sends its texts, then
// collects every text until "END". Answer: {protocol, messages[]} or {error}.
inline const char* kDashboardScript = R"PY(
import asyncio, json, sys
import websockets
plan = json.load(open(sys.argv[1]))
async def main():
    uri = 'ws://127.0.0.1:%d/ws' % plan['port']
    try:
        async with websockets.connect(uri, subprotocols=['ChirpadooWS'], open_timeout=60, ping_interval=None) as ws:
            out = {'protocol': ws.subprotocol, 'messages': []}
            for text in plan.get('send', []):
                await ws.send(text)
            while True:
                m = await asyncio.wait_for(ws.recv(), 120)
                if m == 'END':
                    break
                out['messages'].append(m)
            return out
    except Exception as e:
        return {'error': repr(e)}
json.dump(asyncio.run(main()), open(sys.argv[2], 'w'))
)PY";

// The first IPv4 address of this machine that is not a loopback one; empty without one.
inline std::string LanAddress() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::string();
    std::string found;
    for (struct ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        found = text;
    }
    freeifaddrs(list);
    return found;
}

// The owner of the test routes; what its handlers saw stays for the test to read.
class cRoutes : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    uint32 Echo(cHttpTransaction* t) {
        ++mEchoCalls;
        Json::Value v;
        v["method"] = t->mRequest.mMethodText.GetString();
        v["path"] = t->mRequest.mUrl.GetString();
        v["body"] = std::string(t->mRequest.mBody.GetString(), t->mRequest.mBody.Length());
        v["raw"] = std::string(t->mRequest.mRawBody.GetString(), t->mRequest.mRawBody.Length());
        v["login"] = t->mRequest.mLoginId;
        return static_cast<uint32>(t->SetJson(v));
    }
    uint32 First(cHttpTransaction* t) {
        mOrder.push_back("first");
        t->mResponse.mHeaders.SetString(cAssetKey::FromText("X-First"), cZKString("ran"));
        return 0;
    }
    uint32 Second(cHttpTransaction* t) {
        mOrder.push_back("second");
        return static_cast<uint32>(t->SetContent(8, cZKString("second answered")));
    }
    // A route whose store refuses its write (a full disk): it answers as most routes do then.
    uint32 WriteRefused(cHttpTransaction* t) {
        ZKNoteWriteFailed();
        return static_cast<uint32>(t->SetJson(Json::Value(Json::objectValue)["result"] = "Failed"));
    }
    uint32 Throw(cHttpTransaction*) {
        mOrder.push_back("throw");
        throw tZKText("handler failed on purpose");
    }
    uint32 Upload(cHttpTransaction* t) {
        ++mUploadCalls;
        mUploadSize = t->mRequest.mBody.Length();
        mUploadBody.assign(t->mRequest.mBody.GetString(), t->mRequest.mBody.Length());
        cZKString text;
        text.Format("%u", static_cast<unsigned>(t->mRequest.mBody.Length()));
        return static_cast<uint32>(t->SetContent(8, text));
    }
    uint32 Text(cHttpTransaction* t) {
        cZKString text("route ");
        text += t->mRequest.mUrl;
        return static_cast<uint32>(t->SetContent(8, text));
    }
    // Rewrites the file mRewritePath with mRewriteText, then answers.
    uint32 Rewrite(cHttpTransaction* t) {
        std::ofstream(mRewritePath, std::ios::binary | std::ios::trunc) << mRewriteText;
        return static_cast<uint32>(t->SetContent(8, cZKString("rewritten")));
    }
    std::string mRewritePath, mRewriteText;
    int mEchoCalls = 0;
    int mUploadCalls = 0;
    size_t mUploadSize = 0;
    std::string mUploadBody;
    std::vector<std::string> mOrder;
};

class cHttpdFixture : public cNetFixture {
protected:
    void SetUp() override {
        cNetFixture::SetUp();
        if (HasFatalFailure()) return;
        std::filesystem::create_directories(mRoot + "/htdocs");
        std::filesystem::create_directories(mRoot + "/logs");
        SetText("HTTPLocal", mRoot + "/htdocs");
        // The media folder inside the web folder, where these tests put media files.
        SetText("HTTPMedia", mRoot + "/htdocs/media");
        SetText("AppLogs", mRoot + "/logs");
        SetText("AppName", "chirpadoo");
        mConfig->SetUint32(cAssetKey::FromText("LoginId"), 1);
        mAssets = new ZK_NEW(kMemFileIO, "cZKAssetManager") cZKAssetManager();
        ASSERT_TRUE(mFw->AddService(kSID_AssetManager, mAssets.Get(), true));
        ASSERT_TRUE(mFw->AddService(kSID_NetMan, mNet.Get(), true));
        ASSERT_TRUE(RegisterVQWebFactory());
        cIZKService* service = nullptr;
        ASSERT_TRUE(mFw->CreateObject(kCID_cVQHttpd, kIID_cIZKService, reinterpret_cast<void**>(&service), __FILE__,
                                      __LINE__));
        mHttpd = dynamic_cast<cVQHttpd*>(service);
        service->Release();
        ASSERT_NE(mHttpd.Get(), nullptr);
        mHttpd->SetRegistered(true);
        ASSERT_TRUE(mHttpd->Init());
        ASSERT_TRUE(mHttpd->PostInit());
        mRoutes = new ZK_NEW(kMemMisc, "cRoutes") cRoutes();
    }
    void TearDown() override {
        if (mHttpd.Get() != nullptr) {
            mHttpd->RemoveUrlHandlers(mRoutes.Get());
            if (mHttpd->GetProtocol() != 0) mHttpd->Stop();
            mHttpd->Shutdown();
            mHttpd = nullptr;
        }
        mRoutes = nullptr;
        mAssets = nullptr;
        cNetFixture::TearDown();
    }
    // Starts plain HTTP on a free port.
    uint16 StartPlain() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const uint16 port = FreePort();
            if (mHttpd->Start(port, 1)) return port;
        }
        ADD_FAILURE() << "no port to listen on";
        return 0;
    }
    void Route(const char* route, uint32 (cRoutes::*member)(cHttpTransaction*), bool isPublic = false,
               std::function<bool(cHttpTransaction*)> filter = {}) {
        mHttpd->AddUrlHandler(cZKString(route),
                              NewCallback<cRoutes, cHttpTransaction>(mRoutes.Get(), member, filter, route));
        if (isPublic) mHttpd->SetRouteFlags(cZKString(route), cIVQHttpd::kRoutePublic);
    }
    // A route filter that takes one method, as the application's GET and POST routes have.
    static std::function<bool(cHttpTransaction*)> Only(int32 method) {
        return [method](cHttpTransaction* t) { return t->mRequest.mMethod == method; };
    }
    int Run(const std::string& command) { return RunPeer(command); }
    // Runs the python client with the requests against `port` (host 127.0.0.1 unless given).
    Json::Value Requests(uint16 port, const Json::Value& requests, Json::Value plan = Json::Value()) {
        if (!plan.isMember("host")) plan["host"] = "127.0.0.1";
        plan["port"] = port;
        plan["requests"] = requests;
        const std::string in = mRoot + "/plan" + std::to_string(++mRuns) + ".json";
        const std::string out = mRoot + "/answers" + std::to_string(mRuns) + ".json";
        WriteFile(in, Json::writeString(Json::StreamWriterBuilder(), plan));
        const std::string script = WritePython("client.py", kClientScript);
        EXPECT_EQ(Run("python3 '" + script + "' '" + in + "' '" + out + "'"), 0);
        return ReadJson(out);
    }
    // A peer's JSON answer file; null when it is missing or does not parse.
    static Json::Value ReadJson(const std::string& path) {
        Json::Value answers;
        std::istringstream text(ReadFile(path));
        Json::CharReaderBuilder reader;
        std::string errors;
        Json::parseFromStream(reader, text, &answers, &errors);
        return answers;
    }
    // Makes, registers and initialises the websocket server.
    tAutoRefCount<cVQWebSocketD> AddWebSocketServer() {
        cIZKService* service = nullptr;
        tAutoRefCount<cVQWebSocketD> sockets;
        EXPECT_TRUE(mFw->CreateObject(kCID_cVQWebSocketD, kIID_cIZKService, reinterpret_cast<void**>(&service), __FILE__,
                                      __LINE__));
        if (service == nullptr) return sockets;
        sockets = dynamic_cast<cVQWebSocketD*>(service);
        service->Release();
        EXPECT_TRUE(mFw->AddService(kSID_WebSocketServer, sockets.Get(), true));
        sockets->SetRegistered(true);
        EXPECT_TRUE(sockets->Init());
        return sockets;
    }
    // The web server offered as the web service and a started websocket server beside it: what a
    // plugin's routes and dashboard feeds need.
    tAutoRefCount<cVQWebSocketD> OfferWebServices() {
        EXPECT_TRUE(mFw->AddService(kSID_WebServer, mHttpd.Get(), true));
        return AddWebSocketServer();
    }
    // Sends "END" straight to every websocket client, behind anything queued for it, so that the
    // peers know when to stop reading.
    void EndAllSockets() {
        for (uint32 id = 1; id < 64; ++id) {
            cZKLogin* login = nullptr;
            if (!mHttpd->FindLogin(id, &login) || login == nullptr) continue;
            if (login->mpWebSocket.Get() != nullptr) login->mpWebSocket->Send(cZKString("END"), 1);
            login->Release();
        }
    }
    // Starts a dashboard client (kDashboardScript) on `port` that sends `send` first.
    void StartDashboard(uint16 port, const std::vector<std::string>& send) {
        Json::Value plan;
        plan["port"] = port;
        plan["send"] = Json::Value(Json::arrayValue);
        for (const std::string& s : send) plan["send"].append(s);
        const std::string in = mRoot + "/dashboard-plan.json";
        mDashboardOut = mRoot + "/dashboard-answer.json";
        WriteFile(in, Json::writeString(Json::StreamWriterBuilder(), plan));
        mDashboard = std::make_unique<cPeer>();
        ASSERT_TRUE(mDashboard->Start(Python() + " '" + WritePython("dashboard.py", kDashboardScript) + "' '" + in +
                                      "' '" + mDashboardOut + "'"));
    }
    // Ends the dashboard client; the messages it received, each parsed.
    std::vector<Json::Value> StopDashboard() {
        EndAllSockets();
        EXPECT_TRUE(Pump([&] { return mDashboard->Wait(0) != -1; }, 120000));
        const Json::Value answer = ReadJson(mDashboardOut);
        EXPECT_FALSE(answer.isMember("error")) << answer.toStyledString();
        EXPECT_EQ(answer["protocol"].asString(), "ChirpadooWS");
        std::vector<Json::Value> out;
        for (const Json::Value& m : answer["messages"]) {
            Json::Value v;
            std::istringstream text(m.asString());
            Json::CharReaderBuilder reader;
            std::string errors;
            Json::parseFromStream(reader, text, &v, &errors);
            out.push_back(v);
        }
        return out;
    }
    Json::Value Get(uint16 port, const std::string& path, const Json::Value& headers = Json::Value(Json::objectValue)) {
        Json::Value r;
        r["path"] = path;
        r["headers"] = headers;
        Json::Value list(Json::arrayValue);
        list.append(r);
        return Requests(port, list)[0];
    }
    // Sends raw bytes and returns what the server answered before it closed.
    std::string Raw(uint16 port, const std::string& bytes, bool headOnly = false) {
        const std::string in = mRoot + "/raw" + std::to_string(++mRuns) + ".bin";
        const std::string out = in + ".out";
        WriteFile(in, bytes);
        const std::string script = WritePython("raw.py", kRawScript);
        EXPECT_EQ(Run("python3 '" + script + "' '" + in + "' '" + out + "' " + std::to_string(port) + (headOnly ? " head" : "")), 0);
        return ReadFile(out);
    }
    static Json::Value Request(const std::string& method, const std::string& path, const std::string& body = "",
                               const Json::Value& headers = Json::Value(Json::objectValue)) {
        Json::Value r;
        r["method"] = method;
        r["path"] = path;
        if (!body.empty() || method == "POST") r["body"] = body;
        r["headers"] = headers;
        return r;
    }
    static std::string Basic(const std::string& user, const std::string& password) {
        static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const std::string in = user + ":" + password;
        std::string out = "Basic ";
        for (size_t i = 0; i < in.size(); i += 3) {
            uint32 n = static_cast<uint8>(in[i]) << 16;
            if (i + 1 < in.size()) n |= static_cast<uint8>(in[i + 1]) << 8;
            if (i + 2 < in.size()) n |= static_cast<uint8>(in[i + 2]);
            out += kAlphabet[(n >> 18) & 63];
            out += kAlphabet[(n >> 12) & 63];
            out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
            out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
        }
        return out;
    }

    tAutoRefCount<cZKAssetManager> mAssets;
    tAutoRefCount<cVQHttpd> mHttpd;
    tAutoRefCount<cRoutes> mRoutes;
    int mRuns = 0;
    std::unique_ptr<cPeer> mDashboard;
    std::string mDashboardOut;
};

}  // namespace webtest
