// PayPal payment notifications behind the real web server: 200 notifications posted at once (each
// a new connection, as PayPal's senders come) to the public notification route, answered at once,
// each then validated by the plugin's post-back to a stand-in answering "VERIFIED" and counted;
// beside 200 GETs at once of a static file of the notification's size from the same server in the
// same run (the goal: the notifications' answer p99 within 2x the file's). Three runs, each file
// then notifications, the next one once the post-backs of the last have come; at the end every
// post-back must have been sent exactly once, byte for byte "cmd=_notify-validate&" + the
// notification.
//
//   qxpaypal_bench [notifications per run (200)]
#include <sqlite3.h>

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
#include "qxpaypal.h"

namespace {

// The post-back stand-in (its port in <folder>/ipnport), then, once <folder>/go is there, the
// runs through curl's parallel transfers; one line of JSON per run, then the post-backs' tally.
const char* kClient = R"PY(
import http.server, json, os, subprocess, sys, threading, time
port, folder, n, runs = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), 3
lock = threading.Lock()
seen = {}
class Ipn(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        with lock:
            seen[body] = seen.get(body, 0) + 1
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "8")
        self.end_headers()
        self.wfile.write(b"VERIFIED")
    def log_message(self, *args):
        pass
# Every post-back of a burst is taken (the default backlog of 5 refuses some).
http.server.ThreadingHTTPServer.request_queue_size = 512
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Ipn)
threading.Thread(target=server.serve_forever, daemon=True).start()
open(folder + "/ipnport.part", "w").write(str(server.server_address[1]))
os.rename(folder + "/ipnport.part", folder + "/ipnport")
while not os.path.exists(folder + "/go"):
    time.sleep(0.05)
form = open(folder + "/form.txt").read()
def transfers(name, forms):
    config = folder + "/" + name + ".curl"
    with open(config, "w") as f:
        f.write("parallel\nparallel-immediate\nparallel-max = %d\nsilent\n" % n)
        for k, body in enumerate(forms):
            if k:
                f.write("next\n")
            if body is None:
                f.write('url = "http://127.0.0.1:%d/notification.txt"\n' % port)
            else:
                f.write('url = "http://127.0.0.1:%d/plugin/qxpaypal/ipn"\ndata-binary = "%s"\n' % (port, body))
            f.write('output = "/dev/null"\nwrite-out = "%{http_code} %{time_total}\\n"\n')
    out = subprocess.run(["curl", "-K", config], capture_output=True, text=True).stdout.split()
    codes, times = out[0::2], sorted(float(t) * 1000 for t in out[1::2])
    at = lambda q: times[min(len(times) - 1, int(q * len(times)))] if times else 0
    return {"p50": at(0.5), "p99": at(0.99), "failed": [c for c in codes if c != "200"] + ([] if len(codes) == n else ["missing"])}
sent = []
def settled():
    # The post-backs of the runs so far (up to 60 s): the next run starts on a quiet server.
    end = time.monotonic() + 60
    while time.monotonic() < end:
        with lock:
            if sum(seen.values()) >= len(sent):
                return
        time.sleep(0.05)
for run in range(runs):
    forms = [form.replace("TXNID", "%dR%04d" % (run, i)) for i in range(n)]
    sent += forms
    file = transfers("file", [None] * n)
    notes = transfers("notify", forms)
    print(json.dumps({"file": file, "notifications": notes}), flush=True)
    settled()
time.sleep(0.5)
with lock:
    expected = set("cmd=_notify-validate&" + f for f in sent)
    print(json.dumps({"postbacks": sum(seen.values()), "expected": len(sent),
                      "exact": sum(1 for b in seen if b in expected), "most": max(seen.values(), default=0)}), flush=True)
server.shutdown()
)PY";

