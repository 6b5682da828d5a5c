/*
 * Runs the stored timers: triggers such as a stream start, a joined chat or a scene change put a
 * loaded record into mTimers, and Update ticks the records there until they stop and leave the
 * list. A tick derives the time value from the record's clock, writes it to the script variables,
 * expands the message with them and sends changed text to overlay clients. Expired timers can post
 * a command or a reminder to the event handler. The script variables are shared by the timers, so
 * they must be written right before a message is expanded. Init has to succeed first, as it
 * fetches the services and creates the table; Shutdown takes the registrations back.
 */
#include "qxtimer.h"

#include <cinttypes>
#include <cstdio>

#include "config_model.h"
#include "dbinterfaces.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "vqhttpd.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zkservice.h"
#include "zknetevents.h"

using qxtimer::Key;

namespace {
// The day/hour/minute/second parts of a value in milliseconds (below 0 counts as 0), packed as
// days << 24 | hours << 16 | minutes << 8 | seconds.
struct cParts {
    // Whole seconds are split off step by step and leftover milliseconds are dropped. For 90061000
    // ms the rest is 90061 s, which leaves 1 second, then 1501 minutes leave 1, then 25 hours
    // leave 1 and make 1 day.
    explicit cParts(int64 ms) {
        uint64 rest = ms > 0 ? static_cast<uint64>(ms) / 1000 : 0;
        seconds = static_cast<uint32>(rest % 60);
        rest /= 60;
        minutes = static_cast<uint32>(rest % 60);
        rest /= 60;
        hours = static_cast<uint32>(rest % 24);
        days = rest / 24;
    }
    // Seconds and minutes stay below 60 and hours below 24, so each fits its 8 bits and two values
    // are equal exactly when all four parts are. 65 s gives 1 << 8 | 5 = 261.
    uint64 Packed() const {
        return days << 24 | static_cast<uint64>(hours) << 16 | static_cast<uint64>(minutes) << 8 | seconds;
    }
    uint64 days = 0;
    uint32 hours = 0, minutes = 0, seconds = 0;
};
}  // namespace

// The variable keys are built once here and reused whenever a tick writes the variables.
cQXTimer::cQXTimer()
    : mNow([] { return GetFrameworkTime(kTimeMilliseconds); }),
      mRoutePluginData("/plugin/qxtimer/data/plugin"),
      mRoutePluginConfig("/plugin/qxtimer/config/plugin"),
      mRouteTimersData("/plugin/qxtimer/data/timers"),
      mRouteTimerData("/plugin/qxtimer/data/timer"),
      mRouteTimerConfig("/plugin/qxtimer/config/timer"),
      mRouteTimerDelete("/plugin/qxtimer/delete/timer"),
      mRouteTypeOptions("/plugin/qxtimer/options/timertypes"),
      mRouteTriggerOptions("/plugin/qxtimer/options/triggers"),
      mRouteTest("/plugin/qxtimer/test"),
      mKeyTimer(Key("timer")),
      mKeyIncrement(Key("increment")),
      mKeyPeriod(Key("period")),
      mKeyElapsed(Key("elapsed")),
      mKeyDays(Key("timer_days")),
      mKeyHours(Key("timer_hours")),
      mKeyMinutes(Key("timer_minutes")),
      mKeySeconds(Key("timer_seconds")) {}

cQXTimer::~cQXTimer() = default;

bool cQXTimer::QueryInterface(uint32 iid, void** out) {
    if (iid == cIQXTimer::kIID) return ZKAnswer(this, static_cast<cIQXTimer*>(this), out);
    return cZKPlugin::QueryInterface(iid, out);
}

