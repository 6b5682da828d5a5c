// The DLive plugin's two steady costs, each beside a reference in the same run:
//   - chat events: other services' chat lines (the plugin on, the chat bridge on) through the
//     plugin's chat-event subscription, beside an empty subscriber with the same filter (the goal: at most 1.2 times the empty one);
//   - the tick: the plugin's Update (on, the token's refresh not due, one dashboard client),
//     beside the YouTube plugin's Update while offline (the goal: at most 1 times that), and the
//     Steam plugin's idle Update (on, its profile poll paused) beside the same (the same goal).
// Both sides run in turn in blocks, so that neither finds the caches warmer than the other. On a
// busy machine a block that was switched out says nothing of the code: the ratios are of the
// median block of each side (the sums' ratios are printed beside them). Pin the run to one
// core (taskset -c N) so that the sides share it.
//
//   qxdlive_bench [events (100000)] [ticks (100000)], each rounded down to whole blocks of 1000
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_net.h"
#include "bench_timing.h"
#include "config.h"
#include "config_model.h"
#include "dbconnectionsqlite.h"
#include "qxdlive.h"
#include "qxevents.h"
#include "qxkeys.h"
#include "qxsteam.h"
#include "qxviewer_model.h"
#include "qxyoutube.h"
#include "tcallback.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "zkframework.h"

namespace {

cAssetKey Key(const char* name) { return cAssetKey::FromText(name); }

// One side's blocks: their times in seconds, and per unit at the median block.
struct cBlocks {
    std::vector<double> times;
    double total = 0;
    void Add(double seconds) {
        times.push_back(seconds);
        total += seconds;
    }
    double Median() const { return benchtiming::At(times, 0.5); }
};

double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// The reference subscriber: takes what the plugin's filter takes and does nothing with it.
class cEmpty : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    uint32 On(cChannelMsg*) { return 0; }
};

// Hands both plugins their widget definitions and one dashboard client.
template <class P>
void OneWidgetClient(P* plugin, const char* statusName, const char* plotName) {
    Json::Value widgets(Json::arrayValue);
    for (const char* name : {statusName, plotName}) {
        Json::Value w(Json::objectValue);
        w["name"] = name;
        w["src"] = "/widgets/status.html";
        widgets.append(w);
    }
    plugin->GetWidgetStatus(widgets);
    plugin->OnWSProtocolFlowControl(cVQTestWebSocketD::Subscribed("ChirpadooWS").Get());
}

}  // namespace

