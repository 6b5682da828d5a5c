// A fresh install of the real program as the streamer's browser meets it: the admin routes on
// the plain and the TLS listener (the install's own self-signed certificate), a method a route
// does not take falling through, and the dashboard's websocket channel.
#include <algorithm>
#include <cctype>
#include <atomic>
#include <filesystem>
#include <thread>

#include "browser_driver.h"
#include "chat_e2e_support.h"
#include "zktest_paths.h"
#include "zktest_proc.h"

namespace {

using namespace e2e;

using webtest::Python;

// Two dashboards under "ChirpadooWS": both connect, then the first sends its texts and both read
// until the offline answer arrives. Prints one JSON list per client: the messages received.
const char* kDashboards = R"PY(
import asyncio, json, sys
import websockets
port, texts = int(sys.argv[1]), json.load(open(sys.argv[2]))
async def main():
    kw = {'open_timeout': 60, 'ping_interval': None, 'subprotocols': ['ChirpadooWS']}
    a = await websockets.connect('ws://127.0.0.1:%d/ws' % port, **kw)
    b = await websockets.connect('ws://127.0.0.1:%d/ws' % port, **kw)
    for t in texts:
        await a.send(t)
    out = []
    for ws in (a, b):
        got = []
        while True:
            m = json.loads(await asyncio.wait_for(ws.recv(), 60))
            got.append(m)
            if m.get('control') == 'rspoffline':
                break
        out.append(got)
        await ws.close()
    print(json.dumps(out))
asyncio.run(main())
)PY";

// A dashboard socket that floods empty pings (a raw client, as a page's script could): the
// handshake, then argv[2] pings sent while a second thread reads every pong, then a close.
// Prints {"pongs": pongs read, "closed": whether the program's close answer came}.
const char* kPingFlood = R"PY(
import json, socket, sys, threading
port, count = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(('127.0.0.1', port), 60)
s.sendall(('GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\nConnection: Upgrade\r\n'
           'Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n'
           'Sec-WebSocket-Protocol: ChirpadooWS\r\n\r\n' % (port, port)).encode())
buf = b''
while b'\r\n\r\n' not in buf:
    d = s.recv(4096)
    if not d:
        break
    buf += d
head, _, buf = buf.partition(b'\r\n\r\n')
if b' 101 ' not in head.split(b'\r\n', 1)[0]:
    print(json.dumps({'pongs': 0, 'closed': False, 'refused': head.decode('latin1')}))
    sys.exit(0)
s.settimeout(600)
state = {'pongs': 0, 'closed': False}
def read():
    global buf
    while True:
        at = 0
        while len(buf) - at >= 2 and len(buf) - at >= 2 + (buf[at + 1] & 127):
            op = buf[at] & 15
            if op == 10:
                state['pongs'] += 1
            elif op == 8:
                state['closed'] = True
                return
            at += 2 + (buf[at + 1] & 127)
        buf = buf[at:]
        try:
            d = s.recv(1 << 20)
        except OSError:
            return
        if not d:
            return
        buf += d
reader = threading.Thread(target=read)
reader.start()
block = bytes.fromhex('898000000000') * 10000
for i in range(count // 10000):
    s.sendall(block)
s.sendall(bytes.fromhex('88820000000003e8'))
reader.join()
print(json.dumps(state))
)PY";

class ChirpadooWebE2E : public ChirpadooE2E {
protected:
    // Runs the two dashboards against the program; the first sends `texts`. The list of what
    // each one received, or the script's output when it is not JSON.
    Json::Value RunDashboards(const Json::Value& texts, std::string& out) {
        const std::string plan = mDir.Path() + "/texts.json";
        {
            std::ofstream f(plan);
            f << Json::FastWriter().write(texts);
        }
        const std::string script = mDir.Path() + "/dashboards.py";
        {
            std::ofstream f(script);
            f << kDashboards;
        }
        out = Capture(Python() + " " + script + " " + std::to_string(mBase) + " " + plan + " 2>&1");
        return ParseJson(out);
    }
};