// Returns false when one of four services is absent: websocket server, database, event handler or
// script. The web server is optional; without it the timers run but have no pages.
bool cQXTimer::Init(uint32 number) {
    mNumber = number;
    mWebSocketD = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    tAutoRefCount<cIDBConnection> database = qxdb::FindDatabase();
    mEventHandler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    mScript = ZKServiceRef<cIVQScript>(kSID_Script);
    if (mWebSocketD.Get() == nullptr || database.Get() == nullptr || mEventHandler.Get() == nullptr ||
        mScript.Get() == nullptr) {
        // Dropping what was found lets the null checks in Shutdown and the posting methods see
        // that nothing is set up.
        mWebSocketD = nullptr;
        mEventHandler = nullptr;
        mScript = nullptr;
        return false;
    }
    // Has to precede StartLoadedTimers, which selects from this table at the end of Init.
    cQXTimer_Timer::CreateTable(database.Get());

    cPluginConfig* config = cPluginConfig::Create();
    mConfig = config;
    // A Load that returns false is taken as a first run, and the switched-off state is saved so
    // that the next start finds a configuration.
    if (config != nullptr && !config->Load(Key(kPluginId))) {
        // A new installation has the timers switched off.
        config->SetBool(kKey_pluginEnabled, false);
        config->Save();
    }

    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        typedef uint32 (cQXTimer::*tHandler)(cHttpTransaction*);
        struct cRoute {
            const cZKString* mPath;
            tHandler mHandler;
            const char* mName;
            int32 mMethod;
        };
        const int32 get = cZKHttpRequest::kMethodGet;
        const int32 post = cZKHttpRequest::kMethodPost;
        // OnHttpGet serves five of the paths and OnHttpPost three, so these handlers have to tell
        // their requests apart by path.
        const cRoute routes[] = {
            {&mRoutePluginData, &cQXTimer::OnHttpGet, "cQXTimer::OnHttpGet", get},
            {&mRoutePluginConfig, &cQXTimer::OnHttpPost, "cQXTimer::OnHttpPost", post},
            {&mRouteTimersData, &cQXTimer::OnHttpGet, "cQXTimer::OnHttpGet", get},
            {&mRouteTimerData, &cQXTimer::OnHttpGet, "cQXTimer::OnHttpGet", get},
            {&mRouteTimerConfig, &cQXTimer::OnHttpPost, "cQXTimer::OnHttpPost", post},
            {&mRouteTypeOptions, &cQXTimer::OnHttpGet, "cQXTimer::OnHttpGet", get},
            {&mRouteTriggerOptions, &cQXTimer::OnHttpGet, "cQXTimer::OnHttpGet", get},
            {&mRouteTest, &cQXTimer::OnHttpTest, "cQXTimer::OnHttpTest", get},
            // A deletion changes data: POST, which the server's cross-site check covers.
            {&mRouteTimerDelete, &cQXTimer::OnHttpPost, "cQXTimer::OnHttpPost", post},
        };
        for (const cRoute& r : routes) {
            // Copied so that the filter captures the value. It is called for requests that come
            // after this block, when the routes array no longer exists.
            const int32 method = r.mMethod;
            web->AddUrlHandler(*r.mPath, NewCallback<cQXTimer, cHttpTransaction>(
                                             this, r.mHandler,
                                             [method](cHttpTransaction* t) { return t->mRequest.mMethod == method; },
                                             r.mName));
        }
    }

    // Both callbacks are kept in members because Shutdown must hand the same objects to
    // RemoveHandler.
    mStreamInfoCallback =
        NewCallback<cQXTimer, cStreamInfo>(this, &cQXTimer::OnStreamInfo, {}, "cQXTimer::OnStreamInfo");
    mEventHandler->AddHandler(cStreamInfo::kIID, kQXPriorityOthers, mStreamInfoCallback.Get());
    mChannelStatusCallback =
        NewCallback<cQXTimer, cChannelStatus>(this, &cQXTimer::OnChannelStatus, {}, "cQXTimer::OnChannelStatus");
    mEventHandler->AddHandler(cChannelStatus::kIID, kQXPriorityOthers, mChannelStatusCallback.Get());

    // Registering the overlay protocol makes the web server accept overlay clients.
    mWebSocketD->AddProtocolHandler(cZKString(kOverlayProtocol),
                                    NewCallback<cQXTimer, cZKEvent_OnConnection>(
                                        this, &cQXTimer::OnWSProtocolFlowControl, {},
                                        "cQXTimer::OnWSProtocolFlowControl"));
    // The tokens go first: starting a timer sets the timer variable and expands both messages,
    // which may use them.
    RegisterTokens();
    StartLoadedTimers();
    return true;
}

