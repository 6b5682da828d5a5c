// The timer plugin's admin routes: the plugin switch, the timer grid, form and deletion, the two
// option lists of the form and the test page.
#include "pluginconfig.h"
#include "qxpluginweb.h"
#include "qxtimer.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "zkapplication.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zkprocess.h"

// The commands plugin's interface; only its header is needed, the plugin is found at run time.
#include "qxcmds.h"

using qxtimer::Key;

namespace {
Json::Value OptionList(uint32 first, uint32 last, const char* (*name)(uint32)) {
    Json::Value list(Json::arrayValue);
    for (uint32 value = first; value <= last; ++value) {
        Json::Value option(Json::objectValue);
        option["value"] = value;
        option["text"] = name(value);
        list.append(option);
    }
    return list;
}

// The commands plugin while it is active, one reference held; empty otherwise.
tAutoRefCount<cIQXCmds> FindCommands() {
    tAutoRefCount<cIQXCmds> cmds;
    cIFramework* fw = ZKProcessFramework();
    cIApplication* app = fw != nullptr ? fw->GetApplication() : nullptr;
    if (app == nullptr || !app->QueryPluginInterface(cIQXCmds::kIID, reinterpret_cast<void**>(&cmds))) cmds.Release();
    return cmds;
}
}  // namespace

uint32 cQXTimer::OnHttpGet(cHttpTransaction* t) {
    const cZKString& path = t->mRequest.mUrl;
    // "data/timers" before "data/timer", which begins it.
    if (path.StartsWith(mRouteTypeOptions))
        return qxweb::Answer(t, OptionList(1, 4, &cQXTimer_Timer::GetTypeName));
    if (path.StartsWith(mRouteTriggerOptions)) return qxweb::Answer(t, OptionList(0, 4, &cQXTimer::GetTriggerName));
    if (path.StartsWith(mRoutePluginData)) {
        Json::Value answer(Json::objectValue);
        answer["pluginEnabled"] = IsEnabled();
        // The page the overlays draw the timers on, with the install's key (an admin route only).
        answer["overlayAddress"] = QXPluginWeb::OverlayAddress().GetString();
        return qxweb::Answer(t, answer);
    }
    if (path.StartsWith(mRouteTimersData)) return AnswerGrid(t);
    if (path.StartsWith(mRouteTimerData)) {
        cQXTimer_Timer timer;
        Json::Value answer(Json::objectValue);
        if (timer.SelectById(qxweb::QueryId(t)))
            timer.ToJson(answer);
        else
            answer["id"] = -1;
        return qxweb::Answer(t, answer);
    }
    return 0;
}

uint32 cQXTimer::AnswerGrid(cHttpTransaction* t) {
    return qxweb::Grid(t, {"id", "name", "timertype", "isenabled", "period", "trigger", "onexpirycommandid"},
                       [](const cDBPredicate& predicate, Json::Value& rows) {
                           // One lookup for the whole page; without the commands plugin every cell says "None".
                           tAutoRefCount<cIQXCmds> cmds = FindCommands();
                           cQXTimer_Timer timer;
                           timer.SelectAll(predicate, [&] {
                               rows.append(qxweb::GridRow(timer.mId.Get(), [&](Json::Value& cells) {
                                   timer.ToJsonCells(cells);
                                   cells.append(GetTriggerName(timer.mTrigger.Get()));
                                   const uint32 command = timer.mOnExpiryCommandId.Get();
                                   if (command != 0 && cmds.Get() != nullptr)
                                       cells.append(ZKNet::HtmlEscape(cmds->GetCommandText(command)).GetString());
                                   else
                                       cells.append("None");
                               }));
                               return true;
                           });
                           return timer.mCount;
                       });
}

uint32 cQXTimer::OnHttpPost(cHttpTransaction* t) {
    const cZKString& path = t->mRequest.mUrl;
    if (path.StartsWith(mRoutePluginConfig)) {
        return qxweb::PostSwitches(t, "Update Timer Plugin Setup", mConfig.Get(), {"pluginEnabled"});
    }
    if (path.StartsWith(mRouteTimerConfig))
        return qxweb::Answer(t, SaveTimerForm(qxweb::ReadBody(t, "cQXTimer::OnHttpPost(config/timer)").Get()));
    if (path.StartsWith(mRouteTimerDelete)) {
        // A body that is there but no JSON is no request to act on.
        const bool readable = t->mRequest.mBody.Length() == 0 ||
                              qxweb::ReadBody(t, "cQXTimer::OnHttpPost(delete/timer)").Get() != nullptr;
        const bool deleted = readable && cQXTimer_Timer::DeleteById(qxweb::RequestId(t));
        return qxweb::Answer(t, qxweb::Result("Delete Timer", deleted));
    }
    return 0;
}

Json::Value cQXTimer::SaveTimerForm(cIConfig* form) {
    if (form == nullptr) return qxweb::Result("Update Timer", false);
    const cAssetKey idKey = Key("id");
    const bool hasId = form->IsSwitchPresent(idKey);
    const int32 id = hasId ? form->GetSint32(idKey) : 0;
    cQXTimer_Timer timer;
    const char* title = id == -1 ? "Add Timer" : "Update Timer";
    // A form without an id adds a timer too; an id must name a stored timer.
    bool ok = id == -1 || !hasId || timer.SelectById(static_cast<uint32>(id));
    timer.FromConfig(form);
    if (timer.mName.Get().Length() == 0 || timer.HasOverflow()) ok = false;
    // A periodic timer of period 0 would never fire.
    if (timer.mTimerType.Get() == cQXTimer_Timer::kTimerTypePeriodic && timer.mPeriod.Get() == 0) ok = false;
    if (ok) ok = timer.Save();
    if (ok) {
        const uint32 saved = timer.mId.Get();
        bool wasRunning = false;
        WithRunningTimer(saved, [&](tTimerList::iterator it) {
            mTimers.erase(it);
            wasRunning = true;
        });
        // An edited running timer restarts with its new settings.
        if (wasRunning) StartTimer(saved, -1, 0);
    }
    return qxweb::Result(title, ok);
}

uint32 cQXTimer::OnHttpTest(cHttpTransaction* t) {
    cZKString message;
    const bool hasId = t->mRequest.mQuery.IsSwitchPresent(Key("id"));
    const uint32 id = qxweb::QueryId(t);
    const bool on = t->mRequest.mQuery.GetBool(Key("on"), false);
    if (hasId && !on) {
        WithRunningTimer(id, [&](tTimerList::iterator it) {
            message.Format("Timer %u (%s) stopped", id, ZKNet::HtmlEscape((*it)->mName.Get()).GetString());
            if (HasOverlayClients()) SendStop(id);
            mTimers.erase(it);
        });
    } else if (hasId && StartTimer(id, -1, 0) != 0) {
        message.Format("Timer %u started", id);
    }
    t->mResponse.SetContentType(kVQContentHtml);
    t->mResponseBody.Append("<h3>Test</h3><a href=\"");
    t->mResponseBody.Append(mRouteTest.GetString());
    t->mResponseBody.AppendFormat("?id=%u&on=%d\">TEST TIMER</a><br>", id, on ? 0 : 1);
    t->mResponseBody.Append(message.GetString());
    t->mResponseBody.Append("<br>");
    return 1;
}