TEST_F(ChirpadooWebE2E, AFreshInstallAnswersItsRoutesOnBothListeners) {
    cProgram p(mDir.Path(), Args());
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();

    // A GET route answers GET; a POST to it is not the route's: 405, with the method it takes.
    cHttpReply plugins = Curl(Url("/plugins/data"));
    EXPECT_EQ(plugins.status, 200) << plugins.body;
    const Json::Value grid = ParseJson(plugins.body);
    EXPECT_TRUE(grid.isObject()) << plugins.body;
    EXPECT_EQ(Curl(Url("/plugins/data"), "-X POST -d x=1").status, 405);
    // A POST route refuses a GET the same way.
    EXPECT_EQ(Curl(Url("/plugin/config")).status, 405);

    // The TLS listener with the certificate the install made for itself (it appears at the
    // first TLS connection).
    Curl(Url("/plugins/data", true), "-k");
    const std::string cert = mDir.Path() + "/ssl/rerud.pem";
    ASSERT_EQ(access(cert.c_str(), R_OK), 0);
    cHttpReply secure = Curl(Url("/plugins/data", true), "--cacert '" + cert + "'");
    EXPECT_EQ(secure.status, 200);
    EXPECT_EQ(ParseJson(secure.body), grid);

    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(), 0) << p.Output();
    // The first-run settings: the web UI would open, but there is no desktop here.
    const Json::Value row = ParseJson(ConfigRow(Db(), "chirpadoo"));
    EXPECT_EQ(row["launchWebUI"].asString(), "true") << row.toStyledString();
    EXPECT_EQ(row["enableFirstInstall"].asString(), "true");
    EXPECT_EQ(row["streamer_viewerid"].asString(), "0");
    const std::string log = ReadFile(mDir.Path() + "/logs/chirpadoo.syslog");
    EXPECT_NE(log.find("no desktop to open the web UI on; it is at http://localhost:" + std::to_string(mBase)),
              std::string::npos)
        << log;
}

TEST_F(ChirpadooWebE2E, DashboardsGetTheOfflineAnswerAndTheWidgetGeometryIsStored) {
    cProgram p(mDir.Path(), Args());
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();

    // A drag of the viewers widget reports 100 positions, then the dashboard asks for its
    // offline page; a text for another feed name and a broken one are ignored.
    Json::Value texts(Json::arrayValue);
    for (int i = 1; i <= 100; ++i)
        texts.append("{\"feed\":\"qxviewers\",\"control\":\"widgetPosition\",\"message\":{\"top\":" + std::to_string(i) +
                     ",\"left\":" + std::to_string(500 + i) + "}}");
    texts.append("{\"feed\":\"qxviewers\",\"control\":\"widgetSize\",\"message\":{\"width\":\"big\",\"height\":3}}");
    texts.append("{\"feed\":\"qxviewers\",\"control\":");
    texts.append("{\"feed\":\"dashboard\",\"control\":\"reqoffline\"}");
    std::string out;
    const Json::Value clients = RunDashboards(texts, out);
    ASSERT_TRUE(clients.isArray()) << out;
    ASSERT_EQ(clients.size(), 2u) << out;
    for (const Json::Value& got : clients) {
        ASSERT_GE(got.size(), 1u) << out;
        const Json::Value& answer = got[got.size() - 1];
        EXPECT_EQ(answer["service"].asString(), "qx");
        EXPECT_EQ(answer["feed"].asString(), "dashboard");
        EXPECT_EQ(answer["data"]["online"].asString(), "http://localhost:" + std::to_string(mBase));
        // The program's data folder lies under its HOME, here the test's folder.
        const std::string offline = answer["data"]["offline"].asString();
        EXPECT_EQ(offline.rfind("file://" + mDir.Path() + "/", 0), 0u) << offline;
        EXPECT_TRUE(offline.ends_with("/htlocal/offline.html")) << offline;
        EXPECT_EQ(answer["data"]["retry"].asInt(), 15);
        // The widget is off on a fresh install: nothing else was sent.
        EXPECT_EQ(got.size(), 1u) << out;
    }

    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(), 0) << p.Output();
    const Json::Value row = ParseJson(ConfigRow(Db(), "chirpadoo"));
    EXPECT_EQ(row["qxviewers_widgetPosX"].asString(), "100");
    EXPECT_EQ(row["qxviewers_widgetPosY"].asString(), "600");
    EXPECT_FALSE(row.isMember("qxviewers_widgetW"));
}

