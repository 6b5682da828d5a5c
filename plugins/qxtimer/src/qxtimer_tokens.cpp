// The timer plugin's script tokens: qxtimer_step, qxtimer_action, qxtimer_remindme and the six
// variables its timers write.
#include <cerrno>
#include <cstdlib>

#include "config.h"
#include "qxdatabase.h"
#include "qxkeys.h"
#include "qxtimer.h"
#include "zkkeys.h"
#include "zklog.h"

using qxtimer::Key;

namespace {
// The argument description: "argc", "arg0".. and each argument's default.
struct cArgument {
    const char* mName;
    bool mNumber;
    uint32 mNumberDefault;
    const char* mTextDefault;
};

tAutoRefCount<cIConfig> Arguments(std::initializer_list<cArgument> arguments) {
    tAutoRefCount<cIConfig> params(cConfig::Create());
    if (params.Get() == nullptr) return params;
    const cAssetKey* names[] = {&kKey_arg0, &kKey_arg1, &kKey_arg2};
    params->SetUint32(kKey_argc, static_cast<uint32>(arguments.size()));
    size_t i = 0;
    for (const cArgument& a : arguments) {
        params->SetString(*names[i++], a.mName);
        if (a.mNumber)
            params->SetUint32(Key(a.mName), a.mNumberDefault);
        else
            params->SetString(Key(a.mName), a.mTextDefault);
    }
    return params;
}

cTokenHelp Help(const char* desc, const char* returns) {
    cTokenHelp help;
    help.mDesc = desc;
    help.mReturns = returns;
    return help;
}

// A whole decimal number with an optional sign; false for anything else or outside 64 bits.
bool ReadSigned(const cZKString& text, int64& out) {
    if (text.Length() == 0) return false;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.GetString(), &end, 10);
    if (errno != 0 || end == text.GetString() || *end != '\0') return false;
    out = value;
    return true;
}
}  // namespace

void cQXTimer::RegisterTokens() {
    if (mScript.Get() == nullptr) return;
    auto& tokens = mScript->GetTokens();
    for (const cAssetKey* key : {&mKeyElapsed, &mKeyTimer, &mKeyDays, &mKeyHours, &mKeyMinutes, &mKeySeconds})
        tokens[*key] = cToken();
    tokens[Key("qxtimer_step")] =
        cToken(Help("increment $(timer) by $(increment) units. good for counters", "$(requestedTimerCurrentValue)"),
               Arguments({{"timer", true, 0, nullptr}, {"increment", true, 0, nullptr}}),
               [this](const cZKString& name, cIConfig* params) { return StepToken(name, params); });
    tokens[Key("qxtimer_action")] = cToken(
        Help("print list of running timers OR set a control $(action) (start, stop) for a $(timerid) (by id or name). "
             "$(period) resets the selected timers running period.",
             "[result of request]"),
        Arguments({{"timer", true, 0, nullptr}, {"action", false, 0, "noop"}, {"period", true, 4294967295u, nullptr}}),
        [this](const cZKString& name, cIConfig* params) { return ActionToken(name, params); });
    tokens[Key("qxtimer_remindme")] = cToken(
        Help("post reminder in N {hours,hrs,h | minutes,mins,m | seconds,secs,s} {reminder message}",
             "${qxtimer_remindme} {#} {hours,hrs,h | minutes,mins,m | seconds,secs,s} {reminder message}"),
        Arguments({{"period", true, 0, nullptr}, {"units", false, 0, "seconds"}, {"reminderMsg", false, 0, ""}}),
        [this](const cZKString& name, cIConfig* params) { return RemindMeToken(name, params); });
}

cZKString cQXTimer::StepToken(const cZKString&, cIConfig* params) {
    if (params == nullptr) return cZKString("0");
    const uint32 id = params->GetUint32(mKeyTimer, 0);
    const cZKString name = params->GetString(mKeyTimer);
    const uint32 increment = params->GetUint32(mKeyIncrement, 0);
    bool stepped = false;
    uint32 last = 0;
    for (auto& running : mTimers) {
        cQXTimer_Timer& timer = *running;
        if (timer.mId.Get() != id && !(name == timer.mName.Get())) continue;
        // Memory and the answer follow only a stored step (committed now, inside a chat read's
        // batch too): a count told in chat or kept for the next step is one the database holds.
        const uint32 stored = timer.mPeriod.Get();
        timer.mPeriod.Set(stored + increment);
        if (!timer.Save() || !qxdb::CommittedNow()) {
            timer.mPeriod.Set(stored);
            ZKLog(4, kLogDB, "cQXTimer - the step of timer %u was not stored; it stays at %u", timer.mId.Get(), stored);
        } else {
            timer.mDirty = true;
        }
        last = timer.mPeriod.Get();
        stepped = true;
    }
    return stepped ? cZKString::Formatted("%u", last) : cZKString("0");
}

