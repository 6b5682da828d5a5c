// The DLive plugin's two steady costs, each beside a reference in the same run:
//   - chat events: other services' chat lines (the plugin on, the chat bridge on) through the
//     plugin's chat-event subscription, beside an empty subscriber with the same filter (the goal: at most 1.2 times the empty one);
//   - the tick: the plugin's Update (on, the token's refresh not due, one dashboard client),
//     beside the YouTube plugin's Update while offline (the goal: at most 1 times that), and the
//     Steam plugin's idle Update (on, its profile poll paused) beside the same (the same goal),
//     and the Smashcast plugin's idle Update (on, its chat joined) beside the same (the same goal);
//   - Smashcast chat lines: chatMsg frames of 100 senders read and turned into chat events, beside
//     JsonCpp reading the same frames and looking each sender's viewer up (the goal: at most 2
//     times that, every line delivered).
// Both sides run in turn in blocks, so that neither finds the caches warmer than the other. On a
// busy machine a block that was switched out says nothing of the code: the event and tick ratios
// are of the median block of each side (the sums' ratios are printed beside them). Pin the run to
// one core (taskset -c N) so that the sides share it.
//
//   qxdlive_bench [events (100000)] [ticks (100000)] [chat lines (1000)], events and ticks rounded
//   down to whole blocks of 1000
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
#include "qxsmashcast.h"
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

// Counts the chat lines delivered.
class cCount : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    uint32 On(cChannelMsg*) {
        ++mLines;
        return 0;
    }
    uint64 mLines = 0;
};

Json::Value ParseFrame(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &v, &errors);
    return v;
}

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
    const uint64 chatLines = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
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
        tAutoRefCount<cQXSmashcast> smashcast(new ZK_NEW(kMemMisc, "cQXSmashcast") cQXSmashcast());
        if (!dlive->Init(1) || !youtube->Init(2) || !steam->Init(3) || !smashcast->Init(4)) {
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
        // Smashcast idle: on, signed in, its chat joined.
        cIConfig* sm = smashcast->GetConfig();
        sm->SetBool(Key("pluginEnabled"), true);
        sm->SetString(Key("access_token"), "token");
        sm->SetString(Key("channel"), "streamer");
        smashcast->ChangeState(cQXSmashcast::kStateReady);
        smashcast->AdvanceEvent();
        OneWidgetClient(dlive.Get(), "qxdlive_status", "qxdlive_plot");
        OneWidgetClient(smashcast.Get(), "qxsmashcast_status", "qxsmashcast_widget");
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
        cIPlugin* const ticked[] = {dlive.Get(), youtube.Get(), steam.Get(), smashcast.Get()};
        cBlocks in[4];
        uint32 tick = 0;
        for (uint64 done = 0; done + kBlock <= ticks; done += kBlock) {
            for (uint64 side = 0; side < 4; ++side) {
                const uint64 which = (side + done / kBlock) % 4;
                const auto start = tClock::now();
                for (uint64 i = 0; i < kBlock; ++i) ticked[which]->Update(++tick, 0.0f);
                in[which].Add(Seconds(start));
            }
            ws->mSent.clear();
        }
        const cBlocks &inDLive = in[0], &inYoutube = in[1], &inSteam = in[2], &inSmashcast = in[3];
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
        const double smashcastRatio = Ratio(inSmashcast.Median(), inYoutube.Median());
        std::printf("  Smashcast Update (joined)    %8.3f us/tick (median block)\n", inSmashcast.Median() * perBlock);
        std::printf("  Smashcast / YouTube %.2fx (goal <= 1x); sums %.2fx\n", smashcastRatio,
                    Ratio(inSmashcast.total, inYoutube.total));
        failed = (eventRatio > 1.2 ? 1 : 0) | (tickRatio > 1.0 ? 2 : 0) | (steamRatio > 1.0 ? 4 : 0) |
                 (smashcastRatio > 1.0 ? 8 : 0);

        // Smashcast chat lines: 100 senders, each known after the first round (their viewers
        // made before the clock runs).
        std::vector<std::string> frames;
        for (uint64 i = 0; i < chatLines; ++i) {
            Json::Value frame(Json::objectValue);
            frame["method"] = "chatMsg";
            frame["params"]["channel"] = "streamer";
            frame["params"]["name"] = "Sender" + std::to_string(i % 100);
            frame["params"]["text"] = "a chat line of an ordinary length, with a few words in it " + std::to_string(i);
            frames.push_back(Json::writeString(Json::StreamWriterBuilder(), frame));
        }
        for (uint64 i = 0; i < 100 && i < chatLines; ++i) smashcast->ChatViewer("Sender" + std::to_string(i));
        tAutoRefCount<cCount> count(new ZK_NEW(kMemMisc, "cCount") cCount());
        tAutoRefCount<CallbackBase> counted(NewCallback<cCount, cChannelMsg>(count.Get(), &cCount::On, {}, "bench.count"));
        bench.mHandler->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, counted.Get());
        bench.Pump([] { return false; }, 0);
        count->mLines = 0;
        double inChat = 0, inReference = 0;
        uint64 found = 0;
        constexpr uint64 kChatBlock = 100;
        for (uint64 done = 0; done < chatLines; done += kChatBlock) {
            const uint64 n = std::min(kChatBlock, chatLines - done);
            const bool pluginFirst = (done / kChatBlock) % 2 == 0;
            for (int side = 0; side < 2; ++side) {
                const bool p = (side == 0) == pluginFirst;
                const auto start = tClock::now();
                for (uint64 i = done; i < done + n; ++i) {
                    const Json::Value frame = ParseFrame(frames[i]);
                    if (p) {
                        smashcast->OnChatMessage(frame);
                    } else {
                        cQXViewer viewer;
                        const cZKString login = cZKString(frame["params"]["name"].asCString()).ToLower();
                        if (viewer.SelectByServiceId(cZKString("smashcast"), login)) ++found;
                    }
                }
                (p ? inChat : inReference) += Seconds(start);
            }
            // The lines are delivered (and their events freed) between blocks, as the program's
            // loop does between packets: the clock is not running.
            const uint64 posted = done + n;
            bench.Pump([&] { return count->mLines >= posted; }, 30);
        }
        bench.mHandler->RemoveHandler(cChannelMsg::kIID, counted.Get());
        const double chatRatio = inReference > 0 ? inChat / inReference : 0.0;
        std::printf("qxdlive_bench: %llu Smashcast chat lines of 100 senders\n", static_cast<unsigned long long>(chatLines));
        std::printf("  Smashcast chat line          %8.3f us/line\n", inChat * 1e6 / static_cast<double>(chatLines));
        std::printf("  JsonCpp + viewer lookup      %8.3f us/line\n", inReference * 1e6 / static_cast<double>(chatLines));
        std::printf("  Smashcast / reference %.2fx (goal <= 2x); %llu of %llu delivered, %llu looked up\n", chatRatio,
                    static_cast<unsigned long long>(count->mLines), static_cast<unsigned long long>(chatLines),
                    static_cast<unsigned long long>(found));
        failed |= (chatRatio > 2.0 ? 16 : 0) | (count->mLines != chatLines ? 32 : 0);

        dlive->Shutdown();
        youtube->Shutdown();
        steam->Shutdown();
        smashcast->Shutdown();
        bench.Pump([] { return false; }, 0);
        db->Close();
        static_cast<cIDBConnection*>(db)->Release();
    }
    std::filesystem::remove_all(folder);
    return failed;
}
