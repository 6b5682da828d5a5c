// The websocket server against real clients: python3's websockets library (and a raw socket
// client where frames must be seen as they are), connected through the HTTP server's upgrade.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <thread>

#include "browser_driver.h"
#include "connectiontcp.h"
#include "zkconnectionpool.h"
#include "httpd_test_support.h"
#include "zktest_proc.h"
#include "zktime_fake.h"

using namespace webtest;

namespace {

// Each client of the plan connects, sends its texts at once, then collects every text message
// until "END" arrives. Answers per client: {protocol, messages[]} or {status} or {error}.
const char* kWsScript = R"PY(
import asyncio, json, sys
import websockets
plan = json.load(open(sys.argv[1]))
async def client(c):
    host = c.get('host', '127.0.0.1')
    uri = 'ws://%s:%d%s' % (host, plan['port'], c.get('path', '/ws'))
    kw = {'open_timeout': 30, 'ping_interval': None, 'max_size': None}
    if c.get('protocols') is not None:
        kw['subprotocols'] = c['protocols']
    if c.get('origin'):
        kw['origin'] = c['origin']
    if c.get('headers'):
        kw['extra_headers'] = c['headers']
    try:
        async with websockets.connect(uri, **kw) as ws:
            out = {'protocol': ws.subprotocol, 'messages': []}
            for text in c.get('send', []):
                await ws.send(text)
            while True:
                m = await asyncio.wait_for(ws.recv(), 60)
                if m == 'END':
                    break
                out['messages'].append(m)
            return out
    except websockets.exceptions.InvalidStatusCode as e:
        return {'status': e.status_code}
    except Exception as e:
        return {'error': repr(e)}
async def main():
    return await asyncio.gather(*[client(c) for c in plan['clients']])
json.dump(asyncio.run(main()), open(sys.argv[2], 'w'))
)PY";

// A raw client: the handshake by hand, then the opcode of every frame until a text frame "END".
// The handshake of the raw clients ("QXWSOverlay" on the port of the first argument): `head` holds
// the answer's head, `buf` what came after it.
const char* kRawWsHandshake = R"PY(
import socket, sys, json
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=60)
s.sendall(b'GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n'
          b'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n'
          b'Sec-WebSocket-Protocol: QXWSOverlay\r\n\r\n')
buf = b''
while b'\r\n\r\n' not in buf:
    buf += s.recv(4096)
head, buf = buf.split(b'\r\n\r\n', 1)
)PY";

const std::string kRawWsScript = std::string(kRawWsHandshake) + R"PY(
ops = []
def need(n):
    global buf
    while len(buf) < n:
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError()
        buf += chunk
while True:
    need(2)
    op, n = buf[0] & 15, buf[1] & 127
    h = 2
    if n == 126:
        need(4); n = int.from_bytes(buf[2:4], 'big'); h = 4
    elif n == 127:
        need(10); n = int.from_bytes(buf[2:10], 'big'); h = 10
    need(h + n)
    payload, buf = buf[h:h + n], buf[h + n:]
    ops.append(op)
    if op == 1 and payload == b'END':
        break
json.dump({'status': head.split(b' ')[1].decode(), 'ops': ops}, open(sys.argv[2], 'w'))
)PY";

// What the test's plugin saw.
class cPlugin : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    uint32 OnProtocol(cZKEvent_OnConnection* e) {
        mEvents.push_back({e->mResult, static_cast<uint32>(e->mRetryCount)});
        if (mOnEvent) mOnEvent(*e);
        return 0;
    }
    std::vector<std::pair<int32, uint32>> mEvents;
    // Runs after each event is noted (a test's handler sending on arrival).
    std::function<void(const cZKEvent_OnConnection&)> mOnEvent;
};

// A client that floods empty pings without reading the pongs until the file named by its third
// argument exists, then reads them all; prints {"sent": pings written before the file came,
// "pongs": pongs read, "error": why it stopped early}.
const std::string kPingFloodScript = std::string(kRawWsHandshake) + R"PY(
import os, threading, time
count, go = int(sys.argv[2]), sys.argv[3]
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
ping = bytes.fromhex('898000000000')
state = {'sent': 0, 'error': ''}
def flood():
    try:
        for i in range(0, count, 1000):
            s.sendall(ping * min(1000, count - i))
            state['sent'] = i + min(1000, count - i)
    except Exception as e:
        state['error'] = repr(e)
writer = threading.Thread(target=flood)
writer.start()
end = time.time() + 120
while not os.path.exists(go) and time.time() < end:
    time.sleep(0.05)