// Each service is checked before use, since a failed Init leaves the references null.
// Registrations are withdrawn before the lists are cleared and the services released.
bool cQXTimer::Shutdown() {
    if (mScript.Get() != nullptr) {
        auto& tokens = mScript->GetTokens();
        // The token table belongs to the script service, so these entries would otherwise remain
        // in it after the plugin has shut down.
        for (const char* name : {"qxtimer_step", "qxtimer_action", "elapsed", "timer", "timer_days", "timer_hours",
                                 "timer_minutes", "timer_seconds", "qxtimer_remindme"})
            tokens.erase(Key(name));
    }
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) web->RemoveUrlHandlers(this);
    if (mEventHandler.Get() != nullptr) {
        if (mStreamInfoCallback.Get() != nullptr)
            mEventHandler->RemoveHandler(cStreamInfo::kIID, mStreamInfoCallback.Get());
        if (mChannelStatusCallback.Get() != nullptr)
            mEventHandler->RemoveHandler(cChannelStatus::kIID, mChannelStatusCallback.Get());
    }
    mStreamInfoCallback = nullptr;
    mChannelStatusCallback = nullptr;
    if (mWebSocketD.Get() != nullptr) mWebSocketD->RemoveProtocolHandlers(this);
    mTimers.clear();
    mReminders.clear();
    mWebSocketD = nullptr;
    mEventHandler = nullptr;
    mScript = nullptr;
    return true;
}

int32 cQXTimer::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    // Counts the stored rows, not the timers now running.
    out["timers"] = cQXTimer_Timer::Count();
    return 0;
}

// While the plugin is off the ticks pause but the clocks do not, because elapsed time is computed
// from the start time. A countdown of 60 s that is switched back on after 90 s expires on its next
// tick.
int32 cQXTimer::Update(uint32, float) {
    ZK_PROFILE(cQXTimer_Update);
    if (!IsEnabled()) return 0;
    for (auto it = mTimers.begin(); it != mTimers.end(); ++it) {
        cQXTimer_Timer* timer = it->Get();
        // A running record whose row is marked as disabled is not ticked and falls through to the
        // removal. Its mRemoveAfter is still 0 if it was never stopped, so it leaves the list at
        // once.
        if (timer->mRunning && timer->mIsEnabled.Get()) {
            TickTimer(timer);
            continue;
        }
        if (Now() > timer->mRemoveAfter) {
            // The reminder entry goes together with its record. If it stayed, a later timer under
            // the same id would be treated as a reminder.
            const int32 id = static_cast<int32>(timer->mId.Get());
            for (auto r = mReminders.begin(); r != mReminders.end(); ++r) {
                if (r->first != id) continue;
                mReminders.erase(r);
                break;
            }
            // Erasing invalidates the iterator, so the loop ends here. At most one record leaves
            // per call, and the timers behind it get their tick in the next Update.
            mTimers.erase(it);
            break;
        }
    }
    return 0;
}

// Starts a fresh copy of the stored row and returns the id it runs under, or 0 when the id is
// already listed or cannot be loaded. A stopped record still waiting for its removal also counts
// as listed. A period above 0, in seconds, replaces the stored one for this run; the triggers pass
// -1 to keep it.
uint32 cQXTimer::StartTimer(uint32 id, int64 period, int32 instanceId) {
    for (const auto& running : mTimers)
        if (running == id) return 0;
    tAutoRefCount<cQXTimer_Timer> timer(new ZK_NEW(kMemMisc, "cQXTimer_Timer") cQXTimer_Timer());
    if (timer.Get() == nullptr || !timer->SelectById(id)) return 0;
    if (period > 0) timer->mPeriod.Set(static_cast<uint32>(period));
    // From here on the record is known by the instance id, in the list as well as in the return
    // value, so a run can be told apart from the plain timer of the same row.
    if (instanceId != 0) timer->mId.Set(static_cast<uint32>(instanceId));
    // Forces the first send. A stopwatch with period 0 packs to 0 on its first tick, equal to the
    // initial mLastPacked, and would otherwise show nothing until a second has passed.
    timer->mDirty = true;
    timer->mRunning = true;
    timer->mClock.Start(Now());
    char text[24];
    // Widened before the multiplication, since a period above 4294967 s would overflow 32 bits in
    // milliseconds. A period of 300 gives "300000". The variable must be set before the messages
    // are expanded below.
    std::snprintf(text, sizeof text, "%" PRIu64, static_cast<uint64>(timer->mPeriod.Get()) * 1000);
    SetVariable(mKeyTimer, text);
    timer->mDisplay = Expand(timer->mMsgRunning.Get());
    timer->mFinalMsg = Expand(timer->mMsgStopped.Get());
    mTimers.push_back(timer);
    return timer->mId.Get();
}

