// Discord gateway dispatches into the plugin: a python3-websockets server sends a stream of
// MESSAGE_CREATE dispatches (about 600 bytes each); measured in the same run:
//   - the plugin's OnMessage alone on the stream's frames, framed beforehand (parse, sequence,
//     dispatch; a thousand frames over and over), frames per second;
//   - the same stream over loopback through the websocket client into OnMessage, the event
//     handler ticking as in the program (120 times a second), from the first frame to the last;
//   - a python3-websockets client doing json.loads on the same stream from the same server.
// Then the connector with its database, settings and event handler, three runs each:
//   - a GUILD_CREATE of 250 new members: the main thread's time for the dispatch and the delivery
//     of the follow events it posts (to a handler that counts them), beside 250 selects and 500
//     inserts of the same rows in one transaction on the raw sqlite3 API (goal within 3x; also
//     shown: both sides' CPU time and whether the thread was switched out, and the reference with
//     each statement prepared for each use);
//   - 10,000 MESSAGE_CREATE frames from 100 members in the chat channel through OnMessage until
//     their chat events are delivered, beside the same frames as a dispatch the connector only
//     notes (its dispatch rate before it took chat; goal at least 0.5x);
//   - 1,000 Twitch lines bridged to the chat channel (posted as they come, the queue flushed each
//     tick, one post in flight) until the stand-in answered the last, beside 1,000 sequential
//     SendHTTP posts of the same body to the same stand-in (goal within 1.2x).
//
//   qxdiscord_bench [frames (20000)] [parts (members,chat,relay)]
// `parts` picks the connector's measures to run (the relay's take minutes on a loaded machine);
// QXDISCORD_GUILDS=n measures n guild reports instead of three. Each report's line also shows the
// page faults of both sides (fresh memory's first touch is costly on a loaded virtual machine) and
// whether the database's copy into its file ran beside it.
#include <signal.h>
#include <sqlite3.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_chat.h"
#include "bench_timing.h"
#include "bench_web.h"
#include "qxdiscord.h"
#include "qxevents.h"
#include "vqwebsocket.h"
#include "zkframework.h"
#include "zknetevents.h"
#include "zknetfactory.h"
#include "zkpacket.h"
#include "zkpacketheader.h"
#include "zkplatform_spawn.h"
#include "zktest_certs.h"
#include "zktls.h"

namespace {

const char* kPython = "/usr/bin/python3";

// The dispatch the stream repeats; {SEQ} becomes its sequence number.
const char* kDispatch =
    R"({"t":"MESSAGE_CREATE","s":{SEQ},"op":0,"d":{"type":0,"tts":false,"timestamp":"2026-12-14T13:20:00.000000+00:00",)"
    R"("pinned":false,"nonce":"1184523512345678912","mentions":[],"mention_roles":[],"mention_everyone":false,)"
    R"("member":{"roles":["1184000000000000001"],"nick":null,"mute":false,"joined_at":"2025-01-01T00:00:00+00:00",)"
    R"("deaf":false,"avatar":null},"id":"1184523512345678913","flags":0,"embeds":[],"edited_timestamp":null,)"
    R"("content":"hello chat, how is everybody doing today? the stream starts in five minutes","components":[],)"
    R"("channel_id":"1184000000000000010","author":{"username":"viewer","id":"1184000000000000020",)"
    R"("global_name":"Viewer","discriminator":"0","avatar":null},"attachments":[],"guild_id":"1184000000000000030"}})";

std::string Dispatch(uint64 sequence) {
    std::string text(kDispatch);
    text.replace(text.find("{SEQ}"), 5, std::to_string(sequence));
    return text;
}

// Sends the stream to every client that says "go"; writes the port it listens on to argv[1].
const char* kServer = R"PY(
import asyncio, os, sys, websockets
portfile, count, template = sys.argv[1], int(sys.argv[2]), open(sys.argv[3]).read()
frames = [template.replace("{SEQ}", str(i + 1)) for i in range(count)]
async def stream(ws, path=None):
    async for m in ws:
        if m == "go":
            for f in frames:
                await ws.send(f)
async def main():
    async with websockets.serve(stream, "127.0.0.1", 0, compression=None, max_size=None, ping_interval=None) as srv:
        open(portfile + ".part", "w").write(str(list(srv.sockets)[0].getsockname()[1]))
        os.rename(portfile + ".part", portfile)
        await asyncio.Future()
asyncio.run(main())
)PY";