sent_before = state['sent']
pongs = 0
try:
    while pongs < count:
        at = 0
        while len(buf) - at >= 2 and len(buf) - at >= 2 + (buf[at + 1] & 127):
            if buf[at] & 15 == 10:
                pongs += 1
            at += 2 + (buf[at + 1] & 127)
        buf = buf[at:]
        if pongs >= count:
            break
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
except Exception as e:
    state['error'] = repr(e)
writer.join()
json.dump({'sent': sent_before, 'pongs': pongs, 'error': state['error']}, open(sys.argv[4], 'w'))
)PY";

class WebSocketD : public cHttpdFixture {
protected:
    void SetUp() override {
        cHttpdFixture::SetUp();
        if (HasFatalFailure()) return;
        mWs = AddWebSocketServer();
        ASSERT_NE(mWs.Get(), nullptr);
        mPlugin = new ZK_NEW(kMemMisc, "cPlugin") cPlugin();
        for (const char* name : {"ChirpadooWS", "QXWSOverlay"})
            mWs->AddProtocolHandler(cZKString(name), NewCallback<cPlugin, cZKEvent_OnConnection>(
                                                         mPlugin.Get(), &cPlugin::OnProtocol, {}, "cPlugin::OnProtocol"));
        mWs->RegisterFeed(cZKString("test_feed"), [this](Json::Value& root) {
            EXPECT_EQ(ZKThread::GetCurrentThreadId(), mMainThread);
            mFeeds.push_back(root);
        });
        ClearLog();
        ZKSetLogSink(&CaptureLog, nullptr);
    }
    void TearDown() override {
        ZKSetLogSink(nullptr, nullptr);
        if (mWs.Get() != nullptr) {
            mWs->RemoveProtocolHandlers(mPlugin.Get());
            mWs->Shutdown();
        }
        cHttpdFixture::TearDown();
        mWs = nullptr;
        mPlugin = nullptr;
    }
    // Starts the ping flood client (kPingFloodScript) against `port`: `pings` empty pings, the
    // pongs read once the file `go` exists; its report goes to `out` (both under the test's root,
    // named after `name`); with `readAtOnce` the file is there from the start.
    bool StartPingFlood(cPeer& peer, uint16 port, int pings, const std::string& name, std::string& go, std::string& out,
                        bool readAtOnce = false) {
        go = mRoot + "/" + name + ".go";
        out = mRoot + "/" + name + ".json";
        if (readAtOnce) WriteFile(go, "go");
        return peer.Start(Python() + " '" + WritePython(name + ".py", kPingFloodScript) + "' " + std::to_string(port) + " " +
                          std::to_string(pings) + " '" + go + "' '" + out + "'");
    }
    // Pumps events (calling `each` before every pass) until a flooding client ends, as slowly as
    // this build runs; true when it ended well and wrote its report to `out`, read into `report`.
    bool FloodEnded(cPeer& peer, const std::string& out, Json::Value& report, const std::function<void()>& each = {}) {
        int status = -1;
        Pump([&] {
            if (each) each();
            status = peer.Wait(0);
            return status != -1;
        }, 120000 * kSlowdown);
        EXPECT_EQ(status, 0) << "the flooding client did not end well";
        const bool read = cZKString(ReadFile(out).c_str()).ToJson(report);
        EXPECT_TRUE(read) << ReadFile(out);
        return status == 0 && read;
    }
    // Runs the plan's clients; `ready` is asked while they run and `act` runs once when it holds,
    // then every client is ended.
    Json::Value RunClients(uint16 port, const Json::Value& clients, const std::function<bool()>& ready,
                           const std::function<void()>& act) {
        Json::Value plan;
        plan["port"] = port;
        plan["clients"] = clients;
        const std::string in = mRoot + "/ws" + std::to_string(++mRuns) + ".json";
        const std::string out = in + ".out";
        WriteFile(in, Json::writeString(Json::StreamWriterBuilder(), plan));
        const std::string script = WritePython("ws.py", kWsScript);
        cPeer peer;
        EXPECT_TRUE(peer.Start(Python() + " '" + script + "' '" + in + "' '" + out + "'"));
        int status = -1;
        bool acted = false;
        Pump([&] {
            if (!acted && ready()) {
                acted = true;
                act();
                EndAllSockets();
            }
            status = peer.Wait(0);
            return status != -1;
        }, 90000);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(acted) << "the clients never became ready";
        return ReadJson(out);
    }
    static Json::Value Client(const Json::Value& protocols, const std::vector<std::string>& send = {}) {
        Json::Value c;
        c["protocols"] = protocols;
        c["send"] = Json::Value(Json::arrayValue);
        for (const auto& s : send) c["send"].append(s);
        return c;
    }
    static Json::Value List(std::initializer_list<const char*> names) {
        Json::Value l(Json::arrayValue);
        for (const char* n : names) l.append(n);
        return l;
    }