// Works in three stages: the timer's type decides value and packed, the display text is refreshed
// from them, and the text is sent if it is marked as changed.
void cQXTimer::TickTimer(cQXTimer_Timer* timer) {
    if (timer == nullptr) return;
    const uint64 now = Now();
    // Signed arithmetic lets the remaining time drop below 0 once elapsed exceeds the period;
    // unsigned values would wrap and never look expired.
    const int64 periodMs = static_cast<int64>(timer->mPeriod.Get()) * 1000;
    const int64 elapsed = static_cast<int64>(timer->mClock.Elapsed(now));
    // Taken before StopRecord can clear the flag, so that the expiring tick differs from a later
    // tick of a stopped record.
    const bool wasRunning = timer->mRunning;
    int64 value = 0;
    uint64 packed = 0;
    bool step = false;
    switch (timer->mTimerType.Get()) {
        case cQXTimer_Timer::kTimerTypeStopwatch:
            // The period is a head start: with 60 s stored and 5 s elapsed the value is 65000,
            // shown as 1 minute 5 seconds.
            value = periodMs + elapsed;
            break;
        case cQXTimer_Timer::kTimerTypePeriodic:
            // The value is not recomputed after a restart. With a period of 300 s and 300020 ms
            // elapsed it is -20, so this tick shows zero and the next one nearly the full period
            // again.
            value = periodMs - elapsed;
            // A period of 0 would fire on every tick: it never fires.
            if (wasRunning && periodMs > 0 && value <= 0) {
                // The next period counts from this tick, not from when it was due.
                timer->mClock.Start(now);
                if (timer->mOnExpiryCommandId.Get() != 0) PostCommand(timer->mOnExpiryCommandId.Get(), "QXTimer");
            }
            break;
        case cQXTimer_Timer::kTimerTypeStep:
            // For a step counter the period is the count itself and time plays no part. Using it
            // as packed refreshes the display just when the count changes.
            value = timer->mPeriod.Get();
            packed = timer->mPeriod.Get();
            step = true;
            break;
        default:  // countdown, and what is no known type
            // With 10 s stored and 9500 ms elapsed, 500 ms remain, which already display as 0
            // seconds; the timer expires once nothing is left.
            value = periodMs - elapsed;
            if (wasRunning && value <= 0) {
                // Stopping first makes the display code below pick the stopped message in this
                // same tick. Later ticks see wasRunning false, so the command is posted once.
                StopRecord(*timer);
                if (timer->mOnExpiryCommandId.Get() != 0) PostCommand(timer->mOnExpiryCommandId.Get(), kPluginId);
            }
            break;
    }
    // A step count is no time and must not be split as milliseconds, so its day to second parts
    // are all 0.
    cParts parts(step ? 0 : value);
    if (!step) packed = parts.Packed();

    // With both messages empty there is nothing to show, and the shared variables are left as they
    // are.
    if (timer->mMsgRunning.Get().Length() > 0 || timer->mMsgStopped.Get().Length() > 0) {
        WriteVariables(value > 0 ? static_cast<uint64>(value) : 0, static_cast<uint32>(parts.days), parts.hours,
                       parts.minutes, parts.seconds);
        if (timer->mRunning) {
            // The text is expanded again when a whole second of the value has changed, not on each
            // tick: 65000 and 65900 ms both pack to 261.
            if (packed != timer->mLastPacked) {
                timer->mDisplay = Expand(timer->mMsgRunning.Get());
                timer->mLastPacked = packed;
                timer->mDirty = true;
            }
        } else {
            bool reminder = false;
            for (const auto& entry : mReminders) reminder = reminder || entry.first == static_cast<int32>(timer->mId.Get());
            // A reminder shows the text of its own request, not the last request's.
            cZKString display = reminder ? timer->mFinalMsg : Expand(timer->mMsgStopped.Get());
            // On the expiring tick an ordinary timer is marked for the overlay, while a reminder
            // goes to chat instead: as a whisper if a viewer is known, and as a channel line in
            // either case.
            if (wasRunning) {
                timer->mDirty = !reminder;
                if (reminder) {
                    if (timer->mReminderViewer.Length() > 0) PostReminder(*timer, true);
                    PostReminder(*timer, false);
                }
            } else if (!(display == timer->mDisplay)) {
                timer->mDirty = !reminder;
            }
            timer->mDisplay = display;
        }
    }

    // Without clients the mark stays set, so a running timer's current text is sent on the first
    // tick after an overlay connects.
    if (timer->mDirty && timer->mDisplay.Length() > 0 && HasOverlayClients()) {
        Json::Value message(Json::objectValue);
        if (timer->ToOverlayJson(message)) SendOverlay(message);
        timer->mDirty = false;
    }
}