// A web-accept notification as PayPal sends it (about 1 KiB); TXNID becomes each one's own.
const char* kForm =
    "mc_gross=12.34&protection_eligibility=Eligible&address_status=confirmed&payer_id=LPLWNMTBWMFAY"
    "&address_street=1+Main+St&payment_date=20%3A12%3A59+Jan+13%2C+2026+PST&payment_status=Completed"
    "&charset=UTF-8&address_zip=95131&first_name=Ann&mc_fee=0.88&address_country_code=US&address_name=Ann+Lee"
    "&notify_version=3.9&custom=viewer%3A0&payer_status=verified&business=streamer%40example.com"
    "&address_country=United+States&address_city=San+Jose&quantity=1&verify_sign="
    "AtkOfCXbDm2hu0ZELryHFjY-Vb7PAUvS6nMXgysbElEn9v-1XcmSoGtf&payer_email=ann%40example.com"
    "&txn_id=TXNID&payment_type=instant&last_name=Lee&address_state=CA&receiver_email=streamer%40example.com"
    "&payment_fee=0.88&receiver_id=S8XGHLYDW9T3S&txn_type=web_accept&item_name=Donation&mc_currency=USD"
    "&item_number=&residence_country=US&handling_amount=0.00&transaction_subject=&payment_gross=12.34"
    "&shipping=0.00&memo=Great+stream%2C+keep+it+up%21&ipn_track_id=5a8c5ad3e3b1";

// Builds the request in memory and hands it straight to the plugin's OnHttp, so setting the plugin
// up needs no connection and goes past the web server. The transaction lives on the stack and ends
// with the call. The body passes through c_str(), so it must hold no zero byte. Both callers below
// ignore the returned value.
uint32 Post(cQXPaypal& plugin, const char* path, const std::string& body) {
    cHttpTransaction t;
    t.mRequest.mMethod = cZKHttpRequest::kMethodPost;
    t.mRequest.mUrl = path;
    t.mRequest.mBody = cZKString(body.c_str());
    return plugin.OnHttp(&t);
}

