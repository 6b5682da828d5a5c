// The greeting and chat log plugins under load.
//  - Chat log: 10,000 chat lines handed to the plugin's chat handler, the main thread's time
//    beside 10,000 cZKSysLog::Log calls of the same line on a log of its own (goal: at most 1.5
//    times), and the time until all of the plugin's lines are on file.
//  - Greetings: 10,000 joins in one tick (mass mode) dispatched through the event handler to the
//    plugin, beside the same dispatch to an empty handler (goal: at most 2 times).
//  - Chat log switched off: 100,000 chat lines dispatched through the event handler to the
//    plugin, beside the same dispatch to an empty first subscriber without a filter (goal: at most
//    1.2 times: the filter ends the work before any formatting).
// Runs alternate so that the machine's own delays fall on both.
//
//   qxgreet_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_host.h"
#include "qxgreet.h"
#include "qxlog.h"
#include "vqtest_websocketd.h"
#include "zkkeys.h"

namespace {

constexpr int kLines = 10000;
constexpr int kJoins = 10000;
constexpr int kOffLines = 100000;

double MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class cEmpty : public tUnknown<cIObject> {
public:
    uint32 OnJoin(cChannelJoin*) {
        ++mSeen;
        return 0;
    }
    uint32 OnChat(cChannelMsg*) {
        ++mSeen;
        return 0;
    }
    uint32 mSeen = 0;
};

// Posts the events and dispatches them all; the time taken.
template <class E>
double DispatchAll(cZKEventHandler& events, uint32& tick, std::vector<tAutoRefCount<E>>& list) {
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& event : list) events.PostEvent(event.Get());
    float elapsed = 0.0f;
    while (events.GetQueueLength() > 0) events.OnTick(++tick, elapsed);
    return MsSince(t0);
}

