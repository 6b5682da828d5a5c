#pragma once
// The poll plugin on real services: a database file offered as the database service, the script
// service, the real web server (started only by the tests that send requests over the network),
// a websocket server (a recording stand-in, or the real one for a dashboard client), and an
// application whose plugin lookup answers a fake overlay plugin while one is set.
#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxoverlay_fake.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxplugin_web_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxtables_test_support.h"
#include "config_model.h"
#include "dbtest_support.h"
#include "media_model.h"
#include "qxkeys.h"
#include "qxpoll.h"
#include "qxpoll_answer_model.h"
#include "qxpoll_question_model.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "zkkeys.h"

namespace polltest {

using qxtest::Utc;

class PollTest : public qxtest::cPluginWebFixture {
protected:
    // The real websocket server (for a dashboard client) instead of the recording stand-in.
    virtual bool RealSockets() const { return false; }

    void SetUp() override {
        cPluginWebFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cMedia::CreateTable(mDb.Get()));
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
        ASSERT_TRUE(mFw->AddService(kSID_Script, mScript.Get(), true));
        if (RealSockets()) {
            mSockets = OfferWebServices();
            ASSERT_NE(mSockets.Get(), nullptr);
        } else {
            ASSERT_TRUE(mFw->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true));
            mWs = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
            ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(mWs.Get()), true));
        }
        mApp = new ZK_NEW(kMemSystem, "cOverlayApp") qxtest::cOverlayApp();
        mFw->SetApplication(mApp.Get());
        mPoll = new ZK_NEW(kMemMisc, "cQXPoll") cQXPoll();
        mPoll->SetClock([this] { return mUtc; });
        ASSERT_TRUE(mPoll->Init(5));
        Settings().SetBool(kKey_pluginEnabled, true);
    }
    void TearDown() override {
        if (mPoll.Get() != nullptr) mPoll->Shutdown();
        mPoll = nullptr;
        if (mFw != nullptr) mFw->SetApplication(nullptr);
        mApp = nullptr;
        if (mSockets.Get() != nullptr) mSockets->Shutdown();
        mSockets = nullptr;
        if (mScript.Get() != nullptr) mScript->Shutdown();
        cPluginWebFixture::TearDown();
    }

    cIConfig& Settings() { return *mPoll->GetConfig(); }
    // A question: type 1 with `choices` choices named "c1".. (type 2 takes none), enabled, no dates.
    uint32 AddPoll(const char* name, uint32 type, int choices = 0, bool anonymous = false) {
        cQXPoll_Question q;
        q.mName.Set(name);
        q.mIsEnabled.Set(true);
        q.mIsAnonymous.Set(anonymous);
        q.mQuestion.Set(cZKString::Formatted("Question %s?", name));
        q.mQuestionType.Set(type);
        Json::Value data(Json::objectValue);
        for (int n = 1; n <= choices; ++n) data[std::to_string(n)]["answer"] = "c" + std::to_string(n);
        q.mData.Set(data.toStyledString().c_str());
        EXPECT_TRUE(q.Save()) << name;
        return q.mQuestionId.Get();
    }
    // The token as a chat command expands it for the viewer: "$(qxpoll_poll, <args>)", where
    // the chat text of a "$answer" argument comes from the command's context as typed.
    std::string Poll(const std::string& args, uint32 viewerId = 11, const char* viewerName = "alice",
                     const std::string& answer = "") {
        tAutoRefCount<cIConfig> vars(cConfig::Create());
        vars->SetUint32(kKey_viewerid, viewerId);
        vars->SetString(kKey_viewername, viewerName);
        vars->SetString(cAssetKey::FromText("$answer"), answer.c_str());
        cZKString out;
        mScript->Expand(out, cZKString(("$(qxpoll_poll" + (args.empty() ? "" : ", " + args) + ")").c_str()), vars.Get());
        return out.GetString();
    }

    // One request as the web server hands it to the plugin's handler of that method: the JSON
    // answer (null when the handler did not answer; `answered` tells).
    struct cReply {
        bool answered = false;
        int32 status = 0;
        Json::Value json;
    };
    cReply Call(int32 method, const std::string& path, const std::string& body = "",
                const std::map<std::string, std::string>& query = {}, bool serverOwn = false) {
        cHttpTransaction t;
        t.mResponse.SetStatusCode(200);  // as the server hands a request to its route
        t.mRequest.mMethod = method;
        t.mRequest.mUrl = cZKString(path.c_str());
        t.mRequest.mBody.Assign(body.data(), body.size());
        t.mServerOwn = serverOwn;
        for (const auto& [name, value] : query)
            t.mRequest.mQuery.SetString(cAssetKey::FromText(name.c_str()), value.c_str());
        cReply reply;
        uint32 answered = 0;
        switch (method) {
            case cZKHttpRequest::kMethodGet: answered = mPoll->OnHttpGet(&t); break;
            case cZKHttpRequest::kMethodPost: answered = mPoll->OnHttpPost(&t); break;
            case cZKHttpRequest::kMethodPut: answered = mPoll->OnHttpPut(&t); break;
            case cZKHttpRequest::kMethodDelete: answered = mPoll->OnHttpDelete(&t); break;
            default: break;
        }
        reply.answered = answered != 0;
        reply.status = t.mResponse.GetStatusCode();
        if (reply.answered && t.mResponseBody.Length() > 0) reply.json = ParseJson(t.mResponseBody.GetString());
        return reply;
    }
    Json::Value Get(const std::string& path, const std::map<std::string, std::string>& query = {}) {
        return Call(cZKHttpRequest::kMethodGet, path, "", query).json;
    }
    Json::Value Post(const std::string& path, const Json::Value& body) {
        return Call(cZKHttpRequest::kMethodPost, path, Json::writeString(Json::StreamWriterBuilder(), body)).json;
    }
    static Json::Value ParseJson(const std::string& text) {
        Json::Value v;
        Json::Reader().parse(text, v);
        return v;
    }
    // The dashboard's widget definitions as the application hands them over.
    void KnowWidget() {
        Json::Value widgets = ParseJson(R"([{"name":"qxpoll","src":"/plugin/qxpoll/widget.html"}])");
        mPoll->GetWidgetStatus(widgets);
    }
    // The messages the recording stand-in sent since the last call, parsed.
    std::vector<Json::Value> Sent() { return mWs->TakeJson(); }

    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cVQTestWebSocketD> mWs;
    tAutoRefCount<cVQWebSocketD> mSockets;
    tAutoRefCount<qxtest::cOverlayApp> mApp;
    tAutoRefCount<cQXPoll> mPoll;
    cZKSystemTime mUtc = Utc("2026-06-01 12:00:00");
};

}  // namespace polltest
