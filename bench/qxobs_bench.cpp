// OBS events into the OBS plugin: the OBS stand-in (tests/e2e/obs_standin.py) floods one
// connection with event frames of about 200 bytes, which the websocket client hands to the
// plugin's OnWSMessage on the main thread, the event handler ticking as in the program. Measured
// frame by frame as they arrive: the main thread's time inside OnWSMessage, and JsonCpp parsing the
// same payload alone (the reference; the goal: OnWSMessage at most 2 times that).
//
//   qxobs_bench [frames (10000)]
#include <json/reader.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "qxobs.h"
#include "vqwebsocket.h"
#include "zkframework.h"
#include "zknetevents.h"
#include "zknetfactory.h"
#include "zkplatform_spawn.h"
#include "zktest_paths.h"

namespace {

const char* kPython = "/usr/bin/python3";

}  // namespace

int main(int argc, char** argv) {
    const uint64 count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
    char folderPattern[] = "/tmp/qxobs_bench.XXXXXX";
    const std::string folder = mkdtemp(folderPattern) != nullptr ? folderPattern : "/tmp";
    cBenchNet bench;
    cIFramework* fw = bench.mFramework;
    tAutoRefCount<cQXOBS> plugin(new ZK_NEW(kMemMisc, "cQXOBS") cQXOBS());

    ZKPlatform::cChildProcess standIn;
    const std::string script = zktest::SourcePath("tests/e2e/obs_standin.py");
    uint16 port = 0;
    if (!ZKPlatform::SpawnProcess({kPython, script, folder}, nullptr, &standIn, nullptr) ||
        (port = WaitForPortFile(folder + "/ready")) == 0) {
        std::printf("qxobs_bench: the OBS stand-in did not start\n");
        return 1;
    }
    cIVQWebSocket* made = nullptr;
    fw->CreateObject(kCID_cVQWebSocket, kIID_cIVQWebSocket, reinterpret_cast<void**>(&made), __FILE__, __LINE__);
    tAutoRefCount<cIVQWebSocket> ws(made);
    made->Release();
    bool connected = false;
    uint64 received = 0;
    double inPlugin = 0;
    std::vector<std::string> payloads;  // the first frame, for its size
    ws->OnConnect() = [&](const cZKEvent_OnConnection&) { connected = true; };
    // Each frame goes through both as it arrives, in turn first, so that neither finds the bytes
    // warmer than the other.
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    double reference = 0;
    uint64 parsed = 0;
    const auto parseAlone = [&](const cZKEvent_OnPacket& e) {
        const char* text = reinterpret_cast<const char*>(e.GetPayload());
        const auto start = tClock::now();
        Json::Value v;
        std::string errors;
        parsed += reader->parse(text, text + e.GetPayloadSize(), &v, &errors) && v.isObject() ? 1 : 0;
        reference += Seconds(start);
    };
    const auto intoPlugin = [&](const cZKEvent_OnPacket& e) {
        const auto start = tClock::now();
        plugin->OnWSMessage(e);
        inPlugin += Seconds(start);
    };
    ws->OnMessage() = [&](const cZKEvent_OnPacket& e) {
        if (received % 2 == 0) {
            parseAlone(e);
            intoPlugin(e);
        } else {
            intoPlugin(e);
            parseAlone(e);
        }
        ++received;
        if (payloads.empty()) payloads.emplace_back(reinterpret_cast<const char*>(e.GetPayload()), e.GetPayloadSize());
    };
    ws->Open(cZKString::Formatted("ws://127.0.0.1:%u/", static_cast<unsigned>(port)), tAutoRefCount<cIConfig>(), false);
    // The Hello comes first; then the flood.
    bench.Pump([&] { return connected && received >= 1; }, 60);
    received = 0;
    inPlugin = 0;
    reference = 0;
    parsed = 0;
    payloads.clear();
    std::filesystem::create_directories(folder + "/cmd");
    std::ofstream(folder + "/flood.part") << "{\"op\": \"flood\", \"count\": " << count << ", \"size\": 200}";
    std::filesystem::rename(folder + "/flood.part", folder + "/cmd/000001.json");
    bench.Pump([&] { return received >= count; }, 300);
    ws->Close();
    kill(standIn.mPid, SIGTERM);
    ZKPlatform::WaitChild(standIn, 20000, nullptr);

    const double n = static_cast<double>(std::max<uint64>(received, 1));
    std::printf("qxobs_bench: %llu event frames of %zu bytes from the OBS stand-in (%llu received)\n",
                static_cast<unsigned long long>(count), payloads.empty() ? size_t(0) : payloads[0].size(),
                static_cast<unsigned long long>(received));
    std::printf("  OnWSMessage, main thread     %8.2f us/frame\n", inPlugin * 1e6 / n);
    std::printf("  JsonCpp parse alone          %8.2f us/frame%s\n", reference * 1e6 / n,
                parsed == received ? "" : "  (a payload did not parse: check the frames)");
    std::printf("  OnWSMessage / JsonCpp %.2fx (goal <= 2x)\n", reference > 0 ? inPlugin / reference : 0.0);
    std::filesystem::remove_all(folder);
    return received >= count ? 0 : 1;
}
