#pragma once
// The greeting plugin on real parts: a SQLite file offered as the database service, the real
// event handler (posted chat lines delivered on demand to a recorder), the script service, the
// web server as the registry of routes, and a clock the test moves.
#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxtables_test_support.h"
#include "config.h"
#include "config_model.h"
#include "pluginconfig.h"
#include "qxevents.h"
#include "qxgreet.h"
#include "qxgreet_model.h"
#include "qxtemplate.h"
#include "tcallback.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkeventhandler.h"

namespace greettest {

// What a posted chat line carried, and its text as a connector expands it.
struct cPosted {
    uint32 flags = 0;
    std::string service, targetService, channel, nick, text, icon, expanded;
    std::map<std::string, std::string> values;
};

class cRecorder : public tUnknown<cIObject> {
public:
    uint32 OnMsg(cChannelMsg* m) {
        cPosted p{m->mFlags, m->mService.GetString(), m->mTargetService.GetString(), m->mChannel.GetString(),
                  m->mNick.GetString(), m->mText.GetString(), m->mIcon.GetString(), "", {}};
        if (cIConfig* values = m->mTemplateValues.Get()) {
            values->ForEach(cIConfig::tConstVisitor([&](const cIAssetKey& key, const cConfigData&) {
                const cAssetKey k(key);
                p.values[k.GetKeyName()] = values->GetString(k).GetString();
            }));
        }
        p.expanded = QXSaidText(*m, mScript).GetString();
        mMsgs.push_back(p);
        return 0;
    }
    cIVQScript* mScript = nullptr;
    std::vector<cPosted> mMsgs;
};

class GreetTest : public qxtest::TableTestBase {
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
        mRec = new ZK_NEW(kMemMisc, "cRecorder") cRecorder();
        mRec->mScript = mScript.Get();
        mMsgCb = NewCallback<cRecorder, cChannelMsg>(mRec.Get(), &cRecorder::OnMsg, {}, "cRecorder::OnMsg");
        mHandler->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, mMsgCb.Get());
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mC.Get()));
    }
    void TearDown() override {
        StopPlugin();
        if (mHandler.Get() != nullptr) {
            mHandler->RemoveHandler(cChannelMsg::kIID, mMsgCb.Get());
            mHandler->Shutdown();
        }
        if (mScript.Get() != nullptr) mScript->Shutdown();
        TableTestBase::TearDown();
    }

    // A new plugin on the test's clock, started (switched on unless told otherwise).
    void StartPlugin(bool on = true) {
        StopPlugin();
        mPlugin = new ZK_NEW(kMemMisc, "cQXGreet") cQXGreet();
        mPlugin->SetClock([this] { return mNow; });
        ASSERT_TRUE(mPlugin->Init(4));
        Set("pluginEnabled", on);
    }
    void StopPlugin() {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
    }
    void Set(const char* key, bool on) { mPlugin->GetConfig()->SetBool(cAssetKey::FromText(key), on); }
    void SetNumber(const char* key, uint32 value) {
        mPlugin->GetConfig()->SetUint32(cAssetKey::FromText(key), value);
    }
    uint32 Number(const char* key) { return mPlugin->GetConfig()->GetUint32(cAssetKey::FromText(key), 0); }

    // Posts an event (the handler dispatches it at the next delivery).
    template <class E>
    void Post(const char* nick, uint32 quiet = 0, const char* service = "qxtwitch", const char* channel = "#chan") {
        tAutoRefCount<E> e(new ZK_NEW_TOP(kMemEvents, E::kName) E());
        e->mService = service;
        e->mChannel = channel;
        e->mNick = nick;
        if constexpr (std::is_same_v<E, cChannelJoin>) e->mQuiet = quiet;
        mHandler->PostEvent(e.Get());
    }
    void Status(uint32 code) {
        tAutoRefCount<cChannelStatus> e(new ZK_NEW_TOP(kMemEvents, "cChannelStatus") cChannelStatus());
        e->mService = "qxtwitch";
        e->mStatus = code;
        mHandler->PostEvent(e.Get());
    }
    // Moves the clock and runs one update.
    void Tick(uint64 ms = 0) {
        mNow += ms;
        mPlugin->Update(0, 0.0f);
    }
    // Delivers what was posted and hands over what the recorder saw.
    std::vector<cPosted> Deliver() {
        qxtest::DeliverPosted(*mHandler.Get(), mTick);
        std::vector<cPosted> seen;
        seen.swap(mRec->mMsgs);
        return seen;
    }
    std::string Var(const char* name) { return qxtest::TokenValue(*mScript.Get(), name); }

    typedef uint32 (cQXGreet::*tHandler)(cHttpTransaction*);
    qxtest::cRouteReply Call(tHandler handler, int32 method, const std::string& route, const std::string& body = "",
                             const std::map<std::string, std::string>& query = {}) {
        return qxtest::CallRoute([this, handler](cHttpTransaction* t) { return ((*mPlugin).*handler)(t); }, method,
                                 "/plugin/qxgreet/" + route, body, query);
    }
    static std::string Text(const Json::Value& v) { return Json::writeString(Json::StreamWriterBuilder(), v); }
    static std::string Compact(const Json::Value& v) {
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        return Json::writeString(w, v);
    }

    static constexpr int32 kGet = cZKHttpRequest::kMethodGet;
    static constexpr int32 kPost = cZKHttpRequest::kMethodPost;

    tAutoRefCount<cZKEventHandler> mHandler;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cVQHttpd> mHttpd;
    tAutoRefCount<cRecorder> mRec;
    tAutoRefCount<CallbackBase> mMsgCb;
    tAutoRefCount<cQXGreet> mPlugin;
    uint64 mNow = 1000000;
    uint32 mTick = 0;
};

}  // namespace greettest
