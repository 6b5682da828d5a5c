// The viewer queue with 5,000 viewers in the line, the dashboard widget shown and the queue file
// on: a join ("$(qxqueue_join)" as a chat command expands it) and a call-up
// ("$(qxqueue_announce)"), each beside, in the same run, what they cannot do without: 5,000
// cQXViewer::SelectById and one write of the file's bytes to a file (the goal: at most 1.5 times
// that).
//
//   qxqueue_bench [calls per run]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_host.h"
#include "bench_timing.h"
#include "qxkeys.h"
#include "qxqueue.h"
#include "vqtest_websocketd.h"

int main(int argc, char** argv) {
    const int perRun = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
    constexpr int kQueued = 5000;
    cBenchHost host("qxqueuebench", true);
    host.config->SetString(cAssetKey("HTTPLocal"), (host.folder + "/htlocal").c_str());
    cIFramework* fw = VQ()->Framework();
    tAutoRefCount<cVQTestWebSocketD> sockets(new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD());
    fw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(sockets.Get()), true);
    tAutoRefCount<cQXQueue> queue(new ZK_NEW(kMemMisc, "cQXQueue") cQXQueue());
    if (!queue->Init(0)) return 1;
    cIConfig& settings = *queue->GetConfig();
    settings.SetBool(kKey_pluginEnabled, true);
    Json::Value widgets(Json::arrayValue);
    widgets[0]["name"] = "qxqueue";
    widgets[0]["src"] = "/plugin/qxqueue/widget.html";
    queue->GetWidgetStatus(widgets);
    queue->OnWSProtocolFlowControl(cVQTestWebSocketD::Subscribed(kKey_ChirpadooWS.GetKeyName()).Get());

    std::vector<uint32> ids;
    host.db->SimpleQuery(cZKString("BEGIN"), true, nullptr);
    for (int i = 0; i <= kQueued + perRun; ++i) ids.push_back(host.AddViewer(("viewer" + std::to_string(i)).c_str()));
    host.db->SimpleQuery(cZKString("COMMIT"), true, nullptr);
    tAutoRefCount<cIConfig> vars(cConfig::Create());
    const auto join = [&](size_t i) {
        vars->SetUint32(kKey_viewerid, ids[i]);
        vars->SetString(kKey_viewername, ("viewer" + std::to_string(i)).c_str());
        cZKString reply;
        host.script->Expand(reply, cZKString("$(qxqueue_join)"), vars.Get());
        return reply;
    };
    // The line filled with the widget and the file off (each join would rewrite both), in one
    // transaction; then both on, the file written once.
    host.db->SimpleQuery(cZKString("BEGIN"), true, nullptr);
    for (int i = 0; i < kQueued; ++i) join(static_cast<size_t>(i));
    host.db->SimpleQuery(cZKString("COMMIT"), true, nullptr);
    settings.SetBool(cAssetKey("enableWidget_qxqueue"), true);
    settings.SetBool(cAssetKey("enableQueueFile"), true);
    join(static_cast<size_t>(kQueued + perRun));
    cZKString popped;
    host.script->Expand(popped, cZKString("$(qxqueue_pop)"), vars.Get());
    if (queue->GetLine().size() != kQueued) return 1;
    sockets->mSent.clear();

    const std::string file = cQXQueue::QueueFilePath();
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string copy = host.folder + "/plain.txt";
    benchtiming::cSeries joins, announces, baseline;
    for (int i = 0; i < perRun; ++i) {
        // The line is one longer during the join and back to 5,000 after the call-up.
        cZKString reply;
        benchtiming::Measure(joins, [&] { reply = join(static_cast<size_t>(kQueued + i)); });
        if (queue->GetLine().size() != kQueued + 1u || sockets->mSent.size() != 1) {
            std::fprintf(stderr, "join: %s (%zu messages)\n", reply.GetString(), sockets->mSent.size());
            return 1;
        }
        sockets->mSent.clear();
        benchtiming::Measure(announces, [&] {
            host.script->Expand(reply, cZKString("$(qxqueue_announce)"), vars.Get());
        });
        if (queue->GetLine().size() != kQueued || sockets->mSent.size() != 2) {
            std::fprintf(stderr, "announce: %zu in line, %zu messages\n", queue->GetLine().size(), sockets->mSent.size());
            return 1;
        }
        sockets->mSent.clear();
        benchtiming::Measure(baseline, [&] {
            cQXViewer viewer;
            size_t loaded = 0;
            for (uint32 id : queue->GetLine()) loaded += viewer.SelectById(id) ? 1 : 0;
            std::ofstream out(copy, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (loaded != kQueued) std::exit(1);
        });
    }
    using benchtiming::At;
    const double base = At(baseline.wall, 0.5);
    std::printf("%d queued, n=%d | 5,000 SelectById + one write p50 %8.1f us | join p50 %8.1f us p99 %8.1f us ratio %4.2f | "
                "announce p50 %8.1f us p99 %8.1f us ratio %4.2f\n",
                kQueued, perRun, base, At(joins.wall, 0.5), At(joins.wall, 0.99), At(joins.wall, 0.5) / base,
                At(announces.wall, 0.5), At(announces.wall, 0.99), At(announces.wall, 0.5) / base);
    queue->Shutdown();
    queue = nullptr;
    return 0;
}
