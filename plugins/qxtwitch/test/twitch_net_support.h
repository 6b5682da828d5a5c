#pragma once
// The Twitch plugin against real network parts: the network manager, the web server and the
// websocket server of the process, a database file, and a python3 stand-in for Twitch's
// identity service and API over TLS with a certificate made in the test.
#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../../common/vqweb/test/httpd_test_support.h"
#include "config_model.h"
#include "dbtest_support.h"
#include "qxconnector_rows.h"
#include "qxplaying_model.h"
#include "qxtwitch.h"
#include "qxviewer_model.h"
#include "twitchviewer_model.h"
#include "vqscript.h"
#include "zktime.h"
#include "zktls.h"

namespace twitchnet {

using namespace webtest;

// The identity service and API stand-in. The answer depends on what is asked for:
//   code / refresh_token "ok*"     200 with new tokens ("ok-noaccess": without "access_token")
//   "bad"  400, "unauth" 401, "junk" 200 with a body that is no JSON, "silent" the connection
//   closes without an answer, "boom" 503; "flaky*" closes without an answer the first time and
//   answers like "ok" afterwards; "held" waits for the file <log>.release (a minute at most), then
//   answers with new tokens.
//   "refused" 400 "Invalid refresh token", as Twitch answers a refresh token it no longer takes.
// GET /oauth2/authorize sends the browser to redirect_uri with code "browser" and the state.
// GET /oauth2/validate ("Authorization: OAuth <token>") answers the token's client, login,
// scopes, user id and lifetime, or 401 for a token revoked (POST /oauth2/revoke, form member
// "token") or named "revoked*".
// GET /helix/<name> answers 401 for the token "stale-tok3n" and always for /helix/subscriptions.
// Every request is appended to <log> as one JSON line.
// A plain chat server on 127.0.0.1 (its port in the file <log>.chatport) answers the login, the
// capability requests, the join and PING as Twitch does, and a login with a revoked token, or
// one named "revoked*" or "expired*", with "NOTICE * :Login authentication failed" before it
// closes the connection. Every line it is sent goes to <log>.chat.
inline const char* kTwitchMock = R"PY(
import http.server, socketserver, socket, ssl, sys, json, os, time, urllib.parse, threading
port = int(sys.argv[1]); ready = sys.argv[2]; log = sys.argv[5]
lock = threading.Lock(); seen = {}; revoked = set()
def refused(token):
    with lock:
        return token in revoked or token.startswith("revoked")
def chat_client(c):
    token = ""; nick = "bot"
    def say(t): c.sendall((t + "\r\n").encode())
    try:
        for raw in c.makefile("rb"):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with lock, open(log + ".chat", "a") as f: f.write(line + "\n")
            if line.startswith("PASS oauth:"): token = line[11:]
            elif line.startswith("NICK "):
                nick = line[5:]
                if refused(token) or token.startswith("expired"):
                    say(":tmi.twitch.tv NOTICE * :Login authentication failed"); break
                for n in ("001", "002", "003", "004"): say(":tmi.twitch.tv %s %s :-" % (n, nick))
            elif line.startswith("CAP REQ :"): say(":tmi.twitch.tv CAP * ACK :" + line[9:])
            elif line.startswith("JOIN "): say(":%s!%s@%s.tmi.twitch.tv JOIN %s" % (nick, nick, nick, line[5:]))
            elif line.startswith("PING"): say(":tmi.twitch.tv PONG tmi.twitch.tv " + line[5:])
    except OSError: pass
    finally: c.close()
def chat_server():
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(("127.0.0.1", 0)); l.listen(8)
    open(log + ".chatport.tmp", "w").write(str(l.getsockname()[1])); os.rename(log + ".chatport.tmp", log + ".chatport")
    while True:
        c, _ = l.accept()
        threading.Thread(target=chat_client, args=(c,), daemon=True).start()
threading.Thread(target=chat_server, daemon=True).start()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self, code, body, extra=()):
        data = body.encode()
        self.send_response(code)
        for k, v in extra: self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def record(self, body):
        with lock, open(log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "body": body,
                                "type": self.headers.get("Content-Type", ""),
                                "auth": self.headers.get("Authorization", ""),
                                "accept": self.headers.get("Accept", "")}) + "\n")
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(n).decode() if n else ""
        self.record(body)
        form = urllib.parse.parse_qs(body)
        if self.path == "/oauth2/revoke":
            with lock: revoked.add(form.get("token", [""])[0])
            return self.answer(200, "")
        key = (form.get("code") or form.get("refresh_token") or [""])[0]
        with lock:
            seen[key] = seen.get(key, 0) + 1
            count = seen[key]
        if key.startswith("flaky"):
            key = "ok" if count > 1 else "silent"
        if key == "held":
            # Answered (as any other code) once the test has made the release file, or after a minute.
            for _ in range(600):
                if os.path.exists(log + ".release"): break
                time.sleep(0.1)
        if key == "silent":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if key == "bad": return self.answer(400, '{"status":400,"message":"Invalid authorization code"}')
        if key == "refused": return self.answer(400, '{"status":400,"message":"Invalid refresh token"}')
        if key == "unauth": return self.answer(401, '{"status":401,"message":"invalid client secret"}')
        if key == "boom": return self.answer(503, "busy")
        if key == "junk": return self.answer(200, "<html>not json")
        tokens = {"refresh_token": "r-" + key + "-" + str(count), "expires_in": 14400,
                  "scope": ["chat:read"], "token_type": "bearer"}
        if key != "ok-noaccess": tokens["access_token"] = "a-" + key + "-" + str(count)
        return self.answer(200, json.dumps(tokens), [("Content-Type", "application/json")])
    def do_GET(self):
        self.record("")
        url = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(url.query)
        if url.path == "/oauth2/authorize":
            target = q["redirect_uri"][0] + "?" + urllib.parse.urlencode(
                {"code": "browser", "scope": "chat:read chat:edit", "state": q["state"][0]})
            return self.answer(302, "", [("Location", target)])
        if url.path == "/oauth2/validate":
            token = self.headers.get("Authorization", "")[6:]
            if refused(token): return self.answer(401, '{"status":401,"message":"invalid access token"}')
            return self.answer(200, json.dumps({"client_id": "cid", "login": "chirpbot", "scopes": ["chat:read"],
                                                "user_id": "5678", "expires_in": 3600}))
        if url.path.startswith("/helix/"):
            if self.headers.get("Authorization", "") == "Bearer stale-tok3n" or url.path == "/helix/subscriptions":
                return self.answer(401, '{"status":401}')
            return self.answer(200, '{"data":[]}')
        return self.answer(404, "")
)PY";

