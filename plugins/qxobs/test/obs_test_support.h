#pragma once
// The OBS plugin against real parts: a fake clock for the plugin's times, the framework's event
// handler driven from the test thread, the network manager, the web and websocket servers, the
// script service, a database file, and the OBS stand-in (tests/e2e/obs_standin.py) that the
// end-to-end test uses too. The events the plugin posts are recorded.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/app/test/chirpadoo_log_capture.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxplugin_web_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "../../../tests/e2e/obs_standin.h"
#include "qxevents.h"
#include "qxkeys.h"
#include "qxobs.h"
#include "vqscript.h"
#include "zktime_fake.h"

namespace obstest {

// The events the plugin posted, as short texts: "info <service> <state>",
// "scene <service> <status> <text>", "chat <service> <flags> <text>".
class cPosted : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    uint32 OnInfo(cStreamInfo* e) { return Add("info " + std::string(e->mService.GetString()) + " " + std::to_string(e->mState)); }
    uint32 OnStatus(cChannelStatus* e) {
        return Add("scene " + std::string(e->mService.GetString()) + " " + std::to_string(e->mStatus) + " " +
                   e->mValue.GetString());
    }
    uint32 OnMsg(cChannelMsg* e) {
        return Add("chat " + std::string(e->mService.GetString()) + " " + std::to_string(e->mFlags) + " " +
                   e->mText.GetString());
    }
    std::vector<std::string> mSeen;

private:
    uint32 Add(const std::string& text) {
        mSeen.push_back(text);
        return 0;
    }
};