// Reads the stream with json.loads on every frame; prints frames per second, first to last.
const char* kClient = R"PY(
import asyncio, json, sys, time, websockets
port, count = int(sys.argv[1]), int(sys.argv[2])
async def main():
    async with websockets.connect("ws://127.0.0.1:%d/" % port, compression=None, max_size=None, ping_interval=None) as ws:
        await ws.send("go")
        first = None
        for i in range(count):
            m = json.loads(await ws.recv())
            if first is None:
                first = time.perf_counter()
        print(count / (time.perf_counter() - first) if count > 1 else 0)
asyncio.run(main())
)PY";

std::string Write(const std::string& folder, const char* name, const std::string& text) {
    const std::string path = folder + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// One frame as the server sends it (unmasked text), framed as the websocket client frames it.
tAutoRefCount<cZKEvent_OnPacket> FramedEvent(cIFramework* fw, const std::string& text) {
    std::string frame("\x81", 1);
    if (text.size() <= 125) {
        frame.push_back(static_cast<char>(text.size()));
    } else {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>(text.size() >> 8));
        frame.push_back(static_cast<char>(text.size() & 0xFF));
    }
    frame += text;
    tAutoRefCount<cIZKPacket> packet;
    tAutoRefCount<cIZKPacketHeader> framing;
    fw->CreateObject(kCID_cZKPacket, kIID_cIZKPacket, &packet, __FILE__, __LINE__);
    fw->CreateObject(kCID_cZKPacketHeaderWebSocket, kIID_cIZKPacketHeader, &framing, __FILE__, __LINE__);
    framing->Init(0);
    packet->GetOStream()->Write(frame.data(), frame.size());
    packet->SetHeader(framing, 0);
    framing->ValidatePacket(frame.size());
    tAutoRefCount<cZKEvent_OnPacket> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnPacket") cZKEvent_OnPacket());
    event->mpPacket = packet.Get();
    return event;
}

// --- The connector with its database: guild members, chat in, chat out -------------------------

constexpr int kRuns = 3;
constexpr int kNewMembers = 250;
constexpr int kChatFrames = 10000;
constexpr int kChatMembers = 100;
constexpr int kBridged = 1000;
const char* kChatChannel = "1184000000000000010";

// The relay's stand-in over TLS (certificate and key in argv[2], argv[3]): answers message posts
// as Discord does (and anything else with "[]"), counts them (GET /count), writes its port to
// argv[1].
const char* kRestStandIn = R"PY(
import http.server, os, ssl, sys, threading
portfile = sys.argv[1]
posts = 0
lock = threading.Lock()
class Rest(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, body):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_POST(self):
        global posts
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path.endswith("/messages"):
            with lock:
                posts += 1
        self.answer('{"id":"1184000000000009999","channel_id":"1"}')
    def do_GET(self):
        self.answer(str(posts) if self.path == "/count" else "[]")
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Rest)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
open(portfile + ".part", "w").write(str(server.server_address[1]))
os.rename(portfile + ".part", portfile)
server.serve_forever()
)PY";

Json::Value Member(const std::string& id, const std::string& name) {
    Json::Value m(Json::objectValue);
    m["user"]["id"] = id;
    m["user"]["username"] = name;
    m["user"]["discriminator"] = "0";
    m["roles"] = Json::Value(Json::arrayValue);
    m["joined_at"] = "2025-01-01T00:00:00+00:00";
    return m;
}