// The record stays listed for kRemoveDelayMs with its clock frozen. Without a new mRemoveAfter,
// Update would drop it on its next pass.
void cQXTimer::StopRecord(cQXTimer_Timer& timer) {
    timer.mRunning = false;
    timer.mClock.Stop(Now());
    timer.mRemoveAfter = Now() + kRemoveDelayMs;
}

// Calls fn for the first record with this id, stopped ones included, and does nothing if there is
// none. The method returns right after the call, which is why fn may erase the element.
void cQXTimer::WithRunningTimer(uint32 id, const std::function<void(tTimerList::iterator)>& fn) {
    for (auto it = mTimers.begin(); it != mTimers.end(); ++it) {
        if (*it == id) {
            fn(it);
            return;
        }
    }
}

bool cQXTimer::HasOverlayClients() {
    return mWebSocketD.Get() != nullptr && mWebSocketD->GetClientCount(cZKString(kOverlayProtocol)) > 0;
}

const char* cQXTimer::GetTriggerName(uint32 trigger) {
    switch (trigger) {
        case cQXTimer_Timer::kTriggerOnStreamStart: return "OnStreamStart";
        case cQXTimer_Timer::kTriggerOnBotJoinedChat: return "On Bot Joined Chat";
        case cQXTimer_Timer::kTriggerOnTimerPluginLoaded: return "On Timer Plugin Loaded";
        case cQXTimer_Timer::kTriggerOnOBSSceneChanged: return "On OBS SceneChanged";
        default: return "None";
    }
}

// Numbers are written without padding: 65000 ms gives "65000", "1" for the minutes and "5" for the
// seconds. The elapsed and timer variables receive the same value, which for a countdown is the
// time left and for a step counter the count.
void cQXTimer::WriteVariables(uint64 ms, uint32 days, uint32 hours, uint32 minutes, uint32 seconds) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, ms);
    SetVariable(mKeyElapsed, text);
    SetVariable(mKeyTimer, text);
    const std::pair<const cAssetKey*, uint32> parts[] = {
        {&mKeyDays, days}, {&mKeyHours, hours}, {&mKeyMinutes, minutes}, {&mKeySeconds, seconds}};
    for (const auto& [key, value] : parts) {
        std::snprintf(text, sizeof text, "%u", value);
        SetVariable(*key, text);
    }
}

void cQXTimer::SetVariable(const cAssetKey& key, const char* text) {
    if (mScript.Get() == nullptr) return;
    // The token keeps its owner mark: only the value changes.
    mScript->GetTokens()[key].mValue = text;
}

// Gives an empty text when there is no script service or nothing to expand.
cZKString cQXTimer::Expand(const cZKString& text) {
    cZKString out;
    if (mScript.Get() != nullptr && text.Length() > 0) mScript->Expand(out, text, nullptr);
    return out;
}

void cQXTimer::SendOverlay(Json::Value& message) {
    if (mWebSocketD.Get() != nullptr) mWebSocketD->SendPluginData(cZKString(kOverlayProtocol), GetId(), message);
}

void cQXTimer::SendStop(uint32 id) {
    Json::Value stop(Json::objectValue);
    stop["id"] = id;
    stop["expire"] = true;
    SendOverlay(stop);
}

// The command travels as an event whose text is its id in decimal, 42 as "42", with a flag that
// marks the text as an id. Zero is not filtered here; TickTimer tests for it before calling.
void cQXTimer::PostCommand(uint32 commandId, const char* nick) {
    if (mEventHandler.Get() == nullptr) return;
    tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, cChannelMsg::kName) cChannelMsg());
    if (m.Get() == nullptr) return;
    m->mFlags = kChannelMsgModerated | kChannelMsgCommandId;
    m->mService = *GetQXString();
    m->mNick = nick;
    m->mText = cZKString::Formatted("%u", commandId);
    mEventHandler->PostEvent(m.Get());
}

// Posts the final message either to the viewer or to the channel of the request. An empty message
// posts nothing.
void cQXTimer::PostReminder(const cQXTimer_Timer& run, bool whisper) {
    if (mEventHandler.Get() == nullptr || run.mFinalMsg.Length() == 0) return;
    tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, cChannelMsg::kName) cChannelMsg());
    if (m.Get() == nullptr) return;
    // Expanded once at start: never a template again (the viewer's words are in it).
    m->mFlags = kChannelMsgModerated | kChannelMsgReply;
    m->mWhisper = whisper ? 1 : 0;
    m->mService = *GetQXString();
    m->mTargetService = run.mReminderService;
    m->mChannel = run.mReminderChannel;
    m->mNick = kPluginId;
    if (whisper) m->mTarget = run.mReminderViewer;
    m->mText = run.mFinalMsg;
    mEventHandler->PostEvent(m.Get());
}