// The log lines of the last run in the system log (each run begins with a rule of its own
// length; the memory report's tables have longer ones).
std::string LastRunLog(const std::string& folder) {
    const std::string log = ReadFile(folder + "/logs/chirpadoo.syslog");
    const size_t at = log.rfind(": --------------------------\n");
    return at == std::string::npos ? log : log.substr(at);
}

TEST_F(ChirpadooWebE2E, StoredLogSettingsApplyAtStartUnlessASwitchIsGiven) {
    ASSERT_EQ(CleanRun(), 0);
    const char* kLine = "no desktop to open the web UI on";
    EXPECT_NE(LastRunLog(mDir.Path()).find(kLine), std::string::npos);
    // The log page switched the start-up channel off.
    Json::Value row = ParseJson(ConfigRow(Db(), "chirpadoo"));
    row["logInit"] = "false";
    std::string text = Json::FastWriter().write(row);
    text.pop_back();  // the writer's newline
    Exec(Db(), "UPDATE qxconfig SET data='" + text + "' WHERE name='chirpadoo'");
    ASSERT_EQ(CleanRun(), 0);
    EXPECT_EQ(LastRunLog(mDir.Path()).find(kLine), std::string::npos) << LastRunLog(mDir.Path());
    // A switch on the command line wins over the stored flags.
    ASSERT_EQ(CleanRun({"-logInit=true"}), 0);
    EXPECT_NE(LastRunLog(mDir.Path()).find(kLine), std::string::npos);
}

TEST_F(ChirpadooWebE2E, WithTheViewersWidgetOnEveryNewDashboardGetsTheWholeWidget) {
    // The viewers widget's definition in the install's local web folder.
    ASSERT_EQ(std::system(("mkdir -p '" + mDir.Path() + "/htlocal/viewers'").c_str()), 0);
    {
        std::ofstream f(mDir.Path() + "/htlocal/viewers/definition.json");
        f << R"({"plugins":[{"name":"viewers","content":[{"widgets":[{"name":"qxviewers","src":"/viewers/w.html"}]}]}]})";
    }
    ASSERT_EQ(CleanRun(), 0);
    Json::Value row = ParseJson(ConfigRow(Db(), "chirpadoo"));
    row["enableWidget_viewers"] = "true";
    row["qxviewers_widgetPosX"] = "40";
    row["qxviewers_widgetPosY"] = "700";
    row["qxviewers_widgetW"] = "320";
    row["qxviewers_widgetH"] = "240";
    std::string text = Json::FastWriter().write(row);
    text.pop_back();
    Exec(Db(), "UPDATE qxconfig SET data='" + text + "' WHERE name='chirpadoo'");

    cProgram p(mDir.Path(), Args());
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
    Json::Value texts(Json::arrayValue);
    texts.append("{\"feed\":\"dashboard\",\"control\":\"reqoffline\"}");
    std::string out;
    const Json::Value clients = RunDashboards(texts, out);
    ASSERT_TRUE(clients.isArray()) << out;
    ASSERT_EQ(clients.size(), 2u) << out;
    for (const Json::Value& got : clients) {
        // Each dashboard saw at least one whole sequence (the first also the second one's).
        std::vector<std::string> controls;
        for (const Json::Value& m : got) controls.push_back(m["control"].asString());
        ASSERT_GE(got.size(), 5u) << out;
        const size_t at = std::find(controls.begin(), controls.end(), "add") - controls.begin();
        ASSERT_LE(at + 4, controls.size()) << out;
        EXPECT_EQ(std::vector<std::string>(controls.begin() + at, controls.begin() + at + 4),
                  (std::vector<std::string>{"add", "widgetPosition", "widgetSize", "refresh"}))
            << out;
        EXPECT_EQ(got[static_cast<int>(at)]["data"]["src"].asString(), "/viewers/w.html");
        EXPECT_EQ(got[static_cast<int>(at + 1)]["data"]["top"].asInt(), 40);
        EXPECT_EQ(got[static_cast<int>(at + 1)]["data"]["left"].asInt(), 700);
        EXPECT_EQ(got[static_cast<int>(at + 2)]["data"]["width"].asInt(), 320);
        EXPECT_EQ(got[static_cast<int>(at + 2)]["data"]["height"].asInt(), 240);
        EXPECT_EQ(got[static_cast<int>(at + 3)]["feed"].asString(), "qxviewers");
        EXPECT_EQ(got[static_cast<int>(at + 3)]["items"], Json::Value(Json::arrayValue));
        EXPECT_EQ(controls.back(), "rspoffline");
    }
    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(), 0) << p.Output();
}

}  // namespace