// The end of every stand-in script (after kPyAnnouncePort and the handler): serves handler class H
// over TLS (certificate and key in argv 3 and 4) on `port`, 0 for one of its own choosing, which it
// announces in the file `ready` once it listens. Each connection's handshake runs in that
// connection's thread: one client that stalls in it does not hold up the others.
inline const char* kServeTls = R"PY(
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    def finish_request(self, request, client_address):
        request.settimeout(30)
        request.do_handshake()
        request.settimeout(None)
        super().finish_request(request, client_address)
srv = S(("127.0.0.1", port), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[3], sys.argv[4])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
announce(ready, srv.server_address[1])
srv.serve_forever()
)PY";

// A clock for the time module that stands still from the moment it is installed and moves only
// when the test says so.
class cStillClock {
public:
    cStillClock() { mPrevious = ZKTime::SetClock(&mTicks); }
    // Returns once no network thread is inside a call of the clock.
    ~cStillClock() { ZKTime::SetClock(mPrevious); }
    cStillClock(const cStillClock&) = delete;
    cStillClock& operator=(const cStillClock&) = delete;
    void AdvanceMs(uint64 ms) {
        mTicks.mTicks += ms * 1000000ull;
        mTicks.mWall += static_cast<int64>(ms * 1000000ull);
    }
    uint64 NowMs() const { return mTicks.mTicks.load() / 1000000ull; }
    // Moves both clocks on to the wall clock's next whole second: Twitch names times in whole
    // seconds, so "3 s from now" is exactly that only from there.
    void AdvanceToWholeSecond() {
        const int64 part = mTicks.mWall.load() % 1000000000ll;
        if (part == 0) return;
        const int64 ns = 1000000000ll - part;
        mTicks.mTicks += static_cast<uint64>(ns);
        mTicks.mWall += ns;
    }

private:
    struct cTicks : public cIZKClock {
        cTicks() : mTicks(ZKTime::TicksNow()), mWall(ZKTime::WallNowNs()) {}
        uint64 TicksNow() override { return mTicks.load(); }
        int64 WallNowNs() override { return mWall.load(); }
        std::atomic<uint64> mTicks;
        std::atomic<int64> mWall;
    };
    cTicks mTicks;
    cIZKClock* mPrevious = nullptr;
};