    tAutoRefCount<cVQWebSocketD> mWs;
    tAutoRefCount<cPlugin> mPlugin;
    std::vector<Json::Value> mFeeds;
};

uint32 Hash(const char* name) {
    cZKString s(name);
    return s.GetHash();
}

}  // namespace

TEST_F(WebSocketD, ProtocolsFeedsAndBroadcastsReachTheRightClients) {
    const uint16 port = StartPlain();
    Json::Value clients(Json::arrayValue);
    clients.append(Client(List({"QXWSOverlay", "ChirpadooWS"}), {R"({"feed":"test_feed","from":"both"})"}));
    clients.append(Client(List({"QXWSOverlay"})));
    clients.append(Client(Json::Value(), {R"({"feed":"test_feed","from":"none"})"}));
    uint32 countsSeen[2] = {0, 0};
    const Json::Value a = RunClients(
        port, clients,
        [&] { return mWs->GetLoginCount() == 3 && mFeeds.size() == 2; },
        [&] {
            countsSeen[0] = mWs->GetClientCount(cZKString("QXWSOverlay"));
            countsSeen[1] = mWs->GetClientCount(cZKString("ChirpadooWS"));
            mWs->Send(cZKString("ChirpadooWS"), cZKString("dash"));
            Json::Value alert;
            alert["text"] = "hello";
            mWs->SendPluginData(cZKString("QXWSOverlay"), cZKString("alerts"), alert);
            Json::Value second;
            mWs->SendPluginData(cZKString("QXWSOverlay"), cZKString("alerts"), second);
            Json::Value kept;
            kept["id"] = 7;
            mWs->SendPluginData(cZKString("QXWSOverlay"), cZKString("alerts"), kept);
            EXPECT_EQ(alert["id"].asUInt(), 10000u);
            EXPECT_EQ(second["id"].asUInt(), 10001u);
            EXPECT_EQ(kept["id"].asUInt(), 7u);
        });
    ASSERT_EQ(a.size(), 3u) << a;
    // The server's order puts "ChirpadooWS" first.
    EXPECT_EQ(a[0]["protocol"].asString(), "ChirpadooWS") << a;
    EXPECT_EQ(a[1]["protocol"].asString(), "QXWSOverlay") << a;
    EXPECT_TRUE(a[2]["protocol"].isNull()) << a;
    EXPECT_EQ(countsSeen[0], 2u);
    EXPECT_EQ(countsSeen[1], 1u);
    ASSERT_EQ(a[0]["messages"].size(), 4u) << a;
    EXPECT_EQ(a[0]["messages"][0].asString(), "dash");
    ASSERT_EQ(a[1]["messages"].size(), 3u) << a;
    EXPECT_EQ(a[2]["messages"].size(), 0u) << a;
    Json::Value envelope;
    ASSERT_TRUE(cZKString(a[1]["messages"][0].asCString()).ToJson(envelope));
    EXPECT_EQ(envelope["overlay"][0]["plugin"].asString(), "alerts");
    EXPECT_EQ(envelope["overlay"][0]["data"][0]["id"].asUInt(), 10000u);
    EXPECT_EQ(envelope["overlay"][0]["data"][0]["text"].asString(), "hello");
    ASSERT_TRUE(cZKString(a[1]["messages"][1].asCString()).ToJson(envelope));
    EXPECT_EQ(envelope["overlay"][0]["data"][0]["id"].asUInt(), 10001u);
    // Feeds from the first and the protocol-less client, on the main thread.
    ASSERT_EQ(mFeeds.size(), 2u);
    std::set<std::string> from{mFeeds[0]["from"].asString(), mFeeds[1]["from"].asString()};
    EXPECT_EQ(from, (std::set<std::string>{"both", "none"}));
    // Left: every client is gone and the handlers heard of arrivals and leaves per name.
    Pump([&] { return mWs->GetLoginCount() == 0; });
    EXPECT_EQ(mWs->GetLoginCount(), 0u);
    EXPECT_EQ(mWs->GetClientCount(cZKString("QXWSOverlay")), 0u);
    int arrived[2] = {0, 0}, left[2] = {0, 0};
    for (const auto& e : mPlugin->mEvents) {
        const int i = e.second == Hash("QXWSOverlay") ? 0 : e.second == Hash("ChirpadooWS") ? 1 : -1;
        ASSERT_GE(i, 0);
        (e.first == 0 ? arrived : left)[i]++;
    }
    EXPECT_EQ(arrived[0], 2);
    EXPECT_EQ(arrived[1], 1);
    EXPECT_EQ(left[0], 2);
    EXPECT_EQ(left[1], 1);
}