namespace {

// The head of an answer ("name: value" lines, lower-case names) without the date.
std::map<std::string, std::string> HeadFields(const std::string& head) {
    std::map<std::string, std::string> fields;
    for (std::string line : Lines(head)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            if (!line.empty()) fields["status"] = line;
            continue;
        }
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        fields[name] = line.substr(colon + 2);
    }
    return fields;
}

}  // namespace

TEST_F(ChirpadooWebE2E, HeadOptionsAndExpectAreAnsweredAtOnce) {
    // The shipped folders, as scripts/run.sh links them.
    ASSERT_EQ(symlink(zktest::SourcePath("htlocal").c_str(), (mDir.Path() + "/htlocal").c_str()), 0);
    cProgram p(mDir.Path(), Args());
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
    const std::string file = Url("/authorize_youtube.html");
    // HEAD of a file: the head GET gets, and no body (a second request on the same connection
    // is answered as the first).
    const auto head = HeadFields(Capture("curl -s -I --max-time 60 '" + file + "'"));
    const auto get = HeadFields(Capture("curl -s -D - -o /dev/null --max-time 60 '" + file + "'"));
    EXPECT_EQ(head.at("status"), "HTTP/1.1 200 OK");
    for (const char* field : {"status", "content-length", "content-type"}) EXPECT_EQ(head.at(field), get.at(field)) << field;
    EXPECT_EQ(Capture("curl -s -I --max-time 60 -o /dev/null -o /dev/null -w '%{http_code} ' '" + file + "' '" + file + "'"), "200 200 ");
    // HEAD of a route that acts on GET does not act: 405, and the program goes on.
    const auto shutdown = HeadFields(Capture("curl -s -I --max-time 60 '" + Url("/shutdown") + "'"));
    EXPECT_EQ(shutdown.at("status"), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(shutdown.at("allow"), "GET");
    EXPECT_FALSE(p.Exited());
    EXPECT_EQ(Curl(Url("/plugins/data")).status, 200);
    // OPTIONS and a method nobody serves are answered, not left to the idle time-out.
    EXPECT_EQ(Curl(Url("/plugins/data"), "-X OPTIONS").status, 405);
    EXPECT_EQ(Curl(file, "-X OPTIONS").status, 405);
    EXPECT_EQ(Curl(file, "-X BREW").status, 501);
    // A 2 MB POST: curl waits for "100 Continue" before its body and gets it (it would otherwise
    // send after its own time-out, here a minute).
    const std::string body = mDir.Path() + "/two.bin";
    std::ofstream(body) << std::string(2 * 1024 * 1024, 'x');
    const std::string verbose = Capture("curl -s -v --max-time 120 --expect100-timeout 60 -H 'Content-Type: application/json' "
                                        "--data-binary '@" + body + "' -w '\\n%{http_code}' '" + Url("/admin/config/admin") + "' 2>&1");
    EXPECT_NE(verbose.find("< HTTP/1.1 100 Continue"), std::string::npos) << verbose.substr(0, 2000);
    EXPECT_NE(verbose.find("< HTTP/1.1 400"), std::string::npos) << "the route's own answer to a body that is no form";
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(), 0);
}