class TwitchNet : public cHttpdFixture {
protected:
    void SetUp() override {
        cHttpdFixture::SetUp();
        if (HasFatalFailure()) return;
        ClearLog();
        ZKSetLogSink(&CaptureLog, nullptr);
        mWs = OfferWebServices();
        ASSERT_NE(mWs.Get(), nullptr);
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mFw->AddService(kSID_Script, static_cast<cIZKService*>(mScript.Get()), true));
        SetText("DBFilePath", mRoot + "/test.db");
        mDb.Get()->SetOpenRetry(std::chrono::milliseconds(60));
        ASSERT_TRUE(mDb->Open(cZKString(mRoot.c_str())));
        ASSERT_TRUE(mFw->AddService(326, static_cast<cIZKService*>(mDb.Get()), true));
        qxconnectors::ClearViewerTables();
        ASSERT_TRUE(cQXViewer::CreateTable(mDb.Get()));
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mDb.Get()));
        ASSERT_TRUE(cQXPlaying::CreateTable(mDb.Get()));
        mPort = StartPlain();
        mBase = "http://127.0.0.1:" + std::to_string(mPort);
        SetText("HTTPD", mBase);
        mPlugin = new ZK_NEW(kMemSystem, "cQXTwitch") cQXTwitch();
    }
    void TearDown() override {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
        if (mMock) mMock->Stop();
        mMock.reset();
        ZKTls::SetExtraCAFile("");
        if (mWs.Get() != nullptr) mWs->Shutdown();
        mWs = nullptr;
        mDb->Close();
        qxconnectors::ClearViewerTables();
        ZKSetLogSink(nullptr, nullptr);
        cHttpdFixture::TearDown();
    }

    // Starts the identity-service stand-in; its base URL becomes the plugin's "id_url".
    void StartMock() {
        const std::string ready = mRoot + "/mock.ready";
        mMockLog = mRoot + "/mock.log";
        ASSERT_TRUE(mCerts.Make(mRoot));
        ZKTls::SetExtraCAFile(mCerts.mCA);
        mMock = std::make_unique<cPeer>();
        const std::string script = WritePython("mock.py", std::string(kPyAnnouncePort) + kTwitchMock + kServeTls);
        ASSERT_TRUE(mMock->Start("exec python3 " + script + " 0 " + ready + " " + mCerts.mCert + " " + mCerts.mKey +
                                 " " + mMockLog));
        const uint16 port = WaitForPortFile(ready);
        ASSERT_NE(port, 0) << "the identity service stand-in did not start";
        mIdUrl = "https://127.0.0.1:" + std::to_string(port);
    }
    // Starts the plugin with the mock as its identity service.
    void StartPlugin() {
        ASSERT_TRUE(mPlugin->Init(1));
        ASSERT_NE(mPlugin->GetConfig(), nullptr);
        Set("id_url", mIdUrl);
        // The Helix polls of the ready state go nowhere unless a test serves them (nothing
        // listens on port 1: each request is answered as failed at once).
        Set("api_url_6", "https://127.0.0.1:1/helix");
    }
    cIConfig& Config() { return *mPlugin->GetConfig(); }
    void Set(const char* key, const std::string& value) { Config().SetString(cAssetKey::FromText(key), value.c_str()); }
    void SetBool(const char* key, bool value) { Config().SetBool(cAssetKey::FromText(key), value); }
    std::string Value(const char* key) { return Config().GetString(cAssetKey::FromText(key)).GetString(); }

    // The requests the mock saw, in order.
    std::vector<Json::Value> MockRequests() {
        std::vector<Json::Value> out;
        std::istringstream lines(ReadFile(mMockLog));
        std::string line;
        while (std::getline(lines, line)) {
            Json::Value v;
            std::istringstream text(line);
            Json::CharReaderBuilder reader;
            std::string errors;
            if (Json::parseFromStream(reader, text, &v, &errors)) out.push_back(v);
        }
        return out;
    }
    size_t TokenRequests() {
        size_t n = 0;
        for (const Json::Value& r : MockRequests()) n += r["path"].asString() == "/oauth2/token" ? 1 : 0;
        return n;
    }
    // Steps the plugin and delivers events until `done` holds (a generous bound, not a timing
    // assertion).
    bool StepUntil(const std::function<bool()>& done, uint32 limitMs = 30000) {
        return Pump([&] {
            mPlugin->Update(++mTick, 0.0f);
            while (mHandler->GetQueueLength() > 0) mHandler->OnTick(++mTick, mElapsed);
            return done();
        }, limitMs);
    }
    // Steps the plugin `n` times, delivering events in between.
    void Steps(int n) {
        for (int i = 0; i < n; ++i) {
            mPlugin->Update(++mTick, 0.0f);
            while (mHandler->GetQueueLength() > 0) mHandler->OnTick(++mTick, mElapsed);
        }
    }
    uint32 AuthState() { return mPlugin->AuthMachine().mCurrent; }
    static bool LogHas(const std::string& part) { return Logged(part); }
    static bool LogHasAny(const std::vector<std::string>& parts) {
        for (const std::string& p : parts)
            if (LogHas(p)) return true;
        return false;
    }

    dbtest::cConnectionRef mDb;
    tAutoRefCount<cVQWebSocketD> mWs;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cQXTwitch> mPlugin;
    std::unique_ptr<cPeer> mMock;
    cTestCerts mCerts;
    std::string mMockLog, mIdUrl, mBase;
    uint16 mPort = 0;
    float mElapsed = 0.0f;
};

}  // namespace twitchnet