// --- Triggers and the interface ---------------------------------------------------------------

void cQXTimer::StartLoadedTimers() {
    // One row object is overwritten for each match. StartTimer takes just the id and loads a
    // record of its own, so nothing in the list refers to it.
    cQXTimer_Timer row;
    row.SelectAllByTrigger(cQXTimer_Timer::kTriggerOnTimerPluginLoaded, [this, &row] {
        // Loaded timers start whether or not the plugin is on; their ticks wait for it.
        StartTimer(row.mId.Get(), -1, 0);
        return true;
    });
}

uint32 cQXTimer::OnStreamInfo(cStreamInfo* info) {
    if (info == nullptr) return 0;
    // Twitch reports "starting" and then "online": the first of them after another state is
    // the stream's start.
    const bool live = info->mState == kStreamStarting || info->mState == kStreamOnline;
    const bool started = live && !mStreamLive;
    // Stored before the enabled check, so switching the plugin on in mid-stream does not make the
    // next report look like a start.
    mStreamLive = live;
    if (!started || !IsEnabled()) return 0;
    cQXTimer_Timer row;
    row.SelectAllByTrigger(cQXTimer_Timer::kTriggerOnStreamStart, [this, &row] {
        StartTimer(row.mId.Get(), -1, 0);
        return true;
    });
    return 0;
}

uint32 cQXTimer::OnChannelStatus(cChannelStatus* status) {
    if (status == nullptr || !IsEnabled()) return 0;
    cQXTimer_Timer row;
    if (status->mStatus == kChannelStatusJoined) {
        // StartTimer leaves a running timer (and its clock) alone.
        row.SelectAllByTrigger(cQXTimer_Timer::kTriggerOnBotJoinedChat, [this, &row] {
            StartTimer(row.mId.Get(), -1, 0);
            return true;
        });
        return 0;
    }
    // An empty scene name is ignored; the inequality search further down would otherwise match the
    // timers of every named scene.
    if (status->mStatus != kChannelStatusSceneTo || status->mValue.Length() == 0) return 0;
    const cZKString& scene = status->mValue;
    // Timers of the new scene are started first, then those bound to other scenes are ended.
    row.SelectAllByTriggerParam(cQXTimer_Timer::kTriggerOnOBSSceneChanged, scene, false, [this, &row] {
        StartTimer(row.mId.Get(), -1, 0);
        return true;
    });
    row.SelectAllByTriggerParam(cQXTimer_Timer::kTriggerOnOBSSceneChanged, scene, true, [this, &row] {
        WithRunningTimer(row.mId.Get(), [this](tTimerList::iterator it) {
            // Periodic timers leave the list at once, others are stopped and linger for the
            // removal delay. A record already stopped is left alone, since stopping it again would
            // push its removal back with each scene change.
            cQXTimer_Timer& running = **it;
            if (running.mTimerType.Get() == cQXTimer_Timer::kTimerTypePeriodic)
                mTimers.erase(it);
            else if (running.mRunning)
                StopRecord(running);
        });
        return true;
    });
    return 0;
}

uint32 cQXTimer::OnWSProtocolFlowControl(cZKEvent_OnConnection*) {
    // Clients are counted by the websocket server itself (HasOverlayClients).
    return 0;
}

// Finds the id by name and can create a missing timer as a periodic one of 300 s, that is 5
// minutes. When it returns false, id is unchanged.
bool cQXTimer::GetTimerId(int32& id, const cZKString& name, bool create) {
    cQXTimer_Timer timer;
    if (timer.SelectByName(name)) {
        id = static_cast<int32>(timer.mId.Get());
        return true;
    }
    if (!create || name.Length() == 0) return false;
    cQXTimer_Timer fresh;
    fresh.mName.Set(name);
    fresh.mTimerType.Set(cQXTimer_Timer::kTimerTypePeriodic);
    fresh.mPeriod.Set(300);
    // A name over 16 bytes leaves the column empty, so it is rejected before a nameless row can be
    // stored. Save fills in mId, which is read next.
    if (fresh.mName.IsOverflow() || !fresh.Save()) return false;
    id = static_cast<int32>(fresh.mId.Get());
    return true;
}