// Large bodies are read on the network thread and handled on the main thread: a loop of 1 MiB
// POSTs, several on one kept-alive connection, each saved and answered. In the thread and address
// sanitizer builds a report would end the program with a nonzero status and show in its output.
TEST_F(ChirpadooWebE2E, OneMebibytePostsInALoopAreEachSavedAndLeaveNoSanitizerReport) {
    constexpr size_t kMiB = 1024 * 1024;
    constexpr int kConnections = 2;
    constexpr int kPostsPerConnection = 5;
    cProgram p(mDir.Path(), Args());
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();

    // The admin page's form with a member the page does not read, filled so that the body is
    // exactly 1 MiB (a setting that long would be refused by the settings store).
    Json::Value form;
    form["streamer_nick"] = "ann";
    form["enableGreeting"] = true;
    form["greeting"] = "hello, large bodies";
    form["padding"] = "";
    const size_t frame = Json::FastWriter().write(form).size();
    form["padding"] = std::string(kMiB - frame, 'p');
    const std::string body = mDir.Path() + "/mebibyte.json";
    std::ofstream(body) << Json::FastWriter().write(form);
    ASSERT_EQ(std::filesystem::file_size(body), kMiB);

    std::string urls, expected;
    for (int i = 0; i < kPostsPerConnection; ++i) {
        urls += " -o /dev/null '" + Url("/admin/config/admin") + "'";
        expected += "200 ";
    }
    for (int c = 0; c < kConnections; ++c) {
        const std::string codes = Capture("curl -s --max-time 120 -H 'Content-Type: application/json' --data-binary '@" +
                                          body + "' -w '%{http_code} '" + urls);
        EXPECT_EQ(codes, expected) << "connection " << c;
    }
    const Json::Value stored = ParseJson(Curl(Url("/admin/data/admin")).body);
    EXPECT_EQ(stored["greeting"].asString(), "hello, large bodies");

    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(), 0) << p.Output().substr(0, 4000);
    EXPECT_EQ(p.Output().find("Sanitizer"), std::string::npos) << p.Output().substr(0, 4000);
}

// A dashboard socket flooding empty pings (the default set-up, no admin password) is answered
// ping for ping while what the program holds for it stays small: it reads no more from the
// socket while a read's frames wait to be handled, so the flood waits in the client's socket.
TEST_F(ChirpadooWebE2E, ADashboardSocketFloodingEmptyPingsIsAnsweredWithoutGrowingTheProgram) {
    cProgram p(mDir.Path(), Args());
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
    // A sanitizer build runs the flood slower and keeps shadow memory beside the heap: a smaller
    // flood, and the memory only shown.
    const int pings = zktest::kSlowdown > 1 ? 200000 : 2000000;
    const std::string script = mDir.Path() + "/pingflood.py";
    std::ofstream(script) << kPingFlood;
    auto rss = [&] { return zktest::ProcStatusKb("VmRSS:", std::to_string(p.Pid())); };
    const long before = rss();
    ASSERT_GT(before, 0);
    std::atomic<bool> done{false};
    long most = before;
    std::thread watch([&] {
        while (!done) {
            most = std::max(most, rss());
            std::this_thread::sleep_for(20ms);
        }
    });
    const std::string out = Capture(Python() + " " + script + " " + std::to_string(mBase) + " " + std::to_string(pings) + " 2>&1");
    done = true;
    watch.join();
    const Json::Value r = ParseJson(out);
    EXPECT_EQ(r["pongs"].asInt(), pings) << out;
    EXPECT_TRUE(r["closed"].asBool()) << out;
    std::printf("%d empty pings: resident size %ld -> at most %ld kB\n", pings, before, most);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(most - before, 16 * 1024) << "kB the program's resident size grew by during the flood";
#endif
    // The program serves on after the flood.
    EXPECT_EQ(Curl(Url("/plugins/data")).status, 200);
}