int main(int argc, char** argv) {
    const uint64 events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const uint64 ticks = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    char pattern[] = "/tmp/qxdlive_bench.XXXXXX";
    const std::string folder = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    int failed = 0;
    {
        cBenchNet bench;
        cIFramework* fw = bench.mFramework;
        fw->GetConfig()->SetString(cAssetKey("DBFilePath"), (folder + "/bench.db").c_str());
        fw->GetConfig()->SetUint16(kKey_HTTPPort, 8080);
        cDBConnectionSQLite* db = new ZK_NEW(kMemSystem, "cDBConnectionSQLite") cDBConnectionSQLite();
        static_cast<cIDBConnection*>(db)->AddRef();
        db->Open(cZKString(folder.c_str()));
        fw->AddService(kSID_Database, static_cast<cIZKService*>(db), true);
        cPluginConfigRecord::CreateTable(db);
        cQXViewer::CreateTable(db);
        tAutoRefCount<cVQScript> script(new ZK_NEW(kMemSystem, "cVQScript") cVQScript());
        fw->AddService(kSID_Script, static_cast<cIZKService*>(script.Get()), true);
        script->Init();
        tAutoRefCount<cVQTestWebSocketD> ws(new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD());
        fw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(ws.Get()), true);

        tAutoRefCount<cQXDLive> dlive(new ZK_NEW(kMemMisc, "cQXDLive") cQXDLive());
        tAutoRefCount<cQXYoutube> youtube(new ZK_NEW(kMemMisc, "cQXYoutube") cQXYoutube());
        // Steam idle: on, with a key and an id, its poll paused (the next one not due).
        tAutoRefCount<cQXSteam> steam(new ZK_NEW(kMemMisc, "cQXSteam") cQXSteam());
        if (!dlive->Init(1) || !youtube->Init(2) || !steam->Init(3)) {
            std::printf("qxdlive_bench: a plugin did not start\n");
            return 1;
        }
        cIConfig* d = dlive->GetConfig();
        d->SetBool(Key("pluginEnabled"), true);
        d->SetBool(Key("enableChatBridge"), true);
        d->SetString(Key("refresh_token"), "refresh");
        d->SetUint64(Key("token_expiryts"), ~0ull >> 1);
        youtube->GetConfig()->SetBool(Key("pluginEnabled"), true);
        cIConfig* st = steam->GetConfig();
        st->SetBool(Key("pluginEnabled"), true);
        st->SetString(Key("api_key"), "key");
        st->SetString(Key("steamid"), "76561197960287930");
        st->SetString(Key("api_url"), "https://127.0.0.1:9");  // the one poll sent fails; then paused
        steam->Update(0, 0.0f);
        bench.Pump([&] { return steam->Outstanding() == 0; }, 10000);
        OneWidgetClient(dlive.Get(), "qxdlive_status", "qxdlive_plot");
        OneWidgetClient(youtube.Get(), "qxyoutube_status", "qxyoutube_plot");

        // Chat events.
        tAutoRefCount<cEmpty> empty(new ZK_NEW(kMemMisc, "cEmpty") cEmpty());
        cQXDLive* plugin = dlive.Get();
        auto filter = [plugin](cChannelMsg* e) { return plugin->IsEnabled() && QXConnectorTakes(*e, cZKString("qxdlive"), true); };
        tAutoRefCount<CallbackBase> intoPlugin(
            NewCallback<cQXDLive, cChannelMsg>(plugin, &cQXDLive::OnChannelMsg, filter, "bench.dlive"));
        tAutoRefCount<CallbackBase> intoEmpty(NewCallback<cEmpty, cChannelMsg>(empty.Get(), &cEmpty::On, filter, "bench.empty"));
        tAutoRefCount<cChannelMsg> line(new ZK_NEW(kMemEvents, "cChannelMsg") cChannelMsg());
        line->mService = "qxtwitch";
        line->mChannel = "#chan";
        line->mNick = "viewer";
        line->mText = "a chat line of an ordinary length, with a few words in it";
        cBlocks inPlugin, inEmpty;
        constexpr uint64 kBlock = 1000;
        const double perBlock = 1e6 / static_cast<double>(kBlock);
        // Whole blocks only, so that every block counts the same calls.
        for (uint64 done = 0; done + kBlock <= events; done += kBlock) {
            const bool pluginFirst = (done / kBlock) % 2 == 0;
            for (int side = 0; side < 2; ++side) {
                const bool p = (side == 0) == pluginFirst;
                CallbackBase* cb = p ? intoPlugin.Get() : intoEmpty.Get();
                const auto start = tClock::now();
                for (uint64 i = 0; i < kBlock; ++i) cb->Invoke(line.Get());
                (p ? inPlugin : inEmpty).Add(Seconds(start));
            }
        }
        const double eventRatio = Ratio(inPlugin.Median(), inEmpty.Median());
        std::printf("qxdlive_bench: %zu blocks of %llu chat events each side (bridge on)\n", inPlugin.times.size(),
                    static_cast<unsigned long long>(kBlock));
        std::printf("  DLive subscription           %8.3f us/event (median block)\n", inPlugin.Median() * perBlock);
        std::printf("  empty subscriber             %8.3f us/event (median block)\n", inEmpty.Median() * perBlock);
        std::printf("  DLive / empty %.2fx (goal <= 1.2x); sums %.2fx\n", eventRatio,
                    Ratio(inPlugin.total, inEmpty.total));

        // Ticks, the three plugins taking turns at going first.
        cIPlugin* const ticked[] = {dlive.Get(), youtube.Get(), steam.Get()};
        cBlocks in[3];
        uint32 tick = 0;
        for (uint64 done = 0; done + kBlock <= ticks; done += kBlock) {
            for (uint64 side = 0; side < 3; ++side) {
                const uint64 which = (side + done / kBlock) % 3;
                const auto start = tClock::now();
                for (uint64 i = 0; i < kBlock; ++i) ticked[which]->Update(++tick, 0.0f);
                in[which].Add(Seconds(start));
            }
            ws->mSent.clear();
        }
        const cBlocks &inDLive = in[0], &inYoutube = in[1], &inSteam = in[2];
        const double tickRatio = Ratio(inDLive.Median(), inYoutube.Median());
        const double steamRatio = Ratio(inSteam.Median(), inYoutube.Median());
        std::printf("qxdlive_bench: %zu blocks of %llu ticks each side (on, refresh not due, one dashboard client)\n",
                    inDLive.times.size(), static_cast<unsigned long long>(kBlock));
        std::printf("  DLive Update                 %8.3f us/tick (median block)\n", inDLive.Median() * perBlock);
        std::printf("  YouTube Update (offline)     %8.3f us/tick (median block)\n", inYoutube.Median() * perBlock);
        std::printf("  DLive / YouTube %.2fx (goal <= 1x); sums %.2fx\n", tickRatio,
                    Ratio(inDLive.total, inYoutube.total));
        std::printf("  Steam Update (poll paused)   %8.3f us/tick (median block)\n", inSteam.Median() * perBlock);
        std::printf("  Steam / YouTube %.2fx (goal <= 1x); sums %.2fx\n", steamRatio,
                    Ratio(inSteam.total, inYoutube.total));
        failed = (eventRatio > 1.2 ? 1 : 0) | (tickRatio > 1.0 ? 2 : 0) | (steamRatio > 1.0 ? 4 : 0);

        dlive->Shutdown();
        youtube->Shutdown();
        steam->Shutdown();
        bench.Pump([] { return false; }, 0);
        db->Close();
        static_cast<cIDBConnection*>(db)->Release();
    }
    std::filesystem::remove_all(folder);
    return failed;
}
