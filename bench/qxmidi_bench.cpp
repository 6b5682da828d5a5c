// MIDI notes through the loopback: 1,000 notes/s from the output to the delivered command
// message, beside a bare cross-thread PostEvent of the same message at the same rate; and a song
// of 100 sixteenth notes (62 ms) timed from its first note on to its last note off
// (qxmidi_bench [notes]).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "bench_timing.h"
#include "qxevents.h"
#include "qxmidi.h"
#include "qxmidi_model.h"
#include "zkkeys.h"
#include "zklog.h"

using namespace benchtiming;
using tClock = std::chrono::steady_clock;

namespace {

// Stamps each delivered chat message.
class cArrivals : public tUnknown<cIObject> {
public:
    uint32 OnMsg(cChannelMsg*) {
        std::lock_guard<std::mutex> hold(mLock);
        mTimes.push_back(tClock::now());
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(mLock);
        return mTimes.size();
    }
    std::mutex mLock;
    std::vector<tClock::time_point> mTimes;
};

// Sends `n` items at 1,000 per second from a thread of its own (`send` stamps and sends one), while
// this thread runs the event handler's ticks until every one is delivered; the latencies in us.
template <class tSend>
std::vector<double> Run(cBenchHost& host, cArrivals& arrivals, int n, tSend send) {
    arrivals.mTimes.clear();
    std::vector<tClock::time_point> sent(static_cast<size_t>(n));
    std::thread sender([&] {
        const auto start = tClock::now();
        for (int i = 0; i < n; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(i));
            sent[size_t(i)] = tClock::now();
            send();
        }
    });
    uint32 tick = 0;
    float elapsed = 0.0f;
    const auto deadline = tClock::now() + std::chrono::seconds(30);
    while (arrivals.Count() < size_t(n) && tClock::now() < deadline) {
        host.events->OnTick(++tick, elapsed);
        std::this_thread::yield();
    }
    sender.join();
    std::vector<double> us;
    for (size_t i = 0; i < arrivals.mTimes.size() && i < sent.size(); ++i)
        us.push_back(std::chrono::duration<double, std::micro>(arrivals.mTimes[i] - sent[i]).count());
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    const int notes = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
    cBenchHost host("qxmidibench", true);
    // Each note writes a log line; the console it would go to here is no part of the measure.
    ZKSetLogSink([](uint32, uint32, const char*, va_list, void*) {}, nullptr);
    auto loop = std::make_shared<ZKMidi::cFakeSystem>(std::vector<std::string>{"Loopback In"},
                                                      std::vector<std::string>{"Loopback Out"}, true);
    std::mutex sendLock;
    std::vector<tClock::time_point> songSends;
    loop->SetOnSend([&](const ZKMidi::cFakeSystem::cSent&) {
        std::lock_guard<std::mutex> hold(sendLock);
        songSends.push_back(tClock::now());
    });
    tAutoRefCount<cQXMidi> plugin(new ZK_NEW(kMemMisc, "cQXMidi") cQXMidi());
    plugin->SetMidiSystem(loop);
    if (!plugin->Init(0)) return 1;
    plugin->GetConfig()->SetBool(kKey_pluginEnabled, true);
    plugin->GetConfig()->SetUint32(cAssetKey::FromText("MidiInDevice"), 0);
    plugin->GetConfig()->SetUint32(cAssetKey::FromText("MidiOutDevice"), 0);
    if (!plugin->InitMidi()) return 1;
    cQXMidi_Channel row;
    row.mEnabled.Set(true);
    row.mProgramId.Set(0u);
    row.mChannelId.Set(60u);
    row.mEvent.Set(uint32(kQXMidiNoteOn));
    row.mCmdId.Set(7u);
    row.Save();

    tAutoRefCount<cArrivals> arrivals(new ZK_NEW(kMemMisc, "cArrivals") cArrivals());
    tAutoRefCount<CallbackBase> cb = NewCallback<cArrivals, cChannelMsg>(arrivals.Get(), &cArrivals::OnMsg, {}, "cArrivals");
    host.events->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, cb.Get());

    // A note arrives at the loopback's input (as a key press would) and runs its command.
    const std::vector<double> midi = Run(host, *arrivals, notes, [&] {
        ZKMidi::cMessage m;
        m.mBytes[0] = 0x90;
        m.mBytes[1] = 60;
        m.mBytes[2] = 100;
        loop->Inject(m);
    });
    const std::vector<double> bare = Run(host, *arrivals, notes, [&] {
        tAutoRefCount<cChannelMsg> msg(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
        msg->mText = cZKString("7");
        msg->mFlags = kChannelMsgModerated | kChannelMsgCommandId;
        host.events->PostEvent(msg.Get());
    });
    std::printf("note to command n=%5zu p50 %8.1f us p99 %8.1f us | bare PostEvent n=%5zu p50 %8.1f us p99 %8.1f us | "
                "ratio p99 %5.2f\n",
                midi.size(), At(midi, 0.5), At(midi, 0.99), bare.size(), At(bare, 0.5), At(bare, 0.99),
                At(midi, 0.99) / std::max(1.0, At(bare, 0.99)));

    // 100 sixteenth notes: 62 ms each, no gap.
    std::string score;
    for (int i = 0; i < 100; ++i) score += i ? ",c416" : "c416";
    tAutoRefCount<cIConfig> vars(cConfig::Create());
    vars->SetString(cAssetKey::FromText("$score"), score.c_str());
    {
        std::lock_guard<std::mutex> hold(sendLock);
        songSends.clear();
    }
    cZKString ignored;
    host.script->Expand(ignored, cZKString("$(qxmidi_midi, justPlay, , , 0, $score)"), vars.Get());
    plugin->Update(1000, 0.0f);
    const auto deadline = tClock::now() + std::chrono::seconds(30);
    while ((plugin->IsPlaying() || plugin->QueuedSongs() > 0) && tClock::now() < deadline) {
        float elapsed = 0.0f;
        host.events->OnTick(0, elapsed);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double played = 0.0;
    {
        std::lock_guard<std::mutex> hold(sendLock);
        // The program change, then 100 note on and note off pairs.
        if (songSends.size() >= 201)
            played = std::chrono::duration<double, std::milli>(songSends.back() - songSends[1]).count();
    }
    std::printf("song of 100 x 62 ms: played %8.1f ms (goal 6200 ms, off by %5.2f %%)\n", played,
                (played - 6200.0) / 62.0);
    host.events->RemoveHandler(cChannelMsg::kIID, cb.Get());
    plugin->Shutdown();
    ZKSetLogSink(nullptr, nullptr);
    return 0;
}
