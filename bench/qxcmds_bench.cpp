// Viewer "!hello" lines through moderation and command dispatch in one process: a line is posted
// as a connector posts it, the real event handler delivers it to the moderation plugin (mark),
// the commands plugin (lookup, viewer, cooldown, bookkeeping, expansion) and the reply comes back
// as a posted chat event. Two figures: replies per second with 10,000 lines queued at once, and
// p50/p99 from posting one line to its reply being delivered, one line at a time. Reference in
// the same run: the same lines answered by a bare subscriber that posts a fixed reply (the event
// handler's own share of the road).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config.h"
#include "config_model.h"
#include "dbconnectionsqlite.h"
#include "qxcmds.h"
#include "qxcmds_model.h"
#include "qxmod.h"
#include "qxuserlevels.h"
#include "qxviewer_model.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "zkcom.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkservice.h"

#include "bench_cmds.h"
#include "bench_host.h"

namespace {

typedef std::chrono::steady_clock tClock;
constexpr int kLines = 10000;

// Counts the bot's replies; the bare answerer also posts one per viewer line.
class cCounter : public tUnknown<cIObject> {
public:
    uint32 OnMsg(cChannelMsg* m) {
        if (mAnswer && m->mService != "qx") {
            tAutoRefCount<cChannelMsg> r(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
            QXAddressReply(*m, *r);
            r->mText = "Hello carl!";
            mEvents->PostEvent(r.Get());
        }
        if (m->mService == "qx") ++mReplies;
        return 0;
    }
    bool mAnswer = false;
    uint64 mReplies = 0;
    cZKEventHandler* mEvents = nullptr;
};

struct cWorld : cBenchHost {
    explicit cWorld(bool plugins) : cBenchHost("qxcmdsbench", true) {
        dropFramework = true;
        config->SetString(cAssetKey("HTTPLocal"), folder.c_str());
        std::filesystem::create_directories(folder + "/plugin/qxcmds");
        std::ofstream(folder + "/plugin/qxcmds/default_commands.json") << "{\"cmds\":[],\"events\":[]}";
        socket = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        VQ()->Framework()->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(socket.Get()), true);
        viewerId = AddViewer("carl", "qxtwitch");

        counter = new ZK_NEW(kMemMisc, "cCounter") cCounter();
        counter->mEvents = events.Get();
        counter->mAnswer = !plugins;
        callback = NewCallback<cCounter, cChannelMsg>(counter.Get(), &cCounter::OnMsg, {}, "cCounter::OnMsg");
        events->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, callback.Get());
        if (!plugins) return;
        std::filesystem::create_directories(folder + "/plugin/qxmod");
        mod = new ZK_NEW(kMemMisc, "cQXMod") cQXMod();
        mod->SetPluginFolder(cZKString((folder + "/plugin/qxmod/").c_str()));
        mod->Init(0);
        cmds = new ZK_NEW(kMemMisc, "cQXCmds") cQXCmds();
        cmds->Init(1);
        AddHelloCommand();
    }
    ~cWorld() {
        events->RemoveHandler(cChannelMsg::kIID, callback.Get());
        if (cmds) cmds->Shutdown();
        if (mod) mod->Shutdown();
        cmds = nullptr;
        mod = nullptr;
    }
    void Post() {
        tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
        m->mService = "qxtwitch";
        m->mChannel = "#chan";
        m->mViewerId = viewerId;
        m->mNick = "carl";
        m->mText = "!hello";
        events->PostEvent(m.Get());
    }
    void Drain() {
        float elapsed = 0.0f;
        while (events->GetQueueLength() > 0) events->OnTick(++tick, elapsed);
    }

    tAutoRefCount<cVQTestWebSocketD> socket;
    tAutoRefCount<cQXMod> mod;
    tAutoRefCount<cQXCmds> cmds;
    tAutoRefCount<cCounter> counter;
    tAutoRefCount<CallbackBase> callback;
    uint32 viewerId = 0;
    uint32 tick = 0;
};

void Run(bool plugins, const char* label) {
    cWorld w(plugins);
    const auto start = tClock::now();
    for (int i = 0; i < kLines; ++i) w.Post();
    w.Drain();
    const double seconds = std::chrono::duration<double>(tClock::now() - start).count();
    const uint64 batchReplies = w.counter->mReplies;

    std::vector<double> us;
    us.reserve(kLines);
    for (int i = 0; i < kLines; ++i) {
        const uint64 before = w.counter->mReplies;
        const auto t0 = tClock::now();
        w.Post();
        w.Drain();
        us.push_back(std::chrono::duration<double, std::micro>(tClock::now() - t0).count());
        if (w.counter->mReplies != before + 1) std::printf("  line %d: no reply\n", i);
    }
    std::sort(us.begin(), us.end());
    std::printf("%-44s %8.0f replies/s (%llu of %d)   line->reply p50 %7.1f us  p99 %7.1f us\n", label,
                static_cast<double>(batchReplies) / seconds, static_cast<unsigned long long>(batchReplies), kLines,
                us[us.size() / 2], us[us.size() * 99 / 100]);
}

}  // namespace

int main() {
    Run(true, "moderation + commands, \"!hello\" -> reply");
    Run(false, "reference: bare subscriber posting the reply");
    return 0;
}