cZKString cQXTimer::ActionToken(const cZKString&, cIConfig* params) {
    const uint32 number = params != nullptr ? params->GetUint32(mKeyTimer, 0) : 0;
    const cZKString name = params != nullptr ? params->GetString(mKeyTimer) : cZKString();
    if (params == nullptr || (number == 0 && name.Length() == 0)) {
        cZKString list;
        for (const auto& running : mTimers)
            list.AppendFormat("[%d:%s] ", static_cast<int32>(running->mId.Get()), running->mName.c_str());
        return list;
    }
    uint32 id = number;
    if (id == 0) {
        cQXTimer_Timer stored;
        if (stored.SelectByName(name)) id = stored.mId.Get();
    }
    if (id == 0) return cZKString();
    const cZKString action = params->GetString(Key("action"));
    if (action == "start") {
        WithRunningTimer(id, [this](tTimerList::iterator it) { mTimers.erase(it); });
        // Not given, the period reads 4294967295, which keeps the stored one.
        StartTimer(id, static_cast<int32>(params->GetUint32(mKeyPeriod, 4294967295u)), 0);
        return cZKString();
    }
    if (action == "stop") {
        WithRunningTimer(id, [this, id](tTimerList::iterator it) {
            if (HasOverlayClients()) SendStop(id);
            mTimers.erase(it);
        });
        return cZKString();
    }
    if (action == "status") {
        cZKString status;
        WithRunningTimer(id, [this, &status](tTimerList::iterator it) {
            TickTimer(it->Get());
            status.AppendFormat("[%s:%s]", (*it)->mName.c_str(), (*it)->mMsgRunning.c_str());
        });
        return status;
    }
    return cZKString();
}

cZKString cQXTimer::RemindMeToken(const cZKString&, cIConfig* params) {
    if (params == nullptr) return cZKString();
    int64 period = 0;
    if (!ReadSigned(params->GetString(mKeyPeriod), period)) period = 0;
    const cZKString viewer = params->GetString(kKey_viewername);
    if (period == 0) {
        // A status request: the caller's oldest reminder.
        for (const auto& entry : mReminders) {
            if (!(entry.second == viewer)) continue;
            cZKString display;
            WithRunningTimer(static_cast<uint32>(entry.first), [this, &display](tTimerList::iterator it) {
                TickTimer(it->Get());
                display = (*it)->mDisplay;
            });
            return display;
        }
        return cZKString();
    }

    cQXTimer_Timer remindme;
    if (!remindme.SelectByName(cZKString("remindme"))) return cZKString();
    const cZKString units = params->GetString(Key("units"));
    int64 factor = 1;
    if (units == "hours" || units == "hrs" || units == "h")
        factor = 3600;
    else if (units == "minutes" || units == "min" || units == "m")
        factor = 60;
    // |period| x 3600 cannot overflow once the period itself is within the limit.
    if (period < -kMaxReminderSeconds || period > kMaxReminderSeconds) return cZKString();
    const int64 seconds = (period < 0 ? -period : period) * factor;
    if (seconds > kMaxReminderSeconds) return cZKString();
    // The queue is bounded: a few runs per viewer, a hundred in all.
    size_t mine = 0;
    for (const auto& entry : mReminders) mine += entry.second == viewer ? 1 : 0;
    if (mine >= kMaxRemindersPerViewer || mReminders.size() >= kMaxReminders) return cZKString();

    // The viewer's words are values, never a template: the messages take them as they stand.
    auto& tokens = mScript->GetTokens();
    tokens[kKey_viewername] = cToken(viewer);
    tokens[Key("reminderMsg")] = cToken(params->GetString(Key("reminderMsg")));
    const uint32 run = StartTimer(remindme.mId.Get(), seconds, NextInstanceId());
    if (run == 0) return cZKString();
    mReminders.emplace_back(static_cast<int32>(run), viewer);
    WithRunningTimer(run, [&](tTimerList::iterator it) {
        (*it)->mReminderViewer = viewer;
        (*it)->mReminderService = params->GetString(kKey_service);
        (*it)->mReminderChannel = params->GetString(kKey_channelname);
    });
    return cZKString();
}
