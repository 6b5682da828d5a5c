#pragma once
// The timer plugin on real parts: a SQLite file offered as the database service, the real event
// handler (chat events delivered on demand to a recorder), the script service, the web server as
// the registry of routes, a websocket stand-in that records the overlay messages, the real
// commands plugin's command lookup, and a clock the test moves.
#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxtables_test_support.h"
#include "../../qxcmds/test/qxcmds_app_support.h"
#include "config.h"
#include "config_model.h"
#include "qxcmds.h"
#include "qxcmds_model.h"
#include "qxevents.h"
#include "qxtimer.h"
#include "qxtimer_model.h"
#include "tcallback.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "zkapplication.h"
#include "zkeventhandler.h"

namespace timertest {

// What a posted chat event carried.
struct cPosted {
    uint32 flags = 0, whisper = 0;
    std::string service, targetService, channel, nick, target, text;
};

class cRecorder : public tUnknown<cIObject> {
public:
    uint32 OnMsg(cChannelMsg* m) {
        mMsgs.push_back({m->mFlags, m->mWhisper, m->mService.GetString(), m->mTargetService.GetString(),
                         m->mChannel.GetString(), m->mNick.GetString(), m->mTarget.GetString(), m->mText.GetString()});
        return 0;
    }
    std::vector<cPosted> mMsgs;
};

using qxtest::cCmdsApp;

// A timer row as a test writes it.
struct cRow {
    const char* name = "t";
    uint32 type = cQXTimer_Timer::kTimerTypeCountdown;
    uint32 period = 10;
    bool enabled = true;
    const char* running = "";
    const char* stopped = "";
    uint32 trigger = 0;
    const char* param = "";
    uint32 command = 0;
};

class TimerTest : public qxtest::TableTestBase {
protected:
    void SetUp() override {
        TableTestBase::SetUp();
        if (HasFatalFailure()) return;
        OpenService();
        qxtest::StartEventsAndScript(mFw, mHandler, mScript);
        if (HasFatalFailure()) return;
        // Not started: it only keeps the routes the plugin registers.
        mHttpd = new ZK_NEW(kMemSystem, "cVQHttpd") cVQHttpd();
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, mHttpd.Get(), true));
        mWs = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(mWs.Get()), true));
        mApp = new ZK_NEW(kMemSystem, "cCmdsApp") cCmdsApp();
        mFw->SetApplication(mApp.Get());
        mRec = new ZK_NEW(kMemMisc, "cRecorder") cRecorder();
        mMsgCb = NewCallback<cRecorder, cChannelMsg>(mRec.Get(), &cRecorder::OnMsg, {}, "cRecorder::OnMsg");
        mHandler->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, mMsgCb.Get());
        // The settings table the plugin's switch is kept in, and its own.
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mC.Get()));
        ASSERT_TRUE(cQXTimer_Timer::CreateTable(mC.Get()));
    }
    void TearDown() override {
        StopPlugin();
        if (mHandler.Get() != nullptr) {
            mHandler->RemoveHandler(cChannelMsg::kIID, mMsgCb.Get());
            mHandler->Shutdown();
        }
        if (mFw != nullptr) mFw->SetApplication(nullptr);
        mApp = nullptr;
        if (mScript.Get() != nullptr) mScript->Shutdown();
        TableTestBase::TearDown();
    }

    // A new plugin on the test's clock, started (switched on unless told otherwise).
    void StartPlugin(bool on = true) {
        StopPlugin();
        mPlugin = new ZK_NEW(kMemMisc, "cQXTimer") cQXTimer();
        mPlugin->SetClock([this] { return mNow; });
        ASSERT_TRUE(mPlugin->Init(5));
        SwitchOn(on);
    }
    void StopPlugin() {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
    }
    void SwitchOn(bool on) { mPlugin->GetConfig()->SetBool(kKey_pluginEnabled, on); }

    uint32 AddTimer(const cRow& row) {
        cQXTimer_Timer t;
        t.mName.Set(row.name);
        t.mTimerType.Set(row.type);
        t.mPeriod.Set(row.period);
        t.mIsEnabled.Set(row.enabled);
        t.mMsgRunning.Set(row.running);
        t.mMsgStopped.Set(row.stopped);
        t.mTrigger.Set(row.trigger);
        t.mTriggerParam.Set(row.param);
        t.mOnExpiryCommandId.Set(row.command);
        EXPECT_TRUE(t.Save()) << row.name;
        return t.mId.Get();
    }

    // Moves the clock and runs one update.
    void Tick(uint64 ms = 0) {
        mNow += ms;
        mPlugin->Update(0, 0.0f);
    }
    // Delivers what was posted and hands over what the recorder saw.
    std::vector<cPosted> Deliver() {
        qxtest::DeliverPosted(*mHandler.Get(), mTick, 16);
        std::vector<cPosted> seen;
        seen.swap(mRec->mMsgs);
        return seen;
    }
    std::string Var(const char* name) { return qxtest::TokenValue(*mScript.Get(), name); }
    std::string Expand(const std::string& text, const std::map<std::string, std::string>& vars = {}) {
        tAutoRefCount<cIConfig> config(cConfig::Create());
        for (const auto& [name, value] : vars) config->SetString(cAssetKey::FromText(name.c_str()), value.c_str());
        cZKString out;
        mScript->Expand(out, cZKString(text.c_str()), config.Get());
        return out.GetString();
    }
    // The ids of the running list, in order.
    std::vector<int32> Running() {
        std::vector<int32> ids;
        for (const auto& t : mPlugin->GetRunning()) ids.push_back(static_cast<int32>(t->mId.Get()));
        return ids;
    }
    cQXTimer_Timer* RunningRecord(int32 id) {
        for (const auto& t : mPlugin->GetRunning())
            if (static_cast<int32>(t->mId.Get()) == id) return t.Get();
        return nullptr;
    }
    // The overlay messages sent so far, parsed ("QXWSOverlay qxtimer <json>"), and forgets them.
    std::vector<Json::Value> Overlay() {
        std::vector<Json::Value> out;
        const std::string prefix = "QXWSOverlay qxtimer ";
        for (const std::string& sent : mWs->mSent) {
            Json::Value v;
            std::istringstream in(sent.substr(sent.rfind(prefix, 0) == 0 ? prefix.size() : 0));
            Json::CharReaderBuilder reader;
            std::string errors;
            EXPECT_TRUE(sent.rfind(prefix, 0) == 0 && Json::parseFromStream(reader, in, &v, &errors)) << sent;
            out.push_back(v);
        }
        mWs->mSent.clear();
        return out;
    }

    // One request handed to a handler: its JSON answer (the test page answers text).
    typedef uint32 (cQXTimer::*tHandler)(cHttpTransaction*);
    qxtest::cRouteReply Call(tHandler handler, int32 method, const std::string& path, const std::string& body = "",
                             const std::map<std::string, std::string>& query = {}) {
        return qxtest::CallRoute([this, handler](cHttpTransaction* t) { return ((*mPlugin).*handler)(t); }, method,
                                 path, body, query, handler != &cQXTimer::OnHttpTest);
    }
    Json::Value Get(const std::string& route, const std::map<std::string, std::string>& query = {}) {
        return Call(&cQXTimer::OnHttpGet, kGet, "/plugin/qxtimer/" + route, "", query).json;
    }
    Json::Value Post(const std::string& route, const Json::Value& body) {
        Json::StreamWriterBuilder w;
        return Call(&cQXTimer::OnHttpPost, kPost, "/plugin/qxtimer/" + route, Json::writeString(w, body)).json;
    }

    static constexpr int32 kGet = cZKHttpRequest::kMethodGet;
    static constexpr int32 kPost = cZKHttpRequest::kMethodPost;

    tAutoRefCount<cZKEventHandler> mHandler;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cVQHttpd> mHttpd;
    tAutoRefCount<cVQTestWebSocketD> mWs;
    tAutoRefCount<cCmdsApp> mApp;
    tAutoRefCount<cRecorder> mRec;
    tAutoRefCount<CallbackBase> mMsgCb;
    tAutoRefCount<cQXTimer> mPlugin;
    uint64 mNow = 1000000;
    uint32 mTick = 0;
};

}  // namespace timertest