TEST_F(WebSocketD, WhatAnArrivalsHandlersSendOnItsNamesGoesToTheNewcomerAlone) {
    const uint16 port = StartPlain();
    // On each dashboard's arrival the plugin sends a greeting on the dashboards' name and a note
    // on the overlays' name, which the newcomer did not offer.
    mPlugin->mOnEvent = [this](const cZKEvent_OnConnection& e) {
        if (e.mResult != cZKEvent_OnConnection::kSuccess || static_cast<uint32>(e.mRetryCount) != Hash("ChirpadooWS"))
            return;
        mWs->Send(cZKString("ChirpadooWS"), cZKString("hello"));
        mWs->Send(cZKString("QXWSOverlay"), cZKString("seen"));
    };
    Json::Value clients(Json::arrayValue);
    clients.append(Client(List({"QXWSOverlay"})));
    for (int i = 0; i < 3; ++i) clients.append(Client(List({"ChirpadooWS"})));
    const Json::Value a = RunClients(
        port, clients, [&] { return mWs->GetLoginCount() == 4; }, [&] { mWs->Send(cZKString("ChirpadooWS"), cZKString("all")); });
    ASSERT_EQ(a.size(), 4u) << a;
    // Each dashboard got one greeting, its own, and the broadcast after.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(a[i]["messages"], List({"hello", "all"})) << a;
    // The overlay got the note of every dashboard that arrived after it.
    int after = 0;
    bool overlayIn = false;
    for (const auto& e : mPlugin->mEvents) {
        if (e.first != 0) continue;
        if (e.second == Hash("QXWSOverlay")) overlayIn = true;
        if (e.second == Hash("ChirpadooWS") && overlayIn) ++after;
    }
    Json::Value seen(Json::arrayValue);
    for (int i = 0; i < after; ++i) seen.append("seen");
    EXPECT_EQ(a[0]["messages"], seen) << a;
}

TEST_F(WebSocketD, BadMessagesAreLoggedAndTheClientStays) {
    const uint16 port = StartPlain();
    int calls = 0;
    mWs->RegisterFeed(cZKString("counted"), [&](Json::Value& root) {
        ++calls;
        // A handler reading a wrong shape throws; the server logs it and goes on.
        (void)root["n"].asInt();
    });
    Json::Value clients(Json::arrayValue);
    clients.append(Client(List({"ChirpadooWS"}), {"{not json", "[1,2]", "42", R"({"feed":5})", R"({"feed":null})",
                                                  R"({"feed":"nobody"})", R"({"feed":"counted","n":"x"})",
                                                  R"({"feed":"counted","n":{"a":1}})", R"({"feed":"test_feed"})"}));
    const Json::Value a = RunClients(port, clients, [&] { return !mFeeds.empty(); },
                                     [&] { mWs->Send(cZKString("ChirpadooWS"), cZKString("still here")); });
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(a[0]["messages"].size(), 1u) << a;
    EXPECT_EQ(a[0]["messages"][0].asString(), "still here");
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(Logged("not JSON"));
    EXPECT_TRUE(Logged("not a JSON object"));
    EXPECT_TRUE(Logged("\"feed\" is not a string"));
    EXPECT_TRUE(Logged("Json::Exception"));
}

TEST_F(WebSocketD, UpgradeRefusals) {
    const uint16 port = StartPlain();
    Json::Value clients(Json::arrayValue);
    Json::Value foreign = Client(List({"ChirpadooWS"}));
    foreign["origin"] = "http://evil.example";
    clients.append(foreign);
    clients.append(Client(List({"Unknown", "Other"})));
    Json::Value same = Client(List({"ChirpadooWS"}));
    same["origin"] = "http://127.0.0.1:" + std::to_string(port);
    clients.append(same);
    const Json::Value a = RunClients(port, clients, [&] { return mWs->GetLoginCount() == 1; }, [] {});
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0]["status"].asInt(), 403) << a;
    EXPECT_EQ(a[1]["status"].asInt(), 400) << a;
    EXPECT_EQ(a[2]["protocol"].asString(), "ChirpadooWS") << a;
}