inline Json::Value Parse(const std::string& text) { return e2e::ParseJson(text); }
inline Json::Value Object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value v(Json::objectValue);
    for (const auto& m : members) v[m.first] = m.second;
    return v;
}
inline std::string Text(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

class ObsTest : public qxtest::cPluginWebFixture, protected cLogCapture {
protected:
    void SetUp() override {
        mClock = std::make_unique<cZKFakeClock>();
        cPluginWebFixture::SetUp();
        if (HasFatalFailure()) return;
        StartLogCapture();
        mWs = OfferWebServices();
        ASSERT_NE(mWs.Get(), nullptr);
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
        ASSERT_TRUE(mFw->AddService(kSID_Script, mScript.Get(), true));
        mPosted = new ZK_NEW(kMemMisc, "cPosted") cPosted();
        Listen(cStreamInfo::kIID, NewCallback<cPosted, cStreamInfo>(mPosted.Get(), &cPosted::OnInfo, {}, "posted"));
        Listen(cChannelStatus::kIID, NewCallback<cPosted, cChannelStatus>(mPosted.Get(), &cPosted::OnStatus, {}, "posted"));
        Listen(cChannelMsg::kIID, NewCallback<cPosted, cChannelMsg>(mPosted.Get(), &cPosted::OnMsg, {}, "posted"));
        mPlugin = new ZK_NEW(kMemMisc, "cQXOBS") cQXOBS();
    }
    void TearDown() override {
        if (mPlugin.Get() != nullptr && mStarted) mPlugin->Shutdown();
        Pump([] { return false; }, 0);
        mPlugin = nullptr;
        for (auto& [id, cb] : mCallbacks) mHandler->RemoveHandler(id, cb);
        mCallbacks.clear();
        mStandIn.reset();
        if (mWs.Get() != nullptr) mWs->Shutdown();
        mWs = nullptr;
        ZKSetLogSink(nullptr, nullptr);
        cPluginWebFixture::TearDown();
        mClock.reset();
    }
    void Listen(uint32 id, CallbackBase* cb) {
        mHandler->AddHandler(id, kQXPriorityOthers, cb);
        mCallbacks.emplace_back(id, cb);
    }

    // The plugin started (first start: its first values), then pointed at a stand-in with `plan`
    // unless `standIn` is false. The first attempt is 30 s away.
    void Start(const Json::Value& plan = Json::Value(Json::objectValue), bool standIn = true) {
        if (standIn) {
            mStandIn = std::make_unique<e2e::cObsStandIn>(mRoot + "/obs" + std::to_string(++mStandIns), plan);
            ASSERT_NE(mStandIn->Port(), 0) << mStandIn->Output();
        }
        ASSERT_TRUE(mPlugin->Init(1));
        mStarted = true;
        if (standIn) {
            Settings().SetString(cAssetKey::FromText("obshost"), "127.0.0.1");
            Settings().SetUint16(cAssetKey::FromText("obsport"), static_cast<uint16>(mStandIn->Port()));
        }
    }
    // Started, past the first attempt and identified by the stand-in.
    void StartIdentified(const Json::Value& plan = Json::Value(Json::objectValue)) {
        Start(plan);
        if (HasFatalFailure()) return;
        Advance(30001);
        // No tick after the Identified: the lists are asked for by the next one.
        ASSERT_TRUE(Until([&] { return mPlugin->GetState() == cQXOBS::kStateIdentified; })) << mStandIn->Output();
    }
    cIConfig& Settings() { return *mPlugin->GetConfig(); }
    bool Setting(const char* key) { return Settings().GetBool(cAssetKey::FromText(key), false); }
    std::string Value(const char* key) { return Settings().GetString(cAssetKey::FromText(key)).GetString(); }

    void Tick() {
        mPlugin->Update(++mTicks, 0.0f);
        Pump([] { return true; }, 0);
    }
    // Ticks (the clock standing still) until `done` holds; a generous bound, not a timing check.
    bool TickUntil(const std::function<bool()>& done, uint32 limitMs = 60000) {
        return Pump([&] {
            mPlugin->Update(++mTicks, 0.0f);
            return done();
        }, limitMs);
    }
    // Delivers events (no tick) until `done` holds.
    bool Until(const std::function<bool()>& done, uint32 limitMs = 60000) { return Pump(done, limitMs); }
    void Advance(uint64 ms) {
        mClock->AdvanceMs(ms);
        Tick();
    }
    // Runs a stand-in command and waits until it ran.
    bool Command(const Json::Value& command) {
        const std::string name = mStandIn->Command(command);
        return Until([&] { return mStandIn->Done(name); });
    }
    // Waits until the stand-in logged `count` requests of the type.
    bool Asked(const std::string& type, size_t count = 1) {
        return Until([&] { return mStandIn->Requests(type).size() >= count; });
    }
    // Waits until the request of that type numbered `index` was answered (its reply sent).
    bool Answered(const std::string& type, size_t count = 1) {
        return Until([&] {
            size_t n = 0;
            for (const Json::Value& r : mStandIn->Records("sent"))
                if (r["data"]["op"].asInt() == 7 && r["data"]["d"]["requestType"].asString() == type) ++n;
            return n >= count && mPlugin->GetRequestsInFlight() == 0;
        });
    }
    // A frame pushed to the plugin, then a sync point: the event after it has been handled.
    bool PushThenSync(const Json::Value& command) {
        if (!Command(command)) return false;
        const size_t before = mPosted->mSeen.size();
        const std::string scene = "sync" + std::to_string(++mSyncs);
        if (!Command(e2e::cObsStandIn::Event("CurrentProgramSceneChanged", Object({{"sceneName", scene}}))))
            return false;
        const bool synced = Until([&] { return mPosted->mSeen.size() >= before + 2; });
        mPosted->mSeen.resize(before);
        return synced;
    }
    qxtest::cRouteReply Route(int32 method, const std::string& path, const std::string& body = "",
                              const std::map<std::string, std::string>& query = {}, bool json = true) {
        return qxtest::CallRoute([this](cHttpTransaction* t) { return mPlugin->OnHttp(t); }, method, path, body, query,
                                 json);
    }
    Json::Value Post(const Json::Value& form) {
        return Route(cZKHttpRequest::kMethodPost, "/plugin/qxobs/config/plugin", Text(form)).json;
    }
    Json::Value Get(const std::string& path) { return Route(cZKHttpRequest::kMethodGet, path).json; }
    // The settings form as the page posts it back.
    Json::Value Form() {
        Json::Value form = Get("/plugin/qxobs/data/plugin");
        form.removeMember("obsWSPassword_set");
        return form;
    }
    std::string Expand(const char* text) {
        cZKString out;
        mScript->Expand(out, cZKString(text), nullptr);
        return out.GetString();
    }
    std::string AllLines() {
        std::lock_guard<std::mutex> hold(mLinesLock);
        std::string out;
        for (const std::string& l : mLines) out += l + "\n";
        return out;
    }
    size_t LogCount(const std::string& part) {
        std::lock_guard<std::mutex> hold(mLinesLock);
        size_t n = 0;
        for (const std::string& l : mLines)
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }

    std::unique_ptr<cZKFakeClock> mClock;
    tAutoRefCount<cVQWebSocketD> mWs;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cPosted> mPosted;
    tAutoRefCount<cQXOBS> mPlugin;
    std::unique_ptr<e2e::cObsStandIn> mStandIn;
    std::vector<std::pair<uint32, CallbackBase*>> mCallbacks;
    bool mStarted = false;
    uint32 mTicks = 0;
    int mStandIns = 0;
    int mSyncs = 0;
};

}  // namespace obstest
