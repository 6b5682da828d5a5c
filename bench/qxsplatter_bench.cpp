// The splat token throwing 10 splats beside 10 bare overlay sends of the same data
// (qxsplatter_bench [calls per run]).
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench_host.h"
#include "bench_timing.h"
#include "qxkeys.h"
#include "qxsplatter.h"
#include "qxsplatter_model.h"
#include "vqtest_websocketd.h"

using namespace benchtiming;

// Times the script expansion of one chat token against direct sends through the test socket
// server, which stands in for the real service. Setup registers that server, starts the plugin and
// stores 50 splats; the loop then takes one sample of each side per pass, so slow drifts of the
// machine fall on both. The closing line prints both sides' wall-clock quantiles and the ratio of
// their medians.
int main(int argc, char** argv) {
    // Text that is not a number parses as 0 and is raised to 10 calls.
    const int perRun = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    cBenchHost host("qxsplatterbench", true);
    tAutoRefCount<cVQTestWebSocketD> ws(new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD());
    VQ()->Framework()->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(ws.Get()), true);
    ws->mClients = 1;
    tAutoRefCount<cQXSplatter> plugin(new ZK_NEW(kMemMisc, "cQXSplatter") cQXSplatter());
    if (!plugin->Init(0)) return 1;
    // The names run from splat0 to splat49, so the token's splat25 is one name among many.
    for (int i = 0; i < 50; ++i) {
        cQXSplatter_Splat s;
        s.mEnabled.Set(true);
        s.mShowSplatterer.Set(true);
        s.mName.Set(("splat" + std::to_string(i)).c_str());
        s.mImgUrl.Set("/media/qxsplatter/blood.png");
        s.Save();
    }
    tAutoRefCount<cIConfig> vars(cConfig::Create());
    vars->SetString(kKey_viewername, "viewer");
    const cZKString text("$(qxsplatter_splat, splat25, 10)");
    cSeries token, bare;
    for (int i = 0; i < perRun; ++i) {
        Measure(token, [&] {
            cZKString out;
            host.script->Expand(out, text, vars.Get());
        });
        // Emptied outside both timed parts, so neither side pays for clearing the other's
        // messages.
        ws->mSent.clear();
        Measure(bare, [&] {
            for (int n = 0; n < 10; ++n) {
                // Built anew for each send, so the baseline includes the cost of making the JSON.
                Json::Value data(Json::objectValue);
                data["duration"] = 4000;
                data["img"]["source"] = "/media/qxsplatter/blood.png";
                data["img"]["x"] = n;
                data["txt"]["text"] = "viewer";
                ws->SendPluginData(cZKString("QXWSOverlay"), cZKString("qxsplatter"), data);
            }
        });
        ws->mSent.clear();
    }
    std::printf("splat token x10 n=%5zu  p50 %8.1f us p99 %8.1f us | 10 bare sends p50 %8.1f us p99 %8.1f us | ratio p50 "
                "%5.2f\n",
                token.wall.size(), At(token.wall, 0.5), At(token.wall, 0.99), At(bare.wall, 0.5), At(bare.wall, 0.99),
                At(token.wall, 0.5) / At(bare.wall, 0.5));
    plugin->Shutdown();
    return 0;
}