TEST_F(WebSocketD, WithAPasswordTheDashboardNeedsTheLoginAndOverlaysTheKey) {
    const std::string lan = LanAddress();
    if (lan.empty()) GTEST_SKIP() << "no non-loopback IPv4 address";
    SetText("adminPassword", "correct horse");
    mConfig->SetBool(cAssetKey::FromText("httpd_bind_all"), true);
    const cZKString key = cVQWebSocketD::OverlayKey();
    ASSERT_EQ(key.Length(), 32u);
    const uint16 port = StartPlain();
    auto lanClient = [&](Json::Value c, const std::string& path) {
        c["host"] = lan;
        c["path"] = path;
        return c;
    };
    Json::Value clients(Json::arrayValue);
    clients.append(lanClient(Client(List({"ChirpadooWS"})), "/ws"));
    clients.append(lanClient(Client(List({"QXWSOverlay"})), "/ws?key=0123456789abcdef0123456789abcdef"));
    clients.append(lanClient(Client(List({"QXWSOverlay"})), "/ws"));
    // Admitted by the key: the list is cut to the overlay's and its messages are dropped.
    clients.append(lanClient(Client(List({"ChirpadooWS", "QXWSOverlay"}), {R"({"feed":"test_feed","from":"key"})"}),
                             std::string("/ws?key=") + key.GetString()));
    Json::Value admin = lanClient(Client(List({"ChirpadooWS"}), {R"({"feed":"test_feed","from":"admin"})"}), "/ws");
    admin["headers"]["Authorization"] = Basic("admin", "correct horse");
    clients.append(admin);
    const Json::Value a = RunClients(
        port, clients, [&] { return mWs->GetLoginCount() == 2 && mFeeds.size() == 1; },
        [&] {
            mWs->Send(cZKString("ChirpadooWS"), cZKString("dash"));
            mWs->Send(cZKString("QXWSOverlay"), cZKString("overlay"));
        });
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[0]["status"].asInt(), 401) << a;
    EXPECT_EQ(a[1]["status"].asInt(), 401) << a;
    EXPECT_EQ(a[2]["status"].asInt(), 401) << a;
    EXPECT_EQ(a[3]["protocol"].asString(), "QXWSOverlay") << a;
    ASSERT_EQ(a[3]["messages"].size(), 1u) << a;
    EXPECT_EQ(a[3]["messages"][0].asString(), "overlay");
    EXPECT_EQ(a[4]["protocol"].asString(), "ChirpadooWS") << a;
    ASSERT_EQ(a[4]["messages"].size(), 1u) << a;
    EXPECT_EQ(a[4]["messages"][0].asString(), "dash");
    ASSERT_EQ(mFeeds.size(), 1u);
    EXPECT_EQ(mFeeds[0]["from"].asString(), "admin");
    Pump([] { return Logged("overlay-key client dropped"); });
    EXPECT_TRUE(Logged("overlay-key client dropped"));
    EXPECT_EQ(mFeeds.size(), 1u);
}

TEST_F(WebSocketD, RegistryOfFeedsAndProtocolHandlers) {
    int first = 0, second = 0;
    mWs->RegisterFeed(cZKString("f"), [&](Json::Value&) { ++first; });
    mWs->RegisterFeed(cZKString("f"), [&](Json::Value&) { ++second; });
    std::vector<std::string> names;
    mWs->ForEachProtocol([&](const cZKString& n) {
        names.push_back(n.GetString());
        return false;
    });
    EXPECT_EQ(names, (std::vector<std::string>{"ChirpadooWS", "QXWSOverlay"}));
    tAutoRefCount<cPlugin> other(new ZK_NEW(kMemMisc, "cPlugin") cPlugin());
    mWs->AddProtocolHandler(cZKString("Third"), NewCallback<cPlugin, cZKEvent_OnConnection>(other.Get(), &cPlugin::OnProtocol, {}, "x"));
    mWs->RemoveProtocolHandlers(mPlugin.Get());
    names.clear();
    mWs->ForEachProtocol([&](const cZKString& n) {
        names.push_back(n.GetString());
        return false;
    });
    EXPECT_EQ(names, (std::vector<std::string>{"Third"}));
    mWs->RemoveProtocolHandlers(other.Get());
    mWs->UnregisterFeed(cZKString("f"));
    mWs->RegisterFeed(cZKString("f"), [&](Json::Value&) { ++second; });
    (void)first;
}

// The ping rounds follow the time module's clock, driven by hand here.
class WebSocketDPing : public WebSocketD {
protected:
    cZKFakeClock mClock;
};