// Posts kOffLines chat lines and dispatches them all; the time taken.
double DispatchChat(cZKEventHandler& events, uint32& tick) {
    std::vector<tAutoRefCount<cChannelMsg>> lines;
    lines.reserve(kOffLines);
    for (int i = 0; i < kOffLines; ++i) {
        lines.emplace_back(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
        lines.back()->mService = "qxtwitch";
        lines.back()->mChannel = "#chan";
        lines.back()->mViewerId = 17;
        lines.back()->mNick = "viewer17";
        lines.back()->mText = "a chat line of ordinary length, with a few words in it";
    }
    return DispatchAll(events, tick, lines);
}

// Posts kJoins joins and dispatches them all; the time taken.
double DispatchJoins(cZKEventHandler& events, uint32& tick) {
    std::vector<tAutoRefCount<cChannelJoin>> joins;
    joins.reserve(kJoins);
    for (int i = 0; i < kJoins; ++i) {
        joins.emplace_back(new ZK_NEW_TOP(kMemEvents, "cChannelJoin") cChannelJoin());
        joins.back()->mService = "qxtwitch";
        joins.back()->mChannel = "#chan";
        joins.back()->mViewerId = static_cast<uint32>(i + 1);
        joins.back()->mNick = cZKString::Formatted("viewer%d", i);
    }
    return DispatchAll(events, tick, joins);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    cBenchHost host("qxgreetbench", true);
    host.config->SetString(kKey_AppLogs, (host.folder + "/logs").c_str());
    tAutoRefCount<cVQTestWebSocketD> ws(new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD());
    VQ()->Framework()->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(ws.Get()), true);

    // --- Chat log ---
    tAutoRefCount<cQXLog> log(new ZK_NEW(kMemMisc, "cQXLog") cQXLog());
    if (!log->Init(0)) {
        std::fprintf(stderr, "the chat log did not start\n");
        return 1;
    }
    cZKSysLog* rawLog = nullptr;
    cZKSysLog::Create(&rawLog);
    tAutoRefCount<cZKSysLog> bareLog(rawLog);
    rawLog->Release();
    bareLog->Init((host.folder + "/logs").c_str(), "bare", cQXLog::kLogOptions, cQXLog::kLogReserved,
                  cQXLog::kLogChannelMask);
    tAutoRefCount<cChannelMsg> msg(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
    msg->mService = "qxtwitch";
    msg->mChannel = "#chan";
    msg->mViewerId = 17;
    msg->mNick = "viewer17";
    msg->mText = "  a chat line of ordinary length, with a few words in it  ";
    const cZKString line = cQXLog::ChatLine(msg->mService, msg->mViewerId, msg->mNick, msg->mText);
    std::vector<double> plugin, bare, onFile;
    for (int run = 0; run < runs; ++run) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kLines; ++i) log->OnChannelMsg(msg.Get());
        plugin.push_back(MsSince(t0));
        for (const auto& [name, open] : log->GetLogs()) open->Flush(60000);
        onFile.push_back(MsSince(t0));

        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kLines; ++i) bareLog->Log(6, 1, "%s", line.GetString());
        bare.push_back(MsSince(t0));
        bareLog->Flush(60000);
    }
    log->Shutdown();
    bareLog->Shutdown();
    const double p = Median(plugin), b = Median(bare);
    std::printf("chat log, %d lines: main thread %.2f ms, bare Log calls %.2f ms, ratio %.2f (goal <= 1.5); "
                "all on file after %.2f ms\n",
                kLines, p, b, p / b, Median(onFile));

    // --- Greetings ---
    tAutoRefCount<cQXGreet> greet(new ZK_NEW(kMemMisc, "cQXGreet") cQXGreet());
    uint64 now = 1000000;
    greet->SetClock([&now] { return now; });
    if (!greet->Init(0)) {
        std::fprintf(stderr, "the greetings did not start\n");
        return 1;
    }
    greet->GetConfig()->SetBool(kKey_pluginEnabled, true);
    tAutoRefCount<cEmpty> empty(new ZK_NEW(kMemMisc, "cEmpty") cEmpty());
    tAutoRefCount<CallbackBase> emptyCb =
        NewCallback<cEmpty, cChannelJoin>(empty.Get(), &cEmpty::OnJoin, {}, "cEmpty::OnJoin");
    uint32 tick = 0;
    std::vector<double> greeted, dispatched;
    for (int run = 0; run < runs; ++run) {
        greeted.push_back(DispatchJoins(*host.events.Get(), tick));
        now += 60000;
        greet->Update(0, 0.0f);
        // The flush empties the list (its message finds no chat here).
        if (!greet->GetMassGreetNames().empty() && greet->GetMassGreetNames().begin()->second.mCount != 0) {
            std::fprintf(stderr, "the mass greeting was not sent\n");
            return 1;
        }

        greet->Shutdown();
        host.events->AddHandler(cChannelJoin::kIID, kQXPriorityOthers, emptyCb.Get());
        dispatched.push_back(DispatchJoins(*host.events.Get(), tick));
        host.events->RemoveHandler(cChannelJoin::kIID, emptyCb.Get());
        greet->Init(0);
        greet->GetConfig()->SetBool(kKey_pluginEnabled, true);
    }
    greet->Shutdown();
    const double g = Median(greeted), d = Median(dispatched);
    std::printf("greetings, %d joins in one tick (mass mode): %.2f ms, empty handler %.2f ms, ratio %.2f (goal <= 2); "
                "the empty handler saw %u joins\n",
                kJoins, g, d, g / d, empty->mSeen);

    // --- Chat log switched off ---
    empty->mSeen = 0;
    tAutoRefCount<CallbackBase> chatCb =
        NewCallback<cEmpty, cChannelMsg>(empty.Get(), &cEmpty::OnChat, {}, "cEmpty::OnChat");
    std::vector<double> off, bareChat;
    for (int run = 0; run < runs; ++run) {
        log->Init(0);
        log->GetConfig()->SetBool(kKey_pluginEnabled, false);
        off.push_back(DispatchChat(*host.events.Get(), tick));
        log->Shutdown();
        host.events->AddHandler(cChannelMsg::kIID, kQXPriorityChatLog, chatCb.Get());
        bareChat.push_back(DispatchChat(*host.events.Get(), tick));
        host.events->RemoveHandler(cChannelMsg::kIID, chatCb.Get());
    }
    const double o = Median(off), e = Median(bareChat);
    std::printf("chat log switched off, %d chat lines dispatched: %.2f ms, empty first subscriber %.2f ms, ratio %.2f "
                "(goal <= 1.2); the empty subscriber saw %u lines\n",
                kOffLines, o, e, o / e, empty->mSeen);
    return 0;
}
