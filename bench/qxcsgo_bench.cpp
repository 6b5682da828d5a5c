// Game-state reports as the game posts them (kept-alive connections, the install's token, health
// and kills changing so that splatters and streak alerts are made) to the CS:GO plugin behind the
// real web server, beside GETs of a 1 KiB static file from the same server in the same run (the
// goal: reports at least half as many a second as the file). 20 clients, each sending its next
// request when the previous answer has arrived; three runs, each file then reports.
//
//   qxcsgo_bench [requests per client and run (300)]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "bench_web.h"
#include "media_model.h"
#include "pluginconfig.h"
#include "qxcsgo.h"
#include "qxkeys.h"

namespace {

// Per run: the file by every client, then the reports; one line of JSON per run.
const char* kClient = R"PY(
import http.client, json, sys, threading, time
port, n, token, runs = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], 3
clients = 20
def report(i):
    return json.dumps({"provider": {"name": "Counter-Strike: Global Offensive", "appid": 730},
                       "map": {"phase": "live"}, "round": {"phase": "live"},
                       "player": {"team": "CT", "activity": "playing", "state": {"health": 100 - (i % 2) * 30},
                                  "weapons": {}, "match_stats": {"kills": i // 4, "deaths": 0}},
                       "auth": {"token": token}})
def work(kind, out, k):
    c = http.client.HTTPConnection("127.0.0.1", port)
    for i in range(n):
        if kind == "get":
            c.request("GET", "/bench1k.txt")
        else:
            c.request("POST", "/plugin/qxcsgo/gamestate", body=report(i), headers={"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        if r.status != 200:
            out[k] = r.status
            return
    c.close()
def phase(kind):
    out = [0] * clients
    threads = [threading.Thread(target=work, args=(kind, out, k)) for k in range(clients)]
    start = time.monotonic()
    for t in threads: t.start()
    for t in threads: t.join()
    took = time.monotonic() - start
    bad = [s for s in out if s]
    return clients * n / took, bad
for run in range(runs):
    file_rate, bad1 = phase("get")
    post_rate, bad2 = phase("post")
    print(json.dumps({"file": file_rate, "reports": post_rate, "failed": bad1 + bad2}), flush=True)
print("done", flush=True)
)PY";

}  // namespace

int main(int argc, char** argv) {
    const int perClient = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    std::string pattern = "/tmp/qxcsgobenchXXXXXX";
    const std::string folder = mkdtemp(pattern.data());
    std::filesystem::create_directories(folder + "/htlocal");
    std::ofstream(folder + "/htlocal/bench1k.txt") << std::string(1024, 'x');
    int result = 0;
    {
        cBenchWeb bench(folder, false);
        cBenchNet& net = bench.mNet;
        tAutoRefCount<cVQTestWebSocketD> ws = bench.mTestSockets;
        const uint16 port = bench.Port();
        tAutoRefCount<cQXCSGO> plugin(new ZK_NEW(kMemMisc, "cQXCSGO") cQXCSGO());
        if (port == 0 || !plugin->Init(0)) {
            std::fprintf(stderr, "qxcsgo_bench: the server or the plugin did not start\n");
            result = 1;
        } else {
            cMedia blood;
            blood.mAsset.Set("bloodSetup_bloodImage_files");
            blood.mFilename.Set("/media/qxcsgo/blood.png");
            blood.mMimeType.Set("image/png");
            blood.Save();
            cHttpTransaction on;
            on.mRequest.mMethod = cZKHttpRequest::kMethodPost;
            on.mRequest.mUrl = "/plugin/qxcsgo/config/plugin";
            const std::string settings = "{\"pluginEnabled\":true,\"bloodSetup[enableBlood]\":true,\"bloodSetup[bloodDelay]\":"
                                         "3000,\"bloodSetup[bloodImage]\":" +
                                         std::to_string(blood.mId.Get()) + ",\"killstreakSetup[enableOverlay]\":true}";
            on.mRequest.mBody = cZKString(settings.c_str());
            plugin->OnHttpPost(&on);
            tAutoRefCount<cIConfig> stored(cPluginConfig::Create());
            stored->Load(cAssetKey::FromText("qxcsgo"));
            const std::string token = stored->GetString(cAssetKey::FromText("gamestateToken")).GetString();

            const std::string script = folder + "/client.py";
            std::ofstream(script) << kClient;
            std::vector<std::string> lines;
            std::atomic<bool> done{false};
            std::thread client([&] {
                const std::string command = "/usr/bin/python3 '" + script + "' " + std::to_string(port) + " " +
                                            std::to_string(perClient) + " " + token;
                if (FILE* f = popen(command.c_str(), "r")) {
                    char buffer[1024];
                    while (std::fgets(buffer, sizeof buffer, f) != nullptr) lines.emplace_back(buffer);
                    pclose(f);
                }
                done = true;
            });
            // The main thread ticks as the program's frame loop does.
            net.Pump([&] {
                ws->mSent.clear();
                return done.load();
            }, 1800);
            client.join();
            std::vector<double> ratios;
            for (const std::string& line : lines) {
                Json::Value run;
                std::istringstream in(line);
                if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &run, nullptr) || !run.isObject()) continue;
                const double file = run["file"].asDouble(), reports = run["reports"].asDouble();
                ratios.push_back(reports / file);
                std::printf("1 KiB file %8.0f/s | game-state reports %8.0f/s | ratio %5.2f%s\n", file, reports,
                            reports / file, run["failed"].empty() ? "" : " (failed answers!)");
                if (!run["failed"].empty()) result = 1;
            }
            Json::Value status;
            plugin->GetStatus(status);
            std::printf("splatters %u, kill-streak alerts %u (no overlay plugin: none raised), reports on ct %u\n",
                        status["blood"].asUInt(), status["killstreaks"].asUInt(), status["ct"].asUInt());
            if (ratios.size() != 3) result = 1;
        }
        plugin->Shutdown();
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return result;
}
