// The timer plugin's admin routes: the plugin switch, the timer grid, form and deletion, the two
// option lists of the form and the test page.
#include <cstdlib>

#include "config.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxpluginweb.h"
#include "qxtimer.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "zkapplication.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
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
    if (path.StartsWith(mRouteTimerConfig)) return SaveTimerForm(t);
    if (path.StartsWith(mRouteTimerDelete)) {
        // A body that is there but no JSON is no request to act on.
        const bool readable = t->mRequest.mBody.Length() == 0 ||
                              qxweb::ReadBody(t, "cQXTimer::OnHttpPost(delete/timer)").Get() != nullptr;
        const bool deleted = readable && cQXTimer_Timer::DeleteById(qxweb::RequestId(t));
        return qxweb::Answer(t, qxweb::Result("Delete Timer", deleted));
    }
    return 0;
}

uint32 cQXTimer::SaveTimerForm(cHttpTransaction* t) {
    constexpr int64 kAll32 = 0xFFFFFFFFll;
    // The timer form's fields; its page (definition.json) states the same limits.
    const std::initializer_list<qxweb::cFieldRule> rules = {
        qxweb::IntField("id", -1, kAll32),
        qxweb::TextField("name", cQXTimer_Timer::kNameBytes),
        qxweb::FlagField("isenabled"),
        qxweb::IntField("timerTypeId", cQXTimer_Timer::kTimerTypeStopwatch, cQXTimer_Timer::kTimerTypeStep),
        qxweb::IntField("period", 0, kAll32),
        qxweb::TextField("msgRunning", cQXTimer_Timer::kMsgBytes),
        qxweb::TextField("msgStopped", cQXTimer_Timer::kMsgBytes),
        qxweb::IntField("triggerId", cQXTimer_Timer::kTriggerNone, cQXTimer_Timer::kTriggerOnOBSSceneChanged),
        qxweb::TextField("triggerparam", cQXTimer_Timer::kTriggerParamBytes),
        qxweb::IntField("onexpirycommandid", 0, kAll32),
        qxweb::IntField("xPos", 0, kAll32),
        qxweb::IntField("yPos", 0, kAll32),
        qxweb::TextField("fontFamily", cQXTimer_Timer::kFontBytes),
        qxweb::IntField("fontSize", 0, kAll32),
        qxweb::TextField("fillStyle", cQXTimer_Timer::kStyleBytes),
        qxweb::TextField("strokeStyle", cQXTimer_Timer::kStyleBytes),
        qxweb::IntField("strokeWidth", 0, kAll32),
    };
    Json::Value body;
    if (!qxweb::ReadJsonObject(t, "cQXTimer::SaveTimerForm()", body))
        return qxweb::Answer(t, qxweb::Refusal(t, "Update Timer", t->mBodyRefusal));
    // -1 adds a timer, and so does a form without an id (under the title of an update); any other
    // id must name a stored timer.
    const bool named = body.isMember("id");
    const bool add = !named || qxweb::PostedNumber(body["id"]) == -1;
    const char* const title = named && add ? "Add Timer" : "Update Timer";
    std::string message;
    if (!qxweb::CheckFields(body, rules, message)) return qxweb::Refuse(t, title, message);
    cQXTimer_Timer timer;
    tAutoRefCount<cIConfig> current(cConfig::Create());
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (current.Get() == nullptr || form.Get() == nullptr) return qxweb::Answer(t, qxweb::Result(title, false));
    if (add) {
        timer.mId.SetNull();
    } else {
        const int64 id = qxweb::PostedNumber(body["id"]);
        if (id <= 0 || !timer.SelectById(static_cast<uint32>(id)))
            return qxweb::Refuse(t, title, "id must name a stored timer");
        // What the post leaves out keeps its stored value.
        Json::Value stored(Json::objectValue);
        timer.ToJson(stored);
        current->LoadJSON(stored, nullptr);
    }
    // Only the form's own members: one nested in another would land in the form under its name.
    Json::Value posted(Json::objectValue);
    for (const qxweb::cFieldRule& rule : rules)
        if (body.isMember(rule.mName)) posted[rule.mName] = body[rule.mName];
    qxweb::FillForm(*form, add ? nullptr : current.Get(), posted);
    timer.FromConfig(form.Get());
    if (timer.mName.Get().Length() == 0) return qxweb::Refuse(t, title, "name must not be empty");
    // A new timer's type is chosen on the form: none is no type.
    if (timer.mTimerType.Get() < cQXTimer_Timer::kTimerTypeStopwatch ||
        timer.mTimerType.Get() > cQXTimer_Timer::kTimerTypeStep)
        return qxweb::Refuse(t, title, "timerTypeId must be between 1 and 4");
    // A periodic timer of period 0 would never fire.
    if (timer.mTimerType.Get() == cQXTimer_Timer::kTimerTypePeriodic && timer.mPeriod.Get() == 0)
        return qxweb::Refuse(t, title, "period must be at least 1 for a periodic timer");
    const uint32 command = timer.mOnExpiryCommandId.Get();
    if (posted.isMember("onexpirycommandid") && command != 0 && !qxweb::CommandExists(command))
        return qxweb::Refuse(t, title, "onexpirycommandid must be 0 or name a stored command");
    // Every value was checked against its column above; an overflow here would be a bug.
    bool ok = !timer.HasOverflow() && timer.Save();
    if (ok) {
        const uint32 saved = timer.mId.Get();
        bool wasRunning = false;
        WithRunningTimer(saved, [&](tTimerList::iterator it) {
            mTimers.erase(it);
            wasRunning = true;
        });
        // An edited running timer restarts with its new settings.
        if (wasRunning) StartTimer(saved, -1, 0);
    } else {
        ZKLog(3, kLogMAIN, "cQXTimer::SaveTimerForm - the timer could not be stored");
    }
    return qxweb::Answer(t, qxweb::Result(title, ok));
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