// Through the process framework's frames (a tick on every frame): the tick pass enters the
// server only while it has a client.
TEST_F(WebSocketDPing, APingGoesOutAtOnceAndThenEvery45Seconds) {
    const uint16 port = StartPlain();
    cIFramework* fw = VQ()->Framework();
    ASSERT_NE(fw, nullptr);
    fw->GetTimer()->SetTickRate(cTickTimer::kTickEveryFrame);
    auto frame = [&](uint64 ms) {
        mClock.AdvanceMs(ms);
        EXPECT_EQ(fw->Run(), 0);
    };
    frame(20);
    const uint64 before = mWs->GetNextPingTime();
    const std::string out = mRoot + "/raw.out";
    const std::string script = WritePython("rawws.py", kRawWsScript);
    cPeer peer;
    ASSERT_TRUE(peer.Start(Python() + " '" + script + "' " + std::to_string(port) + " '" + out + "'"));
    // Without clients no round runs and the time stays.
    EXPECT_EQ(mWs->GetNextPingTime(), before);
    frame(20);
    EXPECT_EQ(mWs->GetNextPingTime(), before);
    ASSERT_TRUE(Pump([&] { return mWs->GetLoginCount() == 1; }, 60000));
    frame(20);  // due at once
    EXPECT_NE(mWs->GetNextPingTime(), before);
    frame(20);     // not again
    frame(44960);  // 44.98 s after the first
    frame(20);     // 45 s later
    EndAllSockets();
    int status = -1;
    Pump([&] {
        status = peer.Wait(0);
        return status != -1;
    }, 60000);
    EXPECT_EQ(status, 0);
    Json::Value r;
    ASSERT_TRUE(cZKString(ReadFile(out).c_str()).ToJson(r));
    EXPECT_EQ(r["status"].asString(), "101");
    ASSERT_EQ(r["ops"].size(), 3u) << r;
    EXPECT_EQ(r["ops"][0].asInt(), 9);
    EXPECT_EQ(r["ops"][1].asInt(), 9);
    EXPECT_EQ(r["ops"][2].asInt(), 1);
}

namespace {

// A client that reads nothing until the file named by its second argument exists, then reads to
// the end; prints "eof" when the server closed the connection.
const char* kStalledScript = R"PY(
import os, socket, sys, time
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=60)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.sendall(b'GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n'
          b'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n'
          b'Sec-WebSocket-Protocol: QXWSOverlay, QXWSOverlay\r\n\r\n')
end = time.time() + 90
while not os.path.exists(sys.argv[2]) and time.time() < end:
    time.sleep(0.05)
try:
    while s.recv(1 << 20):
        pass
    print('eof')
except ConnectionResetError:
    print('eof')
)PY";

}  // namespace

TEST_F(WebSocketD, AClientThatFallsTooFarBehindIsDisconnected) {
    const uint16 port = StartPlain();
    const std::string go = mRoot + "/go";
    const std::string out = mRoot + "/stalled.out";
    const std::string script = WritePython("stalled.py", kStalledScript);
    cPeer peer;
    ASSERT_TRUE(peer.Start(Python() + " '" + script + "' " + std::to_string(port) + " '" + go + "' > '" + out + "'"));
    ASSERT_TRUE(Pump([&] { return mWs->GetLoginCount() == 1; }, 60000));
    // The name offered twice: one copy per send, two notices per handler.
    EXPECT_EQ(mPlugin->mEvents.size(), 2u);
    EXPECT_EQ(mWs->GetClientCount(cZKString("QXWSOverlay")), 1u);
    const cZKString big(std::string(64 * 1024, 'a').c_str());
    int sends = 0;
    // 32 MiB at most; the kernel's buffers hold far less, so the backlog passes the limit.
    while (sends < 512 && !Logged("dropped")) {
        mWs->Send(cZKString("QXWSOverlay"), big);
        ++sends;
        Pump([] { return true; });
    }
    EXPECT_TRUE(Logged("dropped")) << sends;
    EXPECT_EQ(mWs->GetClientCount(cZKString("QXWSOverlay")), 0u);
    // Sends to a dropped client are skipped.
    mWs->Send(cZKString("QXWSOverlay"), big);
    ASSERT_TRUE(Pump([&] { return mWs->GetLoginCount() == 0; }, 60000));
    WriteFile(go, "go");
    int status = -1;
    Pump([&] {
        status = peer.Wait(0);
        return status != -1;
    }, 60000);
    EXPECT_EQ(status, 0);
    EXPECT_NE(ReadFile(out).find("eof"), std::string::npos);
}

namespace {

// A client that sends the frame given in hex after the handshake, then reads frames until the
// server closes; prints {"close": the close frame's code (0 when none), "eof": closed after it}.
const std::string kBadFrameScript = std::string(kRawWsHandshake) + R"PY(
s.sendall(bytes.fromhex(sys.argv[2]))
code, eof = 0, False
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            eof = True
            break
        buf += chunk
        while len(buf) >= 2 and len(buf) >= 2 + (buf[1] & 127):
            op, n = buf[0] & 15, buf[1] & 127
            if op == 8 and n >= 2:
                code = int.from_bytes(buf[2:4], 'big')
            buf = buf[2 + n:]
except ConnectionResetError:
    eof = True
json.dump({'close': code, 'eof': eof}, open(sys.argv[3], 'w'))
)PY";

}  // namespace