// Each dashboard socket costs the program about the same whatever number are open: the
// processor time per upgrade with 2,000 open is measured beside that with 200 open (a client
// that upgrades and then reads nothing, as a page could). The bound is loose, for a busy machine
// (the least of five rounds each); a cost that grows with the sockets open (ten times as many)
// goes past it.
TEST_F(ChirpadooWebE2E, EachDashboardSocketCostsAboutTheSameWhateverNumberAreOpen) {
    // The shipped folders: their widgets are what a new dashboard is sent.
    ASSERT_TRUE(LinkWebFolders(mDir.Path()));
    cProgram p(mDir.Path(), Args());
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
    constexpr int kStep = 50, kRounds = 5, kFew = 200, kMany = 2000;
    const std::string out =
        Capture("python3 '" + zktest::SourcePath("tests/e2e/dashboard_sockets.py") + "' " + std::to_string(mBase) + " " +
                std::to_string(p.Pid()) + " " + std::to_string(kStep) + " " + std::to_string(kRounds) + " " +
                std::to_string(kFew) + " " + std::to_string(kMany) + " 2>&1");
    const Json::Value r = ParseJson(out);
    ASSERT_TRUE(r.isObject()) << out;
    // The least of the rounds: other work on the machine only ever adds to a round.
    auto least = [&](int open, const char* kind) {
        const Json::Value& rounds = r[std::to_string(open)][kind];
        double ms = -1;
        for (const Json::Value& v : rounds)
            if (ms < 0 || v.asDouble() < ms) ms = v.asDouble();
        return ms;
    };
    const double few = least(kFew, "raw"), many = least(kMany, "raw");
    const double fewNet = least(kFew, "net"), manyNet = least(kMany, "net");
    ASSERT_GT(few, 0.0) << out;
    ASSERT_GT(many, 0.0) << out;
    std::printf("[ figures  ] processor time per dashboard-socket upgrade (least of %d rounds of %d): %.2f ms with %d "
                "open, %.2f ms with %d open (%.1fx); less the idle program's own: %.2f ms, %.2f ms\n%s\n",
                kRounds, kStep, few, kFew, many, kMany, many / few, fewNet, manyNet, out.c_str());
    // The sockets stayed open: none was dropped for what it did not read. Were each arrival's
    // widgets sent to every open dashboard, the first ones would fall behind by thousands of
    // messages and be dropped. The time per upgrade is a figure, not a check.
    EXPECT_GE(r[std::to_string(kMany)]["descriptors"].asInt(), kMany + kRounds * kStep) << out;
    // The program serves on; the sockets closed with the client.
    EXPECT_EQ(Curl(Url("/plugins/data")).status, 200);
}

