// The HTTP client and the websocket client over loopback, each against the same python3 server
// and compared in the same run with python3's own client libraries doing the same load, then
// against echo_peer (a one-thread epoll server built here) so that the server is not the limit:
// with 1 and with 50 clients, each sending its next request when the previous answer has arrived
// (http.client over kept-alive connections, one thread per client), and echoes of a small text
// message (websockets, one connection per client). The event handler ticks as in the program,
// 120 times a second, so one client's request-answer pairs are bound to about 120 a second.
//
//   http_bench [requests (5000)] [messages (10000)]   (one client takes a tenth of each)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "assetkey.h"
#include "bench_net.h"
#include "config.h"
#include "corefactory.h"
#include "vqwebsocket.h"
#include "zkcom_api.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zknetevents.h"
#include "zknetfactory.h"
#include "zknetman.h"
#include "zkplatform_socket.h"
#include "zkplatform_spawn.h"

namespace {

const char* kPython = "/usr/bin/python3";

const char* kHttpServer = R"PY(
import http.server, socketserver, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    def log_message(self, *a): pass
    def do_GET(self):
        body = b"ok"
        self.send_response(200)
        self.send_header("Connection", "keep-alive")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
S(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)PY";

const char* kHttpClient = R"PY(
import http.client, sys, time, threading
n = int(sys.argv[2]); k = int(sys.argv[3])
def run(count):
    c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
    for i in range(count):
        c.request("GET", "/bench?i=%d" % i); r = c.getresponse(); r.read()
ts = [threading.Thread(target=run, args=(n // k,)) for _ in range(k)]
t = time.perf_counter()
for x in ts: x.start()
for x in ts: x.join()
print((n // k) * k / (time.perf_counter() - t))
)PY";

const char* kWsServer = R"PY(
import asyncio, sys, websockets
async def echo(ws, path):
    async for m in ws: await ws.send(m)
async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1]), compression=None):
        await asyncio.Future()
asyncio.run(main())
)PY";

const char* kWsClient = R"PY(
import asyncio, sys, time, websockets
async def one(count):
    async with websockets.connect("ws://127.0.0.1:%s/" % sys.argv[1], compression=None) as ws:
        for i in range(count):
            await ws.send("message-%08d-abcdefghijklmnop" % i); await ws.recv()
async def main():
    n = int(sys.argv[2]); k = int(sys.argv[3])
    t = time.perf_counter()
    await asyncio.gather(*[one(n // k) for _ in range(k)])
    print((n // k) * k / (time.perf_counter() - t))
asyncio.run(main())
)PY";

uint16 FreePort() {
    ZKHandle s = ZKPlatform::SocketCreateTcp(false);
    ZKPlatform::SocketBind(s, 0x0100007Fu, 0);
    uint32 a = 0;
    uint16 p = 0;
    ZKPlatform::SocketLocalAddress(s, a, p);
    ZKPlatform::SocketClose(s);
    return static_cast<uint16>((p >> 8) | (p << 8));
}

std::string WriteScript(const std::string& folder, const char* name, const char* code) {
    const std::string path = folder + "/" + name;
    std::ofstream(path) << code;
    return path;
}

// The folder of this program: the benchmark peers are built beside it.
std::string ExecutableFolder() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

// Waits until something accepts on the port.
bool WaitListening(uint16 port) {
    const auto limit = tClock::now() + std::chrono::seconds(20);
    while (tClock::now() < limit) {
        ZKHandle s = ZKPlatform::SocketCreateTcp(false);
        // 1 is a connect made (the socket blocks, so it never answers 0, in progress).
        const bool ok = ZKPlatform::SocketConnect(s, 0x0100007Fu, static_cast<uint16>((port >> 8) | (port << 8))) == 1;
        ZKPlatform::SocketClose(s);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Runs a python3 client to its end; the rate it printed.
double RunPython(const std::string& script, uint16 port, uint64 count, uint64 clients, const std::string& folder) {
    const std::string out = folder + "/rate.txt";
    ZKPlatform::cChildProcess child;
    const std::string command = std::string(kPython) + " " + script + " " + std::to_string(port) + " " +
                                std::to_string(count) + " " + std::to_string(clients) + " > " + out;
    if (!ZKPlatform::SpawnProcess({"sh", "-c", command}, nullptr, &child, nullptr)) return 0;
    ZKPlatform::WaitChild(child, 600000, nullptr);
    std::ifstream in(out);
    double rate = 0;
    in >> rate;
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64 requests = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
    const uint64 messages = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
    char folderPattern[] = "/tmp/http_bench.XXXXXX";
    const std::string folder = mkdtemp(folderPattern) != nullptr ? folderPattern : "/tmp";

    cBenchNet bench;
    cIFramework* fw = bench.mFramework;
    // Requests go through the manager's interface, fetched as every caller fetches it.
    cIZKNetMan* found = nullptr;
    fw->GetService(kSID_NetMan, kIID_cIZKNetMan, reinterpret_cast<void**>(&found));
    tAutoRefCount<cIZKNetMan> netman(found);
    if (found != nullptr) found->Release();
    if (netman.Get() == nullptr) {
        std::printf("http_bench: no network manager service\n");
        return 1;
    }

    auto pump = [&](const std::function<bool()>& done) { return bench.Pump(done, 300); };

    std::printf("http_bench: %llu requests, %llu websocket messages, 1 and 50 clients over loopback, event handler at %d ticks/s\n",
                (unsigned long long)requests, (unsigned long long)messages, cBenchNet::kTickRate);

    // A server process started for one run, ended with it.
    struct cServer {
        ZKPlatform::cChildProcess mChild;
        bool mStarted = false;
        ~cServer() {
            if (!mStarted) return;
            kill(mChild.mPid, SIGTERM);
            ZKPlatform::WaitChild(mChild, 10000, nullptr);
        }
    };
    auto startServer = [&](cServer& server, const std::vector<std::string>& command, uint16 port) {
        server.mStarted = ZKPlatform::SpawnProcess(command, nullptr, &server.mChild, nullptr);
        return server.mStarted && WaitListening(port);
    };
    const std::string peer = (std::filesystem::path(ExecutableFolder()) / "echo_peer").string();

    // HTTP: each client sends its next request when its previous answer has arrived.
    auto httpRun = [&](uint16 port, uint64 clients, uint64 total, uint64& failed) {
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bench";
        const uint64 each = total / clients;
        uint64 answered = 0;
        std::function<void(uint64)> next = [&](uint64 left) {
            netman->SendHTTP({}, 1, cZKString(url.c_str()), cZKString::Formatted("i=%llu", (unsigned long long)left), cZKString(),
                            cZKString(),
                            [&, left](cZKEvent_OnPacket* e) {
                                if (e->GetStatusCode() != 200) ++failed;
                                ++answered;
                                if (left > 1) next(left - 1);
                                return 1;
                            },
                            {}, false);
        };
        // One warm-up request opens the kept-alive connection.
        {
            bool warm = false;
            netman->SendHTTP({}, 1, cZKString(url.c_str()), cZKString(), cZKString(), cZKString(),
                            [&](cZKEvent_OnPacket*) { return warm = true, 1; }, {}, false);
            pump([&] { return warm; });
        }
        const auto start = tClock::now();
        for (uint64 c = 0; c < clients; ++c) next(each);
        pump([&] { return answered >= each * clients; });
        return answered / Seconds(start);
    };
    for (uint64 clients : {uint64{1}, uint64{50}}) {
        // One client is bound to the tick rate: a tenth of the load keeps its run short.
        const uint64 total = clients == 1 ? requests / 10 : requests;
        uint64 failed = 0;
        double ours = 0, python = 0, fast = 0;
        {
            const uint16 port = FreePort();
            cServer server;
            if (startServer(server, {kPython, WriteScript(folder, "srv.py", kHttpServer), std::to_string(port)}, port)) {
                ours = httpRun(port, clients, total, failed);
                python = RunPython(WriteScript(folder, "cli.py", kHttpClient), port, total, clients, folder);
            }
        }
        {
            const uint16 port = FreePort();
            cServer server;
            if (startServer(server, {peer, "http", std::to_string(port)}, port)) fast = httpRun(port, clients, total, failed);
        }
        std::printf("  HTTP GET, kept alive, %2llu clients   cIZKNetMan   %9.0f req/s (python3 server), %9.0f req/s (echo_peer)"
                    "   python3 http.client %9.0f req/s   (%llu failed)\n",
                    (unsigned long long)clients, ours, fast, python, (unsigned long long)failed);
        std::fflush(stdout);
    }

    // Websocket: each client sends its next message when its previous echo has arrived.
    auto wsRun = [&](uint16 port, uint64 clients, uint64 total) {
        const uint64 each = total / clients;
        uint64 echoed = 0;
        uint64 opened = 0;
        std::vector<tAutoRefCount<cIVQWebSocket>> sockets;
        for (uint64 c = 0; c < clients; ++c) {
            cIVQWebSocket* made = nullptr;
            fw->CreateObject(kCID_cVQWebSocket, kIID_cIVQWebSocket, reinterpret_cast<void**>(&made), __FILE__, __LINE__);
            tAutoRefCount<cIVQWebSocket> ws(made);
            made->Release();
            cIVQWebSocket* raw = ws.Get();
            auto sent = std::make_shared<uint64>(0);
            auto open = std::make_shared<bool>(false);
            ws->OnMessage() = [&, raw, sent, open](const cZKEvent_OnPacket&) {
                if (!*open) {
                    *open = true;
                    ++opened;
                    return;
                }
                ++echoed;
                if (++*sent < each) raw->SendText(cZKString::Formatted("message-%08llu-abcdefghijklmnop", (unsigned long long)*sent));
            };
            ws->Open(cZKString::Formatted("ws://127.0.0.1:%u/", static_cast<unsigned>(port)), tAutoRefCount<cIConfig>(), false);
            // The warm-up's echo tells that the upgrade is through.
            ws->SendText(cZKString("warm-up"));
            sockets.push_back(ws);
        }
        pump([&] { return opened >= clients; });
        const auto start = tClock::now();
        for (auto& ws : sockets) ws->SendText(cZKString("message-00000000-abcdefghijklmnop"));
        pump([&] { return echoed >= each * clients; });
        const double rate = echoed / Seconds(start);
        for (auto& ws : sockets) ws->Close();
        return rate;
    };
    for (uint64 clients : {uint64{1}, uint64{50}}) {
        const uint64 total = clients == 1 ? messages / 10 : messages;
        double ours = 0, python = 0, fast = 0;
        {
            const uint16 port = FreePort();
            cServer server;
            if (startServer(server, {kPython, WriteScript(folder, "wsrv.py", kWsServer), std::to_string(port)}, port)) {
                ours = wsRun(port, clients, total);
                python = RunPython(WriteScript(folder, "wcli.py", kWsClient), port, total, clients, folder);
            }
        }
        {
            const uint16 port = FreePort();
            cServer server;
            if (startServer(server, {peer, "ws", std::to_string(port)}, port)) fast = wsRun(port, clients, total);
        }
        std::printf("  websocket text echo, %2llu clients   cVQWebSocket %9.0f msg/s (python3 server), %9.0f msg/s (echo_peer)"
                    "   python3 websockets  %9.0f msg/s\n",
                    (unsigned long long)clients, ours, fast, python);
        std::fflush(stdout);
    }

    netman = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