Json::Value GuildCreate(const std::string& prefix, int members) {
    Json::Value message(Json::objectValue);
    message["op"] = 0;
    message["t"] = "GUILD_CREATE";
    Json::Value& d = message["d"];
    d["id"] = "1184000000000000030";
    d["name"] = "Bob's Server";
    d["owner_id"] = "1184000000000000001";
    Json::Value chat(Json::objectValue);
    chat["id"] = kChatChannel;
    chat["name"] = "chat";
    chat["type"] = 0;
    d["channels"].append(chat);
    d["members"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < members; ++i) d["members"].append(Member(prefix + std::to_string(i), "member" + prefix + std::to_string(i)));
    return message;
}

void Drain(cZKEventHandler& handler, uint32& tick) {
    float elapsed = 0.0f;
    while (handler.GetQueueLength() > 0) handler.OnTick(++tick, elapsed);
}

// 250 lookups and the two rows of each member in one transaction, as plain SQL: each statement
// prepared once, or prepared for each use.
double RawMembers(sqlite3* db, const std::string& prefix, bool preparedEach) {
    static const char* const kSql[] = {
        "SELECT * FROM qxdiscord_viewer WHERE serviceid = ?",
        "INSERT INTO qxviewer (nick, token, notes, xtradata, roles, created, updated, service, serviceid) "
        "VALUES (?, ?, '', '', 2, datetime('now'), datetime('now'), 'discord', ?)",
        "INSERT INTO qxdiscord_viewer (serviceid, qxviewerid, roles, nick, displayname, discriminator, firstvisited, "
        "lastvisited, followcount, created) VALUES (?, ?, 2, ?, '', '', datetime('now'), 0, 1, datetime('now'))"};
    const auto t0 = tClock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s[3] = {nullptr, nullptr, nullptr};
    const auto prepare = [&] {
        for (int k = 0; k < 3; ++k) sqlite3_prepare_v2(db, kSql[k], -1, &s[k], nullptr);
    };
    const auto finalize = [&] {
        for (sqlite3_stmt*& statement : s) sqlite3_finalize(statement);
    };
    if (!preparedEach) prepare();
    for (int i = 0; i < kNewMembers; ++i) {
        if (preparedEach) prepare();
        const std::string id = prefix + std::to_string(i), nick = "member" + id;
        sqlite3_bind_text(s[0], 1, id.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(s[0]) == SQLITE_ROW) {
        }
        sqlite3_reset(s[0]);
        sqlite3_bind_text(s[1], 1, nick.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s[1], 2, "ABCDEFGH", -1, SQLITE_STATIC);
        sqlite3_bind_text(s[1], 3, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(s[1]);
        sqlite3_reset(s[1]);
        sqlite3_bind_text(s[2], 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s[2], 2, sqlite3_last_insert_rowid(db));
        sqlite3_bind_text(s[2], 3, nick.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(s[2]);
        sqlite3_reset(s[2]);
        if (preparedEach) finalize();
    }
    if (!preparedEach) finalize();
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return std::chrono::duration<double, std::milli>(tClock::now() - t0).count();
}

int Count(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return n;
}

// A MESSAGE_CREATE (or, as the reference, a dispatch only noted) of a member in the chat channel.
std::string ChatDispatch(const char* name, uint64 sequence, int member) {
    std::string text = Dispatch(sequence);
    text.replace(text.find("MESSAGE_CREATE"), 14, name);
    const std::string author = "1184000000000000020";
    text.replace(text.find(author), author.size(), "m" + std::to_string(member));
    return text;
}

bool GuildChatAndRelay(cBenchWeb& web, const std::string& folder, const std::string& parts) {
    const auto wanted = [&parts](const char* part) { return parts.find(part) != std::string::npos; };
    cIFramework* fw = web.mNet.mFramework;
    cZKEventHandler& handler = *web.mNet.mHandler.Get();
    sqlite3* db = web.mDb->GetHandle();
    uint32 tick = 0;
    bool ok = true;
    ZKPlatform::cChildProcess standIn;
    const std::string portFile = folder + "/restport";
    zktest::cTestCerts certs;
    const uint16 port = certs.Make(folder) && ZKPlatform::SpawnProcess({kPython, Write(folder, "rest.py", kRestStandIn),
                                                                         portFile, certs.mCert, certs.mKey},
                                                                        nullptr, &standIn, nullptr)
                            ? WaitForPortFile(portFile)
                            : 0;
    // The connector speaks to its API over TLS only.
    ZKTls::SetExtraCAFile(certs.mCA);
    tAutoRefCount<cQXDiscord> plugin(new ZK_NEW(kMemMisc, "cQXDiscord") cQXDiscord());
    if (port == 0 || !plugin->Init(1)) {
        std::printf("  the connector or the REST stand-in did not start\n");
        if (standIn.mPid > 0) kill(standIn.mPid, SIGTERM);
        ZKPlatform::WaitChild(standIn, 20000, nullptr);
        return false;
    }
    const std::string api = "https://127.0.0.1:" + std::to_string(port);
    cIConfig& settings = *plugin->GetConfig();
    const auto set = [&settings](const char* key, const std::string& value) {
        settings.SetString(cAssetKey::FromText(key), value.c_str());
    };
    set("api_url", api + "/api");
    set("token", "T");
    set("chat_channel", kChatChannel);
    set("channel", "streamerbob");
    set("bot_userid", "1184000000000000001");
    settings.SetBool(cAssetKey::FromText("enableChatBridge"), true);
    settings.SetBool(cAssetKey::FromText("pluginEnabled"), true);
    tAutoRefCount<cChatCounter> seen(new ZK_NEW(kMemMisc, "cChatCounter") cChatCounter("qxdiscord"));
    tAutoRefCount<CallbackBase> seeing =
        NewCallback<cChatCounter, cChannelMsg>(seen.Get(), &cChatCounter::On, {}, "cChatCounter::On");
    handler.AddHandler(cChannelMsg::kIID, kQXPriorityOthers, seeing.Get());
    tAutoRefCount<CallbackBase> following = NewCallback<cChatCounter, cChannelFollow>(
        seen.Get(), &cChatCounter::OnFollow, {}, "cChatCounter::OnFollow");
    handler.AddHandler(cChannelFollow::kIID, kQXPriorityOthers, following.Get());

    // The guild's new members.
    std::printf("qxdiscord_bench: the connector with its database\n");
    const char* guilds = std::getenv("QXDISCORD_GUILDS");
    const int reports = guilds != nullptr ? std::max(1, std::atoi(guilds)) : kRuns;
    // Checkpoints of the database's log that ran during a measured call: they run on their worker
    // beside the measured thread.
    const auto copySteps = [&web] { return web.mDb->GetCheckpointCount(); };
    // Page faults of the measured thread (fresh memory first touched: its clearing is CPU time too).
    const auto faults = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return static_cast<unsigned long long>(usage.ru_minflt + usage.ru_majflt);
    };
    for (int run = 0; run < reports && wanted("members"); ++run) {
        const std::string prefix = "g" + std::to_string(run) + "m";
        const Json::Value guild = GuildCreate(prefix, kNewMembers);
        const int before = Count(db, "SELECT COUNT(*) FROM qxdiscord_viewer");
        const uint64 followsBefore = seen->mFollows;
        benchtiming::cSeries ours, raw;
        const uint64 steps0 = copySteps();
        const unsigned long long faults0 = faults();
        benchtiming::Measure(ours, [&] {
            plugin->OnDispatch("GUILD_CREATE", guild);
            Drain(handler, tick);
        });
        const uint64 steps1 = copySteps();
        const unsigned long long faults1 = faults();
        const int added = Count(db, "SELECT COUNT(*) FROM qxdiscord_viewer") - before;
        const uint64 follows = seen->mFollows - followsBefore;
        const uint64 steps2 = copySteps();
        const unsigned long long faults2 = faults();
        benchtiming::Measure(raw, [&] { RawMembers(db, "r" + std::to_string(run) + "m", false); });
        const uint64 steps3 = copySteps();
        const unsigned long long faults3 = faults();
        const double each = RawMembers(db, "e" + std::to_string(run) + "m", true);
        const double took = ours.wall[0] / 1000.0, reference = raw.wall[0] / 1000.0;
        // Switched out: preempted (p) or waiting of its own accord (w), during the measured call.
        const auto switched = [](const benchtiming::cSeries& series) {
            return series.waited != 0 ? (series.preempted != 0 ? "pw" : "w") : (series.preempted != 0 ? "p" : "-");
        };
        std::printf("  run %d: GUILD_CREATE of %d new members %7.2f ms (cpu %7.2f ms, out %s, %d rows, %llu follows) | "
                    "raw sqlite3 (reference) %6.2f ms (cpu %6.2f ms, out %s), prepared for each use %6.2f ms | ratio "
                    "%5.2f (goal <= 3), cpu ratio %5.2f, to the latter %5.2f; page faults %llu | %llu, checkpoints %llu | %llu\n",
                    run + 1, kNewMembers, took, ours.cpu[0] / 1000.0, switched(ours), added,
                    static_cast<unsigned long long>(follows), reference, raw.cpu[0] / 1000.0, switched(raw), each,
                    took / reference, ours.cpu[0] / raw.cpu[0], took / each, faults1 - faults0, faults3 - faults2,
                    static_cast<unsigned long long>(steps1 - steps0), static_cast<unsigned long long>(steps3 - steps2));
        std::printf("    database pages after both: %d\n", Count(db, "PRAGMA page_count"));
        ok = ok && added == kNewMembers && follows == static_cast<uint64>(kNewMembers);
    }

    // Chat in: 100 members (known from the first run's guild) write in the chat channel.
    for (int i = 0; i < kChatMembers; ++i) {
        Json::Value add(Json::objectValue);
        add["d"] = Member("m" + std::to_string(i), "chatter" + std::to_string(i));
        plugin->OnDispatch("GUILD_MEMBER_ADD", add);
    }
    Drain(handler, tick);
    std::vector<tAutoRefCount<cZKEvent_OnPacket>> chat, noted;
    for (int i = 0; i < kChatFrames; ++i) {
        chat.push_back(FramedEvent(fw, ChatDispatch("MESSAGE_CREATE", static_cast<uint64>(i) + 1, i % kChatMembers)));
        noted.push_back(FramedEvent(fw, ChatDispatch("MESSAGE_UPDATE", static_cast<uint64>(i) + 1, i % kChatMembers)));
    }
    for (int run = 0; run < kRuns && wanted("chat"); ++run) {
        auto start = tClock::now();
        for (const auto& e : noted) plugin->OnMessage(*e.Get());
        Drain(handler, tick);
        const double reference = kChatFrames / Seconds(start);
        const uint64 before = seen->mCount;
        start = tClock::now();
        for (const auto& e : chat) plugin->OnMessage(*e.Get());
        Drain(handler, tick);
        const double rate = kChatFrames / Seconds(start);
        const uint64 events = seen->mCount - before;
        std::printf("  run %d: %d MESSAGE_CREATE from %d members to events %9.0f frames/s (%llu events) | the same "
                    "frames only noted (reference) %9.0f frames/s | ratio %5.2f (goal >= 0.5)\n",
                    run + 1, kChatFrames, kChatMembers, rate, static_cast<unsigned long long>(events), reference,
                    rate / reference);
        ok = ok && events == static_cast<uint64>(kChatFrames);
    }
    chat.clear();
    noted.clear();

    // Chat out: the bridge, beside sequential posts of the same body.
    const cZKString path = cZKString("/api/v10/channels/") + kChatChannel + "/messages";
    const cZKString body(R"({"content":"[Twitch] Ann: hello chat, how is everybody doing today?","tts":false,)"
                         R"("nonce":"0","allowed_mentions":{"parse":[]}})");
    const cIZKNetMan::tCustomiser authorize = [](uint32, cIConfig& headers, const cZKString&, const cZKString&,
                                                 const cZKString&) {
        headers.SetString(cAssetKey::FromText("Authorization"), cZKString("Bot T"));
        headers.SetString(cAssetKey::FromText("User-Agent"), cQXDiscord::UserAgent());
        return true;
    };
    const auto posted = [&] {
        int n = -1;
        web.mNet.mNet->SendHTTP(cIZKNetMan::tCustomiser(), cZKHttpRequest::kMethodGet, cZKString((api + "/count").c_str()),
                                cZKString(), cZKString(), cZKString(), [&n](cZKEvent_OnPacket* e) {
                                    n = 0;
                                    if (e != nullptr && e->mpPacket.Get() != nullptr) {
                                        std::string text(static_cast<size_t>(e->GetPayloadSize()), '\0');
                                        if (e->GetPayload() != nullptr) text.assign(reinterpret_cast<const char*>(e->GetPayload()), text.size());
                                        n = std::atoi(text.c_str());
                                    }
                                    return 1;
                                }, tAutoRefCount<cIObject>(), false);
        web.mNet.Pump([&n] { return n >= 0; }, 30);
        return n;
    };
    for (int run = 0; run < kRuns && wanted("relay"); ++run) {
        int answered = 0;
        float elapsed = 0.0f;
        std::function<void()> next = [&] {
            web.mNet.mNet->SendHTTP(authorize, cZKHttpRequest::kMethodPost, cZKString((api).c_str()) + path, cZKString(), body,
                                    cZKString("application/json"), [&](cZKEvent_OnPacket*) {
                                        if (++answered < kBridged) next();
                                        return 1;
                                    }, tAutoRefCount<cIObject>(), false);
        };
        auto start = tClock::now();
        next();
        while (answered < kBridged && Seconds(start) < 300) handler.OnTick(++tick, elapsed);
        const double reference = Seconds(start) * 1000.0;

        const int before = posted();
        auto& channel = plugin->Channels()[cZKString(kChatChannel)];
        int said = 0;
        start = tClock::now();
        while ((said < kBridged || channel.mPosting || !channel.mQueue.empty()) && Seconds(start) < 300) {
            // Lines come as fast as the queue takes them, never so fast that it drops one.
            if (said < kBridged && channel.mQueue.size() < 50) {
                tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
                m->mService = "qxtwitch";
                m->mChannel = "#streamerbob";
                m->mNick = "Ann";
                m->mText = "hello chat, how is everybody doing today?";
                handler.PostEvent(m.Get());
                ++said;
            }
            handler.OnTick(++tick, elapsed);
            plugin->FlushChannelQueues();
        }
        const double bridged = Seconds(start) * 1000.0;
        const int arrived = posted() - before;
        std::printf("  run %d: %d bridged lines to the stand-in %8.1f ms (%d arrived) | %d sequential SendHTTP posts "
                    "(reference) %8.1f ms | ratio %5.2f (goal <= 1.2)\n",
                    run + 1, kBridged, bridged, arrived, kBridged, reference, bridged / reference);
        ok = ok && arrived == kBridged && answered == kBridged;
    }
    handler.RemoveHandler(cChannelMsg::kIID, seeing.Get());
    handler.RemoveHandler(cChannelFollow::kIID, following.Get());
    plugin->Shutdown();
    kill(standIn.mPid, SIGTERM);
    ZKPlatform::WaitChild(standIn, 20000, nullptr);
    ZKTls::SetExtraCAFile("");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64 count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    const std::string parts = argc > 2 ? argv[2] : "members,chat,relay";
    char folderPattern[] = "/tmp/qxdiscord_bench.XXXXXX";
    const std::string folder = mkdtemp(folderPattern) != nullptr ? folderPattern : "/tmp";
    cBenchWeb web(folder, false);
    cBenchNet& bench = web.mNet;
    cIFramework* fw = bench.mFramework;
    tAutoRefCount<cQXDiscord> plugin(new ZK_NEW(kMemMisc, "cQXDiscord") cQXDiscord());
    std::printf("qxdiscord_bench: %llu MESSAGE_CREATE dispatches of %zu bytes\n", (unsigned long long)count,
                Dispatch(count).size());

    // OnMessage alone, on a thousand frames framed beforehand, over and over.
    std::vector<tAutoRefCount<cZKEvent_OnPacket>> events;
    const uint64 kept = std::min<uint64>(count, 1000);
    for (uint64 i = 1; i <= kept; ++i) events.push_back(FramedEvent(fw, Dispatch(i)));
    auto start = tClock::now();
    for (uint64 i = 0; i < count; ++i) plugin->OnMessage(*events[i % kept].Get());
    const double direct = count / Seconds(start);
    events.clear();
    const bool counted = plugin->GetSequence() == (count - 1) % kept + 1;

    // The stream over loopback, into OnMessage and into python3's client.
    ZKPlatform::cChildProcess server;
    const std::string script = Write(folder, "server.py", kServer);
    const std::string dispatch = Write(folder, "dispatch.json", kDispatch);
    const std::string portFile = folder + "/port";
    double looped = 0, python = 0;
    uint16 port = 0;
    if (ZKPlatform::SpawnProcess({kPython, script, portFile, std::to_string(count), dispatch}, nullptr, &server,
                                 nullptr) &&
        (port = WaitForPortFile(portFile)) != 0) {
        cIVQWebSocket* made = nullptr;
        fw->CreateObject(kCID_cVQWebSocket, kIID_cIVQWebSocket, reinterpret_cast<void**>(&made), __FILE__, __LINE__);
        tAutoRefCount<cIVQWebSocket> ws(made);
        made->Release();
        uint64 received = 0;
        tClock::time_point first;
        ws->OnMessage() = [&](const cZKEvent_OnPacket& e) {
            if (received++ == 0) first = tClock::now();
            plugin->OnMessage(e);
        };
        ws->Open(cZKString::Formatted("ws://127.0.0.1:%u/", static_cast<unsigned>(port)), tAutoRefCount<cIConfig>(),
                 false);
        ws->SendText(cZKString("go"));
        bench.Pump([&] { return received >= count; }, 300);
        if (received > 1) looped = (received - 1) / Seconds(first);
        ws->Close();

        const std::string out = folder + "/rate.txt";
        ZKPlatform::cChildProcess client;
        if (ZKPlatform::SpawnProcess({"sh", "-c", std::string(kPython) + " " + Write(folder, "client.py", kClient) + " " +
                                                        std::to_string(port) + " " + std::to_string(count) + " > " + out},
                                     nullptr, &client, nullptr)) {
            ZKPlatform::WaitChild(client, 600000, nullptr);
            std::ifstream(out) >> python;
        }
        kill(server.mPid, SIGTERM);
        ZKPlatform::WaitChild(server, 20000, nullptr);
    }
    std::printf("  OnMessage alone                        %10.0f frames/s%s\n", direct,
                counted ? "" : "  (the sequence did not follow: check the frames)");
    std::printf("  websocket client + OnMessage, 120 Hz   %10.0f frames/s\n", looped);
    std::printf("  python3 websockets + json.loads        %10.0f frames/s\n", python);
    std::printf("  OnMessage alone / python3 %.2fx, over the socket / python3 %.2fx (goal >= 1x)\n",
                python > 0 ? direct / python : 0.0, python > 0 ? looped / python : 0.0);
    const int result = GuildChatAndRelay(web, folder, parts) ? 0 : 1;
    std::filesystem::remove_all(folder);
    return result;
}