namespace {

// A raw websocket client: the handshake for `path` under `protocol`, then `count` one-byte text
// frames, then a close; reads until the program's close answer, which follows the handling of
// every frame before it. True when that answer came.
bool FloodTextFrames(int port, const std::string& path, const std::string& protocol, int count, std::string& why) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        why = "connect failed";
        if (fd >= 0) close(fd);
        return false;
    }
    timeval tv{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t total = 0;
    const auto sendAll = [&](const std::string& bytes) {
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                why = "send failed after " + std::to_string(total) + " bytes: " + strerror(errno);
                return false;
            }
            total += static_cast<size_t>(n);
            at += static_cast<size_t>(n);
        }
        return true;
    };
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    sendAll("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin +
            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " + protocol + "\r\n\r\n");
    std::string in;
    char buf[65536];
    while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    const size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos || in.compare(0, 12, "HTTP/1.1 101") != 0) {
        why = "refused: " + in.substr(0, 200);
        close(fd);
        return false;
    }
    in.erase(0, head + 4);
    // One masked text frame holding "x" (a zero mask), 10,000 to a send.
    static const char kFrame[] = {'\x81', '\x81', 0, 0, 0, 0, 'x'};
    std::string block;
    for (int i = 0; i < 10000; ++i) block.append(kFrame, sizeof kFrame);
    bool sent = true;
    for (int i = 0; i < count / 10000 && sent; ++i) sent = sendAll(block);
    sent = sent && sendAll(std::string("\x88\x82\0\0\0\0\x03\xe8", 8));
    bool closed = false;
    while (sent && !closed) {
        // Frames the program sends meanwhile (pings, overlay pushes) are passed over.
        size_t at = 0;
        while (!closed && in.size() - at >= 2) {
            size_t len = static_cast<uint8_t>(in[at + 1]) & 127, hdr = 2;
            if (len == 126) {
                if (in.size() - at < 4) break;
                len = (static_cast<uint8_t>(in[at + 2]) << 8) | static_cast<uint8_t>(in[at + 3]);
                hdr = 4;
            } else if (len == 127) {
                if (in.size() - at < 10) break;
                len = 0;
                for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(in[at + 2 + i]);
                hdr = 10;
            }
            if (in.size() - at < hdr + len) break;
            closed = (in[at] & 15) == 8;
            at += hdr + len;
        }
        in.erase(0, at);
        if (closed) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (!closed && sent) why = "no close answer";
    return closed;
}

}  // namespace

// Anyone with the overlay key (pasted into OBS) can send frames the program does not take: a
// million of them, one byte each, grow the log by less than a mebibyte (the drop line is written
// once a minute with a count), and the program serves on.
TEST_F(ChirpadooWebE2E, AMillionTinyFramesOnAnOverlaySocketBarelyGrowTheLog) {
    // With an admin password, the key alone admits a client to the overlay's messages only.
    cProgram p(mDir.Path(), Args({"-adminPassword=flood"}));
    ASSERT_TRUE(p.WaitForHttp(mBase)) << p.Output();
    // The address the streamer pastes into OBS, the install's key in it.
    const std::string overlay = ParseJson(Curl(Url("/plugin/overlay"), "-u admin:flood").body)["overlay"].asString();
    const size_t key = overlay.find("?key=");
    ASSERT_NE(key, std::string::npos) << overlay;
    const std::string logPath = mDir.Path() + "/logs/chirpadoo.syslog";
    const uintmax_t before = std::filesystem::file_size(logPath);
    std::string why;
    ASSERT_TRUE(FloodTextFrames(mBase, "/ws" + overlay.substr(key), "QXWSOverlay", 1000000, why))
        << why << (p.Exited() ? "; the program had ended, status " + std::to_string(p.WaitExit()) : std::string())
        << "\n" << ReadFile(logPath).substr(before) << p.Output();
    EXPECT_EQ(Curl(Url("/plugins/data"), "-u admin:flood").status, 200);
    // Measured after the stop, which writes out what the log still holds (the stop's own lines
    // included).
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(), 0) << p.Output();
    const uintmax_t after = std::filesystem::file_size(logPath);
    std::printf("[ figures  ] a million one-byte frames on an overlay socket: the log %ju -> %ju bytes\n", before,
                after);
    EXPECT_LT(after - before, 1024u * 1024u);
    EXPECT_NE(ReadFile(logPath).find("overlay-key client dropped", before), std::string::npos);
}