// Reads the first column of the first row. The result stays -1 when the statement does not prepare
// or gives no row, which keeps a failed query apart from a true count of 0. Finalizing is right on
// each path, since SQLite takes a null statement there as a no-op.
int Count(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is no number reads as 0 and is raised to 10, so a run always has some transfers to
    // take percentiles from.
    const int perRun = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    std::string pattern = "/tmp/qxpaypalbenchXXXXXX";
    // mkdtemp writes the chosen name over the X's in place, which is why the pattern is a writable
    // string and not a literal.
    const std::string folder = mkdtemp(pattern.data());
    // An ofstream creates no directories, so this one has to exist before the reference file is
    // written into it.
    std::filesystem::create_directories(folder + "/htlocal");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // client reads it. The client puts run and index in place of TXNID, for example 1R0007 for the
    // eighth notification of the second run. That makes each body unique, and so each post-back
    // can be counted by its text.
    std::ofstream(folder + "/form.txt") << kForm;
    // The static reference: a file as long as a notification.
    std::ofstream(folder + "/htlocal/notification.txt") << std::string(std::string(kForm).size(), 'x');
    int result = 0;
    {
        // The inner block ends the plugin and then the server, in reverse order of declaration,
        // before the folder they work in is removed.
        cBenchWeb bench(folder, false);
        tAutoRefCount<cQXPaypal> plugin(new ZK_NEW(kMemMisc, "cQXPaypal") cQXPaypal());
        if (bench.Port() == 0 || !plugin->Init(0)) {
            std::fprintf(stderr, "qxpaypal_bench: the server or the plugin did not start\n");
            result = 1;
        } else {
            const std::string script = folder + "/client.py";
            std::ofstream(script) << kClient;
            // Filled by the client thread alone and read here only after the join, so it needs no
            // lock.
            std::vector<std::string> lines;
            // Atomic because the client thread sets it while the main thread polls it from inside
            // Pump.
            std::atomic<bool> done{false};
            // Reading the script's output blocks until the script ends. It runs on a thread of its
            // own because the main thread has to keep ticking for the server and plugin meanwhile.
            std::thread client([&] {
                const std::string command = "/usr/bin/python3 '" + script + "' " + std::to_string(bench.Port()) + " '" +
                                            folder + "' " + std::to_string(perRun);
                if (FILE* f = popen(command.c_str(), "r")) {
                    char buffer[4096];
                    while (std::fgets(buffer, sizeof buffer, f) != nullptr) lines.emplace_back(buffer);
                    // pclose waits for the script to exit, so the flag below also means that no
                    // client process is left.
                    pclose(f);
                }
                // Set even when popen failed, so that Pump can end; the empty list of lines then
                // fails the count of runs.
                done = true;
            });
            // The script binds port 0 and learns its port only then. It writes the number under
            // another name and renames the file, so a half-written number is never read here.
            const uint16 ipn = WaitForPortFile(folder + "/ipnport");
            // Both settings go in before the "go" file exists, since the first notifications
            // follow it at once.
            Post(*plugin, "/plugin/qxpaypal/config/plugin", R"({"pluginEnabled":true})");
            Post(*plugin, "/plugin/qxpaypal/config/paypal",
                 R"({"paypal_email":"streamer@example.com","ipn_url":"http://127.0.0.1:)" + std::to_string(ipn) +
                     R"(/cgi-bin/webscr"})");
            // Releases the script, which has been polling for this file since it published its
            // port.
            std::ofstream(folder + "/go") << "go";
            // The main thread ticks as the program's frame loop does.
            bench.mNet.Pump([&] { return done.load(); }, 1800);
            // After the join the lines are complete and belong to this thread alone.
            client.join();
            int runs = 0;
            for (const std::string& line : lines) {
                Json::Value v;
                std::istringstream in(line);
                // A line that is not a JSON object is passed over here; if it stood for a run, the
                // count of runs at the end shows the gap.
                if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr) || !v.isObject()) continue;
                // Lines with "file" are the timings of one run; the object without it is the
                // closing tally.
                if (v.isMember("file")) {
                    const Json::Value &file = v["file"], &notes = v["notifications"];
                    // The client lists every status other than 200, and adds "missing" when the
                    // number of answers is not the number asked for.
                    const bool failed = !file["failed"].empty() || !notes["failed"].empty();
                std::printf("%d at once: static file (reference) p50 %7.2f ms p99 %7.2f ms | notifications p50 "
                                "%7.2f ms p99 %7.2f ms | p99 ratio %5.2f (goal <= 2)%s\n",
                                perRun, file["p50"].asDouble(), file["p99"].asDouble(), notes["p50"].asDouble(),
                                notes["p99"].asDouble(), notes["p99"].asDouble() / file["p99"].asDouble(),
                                failed ? " (failed answers!)" : "");
                    if (failed) result = 1;
                    ++runs;
                } else {
                    // All three tests are needed. With 600 notifications, one lost and one sent
                    // twice still make 600 post-backs, but only 599 distinct bodies match and the
                    // highest count is 2.
                    const bool once = v["postbacks"] == v["expected"] && v["exact"] == v["expected"] && v["most"] == 1;
                    std::printf("post-backs: %u sent for %u notifications, %u byte for byte, at most %u per "
                                "notification%s\n",
                                v["postbacks"].asUInt(), v["expected"].asUInt(), v["exact"].asUInt(), v["most"].asUInt(),
                                once ? " (each once)" : " (NOT each once!)");
                    if (!once) result = 1;
                }
            }
            // The condition never holds, so Pump runs to its limit. This gives answers to the last
            // post-backs time to be handled before the rows are counted.
            bench.mNet.Pump([] { return false; }, 1);
            // Printed for the reader only: neither this number nor the p99 ratio changes the exit
            // code.
            std::printf("payments counted: %d rows in qxpaypal_txn\n",
                        Count(bench.mDb->GetHandle(), "SELECT COUNT(*) FROM qxpaypal_txn"));
            // Must equal the number of runs set in the script. It catches a client that died
            // early, whose missing lines would otherwise go unnoticed.
            if (runs != 3) result = 1;
        }
        plugin->Shutdown();
    }
    std::error_code ec;
    // With the error code argument a failed removal does not throw, and the result of the
    // measurement stands.
    std::filesystem::remove_all(folder, ec);
    return result;
}
