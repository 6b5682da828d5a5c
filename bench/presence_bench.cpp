// 10,000 chat joins through the real event handler into the application's handlers: a statistics
// row each, the present-viewer list and the viewers widget's join message; a chat line posted
// behind them, and how long until it is delivered. References in the same run: the same number
// of events to a handler that does nothing, and the same number of bare statistics inserts.
//
// The handler's ticks are driven back to back here; in the program they come at 120 Hz, so the
// figure that matters for the chat line is the number of ticks the queue needs.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app_host.h"
#include "chirpadoo_app.h"
#include "config.h"
#include "config_model.h"
#include "dbconnectionsqlite.h"
#include "qxevents.h"
#include "qxviewer_model.h"
#include "qxviewerstat_model.h"
#include "vqtest_websocketd.h"
#include "zkcom.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zknetevents.h"
#include "zkservice.h"

namespace {

constexpr int kJoins = 10000;
constexpr double kTickPeriodMs = 1000.0 / 120.0;

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Counts what reaches it and notes when the chat line arrives.
class cSink : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    uint32 OnAny(cIZKEvent*) {
        ++mCount;
        return 0;
    }
    uint32 OnMsg(cChannelMsg*) {
        mMsgAt = Clock::now();
        mMsgSeen = true;
        return 0;
    }
    uint64 mCount = 0;
    bool mMsgSeen = false;
    Clock::time_point mMsgAt;
};

// The reference event: no payload.
class cPlainEvent : public cZKEvent {
public:
    explicit cPlainEvent(uint32 id) : cZKEvent(id) {}
    const char* GetName() override { return "cPlainEvent"; }
};

// Ticks the handler until `done`; the number of ticks.
template <class F>
int Drain(cZKEventHandler* events, F done) {
    float elapsed = 0;
    int ticks = 0;
    while (!done() && ticks < 10000000) events->OnTick(static_cast<uint32>(ticks++), elapsed);
    return ticks;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/presencebenchXXXXXX";
    const std::string folder = mkdtemp(pattern);
    VQ(cIZKCOM::kCreate);
    cIFramework* fw = VQ()->Framework();
    tAutoRefCount<cConfig> config(cConfig::Create());
    fw->SetConfig(config.Get());
    config->SetString(cAssetKey("DBFilePath"), (folder + "/bench.db").c_str());
    auto* db = new ZK_NEW(kMemSystem, "cDBConnectionSQLite") cDBConnectionSQLite();
    static_cast<cIDBConnection*>(db)->AddRef();
    db->Open(cZKString(folder.c_str()));
    fw->AddService(kSID_Database, static_cast<cIZKService*>(db), true);
    cPluginConfigRecord::CreateTable(db);
    tAutoRefCount<cZKEventHandler> events(new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler());
    fw->AddService(kSID_EventHandler, events.Get(), true);
    events->Init();
    tAutoRefCount<cVQTestWebSocketD> ws(new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD());
    fw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(ws.Get()), true);

    tAutoRefCount<cChirpadoo_App> app = StartJoinHandlers();

    db->BeginTransaction();
    std::vector<uint32> ids;
    for (int i = 0; i < kJoins; ++i) {
        cQXViewer v;
        v.mNick.Set(("viewer" + std::to_string(i)).c_str());
        v.mRoles.Set(1);
        v.Save();
        ids.push_back(v.GetId());
    }
    db->Commit();

    tAutoRefCount<cSink> sink(new ZK_NEW(kMemMisc, "cSink") cSink());
    tAutoRefCount<CallbackBase> onMsg(
        NewNamedEventCallback<cSink, cChannelMsg>(sink.Get(), &cSink::OnMsg, {}, "cSink::OnMsg"));
    events->AddHandler(kEID_ChannelMsg, cIZKEvent::kPriorityDefault, onMsg.Get());

    // Reference 1: the same number of events to a handler that does nothing.
    constexpr uint32 kRefEvent = 7001;
    tAutoRefCount<CallbackBase> onAny(NewCallback<cSink, cIZKEvent>(sink.Get(), &cSink::OnAny, {}, "cSink::OnAny"));
    events->AddHandler(kRefEvent, cIZKEvent::kPriorityDefault, onAny.Get());
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kJoins; ++i) {
        tAutoRefCount<cPlainEvent> e(new ZK_NEW(kMemEvents, "cPlainEvent") cPlainEvent(kRefEvent));
        events->PostEvent(e.Get());
    }
    const int refTicks = Drain(events.Get(), [&] { return sink->mCount >= static_cast<uint64>(kJoins); });
    const double refMs = Ms(Clock::now() - t0);

    // Reference 2: the bare statistics inserts.
    t0 = Clock::now();
    for (int i = 0; i < kJoins; ++i) {
        cQXViewerStat row;
        row.mService.Set(cZKString("qxtwitch"));
        row.mType.Set(6);
        row.mValue.Set(1);
        row.mQXViewerId.Set(ids[static_cast<size_t>(i)]);
        row.mQXViewerNick.Set(cZKString("viewer"));
        row.Insert();
    }
    const double insertMs = Ms(Clock::now() - t0);

    // The joins, then one chat line behind them.
    ws->mSent.clear();
    t0 = Clock::now();
    for (int i = 0; i < kJoins; ++i) {
        tAutoRefCount<cChannelJoin> join(new ZK_NEW(kMemEvents, "cChannelJoin") cChannelJoin());
        join->mService = "qxtwitch";
        join->mViewerId = ids[static_cast<size_t>(i)];
        join->mNick = "viewer";
        events->PostEvent(join.Get());
    }
    tAutoRefCount<cChannelMsg> msg(new ZK_NEW(kMemEvents, "cChannelMsg") cChannelMsg());
    msg->mText = "hello";
    const Clock::time_point posted = Clock::now();
    events->PostEvent(msg.Get());
    const int ticks = Drain(events.Get(), [&] { return sink->mMsgSeen; });
    const double joinsMs = Ms(Clock::now() - t0);
    const double msgMs = Ms(sink->mMsgAt - posted);

    std::printf("joins: %d events, %.1f ms to drain, %.1f us per event, %d handler ticks; %zu widget messages, %u present\n",
                kJoins, joinsMs, joinsMs * 1000.0 / kJoins, ticks, ws->mSent.size(), app->GetViewers().size());
    std::printf("chat line behind them: delivered after %.1f ms back to back; at 120 Hz about %.0f ms (%d ticks)\n",
                msgMs, ticks * kTickPeriodMs, ticks);
    std::printf("reference, no-op handler: %.1f ms, %.2f us per event, %d ticks\n", refMs, refMs * 1000.0 / kJoins,
                refTicks);
    std::printf("reference, bare statistics insert: %.1f ms, %.1f us per row\n", insertMs, insertMs * 1000.0 / kJoins);

    events->RemoveHandler(kEID_ChannelMsg, onMsg.Get());
    events->RemoveHandler(kRefEvent, onAny.Get());
    app->ShutdownApplication();
    app = nullptr;
    events->Shutdown();
    db->Close();
    static_cast<cIDBConnection*>(db)->Release();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
