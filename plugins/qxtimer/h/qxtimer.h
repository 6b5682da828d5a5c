#pragma once
// The timer plugin ("qxtimer"): the streamer's countdowns, stopwatches, periodic announcements and
// step counters (table qxtimer_timer), run on the application's tick, shown on overlays
// ("QXWSOverlay") and in chat through script variables; an expired countdown or periodic timer
// runs its custom command. Timers start on their trigger (stream start, bot joined, plugin loaded,
// OBS scene), from the chat tokens qxtimer_action / qxtimer_step, from the admin test page and
// from other plugins (interface 434). Viewers' "!remindme" runs a stored countdown named
// "remindme" once per request and says its stopped message back to them.
#include <deque>
#include <functional>
#include <list>
#include <utility>

#include <json/value.h>

#include "qxevents.h"
#include "qxtimer_iface.h"
#include "qxtimer_model.h"
#include "tcallback.h"
#include "vqhttptransaction.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkeventhandler.h"
#include "zkmemory.h"

class cZKEvent_OnConnection;

class cQXTimer : public cIQXTimer {
public:
    typedef std::list<tAutoRefCount<cQXTimer_Timer>, cNewZKSTLAllocator<tAutoRefCount<cQXTimer_Timer>>> tTimerList;
    // (private id of a remind-me run, viewer name), oldest first.
    typedef std::deque<std::pair<int32, cZKString>, cNewZKSTLAllocator<std::pair<int32, cZKString>>> tReminderQueue;

    static constexpr const char* kPluginId = "qxtimer";
    static constexpr const char* kOverlayProtocol = "QXWSOverlay";
    // A stopped record stays this long before it leaves the running list.
    static constexpr uint64 kRemoveDelayMs = 5000;
    // Remind-me limits: the longest wait, runs per viewer, runs in all.
    static constexpr int64 kMaxReminderSeconds = 2147483647;
    static constexpr size_t kMaxRemindersPerViewer = 3;
    static constexpr size_t kMaxReminders = 100;

    cQXTimer();
    ~cQXTimer() override;

    bool QueryInterface(uint32 iid, void** out) override;

    // Needs the websocket server, database, event handler and script services (false without
    // one, nothing registered). Creates the table, loads the settings (switched off at the first
    // start), registers the routes, the event and overlay handlers and the tokens, and starts the
    // timers triggered "On Timer Plugin Loaded".
    bool Init(uint32 number) override;
    // Withdraws every registration and empties the running list and the reminder queue.
    bool Shutdown() override;
    // Ticks the running timers while the plugin is switched on; removes at most one stopped one.
    int32 Update(uint32 tick, float elapsed) override;
    // "enabled" and "timers" (the number of stored timers).
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    bool GetTimerId(int32& id, const cZKString& name, bool create) override;

    // The clock the timers are measured with, in milliseconds (the framework's by default).
    void SetClock(std::function<uint64()> clock) { mNow = std::move(clock); }

    // Starts stored timer `id`: a positive `period` replaces the stored one for this run, a
    // non-zero `instanceId` becomes the run's id. The run's id; 0 when the id is running already
    // or has no row.
    uint32 StartTimer(uint32 id, int64 period, int32 instanceId);
    // Advances one record; a stopped one only rebuilds its display.
    void TickTimer(cQXTimer_Timer* timer);
    // Calls `fn` with the first running entry of this id; nothing when there is none. `fn` may
    // erase the entry.
    void WithRunningTimer(uint32 id, const std::function<void(tTimerList::iterator)>& fn);
    int32 NextInstanceId() { return --mNextInstanceId; }
    bool HasOverlayClients();
    const tTimerList& GetRunning() const { return mTimers; }
    const tReminderQueue& GetReminders() const { return mReminders; }

    // "None", "OnStreamStart", "On Bot Joined Chat", "On Timer Plugin Loaded", "On OBS SceneChanged".
    static const char* GetTriggerName(uint32 trigger);

    // Token handlers.
    cZKString StepToken(const cZKString& name, cIConfig* params);
    cZKString ActionToken(const cZKString& name, cIConfig* params);
    cZKString RemindMeToken(const cZKString& name, cIConfig* params);

    // Route handlers: 1 answered, 0 not this handler's path.
    uint32 OnHttpGet(cHttpTransaction* t);
    uint32 OnHttpPost(cHttpTransaction* t);
    uint32 OnHttpTest(cHttpTransaction* t);

    // Event handlers; 0.
    uint32 OnStreamInfo(cStreamInfo* info);
    uint32 OnChannelStatus(cChannelStatus* status);
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);

private:
    void RegisterTokens();
    void StartLoadedTimers();
    // The run's variables: "timer" and "elapsed" in milliseconds, the day/hour/minute/second parts.
    void WriteVariables(uint64 ms, uint32 days, uint32 hours, uint32 minutes, uint32 seconds);
    void SetVariable(const cAssetKey& key, const char* text);
    cZKString Expand(const cZKString& text);
    void SendOverlay(Json::Value& message);
    void SendStop(uint32 id);
    void PostCommand(uint32 commandId, const char* nick);
    void PostReminder(const cQXTimer_Timer& run, bool whisper);
    void StopRecord(cQXTimer_Timer& timer);
    // The timer form's post: a new timer (id -1 or none) or a change of a stored one, each field
    // checked; what the post leaves out keeps its value. Answers the route.
    uint32 SaveTimerForm(cHttpTransaction* t);
    uint32 AnswerGrid(cHttpTransaction* t);
    uint64 Now() const { return mNow(); }

    std::function<uint64()> mNow;
    int32 mNextInstanceId = -1;
    bool mStreamLive = false;
    tAutoRefCount<CallbackBase> mStreamInfoCallback;
    tAutoRefCount<CallbackBase> mChannelStatusCallback;
    tTimerList mTimers;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIZKEventHandler> mEventHandler;
    tAutoRefCount<cIVQScript> mScript;
    tReminderQueue mReminders;
    cZKString mRoutePluginData, mRoutePluginConfig, mRouteTimersData, mRouteTimerData, mRouteTimerConfig,
        mRouteTimerDelete, mRouteTypeOptions, mRouteTriggerOptions, mRouteTest;
    cAssetKey mKeyTimer, mKeyIncrement, mKeyPeriod, mKeyElapsed, mKeyDays, mKeyHours, mKeyMinutes, mKeySeconds;
};
