// Chat lines with the web-service plugins (Pastebin, SMS, PayPal) on beside off: 100,000 "!hello"
// lines arrive 100 per tick as from a busy chat, the event handler delivers them to the commands
// plugin, which answers each, and every tick also runs the three plugins' Update as the frame loop
// does. On: switched on, with their widgets on and shown, Pastebin signed in (its list is fetched,
// from a closed port here); off: switched off (the reference). Blocks of 1,000 lines alternate
// between the two; lines per second (and main-thread CPU time) of each; three runs; the goal: on
// at least 0.95x off.
//
//   webservices_chat_bench [lines per run (100000)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "bench_chat.h"
#include "bench_cmds.h"
#include "bench_timing.h"
#include "bench_web.h"
#include "qxcmds.h"
#include "qxevents.h"
#include "qxpastebin.h"
#include "qxpaypal.h"
#include "qxsms.h"
#include "qxviewer_model.h"
#include "zklog.h"

namespace {

constexpr int kLinesPerTick = 100;
constexpr int kLinesPerBlock = 1000;
constexpr int kRuns = 3;

void Switch(cZKPlugin& plugin, bool on) {
    plugin.GetConfig()->SetBool(kKey_pluginEnabled, on);
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::max(kLinesPerBlock, std::atoi(argv[1])) / kLinesPerBlock * kLinesPerBlock : 100000;
    ZKSetLogSink([](uint32, uint32, const char*, va_list, void*) {}, nullptr);
    std::string pattern = "/tmp/webserviceschatbenchXXXXXX";
    const std::string folder = mkdtemp(pattern.data());
    std::filesystem::create_directories(folder + "/htlocal/plugin/qxcmds");
    std::ofstream(folder + "/htlocal/plugin/qxcmds/default_commands.json") << "{\"cmds\":[],\"events\":[]}";
    int result = 0;
    {
        cBenchWeb bench(folder, false);
        cZKEventHandler& events = *bench.mNet.mHandler.Get();
        tAutoRefCount<cQXCmds> cmds(new ZK_NEW(kMemMisc, "cQXCmds") cQXCmds());
        tAutoRefCount<cQXPastebin> pastebin(new ZK_NEW(kMemMisc, "cQXPastebin") cQXPastebin());
        tAutoRefCount<cQXSMS> sms(new ZK_NEW(kMemMisc, "cQXSMS") cQXSMS());
        tAutoRefCount<cQXPaypal> paypal(new ZK_NEW(kMemMisc, "cQXPaypal") cQXPaypal());
        std::vector<cZKPlugin*> services{pastebin.Get(), sms.Get(), paypal.Get()};
        bool started = bench.Port() != 0 && cmds->Init(0);
        for (size_t i = 0; i < services.size(); ++i) started = started && services[i]->Init(static_cast<uint32>(i + 1));
        // The bot's answers.
        tAutoRefCount<cChatCounter> replies(new ZK_NEW(kMemMisc, "cChatCounter") cChatCounter("qx"));
        tAutoRefCount<CallbackBase> counting =
            NewCallback<cChatCounter, cChannelMsg>(replies.Get(), &cChatCounter::On, {}, "cChatCounter::On");
        events.AddHandler(cChannelMsg::kIID, kQXPriorityOthers, counting.Get());
        if (!started) {
            std::fprintf(stderr, "webservices_chat_bench: the server or a plugin did not start\n");
            result = 1;
        } else {
            cQXViewer carl;
            carl.mNick.Set("carl");
            carl.mRoles.Set(kRoleViewer);
            carl.mToken.Set("");
            carl.mService.Set("qxtwitch");
            carl.Save();
            AddHelloCommand();
            // Each plugin as a streamer has it: widgets on and shown, Pastebin signed in.
            Json::Value widgets(Json::arrayValue);
            widgets[0]["name"] = "qxsms_status";
            widgets[1]["name"] = "qxpaypal_status";
            for (cZKPlugin* p : services) {
                cIConfig* c = p->GetConfig();
                c->SetBool(cAssetKey::FromText("enableWidget_status"), true);
                c->SetBool(cAssetKey::FromText("enableWidget_qxsms"), true);
                p->GetWidgetStatus(widgets);
            }
            pastebin->GetConfig()->SetString(cAssetKey::FromText("api_user_key"), "0123456789abcdef");
            pastebin->GetConfig()->SetString(cAssetKey::FromText("api_url"), "http://127.0.0.1:9/api/api_post.php");

            uint32 tick = 0;
            float elapsed = 0.0f;
            // Blocks of lines alternate between off and on, so that the machine's noise falls on
            // both alike; each mode's wall-clock and main-thread CPU time are summed.
            std::vector<double> ratios, cpuRatios;
            for (int run = 0; run < kRuns; ++run) {
                double wall[2] = {0, 0}, cpu[2] = {0, 0};
                uint64 answered[2] = {0, 0};
                for (int block = 0; block < 2 * lines / kLinesPerBlock; ++block) {
                    const bool on = block % 2 == 1;
                    for (cZKPlugin* p : services) Switch(*p, on);
                    const uint64 before = replies->mCount;
                    const auto start = tClock::now();
                    const double cpu0 = benchtiming::ThreadCpuUs();
                    for (int posted = 0; posted < kLinesPerBlock || events.GetQueueLength() > 0;) {
                        for (int i = 0; i < kLinesPerTick && posted < kLinesPerBlock; ++i, ++posted) {
                            tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
                            m->mService = "qxtwitch";
                            m->mChannel = "#chan";
                            m->mViewerId = carl.GetId();
                            m->mNick = "carl";
                            m->mText = "!hello";
                            events.PostEvent(m.Get());
                        }
                        events.OnTick(++tick, elapsed);
                        cmds->Update(tick, elapsed);
                        for (cZKPlugin* p : services) p->Update(tick, elapsed);
                    }
                    cpu[on] += (benchtiming::ThreadCpuUs() - cpu0) / 1e6;
                    wall[on] += Seconds(start);
                    answered[on] += replies->mCount - before;
                }
                ratios.push_back(wall[0] / wall[1]);
                cpuRatios.push_back(cpu[0] / cpu[1]);
                std::printf("run %d, %d lines each: off (reference) %8.0f lines/s (cpu %6.3f s) | on %8.0f lines/s (cpu "
                            "%6.3f s) | on / off %.3f, by cpu %.3f (goal >= 0.95)\n",
                            run + 1, lines, lines / wall[0], cpu[0], lines / wall[1], cpu[1], ratios.back(),
                            cpuRatios.back());
                if (answered[0] != static_cast<uint64>(lines) || answered[1] != static_cast<uint64>(lines)) {
                    std::printf("  answered off %llu, on %llu: lines were lost\n", static_cast<unsigned long long>(answered[0]),
                                static_cast<unsigned long long>(answered[1]));
                    result = 1;
                }
            }
            std::sort(ratios.begin(), ratios.end());
            std::sort(cpuRatios.begin(), cpuRatios.end());
            std::printf("median on / off %.3f, by cpu %.3f (goal >= 0.95)\n", ratios[kRuns / 2], cpuRatios[kRuns / 2]);
        }
        events.RemoveHandler(cChannelMsg::kIID, counting.Get());
        for (cZKPlugin* p : services) p->Shutdown();
        cmds->Shutdown();
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return result;
}
