#pragma once
// Plugin tests on the real event handler and script service: both made, started and offered as
// the framework's services (92 and 387). The test shuts them down.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include "config.h"
#include "qxevents.h"
#include "zknetevents.h"

#include "vqscript.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkservice.h"

namespace qxtest {

// The script service alone, made, started and offered (for fixtures that have an event handler).
inline void StartScript(cIFramework* fw, tAutoRefCount<cVQScript>& script) {
    script = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
    ASSERT_TRUE(script->Init());
    ASSERT_TRUE(fw->AddService(kSID_Script, script.Get(), true));
}

// StartScript, and the test's web server (not started) offered too, for a plugin that registers
// tokens and routes.
inline void StartScriptBesideWebServer(cIFramework* fw, tAutoRefCount<cVQScript>& script, cIZKService* webServer) {
    StartScript(fw, script);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(fw->AddService(kSID_WebServer, webServer, true));
}

// The event handler alone, made, offered and started. `eventsKnowFramework`: the handler reads
// the framework's clock and services as in the program.
inline void StartEvents(cIFramework* fw, tAutoRefCount<cZKEventHandler>& events, bool eventsKnowFramework = false) {
    events = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
    if (eventsKnowFramework) events->SetFramework(fw);
    ASSERT_TRUE(fw->AddService(kSID_EventHandler, events.Get(), true));
    ASSERT_TRUE(events->Init());
}

// Runs `step` as the handling of one event in a real delivery of `events` (a chat line's
// handlers, with the delivery's database batch and write scope as the program has them).
inline void InDelivery(cZKEventHandler* events, std::function<void()> step) {
    struct cStep : tUnknown<cIObject> {
        uint32 On(cChannelMsg*) {
            mStep();
            return 0;
        }
        std::function<void()> mStep;
    };
    tAutoRefCount<cStep> holder(new ZK_NEW(kMemMisc, "cStep") cStep());
    holder->mStep = std::move(step);
    tAutoRefCount<CallbackBase> cb = NewCallback<cStep, cChannelMsg>(holder.Get(), &cStep::On, {}, "cStep::On");
    events->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, cb.Get());
    tAutoRefCount<cChannelMsg> trigger(new ZK_NEW(kMemEvents, "cChannelMsg") cChannelMsg());
    events->PostEvent(trigger.Get());
    float elapsed = 0.0f;
    events->OnTick(1, elapsed);
    events->RemoveHandler(cChannelMsg::kIID, cb.Get());
}

inline void StartEventsAndScript(cIFramework* fw, tAutoRefCount<cZKEventHandler>& events,
                                 tAutoRefCount<cVQScript>& script, bool eventsKnowFramework = false) {
    StartEvents(fw, events, eventsKnowFramework);
    if (::testing::Test::HasFatalFailure()) return;
    StartScript(fw, script);
}

// A client arriving (cZKEvent_OnConnection::kSuccess) or leaving on a websocket channel, as the
// websocket server tells the connection callbacks.
inline tAutoRefCount<cZKEvent_OnConnection> ConnectionEvent(int32 state, const char* channel) {
    tAutoRefCount<cZKEvent_OnConnection> e(new ZK_NEW(kMemEvents, "cZKEvent_OnConnection") cZKEvent_OnConnection());
    e->mResult = state;
    e->mRetryCount = static_cast<int32>(cZKString(channel).GetHash());
    return e;
}

// The widget definitions the plugin host hands to GetWidgetStatus: one widget.
inline Json::Value WidgetDefinitions(const char* name, const char* src) {
    Json::Value widgets(Json::arrayValue);
    widgets.append(Json::Value(Json::objectValue));
    widgets[0]["name"] = name;
    widgets[0]["src"] = src;
    return widgets;
}

// Delivers what was posted (and what that posted in turn), at most `rounds` ticks of the handler.
inline void DeliverPosted(cZKEventHandler& events, uint32& tick, int rounds = 64) {
    float elapsed = 0.0f;
    for (int i = 0; i < rounds && events.GetQueueLength() > 0; ++i) events.OnTick(++tick, elapsed);
}

// The value of the script token `name`; "<none>" when there is no such token.
inline std::string TokenValue(cIVQScript& script, const char* name) {
    auto& tokens = script.GetTokens();
    auto it = tokens.find(cAssetKey::FromText(name));
    return it == tokens.end() ? "<none>" : it->second.mValue.GetString();
}

}  // namespace qxtest

#include <vector>

#include "qxevents.h"
#include "tcallback.h"

namespace qxtest {

// A line the bot posts as the streamer's template (a greeting's), with one value of its own.
inline tAutoRefCount<cChannelMsg> TemplateLine(const char* text, const char* name, const char* value) {
    tAutoRefCount<cChannelMsg> m(new ZK_NEW(kMemEvents, cChannelMsg::kName) cChannelMsg());
    m->mService = "qx";
    m->mNick = "qx";
    m->mText = text;
    m->mFlags = kChannelMsgModerated | kChannelMsgReply | kChannelMsgTemplate;
    m->mTemplateValues = cConfig::Create();
    m->mTemplateValues->SetString(cAssetKey::FromText(name), value);
    return m;
}

// Keeps every event of type E delivered to it (E one of the application's events with kIID);
// subscribe after the handler started, unsubscribe before it goes.
template <class E>
class cEventRecorder : public tUnknown<cIObject> {
public:
    uint32 OnEvent(E* e) {
        mEvents.emplace_back(e);
        return 0;
    }
    void Subscribe(cIZKEventHandler* events) {
        mHandler = events;
        mCallback = NewCallback<cEventRecorder<E>, E>(this, &cEventRecorder<E>::OnEvent, {}, "cEventRecorder::OnEvent");
        mHandler->AddHandler(E::kIID, cIZKEvent::kPriorityDefault, mCallback.Get());
    }
    void Unsubscribe() {
        if (mHandler.Get() != nullptr && mCallback.Get() != nullptr) mHandler->RemoveHandler(E::kIID, mCallback.Get());
        mCallback = nullptr;
        mHandler = nullptr;
    }
    std::vector<tAutoRefCount<E>> mEvents;

private:
    tAutoRefCount<cIZKEventHandler> mHandler;
    tAutoRefCount<Callback<cEventRecorder<E>, E>> mCallback;
};

// Keeps every chat message delivered to it; subscribe it with Subscribe, after the handler
// started, and Unsubscribe before the handler goes.
class cChatRecorder : public cEventRecorder<cChannelMsg> {
public:
    std::vector<tAutoRefCount<cChannelMsg>>& mMsgs = mEvents;
    // For fixtures that subscribe it with their own filter.
    uint32 OnMsg(cChannelMsg* m) { return OnEvent(m); }
    // The messages' fields as plain values, for comparing.
    struct cLine {
        std::string mText, mService, mTargetService, mChannel, mNick;
        uint32 mFlags;
        uint32 mWhisper;
        std::string mTarget;
        uint32 mViewerId;
    };
    std::vector<cLine> Lines() const {
        std::vector<cLine> out;
        for (const auto& m : mMsgs)
            out.push_back({m->mText.GetString(), m->mService.GetString(), m->mTargetService.GetString(),
                           m->mChannel.GetString(), m->mNick.GetString(), m->mFlags, m->mWhisper,
                           m->mTarget.GetString(), m->mViewerId});
        return out;
    }
};

}  // namespace qxtest