TEST_F(WebSocketD, AFrameThatBreaksTheProtocolClosesWith1002AndATextThatIsNotUtf8With1007) {
    const uint16 port = StartPlain();
    const std::string script = WritePython("badframe.py", kBadFrameScript);
    const struct {
        const char* mWhat;
        const char* mHex;
        int mCode;
    } kCases[] = {
        {"unmasked text", "81026869", 1002},
        {"reserved bit", "c18000000000", 1002},
        {"unknown opcode", "838000000000", 1002},
        {"fragmented ping", "098000000000", 1002},
        {"continuation first", "808000000000", 1002},
        {"ping over 125 bytes", "89fe007e00000000", 1002},  // its 126 payload bytes are added
        // Masked with a zero key, so the payload is as written.
        {"text with a broken sequence", "818200000000c328", 1007},
        {"text with an overlong slash", "818200000000c0af", 1007},
        {"text with a surrogate", "818300000000eda080", 1007},
        {"fragmented text cut inside a character", "018100000000c3" "808100000000ff", 1007},
        // Close codes no endpoint sends are not echoed; the reason of a close is UTF-8 text.
        {"close with 1005 (no code)", "88820000000003ed", 1002},
        {"close with 1006 (abnormal)", "88820000000003ee", 1002},
        {"close with 1015 (TLS)", "88820000000003f7", 1002},
        {"close with 1004 (reserved)", "88820000000003ec", 1002},
        {"close with 999", "88820000000003e7", 1002},
        {"close with 2000", "888200000000" "07d0", 1002},
        {"close with a reason that is not UTF-8", "88840000000003e8c328", 1007},
    };
    for (const auto& c : kCases) {
        std::string hex = c.mHex;
        if (std::string(c.mWhat) == "ping over 125 bytes") hex += std::string(126 * 2, '0');
        const std::string out = mRoot + "/bad" + std::to_string(++mRuns) + ".json";
        EXPECT_EQ(RunPeer(Python() + " '" + script + "' " + std::to_string(port) + " " + hex + " '" + out + "'"), 0)
            << c.mWhat;
        Json::Value r;
        ASSERT_TRUE(cZKString(ReadFile(out).c_str()).ToJson(r)) << c.mWhat;
        EXPECT_EQ(r["close"].asInt(), c.mCode) << c.mWhat;
        EXPECT_TRUE(r["eof"].asBool()) << c.mWhat;
        EXPECT_TRUE(Logged("protocol error")) << c.mWhat;
        ClearLog();
    }
    ASSERT_TRUE(Pump([&] { return mWs->GetLoginCount() == 0; }, 60000));
}

// A client flooding tiny frames waits in its own socket: what its frames queue in the server (events
// not handled, pongs not written) stays under a small bound while it reads nothing, and every
// ping is answered once it reads.
TEST_F(WebSocketD, AFloodOfEmptyPingsQueuesNoMoreThanASmallBoundAndEveryPingIsAnswered) {
    const uint16 port = StartPlain();
    const int pings = 200000;
    std::string go, out;
    cPeer peer;
    ASSERT_TRUE(StartPingFlood(peer, port, pings, "pingflood", go, out));
    ASSERT_TRUE(Pump([&] { return mWs->GetLoginCount() == 1; }, 60000));
    // The connection is a websocket once the switch answer is written.
    cIZKConnection* found = nullptr;
    ASSERT_TRUE(Pump([&] {
        return mNet->GetWritePool().FindConnection(&found, [](cIZKConnection* c) { return c->GetProtocol() == 10; });
    }, 60000));
    tAutoRefCount<cIZKConnection> socket(found);
    found->Release();
    auto* tcp = dynamic_cast<cZKConnectionTCP*>(socket.Get());
    ASSERT_NE(tcp, nullptr);
    // Every ping the main thread handled queued a pong: those not written yet wait in the server.
    const size_t handledBefore = mRec->mPackets.size();
    const uint64 writtenBefore = tcp->GetPacketsWritten();
    const uint64 receivedBefore = tcp->GetBytesReceived();
    size_t mostEvents = 0, mostWrites = 0;
    int64 mostHeld = 0;
    auto sample = [&] {
        mostEvents = std::max(mostEvents, mHandler->GetQueueLength());
        const size_t handled = mRec->mPackets.size() - handledBefore;
        const size_t written = static_cast<size_t>(tcp->GetPacketsWritten() - writtenBefore);
        if (handled > written) mostWrites = std::max(mostWrites, handled - written);
        // Bytes read from the socket whose pings are not handled yet: framed and queued, or
        // waiting unframed while the connection's queue is full.
        const int64 held = static_cast<int64>(tcp->GetBytesReceived() - receivedBefore) - 6 * static_cast<int64>(handled);
        mostHeld = std::max(mostHeld, held);
    };
    // The handler's queue is looked at before every event it delivers while the client reads nothing.
    float elapsed = 0.0f;
    const auto reading = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < reading) {
        sample();
        if (mHandler->GetQueueLength() > 0)
            mHandler->OnTick(++mTick, elapsed);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    WriteFile(go, "go");
    Json::Value r;
    ASSERT_TRUE(FloodEnded(peer, out, r, sample));
    EXPECT_EQ(r["pongs"].asInt(), pings) << r["error"].asString();
    const size_t bound = 2 * cZKConnectionTCP::kMaxQueuedWork + 16;
    EXPECT_LE(mostEvents, bound) << "events waiting for the main thread";
    EXPECT_LE(mostWrites, bound) << "pongs waiting to be written";
    // A full queue holds the socket's reading back, and a read's frames are all framed before the
    // next read: what was read and not handled stays within one read (a websocket reads up to
    // 128 KiB at once) and the queued frames, however much the client sends meanwhile.
    const int64 oneRead = 128 * 1024;
    EXPECT_LE(mostHeld, oneRead + static_cast<int64>(6 * bound) + 16 * 1024) << "bytes read and not handled";
    std::printf("most events waiting: %zu, most pongs waiting: %zu, most bytes read and not handled: %lld, pings read before "
                "the client read: %d\n", mostEvents, mostWrites, static_cast<long long>(mostHeld), r["sent"].asInt());
}

// A connection whose queue is full is left alone until half of its work is done: its socket,
// readable all the while, is not polled for reading, so the read thread sleeps instead of waking
// for it over and over; once the work is done every ping is answered.
TEST_F(WebSocketD, AConnectionWhoseQueueIsFullCostsNoProcessorTimeUntilItsWorkIsDone) {
    const uint16 port = StartPlain();
    // More than one read takes: the socket stays readable while the queue is full.
    const int pings = 100000;
    std::string go, out;
    cPeer peer;
    ASSERT_TRUE(StartPingFlood(peer, port, pings, "pingstall", go, out));
    ASSERT_TRUE(Pump([&] { return mWs->GetLoginCount() == 1; }, 60000));
    // Nothing is handled from here: the pings' events fill the connection's queue.
    const auto full = std::chrono::steady_clock::now() + std::chrono::seconds(60 * kSlowdown);
    while (mHandler->GetQueueLength() < cZKConnectionTCP::kMaxQueuedWork && std::chrono::steady_clock::now() < full)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(mHandler->GetQueueLength(), cZKConnectionTCP::kMaxQueuedWork);
    // The rest of the pings wait, readable, in the socket: a second with nothing handled.
    const double cpuBefore = zktest::ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu = zktest::ProcessCpuSeconds() - cpuBefore;
    EXPECT_LT(cpu, 0.3) << "seconds of processor time while the connection's queue was full";
    EXPECT_LE(mHandler->GetQueueLength(), 2 * cZKConnectionTCP::kMaxQueuedWork) << "events queued while full";
    WriteFile(go, "go");
    Json::Value r;
    ASSERT_TRUE(FloodEnded(peer, out, r));
    EXPECT_EQ(r["pongs"].asInt(), pings) << r["error"].asString();
    std::printf("processor time while the queue was full: %.3f s of 1 s\n", cpu);
}

// Framing a read of many tiny frames costs in proportion to the read: each frame is cut out with
// a copy of its own bytes, never of the rest of the read behind it.
TEST_F(WebSocketD, FramingABurstOfTinyFramesCopiesInProportionToTheBytesRead) {
    const uint16 port = StartPlain();
    const int pings = 100000;
    std::string go, out;
    const uint64 copiedBefore = cZKConnectionPool::FramingBytesCopied();
    cPeer peer;
    ASSERT_TRUE(StartPingFlood(peer, port, pings, "pingburst", go, out, true));
    Json::Value r;
    ASSERT_TRUE(FloodEnded(peer, out, r));
    EXPECT_EQ(r["pongs"].asInt(), pings) << r["error"].asString();
    const uint64 read = 6ull * pings;
    const uint64 copied = cZKConnectionPool::FramingBytesCopied() - copiedBefore;
    EXPECT_LT(copied, 4 * read) << "bytes copied to frame " << read << " bytes read";
    std::printf("bytes read: %llu, copied by the framing: %llu\n", static_cast<unsigned long long>(read),
                static_cast<unsigned long long>(copied));
}
